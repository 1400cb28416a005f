// The Windows form of the reporter's system pieces (system.h). Files have no
// modes here: the report folder lies in the user's own profile, whose access the
// folder and its files inherit. Files are opened sharing reading, writing and
// deletion, because the crash file stays open in the hook for the whole process.
#if defined(_WIN32)

#include <windows.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/syserror_windows.h"
#include "base/text.h"
#include "base/utf16.h"
#include "core/crashreport/fatal.h"
#include "core/crashreport/system.h"

namespace velkor::crashreport::sys {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::wstring wide(const std::string& path) {
  std::u16string w = base::ToUTF16(path);
  return std::wstring(w.begin(), w.end());
}

base::Error sysError(std::string_view what, const std::string& path, DWORD code = ::GetLastError()) {
  return base::Error::New(fmt::format("{} {}: {}", what, base::Quote(path), base::SystemMessage(code)));
}

bool missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

HANDLE open(const std::string& path, DWORD access, DWORD disposition) {
  if (base::HasZero(path)) {
    ::SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  return ::CreateFileW(wide(path).c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Reads up to max bytes of an open file; false on a read failure.
bool readUpTo(HANDLE h, size_t max, std::string& out) {
  char buf[65536];
  while (out.size() < max) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min(sizeof buf, max - out.size()));
    if (!::ReadFile(h, buf, want, &n, nullptr)) return false;
    if (n == 0) break;
    out.append(buf, n);
  }
  return true;
}

// The folder a path names, without the last component; empty when there is none.
std::string parentOf(const std::string& path) {
  auto end = path.find_last_not_of("/\\");
  if (end == std::string::npos) return "";
  auto sep = path.find_last_of("/\\", end);
  if (sep == std::string::npos) return "";
  auto last = path.find_last_not_of("/\\", sep);
  return last == std::string::npos ? "" : path.substr(0, last + 1);
}

}  // namespace

base::Error MakeDir(const std::string& dir) {
  if (base::IsDir(dir)) return {};
  // A root ("C:", a share) is a folder already, so the climb ends there or at an error.
  if (auto parent = parentOf(dir); !parent.empty() && !base::IsDir(parent)) {
    if (auto err = MakeDir(parent)) return err;
  }
  if (auto err = base::MakeDir(dir)) return base::Error::New(fmt::format("каталог отчётов {}: {}", base::Quote(dir), err.Message()));
  if (!base::IsDir(dir)) return base::Error::New(fmt::format("{} не каталог", base::Quote(dir)));
  return {};
}

base::Error WriteFile(const std::string& path, std::string_view data) {
  auto tmp = path + ".tmp";
  HANDLE h = open(tmp, GENERIC_WRITE, CREATE_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) return sysError("запись", tmp);
  base::Error err;
  size_t off = 0;
  while (off < data.size()) {
    DWORD w = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1 << 20));
    if (!::WriteFile(h, data.data() + off, want, &w, nullptr) || w == 0) {
      err = sysError("запись", tmp);
      break;
    }
    off += w;
  }
  if (!::CloseHandle(h) && !err) err = sysError("запись", tmp);
  if (!err) {
    if (auto moved = base::MoveReplacing(tmp, path)) {
      err = base::Error::New(fmt::format("перенос {}: {}", base::Quote(tmp), moved.Message()));
    }
  }
  if (err) base::RemoveFile(tmp);
  return err;
}

std::optional<std::string> ReadFile(const std::string& path, size_t max) {
  HANDLE h = open(path, GENERIC_READ, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string data;
  bool ok = readUpTo(h, max, data);
  ::CloseHandle(h);
  if (!ok) return std::nullopt;
  return data;
}

void Remove(const std::string& path) { base::RemoveFile(path); }

CrashFile ReadCrash(const std::string& path, size_t max) {
  CrashFile f;
  f.modified = std::chrono::system_clock::now();
  HANDLE h = open(path, GENERIC_READ, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) return f;
  if (!readUpTo(h, max, f.text)) f.err = sysError("чтение", path);
  FILETIME written{};
  if (::GetFileTime(h, nullptr, nullptr, &written)) {
    // Hundreds of nanoseconds since 1601-01-01 UTC.
    constexpr int64_t kUnixEpoch = 116444736000000000;
    int64_t ticks = static_cast<int64_t>((uint64_t{written.dwHighDateTime} << 32) | written.dwLowDateTime);
    f.modified = base::Time(std::chrono::duration_cast<base::Time::duration>(
        std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>(ticks - kUnixEpoch)));
  }
  ::CloseHandle(h);
  return f;
}

base::Error EmptyCrash(const std::string& path) {
  HANDLE h = open(path, GENERIC_WRITE, TRUNCATE_EXISTING);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    return {};
  }
  DWORD code = ::GetLastError();
  if (missing(code)) return {};
  auto err = sysError("очистка", path, code);
  if (!base::RemoveFile(path)) return {};
  return err;
}

base::Error ArmCrash(const std::string& path) {
  HANDLE h = open(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) return sysError("создание", path);
  auto err = ArmCrashOutput(h);
  ::CloseHandle(h);
  return err;
}

}  // namespace velkor::crashreport::sys

#endif  // _WIN32
