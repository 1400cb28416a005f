// Processes: CreateProcessW as posix_spawn of the mapped program with the
// command line split by the Windows rules, waits and exit codes through a
// pidfd, TerminateProcess; the running program's Windows path; console control
// events from the Linux signals; the operating-system version.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/utf16.h"
#include "platform/winapi/environment.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/kernel.h"
#include "platform/winapi/objects.h"
#include "platform/winapi/process.h"
#include "platform/winsim/environment.h"
#include "platform/winsim/objects.h"
#include "platform/winsim/paths.h"
#include "platform/winsim/state.h"
#include "platform/winsim/world.h"


namespace velkor::winsim::detail {

using namespace winapi;

namespace {

// The words of a Windows command line as a program's startup code splits them:
// the program name ends at the first blank outside quotes; later words honour
// quotes, 2n backslashes before a quote give n and open or close quoting,
// 2n+1 give n and a literal quote, and "" inside quotes is a literal quote.
std::vector<std::u16string> splitCommandLine(std::u16string_view s) {
  std::vector<std::u16string> out;
  size_t i = 0;
  auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
  {
    std::u16string w;
    bool q = false;
    for (; i < s.size() && (q || !blank(s[i])); ++i) {
      if (s[i] == u'"') q = !q;
      else w += s[i];
    }
    out.push_back(std::move(w));
  }
  for (;;) {
    while (i < s.size() && blank(s[i])) ++i;
    if (i >= s.size()) break;
    std::u16string w;
    bool q = false;
    while (i < s.size() && (q || !blank(s[i]))) {
      if (s[i] == u'\\') {
        size_t n = 0;
        while (i < s.size() && s[i] == u'\\') ++n, ++i;
        if (i < s.size() && s[i] == u'"') {
          w.append(n / 2, u'\\');
          if (n % 2) {
            w += u'"';
            ++i;
          }
        } else {
          w.append(n, u'\\');
        }
      } else if (s[i] == u'"') {
        if (q && i + 1 < s.size() && s[i + 1] == u'"') {
          w += u'"';
          i += 2;
        } else {
          q = !q;
          ++i;
        }
      } else {
        w += s[i++];
      }
    }
    out.push_back(std::move(w));
  }
  return out;
}

class ProcessObj : public KernelObject {
 public:
  ProcessObj(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~ProcessObj() override {
    reap();
    ::close(pidfd_);
  }

  uint32_t Wait(uint32_t ms) override {
    pollfd p{pidfd_, POLLIN, 0};
    int r;
    do r = poll(&p, 1, ms == INFINITE ? -1 : static_cast<int>(std::min<uint32_t>(ms, INT32_MAX)));
    while (r < 0 && errno == EINTR);
    if (r < 0) {
      SetErr(WinCode(errno));
      return WAIT_FAILED;
    }
    if (r == 0) return WAIT_TIMEOUT;
    reap();
    return WAIT_OBJECT_0;
  }

  uint32_t exitCode() {
    reap();
    std::lock_guard lk(mu_);
    return code_.value_or(STILL_ACTIVE);
  }

  // 0, or the Win32 code when the process has ended already.
  uint32_t terminate(uint32_t code) {
    std::lock_guard lk(mu_);
    if (code_) return ERROR_ACCESS_DENIED;
    if (!killedWith_) killedWith_ = code;
    if (syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0 && errno != ESRCH) return WinCode(errno);
    return 0;
  }

  pid_t pid() const { return pid_; }

 private:
  // Collects the exit status once the process has ended (never blocks).
  void reap() {
    std::lock_guard lk(mu_);
    if (code_) return;
    siginfo_t info{};
    if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) != 0) return;
    if (info.si_pid == 0) return;
    if (info.si_code == CLD_EXITED) {
      code_ = static_cast<uint32_t>(info.si_status);
    } else if (killedWith_) {
      code_ = *killedWith_;
    } else {
      // A signal from outside stands for what ends a Windows process that way:
      // an interrupt, or a crash.
      code_ = info.si_status == SIGINT || info.si_status == SIGTERM ? 0xC000013Au : 0xC0000005u;
    }
  }

