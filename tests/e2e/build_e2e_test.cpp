// `tessary build` end to end: the real scip-python (through platform/pyloom-index) and
// scip-typescript, the rust-analyzer test double, and small fake producers for the failures.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common.h"
#include "core/sqlite.h"
#include "index/engine/engine.h"
#include "support/built_repo.h"
#include "support/producer_killers.h"
#include "support/scip_fixtures.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

// Runs the tessary command as a child process on throwaway repositories and compares its exit
// code, its printed text and the files it leaves under .tessary with exact expectations. A test
// writes sources, usually commits them, picks through env_with or real_producers which producers
// the child can find, builds, and reads the result back with doc_paths, the stamp beside the slot
// and staging_leftovers. Producers are swapped only through PATH: a script with the producer's
// name in a listed directory takes its place. Tests share no repository or home, but the steps
// within one test build on each other, since later runs expect the slot, stamp or configuration
// that earlier ones left.
const std::string kSlotRel = ".tessary/scip/index.scip";

// The directory of `program` on this process's PATH, for a child that needs it (git, node).
std::string dir_of(const std::string& program) {
    // getenv returns null when PATH is unset; the empty string used instead skips the loop and
    // leads straight to the fallback.
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "";
    // Each round takes the text before the first colon and cuts it off with its colon. For "/a:/b"
    // the first round tests "/a" and leaves "/b"; the second finds no colon, so substr takes the
    // rest and the loop breaks after testing it.
    while (!rest.empty()) {
        auto colon = rest.find(':');
        const std::string dir = rest.substr(0, colon);
        // An empty PATH entry stands for the current directory, which would make the answer depend
        // on where the tests are started, so it is skipped.
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return dir;
        if (colon == std::string::npos) break;
        rest.erase(0, colon + 1);
    }
    // Reached when no entry holds the program. child_path lists /usr/bin anyway, so this fallback
    // adds no directory the child would not have searched.
    return "/usr/bin";
}

// PATH for the child: the given directories first, then where git and node live, then the system
// directories. The project's own producers come only through the directories a test names.
std::string child_path(const std::vector<fs::path>& first) {
    // Each directory is added with its own trailing colon, so the parts can simply be joined: {a,
    // b} gives "a:b:", then the node and git directories, then the system ones. A lookup takes the
    // first match, so the directories a test names win over an installed producer of the same
    // name.
    std::string path;
    for (const auto& d : first) path += d.string() + ":";
    // Worked out once, from the PATH of the test process, at the first call. The initialisation of
    // a function-local static is thread-safe, which matters because the concurrent test calls this
    // from four threads at the same time.
    static const std::string tools = dir_of("node") + ":" + dir_of("git") + ":";
    return path + tools + "/usr/local/bin:/usr/bin:/bin";
}

fs::path fakes_dir() { return TESSARY_FAKES_DIR; }
// The adapter (a link to the script) beside its symbol pass, as the build lays them out.
fs::path platform_dir() { return TESSARY_PLATFORM_DIR; }
// npm links the executables of installed packages here. The tests take scip-typescript from the
// source tree's own installation, so the version they expect is the one installed there.
fs::path npm_bin_dir() { return source_dir() / "node_modules" / ".bin"; }

// HOME points into a temporary directory, so caches and per-user tool directories of the person
// running the tests do not reach the child, and what the child writes there disappears with the
// test. The two unset variables could otherwise be inherited from the shell. XDG_CACHE_HOME is not
// removed here; the test that looks for a cache under HOME removes it itself.
common::ProcessOptions env_with(const std::vector<fs::path>& path_dirs, const fs::path& home) {
    common::ProcessOptions o;
    o.env_set = {{"PATH", child_path(path_dirs)}, {"HOME", home.string()}};
    o.env_unset = {"TESSARY_NODE_BIN_DIR", "TESSARY_IDENTITY_CACHE"};
    return o;
}

// Every producer this project provides, the rust-analyzer double first.
common::ProcessOptions real_producers(const fs::path& home) {
    // The fakes directory must stay in front: a real rust-analyzer found earlier would change the
    // version line and the output that the Rust test compares as a whole.
    return env_with({fakes_dir(), platform_dir(), npm_bin_dir()}, home);
}

// Returns the paths in the order the index stores them, so callers sort unless that order is what
// they check. A slot that cannot be loaded is recorded as a failure and gives an empty list; an
// ASSERT is not possible here because the function returns a value.
std::vector<std::string> doc_paths(const fs::path& index_path) {
    auto loaded = engine::load_index(index_path);
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error());
    std::vector<std::string> out;
    if (loaded)
        for (const auto& d : loaded->index().documents()) out.push_back(d.relative_path());
    return out;
}

// Names in the scip directory that belong to some build attempt's staging.
std::vector<std::string> staging_leftovers(const fs::path& repo) {
    std::vector<std::string> out;
    // With an error_code the iterator does not throw on a missing directory but equals the end
    // iterator. The result is then empty, which lets tests call this for repositories where
    // nothing was ever built.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(repo / ".tessary" / "scip", ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(".part-") || name.starts_with(".publish-") || name.starts_with(".stage-") ||
            name.find("merge-tmp") != std::string::npos || name.find(".tmp") != std::string::npos)
            out.push_back(name);
    }
    return out;
}

// Producer output is at least 128 bytes; fixtures this small get a longer project root.
scip::Index padded(scip::Index index) {
    index.mutable_metadata()->set_project_root("file:///" + std::string(160, 'p'));
    return index;
}

