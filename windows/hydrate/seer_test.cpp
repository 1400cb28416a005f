/*
 * The recorder runs against a real index, a fake clock and a table of file states, so the tests
 * can change the file between download and timer without touching a disk. Each scenario reports a
 * download, moves the clock, and looks at the row's seen version and the logged lines. The process
 * filter and the disk probe are tested apart from it, the probe on a simulated sync root.
 */
#include "windows/hydrate/seer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/utf16.h"
#include "platform/winapi/native.h"
#include "platform/winsim/testing.h"
#include "windows/cf/files.h"
#include "windows/cf/placeholders.h"
#include "windows/paths/paths.h"
#include "windows/queue/side.h"

namespace velkor::hydrate {
namespace {

using namespace std::chrono_literals;
constexpr const char* kRoot = winsim::TestWorld::kRoot;
constexpr uint32_t kSelf = 777;
// Two versions of valid hash length that differ, so the tests can tell which one was recorded.
const std::string kSHA(64, 'c');
const std::string kOther(64, 'd');

// The true cases show that one ordinary process among background readers is enough, and that a
// name merely starting with a listed one is not a background reader.
TEST(Readers, ByPersonAndBackground) {
  struct Case {
    std::vector<cf::Process> readers;
    bool person;
  };
  const Case cases[] = {
      {{{10, "C:\\Windows\\explorer.exe"}}, false},
      {{{11, "C:\\Windows\\System32\\SearchIndexer.EXE"}, {12, "C:/x/SearchProtocolHost.exe"}}, false},
      {{{13, "C:\\ProgramData\\Microsoft\\MsMpEng.exe"}, {14, "prevhost.exe"}, {15, "dllhost.exe"}}, false},
      {{{16, "searchfilterhost.exe"}}, false},
      {{{kSelf, "C:\\Program Files\\Velkor\\velkor.exe"}}, false},  // the client itself
      {{{0, "C:\\Program Files\\app.exe"}}, false},                  // no process id
      {{{20, ""}}, false},                                           // no image
      {{}, false},
      {{{10, "explorer.exe"}, {21, "C:\\Windows\\notepad.exe"}}, true},
      {{{22, "C:\\explorer.exe.bak"}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ByPerson(c.readers, kSelf), c.person) << ::testing::PrintToString(c.readers.size());
  }
  EXPECT_TRUE(Background("C:\\Windows\\EXPLORER.EXE"));
  EXPECT_FALSE(Background("C:\\Windows\\notepad.exe"));
}

// One folder d1 holds one file f1 of 100 bytes; helpers change its name, its state or the download
// reported for it.
class SeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("USERPROFILE", "C:\\Users\\test", 1);
    setenv("LOCALAPPDATA", "C:\\Users\\test\\AppData\\Local", 1);
    // An Error is true when something failed, hence ASSERT_FALSE for success.
    ASSERT_FALSE(world.MakeSyncRoot());
    auto i = paths::OpenIndexAt(paths::Index(), nullptr);
    ASSERT_TRUE(i) << i.error();
    idx = std::move(*i);
    accept("f.txt");
    states[full] = whole;
    SeerOptions o;
    o.Self = kSelf;
    // A path that is not in the table yields an empty state, as a missing file would. So a wrongly
    // built path makes the recording tests fail.
    o.Stat = [this](const std::string& path) -> base::Result<FileState> {
      std::lock_guard lk(mu);
      if (statFails) return base::Fail(base::Error::New("нет доступа"));
      return states[path];
    };
    // The root is given with a needless "\.\" tail, while the table is keyed by the plain path:
    // the probe finds the file only if the root is cleaned.
    seer = std::make_unique<Seer>(std::string(kRoot) + "\\.\\", *idx, [this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    }, clock, o);
  }
  void TearDown() override {
    // Closed here because mu, states and lines are declared after seer and so are destroyed before
    // it, while its callbacks use them.
    seer->Close();
    (void)idx->Close();
  }
  // Called again with another name, it renames the same row f1.
  void accept(const std::string& name) {
    std::vector<api::Entry> es(2);
    es[0].ID = "d1", es[0].Name = "Папка", es[0].Type = "folder", es[0].UserID = "u1";
    es[1].ID = "f1", es[1].Name = name, es[1].Type = "file", es[1].UserID = "u1", es[1].ParentID = "d1";
    es[1].Size = 100, es[1].SHA256 = kSHA;
    auto r = idx->AcceptChanges(es);
    ASSERT_TRUE(r) << r.error();
  }
  Download download(std::string sha = kSHA) { return Download{"f1", sha, 100, {{42, "C:\\Windows\\notepad.exe"}}}; }
  std::string seen() {
    auto r = idx->Placed("f1");
    // "?" marks a row that could not be read, which an empty seen version must not be confused
    // with.
    return r && *r ? (*r)->SeenSHA : "?";
  }
  void set(FileState st) {
    std::lock_guard lk(mu);
    states[full] = st;
  }

