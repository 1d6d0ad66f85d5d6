// `tessary freshness` on tiny git repositories with a real scip-python slot.

#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "core/common.h"
#include "core/common_json.h"
#include "core/process.h"
#include "index/engine/engine_stamp.h"
#include "support/producer_killers.h"
#include "support/slot_fixture.h"
#include "support/test_util.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using common::Json;
using testing::read_text;
using testing::run_tessary;
using testing::TempDir;
using testing::write_text;

constexpr const char* kFresh = "[OK] fresh——serves current-tree\n";
// Printed after the verdict line, on standard output, and without any effect on the exit code.
constexpr const char* kHeadLine = "[WARN] head_drift：repo HEAD 已離開 index 生成點——head 不判死，圖事實仍有效\n";

// Builds the whole line of a stale verdict; `reasons` goes in as it stands, so a caller expecting
// several has to join them itself.
std::string stale(const std::string& serves, const std::string& reasons) {
    return "[WARN] stale——serves " + serves + "（reasons：" + reasons + "）\n";
}

struct Outcome {
    std::string out, err;
    int code;
};

// The path is passed on exactly as given, since the expected messages and the JSON `repo` field
// repeat it letter for letter.
Outcome freshness(const fs::path& repo, bool json = false) {
    std::vector<std::string> args{"freshness", "--repo", repo.string()};
    if (json) args.push_back("--json");
    auto r = run_tessary(args);
    return {r.out, r.err, r.exit_code};
}

// For runs that reach a verdict: standard error has to be empty, as even the [WARN] lines of a
// stale or drifted repository go to standard output. Tests of failures compare the fields
// themselves.
void expect(const Outcome& o, const std::string& out, int code) {
    EXPECT_EQ(o.out, out);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.code, code);
}

