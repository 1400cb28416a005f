// Folder listings through a folder's handle
// (GetFileInformationByHandleEx with the full directory class, or the one that adds file ids). A listing is
// read whole on its first call and handed out in the case-insensitive order NTFS
// keeps; names Windows cannot hold are left out, as everywhere in the substitute.
#include "platform/winapi/fileinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf16.h"
#include "platform/winapi/find.h"
#include "platform/winapi/kernel.h"
#include "platform/winsim/objects.h"
#include "platform/winsim/paths.h"
#include "platform/winsim/placeholder.h"
#include "platform/winsim/state.h"

namespace velkor::winapi {

using namespace winsim;
using namespace winsim::detail;

namespace {

struct Item {
  std::u16string name;
  int64_t size = 0;
  int64_t created = 0, accessed = 0, written = 0, changed = 0;
  uint32_t attributes = 0;
  uint32_t tag = 0;  // reparse points: EaSize holds the tag, as on Windows
  int64_t id = 0;    // the inode, which GetFileInformationByHandle's index gives too
  int64_t allocated = 0;  // what the file system holds: none for a dehydrated file
};

struct Cursor {
  std::weak_ptr<FileObj> file;
  std::vector<Item> items;
  size_t next = 0;
};

std::mutex listMu;
std::map<const FileObj*, Cursor> cursors;

BOOL fail(uint32_t code) {
  SetErr(code);
  return FALSE;
}

int64_t ns(const timespec& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; }

Item itemOf(const struct stat& st, std::u16string name, uint32_t attributes, bool cloud) {
  Item it;
  it.name = std::move(name);
  it.size = S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_size);
  it.written = FiletimeFromNs(MtimeNs(st));
  it.created = it.written;
  it.accessed = FiletimeFromNs(ns(st.st_atim));
  it.changed = FiletimeFromNs(CtimeNs(st));
  it.attributes = attributes;
  it.tag = S_ISLNK(st.st_mode) ? winapi::IO_REPARSE_TAG_SYMLINK : cloud ? winapi::IO_REPARSE_TAG_CLOUD : 0;
  it.id = static_cast<int64_t>(st.st_ino);
  it.allocated = S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_blocks) * 512;
  return it;
}

Item itemOf(int fd, std::u16string name) {
  struct stat st{};
  fstat(fd, &st);
  bool link = S_ISLNK(st.st_mode), cloud = false;
  uint32_t a = AttributesOf(fd, st, link ? StoredAttrs{} : LoadAttrs(fd, false), &cloud);
  return itemOf(st, std::move(name), a, cloud);
}

// A child read by its name and path alone, as a listing of thousands wants
// it: no descriptor is opened and closed for each.
bool childOf(int dirfd, const char* name, const std::string& path, std::u16string wide, Item& out) {
  struct stat st{};
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  bool link = S_ISLNK(st.st_mode), cloud = false;
  uint32_t a = AttributesAt(path, st, link ? StoredAttrs{} : LoadAttrsAt(path), &cloud);
  out = itemOf(st, std::move(wide), a, cloud);
  return true;
}

// The folder's items as Windows shows them.
std::vector<Item> readFolder(const FileObj& f) {
  std::vector<Item> items;
  const std::string host = FdPath(f.fd);
  auto loc = LocateHost(host);
  if (loc && !loc->parts.empty()) {
    items.push_back(itemOf(f.fd, u"."));
    items.push_back(itemOf(f.fd, u".."));
  }
  std::vector<std::pair<std::u16string, Item>> named;  // with its fold key
  int dfd = dup(f.fd);
  if (dfd < 0) return items;
  DIR* d = fdopendir(dfd);
  if (!d) {
    close(dfd);
    return items;
  }
  std::string path;
  rewinddir(d);  // the copy shares the handle's position, left at the end by an earlier listing
  while (auto* e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    auto w = base::ToUTF16(e->d_name);
    if (!Holdable(e->d_name, w)) {
      NoteHidden(host + "/" + e->d_name);
      continue;
    }
    path.assign(host).append("/").append(e->d_name);
    Item it;
    auto key = FoldKey(std::u16string_view(w));
    if (!childOf(dirfd(d), e->d_name, path, std::move(w), it)) continue;
    named.emplace_back(std::move(key), std::move(it));
  }
  closedir(d);
  // The positions are sorted, not the pairs: a folder holds thousands, and
  // moving each name and item through the merges cost more than the reading.
  // Each fold key is laid out once as big-endian bytes, whose byte order is
  // the order of its units, so the sort compares with memcmp; equal keys keep
  // the order they were read in, as a stable sort would.
  std::string keys;
  std::vector<std::pair<uint32_t, uint32_t>> span(named.size());  // offset, length in bytes
  for (size_t i = 0; i < named.size(); i++) {
    span[i] = {static_cast<uint32_t>(keys.size()), static_cast<uint32_t>(named[i].first.size() * 2)};
    for (char16_t u : named[i].first) {
      keys.push_back(static_cast<char>(u >> 8));
      keys.push_back(static_cast<char>(u & 0xFF));
    }
  }
  auto keyOf = [&](uint32_t i) { return std::string_view(keys).substr(span[i].first, span[i].second); };
  std::vector<uint32_t> order(named.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = static_cast<uint32_t>(i);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    int c = keyOf(a).compare(keyOf(b));
    return c != 0 ? c < 0 : a < b;
  });
  items.reserve(items.size() + named.size());
  for (uint32_t i : order) items.push_back(std::move(named[i].second));
  return items;
}

