/*
 * Writes graph databases straight from a description of nodes and edges, without running a build,
 * and generates such descriptions in several shapes. `fn_node` makes the single nodes, the
 * generators join them by symbol into a `GraphSpec`, and `write_graph_db` turns that into the
 * repository's .tessary/graph.db. Failures are reported as non-fatal test failures, so a helper
 * still returns and the test goes on. The generators use fixed or given seeds, which lets a test
 * ask for the same graph again.
 */
#include "support/graph_fixture.h"

#include <algorithm>
#include <expected>
#include <random>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "core/sqlite.h"
#include "graph/graph_db.h"

namespace tessary::testing {

namespace fs = std::filesystem;

namespace {

void check(const std::expected<void, std::string>& r, const std::string& what) {
    if (!r) ADD_FAILURE() << what << ": " << r.error();
}

// On failure the caller gets an empty statement, and the test is already marked as failed.
common::Stmt prepare(common::Db& db, std::string_view sql) {
    auto st = db.prepare(sql);
    if (!st) {
        ADD_FAILURE() << "prepare " << sql << ": " << st.error();
        return {};
    }
    return std::move(*st);
}

// A missing value is stored as NULL, so it stays distinct from 0 and from empty text.
template <typename T>
void bind_opt(common::Stmt& st, int i, const std::optional<T>& v) {
    if (v)
        st.bind(i, *v);
    else
        st.bind_null(i);
}

}  // namespace

// Replaces any earlier database, so the result holds nothing but what `spec` gives. The path is
// returned even when opening fails.
fs::path write_graph_db(const fs::path& repo, const GraphSpec& spec) {
    const fs::path path = repo / ".tessary" / "graph.db";
    fs::create_directories(path.parent_path());
    fs::remove(path);
    auto opened = common::Db::open_rw(path);
    if (!opened) {
        ADD_FAILURE() << "open " << path << ": " << opened.error();
        return path;
    }
    common::Db db = std::move(*opened);
    check(graph_db::create_schema(db), "schema");
    // One transaction spans everything up to the COMMIT, which spares SQLite a commit for each
    // row.
    check(db.exec("BEGIN"), "begin");

    auto node = prepare(db,
                        "INSERT INTO nodes (symbol, kind, name, qname, file_path, line_start, line_end, language, "
                        "parent_name, is_test, extra, updated_at, community_id, provenance) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 1.0, ?12, ?13)");
    for (const auto& n : spec.nodes) {
        node.bind(1, n.symbol).bind(2, n.kind).bind(3, n.name);
        // Without a qualified name the node gets file::name, for example /r/a.py::run.
        node.bind(4, n.qname ? *n.qname : n.file_path + "::" + n.name).bind(5, n.file_path);
        bind_opt(node, 6, n.line_start);
        // A node with only a start line is stored as one line long; with neither, both columns are
        // NULL.
        bind_opt(node, 7, n.line_end ? n.line_end : n.line_start);
        bind_opt(node, 8, n.language);
        bind_opt(node, 9, n.parent_name);
        node.bind(10, n.is_test);
        bind_opt(node, 11, n.extra);
        bind_opt(node, 12, n.community_id);
        node.bind(13, n.provenance);
        check(node.run(), "insert node " + n.symbol);
    }

    auto edge = prepare(db,
                        "INSERT INTO edges (kind, caller_symbol, callee_symbol, provenance, file_path, line, "
                        "confidence, confidence_tier, updated_at) VALUES (?1, ?2, ?3, 'scip', ?4, ?5, ?6, ?7, 1.0)");
    for (const auto& e : spec.edges) {
        edge.bind(1, e.kind).bind(2, e.caller).bind(3, e.callee);
        edge.bind(4, e.file_path.empty() ? std::string("/unknown") : e.file_path);
        edge.bind(5, e.line).bind(6, e.confidence).bind(7, e.confidence_tier);
        check(edge.run(), "insert edge " + e.caller + " -> " + e.callee);
    }

    // Built over the rows rather than kept up row by row: the same indexes, a fraction of the time.
    if (spec.read_indexes) check(graph_db::create_read_indexes(db), "read indexes");

    auto meta = prepare(db, "INSERT OR REPLACE INTO metadata (key, value) VALUES (?1, ?2)");
    for (const auto& [k, v] : spec.metadata) {
        meta.bind(1, k).bind(2, v);
        check(meta.run(), "insert metadata " + k);
    }
    // The extra statements run after all rows are in, so they can alter them, and before the text
    // index is rebuilt, so that the rebuild sees their changes.
    for (const auto& sql : spec.sql) check(db.exec(sql), sql);
    if (spec.rebuild_fts) check(db.exec("INSERT INTO nodes_fts(nodes_fts) VALUES ('rebuild')"), "fts rebuild");
    check(db.exec("COMMIT"), "commit");
    // The statements are let go before the connection, because SQLite does not fully close one
    // that still has unfinalized statements.
    node = {};
    edge = {};
    meta = {};
    db.close();
    return path;
}

// The symbol is made of file and name only: two nodes with the same name in one file would share
// it, whatever their lines.
NodeRow fn_node(const fs::path& abs_file, const std::string& name, std::int64_t line) {
    NodeRow n;
    n.symbol = "py " + abs_file.string() + " " + name + "().";
    n.name = name;
    n.file_path = abs_file.string();
    n.line_start = line;
    return n;
}

// Makes `count` separate pairs, start0 calling work0 and so on, with no edge between pairs.
fs::path write_flow_graph(const fs::path& repo, int count) {
    GraphSpec spec;
    for (int i = 0; i < count; ++i) {
        auto entry = fn_node(repo / "app/entry.py", fmt::format("start{}", i));
        auto helper = fn_node(repo / "app/work.py", fmt::format("work{}", i));
        spec.nodes.push_back(entry);
        spec.nodes.push_back(helper);
        spec.edges.emplace_back(entry.symbol, helper.symbol);
    }
    return write_graph_db(repo, spec);
}

GraphSpec call_graph(const fs::path& repo, int nodes, int files) {
    GraphSpec spec;
    spec.nodes.reserve(static_cast<std::size_t>(nodes));
    for (int i = 0; i < nodes; ++i)
        spec.nodes.push_back(fn_node(repo / ("src/m" + std::to_string(i % files) + ".py"), "f" + std::to_string(i),
                                     i / files + 1));
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    spec.edges.reserve(3 * static_cast<std::size_t>(nodes));
    for (int i = 0; i < nodes; ++i)
        for (int k = 0; k < 3; ++k) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            // The top 53 bits fill a double's precision exactly, giving a value from 0 up to but
            // not including 1.
            const double u = static_cast<double>(state >> 11) / static_cast<double>(1ull << 53);
            // Cubing favours low numbers: with 1000 nodes, 0.5 leads to node 125, so about half of
            // the calls go to the first eighth of the nodes. Self-calls and repeated edges can
            // occur.
            const auto callee = std::min(nodes - 1, static_cast<int>(u * u * u * nodes));
            spec.edges.emplace_back(spec.nodes[static_cast<std::size_t>(i)].symbol,
                                    spec.nodes[static_cast<std::size_t>(callee)].symbol);
        }
    return spec;
}

