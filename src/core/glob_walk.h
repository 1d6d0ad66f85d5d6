#pragma once
// Glob expansion below a root that is taken literally: only the root-relative pattern has
// pattern meaning, so a checkout under a folder named "a[1]" or "x*y" is walked like any other.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::glob_walk {

struct Options {
    // When set, "*", "?" and bracket expressions match "/" too (a "**" segment works either way).
    bool star_crosses_slash = false;
};

// Syntax: "*" any run of characters, "?" one character, "[abc]", "[a-z]", "[!x]" one character
// of a set; a whole segment "**" spans any number of directories. Matching is case-sensitive
// and names beginning with "." match like any other. A "**" inside a longer segment or an
// unclosed "[" makes the pattern invalid.
bool valid(std::string_view pattern);

// Whether a root-relative path ("/"-separated) matches the pattern; false for an invalid pattern.
bool match(std::string_view pattern, std::string_view rel_path, const Options& opts = {});

// The leading "/"-separated segments of the pattern that hold no "*", "?" or "[", joined by "/"
// (empty when the first segment already holds one).
std::string literal_base(std::string_view pattern);

// Every file or directory below `root` whose root-relative path matches `pattern`, as `root`
// joined with that path, sorted component by component. Unreadable entries are passed over,
// links to directories are not descended, an invalid pattern or a missing root gives nothing.
std::vector<std::filesystem::path> expand(const std::filesystem::path& root, std::string_view pattern,
                                          const Options& opts = {});

}  // namespace tessary::glob_walk
