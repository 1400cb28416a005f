#include "core/words/words.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace velkor::words {

namespace {

constexpr std::array<std::string_view, 5> kUnits = {"Б", "КБ", "МБ", "ГБ", "ТБ"};

// v (finite, not negative) with `decimals` digits after a comma, the nearest
// such number with halves upward. The rounding works on the exact decimal
// expansion of v: a double below 2^63 has at most 64 fractional binary digits,
// so 80 decimals print it without any rounding of their own.
std::string rounded(double v, int decimals) {
  std::string s = fmt::format("{:.80f}", v);
  size_t dot = s.find('.');
  std::string digits = s.substr(0, dot) + s.substr(dot + 1, decimals);
  bool up = s[dot + 1 + decimals] >= '5';
  if (up) {
    size_t i = digits.size();
    for (;;) {
      if (i == 0) {
        digits.insert(digits.begin(), '1');
        break;
      }
      --i;
      if (digits[i] == '9') {
        digits[i] = '0';
        continue;
      }
      ++digits[i];
      break;
    }
  }
  if (decimals == 0) return digits;
  size_t whole = digits.size() - decimals;
  return digits.substr(0, whole) + "," + digits.substr(whole);
}

}  // namespace

std::string Size(int64_t bytes) {
  if (bytes < 0) return "—";
  double v = static_cast<double>(bytes);
  size_t unit = 0;
  while (unit + 1 < kUnits.size() && v >= 1023.5) {
    v /= 1024;
    ++unit;
  }
  int decimals = unit > 0 && v < 9.95 ? 1 : 0;
  return fmt::format("{} {}", rounded(v, decimals), kUnits[unit]);
}

}  // namespace velkor::words
