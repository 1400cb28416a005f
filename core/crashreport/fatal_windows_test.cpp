// The Windows crash hook end to end: a child (this program again) starts the
// reporter and dies in one of the ways the hook catches; the parent checks the
// exit code and the crash text the child left, and that its next start of the
// reporter queues the crash as a "fatal" report.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/tempdir_test.h"
#include "base/utf16.h"
#include "core/crashreport/queue.h"
#include "core/crashreport/reporter.h"

// Failures raised in a named module of the program, so that their reports have
// an in-app frame to sign with.
namespace velkor::crashtest {

[[gnu::noinline]] void crashByAccess() {
  volatile int* p = reinterpret_cast<volatile int*>(uintptr_t{8});
  *p = 1;
}
[[gnu::noinline]] void crashByIllegal() { __builtin_trap(); }
// Both read at run time: 1 / x alone the compiler answers without dividing.
volatile int one = 1, zero = 0;
[[gnu::noinline]] int crashByDivide() { return one / zero; }
[[gnu::noinline]] void crashByThrow() { throw std::runtime_error("сбой при разборе\nответа"); }
[[gnu::noinline]] void crashByAbort() { std::abort(); }
[[gnu::noinline]] void crashInThread() {
  std::thread t(crashByAccess);
  t.join();
}
// Called through a pointer the compiler cannot see through, so that it neither
// warns of the endless recursion nor turns it into a loop. A frame of a page or
// more is probed by ___chkstk_ms, which has no unwind data, and the overflow
// strikes there.
extern int (*volatile overflowAgain)(int);
extern int (*volatile overflowProbedAgain)(int);
[[gnu::noinline]] int crashByOverflow(int depth) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  return overflowAgain(depth + 1) + pad[0];
}
[[gnu::noinline]] int crashByProbedOverflow(int depth) {
  volatile char pad[8192];
  pad[0] = static_cast<char>(depth);
  return overflowProbedAgain(depth + 1) + pad[0];
}
int (*volatile overflowAgain)(int) = crashByOverflow;
int (*volatile overflowProbedAgain)(int) = crashByProbedOverflow;

}  // namespace velkor::crashtest

