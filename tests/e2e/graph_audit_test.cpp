// `tessary graph_audit` and `tessary scip_refs --audit` through the real binary, on a small Rust
// and Python repository with a hand-made graph.db and the rust-analyzer test double on PATH.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/common_json.h"
#include "core/sqlite.h"
#include "support/graph_fixture.h"
#include "support/test_util.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using common::Json;
using testing::GraphSpec;
using testing::NodeRow;
using testing::TempDir;
using testing::write_text;

// Wraps a node list as a graph without edges, so a test can write a graph that holds a single
// language.
GraphSpec spec_of(std::vector<NodeRow> nodes) {
    GraphSpec g;
    g.nodes = std::move(nodes);
    return g;
}

// Engine defines `start` in two impl blocks: the builder keeps one node of the two.
constexpr const char* kLib =
    "pub struct Engine;\n"
    "\n"
    "impl Engine {\n"
    "    pub fn start(&self) {}\n"
    "    pub fn stop(&self) {}\n"
    "}\n"
    "\n"
    "impl Engine {\n"
    "    pub fn start(&self, _fast: bool) {}\n"
    "}\n"
    "\n"
    "pub fn boot() {\n"
    "    helper();\n"
    "}\n"
    "\n"
    "fn helper() {}\n";

// `spin` sits in two impl blocks of Gear, which makes its file a D1 risk file. It is therefore
// listed by rust-analyzer even without `--all`.
constexpr const char* kGear =
    "pub struct Gear;\n"
    "impl Gear {\n"
    "    fn spin(&self) {}\n"
    "}\n"
    "impl Gear {\n"
    "    fn spin(&self, _n: u8) {}\n"
    "}\n";

struct Outcome {
    std::string out, err;
    int code;
};

fs::path fakes_dir() { return TESSARY_FAKES_DIR; }

// `dir` is declared before `root` because members are initialised in that order and `root` is
// computed from `dir`. The constructor writes sources only: each test writes its own graph, and a
// test that skips this step runs with no graph.db at the default place.
struct Repo {
    TempDir dir;
    fs::path root;

    // The canonical path matters because nodes and expected messages carry full paths, and a
    // temporary directory reached through a link would have two spellings.
    Repo() : root(fs::canonical(dir.path())) {
        write_text(root / "src/lib.rs", kLib);
        write_text(root / "src/util.rs", "pub fn util() {}\n");
        write_text(root / "app.py", "def main():\n    pass\n");
    }

    // The symbol is built from path and name alone, e.g. `rust-analyzer cargo demo 0.1.0
    // src/lib.rs/start().`, so two calls with the same arguments give the same symbol. A caller
    // that wants both as separate nodes must change one of them.
    NodeRow rust(const std::string& rel, const std::string& name, std::string kind = "Function") const {
        NodeRow n;
        n.symbol = "rust-analyzer cargo demo 0.1.0 " + rel + "/" + name + "().";
        n.name = name;
        n.file_path = (root / rel).string();
        n.kind = std::move(kind);
        n.language = "Rust";
        return n;
    }

    // lib.rs with one node per listed name, `start` twice when `complete`.
    GraphSpec graph(bool complete) const {
        GraphSpec spec;
        spec.nodes = {rust("src/lib.rs", "start"), rust("src/lib.rs", "stop"), rust("src/lib.rs", "boot"),
                      rust("src/lib.rs", "helper"), rust("src/util.rs", "util"),
                      testing::fn_node(root / "app.py", "main")};
        if (complete) {
            // The second `start` keeps name and file but gets the suffix `#2`, so its symbol
            // differs from the first. With it the graph counts 2 of 2 for `start`; without it, 1
            // of 2.
            auto second = rust("src/lib.rs", "start");
            second.symbol += "#2";
            spec.nodes.push_back(second);
        }
        return spec;
    }