// Writes the script and sets mode 0755, without which the child could not start it. Calling it
// again for the same path replaces the script, which the tests with several cases use to swap a
// producer between runs.
void make_executable(const fs::path& path, const std::string& script) {
    write_text(path, script);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

// Three files count as governed, the empty pkg/__init__.py among them. The expected "3 governed"
// notes and the "4 nodes / 4 edges" line in the mixed test belong to exactly these texts, so a
// definition or call added here means changing those figures too.
void write_python_sources(const fs::path& repo) {
    write_text(repo / "pkg/__init__.py", "");
    write_text(repo / "pkg/util.py", "def helper(x):\n    return x + 1\n\n\nclass Greeter:\n"
                                     "    def greet(self, name):\n        return helper(len(name))\n");
    write_text(repo / "app.py", "from pkg.util import Greeter, helper\n\n\ndef main():\n"
                                "    return Greeter().greet('a') + helper(2)\n");
    // Never governed: the producer may index it, the build drops it.
    write_text(repo / ".venv/lib/site.py", "def vendored():\n    return 0\n");
}

// main.ts imports './math.js', which TypeScript resolves to math.ts. legacy.js is plain CommonJS
// and enters a TypeScript project only with allowJs; the configuration test depends on that to
// build a tsconfig that misses one of the three files.
void write_ts_sources(const fs::path& repo) {
    write_text(repo / "web/math.ts", "export function add(a: number, b: number): number {\n  return a + b;\n}\n");
    write_text(repo / "web/main.ts", "import { add } from './math.js';\nexport const total = add(1, 2);\n");
    write_text(repo / "web/legacy.js", "function hello() {\n  return 1;\n}\nmodule.exports = { hello };\n");
}

// Two builds of the same repository, and their order matters: the second expects the note about an
// overwritten slot and the rebuilt mark on the graph line, which appear only because the first
// build left both behind.
TEST(BuildE2E, MixedPythonTypeScriptRepositoryPublishesOneMergedSlotThenExplicitPython) {
    TempDir home, tmp;
    const fs::path repo = tmp / "mixed";
    write_python_sources(repo);
    write_ts_sources(repo);
    init_git_repo(repo);

    auto r = run_tessary({"build", "--repo", repo.string(), "--json"}, real_producers(home.path()));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto report = nlohmann::ordered_json::parse(r.out);
    // ordered_json keeps the keys in the order they were printed, where plain nlohmann::json would
    // sort them. The comparison therefore fixes the order of the report's fields as well as their
    // names.
    std::vector<std::string> keys;
    for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"repo", "face", "producer", "index", "nodes", "edges", "graph_rebuilt",
                                              "indexes", "source_identity", "note"}));
    EXPECT_EQ(report["face"], "mixed(python+typescript)");
    EXPECT_EQ(report["repo"], repo.string());
    EXPECT_EQ(report["index"], (repo / kSlotRel).string());
    ASSERT_EQ(report["producer"].size(), 2u);
    // Only the beginning of the Python line is compared, since it may go on after the two
    // versions; the TypeScript line is compared whole.
    EXPECT_TRUE(report["producer"][0].get<std::string>().starts_with("pyloom-index 0.2.0 (scip-python 0.6.6)"));
    EXPECT_EQ(report["producer"][1], "scip-typescript 0.4.0");
    EXPECT_EQ(report["note"], nlohmann::ordered_json::parse(R"([
        "排除集：.venv/（內建）",
        "python 腿：3 governed 文檔",
        "typescript 腿：derived config、3 governed 文檔",
        "全量重產：producer 每次重建（冪等）"])"));
    // The flag is about replacing a graph that was already there, not about making one. This first
    // build reports false, while the second build below prints its graph line with the rebuilt
    // mark.
    EXPECT_EQ(report["graph_rebuilt"], false);

    // Python documents first, then TypeScript; nothing from .venv.
    auto docs = doc_paths(repo / kSlotRel);
    // This must be an ASSERT: the next lines split the list at the third element, and a shorter
    // list would put those iterators out of range.
    ASSERT_EQ(docs.size(), 6u);
    // Sorting each half on its own ignores the order within a leg but still checks the order of
    // the legs. Sorting the whole list would hide a TypeScript document placed among the Python
    // ones.
    std::vector<std::string> py(docs.begin(), docs.begin() + 3), ts(docs.begin() + 3, docs.end());
    std::sort(py.begin(), py.end());
    std::sort(ts.begin(), ts.end());
    EXPECT_EQ(py, (std::vector<std::string>{"app.py", "pkg/__init__.py", "pkg/util.py"}));
    EXPECT_EQ(ts, (std::vector<std::string>{"web/legacy.js", "web/main.ts", "web/math.ts"}));

    // The stamp describes this build, and the report carries its identity.
    auto stamp = nlohmann::ordered_json::parse(read_text(repo / (kSlotRel + ".meta.json")));
    EXPECT_EQ(stamp["selection"], "auto");
    EXPECT_EQ(stamp["producer"], report["producer"][0].get<std::string>() + "; scip-typescript 0.4.0");
    // The stamp lists JavaScript as a face of its own because of legacy.js, while the report's
    // face names only python and typescript: JavaScript files are indexed by the TypeScript leg.
    EXPECT_EQ(stamp["source_faces"], nlohmann::ordered_json::parse(R"(["python","javascript","typescript"])"));
    EXPECT_EQ(report["source_identity"], stamp["source_identity"]);
    EXPECT_EQ(read_text(repo / ".tessary/.gitignore"), "# Auto-generated by tessary — derived data, do not commit.\n*\n");
    EXPECT_TRUE(staging_leftovers(repo).empty());

    // An explicit family runs that leg alone, replaces the slot and names what it left out.
    write_text(repo / ".tessary/scip/index.scip.db", "stale derived database");
    write_text(repo / ".tessary/scip/index.scip.fndefs.db", "stale span database");
    write_text(repo / ".tessary/scip/.heal-churn", "");
    r = run_tessary({"build", "--repo", repo.string(), "--producer", "python"}, real_producers(home.path()));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string expected_head = "[OK] build: " + repo.string() + " [python-face]\n  index: " +
                                      (repo / kSlotRel).string() +
                                      "\n  graph: 4 nodes / 4 edges（重建）\n  indexes: 0 created / 4 skipped\n  producer: pyloom-index ";
    // The head stops after "pyloom-index " and the tail starts at the first note, so the rest of
    // the producer line is left open here. Everything else in the output is fixed by the two
    // comparisons together.
    EXPECT_TRUE(r.out.starts_with(expected_head)) << r.out;
    EXPECT_TRUE(r.out.ends_with("  note: 排除集：.venv/（內建）\n"
                                "  note: python 腿：3 governed 文檔\n"
                                "  note: 覆蓋既有 index.scip（slot 單檔——先前面目已取代）\n"
                                "  note: 未索引：typescript（--producer 切換）\n"
                                "  note: 全量重產：producer 每次重建（冪等）\n"))
        << r.out;
    docs = doc_paths(repo / kSlotRel);
    std::sort(docs.begin(), docs.end());
    EXPECT_EQ(docs, (std::vector<std::string>{"app.py", "pkg/__init__.py", "pkg/util.py"}));
    // The three files were planted just before the second build and belong to the slot it
    // replaced. If one survived, data derived from the old index would lie beside the new one.
    EXPECT_FALSE(fs::exists(repo / ".tessary/scip/index.scip.db"));
    EXPECT_FALSE(fs::exists(repo / ".tessary/scip/index.scip.fndefs.db"));
    EXPECT_FALSE(fs::exists(repo / ".tessary/scip/.heal-churn"));
    stamp = nlohmann::ordered_json::parse(read_text(repo / (kSlotRel + ".meta.json")));
    EXPECT_EQ(stamp["selection"], "explicit");
    EXPECT_TRUE(staging_leftovers(repo).empty());
}

// Three builds of one repository, each with a different configuration state: none, one that misses
// a file, one that covers the sources. The note tells which way the leg went, "derived config" for
// the first two and "existing config" for the last, while the count of 3 governed documents stays
// the same.
TEST(BuildE2E, TypeScriptWithoutConfigUsesDerivedConfigAndPartialConfigFallsBack) {
    TempDir home, tmp;
    const fs::path repo = tmp / "ts";
    write_ts_sources(repo);
    init_git_repo(repo);

    auto r = run_tessary({"build", "--repo", repo.string()}, real_producers(home.path()));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(" [typescript-face]\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  producer: scip-typescript 0.4.0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  note: typescript 腿：derived config、3 governed 文檔\n"), std::string::npos) << r.out;
    auto docs = doc_paths(repo / kSlotRel);
    std::sort(docs.begin(), docs.end());
    EXPECT_EQ(docs, (std::vector<std::string>{"web/legacy.js", "web/main.ts", "web/math.ts"}));

    // A tsconfig that leaves legacy.js out: the first run misses it, the derived config covers it.
    const std::string tsconfig = R"({"compilerOptions": {"allowJs": false, "noEmit": true}, "files": ["web/main.ts", "web/math.ts"]})";
    write_text(repo / "tsconfig.json", tsconfig);
    r = run_tessary({"build", "--repo", repo.string()}, real_producers(home.path()));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("  note: typescript 腿：derived config、3 governed 文檔\n"), std::string::npos) << r.out;
    // The fallback has to work from a configuration of its own. The repository's tsconfig.json
    // must come out byte for byte as it was written, even though it was not the one that covered
    // the files.
    EXPECT_EQ(read_text(repo / "tsconfig.json"), tsconfig);

    // One that covers everything is used as it is.
    write_text(repo / "tsconfig.json", R"({"compilerOptions": {"allowJs": true, "noEmit": true}, "include": ["web"]})");
    r = run_tessary({"build", "--repo", repo.string()}, real_producers(home.path()));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("  note: typescript 腿：existing config、3 governed 文檔\n"), std::string::npos) << r.out;
    EXPECT_TRUE(staging_leftovers(repo).empty());
}

