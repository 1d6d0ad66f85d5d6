/*
 * Checks how a `.tessary.toml` file becomes a `Profile`, and how the helper functions answer from
 * that profile or from a null pointer. Tests that need a file write it into a temporary directory
 * and load it from there, so paths in error messages are real ones. A load has two layers: the
 * outer result carries either an error text or success, and on success an inner optional tells
 * whether a file was found. The later tests pass the loaded profile by pointer to the exclusion,
 * module and claim-pattern helpers, and the last one checks the Python-style value text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <re2/re2.h>
#include <toml++/toml.h>

#include "core/profile.h"
#include "support/test_util.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using profile::Profile;

// Holds one temporary directory and the full path of the profile file inside it. `p` is
// initialised from `dir`, so `dir` has to stay declared first. The expected error messages are
// built from `p`.
struct ProfileDir {
    testing::TempDir dir;
    std::string p = (dir.path() / ".tessary.toml").string();

    // Writes the text first and then loads by directory, not by file path, because `load_profile`
    // finds `.tessary.toml` itself. The result comes back unchecked, so callers can test failures
    // as well as successes.
    auto load(const std::string& toml) {
        testing::write_text(dir.path() / ".tessary.toml", toml);
        return profile::load_profile(dir.path());
    }
};

// For tests that need a good profile: a failed load or an absent one is recorded as a test
// failure, and a default `Profile` is returned so the caller can go on. EXPECT is used because
// gtest's ASSERT macros work only in functions returning void. The profile is returned by value,
// since `d` ends with the call.
Profile loaded(const std::string& toml) {
    ProfileDir d;
    auto r = d.load(toml);
    // `error()` is read only when the load failed, because a successful result has no error to
    // show.
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    EXPECT_TRUE(r && r->has_value());
    return r && *r ? **r : Profile{};
}

TEST(Profile, SchemaMessageText) {
    // Pins the whole wording once. The table in the next test builds most of its schema messages
    // with `schema_msg` itself, so a wording change there would pass unnoticed without this check.
    EXPECT_EQ(profile::schema_msg("/r/.tessary.toml", "'pyi'"),
              "/r/.tessary.toml schema 不合（缺 'pyi'）——[[module]] 需 prefix（depth 可選）、[[scan_root]] 需 "
              "path＋pyi、[[hazard_registry]] 需 package_prefix＋suffix＋register_fn＋registry（evidence 可選）");
}

TEST(Profile, EveryValidationMessage) {
    struct Case {
        std::string toml;
        std::string message;  // "{P}" stands for the file's full path; "{S}x" for the schema message with detail x
    };
    const std::string unknown_tail = "——拼錯 section 名會靜默退化 generic fallback（合法鍵：module／exclude／scan_root）";
    // A registry entry with everything but its `registry` key. Cases append that line, and
    // optionally `evidence`, so that just the value under test differs.
    const std::string hazard = "[[hazard_registry]]\npackage_prefix = \"pkg/\"\nsuffix = \"_x\"\nregister_fn = \"reg\"\n";
    // Messages must match exactly, details included. Unknown keys come out sorted: `tool` precedes
    // `modules` in the text but follows it in the message. A missing key is shown by its quoted
    // name, as in `'pyi'`, while a value of the wrong type is shown as the value, as in `3` for
    // `evidence = 3`. `depth` takes integers from 1 up, so 3.0 and true are refused too. Where
    // `exclude` is combined with tables it is written first, because in TOML a key after a table
    // header belongs to that table.
    const std::vector<Case> cases = {
        {"[[modules]]\nprefix = \"a/\"\n", "{P} 含未知鍵 ['modules']" + unknown_tail},
        {"tool = 1\nmodules = 2\n[[module]]\nprefix = \"a/\"\n", "{P} 含未知鍵 ['modules', 'tool']" + unknown_tail},
        {"[[module]]\nprefix = \"src\"\n", "{P} [[module]] prefix='src' 須以 / 結尾（目錄粒度）"},
        {"[[module]]\nprefix = \"\"\n", "{P} [[module]] prefix='' 須以 / 結尾（目錄粒度）"},
        {"[[module]]\nprefix = \"src/\"\ndepth = 0\n", "{P} [[module]] depth=0 須為 >= 1 的整數"},
        {"[[module]]\nprefix = \"src/\"\ndepth = -3\n", "{P} [[module]] depth=-3 須為 >= 1 的整數"},
        {"[[module]]\nprefix = \"src/\"\ndepth = \"2\"\n", "{P} [[module]] depth='2' 須為 >= 1 的整數"},
        {"[[module]]\nprefix = \"src/\"\ndepth = 1.5\n", "{P} [[module]] depth=1.5 須為 >= 1 的整數"},
        {"[[module]]\nprefix = \"src/\"\ndepth = 3.0\n", "{P} [[module]] depth=3.0 須為 >= 1 的整數"},
        {"[[module]]\nprefix = \"src/\"\ndepth = true\n", "{P} [[module]] depth=True 須為 >= 1 的整數"},
        {"[[module]]\ndepth = 0\n", "{P} schema 不合（缺 'prefix'）——[[module]] 需 prefix（depth 可選）、[[scan_root]] 需 "
                                    "path＋pyi、[[hazard_registry]] 需 package_prefix＋suffix＋register_fn＋registry（evidence "
                                    "可選）"},
        {"module = \"src/\"\n", "{P} schema 不合（[[]] 需陣列）：module"},
        {"scan_root = 5\n", "{P} schema 不合（[[]] 需陣列）：scan_root"},
        {"module = [1]\n", "{P} schema 不合（缺 'module'）——[[module]] 項需為表"},
        {"hazard_registry = [\"x\"]\n", "{P} schema 不合（缺 'hazard_registry'）——[[hazard_registry]] 項需為表"},
        {"exclude = \"build/\"\n", "{P} exclude 需陣列"},
        {"exclude = [\"a/\", 3]\n", "{P} exclude 項需字串：3"},
        {"exclude = [\"a/\", [\"b/\"]]\n", "{P} exclude 項需字串：['b/']"},
        {"exclude = [\"build\"]\n", "{P} exclude='build' 須以 / 結尾（目錄粒度）"},
        {hazard + "registry = \"R\"\nevidence = 3\n", "{S}3"},
        {hazard + "registry = 7\n", "{S}7"},
        {"[[hazard_registry]]\npackage_prefix = \"pkg/\"\nsuffix = \"_x\"\nregistry = \"R\"\n",
         "{S}'register_fn'"},
        {"[[hazard_registry]]\npackage_prefix = \"pkg\"\nsuffix = \"_x\"\nregister_fn = \"reg\"\nregistry = \"R\"\n",
         "{P} [[hazard_registry]] package_prefix='pkg' 須以 / 結尾（目錄粒度）"},
        {"[[scan_root]]\npath = \"crates/**/*.rs\"\n", "{S}'pyi'"},
        {"[[scan_root]]\npath = 5\npyi = \"x\"\n", "{S}5"},
        // Extraction of every section comes before the checks, and the checks run module, exclude, hazard.
        {"[[module]]\nprefix = \"src\"\n[[scan_root]]\npath = \"p\"\n", "{S}'pyi'"},
        {"exclude = [\"build\"]\n[[module]]\nprefix = \"src\"\n", "{P} [[module]] prefix='src' 須以 / 結尾（目錄粒度）"},
        {"exclude = [\"build\"]\n" + hazard + "registry = \"R\"\n[[hazard_registry]]\npackage_prefix = \"p\"\n"
                                              "suffix = \"s\"\nregister_fn = \"r\"\nregistry = \"R\"\n",
         "{P} exclude='build' 須以 / 結尾（目錄粒度）"},
        // Unknown keys are reported before any section is looked at.
        {"module = 3\nextra = 1\n", "{P} 含未知鍵 ['extra']" + unknown_tail},
    };
    for (const auto& c : cases) {
        ProfileDir d;
        auto r = d.load(c.toml);
        // Stops the whole test if a bad text loads, since `error()` below would have nothing valid
        // to return. A wrong message is only recorded, and the remaining cases still run.
        ASSERT_FALSE(r.has_value()) << c.toml;
        // `{S}` is three characters long, so `{S}3` leaves the detail `3`, which goes to
        // `schema_msg` with this case's path. Expansion has to wait until here because every case
        // gets its own directory.
        std::string want = c.message.starts_with("{S}") ? profile::schema_msg(d.p, c.message.substr(3)) : c.message;
        // Replaces one `{P}` only, so a message in the table may contain it at most once.
        if (auto at = want.find("{P}"); at != std::string::npos) want.replace(at, 3, d.p);
        EXPECT_EQ(r.error(), want) << c.toml;
    }
}