  const pid_t pid_;
  const int pidfd_;
  std::mutex mu_;
  std::optional<uint32_t> code_;
  std::optional<uint32_t> killedWith_;
};

class ThreadObj : public KernelObject {
 public:
  uint32_t Wait(uint32_t) override {
    SetErr(ERROR_NOT_SUPPORTED);
    return WAIT_FAILED;
  }
};

BOOL fail(uint32_t code) {
  SetErr(code);
  return FALSE;
}

// The descriptor behind a standard handle given to a child: a pipe end made
// inheritable, when the caller lets the child inherit handles; -1 for none.
// As on Windows, a handle that is not inherited means nothing in the child:
// what it writes there is lost and it reads nothing. Files are never opened
// inheritable here, so a file handle never reaches a child.
int stdFd(HANDLE h, bool inherit) {
  if (!inherit || !h || h == INVALID_HANDLE_VALUE) return -1;
  if (auto p = ObjectAs<PipeEnd>(h); p && p->inheritable()) return p->fd();
  return -1;
}

// The environment block of CreateProcessW (UTF-16 with
// CREATE_UNICODE_ENVIRONMENT, else 8-bit): "name=value" strings ending with an
// empty one.
std::vector<std::string> environmentOf(const void* block, bool unicode) {
  std::vector<std::string> out;
  if (unicode) {
    auto p = static_cast<const char16_t*>(block);
    while (*p) {
      std::u16string_view v(p);
      out.push_back(base::FromUTF16(v));
      p += v.size() + 1;
    }
  } else {
    auto p = static_cast<const char*>(block);
    while (*p) {
      std::string_view v(p);
      out.emplace_back(v);
      p += v.size() + 1;
    }
  }
  return out;
}

// Console control: SIGINT is Ctrl+C, SIGTERM the window's close, SIGHUP the
// log-off. Handlers run on one thread of the substitute, the last added first.
struct Console {
  std::mutex mu;
  std::vector<PHANDLER_ROUTINE> handlers;
  int pipe[2] = {-1, -1};
  std::thread thread;
  struct sigaction old[3];
};
Console& console() {
  static Console c;
  return c;
}
void closeConsolePipe(Console& c) {
  if (c.pipe[0] < 0) return;
  ::close(c.pipe[0]);
  ::close(c.pipe[1]);
  c.pipe[0] = c.pipe[1] = -1;
}
constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
std::atomic<int> consoleWrite{-1};

void onSignal(int sig) {
  int fd = consoleWrite.load();
  if (fd < 0) return;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t n = ::write(fd, &b, 1);
  (void)n;
}

void consoleLoop(int fd) {
  for (;;) {
    unsigned char b;
    ssize_t n = ::read(fd, &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || b == 0) return;  // 0: the last handler went
    uint32_t type = b == SIGINT ? CTRL_C_EVENT : b == SIGTERM ? CTRL_CLOSE_EVENT : CTRL_LOGOFF_EVENT;
    std::vector<PHANDLER_ROUTINE> hs;
    {
      std::lock_guard lk(console().mu);
      hs = console().handlers;
    }
    bool handled = false;
    for (auto it = hs.rbegin(); it != hs.rend() && !handled; ++it) handled = (*it)(type);
    if (!handled) _exit(static_cast<int>(0xC000013Au & 0xFF));  // what the default handler does: end
  }
}

}  // namespace

PipeEnd::~PipeEnd() { ::close(fd_); }

uint32_t PipeEnd::Wait(uint32_t) {
  SetErr(ERROR_NOT_SUPPORTED);
  return WAIT_FAILED;
}

BOOL PipeEnd::Read(void* buf, uint32_t size, uint32_t* done) {
  ssize_t n;
  do n = ::read(fd_, buf, size);
  while (n < 0 && errno == EINTR);
  if (n < 0) return fail(WinCode(errno));
  if (n == 0 && size > 0) return fail(ERROR_BROKEN_PIPE);  // every writer has gone
  if (done) *done = static_cast<uint32_t>(n);
  return TRUE;
}

