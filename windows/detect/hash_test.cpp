/*
 * These tests change placed files behind the detector's back, then tell it by a watcher event or
 * by Look, and wait with until for the background hash and the pass that uses it. Stamps, queued
 * operations, log lines and the confirmation callback show the outcome. Moving the fake clock on
 * afterwards gives a late or repeated result time to appear.
 */
#include <gtest/gtest.h>

#include "windows/detect/fixture_test.h"
#include "windows/queue/side.h"

namespace velkor::detect {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void setWriteTime(const std::string& host, fs::file_time_type t) { fs::last_write_time(host, t); }

// The bytes stay as placed and only the time moves by an hour, so nothing but a hash can tell this
// from an edit. The stamp must take the new time and USN and keep its SHA.
TEST_F(DetectTest, TimeOnlyEditIsConfirmedByHashingAndQueuesNothing) {
  placeWhole("отчёт.txt", "f1", "содержимое отчёта");
  auto before = stampOf("f1");
  ASSERT_TRUE(before);
  setWriteTime(host("отчёт.txt"), fs::last_write_time(host("отчёт.txt")) + 1h);
  watcher.send(watch::Modified, "отчёт.txt");
  auto now = stat("отчёт.txt");
  // Were the times equal, the wait below would pass at once on the old stamp.
  ASSERT_NE(now.WriteTime, before->WriteTime);
  EXPECT_TRUE(until([&] {
    auto st = stampOf("f1");
    return st && st->WriteTime == now.WriteTime;
  })) << "the stamp does not follow the new time";
  auto st = stampOf("f1");
  EXPECT_EQ(st->SHA, sha("содержимое отчёта"));
  EXPECT_EQ(st->USN, now.USN);
  advance(3s);
  EXPECT_TRUE(ops().empty()) << ::testing::PrintToString(ops());
}

TEST_F(DetectTest, ContentEditWithTheOldTimeIsCaught) {
  placeWhole("отчёт.txt", "f1", "содержимое отчёта");
  auto old = fs::last_write_time(host("отчёт.txt"));
  // Cyrillic capitals and small letters both take two bytes in UTF-8, so the ten changed letters
  // still fill 20 bytes.
  write("отчёт.txt", "СОДЕРЖИМОЕ отчёта");  // the same size
  setWriteTime(host("отчёт.txt"), old);
  {
    // A write into a placeholder takes it out of sync, as the platform does.
    auto h = cf::OpenForMeta(cf::LongPath(std::string(kRoot) + "\\отчёт.txt"));
    ASSERT_TRUE(h);
    ASSERT_FALSE(cf::SetInSync(h->Get(), false));
  }
  auto now = stat("отчёт.txt");
  // Shows that neither size nor time gives the edit away, which leaves the USN and the sync state.
  ASSERT_EQ(now.Size, stampOf("f1")->Size);
  ASSERT_EQ(now.WriteTime, stampOf("f1")->WriteTime);
  watcher.send(watch::Modified, "отчёт.txt");
  EXPECT_TRUE(until([&] { return ops() == std::vector<std::string>{"Edit отчёт.txt f1"}; }))
      << ::testing::PrintToString(ops());

  // A new plain file rewritten to the same size and time: its new USN is queued.
  write("план.txt", "один");
  watcher.send(watch::Added, "план.txt");
  // The edit from the first half is still queued, so the new file's operation is the second.
  ASSERT_TRUE(until([&] { return ops().size() == 2; }));
  auto t = fs::last_write_time(host("план.txt"));
  write("план.txt", "ОДИН");
  setWriteTime(host("план.txt"), t);
  auto again = stat("план.txt");
  watcher.send(watch::Modified, "план.txt");
  EXPECT_TRUE(until([&] {
    // Stays -1 while no operation names the file, so the wait goes on instead of matching by
    // chance.
    int64_t usn = -1;
    (void)idx->Update([&](index::Tx& tx) -> base::Error {
      auto all = queue::Ops(tx);
      if (all) {
        for (auto& op : *all) {
          if (op.Rel == "план.txt") usn = op.USN;
        }
      }
      return {};
    });
    return usn == again.USN;
  }));
}

TEST_F(DetectTest, LookConfirmsPlacedContent) {
  struct Case {
    std::string name;
    std::string rel, id;
    bool stamped;         // the queue holds a stamp of the file as it is
    bool serverAgrees;    // a version is recorded, or the index's is the one the mirror placed
    std::string rewrite;  // content written over it afterwards, same size, marked in sync
    std::vector<std::string> wantOps;
    bool wantConfirmed;
    std::string wantLog;
  };
  std::vector<Case> cases = {
      {"stamp already equal", "a.txt", "a1", true, true, "", {}, true, ""},
      {"expected content", "b.txt", "b1", false, true, "", {}, true, ""},
      {"no version recorded", "c.txt", "c1", false, false, "", {}, false,
       "«c.txt»: версия файла на диске не записана — файл не сверен"},
      {"different content with an index entry", "d.txt", "d1", false, true, "ДАННЫЕ", {"Edit d.txt d1"}, false, ""},
  };
  std::vector<std::string> confirmed;
  std::mutex cmu;
  d->SetConfirmed([&](const std::string& rel) {
    // The detector may call this from its own thread while the test reads the list.
    std::lock_guard lk(cmu);
    confirmed.push_back(rel);
  });
  // Operations stay queued from one case to the next, so the expected list grows with them.
  std::vector<std::string> want;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    placeWhole(c.rel, c.id, "данные", c.stamped);
    if (!c.serverAgrees) {
      // Takes away the recorded version. With the entry's SHA changed below, the mirror's version
      // no longer agrees with the index either, and confirm has nothing to compare with.
      ASSERT_FALSE(idx->Update([&](index::Tx& tx) { return queue::ClearStamp(tx, c.id); }));
      // The server moved on to another version than the one placed.
      E e(c.id, c.rel);
      // The six letters of the placed text take 12 bytes, so the entry differs from the disk in
      // its SHA but not in size.
      e.Size = 12;
      e.SHA256 = std::string(64, 'e');
      e.CreatedAt = "2024-05-01T10:00:00Z";
      std::vector<api::Entry> es{e};
      ASSERT_TRUE(idx->AcceptChanges(es));
    }
    if (!c.rewrite.empty()) {
      auto t = fs::last_write_time(host(c.rel));
      write(c.rel, c.rewrite);
      setWriteTime(host(c.rel), t);
      auto h = cf::OpenForMeta(cf::LongPath(std::string(kRoot) + "\\" + c.rel));
      ASSERT_TRUE(h);
      // confirm passes over a placeholder that is out of sync; without this the rewritten file
      // would never reach the hash comparison.
      ASSERT_FALSE(cf::SetInSync(h->Get(), true));
    }
    // No watcher event is sent for these files, so it is this call that asks for the check.
    d->Look(c.rel);
    want.insert(want.end(), c.wantOps.begin(), c.wantOps.end());
    if (c.wantConfirmed) {
      EXPECT_TRUE(until([&] {
        std::lock_guard lk(cmu);
        return std::find(confirmed.begin(), confirmed.end(), c.rel) != confirmed.end();
      }));
      auto st = stampOf(c.id);
      ASSERT_TRUE(st);
      EXPECT_EQ(st->SHA, sha("данные"));
      EXPECT_EQ(st->WriteTime, stat(c.rel).WriteTime);
    } else if (!c.wantLog.empty()) {
      EXPECT_TRUE(until([&] { return count(c.wantLog) == 1; }));
    } else {
      EXPECT_TRUE(until([&] { return ops() == want; })) << ::testing::PrintToString(ops());
    }
    advance(3s);
    EXPECT_EQ(ops(), want);
    std::lock_guard lk(cmu);
    // Counted after the extra time: a confirmed file is reported exactly once, and one with other
    // content or no known version not at all.
    EXPECT_EQ(std::count(confirmed.begin(), confirmed.end(), c.rel), c.wantConfirmed ? 1 : 0);
  }
}

TEST_F(DetectTest, LookAtNothingOrAServicePathDoesNothing) {
  fs::create_directory(host("$RECYCLE.BIN"));
  write("$RECYCLE.BIN\\a.txt", "x");
  d->Look("");
  // Two backslashes, which clean to an empty path.
  d->Look("\\\\");
  // Written with other case and a forward slash than the folder on disk, and still to be known as
  // a service path.
  d->Look("$recycle.bin/a.txt");
  advance(3s);
  // Not one pass ran, so the calls were dropped before any record was made, not judged and found
  // empty.
  EXPECT_EQ(d->Passes(), 0);
  EXPECT_FALSE(d->Hashing(""));
  EXPECT_FALSE(d->Hashing("f1"));
}

}  // namespace
}  // namespace velkor::detect
