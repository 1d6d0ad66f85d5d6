// The completeness audit's pieces: the risk scan, the listing parser, the coverage decision, the
// graph counts, the file scan and the listing of one file with the rust-analyzer test double.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "audit/graph_audit.h"
#include "core/common.h"
#include "support/graph_fixture.h"
#include "support/scoped_env.h"
#include "support/test_util.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using graph_audit::RiskEntry;
using testing::TempDir;
using tessary::testing::scaled;
using testing::write_text;

// A risk is a type with several impl blocks in one file that define the same method name. Each
// case gives the source and the expected pairs of type and shared names.
TEST(GraphAuditRiskScan, ImplBlocksAndOverlaps) {
    struct Case {
        std::string what;
        std::string source;
        std::vector<std::pair<std::string, std::vector<std::string>>> risks;  // type, overlap
    };
    // The shared names come out sorted: the first source defines b before a and still gives a, b.
    // Repeating a name inside one block does not count. The type pattern wants a capital, so
    // Display for u32 falls back to the trait name, and a bare impl u32 opens no block.
    const std::vector<Case> cases{
        {"two blocks share a name", "impl A {\n    fn b(&self) {}\n    fn a(&self) {}\n}\nimpl A {\n    fn a(&self) {}\n    pub fn b() {}\n}\n",
         {{"A", {"a", "b"}}}},
        {"a name twice in one block is no risk", "impl A {\n    fn a() {}\n    fn a() {}\n}\nimpl A {\n    fn z() {}\n}\n", {}},
        {"generics and trait-for give the implementing type",
         "impl<T: Clone> Display for Wrapper<T> {\n    fn fmt(&self) {}\n}\nimpl<T> Wrapper<T> {\n    fn fmt(&self) {}\n}\n",
         {{"Wrapper", {"fmt"}}}},
        {"dyn trait", "impl dyn Shape {\n    fn area() {}\n}\nimpl dyn Shape {\n    fn area() {}\n}\n", {{"dyn Shape", {"area"}}}},
        {"trait for a lower-case type gives the trait",
         "impl Display for u32 {\n    fn fmt() {}\n}\nimpl Display for u32 {\n    fn fmt() {}\n}\n", {{"Display", {"fmt"}}}},
        {"a lower-case type alone opens no block", "impl u32 {\n    fn go() {}\n}\nimpl u32 {\n    fn go() {}\n}\n", {}},
        {"a deeper closing brace does not end the block; a closing brace at the impl's indent does",
         "impl A {\n    fn a() {\n    }\n    fn b() {}\n}\nfn b() {}\nimpl A {\n    fn b() {}\n}\n", {{"A", {"b"}}}},
        {"qualifiers before fn", "impl A {\n    pub(crate) const unsafe extern \"C\" fn q() {}\n}\nimpl A {\n    async fn q() {}\n}\n",
         {{"A", {"q"}}}},
        {"unicode names", "impl Ünit {\n}\nimpl Größe {\n    fn größe() {}\n}\nimpl Größe {\n    fn größe() {}\n}\n",
         {{"Größe", {"größe"}}}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        // Each case overwrites the same file and scans it alone, so blocks of different cases
        // cannot be paired.
        const fs::path f = dir / "x.rs";
        write_text(f, c.source);
        auto scan = graph_audit::risk_scan({f}, dir.path());
        EXPECT_TRUE(scan.unreadable.empty()) << c.what;
        std::vector<std::pair<std::string, std::vector<std::string>>> got;
        for (const auto& e : scan.entries) got.emplace_back(e.type, e.overlap);
        EXPECT_EQ(got, c.risks) << c.what;
    }
    // A link whose target does not exist cannot be opened. It has to be reported as unreadable
    // under the path that was passed in, and not pass for a file without risks.
    fs::create_symlink(dir / "nowhere.rs", dir / "dangling.rs");
    auto scan = graph_audit::risk_scan({dir / "dangling.rs"}, dir.path());
    EXPECT_TRUE(scan.entries.empty());
    ASSERT_EQ(scan.unreadable.size(), 1u);
    EXPECT_EQ(scan.unreadable[0].first, dir / "dangling.rs");
}

// Feeds raw listing lines to the parser and checks the tally per name as well as the order in
// which names first appear.
TEST(GraphAuditListing, ParseCountsFunctionsAndMethodsOnly) {
    const auto c = graph_audit::parse_ra_symbols(
        "StructureNode { parent: None, label: \"run\", kind: SymbolKind(Function), detail: None }\n"
        "StructureNode { parent: Some(0), label: \"Engine\", kind: SymbolKind(Struct) }\n"
        "StructureNode { parent: Some(0), label: \"go\", kind: SymbolKind(Method) }\n"
        "StructureNode { parent: None, kind: SymbolKind(Function) }\n"
        "StructureNode { label: \"\", kind: SymbolKind(Method) }\n"
        "StructureNode { label: \"run\", kind: SymbolKind(Function) }\n");
    // The Struct line is skipped by kind, and the fourth line because it has no label. An empty
    // label is still a name, so it gets its own entry.
    EXPECT_EQ(c.order, (std::vector<std::string>{"run", "go", ""}));
    EXPECT_EQ(c.counts.at("run"), 2u);
    EXPECT_EQ(c.counts.at("go"), 1u);
    EXPECT_EQ(c.counts.at(""), 1u);
    // Two for run, one for go and one for the empty name.
    EXPECT_EQ(c.total(), 4u);
}

// Runs with the test double first on PATH, and puts PATH back after.
class WithFakeOnPath : public ::testing::Test {
protected:
    // The directory of the double goes in front so that it is found before an installed
    // rust-analyzer; the old entries stay behind it. This must happen before a test calls which.
    // The variable belongs to the whole process, so these tests must not share it with threads
    // that read or change it.
    void SetUp() override {
        const char* p = std::getenv("PATH");
        // getenv returns null for an unset variable, and a string must not be built from null, so
        // that case is kept as empty text.
        saved_ = p ? p : "";
        ::setenv("PATH", (std::string(TESSARY_FAKES_DIR) + ":" + saved_).c_str(), 1);
    }
    // GoogleTest runs this even when a fatal assertion has left the test body early, so the
    // changed PATH does not leak into later tests.
    void TearDown() override { ::setenv("PATH", saved_.c_str(), 1); }

private:
    std::string saved_;
};

// Reaches the four outcomes of a listing: a counter, a failed run, a time-out and a file that
// cannot be opened. The first comment line of a source tells the double how to behave.
TEST_F(WithFakeOnPath, ListingOutcomes) {
    TempDir dir;
    const std::string body = "impl A {\n    fn a() {}\n}\nfn free() {}\n";
    write_text(dir / "ok.rs", body);
    write_text(dir / "fail.rs", "// fake-ra: fail\n" + body);
    write_text(dir / "hang.rs", "// fake-ra: hang\n" + body);

    const auto program = graph_audit::which(dir.path());
    // Fatal, because program is dereferenced in the calls below.
    ASSERT_TRUE(program);
    auto ok = graph_audit::ra_symbols(dir.path(), dir / "ok.rs", *program);
    ASSERT_TRUE(std::holds_alternative<graph_audit::OrderedCounter>(ok));
    // Methods and free functions are listed alike, while the impl block itself adds no name.
    EXPECT_EQ(std::get<graph_audit::OrderedCounter>(ok).order, (std::vector<std::string>{"a", "free"}));

    EXPECT_TRUE(std::holds_alternative<graph_audit::ListingFailed>(graph_audit::ra_symbols(dir.path(), dir / "fail.rs", *program)));

    // The clock shows that the call comes back on its own 300 ms limit. The bound of 10 s,
    // stretched by scaled, is wide so that a slow machine does not fail it.
    const auto start = std::chrono::steady_clock::now();
    auto hung = graph_audit::ra_symbols(dir.path(), dir / "hang.rs", *program, std::chrono::milliseconds(300));
    EXPECT_TRUE(std::holds_alternative<graph_audit::TimedOut>(hung));
    EXPECT_LT(std::chrono::steady_clock::now() - start, scaled(std::chrono::seconds(10)));

    // This file was not written, and the outcome is a ListingError with a message, distinct from
    // the ListingFailed of a program that ran and failed.
    auto gone = graph_audit::ra_symbols(dir.path(), dir / "gone.rs", *program);
    ASSERT_TRUE(std::holds_alternative<graph_audit::ListingError>(gone));
    EXPECT_TRUE(std::get<graph_audit::ListingError>(gone).message.starts_with((dir / "gone.rs").string() + " 開啟失敗："));
}

// The audit takes the listing step as a callback, which lets the test choose the outcome per file.
// A time-out costs one file and is noted; a file that cannot be opened ends the audit with an
// error.
TEST_F(WithFakeOnPath, AuditGoesOnAfterATimeOutAndStopsOnAVanishedFile) {
    TempDir dir;
    // Resolved first because the expected messages and file names are compared as text, and a
    // temporary directory may itself be reached through a link.
    const fs::path root = fs::canonical(dir.path());
    const std::string risky = "impl A {\n    fn a() {}\n}\nimpl A {\n    fn a() {}\n}\n";
    write_text(root / "a.rs", "// fake-ra: hang\n" + risky);
    write_text(root / "b.rs", risky);
    // The graph has no nodes, so whatever the listing finds for b.rs must be reported as missing.
    testing::write_graph_db(root, {});
    const auto graph = root / ".tessary/graph.db";
    const fs::path program = graph_audit::which(root).value_or("rust-analyzer");
    // Only the hanging file meets the short limit; the others get what the machine needs.
    auto short_limit = [&](const fs::path& f) {
        return graph_audit::ra_symbols(root, f, program,
                                       f.filename() == "a.rs" ? std::chrono::milliseconds(300) : scaled(std::chrono::seconds(10)));
    };
    auto r = graph_audit::audit(root.string(), graph, false, short_limit);
    ASSERT_TRUE(r) << r.error();
    // The timed-out file counts as audited too, which gives 2 while only b.rs adds a missing
    // entry.
    EXPECT_EQ(r->audited_files, 2u);
    EXPECT_EQ(r->errors, std::vector<std::string>{(root / "a.rs").string() + ": rust-analyzer 逾時/失敗（跳過）"});
    ASSERT_EQ(r->missing.size(), 1u);
    EXPECT_EQ(r->missing[0].file, (root / "b.rs").string());
    // Both definitions of a are counted, one per impl block, against none in the graph.
    EXPECT_EQ(r->missing[0].ra_count, 2u);
    EXPECT_EQ(r->missing[0].db_count, 0u);

    // Deletes the file just before it is listed, as if it vanished between the file scan and the
    // listing. It destroys the fixture, so this part has to come last.
    auto vanish = [&](const fs::path& f) {
        fs::remove(f);
        return graph_audit::ra_symbols(root, f, program);
    };
    auto v = graph_audit::audit(root.string(), graph, false, vanish);
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().starts_with((root / "a.rs").string() + " 開啟失敗：")) << v.error();
}

