// The Windows form of the fatal-crash hook (fatal.h).
//
// What catches what:
// - the unhandled-exception filter: every structured exception that no frame
//   handles (access violation, illegal instruction, division by zero, stack
//   overflow, …). Its text is "Exception 0x<code> 0x<info0> 0x<info1> 0x<address>",
//   an empty line, and the frames unwound from the exception's own context, so
//   the first frame is the faulting one and no frame of the dispatch is shown.
// - the terminate handler: a C++ exception that nothing catches ("panic: " and
//   its text) and any other call of std::terminate.
// - the C run time's SIGABRT: std::abort.
// No vectored handler: it runs before the frames' own handlers, so it would see
// first-chance exceptions that the program or a system library handles (a probe
// of memory, a debugger's break, RPC's guarded stubs) and could not tell them
// from a crash; what the filter cannot see (a fail-fast exception, a debugger
// attached) no vectored handler sees either.
//
// Frames are named without the symbol engine (too much work and allocation for a
// failing process): a frame is named when its function starts at an entry of its
// module's export table (the programs that link the reporter export their own
// functions, as -rdynamic does on POSIX), and "??" otherwise; the location line
// is the module's name and the offset in it.
#if defined(_WIN32)

#include "core/crashreport/crashtext.h"
#include "core/crashreport/fatal.h"
#include "core/crashreport/system.h"

#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <typeinfo>

#include <cxxabi.h>

#include "base/syserror_windows.h"

namespace velkor::crashreport {
namespace {

constexpr int kMaxFrames = 128;
// C++ exceptions of the GCC run time travel as structured exceptions with these
// codes ("GCC" in the low bytes); one that reaches the filter is not a crash but
// the run time's way to learn that nothing catches it (it then calls terminate).
constexpr DWORD kGCCCodeMask = 0x00FFFFFF, kGCCCode = 0x00474343;
// What std::abort ends a process with; the terminate handler ends alike.
constexpr UINT kAbortExit = 3;

std::atomic<HANDLE> crashFile{nullptr};
LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = nullptr;
// The thread that writes the crash text (0: none yet).
volatile LONG writer = 0;

// The text is gathered in a fixed buffer and written when it fills and at the end.
struct Sink {
  char buf[16384];
  size_t len = 0;
  std::string* str = nullptr;  // StackText's destination; null: the crash file and standard error

