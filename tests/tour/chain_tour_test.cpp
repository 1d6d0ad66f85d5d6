// Chain tours below the command: the document reader, reference resolution, anchor checks,
// re-anchoring on graph.db and the assembly of tours.

#include "tour/chain_tour.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/common.h"
#include "support/graph_fixture.h"
#include "support/test_util.h"

namespace tessary::chain_tour {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// Checks the stages that turn a Markdown document with call trees into tour files, first one by
// one and then joined in build_tours and write_tours. Inputs are literal texts or files written
// into a temporary directory of the test's own, so tests share no state. Two fixtures carry common
// set-up: one builds a PathResolver over a small repository, the other writes a graph database
// from a list of function nodes. Statuses are plain strings, so the words in the case tables are
// part of the contract. Where one resolver answers a whole table, the row order matters, because
// it learns from earlier answers.
std::vector<std::string> lines_of(std::initializer_list<const char*> ls) { return {ls.begin(), ls.end()}; }

TEST(ChainTourParse, FramesOfATreeFollowTheIndentStack) {
    // A parent is an index into the returned vector, and depth is one more than the parent's:
    // parse_file() has parent 1 and depth 2, then run() returns to parent 0 once the deeper indent
    // is left.
    const auto frames = parse_frames(lines_of({
        "main()  # entry point",
        "├── load(cfg)  app/config.py:12",
        "│   └── parse_file()  app/io.py:40",
        "└── run()",
    }));
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].text, "main()");
    EXPECT_EQ(frames[0].note, "entry point");
    EXPECT_EQ(frames[0].ident, "main");
    EXPECT_FALSE(frames[0].file);
    EXPECT_FALSE(frames[0].parent);
    EXPECT_EQ(frames[0].depth, 0u);
    EXPECT_EQ(frames[0].prefix, "");

    // The prefix keeps the tree drawing with its trailing space, while text is what remains
    // without prefix, reference and note. The assembly test below expects step titles made of
    // prefix plus text.
    EXPECT_EQ(frames[1].prefix, "├── ");
    EXPECT_EQ(frames[1].text, "load(cfg)");
    EXPECT_EQ(frames[1].file, "app/config.py");
    EXPECT_EQ(frames[1].line, 12);
    EXPECT_EQ(frames[1].ident, "load");
    EXPECT_EQ(frames[1].parent, 0u);
    EXPECT_EQ(frames[1].depth, 1u);

    EXPECT_EQ(frames[2].prefix, "│   └── ");
    EXPECT_EQ(frames[2].text, "parse_file()");
    EXPECT_EQ(frames[2].file, "app/io.py");
    EXPECT_EQ(frames[2].line, 40);
    EXPECT_EQ(frames[2].ident, "parse_file");
    EXPECT_EQ(frames[2].parent, 1u);
    EXPECT_EQ(frames[2].depth, 2u);

    EXPECT_EQ(frames[3].text, "run()");
    EXPECT_EQ(frames[3].ident, "run");
    EXPECT_FALSE(frames[3].file);
    EXPECT_EQ(frames[3].parent, 0u);
    EXPECT_EQ(frames[3].depth, 1u);
}

TEST(ChainTourParse, FrameContentNotesAndReferences) {
    struct Case {
        const char* line;
        const char* text;
        const char* note;
        std::optional<std::string> file;
        // Empty means that no reference was found. 0 means that one was found but its number could
        // not be read, such as 12345678901234567890, which is above the int64_t maximum of about
        // 9.2e18.
        std::optional<std::int64_t> line_no;
    };
    // Inside a line, a note needs two spaces before the hash and one after it. Once there is such
    // a note, the cut is made at the first hash, so "a#b  # c" splits after "a". Just the first
    // reference is taken out of the text; the spaces around it stay, hence the three before "and".
    const Case cases[] = {
        {"foo # bar", "foo # bar", "", {}, {}},
        {"foo  #bar", "foo  #bar", "", {}, {}},
        {"a#b  # c", "a", "b  # c", {}, {}},
        {"# only a note", "", "only a note", {}, {}},
        {"run_all()  pkg/mod_a.rs:7 and pkg/mod_b.py:9", "run_all()   and pkg/mod_b.py:9", "", "pkg/mod_a.rs", 7},
        {"f()  big.py:12345678901234567890", "f()", "", "big.py", 0},
        {"g()  web/app.ts:3", "g()  web/app.ts:3", "", {}, {}},
        {"h()  模組/檔.py:5  # 註", "h()", "註", "模組/檔.py", 5},
        {"k()  a.py:٣", "k()", "", "a.py", 0},  // digits of another script
        {"\tm()", "m()", "", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto frames = parse_frames({c.line});
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].text, c.text);
        EXPECT_EQ(frames[0].note, c.note);
        EXPECT_EQ(frames[0].file, c.file);
        EXPECT_EQ(frames[0].line, c.line_no);
    }
}

