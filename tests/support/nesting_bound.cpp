/*
 * Builds a repository by running the tessary program, then checks the index size and queries the
 * resulting graph database read-only. The shallow names are spelled by short_nested_name, so the
 * sources under test must use the same spelling. A failed ASSERT leaves only check_nesting_bound,
 * and its caller goes on.
 */
#include "support/nesting_bound.h"

#include <gtest/gtest.h>

#include <set>

#include "core/common.h"
#include "core/sqlite.h"
#include "support/symbol_text.h"
#include "support/test_util.h"

namespace tessary::testing {

namespace fs = std::filesystem;

std::string long_nested_name(int level) {
    // The level comes first to keep names distinct, and the padding makes up the rest: level 7
    // gives "n7_" and 997 times "x".
    std::string n = "n" + std::to_string(level) + "_";
    return n + std::string(1000 - n.size(), 'x');
}

std::string short_nested_name(int level) { return "f" + std::to_string(level); }

void check_nesting_bound(const fs::path& repo, const std::string& shallow_file, const std::string& scope, int kept,
                         std::optional<std::size_t> nodes) {
    auto r = run_tessary({"build", "--repo", repo.string()}, producers());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_LT(fs::file_size(repo / ".tessary/scip/index.scip"), 8u << 20);
    EXPECT_LT(fs::file_size(repo / ".tessary/graph.db"), 8u << 20);

    auto db = common::connect_ro(repo / ".tessary/graph.db");
    ASSERT_TRUE(db) << db.error();
    auto st = db->prepare("SELECT MAX(LENGTH(symbol)) FROM nodes");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->step());
    EXPECT_LE(st->int64(0), 1024);
    std::set<std::string> names;
    auto n = db->prepare("SELECT symbol FROM nodes WHERE file_path LIKE ?");
    ASSERT_TRUE(n);
    // Stored paths are absolute, so the pattern leaves the leading directories open.
    const std::string like = "%/" + shallow_file;
    n->bind(1, like);
    while (*n->step()) names.insert(tail_of(n->text(0)));
    std::string path = scope;
    // Checks each depth on the way: scope "top()." with kept 2 looks for "top().f1()." and then
    // "top().f1().f2().".
    for (int i = 1; i <= kept; ++i) {
        path += short_nested_name(i) + "().";
        EXPECT_TRUE(names.contains(path)) << path;
    }
    if (nodes) {
        EXPECT_EQ(names.size(), *nodes) << ::testing::PrintToString(names);
    }
    auto c = db->prepare("SELECT COUNT(*) FROM edges WHERE caller_symbol LIKE '%/top().f1().f2().' AND "
                         "callee_symbol LIKE '%/top().f1().f2().f3().' AND kind = 'CALLS'");
    ASSERT_TRUE(c);
    ASSERT_TRUE(*c->step());
    EXPECT_EQ(c->int64(0), 1);
}

}  // namespace tessary::testing
