// `tessary tour_manifest`, `tour_validate` and `tour_upgrade` on small tour corpora in git repositories.

#include <gtest/gtest.h>

#include "core/common_json.h"
#include "support/test_util.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using common::Json;
using testing::read_text;
using testing::run_tessary;
using testing::TempDir;
using testing::write_text;

// Carries the two streams apart, since the tests check which one a message goes to as well as its
// words. In the tests below, `code` is 0 for success, 1 for a failed verdict or an input or write
// error, and 2 for a usage error.
struct Outcome {
    std::string out, err;
    int code;
};

// Runs the binary with the helper's default options and keeps the text and exit code. The other
// fields of the process result, such as its signal flag, are dropped here.
Outcome tessary(const std::vector<std::string>& args) {
    auto r = run_tessary(args);
    return {r.out, r.err, r.exit_code};
}

// Indents by one space and writes no final line feed, so a tour from here is not byte for byte
// what `tour_upgrade --apply` would write, which ends in one.
void write_json(const fs::path& path, const Json& doc) { write_text(path, doc.dump(1)); }

// An empty `pattern` leaves the key out of the step altogether. That is how the tests make a step
// with no anchor text to search for, which the upgrade counts as one to derive or skip.
Json step(std::string file, int line, std::string pattern, std::string description) {
    Json s = {{"file", file}, {"line", line}, {"description", description}};
    if (!pattern.empty()) s["pattern"] = pattern;
    return s;
}

// A repository with sources and a corpus that holds every verdict the validation gives.
void make_corpus(const fs::path& repo) {
    write_text(repo / "src/login.py", "def login(user):\n    check(user)\n    return True\n");
    std::string checkout = "def checkout(cart):\n";
    for (int i = 2; i <= 12; ++i) checkout += "    step_" + std::to_string(i) + "()\n";
    checkout += "    total = sum(cart)\n";  // line 13
    write_text(repo / "src/checkout.py", checkout);
    write_text(repo / "docs/design.md", "# design\n");

    // A clean tour: both anchors hold and both file links exist. Its title "01 - Login - flow" is
    // reached by other tours as `Login`, the part between the number and the last dash, as in the
    // `[x][Login#2]` of 02.tour.
    write_json(repo / ".tours/arch/01.tour",
               {{"title", "01 - Login - flow"},
                {"description", "Start at [design](./docs/design.md)."},
                {"steps",
                 {step("src/login.py", 1, "^[ \\t]*def\\ login\\(user\\):[ \\t]*$", "Entry; then [Checkout#1]."),
                  step("src/login.py", 2, "^[ \\t]*check\\(user\\)[ \\t]*$", "See [the doc](./docs/design.md).")}}});
    // Step 1 gives the drift warning. Step 2 has no pattern and gives two verdicts from its text:
    // a warning for brackets that form no link and a failure for the missing gone.md.
    write_json(repo / ".tours/arch/02.tour",
               {{"title", "02 - Checkout"},
                {"steps",
                 {step("src/checkout.py", 11, "^[ \\t]*total = sum\\(cart\\)[ \\t]*$", "Drifted; back to [x][Login#2]."),
                  step("src/checkout.py", 1, "", "A [plain remark] and [gone](./docs/gone.md).")}}});
    // The pattern has an unclosed parenthesis, so it is no valid regular expression and is
    // reported as unverified. `Delta arc#0` draws no failure, while `Fixture#3` is out of range
    // because that tour has a single step.
    write_json(repo / ".tours/bad.tour",
               {{"title", "Bad"}, {"steps", {step("src/login.py", 3, "return (True", "[Delta arc#0] [Fixture#3]")}}});
    // Not validated, but named by tour links.
    write_json(repo / ".tours/delta/2026-01-01-arc.tour",
               {{"title", "Delta arc"}, {"steps", {step("gone.py", 1, "x", "[Nowhere#9]")}}});
    // The dev-fixture folder lies one level down, under x, and is still left out of validation.
    // The missing gone.py proves it: were this tour checked, the report would hold one more
    // failure.
    write_json(repo / ".tours/x/dev-fixture/f.tour",
               {{"title", "Fixture"}, {"steps", {step("gone.py", 1, "x", "")}}});
    // "deltas" is not "delta": validated.
    write_json(repo / ".tours/deltas/ok.tour", {{"title", "Okay"}, {"steps", Json::array()}});
    testing::init_git_repo(repo);
}

