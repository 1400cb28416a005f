/*
 * Exercises the swap calls against real host processes and files reached through Windows paths.
 * Sleeper children play the old program, small files and shell scripts play the download, and
 * shortened SwapTimes keep the waits brief. Host gives the host file behind a path on drive C:,
 * which lets a test prepare and check what the Windows calls read and write. Failures are told
 * apart by their message, success by file contents and log lines.
 */
#include "windows/install/swap.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/kernel.h"
#include "platform/winapi/objects.h"
#include "platform/winapi/process.h"
#include "windows/install/fixture_test.h"
#include "windows/install/install.h"

namespace velkor::install {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A real process of this test: a copy of sleep on drive C:.
struct Sleeper {
  pid_t pid = 0;
  Sleeper(const std::string& host, const char* seconds) {
    std::vector<std::string> a{host, seconds};
    char* argv[] = {a[0].data(), a[1].data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid, host.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  ~Sleeper() { end(); }
  void end() {
    // kill with ID 0 would signal the test's whole process group, so 0 marks a child already dealt
    // with; it also lets the destructor follow an explicit end().
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = 0;
  }
};

class SwapTest : public User {
 protected:
  void SetUp() override {
    User::SetUp();
    sleep_ = Host("C:\\Tools\\sleep.exe");
    fs::create_directories(fs::path(sleep_).parent_path());
    fs::copy_file("/bin/sleep", sleep_);
    chmod(sleep_.c_str(), 0700);
  }
  std::string sleep_;
};

// The cases cover a zero seconds part, a fraction with its trailing zeros cut, the bare
// millisecond form, and zero minutes kept between hours and seconds.
TEST(SwapDuration, PrintsAsGoDoes) {
  EXPECT_EQ(goDuration(120s), "2m0s");
  EXPECT_EQ(goDuration(90s), "1m30s");
  EXPECT_EQ(goDuration(1500ms), "1.5s");
  EXPECT_EQ(goDuration(500ms), "500ms");
  EXPECT_EQ(goDuration(3h + 1s), "3h0m1s");
}

TEST(SwapPaths, CaseAndDoubledSeparatorsNameTheSameProgram) {
  EXPECT_TRUE(SamePath("C:\\Users\\ivan\\Velkor.exe", "c:\\USERS\\\\ivan\\.\\x\\..\\velkor.EXE"));
  EXPECT_FALSE(SamePath("C:\\Users\\ivan\\Velkor.exe", "C:\\Users\\ivan\\Velkor.exe.new"));
}

TEST_F(SwapTest, AliveOnlyWhileTheProcessRunsThatProgram) {
  Sleeper s(sleep_, "30");
  // 999999 stands for an ID without a process: Alive has to skip it and go on to the second. The
  // list is filled before end() sets pid to 0.
  std::vector<uint32_t> ids{999999, static_cast<uint32_t>(s.pid)};
  EXPECT_TRUE(Alive(ids, "c:\\tools\\\\SLEEP.exe"));
  EXPECT_FALSE(Alive(ids, "C:\\Tools\\other.exe"));
  s.end();
  EXPECT_FALSE(Alive(ids, "C:\\Tools\\sleep.exe"));
}

TEST_F(SwapTest, OwnProcessesLeaveOutAParentOfAnotherProgramAndParentsAreRead) {
  // This test's parent does not run a program on drive C:.
  EXPECT_EQ(OwnPIDs("C:\\Tools\\sleep.exe"), (std::vector<uint32_t>{static_cast<uint32_t>(getpid())}));
  // A process started by one that runs the installed program lists both.
  Sleeper s(sleep_, "30");
  // This process does not run as a child of the installed program, so the two lookups OwnPIDs
  // relies on, parent ID and image, are checked on a child of the test instead.
  winapi::HANDLE h = winapi::OpenProcess(winapi::PROCESS_QUERY_LIMITED_INFORMATION, winapi::FALSE, static_cast<uint32_t>(s.pid));
  ASSERT_TRUE(h);
  winapi::PROCESS_BASIC_INFORMATION b{};
  ASSERT_EQ(winapi::NtQueryInformationProcess(h, winapi::ProcessBasicInformation, &b, sizeof b, nullptr), 0);
  EXPECT_EQ(b.InheritedFromUniqueProcessId, static_cast<uintptr_t>(getpid()));
  EXPECT_TRUE(imageIs(h, "C:\\Tools\\sleep.exe"));
  winapi::CloseHandle(h);
}

TEST_F(SwapTest, WaitSkipsGoneProcessesAndSharesOneDeadline) {
  Sleeper quick(sleep_, "0.2");
  Sleeper slow(sleep_, "30");
  Sleeper slower(sleep_, "30");
  std::vector<std::string> lines;
  auto t0 = std::chrono::steady_clock::now();
  // The quick process uses about 0.2 s of the second, the slow one the remaining 0.8 s, and the
  // slower one is polled with 0 ms.
  waitPIDs({999999, static_cast<uint32_t>(quick.pid), static_cast<uint32_t>(slow.pid),
            static_cast<uint32_t>(slower.pid)},
           1s, [&](std::string_view l) { lines.emplace_back(l); });
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 900ms);  // the wait rounds to whole milliseconds
  EXPECT_LT(took, 10s);  // the two slow ones share the deadline
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Процесс " + std::to_string(slow.pid) + " прежней программы не закончился за 1s",
                       "Процесс " + std::to_string(slower.pid) + " прежней программы не закончился за 1s"}));
}