TEST(BuildE2E, RustLegThroughTheTestDouble) {
    TempDir home, tmp;
    const fs::path repo = tmp / "rs";
    write_text(repo / "Cargo.toml", "[package]\nname = \"demo\"\nversion = \"0.1.0\"\n");
    write_text(repo / "src/lib.rs", "pub mod util;\n\npub fn run() -> u32 {\n    util::helper(1)\n}\n");
    write_text(repo / "src/util.rs", "pub fn helper(x: u32) -> u32 {\n    x + 1\n}\n");
    // A Rust file under the build output directory. The expected document list below names only
    // the two files in src, so this one must not turn up in the slot.
    write_text(repo / "target/debug/build.rs", "fn generated() {}\n");
    init_git_repo(repo);

    auto r = run_tessary({"build", "--repo", repo.string()}, real_producers(home.path()));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The whole output can be compared here because the double reports a fixed version. There is
    // no rebuilt mark on the graph line, as this is the repository's first build.
    EXPECT_EQ(r.out, "[OK] build: " + repo.string() + " [rust-face]\n  index: " + (repo / kSlotRel).string() +
                         "\n  graph: 2 nodes / 1 edges\n  indexes: 0 created / 4 skipped\n"
                         "  producer: rust-analyzer 0.0.0-fake (tessary test double)\n"
                         "  note: 排除集：.venv/（內建）\n  note: 全量重產：producer 每次重建（冪等）\n");
    EXPECT_EQ(doc_paths(repo / kSlotRel), (std::vector<std::string>{"src/lib.rs", "src/util.rs"}));
    auto stamp = nlohmann::ordered_json::parse(read_text(repo / (kSlotRel + ".meta.json")));
    EXPECT_EQ(stamp["producer"], "rust-analyzer 0.0.0-fake (tessary test double)");
    EXPECT_EQ(stamp["source_faces"], nlohmann::ordered_json::parse(R"(["rust"])"));

    // An empty --repo is the current directory. Outside git the stamp cannot be written: the
    // build still publishes, says what makes a stamp possible (a commit, then a build; stamping
    // alone would fail the same way), and has no source identity to report.
    const fs::path loose = fs::canonical(tmp.path()) / "loose";
    write_text(loose / "src/lib.rs", "pub fn run() -> u32 {\n    1\n}\n");
    auto in_loose = real_producers(home.path());
    // With an empty --repo the printed path comes from the working directory, which the system
    // reports with symbolic links resolved. That is why loose is built on the canonical form of
    // the temporary path; otherwise the comparison would fail wherever the temporary directory is
    // reached through a link.
    in_loose.cwd = loose;
    r = run_tessary({"build", "--repo", ""}, in_loose);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("[OK] build: " + loose.string() + " [rust-face]\n  index: " +
                                  (loose / kSlotRel).string() + "\n"))
        << r.out;
    // Only the text around the parentheses is compared. What stands between them is the reason for
    // the failure, whose wording this test does not fix.
    EXPECT_NE(r.out.find("\n  note: stamp-meta 失敗（"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("）——" + loose.string() + " 沒有可讀的 git HEAD：在 git 倉庫內提交後重跑 tessary build --repo " +
                                loose.string() + "\n  note: 全量重產：producer 每次重建（冪等）\n"))
        << r.out;
    auto stamp_alone = run_tessary({"scip_refs", "--repo", loose.string(), "--stamp-meta"}, real_producers(home.path()));
    EXPECT_NE(stamp_alone.exit_code, 0) << stamp_alone.out;
    EXPECT_FALSE(fs::exists(loose / (kSlotRel + ".meta.json")));
    r = run_tessary({"build", "--repo", loose.string(), "--json"}, real_producers(home.path()));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto report = nlohmann::ordered_json::parse(r.out);
    EXPECT_TRUE(report["source_identity"].is_null());
    // The loose directory already has a slot from the run before, so the overwrite note joins the
    // others: the exclusion set, the overwrite, the failed stamp and the full rebuild. That makes
    // four and puts the stamp note at position 2.
    ASSERT_EQ(report["note"].size(), 4u) << r.out;
    EXPECT_EQ(report["note"][1], "覆蓋既有 index.scip（slot 單檔——先前面目已取代）");
    EXPECT_TRUE(report["note"][2].get<std::string>().starts_with("stamp-meta 失敗（")) << r.out;
}

// A producer whose "--version" never answers costs the build seconds, not the producers' stall
// bound: the build publishes without that version line, says so once in a note of its report
// naming the producer, and remembers nothing (the next run asks again).
TEST(BuildE2E, VersionQuestionThatNeverAnswersCostsSecondsAndIsSaid) {
    // One case for each producer. real_dir holds the working program that the wrapper script hands
    // its other calls to, and sources is a plain function pointer, which accepts both the named
    // writers and a lambda without captures. leg_note is empty for Rust, whose leg prints no note
    // of its own, and the checks that need it are then skipped.
    struct Case {
        std::string family;
        std::string producer;
        fs::path real_dir;
        void (*sources)(const fs::path&);
        std::string leg_note;  // the leg's own note: the leg ran to the end
    };
    const std::vector<Case> cases = {
        {"python", "pyloom-index", platform_dir(), write_python_sources, "  note: python 腿：3 governed 文檔\n"},
        {"typescript", "scip-typescript", npm_bin_dir(), write_ts_sources,
         "  note: typescript 腿：derived config、3 governed 文檔\n"},
        {"rust", "rust-analyzer", fakes_dir(),
         [](const fs::path& repo) { write_text(repo / "src/lib.rs", "pub fn run() -> u32 {\n    1\n}\n"); }, ""},
    };
    for (const auto& c : cases) {
        TempDir home, tmp;
        const fs::path repo = tmp / "repo";
        c.sources(repo);
        init_git_repo(repo);
        const fs::path bin = tmp / "bin";
        fs::create_directories(bin);
        const fs::path producer = bin / c.producer;
        // For --version the shell replaces itself with sleep, so the process the build waits for
        // is the one that stays silent. With other arguments the test in brackets fails and the
        // second line replaces the shell with the real producer, arguments unchanged, so the
        // indexing run itself works.
        make_executable(producer, "#!/bin/sh\n[ \"$1\" = --version ] && exec sleep 600\nexec '" +
                                      (c.real_dir / c.producer).string() + "' \"$@\"\n");
        auto options = env_with({bin}, home.path());
        // With this variable set in the surrounding environment, a cache could land outside HOME,
        // and the check below that no versions cache exists under it would say nothing.
        options.env_unset.push_back("XDG_CACHE_HOME");
        // A producer run may sit still for an hour: the version question has a bound of its own.
        options.env_set.emplace_back("TESSARY_PRODUCER_STALL_SECS", "3600");

        const auto started = std::chrono::steady_clock::now();
        auto r = run_tessary({"build", "--repo", repo.string(), "--producer", c.family}, options);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_EQ(r.exit_code, 0) << c.family << r.err;
        EXPECT_TRUE(r.out.starts_with("[OK] build: ")) << r.out;
        EXPECT_EQ(r.out.find("  producer: "), std::string::npos) << r.out;
        if (!c.leg_note.empty()) {
            EXPECT_NE(r.out.find(c.leg_note), std::string::npos) << r.out;
        }
        // The limit is deliberately wide. It lies far above the 10 and 120 seconds the warning
        // names, which leaves room for a slow machine and the real indexing run, and well below
        // the 3600 seconds allowed to a producer that sits still.
        EXPECT_LT(took, std::chrono::seconds(1200)) << c.family;
        const std::string warning = "  note: [WARN] producer 版本查詢無回應（" + producer.string() +
                                    " --version：10s 無進展或 120s 未答，已終止）——本次不記版本行，建置照常\n";
        std::size_t warnings = 0;
        // Each search starts one character after the last hit, so repeated warnings are counted
        // one by one. With a single warning the second search returns npos and the count stays at
        // 1.
        for (std::size_t at = r.out.find(warning); at != std::string::npos; at = r.out.find(warning, at + 1)) ++warnings;
        EXPECT_EQ(warnings, 1u) << c.family << ": " << r.out;
        // After the leg's own notes.
        if (!c.leg_note.empty()) {
            EXPECT_LT(r.out.find(c.leg_note), r.out.find(warning)) << r.out;
        }
        EXPECT_EQ(r.err.find("版本查詢無回應"), std::string::npos) << c.family << ": " << r.err;
        auto stamp = nlohmann::ordered_json::parse(read_text(repo / (kSlotRel + ".meta.json")));
        // The report leaves the producer line out when no version is known, but the stamp keeps
        // its field and fills it with this placeholder.
        EXPECT_EQ(stamp["producer"], "<unresolved>") << c.family;
        EXPECT_FALSE(fs::exists(home / ".cache/tessary/versions")) << c.family;
        EXPECT_TRUE(staging_leftovers(repo).empty());
    }
}

