#include "windows/app/limit.h"

#include <gtest/gtest.h>

namespace velkor::app {
namespace {

using namespace std::chrono;

class LineLimit : public ::testing::Test {
 protected:
  std::string at(seconds t, const std::string& key, const std::string& text = "строка") {
    now_ = start_ + t;
    return limit_.line(key, text);
  }
  base::Time start_ = base::Time(seconds(1'700'000'000));
  base::Time now_ = start_;
  lineLimit limit_{[this] { return now_; }};
};

TEST_F(LineLimit, OneLineAMinuteWithTheCountOfHeldLines) {
  EXPECT_EQ(at(0s, "A"), "строка");
  EXPECT_EQ(at(10s, "A"), "");
  EXPECT_EQ(at(30s, "A"), "");
  EXPECT_EQ(at(61s, "A"), "строка (за минуту пропущено таких строк: 2)");
  EXPECT_EQ(at(62s, "B"), "строка");  // keys are apart
}

TEST_F(LineLimit, EntryComesBackFromThePreviousGeneration) {
  EXPECT_EQ(at(0s, "A"), "строка");
  EXPECT_EQ(at(10s, "A"), "");
  EXPECT_EQ(at(90s, "A"), "строка (за минуту пропущено таких строк: 1)");
}

TEST_F(LineLimit, KeyForgottenWithItsCountAfterTwoGenerations) {
  EXPECT_EQ(at(0s, "A"), "строка");
  EXPECT_EQ(at(10s, "A"), "");
  EXPECT_EQ(at(70s, "B"), "строка");
  EXPECT_EQ(at(140s, "A"), "строка");
  EXPECT_EQ(limit_.size(), 2u);  // B moved to the previous generation, A new
}

TEST_F(LineLimit, NewKeysShareOneOverflowKeyPastAThousand) {
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(at(0s, "k" + std::to_string(i)).empty());
  EXPECT_EQ(at(1s, "new1"), lineLimit::kOverflowLine);
  EXPECT_EQ(at(2s, "new2"), "");
  EXPECT_EQ(at(3s, "k5"), "");  // known keys go on as before: held within the minute
  EXPECT_EQ(at(59s, "new3"), "");
  // The next generation still holds the thousand keys in the previous one.
  EXPECT_EQ(at(61s, "new4"), lineLimit::kOverflowLine + " (за минуту пропущено таких строк: 2)");
  EXPECT_EQ(at(62s, "k5"), "строка (за минуту пропущено таких строк: 1)");
}

}  // namespace
}  // namespace velkor::app