TEST(Profile, UnreadableOrMalformedFilesGiveMessages) {
    {
        ProfileDir d;
        auto r = d.load("module = [\n[[module]\nprefix = ");
        ASSERT_FALSE(r.has_value());
        // The parser's own explanation follows this prefix and is not pinned. The size check after
        // it only requires that some explanation is there.
        EXPECT_TRUE(r.error().starts_with(d.p + " TOML 解析失敗：")) << r.error();
        EXPECT_GT(r.error().size(), (d.p + " TOML 解析失敗：").size());
    }
    {
        ProfileDir d;
        // The byte 0xFF cannot occur in valid UTF-8. Such a file is reported as a read failure,
        // not as a TOML parse failure.
        auto r = d.load("exclude = [\"a\xff/\"]\n");
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().starts_with(d.p + " 讀取失敗：")) << r.error();
    }
    {
        ProfileDir d;
        // A directory takes the place of the file, so `load_profile` is called directly; `load`
        // would try to write a file at that path. The message ends with the system's text for the
        // error.
        fs::create_directory(d.dir.path() / ".tessary.toml");
        auto r = profile::load_profile(d.dir.path());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), d.p + " 讀取失敗：Is a directory");
    }
}

TEST(Profile, NoFileMeansNoProfile) {
    testing::TempDir dir;
    auto r = profile::load_profile(dir.path());
    // A missing file is a success with an empty inner optional, not an error. Callers have to
    // check both layers before using a profile.
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
    // A dangling symbolic link cannot be examined either.
    fs::create_symlink(dir.path() / "gone.toml", dir.path() / ".tessary.toml");
    auto dangling = profile::load_profile(dir.path());
    ASSERT_TRUE(dangling.has_value());
    EXPECT_FALSE(dangling->has_value());

    // With no profile, `.venv/` is still excluded. It must match from the start of the path and
    // with its slash, so neither `src/.venv/` nor `.venvx/` counts.
    EXPECT_TRUE(profile::is_excluded(".venv/lib/x.py", nullptr));
    EXPECT_FALSE(profile::is_excluded("src/.venv/x.py", nullptr));
    EXPECT_FALSE(profile::is_excluded(".venvx/x.py", nullptr));
    // Each pair is an exclude entry and a label for its source: built in, or taken from the
    // profile.
    EXPECT_EQ(profile::effective_excludes(nullptr),
              (std::vector<std::pair<std::string, std::string>>{{".venv/", "內建"}}));
    // Without module rules the module is the first path component, or the file name itself for a
    // file at the top.
    EXPECT_EQ(profile::module_of("docs/intro.md", nullptr), "docs");
    EXPECT_EQ(profile::module_of("README.md", nullptr), "README.md");
    // With no module rules the pattern must still compile, yet match nothing, so callers can use
    // it without a special case.
    RE2 re(profile::claims_regex(nullptr), RE2::Quiet);
    ASSERT_TRUE(re.ok());
    for (const auto* text : {"", "crates/engine", "x"}) EXPECT_FALSE(RE2::PartialMatch(text, re)) << text;
}

