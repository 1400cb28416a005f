// Processes under Wine: a child's standard handles as inheritable pipes, its
// exit code, the environment in UTF-16 (in the program and in a child), named
// events and mutexes across two processes, and the program's own identity.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/win32/fixture_test.h"
#include "platform/winapi/environment.h"
#include "platform/winapi/objects.h"
#include "platform/winapi/process.h"

namespace velkor::win32::testing {
namespace {

using namespace winapi;

constexpr char16_t kRole[] = u"VELKOR_WIN32_CHILD";
constexpr char16_t kValue[] = u"VELKOR_WIN32_VALUE";
const std::u16string kCyrillic = u"Пользователь Ёжиков";

std::u16string selfPath() {
  char16_t buf[1024];
  uint32_t n = GetModuleFileNameW(nullptr, buf, 1024);
  return std::u16string(buf, n);
}

// Writes text to the child's standard output between markers, so the test
// framework's own lines around it do not matter.
void say(const std::string& text) {
  std::string line = "<<" + text + ">>";
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The child's half: runs only when a test below starts it with a role.
TEST(Win32Child, Run) {
  std::string role = Env("VELKOR_WIN32_CHILD");
  if (role.empty()) GTEST_SKIP() << "the child of the process tests";
  if (role == "env") {
    say(Env("VELKOR_WIN32_VALUE"));
  } else if (role == "exit") {
    std::fflush(stdout);
    ::velkor::winapi::TerminateProcess(reinterpret_cast<HANDLE>(-1), 7);
  } else if (role == "objects") {
    std::u16string base = base::ToUTF16(Env("VELKOR_WIN32_VALUE"));
    // The parent holds the mutex: opening it works, taking it does not.
    HANDLE m = CreateMutexW(nullptr, FALSE, (base + u"-mutex").c_str());
    uint32_t created = GetLastError();
    uint32_t wait = m ? WaitForSingleObject(m, 0) : WAIT_FAILED;
    HANDLE e = OpenEventW(EVENT_MODIFY_STATE, FALSE, (base + u"-event").c_str());
    BOOL set = e ? SetEvent(e) : FALSE;
    say((created == ERROR_ALREADY_EXISTS ? std::string("exists") : "new:" + std::to_string(created)) +
        (wait == WAIT_TIMEOUT ? " held" : " wait:" + std::to_string(wait)) + (set ? " set" : " unset"));
    if (m) CloseHandle(m);
    if (e) CloseHandle(e);
  }
}

struct Child {
  uint32_t exitCode = 0;
  std::string said;  // between the markers
  uint32_t parentOf = 0;
};

// Starts this program as a child in a role with its standard output and error
// on one inheritable pipe, reads the pipe to its end and waits for the exit.
Child runChild(const std::u16string& role, BOOL inheritable = TRUE) {
  Child c;
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, inheritable};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  EXPECT_TRUE(CreatePipe(&readEnd, &writeEnd, &sa, 0)) << LastError();
  EXPECT_TRUE(SetEnvironmentVariableW(kRole, role.c_str()));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  PROCESS_INFORMATION pi{};
  std::u16string self = selfPath();
  std::u16string cmd = u"\"" + self + u"\" --gtest_filter=Win32Child.Run";
  BOOL ok = CreateProcessW(self.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                           &pi);
  SetEnvironmentVariableW(kRole, nullptr);
  // The parent's write end goes, so the pipe ends when the child's does.
  CloseHandle(writeEnd);
  if (!ok) {
    ADD_FAILURE() << LastError();
    CloseHandle(readEnd);
    return c;
  }
  std::string all;
  char buf[4096];
  uint32_t n = 0;
  while (ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) all.append(buf, n);
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  CloseHandle(readEnd);
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &c.exitCode));
  EXPECT_EQ(GetProcessId(pi.hProcess), pi.dwProcessId);
  PROCESS_BASIC_INFORMATION pbi{};
  if (NtQueryInformationProcess(pi.hProcess, ProcessBasicInformation, &pbi, sizeof pbi, nullptr) == 0) {
    c.parentOf = static_cast<uint32_t>(pbi.InheritedFromUniqueProcessId);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  size_t a = all.find("<<"), b = all.find(">>", a == std::string::npos ? 0 : a);
  if (a != std::string::npos && b != std::string::npos) c.said = all.substr(a + 2, b - a - 2);
  return c;
}

TEST(ProcessTest, AChildWritesThroughItsInheritedPipeAndReadsTheEnvironmentInUtf16) {
  ASSERT_TRUE(SetEnvironmentVariableW(kValue, kCyrillic.c_str()));
  Child c = runChild(u"env");
  SetEnvironmentVariableW(kValue, nullptr);
  EXPECT_EQ(c.exitCode, 0u);
  EXPECT_EQ(c.said, base::FromUTF16(kCyrillic));
  EXPECT_EQ(c.parentOf, GetCurrentProcessId());
}

// The fault this guards against: pipe ends made without inheritance reach the
// child as handles it does not hold, and what it writes is lost.
TEST(ProcessTest, OnlyAnInheritablePipeCarriesTheChildsOutput) {
  struct Case {
    BOOL inheritable;
    bool arrives;
  };
  const Case cases[] = {{TRUE, true}, {FALSE, false}};
  ASSERT_TRUE(SetEnvironmentVariableW(kValue, u"carried"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inheritable ? "inheritable" : "not inheritable");
    Child child = runChild(u"env", c.inheritable);
    EXPECT_EQ(child.said, c.arrives ? "carried" : "");
  }
  SetEnvironmentVariableW(kValue, nullptr);
}

TEST(ProcessTest, TheChildsExitCodeComesBack) {
  Child c = runChild(u"exit");
  EXPECT_EQ(c.exitCode, 7u);
}

TEST(ProcessTest, NamedMutexAndEventAcrossTwoProcesses) {
  std::u16string base = u"Local\\velkor-win32-test-" + base::ToUTF16(std::to_string(GetCurrentProcessId()));
  HANDLE m = CreateMutexW(nullptr, TRUE, (base + u"-mutex").c_str());
  ASSERT_NE(m, nullptr) << LastError();
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, (base + u"-event").c_str());
  ASSERT_NE(e, nullptr) << LastError();
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEnvironmentVariableW(kValue, base.c_str()));
  Child c = runChild(u"objects");
  SetEnvironmentVariableW(kValue, nullptr);
  EXPECT_EQ(c.said, "exists held set");
  EXPECT_EQ(WaitForSingleObject(e, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(ResetEvent(e));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  CloseHandle(e);
  CloseHandle(m);
  // With every handle closed the names are gone.
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, (base + u"-mutex").c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, (base + u"-event").c_str()), nullptr);
}

