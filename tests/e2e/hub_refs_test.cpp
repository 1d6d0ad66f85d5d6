// `tessary hub_refs` as the real binary: on a Python repository whose graph the real producers
// built, and on hand-made graphs for the resolution's candidate answers and the JS/TS gate.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/graph_fixture.h"
#include "support/repo_template.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The closing line of every text answer checked here, compared byte for byte, so its trailing
// newline belongs to the expected output.
const std::string kFooter =
    "[WARN] 註腳：QGX（Tree-sitter）缺 instance-attr 邊（R2）——跨檔 self._x.method() 呼叫不在本清單；邊真相用 LSP "
    "findReferences\n";

// Process options whose PATH lists the given directories before the inherited one. PATH is
// searched left to right, so a program in one of them shadows the system program of the same name;
// the failing rg tests rely on this.
common::ProcessOptions with_path(const std::vector<fs::path>& first) {
    common::ProcessOptions o;
    const char* inherited = std::getenv("PATH");
    std::string path;
    for (const auto& d : first) path += d.string() + ":";
    // getenv returns null when PATH is unset, and appending a null pointer to a string is
    // undefined, hence the fixed fallback.
    o.env_set = {{"PATH", path + (inherited ? inherited : "/usr/bin:/bin")},
                 {"TESSARY_NODE_BIN_DIR", (source_dir() / "node_modules/.bin").string()}};
    return o;
}

// A set drops order and repeats, so a comparison on it checks which kinds were reported, not how
// often or in what sequence.
std::set<std::string> kinds_of(const ordered_json& payload) {
    std::set<std::string> out;
    for (const auto& f : payload["hazard_findings"]) out.insert(f["kind"].get<std::string>());
    return out;
}

// Returns the first finding of that kind, or null when there is none, so callers assert on the
// pointer before they read it. It points into the payload, which must outlive it and must not be
// reassigned while the pointer is in use.
const ordered_json* finding(const ordered_json& payload, const std::string& kind) {
    for (const auto& f : payload["hazard_findings"])
        if (f["kind"] == kind) return &f;
    return nullptr;
}

