// The full scan takes a placeholder's earlier reading while its folder's
// listing stamps the file as it did then, instead of opening it. Every change
// made between two scans must still be read: each is made here on its own
// file of one tree while the program is not running, and the second scan must
// queue what a scan that opens every file queues, and keep no reading that a
// fresh one contradicts.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include "platform/winsim/world.h"
#include "windows/detect/fixture_test.h"
#include "windows/queue/side.h"

namespace velkor::detect {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Short enough for a test, longer than the tick of the file system's clock.
constexpr auto kTestSettled = 20ms;

class RecallTest : public DetectTest {
 protected:
  // A new detector over a probe that recalls (or reads everything).
  void start(bool recall) {
    d->Close();
    d.reset();
    auto real = NewDisk(kRoot, nullptr, kTestSettled);
    if (recall) {
      disk = std::move(real);
    } else {
      faulty = std::make_unique<FailingDisk>(std::move(real));  // lists by List: no recall
      disk.reset();
    }
    placement = PlacementOf(m.get());
    d = Detect::Start(Config{idx.get(), recall ? disk.get() : faulty.get(), placement.get(), nullptr,
                             [this](std::string_view l) {
                               std::lock_guard lk(logMu);
                               lines.emplace_back(l);
                             },
                             &clock});
    detach = d->Attach(watcher);
  }

  // The readings kept, by entry: file id, stamp, on-disk size, USN, in-sync.
  std::map<std::string, std::string> readings() {
    std::map<std::string, std::string> out;
    EXPECT_FALSE(idx->Update([&](index::Tx& tx) -> base::Error {
      auto rows = tx.Query(
          "SELECT id, file_id, change_time, write_time, size, allocated, attributes, on_disk, usn, in_sync "
          "FROM windows_readings");
      if (!rows) return rows.error();
      while (true) {
        auto more = rows->Next();
        if (!more) return more.error();
        if (!*more) return {};
        std::string v;
        for (int c = 1; c <= 9; c++) v += std::to_string(rows->Int(c)) + " ";
        out[rows->Text(0)] = v;
      }
    }));
    return out;
  }

  // Every file of the tree read now, by file id: its identity and what a scan
  // would keep of it.
  std::map<int64_t, std::pair<std::string, std::string>> fresh() {
    std::map<int64_t, std::pair<std::string, std::string>> out;
    auto probe = NewDisk(kRoot, nullptr, kTestSettled);
    for (std::string folder : {"", "Папка", "Нетронутые"}) {
      auto list = probe->List(folder);
      EXPECT_TRUE(list) << list.error();
      for (auto& it : *list) {
        auto& s = it.Listed;
        out[s.FileID] = {it.Placeholder ? it.ID : "",
                         fmt::format("{} {} {} {} {} {} {} {} {} ", s.FileID, s.ChangeTime, s.WriteTime, s.Size,
                                     s.Allocated, s.Attributes, it.OnDisk, it.USN, it.InSync ? 1 : 0)};
      }
    }
    return out;
  }

  int placeholderReads() {
    int n = 0;
    for (auto& c : winsim::Calls()) n += c.proc == "CfGetPlaceholderInfo";
    return n;
  }

  void meta(const std::string& rel, const std::function<base::Error(winapi::HANDLE)>& fn) {
    auto h = cf::OpenForMeta(cf::LongPath(std::string(kRoot) + "\\" + rel));
    ASSERT_TRUE(h) << rel << ": " << h.error();
    auto err = fn(h->Get());
    ASSERT_FALSE(err) << rel << ": " << err;
  }

