#pragma once
// The hash of every table keyed by text that a repository or a client supplies: SipHash-1-3
// under a key drawn once per process. A fixed-seed hash lets a committed file or a request bring
// thousands of keys with one hash value and turn each insert into a scan of all earlier ones;
// without the key nobody can aim at one bucket.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace tessary::common {

struct SipKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

// SipHash with C compression and D finalisation rounds; the 16-byte key is k0 then k1, each
// little-endian. Instantiated for 1-3 (the tables' hash) and 2-4 (the reference parameters).
template <int C, int D>
std::uint64_t siphash(const SipKey& key, std::string_view bytes) noexcept;
extern template std::uint64_t siphash<1, 3>(const SipKey&, std::string_view) noexcept;
extern template std::uint64_t siphash<2, 4>(const SipKey&, std::string_view) noexcept;

// The process's key: from the kernel's random source on first use, the same afterwards.
const SipKey& process_hash_key();

// SipHash-1-3 of the text under the process's key.
std::uint64_t keyed_hash(std::string_view text) noexcept;

// A transparent hasher: a table of std::string keys answers string_view lookups without a copy.
struct KeyedHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return static_cast<std::size_t>(keyed_hash(text)); }
    // Row ids of a database that a repository may commit: chosen as multiples of a table's bucket
    // count, they would share one bucket under the identity hash.
    std::size_t operator()(std::int64_t id) const noexcept;
};

template <class V>
using TextMap = std::unordered_map<std::string, V, KeyedHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string, KeyedHash, std::equal_to<>>;
// Keys borrowed from text that outlives the table.
template <class V>
using ViewMap = std::unordered_map<std::string_view, V, KeyedHash, std::equal_to<>>;
using ViewSet = std::unordered_set<std::string_view, KeyedHash, std::equal_to<>>;
template <class V>
using IdMap = std::unordered_map<std::int64_t, V, KeyedHash>;

}  // namespace tessary::common