TEST_F(SwapTest, SwapPutsTheNewProgramOverTheInstalledOneRunnableByTheUserOnly) {
  Write(Host("C:\\Prog\\Velkor.exe"), "old");
  Write(Host("C:\\Upd\\new.exe"), "new program");
  Sleeper old(sleep_, "0.2");
  std::vector<std::string> lines;
  // The old process ends well inside the 10 s, so no line about it is expected.
  auto err = Swap("C:\\Prog\\Velkor.exe", "C:\\Upd\\new.exe", {static_cast<uint32_t>(old.pid)},
                  [&](std::string_view l) { lines.emplace_back(l); }, {.Wait = 10s});
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(Read(Host("C:\\Prog\\Velkor.exe")), "new program");
  EXPECT_FALSE(fs::exists(Host("C:\\Prog\\Velkor.exe.new")));
  struct stat st {};
  ASSERT_EQ(stat(Host("C:\\Prog\\Velkor.exe").c_str(), &st), 0);
  // The move carries over the mode of the copy that copyNew created; the mask drops the file type
  // bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(lines, (std::vector<std::string>{"Программа заменена новой"}));
}

TEST_F(SwapTest, AFailedCopyOrMoveLeavesNoNewFileAndSaysWhich) {
  Write(Host("C:\\Prog\\Velkor.exe"), "old");
  // A missing download: nothing is written.
  auto err = Swap("C:\\Prog\\Velkor.exe", "C:\\Upd\\missing.exe", {}, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("новая программа не записана рядом с прежней: ", 0), 0u) << err;
  // The installed name taken by a folder: the move fails at once.
  Write(Host("C:\\Upd\\new.exe"), "new");
  // The copy beside this folder succeeds, so the failure has to come from the move, and the
  // finished copy then has to be removed.
  fs::create_directories(Host("C:\\Dir\\Velkor.exe"));
  err = Swap("C:\\Dir\\Velkor.exe", "C:\\Upd\\new.exe", {}, nullptr, {.Replace = 300ms, .Retry = 50ms});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("прежняя программа не заменена: ", 0), 0u) << err;
  EXPECT_FALSE(fs::exists(Host("C:\\Dir\\Velkor.exe.new")));
  EXPECT_EQ(Read(Host("C:\\Prog\\Velkor.exe")), "old");
}

TEST_F(SwapTest, AMoveOverAFileInUseIsRetriedUntilTheLimit) {
  Write(Host("C:\\Prog\\Velkor.exe"), "old");
  Write(Host("C:\\Upd\\new.exe"), "new");
  auto path = base::ToUTF16Path("C:\\Prog\\Velkor.exe");
  ASSERT_TRUE(path);
  // Share mode 0 refuses other opens of the file, so the moves fail with a sharing violation while
  // this handle is open.
  winapi::HANDLE busy = winapi::CreateFileW(path->c_str(), winapi::GENERIC_READ, 0, nullptr, winapi::OPEN_EXISTING,
                                            winapi::FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(busy, winapi::INVALID_HANDLE_VALUE);
  auto t0 = std::chrono::steady_clock::now();
  auto err = Swap("C:\\Prog\\Velkor.exe", "C:\\Upd\\new.exe", {}, nullptr, {.Replace = 300ms, .Retry = 50ms});
  auto took = std::chrono::steady_clock::now() - t0;
  // Closed before the assertions, since a failed ASSERT leaves the test early.
  winapi::CloseHandle(busy);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("прежняя программа не заменена: ", 0), 0u) << err;
  EXPECT_TRUE(winapi::IsErrno(err, winapi::ERROR_SHARING_VIOLATION)) << err;
  // replace gives up on a busy file only after the deadline, so a shorter time would mean the
  // retries stopped too soon.
  EXPECT_GE(took, 300ms);
  EXPECT_FALSE(fs::exists(Host("C:\\Prog\\Velkor.exe.new")));
  EXPECT_EQ(Read(Host("C:\\Prog\\Velkor.exe")), "old");
}

TEST_F(SwapTest, StartSucceedsOnlyForAProgramThatKeepsRunning) {
  // A program that ends at once with code 2.
  Write(Host("C:\\Upd\\quits.exe"), "#!/bin/sh\nexit 2\n");
  std::vector<std::string> lines;
  auto log = [&](std::string_view l) { lines.emplace_back(l); };
  // 10 s is just the upper bound: the wait ends as soon as the script exits.
  auto err = Start("C:\\Upd\\quits.exe", "C:\\Prog\\Velkor.exe", {12, 34}, log, {.Settled = 10s});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "новая программа закончилась сразу после запуска (код 2)");
  ASSERT_FALSE(lines.empty());
  // Logged before settled runs, so the line appears although Start fails.
  EXPECT_EQ(lines[0], "Новая программа запущена вне задания вызвавшего");
  auto started = winsim::StartedProcesses();
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(started.back().commandLine, "C:\\Upd\\quits.exe --update C:\\Prog\\Velkor.exe --pids 12,34");
  EXPECT_TRUE(started.back().hidden);

  // One that keeps running past the settle time.
  Write(Host("C:\\Upd\\stays.exe"), "#!/bin/sh\nsleep 2\n");
  // The script lives 2 s against a settle time of 200 ms, so the wait times out, which counts as
  // success.
  EXPECT_FALSE(Start("C:\\Upd\\stays.exe", "C:\\Prog\\Velkor.exe", {}, nullptr, {.Settled = 200ms}));
  // A program that cannot start at all.
  EXPECT_TRUE(Start("C:\\Upd\\none.exe", "C:\\Prog\\Velkor.exe", {}, nullptr, {.Settled = 200ms}));
}

}  // namespace
}  // namespace velkor::install
