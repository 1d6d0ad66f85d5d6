#pragma once
// Change analysis: which lines a diff touched, which graph nodes they belong to, and how risky
// the changed code is to review.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary::graph_engine {

// (first line, last line), 1-based, on the new side of one hunk.
using LineRange = std::pair<std::int64_t, std::int64_t>;
// File path to its changed ranges in hunk order; keys in byte order.
using ChangedRanges = std::map<std::string, std::vector<LineRange>>;

// The base revisions `diff_ranges` accepts; anything else could be read by git as an option.
inline constexpr std::string_view SAFE_REF = R"(^[A-Za-z0-9_.~^/@{}\-]+$)";
bool is_safe_ref(std::string_view ref);

// Ranges of a zero-context unified diff with "a/" and "b/" prefixes, keyed by the new path as
// the diff names it. Never fails: what it does not recognise it skips.
ChangedRanges parse_unified_diff(std::string_view diff);

// The ranges that `git diff <base>` reports for the working tree of `repo`, keyed by the path
// relative to `repo`. The diff is asked for in one fixed form, whatever the user's git settings.
std::expected<ChangedRanges, std::string> diff_ranges(const std::string& repo, const std::string& base);

// The same ranges keyed by the resolved `repo` joined with each path: the form graph.db stores.
ChangedRanges absolute_ranges(const ChangedRanges& relative, const std::string& repo);

}  // namespace tessary::graph_engine
