// The boundary join, its counts and the sidecar file.

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "audit/boundary_build.h"
#include "core/common.h"
#include "support/scoped_env.h"
#include "support/test_util.h"

namespace tessary::boundary_build {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The numbers in both maps are stub lines, which reappear as pyi_line in the expected edges.
// Attributes are kept apart from methods because enum members such as RED are looked up there.
PyClass stub_class(std::string name, std::uint32_t line, std::map<std::string, std::uint32_t> methods,
                   std::map<std::string, std::uint32_t> attributes = {}) {
    return PyClass{"python/velunora/live.pyi", std::move(name), line, std::move(methods), std::move(attributes)};
}

// rust and py are the two names of one member, in that order; the tests tell renames from plain
// matches by whether they differ.
RsMethod method(std::string path, std::string type, std::string rust, std::string py, std::string kind,
                std::uint32_t line, bool explicit_name = false) {
    return RsMethod{std::move(path), std::move(type), std::move(rust), std::move(py), std::move(kind), line,
                    explicit_name};
}

// One scan mixes the kinds of match with the ways an item can stay unmatched, so the edges and the
// counts are checked against the same input.
TEST(BoundaryJoin, RowsKindsAndCounts) {
    const std::string a = "crates/a/src/lib.rs";
    const std::string b = "crates/b/src/lib.rs";
    RustScan rust;
    // Of five classes three find a stub. Hidden and Loose do not, which gives class_total 5,
    // class_matched 3 and rs_only_classes 2 below.
    rust.classes = {
        {a, "Inner", "Tamberon", "velunora.live", 1},  // renamed on the Python side
        {a, "Color", "Color", "velunora.live", 20},
        {a, "Hidden", "Hidden", "velunora.live", 30},  // no stub
        {a, "Loose", "Loose", std::nullopt, 40},       // no module
        {b, "Inner", "Other", "velunora.other", 50},   // same Rust name in another crate
    };
    // Twelve entries, of which h and n are dropped with their classes, leaving method_total 10.
    // Six of those match: new, get_total, set_total, py_len, Red and ping.
    rust.methods = {
        method(a, "Inner", "new", "__new__", "new", 2),
        method(a, "Inner", "get_total", "total", "getter", 3),
        method(a, "Inner", "set_total", "total", "setter", 4),
        method(a, "Inner", "py_len", "size", "method", 5, true),
        method(a, "Inner", "__hash__", "__hash__", "dunder", 6),
        method(a, "Inner", "gone", "gone", "method", 7),
        method(a, "Inner", "secret", "secret", "field_property", 8),
        method(a, "Color", "Red", "RED", "variant", 21),
        method(a, "Color", "Blue", "BLUE", "variant", 22),
        method(a, "Hidden", "h", "h", "method", 31),   // class unmatched: counted nowhere
        method(a, "Nowhere", "n", "n", "method", 32),  // no such class: counted nowhere
        method(b, "Inner", "ping", "ping", "method", 51),
    };
    // nomod has no module to look in, so it counts towards function_total but yields no edge: 2 of
    // 3 match.
    rust.functions = {
        {a, "py_main", "main", "velunora.live", 60},
        {a, "plain", "plain", "velunora.live", 61},
        {a, "nomod", "nomod", std::nullopt, 62},
    };
    // Stubs are filed by module and carry the Python name, so the Rust class Inner of crate a is
    // found as Tamberon. Tamberon defines both __init__ and __new__, which lets the edges show
    // that the first is preferred.
    const StubClasses classes = {
        {"velunora.live", stub_class("Tamberon", 10, {{"__init__", 11}, {"__new__", 12}, {"total", 13}, {"size", 14}})},
        {"velunora.live", stub_class("Color", 20, {}, {{"RED", 21}})},
        {"velunora.other", stub_class("Other", 30, {{"ping", 31}})},
        {"velunora.live", stub_class("OnlyStub", 40, {})},
        {"velunora.live", stub_class("OnlyStub", 41, {})},
    };
    const StubFunctions functions = {
        {"velunora.live", PyFunction{"python/velunora/live.pyi", "main", 50}},
        {"velunora.live", PyFunction{"python/velunora/live.pyi", "plain", 51}},
    };
    const BoundaryJoin j = build_boundary(rust, classes, functions);

    struct Row {
        std::string level, py, rs, kind;
        std::int64_t pyi_line;
        std::optional<std::string> method_kind;
    };
    const std::vector<Row> want = {
        {"class", "velunora.live.Tamberon", "Inner", "PYCLASS_NAME_RENAME", 10, std::nullopt},
        {"class", "velunora.live.Color", "Color", "NAME_MATCH", 20, std::nullopt},
        {"class", "velunora.other.Other", "Inner", "PYCLASS_NAME_RENAME", 30, std::nullopt},
        {"method", "velunora.live.Tamberon.__init__", "Inner::new", "NAME_MATCH", 11, "new"},
        {"method", "velunora.live.Tamberon.total", "Inner::get_total", "GETTER_PROPERTY", 13, "getter"},
        {"method", "velunora.live.Tamberon.total", "Inner::set_total", "GETTER_PROPERTY", 13, "setter"},
        {"method", "velunora.live.Tamberon.size", "Inner::py_len", "PYO3_NAME_RENAME", 14, "method"},
        {"method", "velunora.live.Color.RED", "Color::Red", "ENUM_VARIANT", 21, "variant"},
        {"method", "velunora.other.Other.ping", "Inner::ping", "NAME_MATCH", 31, "method"},
        {"function", "velunora.live.main", "py_main", "PYO3_NAME_RENAME", 50, std::nullopt},
        {"function", "velunora.live.plain", "plain", "NAME_MATCH", 51, std::nullopt},
    };
    // Has to be an ASSERT: with fewer edges than expected the loop would index past the end.
    ASSERT_EQ(j.edges.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(j.edges[i].level, want[i].level) << i;
        EXPECT_EQ(j.edges[i].py_symbol, want[i].py) << i;
        EXPECT_EQ(j.edges[i].rs_symbol, want[i].rs) << i;
        EXPECT_EQ(j.edges[i].match_kind, want[i].kind) << i;
        EXPECT_EQ(j.edges[i].pyi_line, want[i].pyi_line) << i;
        EXPECT_EQ(j.edges[i].method_kind, want[i].method_kind) << i;
    }
    // Index 8 is the ping edge, after three class edges and five method edges of crate a.
    EXPECT_EQ(j.edges[8].rs_path, b);  // the crate decides which "Inner" a method belongs to

    const auto& s = j.stats;
    EXPECT_EQ(s.class_total, 5);
    EXPECT_EQ(s.class_matched, 3);
    EXPECT_EQ(s.rs_only_classes, 2);
    EXPECT_EQ(s.pyi_only_classes, 2);  // listed twice, counted twice
    EXPECT_EQ(s.method_total, 10);
    EXPECT_EQ(s.method_matched, 6);
    // These are gone, secret and Blue. The dunder __hash__ is missing from the stub too, yet has
    // no entry here, so 6 matched and 3 listed make 9 of the 10 counted.
    const std::map<std::string, std::int64_t> rs_only{{"method", 1}, {"field_property", 1}, {"variant", 1}};
    EXPECT_EQ(s.rs_only_methods, rs_only);
    EXPECT_EQ(s.function_total, 3);
    EXPECT_EQ(s.function_matched, 2);

    // Compared as text, which also fixes the key order and the number format. 3 of 5 and 6 of 10
    // give 60.0, and 2 of 3 is rounded to 66.7.
    const CoverageSummary c = coverage_summary(s);
    EXPECT_EQ(coverage_json(c),
              R"({"class_matched":3,"class_total":5,"class_pct":60.0,"method_matched":6,"method_total":10,)"
              R"("method_pct":60.0,"function_matched":2,"function_total":3,"function_pct":66.7})");
    // The two stub-only classes are the repeated OnlyStub, the two Rust-only ones Hidden and
    // Loose, and the residual variant is Blue. The getter figure is 0 because get_total found its
    // stub.
    EXPECT_EQ(gaps_json(known_gaps(s)),
              R"({"pyi_only_class_custom_data_macro_est":2,"rs_only_class_declared_not_stubbed":2,)"
              R"("rs_only_method_field_property":1,"rs_only_method_getter_empty_stub_est":0,)"
              R"("rs_only_method_variant_residual":1})");
}

// Three stubs for the same Rust constructor: with both methods __init__ wins, with __new__ alone
// that one is taken, and with neither the constructor is counted as Rust-only under "new".
TEST(BoundaryJoin, NewMapsToTheConstructorTheStubDefines) {
    RustScan rust;
    rust.classes = {{"src/lib.rs", "A", "A", "velunora", 1}};
    rust.methods = {method("src/lib.rs", "A", "new", "__new__", "new", 2)};
    struct Case {
        std::map<std::string, std::uint32_t> methods;
        std::optional<std::string> py;
    };
    const Case cases[] = {
        {{{"__init__", 5}, {"__new__", 6}}, "velunora.A.__init__"},
        {{{"__new__", 6}}, "velunora.A.__new__"},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        const BoundaryJoin j = build_boundary(rust, {{"velunora", stub_class("A", 4, c.methods)}}, {});
        if (c.py) {
            // Edge 0 is the class itself, so the constructor is edge 1.
            ASSERT_EQ(j.edges.size(), 2u);
            EXPECT_EQ(j.edges[1].py_symbol, *c.py);
        } else {
            EXPECT_EQ(j.edges.size(), 1u);
            EXPECT_EQ(j.stats.rs_only_methods.at("new"), 1);
        }
    }
}

// 1/16 is 6.25 percent, exactly between two results, and goes to the even 6.2 where rounding half
// up would give 6.3. 3/16 is 18.75 and goes to 18.8 under either rule. 0/0 must give 0.0 rather
// than a division by zero.
TEST(BoundaryJoin, PercentagesRoundHalfToEven) {
    const struct {
        std::int64_t m, t;
        double pct;
    } cases[] = {{2, 3, 66.7}, {1, 8, 12.5}, {1, 16, 6.2}, {3, 16, 18.8}, {0, 0, 0.0}, {5, 5, 100.0}};
    for (const auto& c : cases) EXPECT_EQ(coverage_pct(c.m, c.t), c.pct) << c.m << "/" << c.t;
    EXPECT_EQ(parse_coverage(R"({"class_matched":1})").class_matched, 0);  // incomplete: all zero
    EXPECT_EQ(parse_gaps("not json").rs_only_method_variant_residual, 0);
    // A summary written out and read back keeps its rounded percentage.
    EXPECT_EQ(parse_coverage(coverage_json(CoverageSummary{1, 2, 50.0, 3, 4, 75.0, 5, 6, 83.3})).function_pct, 83.3);
}

// Directory order is unspecified, so the names are sorted before comparing. Anything left beside
// the database would show up in this list.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Three writes in turn: one that succeeds, one to the same file that is cut short, and one whose
// folder cannot be made. The second is measured against the bytes left by the first.
TEST(BoundarySidecar, WritesOneFileAndAFailedRewriteKeepsTheGoodOne) {
    TempDir dir;
    // Neither folder exists yet, so write_sidecar has to create both, and the brackets must be
    // taken literally.
    const fs::path out = dir / "out[x]/boundary";
    const std::string commit = "0123456789abcdef0123456789abcdef01234567";
    std::vector<Edge> edges = {
        {"class", "velunora.A", "p.pyi", 1, "A", "src/lib.rs", 2, "NAME_MATCH", std::nullopt},
        {"method", "velunora.A.f", "p.pyi", 3, "A::f", "src/lib.rs", 4, "NAME_MATCH", "method"},
    };
    BoundaryStats stats;
    stats.class_total = stats.class_matched = 1;
    auto written = write_sidecar(dir.path(), commit, edges, stats, out);
    ASSERT_TRUE(written) << written.error();
    // The file is named after the first eight characters of the commit, so a second write for that
    // commit aims at the same file.
    EXPECT_EQ(*written, out / "01234567.db");
    EXPECT_EQ(names_in(out), std::vector<std::string>{"01234567.db"});
    {
        // The enclosing block closes the statements and the connection before the file is read as
        // bytes and written again.
        auto db = common::connect_ro(*written);
        ASSERT_TRUE(db) << db.error();
        // Ids start at 1 and follow the order of the edges. The last column is 1 for the class
        // edge, whose method_kind is stored as NULL rather than as empty text, and 0 for the
        // method edge.
        auto q = db->prepare("SELECT id, level, py_symbol, method_kind IS NULL FROM boundary_edges ORDER BY id");
        ASSERT_TRUE(q);
        std::vector<std::string> rows;
        while (*q->step()) rows.push_back(q->text(0) + " " + q->text(1) + " " + q->text(2) + " " + q->text(3));
        EXPECT_EQ(rows, (std::vector<std::string>{"1 class velunora.A 1", "2 method velunora.A.f 0"}));
        // Ordering by rowid shows the order of insertion, so the key list below also fixes the
        // order in which meta is written.
        auto m = db->prepare("SELECT key, value FROM meta ORDER BY rowid");
        ASSERT_TRUE(m);
        std::vector<std::string> keys;
        std::map<std::string, std::string> values;
        while (*m->step()) {
            keys.push_back(m->text(0));
            values[m->text(0)] = m->text(1);
        }
        EXPECT_EQ(keys, (std::vector<std::string>{"repo", "created_at", "tool", "vl_commit", "edges_count",
                                                  "coverage_summary", "known_gaps"}));
        EXPECT_EQ(values["tool"], "tessary.boundary_build");
        EXPECT_EQ(values["vl_commit"], commit);
        EXPECT_EQ(values["edges_count"], "2");
        EXPECT_TRUE(values["coverage_summary"].starts_with(R"({"class_matched":1,"class_total":1,"class_pct":100.0,)"));
    }
    const std::string good = testing::read_text(*written);

    // A write that runs out of room mid-way: the file of the same commit stays as it was, and
    // nothing half-written is left in the folder.
    std::vector<Edge> many(20000, edges[1]);
    struct rlimit small{};
    // Reading the current limits first keeps the hard limit as it is; only the soft one is
    // lowered, to 64 KiB, far less than 20,000 edges need.
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &small), 0);
    small.rlim_cur = 64 * 1024;
    // The lambda bounds the lifetime of both guards, so the later reads and writes of the test run
    // without them. SIGXFSZ would end the process by default; ignored, it leaves the oversized
    // write to fail with an ordinary error.
    auto failed = [&] {
        const testing::ScopedSignal no_sigxfsz(SIGXFSZ, SIG_IGN);
        const testing::ScopedRlimit limit(RLIMIT_FSIZE, small);
        EXPECT_TRUE(limit.ok());
        return write_sidecar(dir.path(), commit, many, stats, out);
    }();
    ASSERT_FALSE(failed);
    // Either message is accepted, since SQLite holds pages back and the limit may be hit during
    // the edges or only at the meta rows.
    EXPECT_TRUE(failed.error().starts_with("edge 寫入失敗：") || failed.error().starts_with("meta 寫入失敗："))
        << failed.error();
    EXPECT_EQ(testing::read_text(*written), good);
    EXPECT_EQ(names_in(out), std::vector<std::string>{"01234567.db"});

    // A folder that cannot be created.
    testing::write_text(dir / "file", "x");
    // "file" is a regular file, so no folder can be created below it. The message must begin with
    // the full path that was asked for.
    auto bad_dir = write_sidecar(dir.path(), commit, edges, stats, dir / "file/sub");
    ASSERT_FALSE(bad_dir);
    EXPECT_TRUE(bad_dir.error().starts_with((dir / "file/sub").string() + " 建立失敗：")) << bad_dir.error();
}

