#pragma once
// ISO-8601 texts and civil-date arithmetic.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::common {

std::string utc_now_iso_micros();
// The same text for a given instant (seconds since the epoch and nanoseconds).
std::string utc_iso_micros(std::int64_t secs, std::int64_t nanos);
// "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00": UTC to the second.
std::string utc_iso_seconds(std::int64_t secs);
std::string local_epoch_to_iso_auto(std::int64_t secs, std::int64_t nanos);
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
std::int64_t naive_local_to_epoch(std::int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                                  unsigned second);
std::optional<std::int64_t> parse_iso_to_epoch(std::string_view text);

}  // namespace tessary::common
