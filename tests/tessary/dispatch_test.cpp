/*
 * Checks how the `tessary` command picks a subcommand from its argument list, and which text and
 * exit code come back. Most tests call `dispatch` in-process and look at its `out`, `err` and
 * `code`; the last one runs the built program to confirm that the same results reach the real
 * streams and exit status. Success gives code 0 and bad usage gives 2.
 */
#include <gtest/gtest.h>

#include "tessary/dispatch.h"
#include "support/test_util.h"
#include "tessary/build_info.h"

namespace tessary {
namespace {

// The same words in the same order as in `kUsage`, only joined differently. Adding, renaming or
// moving a subcommand means editing both strings.
const std::string kWordsComma =
    "scip_refs, snapshot, graph_audit, hub_refs, boundary, boundary_build, build, chain_tour, delta_tour, tour, "
    "tour_manifest, tour_validate, tour_upgrade, runtime_edges, graph_query, graph_db, sidecar_migrate, project, "
    "refresh, hook, freshness";
const std::string kUsage =
    "usage: tessary <scip_refs|snapshot|graph_audit|hub_refs|boundary|boundary_build|build|chain_tour|delta_tour|"
    "tour|tour_manifest|tour_validate|tour_upgrade|runtime_edges|graph_query|graph_db|sidecar_migrate|project|"
    "refresh|hook|freshness> [args]\n";

TEST(Dispatch, HelpAndVersionAnswerOnStdout) {
    for (const auto& flag : {"-h", "--help"}) {
        // Only the first element decides: the subcommand behind the flag is not run.
        auto r = dispatch({flag, "scip_refs", "x"});
        EXPECT_EQ(r.out, "tessary \u2014 toolchain umbrella (" + kWordsComma + ")\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.code, 0);
    }
    for (const auto& flag : {"-V", "--version"}) {
        auto r = dispatch({flag});
        EXPECT_EQ(r.out, std::string("0.9.3+") + kBuildCommit + "\n");
        EXPECT_EQ(r.code, 0);
    }
}

TEST(Dispatch, UnknownWordsGiveUsage) {
    // Words must match exactly. A capital letter, a hyphen for the underscore, an added `s`, an
    // empty word or an unknown flag each lead to the usage text, as does an empty list.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {"Build"}, {"graph-query"}, {"tours"}, {""}, {"--json"}}) {
        auto r = dispatch(args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, kUsage);
        EXPECT_EQ(r.code, 2);
    }
}

TEST(Dispatch, WholeListReachesTheEntry) {
    // "hook" and "refresh" share one entry, which tells them apart by the first element.
    auto hook = dispatch({"hook"});
    // Reaching this message shows that the entry was given the word itself and not just what
    // follows it; without it, `hook` and `refresh` could not produce different errors.
    EXPECT_EQ(hook.err, "[FAIL] the following arguments are required: install|remove\n");
    EXPECT_EQ(hook.code, 2);
    auto refresh = dispatch({"refresh"});
    EXPECT_EQ(refresh.err, "[FAIL] the following arguments are required: --repo\n");
    EXPECT_EQ(refresh.code, 2);
    // Help after a word belongs to that subcommand, not to the umbrella.
    auto sub_help = dispatch({"scip_refs", "-h"});
    EXPECT_EQ(sub_help.code, 0);
    EXPECT_TRUE(sub_help.out.starts_with("usage: scip_refs")) << sub_help.out;
    EXPECT_EQ(sub_help.out.find("toolchain umbrella"), std::string::npos);
}

TEST(MsgLine, Formats) {
    EXPECT_EQ(msg_line("OK", "done"), "[OK] done\n");
    // The two kinds of failure differ in exit code: `fail` gives 2, `crash` gives 1.
    auto f = ToolOutput::fail("bad");
    EXPECT_EQ(f.err, "[FAIL] bad\n");
    EXPECT_EQ(f.code, 2);
    EXPECT_EQ(ToolOutput::crash("boom").code, 1);
}

TEST(MainBinary, PrintsAndExits) {
    auto r = testing::run_tessary({});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
    auto v = testing::run_tessary({"-V"});
    EXPECT_EQ(v.exit_code, 0);
    EXPECT_EQ(v.out, std::string("0.9.3+") + kBuildCommit + "\n");
    EXPECT_EQ(v.err, "");
    // Bytes that are not UTF-8 reach the entry as U+FFFD.
    auto bad = testing::run_tessary({"build", "--nope\xff"});
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_EQ(bad.out, "");
    // EF BF BD is U+FFFD in UTF-8, so the single byte 0xFF comes back as three.
    EXPECT_EQ(bad.err, "[FAIL] unrecognized arguments: --nope\xEF\xBF\xBD\n");
}

}  // namespace
}  // namespace tessary
