/*
 * Checks source_line, which builds the [SRC] line and its warnings from an index file, the stamp
 * beside it and the HEAD of a git repository. Repo sets up a temporary repository with one source
 * and one index; a test writes a stamp through stamp() and reads the answer through line(). The
 * warnings depend on file times, so a time has to be set after the write it belongs to.
 */
#include "index/engine/engine_provenance.h"

#include <gtest/gtest.h>

#include "core/common.h"
#include "core/common_json.h"
#include "index/engine/engine_stamp.h"
#include "support/scoped_env.h"
#include "support/slot_fixture.h"
#include "support/test_util.h"

namespace tessary::engine {
namespace {

namespace fs = std::filesystem;
using common::Json;
using testing::TempDir;
using testing::write_text;

const std::string kOther = "1a2b3c4d5e6f";
const std::string kMoved = "[WARN] repo HEAD 已離開 index 生成點（index @ {} vs HEAD @ {}）——重生索引並重跑 --stamp-meta後再查\n";
const std::string kUnstamped = "[WARN] index meta 未 stamp（生成後跑 --stamp-meta）——[SRC] 缺 index 版本\n";
const std::string kUnstampedNewer = "[WARN] index meta 未 stamp 且原始碼已較新——索引過期：跑 tessary build\n";
const std::string kOlderStamp = "[WARN] stamp 比索引檔舊——索引重生成後未重 stamp（跑 --stamp-meta）\n";

// Fills the two "{}" slots in order. The second find reaches the second slot only because the
// first is already replaced, so a must not contain "{}" itself.
std::string moved(const std::string& a, const std::string& b) {
    std::string out = kMoved;
    out.replace(out.find("{}"), 2, a);
    out.replace(out.find("{}"), 2, b);
    return out;
}

struct Repo {
    TempDir dir;
    fs::path index;
    std::string head;
    Repo() {
        write_text(dir / "a.py", "x = 1\n");
        testing::init_git_repo(dir.path());
        head = std::string(common::trim(testing::git(dir.path(), {"rev-parse", "HEAD"})));
        index = testing::default_slot(dir.path());
        write_text(index, "not parsed here");
        // Fixed reference time for the stamp and source times in the tests. It comes after the
        // write, which would set the time to now.
        testing::set_mtime(index, 1700000000);
    }
    // Dates the stamp one second after the index, which keeps the older-stamp warning silent until
    // a test moves the time back.
    void stamp(const Json& j) const {
        write_text(meta_path(index), j.dump(2));
        testing::set_mtime(meta_path(index), 1700000001);
    }
    Json stamp_of(const std::string& h) const {
        return Json{{"repo", dir.path().string()}, {"head", h}, {"stamped_at", "2026-03-05T07:08:09+00:00"}};
    }
    // Without a repository the answer has no HEAD part and nothing to compare the stamp with.
    SourceLine line(bool with_repo = true) const {
        return source_line(index, with_repo ? std::optional<std::string_view>(dir.path().native()) : std::nullopt);
    }
};

TEST(Provenance, StampAtHead) {
    Repo r;
    r.stamp(r.stamp_of(r.head));
    auto s = r.line();
    EXPECT_EQ(s.line, "[SRC] scip index @ " + r.head.substr(0, 7) + "（2026-03-05） · repo HEAD @ " + r.head.substr(0, 7));
    // a.py is newer than the index here, yet a stamp that names the current HEAD draws no warning.
    EXPECT_TRUE(s.warnings.empty());

    s = r.line(false);
    EXPECT_EQ(s.line, "[SRC] scip index @ " + r.head.substr(0, 7) + "（2026-03-05）");
    EXPECT_TRUE(s.warnings.empty());
}

// Three conditions hold at once, which fixes the order of their warnings: stamp age, foreign
// repository, moved HEAD.
TEST(Provenance, MovedHeadForeignRepoAndOlderStamp) {
    Repo r;
    Json j = r.stamp_of(kOther);
    j["repo"] = "/somewhere/else";
    r.stamp(j);
    // Must follow stamp(), which has just set this time to 1700000001.
    testing::set_mtime(meta_path(r.index), 1600000000);
    auto s = r.line();
    EXPECT_EQ(s.line, "[SRC] scip index @ 1a2b3c4（2026-03-05） · repo HEAD @ " + r.head.substr(0, 7));
    EXPECT_EQ(s.warnings,
              (std::vector<std::string>{
                  kOlderStamp,
                  "[WARN] stamp 的 repo（/somewhere/else）與 --repo 不符——index sha 歸屬可能錯（同名 basename？改用顯式 --index）\n",
                  moved("1a2b3c4", r.head.substr(0, 7))}));
}

// Values that are no strings print in Python's spelling, null as None and true as True. A missing
// or empty value drops the parentheses altogether.
TEST(Provenance, StampedAtForms) {
    Repo r;
    struct Case {
        Json stamped_at;  // written only when present
        bool present;
        std::string part;
    };
    for (const auto& c : std::vector<Case>{{Json(), false, "scip index @ 1a2b3c4"},
                                           {Json(nullptr), true, "scip index @ 1a2b3c4（None）"},
                                           {Json(true), true, "scip index @ 1a2b3c4（True）"},
                                           {Json(12), true, "scip index @ 1a2b3c4（12）"},
                                           {Json(""), true, "scip index @ 1a2b3c4"}}) {
        Json j{{"head", kOther}};
        if (c.present) j["stamped_at"] = c.stamped_at;
        r.stamp(j);
        EXPECT_EQ(r.line(false).line, "[SRC] " + c.part) << j.dump();
    }
}

// Repo writes a.py at the current time, later than the index's fixed one, so the source has to be
// moved back before the plain unstamped warning can appear.
TEST(Provenance, Unstamped) {
    Repo r;
    // No stamp, sources older than the index.
    testing::set_mtime(r.dir / "a.py", 1600000000);
    auto s = r.line();
    EXPECT_EQ(s.line, "[SRC] repo HEAD @ " + r.head.substr(0, 7));
    EXPECT_EQ(s.warnings, std::vector<std::string>{kUnstamped});

    // No stamp, a source edited after the index was written.
    testing::set_mtime(r.dir / "a.py", 1800000000);
    s = r.line();
    EXPECT_EQ(s.warnings, std::vector<std::string>{kUnstampedNewer});

    // No stamp, no repository: nothing to say.
    s = r.line(false);
    EXPECT_FALSE(s.line);
    EXPECT_TRUE(s.warnings.empty());

    // An empty stamped head with HEAD known.
    r.stamp(Json{{"head", ""}, {"stamped_at", "2026-03-05"}});
    // a.py still has the time 1800000000 from above, hence the newer-source warning. The empty
    // head leaves the index part out of the line but still differs from HEAD, so the moved warning
    // follows with an empty first sha.
    s = r.line();
    EXPECT_EQ(s.line, "[SRC] repo HEAD @ " + r.head.substr(0, 7));
    EXPECT_EQ(s.warnings, (std::vector<std::string>{kUnstampedNewer, moved("", r.head.substr(0, 7))}));
}

TEST(Provenance, OutsideGit) {
    TempDir t;
    const fs::path index = t / "index.scip";
    write_text(index, "x");
    auto s = source_line(index, t.path().native());
    EXPECT_FALSE(s.line);
    ASSERT_EQ(s.warnings.size(), 1u);
    // Git's own message follows the prefix and may vary, so only the prefix is compared.
    EXPECT_TRUE(s.warnings[0].starts_with("[WARN] git rev-parse 失敗——[SRC] 略過 repo HEAD：")) << s.warnings[0];

    // git missing from PATH: run the lookup with an empty PATH.
    {
        const testing::ScopedEnv path("PATH", "/nonexistent");
        s = source_line(index, t.path().native());
    }
    EXPECT_FALSE(s.line);
    EXPECT_EQ(s.warnings, std::vector<std::string>{"[WARN] git 不在 PATH——[SRC] 略過 repo HEAD\n"});
}

}  // namespace
}  // namespace tessary::engine
