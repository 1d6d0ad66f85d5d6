// Transitions between two snapshot files: loading, the edge difference, the summary warnings, the
// EP claims and the transition document.

#include <gtest/gtest.h>

#include "core/common_json.h"
#include "snapshot/transition.h"
#include "support/test_util.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using common::Json;
using transition::LoadedSnapshot;
using transition::ModuleEdge;
using testing::TempDir;
using testing::write_text;

// The default file list is not empty, because an empty one marks a side as degenerate; a test that
// wants that warning passes `{}` for the files explicitly.
LoadedSnapshot snap(std::set<ModuleEdge> edges, std::set<std::string> files = {"x.py"}, Json meta = Json::object()) {
    LoadedSnapshot s;
    s.module_edges = std::move(edges);
    s.files = std::move(files);
    s.meta = std::move(meta);
    return s;
}

TEST(TransitionDiff, AddedRemovedReversed) {
    struct Case {
        std::string what;
        std::set<ModuleEdge> before, after;
        std::string expect;  // added | removed | reversed | changed
    };
    // Flattens a difference into four sections, added, removed, reversed and changed modules, each
    // closed by "| " except the last. Every item carries a trailing space, so an empty difference
    // reads "| | | ". Items keep the order in which the difference holds them, so the expected
    // strings check that order too.
    auto show = [](const transition::EdgeDiff& d) {
        std::string s;
        for (const auto& [a, b, k] : d.added) s += a + ">" + b + ":" + k + " ";
        s += "| ";
        for (const auto& [a, b, k] : d.removed) s += a + ">" + b + ":" + k + " ";
        s += "| ";
        for (const auto& [a, b] : d.reversed) s += a + ">" + b + " ";
        s += "| ";
        for (const auto& m : d.changed_modules) s += m + " ";
        return s;
    };
    // A reversal is named in its new direction: a>b before and b>a after gives b>a, whatever the
    // kinds. The two edges still count as added and removed as well. A changed kind on the same
    // ordered pair is one addition and one removal without a reversal, and several kinds between
    // the same two modules give a single reversed pair.
    const std::vector<Case> cases{
        {"reversal", {{"a", "b", "CALLS"}}, {{"b", "a", "CALLS"}}, "b>a:CALLS | a>b:CALLS | b>a | a b "},
        {"kind change is no reversal", {{"a", "b", "CALLS"}}, {{"a", "b", "INHERITS"}}, "a>b:INHERITS | a>b:CALLS | | a b "},
        {"reversal ignores kinds", {{"a", "b", "CALLS"}}, {{"b", "a", "INHERITS"}}, "b>a:INHERITS | a>b:CALLS | b>a | a b "},
        {"one pair counted once",
         {{"a", "b", "CALLS"}, {"a", "b", "INHERITS"}},
         {{"b", "a", "CALLS"}, {"b", "a", "IMPORTS_FROM"}},
         "b>a:CALLS b>a:IMPORTS_FROM | a>b:CALLS a>b:INHERITS | b>a | a b "},
        {"identical", {{"a", "b", "CALLS"}}, {{"a", "b", "CALLS"}}, "| | | "},
        {"unrelated", {{"a", "b", "CALLS"}}, {{"c", "d", "CALLS"}}, "c>d:CALLS | a>b:CALLS | | a b c d "},
    };
    for (const auto& c : cases) EXPECT_EQ(show(transition::diff_edges(c.before, c.after)), c.expect) << c.what;
}

