// `tessary project`: a plan's overlay (from the overlay-tool double in tests/fakes/pyloom_overlay)
// joined onto a real index in the plan's projection slot, and the verdicts on the plan's claims.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/common.h"
#include "core/common_json.h"
#include "index/engine/engine.h"
#include "support/scip_fixtures.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using common::Json;

// Runs `tessary project` as a child process against temporary repositories and checks its exit
// code, output and the slot folder it leaves behind. A test lays out a repository with an index
// and a Plan folder holding the overlay and report that the overlay-tool double hands over, then
// calls project(), which builds a closed environment and waits for the run to end. Tests steer the
// double through files in the plan's fixture folder, so that folder is state shared by every run
// on plans beside it. The first test uses real producer output; the others use small hand-made
// indexes.
fs::path overlay_double_dir() { return source_dir() / "tests" / "fakes" / "pyloom_overlay"; }

// Takes the first folder on the test's own PATH that holds an executable of that name, so node and
// git stay reachable once env() has replaced PATH. Falls back to /usr/bin when there is no match.
std::string dir_of(const std::string& program) {
    // getenv gives null when PATH is unset, and a string cannot be made from null, hence the empty
    // text in its place.
    for (const auto& d : common::split_search_path(std::getenv("PATH") ? std::getenv("PATH") : ""))
        if (!d.empty() && ::access((d / program).c_str(), X_OK) == 0) return d.string();
    return "/usr/bin";
}

// PATH: the overlay double (unless left out), the Python producer, node and git, the system.
common::ProcessOptions env(const fs::path& home, bool with_overlay = true) {
    // The double's folder goes first so that it wins over a tool of the same name further on. The
    // colon belongs to the folder: left in without it, it would make an empty PATH entry, which
    // means the current directory.
    std::string path = with_overlay ? overlay_double_dir().string() + ":" : "";
    path += std::string(TESSARY_PLATFORM_DIR) + ":" + (source_dir() / "node_modules/.bin").string() + ":" +
            dir_of("node") + ":" + dir_of("git") + ":/usr/bin:/bin";
    common::ProcessOptions o;
    o.env_set = {{"PATH", path}, {"HOME", home.string()}};
    // Values set in the shell that runs the tests would otherwise be inherited by the child and
    // change what it finds.
    o.env_unset = {"TESSARY_NODE_BIN_DIR", "TESSARY_IDENTITY_CACHE"};
    return o;
}

// A plan beside its planned sources and the double's fixture folder.
struct Plan {
    // Declared before file and filled in the same order; both are taken from the constructor's
    // arguments. Two plans made in one folder share its sources and its fixture folder.
    fs::path dir;
    fs::path file;
    fs::path fixture() const { return dir / "overlay-fixture"; }
    // Building a Plan writes to disk at once: the plan file, an empty sources/ and the fixture
    // folder. A case that needs one of these absent has to write its plan by hand.
    Plan(const fs::path& d, const std::string& name) : dir(d), file(d / name) {
        write_text(file, "# read by the overlay tool only\n");
        fs::create_directories(dir / "sources");
        fs::create_directories(fixture());
    }
    // Replaces the report for the next run, so one plan can be run again with another answer from
    // the tool. It is const because only the disk changes.
    void report(const std::string& toml) const { write_text(fixture() / "overlay-report.toml", toml); }
    void overlay(const scip::Index& index) const { write_index(fixture() / "overlay.scip", index); }
};

// Blocks until the child has ended. With with_overlay false the double's folder is left off PATH,
// which is how the missing-tool case is made.
common::ProcessResult project(const fs::path& home, const std::string& repo, const fs::path& plan, bool json = false,
                              bool with_overlay = true) {
    std::vector<std::string> args{"project", "--repo", repo, "--plan", plan.string()};
    if (json) args.push_back("--json");
    return run_tessary(args, env(home, with_overlay));
}

