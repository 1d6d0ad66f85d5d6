/*
 * Builds a small graph database by hand, so that a test can compare results with numbers known in
 * advance. Nodes and edges are gathered in a spec, flows and communities join it as raw SQL, and
 * the spec is written out under the root. The fixture resolves its folder, writes the graph there
 * and only then opens it.
 */
#include "support/review_fixture.h"

#include <gtest/gtest.h>

#include "core/common.h"
#include "graph/engine/graph_engine.h"

namespace tessary::testing {

namespace fs = std::filesystem;

void write_review_graph(const fs::path& root) {
    const fs::path app = root / "app.py", util = root / "util.py", tests = root / "tests" / "test_app.py";
    GraphSpec spec;
    // The returned pointer is for immediate use: adding the next node may move the earlier ones.
    auto node = [&](const fs::path& file, const std::string& name, std::int64_t line) {
        spec.nodes.push_back(fn_node(file, name, line));
        return &spec.nodes.back();
    };
    node(app, "handler", 10)->community_id = 1;
    node(app, "helper", 20)->community_id = 1;
    node(app, "login_user", 30);
    node(app, "Widget", 40)->kind = "Class";
    node(app, "render", 41)->parent_name = "Widget";
    node(app, "Shape", 50)->kind = "Type";
    node(app, "vmod", 60)->extra = R"({"verilog_kind":"module"})";
    node(util, "util_fn", 5)->community_id = 2;
    for (auto [name, line] : {std::pair<const char*, int>{"test_handler", 3}, {"test_helper", 9}}) {
        auto* t = node(tests, name, line);
        t->kind = "Test";
        t->is_test = 1;
    }
    auto s = [&](const fs::path& f, const char* n) { return symbol_of(f, n); };
    // The repeated first edge gives handler three incoming calls but two distinct callers, so its
    // caller share is 0.1, not 0.15.
    spec.edges = {
        {s(util, "util_fn"), s(app, "handler")},
        {s(util, "util_fn"), s(app, "handler")},
        {s(app, "helper"), s(app, "handler")},
        {s(app, "handler"), s(app, "helper")},
        {s(app, "handler"), s(tests, "test_handler"), "TESTED_BY"},
        {s(app, "render"), s(tests, "test_handler"), "TESTED_BY"},
        {s(app, "helper"), s(tests, "test_helper"), "TESTED_BY"},
        {s(app, "Widget"), s(app, "render"), "CONTAINS"},
    };
    // These rows name nodes by their place in the order added above, from 1: handler is 1, helper
    // 2, util_fn 8. A node inserted earlier shifts them.
    spec.sql = {
        "INSERT INTO flows (id, name, entry_point_id, depth, node_count, file_count, criticality, path_json) "
        "VALUES (1, 'util_fn flow', 8, 2, 3, 2, 0.2, '[8,1,2]'), (2, 'other', 1, 1, 2, 1, 0.15, '[1,2]')",
        "INSERT INTO flow_memberships (flow_id, node_id) VALUES (1, 1), (2, 1), (99, 8)",
        "INSERT INTO communities (id, name, size) VALUES (1, 'core', 5), (2, 'util', 2), (3, 'tests', 3), "
        "(4, 'misc', 1)",
    };
    write_graph_db(root, spec);
}

ReviewRepo::ReviewRepo() {
    fs::create_directories(tmp / "oauth_checkout" / "repo");
    root = common::resolve(tmp / "oauth_checkout" / "repo");
    write_review_graph(root);
    auto opened = graph_engine::open(root.string());
    if (!opened) {
        // Does not stop the test: its body still runs, with db left as default-constructed.
        ADD_FAILURE() << opened.error();
        return;
    }
    db = std::move(*opened);
}

}  // namespace tessary::testing