TEST(ChainTourParse, TreeShapeEdges) {
    // A tab ends the indent: the line is a root; a shallower line than all before becomes a root.
    const auto frames = parse_frames(lines_of({
        "    a()",
        "    ├── b()",
        "    ├── c()",
        "",
        "    │   ",
        "  e()",
        "\t└── d()",
    }));
    // Seven lines give five frames: the empty line and the one with nothing but tree drawing make
    // none.
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[1].parent, 0u);
    EXPECT_EQ(frames[2].parent, 0u);  // siblings share the parent
    EXPECT_EQ(frames[3].text, "e()");
    EXPECT_FALSE(frames[3].parent);
    EXPECT_EQ(frames[3].depth, 0u);
    // The tab ends the prefix before it starts, so the connector stays in the text.
    EXPECT_EQ(frames[4].text, "└── d()");
    EXPECT_EQ(frames[4].prefix, "");
    EXPECT_FALSE(frames[4].parent);
}

TEST(ChainTourParse, BlocksTitlesAndFences) {
    const std::string doc =
        "intro\n"
        "```\n"
        "top()\n"
        "└── x()\n"
        "```\n"
        "## Login flow\n"
        "```python\n"
        "def sample(): pass\n"
        "```\n"
        "```text\n"
        "# not a heading\n"
        "login()\n"
        "├── check()\n"
        "``` trailing\n"
        "\t# tabbed\n"
        "```\n"
        "again()\n"
        "└── y()\n"
        "```\n"
        "#Refund\n"
        "```\n"
        "never closed\n"
        "└── z()\n";
    const auto blocks = parse_blocks(doc);
    // Five fences open and three blocks come back. The python sample, which draws no tree, is left
    // out, and the last fence is dropped because it never closes.
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].title, "");
    EXPECT_EQ(blocks[1].title, "Login flow");
    // Inside a fence a hash line is content, not a title. The closing fence may carry trailing
    // text, so the block ends after check().
    EXPECT_EQ(blocks[1].lines, lines_of({"# not a heading", "login()", "├── check()"}));
    // Hashes are stripped only from the very start of a line. Here a tab comes first, so the hash
    // survives and just the blanks are trimmed.
    EXPECT_EQ(blocks[2].title, "# tabbed");
    // Windows line ends: the raw lines keep "\r", the frames do not see it.
    std::string crlf;
    for (char c : doc) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    const auto crlf_blocks = parse_blocks(crlf);
    ASSERT_EQ(crlf_blocks.size(), 3u);
    EXPECT_EQ(crlf_blocks[1].title, "Login flow");
    EXPECT_EQ(crlf_blocks[1].lines[1], "login()\r");
    const auto a = parse_frames(blocks[1].lines);
    const auto b = parse_frames(crlf_blocks[1].lines);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].text, b[i].text);
        EXPECT_EQ(a[i].note, b[i].note);
    }
}

