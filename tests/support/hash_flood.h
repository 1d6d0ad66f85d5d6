#pragma once
// Keys that all share one value of the standard library's fixed-seed string hash, random keys of
// the same count and length to set their cost against, and the count of that cost.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_util.h"

namespace tessary::testing {

// 2^bits distinct keys of 16·bits ASCII bytes (NUL aside), equal under libstdc++'s 64-bit
// std::hash<std::string_view> whatever its seed; empty when the library is another.
std::vector<std::string> std_hash_multicollision(int bits);

// How many values std::hash<std::string_view> gives the keys: 1 shows a set really collides.
std::size_t std_hash_values(const std::vector<std::string>& keys);

// As many distinct random keys, each as long as its model key and with control characters where
// the model has them: the two sets print to texts of one length.
std::vector<std::string> random_keys_like(const std::vector<std::string>& model);

// {"<key>": <position>, ...} in the keys' order, control characters, quotation marks and reverse
// solidi escaped as \u00XX.
std::string json_object_of(const std::vector<std::string>& keys);

// The comparisons of key text (memcmp, bcmp) a program under test makes, counted by the
// count_memcmp library preloaded into it. A table of keys that share one hash value compares each
// new key with every earlier one, n²/2 comparisons for n keys; a sound one a few per key. Counted,
// not timed: the machine's load bends a time, never a count.
class ComparisonCount {
public:
    ComparisonCount();
    ComparisonCount(const ComparisonCount&) = delete;
    ComparisonCount& operator=(const ComparisonCount&) = delete;

    // Whether the library can be preloaded here: not beside a sanitizer's runtime, which
    // intercepts memcmp itself and must come first.
    static bool available() { return kMemoryLimitsApply; }
    // What a counted program's environment needs, as (name, value) and as "name=value".
    std::vector<std::pair<std::string, std::string>> env() const;
    std::vector<std::string> env_entries() const;
    // The comparisons counted so far, by every process started with env().
    std::uint64_t now() const;
    // The comparisons `run` made the counted programs do.
    std::uint64_t of(const std::function<void()>& run) const;

private:
    TempDir dir_;
};

// Whether `flood` comparisons for `keys` colliding keys are what `plain` were for as many random
// ones: a quarter more and one per key at most, where a degraded table adds keys²/2.
bool comparisons_alike(std::uint64_t flood, std::uint64_t plain, std::size_t keys);

}  // namespace tessary::testing
