/*
 * These tests follow a change from diff text to review report. Diff text becomes line ranges on
 * the new side of each file, the ranges are matched to stored graph nodes, and the nodes yield
 * scores, test gaps, priorities and flows. The parser cases need literal text alone, while the git
 * cases commit files in a temporary repository and then edit them. The graph cases fill a
 * GraphSpec, write it to disk and then open it, so the spec must be complete before write_graph_db
 * runs. Expected lists are compared in order, which makes the order of results part of what is
 * fixed here.
 */
#include "graph/engine/graph_engine_changes.h"
#include "graph/engine/graph_engine_context.h"

#include <gtest/gtest.h>

#include "core/common.h"
#include "support/review_fixture.h"
#include "support/test_util.h"

#include <fmt/format.h>

namespace tessary::graph_engine {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// One parser input with its expected result. The pairs in want are inclusive first and last lines
// of the new file, and what is printed when the case fails.
struct DiffCase {
    const char* what;
    std::string diff;
    ChangedRanges want;
};

// A hunk's "+start,count" becomes {start, start + count - 1}: "+12,3" gives {12, 14}, and "+5"
// without a count is one line, {5, 5}. A count of zero, as in "+2,0", still leaves {2, 2}, so a
// pure deletion marks a place. Ranges keep the order of the hunks and are neither sorted nor
// merged.
TEST(ParseUnifiedDiff, ReadsNewSideRanges) {
    // Two cases need arithmetic. In "reads like a file header", "+1,2" promises two new lines, so
    // "+++ b/fake.py" is used up as the first of them and the next hunk still belongs to real.py.
    // In "numbers that do not read", a start that overflows becomes 0 and with count 2 gives {0,
    // 1}, while a count that overflows becomes 1 and gives {4, 4}.
    const DiffCase cases[] = {
        {"count, no count, zero count",
         "diff --git a/src/a.py b/src/a.py\nindex 1..2 100644\n--- a/src/a.py\n+++ b/src/a.py\n"
         "@@ -10,2 +12,3 @@ def handler():\n-x\n-y\n+a\n+b\n+c\n"
         "@@ -4 +5 @@\n-p\n+q\n"
         "@@ -2,3 +2,0 @@\n-d\n-e\n-f\n",
         {{"src/a.py", {{12, 14}, {5, 5}, {2, 2}}}}},
        {"a hunk before any file header is ignored", "@@ -1 +1 @@\n-a\n+b\n+++ b/x.py\n@@ -3 +3,2 @@\n-a\n+b\n+c\n",
         {{"x.py", {{3, 4}}}}},
        {"a deleted file's hunk falls to the file before it",
         "--- a/keep.py\n+++ b/keep.py\n@@ -1 +1 @@\n-a\n+b\n"
         "diff --git a/gone.py b/gone.py\ndeleted file mode 100644\n--- a/gone.py\n+++ /dev/null\n@@ -1,2 +0,0 @@\n-x\n-y\n",
         {{"keep.py", {{1, 1}, {0, 0}}}}},
        {"carriage returns dropped, last line without a line feed",
         "+++ b/w.py\r\n@@ -1 +7,2 @@\r\n-a\r\n+b\r\n+c\r\n+++ b/v.py\r\n@@ -0,0 +1 @@", {{"v.py", {{1, 1}}}, {"w.py", {{7, 8}}}}},
        {"a file in two sections keeps both, keys sorted",
         "+++ b/z.py\n@@ -1 +1 @@\n-a\n+b\n+++ b/m.py\n@@ -1 +1 @@\n-a\n+b\n+++ b/z.py\n@@ -9 +9 @@\n-a\n+b\n",
         {{"m.py", {{1, 1}}}, {"z.py", {{1, 1}, {9, 9}}}}},
        {"an added line that reads like a file header is content",
         "+++ b/real.py\n@@ -0,0 +1,2 @@\n+++ b/fake.py\n+x\n@@ -5 +6 @@\n-a\n+b\n", {{"real.py", {{1, 2}, {6, 6}}}}},
        {"a path with a blank ends its header with a TAB", "+++ b/my file.py\t\n@@ -1 +1 @@\n-a\n+b\n",
         {{"my file.py", {{1, 1}}}}},
        {"C-quoted headers are decoded",
         "+++ \"b/caf\\303\\251 \\\"q\\\".py\"\t\n@@ -1 +1 @@\n-a\n+b\n+++ \"b/tab\\there.py\"\n@@ -2 +2 @@\n-a\n+b\n",
         {{"caf\xc3\xa9 \"q\".py", {{1, 1}}}, {"tab\there.py", {{2, 2}}}}},
        {"a malformed quoted header is no header", "+++ b/ok.py\n@@ -1 +1 @@\n-a\n+b\n+++ \"b/bad\\q.py\"\n@@ -3 +3 @@\n-a\n+b\n",
         {{"ok.py", {{1, 1}, {3, 3}}}}},
        {"numbers that do not read become 0 and 1", "+++ b/n.py\n@@ -1 +99999999999999999999,2 @@\n+a\n+b\n@@ -1 +4,99999999999999999999 @@\n",
         {{"n.py", {{0, 1}, {4, 4}}}}},
        {"binary notices and no-prefix headers name nothing",
         "+++ src/np.py\n@@ -1 +1 @@\n-a\n+b\nBinary files a/i.png and b/i.png differ\n", {}},
    };
    // Whole maps are compared, so a file that should not have been named fails a case just as a
    // missing one does.
    for (const auto& c : cases) EXPECT_EQ(parse_unified_diff(c.diff), c.want) << c.what;
}

// The ref check and git itself fail with different messages, and this test uses that difference to
// tell which of the two turned a call down.
TEST(DiffRanges, RefusesUnsafeRevisionsBeforeGitRuns) {
    // A dash is accepted inside a ref, as in feature-x, but not as its first character, where git
    // would read the argument as an option.
    for (const char* ok : {"HEAD~1", "main^", "feature-x", "HEAD@{1}", "v1.2/rc_3"}) EXPECT_TRUE(is_safe_ref(ok)) << ok;
    // A repository that does not exist would make git fail with its own text: the refusal must
    // come first.
    for (const char* bad : {"", "a b", "a;b", "-x", "--output=/tmp/owned", "HEAD\n", "x$(id)"}) {
        EXPECT_FALSE(is_safe_ref(bad)) << bad;
        auto r = diff_ranges("/nonexistent/repo", bad);
        ASSERT_FALSE(r.has_value()) << bad;
        // The message repeats the ref unchanged, including the line feed in "HEAD\n", and for the
        // empty ref it ends right after the colon and blank.
        EXPECT_EQ(r.error(), std::string("Invalid git ref rejected: ") + bad);
    }
    // HEAD passes the ref check, so this call gets as far as git and fails on the missing
    // directory. Hence the other message prefix.
    auto r = diff_ranges("/nonexistent/repo", "HEAD");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("git diff 失敗：")) << r.error();
}

