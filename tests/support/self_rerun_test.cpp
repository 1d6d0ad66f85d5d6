// The test program started again for one case runs that case, whatever share of the suite, order
// or repetition its parent was told to run.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "support/program_settings.h"
#include "support/rerun_ran.h"
#include "support/scoped_env.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildMark = "TESSARY_SELF_RERUN_MARK";

// What the child says: far more than a pipe holds, so that a parent that read its child's output
// only once the child ended would wait for ever.
std::string chatter() {
    std::string out = "chatter:";
    out.resize(std::size_t{1} << 20, 'x');
    return out;
}

// Under a runner's shard of two, the second: a child that kept those variables would find its one
// selected case in the first shard and run nothing. Both ways of starting it run the case, which
// leaves its mark, and neither touches the parent's shard status file. A child whose filter
// selects nothing ends well too, and is told apart.
TEST(SelfRerun, TheChildRunsItsCaseWhateverShareItsParentRuns) {
    if (const char* mark = std::getenv(kChildMark)) {
        write_text(mark, "ran\n");
        std::cout << chatter() << std::endl;
        return;
    }
    TempDir dir;
    const fs::path status = dir / "shard-status";
    const ScopedEnv runner{{"GTEST_TOTAL_SHARDS", "2"},
                           {"GTEST_SHARD_INDEX", "1"},
                           {"GTEST_SHARD_STATUS_FILE", status.string()},
                           {"GTEST_REPEAT", "3"},
                           {"GTEST_FILTER", "NoSuchSuite.*"},
                           {"TESTBRIDGE_TEST_ONLY", "NoSuchSuite.*"}};
    EXPECT_TRUE(runner_variable("GTEST_TOTAL_SHARDS"));
    EXPECT_TRUE(runner_variable("TEST_SHARD_INDEX"));
    EXPECT_TRUE(runner_variable("TESTBRIDGE_TEST_ONLY"));
    EXPECT_FALSE(runner_variable("TESSARY_TEST_SLOWDOWN"));

    const fs::path by_run = dir / "by-run", by_exec = dir / "by-exec";
    const SelfRerun by_run_child("SelfRerun.TheChildRunsItsCaseWhateverShareItsParentRuns", {{kChildMark, by_run.string()}});
    auto r = by_run_child.run({});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->exit_code, 0) << r->out;
    EXPECT_TRUE(ran_case(*r, "SelfRerun.TheChildRunsItsCaseWhateverShareItsParentRuns")) << r->out;
    EXPECT_EQ(read_text(by_run), "ran\n") << r->out;
    EXPECT_NE(r->out.find("[  PASSED  ] 1 test."), std::string::npos) << r->out;

    const SelfRerun nothing("NoSuchSuite.NoSuchCase");
    auto none = nothing.run({});
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_EQ(none->exit_code, 0) << none->out;
    EXPECT_FALSE(ran_case(*none, "NoSuchSuite.NoSuchCase")) << none->out;
    auto none_forked = nothing.fork_and_wait();
    ASSERT_FALSE(none_forked.has_value());
    EXPECT_TRUE(none_forked.error().starts_with("the run of NoSuchSuite.NoSuchCase did not start that case (status 0)"))
        << none_forked.error();

    const SelfRerun rerun("SelfRerun.TheChildRunsItsCaseWhateverShareItsParentRuns", {{kChildMark, by_exec.string()}});
    auto ended = rerun.fork_and_wait();
    ASSERT_TRUE(ended.has_value()) << ended.error();
    ASSERT_TRUE(WIFEXITED(ended->status)) << ended->status;
    EXPECT_EQ(WEXITSTATUS(ended->status), 0) << ended->out;
    EXPECT_NE(ended->out.find(chatter() + "\n"), std::string::npos) << "the child's output is not whole";
    EXPECT_EQ(read_text(by_exec), "ran\n");
    EXPECT_FALSE(fs::exists(status));
}

// A child killed before it ends cannot remove a folder of its own: it pins its settings in its
// parent's folder, which the parent removes.
TEST(SelfRerun, AKilledChildLeavesNoFolderOfItsOwn) {
    const fs::path pinned = fs::path(std::getenv(kProgramFolders[0])).parent_path();
    if (const char* mark = std::getenv(kChildMark)) {
        write_text(mark, pinned.string());
        ::raise(SIGKILL);
    }
    TempDir dir;
    const SelfRerun child("SelfRerun.AKilledChildLeavesNoFolderOfItsOwn", {{kChildMark, (dir / "mark").string()}});
    auto ended = child.fork_and_wait();
    ASSERT_TRUE(ended.has_value()) << ended.error();
    ASSERT_TRUE(WIFSIGNALED(ended->status)) << ended->status;
    EXPECT_EQ(read_text(dir / "mark"), pinned.string());
    EXPECT_TRUE(fs::is_directory(pinned));
}

}  // namespace
}  // namespace tessary::testing
