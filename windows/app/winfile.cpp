#include "windows/app/winfile.h"

#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/errors.h"
#include "platform/winapi/kernel.h"

namespace velkor::app {

using namespace winapi;

namespace {

bool notFound(uint32_t code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

}  // namespace

base::Result<std::optional<std::string>> readWhole(const std::string& path) {
  auto w = base::ToUTF16Path(path);
  if (!w) return base::Fail(w.error());
  HANDLE h = CreateFileW(w->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (notFound(GetLastError())) return std::optional<std::string>();
    return base::Fail(LastError());
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    uint32_t got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      auto err = LastError();
      CloseHandle(h);
      return base::Fail(err);
    }
    if (got == 0) break;
    bytes.append(buf, got);
  }
  CloseHandle(h);
  return std::optional<std::string>(std::move(bytes));
}

base::Error writeFileAtomic(const std::string& path, std::string_view bytes) {
  auto tmp = base::ToUTF16Path(path + ".tmp");
  if (!tmp) return tmp.error();
  auto dst = base::ToUTF16Path(path);
  if (!dst) return dst.error();
  HANDLE h = CreateFileW(tmp->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError();
  size_t done = 0;
  while (done < bytes.size()) {
    uint32_t put = 0;
    uint32_t want = static_cast<uint32_t>(std::min<size_t>(bytes.size() - done, 1 << 20));
    if (!WriteFile(h, bytes.data() + done, want, &put, nullptr) || put == 0) {
      auto err = LastError();
      CloseHandle(h);
      return err;
    }
    done += put;
  }
  if (!FlushFileBuffers(h)) {
    auto err = LastError();
    CloseHandle(h);
    return err;
  }
  if (!CloseHandle(h)) return LastError();
  if (!MoveFileExW(tmp->c_str(), dst->c_str(), MOVEFILE_REPLACE_EXISTING)) return LastError();
  return {};
}

base::Error removeFile(const std::string& path) {
  auto w = base::ToUTF16Path(path);
  if (!w) return w.error();
  if (!DeleteFileW(w->c_str()) && !notFound(GetLastError())) return LastError();
  return {};
}

}  // namespace velkor::app