// Warnings come before failures, and neither group follows step order: the bracket warning of step
// 2 precedes the anchor warning of step 1. The 4 tours are arch/01, arch/02, bad and deltas/ok.
// The 4 links count `Fixture#3` although it fails, and the 3 file links count gone.md. The last
// line says [OK] even with failures, so the exit code is what tells the verdict.
const std::string kCorpusReport =
    "[WARN] .tours/arch/02.tour 步2 單括號非 link 文字: [plain remark]\n"
    "[WARN] .tours/arch/02.tour 步1 錨 corrected: src/checkout.py L11->L13\n"
    "[FAIL] .tours/arch/02.tour 步2 file link 路徑不存在: ./docs/gone.md\n"
    "[FAIL] .tours/bad.tour 步1 步號越界: Fixture#3\n"
    "[FAIL] .tours/bad.tour 步1 pattern 未命中（unverified）: src/login.py:3\n"
    "[OK] tour validate: 4 tours | links=4 filelinks=3 | fails=3\n";

TEST(TourCommandsE2E, ValidateReportsEveryVerdictOfACorpus) {
    TempDir repo;
    make_corpus(repo.path());
    const Outcome plain = tessary({"tour_validate", "--repo", repo.path().string()});
    EXPECT_EQ(plain.out, kCorpusReport);
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(plain.code, 1);

    // Without a manifest the check only warns; the verdict is unchanged.
    const Outcome no_manifest = tessary({"tour_validate", "--repo", repo.path().string(), "--manifest"});
    const std::string manifest_path = (repo / ".tours/manifest.toml").string();
    // The missing manifest is one more warning, so it belongs after the corpus's own warnings and
    // before the first failure. Cutting the report at its first "[FAIL]" puts it there, which
    // relies on the warnings being printed first.
    EXPECT_EQ(no_manifest.out, kCorpusReport.substr(0, kCorpusReport.find("[FAIL]")) + "[WARN] 無 manifest（" +
                                   manifest_path + "）——source 存在性未驗\n" +
                                   kCorpusReport.substr(kCorpusReport.find("[FAIL]")));
    EXPECT_EQ(no_manifest.code, 1);

    // A row whose tour is gone, a tour without a row, a source that does not exist.
    write_text(repo / ".tours/manifest.toml",
               "[tour.\"arch/01.tour\"]\ngenerator = \"chain_tour\"\nsources = [\"docs/design.md\", \"docs/old.md\", 3]\n"
               "anchored_commit = \"x\"\n\n[tour.\"arch/02.tour\"]\ngenerator = \"manual\"\n"
               "[tour.\"bad.tour\"]\ngenerator = \"manual\"\n[tour.\"gone.tour\"]\ngenerator = \"manual\"\n");
    // Two failures join the three of the corpus, for the gone.tour row and the missing
    // docs/old.md, hence fails=5. The source `3`, which is no string, draws no message, and
    // neither do rows without a `sources` key. deltas/ok.tour has no row and gets a warning.
    const Outcome checked = tessary({"tour_validate", "--repo", repo.path().string(), "--manifest"});
    EXPECT_EQ(checked.out,
              "[WARN] .tours/arch/02.tour 步2 單括號非 link 文字: [plain remark]\n"
              "[WARN] .tours/arch/02.tour 步1 錨 corrected: src/checkout.py L11->L13\n"
              "[WARN] .tours/deltas/ok.tour 不在 manifest（derived/curated 未申報）\n"
              "[FAIL] .tours/arch/02.tour 步2 file link 路徑不存在: ./docs/gone.md\n"
              "[FAIL] .tours/bad.tour 步1 步號越界: Fixture#3\n"
              "[FAIL] .tours/bad.tour 步1 pattern 未命中（unverified）: src/login.py:3\n"
              "[FAIL] manifest 列的 tour 檔不存在: gone.tour\n"
              "[FAIL] arch/01.tour manifest source 不存在: docs/old.md\n"
              "[OK] tour validate: 4 tours | links=4 filelinks=3 | fails=5\n");
    EXPECT_EQ(checked.code, 1);

    write_text(repo / ".tours/manifest.toml", "[tour\n");
    const Outcome broken = tessary({"tour_validate", "--repo", repo.path().string(), "--manifest"});
    // The leading line feed in the search means the parse error starts a line of its own after
    // earlier output. It arrives on standard output here, whereas `tour_manifest` reports the same
    // fault on standard error.
    EXPECT_NE(broken.out.find("\n" + manifest_path + " TOML 解析失敗："), std::string::npos) << broken.out;
    EXPECT_EQ(broken.code, 1);
}