// One repository, built once with the real Python producer: a hub function with two production
// callers and one test caller, and one small file per dynamic-dispatch hazard.
class HubRefsBuilt : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The tests share the resulting repository and
    // only query it, so a file added here can change the counts that several of them expect.
    static void SetUpTestSuite() {
        tmp_ = new TempDir;
        repo_ = template_root(tmp_->path()).parent_path() / "r";
        std::vector<std::pair<std::string, std::string>> files;
        // The three importing files below give hub one caller each in pkg, pkg/sub and tests. That
        // is where the expected groups and the totals of 2 production and 1 test caller come from.
        files.emplace_back("pkg/hub.py", "def hub(x):\n    return x + 1\n");
        files.emplace_back("pkg/a.py", "from pkg.hub import hub\n\n\ndef use_a():\n    return hub(1)\n");
        files.emplace_back("pkg/sub/b.py", "from pkg.hub import hub\n\n\ndef use_b():\n    return hub(2)\n");
        files.emplace_back("tests/test_hub.py", "from pkg.hub import hub\n\n\ndef test_hub():\n    assert hub(1) == 2\n");
        // A module-level call: rg sees it, the graph has no caller for it.
        files.emplace_back("pkg/boot.py", "from pkg.hub import hub\n\nhub(3)\n");
        // The name appears only as a string handed to getattr, which is no call to hub that the
        // graph could hold. The finding quotes this file's second line.
        files.emplace_back("pkg/dyn.py", "def go(obj):\n    return getattr(obj, \"hub\")(1)\n");
        // Here the string is the module path pkg.hub, not the function name, so the finding
        // concerns the module that holds the target.
        files.emplace_back("pkg/lazy.py", "import importlib\n\n\ndef load():\n    return importlib.import_module(\"pkg.hub\")\n");
        // Only the value "red" turns up again, in conf/app.yaml; "green" has no use elsewhere. The
        // test therefore expects a count of 1, not 2.
        files.emplace_back("pkg/colors.py",
                   "from enum import StrEnum\n\n\nclass Color(StrEnum):\n    RED = \"red\"\n    GREEN = \"green\"\n");
        files.emplace_back("conf/app.yaml", "paint: \"red\"\n");
        files.emplace_back("pkg/sink.py", "from typing import Protocol\n\n\nclass Sink(Protocol):\n    def put(self, x): ...\n");
        files.emplace_back("pkg/use_sink.py", "from pkg.sink import Sink\n\n\ndef feed(s: Sink):\n    return s\n");
        // The path starts with the profile's package_prefix and the class name ends with its
        // suffix. The evidence path in the profile is not among the files listed here, yet the
        // finding is expected to repeat it.
        files.emplace_back("pkg/plugins/mail.py", "class MailHandler:\n    pass\n");
        files.emplace_back(".tessary.toml",
                   "[[hazard_registry]]\npackage_prefix = \"pkg/plugins/\"\nsuffix = \"Handler\"\n"
                   "register_fn = \"register_handler\"\nregistry = \"HANDLERS\"\nevidence = \"pkg/plugins/__init__.py\"\n");
        // Built once for the same files, binaries and producers, then copied
        // (support/repo_template.h); only a build that succeeded is kept.
        build_ok_ = true;
        // build_ok_ is set to true beforehand because only the callback can turn it false: when a
        // kept template is copied and the callback does not run, the flag must still read as
        // success. The callback uses repo_, which is therefore assigned earlier.
        from_template(repo_, "HubRefsBuilt", files, python_producer_files(), [] {
            init_git_repo(repo_);
            build_ok_ = build_for_template(repo_, with_path({fs::path(TESSARY_PLATFORM_DIR)}), build_log_);
        });
    }
    static void TearDownTestSuite() { delete tmp_; }

    // A fatal failure in SetUp skips the test body, so after a failed build each test reports the
    // build log instead of misleading mismatches.
    void SetUp() override { ASSERT_TRUE(build_ok_) << build_log_; }

    // Takes the arguments by value because it extends them: {"hub", "--top", "1"} runs as hub_refs
    // hub --top 1 --repo <repo>. It offers no process options, so tests that need another PATH
    // call run_tessary themselves.
    static common::ProcessResult hub_refs(std::vector<std::string> args) {
        args.insert(args.begin(), "hub_refs");
        args.push_back("--repo");
        args.push_back(repo_.string());
        return run_tessary(args);
    }
    // A failed run is recorded without stopping the test, since a function that returns a value
    // cannot use the fatal assertions. It then yields an empty object, so that error output never
    // reaches the parser.
    static ordered_json json_of(std::vector<std::string> args) {
        args.push_back("--json");
        auto r = hub_refs(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // The first newline must also be the last byte, which proves that the JSON is printed on
        // exactly one line.
        EXPECT_TRUE(r.out.ends_with("\n") && r.out.find('\n') == r.out.size() - 1) << r.out;
        return r.exit_code == 0 ? ordered_json::parse(r.out) : ordered_json::object();
    }

    // A pointer, so that the directory is created in SetUpTestSuite and removed in
    // TearDownTestSuite rather than during static initialisation and exit.
    static inline TempDir* tmp_ = nullptr;
    static inline fs::path repo_;
    static inline bool build_ok_ = false;
    static inline std::string build_log_;
};

