// The time and duration texts of the protocol and the logs.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

namespace velkor::base {

// "2006-01-02T15:04:05Z" in UTC, whole seconds.
std::string FormatRFC3339(Time t);
// The same with the fraction of the second, trailing zeros dropped (none when whole).
std::string FormatRFC3339Nano(Time t);
// Accepts both forms, with "Z" or a ±hh:mm offset; fractions up to nanoseconds.
Result<Time> ParseRFC3339(std::string_view s);

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"; the RFC 850 and asctime forms too).
std::optional<Time> ParseHTTPDate(std::string_view s);
std::string FormatHTTPDate(Time t);

// "1h2m3.5s", "2m0s", "10s", "200ms", "1.5µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// The calendar fields of t in the machine's local time zone.
std::tm LocalTm(Time t);

}  // namespace velkor::base
