// `tessary boundary_build` and `tessary boundary` on a small PyO3 crate with its stubs, in a git
// repository that lies below a folder whose name holds glob characters.

#include <gtest/gtest.h>

#include "core/common.h"
#include "core/sqlite.h"
#include "support/test_util.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using testing::run_tessary;
using testing::TempDir;
using testing::write_text;

// Both "**" parts must also match zero folders: the fixture's lib.rs lies directly in
// crates/core/src and live.pyi directly in python/velunora.
constexpr const char* kProfile =
    "[[scan_root]]\n"
    "path = \"crates/*/src/**/*.rs\"\n"
    "pyi = \"python/velunora/**/*.pyi\"\n";

// The numbers beside the text are 1-based lines of the Rust source, and the expected rows repeat
// them, so a line added here shifts every row below it. A class is located by its #[pyclass]
// attribute (TamberonInner at 4, not 5), a method or function by its fn line (new at 12, not at
// the #[new] on 11).
constexpr const char* kRust =
    "use pyo3::prelude::*;\n"
    "\n"
    "/// A running ledger.\n"
    "#[pyclass(module = \"velunora.live\", name = \"Tamberon\")]\n"  // 4
    "pub struct TamberonInner {\n"
    "    total: i64,\n"
    "}\n"
    "\n"
    "#[pymethods]\n"
    "impl TamberonInner {\n"
    "    #[new]\n"
    "    fn new(total: i64) -> Self { Self { total } }\n"  // 12
    "\n"
    "    fn start(&self) -> i64 { self.total }\n"  // 14
    "\n"
    "    #[getter]\n"
    "    fn get_total(&self) -> i64 { self.total }\n"  // 17
    "\n"
    "    #[setter]\n"
    "    fn set_total(&mut self, v: i64) { self.total = v; }\n"  // 20
    "\n"
    "    #[pyo3(name = \"size\")]\n"
    "    fn py_len(&self) -> usize { 0 }\n"  // 23
    "\n"
    "    fn missing_in_stub(&self) {}\n"
    "    fn __repr__(&self) -> String { String::new() }\n"  // 26
    "    fn __hash__(&self) -> u64 { 0 }\n"
    "}\n"
    "\n"
    "#[pyclass(module = \"velunora.live\", get_all)]\n"
    "pub struct Point {\n"
    "    pub x: f64,\n"
    "    pub y: f64,\n"
    "    secret: u8,\n"
    "}\n"
    "\n"
    "#[pyclass(module = \"velunora.live\")]\n"
    "pub enum Color {\n"
    "    Red,\n"
    "    DarkBlue,\n"
    "    #[pyo3(name = \"LIGHT\")]\n"
    "    LightGreen,\n"
    "}\n"
    "\n"
    "#[pyclass(module = \"velunora.live\")]\n"
    "pub struct Hidden {}\n"
    "\n"
    "#[pyfunction(module = \"velunora.live\")]\n"
    "fn py_main() -> i64 { 1 }\n"
    "\n"
    "#[pyfunction(module = \"velunora.live\")]\n"
    "#[pyo3(name = \"run\")]\n"
    "fn run_all() {}\n";

// Differs from the Rust side on purpose: OnlyInStub has no Rust class, Hidden has no stub, and
// missing_in_stub and __hash__ are left out. Lines count as in kRust, except that a decorated
// definition is located by its decorator: x at 14, not 15. total is defined twice, and its edges
// name the later definition, at 8.
constexpr const char* kStub =
    "from typing import final\n"
    "\n"
    "class Tamberon:\n"  // 3
    "    def __init__(self, total: int) -> None: ...\n"
    "    def start(self) -> int: ...\n"
    "    @property\n"
    "    def total(self) -> int: ...\n"
    "    @total.setter\n"  // 8
    "    def total(self, v: int) -> None: ...\n"
    "    def size(self) -> int: ...\n"
    "    def __repr__(self) -> str: ...\n"
    "\n"
    "class Point:\n"
    "    @property\n"
    "    def x(self) -> float: ...\n"
    "    y: float\n"
    "\n"
    "class Color:\n"
    "    RED = 0\n"
    "    DARK_BLUE = 1\n"
    "    LIGHT: int\n"
    "\n"
    "class OnlyInStub: ...\n"
    "\n"
    "def main() -> int: ...\n"
    "def run() -> None: ...\n";