BOOL PipeEnd::Write(const void* buf, uint32_t size, uint32_t* done) {
  // A pipe nobody reads fails the write on Windows; it never ends the
  // writer. SIGPIPE is held on this thread and a pending one taken back.
  sigset_t pipeSig, old;
  sigemptyset(&pipeSig);
  sigaddset(&pipeSig, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSig, &old);
  ssize_t n;
  do n = ::write(fd_, buf, size);
  while (n < 0 && errno == EINTR);
  int e = errno;
  if (n < 0 && e == EPIPE) {
    timespec zero{};
    while (sigtimedwait(&pipeSig, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (n < 0) return fail(e == EPIPE ? ERROR_NO_DATA : WinCode(e));
  if (done) *done = static_cast<uint32_t>(n);
  return TRUE;
}

}  // namespace velkor::winsim::detail

namespace velkor::winapi {

using namespace winsim::detail;

BOOL CreateProcessW(PCWSTR application, PWSTR commandLine, void*, void*, BOOL inherit, uint32_t flags, void* environment,
                    PCWSTR currentDirectory, STARTUPINFOW* startup, PROCESS_INFORMATION* info) {
  std::u16string line = commandLine ? std::u16string(commandLine) : std::u16string();
  auto words = splitCommandLine(line);
  std::u16string program = application ? std::u16string(application) : words.front();
  std::string detail = base::FromUTF16(line) + " flags=0x" + fmt::format("{:x}", flags);
  auto loc = winsim::Resolve(program);
  if (!loc || !loc->exists) {
    uint32_t c = loc ? ERROR_FILE_NOT_FOUND : ErrnoOf(loc.error());
    winsim::RecordCall("CreateProcessW", detail, c);
    return fail(c);
  }
  std::string host = loc->Host();
  std::vector<std::string> args;
  for (auto& w : words) args.push_back(base::FromUTF16(w));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Without a block the child inherits the environment as the program set it.
  std::vector<std::string> env =
      environment ? environmentOf(environment, flags & CREATE_UNICODE_ENVIRONMENT) : winsim::ChildEnvironment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (flags & (CREATE_NO_WINDOW | DETACHED_PROCESS)) {
    // No console: nothing to read from, nowhere to write to.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  if (startup && (startup->dwFlags & STARTF_USESTDHANDLES)) {
    // The caller's handles; one the child does not inherit reads and writes nothing.
    HANDLE hs[3] = {startup->hStdInput, startup->hStdOutput, startup->hStdError};
    for (int i = 0; i < 3; ++i) {
      int fd = stdFd(hs[i], inherit);
      if (fd >= 0) posix_spawn_file_actions_adddup2(&fa, fd, i);
      else posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i ? O_WRONLY : O_RDONLY, 0);
    }
  }
  std::string cwd;
  if (currentDirectory) {
    auto c = winsim::Resolve(currentDirectory);
    if (!c || !c->exists) {
      posix_spawn_file_actions_destroy(&fa);
      winsim::RecordCall("CreateProcessW", detail, ERROR_DIRECTORY);
      return fail(ERROR_DIRECTORY);
    }
    cwd = c->Host();
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling, as a new Windows process does.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  short sflags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (flags & CREATE_NEW_PROCESS_GROUP) sflags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, sflags);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, host.c_str(), &fa, &attr, argv.data(), envp.data());
  struct stat st {};
  if (rc == EACCES && stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
      !(st.st_mode & S_IXUSR)) {
    // Windows has no execute bit: a program file the program wrote itself runs.
    chmod(host.c_str(), st.st_mode | S_IXUSR);
    rc = posix_spawn(&pid, host.c_str(), &fa, &attr, argv.data(), envp.data());
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    uint32_t c = WinCode(rc);
    winsim::RecordCall("CreateProcessW", detail, c);
    return fail(c);
  }
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // Without a pidfd the child cannot be waited for through a handle: end it.
    uint32_t c = WinCode(errno);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    winsim::RecordCall("CreateProcessW", detail, c);
    return fail(c);
  }
  fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  HANDLE hp = AddObject(std::make_shared<ProcessObj>(pid, pidfd));
  HANDLE ht = AddObject(std::make_shared<ThreadObj>());
  if (info) *info = PROCESS_INFORMATION{hp, ht, static_cast<uint32_t>(pid), static_cast<uint32_t>(pid)};
  else {
    CloseHandle(hp);
    CloseHandle(ht);
  }
  winsim::RecordCall("CreateProcessW", detail, 0);
  bool hidden = startup && (startup->dwFlags & STARTF_USESHOWWINDOW) && startup->wShowWindow == SW_HIDE;
  RecordShell("processes", {std::to_string(getpid()), std::to_string(pid), fmt::format("{:x}", flags),
                            hidden ? "hidden" : "shown", base::FromUTF16(line)});
  SetErr(0);
  return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, uint32_t* code) {
  auto p = ObjectAs<ProcessObj>(process);
  if (!p || !code) return fail(ERROR_INVALID_HANDLE);
  *code = p->exitCode();
  return TRUE;
}