const char* kUtil =
    "def helper(x):\n"
    "    return x + 1\n"
    "\n"
    "\n"
    "def audit(x):\n"
    "    return x\n"
    "\n"
    "\n"
    "class Greeter:\n"
    "    def greet(self, name):\n"
    "        return helper(len(name))\n";
const char* kApp =
    "from pkg.util import Greeter, helper\n"
    "\n"
    "\n"
    "def main():\n"
    "    return Greeter().greet(\"a\") + helper(2)\n";
const char* kFeature =
    "from pkg.util import Greeter, helper\n"
    "\n"
    "\n"
    "def checkout(cart):\n"
    "    total = helper(len(cart))\n"
    "    return Greeter().greet(\"x\") + total\n"
    "\n"
    "\n"
    "def refund(cart):\n"
    "    return helper(0) + checkout(cart)\n";

// Holds odd entries on purpose: a file listed twice and a number among the files must not change
// the counts, and a touched entry without a module yields no output. The claim on helper in
// pkg.feature is MISSING because that module only imports helper; a symbol is looked up by module
// and name together. The revision differs from the repository's, which brings out the warning.
const char* kReport = R"(graph_rev = "0000000"
project = "shopcore"
version = "1.0.0"
minted_edges = 3
overlay_files = ["pkg/feature.py", "pkg/feature.py", 7]

[[touched]]
module = "pkg.util"
name = "helper"

[[touched]]
module = "pkg.util"
name = "vanished"

[[touched]]
name = "no module: dropped"

[[symbols]]
module = "pkg.feature"
name = "checkout"

[[symbols]]
module = "pkg.feature"
name = "ghost"

[[claims]]
to_module = "pkg.util"
to_name = "helper"

[[claims]]
to_module = "pkg.util"
to_name = "audit"
note = "checkout should audit"

[[claims]]
to_module = "pkg.feature"
to_name = "helper"

[[claims]]
to_module = "pkg.util"
to_name = "Greeter.greet"
)";