    // Runs the binary with a PATH built here instead of the inherited one, so a rust-analyzer
    // installed elsewhere on the machine cannot answer. With `with_fake` the test double comes
    // first; without it only /usr/bin and /bin are searched, and the tests for a lacking
    // rust-analyzer need both to be without one.
    Outcome run(std::vector<std::string> args, bool with_fake = true, std::vector<std::pair<std::string, std::string>> env = {}) const {
        common::ProcessOptions o;
        o.env_set = std::move(env);
        o.env_set.emplace_back("PATH", (with_fake ? fakes_dir().string() + ":" : std::string()) + "/usr/bin:/bin");
        auto r = testing::run_tessary(args, o);
        return {r.out, r.err, r.exit_code};
    }
    // `extra` goes after `--repo`, so callers pass only the options that differ from a plain
    // audit.
    Outcome audit(std::vector<std::string> extra = {}, bool with_fake = true) const {
        std::vector<std::string> args{"graph_audit", "--repo", root.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return run(args, with_fake);
    }
    std::string lib() const { return (root / "src/lib.rs").string(); }
};

TEST(GraphAuditE2E, CleanAndMissingReports) {
    Repo repo;
    // Only lib.rs repeats a method name across impl blocks, so D1 finds one file and D2 compares
    // that one. Its 5 symbols are `start` twice, `stop`, `boot` and `helper`.
    testing::write_graph_db(repo.root, repo.graph(true));
    auto clean = repo.audit();
    EXPECT_EQ(clean.code, 0) << clean.err;
    EXPECT_EQ(clean.out,
              "[OK] D1 風險掃描：1 檔（同名方法 ≥2 impl 塊）\n"
              "[OK] D2 對帳：1 檔（rust-analyzer vs graph.db，5 符號）\n"
              "[OK] 無缺差\n");
    EXPECT_EQ(clean.err, "");

    // The same sources with one `start` node fewer: the listing has 2, the graph 1, hence
    // `start(1/2)` and exit 1.
    testing::write_graph_db(repo.root, repo.graph(false));
    auto missing = repo.audit();
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.out,
              "[OK] D1 風險掃描：1 檔（同名方法 ≥2 impl 塊）\n"
              "[OK] D2 對帳：1 檔（rust-analyzer vs graph.db，5 符號）\n"
              "[WARN] DB 缺差 1 項（同鍵去重吃掉——head_matches_build 不反映此項）：\n"
              "  " + repo.lib() + ": start(1/2)\n");

    // `--all` also compares util.rs, which is no risk file, so `audited_files` rises from 1 to 2.
    // app.py is Python and is not counted.
    auto json = repo.audit({"--json", "--all"});
    EXPECT_EQ(json.code, 1);
    ASSERT_TRUE(json.out.ends_with("}\n"));
    const Json doc = Json::parse(json.out);
    // Both sides are parsed and dumped, so layout does not matter but an extra key does. The
    // Python node adds neither `audited_languages` nor `unsupported_languages` here.
    EXPECT_EQ(doc.dump(), Json::parse(R"({"risk_files":[{"file":")" + repo.lib() +
                                      R"(","type":"Engine","overlap":["start"]}],"audited_files":2,"missing":[{"file":")" +
                                      repo.lib() + R"(","symbol":"start","ra_count":2,"db_count":1}],"errors":[]})")
                              .dump());
}

TEST(GraphAuditE2E, FailingListingIsSkippedAndNamed) {
    Repo repo;
    // A listing that exits non-zero may be cut short: its file must not pass as complete.
    write_text(repo.root / "src/gear.rs", std::string("// fake-ra: fail\n") + kGear);
    // This graph has no node for gear.rs. Had its `spin` methods been compared, they would show up
    // as missing, so the single entry checked below also proves that the failed file was left out
    // of the comparison.
    testing::write_graph_db(repo.root, repo.graph(false));
    auto o = repo.audit({"--json"});
    EXPECT_EQ(o.code, 1) << o.err;
    const Json doc = Json::parse(o.out);
    // The count is of files tried: gear.rs is in it although its listing failed. lib.rs is still
    // compared, so one failing file does not end the audit.
    EXPECT_EQ(doc["audited_files"], 2);
    EXPECT_EQ(doc["errors"], Json::array({(repo.root / "src/gear.rs").string() + ": rust-analyzer 逾時/失敗（跳過）"}));
    ASSERT_EQ(doc["missing"].size(), 1u);
    EXPECT_EQ(doc["missing"][0]["symbol"], "start");

    auto text = repo.audit();
    EXPECT_NE(text.out.find("[WARN] " + (repo.root / "src/gear.rs").string() + ": rust-analyzer 逾時/失敗（跳過）\n"),
              std::string::npos)
        << text.out;
}