BOOL TerminateProcess(HANDLE process, uint32_t exitCode) {
  auto p = ObjectAs<ProcessObj>(process);
  if (!p) return fail(ERROR_INVALID_HANDLE);
  uint32_t c = p->terminate(exitCode);
  winsim::RecordCall("TerminateProcess", std::to_string(p->pid()), c);
  return c ? fail(c) : TRUE;
}

uint32_t GetProcessId(HANDLE process) {
  auto p = ObjectAs<ProcessObj>(process);
  if (!p) {
    SetErr(ERROR_INVALID_HANDLE);
    return 0;
  }
  return static_cast<uint32_t>(p->pid());
}

HANDLE OpenProcess(uint32_t access, BOOL, uint32_t processId) {
  if (!(access & (SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION)) || processId == 0) {
    SetErr(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0));
  if (pidfd < 0) {
    SetErr(errno == ESRCH ? ERROR_INVALID_PARAMETER : WinCode(errno));
    return nullptr;
  }
  fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  SetErr(0);
  return AddObject(std::make_shared<ProcessObj>(static_cast<pid_t>(processId), pidfd));
}

BOOL QueryFullProcessImageNameW(HANDLE process, uint32_t flags, char16_t* buf, uint32_t* size) {
  auto p = ObjectAs<ProcessObj>(process);
  if (!p) return fail(ERROR_INVALID_HANDLE);
  if (flags != 0 || !size) return fail(ERROR_INVALID_PARAMETER);
  // A program outside the mapped drives has no Windows name.
  // The file the process started from: a file replaced since keeps its name,
  // as Windows keeps the image path of a running program.
  char link[4096];
  ssize_t n = readlink(("/proc/" + std::to_string(p->pid()) + "/exe").c_str(), link, sizeof link - 1);
  if (n <= 0) return fail(ERROR_ACCESS_DENIED);
  std::string exe(link, static_cast<size_t>(n));
  constexpr std::string_view gone = " (deleted)";
  if (exe.ends_with(gone)) exe.resize(exe.size() - gone.size());
  auto loc = winsim::LocateHost(exe);
  if (!loc) return fail(ERROR_FILE_NOT_FOUND);
  std::u16string w = loc->Win();
  if (!buf || w.size() + 1 > *size) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::copy(w.begin(), w.end(), buf);
  buf[w.size()] = 0;
  *size = static_cast<uint32_t>(w.size());
  SetErr(0);
  return TRUE;
}

NTSTATUS NtQueryInformationProcess(HANDLE process, uint32_t infoClass, void* info, uint32_t length,
                                   uint32_t* returnLength) {
  auto p = ObjectAs<ProcessObj>(process);
  if (!p) return STATUS_INVALID_HANDLE;
  if (infoClass != ProcessBasicInformation || !info || length < sizeof(PROCESS_BASIC_INFORMATION)) {
    return STATUS_INVALID_PARAMETER;
  }
  // The fourth field of /proc/<pid>/stat, after the name in parentheses.
  std::ifstream in("/proc/" + std::to_string(p->pid()) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(')');
  if (close == std::string::npos) return STATUS_ACCESS_DENIED;
  char state = 0;
  long parent = 0;
  if (sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) != 2) return STATUS_ACCESS_DENIED;
  PROCESS_BASIC_INFORMATION b{};
  b.UniqueProcessId = static_cast<uintptr_t>(p->pid());
  b.InheritedFromUniqueProcessId = static_cast<uintptr_t>(parent);
  std::memcpy(info, &b, sizeof b);
  if (returnLength) *returnLength = sizeof b;
  return STATUS_SUCCESS;
}

