// The heal lock and the cool-down, on their own files; the heal itself is exercised end to end.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "index/build.h"
#include "index/build_heal.h"
#include "index/engine/engine_stamp.h"
#include "pipeline/build_cmd.h"
#include "support/scoped_env.h"
#include "support/test_util.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Sets the file's modification time `secs` seconds into the past.
void age_file(const fs::path& p, long secs) {
    // Cutting to whole seconds can make the file up to one second older than asked, never younger.
    // Ages meant to be inside a window therefore stay at least one second below its limit.
    const auto now = std::chrono::system_clock::now() - std::chrono::seconds(secs);
    const auto t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    struct utimbuf times {
        static_cast<time_t>(t), static_cast<time_t>(t)
    };
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(::utime(p.c_str(), &times), 0);
}

TEST(HealLock, ExclusiveHolderWritesPidAndTimeAndRemovesOnRelease) {
    TempDir tmp;
    const fs::path lock = tmp / ".heal.lock";
    {
        // There are three outcomes to tell apart: an error, an empty optional when another holder
        // has the lock, and the lock itself. The inner scope ends the holder's life, which is what
        // removes the file.
        auto first = build::acquire_heal_lock(tmp.path());
        ASSERT_TRUE(first.has_value()) << first.error();
        ASSERT_TRUE(first->has_value());
        const std::string content = read_text(lock);
        EXPECT_TRUE(content.starts_with(std::to_string(::getpid()) + " ")) << content;
        EXPECT_TRUE(content.ends_with("+00:00\n")) << content;
        // Process id, blank, 25-character UTC time, line feed: a four-digit id makes 31 bytes.
        EXPECT_EQ(content.size(), std::to_string(::getpid()).size() + 1 + 25 + 1);

        // Even the same process is refused, so the file decides and not who is asking.
        auto second = build::acquire_heal_lock(tmp.path());
        ASSERT_TRUE(second.has_value());
        EXPECT_FALSE(second->has_value()) << "a live lock must not be taken twice";
    }
    EXPECT_FALSE(fs::exists(lock)) << "the holder removes its lock when it lets go";
}

TEST(HealLock, TakesOverOnlyAnAbandonedLock) {
    TempDir tmp;
    const fs::path lock = tmp / ".heal.lock";
    // The year 2000 in the text plays no part in the first check below: at a file age of 590 s the
    // lock is still live, so age is read from the modification time.
    write_text(lock, "1 2000-01-01T00:00:00+00:00\n");

    age_file(lock, 590);
    auto live = build::acquire_heal_lock(tmp.path());
    ASSERT_TRUE(live.has_value());
    EXPECT_FALSE(live->has_value()) << "590 s old is still live";

    age_file(lock, 700);
    auto taken = build::acquire_heal_lock(tmp.path());
    ASSERT_TRUE(taken.has_value());
    ASSERT_TRUE(taken->has_value()) << "700 s old is abandoned";
    EXPECT_TRUE(read_text(lock).starts_with(std::to_string(::getpid()) + " "));
}

// A holder that outlived the takeover age must leave the new holder's lock in place.
TEST(HealLock, ReleaseSparesALockTakenOverByAnotherHolder) {
    TempDir tmp;
    const fs::path lock = tmp / ".heal.lock";
    auto slow = build::acquire_heal_lock(tmp.path());
    ASSERT_TRUE(slow && slow->has_value());

    age_file(lock, 700);
    // File and content are both replaced, so still_ours cannot rely on the path merely existing.
    fs::remove(lock);  // what a peer's takeover does, then it creates its own
    write_text(lock, "424242 2030-01-01T00:00:00+00:00\n");
    EXPECT_FALSE((*slow)->still_ours());

    // Releases now, while the test can still look at what is left on disk.
    slow->reset();
    ASSERT_TRUE(fs::exists(lock));
    EXPECT_EQ(read_text(lock), "424242 2030-01-01T00:00:00+00:00\n");
}

// No directory to create it in, or a dangling link in its place: a message at once, never a wait
// for a holder that does not exist.
TEST(HealLock, UncreatableLockIsAMessage) {
    TempDir tmp;
    fs::create_directories(tmp / "dangling");
    fs::create_symlink(tmp / "nowhere", tmp / "dangling" / ".heal.lock");
    for (const fs::path& dir : {tmp / "missing", tmp / "dangling"}) {
        SCOPED_TRACE(dir.string());
        auto r = build::acquire_heal_lock(dir);
        // An error, not the empty optional that would mean somebody else holds the lock.
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().starts_with("無法建立 heal lock（" + dir.string() + "）：")) << r.error();
    }
}

// The window is open at its upper end: with the default of 600 s, age 599 is active and 600 is
// not. A setting of 0 turns the cool-down off, and a leading plus is accepted.
TEST(HealCooldown, WindowAndSetting) {
    struct Case {
        const char* setting;  // nullptr: unset
        long marker_age;      // -1: no marker
        bool active;
        // Settings that cannot be read, such as `30s`, warn and fall back to 600 s. Age 599 makes
        // the fallback visible, since a window of 30 s would long be over.
        bool warns;
    };
    const std::vector<Case> cases = {
        {nullptr, -1, false, false}, {nullptr, 599, true, false}, {nullptr, 600, false, false},
        {"0", 5, false, false},      {"+30", 29, true, false},    {"+30", 31, false, false},
        {"30", 31, false, false},    {"30s", 599, true, true},    {"-5", 599, true, true},
        {"", 599, true, true},       {"+", 5, true, true},        {"99999999999999999999999", 5, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.setting ? c.setting : "<unset>") + " age " + std::to_string(c.marker_age));
        TempDir tmp;
        const fs::path slot = tmp / "index.scip";
        if (c.marker_age >= 0) {
            build::write_churn_marker(slot);
            ASSERT_TRUE(fs::exists(build::churn_marker(slot)));
            age_file(build::churn_marker(slot), c.marker_age);
        }
        // Lives for one row only, so no setting leaks into the next; nullopt unsets the variable.
        const testing::ScopedEnv env("TESSARY_HEAL_COOLDOWN_SECS",
                                     c.setting ? std::optional<std::string>(c.setting) : std::nullopt);
        ::testing::internal::CaptureStderr();
        const bool active = build::churn_cooldown_active(slot);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(active, c.active);
        if (c.warns)
            EXPECT_EQ(err, fmt::format("[WARN] TESSARY_HEAL_COOLDOWN_SECS 無法解析（{}）——採用預設 600s\n", c.setting));
        else
            EXPECT_EQ(err, "");
    }
}

TEST(HealEnsureFresh, NoSlotIsFreshAndTakesNoLock) {
    TempDir tmp;
    testing::init_git_repo(tmp.path());
    auto out = build::ensure_fresh(tmp.path().string(), {}, build::graph_step());
    // Without an index there is nothing to heal, and not even the folder for the lock may appear.
    EXPECT_TRUE(std::holds_alternative<build::HealOutcome::Fresh>(out.value));
    EXPECT_FALSE(fs::exists(tmp / ".tessary"));
}

}  // namespace
}  // namespace tessary
