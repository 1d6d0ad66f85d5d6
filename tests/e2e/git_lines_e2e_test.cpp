// Sources whose producers break lines where git does not (U+2028, U+2029 and a lone CR for
// scip-typescript, a lone CR for scip-python), built with the real producers: nodes, CALLS
// edges, scip_refs lines and a detect_changes edit all count lines as git does. Beside them,
// names made of every character SCIP's identifiers allow, and a tsconfig.json that selects no
// file, which the build answers with its derived configuration.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/common.h"
#include "core/common_json.h"
#include "support/repo_template.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

// These are the UTF-8 bytes of U+2028 and U+2029. ECMAScript ends a line at either one, while git
// ends lines at the line feed.
const std::string kLs = "\xe2\x80\xa8", kPs = "\xe2\x80\xa9";

// One TypeScript file: a break of the kind under test in the comment of line 1 and in the comment
// that opens line 5, `nl` ending every line. `s` tells the file's names apart.
std::string ts_source(const std::string& brk, const std::string& nl, const std::string& s) {
    return "/* a" + brk + "b */" + nl +                                                  // 1
           "export function helper" + s + "(v: number) {" + nl +                          // 2
           "  return v + 1" + nl +                                                        // 3
           "}" + nl +                                                                     // 4
           "/*" + brk + "*/ export function inline" + s + "() { return helper" + s + "(1) }" + nl +  // 5
           "export const obj" + s + " = {" + nl +                                         // 6
           "  method" + s + "(v: number) { return helper" + s + "(v) }," + nl +           // 7
           "}" + nl +                                                                     // 8
           "export function caller" + s + "(v: number) {" + nl +                          // 9
           "  return obj" + s + ".method" + s + "(v) + inline" + s + "()" + nl +          // 10
           "}" + nl;                                                                      // 11
}

// One Python file: a lone CR in the comment of line 1, `nl` ending every line.
std::string py_source(const std::string& nl, const std::string& s) {
    return "# a\r# b" + nl +                              // 1
           "def helper" + s + "(v):" + nl +               // 2
           "    return v + 1" + nl +                      // 3
           nl + nl +                                      // 4, 5
           "def caller" + s + "(v):" + nl +               // 6
           "    return helper" + s + "(v)  # x\r# y" + nl + // 7
           nl + nl +                                      // 8, 9
           "def last" + s + "():" + nl +                  // 10
           "    return caller" + s + "(1)" + nl;          // 11
}

// `brk` is the break under test, `nl` the ending of each line and `s` the suffix of the names
// declared in the file.
struct TsFile {
    std::string path, brk, nl, s;
};
// The suffixes must differ, because `edges()` returns bare names and the queries of `scip_refs`
// name no file. The file with an empty `brk` is the control, where both ways of counting agree.
// The CRLF file has both kinds at once: its line endings must count once each and its U+2028 not
// at all.
const std::vector<TsFile> kTsFiles = {
    {"src/ls.ts", kLs, "\n", "Ls"},
    {"src/ps.ts", kPs, "\n", "Ps"},
    {"src/cr.ts", "\r", "\n", "Cr"},
    {"src/crlf.ts", kLs, "\r\n", "Crlf"},
    {"src/plain.ts", "", "\n", "Plain"},
};
// There is no `brk` here, since `py_source` writes the lone CR itself.
struct PyFile {
    std::string path, nl, s;
};
const std::vector<PyFile> kPyFiles = {
    {"py/lf.py", "\n", "_lf"},
    {"py/crlf.py", "\r\n", "_crlf"},
};

using Node = std::tuple<std::string, std::string, std::int64_t, std::int64_t>;  // file, name, start, end
using Edge = std::tuple<std::string, std::string, std::string>;

