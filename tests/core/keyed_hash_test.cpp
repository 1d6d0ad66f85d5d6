#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/common_json.h"
#include "core/keyed_hash.h"
#include "support/hash_flood.h"

namespace tessary::common {
namespace {

std::string counting_bytes(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i);
    return out;
}

// The reference implementation's vectors: key 00 01 .. 0f, message 00 01 .. (n - 1).
TEST(KeyedHash, SipHash24GivesThePublishedVectors) {
    const SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
    const std::uint64_t want[] = {
        0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL, 0x85676696d7fb7e2dULL,
        0xcf2794e0277187b7ULL, 0x18765564cd99a68dULL, 0xcbc9466e58fee3ceULL, 0xab0200f58b01d137ULL,
        0x93f5f5799a932462ULL, 0x9e0082df0ba9e4b0ULL, 0x7a5dbbc594ddb9f3ULL, 0xf4b32f46226bada7ULL,
        0x751e8fbc860ee5fbULL, 0x14ea5627c0843d90ULL, 0xf723ca908e7af2eeULL, 0xa129ca6149be45e5ULL,
    };
    for (std::size_t n = 0; n < std::size(want); ++n) EXPECT_EQ((siphash<2, 4>(key, counting_bytes(n))), want[n]) << n;
    EXPECT_EQ((siphash<2, 4>(key, counting_bytes(63))), 0x958a324ceb064572ULL);
}

// SipHash-1-3 as CPython computes hash(bytes) with hash randomisation off (a zero key).
TEST(KeyedHash, SipHash13AgreesWithAnotherImplementation) {
    const SipKey zero{};
    const std::pair<std::size_t, std::uint64_t> want[] = {
        {1, 0x68a914128e01e473ULL},  {2, 0x010bac45c41e3669ULL},  {3, 0x4d4c9a4a8ef6e0adULL},
        {7, 0x2f098ab0c751325aULL},  {8, 0xead411e67ebe2eeaULL},  {9, 0x75927f9d95124362ULL},
        {15, 0xf30eb725bb91c9eaULL}, {16, 0x8972188433a5c5b7ULL}, {17, 0x4883c49a2c009c1dULL},
        {63, 0x385d3e39e5f37359ULL}, {64, 0x75e05fd5bbc870c6ULL},
    };
    for (const auto& [n, h] : want) EXPECT_EQ((siphash<1, 3>(zero, counting_bytes(n))), h) << n;
}

TEST(KeyedHash, TablesUseTheProcessKeyAndLookUpByView) {
    const SipKey& key = process_hash_key();
    EXPECT_FALSE(key.k0 == 0 && key.k1 == 0);
    EXPECT_EQ(&key, &process_hash_key());
    EXPECT_EQ(keyed_hash("src/app.py"), (siphash<1, 3>(key, "src/app.py")));
    EXPECT_NE(keyed_hash("src/app.py"), (siphash<1, 3>(SipKey{}, "src/app.py")));

    TextMap<int> texts{{"alpha", 1}, {"beta", 2}};
    const std::string_view probe = "beta";
    ASSERT_NE(texts.find(probe), texts.end());
    EXPECT_EQ(texts.find(probe)->second, 2);
    EXPECT_TRUE(texts.contains(std::string_view("alpha")));
    EXPECT_FALSE(texts.contains(std::string_view("gamma")));
    IdMap<int> ids{{std::int64_t{1} << 40, 7}};
    EXPECT_EQ(ids.at(std::int64_t{1} << 40), 7);
}

// An equality that counts its calls: the keys a table compared a key with to place or find it.
struct CountingEq {
    using is_transparent = void;
    std::uint64_t* calls;
    bool operator()(std::string_view a, std::string_view b) const {
        ++*calls;
        return a == b;
    }
};

// The keys compared while every key is inserted, then looked up, in a table hashed by `Hash`.
template <class Hash>
std::uint64_t probes(const std::vector<std::string>& keys) {
    std::uint64_t calls = 0;
    std::unordered_set<std::string, Hash, CountingEq> table(0, Hash{}, CountingEq{&calls});
    for (const auto& k : keys) table.insert(k);
    for (const auto& k : keys) EXPECT_TRUE(table.contains(k));
    EXPECT_EQ(table.size(), keys.size());
    return calls;
}

// 8,192 keys of 208 bytes with one std::hash value: a fixed-seed table compares each with every
// earlier one; keyed, they cost the comparisons random keys cost. Counted, not timed.
TEST(KeyedHash, KeysCollidingUnderStdHashCostTheProbesRandomOnesCost) {
    const auto colliding = testing::std_hash_multicollision(13);
    if (colliding.empty()) GTEST_SKIP() << "not libstdc++";
    ASSERT_EQ(colliding.size(), 8192u);
    ASSERT_EQ(testing::std_hash_values(colliding), 1u);
    const auto random = testing::random_keys_like(colliding);

    const std::uint64_t flood = probes<KeyedHash>(colliding), plain = probes<KeyedHash>(random);
    EXPECT_TRUE(testing::comparisons_alike(flood, plain, colliding.size())) << flood << " probes against " << plain;
    // The same keys do flood the fixed seed's table: half of them already cost it millions.
    const std::vector<std::string> half(colliding.begin(), colliding.begin() + 4096);
    EXPECT_GT(probes<std::hash<std::string>>(half), std::uint64_t{4096} * 4095 / 2);

    // The JSON reader's index of an object's members reads them all, in their order.
    const std::string text = testing::json_object_of(colliding);
    const Json doc = parse_json(text);
    ASSERT_EQ(doc.size(), colliding.size());
    EXPECT_EQ(text.size(), testing::json_object_of(random).size());
    EXPECT_EQ(doc[colliding.back()], colliding.size() - 1);
    EXPECT_EQ(doc.begin().key(), colliding.front());
}

}  // namespace
}  // namespace tessary::common
