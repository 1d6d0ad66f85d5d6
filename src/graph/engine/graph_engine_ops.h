#pragma once
// The operations of `graph_query`: the options they read and one entry per operation word. Each
// entry lives beside its analysis (graph_engine_<concern>.cpp) and is listed once in the
// operation table of graph_engine_query.cpp.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common_json.h"
#include "core/json_writer.h"
#include "core/sqlite.h"

namespace tessary::graph_engine {

// The options of one `graph_query` call after reading and defaults.
struct QueryArgs {
    std::string op;
    std::string repo;                // as given, not resolved
    std::vector<std::string> files;  // "--files" split at ",", each name trimmed
    std::vector<std::string> stored_files;  // `files` in the form graph.db stores (match_files)
    bool leiden = false;
    std::uint64_t seed = 42;
    std::uint64_t depth = 2;
    std::optional<std::uint64_t> limit;  // each operation has its own default
    std::uint64_t max_results = 100;
    std::string task;
    std::optional<std::string> base;
    std::string query;
    bool include_source = false;
    std::uint64_t max_lines = 200;
    std::uint64_t max_nodes = 500;
    bool minimal = false;  // "--detail-level minimal"
    // Where an operation puts its line saying that files it read changed since the graph was built.
    std::string* drift_warning = nullptr;
};

// Runs one operation on the read-only graph connection; the JSON is printed after the
// "[OK] graph_query {op}" line, an error text becomes the "[FAIL]" line.
using OpFn = std::expected<common::Json, std::string> (*)(common::Db& db, const QueryArgs& args);

// An answer that can run to hundreds of megabytes is not built as a tree: the operation reads
// what it needs and answers a function that writes the answer's one JSON value when the answer
// is delivered, after the connection is closed.
using JsonStream = std::function<void(common::JsonWriter& out)>;
using StreamOpFn = std::expected<JsonStream, std::string> (*)(common::Db& db, const QueryArgs& args);

std::expected<JsonStream, std::string> op_impact_radius(common::Db& db, const QueryArgs& args);
std::expected<JsonStream, std::string> op_detect_changes(common::Db& db, const QueryArgs& args);
std::expected<common::Json, std::string> op_hub(common::Db& db, const QueryArgs& args);
std::expected<common::Json, std::string> op_bridge(common::Db& db, const QueryArgs& args);
std::expected<common::Json, std::string> op_communities(common::Db& db, const QueryArgs& args);
std::expected<common::Json, std::string> op_arch_overview(common::Db& db, const QueryArgs& args);
std::expected<JsonStream, std::string> op_flows(common::Db& db, const QueryArgs& args);
std::expected<JsonStream, std::string> op_affected_flows(common::Db& db, const QueryArgs& args);
std::expected<JsonStream, std::string> op_review_context(common::Db& db, const QueryArgs& args);
std::expected<common::Json, std::string> op_minimal_context(common::Db& db, const QueryArgs& args);
std::expected<common::Json, std::string> op_search(common::Db& db, const QueryArgs& args);

struct Operation {
    constexpr Operation(std::string_view w, OpFn f) : word(w), fn(f) {}
    constexpr Operation(std::string_view w, StreamOpFn f) : word(w), stream(f) {}
    std::string_view word;
    OpFn fn = nullptr;
    StreamOpFn stream = nullptr;
};

// The operations of this build, in the order of the usage text ("symbols" is handled before the
// graph is opened and is not listed).
std::span<const Operation> operations();

}  // namespace tessary::graph_engine