TEST(ChainTourParse, BestIdent) {
    // A name followed by a parenthesis wins over a longer word, so "load(a) + other_long_name"
    // gives load. Without a call the longest word is taken, and the first one on a tie, as in "aa
    // bb". Text with no usable name gives an empty string, which check_anchor answers with nocheck
    // when it gets it as needle.
    const std::pair<const char*, const char*> cases[] = {
        {"obj.method(x)", "method"},     {"self.cache.get", "get"}, {"load(a) + other_long_name", "load"},
        {"np.array.", ""},               {"3rd", "rd"},             {"登入流程", ""},
        {"short_a long_name", "long_name"}, {"aa bb", "aa"},       {"f (x)", "f"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(best_ident(text), want) << text;
}

// --- Resolution ----------------------------------------------------------------------------------

class ResolverTest : public ::testing::Test {
protected:
    // Worked out on each call, so a test that changes sub_ moves the repository for file(),
    // resolver() and rel() together.
    fs::path repo() const { return common::resolve(dir_.path()) / sub_; }
    void file(const std::string& rel, const std::string& text = "x\n") { write_text(repo() / rel, text); }
    PathResolver resolver() {
        auto r = PathResolver::create(repo());
        EXPECT_TRUE(r) << r.error();
        return std::move(*r);
    }
    std::string rel(const Resolution& r) const {
        return r.path ? *common::repo_relative(*r.path, repo()) : std::string("-");
    }

    TempDir dir_;
    std::string sub_ = "repo";
};

TEST_F(ResolverTest, StrategiesAndDirectoryLearning) {
    file("a/pkg/io.py");
    file("b/io.py");
    file("c/x.py");
    file("d/x.py");
    file("e/y.py");
    file("f/y.py");
    // A leading dot alone does not hide a directory: the file under .hidden is found below, while
    // this one under .venv is not.
    file(".venv/lib/only_venv.py");
    file("app.py/marker");  // a directory named like a file
    file(".hidden/deep/z.py");
    auto r = resolver();
    struct Step {
        const char* ref;
        const char* strategy;
        const char* rel;
    };
    // One resolver answers the rows in turn and remembers which directories it has resolved into,
    // so moving or dropping a row can change later answers. Without the d/x.py row, for example,
    // the second x.py would stay ambiguous.
    const Step steps[] = {
        {"pkg/io.py", "suffix", "a/pkg/io.py"},  // narrowing keeps the longer suffix
        {"app.py", "direct", "app.py"},
        {"old/place/z.py", "suffix", ".hidden/deep/z.py"},  // moved: fallback to the single name
        {"only_venv.py", "none", "-"},
        {"gone.py", "none", "-"},
        {"x.py", "ambiguous", "-"},  // nothing learned about c/ or d/ yet
        {"d/x.py", "direct", "d/x.py"},
        {"x.py", "ctx", "d/x.py"},  // d/ was used
        {"e/y.py", "direct", "e/y.py"},
        {"f/y.py", "direct", "f/y.py"},
        {"y.py", "ctx", "e/y.py"},  // equal counts: the path that sorts first
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.ref);
        const Resolution got = r.resolve(s.ref);
        EXPECT_EQ(got.strategy, s.strategy);
        EXPECT_EQ(rel(got), s.rel);
    }
}

TEST_F(ResolverTest, ProfileRootsAndExcludes) {
    file(".tessary.toml",
         "exclude = [\"vendor/\"]\n"
         "[[module]]\nprefix = \"lib/\"\ndepth = 1\n"
         "[[module]]\nprefix = \"tools/\"\ndepth = 1\n");
    file("tools/run.py");
    file("vendor/dep.py");
    file("lib/core/a.py");
    auto r = resolver();
    ASSERT_EQ(r.roots().size(), 2u);
    // The repository top has no run.py and neither has lib/. The answer is still direct, because
    // the module prefixes serve as roots to which a reference is joined, and tools/run.py exists.
    const Resolution second = r.resolve("run.py");
    EXPECT_EQ(second.strategy, "direct");
    EXPECT_EQ(rel(second), "tools/run.py");
    EXPECT_EQ(r.resolve("dep.py").strategy, "none");
    // lib/core/a.py lies one level below the root lib/, so joining root and reference finds
    // nothing and the suffix search has to answer.
    EXPECT_EQ(r.resolve("a.py").strategy, "suffix");
}

TEST_F(ResolverTest, RepositoryBelowAFolderWithPatternCharacters) {
    // These characters have a meaning in glob patterns: read as a pattern, a[1] matches a folder
    // named a1 and not itself. The folder's name must therefore be taken literally, or the
    // searches below would come back empty.
    for (const char* name : {"a[1]", "x*y", "q?r", "[abc]"}) {
        SCOPED_TRACE(name);
        sub_ = std::string(name) + "/repo";
        file("src/deep/io.py");
        file("p/one.py");
        file("q/one.py");
        auto r = resolver();
        const Resolution moved = r.resolve("old/io.py");
        EXPECT_EQ(moved.strategy, "suffix");
        EXPECT_EQ(rel(moved), "src/deep/io.py");
        EXPECT_EQ(r.resolve("one.py").strategy, "ambiguous");
    }
}

TEST(ChainTourAnchor, CheckAnchorWindow) {
    TempDir dir;
    std::string text;
    for (int i = 1; i <= 30; ++i) text += i == 3 ? "needle\n" : i == 20 ? "distant\n" : "x\n";
    write_text(dir / "f.py", text);
    // The byte 0xFF does not occur in valid UTF-8. The expected answer for this file is missing
    // although the needle is there, whereas a file that does not exist gives nocheck.
    write_text(dir / "bad.py", std::string("needle \xff\n"));
    struct Case {
        std::int64_t line;
        const char* needle;
        const char* want;
        const char* file = "f.py";
    };
    const Case cases[] = {
        {3, "needle", "ok"},      {0, "needle", "drift"},      {11, "needle", "drift"},  // line + 8
        {12, "needle", "drift-far"}, {20, "distant", "ok"}, {1, "distant", "drift-far"},
        {5, "absent", "missing"}, {5, "", "nocheck"},          {5, "needle", "nocheck", "nope.py"},
        {1, "needle", "missing", "bad.py"}, {INT64_MAX, "needle", "drift-far"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}:{} {}", c.file, c.line, c.needle));
        EXPECT_EQ(check_anchor(dir.path(), dir / c.file, c.line, c.needle), c.want);
    }
}

// --- graph.db -------------------------------------------------------------------------------------

TEST(ChainTourGraph, LikeEscape) {
    // The backslash is escaped along with the two wildcards; left as it is, it would escape the
    // character after it.
    EXPECT_EQ(common::like_escape(R"(a\b%c_d)"), R"(a\\b\%c\_d)");
}

// Holds a graph with chosen name clashes: parse twice in app/io.py, relocated twice in
// new/place.py and nowhere else, run in two files, and common in seven. The anchor cases depend on
// these lines and counts.
class GraphAnchorTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = common::resolve(dir_.path());
        auto node = [&](const std::string& rel, const std::string& name, std::int64_t line) {
            auto n = testing::fn_node(root_ / rel, name, line);
            n.symbol += fmt::format("#{}", line);  // symbols are unique, a name may be defined twice
            return n;
        };
        testing::GraphSpec spec;
        spec.nodes = {node("app/io.py", "parse", 10), node("app/io.py", "parse", 30), node("app/io.py", "load", 5),
                      node("app/my_mod.py", "helper", 4), node("new/place.py", "relocated", 12),
                      node("new/place.py", "relocated", 40), node("app/io.py", "run", 3)};
        for (int i = 0; i < 7; ++i) spec.nodes.push_back(node(fmt::format("m{}/f.py", i), "common", 1));
        spec.nodes.push_back(node("other/run.py", "run", 1));
        db_ = testing::write_graph_db(root_, spec);
    }
    GraphAnchor open() {
        auto a = GraphAnchor::open(db_, root_);
        EXPECT_TRUE(a) << a.error();
        return std::move(*a);
    }
    TempDir dir_;
    fs::path root_, db_;
};