TEST(Profile, FullProfileIsRead) {
    // The unlisted key `ignored` inside a `[[module]]` table is accepted, whereas an unlisted key
    // at the top level makes the load fail.
    Profile p = loaded(R"(
[[module]]
prefix = "crates/"
[[module]]
prefix = "lib/pkg/"
depth = 2
ignored = "x"

[[scan_root]]
path = "crates/**/*.rs"
pyi = "python/**/*.pyi"

[[hazard_registry]]
package_prefix = "app/"
suffix = "_handler"
register_fn = "register"
registry = "HANDLERS"

[[hazard_registry]]
package_prefix = "plug/"
suffix = "_plugin"
register_fn = "add"
registry = "PLUGINS"
evidence = "docs/plugins.md"
)");
    ASSERT_EQ(p.modules.size(), 2u);
    EXPECT_EQ(p.modules[0].prefix, "crates/");
    // The first module gives no `depth`, so it gets 1.
    EXPECT_EQ(p.modules[0].depth, 1);
    EXPECT_EQ(p.modules[1].prefix, "lib/pkg/");
    EXPECT_EQ(p.modules[1].depth, 2);
    // The text has no `exclude` key, so the default list is filled in.
    EXPECT_EQ(p.exclude, (std::vector<std::string>{".venv/"}));
    ASSERT_EQ(p.scan_roots.size(), 1u);
    EXPECT_EQ(p.scan_roots[0].path, "crates/**/*.rs");
    EXPECT_EQ(p.scan_roots[0].pyi, "python/**/*.pyi");
    ASSERT_EQ(p.hazard_registries.size(), 2u);
    EXPECT_EQ(p.hazard_registries[0].package_prefix, "app/");
    EXPECT_EQ(p.hazard_registries[0].suffix, "_handler");
    EXPECT_EQ(p.hazard_registries[0].register_fn, "register");
    EXPECT_EQ(p.hazard_registries[0].registry, "HANDLERS");
    EXPECT_EQ(p.hazard_registries[0].evidence, "");
    EXPECT_EQ(p.hazard_registries[1].evidence, "docs/plugins.md");

    EXPECT_TRUE(loaded("").modules.empty());
}

