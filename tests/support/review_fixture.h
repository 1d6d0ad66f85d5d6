#pragma once
// A small graph whose change report is worked out by hand: scores, test gaps and test reach.

#include <filesystem>
#include <string>

#include "core/sqlite.h"
#include "support/graph_fixture.h"
#include "support/test_util.h"

namespace tessary::testing {

// Writes the graph of a repository at `root` (already resolved; the caller picks a folder whose
// name holds a security word, so that only the part below the root may count).
//
//   app.py   handler:10 (community 1)   helper:20 (community 1)   login_user:30   Widget:40 (Class)
//            render:41 (member of Widget)   Shape:50 (Type)   vmod:60 (verilog)
//   util.py  util_fn:5 (community 2)
//   tests/test_app.py  test_handler:3, test_helper:9 (Test)
//
//   util_fn -> handler (twice), helper -> handler, handler -> helper (CALLS)
//   handler, render TESTED_BY test_handler; helper TESTED_BY test_helper; Widget CONTAINS render
//   flows: "util_fn flow" 0.2 and "other" 0.15 both hold handler; util_fn belongs to a flow id
//   that has no flows row. Communities core 5, util 2, tests 3, misc 1.
//
// Risk by hand: handler 0.6 (flows 0.25, one cross-community caller 0.05, two tests reached
// -0.1, two callers 0.1), helper 0.25 (its own test and, through handler, handler's: -0.1; one
// caller 0.05), login_user 0.5, Widget 0.25 (its member's test), render 0.25, Shape 0.3, util_fn 0.3
// (membership only 0.05, handler's test -0.05).
void write_review_graph(const std::filesystem::path& root);

// The graph above in a fresh folder named like a security word ("oauth_checkout/repo"), opened
// read-only.
struct ReviewRepo {
    ReviewRepo();
    std::string file(const std::string& rel) const { return (root / rel).string(); }
    TempDir tmp;
    std::filesystem::path root;
    common::Db db;
};

inline std::string symbol_of(const std::filesystem::path& file, const std::string& name) {
    return "py " + file.string() + " " + name + "().";
}

}  // namespace tessary::testing
