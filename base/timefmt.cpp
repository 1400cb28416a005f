/*
 * Turns instants into RFC 3339 and HTTP date text and back, and durations into short unit text.
 * Formatting splits an instant into whole seconds and a non-negative nanosecond remainder, then
 * into UTC calendar fields. Parsing runs the other way: text to integers, then secondsOf for the
 * calendar check, then inRange for the nanosecond range. ParseRFC3339 applies its zone offset
 * between those two checks.
 */
#include "base/timefmt.h"

#include <fmt/format.h>

#include "base/text.h"

#include <cstdio>
#include <ctime>

namespace velkor::base {

namespace {

using namespace std::chrono;

// The whole seconds of t and the nanoseconds after them, in integers: the
// library's floor would turn the earliest instants back into nanoseconds and overflow.
sys_seconds wholeSeconds(Time t, int64_t* nanos) {
  constexpr int64_t kNanos = 1'000'000'000;
  int64_t count = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = count / kNanos, ns = count % kNanos;
  // Division truncates toward zero, so an instant before 1970 leaves a negative remainder. One
  // nanosecond before the epoch gives 0 and -1, corrected here to -1 s and 999,999,999 ns.
  if (ns < 0) {
    ns += kNanos;
    secs -= 1;
  }
  *nanos = ns;
  return sys_seconds(seconds(secs));
}

// Leaves the zone off and hands the nanoseconds back, so that a caller can put a fraction before
// the "Z".
std::string datePart(Time t, int64_t* nanos) {
  auto secs = wholeSeconds(t, nanos);
  // Floor keeps the time of day non-negative before 1970: second -1 falls on day -1 at 23:59:59.
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{days};
  hh_mm_ss hms{secs - days};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// Takes exactly n ASCII digits, with no sign or space. On failure out stays unwritten.
bool digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Indexed by weekday::c_encoding, where Sunday is 0.
const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// The instant in whole seconds, before it meets the nanosecond clock type.
std::optional<sys_seconds> secondsOf(int y, int mo, int d, int h, int mi, int s) {
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Second 60 passes for leap seconds and carries over in the sum below: 23:59:60 becomes 00:00:00
  // of the next day.
  if (!ymd.ok() || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 60) return std::nullopt;
  return sys_seconds(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(s);
}

// Seconds plus a fraction as a Time, or nothing when the nanosecond count the
// clock holds would overflow (years before 1677 or after 2262).
std::optional<Time> inRange(sys_seconds secs, int64_t ns) {
  constexpr int64_t kNanos = 1'000'000'000;
  int64_t count = secs.time_since_epoch().count();
  // For example, the lowest 64-bit count splits into -9,223,372,037 s and 145,224,192 ns.
  // Multiplying those seconds would overflow, but -9,223,372,036 s and -854,775,808 ns fit.
  if (count < 0 && ns > 0) {
    // The earliest instants only fit when the fraction is taken from a whole second first.
    ++count;
    ns -= kNanos;
  }
  int64_t whole;
  if (__builtin_mul_overflow(count, kNanos, &whole) || __builtin_add_overflow(whole, ns, &whole)) {
    return std::nullopt;
  }
  return Time(duration_cast<Time::duration>(nanoseconds(whole)));
}

std::optional<Time> fromParts(int y, int mo, int d, int h, int mi, int s) {
  auto secs = secondsOf(y, mo, d, h, mi, s);
  if (!secs) return std::nullopt;
  return inRange(*secs, 0);
}

}  // namespace

std::string FormatRFC3339(Time t) {
  int64_t ns;
  return datePart(t, &ns) + "Z";
}

std::string FormatRFC3339Nano(Time t) {
  int64_t ns;
  std::string out = datePart(t, &ns);
  // A nonzero ns also guarantees that the trimming loop meets a digit to stop at. Padding to nine
  // keeps leading zeros: 5 ms is "005000000", cut to "005".
  if (ns) {
    std::string frac = fmt::format("{:09}", ns);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(Error::New("неверное время " + Quote(s))); };
  int y, mo, d, h, mi, sec;
  // The order matters: the length test comes before the first direct index. Twenty is the shortest
  // accepted text, 19 characters of date and time plus "Z".
  if (!digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, &mo) ||
      s[7] != '-' || !digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, &h) || s[13] != ':' || !digits(s, 14, 2, &mi) || s[16] != ':' ||
      !digits(s, 17, 2, &sec)) {
    return bad();
  }
  size_t pos = 19;
  int64_t ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit weighs 100,000,000 ns, so ".5" adds 500,000,000. Digits after the ninth
      // are consumed but dropped, which truncates rather than rounds.
      if (pos - start < 9) ns += (s[pos] - '0') * scale, scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  auto secs = secondsOf(y, mo, d, h, mi, sec);
  // Text ending without a zone is refused here, before s[pos] is read below.
  if (!secs || pos == s.size()) return bad();
  if ((s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
    if (auto t = inRange(*secs, ns)) return *t;
    return bad();
  }
  int oh, om;
  // The exact length goes first: it keeps the later indexes inside the text and refuses anything
  // after the offset.
  if (pos + 6 != s.size() || (s[pos] != '+' && s[pos] != '-') || !digits(s, pos + 1, 2, &oh) ||
      s[pos + 3] != ':' || !digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
    return bad();
  }
  auto off = hours(oh) + minutes(om);
  // Local time is UTC plus the offset, so a "+" is subtracted: 12:00+03:00 is 09:00Z. The range
  // check sees the UTC result, not the local time.
  if (auto t = inRange(s[pos] == '+' ? *secs - off : *secs + off, ns)) return *t;
  return bad();
}

// Tries three layouts in turn, each accepted only when sscanf fills all its fields. The weekday
// must be present but is not compared with the date.
std::optional<Time> ParseHTTPDate(std::string_view s) {
  // sscanf needs a terminating zero, which a string_view does not promise.
  std::string str(s);
  char wd[16], mon[4], tz[8];
  int d, y, h, mi, sec;
  // Gives 1 to 12, or 0 for an unknown name, which makes the callers' if fail. Case matters.
  auto monthOf = [&](const char* m) {
    for (int i = 0; i < 12; ++i) {
      if (std::string_view(m) == kMonths[i]) return i + 1;
    }
    return 0;
  };
  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
  if (std::sscanf(str.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d %3s", wd, &d, mon, &y, &h, &mi, &sec,
                  tz) == 8 &&
      std::string_view(tz) == "GMT") {
    if (int m = monthOf(mon)) return fromParts(y, m, d, h, mi, sec);
  }
  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
  if (std::sscanf(str.c_str(), "%15[A-Za-z], %2d-%3s-%2d %2d:%2d:%2d %3s", wd, &d, mon, &y, &h, &mi,
                  &sec, tz) == 8 &&
      std::string_view(tz) == "GMT") {
    // Two-digit years pivot at 70: 94 is 1994, 69 is 2069.
    if (int m = monthOf(mon)) return fromParts(y < 70 ? 2000 + y : 1900 + y, m, d, h, mi, sec);
  }
  // asctime: Sun Nov  6 08:49:37 1994
  if (std::sscanf(str.c_str(), "%3s %3s %2d %2d:%2d:%2d %4d", wd, mon, &d, &h, &mi, &sec, &y) == 7) {
    if (int m = monthOf(mon)) return fromParts(y, m, d, h, mi, sec);
  }
  return std::nullopt;
}

std::string FormatHTTPDate(Time t) {
  int64_t ns;
  auto secs = wholeSeconds(t, &ns);
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{days};
  hh_mm_ss hms{secs - days};
  weekday wd{days};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[wd.c_encoding()],
                     static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

std::string FormatDuration(nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  // Negated as unsigned because the lowest int64_t has no positive counterpart.
  uint64_t u = n < 0 ? -static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  // Writes v / unit with its fraction by long division, stopping once nothing remains, so no
  // trailing zeros appear. For 1500 and 1000: whole part 1, rest 500, scale 100 gives '5', hence
  // "1.5".
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t rest = v % unit;
    if (rest) {
      std::string f;
      for (uint64_t scale = unit / 10; scale > 0 && rest; scale /= 10) {
        f += static_cast<char>('0' + rest / scale);
        rest %= scale;
      }
      s += "." + f;
    }
    return s;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1'000'000) return sign + frac(u, 1000) + "µs";
  if (u < 1'000'000'000) return sign + frac(u, 1'000'000) + "ms";
  // From one second up the value is split: 3,723,500,000,000 ns gives 1 h, then 2 m, and 3.5 s
  // remains. Minutes follow hours even when zero, as in "1h0m0s".
  uint64_t h = u / 3'600'000'000'000ULL;
  u -= h * 3'600'000'000'000ULL;
  uint64_t m = u / 60'000'000'000ULL;
  u -= m * 60'000'000'000ULL;
  std::string out = sign;
  if (h) out += std::to_string(h) + "h";
  if (h || m) out += std::to_string(m) + "m";
  out += frac(u, 1'000'000'000) + "s";
  return out;
}

std::tm LocalTm(Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
#ifdef _WIN32
  // Both variants fill the caller's tm instead of a shared static one, but take their arguments in
  // opposite order.
  localtime_s(&local, &secs);
#else
  localtime_r(&secs, &local);
#endif
  return local;
}

}  // namespace velkor::base