TEST(TransitionLoad, FormsAndFailures) {
    TempDir dir;
    const fs::path f = dir / "s.json";
    // The 3 among the files is skipped rather than refused, while the repeated edge collapses into
    // one because edges are held as a set.
    write_text(f, R"({"_meta": {"commit": "abc", "repo": "r"}, "files": ["b.py", 3, "a.py"],
                      "module_edges": [["a", "b", "CALLS"], ["a", "b", "CALLS"]]})");
    auto ok = transition::load_snapshot(f);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->files, (std::set<std::string>{"a.py", "b.py"}));
    EXPECT_EQ(ok->module_edges.size(), 1u);
    EXPECT_EQ(ok->meta["commit"], "abc");

    // A snapshot without `files` and with a `_meta` that is no object still loads. Both come back
    // empty, so later code can look keys up in `meta` without checking its type.
    write_text(f, R"({"_meta": 5, "module_edges": []})");
    auto old = transition::load_snapshot(f);
    ASSERT_TRUE(old);
    EXPECT_TRUE(old->meta.is_object() && old->meta.empty());
    EXPECT_TRUE(old->files.empty());

    const std::string p = f.string();
    struct Case {
        std::string text;
        std::string error_prefix;
    };
    // Text that does not parse, a missing `module_edges` and a top level that is no object share
    // one message; only the parse failure goes on with a detail in brackets, hence the open
    // bracket that ends its prefix. An edge that is too short or has a number for a module fails
    // the whole load instead of being dropped.
    for (const auto& c : std::vector<Case>{
             {"{", "非 S2 snapshot 格式（缺 _meta/module_edges）: " + p + "（"},
             {R"({"_meta": {}})", "非 S2 snapshot 格式（缺 _meta/module_edges）: " + p},
             {"[1]", "非 S2 snapshot 格式（缺 _meta/module_edges）: " + p},
             {R"({"_meta": {}, "module_edges": [["a", "b"]]})", "module_edges 元素非 [src, dst, kind] 三元組: " + p},
             {R"({"_meta": {}, "module_edges": [["a", 1, "CALLS"]]})", "module_edges 元素非 [src, dst, kind] 三元組: " + p},
         }) {
        write_text(f, c.text);
        auto r = transition::load_snapshot(f);
        ASSERT_FALSE(r) << c.text;
        EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << r.error();
    }
    // A file that cannot be read has a message of its own that starts with the path, so it is not
    // mistaken for a file in the wrong format.
    auto missing = transition::load_snapshot(dir / "none.json");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with((dir / "none.json").string() + " 讀取失敗："));
}

TEST(TransitionRender, WarningsAndChangedModules) {
    profile::Profile prof;
    prof.modules = {{"src/app/", 1}};
    const Json cur = {{"commit", "c2"}, {"repo", "after-repo"}, {"files_face", "all-kinds"},
                      {"qgx_last_updated", "2026-01-02T00:00:00"}, {"qgx_raw_edges", 95}};
    const Json old_form = {{"commit", "c1"}, {"repo", "before-repo"}};

    // The older structural-only form against a current one.
    auto before = snap({{"src/app/a", "src/app/b", "CALLS"}}, {}, old_form);
    // The edge is the same on both sides, so whatever appears in `changed_modules` comes from the
    // files alone: src/app/engine/x.py maps to src/app/engine under the src/app/ rule. The files
    // are given out of order to show that the document lists them sorted.
    auto after = snap({{"src/app/a", "src/app/b", "CALLS"}}, {"src/app/engine/x.py", "src/app/a/m.py"}, cur);
    auto sum = transition::summarize(before, after);
    auto doc = transition::render_json_value(before, after, sum, std::nullopt, &prof);
    EXPECT_EQ(doc["_meta"]["before"], "c1");
    EXPECT_EQ(doc["_meta"]["after"], "c2");
    // The two sides name different repositories, which shows that the later snapshot's name is
    // taken.
    EXPECT_EQ(doc["_meta"]["repo"], "after-repo");
    EXPECT_EQ(doc["new_files"], Json::array({"src/app/a/m.py", "src/app/engine/x.py"}));
    EXPECT_EQ(doc["changed_modules"], Json::array({"src/app/a", "src/app/engine"}));
    EXPECT_EQ(doc["degenerate_warning"], "before 側 snapshot files 空（退化）——gone-files 清單不可信");
    // Only one side has `files_face`, and that is enough for the warning: a missing value counts
    // as an older form, not as equal.
    EXPECT_EQ(doc["files_face_warning"],
              "files 面跨版本不可比（一方缺 files_face＝舊 structural-only 面）——files diff 不可信；module_edges 仍可比（kind 集不變）");
    // The older side has no `qgx_last_updated`, so there are no two times to compare and nothing
    // is said about generations. `ep_claims` is absent because the claims were passed as nullopt.
    EXPECT_FALSE(doc.contains("generation_warning"));
    EXPECT_FALSE(doc.contains("ep_claims"));
    // The expected order is not alphabetical, so this pins the order in which the document is
    // written. Lists such as `gone_files` are there even when empty, while a warning's key appears
    // only when there is something to warn about.
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"_meta", "added", "removed", "reversed", "changed_modules", "new_files",
                                              "gone_files", "degenerate_warning", "files_face_warning"}));

    // Two generations of the graph, with and without both raw counts.
    Json earlier = cur;
    earlier["qgx_last_updated"] = "2026-01-01T00:00:00";
    earlier["qgx_raw_edges"] = 120;
    // Equal, non-empty file lists and the same `files_face` on both sides leave the generation as
    // the only thing that can raise a warning.
    auto b2 = snap({}, {"x.py"}, earlier), a2 = snap({}, {"x.py"}, cur);
    auto g = transition::render_json_value(b2, a2, transition::summarize(b2, a2), std::nullopt, nullptr);
    EXPECT_EQ(g["generation_warning"],
              "before/after 跨 graph 世代（before 2026-01-01T00:00:00／after 2026-01-02T00:00:00；raw edges 120→95）——graph.db "
              "曾在兩次 snapshot 之間重建，檔案集收縮可能是重建造成而非真實刪檔（phantom 刪檔風險）；delta 僅供參考，建議重建後雙端重 "
              "snapshot。不擋執行。");
    EXPECT_FALSE(g.contains("files_face_warning"));
    EXPECT_FALSE(g.contains("degenerate_warning"));
    // With the raw count gone from one side, the whole "raw edges" part drops out and the times
    // are followed directly by the closing bracket; the warning itself stays.
    b2.meta.erase("qgx_raw_edges");
    auto g2 = transition::render_json_value(b2, a2, transition::summarize(b2, a2), std::nullopt, nullptr);
    EXPECT_TRUE(g2["generation_warning"].get<std::string>().starts_with(
        "before/after 跨 graph 世代（before 2026-01-01T00:00:00／after 2026-01-02T00:00:00）——"));

    // Here both sides have a value and the values differ, which gives another text than a value
    // missing on one side.
    b2.meta["files_face"] = "structural";
    auto f = transition::render_json_value(b2, a2, transition::summarize(b2, a2), std::nullopt, nullptr);
    EXPECT_EQ(f["files_face_warning"],
              "files 面不同（before=structural／after=all-kinds）——files diff 跨面不可比；module_edges 仍可比（kind 集不變）");

    // Two empty sides get a message of their own, since an empty difference between them must not
    // be read as "nothing changed".
    auto e1 = snap({}, {}), e2 = snap({}, {});
    EXPECT_EQ(transition::summarize(e1, e2).degenerate_warning,
              "兩側 snapshot files 皆空（退化快照）——diff 無意義，勿下「無結構變化」結論");
    EXPECT_EQ(transition::degenerate_pair(snap({}), e2), "after 側 snapshot files 空（退化）——added-files 清單不可信");
}

