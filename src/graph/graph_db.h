#pragma once
// graph.db: its schema and read indexes, where it lives, and the small read-only helpers that
// every consumer of the graph shares.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"
#include "core/termination.h"

namespace tessary::graph_db {

// The schema version a graph written by this system carries in `PRAGMA user_version`.
inline constexpr std::int64_t kUserVersion = 1;

// Tables, the external-content full-text table and the user_version, in that order.
extern const std::string_view kSchemaSql;
// The four read indexes, each statement on a line of its own after a line feed, each ended by ";".
extern const std::string_view kReadIndexSql;

// Runs the schema batch on a fresh, empty database (no read indexes).
std::expected<void, std::string> create_schema(common::Db& db);
// Runs the read-index text (idempotent).
std::expected<void, std::string> create_read_indexes(common::Db& db);

// common::resolve(repo)/.tessary/graph.db; checks nothing on disk.
std::filesystem::path db_path(std::string_view repo);

// Seconds since the epoch with the nanoseconds as fraction; 0.0 before the epoch.
double now_ts();

struct EnsureIndexesResult {
    std::filesystem::path path;
    std::int64_t created = 0;
    std::int64_t skipped = 0;
};

// Adds the missing read indexes to an existing graph in place.
std::expected<EnsureIndexesResult, std::string> ensure_indexes(std::string_view repo);

struct ConsumerDb {
    std::optional<std::filesystem::path> path;
    std::vector<std::string> warnings;  // complete message lines
};

// The command that makes a repository's missing graph, in backticks: `tessary graph_db build
// --repo <repo>` over an index that exists, `tessary build --repo <repo>` when there is no index
// either, since that one command makes both.
std::string graph_build_hint(std::string_view repo);

// The graph of a repository for a consumer, or the standard missing-graph warning line.
ConsumerDb consumer_db(std::string_view repo);

struct GraphLanguages {
    bool python = false;
    bool rust = false;
    bool javascript = false;
    bool typescript = false;
    std::set<std::string> other;  // byte order; NULL recorded as "<null>"

    // The languages a Rust/Python-only consumer cannot judge.
    std::vector<std::string> unsupported_names() const;
};

std::expected<GraphLanguages, std::string> graph_languages(const std::filesystem::path& graph);

// The non-NULL languages of the non-File nodes named exactly `name`.
std::expected<std::set<std::string>, std::string> symbol_languages(std::string_view repo, std::string_view name);

// The warning (without a line feed) when the graph was built at another commit than HEAD.
std::optional<std::string> stale_head_warn(const std::filesystem::path& graph, std::string_view repo);

// The warning (without a line feed) when a file of `files` (relative to `repo`) differs from the
// sources the graph was built from: its line numbers then no longer match the graph's. A file
// written after the index counts unless the tree's content identity still equals the index's.
std::optional<std::string> drifted_files_warn(std::string_view repo, const std::vector<std::string>& files);

// A database file about to be published by rename: removed with its journal unless released,
// also when a signal ends the process at once.
class TmpFile {
public:
    explicit TmpFile(std::filesystem::path p);
    ~TmpFile();
    TmpFile(const TmpFile&) = delete;
    TmpFile& operator=(const TmpFile&) = delete;
    const std::filesystem::path& path() const { return path_; }
    void release() {
        on_stop_.reset();
        path_.clear();
    }

private:
    std::filesystem::path path_;
    std::optional<common::RemoveOnStop> on_stop_;
};

// When the graph records the commit `from`, publishes a copy of it that records `to` instead
// (readers open graph.db immutable, so the published file is never written in place). Answers
// whether a copy was published: nothing is done for a missing graph, one that records another
// commit, or one that another build replaced meanwhile.
std::expected<bool, std::string> sync_recorded_head(std::string_view repo, std::string_view from, std::string_view to);

// "Python", "Rust", "JavaScript" or "TypeScript" for a node's `language`.
std::string_view infer_language(std::string_view symbol, std::string_view rel_path);

// The text between the last "/" before the last "#" and that "#", when not empty.
std::optional<std::string_view> class_segment(std::string_view symbol);

}  // namespace tessary::graph_db