// A JavaScript or TypeScript file whose name is not UTF-8 costs that file, never the build: the
// others are indexed, a note names it, and the index counts as fresh without it.
TEST(BuildE2E, JavaScriptAndTypeScriptFilesWithoutAUtf8NameAreLeftOut) {
    TempDir home, tmp;
    const fs::path repo = tmp / "ts";
    write_ts_sources(repo);
    // The byte 0xfe cannot occur in UTF-8. A hexadecimal escape in a C++ literal takes in as many
    // hex digits as follow, so the character after it must not be one: the dot here and the slash
    // in the next line end it.
    write_text(repo / "web/bad\xfe.ts", "export function bad(): number {\n  return 1;\n}\n");
    write_text(repo / "odd\xfe/x.js", "function x() {\n  return 2;\n}\n");
    init_git_repo(repo);
    const std::string note =
        "  note: [WARN] typescript 腿略過 2 個檔名非 UTF-8 的檔案（producer 以路徑文字指名檔案——未入索引，例："
        "odd\xef\xbf\xbd/x.js、web/bad\xef\xbf\xbd.ts）\n";
    // Without a configuration, then with one that takes in the whole folder.
    for (const std::string config : {"", R"({"compilerOptions": {"allowJs": true, "noEmit": true}, "include": ["."]})"}) {
        // In the second round "include" takes in the whole folder, so the configuration itself
        // selects the two files with unreadable names. They must be left out there just as when no
        // configuration exists.
        if (!config.empty()) write_text(repo / "tsconfig.json", config);
        auto r = run_tessary({"build", "--repo", repo.string()}, real_producers(home.path()));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find(note), std::string::npos) << r.out;
        auto docs = doc_paths(repo / kSlotRel);
        std::sort(docs.begin(), docs.end());
        EXPECT_EQ(docs, (std::vector<std::string>{"web/legacy.js", "web/main.ts", "web/math.ts"})) << config;
        // Freshness compares the tree with the stamped index. The two files left out are still in
        // the tree, so this run would not report the index as fresh if their absence counted as a
        // change.
        auto fresh = run_tessary({"freshness", "--repo", repo.string()}, real_producers(home.path()));
        EXPECT_EQ(fresh.exit_code, 0) << fresh.out << fresh.err;
        EXPECT_TRUE(fresh.out.starts_with("[OK] fresh——serves current-tree")) << fresh.out << fresh.err;
    }
}

// A TypeScript file nested deeper than scip-typescript's stack reaches costs that file, never the
// build (the run without it passes where the run with it fails): the other files of its leg and the Python leg are indexed, one warning names it, and the
// index counts as fresh without it, with a project configuration that takes it in or without one.
TEST(BuildE2E, AFileNestedDeeperThanTheProducerSurvivesIsLeftOut) {
    TempDir home, tmp;
    const fs::path repo = tmp / "deep";
    write_python_sources(repo);
    write_ts_sources(repo);
    write_text(repo / "web/deep.ts", nested_functions_killer());
    init_git_repo(repo);
    // Both texts stop at the part about repeated runs. The first leaves the number open, as it
    // depends on how the search went; the second fixes it at one, because a build that already
    // knows the file only has to confirm that it still fails.
    const std::string warning =
        "[WARN] typescript 腿略過 1 個 producer 無法索引的檔案（producer 含它即失敗、略過它即通過——未入索引，例：web/deep.ts；找尋重跑 ";
    const std::string carried_warning =
        "[WARN] typescript 腿略過 1 個 producer 無法索引的檔案（前次 build 已找出、內容未變，producer 仍在它上失敗——未入索引，例：web/deep.ts；找尋重跑 1 次";
    for (const std::string config : {"", R"({"compilerOptions": {"allowJs": true, "noEmit": true}, "include": ["."]})"}) {
        SCOPED_TRACE(config);
        if (!config.empty()) {
            write_text(repo / "tsconfig.json", config);
            commit_all(repo, "a project configuration");
        }
        auto r = run_tessary({"build", "--repo", repo.string()}, real_producers(home.path()));
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(" [mixed(python+typescript)]\n"), std::string::npos) << r.out;
        std::size_t warnings = 0;
        // Output and error text are searched together, so a warning printed once on each side
        // would count as two. The joined string is built anew for each search but has the same
        // content, which keeps the positions valid.
        for (std::size_t at = (r.out + r.err).find("[WARN]"); at != std::string::npos;
             at = (r.out + r.err).find("[WARN]", at + 1))
            ++warnings;
        EXPECT_EQ(warnings, 1u) << r.out << r.err;
        // The second build starts without the file the first left out, unchanged since.
        EXPECT_NE(r.out.find("  note: " + (config.empty() ? warning : carried_warning)), std::string::npos) << r.out;
        auto docs = doc_paths(repo / kSlotRel);
        std::sort(docs.begin(), docs.end());
        EXPECT_EQ(docs, (std::vector<std::string>{"app.py", "pkg/__init__.py", "pkg/util.py", "web/legacy.js",
                                                  "web/main.ts", "web/math.ts"}));
        // The graph has to agree with the slot: files of both legs must have nodes, and the file
        // left out must have none. The list does not ask for pkg/__init__.py and web/main.ts,
        // which define no function or class.
        const auto files = node_files(repo);
        for (const std::string file : {"pkg/util.py", "app.py", "web/math.ts", "web/legacy.js"})
            EXPECT_TRUE(files.contains(file)) << file;
        EXPECT_FALSE(files.contains("web/deep.ts"));
        auto stamp = nlohmann::ordered_json::parse(read_text(repo / (kSlotRel + ".meta.json")));
        EXPECT_TRUE(stamp.contains("source_identity")) << stamp.dump();
        auto fresh = run_tessary({"freshness", "--repo", repo.string()}, real_producers(home.path()));
        EXPECT_EQ(fresh.exit_code, 0) << fresh.out << fresh.err;
        EXPECT_TRUE(fresh.out.starts_with("[OK] fresh——serves current-tree")) << fresh.out << fresh.err;
    }
    // A commit that leaves the sources as they were is stamped again, still without the file and
    // with the source fields computed anew.
    write_text(repo / "NOTES.md", "notes\n");
    commit_all(repo, "notes");
    // Read before the refresh, which is expected to write the stamp again. Reading it afterwards
    // would compare the new value with itself.
    const std::string identity =
        nlohmann::ordered_json::parse(read_text(repo / (kSlotRel + ".meta.json")))["source_identity"];
    auto refreshed = run_tessary({"refresh", "--repo", repo.string()}, real_producers(home.path()));
    EXPECT_EQ(refreshed.exit_code, 0) << refreshed.out << refreshed.err;
    EXPECT_EQ(refreshed.err.find("stamp-meta"), std::string::npos) << refreshed.err;
    auto stamp = nlohmann::ordered_json::parse(read_text(repo / (kSlotRel + ".meta.json")));
    // git prints the commit followed by a line feed, so one is added to the stamp's value before
    // comparing. The head must have moved to the new commit while the source identity stays the
    // same, because NOTES.md is not a source file.
    EXPECT_EQ(stamp["head"].get<std::string>() + "\n", git(repo, {"rev-parse", "HEAD"}));
    EXPECT_EQ(stamp["source_identity"], identity);
    auto fresh = run_tessary({"freshness", "--repo", repo.string()}, real_producers(home.path()));
    EXPECT_TRUE(fresh.out.starts_with("[OK] fresh——serves current-tree")) << fresh.out << fresh.err;
}

