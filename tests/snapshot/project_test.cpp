// The projection's slot lock inside one process, and the lenient report reader.

#include "snapshot/project.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/scip_fixtures.h"
#include "support/test_util.h"

namespace tessary::project {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// The server runs tool calls on several threads of one process: a second projection of the same
// plan fails at once instead of clearing the slot under the first.
TEST(ProjectSlot, SecondRunInTheSameProcessFailsAtOnce) {
    TempDir tmp;
    // Both indexes use this one symbol: the repository defines it in pkg/util.py and the overlay
    // refers to it from new.py.
    const std::string sym = "pyrefly python shop 1.0 `pkg.util`/helper().";
    const fs::path repo = tmp / "repo";
    testing::write_index(repo / ".tessary/scip/index.scip",
                         testing::make_index({{"pkg/util.py", {testing::def_occ(sym, 0, 2)}}}));
    const fs::path plans = tmp / "plans";
    write_text(plans / "p.toml", "");
    write_text(plans / "sources/new.py", "");
    testing::write_index(plans / "overlay-fixture/overlay.scip",
                         testing::make_index({{"new.py", {testing::ref_occ(sym, 3)}}}));
    write_text(plans / "overlay-fixture/overlay-report.toml", "project = \"shop\"\nversion = \"1.0\"\n");
    // The first run stays inside its slot until the second has been answered.
    const fs::path hold = plans / "overlay-fixture/hold";
    write_text(hold, "");
    const std::vector<fs::path> roots{testing::source_dir() / "tests/fakes/pyloom_overlay"};

    // Declared before the thread, which writes it by reference; it may be read only after the
    // join.
    std::expected<std::string, Failure> first;
    std::thread t([&] { first = project_repo(repo.string(), (plans / "p.toml").string(), roots, false); });
    // The log shows that the first run has reached the overlay tool and so holds the slot.
    // Starting the second run earlier would leave open which of them gets it.
    const bool reached = testing::wait_until([&] { return fs::exists(plans / "overlay-fixture/calls.log"); },
                                             std::chrono::seconds(10));
    auto second = reached ? project_repo(repo.string(), (plans / "p.toml").string(), roots, false)
                          : std::expected<std::string, Failure>();
    // The hold must go before the join, or the first run would not finish. The assertions wait
    // until after the join, because returning early with a joinable thread ends the process.
    fs::remove(hold);
    t.join();
    ASSERT_TRUE(reached) << "the first run never reached the overlay tool";
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().code, 1);
    EXPECT_NE(second.error().text.find("正被另一個 project 執行佔用"), std::string::npos) << second.error().text;
    ASSERT_TRUE(first.has_value()) << first.error().text;
    // The first run must still succeed, which shows that the refused one did not disturb its slot.
    EXPECT_TRUE(first->ends_with("（重跑同 plan 冪等重建；舊 projections 請手動清除）\n"));
}

// A value of the wrong type falls back to its default or is dropped, and the rest of the report
// still loads.
TEST(ProjectReport, LenientKeys) {
    auto r = parse_report(R"(
graph_rev = 5
minted_edges = "7"
overlay_files = ["a.py", "a.py", 3, "b.py"]
touched = [{ module = "m", name = "n" }, { name = "x" }, "bare", { module = "m", name = 1 }]
symbols = "not an array"
claims = [{ to_name = "t" }, { to_module = "m", to_name = "u", note = "n" }, 4]
)");
    ASSERT_TRUE(r) << r.error();
    // The number 5 is not a string, so the default stands; likewise the string "7" leaves
    // minted_edges at 0.
    EXPECT_EQ(r->graph_rev, "unstamped");
    EXPECT_EQ(r->minted_edges, 0u);
    EXPECT_EQ(r->overlay_files, (std::set<std::string>{"a.py", "b.py"}));
    // An entry needs both module and name as strings, so one of the four survives.
    EXPECT_EQ(r->touched, (std::vector<Entry>{{"m", "n"}}));
    EXPECT_TRUE(r->symbols.empty());
    // A claim needs only to_name: a missing to_module becomes empty and a missing note stays
    // unset.
    EXPECT_EQ(r->claims, (std::vector<Claim>{{"", "t", std::nullopt}, {"m", "u", "n"}}));
    EXPECT_EQ(r->project, "");
    // Broken TOML syntax is still an error.
    EXPECT_FALSE(parse_report("a = [").has_value());
}

}  // namespace
}  // namespace tessary::project
