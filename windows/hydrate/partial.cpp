/*
 * Writes are gathered in memory and handed to Windows in file order, while everything that looks
 * at or changes the file flushes first, so it sees what was written. A handle has a single
 * position, shared by reads and writes, so each transfer seeks before it starts. The version text
 * goes through the same writer into a side file. Removal counts an absent path as done and keeps
 * the first delete error while it goes on with the rest.
 */
#include "windows/hydrate/partial.h"

#include <algorithm>

#include "base/text.h"
#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/find.h"
#include "platform/winapi/kernel.h"

namespace velkor::hydrate {

using namespace winapi;

namespace {

// With these flags the read-only handle can be opened while the writer is still open.
constexpr uint32_t kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Also the most that one ReadFile or WriteFile call is asked for, as their counts are 32-bit.
constexpr uint32_t kChunk = 1 << 20;

base::Error seek(HANDLE h, int64_t offset) {
  if (!SetFilePointerEx(h, offset, nullptr, 0)) return LastError();
  return {};
}

bool missing(uint32_t code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

}  // namespace

base::Result<size_t> HandleFile::ReadAt(std::span<char> buf, int64_t offset) {
  if (base::Error err = Flush()) return base::Fail(err);
  return ReadFullAt(h_, buf, offset);
}

base::Result<int64_t> HandleFile::Size() {
  if (base::Error err = Flush()) return base::Fail(err);
  return SizeOf(h_);
}

base::Error HandleFile::Truncate(int64_t size) {
  if (base::Error err = Flush()) return err;
  if (base::Error err = seek(h_, size)) return err;
  if (!SetEndOfFile(h_)) return LastError();
  // Cutting lowers the count; growing leaves it, since the added bytes were never written through
  // here.
  if (flushed_.load() > size) flushed_ = size;
  return {};
}

base::Error HandleFile::Seek(int64_t offset) {
  if (base::Error err = Flush()) return err;
  // The buffer is empty after Flush, so the next Write takes its bufAt_ from this position.
  pos_ = offset;
  return {};
}

base::Error HandleFile::Write(std::string_view bytes) {
  if (buf_.empty()) bufAt_ = pos_;
  buf_.append(bytes);
  // With bufAt_ at 1048570, ten bytes move pos_ to 1048580: the quotients are 0 and 1, so all ten
  // go out, four of them past the boundary.
  pos_ += static_cast<int64_t>(bytes.size());
  // Handed over at each 1 MiB boundary of the file, where the platform's pieces end.
  return pos_ / kChunk != bufAt_ / kChunk ? Flush() : base::Error{};
}

base::Error HandleFile::Flush() {
  if (buf_.empty()) return {};
  std::string_view bytes = buf_;
  if (base::Error err = seek(h_, bufAt_)) return err;
  while (!bytes.empty()) {
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(bytes.size(), kChunk));
    uint32_t wrote = 0;
    if (!WriteFile(h_, bytes.data(), n, &wrote, nullptr)) return LastError();
    // A write that succeeds without taking a byte would keep this loop running forever.
    if (wrote == 0) return ErrnoError(ERROR_GEN_FAILURE);
    bytes.remove_prefix(wrote);
    bufAt_ += wrote;
  }
  buf_.clear();
  flushed_ = bufAt_;
  return {};
}

base::Result<cf::Handle> OpenPartial(const std::string& path, bool write) {
  auto w = base::ToUTF16Path(path);
  if (!w) return base::Fail(w.error());
  uint32_t access = write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
  // OPEN_ALWAYS keeps the bytes of an existing file, so a download can go on from them.
  HANDLE h = CreateFileW(w->c_str(), access, kShareAll, nullptr, write ? OPEN_ALWAYS : OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(LastError());
  return cf::Handle(h);
}

base::Result<size_t> ReadFullAt(HANDLE h, std::span<char> buf, int64_t offset) {
  if (base::Error err = seek(h, offset)) return base::Fail(err);
  size_t got = 0;
  while (got < buf.size()) {
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(buf.size() - got, kChunk));
    uint32_t read = 0;
    if (!ReadFile(h, buf.data() + got, n, &read, nullptr)) return base::Fail(LastError());
    // Success with zero bytes is how ReadFile reports the end of the file.
    if (read == 0) break;
    got += read;
  }
  return got;
}

base::Result<int64_t> SizeOf(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return base::Fail(LastError());
  // The size comes in two halves: high 1 and low 5 make 4294967301.
  return static_cast<int64_t>((uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
}

std::string VersionPath(const std::string& partial) { return partial + ".sha"; }

std::string PartVersion(const std::string& partial) {
  auto h = OpenPartial(VersionPath(partial), false);
  if (!h) return "";
  // Text past the first 256 bytes is ignored.
  char buf[256];
  auto n = ReadFullAt(h->Get(), buf, 0);
  if (!n) return "";
  return std::string(base::TrimSpace(std::string_view(buf, *n)));
}

base::Error SetPartVersion(const std::string& partial, const std::string& version) {
  auto w = base::ToUTF16Path(VersionPath(partial));
  if (!w) return w.error();
  HANDLE raw = CreateFileW(w->c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return LastError();
  cf::Handle h(raw);
  HandleFile f(h.Get());
  if (base::Error err = f.Write(version)) return err;
  // A version is far shorter than 1 MiB, so Write alone would normally leave it in the buffer. The
  // HandleFile only borrows the handle, which h closes on return.
  return f.Flush();
}

base::Error RemovePartial(const std::string& partial) {
  base::Error first;
  for (const std::string& p : {partial, VersionPath(partial)}) {
    auto w = base::ToUTF16Path(p);
    if (!w) return w.error();
    if (!DeleteFileW(w->c_str()) && !missing(GetLastError()) && !first) first = LastError();
  }
  return first;
}

base::Error RemoveAll(const std::string& path) {
  auto w = base::ToUTF16Path(path);
  if (!w) return w.error();
  uint32_t a = GetFileAttributesW(w->c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return missing(GetLastError()) ? base::Error{} : LastError();
  // A link (any reparse point: no placeholder lives here) goes itself, never what it leads to.
  if (a & FILE_ATTRIBUTE_REPARSE_POINT) {
    if (!RemoveLink(w->c_str(), a) && !missing(GetLastError())) return LastError();
    return {};
  }
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
    if (!DeleteFileW(w->c_str()) && !missing(GetLastError())) return LastError();
    return {};
  }
  auto pattern = base::ToUTF16Path(path + "\\*");
  if (!pattern) return pattern.error();
  WIN32_FIND_DATAW d{};
  HANDLE f = FindFirstFileW(pattern->c_str(), &d);
  // Names are collected and the search closed before anything is deleted: an open search handle
  // would keep the folder from going away. If the search fails, the list stays empty and
  // RemoveDirectoryW reports what is wrong.
  std::vector<std::string> names;
  if (f != INVALID_HANDLE_VALUE) {
    do {
      std::string n = base::FromUTF16Z(d.cFileName, 260);
      if (n != "." && n != "..") names.push_back(n);
    } while (FindNextFileW(f, &d));
    FindClose(f);
  }
  base::Error first;
  for (const auto& n : names) {
    if (base::Error err = RemoveAll(path + "\\" + n); err && !first) first = err;
  }
  if (!RemoveDirectoryW(w->c_str()) && !missing(GetLastError()) && !first) first = LastError();
  return first;
}

}  // namespace velkor::hydrate