TEST_F(HubRefsBuilt, CallersOfAHubWithTheFullScan) {
    const ordered_json p = json_of({"hub"});
    std::vector<std::string> keys;
    // ordered_json keeps the keys in the order they were printed, so this list fixes their
    // sequence as well as their names.
    for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"symbol", "target", "direction", "results_omitted", "aggregate",
                                              "hazard_findings", "hazard_level", "hazard_supported", "hazard_gate"}));
    // Comparing the dump also pins the order of groups and keys. Each group is the directory of
    // the calling file with its number of callers.
    EXPECT_EQ(p["aggregate"].dump(),
              R"({"prod":[["pkg",1],["pkg/sub",1]],"test":[["tests",1]],"total_prod":2,"total_test":1,"excluded":0,"outside":0})");
    // Two production callers: the full scan runs.
    EXPECT_EQ(p["hazard_level"], "full");
    EXPECT_EQ(p["hazard_supported"], true);
    EXPECT_EQ(kinds_of(p), (std::set<std::string>{"getattr-string-dispatch", "importlib-lazy-load", "static-edge-gap"}));
    const auto* g = finding(p, "getattr-string-dispatch");
    ASSERT_TRUE(g);
    // The raw string needs the delimiter j because the text itself contains a closing parenthesis
    // followed by a quote, which would end a plain raw string early.
    EXPECT_EQ((*g)["evidence"], ordered_json::parse(R"j(["pkg/dyn.py:2:    return getattr(obj, \"hub\")(1)"])j"));
    const auto* gap = finding(p, "static-edge-gap");
    ASSERT_TRUE(gap);
    EXPECT_EQ((*gap)["evidence"], ordered_json::parse(R"(["pkg/boot.py"])"));
    // The text search counts a.py, b.py, test_hub.py and boot.py, while the graph knows only the
    // first three as callers: 4 - 3 leaves one missing file, on the production side.
    EXPECT_EQ((*gap)["detail"].dump(), R"({"rg_files":4,"qgx_files":3,"missing_prod":1,"missing_test":0})");
    const auto* lazy = finding(p, "importlib-lazy-load");
    ASSERT_TRUE(lazy);
    EXPECT_EQ((*lazy)["summary"], "import_module(\"pkg.hub\") literal 引用——模組邊經字串");
    EXPECT_EQ(p["hazard_gate"],
              "[WARN] 靜態 prod callers 僅 2 但命中 3 類 dynamic hazard（getattr-string-dispatch、importlib-lazy-load、"
              "static-edge-gap）——「無引用可刪」判斷需先查 hazard 明細");

    // The same answer as text, hazards before the gate warning and the footer.
    auto t = hub_refs({"hub", "--top", "1"});
    ASSERT_EQ(t.exit_code, 0) << t.err;
    const std::string target = p["target"].get<std::string>();
    // With --top 1 the pkg/sub group is not printed, yet the header still says 2 prod and omitted
    // 0: the limit shortens the lists, not the totals.
    EXPECT_TRUE(t.out.starts_with("[OK] callers of " + target +
                                  ": 2 prod / 1 test refs（omitted 0，excluded 0，outside 0）\nprod:\n  pkg (1)\ntest:\n  tests (1)\n"
                                  "⚠ 3 dynamic hazards:\n"))
        << t.out;
    EXPECT_TRUE(t.out.ends_with(p["hazard_gate"].get<std::string>() + "\n" + kFooter)) << t.out;
}

TEST_F(HubRefsBuilt, CalleesAndTheResidentSet) {
    const ordered_json p = json_of({"use_b", "--direction", "callees"});
    // use_b lives in pkg/sub, but its one callee, hub, is defined in pkg/hub.py, so the group is
    // pkg.
    EXPECT_EQ(p["aggregate"]["prod"].dump(), R"([["pkg",1]])");  // located in the callee's file
    EXPECT_EQ(p["hazard_level"], "resident");
    EXPECT_TRUE(p["hazard_findings"].empty());
    EXPECT_TRUE(p["hazard_gate"].is_null());
}

TEST_F(HubRefsBuilt, EachClassHazardOnItsOwnFile) {
    // StrEnum values consumed in YAML; matches in the class's own file are not counted.
    ordered_json p = json_of({"Color", "--hazard"});
    // This pointer refers into p, so all checks on it must come before p is assigned the next
    // answer below.
    const auto* s = finding(p, "strentenum-string-dispatch");
    ASSERT_TRUE(s) << p.dump();
    EXPECT_EQ((*s)["evidence"], ordered_json::parse(R"(["conf/app.yaml:1:paint: \"red\""])"));
    EXPECT_EQ((*s)["count"], 1);

    // A Protocol used as an annotation elsewhere.
    p = json_of({"Sink", "--hazard"});
    const auto* proto = finding(p, "protocol-duck-typing");
    ASSERT_TRUE(proto) << p.dump();
    EXPECT_EQ((*proto)["evidence"], ordered_json::parse(R"(["pkg/use_sink.py:4:def feed(s: Sink):"])"));

    // A registry member named by the profile; its class has no callers, so the resident set would
    // also report it, but the full scan runs (no production caller).
    p = json_of({"MailHandler"});
    EXPECT_EQ(p["hazard_level"], "full");
    const auto* reg = finding(p, "registry-auto-discovery");
    ASSERT_TRUE(reg) << p.dump();
    EXPECT_EQ((*reg)["evidence"], ordered_json::parse(R"(["pkg/plugins/__init__.py"])"));
    EXPECT_FALSE(p["hazard_gate"].is_null());
}