  // The tree, a scan that keeps its readings, the changes while stopped, and
  // the scan after them: the operations it queued.
  std::multiset<std::string> offline(bool recall) {
    place("", "Папка", "d1", 0, true);
    place("", "Нетронутые", "d2", 0, true);
    for (int i = 0; i < kUnchanged; i++) place("d2", "Нетронутые\\u" + std::to_string(i) + ".txt", "u" + std::to_string(i), 5);
    for (auto n : {"rename", "move", "delete", "recreate", "pin", "unsync", "ident", "attrs", "swapA", "swapB",
                   "copied"}) {
      place("", std::string(n) + ".txt", std::string(n) + "1", 5);
    }
    placeWhole("edit.txt", "edit1", "12345");
    placeWhole("dehydrate.txt", "dehydrate1", "12345");
    placeWhole("timeonly.txt", "timeonly1", "12345");
    placeWhole("revert.txt", "revert1", "12345");
    std::this_thread::sleep_for(2 * kTestSettled);
    start(recall);
    EXPECT_FALSE(d->Scan(base::Context::Background()));
    EXPECT_TRUE(ops().empty()) << ::testing::PrintToString(ops());
    auto kept = readings();
    if (recall) {
      EXPECT_EQ(kept.size(), size_t(kUnchanged + 2 + 11 + 4)) << ::testing::PrintToString(kept);
    }
    d->Close();

    // The program is not running.
    write("edit.txt", "54321");  // same size
    fs::last_write_time(host("timeonly.txt"), fs::last_write_time(host("timeonly.txt")) + 1h);
    fs::rename(host("rename.txt"), host("renamed.txt"));
    fs::rename(host("move.txt"), host("Папка\\move.txt"));
    fs::remove(host("delete.txt"));
    fs::remove(host("recreate.txt"));
    write("recreate.txt", "new!!");
    meta("pin.txt", [](winapi::HANDLE h) { return cf::SetPin(h, winapi::CF_PIN_STATE_PINNED, 0); });
    meta("unsync.txt", [](winapi::HANDLE h) { return cf::SetInSync(h, false); });
    meta("revert.txt", [](winapi::HANDLE h) { return cf::Revert(h); });
    meta("ident.txt", [](winapi::HANDLE h) { return cf::Update(h, nullptr, "other1", false); });
    meta("dehydrate.txt", [](winapi::HANDLE h) { return cf::Update(h, nullptr, "dehydrate1", true); });
    EXPECT_TRUE(winapi::SetFileAttributesW(base::ToUTF16Path(cf::LongPath(std::string(kRoot) + "\\attrs.txt"))->c_str(),
                                           winapi::FILE_ATTRIBUTE_READONLY));
    fs::rename(host("swapA.txt"), host("swap.tmp"));
    fs::rename(host("swapB.txt"), host("swapA.txt"));
    fs::rename(host("swap.tmp"), host("swapB.txt"));
    // A copy that carries the placeholder's state along: a file of its own.
    fs::copy_file(host("copied.txt"), host("copy.txt"));
    {
      char buf[4096];
      ssize_t n = lgetxattr(host("copied.txt").c_str(), "user.wsim", buf, sizeof buf);
      EXPECT_GT(n, 0);
      EXPECT_EQ(lsetxattr(host("copy.txt").c_str(), "user.wsim", buf, size_t(n), 0), 0);
    }
    std::this_thread::sleep_for(2 * kTestSettled);

    start(recall);
    winsim::ClearCalls();
    EXPECT_FALSE(d->Scan(base::Context::Background()));
    int reads = placeholderReads();
    // The unchanged files were not opened; each changed one may be, more than once.
    if (recall) {
      EXPECT_LT(reads, kUnchanged) << reads;
    } else {
      EXPECT_GE(reads, kUnchanged) << reads;
    }
    // No reading kept that the disk contradicts now.
    auto now = fresh();
    for (auto& [id, v] : readings()) {
      int64_t file = std::stoll(v);
      auto f = now.find(file);
      if (f == now.end()) continue;  // gone
      EXPECT_EQ(f->second, std::make_pair(id, v)) << id;
    }
    auto got = [&] {
      auto all = ops();
      return std::multiset<std::string>(all.begin(), all.end());
    };
    // The swapped pair is held by the rule book, each name held by the other's
    // row; a reverted or re-made file is an edit of its entry; a copy and the
    // file whose identity changed are new files. Moving the fake clock lets
    // the passes judge what the scan left to them.
    std::multiset<std::string> want{"CreateFile copy.txt",      "CreateFile ident.txt",      "Edit edit.txt edit1",
                                    "Edit recreate.txt recreate1", "Edit revert.txt revert1",
                                    "Move Папка\\move.txt move1", "Rename renamed.txt rename1",
                                    "Trash delete.txt delete1", "Trash ident.txt ident1"};
    EXPECT_TRUE(until([&] { return got() == want; })) << ::testing::PrintToString(got());
    for (int i = 0; i < 5; i++) advance(3s);
    return got();
  }

  static constexpr int kUnchanged = 40;
  std::unique_ptr<Disk> disk;
};

// The oracle: the same changes found by a scan that opens every file.
TEST_F(RecallTest, ScanThatReadsEveryFileFindsTheOfflineChanges) { offline(false); }

// The same with the readings kept by the first scan: the unchanged files are
// not opened, and every changed one is read and found as the oracle finds it.
TEST_F(RecallTest, ScanThatRecallsUnchangedPlaceholdersFindsTheSameChanges) {
  auto recalled = offline(true);
  // Nothing more to find: a third scan recalls and queues nothing new.
  start(true);
  winsim::ClearCalls();
  EXPECT_FALSE(d->Scan(base::Context::Background()));
  EXPECT_EQ(ops().size(), recalled.size());
}

}  // namespace
}  // namespace velkor::detect
