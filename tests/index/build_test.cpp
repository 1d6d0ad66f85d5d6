/*
 * Tests the steps of an index build on temporary folders: finding producers, counting sources,
 * joining and cleaning up partial indexes, and rendering the report. Small shell scripts stand in
 * for the real producers, so the versions and output they give are fixed by the test. One test
 * runs the complete build twice and then reads back the published index, its file time and the
 * names left on disk. Tests that change the environment do so through scoped objects, which undo
 * the change when they end.
 */
#include "index/build.h"
#include "pipeline/build_cmd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "index/engine/engine.h"
#include "support/scip_fixtures.h"
#include "support/scoped_env.h"
#include "support/test_util.h"

namespace tessary::build {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Sorted because directory iteration has no fixed order; hidden names are included, which lets the
// tests spot leftover temporaries.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Restores one environment variable when the test ends.
TEST(Build, ProducerRoots) {
    const testing::ScopedEnv env{{"PATH", "/a::/b"}, {"HOME", "/home/u"}};
    // The empty PATH element is kept in its place as an empty path, and the two folders under HOME
    // come after everything from PATH.
    EXPECT_EQ(producer_roots(), (std::vector<fs::path>{"/a", "", "/b", "/home/u/.local/bin", "/home/u/.cargo/bin"}));
    const testing::ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(producer_roots(), (std::vector<fs::path>{"/a", "", "/b"}));
    // Each later object overrides the earlier ones, and they are destroyed in reverse order, so
    // the original values return at the end.
    const testing::ScopedEnv no_path("PATH", std::nullopt);
    EXPECT_TRUE(producer_roots().empty());
}

TEST(Build, ChurnMarker) {
    EXPECT_EQ(churn_marker("/r/.tessary/scip/index.scip"), fs::path("/r/.tessary/scip/.heal-churn"));
    // A slot without a folder gives a bare marker name, with no `./` in front.
    EXPECT_EQ(churn_marker("index.scip"), fs::path(".heal-churn"));
}

TEST(Build, ConcatScipAppendsThroughAPrivateTemporary) {
    TempDir tmp;
    write_text(tmp / "base.scip", "BASE");
    write_text(tmp / "overlay.scip", "+OVER");
    write_text(tmp / "empty.scip", "");
    // A plain byte append is enough for real indexes: two serialized protobuf messages laid end to
    // end parse as one merged message.
    ASSERT_TRUE(concat_scip(tmp / "base.scip", tmp / "overlay.scip"));
    EXPECT_EQ(read_text(tmp / "base.scip"), "BASE+OVER");
    ASSERT_TRUE(concat_scip(tmp / "base.scip", tmp / "empty.scip"));
    EXPECT_EQ(read_text(tmp / "base.scip"), "BASE+OVER");
    // The listing shows that neither call left its temporary behind.
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"base.scip", "empty.scip", "overlay.scip"}));

    auto missing = concat_scip(tmp / "base.scip", tmp / "nope.scip");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "讀 " + (tmp / "nope.scip").string() + " 失敗：No such file or directory");
    // A failed read of the overlay must leave the base exactly as it was.
    EXPECT_EQ(read_text(tmp / "base.scip"), "BASE+OVER");
}

// Attempt 7-1 is a prefix of 7-10, so a plain prefix match would also delete the files of the
// other attempt. The id has to be followed by `-`, `.` or the end of the name.
TEST(Build, CleanupStagedTouchesOnlyItsOwnAttempt) {
    TempDir tmp;
    for (const char* name : {".part-7-1-python.scip", ".part-7-1-rust.scip", ".publish-7-1.scip",
                             ".part-7-10-python.scip", ".publish-7-10.scip", ".part-8-1-python.scip", "index.scip"})
        write_text(tmp / name, "x");
    // The stage is a folder with content, so it has to be removed recursively.
    write_text(tmp / ".stage-7-1/candidate.scip", "x");
    write_text(tmp / ".stage-7-10/candidate.scip", "x");
    cleanup_staged(tmp.path(), "7-1");
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{".part-7-10-python.scip", ".part-8-1-python.scip",
                                                                ".publish-7-10.scip", ".stage-7-10", "index.scip"}));
    cleanup_staged(tmp / "missing", "7-1");  // quietly nothing
}