// Lays out one record of either listing class at out + at; false when it
// does not fit in size.
template <class Rec>
bool place(const Item& item, uint32_t index, uint8_t* out, size_t& at, size_t size, Rec*& last) {
  size_t need = offsetof(Rec, FileName) + item.name.size() * 2;
  if (at + need > size) return false;
  Rec rec{};
  rec.FileIndex = index;
  rec.CreationTime = item.created;
  rec.LastAccessTime = item.accessed;
  rec.LastWriteTime = item.written;
  rec.ChangeTime = item.changed;
  rec.EndOfFile = item.size;
  rec.AllocationSize = item.allocated;
  rec.FileAttributes = item.attributes;
  rec.EaSize = item.tag;
  rec.FileNameLength = static_cast<uint32_t>(item.name.size() * 2);
  if constexpr (requires { rec.FileId; }) rec.FileId = item.id;
  std::memcpy(out + at, &rec, offsetof(Rec, FileName));
  std::memcpy(out + at + offsetof(Rec, FileName), item.name.data(), item.name.size() * 2);
  auto* placed = reinterpret_cast<Rec*>(out + at);
  if (last) last->NextEntryOffset = static_cast<uint32_t>(reinterpret_cast<uint8_t*>(placed) - reinterpret_cast<uint8_t*>(last));
  last = placed;
  placed->NextEntryOffset = 0;
  at = (at + need + 7) / 8 * 8;
  return true;
}

}  // namespace

BOOL GetFileInformationByHandleEx(HANDLE h, uint32_t infoClass, void* info, uint32_t size) {
  auto f = FileOf(h);
  if (!f) return FALSE;
  bool full = infoClass == FileFullDirectoryInfo || infoClass == FileFullDirectoryRestartInfo;
  bool withID = infoClass == FileIdBothDirectoryInfo || infoClass == FileIdBothDirectoryRestartInfo;
  if (!full && !withID) return fail(ERROR_INVALID_PARAMETER);
  if (!f->isDir) return fail(ERROR_INVALID_PARAMETER);
  if (!info) return fail(ERROR_INVALID_PARAMETER);
  std::lock_guard lk(listMu);
  std::erase_if(cursors, [](const auto& kv) { return kv.second.file.expired(); });
  auto it = cursors.find(f.get());
  if (it == cursors.end() || infoClass == FileFullDirectoryRestartInfo || infoClass == FileIdBothDirectoryRestartInfo) {
    Cursor c;
    c.file = f;
    c.items = readFolder(*f);
    it = cursors.insert_or_assign(f.get(), std::move(c)).first;
  }
  Cursor& c = it->second;
  if (c.next >= c.items.size()) return fail(kEndOfListing);
  auto* out = static_cast<uint8_t*>(info);
  size_t at = 0;
  FILE_FULL_DIR_INFO* lastFull = nullptr;
  FILE_ID_BOTH_DIR_INFO* lastID = nullptr;
  while (c.next < c.items.size()) {
    const Item& item = c.items[c.next];
    auto index = static_cast<uint32_t>(c.next);
    if (!(full ? place(item, index, out, at, size, lastFull) : place(item, index, out, at, size, lastID))) break;
    c.next++;
  }
  if (!lastFull && !lastID) return fail(ERROR_MORE_DATA);
  return TRUE;
}

// Access and write times go to the file's atime and mtime; the creation time,
// which the substitute keeps only for its own placeholders, is not changed.
BOOL SetFileTime(HANDLE h, const FILETIME*, const FILETIME* access, const FILETIME* write) {
  auto f = FileOf(h);
  if (!f) return FALSE;
  if (!(f->access & FILE_WRITE_ATTRIBUTES)) return fail(ERROR_ACCESS_DENIED);
  auto spec = [](const FILETIME* t) {
    struct timespec ts{0, UTIME_OMIT};
    if (!t) return ts;
    int64_t ns = NsFromFiletime(FiletimeValue(*t));
    ts.tv_sec = ns / 1'000'000'000;
    ts.tv_nsec = ns % 1'000'000'000;
    if (ts.tv_nsec < 0) {
      ts.tv_nsec += 1'000'000'000;
      --ts.tv_sec;
    }
    return ts;
  };
  struct timespec times[2] = {spec(access), spec(write)};
  if (utimensat(AT_FDCWD, ProcPath(f->fd).c_str(), times, 0) != 0) return fail(WinCode(errno));
  BumpUsn(f->fd);
  RecordCall("SetFileTime", "", 0);
  return TRUE;
}

}  // namespace velkor::winapi
