// The sender's look at local files: the same opens and reads as the detector's
// disk probe (Windows calls, the substitute on Linux), so both record the same
// stamps, and a reader of an open handle for the uploads.
#include <fmt/format.h>

#include <algorithm>

#include "base/utf16.h"
#include "core/arkel/sha256.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/find.h"
#include "platform/winapi/kernel.h"
#include "windows/cf/files.h"
#include "windows/cf/placeholders.h"
#include "windows/send/internal.h"

namespace velkor::send {

using namespace winapi;

// An empty file still makes one part: with parts of 4, size 0 gives 1, size 8 gives (8 + 3) / 4 =
// 2 and size 9 gives 3. The part size must be above zero.
int64_t PartCount(int64_t size, int64_t part) { return size <= 0 ? 1 : (size + part - 1) / part; }

// Joins rel to root only after each step between slashes of either kind has passed; an empty rel
// means root itself. "a\b" passes, while "a\..\b", "C:\x", a doubled slash and a leading one fail.
// The check is on the text alone and opens nothing.
base::Result<std::string> FullPath(std::string_view root, std::string_view rel) {
  if (rel.empty()) return std::string(root);
  size_t at = 0;
  // The bound is inclusive so that a trailing slash is noticed: for "a\" the second round starts
  // at 2, the size of rel, finds an empty step and fails. For "a" the next start is 2, past the
  // size of 1, and the loop ends.
  while (at <= rel.size()) {
    size_t end = rel.find_first_of("\\/", at);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view step = rel.substr(at, end - at);
    // A colon inside a step could name a drive or an alternate stream of a file instead of a child
    // of root.
    if (step.empty() || step == "." || step == ".." || step.find(':') != std::string_view::npos) {
      return base::Fail(base::Errorf("путь «{}» выходит из папки синхронизации", rel));
    }
    at = end + 1;
  }
  return fmt::format("{}\\{}", root, rel);
}

// A path that cannot name a file counts as absent too, so callers treat a malformed name like a
// missing one.
bool notFound(const base::Error& err) {
  uint32_t code = ErrnoOf(err);
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME;
}

base::Result<DiskState> stampHandle(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return base::Fail(LastError());
  DiskState d;
  d.exists = true;
  d.folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  d.writeTime = FiletimeValue(info.ftLastWriteTime);
  if (!d.folder) {
    d.size = static_cast<int64_t>((uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
    // A USN that cannot be read becomes 0 and does not fail the stamp. Folders skip this block, so
    // their size and USN keep the defaults.
    auto usn = cf::ReadUSN(h);
    d.usn = usn ? *usn : 0;
  }
  return d;
}

// Adds the placeholder fields to the stamp. A failed query for them is taken as an ordinary file
// or folder, not as an error.
base::Result<DiskState> statHandle(HANDLE h) {
  auto d = stampHandle(h);
  if (!d) return d;
  if (auto st = cf::GetStandardInfo(h)) {
    d->placeholder = true;
    d->id = st->Identity;
    d->inSync = st->InSyncState == 1;
    d->onDisk = st->OnDiskDataSize;
  }
  return d;
}

// A path gone is a state of nothing there, not a failure.
template <class Read>
base::Result<DiskState> readAt(const std::string& path, Read read) {
  auto h = cf::OpenForInfo(cf::LongPath(path));
  if (!h) {
    // Only absence becomes an empty state; a sharing violation or a refusal stays an error, so
    // callers can tell "gone" from "could not look".
    if (notFound(h.error())) return DiskState{};
    return base::Fail(h.error());
  }
  return read(h->Get());
}

base::Result<DiskState> Stat(const std::string& path) { return readAt(path, statHandle); }

base::Result<DiskState> StampAt(const std::string& path) { return readAt(path, stampHandle); }

base::Result<std::unique_ptr<DiskFile>> DiskFile::Open(const std::string& path) {
  auto wide = base::ToUTF16(cf::LongPath(path));
  // Sharing reads, writes and deletes lets other programs go on using the file during an upload,
  // so its content may change between reads. Backup semantics allow a folder to be opened, and the
  // reparse flag opens the item itself without following it.
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return base::Fail(LastError());
  return std::unique_ptr<DiskFile>(new DiskFile(cf::Handle(h)));
}

// Fills buf as far as the file reaches; a count below buf.size() means the end of the file, not a
// failure. The seek and the reads share the handle's position, so calls on one object must not
// overlap.
base::Result<size_t> DiskFile::ReadAt(std::span<char> buf, int64_t offset) {
  if (!SetFilePointerEx(h_.Get(), offset, nullptr, 0)) return base::Fail(LastError());
  size_t got = 0;
  while (got < buf.size()) {
    // ReadFile takes a 32-bit count, so a larger buffer is filled in steps of at most 1 GiB.
    uint32_t want = static_cast<uint32_t>(std::min<size_t>(buf.size() - got, 1u << 30));
    uint32_t n = 0;
    if (!winapi::ReadFile(h_.Get(), buf.data() + got, want, &n, nullptr)) return base::Fail(LastError());
    if (n == 0) break;
    got += n;
  }
  return got;
}

// The size alone: the stamp and placeholder state statHandle also reads are
// asked for once per part, beside a send, and no caller of Size needs them.
base::Result<int64_t> DiskFile::Size() {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h_.Get(), &info)) return base::Fail(LastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return int64_t{0};
  return static_cast<int64_t>((uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
}

base::Result<DiskState> DiskFile::Stat() { return statHandle(h_.Get()); }
base::Result<DiskState> DiskFile::Stamp() { return stampHandle(h_.Get()); }

// The handle was opened for reading alone, so the changing operations answer with an error and
// leave the file as it was.
base::Error DiskFile::Truncate(int64_t) { return base::Error::New("файл открыт только для чтения"); }
base::Error DiskFile::Seek(int64_t) { return base::Error::New("файл открыт только для чтения"); }
base::Error DiskFile::Write(std::string_view) { return base::Error::New("файл открыт только для чтения"); }

// Feeds one part into the caller's h without finishing it. With size 10 and partSize 4, part 2
// covers bytes 8 to 10; an empty file's part 0 adds nothing. After an error h may already hold
// some of the part and must not be used further.
base::Error hashPart(arkel::Sha256& h, api::File& f, int64_t part, int64_t size, int64_t partSize) {
  int64_t from = part * partSize;
  int64_t to = std::min(size, from + partSize);
  // No larger than what is read, and left uncleared: the reads fill what is hashed.
  const size_t cap = static_cast<size_t>(std::clamp<int64_t>(to - from, 0, std::min<int64_t>(1 << 20, partSize)));
  std::unique_ptr<char[]> buf(new char[std::max<size_t>(cap, 1)]);
  for (int64_t at = from; at < to;) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(cap), to - at));
    auto n = api::ReadFull(f, std::span<char>(buf.get(), want), at);
    if (!n) return n.error();
    // A file cut short since size was taken must fail here: the tail of buf was never filled by
    // this read, and hashing it would give a digest of no real content.
    if (*n < want) return base::Error::New("файл короче, чем был");
    h.Update(std::string_view(buf.get(), want));
    at += static_cast<int64_t>(want);
  }
  return {};
}

// Reads until a read returns nothing instead of trusting a size taken beforehand, so a file that
// grows meanwhile is hashed as far as it was read.
base::Result<std::string> HashFile(const std::string& path) {
  auto f = DiskFile::Open(path);
  if (!f) return base::Fail(f.error());
  arkel::Sha256 h;
  std::string buf(1 << 20, '\0');
  for (int64_t at = 0;;) {
    auto n = (*f)->ReadAt(std::span<char>(buf.data(), buf.size()), at);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    h.Update(std::string_view(buf.data(), *n));
    at += static_cast<int64_t>(*n);
  }
  return h.Hex();
}

}  // namespace velkor::send