uint32_t GetModuleFileNameW(HMODULE module, char16_t* buf, uint32_t size) {
  if (module) {
    SetErr(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  // The program's file as Windows would name it: inside a mapped drive only.
  std::string exe = winsim::RealPath("/proc/self/exe");
  auto loc = exe.empty() ? base::Result<winsim::Location>(base::Fail(ErrnoError(ERROR_FILE_NOT_FOUND)))
                         : winsim::LocateHost(exe);
  if (!loc) {
    SetErr(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  std::u16string w = loc->Win();
  if (!buf || w.size() + 1 > size) {
    if (buf && size) {
      std::copy_n(w.begin(), size - 1, buf);
      buf[size - 1] = 0;
    }
    SetErr(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::copy(w.begin(), w.end(), buf);
  buf[w.size()] = 0;
  SetErr(0);
  return static_cast<uint32_t>(w.size());
}

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
  auto& c = console();
  std::thread done;
  {
    std::lock_guard lk(c.mu);
    if (!handler) return fail(ERROR_INVALID_PARAMETER);
    if (add) {
      c.handlers.push_back(handler);
      if (c.handlers.size() == 1) {
        if (c.thread.joinable()) {
          c.thread.join();
          closeConsolePipe(c);
        }
        if (pipe2(c.pipe, O_CLOEXEC) != 0) {
          c.handlers.clear();
          return fail(WinCode(errno));
        }
        consoleWrite = c.pipe[1];
        c.thread = std::thread(consoleLoop, c.pipe[0]);
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &sa, &c.old[i]);
      }
      return TRUE;
    }
    auto it = std::find(c.handlers.rbegin(), c.handlers.rend(), handler);
    if (it == c.handlers.rend()) return fail(ERROR_INVALID_PARAMETER);
    c.handlers.erase(std::next(it).base());
    if (!c.handlers.empty()) return TRUE;
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &c.old[i], nullptr);
    consoleWrite = -1;
    unsigned char stop = 0;
    ssize_t n = ::write(c.pipe[1], &stop, 1);
    (void)n;
    // Removed from inside a handler: the loop ends by itself after it and the
    // next first handler joins it.
    if (c.thread.get_id() == std::this_thread::get_id()) return TRUE;
    done = std::move(c.thread);
  }
  // Joined outside the lock: a handler running now may still read the list.
  done.join();
  std::lock_guard lk(c.mu);
  if (c.handlers.empty()) closeConsolePipe(c);
  return TRUE;
}

uint32_t GetTempPathW(uint32_t size, char16_t* buf) {
  std::string t;
  for (const char* name : {"TMP", "TEMP", "USERPROFILE"}) {
    if (t = Env(name); !t.empty()) break;
  }
  if (t.empty()) t = "C:\\Windows";
  if (!t.ends_with("\\")) t += "\\";
  std::u16string w = base::ToUTF16(t);
  if (!buf || w.size() + 1 > size) {
    SetErr(ERROR_INSUFFICIENT_BUFFER);
    return static_cast<uint32_t>(w.size() + 1);
  }
  std::copy(w.begin(), w.end(), buf);
  buf[w.size()] = 0;
  return static_cast<uint32_t>(w.size());
}

BOOL CreatePipe(HANDLE* readEnd, HANDLE* writeEnd, SECURITY_ATTRIBUTES* attributes, uint32_t) {
  if (!readEnd || !writeEnd) return fail(ERROR_INVALID_PARAMETER);
  bool inheritable = attributes && attributes->bInheritHandle;
  int fds[2];
  // Close-on-exec: a child gets an end only as a standard handle it was given.
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(WinCode(errno));
  *readEnd = AddObject(std::make_shared<PipeEnd>(fds[0], inheritable));
  *writeEnd = AddObject(std::make_shared<PipeEnd>(fds[1], inheritable));
  SetErr(0);
  return TRUE;
}

uint32_t GetSystemDirectoryW(char16_t* buf, uint32_t size) {
  std::u16string w = u"C:\\Windows\\System32";
  if (!buf || w.size() + 1 > size) {
    SetErr(ERROR_INSUFFICIENT_BUFFER);
    return static_cast<uint32_t>(w.size() + 1);
  }
  std::copy(w.begin(), w.end(), buf);
  buf[w.size()] = 0;
  SetErr(0);
  return static_cast<uint32_t>(w.size());
}

NTSTATUS RtlGetVersion(RTL_OSVERSIONINFOW* info) {
  if (!info) return STATUS_INVALID_PARAMETER;
  // The substitute stands for Windows 10 22H2.
  info->dwMajorVersion = 10;
  info->dwMinorVersion = 0;
  info->dwBuildNumber = 19045;
  info->dwPlatformId = 2;
  info->szCSDVersion[0] = 0;
  return STATUS_SUCCESS;
}

}  // namespace velkor::winapi
