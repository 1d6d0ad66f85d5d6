#pragma once
// Functions nested a hundred and more deep under names a thousand characters long, built with the
// real producers: what the symbol-length and nesting bounds must hold for every language. The
// time such a build takes is the producer's, most of it (scip-python's grows faster than the
// depth); what the passes of this program cost on deep nesting is measured by
// bench/pass_scaling.cpp.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace tessary::testing {

// The `level`-th of the deep functions: a name of 1,000 characters.
std::string long_nested_name(int level);
// The `level`-th of the shallow functions: "f<level>".
std::string short_nested_name(int level);

// Builds the committed `repo` with the producers and checks, as test failures, that the index and
// the graph stay under 8 MiB and no node's symbol is over 1,024 characters, that the shallow file's functions keep their names (`scope` followed by
// "f1().f2()." and so on) down to `kept` levels, that `nodes` of that file are nodes when it is
// given, and that the call from the second to the third shallow level is one edge.
void check_nesting_bound(const std::filesystem::path& repo, const std::string& shallow_file, const std::string& scope,
                         int kept,
                         std::optional<std::size_t> nodes = std::nullopt);

}  // namespace tessary::testing