// One repository is carried through a chain of states. Each step changes one thing and undoes it
// before the next, so a step put in the middle has to leave the slot, the sources and the stamp as
// it found them.
TEST(FreshnessE2E, IdentityDecidesAndGraphLagTears) {
    TempDir repo;
    write_text(repo / "a.py", "def f():\n    return 1\n");
    write_text(repo / "pkg/b.py", "from a import f\n\nf()\n");
    testing::init_git_repo(repo.path());
    const fs::path slot = testing::produce_python_slot(repo.path());
    auto stamped = engine::stamp_meta_core(repo.path().string(), slot, {}, "scip-python", "auto",
                                           {.index_format = engine::kIndexFormat});
    ASSERT_TRUE(stamped) << stamped.error().message;
    // Without this field the stamp would be judged by file times, as in the legacy test below, and
    // the content checks that follow would be testing another path.
    ASSERT_TRUE(Json::parse(read_text(engine::meta_path(slot))).contains("source_identity"))
        << "the producer's documents should equal the governed sources";

    expect(freshness(repo.path()), kFresh, 0);

    auto js = freshness(repo.path(), true);
    EXPECT_EQ(js.code, 0);
    EXPECT_TRUE(js.out.starts_with("{\n \"repo\": ")) << js.out;
    EXPECT_TRUE(js.out.ends_with("}\n"));
    const Json j = Json::parse(js.out);
    std::vector<std::string> keys;
    // The keys are collected in the order they are iterated and compared as a vector, so their
    // order is checked as well as their names. The expected order is not alphabetical, so `Json`
    // has to keep the order of the text.
    for (const auto& [k, _] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"repo", "slot", "fresh", "stale_reasons", "head_drift", "faces",
                                              "indexed_source_identity", "current_source_identity", "identity_algo",
                                              "serves"}));
    EXPECT_EQ(j["repo"], repo.path().string());
    EXPECT_EQ(j["slot"], slot.string());
    EXPECT_EQ(j["fresh"], true);
    EXPECT_EQ(j["stale_reasons"], Json::array());
    EXPECT_EQ(j["faces"], Json::parse(R"(["python"])"));
    EXPECT_EQ(j["indexed_source_identity"], j["current_source_identity"]);
    EXPECT_EQ(j["identity_algo"], "sha256-v1");
    EXPECT_EQ(j["serves"], "current-tree");

    // An edit drifts the content; restoring the bytes makes it fresh again despite the new time.
    write_text(repo / "a.py", "def f():\n    return 42\n");
    expect(freshness(repo.path()), stale("committed-baseline", "content-drift"), 1);
    // The checkout writes the file again, so its time is later than the slot's while its bytes are
    // those that were indexed.
    testing::git(repo.path(), {"checkout", "--", "a.py"});
    expect(freshness(repo.path()), kFresh, 0);

    // graph.db older than the slot: the plane is torn even with equal content.
    const fs::path graph = repo / ".tessary" / "graph.db";
    // An empty file will do, because it is the time that is varied: 1000000000 falls in 2001,
    // before the slot was written, and 4000000000 in 2096, after it.
    write_text(graph, "");
    testing::set_mtime(graph, 1000000000);
    expect(freshness(repo.path()), stale("committed-baseline", "torn-plane"), 1);
    const Json torn = Json::parse(freshness(repo.path(), true).out);
    EXPECT_EQ(torn["fresh"], false);
    EXPECT_EQ(torn["stale_reasons"], Json::parse(R"(["torn-plane"])"));
    EXPECT_EQ(torn["serves"], "committed-baseline");
    testing::set_mtime(graph, 4000000000);
    expect(freshness(repo.path()), kFresh, 0);
    // A missing graph is not a torn one: with nothing to lag behind the slot, the verdict stays
    // fresh.
    fs::remove(graph);
    expect(freshness(repo.path()), kFresh, 0);

    // Under an equal identity a differing source-set fingerprint is a reason, not staleness.
    {
        // The untouched copy is kept so that the end of this block can put the stamp back for the
        // commit step below.
        Json meta = Json::parse(read_text(engine::meta_path(slot)));
        const Json kept = meta;
        meta["source_set_fingerprint"] = "0000000000000000";
        write_text(engine::meta_path(slot), meta.dump(2));
        // The plain output does not mention the drift at all; the reason shows only in the JSON,
        // where `fresh` stays true beside a list of reasons that is not empty. A reader of the
        // JSON therefore cannot take a filled `stale_reasons` to mean stale.
        expect(freshness(repo.path()), kFresh, 0);
        auto o = freshness(repo.path(), true);
        EXPECT_EQ(o.code, 0);
        const Json drift = Json::parse(o.out);
        EXPECT_EQ(drift["fresh"], true);
        EXPECT_EQ(drift["stale_reasons"], Json::parse(R"(["doc-set-drift"])"));
        EXPECT_EQ(drift["serves"], "current-tree");
        write_text(engine::meta_path(slot), kept.dump(2) + "\n");
    }

    // A commit of documents only moves HEAD; the slot still serves the tree.
    write_text(repo / "NOTES.md", "notes\n");
    testing::commit_all(repo.path(), "docs");
    expect(freshness(repo.path()), std::string(kFresh) + kHeadLine, 0);
    const Json moved = Json::parse(freshness(repo.path(), true).out);
    EXPECT_EQ(moved["head_drift"], true);
    EXPECT_EQ(moved["fresh"], true);
}

// With no identity in the stamp, the source's time is compared with the slot's. At 1600000000 the
// source is older than the slot at 1700000000 and the verdict is fresh; at 1800000000 it is newer
// and the verdict is stale. The word `legacy-signals` then stands both for what is served and for
// the reason.
TEST(FreshnessE2E, LegacyStampJudgedByTimes) {
    TempDir repo;
    write_text(repo / "a.py", "x = 1\n");
    testing::init_git_repo(repo.path());
    const fs::path slot = testing::default_slot(repo.path());
    testing::write_doc_index(slot, {"a.py"});
    // Of the current index format, but without the identity fields: times decide.
    write_text(engine::meta_path(slot), R"({"repo": ")" + repo.path().string() +
                                            R"(", "head": "", "selection": "auto", "index_format": )" +
                                            std::to_string(engine::kIndexFormat) + "}");
    // The times are set after all the files are written, as a later write would move them to the
    // present.
    testing::set_mtime(repo / "a.py", 1600000000);
    testing::set_mtime(slot, 1700000000);
    expect(freshness(repo.path()), "[OK] fresh——serves legacy-signals\n", 0);
    testing::set_mtime(repo / "a.py", 1800000000);
    expect(freshness(repo.path()), stale("legacy-signals", "legacy-signals"), 1);
    const Json j = Json::parse(freshness(repo.path(), true).out);
    // The identities are null rather than left out, so the JSON keeps these keys for a legacy
    // stamp too.
    EXPECT_EQ(j["indexed_source_identity"], nullptr);
    EXPECT_EQ(j["current_source_identity"], nullptr);
    EXPECT_EQ(j["faces"], Json::parse(R"(["python"])"));
}

