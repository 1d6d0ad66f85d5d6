// How often the culprit search blames a good file when the producer fails at random: 1,000 builds
// of a 20-file leg, with and without a file that kills every run holding it, for a producer whose
// every run fails by itself with chance p. The driver is the build's own (culprits::settle); the
// producer is simulated in-process, so the figures are of the rules, not of a producer's speed.
// Each build that left files out is followed by the next build, which is handed them as listed:
// its runs and the files they held are counted. Last, a leg of one good file: how many builds
// emptied it (which takes a second build confirming the first's verdict).
//
//   culprit_chance_bench [builds] [seed]

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>

#include <fmt/format.h>

#include "index/culprits.h"

using tessary::culprits::Trial;

int main(int argc, char** argv) {
    const int builds = argc > 1 ? std::atoi(argv[1]) : 1000;
    const unsigned long seed = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20261217;
    std::set<std::string> corpus;
    for (int i = 0; i < 20; ++i) corpus.insert(fmt::format("src/f{:02}.ts", i));
    const std::string killer = "src/f13.ts";
    fmt::print("{} builds of 20 files a row, seed {}\n", builds, seed);
    fmt::print("{:>4} {:>7} | {:>10} {:>12} {:>12} {:>12} {:>10} | {:>8} | {:>14}\n", "p", "killer", "builds ok",
               "good lost", "killer found", "failed", "runs/build", "bound", "next: runs/files");
    for (const double p : {0.10, 0.30, 0.50}) {
        for (const bool with_killer : {false, true}) {
            // The next builds draw from a stream of their own: the builds measured above are the
            // same with or without them.
            std::mt19937_64 first_random(seed), next_random(seed + 1);
            std::mt19937_64* drawing = &first_random;
            std::bernoulli_distribution fails(p);
            std::size_t ok = 0, lost = 0, found = 0, failed = 0, runs = 0;
            std::size_t next_builds = 0, next_runs = 0, next_files = 0;
            std::size_t* counting = &runs;
            std::size_t* counting_files = nullptr;
            for (int b = 0; b < builds; ++b) {
                auto run = [&](const std::set<std::string>& files) {
                    ++*counting;
                    if (counting_files != nullptr) *counting_files += files.size();
                    const bool killed = with_killer && files.contains(killer);
                    return killed || fails(*drawing) ? Trial{Trial::Failed, "crash"} : Trial{Trial::Passed, {}};
                };
                tessary::culprits::Runs r;
                r.first = run;
                r.part = [&](const std::set<std::string>& index, const std::set<std::string>&) { return run(index); };
                r.probe = [&] { return run({}); };
                r.alone = run;
                const auto verdict = tessary::culprits::settle(corpus, {}, r);
                bool good_lost = false;
                for (const auto& rel : verdict.left_out) good_lost = good_lost || rel != killer;
                if (good_lost) ++lost;
                if (verdict.left_out.contains(killer)) ++found;
                if (verdict.passed) ++ok;
                else ++failed;
                // The next build, handed what this one left out.
                if (verdict.passed && !verdict.left_out.empty()) {
                    ++next_builds;
                    counting = &next_runs;
                    counting_files = &next_files;
                    drawing = &next_random;
                    (void)tessary::culprits::settle(corpus, verdict.left_out, r);
                    counting = &runs;
                    counting_files = nullptr;
                    drawing = &first_random;
                }
            }
            // The README's bound: a good file is left out after three runs of it by itself failed
            // one after the other, tried only after a run that held it failed.
            const double bound = std::pow(p, 3) * (with_killer ? 1.0 : p) / (1 - p);
            const std::string next =
                next_builds == 0 ? std::string("-")
                                 : fmt::format("{:.2f}/{:.1f}", static_cast<double>(next_runs) / next_builds,
                                               static_cast<double>(next_files) / next_builds);
            fmt::print("{:>4.2f} {:>7} | {:>10} {:>12} {:>12} {:>12} {:>10.2f} | {:>7.3f}% | {:>14}\n", p,
                       with_killer ? "yes" : "no", ok,
                       fmt::format("{} ({:.2f}%)", lost, 100.0 * static_cast<double>(lost) / builds),
                       with_killer ? std::to_string(found) : std::string("-"), failed,
                       static_cast<double>(runs) / builds, 100 * bound, next);
        }
    }

    // One good file, built again and again: a build whose verdict would empty the leg fails instead
    // and hands the file to the next build, which empties it only if the file fails again.
    fmt::print("\none good file, {} builds in a row\n{:>4} | {:>12} {:>12} {:>12}\n", builds, "p", "emptied",
               "failed", "indexed");
    const std::set<std::string> lone{"src/only.ts"};
    for (const double p : {0.10, 0.30, 0.50}) {
        std::mt19937_64 random(seed);
        std::bernoulli_distribution fails(p);
        std::size_t emptied = 0, failed = 0, indexed = 0;
        std::set<std::string> listed;
        for (int b = 0; b < builds; ++b) {
            auto run = [&](const std::set<std::string>&) {
                return fails(random) ? Trial{Trial::Failed, "crash"} : Trial{Trial::Passed, {}};
            };
            tessary::culprits::Runs r;
            r.first = run;
            r.part = [&](const std::set<std::string>& index, const std::set<std::string>&) { return run(index); };
            r.probe = [&] { return run({}); };
            r.alone = run;
            const auto verdict = tessary::culprits::settle(lone, listed, r);
            if (!verdict.passed) {
                ++failed;
                listed = verdict.to_confirm;  // kept beside the slot for the next build
            } else if (verdict.everything_left_out) {
                ++emptied;
                listed = verdict.left_out;
            } else {
                ++indexed;
                listed.clear();
            }
        }
        fmt::print("{:>4.2f} | {:>12} {:>12} {:>12}\n", p,
                   fmt::format("{} ({:.3f}%)", emptied, 100.0 * static_cast<double>(emptied) / builds), failed,
                   indexed);
    }
    return 0;
}
