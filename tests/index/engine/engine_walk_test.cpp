/*
 * Checks the walk that finds a repository's source files, sorts them into one map per language
 * face and answers questions about them: newest times, fingerprints and the difference to an
 * index's documents. The first tests build small trees and state which paths are governed. The
 * next ones walk one tree with a single lister and with several, and demand the same answer or the
 * same error. The later ones mostly fill a SourceWalk by hand or vary the profile text, so their
 * expected values do not depend on file times.
 */
#include "index/engine/engine_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "index/js_ts_corpus.h"
#include "support/slot_fixture.h"
#include "support/test_util.h"

namespace tessary::engine {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// Reduces a map to its paths, so whole results are compared at once and a surplus path fails as
// surely as a missing one.
std::set<std::string> keys(const RecordMap& m) {
    std::set<std::string> out;
    for (const auto& [k, _] : m) out.insert(k);
    return out;
}

TEST(SourceWalk, GovernsByFaceDirectoryRulesAndProfile) {
    TempDir t;
    const fs::path r = t.path();
    for (const char* rel :
         {"a.py", "lib.rs", "web/app.mjs", "web/view.tsx", "target/a.py", "target/b.rs", "target/c.ts",
          "crates/x/target/d.rs", "crates/x/target/e.py", "venv/v.py", "sub/node_modules/n.js", "__pycache__/c.py",
          ".git/g.py", "sub/.venv/h.py", ".tessary/t.py", "Venv/ok.py", "target-old/ok.rs", "gen/a.py", "gen/b.ts",
          "gen/c.rs", "README.md", "Mod.PY", ".py"})
        write_text(r / rel, "x\n");
    // The profile's exclusion applies to Python and TypeScript but not to Rust: gen/a.py and
    // gen/b.ts drop out below, while gen/c.rs stays.
    write_text(r / ".tessary.toml", "exclude = [\"gen/\"]\n");
    // Links are not followed, whether to a file or to a directory. Otherwise link.py would appear
    // beside a.py, and the files of web a second time under linkdir.
    ASSERT_EQ(::symlink((r / "a.py").c_str(), (r / "link.py").c_str()), 0);
    ASSERT_EQ(::symlink((r / "web").c_str(), (r / "linkdir").c_str()), 0);

    auto walk = walk_sources(r.string());
    ASSERT_TRUE(walk) << walk.error();
    // A target directory hides b.rs, c.ts and the nested d.rs, but no Python file. Directory names
    // are matched whole and with their case, so Venv and target-old are ordinary directories, and
    // Mod.PY is not taken for Python.
    EXPECT_EQ(keys(walk->python), (std::set<std::string>{"Venv/ok.py", "a.py", "crates/x/target/e.py", "target/a.py"}));
    EXPECT_EQ(keys(walk->rust), (std::set<std::string>{"gen/c.rs", "lib.rs", "target-old/ok.rs"}));
    EXPECT_EQ(keys(walk->javascript), (std::set<std::string>{"web/app.mjs"}));
    EXPECT_EQ(keys(walk->typescript), (std::set<std::string>{"web/view.tsx"}));
    EXPECT_EQ(walk->python.at("a.py").size, 2u);
    EXPECT_EQ(walk->python.at("a.py").face, LanguageFace::Python);

    // The corpus collector is a separate entry point and has to name the same files as the two
    // maps above.
    auto corpus = js_ts_corpus::collect_js_ts_corpus(r.string());
    ASSERT_TRUE(corpus);
    EXPECT_EQ(*corpus, (std::set<std::string>{"web/app.mjs", "web/view.tsx"}));
}

TEST(SourceWalk, NewestTimesPerFace) {
    TempDir t;
    write_text(t / "a.py", "1");
    write_text(t / "b.py", "2");
    write_text(t / "c.ts", "3");
    testing::set_mtime(t / "a.py", 1000, 5);
    // Same second as a.py, later by two nanoseconds, so the newest time is right only if both
    // parts are compared. c.ts is older than both, which tells a face's own time from the overall
    // one.
    testing::set_mtime(t / "b.py", 1000, 7);
    testing::set_mtime(t / "c.ts", 900, 0);
    auto walk = walk_sources(t.path().string());
    ASSERT_TRUE(walk);
    EXPECT_EQ(walk->newest, (SourceTime{1000, 7}));
    EXPECT_EQ(walk->newest_by_face.at(LanguageFace::TypeScript), (SourceTime{900, 0}));
    EXPECT_EQ(walk->newest_for_faces({LanguageFace::TypeScript}), (SourceTime{900, 0}));
    // A face without files has no newest time at all, rather than a time of zero.
    EXPECT_EQ(walk->newest_for_faces({LanguageFace::Rust}), std::nullopt);
    EXPECT_EQ(walk->python.at("b.py").mtime_s, 1000u);
    EXPECT_EQ(walk->python.at("b.py").mtime_ns, 7u);

    // Called on an rvalue, so the walk may be left emptied; this has to come after the other
    // checks.
    auto all = std::move(*walk).records();
    EXPECT_EQ(all.size(), 3u);
    EXPECT_EQ(all.begin()->first, "a.py");
}

TEST(SourceWalk, UnlistableDirectoryFailsTheWalk) {
    TempDir t;
    write_text(t / "ok.py", "x");
    fs::create_directories(t / "locked");
    ::chmod((t / "locked").c_str(), 0);
    // Mode 0 does not keep a privileged user out. In that case the walk would succeed, so the test
    // restores the mode and skips.
    if (::access((t / "locked").c_str(), R_OK) == 0) {
        ::chmod((t / "locked").c_str(), 0755);
        GTEST_SKIP() << "running with privileges that read any directory";
    }
    auto walk = walk_sources(t.path().string());
    ::chmod((t / "locked").c_str(), 0755);
    // The mode is restored before this line because a failing ASSERT leaves the test at once, and
    // the directory would then stay unlistable when the temporary tree is removed.
    ASSERT_FALSE(walk);
    // One unlistable directory fails the whole walk. Returning ok.py alone would make the files
    // behind the lock look deleted.
    EXPECT_EQ(walk.error(), "讀取 " + (t / "locked").string() + " 失敗：Permission denied");
}

using RecordRow = std::tuple<std::string, std::string, std::uint64_t, std::uint64_t, std::uint32_t, std::string,
                             std::string>;

// Flattens the four maps in a fixed order into rows of path, size, times, face and raw text. One
// comparison of two vectors then covers the content as well as the order of the records.
std::vector<RecordRow> rows_of(const SourceWalk& w) {
    std::vector<RecordRow> out;
    for (const RecordMap* m : {&w.python, &w.rust, &w.javascript, &w.typescript})
        for (const auto& [k, r] : *m)
            out.emplace_back(k, r.rel, r.size, r.mtime_s, r.mtime_ns, std::string(r.face.name()), r.raw);
    return out;
}

TEST(SourceWalk, ListersSideBySideGiveTheSingleListersAnswer) {
    TempDir t;
    const fs::path r = t.path();
    // Many directories and files, with every rule of the walk in play.
    for (int d = 0; d < 40; ++d)
        for (int f = 0; f < 12; ++f) {
            // Positions 5 and 11 of the twelve get .md, which no face governs, so each directory
            // adds ten governed files.
            const char* ext[] = {".py", ".rs", ".js", ".ts", ".tsx", ".md"};
            // In every third directory the files lie two levels further down, so there are
            // subdirectories that become known only after their parent has been listed.
            const fs::path p = r / fmt::format("d{:02}", d) / (d % 3 == 0 ? "deep/er" : "") / fmt::format("f{}{}", f, ext[f % 6]);
            // Size and time follow from d and f, so a record attached to the wrong path changes
            // its row. d01/f2.js, for example, has 3 bytes, 1015 seconds and 14 nanoseconds.
            write_text(p, std::string(static_cast<std::size_t>(f + d), 'x'));
            testing::set_mtime(p, 1000 + d * 13 + f, static_cast<std::uint32_t>(f * 7));
        }
    for (const char* rel : {"target/a.py", "target/b.rs", "x/target/c.ts", "node_modules/n.js", ".hidden/h.py",
                            "gen/g.py", "gen/g.rs", "venv/v.py"})
        write_text(r / rel, "y");
    write_text(r / ".tessary.toml", "exclude = [\"gen/\"]\n");
    ASSERT_EQ(::symlink((r / "d01").c_str(), (r / "dirlink").c_str()), 0);
    ASSERT_EQ(::symlink((r / "d02/f0.py").c_str(), (r / "filelink.py").c_str()), 0);
    // This link has no target to look at; it must be passed over without failing the walk.
    ASSERT_EQ(::symlink((r / "nowhere").c_str(), (r / "dangling.ts").c_str()), 0);
    // Two names that read alike once their invalid UTF-8 is replaced.
    write_text(r / "u" / "a\xff.py", "one");
    // The contents are 3 and 5 bytes long, so the recorded size tells which file was kept. 0xff is
    // greater than 0xfe, hence the 3 expected below.
    write_text(r / "u" / "a\xfe.py", "three");
    // JavaScript and TypeScript files their producer cannot name: left out of the governed maps
    // and listed once each by their shown name, a directory's bad name included.
    write_text(r / "u" / "b\xfe.ts", "x");
    write_text(r / "u" / "b\xff.ts", "x");
    write_text(r / "d\xfe" / "c.js", "x");
    // Lies in the excluded directory, so it must not be listed as unnamed either.
    write_text(r / "gen" / "g\xfe.ts", "x");

    auto single = walk_sources(r.string(), 1);
    ASSERT_TRUE(single) << single.error();
    // An empty file still gets a record, with size 0.
    EXPECT_EQ(single->python.at("d00/deep/er/f0.py").size, 0u);
    EXPECT_FALSE(single->python.contains("filelink.py"));
    EXPECT_FALSE(single->typescript.contains("dangling.ts"));
    EXPECT_FALSE(single->python.contains("dirlink/f0.py"));
    EXPECT_TRUE(single->python.contains("target/a.py"));
    EXPECT_TRUE(single->rust.contains("gen/g.rs"));
    EXPECT_FALSE(single->python.contains("gen/g.py"));
    // Of two names that read alike, the one with the greater original bytes is kept.
    EXPECT_EQ(single->python.at("u/a\xef\xbf\xbd.py").size, 3u);
    // Two files in u show the same name and give one entry. The comparison is of vectors, so the
    // order, d before u, is part of the answer.
    EXPECT_EQ(single->unnamed_js_ts, (std::vector<std::string>{"d\xef\xbf\xbd/c.js", "u/b\xef\xbf\xbd.ts"}));
    EXPECT_FALSE(single->typescript.contains("u/b\xef\xbf\xbd.ts"));
    EXPECT_FALSE(single->javascript.contains("d\xef\xbf\xbd/c.js"));
    const auto expected = rows_of(*single);
    // The loop above gives 40 directories with ten governed files each, 400 in all. The bound
    // makes sure that the comparisons below do not pass on nearly empty results.
    EXPECT_GT(expected.size(), 300u);
    // Several rounds for each count, because the order in which listers finish can differ from run
    // to run while the answer may not.
    for (unsigned threads : {2u, 3u, 8u, 16u})
        for (int round = 0; round < 3; ++round) {
            auto spread = walk_sources(r.string(), threads);
            ASSERT_TRUE(spread) << spread.error();
            EXPECT_EQ(rows_of(*spread), expected) << threads;
            EXPECT_EQ(spread->unnamed_js_ts, single->unnamed_js_ts) << threads;
            EXPECT_EQ(spread->newest, single->newest);
            EXPECT_EQ(spread->newest_by_face, single->newest_by_face);
            EXPECT_EQ(spread->fingerprint_for_faces({LanguageFace::Python, LanguageFace::TypeScript}),
                      single->fingerprint_for_faces({LanguageFace::Python, LanguageFace::TypeScript}));
        }
    // The default walk is the same walk.
    auto by_default = walk_sources(r.string());
    ASSERT_TRUE(by_default);
    EXPECT_EQ(rows_of(*by_default), expected);
}

// A directory below a path too long to open: no lister can list it, whatever its privileges.
fs::path too_deep_below(const fs::path& base) {
    // 24 names of 200 bytes, each with its separator, add 4824 bytes to the path. That is beyond
    // Linux's limit of 4096 for a path, while each name stays under the 255 allowed for one
    // component.
    const std::string part(200, 'n');
    fs::create_directories(base);
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY);
    fs::path p = base;
    // Every level is made and opened relative to its parent's descriptor, because a full path
    // would run into the very limit this tree is meant to exceed.
    for (int i = 0; i < 24; ++i) {
        ::mkdirat(fd, part.c_str(), 0755);
        // The child must be opened before the parent's descriptor is closed, since openat starts
        // from the parent.
        const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
        p /= part;
    }
    const int file = ::openat(fd, "deep.py", O_CREAT | O_WRONLY, 0644);
    ::close(file);
    ::close(fd);
    return p;
}