TEST(BuildE2E, ConcurrentBuildsOfOneRepositoryNeverMeet) {
    TempDir home, tmp;
    const fs::path repo = tmp / "rs";
    write_text(repo / "src/lib.rs", "pub fn run() -> u32 {\n    helper(1)\n}\n\nfn helper(x: u32) -> u32 {\n    x\n}\n");
    init_git_repo(repo);
    // Sized before the threads start, so the elements do not move. Each thread writes only its own
    // element and the results are read after the joins, which makes a lock unnecessary.
    std::vector<common::ProcessResult> results(4);
    std::vector<std::thread> threads;
    for (auto& res : results)
        threads.emplace_back([&] { res = run_tessary({"build", "--repo", repo.string()}, real_producers(home.path())); });
    for (auto& t : threads) t.join();
    for (const auto& res : results) EXPECT_EQ(res.exit_code, 0) << res.err;
    // Which of the four builds published last does not matter. The slot has to decode and hold the
    // one document, and none of the builds may leave staging files behind.
    EXPECT_EQ(doc_paths(repo / kSlotRel), (std::vector<std::string>{"src/lib.rs"}));
    EXPECT_TRUE(staging_leftovers(repo).empty());
}

TEST(BuildE2E, UsageErrorsCreateNothing) {
    TempDir home, tmp;
    const fs::path repo = tmp / "r";
    write_text(repo / "app.py", "x = 1\n");
    const fs::path empty = tmp / "empty";
    write_text(empty / "README.md", "no sources\n");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // This line is printed by --help, not by the errors: each failing case below expects its own
    // single message instead.
    const std::string usage = "usage: tessary build --repo <repo> [--producer rust|python|typescript] [--json]\n";
    // "TypeScript" shows that family names are compared with their case. "javascript" is refused
    // although JavaScript files are indexed, because they belong to the typescript family.
    const std::vector<Case> cases{
        {{"build"}, "[FAIL] the following arguments are required: --repo\n"},
        {{"build", "--json"}, "[FAIL] the following arguments are required: --repo\n"},
        {{"build", "--repo", repo.string(), "--producer", "TypeScript"},
         "[FAIL] --producer 需為 rust、python 或 typescript（收到：TypeScript）\n"},
        {{"build", "--repo", repo.string(), "--producer", "javascript"},
         "[FAIL] --producer 需為 rust、python 或 typescript（收到：javascript）\n"},
        {{"build", "--repo", repo.string(), "--frobnicate"}, "[FAIL] unrecognized arguments: --frobnicate\n"},
        {{"build", "--repo", (repo / "nope").string()},
         "[FAIL] build: --repo " + (repo / "nope").string() + " 不是目錄——請確認路徑（不建立目錄）\n"},
        {{"build", "--repo", empty.string()},
         "[FAIL] build: 找不到可索引原始碼（.py／.rs／.js/.jsx/.mjs/.cjs/.ts/.tsx）——build 需要至少一種語言面\n"},
    };
    for (const auto& c : cases) {
        auto r = run_tessary(c.args, real_producers(home.path()));
        EXPECT_EQ(r.exit_code, 2) << c.args.back();
        EXPECT_EQ(r.out, "") << c.args.back();
        EXPECT_EQ(r.err, c.err) << c.args.back();
    }
    auto help = run_tessary({"build", "--repo", repo.string(), "--help"}, real_producers(home.path()));
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(help.out.starts_with(usage));
    EXPECT_TRUE(help.out.ends_with("  --json                   machine-readable report\n"));
    // Checked once after the last run, so these cover the failing cases and the help call
    // together. The last one holds the build to its own message that it creates no directory for a
    // wrong path.
    EXPECT_FALSE(fs::exists(repo / ".tessary"));
    EXPECT_FALSE(fs::exists(empty / ".tessary"));
    EXPECT_FALSE(fs::exists(repo / "nope"));
}

TEST(BuildE2E, ProfileExcludingEverythingConvergesToEmpty) {
    TempDir home, tmp;
    const fs::path repo = tmp / "r";
    write_text(repo / "app/main.py", "def main():\n    return 0\n");
    write_text(repo / "app/web.ts", "export const x = 1;\n");
    write_text(repo / ".tessary.toml", "exclude = [\"app/\"]\n");
    init_git_repo(repo);
    // What an earlier build left: every file the converge removes.
    const std::vector<std::string> earlier{kSlotRel, kSlotRel + ".meta.json", kSlotRel + ".db", kSlotRel + ".fndefs.db",
                                           ".tessary/scip/identity-cache.json", ".tessary/graph.db",
                                           ".tessary/scip/.heal-churn"};
    // The content is a plain word and no valid index. It lets the test tell a file that was kept
    // from one that was written again, since the first build must leave each of them with exactly
    // this text.
    for (const auto& rel : earlier) write_text(repo / rel, "earlier");

    // An explicit family with nothing governed is a failure that keeps the earlier slot.
    auto r = run_tessary({"build", "--repo", repo.string(), "--producer", "python"}, real_producers(home.path()));
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "[FAIL] build: 選定的語言面均未產出索引（governed 語料為空或 producer 略過）\n");
    // This half must come before the automatic build, which removes the same files. With the same
    // sources and profile the two differ only in the request: a named family that yields nothing
    // is an error, while an automatic build accepts the empty result.
    for (const auto& rel : earlier) EXPECT_EQ(read_text(repo / rel), "earlier") << rel;

    r = run_tessary({"build", "--repo", repo.string()}, real_producers(home.path()));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "[OK] build: " + repo.string() + " [empty(profile-excluded)]\n  index: " +
                         (repo / kSlotRel).string() +
                         "\n  graph: 0 nodes / 0 edges\n  indexes: 0 created / 0 skipped\n"
                         "  note: 排除集：.venv/（內建）、app/（profile）\n"
                         "  note: python 語言面：governed 語料為空（profile exclude）——略過此腿\n"
                         "  note: typescript 語言面：governed 語料為空（profile exclude）——略過此腿\n"
                         "  note: governed 語料全數被 profile 排除——收斂為空（index 與 graph 已移除）\n");
    for (const auto& rel : earlier) EXPECT_FALSE(fs::exists(repo / rel)) << rel;
    EXPECT_TRUE(staging_leftovers(repo).empty());
    auto fresh = run_tessary({"freshness", "--repo", repo.string()}, real_producers(home.path()));
    // An absent slot is not reported as fresh even when it is the proper end state. The exit code
    // stays 2, and the message is what explains that the absence can be legitimate.
    EXPECT_EQ(fresh.exit_code, 2);
    EXPECT_NE(fresh.err.find("若語料全數被 profile 排除，slot 缺席即合法收斂"), std::string::npos) << fresh.err;
}

