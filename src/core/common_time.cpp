/*
 * Converts between epoch seconds and ISO-8601 texts, with its own calendar arithmetic for UTC and
 * localtime_r for the local zone. Going out, an instant is split into days and seconds of the day,
 * and the day number into a civil date. Coming in, a text is checked field by field, turned into a
 * day number and then corrected by its own offset, or by the local one when it names no zone. The
 * two date conversions count years from 1 March, so they must keep the same constants.
 */
#include "core/common_time.h"

#include <time.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

namespace tessary::common {

namespace {

struct Civil {
    std::int64_t year;
    unsigned month, day;
};

// Inverse of days_from_civil (same March-based eras).
Civil civil_from_days(std::int64_t z) {
    // Moves day 0 from 1970-01-01 to 0000-03-01. Starting years in March puts the leap day last,
    // so it never shifts the months before it.
    z += 719468;
    // An era is 400 years, always 146097 days. The adjustment for negative z rounds the division
    // down, which keeps doe within 0..146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. Day 0 gives doe 135080, yoe 369 and doy 306,
    // which becomes 1 January.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next civil year: 1969
    // becomes 1970 for day 0.
    return {m <= 2 ? y + 1 : y, m, d};
}

// Rounds toward minus infinity where C++ division rounds toward zero. Second -1 therefore falls on
// day -1 with 86399 seconds left, 23:59:59 on 1969-12-31.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string utc_fields(std::int64_t secs) {
    const std::int64_t days = floor_div(secs, 86400);
    const std::int64_t rem = secs - days * 86400;
    const Civil c = civil_from_days(days);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, rem / 3600, rem % 3600 / 60,
                       rem % 60);
}

// A signed decimal integer filling the whole field: digits with an optional leading sign.
std::optional<std::int64_t> field_int(std::string_view s) {
    if (s.empty()) return std::nullopt;
    bool neg = false;
    if (s.front() == '+' || s.front() == '-') {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    // A sign with nothing after it is no number.
    if (s.empty()) return std::nullopt;
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return neg ? -v : v;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string utc_iso_micros(std::int64_t secs, std::int64_t nanos) {
    // Digits below a microsecond are cut, not rounded, and a zero fraction is left out: 999 ns
    // prints none, 1500 ns prints ".000001".
    const std::int64_t micros = nanos / 1000;
    return utc_fields(secs) + (micros != 0 ? fmt::format(".{:06}", micros) : std::string()) + "+00:00";
}

std::string utc_iso_seconds(std::int64_t secs) { return utc_fields(secs) + "+00:00"; }

std::string utc_now_iso_micros() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A clock set before 1970 prints the epoch itself, since / and % would otherwise hand on
    // negative nanoseconds.
    if (ns < 0) return utc_iso_micros(0, 0);
    return utc_iso_micros(ns / 1000000000, ns % 1000000000);
}

std::string local_epoch_to_iso_auto(std::int64_t secs, std::int64_t nanos) {
    const time_t t = static_cast<time_t>(secs);
    struct tm tm {};
    // An instant the C library cannot break down gives an empty text.
    if (!localtime_r(&t, &tm)) return {};
    const long off = tm.tm_gmtoff;
    // The sign is printed apart, so hours and minutes come from the magnitude: -12600 gives
    // "-03:30".
    const long mag = std::labs(off);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}{:02}:{:02}", static_cast<std::int64_t>(tm.tm_year) + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                       nanos >= 1000 ? fmt::format(".{:06}", nanos / 1000) : std::string(), off >= 0 ? "+" : "-",
                       mag / 3600, mag % 3600 / 60);
}

// For 1970-01-01 the year counts as 1969, giving era 4, yoe 369, doy 306 and doe 135080; 4 *
// 146097 + 135080 - 719468 is 0.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    const std::int64_t y = month <= 2 ? year - 1 : year;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::int64_t naive_local_to_epoch(std::int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                                  unsigned second) {
    // Reads the fields as if they were UTC, then takes off the zone's offset at that instant. At
    // UTC+8, 08:00 on 1970-01-01 is 28800 - 28800 = 0.
    const std::int64_t as_utc = days_from_civil(year, month, day) * 86400 + hour * 3600LL + minute * 60LL + second;
    const time_t t = static_cast<time_t>(as_utc);
    struct tm tm {};
    if (!localtime_r(&t, &tm)) return as_utc;
    return as_utc - tm.tm_gmtoff;
}

std::optional<std::int64_t> parse_iso_to_epoch(std::string_view text) {
    // Nineteen characters reach through the seconds, so the fixed positions read below all exist.
    if (text.size() < 19) return std::nullopt;
    const auto year = field_int(text.substr(0, 4));
    const auto month = field_int(text.substr(5, 2));
    const auto day = field_int(text.substr(8, 2));
    if (!year || !month || !day || text[4] != '-' || text[7] != '-') return std::nullopt;
    if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
    const auto hour = field_int(text.substr(11, 2));
    const auto minute = field_int(text.substr(14, 2));
    const auto second = field_int(text.substr(17, 2));
    if (!hour || !minute || !second || text[13] != ':' || text[16] != ':') return std::nullopt;
    // A negative clock field ("-1") is no time of day; it would silently shift the instant.
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour < 0 || *hour > 23 || *minute < 0 ||
        *minute > 59 || *second < 0 || *second > 59)
        return std::nullopt;
    const auto mo = static_cast<unsigned>(*month), d = static_cast<unsigned>(*day), h = static_cast<unsigned>(*hour),
               mi = static_cast<unsigned>(*minute), s = static_cast<unsigned>(*second);

    std::string_view rest = text.substr(19);
    // Fractional digits of any number are skipped, as the result holds whole seconds.
    if (!rest.empty() && rest.front() == '.') {
        rest.remove_prefix(1);
        while (!rest.empty() && is_digit(rest.front())) rest.remove_prefix(1);
    }
    if (rest.empty()) return naive_local_to_epoch(*year, mo, d, h, mi, s);

    const std::int64_t as_utc = days_from_civil(*year, mo, d) * 86400 + h * 3600LL + mi * 60LL + s;
    if (rest == "Z" || rest == "z") return as_utc;
    if ((rest.front() == '+' || rest.front() == '-') && rest.size() >= 3) {
        std::string digits;
        // Separators are passed over, so "+08:00" and "+0800" read alike; "+08" has zero minutes.
        for (char c : rest.substr(1))
            if (is_digit(c)) digits += c;
        if (digits.size() < 2) return std::nullopt;
        const std::int64_t oh = (digits[0] - '0') * 10 + (digits[1] - '0');
        const std::int64_t om = digits.size() >= 4 ? (digits[2] - '0') * 10 + (digits[3] - '0') : 0;
        const std::int64_t offset = oh * 3600 + om * 60;
        // A zone ahead of UTC reaches a clock time earlier, so its offset is subtracted:
        // 08:00+08:00 is 00:00 UTC.
        return rest.front() == '+' ? as_utc - offset : as_utc + offset;
    }
    return std::nullopt;
}

}  // namespace tessary::common
