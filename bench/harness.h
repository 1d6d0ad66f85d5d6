#pragma once
// What every benchmark program shares: medians, wall-clock helpers and the measuring child.
//
// A program measured for its peak resident size runs under a copy of the benchmark itself
// (`<bench> --measure PROGRAM ARGS...`), so getrusage(RUSAGE_CHILDREN) in that copy sees exactly
// one child. BENCH_TIME_LIMIT_S stops a measured command that runs longer and reports it as -2.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"

namespace tessary::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The middle value (the mean of the two middle ones for an even count); 0 for none.
inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Sample {
    double wall_ms = 0;
    long peak_kb = 0;
    int exit_code = -1;  // -1 killed by a signal, -2 stopped at the time limit
    std::size_t out_bytes = 0;  // what the command printed on standard output
};

// The measuring child's body: `argv[1]` is "--measure", `argv[2]` the program. Prints
// "<wall ms> <peak kB> <exit code> <output bytes>" on one line.
inline int measure_main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::vector<std::string> args(argv + 3, argv + argc);
    common::ProcessOptions opts;
    if (const char* limit = std::getenv("BENCH_TIME_LIMIT_S"))
        opts.timeout = std::chrono::milliseconds(static_cast<long>(std::atof(limit) * 1000));
    // The command's standard output is counted as it drains, never held: an answer can run to
    // gigabytes, and holding it would cost this process the memory and time being measured.
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return 2;
    std::fflush(stdout);
    const int saved_stdout = dup(STDOUT_FILENO);
    if (saved_stdout < 0 || dup2(pipe_fds[1], STDOUT_FILENO) < 0) return 2;
    close(pipe_fds[1]);
    std::size_t out_bytes = 0;
    std::thread drain([&] {
        std::vector<char> chunk(1 << 20);
        while (true) {
            const ssize_t got = read(pipe_fds[0], chunk.data(), chunk.size());
            if (got > 0) out_bytes += static_cast<std::size_t>(got);
            else if (got == 0 || errno != EINTR) break;
        }
    });
    opts.inherit_stdout = true;
    const auto start = Clock::now();
    auto r = common::run_process(argv[2], args, opts);
    const double ms = ms_since(start);
    dup2(saved_stdout, STDOUT_FILENO);
    close(saved_stdout);
    drain.join();
    close(pipe_fds[0]);
    if (!r) {
        std::fprintf(stderr, "cannot start %s: %s\n", argv[2], r.error().c_str());
        return 2;
    }
    struct rusage ru {};
    getrusage(RUSAGE_CHILDREN, &ru);
    std::printf("%.3f %ld %d %zu\n", ms, ru.ru_maxrss, r->timed_out ? -2 : r->signaled ? -1 : r->exit_code,
                out_bytes);
    return 0;
}

// Runs `command` under the measuring child `self` (this benchmark's own path).
inline std::optional<Sample> run_measured(const std::string& self, const std::vector<std::string>& command) {
    std::vector<std::string> args{"--measure"};
    args.insert(args.end(), command.begin(), command.end());
    auto r = common::run_process(self, args);
    if (!r || !r->success()) return std::nullopt;
    Sample s;
    if (std::sscanf(r->out.c_str(), "%lf %ld %d %zu", &s.wall_ms, &s.peak_kb, &s.exit_code, &s.out_bytes) < 3)
        return std::nullopt;
    return s;
}

}  // namespace tessary::bench