// One built repository serves all the tests of this suite, through the static members at the end.
// A test that edits files has to put them back before it can return.
class GitLines : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The directory has to outlive the single tests, so it is held by a pointer that is
        // created here and deleted in `TearDownTestSuite`.
        tmp_ = new TempDir;
        repo_ = template_root(tmp_->path());
        std::vector<std::pair<std::string, std::string>> files;
        for (const auto& f : kTsFiles) files.emplace_back(f.path, ts_source(f.brk, f.nl, f.s));
        for (const auto& f : kPyFiles) files.emplace_back(f.path, py_source(f.nl, f.s));
        // The names have "$" at the start, in the middle, doubled and alone. They are called from
        // one another, so callers as well as callees carry the character.
        files.emplace_back("src/names.ts",
                   "export function get$ref(v: number) { return v }\n"
                   "export function $(s: string) { return s }\n"
                   "export function _$x() { return get$ref(1) }\n"
                   "export class Obs {\n"
                   "  $$observable() { return $(\"a\") }\n"
                   "}\n"
                   "export function useAll(o: Obs) { return _$x() + o.$$observable() }\n");
        // The same files, binaries and producers build the same graph: it is built once and
        // copied (support/repo_template.h), and only a build that succeeded is kept.
        build_ok_ = true;
        // The callback does the build, and when a kept copy is used instead nothing else sets
        // `build_ok_`. That is why it is set to true beforehand: it becomes false just when a
        // build was run and failed. The lambda needs no capture, as what it uses is static.
        from_template(repo_, "GitLines", files, producer_files(), [] {
            init_git_repo(repo_);
            build_ok_ = build_for_template(repo_, producers(), build_log_);
        });
    }
    static void TearDownTestSuite() { delete tmp_; }
    // A fatal failure in `SetUp` keeps the test's body from running, so a failed build shows its
    // log instead of a row of missing nodes.
    void SetUp() override { ASSERT_TRUE(build_ok_) << build_log_; }

    // Methods are stored under the kind "Function" too, so `method` and `$$observable` are found
    // here, while a class such as `Obs` is filtered out by its kind.
    static std::set<Node> nodes() {
        std::set<Node> out;
        auto db = common::connect_ro(repo_ / ".tessary/graph.db");
        EXPECT_TRUE(db) << db.error();
        // GoogleTest's ASSERT macros work only in functions that return void, so a failed open is
        // recorded by the EXPECT above and answered with an empty set.
        if (!db) return out;
        auto st = db->prepare("SELECT file_path, name, line_start, line_end FROM nodes WHERE kind = 'Function'");
        EXPECT_TRUE(st);
        while (*st->step()) out.emplace(fs::path(st->text(0)).filename().string(), st->text(1), st->int64(2), st->int64(3));
        return out;
    }
    static std::set<Edge> edges() {
        std::set<Edge> out;
        auto db = common::connect_ro(repo_ / ".tessary/graph.db");
        EXPECT_TRUE(db) << db.error();
        if (!db) return out;
        // Both ends are joined to `nodes`, so an edge to or from a symbol without a node doesn't
        // appear. The result has names without files, which suffices as long as the names are
        // unique across the fixture.
        auto st = db->prepare(
            "SELECT a.name, b.name, e.kind FROM edges e JOIN nodes a ON a.symbol = e.caller_symbol "
            "JOIN nodes b ON b.symbol = e.callee_symbol");
        EXPECT_TRUE(st);
        while (*st->step()) out.emplace(st->text(0), st->text(1), st->text(2));
        return out;
    }
    static common::ProcessResult scip_refs(const std::string& name) {
        return run_tessary({"scip_refs", name, "--repo", repo_.string()});
    }

    static inline TempDir* tmp_ = nullptr;
    static inline fs::path repo_;
    static inline bool build_ok_ = false;
    static inline std::string build_log_;
};

