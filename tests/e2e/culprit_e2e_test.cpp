// A producer that fails on a committed file costs that file, never the build: `tessary build` with
// the real scip-typescript and scip-python (through platform/pyloom-index) finds the file by
// running the producer again over parts of its corpus, leaves it out with one warning, and indexes
// the rest of the leg and the other legs; and nothing the producer indexes is left out before it
// runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/process.h"
#include "index/engine/engine.h"
#include "index/engine/engine_stamp.h"
#include "support/built_repo.h"
#include "support/case_name.h"
#include "support/producer_killers.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

const std::string kSlotRel = ".tessary/scip/index.scip";

void write_ordinary_sources(const fs::path& repo) {
    write_text(repo / "pkg/__init__.py", "");
    write_text(repo / "pkg/util.py", "def helper(x):\n    return x + 1\n");
    write_text(repo / "app.py", "from pkg.util import helper\n\n\ndef main():\n    return helper(2)\n");
    write_text(repo / "web/math.ts", "export function add(a: number, b: number): number {\n  return a + b;\n}\n");
    write_text(repo / "web/main.ts", "import { add } from './math.js';\nexport function total() {\n  return add(1, 2);\n}\n");
    write_text(repo / "web/legacy.js", "function hello() {\n  return 1;\n}\nmodule.exports = { hello };\n");
}

const std::vector<std::string> kOrdinaryDocs = {"app.py",      "pkg/__init__.py", "pkg/util.py",
                                                "web/legacy.js", "web/main.ts",   "web/math.ts"};

std::vector<std::string> doc_paths(const fs::path& repo) {
    std::vector<std::string> out;
    auto loaded = engine::load_index(repo / kSlotRel);
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error());
    if (loaded)
        for (const auto& d : loaded->index().documents()) out.push_back(d.relative_path());
    std::sort(out.begin(), out.end());
    return out;
}

// What an attempt staged that is left in the scip directory (nothing once a build has ended).
std::vector<std::string> staging_names(const fs::path& repo) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(repo / ".tessary/scip", ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(".stage-") || name.starts_with(".part-") || name.starts_with(".publish-")) out.push_back(name);
    }
    return out;
}