TEST(SourceWalk, ListersSideBySideNameTheSingleListersUnlistableDirectory) {
    TempDir t;
    for (int d = 0; d < 30; ++d) write_text(t / fmt::format("d{:02}/a.py", d), "x");
    too_deep_below(t / "d05");
    // With two failing places, several listers may meet either one first. The reported directory
    // must still be the one that the single lister names.
    too_deep_below(t / "d25");
    auto single = walk_sources(t.path().string(), 1);
    ASSERT_FALSE(single);
    // The start stops after the letter d, so it fits d05 and d25 alike; which of them is named is
    // settled by comparing with the single lister's text below.
    EXPECT_TRUE(single.error().starts_with("讀取 " + (t / "d").string())) << single.error();
    EXPECT_TRUE(single.error().ends_with("失敗：File name too long")) << single.error();
    for (int round = 0; round < 5; ++round) {
        auto spread = walk_sources(t.path().string(), 8);
        ASSERT_FALSE(spread);
        EXPECT_EQ(spread.error(), single.error());
    }
}

TEST(SourceWalk, BrokenProfileFailsTheWalk) {
    TempDir t;
    write_text(t / "a.py", "x");
    // exclude has to be a list. The walk then fails instead of going on without the exclusions,
    // which could let unwanted files in.
    write_text(t / ".tessary.toml", "exclude = 3\n");
    EXPECT_FALSE(walk_sources(t.path().string()));
    // The fingerprint has no error to return: a broken profile reads the same as an absent one.
    EXPECT_EQ(js_ts_profile_fingerprint(t.path().string()), "<none>");
}

