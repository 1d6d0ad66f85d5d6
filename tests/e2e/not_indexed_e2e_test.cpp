// A Python index that comes out short of a document, from a producer that still exits 0, is
// published as the build always published it, but the slot is never called fresh while it lacks
// the file: `freshness` names it, and a query heals it once, not on every call.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common.h"
#include "core/process.h"
#include "index/build.h"
#include "index/engine/engine.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

const std::string kSlotRel = ".tessary/scip/index.scip";

// Producer options with scip-python standing in short (tests/fakes/short_scip_python.cpp).
common::ProcessOptions short_producer(std::vector<std::pair<std::string, std::string>> more = {}) {
    common::ProcessOptions env = producers();
    env.env_set.emplace_back("PYLOOM_SCIP_PYTHON", (fs::path(TESSARY_FAKES_DIR) / "short-scip-python").string());
    env.env_set.emplace_back("TESSARY_TEST_REAL_SCIP_PYTHON", (source_dir() / "node_modules/.bin/scip-python").string());
    // Queries heal, whatever the environment the tests run in says.
    env.env_set.emplace_back("TESSARY_AUTOHEAL", "on");
    for (auto& kv : more) env.env_set.push_back(std::move(kv));
    return env;
}

std::set<std::string> doc_paths(const fs::path& repo) {
    std::set<std::string> out;
    auto loaded = engine::load_index(repo / kSlotRel);
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error());
    if (loaded)
        for (const auto& d : loaded->index().documents()) out.insert(d.relative_path());
    return out;
}

struct PyRepo {
    TempDir tmp;
    fs::path root = common::resolve(tmp.path()) / "r";
    std::set<std::string> governed;

    explicit PyRepo(int n) {
        for (int i = 0; i < n; ++i) {
            const std::string rel = fmt::format("pkg/m{}.py", i);
            write_text(root / rel, fmt::format("def f{}(x):\n    return x + {}\n", i, i));
            governed.insert(rel);
        }
        write_text(root / ".gitignore", ".tessary/\n");
        init_git_repo(root);
    }
    std::vector<std::string> missing() {
        const auto docs = doc_paths(root);
        std::vector<std::string> out;
        for (const auto& rel : governed)
            if (!docs.contains(rel)) out.push_back(rel);
        return out;
    }
};

std::string joined(const std::vector<std::string>& names, std::size_t at_most) {
    std::string out;
    for (std::size_t i = 0; i < names.size() && i < at_most; ++i) out += (i == 0 ? "" : "、") + names[i];
    return out;
}