// Turns the languages of the graph's nodes into one of the decisions and compares variant and
// names as a single string.
TEST(GraphAuditCoverage, DecisionByLanguages) {
    using L = std::optional<std::string>;
    struct Case {
        std::vector<L> languages;
        std::string expect;  // variant and names
    };
    // Python or Rust, alone or together, give full coverage. Another language next to Rust makes
    // it partial; with TypeScript and Python but no Rust the audit does not apply. A node without
    // a language counts as an unknown one and gives partial. Only the uncovered languages are
    // named: typescript and javascript in lower case, Go as stored.
    const std::vector<Case> cases{
        {{}, "na:空 graph（無可查節點）"},
        {{L()}, "partial:<null>"},
        {{"TypeScript", "Python"}, "na:typescript"},
        {{"TypeScript", "Python", "Rust"}, "partial:typescript"},
        {{"Python"}, "full:"},
        {{"Python", "Rust"}, "full:"},
        {{"Rust", "Go", "JavaScript"}, "partial:javascript,Go"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        testing::GraphSpec spec;
        int i = 0;
        for (const auto& l : c.languages) {
            // The running number keeps node names apart within a case; the language set by the
            // helper is then replaced.
            auto n = testing::fn_node(dir / "f.py", "f" + std::to_string(i++));
            n.language = l;
            spec.nodes.push_back(n);
        }
        // Its language is Rust on purpose. If it counted, the first case would no longer be an
        // empty graph and the TypeScript and Python case would turn partial.
        auto file = testing::fn_node(dir / "f.py", "f.py");
        file.kind = "File";
        file.language = "Rust";
        spec.nodes.push_back(file);  // File nodes never count
        // The directory is shared by the cases, so the expectations also rely on each write
        // replacing the nodes of the case before.
        const auto graph = testing::write_graph_db(dir.path(), spec);
        const auto d = graph_audit::coverage_decision(graph);
        std::string got;
        auto join = [](const std::vector<std::string>& v) {
            std::string s;
            for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
            return s;
        };
        if (auto* na = std::get_if<graph_audit::NotApplicable>(&d)) got = "na:" + join(na->names);
        else if (auto* p = std::get_if<graph_audit::Partial>(&d)) got = "partial:" + join(p->names);
        else if (std::holds_alternative<graph_audit::Full>(d)) got = "full:";
        else got = "error:" + std::get<graph_audit::CoverageError>(d).message;
        EXPECT_EQ(got, c.expect);
    }
    // An absent database comes back as an error value, not as an empty graph.
    EXPECT_TRUE(std::holds_alternative<graph_audit::CoverageError>(graph_audit::coverage_decision(dir / "none.db")));
}

// Checks the fallback rule of the graph counts: Test and legacy nodes give a count just for names
// that have no current Function node.
TEST(GraphAuditGraphCounts, LegacyAndTestNodesCountOnlyWithoutARealFunction) {
    TempDir dir;
    // The node paths are compared with a resolved path, so they must be built from the resolved
    // root.
    const fs::path root = fs::canonical(dir.path());
    const fs::path file = root / "src/a.rs";
    write_text(file, "fn run() {}\n");
    auto node = [&](std::string name, std::string kind, std::string prov, std::string sym) {
        testing::NodeRow n;
        n.symbol = std::move(sym);
        n.name = std::move(name);
        n.file_path = file.string();
        n.kind = std::move(kind);
        n.provenance = std::move(prov);
        n.language = "Rust";
        return n;
    };
    testing::GraphSpec spec;
    // For run, the two scip functions count and the Test and legacy rows are ignored, giving 2.
    // check has just a Test row and old just a legacy row, so each gives 1. Thing is a Type and
    // does not appear.
    spec.nodes = {node("run", "Function", "scip", "1"),           node("run", "Function", "scip", "2"),
                  node("run", "Test", "scip", "3"),               node("run", "Function", "treesitter-legacy", "4"),
                  node("check", "Test", "scip", "5"),             node("old", "Function", "treesitter-legacy", "6"),
                  node("Thing", "Type", "scip", "7")};
    const auto graph = testing::write_graph_db(root, spec);
    auto db = common::connect_ro(graph);
    ASSERT_TRUE(db);
    // Through a relative spelling: the graph stores resolved absolute paths.
    auto counts = [&] {
        // The working directory change lives as long as this lambda's body, enough for the
        // relative path to resolve against the root.
        const testing::ScopedCwd cwd(root);
        return graph_audit::db_functions(*db, "src/./a.rs");
    }();
    ASSERT_TRUE(counts) << counts.error();
    EXPECT_EQ(*counts, (std::map<std::string, std::uint64_t, std::less<>>{{"check", 1}, {"old", 1}, {"run", 2}}));
}

// Rewrites the configuration step by step over the same five files. Each write replaces the
// previous settings, so the exclude entry is no longer in force once scan roots are set.
TEST(GraphAuditScan, ScanRootsDecideAloneOtherwiseExcludesApply) {
    TempDir dir;
    const fs::path root = dir.path();
    for (const char* f : {"src/a.rs", "src/b/c.rs", ".venv/x/v.rs", "vendor/skip.rs", "src/readme.md"}) write_text(root / f, "");
    auto plain = graph_audit::scan_files(root.string());
    ASSERT_TRUE(plain);
    // With no configuration, .venv is passed over and readme.md is dropped for its extension,
    // while vendor is still scanned.
    EXPECT_EQ(*plain, (std::vector<fs::path>{root / "src/a.rs", root / "src/b/c.rs", root / "vendor/skip.rs"}));

    write_text(root / ".tessary.toml", "exclude = [\"vendor/\"]\n");
    auto excluded = graph_audit::scan_files(root.string());
    ASSERT_TRUE(excluded);
    EXPECT_EQ(*excluded, (std::vector<fs::path>{root / "src/a.rs", root / "src/b/c.rs"}));

    write_text(root / ".tessary.toml", "[[scan_root]]\npath = \".venv/**/*.rs\"\npyi = \"x/*.pyi\"\n"
                                       "[[scan_root]]\npath = \"src/*\"\npyi = \"x/*.pyi\"\n");
    auto rooted = graph_audit::scan_files(root.string());
    ASSERT_TRUE(rooted);
    EXPECT_EQ(*rooted, (std::vector<fs::path>{root / ".venv/x/v.rs", root / "src/a.rs", root / "src/b", root / "src/readme.md"}));

    write_text(root / ".tessary.toml", "[nonsense]\n");
    // An unknown table is an error, so a mistyped section does not silently fall back to the
    // default walk.
    EXPECT_FALSE(graph_audit::scan_files(root.string()));

    // Scan roots are checked as the boundary build checks them.
    write_text(root / ".tessary.toml", "[[scan_root]]\npath = \"../*.rs\"\npyi = \"x/*.pyi\"\n");
    auto out = graph_audit::scan_files(root.string());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(),
              "scan_root glob '../*.rs' 含 .. 段——拒絕；.tessary.toml [[scan_root]] 只接受 repo 內的 glob：相對 repo 根（不含 "
              "..），或以 repo 根開頭的絕對路徑");
}