namespace velkor::send {

base::Error CopyNew(const std::string& source, const std::string& target) {
  auto in = DiskFile::Open(source);
  if (!in) return in.error();
  auto wide = base::ToUTF16(cf::LongPath(target));
  // CREATE_NEW fails when the target exists, so nothing is overwritten; sharing nothing keeps
  // others out of the half-written copy.
  HANDLE out = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  // Returning here skips the delete below, which would otherwise remove a file that was there
  // before this call.
  if (out == INVALID_HANDLE_VALUE || out == nullptr) return LastError();
  base::Error err;
  std::string buf(1 << 20, '\0');
  for (int64_t at = 0; !err;) {
    auto n = (*in)->ReadAt(std::span<char>(buf.data(), buf.size()), at);
    if (!n) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    uint32_t written = 0;
    if (!WriteFile(out, buf.data(), static_cast<uint32_t>(*n), &written, nullptr) || written != *n) {
      err = LastError();
      break;
    }
    at += static_cast<int64_t>(*n);
  }
  if (!err && !FlushFileBuffers(out)) err = LastError();
  // The close comes first in the condition so that it runs after a failure too, while an earlier
  // error is kept over its own.
  if (!CloseHandle(out) && !err) err = LastError();
  // An unfinished copy is removed. This has to follow the close, because the handle shares no
  // delete access.
  if (err) DeleteFileW(wide.c_str());
  return err;
}

}  // namespace velkor::send


namespace velkor::send {

base::Result<std::vector<std::string>> readNames(const std::string& folder) {
  std::vector<std::string> out;
  auto pattern = base::ToUTF16(cf::LongPath(folder + "\\*"));
  winapi::WIN32_FIND_DATAW fd{};
  HANDLE f = winapi::FindFirstFileW(pattern.c_str(), &fd);
  if (f == INVALID_HANDLE_VALUE || f == nullptr) {
    base::Error err = LastError();
    // A folder that is gone has no names; other failures are reported.
    if (notFound(err)) return out;
    return base::Fail(err);
  }
  do {
    std::string n = base::FromUTF16Z(fd.cFileName, 260);
    if (n != "." && n != "..") out.push_back(std::move(n));
  } while (winapi::FindNextFileW(f, &fd));
  winapi::FindClose(f);
  return out;
}

// Turns a failure into an empty list, so a caller that must tell an unreadable folder from an
// empty one needs readNames.
std::vector<std::string> listNames(const std::string& folder) {
  auto names = readNames(folder);
  return names ? std::move(*names) : std::vector<std::string>{};
}

}  // namespace velkor::send
