// The allocation sweep of every MCP tool at every allocation of its call: the suite's tests
// Share/McpMemory.ToolCallEndsWhereverItsAllocationsStartFailing/* run with TESSARY_SWEEP_POINTS=all. It
// prints each tool's allocations, points, time and failed points, the whole run's wall time, and
// exits with the test's status (0: every point of every tool answered or failed with the error
// for memory).
//
//   alloc_sweep_bench --tests build/tessary_tests [--tools callers,closure] [--points all|N]
//                     [--producer real|replay]
//
// With --producer replay (the default with --points all) the tools that build run the producer
// once, in their set-up, and a stand-in that copies what it wrote everywhere after: a point then
// costs milliseconds instead of seconds, and this process allocates what it would around the
// real one. --producer real runs the real producer at every point, as the suite does.
//
// The sweep reads two more settings from the environment: TESSARY_SWEEP_FROM=N starts each tool's
// sweep at point N, and TESSARY_SWEEP_PROGRESS=FILE has it write how far it has come into FILE
// every hundred points, so that a sweep stopped before its end can be taken up where it was.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::string tests;
    std::string tools;
    std::string points = "all";
    std::string producer;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--tests") tests = argv[i + 1];
        else if (name == "--tools") tools = argv[i + 1];
        else if (name == "--points") points = argv[i + 1];
        else if (name == "--producer") producer = argv[i + 1];
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (producer.empty()) producer = points == "all" ? "replay" : "real";
    if (tests.empty() || (producer != "real" && producer != "replay")) {
        std::fprintf(stderr,
                     "usage: alloc_sweep_bench --tests TESSARY_TESTS [--tools A,B] [--points all|N] "
                     "[--producer real|replay]\n");
        return 2;
    }
    ::setenv("TESSARY_SWEEP_POINTS", points.c_str(), 1);
    if (producer == "replay") ::setenv("TESSARY_SWEEP_PRODUCER", "replay", 1);
    else ::unsetenv("TESSARY_SWEEP_PRODUCER");
    if (!tools.empty()) ::setenv("TESSARY_SWEEP_TOOLS", tools.c_str(), 1);
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) return 2;
    if (pid == 0) {
        const std::string filter = "--gtest_filter=Share/McpMemory.ToolCallEndsWhereverItsAllocationsStartFailing/*";
        ::execl(tests.c_str(), tests.c_str(), filter.c_str(), static_cast<char*>(nullptr));
        std::fprintf(stderr, "cannot run %s: %s\n", tests.c_str(), std::strerror(errno));
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return 2;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("[ sweep ] points %s, tools %s, producer %s: %.1f s wall, status %d\n", points.c_str(),
                tools.empty() ? "all" : tools.c_str(), producer.c_str(), seconds, code);
    return code;
}