// User settings can change what git diff prints, and the parser accepts just one form of header.
// The test sets hostile values in the repository's own configuration and expects the same ranges
// as without them.
TEST(DiffRanges, ReadsEveryPathWhateverTheUserConfigured) {
    TempDir tmp;
    const fs::path repo = tmp / "repo";
    fs::create_directories(repo / "pkg");
    // Each name stresses the header differently: a blank makes git end the path with a TAB, a
    // non-ASCII byte is quoted under core.quotePath, and a double quote is quoted whatever that
    // setting says. The last file also lies in a subfolder, which the relative-path check below
    // needs.
    const std::vector<std::string> names = {"a b.py", "caf\xc3\xa9.py", "x_y.py", "pkg/q\"t.py"};
    for (const auto& n : names) write_text(repo / n, "one\ntwo\nthree\n");
    // This has to stand between the two rounds of writing: HEAD must hold the three-line text for
    // the second round to show up as a change.
    testing::init_git_repo(repo);
    for (const auto& n : names) write_text(repo / n, "one\nTWO\nthree\nfour\n");
    // Settings that change the prefixes, the quoting, the colour or the whole format.
    write_text(tmp / "ext.sh", "#!/bin/sh\necho external diff\n");
    // Git can start an external diff program only if the file is executable. Without this the
    // setting would test a failing program and not one that replaces the output.
    fs::permissions(tmp / "ext.sh", fs::perms::owner_all);
    for (auto kv : std::vector<std::pair<std::string, std::string>>{{"diff.noprefix", "true"},
                                                                   {"diff.mnemonicPrefix", "true"},
                                                                   {"diff.external", (tmp / "ext.sh").string()},
                                                                   {"color.diff", "always"},
                                                                   {"core.quotePath", "true"},
                                                                   {"diff.relative", "false"}})
        testing::git(repo, {"config", kv.first, kv.second});

    auto r = diff_ranges(repo.string(), "HEAD");
    // ASSERT is needed before the dereference below, since a failed result holds an error and no
    // ranges.
    ASSERT_TRUE(r.has_value()) << r.error();
    ChangedRanges want;
    for (const auto& n : names) want[n] = {{2, 2}, {4, 4}};
    EXPECT_EQ(*r, want);

    // From a folder below the top of the work tree, paths are relative to that folder.
    auto sub = diff_ranges((repo / "pkg").string(), "HEAD");
    ASSERT_TRUE(sub.has_value()) << sub.error();
    // The extra parentheses keep the preprocessor from splitting the braced value into several
    // macro arguments at its commas.
    EXPECT_EQ(*sub, (ChangedRanges{{"q\"t.py", {{2, 2}, {4, 4}}}}));

    // The base folder is spelled with a detour, "pkg/../pkg", to show that the resulting key is
    // normalised. Ranges from a diff can match stored nodes by exact path only if both sides use
    // the same spelling.
    auto abs = absolute_ranges(sub.value(), (repo / "pkg" / ".." / "pkg").string());
    ASSERT_EQ(abs.size(), 1u);
    // The expected path starts from the resolved repository, because a temporary directory may
    // itself be reached through a symbolic link.
    EXPECT_EQ(abs.begin()->first, (common::resolve(repo) / "pkg" / "q\"t.py").string());

    // The name is well formed and passes the ref check, so git is the one to reject it.
    auto bad = diff_ranges(repo.string(), "no-such-branch");
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().starts_with("git diff 失敗：")) << bad.error();
    // Git ends its messages with a line feed, which must be trimmed before the text goes into the
    // error.
    EXPECT_FALSE(bad.error().ends_with("\n"));
}

}  // namespace
}  // namespace tessary::graph_engine

