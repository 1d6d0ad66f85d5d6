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
        {"one of one hundred", 100, {file(37)}, "RangeError: Maximum call stack size exceeded", 1 + 7 + 2},
        {"the first", 16, {file(0)}, "", 1 + 4 + 2},
        {"the last", 16, {file(15)}, "", 1 + 4 + 1},
        {"three of one hundred", 100, {file(5), file(50), file(95)}, "", 1 + 3 * (7 + 2)},
        {"a killer and six importers among forty", 40, killer_and_importers, "", 1 + 7 * (6 + 2)},
        {"named by the failure", 1000, {file(500)}, "Fatal error: {\n  currentFilepath: '/r/src/f1500.ts',\n}", 3},
        {"thirty good files named", 64, {file(41)}, thirty_good, 1 + 2 + 6 + 2},
        {"a chain whose tail fails without its head, and two killers", 200, {file(20), file(120)}, "",
         1 + 2 * (8 + 2), chain_tail, file(0)},
        {"every file", 4, files(4), "", 1 + 4 * (3 + 2)},
        {"the one file, named", 1, files(1), "crash in /r/src/f1000.ts", 1 + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto corpus = files(c.n);
        FakeProducer producer{c.bad, corpus.size(), c.message, c.tail, c.head};
        const auto bound = culprits::bound_for(corpus.size(), std::chrono::seconds(1));
        const auto found = culprits::find_culprits(corpus, c.message, {root}, producer.runner(), producer.probe(), bound);
        EXPECT_TRUE(found.passed) << found.why;
        EXPECT_EQ(found.culprits, c.bad);
        EXPECT_EQ(producer.probes, 1u);
        EXPECT_EQ(found.reruns, producer.runs.size() + 1);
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
                                               producer.probe(), culprits::bound_for(corpus.size(), std::chrono::seconds(1)));
    EXPECT_FALSE(found.passed);
    EXPECT_TRUE(found.probe_failed);
    EXPECT_TRUE(found.culprits.empty());
    EXPECT_EQ(found.reruns, 1u);
    EXPECT_TRUE(producer.runs.empty());
    EXPECT_NE(found.why.find("（略過全部 6 個檔案，producer 仍失敗——失敗非任何檔案所致）：已重跑 1 次"), std::string::npos)
        << found.why;
    EXPECT_TRUE(found.why.ends_with("找到 0 個")) << found.why;
}

// A producer that fails now and then, but never twice running the same files, loses no file,
// whichever runs it fails; a real killer among the files is still found.
TEST(Culprits, AFailureThatDoesNotRepeatLeavesNoFileOut) {
    const auto corpus = files(24);
    for (const bool with_killer : {false, true}) {
        for (unsigned seed = 1; seed <= 300; ++seed) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed << (with_killer ? " with a killer" : ""));
            std::mt19937 random(seed);
            // The first run, over the whole corpus, failed.
            std::set<std::set<std::string>> failed_once{corpus};
            const std::set<std::string> killers = with_killer ? std::set<std::string>{file(11)} : std::set<std::string>{};
            const culprits::RunPart flaky = [&](const std::set<std::string>& index, const std::set<std::string>&) {
                if (index.contains(file(11)) && with_killer) return Trial{Trial::Failed, "killed"};
                if (random() % 10 < 4 && failed_once.insert(index).second) return Trial{Trial::Failed, "out of memory"};
                return Trial{Trial::Passed, {}};
            };
            const culprits::RunProbe probe = [&] {
                if (random() % 10 < 4 && failed_once.insert({"probe"}).second) return Trial{Trial::Failed, "out of memory"};
                return Trial{Trial::Passed, {}};
            };
            const auto found = culprits::find_culprits(corpus, "out of memory", {"/r/"}, flaky, probe,
                                                       culprits::bound_for(corpus.size(), std::chrono::seconds(1)));
            if (found.passed) {
                EXPECT_EQ(found.culprits, killers);
            } else {
                EXPECT_TRUE(found.culprits.empty() || found.culprits == killers) << found.why;
            }
        }
    }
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
        const auto found = culprits::find_culprits(corpus, "crash", {"/r/"}, producer.runner(), producer.probe(), bound);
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
        const auto found = culprits::find_culprits(corpus, "out of memory", {"/r/"}, only_whole, probe,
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
    const auto found = culprits::find_culprits(corpus, "crash", {"/r/"}, stalls, probe,
                                               culprits::bound_for(corpus.size(), std::chrono::seconds(1)));
    EXPECT_FALSE(found.passed);
    EXPECT_FALSE(found.probe_failed);
    EXPECT_EQ(runs, 1u);
    EXPECT_EQ(found.reruns, 2u);
    EXPECT_NE(found.why.find("（scip-typescript 停滯）"), std::string::npos) << found.why;
}

// Files an earlier build left out stay out only while they still fail alone.
TEST(Culprits, CarriedFilesStayOutOnlyWhileTheyFail) {
    std::vector<std::string> tried;
    const auto checked = culprits::check_carried({"a.py", "forged.py", "b.py"}, [&](const std::string& f) {
        tried.push_back(f);
        return f == "forged.py" ? Trial{Trial::Passed, {}} : Trial{Trial::Failed, "crash"};
    });
    EXPECT_EQ(checked.still_failing, (std::set<std::string>{"a.py", "b.py"}));
    EXPECT_EQ(checked.reruns, 3u);
    EXPECT_EQ(tried, (std::vector<std::string>{"a.py", "b.py", "forged.py"}));
    EXPECT_TRUE(checked.ended.empty());

    const auto ended = culprits::check_carried({"a.py", "b.py"}, [](const std::string&) {
        return Trial{Trial::Ended, "stalled"};
    });
    EXPECT_EQ(ended.ended, "stalled");
    EXPECT_EQ(ended.reruns, 1u);
    EXPECT_TRUE(ended.still_failing.empty());
}

TEST(Culprits, TheBoundCountsHalvingsAndRunsOfTheCorpus) {
    EXPECT_EQ(culprits::bound_for(1, std::chrono::seconds(1)).reruns, 8u);
    EXPECT_EQ(culprits::bound_for(1000, std::chrono::seconds(1)).reruns, 26u);
    EXPECT_EQ(culprits::bound_for(1000, std::chrono::seconds(1)).per_culprit, 12u);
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
