/*
 * Checks the text describe_exit gives for a finished process: the exit code, or the signal's
 * number with its name where it has one.
 */
#include "core/exit_status.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace tessary::common {
namespace {

TEST(ExitStatus, DescribesCodesAndSignals) {
    struct Case {
        ProcessResult result;
        std::string text;
    };
    // Leaves signaled at its default, which must select the exit code text.
    auto code = [](int c) {
        ProcessResult r;
        r.exit_code = c;
        return r;
    };
    auto signal = [](int s) {
        ProcessResult r;
        r.signaled = true;
        r.term_signal = s;
        return r;
    };
    // SIGXCPU and SIGSYS differ in number between platforms, so their text is built from the
    // macros. A real-time signal gets its number alone.
    const std::vector<Case> cases{
        {code(0), "exit status: 0"},
        {code(127), "exit status: 127"},
        {signal(SIGKILL), "signal: 9 (SIGKILL)"},
        {signal(SIGSEGV), "signal: 11 (SIGSEGV)"},
        {signal(SIGXCPU), "signal: " + std::to_string(SIGXCPU) + " (SIGXCPU)"},
        {signal(SIGSYS), "signal: " + std::to_string(SIGSYS) + " (SIGSYS)"},
        {signal(SIGRTMIN + 1), "signal: " + std::to_string(SIGRTMIN + 1)},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_exit(c.result), c.text);
}

}  // namespace
}  // namespace tessary::common
