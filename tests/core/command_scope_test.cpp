// What lasts one command: where its warnings go, and the version questions it asked.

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

// Without a collector a warning is written to standard error at once, one line feed at its end
// whether it came with one or not; under a collector it is kept, from the command's own thread,
// from the helpers of its parallel passes and from a command the work begins itself (the entry of
// a subcommand), and only what comes after `take` reaches standard error.
TEST(CommandWarnings, GoToStandardErrorOrIntoTheCollectorOfTheirCommand) {
    common::begin_command();
    ::testing::internal::CaptureStderr();
    common::warn("[WARN] plain");
    common::warn("[WARN] ended\n");
    common::warn_once("[WARN] once");
    common::warn_once("[WARN] once");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[WARN] plain\n[WARN] ended\n[WARN] once\n");

    std::string kept, after;
    ::testing::internal::CaptureStderr();
    {
        common::WarningCollector collector;
        common::warn("[WARN] first\n\n");
        common::parallel_for(64, 4, [](std::size_t i, unsigned) {
            common::warn_once("[WARN] from every task");
            if (i % 16 == 0) common::warn(fmt::format("[WARN] task {}", i));
        });
        // The entry of a subcommand begins a command of its own: it keeps the collector.
        common::begin_command();
        common::warn_once("[WARN] from every task");
        kept = collector.take();
        common::warn("[WARN] after the answer");
    }
    common::warn("[WARN] once the collector is gone");
    after = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(kept.starts_with("[WARN] first\n\n")) << kept;
    EXPECT_EQ(sorted_lines(kept.substr(14)),
              (std::vector<std::string>{"[WARN] from every task", "[WARN] from every task", "[WARN] task 0",
                                        "[WARN] task 16", "[WARN] task 32", "[WARN] task 48"}));
    EXPECT_EQ(after, "[WARN] after the answer\n[WARN] once the collector is gone\n");
}

// Calls on several threads at once each keep only their own warnings, those of their helpers
// included; nothing reaches standard error.
TEST(CommandWarnings, CollectorsOnSeveralThreadsKeepTheirOwn) {
    constexpr int kCalls = 8;
    std::vector<std::string> kept(kCalls);
    ::testing::internal::CaptureStderr();
    {
        std::vector<std::jthread> calls;
        for (int c = 0; c < kCalls; ++c) {
            calls.emplace_back([c, &kept] {
                common::WarningCollector collector;
                for (int round = 0; round < 20; ++round) {
                    common::warn(fmt::format("call {} round {}", c, round));
                    common::parallel_for(4, 2, [&](std::size_t i, unsigned) {
                        common::warn(fmt::format("call {} round {} task {}", c, round, i));
                    });
                }
                kept[c] = collector.take();
            });
        }
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    for (int c = 0; c < kCalls; ++c) {
        const auto lines = sorted_lines(kept[c]);
        EXPECT_EQ(lines.size(), 100u) << c;
        for (const auto& line : lines) EXPECT_TRUE(line.starts_with(fmt::format("call {} ", c))) << c << ": " << line;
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
