// A repository whose functions each call three others at random, built with the real producer:
// every one of hundreds of entry points reaches nearly the whole graph, and the build stores only
// the most critical flows that fit the budget, saying so where the user meets it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include <fmt/format.h>

#include "core/common.h"
#include "core/process.h"
#include "graph/graph_db_build.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

std::string query_one(const fs::path& db, const std::string& sql) {
    auto conn = common::connect_ro(db);
    EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error());
    if (!conn) return {};
    auto st = conn->prepare(sql);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error());
    if (!st || !*st->step()) return {};
    return st->text(0);
}

// `n` TypeScript functions, 100 a file; scripts without imports, so every function is global.
void write_dense_sources(const fs::path& repo, int n) {
    std::mt19937 rng(static_cast<unsigned>(n));
    for (int start = 0; start < n; start += 100) {
        std::string text;
        for (int i = start; i < std::min(n, start + 100); ++i) {
            const auto a = rng() % n, b = rng() % n, c = rng() % n;
            text += fmt::format(
                "function f{}(x: number): number {{\n  if (x <= 0) return {};\n  return f{}(x - 1) + f{}(x - 2) + "
                "f{}(x - 3);\n}}\n\n",
                i, i, a, b, c);
        }
        write_text(repo / fmt::format("src/m{}.ts", start / 100), text);
    }
}

// Whole, about two million memberships and over 100 MB; within the budget, half that.
TEST(DenseFlowsE2E, BuildStoresTheMostCriticalFlowsWithinTheBudgetAndSaysSo) {
    TempDir tmp;
    const fs::path repo = tmp / "dense";
    const int n = 7000;
    write_dense_sources(repo, n);
    init_git_repo(repo);
    common::ProcessOptions options = producers();
    options.timeout = scaled(std::chrono::minutes(8));

    auto r = run_tessary({"build", "--repo", repo.string()}, options);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const fs::path db = repo / ".tessary/graph.db";
    EXPECT_EQ(query_one(db, "SELECT COUNT(*) FROM nodes"), std::to_string(n));
    const auto memberships = std::stoull(query_one(db, "SELECT COUNT(*) FROM flow_memberships"));
    EXPECT_LE(memberships, graph_db::kFlowBudget.limit(n));
    EXPECT_LT(fs::file_size(db), 80u << 20);

    const std::string note = query_one(db, "SELECT value FROM metadata WHERE key = 'flows_note'");
    ASSERT_TRUE(note.starts_with(fmt::format("flows: stored the {} most critical of ",
                                             query_one(db, "SELECT COUNT(*) FROM flows"))))
        << note;
    EXPECT_NE(r.out.find("  note: " + note + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("[WARN] " + note + "\n"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tessary::testing