namespace tessary::graph_engine {
namespace {

using testing::GraphSpec;
using testing::ReviewRepo;
using testing::symbol_of;

// Opens a graph that write_graph_db has already put on disk and hands the connection to the
// caller. The check is an EXPECT because gtest's ASSERT macros return without a value and do not
// compile in a function that returns one.
common::Db open_graph(const fs::path& repo) {
    auto db = open(repo.string());
    EXPECT_TRUE(db) << db.error();
    return std::move(*db);
}

// Reduces a report list to its names in the order given. An entry without a name makes at() throw,
// so it cannot slip through as a blank.
std::vector<std::string> names_of(const Json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.at("name").get<std::string>());
    return out;
}

// Lookup has two stages. A path that equals a stored one uses those rows and stops; otherwise
// stored paths that end in the given one, cut at a slash, are taken. A node is then selected when
// its first line lies inside a range.
TEST(MapChangesToNodes, ExactPathFirstThenWholeComponentSuffix) {
    TempDir tmp;
    const fs::path r = common::resolve(tmp.path());
    GraphSpec spec;
    auto add = [&](const std::string& rel, const std::string& name, std::optional<std::int64_t> line) {
        auto n = testing::fn_node(r / rel, name, line.value_or(1));
        // fn_node wants a number, so a missing line goes in as 1 and is overwritten here. For
        // nolines.py this leaves the node without a start line.
        n.line_start = line;
        spec.nodes.push_back(n);
    };
    add("app.py", "app10", 10);
    add("app.py", "app20", 20);
    // The files come as near misses: xapp.py ends in app.py and ab.py in b.py without a slash
    // between, and axb.py and aZZ.py would match a_b.py and a%.py if the path were used as an SQL
    // LIKE pattern.
    add("xapp.py", "xapp10", 10);
    add("b.py", "b1", 1);
    add("ab.py", "ab1", 1);
    add("axb.py", "axb1", 1);
    add("aZZ.py", "azz1", 1);
    add("nolines.py", "nolines", std::nullopt);
    // Two files share the ending sub/m.py but hold nodes on different lines, 1 and 5, so a result
    // shows which file it came from.
    add("sub/m.py", "sub_m1", 1);
    add("other/sub/m.py", "other_m5", 5);
    testing::write_graph_db(r, spec);
    auto db = open_graph(r);

    const std::string abs_app = (r / "app.py").string();
    struct Case {
        const char* what;
        ChangedRanges ranges;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"empty map", {}, {}},
        {"exact path, definition line covered", {{abs_app, {{9, 10}, {25, 30}}}}, {"app10"}},
        {"a change below the definition line selects nothing", {{abs_app, {{11, 19}, {0, 0}}}}, {}},
        {"suffix at a component boundary", {{"app.py", {{10, 20}}}}, {"app10", "app20"}},
        {"b.py is not ab.py", {{"b.py", {{1, 1}}}}, {"b1"}},
        {"_ and % are characters", {{"a_b.py", {{1, 1}}}, {"a%.py", {{1, 1}}}}, {}},
        {"suffix compares case", {{"APP.py", {{10, 10}}}}, {}},
        {"a node without lines is skipped", {{"nolines.py", {{1, 100}}}}, {}},
        {"exact rows stop the suffix search even when none overlaps",
         {{(r / "sub/m.py").string(), {{5, 5}}}}, {}},
        {"an absolute path from another root matches as a suffix", {{"/" + std::string("sub/m.py"), {{1, 5}}}},
         {"sub_m1", "other_m5"}},
        {"files in key order", {{"xapp.py", {{10, 10}}}, {abs_app, {{20, 20}}}}, {"app20", "xapp10"}},
    };
    for (const auto& c : cases) {
        auto got = map_changes_to_nodes(db, c.ranges);
        ASSERT_TRUE(got) << c.what << ": " << got.error();
        std::vector<std::string> names;
        for (const auto& n : *got) names.push_back(n.name);
        // Order counts too. The absolute path sorts before "xapp.py" because of its leading slash,
        // so app20 comes first although xapp.py is listed first in that case.
        EXPECT_EQ(names, c.want) << c.what;
    }
}


