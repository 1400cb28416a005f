/*
 * Checks the ledger's counts, its single large slot and its skip times, with times passed in as
 * plain values so that nothing sleeps.
 */
#include "core/api/lanes.h"

#include <gtest/gtest.h>

namespace velkor::api {
namespace {

using namespace std::chrono_literals;

TEST(Lanes, LeaseTakesTheLeastBusyEarliestNode) {
  Lanes l;
  std::vector<std::string> ab = {"a", "b"};
  EXPECT_EQ(l.lease(ab), "a");
  EXPECT_EQ(l.lease(ab), "b");
  EXPECT_EQ(l.lease(ab), "a");
  l.hold("b");
  l.hold("b");
  EXPECT_EQ(l.Busy("b"), 3);
  // The counts are a=2 and b=3 here, so a is leased and reaches 3; the three releases below bring
  // it to 0.
  EXPECT_EQ(l.lease(ab), "a");
  l.release("a");
  EXPECT_EQ(l.Busy("a"), 2);
  l.release("a");
  l.release("a");
  EXPECT_EQ(l.Busy("a"), 0);
  l.release("nobody");
  EXPECT_EQ(l.Busy("nobody"), 0);
}

TEST(Lanes, OneLargeDownload) {
  Lanes l;
  EXPECT_TRUE(l.takeLarge());
  EXPECT_FALSE(l.takeLarge());
  l.releaseLarge();
  EXPECT_TRUE(l.takeLarge());
}

TEST(Lanes, SkippedNodesComeBackAfterTheTerm) {
  Lanes l;
  const Lanes::Time t = 1000s;
  l.skip("b", t, 60s);
  std::vector<std::string> abc = {"c", "b", "a"};
  EXPECT_EQ(l.usable(abc, t + 59s), (std::vector<std::string>{"c", "a"}));
  // The end of the term is exclusive: at exactly 60 s the node is back, in its old place.
  EXPECT_EQ(l.usable(abc, t + 60s), abc);
  l.skip("b", t + 100s, 60s);
  EXPECT_EQ(l.usable(abc, t + 120s), (std::vector<std::string>{"c", "a"}));
  EXPECT_TRUE(l.usable({}, t).empty());
}

}  // namespace
}  // namespace velkor::api
