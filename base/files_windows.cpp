#include <windows.h>

#include "base/files.h"
#include "base/syserror_windows.h"
#include "base/utf16.h"

namespace velkor::base {

namespace {

std::wstring wide(const std::string& path) {
  std::u16string w = ToUTF16(path);
  return std::wstring(w.begin(), w.end());
}

}  // namespace

Error MakeDir(const std::string& path) {
  // The folder inherits the user's profile's access, which is the user's alone.
  if (CreateDirectoryW(wide(path).c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return {};
  DWORD e = GetLastError();
  return Error::New(SystemMessage(e));
}

bool IsDir(const std::string& path) {
  DWORD a = GetFileAttributesW(wide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

std::optional<int64_t> RegularSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA d{};
  if (!GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &d)) return std::nullopt;
  // A reparse point (a link, a junction) is not followed: it is not a regular file.
  if (d.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) {
    return std::nullopt;
  }
  return static_cast<int64_t>((uint64_t{d.nFileSizeHigh} << 32) | d.nFileSizeLow);
}

Error RemoveFile(const std::string& path) {
  if (DeleteFileW(wide(path).c_str())) return {};
  DWORD e = GetLastError();
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return {};
  return Error::New(SystemMessage(e));
}

Error MoveReplacing(const std::string& from, const std::string& to) {
  if (MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  DWORD e = GetLastError();
  return Error::New(SystemMessage(e));
}

}  // namespace velkor::base