// A stamp the reader refuses (nested past the JSON bound, or not JSON at all) is set aside with
// its warning on standard error, and the verdict is the one given without any stamp.
TEST(FreshnessE2E, RefusedStampIsReportedAndSetAside) {
    TempDir repo;
    write_text(repo / "a.py", "x = 1\n");
    testing::init_git_repo(repo.path());
    const fs::path slot = testing::default_slot(repo.path());
    testing::write_doc_index(slot, {"a.py"});
    // The source is dated before the slot, so that the verdict without a stamp is a fresh one with
    // exit code 0.
    testing::set_mtime(repo / "a.py", 1600000000);
    testing::set_mtime(slot, 1700000000);
    // Both forms are recorded before any stamp exists; the damaged stamps below have to reproduce
    // them exactly on standard output.
    const Outcome plain = freshness(repo.path());
    const Outcome plain_json = freshness(repo.path(), true);
    ASSERT_EQ(plain.err, "");
    ASSERT_EQ(plain.code, 0);

    const std::string damaged = "[WARN] index meta 損壞（[SRC] 缺 index 版本）：";
    // The first stamp is well-formed JSON with 100000 nested arrays, far beyond the bound of 512
    // in the message. The second is cut off after a key. Only the start of each reason is
    // compared, since the rest of the second one is the JSON library's own wording.
    const struct {
        const char* what;
        std::string stamp;
        std::string reason;  // the start of the warning's reason
    } cases[] = {
        {"nested too deep",
         R"({"head": "", "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}",
         "JSON nested deeper than 512 levels\n"},
        {"not JSON", R"({"head": )", "[json.exception.parse_error."},
    };
    for (const auto& c : cases) {
        write_text(engine::meta_path(slot), c.stamp);
        for (bool json : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (json ? " json" : ""));
            const Outcome o = freshness(repo.path(), json);
            EXPECT_EQ(o.out, (json ? plain_json : plain).out);
            EXPECT_TRUE(o.err.starts_with(damaged + c.reason)) << o.err;
            // A single newline means a single warning, however often the stamp is looked at during
            // the run.
            EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
            EXPECT_EQ(o.code, plain.code);
        }
    }
}

// Both failures exit with 2 and print nothing on standard output, even with --json, so a caller
// has to look at the exit code before it parses anything.
TEST(FreshnessE2E, NoJudgement) {
    TempDir repo;
    write_text(repo / "a.py", "x = 1\n");
    const std::string slot = testing::default_slot(repo.path()).string();
    // The last clause names Python files because a.py is the only source here; the table test
    // further down varies it.
    const std::string no_slot = "[FAIL] 找不到 index slot（" + slot + "）——先跑 tessary build --repo " +
                                repo.path().string() +
                                " 建立索引；若語料全數被 profile 排除，slot 缺席即合法收斂（空終態），無需重建、亦不得視為 fresh"
                                "；若 build 收斂為空（empty(left-out)：Python 檔（producer 無法索引）全數被略過），slot "
                                "缺席同為合法收斂，無需重建、亦不得視為 fresh\n";
    for (bool json : {false, true}) {
        auto o = freshness(repo.path(), json);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, no_slot);
        EXPECT_EQ(o.code, 2);
    }

    // The slot now exists, so the run gets past the missing-slot answer and stops at the profile,
    // where `exclude` is a number instead of a list.
    testing::write_doc_index(testing::default_slot(repo.path()), {"a.py"});
    write_text(repo / ".tessary.toml", "exclude = 5\n");
    auto o = freshness(repo.path(), true);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.err.starts_with("[FAIL] freshness 檢查失敗（")) << o.err;
    EXPECT_EQ(o.code, 2);
}