// The repository's own compiler options hold for every file a build indexes, also when some of its
// files are left out of the producer's run: ten files that import '@lib/lK' through the
// repository's `paths` call its function, and a .tsx file reads an element's attribute through the
// repository's `jsx` factory.
TEST(BuildE2E, FilesLeftOutKeepTheRepositorysCompilerOptions) {
    // The first case is the baseline; the others add one file that must not reach the index and
    // expect the same figures. An empty file, warning or profile means that the matching step or
    // check is skipped.
    struct Case {
        std::string name;
        std::string file;  // left out beside the others, when there is one
        std::string text;
        std::string warning;
        std::string profile;  // .tessary.toml, when there is one
    };
    const std::vector<Case> cases{
        {"nothing left out", "", "", "", ""},
        // The producer dies on a file the repository's configuration selects and the profile
        // excludes, printing "no files got indexed" as it goes: no empty selection.
        {"a crashing file only the configuration selects", "gen/deep.ts", nested_functions_killer(), "", "exclude = [\"gen/\"]\n"},
        {"a file nested too deep", "gen/deep.ts", nested_functions_killer(), "[WARN] typescript 腿略過 1 個 producer 無法索引的檔案", ""},
        {"a file without a UTF-8 name", "gen/bad\xfe.ts", "export const bad = 1;\n", "[WARN] typescript 腿略過 1 個檔名非 UTF-8", ""},
    };
    // The comment and the trailing commas are accepted in a tsconfig but rejected by a strict JSON
    // parser, so reading the options has to allow for both. There is no "files" or "include", so
    // TypeScript takes in the whole folder, gen/ with it.
    const std::string tsconfig =
        "{\n  // the repository's own options\n  \"compilerOptions\": {\"baseUrl\": \".\", \"paths\": {\"@lib/*\": "
        "[\"lib/*\"]},\n    \"jsx\": \"react\", \"jsxFactory\": \"h\", \"noEmit\": true},\n}\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home, tmp;
        const fs::path repo = tmp / "paths";
        write_text(repo / "tsconfig.json", tsconfig);
        write_text(repo / "lib/lK.ts", "export function k(): number {\n  return 1;\n}\n");
        for (int i = 0; i < 10; ++i)
            write_text(repo / ("src/u" + std::to_string(i) + ".ts"),
                       "import { k } from '@lib/lK';\nexport function u" + std::to_string(i) + "() {\n  return k();\n}\n");
        // With "h" as the JSX factory, TypeScript looks for the JSX types in the namespace h.JSX.
        // The attribute size in view.tsx therefore resolves to this declaration only if the
        // jsxFactory option reaches the producer.
        write_text(repo / "ui/h.ts", "export function h(tag: string, props: unknown): unknown {\n  return [tag, props];\n}\n"
                                     "export namespace h {\n  export namespace JSX {\n"
                                     "    export interface IntrinsicElements { widget: { size: number } }\n  }\n}\n");
        write_text(repo / "ui/view.tsx", "import { h } from './h';\nexport function view() {\n  return <widget size={1} />;\n}\n");
        if (!c.file.empty()) write_text(repo / c.file, c.text);
        if (!c.profile.empty()) write_text(repo / ".tessary.toml", c.profile);
        init_git_repo(repo);

        auto r = run_tessary({"build", "--repo", repo.string()}, real_producers(home.path()));
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        // The 13 are lib/lK.ts, the ten files src/u0.ts to src/u9.ts, ui/h.ts and ui/view.tsx. The
        // number is the same in each case, because the added file is never among the governed
        // documents that got indexed.
        EXPECT_NE(r.out.find("  note: typescript 腿：existing config、13 governed 文檔\n"), std::string::npos) << r.out;
        if (!c.warning.empty()) {
            EXPECT_NE(r.out.find("  note: " + c.warning), std::string::npos) << r.out;
        }

        auto db = common::connect_ro(repo / ".tessary/graph.db");
        ASSERT_TRUE(db) << db.error();
        auto st = db->prepare("SELECT COUNT(*) FROM edges WHERE kind = 'CALLS' AND callee_symbol LIKE ?1");
        ASSERT_TRUE(st) << st.error();
        // The percent sign stands for whatever precedes the file in the symbol, so the package
        // part and the folder need not be spelled out. The rest of the pattern names the function
        // k in lK.ts.
        st->bind(1, std::string_view("%`lK.ts`/k()."));
        auto row = st->step();
        // Two things are checked: that the step did not fail, and that it gave a row. Only then
        // may the column be read.
        ASSERT_TRUE(row && *row);
        // One call from each of the ten src files. If the `paths` option were lost, '@lib/lK'
        // would not resolve and the calls would have no edge to k.
        EXPECT_EQ(st->text(0), "10");

        auto index = engine::load_index(repo / kSlotRel);
        ASSERT_TRUE(index) << index.error();
        // Counts the uses of the size property inside view.tsx only. Its declaration lies in
        // ui/h.ts, another document, so the expected 1 is the attribute in the element itself.
        std::size_t attribute_refs = 0;
        for (const auto& d : index->index().documents())
            if (d.relative_path() == "ui/view.tsx")
                for (const auto& o : d.occurrences())
                    if (o.symbol().ends_with("IntrinsicElements#widget.typeLiteral0:size.")) ++attribute_refs;
        EXPECT_EQ(attribute_refs, 1u);

        EXPECT_EQ(read_text(repo / "tsconfig.json"), tsconfig);
        // The build must leave no trace that git can see, neither a changed tsconfig.json nor a
        // helper file. The .tessary directory does not show up because the .gitignore written into
        // it ignores its whole content.
        EXPECT_EQ(git(repo, {"status", "--porcelain"}), "");
        EXPECT_TRUE(staging_leftovers(repo).empty());
    }
}

// A repository whose every JavaScript/TypeScript file is left out empties its slot as a profile
// that excludes everything does, but says what happened, and so does freshness afterwards.
TEST(BuildE2E, EveryJavaScriptAndTypeScriptFileLeftOutIsNoWorkOfTheProfile) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> files;
        std::size_t left_out;
    };
    const std::vector<Case> cases{
        // Files a working producer fails on alone leave it empty too (CulpritE2E).
        {"without a UTF-8 name", {{"web/bad\xfe.ts", "export const bad = 1;\n"}}, 1},
        {"two without UTF-8 names", {{"web/bad\xfe.ts", "export const bad = 1;\n"}, {"web/bad\xfd.js", "exports.bad = 1;\n"}}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home, tmp;
        const fs::path repo = tmp / "r";
        for (const auto& [rel, text] : c.files) write_text(repo / rel, text);
        init_git_repo(repo);
        // Planted after the commit, so that the checks below show the build removing an existing
        // slot and graph and not merely failing to create them.
        write_text(repo / kSlotRel, "earlier");
        write_text(repo / ".tessary/graph.db", "earlier");

        auto r = run_tessary({"build", "--repo", repo.string()}, real_producers(home.path()));
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_TRUE(r.out.starts_with("[OK] build: " + repo.string() + " [empty(left-out)]\n")) << r.out;
        // The word must be absent from the whole output: no profile exists here, and blaming one
        // would send the user to the wrong place.
        EXPECT_EQ(r.out.find("profile"), std::string::npos) << r.out;
        EXPECT_TRUE(r.out.ends_with("  note: JavaScript/TypeScript 檔全數被略過（" + std::to_string(c.left_out) +
                                    " 檔：檔名非 UTF-8 或 producer 無法索引）、無其他 governed 語料——收斂為空（index 與 graph 已移除）\n"))
            << r.out;
        EXPECT_FALSE(fs::exists(repo / kSlotRel));
        EXPECT_FALSE(fs::exists(repo / ".tessary/graph.db"));

        // Builds again after the slot is gone. The outcome has to be the same as the first time,
        // now seen through the JSON report.
        auto json = run_tessary({"build", "--repo", repo.string(), "--json"}, real_producers(home.path()));
        ASSERT_EQ(json.exit_code, 0) << json.out << json.err;
        EXPECT_EQ(nlohmann::ordered_json::parse(json.out)["face"], "empty(left-out)");

        auto fresh = run_tessary({"freshness", "--repo", repo.string()}, real_producers(home.path()));
        EXPECT_EQ(fresh.exit_code, 2);
        EXPECT_EQ(fresh.out, "");
        // The message is the general one for an absent slot and names both legitimate reasons, the
        // profile and the left-out files, since an empty slot directory does not tell them apart.
        EXPECT_EQ(fresh.err, "[FAIL] 找不到 index slot（" + (repo / kSlotRel).string() + "）——先跑 tessary build --repo " +
                                 repo.string() +
                                 " 建立索引；若語料全數被 profile 排除，slot 缺席即合法收斂（空終態），無需重建、亦不得視為 "
                                 "fresh；若 build 收斂為空（empty(left-out)：JavaScript/TypeScript 檔（檔名非 UTF-8 或 "
                                 "producer 無法索引）全數被略過），slot 缺席同為合法收斂，無需重建、亦不得視為 fresh\n");
    }
}