TEST(GraphAuditE2E, UnreadableRustFileIsNamedNotDropped) {
    Repo repo;
    testing::write_graph_db(repo.root, repo.graph(true));
    // A pipe committed under a Rust name cannot be read; a link is no source of the repository.
    ASSERT_EQ(::mkfifo((repo.root / "src/pipe.rs").c_str(), 0644), 0);
    // The target gone.rs does not exist. The single error expected below is for the pipe, so the
    // link must be passed over without a message.
    fs::create_symlink(repo.root / "gone.rs", repo.root / "src/dangling.rs");
    auto o = repo.audit({"--json"});
    // An unreadable file is reported in `errors` but does not change the exit code when nothing is
    // missing.
    EXPECT_EQ(o.code, 0) << o.err;
    const Json doc = Json::parse(o.out);
    ASSERT_EQ(doc["errors"].size(), 1u) << o.out;
    // Only the start is compared; the reason inside the brackets is left open.
    EXPECT_TRUE(doc["errors"][0].get<std::string>().starts_with((repo.root / "src/pipe.rs").string() + ": 讀取失敗（"))
        << doc["errors"][0];
}

TEST(GraphAuditE2E, LanguageCoverage) {
    Repo repo;
    auto spec = repo.graph(true);
    NodeRow ts = testing::fn_node(repo.root / "web/app.ts", "render");
    ts.language = "TypeScript";
    spec.nodes.push_back(ts);
    testing::write_graph_db(repo.root, spec);
    // Rust is complete here, yet the exit code is 2 because part of the graph was not covered. The
    // partial line comes after the full Rust answer and does not replace it.
    auto partial = repo.audit();
    EXPECT_EQ(partial.code, 2);
    EXPECT_TRUE(partial.out.ends_with(
        "[OK] 無缺差\n[PARTIAL] 完整度覆蓋僅 Rust——graph 另含 typescript（本弧無 JS/TS 完整度 oracle）；JS/TS 結構事實用 "
        "scip_refs --callers / graph_query\n"))
        << partial.out;
    const Json pj = Json::parse(repo.audit({"--json"}).out);
    EXPECT_EQ(pj["audited_languages"], Json::array({"rust"}));
    // app.py's node is in this graph too, but Python is not named as unsupported.
    EXPECT_EQ(pj["unsupported_languages"], Json::array({"typescript"}));

    // With no Rust node left there is nothing to audit. JSON mode still prints a whole document
    // with empty lists, and the reason goes to stderr; text mode leaves stdout empty.
    testing::write_graph_db(repo.root, spec_of({ts}));
    auto na = repo.audit({"--json"});
    EXPECT_EQ(na.code, 2);
    EXPECT_EQ(na.out,
              "{\n \"risk_files\": [],\n \"audited_files\": 0,\n \"missing\": [],\n \"errors\": [],\n \"audited_languages\": [],\n"
              " \"unsupported_languages\": [\n  \"typescript\"\n ]\n}\n");
    EXPECT_EQ(na.err,
              "[FAIL] graph 僅含 typescript 節點——graph_audit 的完整度 oracle 僅支援 Rust（rust-analyzer 對帳）；JS/TS "
              "結構事實請用 scip_refs --callers / graph_query（本弧無 JS/TS 完整度 oracle）\n");
    EXPECT_EQ(repo.audit().out, "");
}

