/*
 * Implements File over a Win32 handle that the object owns and closes. Each transfer passes its
 * offset in an OVERLAPPED made by place, while the handle is opened for synchronous use, so the
 * calls return when the work is done. Seek only records pos_, Write moves it, and ReadAt leaves it
 * alone.
 */
#include <windows.h>

#include "base/syserror_windows.h"
#include "base/text.h"
#include "base/utf16.h"
#include "core/api/localfile.h"

namespace velkor::api {

namespace {

class HandleFile : public File {
 public:
  HandleFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~HandleFile() override { CloseHandle(h_); }
  HandleFile(const HandleFile&) = delete;
  HandleFile& operator=(const HandleFile&) = delete;

  base::Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override {
    size_t got = 0;
    while (got < buf.size()) {
      OVERLAPPED at = place(offset + static_cast<int64_t>(got));
      // The count is a 32-bit DWORD, so a round is capped at 1 GiB; a 5 GiB buffer takes at least
      // five rounds.
      DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size() - got, 1u << 30)), n = 0;
      if (!ReadFile(h_, buf.data() + got, want, &n, &at)) {
        DWORD e = GetLastError();
        // With an explicit offset, a read that starts at or past the end fails with this code
        // instead of returning zero bytes; it is the end of the file, not an error.
        if (e == ERROR_HANDLE_EOF) break;
        return base::Fail(fail("чтение файла", e));
      }
      if (n == 0) break;
      got += n;
    }
    return got;
  }

  base::Result<int64_t> Size() override {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h_, &size)) return base::Fail(fail("размер файла", GetLastError()));
    return static_cast<int64_t>(size.QuadPart);
  }

  base::Error Truncate(int64_t size) override {
    FILE_END_OF_FILE_INFO eof{};
    // Sets the size directly; SetEndOfFile would cut at the handle's position, which this class
    // does not maintain.
    eof.EndOfFile.QuadPart = size;
    if (!SetFileInformationByHandle(h_, FileEndOfFileInfo, &eof, sizeof eof)) {
      return fail("усечение файла", GetLastError());
    }
    return {};
  }

  base::Error Seek(int64_t offset) override {
    if (offset < 0) return fail("позиция в файле", ERROR_NEGATIVE_SEEK);
    pos_ = offset;
    return {};
  }

  base::Error Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      OVERLAPPED at = place(pos_);
      DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30)), n = 0;
      // On failure pos_ stands after the chunks already written, not at the start of bytes.
      if (!WriteFile(h_, bytes.data(), want, &n, &at)) return fail("запись файла", GetLastError());
      pos_ += n;
      bytes.remove_prefix(n);
    }
    return {};
  }

 private:
  // Reads and writes name their offset, as pread and pwrite do: the handle's own
  // position is never used.
  static OVERLAPPED place(int64_t offset) {
    OVERLAPPED o{};
    // The cast keeps the low 32 bits and the next line takes the high ones: offset 5368709120 (5
    // GiB) becomes Offset 1073741824 and OffsetHigh 1.
    o.Offset = static_cast<DWORD>(offset);
    o.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    return o;
  }
  base::Error fail(std::string_view what, DWORD err) const {
    return base::Errorf("{} {}: {}", what, base::Quote(path_), base::SystemMessage(err));
  }
  HANDLE h_;
  std::string path_;
  int64_t pos_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<File>> OpenFile(const std::string& path, bool write) {
  // The wide form of CreateFileW is used because the path is UTF-8, which the narrow one would
  // read in the process's code page.
  auto wide = base::ToUTF16Path(path);
  if (!wide) return base::Fail(wide.error());
  // Not inherited by child processes (no security attributes), and shared as a
  // program expects of a file another one holds open.
  HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(wide->c_str()),
                         write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         write ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // CreateFileW reports failure with INVALID_HANDLE_VALUE, not null. The error code is taken
  // first, before building the message can change it. OPEN_ALWAYS keeps an existing file's
  // content.
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    return base::Fail(base::Errorf("файл {} не открыт: {}", base::Quote(path), base::SystemMessage(e)));
  }
  return std::unique_ptr<File>(new HandleFile(h, path));
}

}  // namespace velkor::api