// Runs the full report over two files with no ranges, which takes the changed nodes of whole
// files, and checks every top-level part against hand-worked values.
TEST(DetectChanges, HandDerivedReport) {
    ReviewRepo repo;
    auto report = detect_changes(repo.db, {repo.file("app.py"), repo.file("util.py")}, nullptr);
    ASSERT_TRUE(report) << report.error();
    const Json& r = *report;

    std::vector<std::string> keys;
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    // The flows come last: a capped reader keeps everything before them.
    EXPECT_EQ(keys, (std::vector<std::string>{"summary", "risk_score", "changed_functions", "test_gaps",
                                              "review_priorities", "functions_truncated", "affected_flows"}));

    // The Type node and the verilog node are not changed nodes.
    EXPECT_EQ(names_of(r["changed_functions"]),
              (std::vector<std::string>{"handler", "helper", "login_user", "Widget", "render", "util_fn"}));
    // The scores run parallel to the names above: handler 0.6, helper 0.25, login_user 0.5, Widget
    // 0.25, render 0.25 and util_fn 0.3.
    std::vector<double> scores;
    for (const auto& e : r["changed_functions"]) scores.push_back(e.at("risk_score").get<double>());
    EXPECT_EQ(scores, (std::vector<double>{0.6, 0.25, 0.5, 0.25, 0.25, 0.3}));
    const Json& first = r["changed_functions"][0];
    EXPECT_EQ(first.at("qualified_name"), repo.file("app.py") + "::handler");
    EXPECT_EQ(first.at("file_path"), repo.file("app.py"));
    // The score is appended after the fields of the node itself, so it must be the last key of an
    // entry.
    EXPECT_EQ(std::prev(first.end()).key(), "risk_score");
    // The overall score is the highest single one, here that of handler, and not a sum or a mean.
    EXPECT_EQ(r["risk_score"].get<double>(), 0.6);

    // Widget's tests come only through its member, so it is a gap; tests are never gaps.
    EXPECT_EQ(names_of(r["test_gaps"]), (std::vector<std::string>{"login_user", "Widget", "util_fn"}));
    // A gap entry names its path "file", whereas a changed function uses "file_path". A function
    // outside a class keeps parent_name as an explicit null, so readers can rely on the key being
    // there.
    EXPECT_EQ(r["test_gaps"][2], (Json{{"name", "util_fn"},
                                       {"qualified_name", repo.file("util.py") + "::util_fn"},
                                       {"file", repo.file("util.py")},
                                       {"line_start", 5},
                                       {"line_end", 5},
                                       {"parent_name", nullptr}}));
    // Priorities are sorted by falling score, and ties keep report order: 0.6, 0.5 and 0.3 come
    // first, then helper, Widget and render, which share 0.25.
    EXPECT_EQ(names_of(r["review_priorities"]),
              (std::vector<std::string>{"handler", "login_user", "util_fn", "helper", "Widget", "render"}));
    EXPECT_EQ(r["functions_truncated"], false);
    // util_fn -> handler -> helper spans both files; handler -> helper starts at a handler name.
    EXPECT_EQ(names_of(r["affected_flows"]), (std::vector<std::string>{"util_fn", "handler"}));
    EXPECT_EQ(r["summary"], "Analyzed 2 changed file(s):\n  - 6 changed function(s)/class(es)\n"
                            "  - 2 affected flow(s)\n  - 3 test gap(s)\n  - Overall risk score: 0.60\n"
                            "  - Untested: login_user, Widget, util_fn");

    // Scoring one node by itself must agree with the score it gets inside the report. The lambda
    // returns a copy of the node, because the list it was taken from ends with the lambda.
    auto one = compute_risk_score(repo.db, [&] {
        auto nodes = load_nodes(repo.db, false);
        return (*nodes)[0];
    }());
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(*one, 0.6);
}