TEST(GraphAuditE2E, EnvironmentFailures) {
    Repo repo;
    const std::string nowhere = (repo.root / "none.db").string();
    struct Case {
        std::string what;
        std::vector<std::string> extra;
        bool fake;
        std::string err;
    };
    // The second case lacks both rust-analyzer and the named graph and must report rust-analyzer,
    // which fixes the order of the two checks. The third has the test double, so it gets as far as
    // the missing graph.
    const std::vector<Case> cases{
        {"no graph", {}, true,
         "[WARN] .tessary/graph.db 不存在（" + (repo.root / ".tessary/graph.db").string() +
             "）——先 `tessary build --repo <repo>`\n[FAIL] 無可用 graph.db（.tessary/graph.db）——見上方 WARN 指引\n"},
        {"no rust-analyzer", {"--graph", nowhere}, false,
         "[FAIL] rust-analyzer 不在 PATH——rustup component add rust-analyzer\n"},
        {"graph path missing", {"--graph", nowhere}, true,
         "[FAIL] graph.db 不存在：" + nowhere + "（完整度稽核需要它；新鮮度指標不保證存在）\n"},
    };
    for (const auto& c : cases) {
        auto o = repo.audit(c.extra, c.fake);
        EXPECT_EQ(o.code, 2) << c.what;
        EXPECT_EQ(o.out, "") << c.what;
        EXPECT_EQ(o.err, c.err) << c.what;
    }
    // Goes through `run` because `audit` would add the `--repo` whose absence is tested.
    auto usage = repo.run({"graph_audit"});
    EXPECT_EQ(usage.code, 2);
    EXPECT_EQ(usage.err, "[FAIL] the following arguments are required: --repo\n");
}

TEST(GraphAuditE2E, ZeroSymbolsIsAnEnvironmentFailure) {
    Repo repo;
    write_text(repo.root / "src/lib.rs", std::string("// fake-ra: empty\n") + kLib);
    // The graph is complete, so an empty listing would leave nothing missing and could read as a
    // good result. Exit 2 with empty stdout, even under `--json`, keeps the two apart.
    testing::write_graph_db(repo.root, repo.graph(true));
    auto o = repo.audit({"--json"});
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err,
              "[WARN] rust-analyzer 對 lib.rs 零輸出（格式 drift 或單檔 parse fail）——該檔對帳 vacuous，勿當乾淨讀\n"
              "[FAIL] 全部檔案 rust-analyzer 符號數為 0——輸出格式漂移或環境錯誤\n");
}

TEST(GraphAuditE2E, GraphQueryFailureEndsTheAudit) {
    Repo repo;
    // A graph of another layout: languages readable, but no provenance to count functions by.
    const fs::path odd = repo.root / "odd.db";
    {
        // The inner scope closes statement and database before the binary opens the same file.
        auto db = common::Db::open_rw(odd);
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec("CREATE TABLE nodes (id INTEGER, kind TEXT, name TEXT, file_path TEXT, language TEXT);"));
        auto ins = db->prepare("INSERT INTO nodes VALUES (1, 'Function', 'start', ?1, 'Rust')");
        ASSERT_TRUE(ins);
        ins->bind(1, repo.lib());
        ASSERT_TRUE(ins->run());
    }
    auto o = repo.audit({"--graph", odd.string(), "--json"});
    // A query that fails midway gives exit 1, unlike the environment failures with exit 2, and no
    // partial JSON is printed.
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.err.starts_with("[FAIL] graph 函式計數查詢失敗（" + repo.lib() + "）：")) << o.err;
}

// ---- scip_refs --audit ------------------------------------------------------------------------------

