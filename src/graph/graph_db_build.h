#pragma once
// The graph builder: a published SCIP index (or a harvested definitions-and-references database)
// becomes a complete graph.db — nodes, typed edges, flows, communities and read indexes — written
// under a name of this attempt's own and published by one rename.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/common_json.h"
#include "core/keyed_hash.h"
#include "core/sqlite.h"
#include "core/tool_output.h"
#include "graph/engine/graph_engine_flows.h"
#include "index/edge_row.h"
#include "index/engine/engine.h"
#include "syntax/known_calls.h"

namespace tessary::graph_db {

struct GraphBuildReport {
    std::filesystem::path db;
    std::uint64_t nodes = 0;
    std::uint64_t edges = 0;
    std::uint64_t calls_edges = 0;
    std::uint64_t item_level_refs = 0;
    std::uint64_t self_ref_skipped = 0;
    std::uint64_t non_fn_defs_skipped = 0;
    std::uint64_t external_skipped = 0;
    std::uint64_t flows = 0;
    std::uint64_t communities = 0;
    std::uint64_t fn_defs_total = 0;   // definition rows of "Function" symbols
    std::uint64_t fn_defs_spanned = 0;  // spans of the span source; 0 for a harvested input
    std::string flows_note;             // which flows were left out; empty when none
};

struct DefRow {
    std::string symbol;
    std::string rel_path;
    std::int64_t line = -1;
};

// The occurrences of the input, split and filtered, in scan order.
struct ScanRows {
    std::vector<DefRow> defs;
    std::vector<scip_edges::EdgeRow> refs;
    std::uint64_t skipped = 0;  // occurrences of symbols that are not queryable
};

struct EdgeCandidate {
    std::string caller;
    std::string callee;
    std::string file;  // repository-relative
    std::int64_t line = -1;
    std::int64_t column = -1;  // as the index counts it; -1: no column known
};

// "Function" for a symbol with a function tail, else "Type".
std::string_view node_kind(std::string_view symbol);
// "Function" also for a function-valued variable.
// `values` holds the symbols of function-valued variables (engine::FnValues).
std::string_view node_kind(std::string_view symbol, const common::ViewSet& values);

// The builder on the repository's default index slot.
std::expected<GraphBuildReport, std::string> build_from_cache(std::string_view repo);
// The builder on a given index; used by the build pipeline and the heal with the slot they just
// published.
std::expected<GraphBuildReport, std::string> build_from_cache_at(std::string_view repo,
                                                                 const std::filesystem::path& index);

// Wall time of each phase of one build, in milliseconds.
struct BuildPhases {
    double input = 0, scan = 0, call_sites = 0, attribution = 0;
    double setup = 0;   // directory, temporary file, schema
    double insert = 0;  // node and edge rows
    double finish = 0;  // metadata, full text, read indexes, commit
    double derived = 0, publish = 0;
    // Work counted, which the machine's load cannot bend as it bends the times: the spans looked
    // at to find the function around each reference, and the steps of the sweeps that give each
    // definition its last line.
    std::uint64_t span_visits = 0;
    std::uint64_t last_line_steps = 0;
};

struct BuildOptions {
    // Runs on the finished temporary file just before it is published; an error stops the build
    // there. Tests use it to fail a build at its last step.
    std::function<std::expected<void, std::string>(const std::filesystem::path& tmp)> before_publish;
    BuildPhases* phases = nullptr;  // filled when given (the benchmark)
    // The index at `index` as its caller already decoded it (the build that just published it);
    // taken over when the builder reads the index itself, so the file is not decoded again.
    engine::LoadedIndex* decoded = nullptr;
    // The call sites the build's completion read off the trees it parsed, by file: those files are
    // not parsed again. The files it leaves out are parsed here.
    known_calls::Store* calls = nullptr;
};

std::expected<GraphBuildReport, std::string> build_from_cache_at(std::string_view repo,
                                                                 const std::filesystem::path& index,
                                                                 const BuildOptions& options);

// What the derived tables received: flows written, communities written, and the note saying
// which flows were left out (empty when every flow fits).
struct Derived {
    std::uint64_t flows = 0;
    std::uint64_t communities = 0;
    std::string flows_note;
};

// The metadata key of that note; absent when every flow was stored.
inline constexpr std::string_view kFlowsNoteKey = "flows_note";

// The flow memberships a graph stores. Real code stores one to ten per node; a graph where
// thousands of entry points each reach thousands of nodes stores only its most critical flows.
inline constexpr graph_engine::FlowBudget kFlowBudget{.floor = 1'000'000, .per_node = 32};

// Flows and communities computed from the graph in `db_file` and written into it in one
// transaction. The builder runs it on its temporary file, so a published graph always has them.
std::expected<Derived, std::string> materialize_derived(const std::filesystem::path& db_file);
std::expected<Derived, std::string> materialize_derived(const std::filesystem::path& db_file,
                                                        const graph_engine::FlowBudget& budget);

// Replaces the flows, memberships, communities and community numbers of an open graph with rows
// read from the analyses' JSON lists. The caller holds the transaction.
std::expected<void, std::string> write_derived_rows(common::Db& db, const common::Json& flows,
                                                    const common::Json& communities);

// The commit a graph built from `index` answers for: the head its stamp records (kept as it is
// when it names no commit, so that the graph reads as stale), else HEAD; nothing when neither can
// be read. A stamp behind HEAD is said on standard error, since the graph will
// lack the newer code.
std::optional<std::string> built_from_commit(std::string_view repo, const std::filesystem::path& index);

// The "git_head_sha" row (the commit the graph was built from) and the "last_updated" row, best
// effort; never fails.
void stamp_snapshot_metadata(common::Db& db, const std::optional<std::string>& built_from);

// Entry of the `graph_db` subcommand: `build` and `ensure_indexes`.
ToolOutput run(const std::vector<std::string>& args);

// The name of the temporary file that builders before per-attempt names used; removed when found.
inline constexpr std::string_view kLegacyTmpName = "graph.db.tmp-build";

}  // namespace tessary::graph_db