// The third argument has three meanings to keep apart: a null pointer takes whole files, a filled
// map selects by line, and an empty map says that no line changed.
TEST(DetectChanges, RangesFilesAndPathForms) {
    ReviewRepo repo;
    // Both ranges belong to one file. handler and login_user have no definition line in 20 to 20
    // or 35 to 45, so they drop out of the list that the whole file gave.
    const ChangedRanges ranges{{repo.file("app.py"), {{20, 20}, {35, 45}}}};
    auto by_ranges = detect_changes(repo.db, {repo.file("app.py")}, &ranges);
    ASSERT_TRUE(by_ranges) << by_ranges.error();
    EXPECT_EQ(names_of((*by_ranges)["changed_functions"]), (std::vector<std::string>{"helper", "Widget", "render"}));

    // Ranges given but empty: nothing changed, while the summary still counts the files.
    const ChangedRanges none;
    // Passing the address of an empty map is not the same as passing null: here the file is
    // counted, yet it contributes no function.
    auto empty = detect_changes(repo.db, {repo.file("app.py")}, &none);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE((*empty)["changed_functions"].empty());
    EXPECT_TRUE((*empty)["summary"].get<std::string>().starts_with("Analyzed 1 changed file(s):\n  - 0 changed"));

    // Without ranges a file matches only in the stored (absolute) form.
    auto relative = detect_changes(repo.db, {"app.py"}, nullptr);
    ASSERT_TRUE(relative) << relative.error();
    EXPECT_TRUE((*relative)["changed_functions"].empty());

    auto nothing = detect_changes(repo.db, {}, nullptr);
    ASSERT_TRUE(nothing) << nothing.error();
    // With no gaps the "Untested" line is left out altogether, and the score is still printed with
    // two decimals.
    EXPECT_EQ((*nothing)["summary"], "Analyzed 0 changed file(s):\n  - 0 changed function(s)/class(es)\n"
                                     "  - 0 affected flow(s)\n  - 0 test gap(s)\n  - Overall risk score: 0.00");
    // The highest score of an empty list is defined as 0.0, so the report needs no special case
    // for its readers.
    EXPECT_EQ((*nothing)["risk_score"].get<double>(), 0.0);
}