TEST(Build, CountSourcesSkipsToolAndHiddenDirectories) {
    TempDir tmp;
    // Counted are a.py and pkg/b.py for Python, src/lib.rs and deep/keep.rs for Rust, and the
    // three files under web. The tool folder `target` is skipped at any depth, not just at the
    // top.
    for (const char* rel : {"a.py", "pkg/b.py", "src/lib.rs", "web/x.ts", "web/y.jsx", "web/z.cjs", "README.md",
                            ".venv/v.py", ".git/hooks/h.py", "__pycache__/c.py", "venv/v.py", "node_modules/m/i.js",
                            "target/t.rs", "deep/target/t.rs", "deep/keep.rs"})
        write_text(tmp / rel, "");
    // Following this link would count pkg/b.py a second time and make Python 3.
    fs::create_directory_symlink(tmp / "pkg", tmp / "link");
    auto counts = count_sources(tmp.path());
    ASSERT_TRUE(counts) << counts.error();
    EXPECT_EQ(counts->python, 2u);
    EXPECT_EQ(counts->rust, 2u);
    EXPECT_EQ(counts->js_ts, 3u);

    auto missing = count_sources(tmp / "none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "讀取 " + (tmp / "none").string() + " 失敗：No such file or directory");
}

TEST(Build, ProducerDriftNotes) {
    TempDir tmp;
    const fs::path repo = tmp / "repo";
    const fs::path slot = repo / ".tessary/scip/index.scip";
    const fs::path bin = tmp / "bin";
    // Fake producers that print their version whatever arguments they get.
    for (auto [name, version] : {std::pair{"pyloom-index", "1.0"}, std::pair{"scip-typescript", "0.4"}}) {
        write_text(bin / name, std::string("#!/bin/sh\necho ") + version + "\n");
        fs::permissions(bin / name, fs::perms::owner_all);
    }
    auto stamp_with = [&](const std::string& producer) {
        // The stamp's name is the full slot name with a suffix: index.scip.meta.json.
        write_text(slot.string() + ".meta.json", "{\"head\": \"h\", \"producer\": \"" + producer + "\"}\n");
    };

    EXPECT_TRUE(producer_drift_notes(repo.string(), slot, {bin}).empty());  // no stamp
    // This stamp holds no name and version pair, so there is nothing to compare.
    stamp_with("<unresolved>");
    EXPECT_TRUE(producer_drift_notes(repo.string(), slot, {bin}).empty());
    // Only one note results: pyloom-index matches, rust-analyzer is not in bin, and
    // scip-typescript differs, 0.3 against 0.4.
    stamp_with("pyloom-index 1.0; rust-analyzer 9; scip-typescript 0.3");
    EXPECT_EQ(producer_drift_notes(repo.string(), slot, {bin}),
              std::vector<std::string>{
                  "[WARN] producer 版本錯配（stamp scip-typescript 0.3 ≠ 現裝 0.4）——升級：npm install -g "
                  "@sourcegraph/scip-typescript；或在 repo 外的資料夾 npm install @sourcegraph/scip-typescript，再將其 "
                  "node_modules/.bin 以絕對路徑加入 PATH 或 TESSARY_NODE_BIN_DIR\n"});
    stamp_with("pyloom-index 0.9; scip-typescript 0.4");
    EXPECT_EQ(producer_drift_notes(repo.string(), slot, {bin}),
              std::vector<std::string>{"[WARN] producer 版本錯配（stamp pyloom-index 0.9 ≠ 現裝 1.0）——升級：uv tool "
                                       "install -U pyloom\n"});
    // A producer that is not installed is not compared.
    stamp_with("pyloom-index 0.9; scip-typescript 0.1");
    EXPECT_TRUE(producer_drift_notes(repo.string(), slot, {tmp / "empty"}).empty());
}

TEST(Build, AttemptsOfOneProcessAreNumberedAndThePythonPartialKeepsItsTime) {
    TempDir tmp;
    const fs::path repo = tmp / "repo";
    const fs::path bin = tmp / "bin";
    write_text(repo / "a.py", "def a():\n    return 1\n");
    // The producer also indexes a virtualenv file, so the build rewrites its partial.
    scip::Index produced = testing::make_index({{"a.py", {testing::def_occ("scip-python python . 0 `a`/a().", 0, 1)}},
                                                {".venv/x.py", {testing::def_occ("scip-python python . 0 `x`/x().", 0, 1)}}});
    // At 168 characters the root needs a two-byte length in the protobuf encoding, so the rewrite
    // must also cope with fields longer than 127 bytes.
    produced.mutable_metadata()->set_project_root("file:///" + std::string(160, 'p'));
    const fs::path good = testing::write_index(tmp / "good.scip", produced);
    const fs::path log = tmp / "outs.log";
    // Apart from answering `--version`, the script copies the prepared index to its fourth
    // argument and then sets a fixed time; the order matters because copying updates the time.
    // Last it logs the physical folder of that path, with links resolved.
    write_text(bin / "pyloom-index", "#!/bin/sh\n[ \"$1\" = --version ] && { echo 1.0; exit 0; }\ncp -- '" +
                                         good.string() + "' \"$4\"\ntouch -d @1000000000 -- \"$4\"\n(cd -P -- \"${4%/*}\" && pwd -P) >> '" +
                                         log.string() + "'\n");
    fs::permissions(bin / "pyloom-index", fs::perms::owner_all);

    for (int i = 0; i < 2; ++i) {
        auto report = build_repo(repo.string(), ProducerFamily::Python, {bin}, graph_step());
        ASSERT_TRUE(report) << report.error().message;
        EXPECT_EQ(report->face, "python-face");
        EXPECT_EQ(report->producers, std::vector<std::string>{"pyloom-index 1.0"});
    }
    const fs::path slot = repo / ".tessary/scip/index.scip";
    auto published = engine::load_index(slot);
    ASSERT_TRUE(published) << published.error();
    // The virtualenv document was dropped, which proves that the partial was rewritten and not
    // just moved.
    ASSERT_EQ(published->index().documents_size(), 1);
    EXPECT_EQ(published->index().documents(0).relative_path(), "a.py");
    struct stat st;
    ASSERT_EQ(::stat(slot.c_str(), &st), 0);
    // The producer's time has to survive both the rewrite and the publishing.
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);

    // The producer writes inside ".stage-{pid}-{n}" (the folder it is handed leads there): this
    // process's id, and consecutive counter values.
    const std::string outs = read_text(log);
    std::vector<std::uint64_t> counters;
    // The 7 used below is the length of `.stage-`. After it come the process id, a dash and the
    // counter, where stoull stops at the first character that is not a digit.
    for (std::size_t at = 0; (at = outs.find(".stage-", at)) != std::string::npos; ++at) {
        const std::string pid = std::to_string(::getpid()) + "-";
        ASSERT_EQ(outs.compare(at + 7, pid.size(), pid), 0) << outs;
        counters.push_back(std::stoull(outs.substr(at + 7 + pid.size())));
    }
    ASSERT_EQ(counters.size(), 2u) << outs;
    // Only the step between them is checked, because the counter belongs to the process and
    // earlier builds in it may have moved it on.
    EXPECT_EQ(counters[1], counters[0] + 1);
    // Stage folders, partials and publish files of both attempts must be gone.
    EXPECT_EQ(names_in(repo / ".tessary/scip"), (std::vector<std::string>{"index.scip"}));
}