// A real repository indexed by `tessary build`, and a planned module whose overlay is the real
// producer's index of the planned file, taken from an index of the repository with the plan's
// sources laid in: the overlay's symbols join the real ones exactly as a plan's would.
TEST(ProjectE2E, PlannedModuleOnARealIndexComesOutWiredHoleAndMissing) {
    TempDir home, tmp;
    const fs::path repo = tmp / "shop";
    // The name and version become part of each symbol the producer writes, so they must equal
    // project and version in kReport or the join is refused.
    write_text(repo / "pyproject.toml", "[project]\nname = \"shopcore\"\nversion = \"1.0.0\"\n");
    write_text(repo / "pkg/__init__.py", "");
    write_text(repo / "pkg/util.py", kUtil);
    write_text(repo / "app.py", kApp);
    init_git_repo(repo);
    auto built = run_tessary({"build", "--repo", repo.string()}, env(home.path()));
    ASSERT_EQ(built.exit_code, 0) << built.err;

    Plan plan(tmp / "plans", "checkout.toml");
    write_text(plan.dir / "sources/pkg/feature.py", kFeature);
    write_text(plan.dir / "sources/README.md", "not checked\n");
    {
        // The planned file is indexed in a copy, so the real repository and its index never
        // contain it. The copied pyproject.toml gives both indexes the same symbol prefix.
        const fs::path work = tmp / "overlay-work";
        for (const auto* rel : {"pyproject.toml", "pkg/__init__.py", "pkg/util.py", "app.py"})
            write_text(work / rel, read_text(repo / rel));
        write_text(work / "pkg/feature.py", kFeature);
        common::ProcessOptions o = env(home.path());
        auto r = common::run_process((fs::path(TESSARY_PLATFORM_DIR) / "pyloom-index").string(),
                                     {"--repo", work.string(), "--out", (tmp / "work.scip").string()}, o);
        ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error());
        auto whole = engine::load_index(tmp / "work.scip");
        ASSERT_TRUE(whole) << whole.error();
        scip::Index overlay;
        // Only the planned file's document goes into the overlay; the real files' sites come from
        // the real index. The size check that follows stops the test if the path no longer
        // matches.
        for (const auto& d : whole->index().documents())
            if (d.relative_path() == "pkg/feature.py") *overlay.add_documents() = d;
        ASSERT_EQ(overlay.documents_size(), 1);
        plan.overlay(overlay);
    }
    plan.report(kReport);
    write_text(repo / ".tessary/projections/checkout/stale.txt", "from an earlier run\n");

    // rev-parse ends its output with a newline, which has to go before the hash is placed inside
    // the expected warning.
    const std::string head = std::string(common::trim(git(repo, {"rev-parse", "HEAD"})));
    auto r = project(home.path(), repo.string(), plan.file);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string slot = (repo / ".tessary/projections/checkout").string();
    EXPECT_EQ(r.out,
              "[projected] graft surface（假想邊 3 條——宣告，非證據）：\n"
              "[projected] helper: real 3 sites → projected 6 sites（+3 投影）\n"
              "  + pkg/feature.py:1 ← item-level\n"
              "  + pkg/feature.py:5 ← `pkg.feature`/checkout().\n"
              "  + pkg/feature.py:10 ← `pkg.feature`/refund().\n"
              "[projected][MISSING] pkg.util/vanished — 不在投影 index（touched 目標無 DEF）\n"
              "[projected] 新符號反向鏈（planned symbols 的投影 callers）：\n"
              "[projected] checkout: 1 callers（1 sites）\n"
              "[projected][MISSING] pkg.feature/ghost — 投影 index 無 DEF\n"
              "[projected] 整合宣稱判定：\n"
              "[projected][WIRED] helper — 已接線（3 個計畫檔 site）\n"
              "[projected][HOLE] audit — 有 DEF 但計畫檔零呼叫邊（整合宣稱未接線）（note: checkout should audit）\n"
              "[projected][MISSING] helper — 不在投影 index（宣稱的符號不存在）\n"
              "[projected][WIRED] Greeter.greet — 已接線（1 個計畫檔 site）\n"
              "[WARN] graph rev 不一致：plan 宣告 0000000，index stamped " + head + "——投影基準可能漂移\n"
              "slot: " + slot + "\n（重跑同 plan 冪等重建；舊 projections 請手動清除）\n");
    EXPECT_FALSE(fs::exists(slot + "/stale.txt")) << "the slot is rebuilt from nothing";
    for (const auto* name : {"overlay.scip", "overlay-report.toml", "index.scip"}) EXPECT_TRUE(fs::exists(slot + "/" + name));
    // Comparing the whole log also shows that the tool was called exactly once, with the plan and
    // its sources given as canonical paths.
    EXPECT_EQ(read_text(plan.fixture() / "calls.log"),
              "--plan " + fs::canonical(plan.file).string() + " --sources " + (fs::canonical(plan.dir) / "sources").string() +
                  " --out " + slot + "/overlay.scip --report " + slot + "/overlay-report.toml\n");

    // The same plan again, as JSON: the revision warning is not part of it.
    r = project(home.path(), repo.string(), plan.file, true);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Both sides are parsed, so key order and spacing do not count. A claim without a note carries
    // null when MISSING but has no note key when WIRED.
    EXPECT_EQ(Json::parse(r.out), Json::parse(R"({
        "projected": true, "hypothetical_edges": 3,
        "graft": [{"symbol": "helper", "real_sites": 3, "projected_sites": 6, "projected_only": 3},
                  {"symbol": "vanished", "module": "pkg.util", "verdict": "MISSING"}],
        "reverse": [{"symbol": "checkout", "callers": 1, "sites": 1},
                    {"symbol": "ghost", "module": "pkg.feature", "verdict": "MISSING"}],
        "claims": [{"claim": "helper", "verdict": "WIRED", "sites": 3},
                   {"claim": "audit", "verdict": "HOLE", "note": "checkout should audit"},
                   {"claim": "helper", "verdict": "MISSING", "note": null},
                   {"claim": "Greeter.greet", "verdict": "WIRED", "sites": 1}],
        "graph_rev": "0000000", "slot": ")" + slot + R"("})"));
    EXPECT_TRUE(r.out.ends_with("}\n"));

    // A plan made against another project identity would join nothing: refused.
    std::string other = kReport;
    // 8 is the length of "shopcore", whose only occurrence in the report is the project line; the
    // version stays equal, so the name alone causes the refusal.
    other.replace(other.find("shopcore"), 8, "othershop");
    plan.report(other);
    r = project(home.path(), repo.string(), plan.file);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err,
              "[FAIL] project: plan [meta] project/version 與真實 index 前綴不符：plan=\"othershop 1.0.0\"、index=\"pyrefly "
              "python shopcore 1.0.0\"——project/version 必須等於目標 repo 的 pyproject identity（symbol ID 是 join "
              "鍵，不符則投影邊全部靜默不歸因）\n\n");
    EXPECT_EQ(r.out, "");
}

