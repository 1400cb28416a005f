#include "windows/mirror/expect.h"

#include <gtest/gtest.h>

namespace velkor::mirror {
namespace {

using namespace std::chrono_literals;
using watch::Event;

class Expect : public ::testing::Test {
 protected:
  base::FakeClock clock;
  std::vector<Event> foreign;
  Expectations exp{[this](const Event& e) { foreign.push_back(e); }, clock};
  Event ev(watch::Action a, std::string rel) { return Event{a, std::move(rel), {}}; }
};

TEST_F(Expect, PathsMatchWhateverTheirCaseSlashesAndOuterSeparators) {
  exp.Expect("a/b.TXT", {watch::Removed});
  exp.Expect("\\a\\b.txt\\", {watch::Removed});
  EXPECT_TRUE(exp.Match(ev(watch::Removed, "A\\B.txt")));
  EXPECT_TRUE(exp.Match(ev(watch::Removed, "A\\B.txt")));
  EXPECT_FALSE(exp.Match(ev(watch::Removed, "A\\B.txt")));
  EXPECT_EQ(exp.Pending(), 0);
}

TEST_F(Expect, OverflowAndStoppedAlwaysReachTheForeignHandler) {
  exp.Expect("", {watch::Overflow, watch::Stopped});
  exp.Handle(ev(watch::Overflow, ""));
  exp.Handle(Event{watch::Stopped, "", base::Error::New("x")});
  ASSERT_EQ(foreign.size(), 2u);
  EXPECT_EQ(foreign[0].Action, watch::Overflow);
}

TEST_F(Expect, AOneShotExpectationIsUsedUpWhole) {
  exp.Expect("p", {watch::RenamedOld, watch::Removed});
  exp.Handle(ev(watch::Removed, "p"));
  exp.Handle(ev(watch::RenamedOld, "p"));
  ASSERT_EQ(foreign.size(), 1u);
  EXPECT_EQ(foreign[0], ev(watch::RenamedOld, "p"));
}

TEST_F(Expect, ModifiedIsStickyAndExtendedByWhatItAbsorbs) {
  exp.Expect("f", {watch::Modified});
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(exp.Match(ev(watch::Modified, "f")));
  clock.Advance(4500ms);
  EXPECT_TRUE(exp.Match(ev(watch::Modified, "f")));  // lives to 6.5 s now
  clock.Advance(1900ms);                             // 6.4 s
  EXPECT_TRUE(exp.Expecting("f"));
  EXPECT_TRUE(exp.Match(ev(watch::Modified, "f")));  // lives to 8.4 s
  clock.Advance(2000ms);                             // 8.4 s: dead at its expiry
  EXPECT_FALSE(exp.Expecting("f"));
  exp.Handle(ev(watch::Modified, "f"));
  EXPECT_EQ(foreign.size(), 1u);
}

TEST_F(Expect, ModifiedWithoutEventsDiesAtFiveSecondsAndAnotherAtThirty) {
  exp.Expect("m", {watch::Modified});
  exp.Expect("o", {watch::Added});
  clock.Advance(4999ms);
  EXPECT_TRUE(exp.Expecting("m"));
  clock.Advance(1ms);
  EXPECT_FALSE(exp.Expecting("m"));  // expires equals now: dead
  clock.Advance(24s);
  EXPECT_TRUE(exp.Expecting("o"));
  clock.Advance(1s);
  EXPECT_FALSE(exp.Match(ev(watch::Added, "o")));
  EXPECT_EQ(exp.Pending(), 0);
}

TEST_F(Expect, KindsSplitIntoStickyOnesAndOneOneShot) {
  auto t = exp.Expect("x", {watch::Modified, watch::Added, watch::Modified});
  ASSERT_EQ(t.items.size(), 3u);
  EXPECT_EQ(exp.Pending(), 3);
  EXPECT_TRUE(exp.Expect("x", {}).items.empty());
  EXPECT_EQ(exp.Pending(), 3);
}

TEST_F(Expect, ForgetWithdrawsOnlyWhatIsStillLive) {
  auto a = exp.Expect("a", {watch::Added});
  auto b = exp.Expect("b", {watch::Added, watch::Modified});
  EXPECT_TRUE(exp.Match(ev(watch::Added, "a")));
  EXPECT_TRUE(exp.Match(ev(watch::Added, "b")));  // b's one-shot used up; its sticky one stays
  EXPECT_EQ(exp.Pending(), 1);
  exp.Forget(std::vector<Expectations::Token>{a, b});
  EXPECT_EQ(exp.Pending(), 0);
  EXPECT_FALSE(exp.Expecting("b"));
  exp.Forget(b);  // again: nothing changes
  EXPECT_EQ(exp.Pending(), 0);

  // The same kinds twice at one path: Forget takes that very one.
  auto first = exp.Expect("c", {watch::Added});
  auto second = exp.Expect("c", {watch::Added});
  exp.Forget(first);
  EXPECT_EQ(exp.Pending(), 1);
  EXPECT_TRUE(exp.Match(ev(watch::Added, "c")));
  EXPECT_TRUE(second.items[0] != nullptr);
}

// A folder's many moves each announce its MODIFIED: they share one sticky
// expectation that lives as long as the latest would, and it stands until
// every registration of it is withdrawn.
TEST_F(Expect, StickyOnesAtOnePathShareOneExpectation) {
  auto first = exp.Expect("f", {watch::Modified});
  clock.Advance(3s);
  auto second = exp.Expect("F", {watch::Modified});
  EXPECT_EQ(exp.Pending(), 2);
  EXPECT_EQ(first.items[0], second.items[0]);
  clock.Advance(4s);  // past the first's life, within the second's
  EXPECT_TRUE(exp.Match(ev(watch::Modified, "f")));
  exp.Forget(first);
  EXPECT_EQ(exp.Pending(), 1);
  EXPECT_TRUE(exp.Match(ev(watch::Modified, "f")));
  exp.Forget(second);
  EXPECT_EQ(exp.Pending(), 0);
  EXPECT_FALSE(exp.Expecting("f"));
  exp.Forget(second);  // again: nothing changes
  EXPECT_EQ(exp.Pending(), 0);
  // Expired, it takes nothing in: a new one stands alone.
  auto third = exp.Expect("f", {watch::Modified});
  clock.Advance(5s);
  auto fourth = exp.Expect("f", {watch::Modified});
  EXPECT_NE(third.items[0], fourth.items[0]);
  EXPECT_EQ(exp.Pending(), 1);
}

// Several paths at once register what the calls one by one would, under one
// token whose Forget withdraws them all.
TEST_F(Expect, SeveralPathsAtOnceAreOneTokenOfTheSameExpectations) {
  static constexpr watch::Action kFrom[] = {watch::RenamedOld, watch::Modified};
  static constexpr watch::Action kTouch[] = {watch::Modified};
  auto t = exp.Expect({{"d\\a", kFrom}, {"d\\b", kTouch}, {"d", kTouch}, {"d", {}}});
  EXPECT_EQ(exp.Pending(), 4);
  EXPECT_EQ(t.items.size(), 4u);
  EXPECT_TRUE(exp.Match(ev(watch::RenamedOld, "D/A")));
  EXPECT_FALSE(exp.Match(ev(watch::RenamedOld, "d\\a")));
  EXPECT_TRUE(exp.Match(ev(watch::Modified, "d\\a")));
  EXPECT_TRUE(exp.Match(ev(watch::Modified, "d\\b")));
  exp.Forget(t);
  EXPECT_EQ(exp.Pending(), 0);
  for (const char* rel : {"d\\a", "d\\b", "d"}) EXPECT_FALSE(exp.Expecting(rel)) << rel;
}

// A path moved away and back many times holds as many one-shot expectations
// whose events never came; its MODIFIED ones still share one, and each kind
// still finds its own.
TEST_F(Expect, StickyOnesJoinWhateverOneShotsWaitAtThePath) {
  std::vector<Expectations::Token> ts;
  for (int i = 0; i < 50; ++i) {
    ts.push_back(exp.Expect("p", {watch::Added, watch::Modified}));
    ts.push_back(exp.Expect("p", {watch::Removed}));
  }
  EXPECT_EQ(exp.Pending(), 150);
  for (size_t i = 0; i < ts.size(); i += 2) EXPECT_EQ(ts[i].items[0], ts[0].items[0]) << i;
  exp.Forget(ts[0]);
  EXPECT_EQ(exp.Pending(), 148);
  EXPECT_TRUE(exp.Match(ev(watch::Modified, "p")));
  EXPECT_TRUE(exp.Match(ev(watch::Removed, "p")));
  EXPECT_TRUE(exp.Match(ev(watch::Added, "p")));
  exp.Forget(std::span<const Expectations::Token>(ts).subspan(1));
  EXPECT_EQ(exp.Pending(), 0);
  EXPECT_FALSE(exp.Expecting("p"));
}

// One-shot registrations of the same kinds at one path share one item: each
// still takes one event (the oldest's life no longer, the latest's), and
// each Forget takes back one; other kinds keep an item of their own.
TEST_F(Expect, OneShotsOfTheSameKindsAtOnePathShareOneItem) {
  auto first = exp.Expect("p", {watch::RenamedOld, watch::Removed});
  clock.Advance(20s);
  auto second = exp.Expect("P", {watch::Removed, watch::RenamedOld});
  auto other = exp.Expect("p", {watch::RenamedNew});
  EXPECT_EQ(first.items[0], second.items[0]);
  EXPECT_NE(first.items[0], other.items[0]);
  EXPECT_EQ(exp.Pending(), 3);
  clock.Advance(15s);  // past the first's life, within the second's
  EXPECT_TRUE(exp.Match(ev(watch::Removed, "p")));
  EXPECT_TRUE(exp.Match(ev(watch::RenamedOld, "p")));
  EXPECT_FALSE(exp.Match(ev(watch::RenamedOld, "p")));
  EXPECT_TRUE(exp.Match(ev(watch::RenamedNew, "p")));
  EXPECT_EQ(exp.Pending(), 0);

  // Withdrawn one registration at a time, the item stands until the last goes.
  std::vector<Expectations::Token> ts;
  for (int i = 0; i < 3; ++i) ts.push_back(exp.Expect("q", {watch::Added}));
  exp.Forget(ts[0]);
  exp.Forget(ts[2]);
  EXPECT_EQ(exp.Pending(), 1);
  EXPECT_TRUE(exp.Match(ev(watch::Added, "q")));
  EXPECT_EQ(exp.Pending(), 0);
  exp.Forget(ts[1]);  // used up: nothing changes
  EXPECT_EQ(exp.Pending(), 0);
  EXPECT_FALSE(exp.Expecting("q"));
}

// Withdrawn by path: everything at it, whatever its case or kind, and a token
// of it forgotten afterwards changes nothing.
TEST_F(Expect, ForgetAtWithdrawsEverythingAtThePaths) {
  auto a = exp.Expect("d\\a", {watch::Added, watch::Modified});
  exp.Expect("d\\A", {watch::Removed});
  exp.Expect("d\\b", {watch::Added});
  exp.ForgetAt(std::vector<std::string>{"D/a", "d\\none"});
  EXPECT_EQ(exp.Pending(), 1);
  EXPECT_FALSE(exp.Expecting("d\\a"));
  exp.Forget(a);
  EXPECT_EQ(exp.Pending(), 1);
  EXPECT_FALSE(exp.Match(ev(watch::Modified, "d\\a")));
  EXPECT_TRUE(exp.Match(ev(watch::Added, "d\\b")));
}

TEST_F(Expect, SweepPrunesExpiredKeysAtMostEvery30Seconds) {
  exp.Expect("old", {watch::Added});
  clock.Advance(31s);
  EXPECT_EQ(exp.Pending(), 1);  // dead but not yet pruned
  exp.Expect("new", {watch::Added});  // sweeps
  EXPECT_EQ(exp.Pending(), 1);
}

}  // namespace
}  // namespace velkor::mirror