TEST(Profile, ExcludesReplaceTheDefaultButVenvStaysExcluded) {
    Profile p = loaded("exclude = [\"build/\"]\n");
    // A given list replaces the default one instead of adding to it. The `.venv/` exclusion below
    // therefore comes from `is_excluded`, not from this field.
    EXPECT_EQ(p.exclude, (std::vector<std::string>{"build/"}));
    EXPECT_TRUE(profile::is_excluded(".venv/x.py", &p));
    EXPECT_TRUE(profile::is_excluded("build/gen.py", &p));
    // Matching is case-sensitive and anchored at the start of the path, so `build/` covers neither
    // `Build/` nor `src/build/`.
    EXPECT_FALSE(profile::is_excluded("Build/gen.py", &p));
    EXPECT_FALSE(profile::is_excluded("src/build/gen.py", &p));
    EXPECT_EQ(profile::effective_excludes(&p),
              (std::vector<std::pair<std::string, std::string>>{{".venv/", "內建"}, {"build/", "profile"}}));

    // Repeated entries are kept once in the effective list. `.venv/` stays under its built-in
    // label although the profile names it too, and `out/` appears a single time.
    Profile dup = loaded("exclude = [\".venv/\", \"out/\", \"out/\"]\n");
    EXPECT_EQ(profile::effective_excludes(&dup),
              (std::vector<std::pair<std::string, std::string>>{{".venv/", "內建"}, {"out/", "profile"}}));

    // An empty list is accepted and removes the default from the field, but `.venv/` stays
    // excluded.
    Profile none = loaded("exclude = []\n");
    EXPECT_TRUE(none.exclude.empty());
    EXPECT_TRUE(profile::is_excluded(".venv/x.py", &none));
}

TEST(Profile, ModuleOf) {
    Profile depth1 = loaded("[[module]]\nprefix = \"crates/\"\n");
    Profile depth2 = loaded("[[module]]\nprefix = \"crates/\"\ndepth = 2\n");
    // Both prefixes fit `src/pkg/mod/x.py`. The rule written first applies, giving `src/pkg`;
    // choosing the longer prefix would give `src/pkg/mod`.
    Profile first_wins = loaded("[[module]]\nprefix = \"src/\"\n[[module]]\nprefix = \"src/pkg/\"\n");
    Profile slashes = loaded("[[module]]\nprefix = \"lib//\"\n");
    struct Case {
        const Profile* profile;
        std::string path;
        std::string module;
    };
    // The cases hold pointers to the profiles above, which must outlive the table. At depth 1,
    // `crates/engine/src/lib.rs` keeps one component after the prefix and gives `crates/engine`;
    // at depth 2 it gives `crates/engine/src`. When the kept components would reach the file name,
    // as with `crates/engine/lib.rs` at depth 2, the result falls back to `crates`. A path outside
    // every rule, such as `cratesx/a/b.rs`, gives its first component. The doubled slash of
    // `lib//` is reduced to one in the result.
    const std::vector<Case> cases = {
        {&depth1, "crates/engine/src/lib.rs", "crates/engine"},
        {&depth1, "crates/build.toml", "crates"},
        {&depth1, "crates/", "crates"},
        {&depth1, "crates/engine/", "crates/engine"},
        {&depth1, "docs/intro.md", "docs"},
        {&depth1, "README.md", "README.md"},
        {&depth1, "cratesx/a/b.rs", "cratesx"},
        {&depth2, "crates/engine/src/lib.rs", "crates/engine/src"},
        {&depth2, "crates/engine/lib.rs", "crates"},
        {&depth2, "crates/engine", "crates/engine"},
        {&depth2, "crates/engine/", "crates/engine/"},
        {&first_wins, "src/pkg/mod/x.py", "src/pkg"},
        {&slashes, "lib//a/b.py", "lib/a"},
    };
    for (const auto& c : cases) EXPECT_EQ(profile::module_of(c.path, c.profile), c.module) << c.path;
}

