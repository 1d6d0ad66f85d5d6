#include "index/culprits.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>
#include <vector>

namespace tessary::testing {
namespace {

using culprits::Trial;

std::set<std::string> files(int n) {
    std::set<std::string> out;
    for (int i = 0; i < n; ++i) out.insert("src/f" + std::to_string(1000 + i) + ".ts");
    return out;
}

std::string file(int i) { return "src/f" + std::to_string(1000 + i) + ".ts"; }

// A producer that fails whenever it is given one of `bad` (files that kill it, and files that
// cannot be given without one of them); with `tail`, also when given a file of `tail` without
// `head` (a file that overflows the producer when run without what comes before it). Every run is
// remembered, with the set the last run that passed was given.
struct FakeProducer {
    FakeProducer(std::set<std::string> bad_files, std::size_t size, std::string message = "crash",
                 std::set<std::string> tail_files = {}, std::string head_file = {})
        : bad(std::move(bad_files)), corpus_size(size), says(std::move(message)), tail(std::move(tail_files)),
          head(std::move(head_file)) {}

    std::set<std::string> bad;
    std::size_t corpus_size = 0;
    std::string says;  // its failure message
    std::set<std::string> tail;
    std::string head;
    bool probe_fails = false;

    std::vector<std::set<std::string>> runs;
    std::vector<std::set<std::string>> alone_runs;
    std::size_t probes = 0;
    std::optional<std::set<std::string>> last_passed;