namespace velkor::mirror {
namespace {

// A wall clock that the system sets back or forward, beside time that passes.
class SetClock : public base::FakeClock {
 public:
  base::Time Now() override { return FakeClock::Now() + shift; }
  base::nanoseconds shift{0};
};

// Lives are measured on a monotonic reading: setting the wall clock neither
// ends an expectation early nor keeps it alive.
TEST(ExpectClock, SettingTheWallClockChangesNoLife) {
  SetClock clock;
  std::vector<Event> foreign;
  Expectations exp{[&](const Event& e) { foreign.push_back(e); }, clock};
  exp.Expect("a", {watch::Added});
  exp.Expect("m", {watch::Modified});
  clock.shift = 2h;  // the clock is set forward
  EXPECT_TRUE(exp.Expecting("a"));
  EXPECT_TRUE(exp.Expecting("m"));
  clock.shift = -2h;  // and back
  clock.Advance(std::chrono::seconds(5));
  EXPECT_FALSE(exp.Expecting("m"));
  EXPECT_TRUE(exp.Expecting("a"));
  clock.Advance(std::chrono::seconds(25));
  EXPECT_FALSE(exp.Expecting("a"));
  EXPECT_TRUE(foreign.empty());
}

}  // namespace
}  // namespace velkor::mirror
