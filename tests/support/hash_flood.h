#pragma once
// Keys that all share one value of the standard library's fixed-seed string hash, and random keys
// of the same count and length to set their reading time against.

#include <functional>
#include <string>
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

// Seconds of the fastest of a few runs of each, interleaved, with further rounds while the flood
// stays more than three times slower: a pause of a shared machine must not decide.
struct FloodTimes {
    double flood = 0, plain = 0;
    // How long the flood may take: three times the random keys' time on an idle machine, where a
    // table degraded to lists takes tens of times as long; a loaded machine's bursts land on
    // either side, so the bound stretches with its load.
    double bound() const { return 3.0 * slowdown() * plain; }
};
FloodTimes fastest_times(const std::function<void()>& flood, const std::function<void()>& plain);

}  // namespace tessary::testing
