/*
 * Pins the points where a byte count changes its rounding, its number of decimals or its unit. The
 * cases sit in pairs on either side of a threshold where they can, so shifting a limit in Size by
 * a single byte's worth shows up.
 */
#include "core/words/words.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace velkor::words {
namespace {

TEST(Size, RoundingEdges) {
  // The 64-bit type matters: 2000 * TB is about 2.2 · 10^15, far beyond a 32-bit int.
  constexpr int64_t KB = 1024, MB = KB * KB, GB = MB * KB, TB = GB * KB;
  struct Case {
    int64_t bytes;
    const char* text;
  };
  // The largest int64_t becomes 2^63 as a double; divided by 2^40 it is 2^23, or 8388608.
  for (auto c : {
           Case{-1, "—"},
           Case{std::numeric_limits<int64_t>::min(), "—"},
           Case{0, "0 Б"},
           Case{1, "1 Б"},
           Case{1023, "1023 Б"},                // bytes never carry a decimal
           Case{1024, "1,0 КБ"},
           Case{1536, "1,5 КБ"},
           Case{1075, "1,0 КБ"},                // 1,0498…
           Case{1076, "1,1 КБ"},                // 1,0508…
           Case{1126, "1,1 КБ"},                // 1,0996…
           Case{1587, "1,5 КБ"},                // 1,5498…
           Case{1588, "1,6 КБ"},                // 1,5507…
           Case{10188, "9,9 КБ"},               // 9,9492…: still one decimal
           Case{10189, "10 КБ"},                // 9,9501…: from 9,95 none, so never "10,0"
           Case{10751, "10 КБ"},                // 10,499…
           Case{10752, "11 КБ"},                // 10,5 exactly: halves go up
           Case{1048063, "1023 КБ"},            // 1023,499…
           Case{1048064, "1,0 МБ"},             // 1023,5 КБ moves to the next unit
           Case{5 * MB + MB / 2, "5,5 МБ"},
           Case{GB - 1, "1,0 ГБ"},
           Case{600 * MB, "600 МБ"},
           Case{3 * GB / 2, "1,5 ГБ"},
           Case{TB, "1,0 ТБ"},
           Case{2000 * TB, "2000 ТБ"},          // no unit above terabytes
           Case{std::numeric_limits<int64_t>::max(), "8388608 ТБ"},
       }) {
    EXPECT_EQ(Size(c.bytes), c.text) << c.bytes;
  }
}

}  // namespace
}  // namespace velkor::words