TEST_F(HubRefsBuilt, AFailingRgFailsTheScan) {
    auto r = run_tessary({"hub_refs", "hub", "--repo", repo_.string()},
                         with_path({source_dir() / "tests/fakes/failing_rg"}));
    EXPECT_EQ(r.exit_code, 1);
    // The graph part of the answer could have been given without rg, but nothing is printed: a
    // failed scan must not look like a complete result.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "[FAIL] rg 失敗（exit 2）: rg: simulated failure\n");
    // The resident set starts no rg at all.
    auto callees = run_tessary({"hub_refs", "use_a", "--direction", "callees", "--repo", repo_.string()},
                               with_path({source_dir() / "tests/fakes/failing_rg"}));
    EXPECT_EQ(callees.exit_code, 0) << callees.err;
}

// Class.method in a graph that `tessary build` wrote (no parent names): the method's own symbol
// names its class; a qualified name that names nothing is not found.
TEST(HubRefsQualified, ClassMethodResolvesThroughTheSymbolsDescriptors) {
    TempDir tmp;
    const fs::path repo = tmp.path() / "r";
    // Both classes define run, so the method name alone cannot decide; the class part of the typed
    // name has to select the symbol.
    write_text(repo / "pkg/svc.py",
               "class Service:\n    def run(self):\n        return 1\n\n\nclass Other:\n    def run(self):\n        return 2\n");
    write_text(repo / "pkg/use.py",
               "from pkg.svc import Other, Service\n\n\ndef go():\n    return Service().run()\n\n\n"
               "def again():\n    return Service().run() + Other().run()\n");
    init_git_repo(repo);
    auto b = run_tessary({"build", "--repo", repo.string()}, with_path({fs::path(TESSARY_PLATFORM_DIR)}));
    ASSERT_EQ(b.exit_code, 0) << b.out << b.err;

    const std::string r = repo.string();
    // Only the end of the symbol is compared, so the text that precedes the descriptors is left
    // open.
    const std::string service_run = "`pkg.svc`/Service#run().";
    struct Case {
        std::string typed;
        std::string target_tail;  // empty: not found
        std::int64_t prod = 0;
    };
    // go and again both call Service.run, which gives 2; only again calls Other.run, which gives
    // 1. use.py imports Service without defining it, so qualifying the name with that file must
    // fail.
    const std::vector<Case> cases = {
        {"Service.run", service_run, 2},
        {r + "/pkg/svc.py::Service.run", service_run, 2},
        {"pkg/svc.py::Service.run", service_run, 2},
        {"Other.run", "`pkg.svc`/Other#run().", 1},
        // Misspelled class, method or file: the not-found answer, never a target with no references.
        {"Servce.run", ""},
        {"Service.rn", ""},
        {r + "/pkg/svc.py::Servce.run", ""},
        {r + "/pkg/use.py::Service.run", ""},
        {r + "/pkg/none.py::gone", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        auto q = run_tessary({"hub_refs", c.typed, "--repo", r, "--json"});
        if (c.target_tail.empty()) {
            EXPECT_EQ(q.exit_code, 1);
            EXPECT_EQ(q.out, "");
            EXPECT_EQ(q.err, "symbol not found: " + c.typed + "——試完整 qualified name（<abs>::Class.method）\n");
            continue;
        }
        ASSERT_EQ(q.exit_code, 0) << q.err;
        const auto p = ordered_json::parse(q.out);
        // The added space requires the descriptors to start exactly here, so a symbol with a
        // longer module path in front does not pass.
        EXPECT_TRUE(p["target"].get<std::string>().ends_with(" " + c.target_tail)) << p["target"];
        EXPECT_EQ(p["aggregate"]["total_prod"], c.prod);
    }
    // Two methods of one name: the bare name stays ambiguous.
    auto run = run_tessary({"hub_refs", "run", "--repo", r});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "ambiguous symbol: run\n");
}

// ---- Hand-made graphs -----------------------------------------------------------------------------