TEST(TransitionClaims, ProfilePatternPathTokensAndComparison) {
    TempDir dir;
    fs::create_directories(dir / "src/app/engine");
    profile::Profile prof;
    prof.modules = {{"src/app/", 1}};
    const fs::path ep = dir / "ep.md";
    // Each mention tests one route. src/app/engine/build.py and src/app/cli carry the prefix, and
    // cli is claimed although no such folder exists, so the pattern works on the text alone.
    // engine/run.py counts because src/app/engine is on disk. run.py has no folder, and ghost/ is
    // found under no module root.
    write_text(ep, "Touches src/app/engine/build.py and engine/run.py, also run.py and ghost/x.py and src/app/cli.\n");
    auto claims = transition::extract_ep_claims(ep, &prof, dir.path());
    ASSERT_TRUE(claims) << claims.error();
    EXPECT_EQ(*claims, (std::set<std::string>{"src/app/cli", "src/app/engine"}));

    // Without a profile there are no module rules to match, which gives a successful, empty answer
    // and not an error.
    auto no_profile = transition::extract_ep_claims(ep, nullptr, dir.path());
    ASSERT_TRUE(no_profile);
    EXPECT_TRUE(no_profile->empty());

    auto is_dir = transition::extract_ep_claims(dir / "src", &prof, dir.path());
    ASSERT_FALSE(is_dir);
    EXPECT_EQ(is_dir.error(), "EP 檔不存在或非檔案：" + (dir / "src").string() + "（SM-12——NONE 是檔在但無 mention）");

    // The lost edge changes both of its ends, engine and db. Against claims on engine and cli,
    // that puts one module in each group: engine claimed and changed, db only changed, cli only
    // claimed.
    auto before = snap({{"src/app/engine", "src/app/db", "CALLS"}}), after = snap({});
    auto doc = transition::render_json_value(before, after, transition::summarize(before, after),
                                             std::set<std::string>{"src/app/engine", "src/app/cli"}, &prof);
    // Comparing the dumped text rather than the values pins the order of the keys as well.
    EXPECT_EQ(doc["ep_claims"].dump(),
              R"({"claims":["src/app/cli","src/app/engine"],"claims_none":false,"claimed_and_changed":["src/app/engine"],)"
              R"("changed_not_claimed":["src/app/db"],"claimed_not_changed":["src/app/cli"]})");
    // An empty set is not the same as nullopt: the section is written, `claims_none` is true and
    // every changed module is listed as unclaimed.
    auto none = transition::render_json_value(before, after, transition::summarize(before, after), std::set<std::string>{}, &prof);
    EXPECT_EQ(none["ep_claims"]["claims_none"], true);
    EXPECT_EQ(none["ep_claims"]["changed_not_claimed"], Json::array({"src/app/db", "src/app/engine"}));
}

