// An index left by the release before lines were counted as git counts them: scip-python's own
// counting (a lone CR ends a line), stamped without an index format. `freshness` calls it stale
// and says why, and both `refresh` and the self-heal before a query run the producer again, so
// that the definitions move to git's lines; an index of the current format stays fresh.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/common.h"
#include "core/common_json.h"
#include "index/engine/engine_stamp.h"
#include "support/repo_template.h"
#include "support/slot_fixture.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using common::Json;

// A lone CR in the comment of line 1: scip-python puts `helper` on its line 3, git on line 2.
constexpr const char* kSource =
    "# a\r# b\n"
    "def helper(v):\n"
    "    return v + 1\n"
    "\n"
    "\n"
    "def caller(v):\n"
    "    return helper(v)\n";

constexpr const char* kGitLine = "  DEF  pkg/mod.py:2\n";
constexpr const char* kProducerLine = "  DEF  pkg/mod.py:3\n";
constexpr const char* kFormatLine =
    "[WARN] format-drift：index 的行號規則不是現行格式 2（舊版所建）——self-heal、refresh 或 build 重跑 producer 重產\n";

class IndexFormat : public ::testing::Test {
protected:
    common::ProcessResult tessary(const std::vector<std::string>& args,
                                  std::vector<std::pair<std::string, std::string>> env = {}) const {
        auto o = producers();
        o.env_set.insert(o.env_set.end(), env.begin(), env.end());
        return run_tessary(args, o);
    }

    // What the previous release left: the producer's index as it wrote it, a stamp without the
    // format key, no graph yet (so that nothing but the format can make the slot stale). The same
    // in both tests: made once and copied (support/repo_template.h).
    void plant_previous_release() const {
        from_template(repo_, "previous-release", {{"pkg/mod.py", kSource}, {".gitignore", ".tessary/\n"}},
                      python_producer_files(), [&] {
                          init_git_repo(repo_);
                          const fs::path slot = produce_python_slot(repo_);
                          fs::remove(engine::meta_path(slot));
                          fs::remove(repo_ / ".tessary/graph.db");
                          auto stamped = tessary({"scip_refs", "--repo", repo_.string(), "--stamp-meta"});
                          ASSERT_EQ(stamped.exit_code, 0) << stamped.err;
                      });
        const Json stamp = Json::parse(read_text(engine::meta_path(default_slot(repo_))));
        ASSERT_FALSE(stamp.contains("index_format")) << stamp.dump();
        ASSERT_TRUE(stamp.contains("source_identity")) << "the identity alone would call the slot fresh";
        ASSERT_FALSE(fs::exists(repo_ / ".tessary/graph.db"));
    }

    // The definition line of `helper` as the index on disk has it, without healing.
    std::string helper_def() const {
        auto r = tessary({"scip_refs", "helper", "--repo", repo_.string()}, {{"TESSARY_AUTOHEAL", "off"}});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out;
    }

    common::ProcessResult freshness(bool json = false) const {
        std::vector<std::string> args{"freshness", "--repo", repo_.string()};
        if (json) args.push_back("--json");
        return tessary(args);
    }

    Json stamp() const { return Json::parse(read_text(engine::meta_path(default_slot(repo_)))); }

    TempDir tmp_;
    fs::path repo_ = template_root(common::resolve(tmp_.path()));
};

TEST_F(IndexFormat, FreshnessNamesTheOldFormatAndRefreshRunsTheProducerAgain) {
    plant_previous_release();
    ASSERT_NE(helper_def().find(kProducerLine), std::string::npos) << "the planted index counts the CR as a break";

    auto text = freshness();
    EXPECT_EQ(text.exit_code, 1);
    EXPECT_EQ(text.out, "[WARN] stale——serves current-tree（reasons：format-drift）\n" + std::string(kFormatLine));
    const Json json = Json::parse(freshness(true).out);
    EXPECT_EQ(json["fresh"], false);
    EXPECT_EQ(json["stale_reasons"], Json::parse(R"(["format-drift"])"));

    auto refreshed = tessary({"refresh", "--repo", repo_.string()});
    EXPECT_EQ(refreshed.exit_code, 0);
    EXPECT_TRUE(std::regex_search(refreshed.err, std::regex("^\\[OK\\] refresh：索引已重產"))) << refreshed.err;
    EXPECT_EQ(stamp()["index_format"], engine::kIndexFormat);
    const std::string def = helper_def();
    EXPECT_NE(def.find(kGitLine), std::string::npos) << def;

    // The current format is fresh, and a head-only re-stamp keeps it.
    auto fresh = freshness();
    EXPECT_EQ(fresh.exit_code, 0) << fresh.out;
    EXPECT_EQ(fresh.out, "[OK] fresh——serves current-tree\n");
    write_text(repo_ / "NOTES.md", "notes\n");
    commit_all(repo_, "docs");
    auto synced = tessary({"refresh", "--repo", repo_.string()});
    EXPECT_EQ(synced.err, "[OK] refresh：索引新鮮，meta head 已同步\n");
    EXPECT_EQ(stamp()["index_format"], engine::kIndexFormat);
    EXPECT_EQ(freshness().exit_code, 0);
}

// The stamp's other readings of the format (none, text, a later one) are judged alike by the
// staleness unit tests; here the self-heal of a query meets an older number.
TEST_F(IndexFormat, AQueryHealsAnIndexOfAnOlderFormat) {
    plant_previous_release();
    Json s = stamp();
    s["index_format"] = engine::kIndexFormat - 1;
    write_text(engine::meta_path(default_slot(repo_)), s.dump(2) + "\n");
    EXPECT_EQ(freshness().exit_code, 1);

    auto healed = tessary({"scip_refs", "helper", "--repo", repo_.string()});
    EXPECT_EQ(healed.exit_code, 0) << healed.err;
    EXPECT_NE(healed.err.find("[OK] index healed（"), std::string::npos) << healed.err;
    EXPECT_NE(healed.out.find(kGitLine), std::string::npos) << healed.out;
    EXPECT_EQ(stamp()["index_format"], engine::kIndexFormat);

    // Healed once: the next query finds the slot fresh and leaves it alone.
    auto again = tessary({"scip_refs", "helper", "--repo", repo_.string()});
    EXPECT_EQ(again.err.find("index healed"), std::string::npos) << again.err;
    EXPECT_NE(again.out.find(kGitLine), std::string::npos) << again.out;
}

}  // namespace
}  // namespace tessary::testing