TEST(ScipRefsAuditE2E, MissingItemsWithTheirReferences) {
    Repo repo;
    // `helper` is called once; `boot` never. Both lose a node in this graph.
    write_text(repo.root / "src/lib.rs",
               std::string(kLib) + "\nimpl Engine {\n    fn stop(&self, _now: bool) {}\n}\n");
    // The source now has `stop` in two impl blocks while this graph has one node for it; `start`
    // has both of its nodes. So `stop(1/2)` is the one missing item.
    auto spec = repo.graph(true);
    testing::write_graph_db(repo.root, spec);
    testing::git(repo.root, {"init", "-q"});
    const fs::path index = repo.root / "idx/index.scip";
    fs::create_directories(index.parent_path());
    // The test double is called directly to write the index from the sources as they are now. The
    // index does not follow later edits, so it is made again after lib.rs is rewritten below.
    auto made = common::run_process((fakes_dir() / "rust-analyzer").string(),
                                    {"scip", repo.root.string(), "--output", index.string()});
    ASSERT_TRUE(made && made->success());

    auto o = repo.run({"scip_refs", "--audit", "--repo", repo.root.string(), "--index", index.string()});
    // Exit 0 although an item is missing: here the missing items are the input to the reference
    // lookup, while `graph_audit` itself would exit 1.
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_NE(o.out.find("[OK] graph_audit 缺差 1 項 → 逐項 SCIP refs 對照：\n  src/lib.rs: stop(1/2) → SCIP refs 0\n"
                         "[OK] 0/1 項在 SCIP 有 refs（非零 callers）\n"),
              std::string::npos)
        << o.out;

    // `helper` defined twice in one file and called once: the count is the sum over both.
    write_text(repo.root / "src/lib.rs", std::string(kLib) + "\nimpl Engine {\n    fn helper(&self) {}\n}\n"
                                                             "impl Engine {\n    fn helper(&self, _x: u8) {}\n}\n");
    ASSERT_TRUE(common::run_process((fakes_dir() / "rust-analyzer").string(),
                                    {"scip", repo.root.string(), "--output", index.string()}));
    // The graph is unchanged and has one `helper`; the source has the free function and two
    // methods, hence `helper(1/3)`. The one call, in `boot`, gives the sum of 1.
    auto h = repo.run({"scip_refs", "--audit", "--repo", repo.root.string(), "--index", index.string()});
    EXPECT_EQ(h.code, 0) << h.err;
    EXPECT_NE(h.out.find("  src/lib.rs: helper(1/3) → SCIP refs 1\n[OK] 1/1 項在 SCIP 有 refs（非零 callers）\n"),
              std::string::npos)
        << h.out;

    // Rust with JavaScript: the full answer, then the partial line and exit 2.
    NodeRow js = testing::fn_node(repo.root / "web/app.js", "render");
    js.language = "JavaScript";
    spec.nodes.push_back(js);
    testing::write_graph_db(repo.root, spec);
    auto p = repo.run({"scip_refs", "--audit", "--repo", repo.root.string(), "--index", index.string()});
    EXPECT_EQ(p.code, 2);
    EXPECT_TRUE(p.out.ends_with("[PARTIAL] 完整度覆蓋僅 Rust——graph 另含 javascript（本弧無 JS/TS 完整度 oracle）\n")) << p.out;

    testing::write_graph_db(repo.root, spec_of({js}));
    auto na = repo.run({"scip_refs", "--audit", "--repo", repo.root.string(), "--index", index.string()});
    EXPECT_EQ(na.code, 2);
    EXPECT_EQ(na.out, "");
    EXPECT_EQ(na.err,
              "[FAIL] graph_audit 能力邊界：graph 僅含 javascript 節點——完整度 oracle 僅支援 Rust；JS/TS 結構事實請用 "
              "scip_refs --callers / graph_query\n");

    // The graph still holds only the JavaScript node, yet the answer is about rust-analyzer, so
    // that check comes before the one on languages. The audit's own message, with its `[FAIL]`, is
    // quoted whole after the prefix.
    auto no_ra = repo.run({"scip_refs", "--audit", "--repo", repo.root.string(), "--index", index.string()}, false);
    EXPECT_EQ(no_ra.err, "[FAIL] graph_audit 環境錯誤：[FAIL] rust-analyzer 不在 PATH——rustup component add rust-analyzer\n");
}

}  // namespace
}  // namespace tessary