  void flush() {
    if (str) {
      str->append(buf, len);
    } else {
      for (HANDLE h : {crashFile.load(), ::GetStdHandle(STD_ERROR_HANDLE)}) {
        const char* p = buf;
        size_t n = len;
        while (n > 0 && h && h != INVALID_HANDLE_VALUE) {
          DWORD w = 0;
          if (!::WriteFile(h, p, static_cast<DWORD>(n), &w, nullptr) || w == 0) break;
          p += w;
          n -= w;
        }
      }
    }
    len = 0;
  }
  void put(const char* s, size_t n) {
    while (n > 0) {
      if (len == sizeof buf) flush();
      size_t k = n < sizeof buf - len ? n : sizeof buf - len;
      std::memcpy(buf + len, s, k);
      len += k;
      s += k;
      n -= k;
    }
  }
  void text(const char* s) { put(s, std::strlen(s)); }
  void line(const char* s) {
    PutLine([this](const char* p, size_t n) { put(p, n); }, s);
  }
  void number(unsigned long long v, unsigned base) {
    PutNumber([this](const char* p, size_t n) { put(p, n); }, v, base);
  }
  void hex(unsigned long long v) {
    text("0x");
    number(v, 16);
  }
};

// One sink for the handlers: the failing thread may have little stack left.
Sink fatalSink;

template <class T>
const T* at(uintptr_t base, DWORD rva) {
  return reinterpret_cast<const T*>(base + rva);
}

const IMAGE_EXPORT_DIRECTORY* exportsOf(uintptr_t base) {
  auto* dos = at<IMAGE_DOS_HEADER>(base, 0);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
  auto* nt = at<IMAGE_NT_HEADERS>(base, static_cast<DWORD>(dos->e_lfanew));
  if (nt->Signature != IMAGE_NT_SIGNATURE) return nullptr;
  const auto& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (dir.VirtualAddress == 0 || dir.Size == 0) return nullptr;
  return at<IMAGE_EXPORT_DIRECTORY>(base, dir.VirtualAddress);
}

// The start of the function that holds pc: the primary entry of a chain of
// unwind entries (a function's parts may have entries of their own).
DWORD functionStart(uintptr_t base, const RUNTIME_FUNCTION* fn) {
  for (int i = 0; i < 32; i++) {
    auto* info = at<BYTE>(base, fn->UnwindData);
    constexpr BYTE kChainInfo = 0x4;  // UNW_FLAG_CHAININFO
    if (!((info[0] >> 3) & kChainInfo)) break;
    BYTE codes = info[2];
    fn = reinterpret_cast<const RUNTIME_FUNCTION*>(info + 4 + 2 * ((codes + 1) & ~1));
  }
  return fn->BeginAddress;
}

// The exported name of the function at rva, or null.
const char* exportedName(uintptr_t base, DWORD rva) {
  auto* ex = exportsOf(base);
  if (!ex) return nullptr;
  auto* functions = at<DWORD>(base, ex->AddressOfFunctions);
  auto* names = at<DWORD>(base, ex->AddressOfNames);
  auto* ordinals = at<WORD>(base, ex->AddressOfNameOrdinals);
  for (DWORD i = 0; i < ex->NumberOfNames; i++) {
    if (ordinals[i] < ex->NumberOfFunctions && functions[ordinals[i]] == rva) return at<char>(base, names[i]);
  }
  return nullptr;
}

// The module's file name without its folder (which may name the user): the name
// its export table records, else the loader's.
void writeModule(Sink& out, uintptr_t base) {
  if (auto* ex = exportsOf(base); ex && ex->Name) {
    out.text(at<char>(base, ex->Name));
    return;
  }
  wchar_t path[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(reinterpret_cast<HMODULE>(base), path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) {
    out.text("??");
    return;
  }
  const wchar_t* name = path;
  for (const wchar_t* p = path; *p; p++) {
    if (*p == L'\\' || *p == L'/') name = p + 1;
  }
  char utf8[MAX_PATH * 3];
  int len = ::WideCharToMultiByte(CP_UTF8, 0, name, -1, utf8, sizeof utf8, nullptr, nullptr);
  out.text(len > 0 ? utf8 : "??");
}

bool inModule(uintptr_t pc) {
  HMODULE m = nullptr;
  return ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCWSTR>(pc), &m);
}

// One function line and one location line. A return address is looked up one
// byte back, inside the call; the faulting address (exact) as it is.
void writeFrame(Sink& out, uintptr_t pc, bool exact) {
  uintptr_t probe = exact ? pc : pc - 1;
  DWORD64 base = 0;
  const char* name = nullptr;
  if (auto* fn = ::RtlLookupFunctionEntry(probe, &base, nullptr)) {
    name = exportedName(base, functionStart(base, fn));
  } else {
    HMODULE m = nullptr;
    if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             reinterpret_cast<LPCWSTR>(probe), &m)) {
      base = reinterpret_cast<uintptr_t>(m);
    }
  }
  out.text(name ? name : "??");
  out.text("\n\t");
  if (base) {
    writeModule(out, base);
  } else {
    out.text("??");
  }
  out.text(" +");
  out.hex(pc - base);
  out.text("\n");
}

// Leaves a function without unwind data: its return address is on top of the
// stack, unless it pushed registers first, as the stack probe ___chkstk_ms (where
// a stack overflow usually strikes) does: then the first value below them that
// points into code with unwind data is taken.
bool popReturn(CONTEXT& ctx) {
  for (int i = 0; i < 4 && ctx.Rsp; i++) {
    DWORD64 pc = *reinterpret_cast<DWORD64*>(ctx.Rsp), base = 0;
    ctx.Rsp += 8;
    if (pc && ::RtlLookupFunctionEntry(pc - 1, &base, nullptr)) {
      ctx.Rip = pc;
      return true;
    }
  }
  return false;
}

// Walks the stack from a thread's context: the context's own address first, then
// each caller's return address.
void writeUnwound(Sink& out, CONTEXT ctx) {
  for (int i = 0; i < kMaxFrames && ctx.Rip; i++) {
    writeFrame(out, ctx.Rip, i == 0);
    DWORD64 base = 0;
    auto* fn = ::RtlLookupFunctionEntry(ctx.Rip - (i == 0 ? 0 : 1), &base, nullptr);
    if (fn) {
      void* handlerData = nullptr;
      DWORD64 establisher = 0;
      ::RtlVirtualUnwind(UNW_FLAG_NHANDLER, base, ctx.Rip, fn, &ctx, &handlerData, &establisher, nullptr);
    } else if (!popReturn(ctx)) {
      break;
    }
  }
}

// The calling thread's return addresses, without the frames of this hook's own
// (skip of them, counted from the caller of this function).
[[gnu::noinline]] void writeCaptured(Sink& out, DWORD skip) {
  void* addrs[kMaxFrames];
  USHORT n = ::RtlCaptureStackBackTrace(skip + 1, kMaxFrames, addrs, nullptr);
  // Wine's capture goes on past the thread's first frame with what lies beyond it.
  for (USHORT i = 0; i < n; i++) {
    auto pc = reinterpret_cast<uintptr_t>(addrs[i]);
    if (!inModule(pc - 1)) break;
    writeFrame(out, pc, false);
  }
}