// Hand-made indexes in the producer's symbol form, for the runs that never get to the verdicts
// or that need many runs.
const std::string kSym = "pyrefly python shop 1.0 ";

// Needs neither git nor a build, as the index is written straight into place. repo is initialised
// from tmp, so tmp must stay declared before it.
struct SmallRepo {
    TempDir home, tmp;
    fs::path repo = tmp / "repo";
    SmallRepo() {
        write_index(repo / ".tessary/scip/index.scip",
                    make_index({{"pkg/util.py", {def_occ(kSym + "`pkg.util`/helper().", 0, 2)}},
                                {"app.py", {def_occ(kSym + "`app`/main().", 3, 5), ref_occ(kSym + "`pkg.util`/helper().", 4)}}}));
    }
    // project and version must match the "shop 1.0" in kSym. The single reference to helper from
    // pkg/new.py is what makes the claim WIRED with 1 site. Plans of different names still share
    // one folder and one fixture.
    Plan plan(const std::string& name = "p1.toml") const {
        Plan p(tmp / "plans", name);
        p.overlay(make_index({{"pkg/new.py",
                               {def_occ(kSym + "`pkg.new`/go().", 0, 3), ref_occ(kSym + "`pkg.util`/helper().", 1)}}}));
        p.report("project = \"shop\"\nversion = \"1.0\"\noverlay_files = [\"pkg/new.py\"]\n"
                 "[[claims]]\nto_module = \"pkg.util\"\nto_name = \"helper\"\n");
        return p;
    }
};

