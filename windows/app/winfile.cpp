/*
 * Reads, replaces and removes whole files, turning "not found" into an ordinary outcome for reads.
 * A replacement is written in full to a neighbouring ".tmp" file before it takes the target's
 * name, so a failed write leaves the old content in place.
 */
#include "windows/app/winfile.h"

#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/errors.h"
#include "platform/winapi/kernel.h"
#include "windows/ui/files.h"

namespace velkor::app {

using namespace winapi;

namespace {

bool notFound(uint32_t code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

}  // namespace

base::Result<std::optional<std::string>> readWhole(const std::string& path) {
  auto bytes = ui::readFile(path);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (uint32_t code = ErrnoOf(bytes.error()); notFound(code)) return std::optional<std::string>();
  return base::Fail(bytes.error());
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
    // At most 1 MiB goes into one call, which also keeps the count within 32 bits.
    uint32_t want = static_cast<uint32_t>(std::min<size_t>(bytes.size() - done, 1 << 20));
    if (!WriteFile(h, bytes.data() + done, want, &put, nullptr) || put == 0) {
      // The error is read before CloseHandle, which may overwrite it.
      auto err = LastError();
      CloseHandle(h);
      return err;
    }
    done += put;
  }
  // Flushed before the move, so that the name does not pass to content still in the cache.
  if (!FlushFileBuffers(h)) {
    auto err = LastError();
    CloseHandle(h);
    return err;
  }
  if (!CloseHandle(h)) return LastError();
  if (!MoveFileExW(tmp->c_str(), dst->c_str(), MOVEFILE_REPLACE_EXISTING)) return LastError();
  return {};
}

base::Error removeFile(const std::string& path) { return ui::removeFile(path); }

}  // namespace velkor::app