TEST(Profile, ClaimsRegex) {
    // The third prefix is made of pattern characters. Its unclosed parenthesis would keep the
    // pattern from compiling if it were not escaped.
    Profile p = loaded("[[module]]\nprefix = \"crates/\"\n[[module]]\nprefix = \"lib/pkg/\"\n[[module]]\nprefix = \"a.b+(/\"\n");
    std::string pattern = profile::claims_regex(&p);
    RE2 re(pattern, RE2::Quiet);
    ASSERT_TRUE(re.ok()) << pattern;
    std::string found;
    // RE2 hands back capture groups, not the whole match. The outer parentheses make the full
    // match group one, which is what `found` receives.
    const RE2 whole("(" + pattern + ")", RE2::Quiet);
    ASSERT_TRUE(RE2::PartialMatch("see crates/engine for it", whole, &found));
    EXPECT_EQ(found, "crates/engine");
    // The underscore belongs to the claim, but the full stop that ends the sentence does not.
    ASSERT_TRUE(RE2::PartialMatch("and lib/pkg/io_utils.", whole, &found));
    EXPECT_EQ(found, "lib/pkg/io_utils");
    ASSERT_TRUE(RE2::PartialMatch("a.b+(/core", whole, &found));
    EXPECT_EQ(found, "a.b+(/core");
    // Prefix characters are literal, not pattern syntax.
    EXPECT_FALSE(RE2::PartialMatch("axbb(/core", re));
    // Upper case straight after the prefix is not accepted, so `Engine` is no claim.
    EXPECT_FALSE(RE2::PartialMatch("crates/Engine", re));

    // A profile that has excludes but no module rules must give the same pattern as no profile at
    // all.
    Profile no_rules = loaded("exclude = [\"x/\"]\n");
    EXPECT_EQ(profile::claims_regex(&no_rules), profile::claims_regex(nullptr));
}

TEST(Profile, PyRepr) {
    struct Case {
        std::string toml_value;
        std::string repr;
    };
    // Values are written the way Python prints them. Whole floats keep `.0`, and the exponent form
    // starts at 1e16 and below 0.0001, with at least two exponent digits: 1.5e-5 becomes
    // `1.5e-05`. Strings go between single quotes with their quotes and backslashes unchanged, and
    // dates carry no quotes.
    const std::vector<Case> cases = {
        {"\"abc\"", "'abc'"},
        {"'it\\s'", "'it\\s'"},
        {"\"a'b\"", "'a'b'"},
        {"5", "5"},
        {"-12", "-12"},
        {"2.5", "2.5"},
        {"3.0", "3.0"},
        {"-0.0", "-0.0"},
        {"0.1", "0.1"},
        {"1e16", "1e+16"},
        {"1e15", "1000000000000000.0"},
        {"1.5e-5", "1.5e-05"},
        {"0.0001", "0.0001"},
        {"123.456", "123.456"},
        {"inf", "inf"},
        {"-inf", "-inf"},
        {"nan", "nan"},
        {"true", "True"},
        {"false", "False"},
        {"[1, \"a\", [2.0]]", "[1, 'a', [2.0]]"},
        {"{ a = 1, b = \"x\" }", "{'a': 1, 'b': 'x'}"},
        {"1979-05-27", "1979-05-27"},
    };
    for (const auto& c : cases) {
        // TOML has no bare values, so each one is parsed under the key `v`. The node pointer
        // refers into `doc`, which must stay alive until the comparison is done.
        auto doc = toml::parse("v = " + c.toml_value + "\n");
        const toml::node* v = doc.get("v");
        ASSERT_NE(v, nullptr) << c.toml_value;
        EXPECT_EQ(profile::py_repr(*v), c.repr) << c.toml_value;
    }
}

}  // namespace
}  // namespace tessary