TEST(BuildE2E, MissingProducerNamesEveryPathTried) {
    TempDir home, tmp;
    const fs::path repo = tmp / "r";
    write_text(repo / "a.py", "x = 1\n");
    write_text(repo / "b.rs", "fn b() {}\n");
    write_text(repo / "c.ts", "export const c = 1;\n");
    // Both directories stay empty. They exist only to be searched and then named in the error.
    const fs::path bin1 = tmp / "bin1", bin2 = tmp / "bin2";
    fs::create_directories(bin1);
    fs::create_directories(bin2);
    const std::string h = home.path().string();
    // The search roots the build sees: PATH as given (a duplicate entry is searched twice), then the
    // two per-user tool directories. Nothing else is needed: the build stops before it runs git.
    common::ProcessOptions only_bins;
    // The environment is put together by hand because env_with would add the node, git and system
    // directories, and an installed producer there would be found. The checkout directory is never
    // created, yet its path has to appear in the message.
    only_bins.env_set = {{"PATH", bin1.string() + ":" + bin2.string() + ":" + bin1.string()},
                         {"HOME", h},
                         {"TQ_REPO", (tmp / "checkout").string()}};
    only_bins.env_unset = {"TESSARY_NODE_BIN_DIR"};
    std::vector<std::string> roots;
    {
        // The entries stand in search order, and the repeated bin1 mirrors the PATH above. The
        // Python and Rust messages are expected to list it twice.
        roots = {bin1.string(), bin2.string(), bin1.string(), h + "/.local/bin"};
        roots.push_back(h + "/.cargo/bin");
    }
    // Builds the expected list in the message's own format. Without dedupe the five roots give
    // five paths. For TypeScript the checkout directory comes first and makes six, and dropping
    // the second bin1 brings it back to five; the first occurrence is the one that stays.
    auto tried = [](const std::string& program, std::vector<std::string> dirs, bool dedupe) {
        std::string out;
        std::vector<std::string> seen;
        for (const auto& d : dirs) {
            if (dedupe && std::find(seen.begin(), seen.end(), d) != seen.end()) continue;
            seen.push_back(d);
            out += (out.empty() ? "" : "、") + d + "/" + program;
        }
        return out;
    };
    // The checkout's pinned Node tools first; the repository's own node_modules is never searched.
    std::vector<std::string> node_roots{(tmp / "checkout/node_modules/.bin").string()};
    node_roots.insert(node_roots.end(), roots.begin(), roots.end());
    struct Case {
        std::string family, message;
    };
    const std::vector<Case> cases{
        {"python", "pyloom-index 找不到（已試：" + tried("pyloom-index", roots, false) + "）——"},
        {"rust", "rust-analyzer 找不到（已試：" + tried("rust-analyzer", roots, false) +
                     "）——安裝：rustup component add rust-analyzer"},
        {"typescript", "scip-typescript 找不到（已試：" + tried("scip-typescript", node_roots, true) + "）——安裝：npm install"},
    };
    for (const auto& c : cases) {
        auto r = run_tessary({"build", "--repo", repo.string(), "--producer", c.family}, only_bins);
        EXPECT_EQ(r.exit_code, 2) << c.family;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("[FAIL] build: " + c.message)) << r.err;
        EXPECT_TRUE(r.err.ends_with("\n\n")) << r.err;  // the message's own line feed stays
        EXPECT_TRUE(staging_leftovers(repo).empty());
        EXPECT_FALSE(fs::exists(repo / kSlotRel));
    }
    // The Python hint names the package and the folder of the build where the adapter lies beside
    // its symbol pass, not the checkout's platform/ (which holds the pass only as source).
    auto r = run_tessary({"build", "--repo", repo.string(), "--producer", "python"}, only_bins);
    EXPECT_NE(r.err.find("uv tool install pyloom"), std::string::npos);
    const fs::path platform = fs::canonical(tessary_bin()).parent_path() / "platform";
    // Guards the next check: if the build did not place the two programs side by side, the folder
    // named in the hint would be of no use, and the test should stop here with that reason.
    ASSERT_TRUE(fs::exists(platform / "pyloom-index") && fs::exists(platform / "pyloom-symbols"));
    EXPECT_NE(r.err.find("pyloom-index 與 pyloom-symbols 所在目錄 " + platform.string() + "（"), std::string::npos)
        << r.err;
}

