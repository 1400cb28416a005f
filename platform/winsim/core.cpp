// The world's configuration, the call log, the acting process, last errors,
// message texts, status conversion and the library loader.
#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <atomic>

#include "base/utf16.h"
#include "platform/winapi/cfapi.h"
#include "platform/winapi/creds.h"
#include "platform/winapi/watch.h"
#include "platform/winapi/com.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/gdi.h"
#include "platform/winapi/registry.h"
#include "platform/winapi/security.h"
#include "platform/winapi/shell.h"
#include "platform/winapi/winrt.h"
#include "platform/winapi/window.h"
#include "platform/winapi/process.h"
#include "platform/winsim/desktop.h"
#include "platform/winsim/paths.h"
#include "platform/winsim/registry.h"
#include "platform/winsim/runtime.h"
#include "platform/winsim/home.h"
#include "platform/winsim/state.h"

namespace velkor::winsim {

namespace detail {
// The one state of the world in this process, built on first use, so code running before main may
// call it too. Its fields are used under mu, except the call log, which has logMu of its own.
State& S() {
  static State s;
  return s;
}
// Declared here for Reset, which empties the other parts of the world through them.
void CloseAllHandles();
void DisconnectAll();
void ResetCredentials();
void EndAllWatches();
void ForgetHiddenNames();

namespace {
// One per thread, as on Windows: a failure in one thread must not replace the code another is
// about to read.
thread_local uint32_t lastError = 0;
// Empty means the thread acts as the program itself; ActorScope fills it for a while and
// CurrentActor reads it.
thread_local std::optional<Actor> actor;
}  // namespace

void SetErr(uint32_t code) { lastError = code; }
}  // namespace detail

using detail::S;

namespace {
// The resolved path of an existing folder, or empty for a missing path as well as for a file, so
// that callers have one thing to test.
std::string realFolder(const std::string& host) {
  std::string r = RealPath(host);
  struct stat st;
  if (r.empty() || stat(r.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return r;
}
}  // namespace

// The folder is resolved before mu is taken, which keeps disk work out of the lock. An empty error
// means success; on failure an earlier mapping of the letter stays.
base::Error MapDrive(char16_t letter, const std::string& hostFolder) {
  std::string r = realFolder(hostFolder);
  if (r.empty()) return base::Error::New("winsim: нет папки " + hostFolder);
  std::lock_guard lk(S().mu);
  // The key is the capital letter, so 'z' and 'Z' are one drive, and mapping it again replaces the
  // folder.
  S().drives[static_cast<char16_t>(u_toupper(letter))] = r;
  return {};
}

// Works as MapDrive does, but under the folded name of server and share; mapping the same folded
// name again replaces the folder.
base::Error MapShare(const std::string& serverShare, const std::string& hostFolder) {
  std::string r = realFolder(hostFolder);
  if (r.empty()) return base::Error::New("winsim: нет папки " + hostFolder);
  auto key = FoldKey(serverShare);
  std::lock_guard lk(S().mu);
  S().shares[key] = r;
  return {};
}

// The path is stored as given, with no check that such a folder exists.
void SetCurrentDirectory(const std::string& winPath) {
  std::lock_guard lk(S().mu);
  S().cwd = base::ToUTF16(winPath);
}

namespace {

// The process id, asked of the kernel once per process: every open records
// who made it. A forked child forgets its parent's before it runs on.
std::atomic<pid_t> knownPid{0};

// Runs in the child right after a fork. It is a single atomic store and takes no lock, since a
// lock held by another thread of the parent would stay locked in the child.
void forgetPid() { knownPid.store(0, std::memory_order_relaxed); }

}  // namespace

// Threads that find 0 at the same time all ask the kernel and store the same number, so no lock is
// needed, and relaxed order is enough because no other data depends on it.
pid_t detail::OwnPid() {
  pid_t p = knownPid.load(std::memory_order_relaxed);
  if (p == 0) {
    // Hooked before the number is stored: the other way round, a fork in between would leave the
    // child with its parent's id. Being static, it is hooked once; a forked child comes through
    // here again but already has the handler.
    [[maybe_unused]] static const int hooked = pthread_atfork(nullptr, nullptr, forgetPid);
    p = getpid();
    knownPid.store(p, std::memory_order_relaxed);
  }
  return p;
}

// An actor set for this thread wins and needs no lock. Otherwise the answer is the program itself:
// its real process id and the image path last set by SetClientImage or Reset.
Actor CurrentActor() {
  if (detail::actor) return *detail::actor;
  std::lock_guard lk(S().mu);
  return Actor{static_cast<uint32_t>(detail::OwnPid()), S().clientImage, false};
}

void SetClientImage(const std::string& winPath) {
  std::lock_guard lk(S().mu);
  S().clientImage = winPath;
}

// The previous actor is kept before it is replaced, so scopes nest and the inner one gives the
// thread back to the outer one. A scope must end on the thread that began it, because the actor is
// thread-local.
ActorScope::ActorScope(Actor a) : prev_(detail::actor) { detail::actor = std::move(a); }
ActorScope::~ActorScope() { detail::actor = prev_; }

// fn runs with mu held, so its changes appear to others all at once. It should touch only the
// knobs it is given: calling CurrentKnobs or MapDrive from it would take mu a second time.
void WithKnobs(const std::function<void(Knobs&)>& fn) {
  std::lock_guard lk(S().mu);
  fn(S().knobs);
}

// A copy, which the caller can read without the lock but which does not see later changes.
Knobs CurrentKnobs() {
  std::lock_guard lk(S().mu);
  return S().knobs;
}

// Uses up one planned result per call of proc, where 0 means that this call goes through. With 0,
// 5 planned, the first call gets nothing, the second gets 5 and the third finds no plan and gets
// nothing again.
std::optional<int64_t> TakeFailure(const std::string& proc) {
  std::lock_guard lk(S().mu);
  auto it = S().knobs.failNext.find(proc);
  if (it == S().knobs.failNext.end()) return std::nullopt;
  int64_t c = it->second.front();
  it->second.pop_front();
  // An emptied queue is removed at once, since front() above needs at least one entry; whoever
  // plans failures must not leave an empty queue either.
  if (it->second.empty()) S().knobs.failNext.erase(it);
  if (c == 0) return std::nullopt;
  return c;
}

// A copy in the order the calls were recorded, so it can be walked while other threads go on
// recording.
std::vector<CallRecord> Calls() {
  std::lock_guard lk(S().logMu);
  return {S().calls.begin(), S().calls.end()};
}

void ClearCalls() {
  std::lock_guard lk(S().logMu);
  S().calls.clear();
}

void RecordCall(std::string proc, std::string detail, int64_t result) {
  // The program run on a substitute machine of its own would grow the log with
  // every call for as long as it runs: there it keeps only the latest calls.
  constexpr size_t kProgramCalls = 4096;
  bool program = HomeFromEnvironment();
  std::lock_guard lk(S().logMu);
  S().calls.push_back({std::move(proc), std::move(detail), result});
  // One call adds one record, so dropping one is enough to hold the limit: the 4097th call pushes
  // out the first. Without a home from the environment nothing is dropped, and tests see the calls
  // back to the last ClearCalls.
  if (program && S().calls.size() > kProgramCalls) S().calls.pop_front();
}

// Long paths need both the program's declaration and the machine's setting, as on Windows.
// Declaring false turns them off without a look at the registry.
void DeclareLongPathAware(bool aware) {
  bool allowed = false;
  if (aware) {
    auto v = RegGet("HKLM\\SYSTEM\\CurrentControlSet\\Control\\FileSystem", "LongPathsEnabled");
    // The value must be the four bytes of a little-endian 1, that is 01 00 00 00; a 2, or a value
    // of another size, does not count. It is read at this call, so a later change in the registry
    // takes effect with the next declaration.
    allowed = v && v->data.size() == 4 && v->data[0] == 1 && v->data.substr(1) == std::string(3, '\0');
  }
  std::lock_guard lk(S().mu);
  S().longPaths = allowed;
}

// Brings the world back to its starting state between uses. Connections and watches are ended
// while handles are still open and the tables of drives, roots and connections are still filled.
// These steps run without mu, so each is free to take it.
void Reset() {
  detail::DisconnectAll();
  detail::EndAllWatches();
  detail::ForgetHiddenNames();
  detail::CloseAllHandles();
  ForgetFolderNames();
  detail::ResetCredentials();
  detail::ResetRegistry();
  detail::ResetRuntime();
  detail::ResetDesktop();
  {
    std::lock_guard lk(S().mu);
    auto& s = S();
    s.drives.clear();
    s.shares.clear();
    // The starting values here are not all empty: a current folder and a client image are set, so
    // relative paths and CurrentActor have something to go by.
    s.cwd = u"C:\\";
    s.longPaths = false;
    s.deletePending.clear();
    s.roots.clear();
    s.conns.clear();
    s.knobs = Knobs{};
    s.clientImage = "C:\\Users\\test\\AppData\\Local\\Programs\\Velkor\\velkor.exe";
  }
  // Comes last, so that calls recorded by the steps above are dropped as well.
  ClearCalls();
}

}  // namespace velkor::winsim

// ---- The platform procedures of this file ----
namespace velkor::winapi {

using winsim::detail::S;

// Reads the same per-thread code that SetErr and SetLastError write; reading does not clear it.
uint32_t GetLastError() { return winsim::detail::lastError; }
void SetLastError(uint32_t code) { winsim::detail::lastError = code; }
uint32_t GetCurrentProcessId() { return static_cast<uint32_t>(getpid()); }

// The C library's allocator stands for the process heap: it keeps freed memory
// in every thread's arena until asked to give it back. The substitute's kept
// folder names go with it: they stand for the file system's own cache, which
// Windows keeps outside the program, and are read again when next wanted.
namespace {
// A mark to compare with, not an address to follow.
HANDLE const kProcessHeap = reinterpret_cast<HANDLE>(0x50000);
}
HANDLE GetProcessHeap() { return kProcessHeap; }
size_t HeapCompact(HANDLE heap, uint32_t) {
  if (heap != kProcessHeap) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // The names are dropped first, so that the memory they free is there for malloc_trim to give
  // back.
  velkor::winsim::ForgetFolderNames();
  malloc_trim(0);
  // Cleared so that a result of 0 can be told from a failure, which leaves ERROR_INVALID_HANDLE.
  SetLastError(0);
  // The total of free bytes the allocator still holds, not the size of one free block.
  return mallinfo2().fordblks;
}

namespace {

// The substitute's own English texts for the codes it can return.
const char* messageOf(uint32_t code) {
  switch (code) {
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_NOT_SAME_DEVICE: return "The system cannot move the file to a different disk drive.";
    case ERROR_GEN_FAILURE: return "A device attached to the system is not functioning.";
    case ERROR_SHARING_VIOLATION:
      return "The process cannot access the file because it is being used by another process.";
    case ERROR_HANDLE_EOF: return "Reached the end of the file.";
    case ERROR_NOT_SUPPORTED: return "The request is not supported.";
    case ERROR_BAD_NETPATH: return "The network path was not found.";
    case ERROR_FILE_EXISTS: return "The file exists.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_DISK_FULL: return "There is not enough space on the disk.";
    case ERROR_INSUFFICIENT_BUFFER: return "The data area passed to a system call is too small.";
    case ERROR_INVALID_NAME: return "The filename, directory name, or volume label syntax is incorrect.";
    case ERROR_MOD_NOT_FOUND: return "The specified module could not be found.";
    case ERROR_PROC_NOT_FOUND: return "The specified procedure could not be found.";
    case ERROR_DIR_NOT_EMPTY: return "The directory is not empty.";
    case ERROR_ALREADY_EXISTS: return "Cannot create a file when that file already exists.";
    case ERROR_FILENAME_EXCED_RANGE: return "The filename or extension is too long.";
    case ERROR_MORE_DATA: return "More data is available.";
    case ERROR_DIRECTORY: return "The directory name is invalid.";
    case ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING: return "The cloud file provider is not running.";
    case ERROR_NOT_A_CLOUD_FILE: return "The file is not a cloud file.";
    case ERROR_CLOUD_FILE_NOT_IN_SYNC: return "The file is not in sync with the cloud.";
    case ERROR_CLOUD_FILE_ALREADY_CONNECTED: return "The cloud sync root is already connected with another cloud sync provider.";
    case ERROR_CLOUD_FILE_INVALID_REQUEST: return "The cloud operation is invalid.";
    case ERROR_CLOUD_FILE_VALIDATION_FAILED: return "The cloud file validation failed.";
    case ERROR_CLOUD_FILE_NETWORK_UNAVAILABLE: return "The cloud operation cannot be completed because the network is unavailable.";
    case ERROR_CLOUD_FILE_NOT_UNDER_SYNC_ROOT: return "The operation is only supported on files under a cloud sync root.";
    case ERROR_CLOUD_FILE_IN_USE: return "The operation cannot be performed on cloud files in use.";
    case ERROR_CLOUD_FILE_PINNED: return "The operation cannot be performed on pinned cloud files.";
    case ERROR_CLOUD_FILE_ACCESS_DENIED: return "Access to the cloud file is denied.";
    case ERROR_CLOUD_FILE_REQUEST_CANCELED: return "The cloud operation was canceled.";
    case ERROR_CLOUD_FILE_FETCH_TIMEOUT: return "The cloud operation was not completed before the time-out period expired.";
    case ERROR_NOT_FOUND: return "Element not found.";
    case ERROR_JOURNAL_NOT_ACTIVE: return "The volume change journal is not active.";
    case ERROR_NO_MORE_FILES: return "There are no more files.";
    case ERROR_OPERATION_ABORTED: return "The I/O operation has been aborted because of either a thread exit or an application request.";
    case ERROR_IO_INCOMPLETE: return "Overlapped I/O event is not in a signaled state.";
    case ERROR_IO_PENDING: return "Overlapped I/O operation is in progress.";
    case ERROR_NOTIFY_ENUM_DIR: return "A notify change request is being completed and the information is not being returned in the caller's buffer. The caller now needs to enumerate the files to find the changes.";
    // Null is not yet a failure: FormatMessageW goes on to its next source of texts.
    default: return nullptr;
  }
}

}  // namespace

uint32_t FormatMessageW(uint32_t flags, const void*, uint32_t messageId, uint32_t, char16_t* buf, uint32_t size,
                        void*) {
  // Three sources are tried in turn, and the first text found wins: the code itself, the Win32
  // code inside an HRESULT, then MoreMessageOf. So 0x80070005 is looked up as 5 and reads "Access
  // is denied." Without FORMAT_MESSAGE_FROM_SYSTEM none is asked, and the call fails.
  const char* m = (flags & FORMAT_MESSAGE_FROM_SYSTEM) ? messageOf(messageId) : nullptr;
  // An HRESULT made from a Win32 code reads as that code.
  if (!m && (flags & FORMAT_MESSAGE_FROM_SYSTEM) && (messageId >> 16) == 0x8007) m = messageOf(messageId & 0xFFFF);
  if (!m && (flags & FORMAT_MESSAGE_FROM_SYSTEM)) m = winsim::detail::MoreMessageOf(messageId);
  if (!m) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  // The system ends its texts with a line break; callers trim it.
  auto text = base::ToUTF16(std::string(m) + "\r\n");
  // The size counts the terminator, the result does not: "Access is denied." is 17 characters, 19
  // with the line break, so it needs room for 20 and returns 19. On a short buffer nothing is
  // written.
  if (!buf || text.size() + 1 > size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(text.begin(), text.end(), buf);
  buf[text.size()] = 0;
  return static_cast<uint32_t>(text.size());
}

uint32_t RtlNtStatusToDosError(NTSTATUS status) {
  // NTSTATUS is signed and the failure codes have the top bit set, so it is made unsigned to match
  // the cases. Several statuses may share one error, and the way back is therefore not unique.
  switch (static_cast<uint32_t>(status)) {
    case 0: return ERROR_SUCCESS;
    case 0xC0000001: return ERROR_GEN_FAILURE;
    case 0xC0000008: return ERROR_INVALID_HANDLE;
    case 0xC000000D: return ERROR_INVALID_PARAMETER;
    case 0xC0000022: return ERROR_ACCESS_DENIED;
    case 0xC0000034: return ERROR_FILE_NOT_FOUND;
    case 0xC000003A: return ERROR_PATH_NOT_FOUND;
    case 0xC0000043: return ERROR_SHARING_VIOLATION;
    case 0x10C: return ERROR_NOTIFY_ENUM_DIR;
    case 0xC0000056: return ERROR_ACCESS_DENIED;  // delete pending
    case 0xC0000120: return ERROR_OPERATION_ABORTED;
    case 0xC000CF01: return ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING;
    case 0xC000CF07: return ERROR_NOT_A_CLOUD_FILE;
    case 0xC000CF08: return ERROR_CLOUD_FILE_NOT_IN_SYNC;
    case 0xC000CF09: return ERROR_CLOUD_FILE_ALREADY_CONNECTED;
    case 0xC000CF0B: return ERROR_CLOUD_FILE_INVALID_REQUEST;
    case 0xC000CF0E: return ERROR_CLOUD_FILE_VALIDATION_FAILED;
    case 0xC000CF11: return ERROR_CLOUD_FILE_NETWORK_UNAVAILABLE;
    case 0xC000CF13: return ERROR_CLOUD_FILE_NOT_UNDER_SYNC_ROOT;
    case 0xC000CF14: return ERROR_CLOUD_FILE_IN_USE;
    case 0xC000CF15: return ERROR_CLOUD_FILE_PINNED;
    case 0xC000CF18: return ERROR_CLOUD_FILE_ACCESS_DENIED;
    case 0xC000CF1B: return ERROR_CLOUD_FILE_REQUEST_CANCELED;
    // An unknown status still gives an error, so it cannot pass for success.
    default: return ERROR_MR_MID_NOT_FOUND;
  }
}

namespace {

// A procedure is found under its exported name, or under "#" and its number when it is exported by
// ordinal only.
struct Module {
  std::string name;
  std::map<std::string, FARPROC> procs;
};

// Built once, on first use, and not changed afterwards: a module handle is a position in this list
// plus one, so moving or removing entries later would make handles point at other libraries.
const std::vector<Module>& modules() {
  static const std::vector<Module> mods = [] {
    std::vector<Module> m;
// The procedure lists of the platform headers apply this to each of their entries, so a procedure
// added to such a list is registered without a change here. It writes to a variable called mod,
// which VELKOR_MODULE provides.
#define VELKOR_REGISTER_PROC(ret, name, args) mod.procs[#name] = reinterpret_cast<FARPROC>(&name);
#define VELKOR_MODULE(dll, ...)   \
  {                               \
    Module mod{dll, {}};          \
    __VA_ARGS__                   \
    m.push_back(std::move(mod));  \
  }
    VELKOR_MODULE("cldapi.dll", VELKOR_CF_PROCS(VELKOR_REGISTER_PROC))
    VELKOR_MODULE("combase.dll", VELKOR_COMBASE_PROCS(VELKOR_REGISTER_PROC))
    VELKOR_MODULE("advapi32.dll", VELKOR_REGISTRY_PROCS(VELKOR_REGISTER_PROC) VELKOR_SECURITY_PROCS(VELKOR_REGISTER_PROC)
                                      VELKOR_CRED_PROCS(VELKOR_REGISTER_PROC))
    VELKOR_MODULE("shell32.dll", VELKOR_SHELL_PROCS(VELKOR_REGISTER_PROC))
    VELKOR_MODULE("user32.dll", VELKOR_DPI_PROCS(VELKOR_REGISTER_PROC))
    VELKOR_MODULE("shcore.dll", VELKOR_SHCORE_PROCS(VELKOR_REGISTER_PROC))
    // uxtheme.dll's unnamed exports, asked for by ordinal ("#135").
    Module ux{"uxtheme.dll", {}};
    ux.procs["#135"] = reinterpret_cast<FARPROC>(&winsim::detail::UxThemeOrdinal135);
    ux.procs["#136"] = reinterpret_cast<FARPROC>(&winsim::detail::UxThemeOrdinal136);
    m.push_back(std::move(ux));
    VELKOR_MODULE("ole32.dll", VELKOR_OLE32_PROCS(VELKOR_REGISTER_PROC))
    VELKOR_MODULE("gdi32.dll", VELKOR_GDI32_PROCS(VELKOR_REGISTER_PROC))
#undef VELKOR_MODULE
#undef VELKOR_REGISTER_PROC
    Module nt{"ntdll.dll", {}};
    nt.procs["RtlNtStatusToDosError"] = reinterpret_cast<FARPROC>(&RtlNtStatusToDosError);
    nt.procs["RtlGetVersion"] = reinterpret_cast<FARPROC>(&RtlGetVersion);
    m.push_back(std::move(nt));
    // Loads but exports nothing: each lookup in it ends in ERROR_PROC_NOT_FOUND.
    m.push_back(Module{"kernel32.dll", {}});
    return m;
  }();
  return mods;
}

}  // namespace

HMODULE LoadLibraryExW(PCWSTR name, HANDLE, uint32_t) {
  std::string n = base::FromUTF16Z(name);
  // The list holds names in lower case, so "CldApi.dll" is found too. The whole name is compared:
  // one with a folder in front does not match.
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
  auto knobs = winsim::CurrentKnobs();
  const auto& mods = modules();
  for (size_t i = 0; i < mods.size(); ++i) {
    // Plus one, so that the first library's handle is not null, which means failure. A library
    // named in the absent knob is treated as not installed, though handles given out earlier keep
    // working.
    if (mods[i].name == n && !knobs.absent.count(n)) return reinterpret_cast<HMODULE>(i + 1);
  }
  winsim::RecordCall("LoadLibraryExW", n, ERROR_MOD_NOT_FOUND);
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

BOOL GetModuleHandleExW(uint32_t flags, PCWSTR name, HMODULE* module) {
  if (!module) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *module = nullptr;
  // The executable's own module: where Windows maps a 64-bit program by default.
  if (flags == 0 && !name) {
    *module = reinterpret_cast<HMODULE>(uintptr_t{0x140000000});
    return TRUE;
  }
  // A request by name or with flags fails even for a library LoadLibraryExW can give; the caller's
  // handle has already been set to null.
  SetLastError(ERROR_MOD_NOT_FOUND);
  return FALSE;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  auto i = reinterpret_cast<uintptr_t>(module);
  const auto& mods = modules();
  // Handles are checked by range, so the executable's own handle from GetModuleHandleExW, far
  // beyond the list, is refused here.
  if (i == 0 || i > mods.size() || !name) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  const auto& m = mods[i - 1];
  // A "name" below 0x10000 is an ordinal.
  auto ordinal = reinterpret_cast<uintptr_t>(name);
  // The ordinal is sorted out before the name is read as text, because a small number is no
  // address and reading from it would crash. The number 135 becomes "#135".
  std::string key = ordinal < 0x10000 ? "#" + std::to_string(ordinal) : std::string(name);
  // From here on name is readable text for ordinals as well, which the joins below need; it points
  // into key, which lives to the end of the call.
  name = key.c_str();
  auto it = m.procs.find(key);
  // A single procedure can be made absent as "uxtheme.dll!#135", which lets a test play an older
  // Windows where the library loads but lacks it.
  if (it == m.procs.end() || winsim::CurrentKnobs().absent.count(m.name + "!" + name)) {
    winsim::RecordCall("GetProcAddress", m.name + "!" + name, ERROR_PROC_NOT_FOUND);
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return it->second;
}

}  // namespace velkor::winapi
