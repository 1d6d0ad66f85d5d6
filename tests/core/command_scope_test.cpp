// What lasts one command: where its warnings and build notes go, and the version questions it asked.

#include "core/command_scope.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/common.h"
#include "core/parallel.h"
#include "support/scoped_env.h"
#include "support/test_util.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
        lines.push_back(text.substr(pos, nl - pos));
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A warning is written to standard error at once, one line feed at its end whether it came with
// one or not, from the command's own thread and from the helpers of its parallel passes alike;
// a command says a `warn_once` line once.
TEST(CommandWarnings, GoToStandardErrorAtOnce) {
    common::begin_command();
    ::testing::internal::CaptureStderr();
    common::warn("[WARN] plain");
    common::warn("[WARN] ended\n");
    common::warn_once("[WARN] once");
    common::warn_once("[WARN] once");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[WARN] plain\n[WARN] ended\n[WARN] once\n");

    ::testing::internal::CaptureStderr();
    common::parallel_for(64, 4, [](std::size_t i, unsigned) {
        common::warn_once("[WARN] from every task");
        if (i % 16 == 0) common::warn(fmt::format("[WARN] task {}", i));
    });
    EXPECT_EQ(sorted_lines(::testing::internal::GetCapturedStderr()),
              (std::vector<std::string>{"[WARN] from every task", "[WARN] task 0", "[WARN] task 16", "[WARN] task 32",
                                        "[WARN] task 48"}));
}

// A build note waits for the build that takes it, from the command's own thread and from the
// helpers of its parallel passes, without its final line feed; what no build took when the scope
// ends, and every note said where no scope is, is a warning on standard error. An inner scope
// leaves its notes to the outer one.
TEST(BuildNotes, WaitForTheBuildThatTakesThem) {
    common::begin_command();
    ::testing::internal::CaptureStderr();
    common::build_note("[WARN] no build here\n");
    EXPECT_EQ(common::take_build_notes(), std::vector<std::string>{});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[WARN] no build here\n");

    std::vector<std::string> taken, later;
    ::testing::internal::CaptureStderr();
    {
        const common::BuildNotes notes;
        common::build_note("first\n");
        common::parallel_for(8, 4, [](std::size_t i, unsigned) { common::build_note(fmt::format("task {}", i)); });
        taken = common::take_build_notes();
        {
            const common::BuildNotes inner;
            common::build_note("inner");
        }
        later = common::take_build_notes();
        common::build_note("[WARN] untaken");
    }
    common::build_note("[WARN] after the build");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[WARN] untaken\n[WARN] after the build\n");
    ASSERT_EQ(taken.size(), 9u);
    EXPECT_EQ(taken.front(), "first");
    std::vector<std::string> tasks(taken.begin() + 1, taken.end());
    std::sort(tasks.begin(), tasks.end());
    EXPECT_EQ(tasks, (std::vector<std::string>{"task 0", "task 1", "task 2", "task 3", "task 4", "task 5", "task 6",
                                               "task 7"}));
    EXPECT_EQ(later, std::vector<std::string>{"inner"});
}

// A note said once a process goes into one build's report, and is used up only once that report
// has been answered: a command without a build (a heal) warns it, a build whose report is not
// answered (it failed) warns it as it ends and leaves it to the next, and builds side by side
// leave it to the one that took it first.
TEST(BuildNotes, ANoteSaidOnceIsUsedUpByAnAnsweredReportAlone) {
    const std::string note = "[WARN] once, in this test alone";
    common::begin_command();
    ::testing::internal::CaptureStderr();
    common::build_note_once(note);
    common::build_note_once(note);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), note + "\n");

    std::vector<std::string> failed;
    ::testing::internal::CaptureStderr();
    {
        const common::BuildNotes notes;
        common::build_note_once(note + "\n");
        common::build_note_once(note);
        failed = common::take_build_notes();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), note + "\n");
    EXPECT_EQ(failed, std::vector<std::string>{note});

    common::begin_command();
    const auto first = common::current_command();
    std::vector<std::string> taken, beside, after;
    {
        const common::BuildNotes notes;
        common::build_note_once(note);
        common::begin_command();
        {
            const common::BuildNotes other;
            common::build_note_once(note);
            {
                const common::JoinCommand in_first(first);
                taken = common::take_build_notes();
            }
            beside = common::take_build_notes();
        }
        common::notes_reported(taken);
        common::begin_command();
        const common::BuildNotes next;
        common::build_note_once(note);
        after = common::take_build_notes();
    }
    EXPECT_EQ(taken, std::vector<std::string>{note});
    EXPECT_EQ(beside, std::vector<std::string>{});
    EXPECT_EQ(after, std::vector<std::string>{});
}