TEST(Build, RenderTextAndJson) {
    Report r;
    r.repo = "/r";
    r.face = "python-face";
    r.index = "/r/.tessary/scip/index.scip";
    r.producers = {"pyloom-index 1.0"};
    r.notes = {"n1", "n2"};
    r.nodes = 5;
    r.edges = 7;
    r.indexes_created = 2;
    r.indexes_skipped = 1;
    r.graph_rebuilt = true;
    // The text form prints one line per producer and note, and marks a rebuilt graph after the
    // edge count.
    auto text = render(r, false);
    EXPECT_EQ(text.code, 0);
    EXPECT_EQ(text.err, "");
    EXPECT_EQ(text.out, "[OK] build: /r [python-face]\n  index: /r/.tessary/scip/index.scip\n"
                        "  graph: 5 nodes / 7 edges（重建）\n  indexes: 2 created / 1 skipped\n"
                        "  producer: pyloom-index 1.0\n  note: n1\n  note: n2\n");
    // Emptied lists must still show up in the JSON as `[]`, and the unset source identity as null,
    // so a reader finds the same keys each time.
    r.producers.clear();
    r.notes.clear();
    r.graph_rebuilt = false;
    auto json = render(r, true);
    // Compared as a whole string, so key order, the one-space indent and the singular keys
    // `producer` and `note` are all part of the format.
    EXPECT_EQ(json.out, "{\n \"repo\": \"/r\",\n \"face\": \"python-face\",\n \"producer\": [],\n"
                        " \"index\": \"/r/.tessary/scip/index.scip\",\n \"nodes\": 5,\n \"edges\": 7,\n"
                        " \"graph_rebuilt\": false,\n \"indexes\": {\n  \"created\": 2,\n  \"skipped\": 1\n },\n"
                        " \"source_identity\": null,\n \"note\": []\n}\n");
}

TEST(Build, RunWithoutAnyArgument) {
    auto r = run({});
    EXPECT_EQ(r.code, 2);
    // Only the first and last lines of the usage text are pinned; the options between them can
    // change without touching this test.
    EXPECT_TRUE(r.err.starts_with("[FAIL] usage: tessary build --repo <repo>"));
    EXPECT_TRUE(r.err.ends_with("  --json                   machine-readable report\n"));
}

}  // namespace
}  // namespace tessary::build