TEST(HubRefsCommand, UsageErrors) {
    TempDir tmp;
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The --top cases show that the number is parsed strictly: a negative value, an empty string
    // and a leading space are all refused, not trimmed or read as a default.
    const std::vector<Case> cases = {
        {{"hub_refs"}, "[FAIL] the following arguments are required: symbol\n"},
        {{"hub_refs", "x", "--direction", "callee"},
         "[FAIL] argument --direction: invalid choice: 'callee' (choose from 'callers', 'callees')\n"},
        {{"hub_refs", "x", "--top", "-1"}, "[FAIL] argument --top: invalid int value: '-1'\n"},
        {{"hub_refs", "x", "--top", "x"}, "[FAIL] argument --top: invalid int value: 'x'\n"},
        {{"hub_refs", "x", "--top", ""}, "[FAIL] argument --top: invalid int value: ''\n"},
        {{"hub_refs", "x", "--top", " 5"}, "[FAIL] argument --top: invalid int value: ' 5'\n"},
        {{"hub_refs", "x", "--bogus"}, "[FAIL] unrecognized arguments: --bogus\n"},
    };
    common::ProcessOptions in_tmp;
    in_tmp.cwd = tmp.path();
    for (const auto& c : cases) {
        auto r = run_tessary(c.args, in_tmp);
        // Usage errors exit with 2, while a missing graph or an unknown symbol exits with 1.
        EXPECT_EQ(r.exit_code, 2) << c.args.back();
        EXPECT_EQ(r.out, "") << c.args.back();
        EXPECT_EQ(r.err, c.err) << c.args.back();
    }
    auto help = run_tessary({"hub_refs", "-h"});
    EXPECT_EQ(help.exit_code, 0);
    // The size is in bytes, so any edit to the help text requires a new number here.
    EXPECT_EQ(help.out.size(), 829u);
    EXPECT_TRUE(help.out.starts_with("usage: hub_refs [-h] [--repo REPO] [--direction {callers,callees}]\n"));

    // No graph: the consumer warning, then the failure.
    auto missing = run_tessary({"hub_refs", "x", "--repo", tmp.path().string()});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err, "[WARN] .tessary/graph.db 不存在（" + (tmp.path() / ".tessary/graph.db").string() +
                               "）——先 `tessary build --repo <repo>`\n\n"
                               "[FAIL] graph.db 不存在（.tessary/graph.db）——先跑 `tessary build --repo <repo>`\n");
}

TEST(HubRefsCommand, CandidatesAmbiguousAndUnknown) {
    TempDir tmp;
    const fs::path repo = tmp.path();
    GraphSpec spec;
    // Twelve matches are more than the answer lists, which the newline count below depends on.
    for (int i = 0; i < 12; ++i) spec.nodes.push_back(fn_node(repo / fmt::format("m{:02}.py", i), "dup"));
    for (int i = 0; i < 3; ++i) spec.nodes.push_back(fn_node(repo / fmt::format("t{}.py", i), "three"));
    // This node and the next share the name but lie in .venv and outside the repository. The
    // answer must offer 3 candidates, not 5.
    spec.nodes.push_back(fn_node(repo / ".venv/lib.py", "three"));
    spec.nodes.push_back(fn_node("/elsewhere/x.py", "three"));
    spec.nodes.push_back(fn_node(repo / "pkg/job.py", "run_job"));
    spec.nodes.push_back(fn_node(repo / "pkg/caller.py", "caller"));
    // The edge runs from caller to run_job, picked by position as the last and second to last
    // nodes, so no node may be pushed between those two and this line.
    spec.edges.push_back(EdgeRow(spec.nodes.back().symbol, spec.nodes[spec.nodes.size() - 2].symbol));
    write_graph_db(repo, spec);
    // Written to disk only, with no node in the graph, to exercise the lookup that falls back on
    // the files.
    write_text(repo / "pkg/onlydisk.py", "class OnDisk:\n    pass\n");
    const std::string r = repo.string();

    auto three = run_tessary({"hub_refs", "three", "--repo", r});
    EXPECT_EQ(three.exit_code, 1);
    EXPECT_EQ(three.out, "[FAIL] 'three' 匹配 3 個 node（用 qualified_name 重跑）：\n  " + r + "/t0.py::three\n  " + r +
                             "/t1.py::three\n  " + r + "/t2.py::three\n");
    EXPECT_EQ(three.err, "ambiguous symbol: three\n");
    auto dup = run_tessary({"hub_refs", "dup", "--repo", r});
    EXPECT_TRUE(dup.out.starts_with("[FAIL] 'dup' 匹配 12 個 node")) << dup.out;
    // Eleven lines, header included, for twelve matches: the header gives the full count while the
    // list below it is cut short.
    EXPECT_EQ(std::count(dup.out.begin(), dup.out.end(), '\n'), 11);

    auto unknown = run_tessary({"hub_refs", "Nope.run", "--repo", r});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "symbol not found: Nope.run——試完整 qualified name（<abs>::Class.method）\n");

    // A qualified name split inside ".py" is found by its exact qname on the second lookup.
    auto q = run_tessary({"hub_refs", r + "/pkg/job.py::run_job", "--repo", r, "--json"});
    ASSERT_EQ(q.exit_code, 0) << q.err;
    auto p = ordered_json::parse(q.out);
    EXPECT_EQ(p["target"], "py " + r + "/pkg/job.py run_job().");
    EXPECT_EQ(p["aggregate"]["prod"].dump(), R"([["pkg",1]])");
    // A class only on disk: the typed name is the target.
    auto t = run_tessary({"hub_refs", "OnDisk", "--repo", r, "--json"});
    ASSERT_EQ(t.exit_code, 0) << t.err;
    EXPECT_EQ(ordered_json::parse(t.out)["target"], "OnDisk");
    // A qualified name that matches no node is not found.
    auto gone = run_tessary({"hub_refs", r + "/pkg/none.py::gone", "--repo", r, "--json"});
    EXPECT_EQ(gone.exit_code, 1);
    EXPECT_EQ(gone.err, "symbol not found: " + r + "/pkg/none.py::gone——試完整 qualified name（<abs>::Class.method）\n");
}