GraphSpec seeded_flow_graph(const fs::path& repo, unsigned seed) {
    std::mt19937 rng(seed);
    GraphSpec spec;
    const int n = 3000;
    const std::vector<std::string> names = {"run", "load", "auth", "parse", "sql_exec", "emit", "walk"};
    for (int i = 0; i < n; ++i)
        spec.nodes.push_back(fn_node(repo / fmt::format("pkg{}/m{}.py", i % 5, i % 13),
                                     fmt::format("{}_{}", names[rng() % names.size()], i)));
    // The first 40 nodes form one chain of 39 calls. The random calls that follow stay among nodes
    // 40 and up, so they add no shortcut to it.
    for (int i = 0; i + 1 < 40; ++i) spec.edges.emplace_back(spec.nodes[i].symbol, spec.nodes[i + 1].symbol);
    for (int k = 0; k < 2400; ++k)
        spec.edges.emplace_back(spec.nodes[40 + rng() % (n - 40)].symbol, spec.nodes[40 + rng() % (n - 40)].symbol);
    // These callees have no node in the graph; callers may come from the chain too.
    for (int k = 0; k < 150; ++k)
        spec.edges.emplace_back(spec.nodes[rng() % n].symbol, fmt::format("py ext lib{}().", k % 9));
    for (int k = 0; k < 60; ++k) spec.edges.emplace_back(spec.nodes[rng() % n].symbol, "py tests case().", "TESTED_BY");
    return spec;
}

// Names the files as `call_graph` does, relative to the repository: 2 gives "src/m0.py,src/m1.py",
// and 0 gives an empty string.
std::string call_graph_files(int files) {
    std::string out;
    for (int j = 0; j < files; ++j) out += (j > 0 ? ",src/m" : "src/m") + std::to_string(j) + ".py";
    return out;
}

}  // namespace tessary::testing
