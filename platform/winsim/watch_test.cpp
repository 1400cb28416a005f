// The substitute's folder listing, its directory-change reads and the names
// Windows cannot hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "base/utf16.h"
#include "platform/winapi/kernel.h"
#include "platform/winapi/watch.h"
#include "platform/winsim/dirwatch.h"
#include "platform/winsim/testing.h"

namespace velkor::winsim {
namespace {

using namespace winapi;
namespace fs = std::filesystem;

// Exercises the substitute's Windows file calls against a real host folder: a test changes files
// through their host path and observes the result through a Windows handle on the same folder. A
// directory-change test follows a fixed cycle: reset the event, arm a read, make a change, wait
// for the event, fetch the result and decode the records. A handle takes one armed read at a time,
// and that read keeps pointers to its OVERLAPPED and buffer, so both must stay in place until it
// completes or is cancelled. The first read on a handle also starts its watch, so changes made
// before it are not reported.
class Watching : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs without its root.
  void SetUp() override {
    ASSERT_FALSE(world.MakeSyncRoot());
    host = world.Host(TestWorld::kRoot);
  }
  // A failed open becomes a single "error N" entry, so callers can compare names and failures with
  // the same check.
  std::vector<std::string> list(const std::string& pattern) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW d;
    auto w = base::ToUTF16(pattern);
    HANDLE h = FindFirstFileExW(w.c_str(), FindExInfoBasic, &d, FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) return {"error " + std::to_string(GetLastError())};
    // The find call that opens the search has already filled d with the first entry, so the name
    // is stored before the next one is fetched.
    do names.push_back(base::FromUTF16Z(d.cFileName)); while (FindNextFileW(h, &d));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(h));
    return names;
  }
  HANDLE openRoot() {
    auto w = base::ToUTF16(TestWorld::kRoot);
    // Share mode 7 is read, write and delete (1 + 2 + 4). Windows needs the backup flag to open a
    // folder at all, and ReadDirectoryChangesW refuses a handle without the overlapped flag.
    return CreateFileW(w.c_str(), FILE_LIST_DIRECTORY, 7, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  }
  // The root opened for overlapped reads of its changes, with their event.
  struct Read {
    HANDLE dir, ev;
    OVERLAPPED ov{};
    // Records are read in place as FILE_NOTIFY_INFORMATION, and their offsets are multiples of 4,
    // so the buffer must start on such a boundary too.
    alignas(4) uint8_t buf[4096];
  };
  // Returning the struct by value is fine because no read is armed on it yet. The event is manual
  // reset: it stays set after a wait, so it must be reset before each new read.
  Read openRead() {
    Read r{openRoot(), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    r.ov.hEvent = r.ev;
    return r;
  }
  TestWorld world;
  std::string host;
};

TEST_F(Watching, ListingsInNameOrderLeaveOutNamesWindowsCannotHold) {
  // Five of these seven names cannot be held by Windows; with the invalid UTF-8 name below that
  // makes the six hidden names counted later.
  for (auto n : {"b.txt", "A.txt", "..\\..\\x", "q?", "dot.", "sp ", "t\x01"}) std::ofstream(host + "/" + n) << "x";
  fs::create_directory(host + "/C");
  std::string bad = "bad\xff";
  std::ofstream(host + "/" + bad) << "x";
  auto names = list(std::string(TestWorld::kRoot) + "\\*");
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "A.txt", "b.txt", "C"}));
  // Lists again only to show that a second listing does not record the hidden names a second time.
  list(std::string(TestWorld::kRoot) + "\\*");
  int hidden = 0;
  for (auto& c : Calls()) hidden += c.proc == "HiddenName";
  EXPECT_EQ(hidden, 6);  // once each, however often listed

  // Matching ignores case but returns the stored spelling. The next two differ in what is missing:
  // error 2 is a name absent from an existing folder, error 3 the folder itself.
  EXPECT_EQ(list(std::string(TestWorld::kRoot) + "\\a.TXT"), std::vector<std::string>{"A.txt"});
  EXPECT_EQ(list(std::string(TestWorld::kRoot) + "\\none"), std::vector<std::string>{"error 2"});
  EXPECT_EQ(list("C:\\nowhere\\*"), std::vector<std::string>{"error 3"});

  // Such a name cannot be opened either.
  for (auto n : {"q?", "dot.", "t\x01"}) {
    auto w = base::ToUTF16("\\\\?\\" + std::string(TestWorld::kRoot) + "\\" + n);
    EXPECT_EQ(CreateFileW(w.c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME) << n;
  }
}

