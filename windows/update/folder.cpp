/*
 * Wraps the Win32 file calls for the update folder: paths are turned into UTF-16 first, and
 * failures come back as error values. A File owns its handle from Open until Close or destruction;
 * reads and appends both work from the handle's current position, so Open and Truncate leave it at
 * the end for the writes that follow. The folder functions build on each other: MakeFolders climbs
 * to the parents before creating, RemoveAll empties a folder through ListNames before removing it,
 * and ReadSmall reads through a File.
 */
#include "windows/update/folder.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/fileinfo.h"
#include "platform/winapi/find.h"
#include "platform/winapi/kernel.h"

namespace velkor::update {

using namespace winapi;

namespace {

base::Result<std::u16string> wide(std::string_view path) { return base::ToUTF16Path(path); }

// The folder holding path; "" at a volume's top.
std::string parentOf(std::string_view path) {
  auto i = path.find_last_of('\\');
  if (i == std::string_view::npos || i == 0) return "";
  std::string p(path.substr(0, i));
  // "C:\Users" is cut to "C:", which means the drive's current folder, not its root. The climb
  // ends here, since a root cannot be created.
  if (p.size() == 2 && p[1] == ':') return "";
  // "\\server\share\x" is cut to "\\server\share", with one backslash after the leading pair: a
  // share is a top too. "\\server\share\a\b" gives "\\server\share\a", with two, and is returned.
  if (p.starts_with("\\\\") && std::count(p.begin() + 2, p.end(), '\\') < 2) return "";
  return p;
}

}  // namespace

base::Result<File> File::Open(std::string_view path, Mode mode) {
  auto w = wide(path);
  if (!w) return base::Fail(w.error());
  uint32_t access = mode == ForReading ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  // Reading needs an existing file; resuming keeps the bytes already there or starts an empty
  // file; replacing empties what is there.
  uint32_t disposition = mode == ForReading ? OPEN_EXISTING : mode == ForResuming ? OPEN_ALWAYS : CREATE_ALWAYS;
  // Without FILE_SHARE_WRITE no second writer can open the file while this handle lives, and this
  // open fails if a writer already has it. FILE_SHARE_DELETE still allows a rename or removal.
  HANDLE h = CreateFileW(w->c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(LastError());
  // The File takes the handle before the seek, so a failed seek closes it on return.
  File f(h);
  if (mode != ForReading) {
    // Origin 2 is the file's end: a resumed file of 1000 bytes gets its next byte at offset 1000.
    if (!SetFilePointerEx(h, 0, nullptr, 2)) return base::Fail(LastError());
  }
  return f;
}

File::~File() { Close(); }

base::Error File::Close() {
  if (!h_) return {};
  HANDLE h = h_;
  // Cleared before the close, so a second Close or the destructor never closes the same handle
  // value again, even after a failure.
  h_ = nullptr;
  if (!CloseHandle(h)) return LastError();
  return {};
}

base::Result<int64_t> File::Size() {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h_, &info)) return base::Fail(LastError());
  // The high half is widened before the shift, as shifting 32 bits by 32 is undefined. High 1 and
  // low 5 give 4294967301.
  return static_cast<int64_t>((uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
}

base::Result<size_t> File::Read(std::span<char> buf) {
  uint32_t n = 0;
  // ReadFile counts in 32 bits, so one call asks for at most 1 GiB and may return less than buf
  // holds; callers loop until 0.
  uint32_t want = static_cast<uint32_t>(std::min<size_t>(buf.size(), 1u << 30));
  if (!ReadFile(h_, buf.data(), want, &n, nullptr)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return size_t{0};
    return base::Fail(LastError());
  }
  return size_t{n};
}

base::Error File::Append(std::string_view bytes) {
  while (!bytes.empty()) {
    uint32_t n = 0;
    uint32_t want = static_cast<uint32_t>(std::min<size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(h_, bytes.data(), want, &n, nullptr)) return LastError();
    // A write that succeeds with no bytes would repeat this loop forever, so it ends as a full
    // disk. Pieces written earlier stay in the file.
    if (n == 0) return ErrnoError(ERROR_DISK_FULL);
    bytes.remove_prefix(n);
  }
  return {};
}

base::Error File::Truncate(int64_t size) {
  // SetEndOfFile cuts at the current position, so the seek from the start (origin 0) must come
  // first.
  if (!SetFilePointerEx(h_, size, nullptr, 0) || !SetEndOfFile(h_)) return LastError();
  return {};
}

base::Error File::Flush() {
  if (!FlushFileBuffers(h_)) return LastError();
  return {};
}

std::string InFolder(std::string_view folder, std::string_view name) {
  std::string p(folder);
  while (p.size() > 3 && p.ends_with('\\')) p.pop_back();
  if (!p.ends_with('\\')) p += '\\';
  p += name;
  return p;
}

bool Exists(std::string_view path) {
  auto w = wide(path);
  return w && GetFileAttributesW(w->c_str()) != INVALID_FILE_ATTRIBUTES;
}

base::Error MakeFolders(std::string_view folder) {
  auto w = wide(folder);
  if (!w) return w.error();
  uint32_t a = GetFileAttributesW(w->c_str());
  if (a != INVALID_FILE_ATTRIBUTES) return (a & FILE_ATTRIBUTE_DIRECTORY) ? base::Error{} : ErrnoError(ERROR_DIRECTORY);
  std::string parent = parentOf(folder);
  if (!parent.empty()) {
    if (auto err = MakeFolders(parent)) return err;
  }
  // CreateDirectoryW makes just the last folder of a path, hence the parents first. A folder that
  // appeared since the attribute check counts as made.
  if (!CreateDirectoryW(w->c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return LastError();
  return {};
}

base::Result<std::vector<std::string>> ListNames(std::string_view folder) {
  auto w = wide(folder);
  if (!w) return base::Fail(w.error());
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder.
  HANDLE h = CreateFileW(w->c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(LastError());
  std::vector<std::string> names;
  alignas(8) std::array<uint8_t, 16384> buf;
  base::Error err;
  for (;;) {
    // Each call fills the buffer with the next records of the listing, until the end is reported
    // as a failure with its own code.
    if (!GetFileInformationByHandleEx(h, FileFullDirectoryInfo, buf.data(), buf.size())) {
      if (GetLastError() != kEndOfListing) err = LastError();
      break;
    }
    size_t at = 0;
    for (;;) {
      FILE_FULL_DIR_INFO rec;
      std::memcpy(&rec, buf.data() + at, offsetof(FILE_FULL_DIR_INFO, FileName));
      // FileNameLength counts bytes and the name has no terminator: 10 bytes are 5 UTF-16 units.
      std::u16string name(rec.FileNameLength / 2, u'\0');
      std::memcpy(name.data(), buf.data() + at + offsetof(FILE_FULL_DIR_INFO, FileName), name.size() * 2);
      if (name != u"." && name != u"..") names.push_back(base::FromUTF16(name));
      if (rec.NextEntryOffset == 0) break;
      at += rec.NextEntryOffset;
    }
  }
  CloseHandle(h);
  if (err) return base::Fail(err);
  return names;
}

base::Error RemoveFile(std::string_view path) {
  auto w = wide(path);
  if (!w) return w.error();
  if (!DeleteFileW(w->c_str())) return LastError();
  return {};
}

base::Error RemoveAll(std::string_view path) {
  auto w = wide(path);
  if (!w) return w.error();
  uint32_t a = GetFileAttributesW(w->c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    uint32_t code = GetLastError();
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? base::Error{} : ErrnoError(code);
  }
  // A link (any reparse point: no placeholder lives here) goes itself, never what it leads to.
  if (a & FILE_ATTRIBUTE_REPARSE_POINT) {
    if (!RemoveLink(w->c_str(), a) && GetLastError() != ERROR_FILE_NOT_FOUND) return LastError();
    return {};
  }
  // Windows refuses to delete a read-only file. The result is not looked at, because the deletion
  // below reports what still stands in the way.
  if (a & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(w->c_str(), a & ~FILE_ATTRIBUTE_READONLY);
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
    if (!DeleteFileW(w->c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) return LastError();
    return {};
  }
  auto names = ListNames(path);
  if (!names) return names.error();
  base::Error first;
  for (auto& n : *names) {
    auto err = RemoveAll(InFolder(path, n));
    // One stuck item does not stop the rest. The first error is kept, as the folder's own removal
    // would then just say that it is not empty.
    if (err && !first) first = err;
  }
  if (!RemoveDirectoryW(w->c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND && !first) first = LastError();
  return first;
}

base::Error MoveOver(std::string_view from, std::string_view to) {
  auto wf = wide(from);
  if (!wf) return wf.error();
  auto wt = wide(to);
  if (!wt) return wt.error();
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of becoming a copy.
  if (!MoveFileExW(wf->c_str(), wt->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return LastError();
  return {};
}

base::Result<std::string> ReadSmall(std::string_view path, int64_t max) {
  auto f = File::Open(path, File::ForReading);
  if (!f) return base::Fail(f.error());
  auto size = f->Size();
  if (!size) return base::Fail(size.error());
  // Checked before the buffer is allocated, so an oversized file costs no memory.
  if (*size > max) return base::Fail(base::Error::New("файл слишком велик"));
  std::string out(static_cast<size_t>(*size), '\0');
  size_t at = 0;
  while (at < out.size()) {
    auto n = f->Read(std::span<char>(out.data() + at, out.size() - at));
    if (!n) return base::Fail(n.error());
    // The file may have become shorter since Size; the result is then cut to what was read.
    if (*n == 0) break;
    at += *n;
  }
  out.resize(at);
  return out;
}

}  // namespace velkor::update