  winsim::TestWorld world;
  base::FakeClock clock;
  std::unique_ptr<index::Index> idx;
  std::unique_ptr<Seer> seer;
  std::mutex mu;
  std::map<std::string, FileState> states;
  bool statFails = false;
  std::vector<std::string> lines;
  const std::string full = std::string(kRoot) + "\\Папка\\f.txt";
  // In order: exists, placeholder, in sync, size, bytes on disk, write time.
  const FileState whole{true, true, true, 100, 100, 5555};
};

TEST_F(SeerTest, AReadByAPersonIsRecordedAfterTheQuietPeriod) {
  seer->Downloaded(download());
  ASSERT_EQ(clock.Pending(), 1u);
  // One millisecond short of the 2 s period, then exactly on it.
  clock.Advance(1999ms);
  EXPECT_EQ(seen(), "");
  clock.Advance(1ms);
  EXPECT_EQ(seen(), kSHA);
  EXPECT_TRUE(lines.empty());
}

// Five downloads, each stopped by a different filter. None is a failure, so the log stays empty
// too.
TEST_F(SeerTest, DownloadsThatDoNotCountLeaveNoTimer) {
  Download bg{"f1", kSHA, 100, {{10, "C:\\Windows\\explorer.exe"}, {kSelf, "velkor.exe"}}};
  seer->Downloaded(bg);
  seer->Downloaded(download(""));  // no version
  Download other = download();
  other.ID = "nobody";  // no row, so no path
  seer->Downloaded(other);
  set({true, true, true, 100, 40, 5555});  // not all on disk
  seer->Downloaded(download());
  set({true, true, true, 99, 99, 5555});  // another size
  seer->Downloaded(download());
  EXPECT_EQ(clock.Pending(), 0u);
  clock.Advance(5s);
  EXPECT_EQ(seen(), "");
  EXPECT_TRUE(lines.empty());
}

// The second download comes at 1500 ms, so it is due at 3500 ms. At 3000 ms the first would have
// fired already, had it not been replaced.
TEST_F(SeerTest, ALaterDownloadRestartsTheQuietPeriod) {
  seer->Downloaded(download(kOther));
  clock.Advance(1500ms);
  seer->Downloaded(download());
  EXPECT_EQ(clock.Pending(), 1u);
  clock.Advance(1500ms);
  EXPECT_EQ(seen(), "");
  clock.Advance(500ms);
  EXPECT_EQ(seen(), kSHA);
}

TEST_F(SeerTest, ChangesDuringTheQuietPeriodRecordNothing) {
  const FileState changed[] = {
      {true, true, true, 100, 100, 6666},  // written
      {true, true, true, 100, 0, 5555},    // freed
      {true, true, false, 100, 100, 5555}, // not in sync
      {},                                  // removed
  };
  // The file is whole when the download is reported, so a timer does start; the change is noticed
  // only by the second probe.
  for (const auto& st : changed) {
    set(whole);
    seer->Downloaded(download());
    set(st);
    clock.Advance(2s);
    EXPECT_EQ(seen(), "");
  }
  // Moved or renamed: the index gives another path.
  set(whole);
  seer->Downloaded(download());
  // The table still shows the old path whole, so only the path check inside the index transaction
  // can refuse this one.
  accept("g.txt");
  clock.Advance(2s);
  EXPECT_EQ(seen(), "");
  EXPECT_TRUE(lines.empty());
}

TEST_F(SeerTest, TheRecordedDiskVersionDecides) {
  // The index says the disk holds another version than the one downloaded, so the read must not be
  // recorded; once both agree, it is.
  ASSERT_FALSE(idx->Update([](index::Tx& tx) { return queue::SetDiskVersion(tx, "f1", kOther); }));
  seer->Downloaded(download());
  clock.Advance(2s);
  EXPECT_EQ(seen(), "");
  ASSERT_FALSE(idx->Update([](index::Tx& tx) { return queue::SetDiskVersion(tx, "f1", kSHA); }));
  seer->Downloaded(download());
  clock.Advance(2s);
  EXPECT_EQ(seen(), kSHA);
}

// The first failure comes from the probe in Downloaded and starts no timer, the second from the
// probe after the quiet period. Each leaves one line.
TEST_F(SeerTest, FailuresAreLogged) {
  statFails = true;
  seer->Downloaded(download());
  EXPECT_EQ(clock.Pending(), 0u);
  statFails = false;
  seer->Downloaded(download());
  statFails = true;
  clock.Advance(2s);
  EXPECT_THAT(lines, ::testing::ElementsAre("Прочитанная версия не записана: нет доступа",
                                            "Прочитанная версия не записана: нет доступа"));
  EXPECT_EQ(seen(), "");
}

// TearDown closes a second time, which must do no harm.
TEST_F(SeerTest, AfterCloseNothingFiresOrStarts) {
  seer->Downloaded(download());
  seer->Close();
  EXPECT_EQ(clock.Pending(), 0u);
  clock.Advance(5s);
  seer->Downloaded(download());
  EXPECT_EQ(clock.Pending(), 0u);
  EXPECT_EQ(seen(), "");
}

TEST(StatFile, StatesOnDisk) {
  winsim::TestWorld world;
  ASSERT_FALSE(world.MakeSyncRoot());
  const std::string root = winsim::TestWorld::kRoot;
  // Both the folder and the file in it are missing, and that is still an answer rather than an
  // error.
  auto missing = StatFile(root + "\\нет\\файла");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(*missing, FileState{});
  std::filesystem::create_directory(world.Host(root + "\\dir"));
  auto dir = StatFile(root + "\\dir");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, (FileState{true}));
  // The temporary stream closes at the end of the statement, so the five bytes are written before
  // the probe.
  std::ofstream(world.Host(root + "\\plain.txt")) << "12345";
  auto plain = StatFile(root + "\\plain.txt");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->Exists);
  EXPECT_FALSE(plain->Placeholder);
  EXPECT_EQ(plain->Size, 5);
  EXPECT_GT(plain->WriteTime, 0);

  auto n = base::ToUTF16("p.bin");
  std::string id = "p1";
  cf::PlaceholderCreateInfo info{};
  // info only points at n and id, so both must outlive the create call.
  info.RelativeFileName = n.c_str();
  info.FsMetadata.BasicInfo.FileAttributes = winapi::FILE_ATTRIBUTE_NORMAL;
  info.FsMetadata.FileSize = 100;
  info.FileIdentity = id.data();
  info.FileIdentityLength = 2;
  info.Flags = winapi::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
  ASSERT_FALSE(cf::CreatePlaceholders(cf::LongPath(root), std::span(&info, 1)));
  auto ph = StatFile(root + "\\p.bin");
  ASSERT_TRUE(ph) << ph.error();
  EXPECT_TRUE(ph->Exists && ph->Placeholder && ph->InSync);
  EXPECT_EQ(ph->Size, 100);
  EXPECT_EQ(ph->OnDisk, 0);  // opening it for the probe did not hydrate it
  // In sync and of the right size, but 0 of 100 bytes are on disk.
  EXPECT_FALSE(ph->Whole(100));
}

}  // namespace
}  // namespace velkor::hydrate
