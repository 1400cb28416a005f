/*
 * Wraps Win32 file calls for the installer: paths come in as UTF-8, are converted to UTF-16 first,
 * and a path that cannot be converted fails before the disk is touched. Failures return as errors
 * built from the system's last error code, except in the pattern deletion, which ignores them.
 * Both the pattern deletion and the recursive one walk folders through the same listing helper,
 * which marks links so that neither follows them. No state is kept between calls.
 */
#include "windows/install/files.h"

#include <cstdlib>

#include "base/utf16.h"
#include "platform/winapi/environment.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/find.h"
#include "platform/winapi/kernel.h"
#include "platform/winapi/process.h"

namespace velkor::install::files {

using namespace winapi;

namespace {

base::Result<std::u16string> wide(const std::string& path) { return base::ToUTF16Path(path); }

struct listed {
  std::string name;
  uint32_t attributes;
  bool link;
  bool folder() const { return attributes & FILE_ATTRIBUTE_DIRECTORY; }
};

// The entries of a folder matching pattern.
std::vector<listed> list(const std::string& folder, const std::string& pattern) {
  std::vector<listed> out;
  auto w = wide(folder + "\\" + pattern);
  if (!w) return out;
  WIN32_FIND_DATAW fd{};
  HANDLE h = FindFirstFileW(w->c_str(), &fd);
  // A missing folder, no match and a refused look all give an empty list. RemoveTree still reports
  // a missing folder, because its final RemoveDirectoryW fails.
  if (h == INVALID_HANDLE_VALUE) return out;
  do {
    std::string name = base::FromUTF16Z(fd.cFileName, 260);
    if (name != "." && name != "..") out.push_back({name, fd.dwFileAttributes, IsLink(fd)});
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return out;
}

}  // namespace

std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('\\');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

base::Result<bool> Exists(const std::string& path) {
  auto w = wide(path);
  if (!w) return base::Fail(w.error());
  if (GetFileAttributesW(w->c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  uint32_t code = GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return false;
  return base::Fail(ErrnoError(code));
}

base::Result<int64_t> Size(const std::string& path) {
  auto w = wide(path);
  if (!w) return base::Fail(w.error());
  // Asking only for attributes and sharing everything lets the size be read while other processes
  // hold the file open, as with a running program.
  HANDLE h = CreateFileW(w->c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(LastError());
  BY_HANDLE_FILE_INFORMATION info{};
  bool ok = GetFileInformationByHandle(h, &info);
  // The error is taken before CloseHandle, which may overwrite the last error code.
  auto err = ok ? base::Error() : LastError();
  CloseHandle(h);
  if (!ok) return base::Fail(err);
  return static_cast<int64_t>((uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
}

base::Error Remove(const std::string& path) {
  auto w = wide(path);
  if (!w) return w.error();
  if (!DeleteFileW(w->c_str())) return LastError();
  return {};
}

void RemoveMatching(const std::string& folder, const std::string& pattern) {
  for (auto& e : list(folder, pattern)) {
    if (!e.folder() && !e.link) Remove(folder + "\\" + e.name);
  }
}

base::Error RemoveTree(const std::string& path) {
  base::Error first;
  for (auto& e : list(path, "*")) {
    std::string child = path + "\\" + e.name;
    base::Error err;
    if (e.link) {
      // A link goes itself; what it leads to is not the program's.
      auto w = wide(child);
      if (!w) err = w.error();
      else if (!RemoveLink(w->c_str(), e.attributes)) err = LastError();
    } else {
      err = e.folder() ? RemoveTree(child) : Remove(child);
    }
    if (err && !first) first = err;
  }
  auto w = wide(path);
  if (!w) return w.error();
  // A child that could not be deleted leaves the folder non-empty, so this call fails too. The
  // child's error is kept, since it names the cause.
  if (!RemoveDirectoryW(w->c_str()) && !first) first = LastError();
  return first;
}

base::Error WriteNew(const std::string& path, std::string_view bytes) {
  auto w = wide(path);
  if (!w) return w.error();
  HANDLE h = CreateFileW(w->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError();
  base::Error err;
  size_t at = 0;
  while (at < bytes.size() && !err) {
    uint32_t n = 0;
    // At most 1 MiB goes out per call, which also keeps the length within 32 bits: 2.5 MiB takes
    // writes of 1, 1 and 0.5 MiB.
    uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(bytes.size() - at, 1 << 20));
    if (!WriteFile(h, bytes.data() + at, chunk, &n, nullptr)) err = LastError();
    at += n;
  }
  if (!err && !FlushFileBuffers(h)) err = LastError();
  if (!CloseHandle(h) && !err) err = LastError();
  // Deleting must wait until the handle is closed, because it was opened without sharing.
  // CREATE_NEW guarantees that the file is this call's own.
  if (err) DeleteFileW(w->c_str());
  return err;
}

}  // namespace velkor::install::files

namespace velkor::install::files {
bool Absolute(std::string_view p) {
  // "C:Velkor.exe" is refused, as it depends on the drive's current folder; so is "C:/Velkor.exe",
  // because only backslashes count here.
  return (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && p[2] == '\\') ||
         p.starts_with("\\\\");
}

base::Result<std::string> SystemFolder() {
  char16_t buf[512];
  uint32_t n = winapi::GetSystemDirectoryW(buf, 512);
  if (n == 0 || n >= 512) return base::Fail(winapi::LastError());
  return base::FromUTF16(std::u16string_view(buf, n));
}

std::string DataFolder() {
  return winapi::Env("LOCALAPPDATA") + "\\Velkor";
}
}  // namespace velkor::install::files