void make_executable(const fs::path& path, const std::string& script) {
    write_text(path, script);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The note's "找尋重跑 {} 次、{} 秒" as said, for the log.
std::string search_cost(const std::string& out) {
    const auto at = out.find("找尋重跑 ");
    if (at == std::string::npos) return "?";
    return out.substr(at, out.find('\n', at) - at);
}

struct KillingFile {
    const char* what;
    std::string path, text, leg;
};

void PrintTo(const KillingFile& c, std::ostream* os) { *os << c.what; }

// Each killing file beside ordinary files of both languages: the build succeeds, both legs are
// indexed, one warning names the file, the stamp records it as left out and counts the slot as
// fresh, and a commit that changes no source keeps it so. One case a test, each a build of its own.
class KillingFileE2E : public ::testing::TestWithParam<KillingFile> {};

std::vector<KillingFile> killing_files() {
    return {{"a TypeScript JSDoc type nested 1,500 deep", "web/jd.ts", jsdoc_killer(), "typescript"},
            {"the same in JavaScript", "web/jd.js", jsdoc_killer(), "typescript"},
            {"2,000 nested functions", "web/deep.ts", nested_functions_killer(), "typescript"},
            {"Python lambdas nested 2,000 deep", "pkg/lam.py", lambda_killer(), "python"}};
}

std::string case_name(const ::testing::TestParamInfo<KillingFile>& info) {
    static const char* const names[] = {"JsDocTypeInTs", "JsDocTypeInJs", "NestedFunctions", "NestedLambdas"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(CulpritE2E, KillingFileE2E, ::testing::ValuesIn(killing_files()), case_name);

TEST_P(KillingFileE2E, IsLeftOutAndTheRestIndexed) {
    const KillingFile& c = GetParam();
    {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path repo = common::resolve(tmp.path()) / "r";
        write_ordinary_sources(repo);
        write_text(repo / c.path, c.text);
        write_text(repo / ".gitignore", ".tessary/\n");
        init_git_repo(repo);
        const auto r = run_tessary({"build", "--repo", repo.string()}, producers());
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        std::cout << "[ culprit ] " << c.what << ": " << search_cost(r.out) << "\n";
        EXPECT_NE(r.out.find(" [mixed(python+typescript)]\n"), std::string::npos) << r.out;
        EXPECT_EQ(count_of(r.out + r.err, "[WARN]"), 1u) << r.out << r.err;
        EXPECT_NE(r.out.find("  note: [WARN] " + c.leg + " 腿略過 1 個 producer 無法索引的檔案（producer 含它即失敗、略過它即通過——未入索引，例：" +
                             c.path + "；找尋重跑 "),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(doc_paths(repo), kOrdinaryDocs);
        const auto files = node_files(repo);
        for (const std::string file : {"pkg/util.py", "app.py", "web/math.ts", "web/main.ts", "web/legacy.js"})
            EXPECT_TRUE(files.contains(file)) << file;
        EXPECT_FALSE(files.contains(c.path));
        auto stamp = nlohmann::ordered_json::parse(read_text(repo / (kSlotRel + ".meta.json")));
        EXPECT_EQ(stamp.value("left_out", nlohmann::ordered_json()), nlohmann::ordered_json::array({c.path})) << stamp.dump();
        EXPECT_TRUE(stamp.contains("source_identity")) << stamp.dump();
        auto fresh = run_tessary({"freshness", "--repo", repo.string()}, producers());
        EXPECT_EQ(fresh.exit_code, 0) << fresh.out << fresh.err;
        EXPECT_TRUE(fresh.out.starts_with("[OK] fresh——serves current-tree")) << fresh.out << fresh.err;

        // A commit of no source moves HEAD: refresh re-stamps without a producer, and the file
        // stays left out on record.
        write_text(repo / "NOTES.md", "notes\n");
        commit_all(repo, "notes");
        const auto refreshed = run_tessary({"refresh", "--repo", repo.string()}, producers());
        EXPECT_EQ(refreshed.exit_code, 0) << refreshed.out << refreshed.err;
        EXPECT_NE(refreshed.err.find("[OK] refresh：索引新鮮，meta head 已同步"), std::string::npos) << refreshed.err;
        stamp = nlohmann::ordered_json::parse(read_text(repo / (kSlotRel + ".meta.json")));
        EXPECT_EQ(stamp.value("left_out", nlohmann::ordered_json()), nlohmann::ordered_json::array({c.path})) << stamp.dump();
        EXPECT_TRUE(stamp.contains("source_identity")) << stamp.dump();
        fresh = run_tessary({"freshness", "--repo", repo.string()}, producers());
        EXPECT_EQ(fresh.exit_code, 0) << fresh.out << fresh.err;
    }
}

// A leg whose every file the producer fails on alone, while it indexes a file of the build's own,
// contributes nothing once a second build finds them failing still: its files are left out with the
// leg's one warning and the other leg is indexed; with no other leg the build ends empty, saying
// that files were left out.
TEST(CulpritE2E, ALegWhoseEveryFileFailsAloneIsLeftOutWhenTheProducerWorks) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        std::string face;                // the label of the build's first line
        std::vector<std::string> docs;   // of the published index; none when the build ends empty
        std::string leg, left_out;       // the warning's leg and file
        std::string empty_note;          // the last note of a build that ends empty
    };
    const std::string empty_tail = "、無其他 governed 語料——收斂為空（index 與 graph 已移除）";
    const std::vector<Case> cases = {
        {"the only TypeScript file is a JSDoc type nested 1,500 deep",
         {{"app.py", "def main():\n    return 1\n"}, {"web/jd.ts", jsdoc_killer()}},
         "python-face", {"app.py"}, "typescript", "web/jd.ts", ""},
        {"the only Python file holds lambdas nested 2,000 deep",
         {{"pkg/lam.py", lambda_killer()}, {"web/math.ts", "export function add(a: number, b: number): number {\n  return a + b;\n}\n"}},
         "typescript-face", {"web/math.ts"}, "python", "pkg/lam.py", ""},
        {"the only file is a JSDoc type nested 1,500 deep",
         {{"web/jd.ts", jsdoc_killer()}},
         "empty(left-out)", {}, "typescript", "web/jd.ts",
         "JavaScript/TypeScript 檔全數被略過（1 檔：檔名非 UTF-8 或 producer 無法索引）" + empty_tail},
        {"the only file holds lambdas nested 2,000 deep",
         {{"pkg/lam.py", lambda_killer()}},
         "empty(left-out)", {}, "python", "pkg/lam.py", "Python 檔全數被略過（1 檔：producer 無法索引）" + empty_tail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path repo = common::resolve(tmp.path()) / "r";
        for (const auto& [rel, text] : c.files) write_text(repo / rel, text);
        write_text(repo / ".gitignore", ".tessary/\n");
        init_git_repo(repo);
        // One build's word does not take a leg's every file: the first build fails, publishing
        // nothing, and remembers the file; the next one tries it by itself and leaves it out.
        const auto once = run_tessary({"build", "--repo", repo.string()}, producers());
        EXPECT_EQ(once.exit_code, 2) << once.out << once.err;
        EXPECT_NE(once.err.find("此腿全部 1 個檔案單獨執行 producer 皆失敗（例：" + c.left_out +
                                "），其中 1 個非前次 build 所略過——略過它們此腿即無檔可索引：本次 build 失敗、slot 保留原樣"),
                  std::string::npos)
            << once.err;
        EXPECT_FALSE(fs::exists(repo / kSlotRel));
        EXPECT_EQ(staging_names(repo), std::vector<std::string>{});
        const auto r = run_tessary({"build", "--repo", repo.string()}, producers());
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        std::cout << "[ culprit ] " << c.what << ": " << search_cost(r.out) << "\n";
        EXPECT_TRUE(r.out.starts_with("[OK] build: " + repo.string() + " [" + c.face + "]\n")) << r.out;
        EXPECT_EQ(count_of(r.out + r.err, "[WARN]"), 1u) << r.out << r.err;
        EXPECT_NE(r.out.find("  note: [WARN] " + c.leg + " 腿略過 1 個 producer 無法索引的檔案（前次 build 已找出、內容未變，producer "
                             "仍在它上失敗——未入索引，例：" + c.left_out + "；找尋重跑 "),
                  std::string::npos)
            << r.out;
        // Nothing of the probe's reaches the repository or its index.
        EXPECT_EQ(r.out.find("probe"), std::string::npos) << r.out;
        EXPECT_EQ(staging_names(repo), std::vector<std::string>{});
        if (c.docs.empty()) {
            EXPECT_TRUE(r.out.ends_with("  note: " + c.empty_note + "\n")) << r.out;
            EXPECT_EQ(r.out.find("profile"), std::string::npos) << r.out;
            EXPECT_FALSE(fs::exists(repo / kSlotRel));
            EXPECT_FALSE(fs::exists(repo / ".tessary/graph.db"));
            continue;
        }
        EXPECT_EQ(doc_paths(repo), c.docs);
        const auto files = node_files(repo);
        EXPECT_TRUE(files.contains(c.docs.front())) << c.docs.front();
        EXPECT_FALSE(files.contains(c.left_out));
        const auto stamp = nlohmann::ordered_json::parse(read_text(repo / (kSlotRel + ".meta.json")));
        EXPECT_EQ(stamp.value("left_out", nlohmann::ordered_json()), nlohmann::ordered_json::array({c.left_out}))
            << stamp.dump();
        EXPECT_TRUE(stamp.contains("source_identity")) << stamp.dump();
        auto fresh = run_tessary({"freshness", "--repo", repo.string()}, producers());
        EXPECT_EQ(fresh.exit_code, 0) << fresh.out << fresh.err;
        EXPECT_TRUE(fresh.out.starts_with("[OK] fresh——serves current-tree")) << fresh.out << fresh.err;
        // An edit of the left-out file makes the slot stale: the next build tries it again.
        write_text(repo / c.left_out, read_text(repo / c.left_out) + "\n");
        fresh = run_tessary({"freshness", "--repo", repo.string()}, producers());
        EXPECT_EQ(fresh.exit_code, 1) << fresh.out << fresh.err;
    }
}

// A producer that fails on everything, with every file of the corpus left out too, shows no file
// to blame: the build fails after that one rerun, naming none, and publishes nothing.
TEST(CulpritE2E, AProducerThatIndexesNothingStillFailsTheBuild) {
    struct Case {
        const char* program;
        std::string failed, found;
    };
    const std::vector<Case> cases = {
        {"scip-typescript", "[FAIL] build: scip-typescript 失敗（exit status: 1）：\n", "略過全部 2 個檔案"},
        {"pyloom-index", "[FAIL] build: pyloom-index 失敗（exit status: 1）：\n", "略過全部 3 個檔案"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        TempDir tmp;
        const fs::path repo = common::resolve(tmp.path()) / "r";
        write_text(repo / "pkg/__init__.py", "");
        write_text(repo / "pkg/util.py", "def helper(x):\n    return x + 1\n");
        write_text(repo / "app.py", "from pkg.util import helper\n\n\ndef main():\n    return helper(2)\n");
        write_text(repo / "web/math.ts", "export function add(a: number, b: number): number {\n  return a + b;\n}\n");
        write_text(repo / "web/main.ts", "import { add } from './math.js';\nexport function total() {\n  return add(1, 2);\n}\n");
        init_git_repo(repo);
        // A stand-in found first: it answers its version and fails on whatever it is given.
        const fs::path bin = tmp.path() / "bin";
        make_executable(bin / c.program, "#!/bin/sh\n[ \"$1\" = --version ] && { echo 0.4.0; exit 0; }\nexit 1\n");
        common::ProcessOptions env = producers();
        for (auto& [name, value] : env.env_set) {
            if (name == "PATH") value = bin.string() + ":" + value;
            if (name == "TESSARY_NODE_BIN_DIR" && std::string(c.program) == "scip-typescript")
                value = bin.string() + ":" + value;
        }
        env.env_set.emplace_back("TQ_REPO", (tmp.path() / "no-checkout").string());
        const auto r = run_tessary({"build", "--repo", repo.string()}, env);
        EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
        EXPECT_TRUE(r.err.starts_with(c.failed)) << r.err;
        EXPECT_NE(r.err.find("找尋 producer 無法索引的檔案未果（" + c.found + "，producer 仍失敗——失敗非任何檔案所致）：已重跑 1 次"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(r.err.ends_with("找到 0 個\n")) << r.err;
        EXPECT_FALSE(fs::exists(repo / kSlotRel));
        EXPECT_EQ(staging_names(repo), std::vector<std::string>{});
    }
}

// Under an address-space limit at which the repository builds, a committed 8 MB file of unclosed
// parentheses is left out as any file its producer fails on: the build neither reads it whole nor
// fails for it.
TEST(CulpritE2E, AnOpenParenthesesFileIsLeftOutUnderAMemoryLimit) {
    if (!kMemoryLimitsApply) GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limit";
    TempDir tmp;
    const fs::path repo = common::resolve(tmp.path()) / "r";
    write_ordinary_sources(repo);
    write_text(repo / ".gitignore", ".tessary/\n");
    init_git_repo(repo);
    auto build_capped = [&] {
        auto [program, args] = under_limit("--as=" + std::to_string(2048ull << 20), tessary_bin().string());
        args.insert(args.end(), {"build", "--repo", repo.string()});
        auto r = common::run_process(program, args, producers());
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? *r : common::ProcessResult{};
    };
    // Node, scip-python and scip-typescript start and index the repository under the limit.
    const auto without = build_capped();
    ASSERT_EQ(without.exit_code, 0) << without.out << without.err;

    write_text(repo / "web/parens.ts", std::string(8u << 20, '('));
    commit_all(repo, "parentheses");
    const auto with = build_capped();
    ASSERT_EQ(with.exit_code, 0) << with.out << with.err;
    std::cout << "[ culprit ] 8 MB of '(': " << search_cost(with.out) << "\n";
    EXPECT_EQ(count_of(with.out + with.err, "[WARN]"), 1u) << with.out << with.err;
    EXPECT_NE(with.out.find("typescript 腿略過 1 個 producer 無法索引的檔案（producer 含它即失敗、略過它即通過——未入索引，例：web/parens.ts；"),
              std::string::npos)
        << with.out;
    EXPECT_EQ(doc_paths(repo), kOrdinaryDocs);
}

// The Python adapter in the build's platform folder, which the stand-ins hand over to.
fs::path real_pyloom() { return fs::path(TESSARY_PLATFORM_DIR) / "pyloom-index"; }

// Producer options with the stand-in Python producer first on PATH, counting its runs in `log`.
common::ProcessOptions with_stand_in(const fs::path& log, std::vector<std::pair<std::string, std::string>> more = {}) {
    common::ProcessOptions env = producers();
    for (auto& [name, value] : env.env_set)
        if (name == "PATH") value = (source_dir() / "tests/fakes/flaky_pyloom").string() + ":" + value;
    env.env_set.emplace_back("TESSARY_TEST_REAL_PYLOOM", real_pyloom().string());
    env.env_set.emplace_back("TESSARY_TEST_RUN_LOG", log.string());
    for (auto& kv : more) env.env_set.push_back(std::move(kv));
    return env;
}

std::size_t runs_logged(const fs::path& log) {
    std::error_code ec;
    if (!fs::exists(log, ec)) return 0;
    return count_of(read_text(log), "run\n");
}

void write_python_sources(const fs::path& repo) {
    write_text(repo / "pkg/__init__.py", "");
    write_text(repo / "pkg/util.py", "def helper(x):\n    return x + 1\n");
    write_text(repo / "app.py", "from pkg.util import helper\n\n\ndef main():\n    return helper(2)\n");
}

// The published slot's files, byte for byte.
std::vector<std::string> slot_bytes(const fs::path& repo) {
    std::vector<std::string> out;
    for (const std::string& rel : {kSlotRel, kSlotRel + ".meta.json", std::string(".tessary/graph.db")}) {
        std::error_code ec;
        out.push_back(fs::exists(repo / rel, ec) ? read_text(repo / rel) : std::string("<missing>"));
    }
    return out;
}

// A failure that no governed file causes fails the build at once: nothing is left out, no file is
// named, and the slot the build before published stays as it was.
TEST(CulpritE2E, AFailureNoGovernedFileCausesKeepsTheSlot) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;  // added for the second build
        bool symbols_fail;                                      // the adapter's symbol pass exits 1
        std::size_t runs;                                       // of the producer in the second build
        std::string says;                                       // in the failure
    };
    const std::vector<Case> cases = {
        {"a stub the producer cannot survive", {{"pkg/util.pyi", lambda_killer()}}, false, 2,
         "略過全部 3 個檔案，producer 仍失敗——失敗非任何檔案所致"},
        {"a file in a folder the profile excludes",
         {{".tessary.toml", "exclude = [\"vendor/\"]\n"}, {"vendor/lam.py", lambda_killer()}}, false, 2,
         "略過全部 3 個檔案，producer 仍失敗——失敗非任何檔案所致"},
        {"the adapter's symbol pass fails", {}, true, 1, "pyloom-symbols exited with status 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path repo = common::resolve(tmp.path()) / "r";
        write_python_sources(repo);
        write_text(repo / ".gitignore", ".tessary/\n");
        init_git_repo(repo);
        const auto first = run_tessary({"build", "--repo", repo.string()}, producers());
        ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
        const auto before = slot_bytes(repo);
        for (const auto& [rel, text] : c.files) write_text(repo / rel, text);
        if (!c.files.empty()) commit_all(repo, "more");
        const fs::path log = tmp.path() / "runs.log";
        std::vector<std::pair<std::string, std::string>> more;
        if (c.symbols_fail) {
            make_executable(tmp.path() / "bin/failing-symbols", "#!/bin/sh\nexit 1\n");
            more.emplace_back("PYLOOM_SYMBOLS", (tmp.path() / "bin/failing-symbols").string());
        }
        const auto second = run_tessary({"build", "--repo", repo.string()}, with_stand_in(log, more));
        EXPECT_EQ(second.exit_code, 2) << second.out << second.err;
        EXPECT_TRUE(second.err.starts_with("[FAIL] build: pyloom-index 失敗（exit status: ")) << second.err;
        EXPECT_NE(second.err.find(c.says), std::string::npos) << second.err;
        EXPECT_EQ(runs_logged(log), c.runs);
        EXPECT_EQ((second.out + second.err).find("腿略過"), std::string::npos) << second.out << second.err;
        if (c.runs > 1) EXPECT_TRUE(second.err.ends_with("找到 0 個\n")) << second.err;
        else EXPECT_EQ(second.err.find("找尋"), std::string::npos) << second.err;
        EXPECT_EQ(slot_bytes(repo), before);
        EXPECT_EQ(staging_names(repo), std::vector<std::string>{});
    }
}

// A repository configuration that does not parse sends the first run to the derived one: the
// search keeps to it, and only the killing file is left out.
TEST(CulpritE2E, ABrokenTsconfigBesideAKillerLeavesOutOnlyTheKiller) {
    TempDir tmp;
    const fs::path repo = common::resolve(tmp.path()) / "r";
    write_text(repo / "tsconfig.json", "{ \"compilerOptions\": { \"strict\": true, }\n");
    write_text(repo / "web/math.ts", "export function add(a: number, b: number): number {\n  return a + b;\n}\n");
    write_text(repo / "web/main.ts", "import { add } from './math.js';\nexport function total() {\n  return add(1, 2);\n}\n");
    write_text(repo / "web/jd.ts", jsdoc_killer());
    write_text(repo / ".gitignore", ".tessary/\n");
    init_git_repo(repo);
    const auto r = run_tessary({"build", "--repo", repo.string()}, producers());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::cout << "[ culprit ] broken tsconfig: " << search_cost(r.out) << "\n";
    EXPECT_NE(r.out.find("typescript 腿略過 1 個 producer 無法索引的檔案（producer 含它即失敗、略過它即通過——未入索引，例：web/jd.ts；"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(doc_paths(repo), (std::vector<std::string>{"web/main.ts", "web/math.ts"}));
}

// A producer that fails now and then, each run by itself at random, costs builds but no file:
// each build either indexes every file or fails naming none.
TEST(CulpritE2E, AProducerThatFailsNowAndThenLosesNoFile) {
    TempDir tmp;
    const fs::path repo = common::resolve(tmp.path()) / "r";
    write_python_sources(repo);
    write_text(repo / ".gitignore", ".tessary/\n");
    init_git_repo(repo);
    std::size_t failed_first = 0;
    for (int seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        const fs::path state = tmp.path() / ("state-" + std::to_string(seed));
        write_text(state, std::to_string(seed * 7919) + "\n");
        const fs::path log = tmp.path() / ("runs-" + std::to_string(seed));
        // The slot is built anew each time: no build before tells this one anything.
        std::error_code ec;
        fs::remove_all(repo / ".tessary", ec);
        const auto r = run_tessary({"build", "--repo", repo.string()},
                                   with_stand_in(log, {{"TESSARY_TEST_FLAKY_PERCENT", "40"},
                                                       {"TESSARY_TEST_FLAKY_STATE", state.string()}}));
        if (runs_logged(log) > 1) ++failed_first;
        EXPECT_EQ((r.out + r.err).find("腿略過"), std::string::npos) << r.out << r.err;
        if (r.exit_code == 0) {
            EXPECT_EQ(doc_paths(repo), (std::vector<std::string>{"app.py", "pkg/__init__.py", "pkg/util.py"}));
        } else {
            EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
            EXPECT_TRUE(r.err.ends_with("找到 0 個\n")) << r.err;
            EXPECT_FALSE(fs::exists(repo / kSlotRel));
        }
    }
    // The seeds make some first runs fail: the searches above were not idle.
    EXPECT_GE(failed_first, 3u);
}

std::string ts_module(int i) {
    return "export function f" + std::to_string(i) + "(a: number): number {\n  return a + " + std::to_string(i) + ";\n}\n";
}

// Every file without which the producer passes is found in one search, however many there are,
// within a bound that grows with them; the rest is indexed.
// Each shape of culprits is a build of its own, so that the slow ones run side by side.
struct RemovalCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> left_out;
    std::string leg;
    std::vector<std::pair<std::string, std::string>> links = {};  // committed links, name → target
    std::vector<std::string> through_links = {};                    // documents the producer reads by a link
};

void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.what; }

std::vector<RemovalCase> removal_cases() {
    std::vector<RemovalCase> cases;
    {
        RemovalCase c{"three killers among 24 TypeScript files", {}, {}, "typescript"};
        for (int i = 0; i < 24; ++i) {
            const std::string rel = fmt::format("web/m{:02}.ts", i);
            const bool killer = i == 3 || i == 12 || i == 22;
            c.files.emplace_back(rel, killer ? jsdoc_killer() : ts_module(i));
            if (killer) c.left_out.push_back(rel);
        }
        cases.push_back(std::move(c));
    }
    {
        // The importers use the killer's type, which brings it back into their runs: they cannot be
        // indexed without it.
        RemovalCase c{"a killer and two importers among 12 TypeScript files", {}, {}, "typescript"};
        c.files.emplace_back("web/jd.ts", jsdoc_killer());
        c.left_out.push_back("web/jd.ts");
        for (int i = 0; i < 11; ++i) {
            const std::string rel = fmt::format("web/m{:02}.ts", i);
            const bool importer = i == 2 || i == 8;
            c.files.emplace_back(rel, importer ? "import { jd } from './jd.js';\nexport const v" + std::to_string(i) +
                                                     " = jd;\n" + ts_module(i)
                                               : ts_module(i));
            if (importer) c.left_out.push_back(rel);
        }
        std::sort(c.left_out.begin(), c.left_out.end());
        cases.push_back(std::move(c));
    }
    {
        RemovalCase c{"a Python killer also reachable through a directory link", {}, {"real/lam.py"}, "python"};
        c.files = {{"real/__init__.py", ""}, {"real/lam.py", lambda_killer()}, {"real/ok.py", "def ok():\n    return 1\n"},
                   {"app.py", "def main():\n    return 2\n"}};
        c.links = {{"lnk", "real"}};
        c.through_links = {"lnk/__init__.py", "lnk/ok.py"};
        cases.push_back(std::move(c));
    }
    {
        // The link lies in a folder that holds no left-out file of its own.
        RemovalCase c{"a Python killer behind a link below a folder", {}, {"real/lam.py"}, "python"};
        c.files = {{"real/__init__.py", ""}, {"real/lam.py", lambda_killer()}, {"real/ok.py", "def ok():\n    return 1\n"},
                   {"pkg/__init__.py", ""}, {"pkg/p.py", "def p():\n    return 3\n"}, {"app.py", "def main():\n    return 2\n"}};
        c.links = {{"pkg/lnk", "../real"}};
        c.through_links = {"pkg/lnk/__init__.py", "pkg/lnk/ok.py"};
        cases.push_back(std::move(c));
    }
    return cases;
}

class RemovalE2E : public ::testing::TestWithParam<RemovalCase> {};

std::string removal_name(const ::testing::TestParamInfo<RemovalCase>& info) {
    static const char* const names[] = {"ThreeTsKillers", "ATsKillerAndItsImporters", "APyKillerThroughALink",
                                        "APyKillerBehindALinkBelowAFolder"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(CulpritE2E, RemovalE2E, ::testing::ValuesIn(removal_cases()), removal_name);

TEST_P(RemovalE2E, EveryCulpritIsFound) {
    const RemovalCase& c = GetParam();
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path repo = common::resolve(tmp.path()) / "r";
    for (const auto& [rel, text] : c.files) write_text(repo / rel, text);
    for (const auto& [name, target] : c.links) fs::create_directory_symlink(target, repo / name);
    write_text(repo / ".gitignore", ".tessary/\n");
    init_git_repo(repo);
    const auto r = run_tessary({"build", "--repo", repo.string()}, producers());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::cout << "[ culprit ] " << c.what << ": " << search_cost(r.out) << "\n";
    EXPECT_NE(r.out.find("  note: [WARN] " + c.leg + " 腿略過 " + std::to_string(c.left_out.size()) +
                         " 個 producer 無法索引的檔案（producer 含它即失敗、略過它即通過——未入索引，例："),
              std::string::npos)
        << r.out;
    const auto stamp = nlohmann::ordered_json::parse(read_text(repo / (kSlotRel + ".meta.json")));
    EXPECT_EQ(stamp.value("left_out", nlohmann::ordered_json()), nlohmann::ordered_json(c.left_out)) << stamp.dump();
    std::set<std::string> expected;
    for (const auto& [rel, _] : c.files) expected.insert(rel);
    for (const auto& rel : c.left_out) expected.erase(rel);
    expected.insert(c.through_links.begin(), c.through_links.end());
    const auto docs = doc_paths(repo);
    EXPECT_EQ(std::set<std::string>(docs.begin(), docs.end()), expected);
}

// A file the build before left out, unchanged since, is kept out while a run holding it fails: a
// rebuild after an edit elsewhere runs the producer twice, not a search; a self-heal says what
// the check cost. A stamp that lists a file the producer indexes costs a run, not the file.
TEST(CulpritE2E, ALeftOutFileIsPaidForOnce) {
    TempDir tmp;
    const fs::path repo = common::resolve(tmp.path()) / "r";
    write_python_sources(repo);
    write_text(repo / "pkg/lam.py", lambda_killer());
    write_text(repo / ".gitignore", ".tessary/\n");
    init_git_repo(repo);
    const fs::path log = tmp.path() / "runs.log";
    const auto first = run_tessary({"build", "--repo", repo.string()}, with_stand_in(log));
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    const std::size_t first_runs = runs_logged(log);
    EXPECT_GT(first_runs, 2u);

    write_text(repo / "app.py", read_text(repo / "app.py") + "\n\ndef more():\n    return 3\n");
    commit_all(repo, "edit");
    fs::remove(log);
    const auto second = run_tessary({"build", "--repo", repo.string()}, with_stand_in(log));
    ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
    std::cout << "[ culprit ] rebuild with a left-out file: " << runs_logged(log) << " runs (first build "
              << first_runs << "), " << search_cost(second.out) << "\n";
    EXPECT_LE(runs_logged(log), 2u);
    EXPECT_NE(second.out.find("  note: [WARN] python 腿略過 1 個 producer 無法索引的檔案（前次 build 已找出、內容未變，producer "
                              "仍在它上失敗——未入索引，例：pkg/lam.py；找尋重跑 1 次"),
              std::string::npos)
        << second.out;
    EXPECT_EQ(doc_paths(repo), (std::vector<std::string>{"app.py", "pkg/__init__.py", "pkg/util.py"}));
    auto fresh = run_tessary({"freshness", "--repo", repo.string()}, producers());
    EXPECT_EQ(fresh.exit_code, 0) << fresh.out << fresh.err;

    // A query after another edit heals the slot and says what the check cost.
    write_text(repo / "app.py", read_text(repo / "app.py") + "\n\ndef again():\n    return 4\n");
    commit_all(repo, "again");
    fs::remove(log);
    const auto healed = run_tessary({"scip_refs", "helper", "--repo", repo.string()}, with_stand_in(log));
    EXPECT_NE(healed.err.find("[OK] index healed（"), std::string::npos) << healed.err;
    EXPECT_NE(healed.err.find("\n[WARN] python 腿略過 1 個 producer 無法索引的檔案（前次 build 已找出"), std::string::npos)
        << healed.err;
    EXPECT_LE(runs_logged(log), 2u);

    // A stamp that names a file the producer indexes, with that file's own digest.
    const fs::path meta = repo / (kSlotRel + ".meta.json");
    auto stamp = nlohmann::ordered_json::parse(read_text(meta));
    const auto observed = engine::observe_sources(repo.string(), repo / kSlotRel);
    ASSERT_TRUE(observed.has_value());
    stamp["left_out"] = nlohmann::ordered_json::array({"pkg/lam.py", "pkg/util.py"});
    stamp["left_out_hashes"]["pkg/util.py"] = observed->digests.at("pkg/util.py").hash;
    write_text(meta, stamp.dump(2));
    write_text(repo / "app.py", read_text(repo / "app.py") + "\n\ndef third():\n    return 5\n");
    commit_all(repo, "third");
    fs::remove(log);
    const auto forged = run_tessary({"build", "--repo", repo.string()}, with_stand_in(log));
    ASSERT_EQ(forged.exit_code, 0) << forged.out << forged.err;
    // The run without the listed files, the run with both (it fails), then each with the rest.
    EXPECT_EQ(runs_logged(log), 4u);
    EXPECT_EQ(doc_paths(repo), (std::vector<std::string>{"app.py", "pkg/__init__.py", "pkg/util.py"}));
    stamp = nlohmann::ordered_json::parse(read_text(meta));
    EXPECT_EQ(stamp.value("left_out", nlohmann::ordered_json()), nlohmann::ordered_json::array({"pkg/lam.py"}));
}

// Producer options with both flaky stand-ins (tests/fakes/flaky_run.sh) found first, each handing
// its other runs to the real producer, their runs counted in `log`.
common::ProcessOptions with_flaky(const fs::path& tmp, const fs::path& log,
                                  std::vector<std::pair<std::string, std::string>> more = {}) {
    common::ProcessOptions env = producers();
    for (auto& [name, value] : env.env_set) {
        if (name == "PATH") value = (source_dir() / "tests/fakes/flaky_pyloom").string() + ":" + value;
        if (name == "TESSARY_NODE_BIN_DIR") value = (source_dir() / "tests/fakes/flaky_scip_typescript").string() + ":" + value;
    }
    // The checkout's own scip-typescript would be found before the stand-in.
    env.env_set.emplace_back("TQ_REPO", (tmp / "no-checkout").string());
    env.env_set.emplace_back("TESSARY_TEST_REAL_PYLOOM", real_pyloom().string());
    env.env_set.emplace_back("TESSARY_TEST_REAL_SCIP_TYPESCRIPT",
                             (source_dir() / "node_modules/.bin/scip-typescript").string());
    env.env_set.emplace_back("TESSARY_TEST_RUN_LOG", log.string());
    for (auto& kv : more) env.env_set.push_back(std::move(kv));
    return env;
}

// `n` TypeScript files web/w0.ts … of plain functions.
void write_ts_files(const fs::path& repo, int n) {
    for (int i = 0; i < n; ++i) write_text(repo / fmt::format("web/w{}.ts", i), ts_module(i));
}

// A producer that fails at random, each run by itself at 30%, with no file it cannot index: build
// after build, each either indexes every file of both legs or fails naming none, the slot before
// kept whole. The seeds make the failures fall differently each build; TESSARY_TEST_SEED replays one.
TEST(CulpritE2E, AProducerThatFailsAtRandomLosesNoFile) {
    TempDir tmp;
    const fs::path repo = common::resolve(tmp.path()) / "r";
    write_python_sources(repo);
    write_ts_files(repo, 4);
    write_text(repo / ".gitignore", ".tessary/\n");
    init_git_repo(repo);
    ASSERT_EQ(run_tessary({"build", "--repo", repo.string()}, producers()).exit_code, 0);
    const std::vector<std::string> all = {"app.py", "pkg/__init__.py", "pkg/util.py",
                                          "web/w0.ts", "web/w1.ts", "web/w2.ts", "web/w3.ts"};
    std::vector<unsigned> seeds;
    if (const char* one = std::getenv("TESSARY_TEST_SEED")) {
        seeds.push_back(static_cast<unsigned>(std::stoul(one)));
    } else {
        for (unsigned seed = 1; seed <= 16; ++seed) seeds.push_back(seed);
    }
    std::size_t searched = 0;
    for (const unsigned seed : seeds) {
        SCOPED_TRACE(::testing::Message() << "TESSARY_TEST_SEED=" << seed);
        const auto before = slot_bytes(repo);
        const fs::path state = tmp.path() / fmt::format("state-{}", seed);
        write_text(state, std::to_string(seed * 7919) + "\n");
        const fs::path log = tmp.path() / fmt::format("runs-{}", seed);
        const auto r = run_tessary({"build", "--repo", repo.string()},
                                   with_flaky(tmp.path(), log, {{"TESSARY_TEST_FLAKY_PERCENT", "30"},
                                                                {"TESSARY_TEST_FLAKY_STATE", state.string()}}));
        if (runs_logged(log) > 2) ++searched;
        EXPECT_EQ((r.out + r.err).find("腿略過"), std::string::npos) << r.out << r.err;
        if (r.exit_code == 0) {
            EXPECT_EQ(doc_paths(repo), all) << r.out;
        } else {
            EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
            EXPECT_TRUE(r.err.find("找尋") == std::string::npos || r.err.ends_with("找到 0 個\n")) << r.err;
            EXPECT_EQ(slot_bytes(repo), before);
        }
        EXPECT_EQ(staging_names(repo), std::vector<std::string>{});
    }
    // The failures made searches: the builds above were not idle.
    if (seeds.size() > 1) {
        EXPECT_GE(searched, 3u);
    }
}

// Runs of a build that fail, by number: whichever two fail, no file is left out; a producer that
// fails past six files leaves none out and names none; a lone file whose producer fails every
// other run is never left out. Each a build of its own after one that published the slot, which a
// failing build keeps whole.
struct FailingRuns {
    std::string what;
    int ts_files;
    bool python;                  // a one-file Python leg instead
    std::string runs;             // TESSARY_TEST_FAIL_RUNS
    std::string past;             // TESSARY_TEST_FAIL_PAST
    std::string says = {};        // in the failure, when the build fails
};

void PrintTo(const FailingRuns& c, std::ostream* os) { *os << c.what; }

std::vector<FailingRuns> failing_runs() {
    std::vector<FailingRuns> out;
    // The search over four files takes at most eight runs: two failures anywhere among them.
    for (int i = 1; i <= 7; ++i)
        for (int j = i + 1; j <= 8; j += (i == 1 ? 1 : 3))
            out.push_back({fmt::format("runs {} and {} of four files fail", i, j), 4, false, fmt::format("{} {}", i, j), ""});
    out.push_back({"a producer that fails past six files", 8, false, "", "6",
                   "producer 在整個語料上失敗，但無任何檔案單獨失敗——失敗非任何檔案所致"});
    out.push_back({"one Python file, every other run failing", 0, true, "1 3 5 7 9 11 13", ""});
    return out;
}

class FailingRunsE2E : public ::testing::TestWithParam<FailingRuns> {};

INSTANTIATE_TEST_SUITE_P(CulpritE2E, FailingRunsE2E, ::testing::ValuesIn(failing_runs()),
                         [](const ::testing::TestParamInfo<FailingRuns>& info) { return case_name_of(info.param.what); });

TEST_P(FailingRunsE2E, BlameNoFile) {
    const FailingRuns& c = GetParam();
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path repo = common::resolve(tmp.path()) / "r";
    if (c.python) write_text(repo / "app.py", "def main():\n    return 1\n");
    write_ts_files(repo, c.ts_files);
    write_text(repo / ".gitignore", ".tessary/\n");
    init_git_repo(repo);
    ASSERT_EQ(run_tessary({"build", "--repo", repo.string()}, producers()).exit_code, 0);
    const auto before = slot_bytes(repo);
    const auto docs_before = doc_paths(repo);
    const fs::path log = tmp.path() / "runs.log";
    std::vector<std::pair<std::string, std::string>> more;
    if (!c.runs.empty()) more.emplace_back("TESSARY_TEST_FAIL_RUNS", c.runs);
    if (!c.past.empty()) more.emplace_back("TESSARY_TEST_FAIL_PAST", c.past);
    const auto r = run_tessary({"build", "--repo", repo.string()}, with_flaky(tmp.path(), log, more));
    std::cout << "[ culprit ] " << c.what << ": exit " << r.exit_code << ", " << runs_logged(log) << " runs\n";
    EXPECT_EQ((r.out + r.err).find("腿略過"), std::string::npos) << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("empty(left-out)"), std::string::npos) << r.out << r.err;
    if (!c.says.empty()) {
        EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // No file is named as one the producer cannot index.
        EXPECT_TRUE(r.err.ends_with("找到 0 個\n")) << r.err;
    }
    if (r.exit_code == 0) {
        EXPECT_EQ(doc_paths(repo), docs_before) << r.out;
    } else {
        EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
        EXPECT_EQ(slot_bytes(repo), before);
    }
    EXPECT_EQ(staging_names(repo), std::vector<std::string>{});
}

// The stamp's list of files left out, forged or kept, costs a run or two, never a run per name: a
// list of 39 good files of a 41-file leg is checked by one run, and a killer listed beside them
// is still left out. A lone killer, the leg's only file, is remembered though nothing is
// published (the first build fails, the second ends empty): the next build pays two runs, not a
// search.
TEST(CulpritE2E, TheListOfLeftOutFilesCostsARun) {
    struct Case {
        const char* what;
        int good;                       // TypeScript files web/w0.ts …
        bool killer;                    // web/jd.ts beside them
        int forged;                     // of the good files listed in the stamp, from web/w2.ts on
        std::size_t at_most_runs;       // of the second build
    };
    const std::vector<Case> cases = {
        {"39 good files forged into the list of a 41-file leg", 41, false, 39, 3},
        // The killer the first build found is listed with them: the run of all fails, and the
        // halves that hold it are split down to it, a halving of the list in pairs of runs.
        {"the same list beside a killer", 41, true, 39, 2 + 2 * 6},
        {"a lone killer built twice", 0, true, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path repo = common::resolve(tmp.path()) / "r";
        write_ts_files(repo, c.good);
        if (c.killer) write_text(repo / "web/jd.ts", jsdoc_killer());
        write_text(repo / ".gitignore", ".tessary/\n");
        init_git_repo(repo);
        const fs::path first_log = tmp.path() / "first.log";
        const auto first = run_tessary({"build", "--repo", repo.string()}, with_flaky(tmp.path(), first_log));
        // A lone killer fails the first build, which remembers it, publishing nothing.
        ASSERT_EQ(first.exit_code, c.good == 0 ? 2 : 0) << first.out << first.err;
        std::set<std::string> expected;
        for (int i = 0; i < c.good; ++i) expected.insert(fmt::format("web/w{}.ts", i));
        if (c.forged > 0) {
            const fs::path meta = repo / (kSlotRel + ".meta.json");
            auto stamp = nlohmann::ordered_json::parse(read_text(meta));
            const auto observed = engine::observe_sources(repo.string(), repo / kSlotRel);
            ASSERT_TRUE(observed.has_value());
            for (int i = 2; i < 2 + c.forged; ++i) {
                const std::string rel = fmt::format("web/w{}.ts", i);
                stamp["left_out"].push_back(rel);
                stamp["left_out_hashes"][rel] = observed->digests.at(rel).hash;
            }
            write_text(meta, stamp.dump(2));
        }
        // An edit elsewhere: the slot is stale and the build runs the producer again.
        write_text(repo / "NOTES.md", "notes\n");
        if (c.good > 0) write_text(repo / "web/w0.ts", ts_module(0) + "export const edited = 1;\n");
        commit_all(repo, "edit");
        const fs::path log = tmp.path() / "second.log";
        const auto second = run_tessary({"build", "--repo", repo.string()}, with_flaky(tmp.path(), log));
        ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
        std::cout << "[ culprit ] " << c.what << ": first build " << runs_logged(first_log) << " runs, second "
                  << runs_logged(log) << " runs\n";
        EXPECT_LE(runs_logged(log), c.at_most_runs);
        if (c.good == 0) {
            EXPECT_TRUE(second.out.starts_with("[OK] build: " + repo.string() + " [empty(left-out)]\n")) << second.out;
            EXPECT_NE(second.out.find("前次 build 已找出、內容未變，producer 仍在它上失敗——未入索引，例：web/jd.ts"),
                      std::string::npos)
                << second.out;
            continue;
        }
        const auto docs = doc_paths(repo);
        EXPECT_EQ(std::set<std::string>(docs.begin(), docs.end()), expected);
        const auto stamp = nlohmann::ordered_json::parse(read_text(repo / (kSlotRel + ".meta.json")));
        EXPECT_EQ(stamp.value("left_out", nlohmann::ordered_json::array()),
                  c.killer ? nlohmann::ordered_json::array({"web/jd.ts"}) : nlohmann::ordered_json::array())
            << stamp.dump();
    }
}

// The files each run of the stand-ins was given, one count a line (TESSARY_TEST_FILE_LOG).
std::vector<std::size_t> files_logged(const fs::path& log) {
    std::vector<std::size_t> out;
    std::error_code ec;
    if (!fs::exists(log, ec)) return out;
    std::istringstream in(read_text(log));
    for (std::size_t n = 0; in >> n;) out.push_back(n);
    return out;
}

std::size_t sum(const std::vector<std::size_t>& counts) {
    std::size_t total = 0;
    for (auto n : counts) total += n;
    return total;
}

// A remembered killer costs the next build a small run, not the corpus again: the files the build
// before left out are tried by themselves first, and the run over the corpus holds the others. A
// 40-file leg, the scip-typescript stand-in counting the files of each run.
TEST(CulpritE2E, ARememberedKillerCostsASmallRun) {
    struct Case {
        const char* what;
        int good;                    // TypeScript files web/w0.ts …
        int killers;                 // web/jd0.ts … beside them
        int forged;                  // of the good files listed in the stamp, from web/w1.ts on
        std::size_t at_most_runs;    // of the second build
        std::size_t at_most_files;   // over all its runs
    };
    const std::vector<Case> cases = {
        // The killer by itself, then the rest.
        {"one killer among 40 files", 39, 1, 0, 2, 1 + 39},
        // The two together, each by itself, then the rest.
        {"two killers among 40 files", 38, 2, 0, 4, 2 + 1 + 1 + 38},
        // The list by itself, then the corpus: one run beyond a clean build.
        {"39 good files of 40 forged into the list", 40, 0, 39, 2, 39 + 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path repo = common::resolve(tmp.path()) / "r";
        write_ts_files(repo, c.good);
        std::set<std::string> killers;
        for (int k = 0; k < c.killers; ++k) {
            const std::string rel = fmt::format("web/jd{}.ts", k);
            write_text(repo / rel, jsdoc_killer());
            killers.insert(rel);
        }
        write_text(repo / ".gitignore", ".tessary/\n");
        init_git_repo(repo);
        const fs::path first_runs = tmp.path() / "first.runs", first_files = tmp.path() / "first.files";
        const auto first = run_tessary({"build", "--repo", repo.string()},
                                       with_flaky(tmp.path(), first_runs, {{"TESSARY_TEST_FILE_LOG", first_files.string()}}));
        ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
        if (c.forged > 0) {
            const fs::path meta = repo / (kSlotRel + ".meta.json");
            auto stamp = nlohmann::ordered_json::parse(read_text(meta));
            const auto observed = engine::observe_sources(repo.string(), repo / kSlotRel);
            ASSERT_TRUE(observed.has_value());
            for (int i = 1; i <= c.forged; ++i) {
                const std::string rel = fmt::format("web/w{}.ts", i);
                stamp["left_out"].push_back(rel);
                stamp["left_out_hashes"][rel] = observed->digests.at(rel).hash;
            }
            write_text(meta, stamp.dump(2));
        }
        // An edit of a file not listed: the killers are as the first build left them out.
        write_text(repo / "web/w0.ts", ts_module(0) + "export const edited = 1;\n");
        commit_all(repo, "edit");
        const fs::path runs = tmp.path() / "second.runs", files = tmp.path() / "second.files";
        const auto second = run_tessary({"build", "--repo", repo.string()},
                                        with_flaky(tmp.path(), runs, {{"TESSARY_TEST_FILE_LOG", files.string()}}));
        ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
        std::cout << "[ culprit ] " << c.what << ": first build " << files_logged(first_files).size() << " runs, "
                  << sum(files_logged(first_files)) << " files; second " << files_logged(files).size() << " runs, "
                  << sum(files_logged(files)) << " files\n";
        EXPECT_EQ(files_logged(files).size(), runs_logged(runs));
        EXPECT_LE(runs_logged(runs), c.at_most_runs);
        EXPECT_LE(sum(files_logged(files)), c.at_most_files);
        std::set<std::string> expected;
        for (int i = 0; i < c.good; ++i) expected.insert(fmt::format("web/w{}.ts", i));
        const auto docs = doc_paths(repo);
        EXPECT_EQ(std::set<std::string>(docs.begin(), docs.end()), expected);
        const auto stamp = nlohmann::ordered_json::parse(read_text(repo / (kSlotRel + ".meta.json")));
        nlohmann::ordered_json listed = nlohmann::ordered_json::array();
        for (const auto& k : killers) listed.push_back(k);
        EXPECT_EQ(stamp.value("left_out", nlohmann::ordered_json::array()), listed) << stamp.dump();
        if (c.killers > 0) {
            EXPECT_NE(second.out.find(fmt::format("typescript 腿略過 {} 個 producer 無法索引的檔案（前次 build 已找出、內容未變", c.killers)),
                      std::string::npos)
                << second.out;
        }
    }
}

// Every file of the slot's folder but the memory of left-out files and the attempts' own (dot)
// names, and graph.db: what the build before published, byte for byte.
std::map<std::string, std::string> published_files(const fs::path& repo) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(repo / ".tessary/scip", ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(".") || name == "left-out.json") continue;
        out[name] = read_text(e.path());
    }
    if (fs::exists(repo / ".tessary/graph.db", ec)) out["graph.db"] = read_text(repo / ".tessary/graph.db");
    return out;
}

// A producer that passes its probe and fails four other runs in a row on a leg's only file: the
// build fails, naming the file, and keeps the slot the build before published; the next build tries
// the file by itself and indexes it. So does a producer failing at random: no build ends emptied.
TEST(CulpritE2E, NoVerdictOfOneBuildEmptiesTheSlot) {
    struct Case {
        const char* what;
        std::string rel, text;
    };
    const std::vector<Case> cases = {
        {"one TypeScript file", "web/a.ts", ts_module(1)},
        {"one Python file", "app.py", "def main():\n    return 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path repo = common::resolve(tmp.path()) / "r";
        write_text(repo / c.rel, c.text);
        write_text(repo / ".gitignore", ".tessary/\n");
        init_git_repo(repo);
        ASSERT_EQ(run_tessary({"build", "--repo", repo.string()}, producers()).exit_code, 0);
        const auto before = published_files(repo);
        ASSERT_TRUE(before.contains("index.scip"));
        ASSERT_TRUE(before.contains("graph.db"));
        const fs::path log = tmp.path() / "runs.log";
        // The first run fails, the probe passes, the file's three runs by itself fail.
        const auto failed = run_tessary({"build", "--repo", repo.string()},
                                        with_flaky(tmp.path(), log, {{"TESSARY_TEST_FAIL_RUNS", "1 3 4 5"}}));
        EXPECT_EQ(failed.exit_code, 2) << failed.out << failed.err;
        EXPECT_EQ(runs_logged(log), 5u);
        EXPECT_NE(failed.err.find("此腿全部 1 個檔案單獨執行 producer 皆失敗（例：" + c.rel + "）"), std::string::npos)
            << failed.err;
        EXPECT_EQ(published_files(repo), before);
        EXPECT_EQ(staging_names(repo), std::vector<std::string>{});
        auto fresh = run_tessary({"freshness", "--repo", repo.string()}, producers());
        EXPECT_EQ(fresh.exit_code, 0) << fresh.out << fresh.err;

        // The producer works again: the file by itself, then the corpus with it.
        fs::remove(log);
        const auto next = run_tessary({"build", "--repo", repo.string()}, with_flaky(tmp.path(), log));
        ASSERT_EQ(next.exit_code, 0) << next.out << next.err;
        EXPECT_EQ(runs_logged(log), 2u);
        EXPECT_EQ(doc_paths(repo), std::vector<std::string>{c.rel});
        EXPECT_EQ((next.out + next.err).find("腿略過"), std::string::npos) << next.out << next.err;
        EXPECT_FALSE(fs::exists(repo / ".tessary/scip/left-out.json"));

        // At random, half the runs failing, each build starting from a published slot and no memory.
        std::size_t failures = 0;
        for (unsigned seed = 1; seed <= 8; ++seed) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed);
            std::error_code ec;
            fs::remove(repo / ".tessary/scip/left-out.json", ec);
            const auto kept = published_files(repo);
            const fs::path state = tmp.path() / fmt::format("state-{}", seed);
            write_text(state, std::to_string(seed * 7919) + "\n");
            const auto r = run_tessary({"build", "--repo", repo.string()},
                                       with_flaky(tmp.path(), tmp.path() / fmt::format("runs-{}", seed),
                                                  {{"TESSARY_TEST_FLAKY_PERCENT", "50"},
                                                   {"TESSARY_TEST_FLAKY_STATE", state.string()}}));
            EXPECT_EQ((r.out + r.err).find("empty(left-out)"), std::string::npos) << r.out << r.err;
            if (r.exit_code == 0) {
                EXPECT_EQ(doc_paths(repo), std::vector<std::string>{c.rel});
            } else {
                ++failures;
                EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
                EXPECT_EQ(published_files(repo), kept);
            }
        }
        EXPECT_GE(failures, 1u);
    }
}

// Flat files that tree-sitter nests deep but scip-typescript reads as lists: each is indexed, with
// the function beside its long construct.
class FlatShapesE2E : public BuiltRepoTest<FlatShapesE2E> {
public:
    static RepoFiles files() {
        std::string arms = "function g(n: number): number {\n  return n;\n}\nexport function arms(x: number): number {\n"
                           "  if (x === 0) {\n    return g(0);\n  }";
        for (int i = 1; i < 900; ++i) arms += " else if (x === " + std::to_string(i) + ") {\n    return g(" + std::to_string(i) + ");\n  }";
        arms += "\n  return -1;\n}\n";
        std::string intersection = "export type Big = {a0: number}";
        for (int i = 1; i < 1000; ++i) intersection += " & {a" + std::to_string(i) + ": number}";
        intersection += ";\nexport function first(b: Big): number {\n  return b.a0;\n}\n";
        std::string ns = "namespace a0";
        for (int i = 1; i < 600; ++i) ns += ".a" + std::to_string(i);
        ns += " {}\nexport function afterSpace(): number {\n  return 1;\n}\n";
        std::string concat = "export const text = \"x0\"";
        for (int i = 1; i < 1000; ++i) concat += " + \"x" + std::to_string(i) + "\"";
        concat += ";\nexport function joined(): string {\n  return text;\n}\n";
        std::string in_union = "export type Choice = \"v0\"";
        for (int i = 1; i < 2000; ++i) in_union += " | \"v" + std::to_string(i) + "\"";
        in_union += ";\nexport function pick(c: Choice): Choice {\n  return c;\n}\n";
        return {
            {"web/chain.ts", "export function chain(o: any): any {\n  return o" + repeated(".a()", 450) + ";\n}\n"},
            {"web/arms.ts", arms},
            {"web/intersection.ts", intersection},
            {"web/namespace.ts", ns},
            {"web/concat.ts", concat},
            {"web/union.ts", in_union},
        };
    }
};

TEST_F(FlatShapesE2E, EachFlatFileHasItsNodes) {
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"web/chain.ts", "chain"},      {"web/arms.ts", "arms"},    {"web/arms.ts", "g"},
        {"web/intersection.ts", "first"}, {"web/namespace.ts", "afterSpace"}, {"web/concat.ts", "joined"},
        {"web/union.ts", "pick"},
    };
    std::set<std::pair<std::string, std::string>> nodes;
    const std::string prefix = root_.string() + "/";
    for (const auto& row : graph_rows("SELECT file_path, name FROM nodes")) {
        std::string file = row[0];
        if (file.starts_with(prefix)) file.erase(0, prefix.size());
        nodes.emplace(file, row[1]);
    }
    for (const auto& e : expected) EXPECT_TRUE(nodes.contains(e)) << e.first << " " << e.second;
    // The 900 calls of the function of 900 arms, one an arm.
    const auto calls = graph_rows(
        "SELECT COUNT(*) FROM edges WHERE kind = 'CALLS' AND caller_symbol LIKE '%/arms().' AND callee_symbol LIKE '%/g().'");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0][0], "900");
}

}  // namespace
}  // namespace tessary::testing