void writeHeader(Sink& out) {
  out.text("thread ");
  out.number(::GetCurrentThreadId(), 10);
  out.text(" [running]:\n");
}

// Whether this thread is the one to write the crash text. A second failure
// inside the writing ends the process at once; a failure of another thread
// waits for the writer, which ends the process.
bool takeWriter(UINT code) {
  LONG self = static_cast<LONG>(::GetCurrentThreadId());
  LONG was = ::InterlockedCompareExchange(&writer, self, 0);
  if (was == 0) return true;
  if (was == self) ::TerminateProcess(::GetCurrentProcess(), code);
  for (;;) ::Sleep(INFINITE);
}

[[noreturn]] void die(UINT code) {
  ::TerminateProcess(::GetCurrentProcess(), code);
  for (;;) ::Sleep(INFINITE);
}

struct ExceptionJob {
  EXCEPTION_POINTERS* ep;
};

DWORD WINAPI writeException(void* arg) {
  auto* ep = static_cast<ExceptionJob*>(arg)->ep;
  auto* rec = ep->ExceptionRecord;
  Sink& out = fatalSink;
  out.text("Exception ");
  out.hex(rec->ExceptionCode);
  for (DWORD i = 0; i < 2; i++) {
    out.text(" ");
    out.hex(i < rec->NumberParameters ? rec->ExceptionInformation[i] : 0);
  }
  out.text(" ");
  out.hex(reinterpret_cast<uintptr_t>(rec->ExceptionAddress));
  out.text("\n\n");
  writeUnwound(out, *ep->ContextRecord);
  out.text("\n");
  out.flush();
  return 0;
}

LONG WINAPI onException(EXCEPTION_POINTERS* ep) {
  auto* rec = ep->ExceptionRecord;
  if ((rec->ExceptionCode & kGCCCodeMask) == kGCCCode) {
    if (previousFilter) return previousFilter(ep);
    return (rec->ExceptionFlags & EXCEPTION_NONCONTINUABLE) ? EXCEPTION_CONTINUE_SEARCH : EXCEPTION_CONTINUE_EXECUTION;
  }
  UINT code = rec->ExceptionCode;
  if (takeWriter(code)) {
    ExceptionJob job{ep};
    // An overflowed stack has a few pages left for this filter: the text is
    // written on a thread of its own with room to unwind.
    HANDLE t = nullptr;
    if (code == static_cast<UINT>(EXCEPTION_STACK_OVERFLOW)) {
      t = ::CreateThread(nullptr, 256 << 10, writeException, &job, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    }
    if (t) {
      ::WaitForSingleObject(t, INFINITE);
      ::CloseHandle(t);
    } else {
      writeException(&job);
    }
  }
  die(code);
}

// What the terminate handler and the abort signal write: a head line, then the
// thread's section. Kept out of line so that the frames to skip are known: this
// function's, the handler's.
[[gnu::noinline]] void writePanic(const char* head, const char* text) {
  Sink& out = fatalSink;
  out.text(head);
  out.line(text);
  out.text("\n\n");
  writeHeader(out);
  writeCaptured(out, 1);
  out.text("\n");
  out.flush();
}

[[noreturn]] void onTerminate() {
  if (takeWriter(kAbortExit)) {
    // The failing exception is the current one: throw; reuses it without allocating.
    if (auto* type = abi::__cxa_current_exception_type()) {
      try {
        throw;
      } catch (const std::exception& e) {
        writePanic("panic: ", e.what());
      } catch (...) {
        char text[256] = "исключение типа ";
        std::strncat(text, type->name(), sizeof text - std::strlen(text) - 1);
        writePanic("panic: ", text);
      }
    } else {
      writePanic("panic: ", "завершение без исключения");
    }
  }
  die(kAbortExit);
}

void onAbort(int) {
  if (takeWriter(kAbortExit)) writePanic("SIGABRT: ", "аварийное завершение");
  die(kAbortExit);
}

void install() {
  previousFilter = ::SetUnhandledExceptionFilter(onException);
  std::set_terminate(onTerminate);
  std::signal(SIGABRT, onAbort);
}

}  // namespace

base::Error ArmCrashOutput(void* file) {
  HANDLE own = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), file, ::GetCurrentProcess(), &own, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return base::Error::New("файл падения не передан: " + base::SystemMessage(::GetLastError()));
  }
  static std::once_flag once;
  std::call_once(once, install);
  if (HANDLE old = crashFile.exchange(own)) ::CloseHandle(old);
  return {};
}

std::string StackText() {
  std::string text;
  auto out = std::make_unique<Sink>();
  out->str = &text;
  writeHeader(*out);
  writeCaptured(*out, 0);
  out->flush();
  return text;
}

}  // namespace velkor::crashreport

#endif  // _WIN32
