// Folder changes under Wine: ReadDirectoryChangesW overlapped on a real folder
// sees a file made and renamed, a cancelled read ends as aborted, and waits on
// several events give the first signalled one.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/fixture_test.h"
#include "platform/winapi/watch.h"

namespace velkor::win32::testing {
namespace {

using namespace winapi;

using Change = std::pair<uint32_t, std::u16string>;  // action, name

// Keeps at most one overlapped read going: start issues it, collect takes its result and issues
// the next, and TearDown ends whatever is left. pending_ says whether the system may still write
// to buf_ and ov_.
class WatchTest : public Win32Test {
 protected:
  void SetUp() override {
    Win32Test::SetUp();
    // Opening a folder needs the backup flag, and the overlapped flag lets a read return before
    // anything changes. Sharing everything leaves the tests free to create and rename files
    // inside.
    folder_ = CreateFileW(dir_.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(folder_, INVALID_HANDLE_VALUE) << LastError();
    event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event_, nullptr);
  }
  void TearDown() override {
    // Cancelling is only a request. The waiting call returns once the system is done with ov_ and
    // buf_, which must happen before the fixture is destroyed.
    if (pending_) {
      CancelIoEx(folder_, &ov_);
      uint32_t n = 0;
      GetOverlappedResult(folder_, &ov_, &n, TRUE);
    }
    if (folder_ != INVALID_HANDLE_VALUE) CloseHandle(folder_);
    if (event_) CloseHandle(event_);
    Win32Test::TearDown();
  }

  void start() {
    // The event is manual-reset, so a signal from the last read would otherwise end the next wait
    // at once.
    ResetEvent(event_);
    ov_ = OVERLAPPED{};
    ov_.hEvent = event_;
    ASSERT_TRUE(ReadDirectoryChangesW(folder_, buf_, sizeof buf_, FALSE,
                                      FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME, nullptr, &ov_,
                                      nullptr))
        << LastError();
    pending_ = true;
  }

  // The changes of reads until want are all seen or the time is up, starting
  // the next read after each.
  std::vector<Change> collect(const std::vector<Change>& want) {
    std::vector<Change> got;
    auto seenAll = [&] {
      for (auto& w : want) {
        if (std::find(got.begin(), got.end(), w) == got.end()) return false;
      }
      return true;
    };
    while (!seenAll()) {
      // The five seconds apply to each read, not to the whole collection. On a timeout the read is
      // still pending and TearDown cancels it.
      if (WaitForSingleObject(event_, 5000) != WAIT_OBJECT_0) break;
      uint32_t n = 0;
      // A signalled event means this read has ended, even with an error, so there is nothing left
      // to cancel.
      pending_ = false;
      if (!GetOverlappedResult(folder_, &ov_, &n, FALSE)) {
        ADD_FAILURE() << LastError();
        break;
      }
      // Each record gives the byte distance to the next, and 0 marks the last. A read that returns
      // no bytes has no records to walk. Name lengths are in bytes: 18 for the 9 units of
      // "новый.txt".
      for (size_t off = 0; n > 0;) {
        auto* r = reinterpret_cast<FILE_NOTIFY_INFORMATION*>(buf_ + off);
        got.emplace_back(r->Action, std::u16string(r->FileName, r->FileNameLength / 2));
        if (r->NextEntryOffset == 0) break;
        off += r->NextEntryOffset;
      }
      // Runs even when everything wanted has been seen, so a read is already waiting for the
      // test's next change.
      start();
    }
    return got;
  }

  HANDLE folder_ = INVALID_HANDLE_VALUE;
  HANDLE event_ = nullptr;
  OVERLAPPED ov_{};
  bool pending_ = false;
  // The system requires a DWORD-aligned buffer, and the records are read in place.
  alignas(8) unsigned char buf_[8192];
};

std::string show(const std::vector<Change>& cs) {
  std::string s;
  for (auto& [a, n] : cs) s += std::to_string(a) + ":" + base::FromUTF16(n) + " ";
  return s;
}

TEST_F(WatchTest, SeesACreateAndARename) {
  start();
  write(path(u"новый.txt"), "x");
  auto got = collect({{FILE_ACTION_ADDED, u"новый.txt"}});
  EXPECT_NE(std::find(got.begin(), got.end(), Change{FILE_ACTION_ADDED, u"новый.txt"}), got.end()) << show(got);

  ASSERT_TRUE(MoveFileExW(path(u"новый.txt").c_str(), path(u"renamed.txt").c_str(), 0)) << LastError();
  std::vector<Change> want = {{FILE_ACTION_RENAMED_OLD_NAME, u"новый.txt"},
                              {FILE_ACTION_RENAMED_NEW_NAME, u"renamed.txt"}};
  // The old and new names may come in one read or in two, so both are collected before checking.
  got = collect(want);
  for (auto& w : want) EXPECT_NE(std::find(got.begin(), got.end(), w), got.end()) << show(got);
}

TEST_F(WatchTest, ACancelledReadEndsAsAborted) {
  start();
  EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_TIMEOUT);
  uint32_t n = 0;
  EXPECT_FALSE(GetOverlappedResult(folder_, &ov_, &n, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
  ASSERT_TRUE(CancelIoEx(folder_, &ov_)) << LastError();
  // Waits for the cancellation to finish, so the error is the read's final state rather than still
  // incomplete.
  EXPECT_FALSE(GetOverlappedResult(folder_, &ov_, &n, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  pending_ = false;
}

TEST(WaitTest, SeveralEventsGiveTheFirstSignalled) {
  HANDLE es[3];
  for (auto& e : es) e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(WaitForMultipleObjects(3, es, FALSE, 10), WAIT_TIMEOUT);
  SetEvent(es[2]);
  SetEvent(es[1]);
  // The lowest index wins, not the earliest signal: event 2 was set first, yet 1 is reported.
  EXPECT_EQ(WaitForMultipleObjects(3, es, FALSE, 1000), WAIT_OBJECT_0 + 1);
  // An auto-reset event was taken by the wait; the other is still set.
  EXPECT_EQ(WaitForMultipleObjects(3, es, FALSE, 1000), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, es, FALSE, 0), WAIT_TIMEOUT);
  for (auto& e : es) CloseHandle(e);
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace velkor::win32::testing