// Two links are planted, one leaving the repository and one staying inside it. Both are left out
// of the file list, so a.rs is not listed a second time under the name in.rs.
TEST(GraphAuditScan, LinkedSourcesAreLeftOutAndNeverReadOutside) {
    TempDir dir;
    const fs::path root = dir / "repo";
    write_text(root / "src/a.rs", "");
    // The outside source holds a real overlap, two blocks of A with a. If the risk scan read
    // through the link, entries would not be empty, so the check below can tell refusal from an
    // uneventful read.
    write_text(dir / "outside.rs", "impl A {\n    fn a() {}\n}\nimpl A {\n    fn a() {}\n}\n");
    fs::create_symlink(dir / "outside.rs", root / "src/out.rs");
    fs::create_symlink(root / "src/a.rs", root / "src/in.rs");
    auto files = graph_audit::scan_files(root.string());
    ASSERT_TRUE(files) << files.error();
    EXPECT_EQ(*files, std::vector<fs::path>{root / "src/a.rs"});

    // Handed a linked path anyway, the risk scan refuses to read through it.
    auto scan = graph_audit::risk_scan({root / "src/out.rs"}, root);
    EXPECT_TRUE(scan.entries.empty());
    ASSERT_EQ(scan.unreadable.size(), 1u);
    EXPECT_NE(scan.unreadable[0].second.find("經連結指向 repo 之外"), std::string::npos) << scan.unreadable[0].second;
}

}  // namespace
}  // namespace tessary