// Mentions of paths below a module root claim their module even where the profile's claims
// pattern cannot see them (the prefix left out).
TEST(TransitionClaims, PathMentionsClaimTheirModule) {
    TempDir dir;
    for (const char* d : {"src/app/engine", "src/app/db", "lib/core"}) fs::create_directories(dir / d);
    profile::Profile prof;
    prof.modules = {{"src/app/", 1}, {"lib/", 1}};
    // The last two rows must claim nothing. In the row with the non-ASCII name the literal is
    // split after \xb6 because a hex escape takes in every hex digit that follows, and the "b" of
    // "bius" is one.
    const struct {
        std::string text;
        std::set<std::string> claims;
    } cases[] = {
        {"Rewrites engine/run.py.\n", {"src/app/engine"}},
        {"In backticks: `engine/run.py`, then db/schema.sql.\n", {"src/app/db", "src/app/engine"}},
        {"The rule that holds the directory decides: core/io.rs\n", {"lib/core"}},
        {"A whole path with its prefix: lib/core/io.rs\n", {"lib/core"}},
        {"Non-ASCII names are words too: engine/m\xc3\xb6" "bius.py\n", {"src/app/engine"}},
        {"No directory part: run.py\n", {}},
        {"A directory nowhere under a module root: ghost/x.py\n", {}},
    };
    for (const auto& c : cases) {
        const fs::path ep = dir / "ep.md";
        write_text(ep, c.text);
        auto claims = transition::extract_ep_claims(ep, &prof, dir.path());
        ASSERT_TRUE(claims) << claims.error();
        EXPECT_EQ(*claims, c.claims) << c.text;
        // The path lookup alone must give the same set as the full extraction, so these claims do
        // not depend on the profile's pattern.
        EXPECT_EQ(transition::path_token_claims(c.text, prof, dir.path()), c.claims) << c.text;
    }
}

// Rules past what the pattern engine compiles are refused, not read as "fewer claims".
TEST(TransitionClaims, APatternThatDoesNotCompileIsAnError) {
    TempDir dir;
    profile::Profile prof;
    prof.modules = {{"alpha/", 1}, {"beta/", 1}};
    // A fixed non-zero start makes the generated prefixes the same on every run; a xorshift that
    // starts from zero would yield nothing but zeros.
    std::uint64_t x = 88172645463325252ULL;
    while (prof.modules.size() < 30'000) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The product wraps modulo 2^64, which is well defined for unsigned integers; it only
        // serves to make the prefix longer.
        prof.modules.push_back({std::to_string(x) + std::to_string(x * 31) + "/", 1});
    }
    const fs::path ep = dir / "ep.md";
    write_text(ep, "Touches alpha/core and beta/engine.\n");
    auto claims = transition::extract_ep_claims(ep, &prof, dir.path());
    ASSERT_FALSE(claims) << claims->size() << " claims";
    // The count covers all the rules, the two named ones and the 29,998 generated ones.
    EXPECT_TRUE(claims.error().starts_with("claims pattern 無法編譯（30000 條 [[module]] 規則）：")) << claims.error();
    EXPECT_TRUE(claims.error().ends_with("——縮減 .tessary.toml 的 [[module]] 後重跑")) << claims.error();

    // Keeps just alpha/ and beta/. The same file now gives its claims, which shows that the number
    // of rules caused the refusal and not the text. Neither folder exists on disk, so both claims
    // come from the pattern.
    prof.modules.resize(2);
    auto two = transition::extract_ep_claims(ep, &prof, dir.path());
    ASSERT_TRUE(two) << two.error();
    EXPECT_EQ(*two, (std::set<std::string>{"alpha/core", "beta/engine"}));
}

}  // namespace
}  // namespace tessary
