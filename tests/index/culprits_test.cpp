#include "index/culprits.h"

#include <gtest/gtest.h>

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

// A producer that fails whenever it is given one of `killers`, or, with `whole_only`, only when
// given the whole corpus; every run is remembered.
struct FakeProducer {
    std::set<std::string> killers;
    bool whole_only = false;
    std::size_t corpus_size = 0;
    std::string says;  // its failure message
    std::vector<std::set<std::string>> runs;
    bool probe_fails = false;
    std::size_t probes = 0;

    culprits::RunPart runner() {
        return [this](const std::set<std::string>& index, const std::set<std::string>& left_out) {
            EXPECT_EQ(index.size() + left_out.size(), corpus_size);
            for (const auto& p : index) EXPECT_FALSE(left_out.contains(p)) << p;
            runs.push_back(index);
            bool fails = whole_only ? index.size() == corpus_size : false;
            for (const auto& k : killers) fails = fails || index.contains(k);
            return Trial{fails ? Trial::Failed : Trial::Passed, fails ? says : std::string()};
        };
    }
    culprits::RunProbe probe() {
        return [this] {
            ++probes;
            return Trial{probe_fails ? Trial::Failed : Trial::Passed, probe_fails ? says : std::string()};
        };
    }
};

// The files the producer fails on alone are found, the last run is the rest and passed, and the
// reruns stay within the bound; a file the failure names is tried first.
TEST(Culprits, FindsTheFilesTheProducerFailsOnAlone) {
    struct Case {
        const char* what;
        int n;
        std::set<std::string> killers;
        std::string message;
        std::size_t at_most_reruns;
    };
    const std::string root = "/r/";
    const std::vector<Case> cases = {
        {"one of one hundred", 100, {"src/f1037.ts"}, "RangeError: Maximum call stack size exceeded", 9},
        {"the first", 16, {"src/f1000.ts"}, "", 6},
        {"the last", 16, {"src/f1015.ts"}, "", 6},
        {"two apart", 64, {"src/f1003.ts", "src/f1060.ts"}, "", 16},
        {"named by the failure", 1000, {"src/f1500.ts"}, "Fatal error: {\n  currentFilepath: '/r/src/f1500.ts',\n}", 2},
        {"an innocent named", 32, {"src/f1020.ts"}, "while checking /r/src/f1001.ts:", 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto corpus = files(c.n);
        FakeProducer producer{c.killers, false, corpus.size(), c.message, {}};
        const auto bound = culprits::bound_for(corpus.size(), std::chrono::seconds(1));
        const auto found = culprits::find_culprits(corpus, c.message, {root}, producer.runner(), producer.probe(), bound);
        EXPECT_TRUE(found.passed) << found.why;
        EXPECT_EQ(found.culprits, c.killers);
        EXPECT_EQ(found.reruns, producer.runs.size());
        EXPECT_EQ(producer.probes, 0u);
        EXPECT_FALSE(found.everything_left_out);
        EXPECT_LE(found.reruns, c.at_most_reruns);
        EXPECT_LE(found.reruns, bound.reruns);
        ASSERT_FALSE(producer.runs.empty());
        std::set<std::string> rest = corpus;
        for (const auto& k : c.killers) rest.erase(k);
        EXPECT_EQ(producer.runs.back(), rest);
        EXPECT_TRUE(found.why.empty());
    }
}

// When every file fails alone, the probe tells a producer that indexes nothing from files that are
// all to blame; it is one of the reruns the bound counts.
TEST(Culprits, EveryFileFailingAloneIsBlamedOnlyWhenTheProbePasses) {
    const auto corpus = files(4);
    struct Case {
        const char* what;
        bool probe_fails;
        std::size_t bound;  // reruns; the search takes 3 (halvings), then the probe
        bool passed;
        std::size_t probes;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"the probe passes", false, 100, true, 1, ""},
        {"the probe fails", true, 100, false, 1,
         "找尋 producer 無法索引的檔案未果（每個檔案單獨執行皆失敗，producer 跑自備的小檔也失敗——producer "
         "無法索引任何檔案）：已重跑 "},
        {"no rerun left for the probe", false, 0, false, 0, "重跑次數達上限 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeProducer producer{corpus, false, corpus.size(), "crash", {}};
        producer.probe_fails = c.probe_fails;
        // Each file alone after the first, named by the failure, so the count of runs is known.
        std::size_t runs_before_probe = 0;
        {
            FakeProducer counting{corpus, false, corpus.size(), "crash", {}};
            counting.probe_fails = true;
            const auto found = culprits::find_culprits(corpus, "crash", {"/r/"}, counting.runner(), counting.probe(),
                                                       culprits::Bound{1000, std::chrono::hours(1)});
            runs_before_probe = counting.runs.size();
            EXPECT_EQ(found.reruns, runs_before_probe + 1);
        }
        const std::size_t bound = c.bound == 0 ? runs_before_probe : c.bound;
        const auto found = culprits::find_culprits(corpus, "crash", {"/r/"}, producer.runner(), producer.probe(),
                                                   culprits::Bound{bound, std::chrono::hours(1)});
        EXPECT_EQ(found.passed, c.passed) << found.why;
        EXPECT_EQ(found.everything_left_out, c.passed);
        EXPECT_EQ(found.culprits, corpus);
        EXPECT_EQ(producer.probes, c.probes);
        EXPECT_EQ(found.reruns, producer.runs.size() + producer.probes);
        EXPECT_LE(found.reruns, bound);
        if (c.passed) {
            EXPECT_TRUE(found.why.empty()) << found.why;
        } else {
            EXPECT_NE(found.why.find(c.why), std::string::npos) << found.why;
            EXPECT_TRUE(found.why.ends_with("找到 4 個：src/f1000.ts、src/f1001.ts、src/f1002.ts")) << found.why;
        }
    }
}

// The search gives up, naming what it found and tried, when no part fails on its own, when every
// file fails alone and so does the probe, when the bound is reached and when a run fails for no
// file's sake.
TEST(Culprits, GivesUpNamingWhatWasFoundAndTried) {
    const auto corpus = files(8);
    {
        SCOPED_TRACE("only the whole fails");
        FakeProducer producer{{}, true, corpus.size(), "out of memory", {}};
        const auto found = culprits::find_culprits(corpus, "out of memory", {"/r/"}, producer.runner(),
                                                   producer.probe(), culprits::bound_for(corpus.size(), std::chrono::seconds(1)));
        EXPECT_FALSE(found.passed);
        EXPECT_TRUE(found.culprits.empty());
        EXPECT_NE(found.why.find("沒有一部分單獨失敗"), std::string::npos) << found.why;
        EXPECT_NE(found.why.find("已重跑 " + std::to_string(found.reruns) + " 次"), std::string::npos) << found.why;
        EXPECT_NE(found.why.find("找到 0 個"), std::string::npos) << found.why;
    }
    {
        SCOPED_TRACE("every file fails alone");
        FakeProducer producer{corpus, false, corpus.size(), "crash", {}};
        producer.probe_fails = true;
        const auto found = culprits::find_culprits(corpus, "crash", {"/r/"}, producer.runner(),
                                                   producer.probe(), culprits::Bound{1000, std::chrono::hours(1)});
        EXPECT_FALSE(found.passed);
        EXPECT_EQ(found.culprits, corpus);
        EXPECT_NE(found.why.find("每個檔案單獨執行皆失敗"), std::string::npos) << found.why;
        EXPECT_TRUE(found.why.ends_with("找到 8 個：src/f1000.ts、src/f1001.ts、src/f1002.ts")) << found.why;
    }
    {
        SCOPED_TRACE("the bound");
        const auto big = files(64);
        FakeProducer producer{{"src/f1001.ts", "src/f1010.ts", "src/f1020.ts", "src/f1030.ts", "src/f1040.ts"},
                              false, big.size(), "crash", {}};
        const auto bound = culprits::bound_for(big.size(), std::chrono::seconds(1));
        const auto found = culprits::find_culprits(big, "crash", {"/r/"}, producer.runner(), producer.probe(), bound);
        EXPECT_FALSE(found.passed);
        EXPECT_EQ(found.reruns, bound.reruns);
        EXPECT_EQ(producer.runs.size(), bound.reruns);
        EXPECT_FALSE(found.culprits.empty());
        EXPECT_LT(found.culprits.size(), 5u);
        EXPECT_NE(found.why.find("重跑次數達上限 " + std::to_string(bound.reruns) + " 次"), std::string::npos) << found.why;
        EXPECT_NE(found.why.find("src/f1001.ts"), std::string::npos) << found.why;
    }
    {
        SCOPED_TRACE("a run that ends the search");
        std::size_t runs = 0;
        const culprits::RunPart stalls = [&](const std::set<std::string>&, const std::set<std::string>&) {
            ++runs;
            return Trial{Trial::Ended, "scip-typescript 停滯"};
        };
        const culprits::RunProbe no_probe = [] {
            ADD_FAILURE() << "no probe after a run that ended the search";
            return Trial{Trial::Ended, "probe"};
        };
        const auto found = culprits::find_culprits(corpus, "crash", {"/r/"}, stalls, no_probe,
                                                   culprits::bound_for(corpus.size(), std::chrono::seconds(1)));
        EXPECT_FALSE(found.passed);
        EXPECT_EQ(runs, 1u);
        EXPECT_NE(found.why.find("（scip-typescript 停滯）"), std::string::npos) << found.why;
    }
}

TEST(Culprits, TheBoundGrowsWithTheHalvingsAndTheFirstRun) {
    EXPECT_EQ(culprits::bound_for(1, std::chrono::seconds(1)).reruns, 8u);
    EXPECT_EQ(culprits::bound_for(1000, std::chrono::seconds(1)).reruns, 26u);
    EXPECT_EQ(culprits::bound_for(1000, std::chrono::seconds(1)).time, std::chrono::seconds(5 * 26));
    EXPECT_EQ(culprits::bound_for(1000, std::chrono::seconds(60)).time, std::chrono::seconds(60 * 26));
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