// Builds on several threads at once each take only their own notes, those of their helpers
// included; nothing reaches standard error.
TEST(BuildNotes, BuildsOnSeveralThreadsTakeTheirOwn) {
    constexpr int kCalls = 8;
    std::vector<std::vector<std::string>> taken(kCalls);
    ::testing::internal::CaptureStderr();
    {
        std::vector<std::jthread> calls;
        for (int c = 0; c < kCalls; ++c) {
            calls.emplace_back([c, &taken] {
                common::begin_command();
                const common::BuildNotes notes;
                for (int round = 0; round < 20; ++round) {
                    common::build_note(fmt::format("call {} round {}", c, round));
                    common::parallel_for(4, 2, [&](std::size_t i, unsigned) {
                        common::build_note(fmt::format("call {} round {} task {}", c, round, i));
                    });
                }
                taken[c] = common::take_build_notes();
            });
        }
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    for (int c = 0; c < kCalls; ++c) {
        EXPECT_EQ(taken[c].size(), 100u) << c;
        for (const auto& line : taken[c]) EXPECT_TRUE(line.starts_with(fmt::format("call {} ", c))) << c << ": " << line;
    }
}

// A program whose "--version" never answers is asked once by one command, however often the
// command asks, and again by the next command; one that answers is asked once for the process.
TEST(VersionQuestion, AnUnansweredOneIsAskedAgainByTheNextCommand) {
    testing::TempDir dir;
    // The question's own bound follows the producers' when that is shorter.
    testing::ScopedEnv stall("TESSARY_PRODUCER_STALL_SECS", "2");
    const fs::path asked = dir / "asked";
    const auto program = [&](const std::string& name, const std::string& then) {
        const fs::path path = dir / name;
        testing::write_text(path, "#!/bin/sh\necho " + name + " >> '" + asked.string() + "'\n" + then + "\n");
        fs::permissions(path, fs::perms::owner_all);
        return path;
    };
    const fs::path silent = program("silent", "exec sleep 600");
    const fs::path speaking = program("speaking", "echo 'speaking 1.0'");
    const auto times_asked = [&](const std::string& name) {
        const auto lines = sorted_lines(fs::exists(asked) ? testing::read_text(asked) : "");
        return std::count(lines.begin(), lines.end(), name);
    };

    common::begin_command();
    const auto first = common::version_line_async(silent).get();
    EXPECT_TRUE(first.unanswered);
    EXPECT_FALSE(first.line);
    EXPECT_TRUE(common::version_line_async(silent).get().unanswered);
    EXPECT_EQ(common::version_line_async(speaking).get().line, "speaking 1.0");
    EXPECT_EQ(times_asked("silent"), 1) << "one command asks once";

    common::begin_command();
    EXPECT_TRUE(common::version_line_async(silent).get().unanswered);
    EXPECT_EQ(common::version_line_async(speaking).get().line, "speaking 1.0");
    EXPECT_EQ(times_asked("silent"), 2) << "the next command asks again";
    EXPECT_EQ(times_asked("speaking"), 1) << "an answer is kept for the process";
}

}  // namespace
}  // namespace tessary