TEST(BuildE2E, PartialsThatDoNotDecodeNeverReachTheSlot) {
    TempDir home, tmp;
    const fs::path repo = tmp / "r";
    write_text(repo / "a.py", "def a():\n    return 1\n");
    write_text(repo / "b.rs", "fn b() {}\n");
    init_git_repo(repo);
    const fs::path bin = tmp / "bin";
    // A valid index, unlike the placeholder texts elsewhere. Its bytes are kept so that each case
    // can show the slot untouched, not just still readable.
    write_index(repo / kSlotRel, make_index({{"a.py", {def_occ("scip-python python . 0 `a`/a().", 0, 1)}}}));
    const std::string earlier_bytes = read_text(repo / kSlotRel);

    const fs::path good_py = write_index(
        tmp / "good.scip", padded(make_index({{"a.py", {def_occ("scip-python python . 0 `a`/a().", 0, 1)}}})));
    // At 200 bytes this passes the size limit, so it is the decoding that has to reject it. Each
    // byte has the varint continuation bit set, so protobuf cannot even finish reading the first
    // tag.
    write_bytes(tmp / "garbage.bin", std::string(200, '\xff'));
    // Decodes, but holds no document.
    const fs::path no_docs = write_index(tmp / "no-docs.scip", padded(make_index({})));
    // Answers the version question with a fixed text, and otherwise copies a prepared index to its
    // fourth argument, the path where the build expects the output. The paths are in single quotes
    // so the shell takes them literally.
    make_executable(bin / "pyloom-index", "#!/bin/sh\n[ \"$1\" = --version ] && { echo 9.9; exit 0; }\ncat '" +
                                              good_py.string() + "' > \"$4\"\n");
    // Replaces the fake rust-analyzer before each case. It exits with success and writes whatever
    // file it is given, so the producer run looks fine and only the build's own check can refuse
    // the result.
    auto rust_writing = [&](const fs::path& file) {
        make_executable(bin / "rust-analyzer", "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\ncat '" + file.string() +
                                                   "' > \"$4\"\n");
    };
    struct Case {
        std::string name;
        fs::path rust_output;
        std::vector<std::string> extra;
        std::string message;
    };
    // The message tells where the check happens: a single leg is examined as a partial, while with
    // two legs it is the merged candidate that fails. In the merged case the Python half is good,
    // and it still must not be published alone.
    const std::vector<Case> cases{
        {"rust alone, not protobuf", tmp / "garbage.bin", {"--producer", "rust"}, "[FAIL] build: partial 驗證失敗："},
        {"rust alone, no document", no_docs, {"--producer", "rust"}, "[FAIL] build: partial 驗證失敗："},
        {"python and rust merged", tmp / "garbage.bin", {}, "[FAIL] build: merged candidate 驗證失敗："},
    };
    for (const auto& c : cases) {
        rust_writing(c.rust_output);
        std::vector<std::string> args{"build", "--repo", repo.string()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto r = run_tessary(args, env_with({bin}, home.path()));
        EXPECT_EQ(r.exit_code, 2) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_TRUE(r.err.starts_with(c.message)) << c.name << "\n" << r.err;
        EXPECT_EQ(read_text(repo / kSlotRel), earlier_bytes) << c.name;
        EXPECT_EQ(staging_leftovers(repo), std::vector<std::string>{}) << c.name;
    }
}

TEST(BuildE2E, FailingProducerLeavesTheEarlierSlotExactlyAsItWas) {
    TempDir home, tmp;
    const fs::path repo = tmp / "r";
    write_text(repo / "a.py", "def a():\n    return 1\n");
    write_text(repo / "b.ts", "export const b = 1;\n");
    init_git_repo(repo);
    const fs::path bin = tmp / "bin";
    fs::create_directories(bin);

    // The earlier slot: a valid index with its stamp.
    const scip::Index earlier_index = make_index({{"a.py", {def_occ("scip-python python . 0 `a`/a().", 0, 1)}}});
    write_index(repo / kSlotRel, earlier_index);
    write_text(repo / (kSlotRel + ".meta.json"), "{\"head\": \"earlier\"}\n");
    // Taken once before the loop. As each failing build must leave the slot alone, the same bytes
    // serve for all the cases and for the mixed build at the end.
    const std::string earlier_bytes = read_text(repo / kSlotRel);

    // Indexes the fake producers hand back.
    const fs::path only_venv = write_index(
        tmp / "only-venv.scip", padded(make_index({{".venv/x.py", {def_occ("scip-python python . 0 `x`/x().", 0, 1)}},
                                            {".venv/y.py", {def_occ("scip-python python . 0 `y`/y().", 0, 1)}}})));
    // Together with 128.bin below this marks both sides of the size limit: 127 bytes are reported
    // as an empty index, 128 are passed on to the decoder.
    write_bytes(tmp / "127.bin", std::string(127, '\x01'));
    write_bytes(tmp / "garbage.bin", std::string(200, '\xff'));
    write_bytes(tmp / "128.bin", std::string(128, '\x01'));

    // program is the name the script gets in the bin directory, so it must be the one the family
    // looks up. message is only the beginning of the error text, because some of the messages go
    // on with a decoder's own words.
    struct Case {
        std::string name, family, program, script, message;
    };
    const std::string out_arg = "\"$4\"";  // --repo ROOT --out PART
    // The first script writes part of an output before it fails, so a discarded partial is covered
    // too. In the signal cases the shell kills itself through $$, which makes the build see a
    // signal and not an exit status; "ulimit -c 0" keeps the abort from leaving a core file.
    const std::vector<Case> cases{
        {"python exits 3", "python", "pyloom-index",
         "#!/bin/sh\n[ \"$1\" = --version ] && { echo 9.9; exit 0; }\necho 'half an index' > " + out_arg +
             "\necho boom >&2\nexit 3\n",
         "[FAIL] build: pyloom-index 失敗（exit status: 3）：\nboom\n\n"},
        {"python writes 127 bytes", "python", "pyloom-index",
         "#!/bin/sh\n[ \"$1\" = --version ] && { echo 9.9; exit 0; }\ncat '" + (tmp / "127.bin").string() + "' > " +
             out_arg + "\n",
         "[FAIL] build: producer 產出空索引（<128 bytes）——workspace 載入可能失敗；rust-analyzer scip 需傳 repo 目錄（非 "
         "Cargo.toml）\n"},
        // 128 bytes pass the size gate; what fails is the decoding.
        {"python writes 128 bytes", "python", "pyloom-index",
         "#!/bin/sh\n[ \"$1\" = --version ] && { echo 9.9; exit 0; }\ncat '" + (tmp / "128.bin").string() + "' > " +
             out_arg + "\n",
         "[FAIL] build: pyloom-index 產出無法解析（"},
        {"python writes no protobuf", "python", "pyloom-index",
         "#!/bin/sh\n[ \"$1\" = --version ] && { echo 9.9; exit 0; }\ncat '" + (tmp / "garbage.bin").string() +
             "' > " + out_arg + "\n",
         "[FAIL] build: pyloom-index 產出無法解析（"},
        {"python indexes only excluded files", "python", "pyloom-index",
         "#!/bin/sh\n[ \"$1\" = --version ] && { echo 9.9; exit 0; }\ncat '" + only_venv.string() + "' > " + out_arg +
             "\n",
         "[FAIL] build: pyloom-index 索引 0 個 governed 文檔（語料 1 檔）——producer 語料與 governed 語料無交集\n"},
        {"rust killed", "rust", "rust-analyzer", "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\nkill -9 $$\n",
         "[FAIL] build: rust-analyzer scip 失敗（signal: 9 (SIGKILL)）：\n\n"},
        {"typescript without node", "typescript", "scip-typescript",
         "#!/bin/sh\n[ \"$1\" = --version ] && { echo 0.4.0; exit 0; }\necho \"env: node: No such file or "
         "directory\" >&2\nexit 127\n",
         "[FAIL] build: scip-typescript 失敗（exit status: 127）：\nenv: node: No such file or directory\nscip-typescript "
         "需要 Node >= 18 執行環境（npm 套件）——請先安裝 Node\n\n"},
        // Node's own frames in its last words are no sign that Node is missing.
        {"typescript out of memory", "typescript", "scip-typescript",
         "#!/bin/sh\n[ \"$1\" = --version ] && { echo 0.4.0; exit 0; }\nulimit -c 0\necho \"FATAL ERROR: Reached heap "
         "limit Allocation failed - JavaScript heap out of memory\" >&2\necho \" 1: 0xb7a940 node::Abort() [node]\" "
         ">&2\nkill -ABRT $$\n",
         "[FAIL] build: scip-typescript 失敗（signal: 6 (SIGABRT)）：\nFATAL ERROR: Reached heap limit Allocation failed - "
         "JavaScript heap out of memory\n 1: 0xb7a940 node::Abort() [node]\n\n"},
    };
    for (const auto& c : cases) {
        // Emptied for each case, so the only fake the child can find there is the one under test
        // and none remains from the case before.
        fs::remove_all(bin);
        fs::create_directories(bin);
        make_executable(bin / c.program, c.script);
        std::vector<std::string> args{"build", "--repo", repo.string()};
        if (c.family != "auto") args.insert(args.end(), {"--producer", c.family});
        auto r = run_tessary(args, env_with({bin}, home.path()));
        EXPECT_EQ(r.exit_code, 2) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_TRUE(r.err.starts_with(c.message)) << c.name << "\n" << r.err;
        EXPECT_EQ(read_text(repo / kSlotRel), earlier_bytes) << c.name;
        EXPECT_EQ(read_text(repo / (kSlotRel + ".meta.json")), "{\"head\": \"earlier\"}\n") << c.name;
        EXPECT_EQ(staging_leftovers(repo), std::vector<std::string>{}) << c.name;
    }

    // A mixed build whose second leg fails discards the first leg's partial as well.
    fs::remove_all(bin);
    // The Python fake now delivers a good index and only the TypeScript fake fails, so a finished
    // partial exists at the moment the build gives up.
    fs::create_directories(bin);
    make_executable(bin / "pyloom-index", "#!/bin/sh\n[ \"$1\" = --version ] && { echo 9.9; exit 0; }\n"
                                          "cat '" + write_index(tmp / "good.scip", padded(make_index({{"a.py", {def_occ("scip-python python . 0 `a`/a().", 0, 1)}}}))).string() +
                                              "' > \"$4\"\n");
    // Fails without printing anything, which is why the expected message has an empty line where
    // the producer's last words would stand.
    make_executable(bin / "scip-typescript", "#!/bin/sh\n[ \"$1\" = --version ] && { echo 0.4.0; exit 0; }\nexit 1\n");
    auto r = run_tessary({"build", "--repo", repo.string()}, env_with({bin}, home.path()));
    EXPECT_EQ(r.exit_code, 2);
    // It fails with its one file left out too: the failure is no file's doing.
    EXPECT_TRUE(r.err.starts_with("[FAIL] build: scip-typescript 失敗（exit status: 1）：\n\n找尋 producer 無法索引的檔案未果"
                                  "（略過全部 1 個檔案，producer 仍失敗——失敗非任何檔案所致）：已重跑 1 次、"))
        << r.err;
    // The text between the count of repeated runs and this ending is not compared. The repository
    // has a single TypeScript file, so one repeat without it is enough to end the search with no
    // file found.
    EXPECT_TRUE(r.err.ends_with("；找到 0 個\n")) << r.err;
    EXPECT_EQ(read_text(repo / kSlotRel), earlier_bytes);
    EXPECT_EQ(staging_leftovers(repo), std::vector<std::string>{});
}

}  // namespace
}  // namespace tessary::testing
