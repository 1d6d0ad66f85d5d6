#include "index/engine/engine_walk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "index/js_ts_corpus.h"
#include "support/slot_fixture.h"
#include "support/test_util.h"

namespace tessary::engine {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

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
    write_text(r / ".tessary.toml", "exclude = [\"gen/\"]\n");
    ASSERT_EQ(::symlink((r / "a.py").c_str(), (r / "link.py").c_str()), 0);
    ASSERT_EQ(::symlink((r / "web").c_str(), (r / "linkdir").c_str()), 0);

    auto walk = walk_sources(r.string());
    ASSERT_TRUE(walk) << walk.error();
    EXPECT_EQ(keys(walk->python), (std::set<std::string>{"Venv/ok.py", "a.py", "crates/x/target/e.py", "target/a.py"}));
    EXPECT_EQ(keys(walk->rust), (std::set<std::string>{"gen/c.rs", "lib.rs", "target-old/ok.rs"}));
    EXPECT_EQ(keys(walk->javascript), (std::set<std::string>{"web/app.mjs"}));
    EXPECT_EQ(keys(walk->typescript), (std::set<std::string>{"web/view.tsx"}));
    EXPECT_EQ(walk->python.at("a.py").size, 2u);
    EXPECT_EQ(walk->python.at("a.py").face, LanguageFace::Python);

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
    testing::set_mtime(t / "b.py", 1000, 7);
    testing::set_mtime(t / "c.ts", 900, 0);
    auto walk = walk_sources(t.path().string());
    ASSERT_TRUE(walk);
    EXPECT_EQ(walk->newest, (SourceTime{1000, 7}));
    EXPECT_EQ(walk->newest_by_face.at(LanguageFace::TypeScript), (SourceTime{900, 0}));
    EXPECT_EQ(walk->newest_for_faces({LanguageFace::TypeScript}), (SourceTime{900, 0}));
    EXPECT_EQ(walk->newest_for_faces({LanguageFace::Rust}), std::nullopt);
    EXPECT_EQ(walk->python.at("b.py").mtime_s, 1000u);
    EXPECT_EQ(walk->python.at("b.py").mtime_ns, 7u);

    auto all = std::move(*walk).records();
    EXPECT_EQ(all.size(), 3u);
    EXPECT_EQ(all.begin()->first, "a.py");
}

TEST(SourceWalk, UnlistableDirectoryFailsTheWalk) {
    TempDir t;
    write_text(t / "ok.py", "x");
    fs::create_directories(t / "locked");
    ::chmod((t / "locked").c_str(), 0);
    if (::access((t / "locked").c_str(), R_OK) == 0) {
        ::chmod((t / "locked").c_str(), 0755);
        GTEST_SKIP() << "running with privileges that read any directory";
    }
    auto walk = walk_sources(t.path().string());
    ::chmod((t / "locked").c_str(), 0755);
    ASSERT_FALSE(walk);
    EXPECT_EQ(walk.error(), "讀取 " + (t / "locked").string() + " 失敗：Permission denied");
}

TEST(SourceWalk, BrokenProfileFailsTheWalk) {
    TempDir t;
    write_text(t / "a.py", "x");
    write_text(t / ".tessary.toml", "exclude = 3\n");
    EXPECT_FALSE(walk_sources(t.path().string()));
    EXPECT_EQ(js_ts_profile_fingerprint(t.path().string()), "<none>");
}

TEST(SourceWalk, Fingerprints) {
    SourceWalk walk;
    walk.python["a.py"] = {"a.py", 1, 0, 0, LanguageFace::Python, {}};
    walk.typescript["web/x.ts"] = {"web/x.ts", 1, 0, 0, LanguageFace::TypeScript, {}};
    struct Case {
        FaceSet faces;
        const char* expected;
    };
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
    EXPECT_EQ(js_ts_profile_fingerprint(t.path().string()), "2a87974ef7245833");
    write_text(t / ".tessary.toml", "exclude = [\"gen/\"]\n");
    EXPECT_NE(js_ts_profile_fingerprint(t.path().string()), "2a87974ef7245833");
}

TEST(SourceWalk, DocSetDelta) {
    SourceWalk walk;
    for (const char* p : {"a.py", "b.py", "c.py", "d.py", "e.py"}) walk.python[p] = {p, 0, 0, 0, LanguageFace::Python, {}};
    walk.rust["x.rs"] = {"x.rs", 0, 0, 0, LanguageFace::Rust, {}};

    auto d = doc_set_delta({"a.py", "x.pyi"}, walk);
    EXPECT_EQ(d.examples, (std::vector<std::string>{"b.py", "c.py", "d.py"}));
    EXPECT_EQ(d.missing, 4u);
    EXPECT_EQ(d.extra, 1u);

    // Rust is not shown by the documents, so x.rs is not missing; a .rs document makes it governed.
    d = doc_set_delta({"a.py", "b.py", "c.py", "d.py", "e.py"}, walk);
    EXPECT_EQ(d.missing, 0u);
    EXPECT_EQ(d.extra, 0u);
    d = doc_set_delta({"a.py", "b.py", "c.py", "d.py", "e.py", "y.rs"}, walk);
    EXPECT_EQ(d.examples, (std::vector<std::string>{"x.rs"}));
    EXPECT_EQ(d.extra, 1u);
}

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
