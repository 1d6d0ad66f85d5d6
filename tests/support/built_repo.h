#pragma once
// A repository written, committed and built once per test suite with the real producers, for the
// end-to-end suites that ask many questions of one graph.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/common.h"
#include "core/common_json.h"
#include "core/process.h"
#include "core/sqlite.h"
#include "support/repo_template.h"
#include "support/symbol_text.h"
#include "support/test_util.h"

namespace tessary::testing {

// Path under the repository's root, and its text.
using RepoFiles = std::vector<std::pair<std::string, std::string>>;

// `Suite` names its files in a public static `files()`; the graph's own folder is ignored by git.
// A suite with more to set up defines its own SetUpTestSuite and calls this one first.
template <class Suite>
class BuiltRepoTest : public ::testing::Test {
protected:
    // The build is the same for every run of the same files, binaries and producers: it comes
    // from a template (support/repo_template.h), which holds only builds that succeeded.
    static void SetUpTestSuite() {
        tmp_ = std::make_unique<TempDir>();
        root_ = template_root(common::resolve(tmp_->path()));
        RepoFiles files = Suite::files();
        files.emplace_back(".gitignore", ".tessary/\n");
        build_ok_ = true;
        from_template(root_, ::testing::UnitTest::GetInstance()->current_test_suite()->name(), files, producer_files(), [] {
            init_git_repo(root_);
            build_ok_ = build_for_template(root_, producers(), build_log_);
        });
    }
    static void TearDownTestSuite() { tmp_.reset(); }
    void SetUp() override { ASSERT_TRUE(build_ok_) << build_log_; }

    // The JSON answer of a graph_query operation on the built repository; an empty object, with
    // the failure reported, when it does not answer "[OK]".
    static common::Json graph_query_answer(const std::string& op, std::vector<std::string> args) {
        args.insert(args.begin(), {"graph_query", op, "--repo", root_.string()});
        const auto r = run_tessary(args);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        const std::string head = "[OK] graph_query " + op + "\n";
        EXPECT_TRUE(r.out.starts_with(head)) << r.out << r.err;
        if (r.exit_code != 0 || !r.out.starts_with(head)) return common::Json::object();
        return common::Json::parse(r.out.substr(head.size()));
    }

    // The rows of a query on the built graph.db, every value as text (`null_text` for NULL).
    static std::vector<std::vector<std::string>> graph_rows(const std::string& sql, const std::string& null_text = "-") {
        std::vector<std::vector<std::string>> out;
        auto db = common::connect_ro(root_ / ".tessary/graph.db");
        EXPECT_TRUE(db) << db.error();
        if (!db) return out;
        auto st = db->prepare(sql);
        EXPECT_TRUE(st) << st.error();
        if (!st) return out;
        for (;;) {
            auto row = st->step();
            EXPECT_TRUE(row) << row.error();
            if (!row || !*row) break;
            auto& values = out.emplace_back();
            for (int c = 0; c < sqlite3_column_count(st->raw()); ++c) values.push_back(st->is_null(c) ? null_text : st->text(c));
        }
        return out;
    }

    // (kind, caller's descriptors, callee's descriptors, line) of every edge of the graph.
    using EdgeSet = std::set<std::tuple<std::string, std::string, std::string, int>>;
    static EdgeSet graph_edges() {
        EdgeSet out;
        for (const auto& r : graph_rows("SELECT kind, caller_symbol, callee_symbol, line FROM edges"))
            out.emplace(r[0], tail_of(r[1]), tail_of(r[2]), std::stoi(r[3]));
        return out;
    }

    // A CALLS edge at `line` whose caller's and callee's descriptors end as given: the producers'
    // paths before a file's name are their business.
    static bool has_call(const EdgeSet& edges, const std::string& caller, const std::string& callee, int line) {
        return std::any_of(edges.begin(), edges.end(), [&](const auto& e) {
            return std::get<0>(e) == "CALLS" && std::get<1>(e).ends_with(caller) && std::get<2>(e).ends_with(callee) &&
                   std::get<3>(e) == line;
        });
    }

    static inline std::unique_ptr<TempDir> tmp_;
    static inline std::filesystem::path root_;
    static inline bool build_ok_ = false;
    static inline std::string build_log_;
};

// The files of graph.db's nodes, repository-relative, each once.
inline std::set<std::string> node_files(const std::filesystem::path& repo) {
    std::set<std::string> out;
    auto db = common::connect_ro(repo / ".tessary/graph.db");
    EXPECT_TRUE(db) << (db ? "" : db.error());
    if (!db) return out;
    auto st = db->prepare("SELECT DISTINCT file_path FROM nodes");
    EXPECT_TRUE(st) << (st ? "" : st.error());
    if (!st) return out;
    const std::string prefix = repo.string() + "/";
    for (auto row = st->step(); row && *row; row = st->step()) {
        std::string path = st->text(0);
        if (path.starts_with(prefix)) path.erase(0, prefix.size());
        out.insert(std::move(path));
    }
    return out;
}

}  // namespace tessary::testing
