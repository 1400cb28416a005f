// The POSIX form of the fatal-crash hook (fatal.h).
#if !defined(_WIN32)

#include "core/crashreport/crashtext.h"
#include "core/crashreport/fatal.h"
#include "core/crashreport/system.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>

#include <fmt/format.h>

namespace velkor::crashreport {
namespace {

constexpr int kMaxFrames = 128;

std::atomic<int> crashFD{-1};
// Where this program's code is loaded: frames before the first one in it are
// the capture's own (a sanitizer's interceptor of backtrace, for one).
std::atomic<uintptr_t> ownBase{0};
// The thread that writes the crash text (0: none yet).
std::atomic<long> writer{0};

// Where the text goes: the crash file and standard error from the handlers, a
// string for StackText. Everything below writes through fixed buffers only.
struct Sink {
  void (*put)(void* self, const char* s, size_t n);
  void* self;
  void text(const char* s) { put(self, s, std::strlen(s)); }
  void line(const char* s) {
    PutLine([this](const char* p, size_t n) { put(self, p, n); }, s);
  }
  void number(unsigned long v, int base) {
    PutNumber([this](const char* p, size_t n) { put(self, p, n); }, v, static_cast<unsigned>(base));
  }
};

void writeAll(int fd, const char* s, size_t n) {
  while (n > 0 && fd >= 0) {
    auto w = ::write(fd, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

void putFatal(void*, const char* s, size_t n) {
  writeAll(crashFD.load(), s, n);
  writeAll(STDERR_FILENO, s, n);
}

void putString(void* self, const char* s, size_t n) { static_cast<std::string*>(self)->append(s, n); }

void writeHeader(Sink& out) {
  out.text("thread ");
  out.number(static_cast<unsigned long>(::syscall(SYS_gettid)), 10);
  out.text(" [running]:\n");
}

// One function line (the symbol as the dynamic linker knows it, "??" when it
// does not) and one location line (module file and offset) per frame. A return
// address is looked up one byte back, inside the call; the faulting address
// (exact) as it is.
void writeFrames(Sink& out, void* const* addrs, int n, int exact) {
  for (int i = 0; i < n; i++) {
    auto pc = reinterpret_cast<uintptr_t>(addrs[i]);
    Dl_info info{};
    bool found = ::dladdr(reinterpret_cast<void*>(i == exact ? pc : pc - 1), &info) != 0;
    out.text(found && info.dli_sname ? info.dli_sname : "??");
    out.text("\n\t");
    // The module's file name only: its folder may name the user.
    const char* file = found && info.dli_fname && *info.dli_fname ? info.dli_fname : "??";
    if (const char* slash = std::strrchr(file, '/')) file = slash + 1;
    out.text(file);
    out.text(" +0x");
    out.number(pc - (found ? reinterpret_cast<uintptr_t>(info.dli_fbase) : 0), 16);
    out.text("\n");
  }
}

uintptr_t moduleBase(const void* addr) {
  Dl_info info{};
  return ::dladdr(addr, &info) ? reinterpret_cast<uintptr_t>(info.dli_fbase) : 0;
}

// The index of the first frame in this program's code (0 when none is).
int firstOwnFrame(void* const* addrs, int n) {
  auto base = ownBase.load();
  for (int i = 0; i < n; i++) {
    if (base && moduleBase(static_cast<char*>(addrs[i]) - 1) == base) return i;
  }
  return 0;
}

const char* signalText(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV: обращение к недоступной памяти";
    case SIGBUS: return "SIGBUS: ошибка шины";
    case SIGFPE: return "SIGFPE: арифметическая ошибка";
    case SIGILL: return "SIGILL: недопустимая инструкция";
    case SIGABRT: return "SIGABRT: аварийное завершение";
    case SIGSYS: return "SIGSYS: недопустимый системный вызов";
  }
  return "SIGQUIT: сигнал";
}

uintptr_t faultPC(void* uc) {
  auto* u = static_cast<ucontext_t*>(uc);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(u->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(u->uc_mcontext.pc);
#else
  (void)u;
  return 0;
#endif
}

void dieOf(int sig) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  ::raise(sig);
}

// Whether this thread is the one to write the crash text. A second failure
// inside the writing ends the process at once; a failure of another thread
// waits for the writer, which ends the process.
bool takeWriter() {
  long self = ::syscall(SYS_gettid), none = 0;
  if (writer.compare_exchange_strong(none, self)) return true;
  if (none == self) return false;
  for (;;) ::pause();
}

// What the handlers call beyond the async-signal-safe list, and why it is
// acceptable here:
// - backtrace: its first call loads the unwinder (dlopen, malloc); install()
//   makes that call in advance, after which it only walks the stack.
// - dladdr: takes the dynamic loader's lock; a crash inside the loader while it
//   holds that lock would hang this handler. That is rare, and the text already
//   in the file (the head line) is still reported.
// - strlen, strcspn, strrchr: pure functions over our own buffers.
// - onTerminate's rethrow and catch of the current exception, and
//   __cxa_current_exception_type: the terminate handler runs on the failing
//   thread's normal flow, not inside a signal, and needs no allocation for an
//   exception that already exists.
// The writes go to descriptors opened in advance, with SIGPIPE blocked, so a
// standard error whose reader is gone (EPIPE) cannot end the process before the
// crash file holds the whole text.
void blockSIGPIPE() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void onSignal(int sig, siginfo_t*, void* uc) {
  blockSIGPIPE();
  if (!takeWriter()) {
    dieOf(sig);
    return;
  }
  Sink out{putFatal, nullptr};
  out.text(signalText(sig));
  out.text("\n\n");
  writeHeader(out);
  void* addrs[kMaxFrames];
  int n = ::backtrace(addrs, kMaxFrames);
  // The frames of this handler and of the signal trampoline are not the failure.
  int from = 0;
  auto pc = faultPC(uc);
  for (int i = 0; i < n; i++) {
    if (reinterpret_cast<uintptr_t>(addrs[i]) == pc) {
      from = i;
      break;
    }
  }
  writeFrames(out, addrs + from, n - from, 0);
  out.text("\n");
  dieOf(sig);
}

[[noreturn]] void onTerminate() {
  blockSIGPIPE();
  if (takeWriter()) {
    Sink out{putFatal, nullptr};
    out.text("panic: ");
    // The failing exception is the current one: throw; reuses it without allocating.
    if (auto* type = abi::__cxa_current_exception_type()) {
      try {
        throw;
      } catch (const std::exception& e) {
        out.line(e.what());
      } catch (...) {
        out.text("исключение типа ");
        out.text(type->name());
      }
    } else {
      out.text("завершение без исключения");
    }
    out.text("\n\n");
    writeHeader(out);
    void* addrs[kMaxFrames];
    int n = ::backtrace(addrs, kMaxFrames);
    int from = std::min(firstOwnFrame(addrs, n) + 1, n);  // without this handler
    writeFrames(out, addrs + from, n - from, -1);
    out.text("\n");
  }
  dieOf(SIGABRT);
  ::_exit(134);
}

void install() {
  ownBase = moduleBase(reinterpret_cast<const void*>(&onTerminate));
  // The first backtrace loads the unwinder, which allocates: do it now.
  void* warm[4];
  ::backtrace(warm, 4);
  // A thread that overflowed its stack needs another one to report on.
  static char altStack[1 << 16];
  stack_t old{};
  if (::sigaltstack(nullptr, &old) == 0 && (old.ss_flags & SS_DISABLE)) {
    stack_t ss{};
    ss.ss_sp = altStack;
    ss.ss_size = sizeof altStack;
    ::sigaltstack(&ss, nullptr);
  }
  struct sigaction sa {};
  sa.sa_sigaction = onSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS}) ::sigaction(sig, &sa, nullptr);
  std::set_terminate(onTerminate);
}

}  // namespace

base::Error ArmCrashOutput(int fd) {
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return base::Error::New(fmt::format("файл падения не передан: {}", std::strerror(errno)));
  static std::once_flag once;
  std::call_once(once, install);
  int old = crashFD.exchange(own);
  if (old >= 0) ::close(old);
  return {};
}

std::string StackText() {
  std::string text;
  Sink out{putString, &text};
  writeHeader(out);
  void* addrs[kMaxFrames];
  int n = ::backtrace(addrs, kMaxFrames);
  if (!ownBase) ownBase = moduleBase(reinterpret_cast<const void*>(&onTerminate));
  int from = firstOwnFrame(addrs, n);
  writeFrames(out, addrs + from, n - from, -1);
  return text;
}

}  // namespace velkor::crashreport

#endif  // !_WIN32
