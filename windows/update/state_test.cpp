// The update state file, the folder's names and clean-up, the install rule and the offer.
#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "windows/update/fixture_test.h"
#include "windows/update/folder.h"
#include "windows/update/state.h"

namespace velkor::update {
namespace {

using namespace std::chrono_literals;

const Manifest kTarget{6, "0.6.0", 1000, "0123456789abcdef" + std::string(48, 'e'), "c2ln"};

TEST(Names, ProgramAndPartialFiles) {
  EXPECT_EQ(FileName(6), "Velkor-6.exe");
  EXPECT_EQ(partName(kTarget), "Velkor-6.exe.0123456789abcdef.part");
  EXPECT_EQ(FailedLine("0.6.0"), "Обновление 0.6.0 не установилось");
  EXPECT_EQ(UpdatedLine("0.6.0"), "Velkor обновлён до 0.6.0");
}

TEST(Decide, TheFirstRuleThatApplies) {
  const base::Time now = base::Time(1'700'000'000s);
  State ready;
  ready.Target = kTarget;
  ready.Ready = true;
  // Copies the ready state on each call, so rows cannot affect one another. Without ago
  // LastAttempt stays zero, meaning no attempt yet; a negative ago lands in the future, as -5min
  // gives now plus five minutes.
  auto with = [&](int64_t attempts, std::optional<std::chrono::minutes> ago) {
    State s = ready;
    s.Attempts = attempts;
    if (ago) s.LastAttempt = now - *ago;
    return s;
  };
  State notReady = ready;
  notReady.Ready = false;
  // Rows are built so that the rule they name explains the verdict. The pressed row has 5
  // attempts, the last a minute ago, and an active user, so three later rules would hold it back.
  // The used-up row is idle and an hour past its attempt, which leaves the count of 3.
  struct Case {
    const char* name;
    State s;
    bool idle, pressed;
    Verdict want;
  } cases[] = {
      {"no target", State{}, true, true, decideNone},
      {"not ready", notReady, true, true, decideNone},
      {"pressed beats everything", with(5, 1min), false, true, decideInstall},
      {"attempts used up", with(3, 60min), true, false, decideAsk},
      {"user active", with(0, std::nullopt), false, false, decideWait},
      {"9 minutes after an attempt", with(2, 9min), true, false, decideWait},
      {"11 minutes after an attempt", with(2, 11min), true, false, decideInstall},
      {"an attempt in the future", with(1, -5min), true, false, decideInstall},
      {"first attempt", with(0, std::nullopt), true, false, decideInstall},
  };
  for (auto& c : cases) EXPECT_EQ(Decide(now, c.idle, c.pressed, c.s), c.want) << c.name;
}

TEST(OfferOf, LineAndButton) {
  State s;
  EXPECT_EQ(OfferOf(s), Offer{});
  s.Target = kTarget;
  EXPECT_EQ(OfferOf(s), Offer{});
  s.Ready = true;
  EXPECT_EQ(OfferOf(s), (Offer{"Доступно обновление 0.6.0", true}));
  // The third attempt reaches kAutoAttempts, so the line turns into the failure text while the
  // button stays, since pressing it still installs.
  s.Attempts = 3;
  EXPECT_EQ(OfferOf(s), (Offer{"Обновление 0.6.0 не установилось", true}));
}

TEST(EncodeState, LeavesEmptyKeysOut) {
  EXPECT_EQ(EncodeState(State{}), "{}");
  State s;
  s.Target = kTarget;
  s.Attempts = 2;
  // A quarter second checks the short fraction: .250 is written as .25Z, while the whole second in
  // LastBad gets no fraction at all.
  s.LastAttempt = base::Time(1'700'000'000s) + 250ms;
  s.LastBad = base::Time(1'700'000'000s);
  s.BadDownloads = 1;
  // Keys follow the encoder's own order, not that of the assignments above: badDownloads precedes
  // lastBad. Ready, Pressed, Told and Refused still hold their defaults and leave no key.
  EXPECT_EQ(EncodeState(s),
            R"({"target":{"versionCode":6,"versionName":"0.6.0","size":1000,"sha256":")" + kTarget.SHA256 +
                R"(","signature":"c2ln"},"attempts":2,"lastAttempt":"2023-11-14T22:13:20.25Z","badDownloads":1,)"
                R"("lastBad":"2023-11-14T22:13:20Z"})");
}

class StateFile : public UpdateTest {
 protected:
  std::string In(const std::string& name) { return InFolder(kDir, name); }
};

TEST_F(StateFile, SavedAndLoadedWhole) {
  EXPECT_EQ(LoadState(kDir), State{});  // no folder yet
  State s;
  s.Target = kTarget;
  s.Ready = true;
  s.Attempts = 1;
  s.LastAttempt = base::Time(1'700'000'123s) + 123456789ns;
  s.Pressed = true;
  s.Told = true;
  s.BadDownloads = 2;
  s.LastBad = base::Time(1'700'000'000s);
  s.Refused = Manifest{7, "0.7.0", 5, std::string(64, 'b'), "eA=="};
  ASSERT_FALSE(SaveState(kDir, s));
  EXPECT_EQ(LoadState(kDir), s);
  EXPECT_FALSE(HostExists(In("state.json.new")));

  ASSERT_FALSE(SaveState(kDir, State{}));
  EXPECT_EQ(ReadHost(In("state.json")), "{}");
}

TEST_F(StateFile, AnythingElseLoadsAsTheEmptyState) {
  // One wrong field voids the whole state; nothing is kept in part. The last text has a complete
  // target, but its sha256 reads ..\..\x, and since the hash goes into a file name it must not be
  // accepted.
  for (std::string text : {"{}", "garbage", "[]", "null", R"({"ready":"yes"})", R"({"attempts":1.5})",
                           R"({"lastBad":"yesterday"})", R"({"target":{"versionCode":6}})",
                           R"({"target":{"versionCode":6,"versionName":"x","size":1,"sha256":"..\\..\\x","signature":"s"}})"}) {
    WriteHost(In("state.json"), text);
    EXPECT_EQ(LoadState(kDir), State{}) << text;
  }
}

TEST_F(StateFile, AFailedWriteLeavesNoNewFile) {
  // A folder where the file should be: the move over it fails.
  std::filesystem::create_directories(HostOf(In("state.json")));
  State s;
  s.Ready = true;
  auto err = SaveState(kDir, s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("память обновления не записана: ")) << err;
  EXPECT_FALSE(HostExists(In("state.json.new")));
}

// A link in the update folder goes as a link: what it leads to stays whole.
TEST_F(StateFile, CleanRemovesALinkAndNeverWhatItLeadsTo) {
  // Also creates the folder, which the links below need.
  ASSERT_FALSE(SaveState(kDir, State{}));
  WriteHost("C:\\Users\\test\\Documents\\mine.txt", "mine");
  std::filesystem::create_directory_symlink(HostOf("C:\\Users\\test\\Documents"), HostOf(In("docs")));
  // A real folder with a link inside checks that the recursive removal does not descend through
  // links either.
  std::filesystem::create_directories(HostOf(In("leftover")));
  std::filesystem::create_directory_symlink(HostOf("C:\\Users\\test\\Documents"), HostOf(In("leftover\\inner")));
  clean(kDir, {});
  // symlink_status looks at the link itself, so a link left behind is found whatever became of its
  // target.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(HostOf(In("docs")))));
  EXPECT_FALSE(HostExists(In("leftover")));
  EXPECT_EQ(ReadHost("C:\\Users\\test\\Documents\\mine.txt"), "mine");
}

TEST_F(StateFile, CleanKeepsTheStateAndTheNamedFiles) {
  ASSERT_FALSE(SaveState(kDir, State{}));
  WriteHost(In("Velkor-6.exe"), "keep");
  WriteHost(In(partName(kTarget)), "keep too");
  WriteHost(In("Velkor-5.exe"), "old");
  WriteHost(In("state.json.new"), "half");
  WriteHost(In("leftover\\inner\\deep.txt"), "x");
  // The five are the two files to keep, the old program, the half-written state and leftover,
  // which counts once whatever lies inside; state.json is not counted.
  EXPECT_EQ(leftFiles(kDir).size(), 5u);

  // The differing case shows that kept names match as Windows file names do, without regard to
  // case.
  clean(kDir, {"velkor-6.EXE", partName(kTarget)});
  auto left = leftFiles(kDir);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"Velkor-6.exe", partName(kTarget)}));
  EXPECT_TRUE(HostExists(In("state.json")));
  EXPECT_FALSE(HostExists(In("leftover")));

  clean(kDir, {});
  EXPECT_TRUE(leftFiles(kDir).empty());
  EXPECT_TRUE(HostExists(In("state.json")));

  clean(std::string(kDir) + "\\missing", {});  // nothing to list: nothing happens
}

}  // namespace
}  // namespace velkor::update