// The expected numbers are the same for each TypeScript file, whatever its break and line ending,
// and likewise for the Python files. They can be read off the comments in `ts_source` and
// `py_source`.
TEST_F(GitLines, NodesAndCallsSitOnGitLines) {
    const std::set<Node> all = nodes();
    const std::set<Edge> all_edges = edges();
    for (const auto& f : kTsFiles) {
        SCOPED_TRACE(f.path);
        const std::string file = fs::path(f.path).filename().string();
        for (const Node& n : std::vector<Node>{{file, "helper" + f.s, 2, 4},
                                               {file, "inline" + f.s, 5, 5},
                                               {file, "method" + f.s, 7, 7},
                                               {file, "caller" + f.s, 9, 11}})
            EXPECT_TRUE(all.contains(n)) << std::get<1>(n) << " " << std::get<2>(n);
        // These are the four calls between the file's functions. A call put on a wrong line could
        // fall outside its caller's range or into a neighbour's, so the edges depend on the
        // counting as well.
        for (const Edge& e : std::vector<Edge>{{"inline" + f.s, "helper" + f.s, "CALLS"},
                                               {"method" + f.s, "helper" + f.s, "CALLS"},
                                               {"caller" + f.s, "method" + f.s, "CALLS"},
                                               {"caller" + f.s, "inline" + f.s, "CALLS"}})
            EXPECT_TRUE(all_edges.contains(e)) << std::get<0>(e) << " → " << std::get<1>(e);
    }
    for (const auto& f : kPyFiles) {
        SCOPED_TRACE(f.path);
        const std::string file = fs::path(f.path).filename().string();
        for (const Node& n : std::vector<Node>{{file, "helper" + f.s, 2, 3}, {file, "caller" + f.s, 6, 7}, {file, "last" + f.s, 10, 11}})
            EXPECT_TRUE(all.contains(n)) << std::get<1>(n) << " " << std::get<2>(n);
        for (const Edge& e : std::vector<Edge>{{"caller" + f.s, "helper" + f.s, "CALLS"}, {"last" + f.s, "caller" + f.s, "CALLS"}})
            EXPECT_TRUE(all_edges.contains(e)) << std::get<0>(e) << " → " << std::get<1>(e);
    }
}

TEST_F(GitLines, ScipRefsPrintsGitLines) {
    for (const auto& f : kTsFiles) {
        auto r = scip_refs("helper" + f.s);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("  DEF  " + f.path + ":2\n  refs: 2 處（跨檔）\n    " + f.path + ":5\n    " + f.path + ":7\n"),
                  std::string::npos)
            << r.out;
    }
    for (const auto& f : kPyFiles) {
        auto r = scip_refs("helper" + f.s);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("  DEF  " + f.path + ":2\n  refs: 1 處（跨檔）\n    " + f.path + ":7\n"), std::string::npos) << r.out;
    }
}

// An edit of the line that opens `caller` is found in `caller`, not in what the producer's
// counting puts on that line.
TEST_F(GitLines, DetectChangesMapsAnEditOntoItsFunction) {
    std::set<std::string> want;
    // The first occurrence of `from` is replaced, so it must be a text that stands at the
    // definition and nowhere before it. If it isn't found, `replace` throws and the test fails.
    const auto edit = [&](const std::string& path, const std::string& from, const std::string& to) {
        std::string text = read_text(repo_ / path);
        text.replace(text.find(from), from.size(), to);
        write_text(repo_ / path, text);
    };
    for (const auto& f : kTsFiles) {
        edit(f.path, "caller" + f.s + "(v: number) {", "caller" + f.s + "(v: number, w = 0) {");
        want.insert("caller" + f.s);
    }
    for (const auto& f : kPyFiles) {
        // The edited line is 6 for git. With the first CR counted, `caller` would start on 7 and
        // the edit would fall on a blank line before it.
        edit(f.path, "def caller" + f.s + "(v):", "def caller" + f.s + "(v, w=0):");
        want.insert("caller" + f.s);
    }
    // The edits are not committed, so with `HEAD` as the base the report is about the working
    // tree.
    auto r = run_tessary({"graph_query", "detect_changes", "--repo", repo_.string(), "--base", "HEAD"});
    // The files are restored before the first assertion, because a failing ASSERT returns at once
    // and would leave the edits to the other tests that share the repository.
    git(repo_, {"checkout", "--", "."});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string head = "[OK] graph_query detect_changes\n";
    ASSERT_TRUE(r.out.starts_with(head)) << r.out;
    const auto json = common::Json::parse(r.out.substr(head.size()));
    std::set<std::string> got;
    for (const auto& fn : json.at("changed_functions")) got.insert(fn.at("name").get<std::string>());
    // The sets must be equal: the seven `caller` functions, one for each file edited, and no
    // neighbour beside them.
    EXPECT_EQ(got, want);
}

