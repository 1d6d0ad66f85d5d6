#include "support/hash_flood.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <unordered_set>

#include <fmt/format.h>

namespace tessary::testing {
namespace {

// Keys are ASCII without NUL, so every key is valid UTF-8. Escapes lengthen the text a reader
// goes through: a block qualifies with at most two bytes the printer escapes.
bool few_escapes(std::uint64_t block) {
    int escaped = 0;
    for (int i = 0; i < 8; ++i) {
        const auto byte = (block >> (8 * i)) & 0xff;
        if (byte == 0 || byte > 0x7f) return false;
        if (byte < 0x20 || byte == '"' || byte == '\\') ++escaped;
    }
    return escaped <= 2;
}

char printable(std::mt19937_64& rng) {
    std::uniform_int_distribution<int> pick(0x20, 0x7e);
    for (;;)
        if (const char c = static_cast<char>(pick(rng)); c != '"' && c != '\\') return c;
}

std::uint64_t random_block(std::mt19937_64& rng) {
    std::uint64_t block = 0;
    for (int i = 0; i < 8; ++i) block |= std::uint64_t{static_cast<unsigned char>(printable(rng))} << (8 * i);
    return block;
}

std::string bytes_of(std::uint64_t block) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((block >> (8 * i)) & 0xff);
    return out;
}

}  // namespace

// libstdc++'s 64-bit _Hash_bytes mixes each 8-byte block m as d = f(m·M)·M with f(v) = v ^ (v >> 47)
// and folds it in as h = (h ^ d)·M. Two blocks a, b with a·M ^ b·M = 2^63 | 2^16 give
// d_a ^ d_b = 2^63, and a flipped top bit survives the odd multiplier, so "aa" and "bb" leave the
// same state whatever came before: each 16-byte slot chosen from the two doubles one hash value.
// Such a b is a + (2^63 ± 2^16)·M⁻¹, the sign by bit 16 of a·M; a random search finds a printable
// a whose b is ASCII too, with two control characters at most (fewer are not to be had).
std::vector<std::string> std_hash_multicollision(int bits) {
#if defined(__GLIBCXX__)
    if constexpr (sizeof(std::size_t) != 8) return {};
    constexpr std::uint64_t kMul = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
    std::uint64_t inverse = kMul;  // Newton's iteration for the inverse modulo 2^64
    for (int i = 0; i < 5; ++i) inverse *= 2 - kMul * inverse;
    constexpr std::uint64_t kTop = std::uint64_t{1} << 63, kBit16 = std::uint64_t{1} << 16;
    std::mt19937_64 rng(20240611);
    std::uint64_t a = 0, b = 0;
    do {
        a = random_block(rng);
        b = a + ((a * kMul) & kBit16 ? kTop - kBit16 : kTop + kBit16) * inverse;
    } while (!few_escapes(b));
    const std::string aa = bytes_of(a) + bytes_of(a), bb = bytes_of(b) + bytes_of(b);
    std::vector<std::string> keys;
    keys.reserve(std::size_t{1} << bits);
    for (std::size_t n = 0; n < (std::size_t{1} << bits); ++n) {
        std::string key;
        key.reserve(16 * static_cast<std::size_t>(bits));
        for (int slot = 0; slot < bits; ++slot) key += (n >> slot & 1) ? bb : aa;
        keys.push_back(std::move(key));
    }
    return keys;
#else
    (void)bits;
    return {};
#endif
}

std::size_t std_hash_values(const std::vector<std::string>& keys) {
    std::unordered_set<std::size_t> values;
    for (const auto& k : keys) values.insert(std::hash<std::string_view>{}(k));
    return values.size();
}

std::vector<std::string> random_keys_like(const std::vector<std::string>& model) {
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int> control(0x01, 0x1f);
    std::unordered_set<std::string> seen;
    std::vector<std::string> keys;
    keys.reserve(model.size());
    while (keys.size() < model.size()) {
        std::string key = model[keys.size()];
        for (auto& c : key) c = c < 0x20 ? static_cast<char>(control(rng)) : printable(rng);
        if (seen.insert(key).second) keys.push_back(std::move(key));
    }
    return keys;
}

std::string json_object_of(const std::vector<std::string>& keys) {
    std::string out = "{";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        out += i ? ", \"" : "\"";
        for (const char c : keys[i]) {
            if (c < 0x20 || c == '"' || c == '\\')
                out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
            else
                out += c;
        }
        out += fmt::format("\": {}", i);
    }
    out += "}";
    return out;
}

ComparisonCount::ComparisonCount() { write_text(dir_ / "count", std::string(sizeof(std::uint64_t), '\0')); }

std::vector<std::pair<std::string, std::string>> ComparisonCount::env() const {
    return {{"LD_PRELOAD", TESSARY_FAKES_DIR "/count_memcmp.so"}, {"TESSARY_MEMCMP_COUNTER", (dir_ / "count").string()}};
}

std::vector<std::string> ComparisonCount::env_entries() const {
    std::vector<std::string> out;
    for (const auto& [name, value] : env()) out.push_back(name + "=" + value);
    return out;
}

std::uint64_t ComparisonCount::now() const {
    const std::string bytes = read_text(dir_ / "count");
    std::uint64_t n = 0;
    if (bytes.size() >= sizeof n) std::memcpy(&n, bytes.data(), sizeof n);
    return n;
}

std::uint64_t ComparisonCount::of(const std::function<void()>& run) const {
    const std::uint64_t before = now();
    run();
    return now() - before;
}

bool comparisons_alike(std::uint64_t flood, std::uint64_t plain, std::size_t keys) {
    return flood <= plain + plain / 4 + keys;
}

}  // namespace tessary::testing