// Whole files: the files in the order given (one named twice counts twice), each file's changed
// nodes in table order, cut at 500. Every row of a named file must read as a node; rows of other
// files are not the report's concern.
TEST(DetectChanges, WholeFilesInOrderGivenCutAt500) {
    TempDir tmp;
    const fs::path r = common::resolve(tmp.path());
    const fs::path a = r / "a.py", b = r / "b.py", other = r / "other.py";
    GraphSpec spec;
    // The sizes are chosen around the limit of 500: a.py ends up with 301 changed nodes and b.py
    // with 150, so either file alone stays under it, and naming b.py twice goes over.
    for (int i = 0; i < 300; ++i) spec.nodes.push_back(testing::fn_node(a, fmt::format("a{}", i), i + 1));
    for (int i = 0; i < 150; ++i) {
        spec.nodes.push_back(testing::fn_node(b, fmt::format("b{}", i), i + 1));
        // Rows of a file interleave with another's: table order, not the file's, decides.
        if (i == 10) spec.nodes.push_back(testing::fn_node(a, "a_late", 999));
    }
    // A kind of the outside format that is no function or type, and a type, whose lines a whole
    // file does not select.
    auto file_node = testing::fn_node(a, "AFile", 1000);
    file_node.kind = "File";
    auto type = testing::fn_node(a, "AType", 1002);
    type.kind = "Type";
    auto verilog = testing::fn_node(a, "vmod", 1001);
    verilog.extra = R"({"verilog_kind":"module"})";
    spec.nodes.push_back(file_node);
    spec.nodes.push_back(type);
    spec.nodes.push_back(verilog);
    spec.nodes.push_back(testing::fn_node(other, "elsewhere", 1));
    // The byte ff is not valid UTF-8, and the cast stores it as text all the same. The row can be
    // found by its file but its name cannot be read, which makes it visible whether a call touched
    // it.
    spec.sql = {"UPDATE nodes SET name = CAST(x'ff' AS TEXT) WHERE name = 'elsewhere'"};
    testing::write_graph_db(r, spec);
    auto db = open_graph(r);

    // Without the flows, which read every node of the graph.
    auto report = change_report(db, {b.string(), a.string(), b.string()}, nullptr, FlowDetail::none);
    ASSERT_TRUE(report) << report.error();
    std::vector<std::string> want;
    for (int i = 0; i < 150; ++i) want.push_back(fmt::format("b{}", i));
    for (int i = 0; i < 300; ++i) want.push_back(fmt::format("a{}", i));
    // a_late was stored between b10 and b11, yet it is listed with its own file, after a299, since
    // it comes later in the table.
    want.push_back("a_late");
    // After 150 + 301 = 451 nodes, 49 places are left for the second pass over b.py, so the list
    // ends at b48.
    for (int i = 0; i < 49; ++i) want.push_back(fmt::format("b{}", i));
    EXPECT_EQ(names_of((*report)["changed_functions"]), want);
    EXPECT_EQ((*report)["functions_truncated"], true);

    auto small = change_report(db, {a.string()}, nullptr, FlowDetail::none);
    ASSERT_TRUE(small) << small.error();
    // 300 plus a_late gives 301. The File, Type and verilog rows of a.py add nothing to the count.
    EXPECT_EQ((*small)["changed_functions"].size(), 301u);
    EXPECT_EQ((*small)["functions_truncated"], false);

    // The readable a.py comes first, but one bad row in a named file fails the whole report; no
    // partial list is returned.
    auto broken = change_report(db, {a.string(), other.string()}, nullptr, FlowDetail::none);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "nodes by file 讀取失敗：column 2 (name): invalid UTF-8");
}