TEST_F(GraphAnchorTest, AnswersForOneFrame) {
    auto a = open();
    const fs::path io = root_ / "app/io.py";
    struct Case {
        fs::path path;
        std::int64_t line;
        const char* name;
        const char* status;
        const char* want;
        std::optional<std::int64_t> want_line;
    };
    const Case cases[] = {
        {io, 10, "parse", "ok", "same", 10},
        {io, 18, "parse", "drift", "move", 10},
        {io, 20, "parse", "drift", "move", 10},  // equal distance: the lower line
        {io, 28, "parse", "drift", "move", 30},
        {io, 0, "load", "drift", "move", 5},
        {io, 1, "absent", "drift", "not-in-graph", {}},
        {root_ / "app/myxmod.py", 4, "helper", "ok", "not-in-graph", {}},  // "_" is no wildcard
        {root_ / "app/gone.py", 4, "run", "missing", "not-in-graph", {}},   // too short to look elsewhere
        {root_ / "app/gone.py", 4, "relocated", "drift-far", "not-in-graph", {}},
        {root_ / "app/gone.py", 4, "relocated", "missing", "moved-file", 12},
        {"/elsewhere/x.py", 4, "relocated", "missing", "moved-file", 12},
        {root_ / "app/gone.py", 4, "common", "missing", "moved-file-ambiguous", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} {}", c.path.native(), c.line, c.name));
        const GraphHit hit = a.anchor(c.path, c.line, c.name, c.status);
        EXPECT_EQ(hit.status, c.want);
        EXPECT_EQ(hit.line, c.want_line);
        if (hit.line) {
            ASSERT_TRUE(hit.symbol);
            EXPECT_NE(hit.symbol->find(c.name), std::string::npos);
        }
        if (hit.status == "moved-file") {
            EXPECT_EQ(hit.file, "new/place.py");
        }
        if (hit.status == "moved-file-ambiguous") {
            // The list is cut to four of the seven files that define common. Which four is left
            // open.
            EXPECT_EQ(hit.candidates.size(), 4u);
            for (const auto& f : hit.candidates) EXPECT_TRUE(f.ends_with("/f.py")) << f;
        }
    }
}

