/*
 * Pins the time helpers to exact values: writing an instant as UTC or local text, counting days
 * from calendar dates, and parsing text back to epoch seconds. Many rows share the instant
 * 1704164645, which is 2024-01-02T03:04:05 UTC, so offsets can be checked by hand. Tests whose
 * results depend on the local zone hold a ScopedTz while they assert; TZ belongs to the whole
 * process, so they must not overlap with other threads that use local time.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "core/common_time.h"

namespace tessary::common {
namespace {

// Sets TZ for the test's lifetime and restores the previous zone afterwards.
class ScopedTz {
public:
    explicit ScopedTz(const char* tz) {
        // Copied before setenv, because the text getenv points to may not survive a change to the
        // variable.
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTz() {
        if (old_) ::setenv("TZ", old_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    // No value means TZ was not set before, so the destructor removes the variable instead of
    // writing one back.
    std::optional<std::string> old_;
};

TEST(UtcIso, MicrosAndSeconds) {
    // The second argument is in nanoseconds, cut to whole microseconds, and a zero fraction is
    // left out: 123000 prints .000123, and 999999999 stays at .999999 instead of rounding into the
    // next second.
    EXPECT_EQ(utc_iso_micros(1704164645, 0), "2024-01-02T03:04:05+00:00");
    EXPECT_EQ(utc_iso_micros(1704164645, 999), "2024-01-02T03:04:05+00:00");  // below one microsecond
    EXPECT_EQ(utc_iso_micros(1704164645, 123000), "2024-01-02T03:04:05.000123+00:00");
    EXPECT_EQ(utc_iso_micros(1704164645, 999999999), "2024-01-02T03:04:05.999999+00:00");
    EXPECT_EQ(utc_iso_micros(0, 0), "1970-01-01T00:00:00+00:00");
    EXPECT_EQ(utc_iso_seconds(951782400), "2000-02-29T00:00:00+00:00");
    EXPECT_EQ(utc_iso_seconds(253402300799), "9999-12-31T23:59:59+00:00");
    // Before the epoch the day has to round down: -1 is day -1 plus 86399 seconds.
    EXPECT_EQ(utc_iso_seconds(-1), "1969-12-31T23:59:59+00:00");
}

TEST(UtcIso, NowReadsBackAsNow) {
    const auto before = static_cast<std::int64_t>(std::time(nullptr));
    const std::string now = utc_now_iso_micros();
    const auto after = static_cast<std::int64_t>(std::time(nullptr));
    ASSERT_TRUE(now.ends_with("+00:00")) << now;
    auto back = parse_iso_to_epoch(now);
    ASSERT_TRUE(back.has_value()) << now;
    // Parsing drops the fraction, so the result is compared as whole seconds, with a range because
    // the clock may tick between the calls.
    EXPECT_GE(*back, before);
    EXPECT_LE(*back, after);
}

TEST(DaysFromCivil, KnownDates) {
    EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
    EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
    EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
    EXPECT_EQ(days_from_civil(2024, 1, 2), 19724);
    EXPECT_EQ(days_from_civil(1600, 1, 1), -135140);
    EXPECT_EQ(days_from_civil(2024, 2, 30), days_from_civil(2024, 3, 1));  // an overflowing day rolls on
}

TEST(LocalTime, OffsetsEastAndWest) {
    {
        // A POSIX TZ offset is what is added to local time to reach UTC, so its sign is the
        // reverse of the ISO one.
        ScopedTz tz("XST-8");  // eight hours east of UTC
        EXPECT_EQ(local_epoch_to_iso_auto(1704164645, 0), "2024-01-02T11:04:05+08:00");
        EXPECT_EQ(local_epoch_to_iso_auto(1704164645, 999), "2024-01-02T11:04:05+08:00");
        EXPECT_EQ(local_epoch_to_iso_auto(1704164645, 1000), "2024-01-02T11:04:05.000001+08:00");
        EXPECT_EQ(naive_local_to_epoch(2024, 1, 2, 11, 4, 5), 1704164645);
    }
    {
        ScopedTz tz("YST3:30");  // three hours thirty minutes west
        // 03:04:05 less 3:30 crosses midnight, so the date must step back too.
        EXPECT_EQ(local_epoch_to_iso_auto(1704164645, 123456789), "2024-01-01T23:34:05.123456-03:30");
        EXPECT_EQ(naive_local_to_epoch(2024, 1, 1, 23, 34, 5), 1704164645);
    }
    {
        ScopedTz tz("UTC0");
        EXPECT_EQ(local_epoch_to_iso_auto(0, 0), "1970-01-01T00:00:00+00:00");
    }
}

TEST(ParseIso, AcceptedForms) {
    ScopedTz tz("XST-8");
    struct Case {
        const char* text;
        std::int64_t want;
    };
    // An explicit offset is subtracted: +08:00 gives 1704164645 - 28800 = 1704135845, while -03:30
    // adds 12600. In the last row the sign fills one of the year's four places.
    const Case cases[] = {
        {"2024-01-02T03:04:05Z", 1704164645},
        {"2024-01-02t03:04:05z", 1704164645},
        {"2024-01-02T03:04:05.123456+08:00", 1704135845},
        {"2024-01-02T03:04:05+0800", 1704135845},
        {"2024-01-02T03:04:05+08", 1704135845},
        {"2024-01-02T03:04:05-03:30", 1704164645 + 3 * 3600 + 30 * 60},
        {"2024-01-02T03:04:05.5+00:00", 1704164645},
        {"2024-01-02T03:04:05.Z", 1704164645},
        // No zone: local wall-clock time (here eight hours east).
        {"2024-01-02 03:04:05", 1704164645 - 8 * 3600},
        {"2024-01-02T03:04:05.999", 1704164645 - 8 * 3600},
        // Day 31 of a 30-day month rolls into the next month.
        {"2024-04-31T00:00:00Z", days_from_civil(2024, 5, 1) * 86400},
        {"+024-01-01T00:00:00Z", days_from_civil(24, 1, 1) * 86400},
    };
    for (const auto& c : cases) {
        auto got = parse_iso_to_epoch(c.text);
        ASSERT_TRUE(got.has_value()) << c.text;
        EXPECT_EQ(*got, c.want) << c.text;
    }
}

TEST(ParseIso, RejectedForms) {
    // Second 60 is refused, so leap seconds do not parse. The bytes \xC3\xA9 take two of the
    // year's four places, which keeps the separators aligned and leaves the digit check to refuse
    // them.
    for (const char* text : {"2024-13-01T00:00:00Z", "2024-00-01T00:00:00Z", "2024-01-00T00:00:00Z",
                             "2024-01-32T00:00:00Z", "2024-01-02T24:00:00Z", "2024-01-02T00:60:00Z",
                             "2024-01-02T00:00:60Z", "2024/01/02T03:04:05Z", "2024-01-02X03:04:05Z",
                             "2024-01-02T03-04:05Z", "2024-01-02T03:04:05Zx", "2024-01-02T03:04:05+8",
                             "2024-01-02T03:04:05+", "2024-01-02T03:04:05+:8", "2024-01-02T03:04:05 UTC",
                             "2024-01-02", "", "2024-01-02T03:04:0", "2024-01-02T-1:04:05Z",
                             "2024-01-02T03:04:05\xC3\xA9", "20\xC3\xA9-01-02T03:04:05Z", "2024-01-02T03:04:05.12x"}) {
        EXPECT_FALSE(parse_iso_to_epoch(text).has_value()) << text;
    }
}

}  // namespace
}  // namespace tessary::common