// A committed repository with one Rust file and its stubs, not yet built. tmp is declared before
// repo because members are initialised in declaration order and repo's path is made from tmp.
struct Crate {
    TempDir tmp;
    fs::path repo;

    // Pasted unescaped into a glob, "[x]" would match just the letter x and the folder would not
    // be found, so the build has to take the repository path literally and only the profile's
    // patterns as globs.
    Crate() : repo(tmp / "work[x]*?/repo") {
        write_text(repo / ".tessary.toml", kProfile);
        write_text(repo / "crates/core/src/lib.rs", kRust);
        write_text(repo / "python/velunora/live.pyi", kStub);
        write_text(repo / "python/velunora/__init__.pyi", "");
        // Comes after the files are written so that its commit contains them; head() needs that
        // commit to exist.
        testing::init_git_repo(repo);
    }
    std::string head() const { return std::string(common::trim(testing::git(repo, {"rev-parse", "HEAD"}))); }
    // Where the build writes when no --out-dir is given, and where a query looks when no
    // --sidecar-dir is given.
    fs::path sidecar_dir() const { return repo / ".tessary/boundary"; }
};

common::ProcessResult build(const fs::path& repo, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"boundary_build", "--repo", repo.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_tessary(args);
}

common::ProcessResult query(const fs::path& repo, std::vector<std::string> extra) {
    std::vector<std::string> args{"boundary", "--repo", repo.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_tessary(args);
}

// Reads the sidecar directly, without the query command, and joins each row's seven columns with
// spaces. Ordering by id pins the order in which the build wrote the edges. A NULL method_kind, as
// on classes and functions, shows as "-". If the database does not open, the failure is recorded
// and the empty list makes the caller's comparison fail too.
std::vector<std::string> edge_rows(const fs::path& db_path) {
    auto db = common::connect_ro(db_path);
    EXPECT_TRUE(db) << (db ? "" : db.error());
    if (!db) return {};
    auto q = db->prepare(
        "SELECT level, py_symbol, pyi_line, rs_symbol, rs_line, match_kind, coalesce(method_kind, '-') "
        "FROM boundary_edges ORDER BY id");
    std::vector<std::string> rows;
    while (q && *q->step()) {
        std::string row;
        for (int c = 0; c < 7; ++c) row += (c ? " " : "") + q->text(c);
        rows.push_back(row);
    }
    return rows;
}

TEST(BoundaryE2E, BuildReportsCoverageAndWritesTheRows) {
    Crate c;
    auto r = build(c.repo);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // A sidecar is named after the first eight digits of the commit it was built at.
    const std::string sha8 = c.head().substr(0, 8);
    const fs::path db = c.sidecar_dir() / (sha8 + ".db");
    // The 14 edges are 3 classes, 9 methods and 2 functions. Classes are counted against the
    // stub's 4. Methods are counted against the Rust side's 13: 8 functions in the impl block, 2
    // public fields of Point and 3 variants of Color; 9/13 gives 69.2%. The gaps are OnlyInStub,
    // Hidden, Point::y and Color::LightGreen. missing_in_stub and __hash__ lower the method ratio
    // without being listed as a gap.
    const std::string expected =
        "[OK] boundary sidecar: 14 edges -> " + db.string() + "（VL " + sha8 + "）\n" +
        "  class: 3/4（75%）｜method: 9/13（69.2%）｜function: 2/2（100%）\n"
        "  known gaps: pyi-only class 1（custom_data! 巨集估）、rs-only class 1（declared-not-stubbed）、field_property "
        "1（credential 省略）、getter 0（空白 stub 估）、variant 1（轉換殘餘）\n"
        "[LOG] 查詢：uv run --project ~/Github/norm-ledger python -m tessary.boundary <symbol> --repo <repo>｜裸 "
        "sqlite：sqlite3 " + db.string() + " 'SELECT * FROM boundary_edges WHERE py_symbol LIKE \"%Tamberon%\"'\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    // The "*" pattern covers the ignore file as well, so a build leaves nothing in the data folder
    // for git to report as untracked.
    EXPECT_EQ(testing::read_text(c.repo / ".tessary/.gitignore"),
              "# Auto-generated by tessary — derived data, do not commit.\n*\n");

    // Classes come first, then methods, then functions, each group in the order of the Rust
    // source. The property total gives two edges, one for its getter and one for its setter.
    // Variant names are turned into upper snake case, DarkBlue to DARK_BLUE. py_main pairs with
    // main and counts as a rename although its attribute gives no name.
    const std::vector<std::string> want = {
        "class velunora.live.Tamberon 3 TamberonInner 4 PYCLASS_NAME_RENAME -",
        "class velunora.live.Point 13 Point 30 NAME_MATCH -",
        "class velunora.live.Color 18 Color 37 NAME_MATCH -",
        "method velunora.live.Tamberon.__init__ 4 TamberonInner::new 12 NAME_MATCH new",
        "method velunora.live.Tamberon.start 5 TamberonInner::start 14 NAME_MATCH method",
        "method velunora.live.Tamberon.total 8 TamberonInner::get_total 17 GETTER_PROPERTY getter",
        "method velunora.live.Tamberon.total 8 TamberonInner::set_total 20 GETTER_PROPERTY setter",
        "method velunora.live.Tamberon.size 10 TamberonInner::py_len 23 PYO3_NAME_RENAME method",
        "method velunora.live.Tamberon.__repr__ 11 TamberonInner::__repr__ 26 NAME_MATCH dunder",
        "method velunora.live.Point.x 14 Point::x 32 FIELD_PROPERTY field_property",
        "method velunora.live.Color.RED 19 Color::Red 39 ENUM_VARIANT variant",
        "method velunora.live.Color.DARK_BLUE 20 Color::DarkBlue 40 ENUM_VARIANT variant",
        "function velunora.live.main 25 py_main 49 PYO3_NAME_RENAME -",
        "function velunora.live.run 26 run_all 53 PYO3_NAME_RENAME -",
    };
    EXPECT_EQ(edge_rows(db), want);

    // The second build of one commit replaces the file; nothing else appears beside it.
    auto again = build(c.repo);
    ASSERT_EQ(again.exit_code, 0) << again.err;
    std::vector<std::string> names;
    // Lists everything in the folder, not just .db files, so a leftover temporary or journal file
    // would fail the comparison as well.
    for (const auto& e : fs::directory_iterator(c.sidecar_dir())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{sha8 + ".db"});
}

TEST(BoundaryE2E, QueriesForwardReverseAndNearMisses) {
    Crate c;
    ASSERT_EQ(build(c.repo).exit_code, 0);
    const std::string sha8 = c.head().substr(0, 8);
    const std::string db = (c.sidecar_dir() / (sha8 + ".db")).string();

    // A bare class name finds the class and its members: 1 class edge and 6 method edges. The
    // answer is sorted by Python symbol, not by id, which puts __repr__ before size ("_" sorts
    // before lower-case letters). The two edges of total keep the getter ahead of the setter.
    auto fwd = query(c.repo, {"Tamberon"});
    EXPECT_EQ(fwd.exit_code, 0) << fwd.err;
    EXPECT_EQ(fwd.out,
              "[OK] Tamberon: 7 edges（sidecar " + sha8 + " @ " + db + "）\n" +
                  "  velunora.live.Tamberon  PYCLASS_NAME_RENAME  crates/core/src/lib.rs:4  <- pyi "
                  "python/velunora/live.pyi:3  TamberonInner\n"
                  "  velunora.live.Tamberon.__init__  NAME_MATCH  crates/core/src/lib.rs:12  <- pyi "
                  "python/velunora/live.pyi:4  TamberonInner::new\n"
                  "  velunora.live.Tamberon.__repr__  NAME_MATCH  crates/core/src/lib.rs:26  <- pyi "
                  "python/velunora/live.pyi:11  TamberonInner::__repr__\n"
                  "  velunora.live.Tamberon.size  PYO3_NAME_RENAME  crates/core/src/lib.rs:23  <- pyi "
                  "python/velunora/live.pyi:10  TamberonInner::py_len\n"
                  "  velunora.live.Tamberon.start  NAME_MATCH  crates/core/src/lib.rs:14  <- pyi "
                  "python/velunora/live.pyi:5  TamberonInner::start\n"
                  "  velunora.live.Tamberon.total  GETTER_PROPERTY  crates/core/src/lib.rs:17  <- pyi "
                  "python/velunora/live.pyi:8  TamberonInner::get_total\n"
                  "  velunora.live.Tamberon.total  GETTER_PROPERTY  crates/core/src/lib.rs:20  <- pyi "
                  "python/velunora/live.pyi:8  TamberonInner::set_total\n"
                  "[LOG] sqlite3 " + db + " 'SELECT * FROM boundary_edges WHERE py_symbol LIKE \"%Tamberon%\"'\n");
    EXPECT_EQ(fwd.err, "");

    struct Case {
        std::vector<std::string> args;
        int code;
        std::vector<std::string> lines_with;  // each must appear in the output
    };
    // A match must end at a border of the name: "new" finds TamberonInner::new and "velunora.live"
    // finds the whole module, but "Tamber" does not find Tamberon. After a miss, symbols that
    // contain the text are offered as candidates, each once: Tamberon's 7 edges give 6 names,
    // because total has two edges.
    const Case cases[] = {
        // A prefix with a dot border finds every member of the module.
        {{"velunora.live"}, 0, {"[OK] velunora.live: 14 edges"}},
        {{"--rs", "new"}, 0, {"[OK] new: 1 edges", "  velunora.live.Tamberon.__init__  NAME_MATCH"}},
        {{"--rs", "Color::Red"}, 0, {"[OK] Color::Red: 1 edges", "[LOG] sqlite3 " + db + " 'SELECT * FROM boundary_edges WHERE rs_symbol LIKE \"%Color::Red%\"'"}},
        // "_" is literal in the main query but a wildcard among the candidates.
        {{"s_ze"}, 1, {"[FAIL] symbol not found: s_ze（sidecar " + sha8 + ".db）\n  候選: velunora.live.Tamberon.size\n"}},
        {{"velunora.live.Tamber"}, 1,
         {"[FAIL] symbol not found: velunora.live.Tamber（sidecar " + sha8 + ".db）\n"
          "  候選: velunora.live.Tamberon\n  候選: velunora.live.Tamberon.__init__\n"
          "  候選: velunora.live.Tamberon.__repr__\n  候選: velunora.live.Tamberon.size\n"
          "  候選: velunora.live.Tamberon.start\n  候選: velunora.live.Tamberon.total\n"}},
        {{"MyTamberon"}, 1, {"[FAIL] symbol not found: MyTamberon"}},
    };
    for (const auto& k : cases) {
        auto r = query(c.repo, k.args);
        EXPECT_EQ(r.exit_code, k.code) << k.args.back() << r.err;
        for (const auto& l : k.lines_with) EXPECT_NE(r.out.find(l), std::string::npos) << r.out << "\nwanted: " << l;
        // A miss is reported on both streams, the details on standard output and this short line
        // on standard error. The line is built from the last argument, so a failing case has to
        // put its symbol last.
        if (k.code == 1) {
            EXPECT_EQ(r.err, "symbol not found: " + k.args.back() + "\n");
        }
    }
    // The sidecar was built at HEAD, so even a failed lookup carries no lag warning.
    auto misses = query(c.repo, {"velunora.live.Tamber"});
    EXPECT_EQ(misses.out.find("[WARN]"), std::string::npos);
}

TEST(BoundaryE2E, SidecarChoiceFollowsHeadThenNewest) {
    Crate c;
    ASSERT_EQ(build(c.repo).exit_code, 0);
    const std::string first = c.head();
    // Touches neither the Rust file nor the stubs: the lag follows from the commit alone, not from
    // changed sources.
    write_text(c.repo / "README", "next\n");
    testing::commit_all(c.repo, "next");
    const std::string second = c.head();

    // Only the old sidecar: it serves, with the lag named by both commits.
    auto lag = query(c.repo, {"Color"});
    // A lagging sidecar is still an answer: the warning goes to standard output ahead of the
    // result and the exit code stays 0.
    EXPECT_EQ(lag.exit_code, 0) << lag.err;
    EXPECT_TRUE(lag.out.starts_with("[WARN] sidecar 落後（sidecar " + first.substr(0, 8) + " vs VL HEAD " +
                                    second.substr(0, 8) + "）——建議重跑 uv run python -m tessary.boundary_build\n[OK] Color: "))
        << lag.out;

    // The HEAD's sidecar wins even when the other one is newer; a stray database that sorts
    // first is named and passed over.
    ASSERT_EQ(build(c.repo).exit_code, 0);
    const fs::path old_db = c.sidecar_dir() / (first.substr(0, 8) + ".db");
    // An hour ahead makes this file clearly the newest, whatever the resolution of file times, so
    // a choice by time alone would pick the wrong sidecar.
    fs::last_write_time(old_db, fs::file_time_type::clock::now() + std::chrono::hours(1));
    // "." sorts before the hexadecimal digits that start the real sidecars' names, so a scan in
    // name order meets this file first.
    const fs::path stray = c.sidecar_dir() / ".stray.db";
    write_text(stray, "not a database");
    auto at_head = query(c.repo, {"Color"});
    EXPECT_EQ(at_head.exit_code, 0) << at_head.err;
    EXPECT_TRUE(at_head.out.starts_with("[WARN] 非 boundary sidecar，跳過：" + stray.string() + "\n[OK] Color: 3 edges（sidecar " +
                                        second.substr(0, 8) + " @ "))
        << at_head.out;

    // Not a git work tree: the newest file serves, silently; a newest stray fails the command.
    TempDir plain;
    // With no HEAD to compare there is no lag to report. The first commit's sidecar still has its
    // time an hour ahead, so it is newer than both the HEAD's sidecar and the stray, and the stray
    // is not mentioned.
    auto newest = query(plain.path(), {"Color", "--sidecar-dir", c.sidecar_dir().string()});
    EXPECT_EQ(newest.exit_code, 0) << newest.err;
    EXPECT_TRUE(newest.out.starts_with("[OK] Color: 3 edges（sidecar " + first.substr(0, 8) + " @ ")) << newest.out;
    // Now the stray is the newest. Without a HEAD to match, the command does not fall back to an
    // older, valid sidecar: it fails and prints nothing on standard output.
    fs::last_write_time(stray, fs::file_time_type::clock::now() + std::chrono::hours(2));
    auto broken = query(plain.path(), {"Color", "--sidecar-dir", c.sidecar_dir().string()});
    EXPECT_EQ(broken.exit_code, 1);
    EXPECT_EQ(broken.out, "");
    EXPECT_TRUE(broken.err.starts_with("[FAIL] 非 boundary sidecar（讀 meta 失敗：")) << broken.err;
    // Together with the prefix above this checks the text on both sides of the reason for the
    // failed read; the reason itself is left open.
    EXPECT_NE(broken.err.find("）：" + stray.string() + "——sidecar 目錄混入外部 .db？\n"), std::string::npos) << broken.err;
}

TEST(BoundaryE2E, FailuresAndUsage) {
    // Stays unbuilt throughout this test, so the queries below find no sidecar.
    Crate c;
    TempDir other;
    const fs::path bare = other / "no-profile";
    fs::create_directories(bare);

    // The base of a glob is the part before its first wildcard, here python/velunora, and that
    // folder is not created. The path glob starts with a wildcard, so it names no folder that
    // could be missing.
    write_text(other / "badbase/.tessary.toml",
               "[[scan_root]]\npath = \"**/*.rs\"\npyi = \"python/velunora/**/*.pyi\"\n");
    write_text(other / "outside/.tessary.toml", "[[scan_root]]\npath = \"src/*.rs\"\npyi = \"stubs/**/*.pyi\"\n");
    write_text(other / "outside/src/lib.rs", "");
    // The file is empty because its path alone causes the failure: no part of stubs/other/c.pyi is
    // the package folder velunora from which a module name could be formed.
    write_text(other / "outside/stubs/other/c.pyi", "");
    write_text(other / "broken/.tessary.toml", kProfile);
    write_text(other / "broken/crates/a/src/lib.rs", "");
    write_text(other / "broken/python/velunora/x.pyi", "class A(:\n");
    // nogit is left out of this list: its profile and files are in order, so the failing git call
    // is what stops its build.
    for (const char* r : {"badbase", "outside", "broken"}) testing::init_git_repo(other / r);
    write_text(other / "nogit/.tessary.toml", kProfile);
    write_text(other / "nogit/crates/a/src/lib.rs", "");
    write_text(other / "nogit/python/velunora/x.pyi", "");

    // Two levels that do not exist, so the check after the loop also shows that the build creates
    // missing parent folders.
    const fs::path missing = other / "gone/deeper";
    struct Case {
        std::vector<std::string> args;
        int code;
        // out is compared in full, err_prefix only with the start of standard error, so the
        // details that git or the stub parser add after it may vary.
        std::string out, err_prefix;
    };
    // Exit code 0 is for help, 2 for missing arguments and 1 for a command that started and could
    // not finish. Help goes to standard output; the failures leave it empty and write to standard
    // error.
    const Case cases[] = {
        {{"boundary_build", "-h"}, 0, "usage: boundary_build [-h] --repo REPO [--out-dir OUT_DIR]\n\nPyO3 boundary extractor（sidecar build）\n\noptions:\n  -h, --help            show this help message and exit\n  --repo REPO           掃描目標 repo 根（唯讀；需該 repo 的 .tessary.toml 定義 [[scan_root]]）\n  --out-dir OUT_DIR\n", ""},
        {{"boundary_build"}, 2, "", "[FAIL] the following arguments are required: --repo\n"},
        {{"boundary_build", "--repo", bare.string()}, 1, "", "[FAIL] " + bare.string() + " 無 boundary 掃描根——需 repo profile（.tessary.toml）定義 [[scan_root]]（path=rs glob、pyi=pyi glob）＋顯式 --repo（SM-1b：不內建任何 repo 預設）\n"},
        {{"boundary_build", "--repo", missing.string()}, 1, "", "[FAIL] " + missing.string() + " 無 boundary 掃描根"},
        {{"boundary_build", "--repo", (other / "badbase").string()}, 1, "", "[FAIL] scan_root base 不存在：" + (other / "badbase/python/velunora").string() + "（profile glob 'python/velunora/**/*.pyi'）——檢查 .tessary.toml [[scan_root]] 與 --repo 是否同 repo\n"},
        {{"boundary_build", "--repo", (other / "nogit").string()}, 1, "", "[FAIL] git rev-parse HEAD 失敗："},
        {{"boundary_build", "--repo", (other / "outside").string()}, 1, "", "[FAIL] pyi 路徑不含 velunora package 段：stubs/other/c.pyi\n"},
        {{"boundary_build", "--repo", (other / "broken").string()}, 1, "", "[FAIL] " + (other / "broken/python/velunora/x.pyi").string() + " pyi 解析失敗："},
        {{"boundary", "-h"}, 0, "usage: boundary [-h] --repo REPO [--rs] [--sidecar-dir SIDECAR_DIR]\n                symbol\n\nboundary 查詢：python 符號 → Rust 真身\n\npositional arguments:\n  symbol                python 符號（velunora.live.Tamberon 或裸名 Tamberon）；--rs 時為 Rust 符號\n\noptions:\n  -h, --help            show this help message and exit\n  --repo REPO           sidecar 對應的 repo 根（stale 比對用；顯式必給——SM-1b）\n  --rs                  反向查詢：Rust 符號 → python 面\n  --sidecar-dir SIDECAR_DIR\n", ""},
        {{"boundary", "Tamberon"}, 2, "", "[FAIL] the following arguments are required: --repo\n"},
        {{"boundary", "--repo", c.repo.string(), "Tamberon"}, 1, "", "[FAIL] boundary sidecar 不存在：" + (c.repo / ".tessary/boundary").string() + "——先跑 `tessary boundary_build --repo <repo>`；legacy home db（~/.zorvex/tessary/boundary/）可用 --sidecar-dir 指回\n"},
        {{"boundary", "--repo", c.repo.string(), "--sidecar-dir", other.path().string(), "Tamberon"}, 1, "", "[FAIL] boundary sidecar 不存在：" + other.path().string() + "——"},
    };
    for (const auto& k : cases) {
        auto r = run_tessary(k.args);
        EXPECT_EQ(r.exit_code, k.code) << k.args.back() << "\n" << r.err;
        EXPECT_EQ(r.out, k.out) << k.args.back();
        EXPECT_TRUE(r.err.starts_with(k.err_prefix)) << r.err << "\nwanted: " << k.err_prefix;
    }
    // The data folder and its ignore file are made before the build looks for a profile.
    EXPECT_TRUE(fs::exists(missing / ".tessary/.gitignore"));
    // This build stopped at the missing base folder, before it made the output folder.
    EXPECT_FALSE(fs::exists(other / "badbase/.tessary/boundary"));
}

TEST(BoundaryE2E, RelativeOutDirAndAnEmptyMatch) {
    Crate c;
    TempDir cwd;
    common::ProcessOptions o;
    // The command runs outside the repository, which shows that a relative --out-dir is resolved
    // against the working directory and not against --repo. The report repeats the path as it was
    // given, "side/...", not as an absolute one.
    o.cwd = cwd.path();
    auto r = run_tessary({"boundary_build", "--repo", c.repo.string(), "--out-dir", "side"}, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string sha8 = c.head().substr(0, 8);
    EXPECT_TRUE(r.out.starts_with("[OK] boundary sidecar: 14 edges -> side/" + sha8 + ".db（VL ")) << r.out;
    EXPECT_TRUE(fs::exists(cwd / ("side/" + sha8 + ".db")));
    // With --out-dir the build does not create the data folder in the repository; .tessary.toml is
    // a separate file.
    EXPECT_FALSE(fs::exists(c.repo / ".tessary"));

    // Globs that match nothing still write an empty sidecar.
    write_text(c.repo / ".tessary.toml", "[[scan_root]]\npath = \"crates/*/src/*.none\"\npyi = \"python/velunora/*.none\"\n");
    // The new profile is not committed, so the build must read it from the working tree. Both base
    // folders exist, and therefore a glob without matches is no error, unlike a missing base.
    auto empty = build(c.repo);
    ASSERT_EQ(empty.exit_code, 0) << empty.err;
    EXPECT_NE(empty.out.find(": 0 edges -> "), std::string::npos) << empty.out;
    // A group with nothing to count is shown as 0%, so the ratio has to be guarded against
    // division by zero.
    EXPECT_NE(empty.out.find("  class: 0/0（0%）｜method: 0/0（0%）｜function: 0/0（0%）\n"), std::string::npos) << empty.out;
}

}  // namespace
}  // namespace tessary