TEST(ProcessTest, TheEnvironmentHoldsCyrillicAndReportsItsSizes) {
  ASSERT_TRUE(SetEnvironmentVariableW(kValue, kCyrillic.c_str()));
  EXPECT_EQ(Env("VELKOR_WIN32_VALUE"), base::FromUTF16(kCyrillic));
  EXPECT_EQ(Env("velkor_win32_value"), base::FromUTF16(kCyrillic));  // names ignore case
  char16_t small[4];
  EXPECT_EQ(GetEnvironmentVariableW(kValue, small, 4), kCyrillic.size() + 1);
  ASSERT_TRUE(SetEnvironmentVariableW(kValue, nullptr));
  EXPECT_EQ(GetEnvironmentVariableW(kValue, small, 4), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
  EXPECT_EQ(Env("VELKOR_WIN32_VALUE"), "");
}

TEST(ProcessTest, TheProgramsOwnFileAndIdentity) {
  std::u16string self = selfPath();
  EXPECT_TRUE(self.ends_with(u"\\win32_test.exe")) << base::FromUTF16(self);
  char16_t small[8];
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 8), 8u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  HANDLE me = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId());
  ASSERT_NE(me, nullptr) << LastError();
  char16_t buf[1024];
  uint32_t size = 1024;
  ASSERT_TRUE(QueryFullProcessImageNameW(me, 0, buf, &size)) << LastError();
  EXPECT_EQ(std::u16string(buf, size), self);
  CloseHandle(me);

  RTL_OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  EXPECT_EQ(RtlGetVersion(&v), 0);
  EXPECT_GE(v.dwMajorVersion, 6u);

  uint32_t n = GetSystemDirectoryW(buf, 1024);
  ASSERT_GT(n, 0u);
  std::u16string sys(buf, n);
  for (auto& ch : sys) ch = (ch >= u'A' && ch <= u'Z') ? static_cast<char16_t>(ch + 32) : ch;
  EXPECT_TRUE(sys.ends_with(u"\\system32")) << base::FromUTF16(sys);
  n = GetTempPathW(1024, buf);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(buf[n - 1], u'\\');
  size = 1024;
  EXPECT_TRUE(GetComputerNameExW(ComputerNameDnsHostname, buf, &size)) << LastError();
  EXPECT_GT(size, 0u);
}

}  // namespace
}  // namespace velkor::win32::testing
