/*
 * Checks the command-line parser through tables of argument lists, each with the exact error text,
 * help request or option value it must give. The parser returns one of three outcomes, Parsed,
 * Help or Error, and walks the words from left to right, so the first error or help request
 * decides. Most cases share one spec whose option names overlap on purpose; two smaller specs
 * cover unique abbreviations and bare positionals. The last tests cover the helpers that read
 * parsed options and turn --repo into a directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/argparse.h"
#include "index/engine/engine.h"
#include "support/test_util.h"

namespace tessary {
namespace {

using argparse::ArgSpec;
using argparse::Error;
using argparse::Help;
using argparse::OptionSpec;
using argparse::Parsed;

namespace fs = std::filesystem;

// --repo, --repo-only, --hazard, --json (j), --top, --label, --output (o), --verbose (é)
const ArgSpec kSpec{
    {
        {"--repo", "REPO", std::nullopt},
        {"--repo-only", std::nullopt, std::nullopt},
        {"--hazard", std::nullopt, std::nullopt},
        {"--json", std::nullopt, "j"},
        {"--top", "N", std::nullopt},
        {"--label", "TEXT", std::nullopt},
        {"--output", "FILE", "o"},
        {"--verbose", std::nullopt, "\u00e9"},
    },
    {"first", "second"},
};

// One option, no positionals: for abbreviations that no other option shares.
const ArgSpec kRepoOnly{{{"--repo", "REPO", std::nullopt}}, {}};
// With no options declared, a word that starts with a dash is judged by its shape alone: it is
// either the positional or unrecognized.
const ArgSpec kOnePositional{{}, {"query"}};

argparse::ParseOutcome run(const ArgSpec& spec, std::vector<std::string> args) {
    return argparse::parse(spec, args);
}

// Help and Parsed give a placeholder, so a case that should fail but does not shows up as a plain
// text mismatch.
std::string error_of(const argparse::ParseOutcome& out) {
    if (auto e = std::get_if<Error>(&out)) return e->message;
    return "<no error>";
}

TEST(Argparse, ErrorTexts) {
    struct Case {
        const ArgSpec* spec;
        std::vector<std::string> args;
        std::string message;
    };
    // --rep fits --repo and --repo-only, and --h fits --hazard and the built-in --help, so both
    // are ambiguous. A flag refuses any explicit value, even an empty one. An option that needs a
    // value does not take a following word that looks like an option, nor the separator. Unknown
    // words are reported before missing positionals, as --5 shows.
    const std::vector<Case> cases = {
        {&kSpec, {"a", "b", "--rep", "/x"}, "argument --rep: ambiguous option"},
        {&kSpec, {"a", "b", "--h"}, "argument --h: ambiguous option"},
        {&kSpec, {"a", "b", "--json="}, "argument --json: ignored explicit argument ''"},
        {&kSpec, {"a", "b", "--json=x"}, "argument --json: ignored explicit argument 'x'"},
        {&kSpec, {"a", "b", "-jx"}, "argument --json: ignored explicit argument 'x'"},
        {&kSpec, {"a", "b", "--top", "-x"}, "argument --top: expected one argument"},
        {&kSpec, {"a", "b", "--top"}, "argument --top: expected one argument"},
        {&kSpec, {"a", "b", "--top", "--json"}, "argument --top: expected one argument"},
        {&kSpec, {"a", "b", "--top", "--"}, "argument --top: expected one argument"},
        {&kSpec, {"a", "b", "-o"}, "argument --output: expected one argument"},
        {&kSpec, {"a", "b", "--nope=1"}, "unrecognized arguments: --nope=1"},
        {&kSpec, {"a", "b", "-x"}, "unrecognized arguments: -x"},
        {&kSpec, {"a", "b", "-hx"}, "unrecognized arguments: -hx"},
        {&kSpec, {"a", "b", "c"}, "unrecognized arguments: c"},
        {&kSpec, {"a", "b", "--", "c"}, "unrecognized arguments: c"},
        {&kSpec, {}, "the following arguments are required: first, second"},
        {&kSpec, {"a"}, "the following arguments are required: second"},
        {&kSpec, {"--json"}, "the following arguments are required: first, second"},
        {&kOnePositional, {"a", "b"}, "unrecognized arguments: b"},
        {&kOnePositional, {"-.", "b"}, "unrecognized arguments: -."},
        {&kOnePositional, {"--5"}, "unrecognized arguments: --5"},
        // The first error ends the walk, even before a later help request.
        {&kSpec, {"--nope", "-h"}, "unrecognized arguments: --nope"},
        // A multi-byte short letter is one character: the rest is its explicit argument.
        {&kSpec, {"a", "b", "-\u00e9x"}, "argument --verbose: ignored explicit argument 'x'"},
        // Another character that shares the first byte with the short letter does not match it.
        {&kSpec, {"a", "b", "-\u00e8"}, "unrecognized arguments: -\u00e8"},
    };
    for (const auto& c : cases) {
        std::string joined;
        // The brackets keep empty arguments and arguments with spaces visible in a failure
        // message.
        for (const auto& a : c.args) joined += "[" + a + "]";
        EXPECT_EQ(error_of(run(*c.spec, c.args)), c.message) << joined;
    }
}

TEST(Argparse, HelpRequests) {
    // Help needs no positionals and may carry a value, which is ignored. --he is already unique
    // here because --hazard parts from it at the next letter. In the last case help comes first,
    // so --nope is not reached.
    const std::vector<std::vector<std::string>> cases = {
        {"-h"}, {"--help"}, {"--help=anything"}, {"--he"}, {"--hel"}, {"a", "b", "-h"}, {"--help=1", "--nope"},
    };
    for (const auto& args : cases) {
        EXPECT_TRUE(std::holds_alternative<Help>(run(kSpec, args))) << args.front() << ": " << error_of(run(kSpec, args));
    }
    // With no option beginning with --he or --h, both give help.
    for (const auto& arg : {"--he", "--h"}) {
        EXPECT_TRUE(std::holds_alternative<Help>(run(kRepoOnly, {arg}))) << arg;
    }
    // After the separator, help words are plain positionals.
    auto out = run(kSpec, {"--", "-h", "--repo"});
    ASSERT_TRUE(std::holds_alternative<Parsed>(out)) << error_of(out);
    // After "--" the word --repo is no longer an option, so it asks for no value and fills the
    // second positional.
    EXPECT_EQ(std::get<Parsed>(out).positionals, (std::vector<std::string>{"-h", "--repo"}));
}

TEST(Argparse, ValuesAndPrefixes) {
    struct Case {
        const ArgSpec* spec;
        std::vector<std::string> args;
        std::string option;
        std::optional<std::string> value;
    };
    // An exact name beats a longer one, so --repo is not ambiguous with --repo-only. The split is
    // at the first "=": --repo=a=b gives a=b, and --repo= gives an empty string, not a missing
    // value. Short options take the value attached, after "=" or as the next word. Words such as
    // -5 or "-a b" pass as values because they do not look like options.
    const std::vector<Case> cases = {
        {&kSpec, {"a", "b", "--repo=/x"}, "--repo", "/x"},
        {&kSpec, {"a", "b", "--repo", "/x"}, "--repo", "/x"},
        {&kSpec, {"a", "b", "--repo="}, "--repo", ""},
        {&kSpec, {"a", "b", "--repo=a=b"}, "--repo", "a=b"},
        {&kRepoOnly, {"--rep", "/x"}, "--repo", "/x"},
        {&kRepoOnly, {"--r=/x"}, "--repo", "/x"},
        {&kSpec, {"a", "b", "--repo-only"}, "--repo-only", std::nullopt},
        {&kSpec, {"a", "b", "--repo-o"}, "--repo-only", std::nullopt},
        {&kSpec, {"a", "b", "--ha"}, "--hazard", std::nullopt},
        {&kSpec, {"a", "b", "-j"}, "--json", std::nullopt},
        {&kSpec, {"a", "b", "-\u00e9"}, "--verbose", std::nullopt},
        {&kSpec, {"a", "b", "--top", "-5"}, "--top", "-5"},
        {&kSpec, {"a", "b", "--top", "-.5"}, "--top", "-.5"},
        {&kSpec, {"a", "b", "--label", "-"}, "--label", "-"},
        {&kSpec, {"a", "b", "--label", ""}, "--label", ""},
        {&kSpec, {"a", "b", "--label", "-a b"}, "--label", "-a b"},
        {&kSpec, {"a", "b", "--label", "--x y"}, "--label", "--x y"},
        {&kSpec, {"a", "b", "-o", "out.json"}, "--output", "out.json"},
        {&kSpec, {"a", "b", "-oout.json"}, "--output", "out.json"},
        {&kSpec, {"a", "b", "-o=out.json"}, "--output", "out.json"},
        {&kSpec, {"a", "b", "--out", "out.json"}, "--output", "out.json"},
        // A later occurrence replaces the earlier one, whatever form each used.
        {&kSpec, {"a", "--top", "1", "b", "--to=2"}, "--top", "2"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += "[" + a + "]";
        auto out = run(*c.spec, c.args);
        ASSERT_TRUE(std::holds_alternative<Parsed>(out)) << joined << ": " << error_of(out);
        const auto& parsed = std::get<Parsed>(out);
        ASSERT_TRUE(parsed.has(c.option)) << joined;
        EXPECT_EQ(parsed.options.at(c.option), c.value) << joined;
        // value() gives nullopt for a flag as well as for an absent option, so has() is needed to
        // tell the two apart.
        EXPECT_EQ(parsed.value(c.option), c.value) << joined;
        // Entries are stored under the full option name, so --top followed by --to=2 leaves one
        // entry and not two.
        EXPECT_EQ(parsed.options.size(), 1u) << joined;
    }
}

TEST(Argparse, PositionalsInOrderAndAbsentOptionsHaveNoEntry) {
    // -5 and a lone dash count as positionals, and the flag between them does not disturb their
    // order.
    auto out = run(kSpec, {"-5", "--json", "-"});
    ASSERT_TRUE(std::holds_alternative<Parsed>(out)) << error_of(out);
    const auto& parsed = std::get<Parsed>(out);
    EXPECT_EQ(parsed.positionals, (std::vector<std::string>{"-5", "-"}));
    EXPECT_TRUE(parsed.has("--json"));
    EXPECT_FALSE(parsed.has("--repo"));
    EXPECT_EQ(parsed.value("--repo"), std::nullopt);

    // An empty string still fills a positional, and the space in "-x y" keeps it from being read
    // as an option.
    auto blank = run(kSpec, {"", "-x y"});
    ASSERT_TRUE(std::holds_alternative<Parsed>(blank)) << error_of(blank);
    EXPECT_EQ(std::get<Parsed>(blank).positionals, (std::vector<std::string>{"", "-x y"}));
}

TEST(Argparse, NegativeNumberish) {
    // A word passes if it is a lone dash, if it contains a space, or if its dash is followed by a
    // digit or by a dot and a digit. What comes after that digit is not checked, so -0x passes.
    for (const auto* yes : {"-", "-5", "-1e3", "-0x", "-.5", "-x y", "--a b", " "}) {
        EXPECT_TRUE(argparse::is_negative_numberish(yes)) << yes;
    }
    // -. and -.x have no digit after the dot, and --5 has a second dash in front of its digit.
    for (const auto* no : {"-.", "--5", "-x", "--", "-e5", "-.x"}) {
        EXPECT_FALSE(argparse::is_negative_numberish(no)) << no;
    }
}

TEST(Argparse, Required) {
    argparse::Options options{{"--graph", std::string("g.db")}, {"--json", std::nullopt}};
    EXPECT_EQ(argparse::required(options, "--graph"), "g.db");
    // An option present without a value gives the same error as an absent one, so callers need no
    // separate check.
    EXPECT_EQ(argparse::required(options, "--json").error(), "the following arguments are required: --json");
    EXPECT_EQ(argparse::required({}, "--graph").error(), "the following arguments are required: --graph");
}

TEST(Argparse, RepoRootAndResolveRepo) {
    testing::TempDir dir;
    fs::path real = dir / "real";
    fs::create_directories(real);
    fs::create_directory_symlink(real, dir / "link");
    // The temporary directory may itself lie behind a link, so the expected path is made canonical
    // as well.
    fs::path canon_real = fs::canonical(real);

    EXPECT_EQ(engine::resolve_repo(""), fs::current_path());
    EXPECT_EQ(engine::resolve_repo((dir / "link").string()), canon_real);
    EXPECT_EQ(engine::resolve_repo((dir / "real" / ".." / "real").string()), canon_real);
    std::string missing = (dir / "no" / ".." / "such").string();
    // A path that cannot be resolved comes back as typed, with its ".." still in place, and not as
    // an error.
    EXPECT_EQ(engine::resolve_repo(missing), fs::path(missing));

    EXPECT_EQ(argparse::repo_root({}), fs::current_path());
    // --repo without a value is treated like no --repo at all: the current directory is used.
    EXPECT_EQ(argparse::repo_root({{"--repo", std::nullopt}}), fs::current_path());
    EXPECT_EQ(argparse::repo_root({{"--repo", (dir / "link").string()}}), canon_real);
}

}  // namespace
}  // namespace tessary
