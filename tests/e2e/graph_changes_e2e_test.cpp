// `tessary graph_query` detect_changes, review_context and minimal_context through the real
// binary, with real git repositories for the diff against a base revision.

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/common.h"
#include "core/common_json.h"
#include "support/graph_fixture.h"
#include "support/review_fixture.h"
#include "support/test_util.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using common::Json;
using testing::GraphSpec;
using testing::run_tessary;
using testing::TempDir;
using testing::write_text;

// What one run gave back. `json` is filled only for exit code 0 with the expected heading, so a
// test should check `code` before it reads `json`.
struct Answer {
    std::string out, err;
    int code;
    Json json;  // the JSON after the "[OK]" line, null otherwise
};

// Runs one operation on `repo` and splits the answer: `out` keeps the whole text, `json` what
// follows the heading line. Text after the heading that is not JSON throws from the parser and
// fails the test.
Answer graph_query(const fs::path& repo, const std::string& op, std::vector<std::string> options,
                   const common::ProcessOptions& process = {}) {
    std::vector<std::string> args{"graph_query", op, "--repo", repo.string()};
    args.insert(args.end(), options.begin(), options.end());
    auto r = run_tessary(args, process);
    Answer a{r.out, r.err, r.exit_code, Json()};
    const std::string head = "[OK] graph_query " + op + "\n";
    if (r.exit_code == 0 && r.out.starts_with(head)) a.json = Json::parse(r.out.substr(head.size()));
    return a;
}

// Keeps the order of the list, so comparisons with the result check order as well as content. An
// entry without `name` throws.
std::vector<std::string> names_of(const Json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.at("name").get<std::string>());
    return out;
}

// Two functions per file, defined on lines 1 and 5.
const std::string kSource = "def first():\n    return 1\n\n\ndef second():\n    return 2\n";

// A git repository with four Python files and a graph with two function nodes for each, on the
// lines where kSource defines them.
struct DiffRepo {
    TempDir tmp;
    fs::path root;
    // Names that are easy to mishandle: a blank, a two-byte UTF-8 letter, and a pair where `_`,
    // read as the one-character wildcard of SQL LIKE, would make x_y.py match xay.py too.
    std::vector<std::string> names = {"a b.py", "caf\xc3\xa9.py", "x_y.py", "xay.py"};

    DiffRepo() {
        fs::create_directories(tmp / "repo");
        root = common::resolve(tmp / "repo");
        // The files must exist before the repository is set up, so that HEAD has them and later
        // edits show in a diff against it.
        for (const auto& n : names) write_text(root / n, kSource);
        testing::init_git_repo(root);
        GraphSpec spec;
        for (const auto& n : names) {
            // Drops the three characters of `.py`: `x_y.py` gives `x_y`, and so the nodes
            // `first_x_y` and `second_x_y`. The stem tells apart functions that have the same name
            // in each source.
            const std::string stem = n.substr(0, n.size() - 3);
            spec.nodes.push_back(testing::fn_node(root / n, "first_" + stem, 1));
            spec.nodes.push_back(testing::fn_node(root / n, "second_" + stem, 5));
        }
        testing::write_graph_db(root, spec);
    }
    std::string file(const std::string& rel) const { return (root / rel).string(); }
};

TEST(DetectChangesE2E, BaseDiffFindsEveryPathWhateverGitIsConfiguredFor) {
    DiffRepo repo;
    // A definition line changed in the files with a blank and a non-ASCII letter; only a body
    // line in x_y.py; xay.py untouched.
    write_text(repo.root / "a b.py", "def first():  # edited\n    return 1\n\n\ndef second():\n    return 2\n");
    write_text(repo.root / "caf\xc3\xa9.py", "def first():\n    return 1\n\n\ndef second(x):\n    return 2\n");
    write_text(repo.root / "x_y.py", "def first():\n    return 10\n\n\ndef second():\n    return 2\n");
    write_text(repo.tmp / "ext.sh", "#!/bin/sh\necho external diff driver\n");
    // Git can only start the driver if it is executable.
    fs::permissions(repo.tmp / "ext.sh", fs::perms::owner_all);
    // Each setting changes what a plain `git diff` prints: no `a/` and `b/` prefixes, other prefix
    // letters, the output of another program, colour codes, or octal escapes for the non-ASCII
    // name. The answer must be the same with all of them on.
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"diff.noprefix", "true"},
             {"diff.mnemonicPrefix", "true"},
             {"diff.external", (repo.tmp / "ext.sh").string()},
             {"color.diff", "always"},
             {"core.quotePath", "true"}})
        testing::git(repo.root, {"config", k, v});

    // `--files` leaves out the file with the non-ASCII name although it was edited.
    auto a = graph_query(repo.root, "detect_changes",
                         {"--base", "HEAD", "--files", repo.file("a b.py") + "," + repo.file("x_y.py")});
    ASSERT_EQ(a.code, 0) << a.err;
    // The graph was written before the edits: only that is said, nothing of git's own.
    EXPECT_EQ(a.err, "[WARN] diff 中 3 個檔案在建圖後已變更（a b.py, caf\xc3\xa9.py, x_y.py）——變更行號對照的是舊圖，"
                     "判定可能錯置；重跑 `tessary build --repo <repo>`\n");
    EXPECT_EQ(names_of(a.json["changed_functions"]), (std::vector<std::string>{"first_a b", "second_caf\xc3\xa9"}));
    // The 2 files are those given in `--files`, not the 3 in the diff.
    EXPECT_TRUE(a.json["summary"].get<std::string>().starts_with(
        "Analyzed 2 changed file(s):\n  - 2 changed function(s)/class(es)\n"))
        << a.json["summary"];

    // An empty base means no diff: every node of the given files is changed.
    auto empty = graph_query(repo.root, "detect_changes", {"--base", "", "--files", repo.file("x_y.py")});
    ASSERT_EQ(empty.code, 0) << empty.err;
    EXPECT_EQ(names_of(empty.json["changed_functions"]), (std::vector<std::string>{"first_x_y", "second_x_y"}));

    auto unknown = graph_query(repo.root, "detect_changes", {"--base", "no-such-branch"});
    EXPECT_EQ(unknown.code, 2);
    EXPECT_EQ(unknown.out, "");
    EXPECT_TRUE(unknown.err.starts_with("[FAIL] git diff 失敗：")) << unknown.err;
}

