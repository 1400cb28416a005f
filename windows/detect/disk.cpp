// The Windows probe of the sync root: every open reads attributes only and never
// follows a reparse point, so a link reads as a link and its target is never
// entered, and a placeholder is never hydrated by a look.
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/utf16.h"
#include "core/arkel/sha256.h"
#include "core/names/names.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/errors.h"
#include "platform/winapi/fileinfo.h"
#include "platform/winapi/kernel.h"
#include "windows/cf/files.h"
#include "windows/cf/placeholders.h"
#include "windows/detect/detect.h"

namespace velkor::detect {

using namespace winapi;

namespace {

bool notFound(const base::Error& err) {
  uint32_t c = ErrnoOf(err);
  return c == ERROR_FILE_NOT_FOUND || c == ERROR_PATH_NOT_FOUND || c == ERROR_INVALID_NAME;
}

// Redundant separators and "." elements removed.
std::string cleanRoot(std::string_view root) {
  std::string out;
  size_t i = 0;
  std::string lead;
  if (root.starts_with("\\\\")) {
    lead = "\\\\";
    i = 2;
  }
  std::vector<std::string> parts;
  while (i <= root.size()) {
    size_t j = root.find_first_of("\\/", i);
    if (j == std::string_view::npos) j = root.size();
    std::string_view part = root.substr(i, j - i);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    i = j + 1;
  }
  out = lead;
  for (size_t k = 0; k < parts.size(); k++) out += (k ? "\\" : "") + parts[k];
  return out;
}

base::Result<cf::Handle> openWith(const std::string& path, uint32_t access, uint32_t share,
                                  uint32_t flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT) {
  auto w = base::ToUTF16Path(path);
  if (!w) return base::Fail(w.error());
  HANDLE h = CreateFileW(w->c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(LastError());
  return cf::Handle(h);
}

base::Result<cf::Handle> openAttrs(const std::string& path) {
  return openWith(path, 0x80, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
}

base::Result<std::string> finalPath(HANDLE h) {
  // Most paths fit the stack buffer: a pass reads thousands of them.
  std::array<char16_t, 512> small;
  uint32_t got = GetFinalPathNameByHandleW(h, small.data(), static_cast<uint32_t>(small.size()), 0);
  if (got == 0) return base::Fail(LastError());
  if (got < small.size()) return base::FromUTF16(std::u16string_view(small.data(), got));
  std::u16string buf(got + 1, u'\0');
  for (int i = 0; i < 3; i++) {
    uint32_t n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<uint32_t>(buf.size()), 0);
    if (n == 0) return base::Fail(LastError());
    if (n < buf.size()) return base::FromUTF16(std::u16string_view(buf.data(), n));
    buf.assign(n + 1, u'\0');
  }
  return base::Fail(base::Error::New("длина конечного пути меняется"));
}

class WinDisk final : public Disk {
 public:
  WinDisk(std::string_view root, base::LogFn log, std::chrono::nanoseconds settled)
      : root_(cleanRoot(root)), longRoot_(cf::LongPath(root_)), log_(std::move(log)), settled_(settled.count() / 100) {
    if (auto h = openAttrs(cf::LongPath(root_))) {
      if (auto f = finalPath(h->Get())) {
        rootFinal_ = *f;
        rootFinalKey_ = names::FoldKey(rootFinal_);
      }
    }
  }

  base::Result<Item> Stat(std::string_view rel) override { return stat(CleanRel(rel), false); }

  base::Result<std::vector<Item>> List(std::string_view rel) override { return list(rel, nullptr); }

  base::Result<std::vector<Item>> ListRecalling(std::string_view rel, const Recall& recall) override {
    return list(rel, &recall);
  }

  base::Result<std::vector<std::pair<std::string, ListStamp>>> Stamps(std::string_view rel) override {
    return listing(CleanRel(rel));
  }

  base::Error Rename(std::string_view from, std::string_view to) override {
    return cf::MoveNoReplace(abs(CleanRel(from)), abs(CleanRel(to)));
  }

  // One open that reads data without sharing writes tells whether another
  // handle writes the file; only when it is refused is a second open needed
  // for the reading.
  base::Result<Look> StatBusy(std::string_view rel) override {
    Look out;
    out.item.Rel = CleanRel(rel);
    std::string path = longAbs(out.item.Rel);
    auto h = openWith(path, FILE_READ_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_DELETE);
    if (h) {
      out.busy = false;
    } else if (notFound(h.error())) {
      out.busy = false;
      return out;
    } else {
      if (IsErrno(h.error(), ERROR_SHARING_VIOLATION)) {
        out.busy = true;
      } else {
        out.busy = base::Result<bool>(base::Fail(h.error()));
      }
      h = openAttrs(path);
      if (!h) {
        if (notFound(h.error())) return out;
        return base::Fail(h.error());
      }
    }
    auto it = read(h->Get(), std::move(out.item), false);
    if (!it) return base::Fail(it.error());
    out.item = std::move(*it);
    return out;
  }

  base::Result<bool> Busy(std::string_view rel) override {
    auto h = openWith(longAbs(CleanRel(rel)), FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE);
    if (h) return false;
    if (IsErrno(h.error(), ERROR_SHARING_VIOLATION)) return true;
    if (notFound(h.error())) return false;
    return base::Fail(h.error());
  }

  base::Result<std::string> Hash(const base::Context& ctx, std::string_view rel) override {
    auto h = openWith(cf::LongPath(abs(CleanRel(rel))), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (!h) return base::Fail(h.error());
    arkel::Sha256 sum;
    std::string buf(1 << 20, '\0');
    for (;;) {
      if (ctx.Done()) return base::Fail(ctx.Err());
      uint32_t got = 0;
      if (!ReadFile(h->Get(), buf.data(), static_cast<uint32_t>(buf.size()), &got, nullptr)) {
        return base::Fail(LastError());
      }
      if (got == 0) return sum.Hex();
      sum.Update(std::string_view(buf.data(), got));
    }
  }

 private:
  std::string abs(const std::string& rel) const { return rel.empty() ? root_ : root_ + "\\" + rel; }
  // cf::LongPath(abs(rel)) in one piece: the long form turns only on how the
  // root begins.
  std::string longAbs(const std::string& rel) const {
    if (rel.empty()) return longRoot_;
    std::string p;
    p.reserve(longRoot_.size() + 1 + rel.size());
    p.append(longRoot_).append("\\").append(rel);
    return p;
  }

  base::Result<std::vector<Item>> list(std::string_view rel, const Recall* recall) {
    std::string folder = CleanRel(rel);
    // Taken before the listing: a change time that far before it is one that
    // any later change moves, coarse as the file system's clock may be.
    const int64_t before = cf::Filetime(std::chrono::system_clock::now()) - settled_;
    auto listed = listing(folder);
    if (!listed) return base::Fail(listed.error());
    std::vector<Item> out;
    out.reserve(listed->size());
    for (auto& [n, stamp] : *listed) {
      std::string child = folder.empty() ? n : folder + "\\" + n;
      bool lasting = stamp.Told && stamp.FileID != 0 && stamp.ChangeTime < before;
      if (recall && lasting) {
        if (auto got = (*recall)(stamp)) {
          got->Rel = std::move(child);
          got->Listed = stamp;
          got->Lasting = got->Recalled = true;
          out.push_back(std::move(*got));
          continue;
        }
      }
      auto it = stat(child, true, &stamp);
      if (!it) return base::Fail(base::Wrap(it.error(), fmt::format("«{}»", child)));
      if (!it->Exists) continue;
      it->Listed = stamp;
      it->Lasting = lasting;
      out.push_back(std::move(*it));
    }
    return out;
  }

  // The folder's children with their stamps, in byte order of their names,
  // through one handle of the folder. The long form: a folder deep in the tree
  // may be past 260 characters. The class with file ids first; a file system
  // that has none is listed with the full class from then on.
  base::Result<std::vector<std::pair<std::string, ListStamp>>> listing(const std::string& folder) {
    auto h = openWith(cf::LongPath(abs(folder)), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      FILE_FLAG_BACKUP_SEMANTICS);
    if (!h) return base::Fail(h.error());
    std::vector<std::pair<std::string, ListStamp>> out;
    alignas(8) std::array<uint8_t, 65536> buf;
    std::u16string name;  // one buffer for every name: a folder holds thousands
    bool first = true;
    for (;;) {
      bool ids = !noIDs_.load(std::memory_order_relaxed);
      if (!GetFileInformationByHandleEx(h->Get(), ids ? FileIdBothDirectoryInfo : FileFullDirectoryInfo, buf.data(),
                                        buf.size())) {
        auto err = LastError();
        uint32_t code = ErrnoOf(err);
        if (code == kEndOfListing) break;
        if (ids && first && (code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED)) {
          noIDs_.store(true, std::memory_order_relaxed);
          continue;
        }
        return base::Fail(err);
      }
      first = false;
      for (size_t at = 0;;) {
        ListStamp st;
        uint32_t next = 0, length = 0;
        size_t nameAt = 0;
        // Both records begin alike; only the one with ids tells the file's.
        auto take = [&]<class Rec>(Rec& rec) {
          std::memcpy(&rec, buf.data() + at, offsetof(Rec, FileName));
          next = rec.NextEntryOffset;
          length = rec.FileNameLength;
          nameAt = at + offsetof(Rec, FileName);
          st.Attributes = rec.FileAttributes;
          st.Size = rec.EndOfFile;
          st.WriteTime = rec.LastWriteTime;
          st.ChangeTime = rec.ChangeTime;
          st.Allocated = rec.AllocationSize;
        };
        if (ids) {
          FILE_ID_BOTH_DIR_INFO rec;
          take(rec);
          st.FileID = rec.FileId == -1 ? 0 : rec.FileId;
        } else {
          FILE_FULL_DIR_INFO rec;
          take(rec);
        }
        name.resize(length / 2);
        std::memcpy(name.data(), buf.data() + nameAt, name.size() * 2);
        if (name != u"." && name != u"..") {
          st.Told = true;
          out.emplace_back(base::FromUTF16(name), st);
        }
        if (next == 0) break;
        at += next;
      }
    }
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.first < b.first; });
    return out;
  }

  // listed: the listing's stamp of rel, which tells its attributes, size and
  // write time as the handle would a moment later.
  base::Result<Item> stat(const std::string& rel, bool listed, const ListStamp* stamp = nullptr) {
    Item it;
    it.Rel = rel;
    auto h = openAttrs(longAbs(rel));
    if (!h) {
      if (notFound(h.error())) return it;
      return base::Fail(h.error());
    }
    return read(h->Get(), std::move(it), listed, stamp);
  }

  // The reading of an open handle of it.Rel.
  base::Result<Item> read(HANDLE h, Item it, bool listed, const ListStamp* stamp = nullptr) {
    uint32_t attrs;
    if (stamp && stamp->Told) {
      attrs = stamp->Attributes;
      it.WriteTime = stamp->WriteTime;
      it.Size = stamp->Size;
    } else {
      BY_HANDLE_FILE_INFORMATION info{};
      if (!GetFileInformationByHandle(h, &info)) return base::Fail(LastError());
      attrs = info.dwFileAttributes;
      it.WriteTime = FiletimeValue(info.ftLastWriteTime);
      it.Size = static_cast<int64_t>((uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
    }
    it.Exists = true;
    it.Folder = attrs & FILE_ATTRIBUTE_DIRECTORY;
    it.Size = it.OnDisk = it.Folder ? 0 : it.Size;
    // A placeholder is a reparse point of its own kind: a plain item is not
    // asked for placeholder state it cannot have.
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
      auto st = cf::GetStandardInfo(h);
      if (!st) {
        // What the listing took for a placeholder may have become a plain
        // item since: a link only as the handle tells it now.
        if (stamp && stamp->Told) return read(h, std::move(it), listed);
        it.Link = true;
        return it;
      }
      it.Placeholder = true;
      it.ID = st->Identity;
      it.InSync = st->InSyncState == 1;
      it.OnDisk = it.Folder ? 0 : st->OnDiskDataSize;
    }
    // The last name as the USN record gives it.
    std::string stored;
    if (!it.Folder) {
      auto usn = cf::ReadUSNRecord(h);
      if (usn) {
        it.USN = usn->USN;
        stored = std::move(usn->Name);
      } else {
        std::call_once(usnOnce_, [&] {
          base::Log(log_, "Номер изменения файла (USN журнала NTFS) не читается: " + usn.error().Message() +
                              " — изменения файлов сверяются по размеру и времени");
        });
      }
    }
    // An item just below the root that the USN record names as the path
    // spells it has that path as its final one: its one name is all the final
    // path would tell, and a burst of new files is mostly such.
    bool spelt = !stored.empty() && stored == it.Rel && it.Rel.find('\\') == std::string::npos;
    if (!listed && !spelt && !rootFinal_.empty()) {
      auto f = finalPath(h);
      if (f && f->size() > rootFinal_.size() + 1 && (*f)[rootFinal_.size()] == '\\' &&
          sameRoot(std::string_view(*f).substr(0, rootFinal_.size()))) {
        it.Rel = CleanRel(std::string_view(*f).substr(rootFinal_.size() + 1));
      }
    }
    return it;
  }

  // The root as the system spells it, which every reading's final path
  // begins with: its key is made once, not for each reading.
  bool sameRoot(std::string_view prefix) const {
    return prefix == rootFinal_ || names::FoldKey(prefix) == rootFinalKey_;
  }

  const std::string root_, longRoot_;
  std::string rootFinal_, rootFinalKey_;
  const base::LogFn log_;
  const int64_t settled_;  // in 100-ns ticks
  std::once_flag usnOnce_;
  std::atomic<bool> noIDs_{false};
};

}  // namespace

std::unique_ptr<Disk> NewDisk(std::string_view root, base::LogFn log, std::chrono::nanoseconds settled) {
  return std::make_unique<WinDisk>(root, std::move(log), settled);
}

}  // namespace velkor::detect
