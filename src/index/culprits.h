#pragma once
// Which files of a corpus a producer cannot index: after a run over the whole corpus failed, the
// producer runs again with parts of it left out until the files without which it passes are
// known. No measure taken beforehand knows every shape a producer cannot survive; only the
// producer does. Both legs hand their runs to `settle`, so that every rule below holds alike.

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
// the corpus, on the tree and with the options of the run that failed. The output of a run that
// passes is the leg's until a later run passes; a run that fails leaves it as it was.
using RunPart = std::function<Trial(const std::set<std::string>& index, const std::set<std::string>& left_out)>;

// The run with every file of the corpus left out, on the same tree and with the same options as
// the other runs (a small file of the build's own standing in for the corpus, its output written
// aside): whether the producer fails for something no file of the corpus is.
using RunProbe = std::function<Trial()>;

// The run over `files` by themselves (with what they import, where the leg's producer follows
// imports), with the options of the other runs, its output written aside.
using RunAlone = std::function<Trial(const std::set<std::string>& files)>;

// How many runs of a file by itself must fail, one after the other, before it is left out: a
// producer that fails at random at rate p blames a good file it tries so with chance p^3.
inline constexpr std::size_t kAloneFailures = 3;

struct Bound {
    std::size_t reruns = 0;       // before any culprit is found
    std::size_t per_culprit = 0;  // more reruns for each culprit found
    // The least time a run of the corpus's size is counted at; the longest run seen counts
    // instead when it is longer. No rerun starts past as many of them as reruns are allowed.
    std::chrono::milliseconds unit{0};
};

// How far a search over `corpus_size` files goes after a first run that took `first_run`: the
// probe, a run for each halving of the corpus and a few more, and as many again for each culprit
// found; a first run counts as at least 5 s.
Bound bound_for(std::size_t corpus_size, std::chrono::milliseconds first_run);

struct Found {
    // Files without which (and without the culprits before them) the producer passes where it
    // failed with them, each of which failed by itself kAloneFailures times.
    std::set<std::string> culprits;
    // The last run that passed was over the corpus without the culprits; or every file of the
    // corpus is a culprit and the probe passed (`everything_left_out`).
    bool passed = false;
    // Every file of the corpus is a culprit: no run of the search left an output for the leg.
    bool everything_left_out = false;
    // The producer failed with every file of the corpus left out: no file is to blame.
    bool probe_failed = false;
    std::size_t reruns = 0;
    std::chrono::milliseconds elapsed{0};
    // Why it did not pass: what was found and tried, and the last failure; to follow the leg's
    // own failure message.
    std::string why;
};

// `corpus` failed as a whole with `first_failure`. The probe runs first: when it does not pass,
// the search ends naming no file. The candidate is the file whose addition to the files before it
// (byte order, culprits found so far left out) fails where the run without it passed; it is a
// culprit when its run by itself fails kAloneFailures times in a row. A candidate whose run by
// itself passes is no culprit: the run that blamed it runs again, and when it fails again the
// producer fails over the corpus though no file fails by itself, and the search ends naming no
// file. The run over the rest then tells whether more are to be found. A path of the corpus that a
// failure names after one of `prefixes` (the directories the producer saw the corpus in, each
// ending in "/") is tried first, by leaving it out, within a few reruns. The search gives up when
// the bound is reached or a run ends for a reason no file is.
Found find_culprits(const std::set<std::string>& corpus, std::string_view first_failure,
                    const std::vector<std::string>& prefixes, const RunPart& run, const RunProbe& probe,
                    const RunAlone& alone, const Bound& bound);

// The paths of `corpus` that `message` names right after one of `prefixes`, in the order named,
// each once.
std::vector<std::string> named_paths(std::string_view message, const std::vector<std::string>& prefixes,
                                     const std::set<std::string>& corpus);

// Writes the probe's file into `dir` with `source`, making `dir` first: `name`, or
// "{stem}_{n}{ext}" for the first n free when a file of that name is there. A failure to write it
// is an Ended trial, since no file of the corpus is to blame for it.
std::expected<std::filesystem::path, Trial> write_probe_file(const std::filesystem::path& dir, std::string_view name,
                                                             std::string_view source);

// What a leg hands the driver: its first run over the corpus (less the listed files that still
// fail) and the runs of a search.
struct Runs {
    // The leg's own first run over `index`; its output is the leg's when it passes.
    std::function<Trial(const std::set<std::string>& index)> first;
    RunPart part;
    RunProbe probe;
    RunAlone alone;
    std::vector<std::string> prefixes;  // as find_culprits takes them
};

// What the driver settled for a leg.
struct Verdict {
    // An output over the corpus without `left_out` is the leg's (or every file is left out and
    // the producer passed without them: `everything_left_out`).
    bool passed = false;
    bool everything_left_out = false;
    std::set<std::string> left_out;
    std::size_t listed_kept = 0;  // of `left_out`, known from the build before and still failing
    std::size_t reruns = 0;       // besides the first run
    std::chrono::milliseconds elapsed{0};
    std::string failure;  // when it did not pass: the leg fails with this
    // When it did not pass because every file of the leg failed by itself, some of them for the
    // first time: the leg's files, for the next build to try by themselves before its first run.
    std::set<std::string> to_confirm;
};

// The one order of both legs. The files of `listed` (files an earlier build left out, unchanged
// since) are tried by themselves first: one run holding them all, split in halves only where it
// fails, so a list of good files costs one small run; a listed file stays out when its run by
// itself fails, and a run that passes brings back every file it held. Where no file would be left
// to run, the probe runs before the first split: the producer must work for a file to be kept out
// on its failure. The checks are bounded as a search over the list; past the bound the leg fails,
// keeping no file out untried. The first run then goes over the corpus less the listed files that
// still fail; when it fails, the search looks for the files to blame. A verdict that would leave
// the leg without a file, blaming a file no earlier build left out, fails the leg (`to_confirm`).
Verdict settle(const std::set<std::string>& corpus, const std::set<std::string>& listed, const Runs& runs);

// "[WARN] {leg} 腿略過 {n} 個 producer 無法索引的檔案…": the leg's one note for what it left out.
std::string left_out_note(std::string_view leg, const Verdict& verdict);

}  // namespace tessary::culprits