// Gives each node one property that moves its score away from that of plain, which has no tests,
// callers or flows. The differences then show each term by itself.
TEST(RiskScore, TermsCombineInTheirOrder) {
    TempDir tmp;
    const fs::path r = common::resolve(tmp.path());
    const fs::path f = r / "m.py";
    GraphSpec spec;
    for (const char* name : {"plain", "tested5", "login_user", "called40", "two_flows"})
        spec.nodes.push_back(testing::fn_node(f, name, 1));
    // The function name is neutral here. What sets this node apart from plain is the auth folder
    // in its path.
    auto views = testing::fn_node(r / "auth" / "views.py", "index", 1);
    spec.nodes.push_back(views);
    for (int i = 0; i < 6; ++i) {
        // Six tests, one of them reached twice: the count stops mattering at five.
        spec.edges.emplace_back(symbol_of(f, "tested5"), fmt::format("test{}", i % 6), "TESTED_BY");
        // The same call is stored six times. Repeated edges to callee must not multiply the tests
        // reached through it.
        spec.edges.emplace_back(symbol_of(f, "tested5"), "callee", "CALLS");
    }
    spec.edges.emplace_back("callee", "test0", "TESTED_BY");
    for (int i = 0; i < 40; ++i) spec.edges.emplace_back(fmt::format("caller{}", i), symbol_of(f, "called40"));
    // The flow rows refer to node id 5, which is two_flows because it is the fifth node added.
    // Inserting a node before it in the spec would attach the flows to another function.
    spec.sql = {
        "INSERT INTO flows (id, name, entry_point_id, depth, node_count, file_count, criticality, path_json) "
        "VALUES (1, 'a', 5, 1, 1, 1, 0.2, '[5]'), (2, 'b', 5, 1, 1, 1, 0.2, '[5]')",
        "INSERT INTO flow_memberships (flow_id, node_id) VALUES (1, 5), (2, 5)",
    };
    testing::write_graph_db(r, spec);
    auto db = open_graph(r);
    auto nodes = load_nodes(db, false);
    ASSERT_TRUE(nodes) << nodes.error();
    // Starting from 0.3 for plain, five counted tests take off 0.05 each and leave 0.05. The name
    // login_user adds 0.2, and so does the auth path of index. Forty callers add 0.1, and the two
    // flows add 0.25 although their criticalities sum to 0.4.
    const std::vector<double> want = {0.3, 0.05, 0.5, 0.4, 0.55, 0.5};
    for (std::size_t i = 0; i < want.size(); ++i) {
        auto score = compute_risk_score(db, (*nodes)[i]);
        ASSERT_TRUE(score) << score.error();
        // EXPECT_EQ on doubles has no tolerance, so each score must be exactly the double that the
        // literal stands for.
        EXPECT_EQ(*score, want[i]) << (*nodes)[i].name;
    }
    auto reach = transitive_test_count(db, symbol_of(f, "tested5"));
    ASSERT_TRUE(reach) << reach.error();
    // Six and not seven: test0 is reached directly and through callee, and a test counts once
    // however many paths lead to it.
    EXPECT_EQ(*reach, 6u);
}