    bool fails(const std::set<std::string>& index) const {
        for (const auto& k : bad)
            if (index.contains(k)) return true;
        if (!index.contains(head))
            for (const auto& t : tail)
                if (index.contains(t)) return true;
        return false;
    }
    culprits::RunPart runner() {
        return [this](const std::set<std::string>& index, const std::set<std::string>& left_out) {
            EXPECT_EQ(index.size() + left_out.size(), corpus_size);
            for (const auto& p : index) EXPECT_FALSE(left_out.contains(p)) << p;
            runs.push_back(index);
            if (fails(index)) return Trial{Trial::Failed, says};
            last_passed = index;
            return Trial{Trial::Passed, {}};
        };
    }
    // A run of files by themselves fails as the producer fails on them, its output aside.
    culprits::RunAlone alone() {
        return [this](const std::set<std::string>& files) {
            alone_runs.push_back(files);
            return fails(files) ? Trial{Trial::Failed, says} : Trial{Trial::Passed, {}};
        };
    }
    culprits::RunProbe probe() {
        return [this] {
            EXPECT_TRUE(runs.empty()) << "the probe comes first";
            ++probes;
            if (probe_fails) return Trial{Trial::Failed, says};
            last_passed = std::set<std::string>{};
            return Trial{Trial::Passed, {}};
        };
    }
};

std::size_t halvings(std::size_t n) { return static_cast<std::size_t>(std::bit_width(n)); }

// Whatever the files to blame, the search finds exactly them after the probe, the last run that
// passed is the corpus without them, and each costs about a halving of the corpus per rerun.
TEST(Culprits, FindsEveryFileWithoutWhichTheProducerPasses) {
    struct Case {
        const char* what;
        int n;
        std::set<std::string> bad;
        std::string message;
        std::size_t at_most_reruns;
        std::set<std::string> tail = {};
        std::string head = {};
    };
    const std::string root = "/r/";
    std::set<std::string> importers{file(3), file(9), file(17), file(22), file(30), file(38)};
    std::set<std::string> killer_and_importers = importers;
    killer_and_importers.insert(file(25));
    std::string thirty_good = "while checking";
    for (int i = 0; i < 30; ++i) thirty_good += " /r/" + file(2 * i) + ":";
    std::set<std::string> chain_tail;
    for (int i = 180; i < 200; ++i) chain_tail.insert(file(i));
    const std::vector<Case> cases = {
        // The probe, a halving each, the file's three runs by itself and the run over the rest.
        {"one of one hundred", 100, {file(37)}, "RangeError: Maximum call stack size exceeded", 1 + 7 + 3 + 1},
        {"the first", 16, {file(0)}, "", 1 + 4 + 3 + 1},
        {"the last", 16, {file(15)}, "", 1 + 4 + 3},
        {"three of one hundred", 100, {file(5), file(50), file(95)}, "", 1 + 3 * (7 + 3 + 1)},
        {"a killer and six importers among forty", 40, killer_and_importers, "", 1 + 7 * (6 + 3 + 1)},
        {"named by the failure", 1000, {file(500)}, "Fatal error: {\n  currentFilepath: '/r/src/f1500.ts',\n}", 1 + 1 + 3},
        {"thirty good files named", 64, {file(41)}, thirty_good, 1 + 2 + 6 + 3 + 1},
        {"a chain whose tail fails without its head, and two killers", 200, {file(20), file(120)}, "",
         1 + 2 * (8 + 3 + 1), chain_tail, file(0)},
        {"every file", 4, files(4), "", 1 + 4 * (3 + 3 + 1)},
        {"the one file, named", 1, files(1), "crash in /r/src/f1000.ts", 1 + 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto corpus = files(c.n);
        FakeProducer producer{c.bad, corpus.size(), c.message, c.tail, c.head};
        const auto bound = culprits::bound_for(corpus.size(), std::chrono::seconds(1));
        const auto found = culprits::find_culprits(corpus, c.message, {root}, producer.runner(), producer.probe(),
                                                   producer.alone(), bound);
        EXPECT_TRUE(found.passed) << found.why;
        EXPECT_EQ(found.culprits, c.bad);
        EXPECT_EQ(producer.probes, 1u);
        EXPECT_EQ(found.reruns, producer.runs.size() + producer.alone_runs.size() + 1);
        // Each file left out failed by itself three times, and no other file was run by itself.
        EXPECT_EQ(producer.alone_runs.size(), culprits::kAloneFailures * c.bad.size());
        EXPECT_LE(found.reruns, c.at_most_reruns);
        EXPECT_LE(found.reruns, bound.reruns + bound.per_culprit * c.bad.size());
        std::set<std::string> rest = corpus;
        for (const auto& k : c.bad) rest.erase(k);
        EXPECT_EQ(found.everything_left_out, rest.empty());
        ASSERT_TRUE(producer.last_passed.has_value());
        EXPECT_EQ(*producer.last_passed, rest);
        EXPECT_TRUE(found.why.empty()) << found.why;
        // No run was given a tail without its head: no part of the corpus runs alone.
        for (const auto& run : producer.runs)
            for (const auto& t : c.tail) EXPECT_FALSE(run.contains(t) && !run.contains(c.head));
    }
}

// A failure with every file left out is no file's doing: the probe is the one run, nothing is
// named, and the search says why.
TEST(Culprits, AProbeThatFailsEndsTheSearchNamingNoFile) {
    const auto corpus = files(6);
    FakeProducer producer{corpus, corpus.size()};
    producer.probe_fails = true;
    const auto found = culprits::find_culprits(corpus, "crash /r/src/f1001.ts", {"/r/"}, producer.runner(),
                                               producer.probe(), producer.alone(),
                                               culprits::bound_for(corpus.size(), std::chrono::seconds(1)));
    EXPECT_FALSE(found.passed);
    EXPECT_TRUE(found.probe_failed);
    EXPECT_TRUE(found.culprits.empty());
    EXPECT_EQ(found.reruns, 1u);
    EXPECT_TRUE(producer.runs.empty());
    EXPECT_NE(found.why.find("（略過全部 6 個檔案，producer 仍失敗——失敗非任何檔案所致）：已重跑 1 次"), std::string::npos)
        << found.why;
    EXPECT_TRUE(found.why.ends_with("找到 0 個")) << found.why;
}

// Any two failing runs, wherever they fall among the runs of a search (the probe, the runs over
// parts, the runs of a file by itself), blame no file; a real killer beside them is still found.
TEST(Culprits, AnyTwoFailingRunsBlameNothing) {
    for (const int n : {1, 2, 7, 24}) {
        const auto corpus = files(n);
        for (const bool with_killer : {false, true}) {
            const std::string killer = file(n / 2);
            // The runs of a search without transient failures bound where the two may fall.
            for (std::size_t i = 0; i < 40; ++i) {
                for (std::size_t j = i + 1; j < 40; ++j) {
                    SCOPED_TRACE(::testing::Message() << n << " files, runs " << i << " and " << j << " fail"
                                                      << (with_killer ? ", a killer" : ""));
                    std::size_t run = 0;
                    // The first run failed (for the killer, or by chance); the search's runs count
                    // from 1, and i = 0 leaves one failure of the search.
                    auto transient = [&] {
                        ++run;
                        return run == i || run == j;
                    };
                    auto kills = [&](const std::set<std::string>& index) { return with_killer && index.contains(killer); };
                    const culprits::RunPart part = [&](const std::set<std::string>& index, const std::set<std::string>&) {
                        const bool failed = transient();
                        return failed || kills(index) ? Trial{Trial::Failed, "out of memory"} : Trial{Trial::Passed, {}};
                    };
                    const culprits::RunAlone alone = [&](const std::set<std::string>& index) {
                        const bool failed = transient();
                        return failed || kills(index) ? Trial{Trial::Failed, "out of memory"} : Trial{Trial::Passed, {}};
                    };
                    const culprits::RunProbe probe = [&] {
                        return transient() ? Trial{Trial::Failed, "out of memory"} : Trial{Trial::Passed, {}};
                    };
                    const auto found = culprits::find_culprits(corpus, "out of memory", {"/r/"}, part, probe, alone,
                                                               culprits::bound_for(corpus.size(), std::chrono::seconds(1)));
                    const std::set<std::string> killers =
                        with_killer ? std::set<std::string>{killer} : std::set<std::string>{};
                    if (found.passed) {
                        EXPECT_EQ(found.culprits, killers) << found.why;
                    } else {
                        EXPECT_TRUE(found.culprits.empty() || found.culprits == killers) << found.why;
                    }
                    for (const auto& c : found.culprits) EXPECT_TRUE(killers.contains(c)) << c;
                }
            }
        }
    }
}

// A producer that fails over more than six files, whichever: no file fails by itself, so none is
// left out or named, and the search says that the producer fails over the corpus.
TEST(Culprits, AProducerThatFailsPastSomeFilesBlamesNone) {
    const auto corpus = files(10);
    std::size_t alone_runs = 0;
    const culprits::RunPart part = [&](const std::set<std::string>& index, const std::set<std::string>&) {
        return index.size() > 6 ? Trial{Trial::Failed, "JavaScript heap out of memory"} : Trial{Trial::Passed, {}};
    };
    const culprits::RunAlone alone = [&](const std::set<std::string>& index) {
        ++alone_runs;
        return index.size() > 6 ? Trial{Trial::Failed, "JavaScript heap out of memory"} : Trial{Trial::Passed, {}};
    };
    const culprits::RunProbe probe = [] { return Trial{Trial::Passed, {}}; };
    const auto found = culprits::find_culprits(corpus, "JavaScript heap out of memory", {"/r/"}, part, probe, alone,
                                               culprits::bound_for(corpus.size(), std::chrono::seconds(1)));
    EXPECT_FALSE(found.passed);
    EXPECT_TRUE(found.culprits.empty());
    EXPECT_EQ(alone_runs, 1u);
    EXPECT_NE(found.why.find("（producer 在整個語料上失敗，但無任何檔案單獨失敗——失敗非任何檔案所致）"), std::string::npos)
        << found.why;
    EXPECT_EQ(found.why.find("src/f"), std::string::npos) << found.why;
    EXPECT_TRUE(found.why.ends_with("找到 0 個")) << found.why;
}

// The bound grows with what is found: ten killers among a thousand files are all found, while a
// search that finds nothing stops at the bound it started with.
TEST(Culprits, TheBoundGrowsWithWhatIsFound) {
    {
        const auto corpus = files(1000);
        std::set<std::string> killers;
        for (int i = 0; i < 10; ++i) killers.insert(file(37 + 97 * i));
        FakeProducer producer{killers, corpus.size()};
        const auto bound = culprits::bound_for(corpus.size(), std::chrono::seconds(1));
        const auto found = culprits::find_culprits(corpus, "crash", {"/r/"}, producer.runner(), producer.probe(),
                                                   producer.alone(), bound);
        EXPECT_TRUE(found.passed) << found.why;
        EXPECT_EQ(found.culprits, killers);
        EXPECT_GT(found.reruns, bound.reruns);
    }
    {
        // Only the whole fails: with no culprit found the search stops at the bound it started with.
        const auto corpus = files(8);
        std::size_t runs = 0;
        const culprits::RunPart only_whole = [&](const std::set<std::string>& index, const std::set<std::string>&) {
            ++runs;
            return index.size() == 8 ? Trial{Trial::Failed, "out of memory"} : Trial{Trial::Passed, {}};
        };
        const culprits::RunProbe probe = [] { return Trial{Trial::Passed, {}}; };
        const culprits::RunAlone alone = [](const std::set<std::string>&) { return Trial{Trial::Passed, {}}; };
        const auto found = culprits::find_culprits(corpus, "out of memory", {"/r/"}, only_whole, probe, alone,
                                                   culprits::Bound{3, 0, std::chrono::hours(1)});
        EXPECT_FALSE(found.passed);
        EXPECT_EQ(found.reruns, 3u);
        EXPECT_NE(found.why.find("（重跑次數達上限 3 次）：已重跑 3 次"), std::string::npos) << found.why;
    }
}

// A run that fails for no file's sake ends the search at once.
TEST(Culprits, ARunThatEndsStopsTheSearch) {
    const auto corpus = files(8);
    std::size_t runs = 0;
    const culprits::RunPart stalls = [&](const std::set<std::string>&, const std::set<std::string>&) {
        ++runs;
        return Trial{Trial::Ended, "scip-typescript 停滯"};
    };
    const culprits::RunProbe probe = [] { return Trial{Trial::Passed, {}}; };
    const culprits::RunAlone alone = [](const std::set<std::string>&) { return Trial{Trial::Ended, "unused"}; };
    const auto found = culprits::find_culprits(corpus, "crash", {"/r/"}, stalls, probe, alone,
                                               culprits::bound_for(corpus.size(), std::chrono::seconds(1)));
    EXPECT_FALSE(found.passed);
    EXPECT_FALSE(found.probe_failed);
    EXPECT_EQ(runs, 1u);
    EXPECT_EQ(found.reruns, 2u);
    EXPECT_NE(found.why.find("（scip-typescript 停滯）"), std::string::npos) << found.why;
}

// A leg as the driver sees it: a producer that fails on any of `bad` given with the files it
// runs, and on any run whose number is in `transient` (the first run is run 1).
struct Leg {
    explicit Leg(std::set<std::string> killers, std::set<std::size_t> failing = {}, std::set<std::string> by_itself = {})
        : bad(std::move(killers)), transient(std::move(failing)), fails_by_itself(std::move(by_itself)) {}

    std::set<std::string> bad;
    std::set<std::size_t> transient;
    std::set<std::string> fails_by_itself;  // good inside the corpus, failing given alone
    std::size_t runs = 0;
    std::vector<std::set<std::string>> given;
    std::optional<std::set<std::string>> output;  // of the last run that passed over files of the leg

    Trial run(const std::set<std::string>& index, bool the_legs) {
        ++runs;
        given.push_back(index);
        bool failed = transient.contains(runs);
        for (const auto& b : bad) failed = failed || index.contains(b);
        if (index.size() == 1 && fails_by_itself.contains(*index.begin())) failed = true;
        if (failed) return Trial{Trial::Failed, "crash"};
        if (the_legs) output = index;
        return Trial{Trial::Passed, {}};
    }
    culprits::Runs runs_of() {
        culprits::Runs r;
        r.first = [this](const std::set<std::string>& index) { return run(index, true); };
        r.part = [this](const std::set<std::string>& index, const std::set<std::string>&) { return run(index, true); };
        r.probe = [this] { return run({}, false); };
        r.alone = [this](const std::set<std::string>& index) { return run(index, false); };
        r.prefixes = {"/r/"};
        return r;
    }
};

// The listed files of the build before are tried by themselves first, in one run split only where
// it fails: a listed file that fails by itself stays out, the others go back into the run over the
// corpus, so a remembered killer costs a small run and a list of good files one run.
TEST(Culprits, ListedFilesAreCheckedByThemselvesFirst) {
    struct Case {
        const char* what;
        int n;
        std::set<std::string> listed, bad;
        std::set<std::string> left_out;
        std::size_t at_most_runs;
        std::size_t at_most_files;  // over all runs
        bool everything = false;
        std::set<std::string> fails_by_itself = {};
    };
    std::set<std::string> forged;
    for (int i = 2; i < 41; ++i) forged.insert(file(i));
    std::set<std::string> forged_and_killer = forged;
    forged_and_killer.insert(file(0));
    const std::vector<Case> cases = {
        {"thirty-nine good files forged into a list of a 41-file leg", 41, forged, {}, {}, 2, 39 + 41},
        // The killer by itself, then the rest.
        {"a lone killer built again", 12, {file(4)}, {file(4)}, {file(4)}, 2, 1 + 11},
        {"two killers built again", 40, {file(4), file(30)}, {file(4), file(30)}, {file(4), file(30)}, 4,
         2 + 1 + 1 + 38},
        // The list's halvings hold 40, 40, 20, 10, 5, 3 and 2 files, and the rest 40.
        {"a killer listed among thirty-nine good files", 41, forged_and_killer, {file(0)}, {file(0)}, 2 + 2 * 6,
         3 * 40 + 40},
        // Its run by itself, and the probe.
        {"the only file, a killer", 1, {file(0)}, {file(0)}, {file(0)}, 2, 1, true},
        {"a listed file that fails by itself, though not inside the corpus", 5, {file(2)}, {}, {file(2)}, 2, 1 + 4,
         false, {file(2)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Leg leg{c.bad, {}, c.fails_by_itself};
        const auto corpus = files(c.n);
        const auto verdict = culprits::settle(corpus, c.listed, leg.runs_of());
        ASSERT_TRUE(verdict.passed) << verdict.failure;
        EXPECT_EQ(verdict.left_out, c.left_out);
        EXPECT_EQ(verdict.listed_kept, c.left_out.size());
        EXPECT_EQ(verdict.everything_left_out, c.everything);
        EXPECT_LE(leg.runs, c.at_most_runs);
        std::size_t given = 0;
        for (const auto& g : leg.given) given += g.size();
        EXPECT_LE(given, c.at_most_files);
        EXPECT_EQ(verdict.reruns + 1, leg.runs);
        std::set<std::string> rest = corpus;
        for (const auto& k : c.left_out) rest.erase(k);
        if (!c.everything) {
            EXPECT_EQ(leg.output, rest);
        }
    }
}

// A verdict that would leave a leg without a file fails the leg, unless every file it leaves out
// was left out by an earlier build: a producer that failed four runs in a row keeps the slot, and
// the next build tries the file by itself.
TEST(Culprits, NoVerdictOfOneBuildEmptiesALeg) {
    {
        // The first run fails, the probe passes, the file's three runs by itself fail.
        Leg leg{{}, {1, 3, 4, 5}};
        const auto verdict = culprits::settle(files(1), {}, leg.runs_of());
        EXPECT_FALSE(verdict.passed);
        EXPECT_EQ(verdict.to_confirm, std::set<std::string>{file(0)});
        EXPECT_NE(verdict.failure.find("此腿全部 1 個檔案單獨執行 producer 皆失敗（例：src/f1000.ts），其中 1 個非前次 build 所略過"),
                  std::string::npos)
            << verdict.failure;
        EXPECT_EQ(leg.runs, 5u);
        // The next build tries it by itself, then runs the corpus with it.
        Leg next{{}};
        const auto again = culprits::settle(files(1), verdict.to_confirm, next.runs_of());
        ASSERT_TRUE(again.passed) << again.failure;
        EXPECT_TRUE(again.left_out.empty());
        EXPECT_EQ(next.runs, 2u);
        EXPECT_EQ(next.output, files(1));
    }
    {
        // A killer that the build before left out: the leg is emptied, as that build left it.
        Leg leg{{file(0)}};
        const auto verdict = culprits::settle(files(1), {file(0)}, leg.runs_of());
        ASSERT_TRUE(verdict.passed) << verdict.failure;
        EXPECT_TRUE(verdict.everything_left_out);
    }
    {
        // One killer listed, the other new: every file is to be tried again.
        Leg leg{files(2)};
        const auto verdict = culprits::settle(files(2), {file(0)}, leg.runs_of());
        EXPECT_FALSE(verdict.passed);
        EXPECT_EQ(verdict.to_confirm, files(2));
        EXPECT_NE(verdict.failure.find("其中 1 個非前次 build 所略過"), std::string::npos) << verdict.failure;
    }
    {
        // A leg with a file the producer indexes loses its killer in one build, as before.
        Leg leg{{file(1)}};
        const auto verdict = culprits::settle(files(3), {}, leg.runs_of());
        ASSERT_TRUE(verdict.passed) << verdict.failure;
        EXPECT_EQ(verdict.left_out, std::set<std::string>{file(1)});
        EXPECT_TRUE(verdict.to_confirm.empty());
    }
}

// Run by run, what the driver makes of failures that are no file's doing and of a stop.
TEST(Culprits, TheDriverBlamesNoFileForAFailureThatDoesNotRepeat) {
    {
        // The first and fifth runs of four files fail: no file is left out.
        Leg leg{{}, {1, 5}};
        const auto corpus = files(4);
        const auto verdict = culprits::settle(corpus, {}, leg.runs_of());
        EXPECT_TRUE(verdict.left_out.empty()) << culprits::left_out_note("typescript", verdict);
        if (verdict.passed) {
            EXPECT_EQ(leg.output, corpus);
        }
    }
    {
        // One file whose producer fails every other run: never left out.
        for (std::size_t first = 1; first <= 2; ++first) {
            Leg leg{{}};
            for (std::size_t r = first; r < 40; r += 2) leg.transient.insert(r);
            const auto verdict = culprits::settle(files(1), {}, leg.runs_of());
            EXPECT_TRUE(verdict.left_out.empty());
            EXPECT_FALSE(verdict.everything_left_out);
        }
    }
    {
        // A listed file whose one run fails by chance stays out of this build, no more.
        Leg leg{{}, {1}};
        const auto verdict = culprits::settle(files(3), {file(1)}, leg.runs_of());
        ASSERT_TRUE(verdict.passed);
        EXPECT_EQ(verdict.left_out, std::set<std::string>{file(1)});
        Leg next{{}};
        EXPECT_TRUE(culprits::settle(files(3), {file(1)}, next.runs_of()).left_out.empty());
    }
    {
        // Every file listed and the producer failing on anything: the leg fails, naming no file,
        // after the run of the files and the probe.
        Leg leg{files(2), {2}};
        const auto verdict = culprits::settle(files(2), files(2), leg.runs_of());
        EXPECT_FALSE(verdict.passed);
        EXPECT_NE(verdict.failure.find("略過全部 2 個檔案，producer 仍失敗——失敗非任何檔案所致"), std::string::npos)
            << verdict.failure;
        EXPECT_TRUE(verdict.to_confirm.empty());
        EXPECT_EQ(leg.runs, 2u);
    }
}

TEST(Culprits, TheBoundCountsHalvingsAndRunsOfTheCorpus) {
    EXPECT_EQ(culprits::bound_for(1, std::chrono::seconds(1)).reruns, 8u);
    EXPECT_EQ(culprits::bound_for(1000, std::chrono::seconds(1)).reruns, 26u);
    EXPECT_EQ(culprits::bound_for(1000, std::chrono::seconds(1)).per_culprit, 14u);
    EXPECT_EQ(culprits::bound_for(1000, std::chrono::seconds(1)).unit, std::chrono::seconds(5));
    EXPECT_EQ(culprits::bound_for(1000, std::chrono::seconds(60)).unit, std::chrono::seconds(60));
    EXPECT_EQ(halvings(1000), 10u);
}

TEST(Culprits, NamedPathsAreCorpusFilesAfterAPrefix) {
    const std::set<std::string> corpus{"a.py", "pkg/b.py", "pkg/c d.py"};
    const std::string message =
        "error in '/r/pkg/b.py' at /t/a.py:3:1 (/r/pkg/b.py) and /r/pkg/zz.py, /r/pkg/c d.py, /elsewhere/a.py";
    EXPECT_EQ(culprits::named_paths(message, {"/r/", "/t/"}, corpus), (std::vector<std::string>{"pkg/b.py", "a.py"}));
    EXPECT_TRUE(culprits::named_paths(message, {"/x/"}, corpus).empty());
}

}  // namespace
}  // namespace tessary::testing