TEST(BoundaryScanRoots, RepeatsCountOnceOutsideGlobsAndTooManyAreRefused) {
    using profile::ScanRoot;
    auto pairs = [](const std::vector<ScanRoot>& roots) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& r : roots) out.emplace_back(r.path, r.pyi);
        return out;
    };
    // Path and stub glob together identify an entry. The third repeats the first and is dropped;
    // the fourth shares its path but names other stubs and stays. The order of first appearance is
    // kept.
    const std::vector<ScanRoot> repeated{{"a/*.rs", "p/*.pyi"}, {"b/*.rs", "p/*.pyi"}, {"a/*.rs", "p/*.pyi"},
                                         {"a/*.rs", "q/*.pyi"}};
    auto kept = checked_scan_roots("/repo", repeated);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(pairs(*kept), (std::vector<std::pair<std::string, std::string>>{
                                {"a/*.rs", "p/*.pyi"}, {"b/*.rs", "p/*.pyi"}, {"a/*.rs", "q/*.pyi"}}));

    const std::string only_inside =
        "——拒絕；.tessary.toml [[scan_root]] 只接受 repo 內的 glob：相對 repo 根（不含 ..），或以 repo 根開頭的絕對路徑";
    struct Refused {
        ScanRoot root;
        std::string message;
    };
    // "/repository" begins with the letters of "/repo" but is a different folder, so a plain
    // prefix comparison would wrongly accept it. A ".." segment is refused wherever it stands,
    // even after the repository's own path.
    for (const Refused& bad : std::vector<Refused>{
             {{"/abs/*.rs", "p/*.pyi"}, "scan_root glob '/abs/*.rs' 是 repo（/repo）之外的絕對路徑" + only_inside},
             {{"a/*.rs", "/repository/*.pyi"}, "scan_root glob '/repository/*.pyi' 是 repo（/repo）之外的絕對路徑" + only_inside},
             {{"a/*.rs", "../up/*.pyi"}, "scan_root glob '../up/*.pyi' 含 .. 段" + only_inside},
             {{"a/../../x.rs", "p/*.pyi"}, "scan_root glob 'a/../../x.rs' 含 .. 段" + only_inside},
             {{"/repo/../etc/*.rs", "p/*.pyi"}, "scan_root glob '/repo/../etc/*.rs' 含 .. 段" + only_inside},
         }) {
        // The bad entry follows a good one, which shows that a single bad glob refuses the whole
        // list.
        auto refused = checked_scan_roots("/repo", {{"a/*.rs", "p/*.pyi"}, bad.root});
        ASSERT_FALSE(refused) << bad.root.path << " " << bad.root.pyi;
        EXPECT_EQ(refused.error(), bad.message);
    }
    // An absolute glob inside the repository stands, as written; the walk takes it relative.
    auto absolute = checked_scan_roots("/repo", {{"/repo/a/*.rs", "/repo/p/*.pyi"}});
    ASSERT_TRUE(absolute) << absolute.error();
    EXPECT_EQ(pairs(*absolute), (std::vector<std::pair<std::string, std::string>>{{"/repo/a/*.rs", "/repo/p/*.pyi"}}));
    // An absolute glob loses the root, even with a doubled slash behind it or, as in the call
    // below, a trailing slash on the root. A relative glob comes back as it was.
    for (const auto& [glob, rel] : std::vector<std::pair<std::string, std::string>>{
             {"/repo/a/*.rs", "a/*.rs"}, {"/repo//a/**/*.rs", "a/**/*.rs"}, {"/repo/**/*.rs", "**/*.rs"},
             {"/repo/a/lib.rs", "a/lib.rs"}, {"a/*.rs", "a/*.rs"}}) {
        auto made = repo_glob("/repo/", glob);
        ASSERT_TRUE(made) << glob << ": " << made.error();
        EXPECT_EQ(*made, rel) << glob;
    }

    // 10,000 copies count as one entry; with kMaxScanRoots - 1 different ones the list lands
    // exactly on the limit, which is still accepted.
    std::vector<ScanRoot> many(10'000, ScanRoot{"a/*.rs", "p/*.pyi"});
    for (std::size_t i = 0; i < kMaxScanRoots - 1; ++i) many.push_back({"a/" + std::to_string(i) + "*.rs", "p/*.pyi"});
    auto at_cap = checked_scan_roots("/repo", many);
    ASSERT_TRUE(at_cap) << at_cap.error();
    EXPECT_EQ(at_cap->size(), kMaxScanRoots);
    // One more distinct entry makes 257. The message gives that number and not the 10,256 entries
    // passed in, so repeats are removed before counting.
    many.push_back({"a/last*.rs", "p/*.pyi"});
    auto past = checked_scan_roots("/repo", many);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(), ".tessary.toml [[scan_root]] 257 項，超過上限 256（相同 path＋pyi 只算一項）——拒絕；合併為涵蓋較廣的 glob");
}

}  // namespace
}  // namespace tessary::boundary_build