TEST(ProjectE2E, PlanChecksAndOverlayToolFailures) {
    SmallRepo s;
    const Plan good = s.plan();
    const fs::path slot = s.repo / ".tessary/projections/p1";

    struct Case {
        std::string name;
        // Called just before its own run, not when the table is built, because the later cases
        // change the same fixture in turn.
        std::function<fs::path()> setup;  // returns the plan to run
        int code;
        std::string err;  // exact, or a prefix when it ends in "…"
        bool slot_touched;
    };
    // Only the last extension is taken off the name, so the stem is "my-plan.v2" and still has a
    // dot.
    auto dotted = [&] {
        Plan p(s.tmp / "dotted", "my-plan.v2.toml");
        return p.file;
    };
    // Written without Plan, whose constructor would create the sources folder.
    auto no_sources = [&] {
        write_text(s.tmp / "bare/q.toml", "");
        return s.tmp / "bare/q.toml";
    };
    // Five script files exceed the three names the message may list, and one of them lies deep in
    // the tree to show how it is named.
    auto five_ts = [&] {
        Plan p(s.tmp / "ts", "q.toml");
        write_text(p.dir / "sources/a.py", "");
        for (const auto* f : {"x/y/z/deep.tsx", "b.ts", "c.js", "d.mjs", "e.cjs"}) write_text(p.dir / "sources" / f, "");
        return p.file;
    };
    // The order matters: each of the last two setups first removes the file by which the one
    // before it made the tool misbehave. Refused plans and a failing tool exit with 2, while
    // unusable output from the tool exits with 1.
    const std::vector<Case> cases{
        {"missing plan", [&] { return s.tmp / "nope.toml"; }, 2, "[FAIL] project: plan " + (s.tmp / "nope.toml").string() + " 無效：No such file or directory\n", false},
        {"stem with a dot", dotted, 2,
         "[FAIL] project: plan 檔名 stem 非法：my-plan.v2（僅 A-Za-z0-9_-，作為 projection slot 目錄名）\n", false},
        {"no sources", no_sources, 2,
         "[FAIL] project: planned sources 目錄不存在：" + (s.tmp / "bare/sources").string() + "（plan 同層 sources/ 放假想 .py）\n",
         false},
        {"JS/TS sources", five_ts, 2, "[FAIL] project: project overlay 目前僅支援 Python/pyrefly 符號鑄造——planned sources 含 JS/TS 檔（…", false},
        {"overlay tool fails",
         [&] {
             write_text(good.fixture() / "fail", "boom\n");
             return good.file;
         },
         2, "[FAIL] project: pyloom-overlay 失敗（exit status: 3）：\nboom\n\n", true},
        {"overlay tool writes garbage",
         [&] {
             fs::remove(good.fixture() / "fail");
             write_text(good.fixture() / "garbage", "[[[ not toml");
             return good.file;
         },
         1, "[FAIL] project: overlay report parse 失敗：…", true},
        {"overlay that does not decode",
         [&] {
             fs::remove(good.fixture() / "garbage");
             // The good overlay is moved aside, not deleted, because the missing-tool run further
             // down puts it back.
             fs::rename(good.fixture() / "overlay.scip", s.tmp / "kept.scip");
             write_text(good.fixture() / "overlay.scip", std::string("\xff\xff\xff\xff", 4));
             return good.file;
         },
         1, "[FAIL] project: 索引解析失敗（損壞/截斷？）：…", true},
    };
    for (const auto& c : cases) {
        // Cleared before each run so that a slot found afterwards was made by this case and not an
        // earlier one.
        fs::remove_all(slot);
        const fs::path plan = c.setup();
        auto r = project(s.home.path(), s.repo.string(), plan);
        EXPECT_EQ(r.exit_code, c.code) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        // The ellipsis takes three bytes in UTF-8, so three are cut off to get the prefix.
        if (c.err.ends_with("…"))
            EXPECT_TRUE(r.err.starts_with(c.err.substr(0, c.err.size() - 3))) << c.name << ": " << r.err;
        else
            EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(fs::exists(slot), c.slot_touched) << c.name;
    }
    // At most three names, and a file deep down is named by its name alone.
    auto r = project(s.home.path(), s.repo.string(), five_ts());
    int named = 0;
    // Counts how many of the five names appear, without fixing which, since directory listing
    // order is unspecified.
    for (const auto* f : {"deep.tsx", "b.ts", "c.js", "d.mjs", "e.cjs"}) named += r.err.find(f) != std::string::npos;
    EXPECT_EQ(named, 3) << r.err;
    EXPECT_EQ(r.err.find("x/y"), std::string::npos) << r.err;
    {
        // With a single script file the message is fully determined, and it shows that a .py file
        // and one without an extension are not listed.
        Plan deep(s.tmp / "deep", "q.toml");
        write_text(deep.dir / "sources/README", "");
        write_text(deep.dir / "sources/ok.py", "");
        write_text(deep.dir / "sources/x/y/z/deep.tsx", "");
        r = project(s.home.path(), s.repo.string(), deep.file);
        EXPECT_NE(r.err.find("planned sources 含 JS/TS 檔（deep.tsx）；"), std::string::npos) << r.err;
    }

    // A missing overlay tool is reported after the old slot was cleared and made again, empty.
    fs::rename(s.tmp / "kept.scip", good.fixture() / "overlay.scip");
    write_text(slot / "old", "x");
    r = project(s.home.path(), s.repo.string(), good.file, false, false);
    EXPECT_EQ(r.exit_code, 2);
    // Only the start is compared, as the places tried depend on the machine.
    EXPECT_TRUE(r.err.starts_with("[FAIL] project: pyloom-overlay 找不到（已試：")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n\n")) << r.err;
    EXPECT_TRUE(fs::is_directory(slot));
    EXPECT_TRUE(fs::is_empty(slot));

    // No real index: refused before anything else, naming the resolved index and the repo as given.
    fs::remove(s.repo / ".tessary/scip/index.scip");
    // The plan does not exist either, so getting the index message shows that the index is checked
    // first.
    r = project(s.home.path(), s.repo.string(), s.tmp / "nope.toml");
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "[FAIL] project: 真實 index 不存在（" + (s.repo / ".tessary/scip/index.scip").string() +
                         "）——先跑 tessary build --repo " + s.repo.string() + "\n\n");

    // With both options absent the message names --repo alone.
    for (const auto& [args, err] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"project"}, "[FAIL] the following arguments are required: --repo\n"},
             {{"project", "--plan", "x"}, "[FAIL] the following arguments are required: --repo\n"},
             {{"project", "--repo", "x"}, "[FAIL] the following arguments are required: --plan\n"},
         }) {
        r = run_tessary(args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_TRUE(r.err.starts_with(err)) << r.err;
    }
}

