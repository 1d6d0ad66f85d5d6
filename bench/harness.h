#pragma once
// What every benchmark program shares: medians, wall-clock helpers and the measuring child.
//
// A program measured for its peak resident size runs under a copy of the benchmark itself
// (`<bench> --measure PROGRAM ARGS...`), so getrusage(RUSAGE_CHILDREN) in that copy sees exactly
// one child. BENCH_TIME_LIMIT_S stops a measured command that runs longer and reports it as -2.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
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
    const auto start = Clock::now();
    auto r = common::run_process(argv[2], args, opts);
    const double ms = ms_since(start);
    if (!r) {
        std::fprintf(stderr, "cannot start %s: %s\n", argv[2], r.error().c_str());
        return 2;
    }
    struct rusage ru {};
    getrusage(RUSAGE_CHILDREN, &ru);
    std::printf("%.3f %ld %d %zu\n", ms, ru.ru_maxrss, r->timed_out ? -2 : r->signaled ? -1 : r->exit_code,
                r->out.size());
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