// Names keep "$" (and any other character of SCIP's identifiers): the node, its calls and the
// symbol query all use the whole name.
TEST_F(GitLines, NamesKeepEveryIdentifierCharacter) {
    const std::set<Node> all = nodes();
    for (const Node& n : std::vector<Node>{{"names.ts", "get$ref", 1, 1},
                                           {"names.ts", "$", 2, 2},
                                           {"names.ts", "_$x", 3, 3},
                                           {"names.ts", "$$observable", 5, 5},
                                           {"names.ts", "useAll", 7, 7}})
        EXPECT_TRUE(all.contains(n)) << std::get<1>(n);
    // These are the pieces left when a name is cut at its last "$": `get$ref` would become `ref`,
    // `_$x` would become `x` and `$$observable` would become `observable`.
    for (const char* cut : {"ref", "x", "observable"})
        for (const Node& n : all) EXPECT_NE(std::get<1>(n), cut);
    const std::set<Edge> all_edges = edges();
    for (const Edge& e : std::vector<Edge>{{"_$x", "get$ref", "CALLS"},
                                           {"$$observable", "$", "CALLS"},
                                           {"useAll", "_$x", "CALLS"},
                                           {"useAll", "$$observable", "CALLS"}})
        EXPECT_TRUE(all_edges.contains(e)) << std::get<0>(e) << " → " << std::get<1>(e);

    struct Case {
        std::string query, def;
    };
    for (const Case& c : std::vector<Case>{{"get$ref", "src/names.ts:1"},
                                           {"$", "src/names.ts:2"},
                                           {"_$x", "src/names.ts:3"},
                                           {"$$observable", "src/names.ts:5"},
                                           {"Obs.$$observable", "src/names.ts:5"}}) {
        auto r = scip_refs(c.query);
        EXPECT_EQ(r.exit_code, 0) << c.query << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("  DEF  " + c.def + "\n"), std::string::npos) << c.query << "\n" << r.out;
    }
    // The tail of `get$ref` is no name in this repository, so the query has to fail with exit code
    // 1 and not settle for a partial match.
    auto cut = scip_refs("ref");
    EXPECT_EQ(cut.exit_code, 1) << cut.out;
}

// scip-typescript says "no files got indexed" on standard output; the build hears it and indexes
// with its derived configuration.
TEST(TsConfigSelectingNothing, FallsBackToTheDerivedConfiguration) {
    TempDir tmp;
    const fs::path repo = tmp.path() / "repo";
    // The pattern points to a directory that doesn't exist, so the configuration is valid but
    // leaves the one source, src/a.ts, out.
    write_text(repo / "tsconfig.json", "{\n  \"include\": [\"nothing/**/*.ts\"]\n}\n");
    write_text(repo / "src/a.ts", "export function one() { return 1 }\nexport function two() { return one() }\n");
    init_git_repo(repo);
    auto b = run_tessary({"build", "--repo", repo.string()}, producers());
    ASSERT_EQ(b.exit_code, 0) << b.out << b.err;
    // The build's own output has to name the derived configuration and one document, which is
    // src/a.ts. The exit code alone wouldn't tell this from a build that indexed nothing.
    EXPECT_NE(b.out.find("typescript 腿：derived config、1 governed 文檔"), std::string::npos) << b.out;
    auto r = run_tessary({"scip_refs", "one", "--repo", repo.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // A query that finds `one` at its definition shows that the fallback's index reached the
    // stored data and not just the log.
    EXPECT_NE(r.out.find("  DEF  src/a.ts:1\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tessary::testing