TEST(SourceWalk, Fingerprints) {
    // Filled by hand so that sizes and times are fixed; the times of freshly written files would
    // vary from run to run.
    SourceWalk walk;
    walk.python["a.py"] = {"a.py", 1, 0, 0, LanguageFace::Python, {}};
    walk.typescript["web/x.ts"] = {"web/x.ts", 1, 0, 0, LanguageFace::TypeScript, {}};
    struct Case {
        FaceSet faces;
        const char* expected;
    };
    // No faces at all and a face without files give the same value. The values are literals, so a
    // change in how records are hashed fails here instead of passing unnoticed.
    for (const auto& c : std::vector<Case>{
             {{}, "cbf29ce484222325"},
             {{LanguageFace::Rust}, "cbf29ce484222325"},
             {{LanguageFace::Python}, "932e269a29cf5983"},
             {{LanguageFace::TypeScript, LanguageFace::Python}, "6d9f8afb9b9fb384"},
         })
        EXPECT_EQ(walk.fingerprint_for_faces(c.faces), c.expected);
    EXPECT_EQ(walk.paths_for_faces({LanguageFace::Python, LanguageFace::TypeScript}),
              (std::set<std::string>{"a.py", "web/x.ts"}));
}

TEST(SourceWalk, ProfileFingerprint) {
    TempDir t;
    EXPECT_EQ(js_ts_profile_fingerprint(t.path().string()), "<none>");
    write_text(t / ".tessary.toml", "[[module]]\nprefix = \"src/\"\n");
    EXPECT_EQ(js_ts_profile_fingerprint(t.path().string()), "2a87974ef7245833");
    write_text(t / ".tessary.toml", "exclude = [\".venv/\"]\n");
    // Same value as for the [[module]] table: neither that table nor the exclusion of .venv/,
    // which the walk passes over anyway, changes the fingerprint.
    EXPECT_EQ(js_ts_profile_fingerprint(t.path().string()), "2a87974ef7245833");
    write_text(t / ".tessary.toml", "exclude = [\"gen/\"]\n");
    // gen/ is not skipped without a profile, so excluding it has to change the value.
    EXPECT_NE(js_ts_profile_fingerprint(t.path().string()), "2a87974ef7245833");
}