TEST(ChainTourGraphOpen, ForeignFormatIsRefused) {
    TempDir dir;
    const fs::path db = dir / "g.db";
    {
        // The inner block closes this connection before GraphAnchor opens the file.
        auto conn = common::Db::open_rw(db);
        ASSERT_TRUE(conn);
        // The table has the expected name but no symbol column, and the error must name that
        // column and the command that rebuilds the graph.
        ASSERT_TRUE(conn->exec("CREATE TABLE nodes(name TEXT, file_path TEXT, line_start INTEGER)"));
    }
    auto a = GraphAnchor::open(db, dir.path());
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), fmt::format("--graph 指定的 db 非自有格式（nodes.symbol 缺）：{}——重跑 `tessary graph_db "
                                     "build --repo <repo>`",
                                     db.native()));
}

// --- Assembly -------------------------------------------------------------------------------------

TEST(ChainTourBuild, StepsDescriptionsAndCounts) {
    TempDir dir;
    const fs::path root = common::resolve(dir.path());
    write_text(root / "app/io.py", "import os\n\ndef load(path):\n    return parse(path)\n\n\ndef parse(path):\n    pass\n");
    write_text(root / "app/run.py", "def run():\n    pass\n");
    write_text(root / "a/x.py", "");
    write_text(root / "b/x.py", "");
    write_text(root / "new/home.py", "\n\n\ndef relocated():\n    pass\n");
    // The file exists, so the reference resolves, but the name is not in it. The text check thus
    // gives missing, the status under which the graph may answer from another file.
    write_text(root / "app/old.py", "# emptied\n");
    write_text(root / "docs/flow.md",
               "# Load\n"
               "```\n"
               "run()  app/run.py:1  # entry\n"
               "├── load(p)  app/io.py:3\n"
               "│   └── parse(p)  app/io.py:5\n"
               "├── relocated()  app/old.py:2\n"
               "├── thing()  x.py:1\n"
               "├── nothing()  lost.py:1\n"
               "└── plain()\n"
               "```\n");
    testing::GraphSpec spec;
    spec.nodes = {testing::fn_node(root / "app/run.py", "run", 1), testing::fn_node(root / "app/io.py", "load", 3),
                  testing::fn_node(root / "app/io.py", "parse", 7),
                  testing::fn_node(root / "new/home.py", "relocated", 4)};
    const fs::path db = testing::write_graph_db(root, spec);

    auto built = build_tours(root / "docs/flow.md", root, db);
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->frames, 7u);
    EXPECT_EQ(built->skipped, 3u);
    // The counts add up to all 7 frames: run and load are same, parse is move, relocated is
    // moved-file. The three skipped frames share noref here. The description tells them apart:
    // lost.py is nowhere (external), plain() has no reference (noref), and x.py is in both a/ and
    // b/ (unresolved).
    EXPECT_EQ((std::map<std::string, std::size_t, std::less<>>(built->dist)),
              (std::map<std::string, std::size_t, std::less<>>{
                  {"moved-file", 1}, {"move", 1}, {"noref", 3}, {"same", 2}}));
    ASSERT_EQ(built->tours.size(), 1u);
    const Json& t = built->tours[0];
    EXPECT_EQ(t["title"], "Load");
    EXPECT_EQ(t["description"], "7 幀 → 4 步；3 幀跳過（external 1／noref 1／unresolved 1——例：thing()、nothing()、plain()）。\n"
                                "graph 重錨分佈：move:1 moved-file:1 noref:3 same:2");
    const Json& steps = t["steps"];
    ASSERT_EQ(steps.size(), 4u);
    const std::string sym = "py " + (root / "app/io.py").native() + " ";

    // Comparing the dumped text also pins the order of the keys and rules out extra ones.
    EXPECT_EQ(steps[0].dump(), Json({{"file", "app/run.py"},
                                     {"line", 1},
                                     {"title", "run()"},
                                     {"description", "graph ✓ 行號一致\n文檔錨 app/run.py:1\n註：entry"},
                                     {"pattern", common::anchor_pattern("def run():")},
                                     {"x-tessary", {{"symbol", "py " + (root / "app/run.py").native() + " run()."}}}})
                                   .dump());
    EXPECT_EQ(steps[1]["description"], "graph ✓ 行號一致\n文檔錨 app/io.py:3");
    EXPECT_EQ(steps[2]["line"], 7);
    EXPECT_EQ(steps[2]["title"], "│   └── parse(p)");
    EXPECT_EQ(steps[2]["description"], "graph +2 → :7\n文檔錨 app/io.py:5");
    EXPECT_EQ(steps[2]["pattern"], common::anchor_pattern("def parse(path):"));
    EXPECT_EQ(steps[3]["file"], "new/home.py");
    EXPECT_EQ(steps[3]["line"], 4);
    EXPECT_EQ(steps[3]["description"], "文檔錨 app/old.py:4，已搬家 new/home.py");

    // Without a graph the same frames keep the document's lines and say how the text matched.
    auto plain = build_tours(root / "docs/flow.md", root, std::nullopt);
    ASSERT_TRUE(plain) << plain.error();
    const Json& p = plain->tours[0]["steps"];
    EXPECT_EQ(p[2]["line"], 5);
    // def parse is two lines below the reference, within the reach of the text check, which
    // therefore says drift.
    EXPECT_EQ(p[2]["description"], "graph 未索引；substring 判定 drift\n文檔錨 app/io.py:5");
    EXPECT_FALSE(p[2].contains("pattern"));  // line 5 is blank
    EXPECT_FALSE(p[2].contains("x-tessary"));
    EXPECT_EQ(p[0]["description"], "文檔錨 app/run.py:1\n註：entry");
    // Without a graph each frame counts as noref, those that became steps included, so this number
    // does not tell how many were skipped.
    EXPECT_EQ((std::map<std::string, std::size_t, std::less<>>(plain->dist)),
              (std::map<std::string, std::size_t, std::less<>>{{"noref", 7}}));
}