TEST(TourCommandsE2E, ValidateCorpusShapes) {
    // The cases separate a corpus that is absent from one that looks wrong. No .tours folder, or
    // one with nothing but delta tours, warns and exits 0; a folder without a single .tour file
    // fails. A delta tour that does not parse is not a failure itself, but it leaves no keys to
    // resolve against, so even the tour's link to itself, `[A#1]`, fails and links stays 0.
    const struct {
        // Also selects the looser check in the loop below: renaming "a malformed tour" there or
        // here alone would compare its output with the empty `out`.
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // below the repository
        std::string out;  // "{root}" stands for the corpus root
        int code;
    } cases[] = {
        {"no corpus folder", {{"README", "x"}}, "[WARN] {root} 無 .tour\n", 0},
        {"empty corpus folder", {{".tours/notes.md", "x"}}, "[FAIL] {root} 有 corpus 目錄但零 .tour 匹配——版面/副檔/路徑異常\n", 1},
        {"only delta tours", {{".tours/delta/a.tour", "{}"}}, "[WARN] {root} 無 .tour\n", 0},
        {"a malformed tour", {{".tours/a.tour", "{}"}, {".tours/b/c.tour", "{\"title\": "}}, "", 1},
        {"a broken delta tour empties the key index",
         {{".tours/a.tour", R"({"title": "A", "steps": [{"description": "[A] [A#1]"}]})"}, {".tours/delta/b.tour", "{"}},
         "[WARN] .tours/a.tour 步1 單括號非 link 文字: [A]\n[FAIL] .tours/a.tour 步1 tour link 無/歧義目標: A\n"
         "[OK] tour validate: 1 tours | links=0 filelinks=0 | fails=1\n",
         1},
        {"a folder named like a tour", {{".tours/dir.tour/a.tour", R"({"title": "A"})"}},
         "[OK] tour validate: 1 tours | links=0 filelinks=0 | fails=0\n", 0},
    };
    for (const auto& c : cases) {
        // Each case gets a new folder and no git repository, so these verdicts do not depend on
        // git.
        TempDir repo;
        for (const auto& [rel, text] : c.files) write_text(repo / rel, text);
        const Outcome o = tessary({"tour_validate", "--repo", repo.path().string()});
        std::string want = c.out;
        // Replaces the first "{root}", six characters long, which is enough because no expected
        // text holds more than one.
        if (auto at = want.find("{root}"); at != std::string::npos) want.replace(at, 6, (repo / ".tours").string());
        // The parser's own wording is not pinned, just the prefix and that the sole line feed is
        // the last character. One line in all means that no summary follows a tour that fails to
        // parse.
        if (std::string(c.name) == "a malformed tour")
            EXPECT_TRUE(o.out.starts_with("[FAIL] JSON parse: ") && o.out.find('\n') == o.out.size() - 1) << o.out;
        else
            EXPECT_EQ(o.out, want) << c.name;
        EXPECT_EQ(o.err, "") << c.name;
        EXPECT_EQ(o.code, c.code) << c.name;
    }
}

TEST(TourCommandsE2E, UsageTextsAndUsageErrors) {
    // The numbers are the byte lengths of the help texts. Any edit to a usage text, even of one
    // character, needs its number changed here.
    const std::pair<std::string, std::size_t> usage[] = {
        {"tour_manifest", 305}, {"tour_validate", 348}, {"tour_upgrade", 283}};
    for (const auto& [word, bytes] : usage) {
        const Outcome help = tessary({word, "--help"});
        EXPECT_EQ(help.out.size(), bytes) << word;
        EXPECT_TRUE(help.out.starts_with("usage: " + word + " [-h]")) << help.out;
        EXPECT_EQ(help.code, 0);
        EXPECT_EQ(tessary({word, "-h"}).out, help.out);

        // An unknown option exits with 2 and leaves standard output empty, so a caller can tell it
        // from a validation that failed with 1.
        const Outcome bad = tessary({word, "--bogus"});
        EXPECT_EQ(bad.out, "");
        EXPECT_TRUE(bad.err.starts_with("[FAIL] ")) << bad.err;
        EXPECT_EQ(bad.code, 2) << word;
    }
}

TEST(TourCommandsE2E, ManifestInitScanAddsOnlyNewRows) {
    TempDir repo;
    // Seven of the nine get a row. b/delta/x.tour and c/dev-fixture/d/y.tour fall out by their
    // folder, while b/delta.tour stays because there delta is part of a file name. The hidden
    // folder is scanned as well.
    for (const char* rel : {"01.tour", "a/12.tour", "a/chain-login.tour", "a/intro.tour", "a/01a.tour", "b/delta.tour",
                            "b/delta/x.tour", "c/dev-fixture/d/y.tour", ".hidden/h.tour"})
        write_text(repo / ".tours" / rel, "{}");
    testing::init_git_repo(repo.path());
    // Cuts the line feed git prints after the 40 hexadecimal digits of the commit name.
    const std::string head = testing::git(repo.path(), {"rev-parse", "HEAD"}).substr(0, 40);
    const fs::path manifest = repo / ".tours/manifest.toml";

    // Without --init-scan the command reports the path and whether the file exists, and must not
    // create it.
    const Outcome shown = tessary({"tour_manifest", "--repo", repo.path().string()});
    EXPECT_EQ(shown.out, "[OK] manifest path: " + manifest.string() + "（exists=false）\n");
    EXPECT_FALSE(fs::exists(manifest));

    // A row another command wrote earlier keeps what it says.
    write_text(manifest, "version = 2\n[tour.\"a/intro.tour\"]\ngenerator = \"chain_tour\"\nsources = [\"doc.md\"]\n"
                         "anchored_commit = \"old\"\n");
    // The 7 rows are the whole manifest after the scan, six new ones and the intro row kept from
    // before, not the number added.
    const Outcome first = tessary({"tour_manifest", "--repo", repo.path().string(), "--init-scan"});
    EXPECT_EQ(first.out, "[OK] manifest init: 7 rows -> " + manifest.string() + "\n");
    EXPECT_EQ(first.code, 0);
    // The text of a freshly scanned row as the writer lays it out: a blank line first, no sources,
    // and the current HEAD as its commit.
    auto row = [&](const std::string& key, const std::string& gen) {
        return "\n[tour.\"" + key + "\"]\ngenerator = \"" + gen + "\"\nsources = []\nanchored_commit = \"" + head + "\"\n";
    };
    const std::string written = read_text(manifest);
    // The rows come out sorted by key in byte order, so ".hidden" precedes "01". Names of two
    // digits alone or starting with "chain-" get chain_tour, and 01a.tour is manual. The intro row
    // keeps its generator, source and old commit, and the version stays 2.
    EXPECT_EQ(written, "version = 2\n" + row(".hidden/h.tour", "manual") + row("01.tour", "chain_tour") +
                           row("a/01a.tour", "manual") + row("a/12.tour", "chain_tour") +
                           row("a/chain-login.tour", "chain_tour") +
                           "\n[tour.\"a/intro.tour\"]\ngenerator = \"chain_tour\"\nsources = [\"doc.md\"]\n"
                           "anchored_commit = \"old\"\n" +
                           row("b/delta.tour", "manual"));

    // The row of the deleted tour has to survive, so the second scan gives the same count and the
    // same bytes as the first.
    fs::remove(repo / ".tours/01.tour");  // the scan only adds
    const Outcome second = tessary({"tour_manifest", "--repo", repo.path().string(), "--init-scan"});
    EXPECT_EQ(second.out, first.out);
    EXPECT_EQ(read_text(manifest), written);
    EXPECT_EQ(tessary({"tour_manifest", "--repo", repo.path().string()}).out,
              "[OK] manifest path: " + manifest.string() + "（exists=true）\n");

    write_text(manifest, "version = [\n");
    const Outcome broken = tessary({"tour_manifest", "--repo", repo.path().string(), "--init-scan"});
    EXPECT_TRUE(broken.err.starts_with("[FAIL] " + manifest.string() + " TOML 解析失敗：")) << broken.err;
    EXPECT_EQ(broken.code, 1);
    // A manifest that does not parse must be left as it was; writing new rows over it would lose
    // whatever the user had in it.
    EXPECT_EQ(read_text(manifest), "version = [\n");
}

TEST(TourCommandsE2E, ManifestOtherCorpusFoldersAndNoGit) {
    TempDir repo;
    write_text(repo / "docs/tours/t.tour", "{}");
    // A relative --tours-dir is taken from the repository, not from the current directory. With no
    // HEAD to record, the scan warns, writes "unknown" and goes on, and a manifest made from
    // nothing starts at version 1.
    const Outcome rel = tessary({"tour_manifest", "--repo", repo.path().string(), "--tours-dir", "docs/tours", "--init-scan"});
    EXPECT_EQ(rel.out, "[WARN] git HEAD 取不到（" + repo.path().string() +
                           " 非 git repo？）——anchored_commit 記 unknown\n[OK] manifest init: 1 rows -> " +
                           (repo / "docs/tours/manifest.toml").string() + "\n");
    EXPECT_EQ(read_text(repo / "docs/tours/manifest.toml"),
              "version = 1\n\n[tour.\"t.tour\"]\ngenerator = \"manual\"\nsources = []\nanchored_commit = \"unknown\"\n");

    TempDir elsewhere;
    // An absolute folder is used as given, even outside the repository.
    const Outcome abs = tessary({"tour_manifest", "--repo", repo.path().string(), "--tours-dir",
                                 elsewhere.path().string()});
    EXPECT_EQ(abs.out, "[OK] manifest path: " + (elsewhere / "manifest.toml").string() + "（exists=false）\n");

    // No corpus folder: nothing to write into.
    const Outcome missing = tessary({"tour_manifest", "--repo", repo.path().string(), "--tours-dir", "nope", "--init-scan"});
    // The scan does not create the corpus folder, so the write fails with the system's own error
    // text. A mistyped --tours-dir therefore leaves no stray folder behind.
    EXPECT_EQ(missing.err, "[FAIL] " + (repo / "nope/manifest.toml").string() + " 寫入失敗：No such file or directory\n");
    EXPECT_EQ(missing.code, 1);
    EXPECT_FALSE(fs::exists(repo / "nope"));
}

// Glob metacharacters in the repository's own path must not act as pattern syntax.
TEST(TourCommandsE2E, RepositoryPathWithGlobCharacters) {
    TempDir base;
    // The bracket names are the sharpest cases: read as a pattern, `re[p]o` matches "repo" and not
    // the folder itself, so an unescaped path would find no tours at all.
    for (const char* name : {"re[p]o", "a*b", "q?x", "br[!c]"}) {
        const fs::path repo = base / name;
        write_text(repo / "f.py", "def f():\n    pass\n");
        write_json(repo / ".tours/01.tour", {{"title", "01 - F"}, {"steps", {step("f.py", 1, "", "")}}});
        write_json(repo / ".tours/sub/02.tour", {{"title", "02 - G"}, {"steps", Json::array()}});
        testing::init_git_repo(repo);

        // Has to run before the validation below, which expects no message with --manifest and so
        // needs a row for both tours.
        const Outcome scan = tessary({"tour_manifest", "--repo", repo.string(), "--init-scan"});
        EXPECT_EQ(scan.out, "[OK] manifest init: 2 rows -> " + (repo / ".tours/manifest.toml").string() + "\n") << name;
        const Outcome valid = tessary({"tour_validate", "--repo", repo.string(), "--manifest"});
        EXPECT_EQ(valid.out, "[OK] tour validate: 2 tours | links=0 filelinks=0 | fails=0\n") << name;
        EXPECT_EQ(valid.code, 0) << name;
        const Outcome up = tessary({"tour_upgrade", "--repo", repo.string()});
        // The single derived pattern is for the step on `def f():`, which was written without one.
        // The other tour has no steps.
        EXPECT_TRUE(up.out.starts_with("[OK] tour_upgrade DRY-RUN: 2 tours | pattern +1 skip 0 | crossref 0\n")) << up.out;
    }
}

TEST(TourCommandsE2E, UpgradeDryRunThenApply) {
    TempDir repo;
    write_text(repo / "src/lib.rs",
               "// parser entry\npub fn parse(input: &str) -> Ast {\n    todo!()\n}\n");
    const Json parser = Json::parse(R"({
 "title": "03 - Parser - details",
 "steps": [
  {"file": "src/lib.rs", "line": 2, "title": "entry", "description": "The entry."},
  {"file": "src/lib.rs", "line": 1, "description": "Comment above `pub fn parse`; see [07 - Lexer notes]."},
  {"file": "src/lib.rs", "line": 3, "description": "Body, [aside] here."}
 ],
 "isPrimary": true
})");
    // This step already has a pattern, so it counts neither as added nor as skipped. Its text
    // refers to the other tour by number, which is what makes its one crossref.
    const Json lexer = Json::parse(R"({"title": "07 - Lexer", "steps": [{"file": "src/lib.rs", "line": 4, "pattern": "^\\}$", "description": "Back to [03 - Parser notes]"}]})");
    // A step that would get a pattern anywhere else. It lies in dev-fixture, so it must come
    // through the apply unchanged and get no row in the manifest.
    const Json fixture = Json::parse(R"({"title": "Fixture", "steps": [{"file": "src/lib.rs", "line": 2}]})");
    write_text(repo / ".tours/arch/03.tour", parser.dump(2));
    write_text(repo / ".tours/arch/07.tour", lexer.dump());
    write_text(repo / ".tours/dev-fixture/f.tour", fixture.dump());
    write_text(repo / ".tours/manifest.toml",
               "note = \"kept\"\n[tour.\"arch/03.tour\"]\ngenerator = \"chain_tour\"\nsources = [\"docs/stack.md\"]\n"
               "anchored_commit = \"old\"\n");
    testing::init_git_repo(repo.path());
    const std::string head = testing::git(repo.path(), {"rev-parse", "HEAD"}).substr(0, 40);
    const std::string before03 = read_text(repo / ".tours/arch/03.tour");

    // The per-tour lines are the same for the dry run and the apply, so the dry run is an exact
    // forecast of the counts.
    const std::string lines =
        "  .tours/arch/03.tour: pattern +2 skip 1 crossref 1\n"
        "  .tours/arch/07.tour: pattern +0 skip 0 crossref 1\n";
    const Outcome dry = tessary({"tour_upgrade", "--repo", repo.path().string()});
    EXPECT_EQ(dry.out, "[OK] tour_upgrade DRY-RUN: 2 tours | pattern +2 skip 1 | crossref 2\n" + lines);
    EXPECT_EQ(dry.code, 0);
    EXPECT_EQ(read_text(repo / ".tours/arch/03.tour"), before03);

    const Outcome applied = tessary({"tour_upgrade", "--repo", repo.path().string(), "--apply"});
    const fs::path manifest = repo / ".tours/manifest.toml";
    // The apply ends by validating what it has just written. The two links are the rewritten cross
    // references. `[aside]` brings no bracket warning, because its brackets became full-width
    // ones.
    EXPECT_EQ(applied.out, "[OK] tour_upgrade APPLY: 2 tours | pattern +2 skip 1 | crossref 2\n" + lines +
                               "[OK] manifest 寫入: " + manifest.string() +
                               "（2 rows, generator=manual=curated）\n"
                               // The pattern derived for the comment line anchors the declaration below it.
                               "[WARN] .tours/arch/03.tour 步2 錨 corrected: src/lib.rs L1->L2\n"
                               "[OK] tour validate: 2 tours | links=2 filelinks=0 | fails=0\n");
    EXPECT_EQ(applied.err, "");
    EXPECT_EQ(applied.code, 0);
    // Escaped three times over: `\\\\(` in this source is `\\(` in the JSON file and `\(` in the
    // regular expression. The leading and trailing classes let the line's indentation change
    // without losing the anchor.
    const std::string decl = "^[ \\\\t]*pub fn parse\\\\(input: \\\\&str\\\\) \\\\-> Ast \\\\{[ \\\\t]*$";
    EXPECT_EQ(read_text(repo / ".tours/arch/03.tour"),
              "{\n"
              " \"title\": \"03 - Parser - details\",\n"
              " \"steps\": [\n"
              "  {\n   \"file\": \"src/lib.rs\",\n   \"line\": 2,\n   \"title\": \"entry\",\n"
              "   \"description\": \"The entry.\",\n   \"pattern\": \"" + decl + "\"\n  },\n"
              "  {\n   \"file\": \"src/lib.rs\",\n   \"line\": 1,\n"
              "   \"description\": \"Comment above `pub fn parse`; see ［Lexer notes］[Lexer#1].\",\n"
              "   \"pattern\": \"" + decl + "\"\n  },\n"
              "  {\n   \"file\": \"src/lib.rs\",\n   \"line\": 3,\n   \"description\": \"Body, ［aside］ here.\"\n  }\n"
              " ],\n"
              " \"isPrimary\": true\n"
              "}\n");
    // The number 03 selects the tour and the rest of the bracket becomes the visible label. The
    // link goes to that tour's first step under its short title, `Parser`.
    EXPECT_EQ(Json::parse(read_text(repo / ".tours/arch/07.tour"))["steps"][0]["description"],
              "Back to ［Parser notes］[Parser#1]");
    EXPECT_EQ(read_text(repo / ".tours/dev-fixture/f.tour"), fixture.dump());
    // Unlike the scan of `tour_manifest`, the apply replaces an existing row: arch/03 loses its
    // chain_tour generator, its source and its old commit. The top-level note is kept, and the
    // absent version is added as 1.
    EXPECT_EQ(read_text(manifest), "version = 1\nnote = \"kept\"\n\n[tour.\"arch/03.tour\"]\ngenerator = \"manual\"\n"
                                   "sources = []\nanchored_commit = \"" + head +
                                   "\"\n\n[tour.\"arch/07.tour\"]\ngenerator = \"manual\"\nsources = []\n"
                                   "anchored_commit = \"" + head + "\"\n");

    // Patterns written before are not derived again.
    const Outcome again = tessary({"tour_upgrade", "--repo", repo.path().string()});
    // The body line still has no pattern, so it is tried and skipped again. No crossref is left,
    // because the links written by the apply are not taken for numbered references a second time.
    EXPECT_TRUE(again.out.starts_with("[OK] tour_upgrade DRY-RUN: 2 tours | pattern +0 skip 1 | crossref 0\n"))
        << again.out;
}

TEST(TourCommandsE2E, UpgradeNumbersToursByTheirTitles) {
    TempDir repo;
    // "03" and the "#003" of the next tour both read as 3, and so does the bare 3 in this
    // reference, so zeros and the hash do not matter. The skip count of 2 is this step and Beta's,
    // neither of which names a file.
    write_text(repo / ".tours/a.tour", R"({"title": "03 - Alpha", "steps": [{"description": "x [3 - first] [4 - none]"}]})");
    write_text(repo / ".tours/b.tour", R"({"title": "#003 - Beta", "steps": [{"title": "no file"}]})");
    write_text(repo / ".tours/c.tour", R"({"title": "04-Gamma", "steps": []})");
    const Outcome o = tessary({"tour_upgrade", "--repo", repo.path().string(), "--apply"});
    EXPECT_TRUE(o.out.starts_with("[OK] tour_upgrade APPLY: 3 tours | pattern +0 skip 2 | crossref 1\n")) << o.out;
    EXPECT_EQ(o.code, 0) << o.out;
    // The later tour numbered 3 wins; "04-Gamma" carries no number.
    EXPECT_EQ(Json::parse(read_text(repo / ".tours/a.tour"))["steps"][0]["description"],
              "x ［first］[Beta#1] [4 - none]");
}

TEST(TourCommandsE2E, UpgradeApplyChangesNothingWhenTheManifestIsUnreadable) {
    TempDir repo;
    write_text(repo / "a.py", "def a():\n    pass\n");
    // The apply would have work here, a pattern to derive and a bracket to rewrite, and any
    // rewrite would break up the single line. Unchanged bytes therefore show that the manifest is
    // checked first.
    const std::string tour = R"({"title": "A", "steps": [{"file": "a.py", "line": 1, "description": "[x] y"}]})";
    write_text(repo / ".tours/a.tour", tour);
    write_text(repo / ".tours/manifest.toml", "[[broken\n");
    const Outcome o = tessary({"tour_upgrade", "--repo", repo.path().string(), "--apply"});
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.err.starts_with("[FAIL] " + (repo / ".tours/manifest.toml").string() + " TOML 解析失敗：")) << o.err;
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(read_text(repo / ".tours/a.tour"), tour);
    EXPECT_EQ(read_text(repo / ".tours/manifest.toml"), "[[broken\n");

    // A manifest value the writer refuses is found before any tour changes, too.
    write_text(repo / ".tours/manifest.toml", "when = 2020-01-01\n");
    // This manifest is valid TOML, so the reader accepts it. It is the later save that cannot
    // represent a date at the top level, which is why that check too must come before the tours
    // are written.
    const Outcome refused = tessary({"tour_upgrade", "--repo", repo.path().string(), "--apply"});
    EXPECT_EQ(refused.err, "[FAIL] manifest 頂層鍵型別不支援保存（\"datetime\"）——只支援 scalar／scalar list\n");
    EXPECT_EQ(read_text(repo / ".tours/a.tour"), tour);

    // Removes the manifest along with the tour, so the failure that follows comes from the empty
    // corpus and not from the date above.
    fs::remove_all(repo / ".tours");
    fs::create_directories(repo / ".tours");
    const Outcome empty = tessary({"tour_upgrade", "--repo", repo.path().string(), "--apply"});
    EXPECT_EQ(empty.err, "[FAIL] " + (repo / ".tours").string() + " 無 .tour\n");
    EXPECT_EQ(empty.code, 1);
}

// A committed tour nested far past the reader's bound is refused by name before anything parses,
// copies or prints it, and nothing is written; one at the bound is read and rewritten whole.
TEST(TourCommandsE2E, ToursNestedPastTheBoundAreRefused) {
    TempDir repo;
    const fs::path file = repo / ".tours/deep.tour";
    // Title and steps are well formed and the nesting sits under a key the tours here do not
    // otherwise use, so depth is the one ground for refusal.
    const std::string deep = R"({"title": "D", "steps": [], "x": )" + std::string(100000, '[') +
                             std::string(100000, ']') + "}";
    write_text(file, deep);
    const std::string refused = "[FAIL] " + file.string() + " 讀取失敗：JSON nested deeper than 512 levels\n";
    const struct {
        std::vector<std::string> args;
        bool on_stdout;  // tour_validate prints its verdict as its report
    } cases[] = {
        {{"tour_validate", "--repo", repo.path().string()}, true},
        {{"tour_validate", "--repo", repo.path().string(), "--manifest"}, true},
        {{"tour_upgrade", "--repo", repo.path().string()}, false},
        {{"tour_upgrade", "--repo", repo.path().string(), "--apply"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const Outcome o = tessary(c.args);
        EXPECT_EQ(o.code, 1);
        // The same message is expected whole on one stream and nothing on the other, so no partial
        // report may come out before the refusal.
        EXPECT_EQ(c.on_stdout ? o.out : o.err, refused);
        EXPECT_EQ(c.on_stdout ? o.err : o.out, "");
        EXPECT_EQ(read_text(file), deep);
        EXPECT_FALSE(fs::exists(repo / ".tours/manifest.toml"));
    }

    // The top object is one level, so 511 arrays inside it reach the bound exactly.
    const std::size_t inner = common::kMaxJsonDepth - 1;
    // The number in the middle is a scalar and adds no level: one object and 511 arrays make 512.
    const std::string at_bound = R"({"title": "D", "steps": [], "x": )" + std::string(inner, '[') + "7" +
                                 std::string(inner, ']') + "}";
    write_text(file, at_bound);
    const Outcome o = tessary({"tour_upgrade", "--repo", repo.path().string(), "--apply"});
    EXPECT_EQ(o.code, 0) << o.err;
    const std::string written = read_text(file);
    EXPECT_EQ(Json::parse(written), Json::parse(at_bound));
    // One line per bracket, each indented by its depth: the rewrite grows with depth times lines,
    // not beyond.
    EXPECT_LT(written.size(), (inner + 4) * (2 * inner + 8));
}

}  // namespace
}  // namespace tessary