TEST(HubRefsCommand, JavaScriptAndTypeScriptTargetsGetNoScan) {
    TempDir tmp;
    const fs::path repo = tmp.path();
    NodeRow ts = fn_node(repo / "web/app.ts", "render");
    // Symbol and language are replaced before the node is copied into the graph and its symbol
    // used for the edge; a later change would leave the edge pointing at a symbol that no node
    // has.
    ts.symbol = "scip-typescript npm app 1.0 web/app.ts/render().";
    ts.language = "TypeScript";
    // The function is called paint although its file is render.py, so the name render matches the
    // TypeScript node alone.
    NodeRow py = fn_node(repo / "lib/render.py", "paint");
    GraphSpec spec;
    spec.nodes = {ts, py};
    spec.edges.push_back(EdgeRow(ts.symbol, py.symbol));
    write_graph_db(repo, spec);
    // The failing rg serves as a probe: any scan that started it would make the command exit with
    // 1, so exit code 0 shows that none ran.
    auto r = run_tessary({"hub_refs", "render", "--repo", repo.string(), "--direction", "callees"},
                         with_path({source_dir() / "tests/fakes/failing_rg"}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string warning =
        "[WARN] hazard 動態層僅支援 Python 語義——目標 render 語言為 TypeScript；靜態 caller 聚合仍有效，動態 hazard "
        "覆蓋不成立（非「零危害」）";
    EXPECT_EQ(r.out, "[OK] callees of " + ts.symbol + ": 1 prod / 0 test refs（omitted 0，excluded 0，outside 0）\nprod:\n  lib (1)\ntest:\n" +
                         warning + "\n" + kFooter);
    // Now in the default callers direction, with --hazard asking for the scan and no caller in the
    // graph. Either would bring the full scan for a Python target, but the language check comes
    // first.
    auto j = run_tessary({"hub_refs", "render", "--repo", repo.string(), "--json", "--hazard"},
                         with_path({source_dir() / "tests/fakes/failing_rg"}));
    ASSERT_EQ(j.exit_code, 0) << j.err;
    auto p = ordered_json::parse(j.out);
    EXPECT_EQ(p["hazard_level"], "unsupported-js-ts");
    EXPECT_EQ(p["hazard_supported"], false);
    // The gate field carries the same warning as the text output, so a JSON reader also learns
    // that an empty scan does not mean zero hazards.
    EXPECT_EQ(p["hazard_gate"], warning);
}

}  // namespace
}  // namespace tessary::testing