TEST(ChainTourBuild, FailuresOfTheWholeBuild) {
    TempDir dir;
    write_text(dir / "plain.md", "# Title\n```\nno tree\n```\n");
    write_text(dir / "tree.md", "```\na()\n└── b()\n```\n");
    write_text(dir / "bad/.tessary.toml", "this is = = not toml\n");
    auto no_tree = build_tours(dir / "plain.md", dir.path(), std::nullopt);
    ASSERT_FALSE(no_tree);
    EXPECT_TRUE(no_tree.error().starts_with("非 callstack 文檔格式")) << no_tree.error();
    auto missing = build_tours(dir / "none.md", dir.path(), std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with((dir / "none.md").native() + " 讀取失敗：")) << missing.error();
    // A profile that does not parse fails the build even though the document is fine: the same
    // tree.md builds below with another repository folder.
    EXPECT_FALSE(build_tours(dir / "tree.md", dir / "bad", std::nullopt));
    auto empty = build_tours(dir / "tree.md", dir.path(), std::nullopt);
    ASSERT_TRUE(empty);
    // A tree whose frames have no references is a success, not an error: the tour has no steps,
    // and its description says why.
    EXPECT_EQ(empty->tours[0]["description"],
              "2 幀 → 0 步；2 幀跳過（noref 2——例：a()、b()）。\ngraph 重錨分佈：noref:2");
    EXPECT_TRUE(empty->tours[0]["steps"].empty());
}