TEST_F(Watching, ReadsCompleteThroughTheEventAndCancelAborts) {
  Read rd = openRead();
  // These bind by reference, so ov and buf are the members inside rd, not copies.
  auto& [dir, ev, ov, buf] = rd;
  ASSERT_NE(dir, INVALID_HANDLE_VALUE);
  // 0x1F combines the file name, folder name, attribute, size and last write filters (1 + 2 + 4 +
  // 8 + 16).
  ASSERT_TRUE(ReadDirectoryChangesW(dir, buf, sizeof buf, TRUE, 0x1F, nullptr, &ov, nullptr));
  uint32_t n = 0;
  EXPECT_FALSE(GetOverlappedResult(dir, &ov, &n, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  std::ofstream(host + "/new.txt") << "";
  ASSERT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetOverlappedResult(dir, &ov, &n, FALSE));
  auto* r = reinterpret_cast<FILE_NOTIFY_INFORMATION*>(buf);
  EXPECT_EQ(r->Action, FILE_ACTION_ADDED);
  // FileNameLength counts bytes and the name has no terminator: "new.txt" is 14 bytes, hence 7
  // UTF-16 units.
  EXPECT_EQ(std::u16string(r->FileName, r->FileNameLength / 2), u"new.txt");

  ResetEvent(ev);
  ASSERT_TRUE(ReadDirectoryChangesW(dir, buf, sizeof buf, TRUE, 0x1F, nullptr, &ov, nullptr));
  EXPECT_FALSE(ReadDirectoryChangesW(dir, buf, sizeof buf, TRUE, 0x1F, nullptr, &ov, nullptr));  // one at a time
  EXPECT_TRUE(CancelIoEx(dir, &ov));
  // Waiting cannot hang here: the cancel has already completed the read before it returned.
  EXPECT_FALSE(GetOverlappedResult(dir, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_FALSE(CancelIoEx(dir, &ov));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
  EXPECT_TRUE(CloseHandle(dir));
  EXPECT_TRUE(CloseHandle(ev));
  EXPECT_FALSE(SetEvent(ev));
}

// A process's POSIX locks go when any of its descriptors of the file closes:
// a watch of names alone opens nothing it reports, so the locks a process holds
// on files of the watched folder (SQLite's) stay.
TEST_F(Watching, AWatchOfNamesLeavesTheLocksOnTheFolderFilesAlone) {
  // The zeroed start and length make the lock cover the whole file. The descriptor is returned
  // open because closing it would release the lock.
  auto lockWhole = [](const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    struct flock l{};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    EXPECT_EQ(fcntl(fd, F_SETLK, &l), 0) << path;
    return fd;
  };
  // Whether another process finds the file locked.
  auto lockedElsewhere = [](const std::string& path) {
    // The question needs another process: F_GETLK does not report the caller's own locks, and a
    // forked child does not inherit them.
    pid_t child = fork();
    if (child == 0) {
      int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
      struct flock l{};
      l.l_type = F_WRLCK;
      l.l_whence = SEEK_SET;
      // F_GETLK changes the type to F_UNLCK when nothing conflicts, so a remaining F_WRLCK means
      // the parent's lock is in the way. _exit keeps the child from running the test program's
      // exit handlers.
      _exit(fd >= 0 && fcntl(fd, F_GETLK, &l) == 0 && l.l_type == F_WRLCK ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  fs::create_directory(host + "/elsewhere");
  int before = lockWhole(host + "/index.db");  // there when the watch starts
  int later = lockWhole(host + "/elsewhere/index.db-wal");
  ASSERT_TRUE(lockedElsewhere(host + "/index.db"));

  Read rd = openRead();
  auto& [dir, ev, ov, buf] = rd;
  ASSERT_NE(dir, INVALID_HANDLE_VALUE);
  // Only file names are asked for, without the subtree, so the watch neither listens for writes
  // nor opens items to compare their state.
  ASSERT_TRUE(ReadDirectoryChangesW(dir, buf, sizeof buf, FALSE, FILE_NOTIFY_CHANGE_FILE_NAME, nullptr, &ov, nullptr));
  // A new name of a file already locked: the watch sees a new file.
  ASSERT_EQ(link((host + "/elsewhere/index.db-wal").c_str(), (host + "/index.db-wal").c_str()), 0);
  ASSERT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);
  uint32_t n = 0;
  ASSERT_TRUE(GetOverlappedResult(dir, &ov, &n, FALSE));
  auto* r = reinterpret_cast<FILE_NOTIFY_INFORMATION*>(buf);
  EXPECT_EQ(r->Action, FILE_ACTION_ADDED);
  EXPECT_EQ(std::u16string(r->FileName, r->FileNameLength / 2), u"index.db-wal");
  // Writes are no names: the next read waits on.
  ResetEvent(ev);
  ASSERT_TRUE(ReadDirectoryChangesW(dir, buf, sizeof buf, FALSE, FILE_NOTIFY_CHANGE_FILE_NAME, nullptr, &ov, nullptr));
  // Writes through the descriptor that holds the lock; opening and closing a second one in this
  // process would itself drop the lock under test.
  ASSERT_EQ(pwrite(before, "x", 1, 0), 1);
  EXPECT_EQ(WaitForSingleObject(ev, 100), WAIT_TIMEOUT);

  EXPECT_TRUE(lockedElsewhere(host + "/index.db"));
  // Both names lead to one inode, so the lock taken through the "elsewhere" path must show through
  // the linked name as well.
  EXPECT_TRUE(lockedElsewhere(host + "/index.db-wal"));
  EXPECT_TRUE(CloseHandle(dir));
  EXPECT_TRUE(CloseHandle(ev));
  close(before);
  close(later);
}

TEST_F(Watching, ClosingTheFolderEndsItsPendingReadAndARemovedFolderRefusesReads) {
  HANDLE dir = openRoot();
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED ov{};
  ov.hEvent = ev;
  alignas(4) uint8_t buf[1024];
  ASSERT_TRUE(ReadDirectoryChangesW(dir, buf, sizeof buf, TRUE, 0x1F, nullptr, &ov, nullptr));
  EXPECT_TRUE(CloseHandle(dir));
  uint32_t n = 0;
  // The outcome is still readable after the handle is closed, since closing completed the read in
  // ov as cancelled.
  EXPECT_FALSE(GetOverlappedResult(dir, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);

  dir = openRoot();
  ResetEvent(ev);
  ASSERT_TRUE(ReadDirectoryChangesW(dir, buf, sizeof buf, TRUE, 0x1F, nullptr, &ov, nullptr));
  // The handle is still open, which delays the folder's own removal event; the watch on its parent
  // is what ends the read promptly.
  fs::remove_all(host);
  ASSERT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);
  EXPECT_FALSE(GetOverlappedResult(dir, &ov, &n, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The failure is lasting: with no collected records left to hand out, a new read is refused at
  // once with the same code.
  EXPECT_FALSE(ReadDirectoryChangesW(dir, buf, sizeof buf, TRUE, 0x1F, nullptr, &ov, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(dir);
  CloseHandle(ev);
}

TEST_F(Watching, MoreChangesThanTheBufferHoldsEndAsEnumerateTheFolder) {
  HANDLE dir = openRoot();
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED ov{};
  ov.hEvent = ev;
  alignas(4) uint8_t buf[64];  // the system's buffer takes the first read's size
  ASSERT_TRUE(ReadDirectoryChangesW(dir, buf, sizeof buf, TRUE, 0x1F, nullptr, &ov, nullptr));
  std::ofstream(host + "/first") << "";
  ASSERT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);
  uint32_t n = 0;
  ASSERT_TRUE(GetOverlappedResult(dir, &ov, &n, FALSE));
  // No read is armed, so records pile up against the 64-byte limit. A record takes 12 bytes plus
  // the name, rounded up to 4: "f0" needs 16, so four fit and a fifth overflows.
  for (int i = 0; i < 30; ++i) close(open((host + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  bool enumDir = false;
  // Earlier rounds may still return ordinary records if the watch thread collected the changes
  // slowly, so the overflow is accepted in any round.
  for (int round = 0; round < 40 && !enumDir; ++round) {
    ResetEvent(ev);
    ASSERT_TRUE(ReadDirectoryChangesW(dir, buf, sizeof buf, TRUE, 0x1F, nullptr, &ov, nullptr));
    ASSERT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);
    enumDir = !GetOverlappedResult(dir, &ov, &n, FALSE) && GetLastError() == ERROR_NOTIFY_ENUM_DIR;
  }
  EXPECT_TRUE(enumDir);
  CloseHandle(dir);
  CloseHandle(ev);
}

// One read of change records, act done once it is asked: their names, or
// "lost" for a read of 0 bytes.
std::vector<std::string> readChanges(HANDLE dir, HANDLE ev, const std::function<void()>& act = [] {}) {
  OVERLAPPED ov{};
  ov.hEvent = ev;
  ResetEvent(ev);
  alignas(4) uint8_t buf[4096];
  if (!ReadDirectoryChangesW(dir, buf, sizeof buf, TRUE, 0x1F, nullptr, &ov, nullptr)) return {"refused"};
  act();
  if (WaitForSingleObject(ev, 10000) != WAIT_OBJECT_0) return {"silent"};
  uint32_t n = 0;
  if (!GetOverlappedResult(dir, &ov, &n, FALSE)) return {"error " + std::to_string(GetLastError())};
  if (n == 0) return {"lost"};
  std::vector<std::string> names;
  for (size_t at = 0;;) {
    auto* r = reinterpret_cast<FILE_NOTIFY_INFORMATION*>(buf + at);
    names.push_back(base::FromUTF16(std::u16string_view(r->FileName, r->FileNameLength / 2)));
    if (!r->NextEntryOffset) break;
    // The offset counts from the current record, not from the buffer's start, and 0 marks the last
    // one. A record for "first" is 12 + 10 bytes, rounded up to 24.
    at += r->NextEntryOffset;
  }
  return names;
}

// A folder whose watch could not be set would keep its changes unseen: the
// reader is told that changes were lost.
TEST_F(Watching, AFolderThatCannotBeWatchedIsALoss) {
  HANDLE dir = openRoot();
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Starts the watch and drains its first record, so that the failure set next falls on the new
  // subfolder.
  ASSERT_EQ(readChanges(dir, ev, [&] { std::ofstream(host + "/first") << ""; }), std::vector<std::string>{"first"});
  FailFolderWatches(1);
  // The creation is noticed, but setting the watch on "sub" fails; the loss then replaces the
  // collected records, including the one for "sub" itself.
  fs::create_directory(host + "/sub");
  std::vector<std::string> got;
  for (int i = 0; i < 20 && got != std::vector<std::string>{"lost"}; ++i) got = readChanges(dir, ev);
  EXPECT_EQ(got, std::vector<std::string>{"lost"});
  auto calls = Calls();
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](auto& c) { return c.proc == "inotify_add_watch"; }));
  CloseHandle(dir);
  CloseHandle(ev);
}

// Names the listings hide (device names too) never appear in change records.
TEST_F(Watching, ChangeRecordsLeaveOutWhatListingsHide) {
  HANDLE dir = openRoot();
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(readChanges(dir, ev, [&] { std::ofstream(host + "/first") << ""; }), std::vector<std::string>{"first"});
  // "ok.txt" is made last on purpose: events arrive in order, so once it is seen, a record for an
  // earlier name would have been seen too.
  for (const char* n : {"CON", "nul.txt", "com1.log", "bad:name", "ok.txt"}) std::ofstream(host + "/" + n) << "";
  std::vector<std::string> seen;
  while (std::find(seen.begin(), seen.end(), "ok.txt") == seen.end()) {
    auto got = readChanges(dir, ev);
    ASSERT_FALSE(got.empty());
    // A timed-out read ends the test here instead of keeping the loop going.
    ASSERT_NE(got.front(), "silent");
    seen.insert(seen.end(), got.begin(), got.end());
  }
  for (auto& n : seen) EXPECT_EQ(n, "ok.txt");
  EXPECT_EQ(list(std::string(TestWorld::kRoot) + "\\*"), (std::vector<std::string>{".", "..", "first", "ok.txt"}));

  // A file made whole without a name and then linked in shows only under its name.
  int fd = open(host.c_str(), O_TMPFILE | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  // Resizing and changing the mode before the file has a name cause events under "#" and its inode
  // number, which the watch must drop.
  ASSERT_EQ(ftruncate(fd, 5), 0);
  ASSERT_EQ(fchmod(fd, 0600), 0);
  ASSERT_EQ(linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd)).c_str(), AT_FDCWD, (host + "/linked.txt").c_str(),
                   AT_SYMLINK_FOLLOW),
            0);
  close(fd);
  seen.clear();
  while (std::find(seen.begin(), seen.end(), "linked.txt") == seen.end()) {
    auto got = readChanges(dir, ev);
    ASSERT_FALSE(got.empty());
    ASSERT_NE(got.front(), "silent");
    seen.insert(seen.end(), got.begin(), got.end());
  }
  for (auto& n : seen) EXPECT_NE(n[0], '#') << n;
  CloseHandle(dir);
  CloseHandle(ev);
}

TEST_F(Watching, WaitForSeveralEvents) {
  // The two events differ in kind: a is auto reset, so a successful wait consumes it, while b is
  // manual reset and stays set until ResetEvent.
  HANDLE a = CreateEventW(nullptr, FALSE, FALSE, nullptr), b = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE both[2] = {a, b};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 10), WAIT_TIMEOUT);
  std::thread t([&] { SetEvent(b); });
  // The result is WAIT_OBJECT_0 plus the array index of the set event, here 1 for b.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
  t.join();
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);  // manual reset: still set
  ResetEvent(b);
  SetEvent(a);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);  // auto reset: taken
  // Waiting for all events at once is not supported and fails without waiting.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  HANDLE bad[1] = {reinterpret_cast<HANDLE>(0x999999)};
  EXPECT_EQ(WaitForMultipleObjects(1, bad, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(a);
  CloseHandle(b);
}

}  // namespace
}  // namespace velkor::winsim