// A graph of this system's builder holds no "TESTED_BY" edge: a call from a node marked as a test
// is what makes a function tested, next to the "TESTED_BY" edges of outside graphs.
TEST(DetectChanges, CallsFromTestNodesCountAsTests) {
    TempDir tmp;
    const fs::path r = common::resolve(tmp.path());
    const fs::path lib = r / "lib.py", tests = r / "tests" / "test_lib.py";
    GraphSpec spec;
    for (const char* name : {"called_by_tests", "called_by_code", "tested_by_edge", "read_by_test", "caller"})
        spec.nodes.push_back(testing::fn_node(lib, name, 1));
    for (const char* name : {"test_one", "test_two"}) {
        auto t = testing::fn_node(tests, name, 1);
        // The mark must be set before push_back, which stores a copy of the node.
        t.is_test = 1;
        spec.nodes.push_back(t);
    }
    const auto sym = [&](const fs::path& f, const char* name) { return symbol_of(f, name); };
    spec.edges.emplace_back(sym(tests, "test_one"), sym(lib, "called_by_tests"));
    spec.edges.emplace_back(sym(tests, "test_two"), sym(lib, "called_by_tests"));
    spec.edges.emplace_back(sym(lib, "caller"), sym(lib, "called_by_code"));
    // This one edge checks two things. It must not raise the count of called_by_tests, since
    // caller is no test, and it lets caller reach the two tests of the function it calls.
    spec.edges.emplace_back(sym(lib, "caller"), sym(lib, "called_by_tests"));
    spec.edges.emplace_back(sym(lib, "tested_by_edge"), "outside test", "TESTED_BY");
    spec.edges.emplace_back(sym(tests, "test_one"), sym(lib, "tested_by_edge"));
    spec.edges.emplace_back(sym(tests, "test_one"), sym(lib, "read_by_test"), "REFERENCES");
    testing::write_graph_db(r, spec);
    auto db = open_graph(r);

    // Only lib.py is named as changed. The test nodes live in another file and must still be found
    // through their edges.
    auto report = detect_changes(db, {lib.string()}, nullptr);
    ASSERT_TRUE(report) << report.error();
    // caller is listed as a gap even though its transitive count below is 2: gaps look at direct
    // tests, while the count also follows calls.
    EXPECT_EQ(names_of((*report)["test_gaps"]), (std::vector<std::string>{"called_by_code", "read_by_test", "caller"}));

    struct Case {
        const char* name;
        std::uint64_t tests;
    } cases[] = {
        {"called_by_tests", 2},  // two tests call it
        {"called_by_code", 0},
        {"tested_by_edge", 2},   // the outside edge and a calling test
        {"read_by_test", 0},     // a reference is not a test of it
        {"caller", 2},           // through the function it calls
    };
    for (const auto& c : cases) {
        auto n = transitive_test_count(db, sym(lib, c.name));
        ASSERT_TRUE(n) << n.error();
        EXPECT_EQ(*n, c.tests) << c.name;
    }
}

// Uses one size well below the limit, one exactly at it and one just above, since 500 functions
// must pass without a warning and 501 must not.
TEST(DetectChanges, CapAndPriorityAndUntestedLists) {
    for (std::size_t n : {7u, 500u, 501u}) {
        TempDir tmp;
        const fs::path r = common::resolve(tmp.path());
        GraphSpec spec;
        const char* names[] = {"a", "b", "a", "c", "d", "e", "f"};
        for (std::size_t i = 0; i < n; ++i) {
            auto node = testing::fn_node(r / "big.py", i < 7 ? names[i] : fmt::format("fn{}", i), 1);
            // The names repeat on purpose, so each node gets a symbol of its own; edges and
            // lookups go by symbol.
            node.symbol = fmt::format("sym{}", i);
            spec.nodes.push_back(node);
        }
        // One caller lifts the last of the first seven above the others.
        spec.edges.emplace_back("outside", "sym6");
        testing::write_graph_db(r, spec);
        auto db = open_graph(r);
        auto report = detect_changes(db, {(r / "big.py").string()}, nullptr);
        ASSERT_TRUE(report) << report.error();
        const Json& rep = *report;
        const std::string summary = rep["summary"];
        EXPECT_EQ(rep["changed_functions"].size(), std::min<std::size_t>(n, 500)) << n;
        EXPECT_EQ(rep["functions_truncated"], n > 500) << n;
        EXPECT_EQ(summary.ends_with("\n  - Warning: analysis capped at 500 functions (set QGX_MAX_CHANGED_FUNCS to "
                                    "adjust)"),
                  n > 500)
            << n;
        // The untested names are listed once each and stop at five: a, b, a, c, d, e, f becomes a,
        // b, c, d, e.
        EXPECT_NE(summary.find("\n  - Untested: a, b, c, d, e"), std::string::npos) << summary;
        auto priorities = names_of(rep["review_priorities"]);
        // The priority list is cut at ten entries, so the sizes 500 and 501 both give ten and the
        // size 7 gives all seven.
        EXPECT_EQ(priorities.size(), std::min<std::size_t>(n, 10)) << n;
        // The extra caller puts f first. The others tie and keep their stored order, and unlike in
        // the summary the second "a" is kept, because it is a different function.
        EXPECT_EQ(std::vector<std::string>(priorities.begin(), priorities.begin() + 4),
                  (std::vector<std::string>{"f", "a", "b", "a"}))
            << n;
    }
}

}  // namespace
}  // namespace tessary::graph_engine
