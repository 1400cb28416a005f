/*
 * Small file helpers over the Win32 calls, written for paths given as UTF-8 text. Each operation
 * that touches the disk first turns its path into UTF-16 with wide and gives back the conversion
 * error before any system call is made. Win32 failures come back as error values, and there is no
 * shared state. makeFolders builds on parentOf to climb to the first folder that exists.
 */
#include "windows/ui/files.h"

#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/kernel.h"

namespace velkor::ui {

using namespace winapi;

namespace {
base::Result<std::u16string> wide(const std::string& path) { return base::ToUTF16Path(path); }
}  // namespace

base::Result<std::string> readFile(const std::string& path) {
  auto w = wide(path);
  if (!w) return base::Fail(w.error());
  // Sharing read, write and delete lets the file be read while another handle has it open for
  // writing or is about to rename or delete it.
  HANDLE h = CreateFileW(w->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(LastError());
  std::string out;
  char buf[65536];
  for (;;) {
    uint32_t n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      // The code is fetched before CloseHandle, which may overwrite the thread's last error.
      auto err = LastError();
      CloseHandle(h);
      return base::Fail(err);
    }
    // A successful read of zero bytes marks the end of the file.
    if (n == 0) break;
    out.append(buf, n);
  }
  CloseHandle(h);
  return out;
}

base::Error writeFile(const std::string& path, std::string_view bytes) {
  auto w = wide(path);
  if (!w) return w.error();
  HANDLE h = CreateFileW(w->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError();
  base::Error err;
  while (!bytes.empty()) {
    uint32_t n = 0;
    // One call asks for at most 1 MiB, which also keeps the size within 32 bits. A short write is
    // fine: the loop goes on from what is left.
    uint32_t want = static_cast<uint32_t>(std::min<size_t>(bytes.size(), 1 << 20));
    if (!WriteFile(h, bytes.data(), want, &n, nullptr) || n == 0) {
      err = LastError();
      break;
    }
    bytes.remove_prefix(n);
  }
  // A failed close counts as a failed write, but it does not replace an earlier error.
  if (!CloseHandle(h) && !err) err = LastError();
  return err;
}

std::string parentOf(const std::string& path) {
  size_t cut = path.find_last_of('\\');
  return cut == std::string::npos ? "" : path.substr(0, cut);
}

base::Error makeFolders(const std::string& path) {
  auto w = wide(path);
  if (!w) return w.error();
  uint32_t a = GetFileAttributesW(w->c_str());
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return {};
  std::string parent = parentOf(path);
  // Stops the climb at a drive: for "C:\a" the parent is "C:", which is not to be created.
  if (!parent.empty() && parent.back() != ':' && parent != path) {
    if (auto err = makeFolders(parent)) return err;
  }
  // Another process may create the folder between the check above and this call, so an existing
  // name is accepted.
  if (!CreateDirectoryW(w->c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return LastError();
  return {};
}

base::Error removeFile(const std::string& path) {
  auto w = wide(path);
  if (!w) return w.error();
  if (!DeleteFileW(w->c_str())) {
    uint32_t code = GetLastError();
    // A missing parent folder also means that the file is gone.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
    return ErrnoError(code);
  }
  return {};
}

}  // namespace velkor::ui
