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

#include "core/common_json.h"
#include "core/sqlite.h"
#include "graph/engine/graph_engine.h"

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

// The nodes whose lines a range touches, files in key order, each symbol once. A file that no
// node names exactly is matched against the stored paths that end with it at a "/" boundary.
// Of a node's `extra` only its lines are read (the nodes' `extra` stays null).
std::expected<std::vector<GraphNodeLite>, std::string> map_changes_to_nodes(common::Db& db,
                                                                           const ChangedRanges& ranges);

// Review risk of one changed node between 0 and 1, rounded to 4 places.
std::expected<double, std::string> compute_risk_score(common::Db& db, const GraphNodeLite& node);

// The change report of `files`; with `ranges` (keyed as graph.db stores paths) the functions and
// types whose lines the ranges touch are changed, without them every function of the files.
// Interfaces, type aliases and functions without a body (graph.db marks them "bodyless") are
// never test gaps.
std::expected<Json, std::string> detect_changes(common::Db& db, const std::vector<std::string>& files,
                                                const ChangedRanges* ranges);

// How the report holds its "affected_flows": not at all (empty and uncounted, for callers that
// print neither: walking the flows is the costly part of a large graph), or as values.
enum class FlowDetail { none, values };

class EdgeTable;

// The report of detect_changes with its flows in the given form. Given `edges`, the loaded edge
// table of the same graph, the risk scores take their callers, callees and tests from it. Held so
// that a caller that fails after reading it releases it without allocating as it unwinds.
std::expected<common::HeldJson, std::string> change_report(common::Db& db, const std::vector<std::string>& files,
                                                           const ChangedRanges* ranges, FlowDetail flows,
                                                           const EdgeTable* edges = nullptr);

}  // namespace tessary::graph_engine