namespace velkor::crashreport {
namespace {

namespace fs = std::filesystem;

std::string envOf(const wchar_t* name) {
  wchar_t buf[4096];
  DWORD n = ::GetEnvironmentVariableW(name, buf, 4096);
  if (n == 0 || n >= 4096) return "";
  return base::FromUTF16(std::u16string_view(reinterpret_cast<const char16_t*>(buf), n));
}

std::string slurp(const std::string& path) {
  std::ifstream in(base::FsPath(path), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

Context contextOf(std::string release) {
  return {std::move(release), "production", "velkor-windows/9.9", {"Windows", "10.0.22631", ""}};
}

// A collector address where nothing listens: reports stay queued.
constexpr std::string_view kNowhere = "http://0123456789abcdef0123456789abcdef@127.0.0.1:9/1";

// The child half: runs only when the parent sets it up.
TEST(WindowsCrashChild, Run) {
  auto kind = envOf(L"VELKOR_CRASH_KIND"), dir = envOf(L"VELKOR_CRASH_DIR");
  if (kind.empty() || dir.empty()) GTEST_SKIP() << "the child of WindowsCrash.ChildCrashIsReportedAtNextStart";
  auto stop = Start(kNowhere, contextOf("velkor-windows@0.1.0+1"), dir);
  if (kind == "access") crashtest::crashByAccess();
  if (kind == "illegal") crashtest::crashByIllegal();
  if (kind == "divide") crashtest::crashByDivide();
  if (kind == "throw") crashtest::crashByThrow();
  if (kind == "abort") crashtest::crashByAbort();
  if (kind == "thread") crashtest::crashInThread();
  if (kind == "overflow") crashtest::crashByOverflow(0);
  if (kind == "probed overflow") crashtest::crashByProbedOverflow(0);
  stop();
}

bool underWine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

struct Child {
  DWORD exitCode = 0;
  bool ended = false;
};

// Runs this program's child test with the kind and folder in its environment.
Child runChild(const std::string& kind, const std::string& dir, bool brokenStderr) {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring cmd = std::wstring(L"\"") + self + L"\" --gtest_filter=WindowsCrashChild.Run --gtest_catch_exceptions=0";
  auto w = [](const std::string& s) {
    auto u = base::ToUTF16(s);
    return std::wstring(u.begin(), u.end());
  };
  ::SetEnvironmentVariableW(L"VELKOR_CRASH_KIND", w(kind).c_str());
  ::SetEnvironmentVariableW(L"VELKOR_CRASH_DIR", w(dir).c_str());
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
  HANDLE errOut = nul, readEnd = nullptr, writeEnd = nullptr;
  if (brokenStderr && ::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    ::CloseHandle(readEnd);  // nobody reads: every write to it fails
    errOut = writeEnd;
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = nul;
  si.hStdError = errOut;
  PROCESS_INFORMATION pi{};
  Child c;
  if (::CreateProcessW(self, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    if (::WaitForSingleObject(pi.hProcess, 60'000) == WAIT_OBJECT_0) {
      c.ended = ::GetExitCodeProcess(pi.hProcess, &c.exitCode);
    } else {
      ::TerminateProcess(pi.hProcess, 1);
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
  if (writeEnd) ::CloseHandle(writeEnd);
  ::CloseHandle(nul);
  ::SetEnvironmentVariableW(L"VELKOR_CRASH_KIND", nullptr);
  ::SetEnvironmentVariableW(L"VELKOR_CRASH_DIR", nullptr);
  return c;
}

// "module.function" of the innermost frame of the program's own code.
std::string innermostOwn(const std::vector<Frame>& frames) {
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    if (it->InApp) return it->Module + "." + it->Function;
  }
  return "";
}

TEST(WindowsCrash, ChildCrashIsReportedAtNextStart) {
  struct Case {
    std::string kind;
    DWORD exitCode;
    std::string type, message, function;
    bool brokenStderr = false;  // standard error is a pipe nobody reads any more
  };
  const Case cases[] = {
      {"access", 0xC0000005, "Exception", "0xc0000005", "crashByAccess"},
      {"illegal", 0xC000001D, "Exception", "0xc000001d", "crashByIllegal"},
      {"divide", 0xC0000094, "Exception", "0xc0000094", "crashByDivide"},
      {"thread", 0xC0000005, "Exception", "0xc0000005", "crashByAccess"},
      {"overflow", 0xC00000FD, "Exception", "0xc00000fd", "crashByOverflow"},
      {"probed overflow", 0xC00000FD, "Exception", "0xc00000fd", "crashByProbedOverflow"},
      {"throw", 3, "panic", "сбой при разборе ответа", "crashByThrow"},
      {"abort", 3, "SIGABRT", "аварийное завершение", "crashByAbort"},
      {"access", 0xC0000005, "Exception", "0xc0000005", "crashByAccess", true},
      {"throw", 3, "panic", "сбой при разборе ответа", "crashByThrow", true},
  };
  auto root = base::MakeTestDir("velkor-crash");
  ASSERT_FALSE(root.empty());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + (c.brokenStderr ? ", broken standard error" : ""));
    if (c.kind == "overflow" && underWine()) {
      // Wine 8 dispatches the overflow of a frame smaller than a page with about
      // 2 KiB of stack left, too little for the dispatch and the filter: the
      // thread is ended without a word and the process goes on. On Windows the
      // guard page leaves room for them; an overflow in a probed frame (below)
      // leaves room under Wine too.
      continue;
    }
    // A folder per case: this process's own hook keeps the last one's crash file open.
    auto dir = base::PathText(root / std::to_string(n++) / "reports");
    auto child = runChild(c.kind, dir, c.brokenStderr);
    ASSERT_TRUE(child.ended);
    EXPECT_EQ(child.exitCode, c.exitCode) << std::hex << child.exitCode;

    auto text = slurp(dir + "/crash.txt");
    if (c.type == "Exception") {
      EXPECT_TRUE(text.starts_with("Exception " + c.message + " ")) << text;
    } else {
      EXPECT_TRUE(text.starts_with(c.type + ": " + c.message + "\n\nthread ")) << text;
    }
    EXPECT_TRUE(text.ends_with("\n\n")) << text;  // the whole text, to its end
    auto crash = ParseCrash(text);
    ASSERT_TRUE(crash.Found) << text;
    EXPECT_EQ(crash.Type, c.type);
    EXPECT_EQ(crash.Message, c.message);
    EXPECT_EQ(innermostOwn(crash.Frames), "velkor-linux/crashtest." + c.function) << text;
    if (c.type == "Exception") {
      // The first frame unwound is the faulting one (the stack probe's, unnamed,
      // in a probed frame), no frame of the dispatch before it.
      ASSERT_GE(crash.Frames.size(), 2u);
      const auto& last = crash.Frames.back();
      if (c.kind == "probed overflow") {
        EXPECT_EQ(last.Function, "??") << text;
        EXPECT_EQ(crash.Frames.end()[-2].Function, c.function) << text;
      } else {
        EXPECT_EQ(last.Function, c.function) << text;
      }
    }
    for (const auto& f : crash.Frames) EXPECT_NE(f.File, "??") << "a frame outside any module:\n" << text;

    // The next start queues it as the crashed run's fatal report and empties the file.
    auto stop = Start(kNowhere, contextOf("velkor-windows@1.0.0+1"), dir);
    stop();
    EXPECT_EQ(base::RegularSize(dir + "/crash.txt"), 0);
    auto pending = Queue(dir).Pending(std::chrono::system_clock::now());
    ASSERT_EQ(pending.size(), 1u);
    auto ev = nlohmann::json::parse(pending[0].Event);
    EXPECT_EQ(ev["level"], "fatal");
    EXPECT_EQ(ev["release"], "velkor-windows@0.1.0+1");  // the crashed run's
    auto exc = ev["exception"]["values"][0];
    EXPECT_EQ(exc["type"], c.type);
    EXPECT_EQ(exc["value"], c.message);
    EXPECT_EQ(pending[0].Signature, c.type + "|velkor-linux/crashtest." + c.function);
  }
  // This process's hook holds the last case's crash file open to its end, and
  // under Wine removing a folder with a file deleted while open never returns:
  // the hook is pointed at a folder of its own, kept from run to run.
  std::error_code ec;
  Start(kNowhere, contextOf("velkor-windows@1.0.0+1"), base::PathText(fs::temp_directory_path(ec) / "velkor-crash-hook"))();
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace velkor::crashreport