// Without a slot the answer always says what the profile may have done, and adds what a build may
// have left out, every file of it, for each leg whose files are all the profile leaves; a Rust
// file, which its leg never leaves out, or nothing governed at all, adds nothing.
TEST(FreshnessE2E, AMissingSlotSaysWhatEveryLegMayHaveLeftOut) {
    const std::string py = "Python 檔（producer 無法索引）";
    const std::string js_ts = "JavaScript/TypeScript 檔（檔名非 UTF-8 或 producer 無法索引）";
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> files;
        std::string left_out;  // what the added clause names; empty: no clause
    };
    // With both languages present the two phrases are joined by 與, Python first. The Rust file
    // silences the clause for the Python file beside it too, because a build of that repository
    // could not have ended empty by leaving files out.
    const std::vector<Case> cases{
        {"TypeScript alone", {{"web/a.ts", "export const a = 1;\n"}}, js_ts},
        {"JavaScript alone", {{"a.js", "exports.a = 1;\n"}}, js_ts},
        {"Python alone", {{"a.py", "x = 1\n"}}, py},
        {"Python and TypeScript", {{"a.py", "x = 1\n"}, {"b.ts", "export const b = 1;\n"}}, py + "與" + js_ts},
        {"Python beside Rust", {{"a.py", "x = 1\n"}, {"src/lib.rs", "pub fn f() {}\n"}}, ""},
        {"everything excluded", {{"gen/a.py", "x = 1\n"}, {".tessary.toml", "exclude = [\"gen/\"]\n"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir repo;
        for (const auto& [rel, text] : c.files) write_text(repo / rel, text);
        // The text stops short of the newline so that the clause can be appended; the newline is
        // added in the comparison.
        std::string want = "[FAIL] 找不到 index slot（" + testing::default_slot(repo.path()).string() +
                           "）——先跑 tessary build --repo " + repo.path().string() +
                           " 建立索引；若語料全數被 profile 排除，slot 缺席即合法收斂（空終態），無需重建、亦不得視為 fresh";
        if (!c.left_out.empty())
            want += "；若 build 收斂為空（empty(left-out)：" + c.left_out +
                    "全數被略過），slot 缺席同為合法收斂，無需重建、亦不得視為 fresh";
        const auto o = freshness(repo.path());
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, want + "\n");
        EXPECT_EQ(o.code, 2);
    }
}

// A Python repository whose one file scip-python cannot index: the build ends empty, and
// freshness says both what the profile and what the build may have done.
TEST(FreshnessE2E, APythonRepositoryABuildLeftEmptyHearsOfTheLeftOutFiles) {
    TempDir tmp;
    const fs::path repo = common::resolve(tmp.path()) / "r";
    write_text(repo / "pkg/lam.py", testing::lambda_killer());
    testing::init_git_repo(repo);
    // The first build that finds the file failing by itself fails; the second, finding it so
    // again, ends empty.
    const auto first = run_tessary({"build", "--repo", repo.string()}, testing::producers());
    ASSERT_EQ(first.exit_code, 2) << first.out << first.err;
    const auto b = run_tessary({"build", "--repo", repo.string()}, testing::producers());
    ASSERT_EQ(b.exit_code, 0) << b.out << b.err;
    // The empty build succeeds and still leaves no slot, which is why freshness below answers with
    // exit code 2 and not with a verdict.
    ASSERT_TRUE(b.out.starts_with("[OK] build: " + repo.string() + " [empty(left-out)]\n")) << b.out;
    const auto o = freshness(repo);
    EXPECT_EQ(o.err, "[FAIL] 找不到 index slot（" + testing::default_slot(repo).string() + "）——先跑 tessary build --repo " +
                         repo.string() +
                         " 建立索引；若語料全數被 profile 排除，slot 缺席即合法收斂（空終態），無需重建、亦不得視為 fresh"
                         "；若 build 收斂為空（empty(left-out)：Python 檔（producer 無法索引）全數被略過），slot "
                         "缺席同為合法收斂，無需重建、亦不得視為 fresh\n");
    EXPECT_EQ(o.code, 2);
}

TEST(FreshnessE2E, UnlistableDirectoryFailsTheJudgement) {
    TempDir repo;
    write_text(repo / "a.py", "x = 1\n");
    testing::write_doc_index(testing::default_slot(repo.path()), {"a.py"});
    fs::create_directories(repo / "locked");
    // Root reads every directory, so the judgement runs as an unprivileged user then. That user
    // reads the repository and runs a copy of the program as anyone may, whatever modes the
    // umask gave them.
    TempDir bin;
    std::string program = testing::tessary_bin().string();
    std::vector<std::string> args{"freshness", "--repo", repo.path().string()};
    if (::geteuid() == 0) {
        // Bits are only added, never taken away. Directories get the execute bit as well, since
        // without it their entries cannot be reached.
        const auto open_to_all = [](const fs::path& p) {
            const auto read = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
            const auto enter = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
            fs::permissions(p, fs::is_directory(p) ? read | enter : read, fs::perm_options::add);
        };
        open_to_all(repo.path());
        // This walk opens `locked` too, so it has to come before the line that closes it.
        for (const auto& e : fs::recursive_directory_iterator(repo.path())) open_to_all(e.path());
        open_to_all(bin.path());
        const fs::path copy = bin / "tessary";
        // The program is copied because the folders above the built one may not let another user
        // through, while the modes of `bin` are the test's to set.
        fs::copy_file(program, copy);
        fs::permissions(copy, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
        open_to_all(copy);
        // The options and the copy go in front, giving `setpriv --reuid=65534 ... <copy> freshness
        // --repo <repo>`. Clearing the groups matters as well, since the supplementary groups of
        // root would otherwise be kept.
        args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", copy.string()});
        program = "setpriv";
    }
    fs::permissions(repo / "locked", fs::perms::none);
    auto r = common::run_process(program, args);
    // Put back before anything is asserted, so that a failed check does not leave a directory the
    // cleanup cannot list.
    fs::permissions(repo / "locked", fs::perms::owner_all);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out, "");
    EXPECT_EQ(r->err, "[FAIL] freshness 檢查失敗（讀取 " + (repo / "locked").string() + " 失敗：Permission denied）\n");
    EXPECT_EQ(r->exit_code, 2);
}

TEST(FreshnessE2E, Arguments) {
    struct Case {
        std::vector<std::string> args;
        std::string out, err;
        int code;
    };
    const std::string usage =
        "usage: tessary freshness --repo <repo> [--json]\n"
        "  --repo REPO  repo root whose index slot is judged against its sources\n"
        "  --json       machine-readable verdict (indexed/current identity pair)\n";
    // Help wins whether or not --repo is given, and goes to standard output with exit code 0; the
    // mistakes go to standard error with 2. The path /x need not exist, because these runs end
    // while the arguments are being read.
    for (const auto& c : std::vector<Case>{
             {{"freshness"}, "", "[FAIL] the following arguments are required: --repo\n", 2},
             {{"freshness", "--json"}, "", "[FAIL] the following arguments are required: --repo\n", 2},
             {{"freshness", "--help"}, usage, "", 0},
             {{"freshness", "--repo", "/x", "-h"}, usage, "", 0},
             {{"freshness", "--repo", "/x", "extra"}, "", "[FAIL] unrecognized arguments: extra\n", 2},
         }) {
        auto r = run_tessary(c.args);
        EXPECT_EQ(r.out, c.out) << c.args.back();
        EXPECT_EQ(r.err, c.err) << c.args.back();
        EXPECT_EQ(r.exit_code, c.code) << c.args.back();
    }
}

}  // namespace
}  // namespace tessary