TEST(DetectChangesE2E, UnsafeBaseIsRefusedBeforeGitRuns) {
    DiffRepo repo;
    // A git earlier on PATH that leaves a mark when it runs.
    const fs::path bin = repo.tmp / "bin";
    const fs::path mark = repo.tmp / "git-ran";
    write_text(bin / "git", "#!/bin/sh\ntouch '" + mark.string() + "'\nexit 0\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
    common::ProcessOptions env;
    env.env_set = {{"PATH", bin.string() + ":" + std::getenv("PATH")}};

    // A shell separator, two revisions in one argument, and two values that git would take for
    // options. Each must be refused with the value quoted as given.
    for (const std::string bad : {"HEAD;touch x", "HEAD~1 HEAD", "--output=/tmp/x", "-p"}) {
        auto a = graph_query(repo.root, "detect_changes", {"--base", bad}, env);
        EXPECT_EQ(a.code, 2) << bad;
        EXPECT_EQ(a.out, "") << bad;
        EXPECT_EQ(a.err, "[FAIL] Invalid git ref rejected: " + bad + "\n");
        EXPECT_FALSE(fs::exists(mark)) << bad;
    }
    auto ok = graph_query(repo.root, "detect_changes", {"--base", "HEAD~1"}, env);
    EXPECT_EQ(ok.code, 0) << ok.err;
    EXPECT_TRUE(fs::exists(mark)) << "the stand-in git is the one that would have run";
}

// Outside a work tree git answers a diff with its whole usage text; the command says in one line
// why it cannot compare.
TEST(DetectChangesE2E, AFolderThatIsNoGitRepositoryIsOneLine) {
    TempDir tmp;
    fs::create_directories(tmp / "plain");
    const fs::path root = common::resolve(tmp / "plain");
    write_text(root / "a.py", kSource);
    GraphSpec spec;
    spec.nodes.push_back(testing::fn_node(root / "a.py", "first", 1));
    testing::write_graph_db(root, spec);
    common::ProcessOptions env;
    // Keeps git from searching upwards past the temporary directory. If that lay inside some work
    // tree, git would otherwise find it and the folder would not count as plain.
    env.env_set = {{"GIT_CEILING_DIRECTORIES", common::path_text(tmp.path())}};

    auto a = graph_query(root, "detect_changes", {"--base", "HEAD", "--files", (root / "a.py").string()}, env);
    EXPECT_EQ(a.code, 2);
    EXPECT_EQ(a.out, "");
    EXPECT_EQ(a.err, "[FAIL] git diff 失敗：" + root.string() + " 不是 git 倉庫\n");
}

TEST(ReviewContextE2E, WithAndWithoutSource) {
    testing::ReviewRepo repo;
    // Closes the fixture's own handle before another process opens the graph.
    repo.db.close();
    // Windows line ends on purpose: the snippet expected below has no carriage return.
    write_text(repo.root / "app.py", "line one\r\nline two\r\nline three\r\n");
    write_text(repo.root / "util.py", "alpha\nbeta\ngamma\n");
    // The byte E9 alone is not valid UTF-8, so this file exists but cannot be shown as text.
    write_text(repo.root / "latin1.py", "caf\xe9\n");
    const std::string files = repo.file("app.py") + "," + repo.file("util.py") + ",missing.py,latin1.py";

    // With a limit of 2 the third line of app.py and of util.py must be cut.
    auto a = graph_query(repo.root, "review_context", {"--files", files, "--include-source", "--max-lines", "2"});
    ASSERT_EQ(a.code, 0) << a.err;
    // Files without a node are named, and told apart: one is no file of the repository, the other
    // a file of it that holds no function.
    EXPECT_EQ(a.err, "[WARN] --files 有 1 個路徑不在 repo 中：missing.py——graph 存絕對路徑；"
                     "相對路徑先依 repo 根解析，不是 repo 路徑時再以 '/'+後綴比對\n"
                     "[WARN] --files 有 1 個檔案在 repo 中但沒有任何函式或類別：latin1.py\n");
    const Json& r = a.json;
    // Seeds: the eight nodes of app.py and util.py; reached: the two tests.
    EXPECT_EQ(r["summary"],
              "Review context for 4 changed file(s):\n  - 8 directly changed nodes\n  - 2 impacted nodes in 1 files\n"
              "\nReview guidance:\n3 changed/impacted functions have no test coverage — prioritize tests for the "
              "highest-risk ones.");
    EXPECT_EQ(r["status"], "ok");
    EXPECT_EQ(r["next_tool_suggestions"], Json({"detect_changes", "affected_flows", "search"}));
    const Json& c = r["context"];
    // Keys are gathered in the order they are iterated, so the comparison also fixes their order
    // in the output.
    std::vector<std::string> keys;
    for (const auto& [k, v] : c.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"changed_files", "impact", "test_gaps", "source_snippets",
                                              "review_guidance"}));
    // Paths come back as they were given, absolute or relative, including the one that does not
    // exist.
    EXPECT_EQ(c["changed_files"], Json({repo.file("app.py"), repo.file("util.py"), "missing.py", "latin1.py"}));
    EXPECT_EQ(c["impact"]["changed_nodes"].size(), 8u);
    EXPECT_EQ(names_of(c["test_gaps"]), (std::vector<std::string>{"login_user", "Widget", "util_fn"}));
    // The missing file and the undecodable one get the same placeholder, so only the warnings on
    // stderr tell them apart.
    EXPECT_EQ(c["source_snippets"], (Json{{repo.file("app.py"), "1: line one\n2: line two"},
                                          {repo.file("util.py"), "1: alpha\n2: beta"},
                                          {"missing.py", "(could not read file)"},
                                          {"latin1.py", "(could not read file)"}}));

    // Without `--include-source` the key stays, with an empty object as its value.
    auto plain = graph_query(repo.root, "review_context", {"--files", files});
    ASSERT_EQ(plain.code, 0) << plain.err;
    EXPECT_EQ(plain.json["context"]["source_snippets"], Json::object());

    // No files is a valid request: all counts are 0 and the guidance changes to its text for no
    // gaps.
    auto none = graph_query(repo.root, "review_context", {"--include-source", "--max-lines", "0"});
    ASSERT_EQ(none.code, 0) << none.err;
    EXPECT_EQ(none.json["summary"],
              "Review context for 0 changed file(s):\n  - 0 directly changed nodes\n  - 0 impacted nodes in 0 files\n"
              "\nReview guidance:\nNo test gaps among changed functions; focus review on impacted-node coupling.");
    // A limit of 0 keeps the entry for a readable file with empty text, unlike the placeholder for
    // a file that cannot be read.
    auto zero = graph_query(repo.root, "review_context", {"--files", "util.py", "--include-source", "--max-lines", "0"});
    EXPECT_EQ(zero.json["context"]["source_snippets"], (Json{{"util.py", ""}}));
}

TEST(MinimalContextE2E, AnswersThroughGraphQuery) {
    testing::ReviewRepo repo;
    repo.db.close();
    // Only app.py is given, so there are 2 gaps, against 3 in the test above where util.py is
    // named too. Nodes and edges are counted over the whole graph: 10 is the eight nodes of the
    // two sources plus the two tests.
    auto a = graph_query(repo.root, "minimal_context", {"--task", "Review the PR", "--files", repo.file("app.py")});
    ASSERT_EQ(a.code, 0) << a.err;
    EXPECT_EQ(a.json["summary"], "10 nodes, 8 edges across 3 files. Risk: medium (0.60). 2 test gaps.");
    EXPECT_EQ(a.json["next_tool_suggestions"], Json({"detect_changes", "affected_flows", "review_context"}));

    // A repository path that does not exist ends as a missing graph with exit 2.
    auto missing = graph_query(repo.tmp.path() / "nowhere", "minimal_context", {});
    EXPECT_EQ(missing.code, 2);
    EXPECT_TRUE(missing.err.starts_with("[FAIL] graph.db 不在：")) << missing.err;
}

}  // namespace
}  // namespace tessary