TEST(ChainTourWrite, NumbersTitlesAndPrimary) {
    TempDir dir;
    std::vector<Json> tours;
    for (const char* title : {"Login", "Refund", ""})
        tours.push_back(Json{{"title", title}, {"description", "d"}, {"steps", Json::array()}});
    const fs::path out = dir / "a/b";
    write_text(out / "chain-old.tour", "{}");
    // The set holds tour numbers counted from 1, like the file names, so {2} marks 02.tour, which
    // is at index 1.
    auto written = write_tours(tours, out, {2});
    ASSERT_TRUE(written) << written.error();
    ASSERT_EQ(written->size(), 3u);
    EXPECT_EQ((*written)[1], out / "02.tour");
    // Compared as raw text to pin the one-space indent, the key order and the missing final line
    // break.
    EXPECT_EQ(testing::read_text(out / "02.tour"),
              "{\n \"title\": \"02 - Refund\",\n \"description\": \"d\",\n \"steps\": [],\n \"isPrimary\": true\n}");
    EXPECT_FALSE(Json::parse(testing::read_text(out / "01.tour")).contains("isPrimary"));
    EXPECT_EQ(Json::parse(testing::read_text(out / "03.tour"))["title"], "03 - ");
    // A file in the folder that is not among the numbered names is left in place.
    EXPECT_TRUE(fs::exists(out / "chain-old.tour"));
}

TEST(ChainTourWrite, AFailedWriteNamesTheFileAndLeavesNoTemporaries) {
    TempDir dir;
    const fs::path out = dir / "t";
    write_text(out / "01.tour", "old one");
    fs::create_directories(out / "02.tour");  // cannot become a file
    std::vector<Json> tours(2, Json{{"title", "x"}, {"description", ""}, {"steps", Json::array()}});
    auto written = write_tours(tours, out, {});
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with((out / "02.tour").native() + " 寫入失敗：")) << written.error();
    // No temporaries are left behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(out)) ++entries;
    // These are 01.tour and the directory 02.tour; a leftover temporary would make three. Whether
    // 01.tour still holds its old text is not checked.
    EXPECT_EQ(entries, 2u);
}

TEST(ChainTourFamily, DuplicateFamilyDecision) {
    tour_manifest::Manifest m;
    tour_manifest::upsert(m, "arch/a/01.tour", "chain_tour", {"docs/x.md"}, "c");
    m.tours["arch/z/01.tour"] = tour_manifest::Row{{"sources", tour_manifest::Value("docs/y.md")}};
    // A family is the directory part of a manifest key. docs/x.md is already recorded under
    // arch/a, so asking for arch/b reports that family and a redirect. With true as the last
    // argument the family is still reported, but without the redirect. Asking for arch/a itself is
    // no duplicate.
    auto d = dup_family_decision(m, "arch/b", "docs/x.md", false);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->family, "arch/a");
    EXPECT_TRUE(d->redirect);
    EXPECT_FALSE(dup_family_decision(m, "arch/b", "docs/x.md", true)->redirect);
    EXPECT_FALSE(dup_family_decision(m, "arch/a", "docs/x.md", false));
    EXPECT_FALSE(dup_family_decision(m, "arch/b", "docs/y.md", false));  // "sources" is no list
    EXPECT_FALSE(dup_family_decision(m, "arch/b", "docs/other.md", false));
}

}  // namespace
}  // namespace tessary::chain_tour
