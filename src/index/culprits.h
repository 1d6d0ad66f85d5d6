#pragma once
// Which files of a corpus a producer cannot index: after a run over the whole corpus failed, the
// producer runs again over parts of it until the files it fails on alone are known, and once more
// over the rest. No measure taken beforehand knows every shape a producer cannot survive; only the
// producer does.

#include <chrono>
#include <expected>
#include <filesystem>
#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::culprits {

// One run of the producer over a part of the corpus.
struct Trial {
    enum Kind {
        Passed,
        Failed,  // the producer ran and failed: the files it was given may be to blame
        Ended,   // a failure that no part of the corpus causes (a stall, a stop, a start that failed)
    } kind;
    std::string message;  // Failed, Ended: the producer's failure as the leg would report it
};

// Runs the producer over `index` (files of the corpus, byte order), `left_out` being the rest of
// the corpus. Only the last run of a search that succeeds leaves its output for the leg.
using RunPart = std::function<Trial(const std::set<std::string>& index, const std::set<std::string>& left_out)>;

// One run of the producer over a small file of the build's own (never the repository's), with the
// options the leg's runs have: whether the producer indexes anything at all.
using RunProbe = std::function<Trial()>;

struct Bound {
    std::size_t reruns = 0;
    std::chrono::milliseconds time{0};
};

// How far a search over `corpus_size` files goes after a first run that took `first_run`: enough
// reruns to corner a few files by halving (2 per halving of the corpus, and 6), and that many
// times the first run (counted as at least 5 s, as a part may run longer than a whole that failed
// early). No rerun starts past either.
Bound bound_for(std::size_t corpus_size, std::chrono::milliseconds first_run);

struct Found {
    std::set<std::string> culprits;  // each failed alone
    // The run over the corpus without the culprits passed, and was the search's last run; or
    // every file failed alone and the probe passed (`everything_left_out`).
    bool passed = false;
    // Every file of the corpus is a culprit and the producer indexed the probe's file: the files
    // are to blame, and no run of the search left an output for the leg.
    bool everything_left_out = false;
    std::size_t reruns = 0;
    std::chrono::milliseconds elapsed{0};
    // Why it did not pass: what was found and tried, and the last failure; to follow the leg's
    // own failure message.
    std::string why;
};

// `corpus` failed as a whole with `first_failure`. A path of the corpus that a failure names after
// one of `prefixes` (the directories the producer saw the corpus in, each ending in "/") is run
// alone first. A file is a culprit only when a run of it alone fails. When every file of the corpus
// failed alone, `probe` runs once, as one of the reruns: a producer that indexes nothing shows no
// file to blame, one that indexes the probe's file blames them all. The search gives up when the
// bound is reached, when no part fails on its own, or when the probe fails too.
Found find_culprits(const std::set<std::string>& corpus, std::string_view first_failure,
                    const std::vector<std::string>& prefixes, const RunPart& run, const RunProbe& probe,
                    const Bound& bound);

// The paths of `corpus` that `message` names right after one of `prefixes`, in the order named,
// each once.
std::vector<std::string> named_paths(std::string_view message, const std::vector<std::string>& prefixes,
                                     const std::set<std::string>& corpus);

// Writes the probe's file `dir`/`name` with `source`, making `dir` first; a failure to write it is
// an Ended trial, since no file of the corpus is to blame for it.
std::expected<std::filesystem::path, Trial> write_probe_file(const std::filesystem::path& dir, std::string_view name,
                                                             std::string_view source);

// "[WARN] {leg} 腿略過 {n} 個 producer 無法索引的檔案…": the leg's one note for what it left out.
std::string left_out_note(std::string_view leg, const std::set<std::string>& culprits, const Found& found);

}  // namespace tessary::culprits