// Two runs of one plan never share its slot: while one holds it, the other fails at once (exit 1)
// and the first finishes with a sound projection. A different plan is not held up.
TEST(ProjectE2E, ConcurrentRunsOfOnePlan) {
    SmallRepo s;
    const Plan plan = s.plan();
    // Lies beside p1 and shares its fixture folder, the hold file included, so it is run only
    // after the hold is gone.
    const Plan other = s.plan("p2.toml");
    // The first run stays inside its slot until the second has been answered, however long that takes.
    const fs::path hold = plan.fixture() / "hold";
    // Must exist before the thread starts, or the first run could finish before the second is
    // tried.
    write_text(hold, "");
    // Written by the thread, so it may be read only after join().
    common::ProcessResult first;
    std::thread t([&] { first = project(s.home.path(), s.repo.string(), plan.file); });
    // The double's log appears once the first run has got to the tool, and by then that run holds
    // its slot.
    const fs::path calls = plan.fixture() / "calls.log";
    const bool reached = wait_until([&] { return fs::exists(calls); }, std::chrono::seconds(10));
    // A failed ASSERT leaves the function, and destroying a thread not yet joined ends the whole
    // program. The hold goes first, since join() would otherwise wait on a run that is still held.
    if (!reached) {
        fs::remove(hold);
        t.join();
    }
    ASSERT_TRUE(reached) << "the first run never reached the overlay tool";
    const auto t0 = std::chrono::steady_clock::now();
    auto second = project(s.home.path(), s.repo.string(), plan.file);
    // Taken before the hold is removed: with no index.scip in the slot yet, the first run cannot
    // have finished when the second was answered.
    const bool first_still_running = !fs::exists(s.repo / ".tessary/projections/p1/index.scip");
    fs::remove(hold);
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.err, "[FAIL] project: projection slot " + (s.repo / ".tessary/projections/p1").string() +
                              " 正被另一個 project 執行佔用——同一 plan 不可並行投影，待其結束後重跑\n");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, scaled(std::chrono::seconds(3))) << "a held slot is not waited for";
    EXPECT_TRUE(first_still_running);
    t.join();
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_NE(first.out.find("[projected][WIRED] helper — 已接線（1 個計畫檔 site）\n"), std::string::npos) << first.out;
    // The first newline being the last character means the log has exactly one line, hence one
    // call.
    EXPECT_EQ(read_text(calls).size(), read_text(calls).find('\n') + 1) << "only the first run reached the tool";

    // Once released, the slot is free again; another plan's slot never was held.
    EXPECT_EQ(project(s.home.path(), s.repo.string(), plan.file).exit_code, 0);
    EXPECT_EQ(project(s.home.path(), s.repo.string(), other.file).exit_code, 0);
}

}  // namespace
}  // namespace tessary::testing