TEST(SourceWalk, DocSetDelta) {
    SourceWalk walk;
    for (const char* p : {"a.py", "b.py", "c.py", "d.py", "e.py"}) walk.python[p] = {p, 0, 0, 0, LanguageFace::Python, {}};
    walk.rust["x.rs"] = {"x.rs", 0, 0, 0, LanguageFace::Rust, {}};

    // Of the five Python files only a.py has a document, so four are missing, yet examples stops
    // at three. x.pyi is not in the walk and counts as extra.
    auto d = doc_set_delta({"a.py", "x.pyi"}, walk);
    EXPECT_EQ(d.examples, (std::vector<std::string>{"b.py", "c.py", "d.py"}));
    EXPECT_EQ(d.missing, 4u);
    EXPECT_EQ(d.extra, 1u);

    // Rust is not shown by the documents, so x.rs is not missing; a .rs document makes it governed.
    d = doc_set_delta({"a.py", "b.py", "c.py", "d.py", "e.py"}, walk);
    EXPECT_EQ(d.missing, 0u);
    EXPECT_EQ(d.extra, 0u);
    // y.rs acts twice: it brings Rust in, which makes x.rs missing, and it is itself extra because
    // the walk does not hold it.
    d = doc_set_delta({"a.py", "b.py", "c.py", "d.py", "e.py", "y.rs"}, walk);
    EXPECT_EQ(d.examples, (std::vector<std::string>{"x.rs"}));
    EXPECT_EQ(d.extra, 1u);
}

// Backslashes turn into slashes first, since ".\src\a.ts" has a leading "./" only after that. Then
// a single "./" is removed, so "././a.ts" keeps one, "./" becomes empty and a lone "." stays.
TEST(JsTsCorpus, NormalizeRel) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (const auto& c : std::vector<Case>{{".\\src\\a.ts", "src/a.ts"},
                                           {"./", ""},
                                           {".", "."},
                                           {"././a.ts", "./a.ts"},
                                           {"src/a.ts", "src/a.ts"},
                                           {"", ""}})
        EXPECT_EQ(js_ts_corpus::normalize_rel(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tessary::engine