TEST(NotIndexedE2E, ASlotADocumentShortIsStaleAndNamesTheFile) {
    PyRepo r(4);
    ASSERT_EQ(run_tessary({"build", "--repo", r.root.string()}, producers()).exit_code, 0);
    ASSERT_TRUE(r.missing().empty());

    // The same sources, the producer's index a document short: published with the warning.
    const auto built = run_tessary({"build", "--repo", r.root.string()}, short_producer());
    ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
    const auto missing = r.missing();
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_NE(built.out.find("[WARN] python 腿未索引 1 個 governed 文檔（producer 漏產——本次發佈成功但語料不全，例：" + missing[0] + "）"),
              std::string::npos)
        << built.out;

    auto fresh = run_tessary({"freshness", "--repo", r.root.string()}, producers());
    EXPECT_EQ(fresh.exit_code, 1) << fresh.out << fresh.err;
    EXPECT_NE(fresh.out.find("（reasons：not-indexed）\n"), std::string::npos) << fresh.out;
    EXPECT_NE(fresh.out.find("[WARN] not-indexed：slot 缺 1 個 governed 文檔（producer 漏產，未列為略過——例：" + missing[0] + "）"),
              std::string::npos)
        << fresh.out;
    auto as_json = run_tessary({"freshness", "--repo", r.root.string(), "--json"}, producers());
    EXPECT_EQ(as_json.exit_code, 1) << as_json.out << as_json.err;
    const auto verdict = nlohmann::ordered_json::parse(as_json.out);
    EXPECT_EQ(verdict["fresh"], false);
    EXPECT_EQ(verdict["not_indexed"], nlohmann::ordered_json::array({missing[0]}));

    // A query heals once: the producer leaves the file out again, and the queries after it answer
    // from the slot within the cool-down instead of building again.
    const std::string name = "f" + missing[0].substr(std::string("pkg/m").size(), 1);
    const auto healed = run_tessary({"scip_refs", name, "--repo", r.root.string()}, short_producer());
    EXPECT_NE(healed.err.find("false-stale：missing=1，extra=0，例：" + missing[0]), std::string::npos) << healed.err;
    EXPECT_TRUE(fs::exists(build::churn_marker(r.root / kSlotRel)));
    const auto cooling = run_tessary({"scip_refs", name, "--repo", r.root.string()}, short_producer());
    EXPECT_NE(cooling.err.find("[WARN] 活躍編輯中（上次癒合未能收斂）"), std::string::npos) << cooling.err;
    EXPECT_EQ(cooling.err.find("false-stale"), std::string::npos) << cooling.err;

    // With a producer that indexes every file, the next heal makes the slot whole and fresh.
    common::ProcessOptions whole = producers();
    whole.env_set.emplace_back("TESSARY_HEAL_COOLDOWN_SECS", "0");
    whole.env_set.emplace_back("TESSARY_AUTOHEAL", "on");
    const auto made_whole = run_tessary({"scip_refs", name, "--repo", r.root.string()}, whole);
    EXPECT_EQ(made_whole.exit_code, 0) << made_whole.out << made_whole.err;
    EXPECT_NE(made_whole.out.find(missing[0]), std::string::npos) << made_whole.out;
    EXPECT_TRUE(r.missing().empty());
    fresh = run_tessary({"freshness", "--repo", r.root.string()}, producers());
    EXPECT_EQ(fresh.exit_code, 0) << fresh.out << fresh.err;
    EXPECT_EQ(fresh.out.find("not-indexed"), std::string::npos) << fresh.out;
}

// Cut at a document's end after a number of documents drawn anew each build: whatever is missing,
// `freshness` counts it and names the first three, and the stamp's head moving (a re-stamp by
// `refresh`) does not make the slot whole.
TEST(NotIndexedE2E, WhateverTheProducerPassesOverIsNamed) {
    PyRepo r(7);
    ASSERT_EQ(run_tessary({"build", "--repo", r.root.string()}, producers()).exit_code, 0);
    for (unsigned seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        const fs::path state = r.tmp.path() / fmt::format("state-{}", seed);
        write_text(state, std::to_string(seed * 7919) + "\n");
        const auto built = run_tessary({"build", "--repo", r.root.string()},
                                       short_producer({{"TESSARY_TEST_SHORT_STATE", state.string()}}));
        ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
        const auto missing = r.missing();
        ASSERT_FALSE(missing.empty());
        const auto fresh = run_tessary({"freshness", "--repo", r.root.string()}, producers());
        EXPECT_EQ(fresh.exit_code, 1) << fresh.out << fresh.err;
        EXPECT_NE(fresh.out.find(fmt::format("[WARN] not-indexed：slot 缺 {} 個 governed 文檔（producer 漏產，未列為略過——例：{}）",
                                             missing.size(), joined(missing, 3))),
                  std::string::npos)
            << fresh.out;
    }
    // A commit that changes no source moves the head; the re-stamp keeps what the index lacks.
    write_text(r.root / "NOTES.md", "notes\n");
    commit_all(r.root, "notes");
    const auto restamped = run_tessary({"scip_refs", "--repo", r.root.string(), "--stamp-meta"}, producers());
    EXPECT_EQ(restamped.exit_code, 0) << restamped.out << restamped.err;
    const auto fresh = run_tessary({"freshness", "--repo", r.root.string()}, producers());
    EXPECT_EQ(fresh.exit_code, 1) << fresh.out << fresh.err;
    EXPECT_NE(fresh.out.find("not-indexed"), std::string::npos) << fresh.out;
}

}  // namespace
}  // namespace tessary::testing
