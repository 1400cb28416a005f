// ReadDirectoryChangesW over inotify. Each watched folder handle gets one watch:
// an inotify instance with a watch per folder of the subtree, and a thread that
// turns inotify events into Windows change records. Records wait in a buffer as
// large as the first read's (as the system's does) until a read is armed; more
// than fit end that buffer as ERROR_NOTIFY_ENUM_DIR, a lost inotify queue as a
// read of 0 bytes, and the watched folder removed or moved as a failed read
// (delete pending). A rename inside the tree is an old and a new name; a move
// out is a removal and a move in an addition. An entry added or removed also
// changes its folder (MODIFIED), as NTFS reports. Names Windows cannot hold are
// never reported and never watched into.
//
// The watch thread takes only the watch's lock and the events' lock, never the
// world's, so that a watch can end while the world's lock is held.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/kernel.h"
#include "platform/winapi/watch.h"
#include "platform/winsim/dirwatch.h"
#include "platform/winsim/objects.h"
#include "platform/winsim/placeholder.h"
#include "platform/winsim/state.h"

namespace velkor::winsim::detail {

using namespace winapi;

namespace {

constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// Watches of folders below a watched root still to fail (FailFolderWatches).
std::atomic<int> failWatches{0};

size_t recordSize(const std::u16string& name) { return (12 + name.size() * 2 + 3) & ~size_t{3}; }

struct Read {
  OVERLAPPED* ov = nullptr;
  uint8_t* buf = nullptr;
  uint32_t len = 0;
  std::shared_ptr<KernelObject> ev;
};

class DirWatch {
 public:
  DirWatch(std::string root, bool subtree, uint32_t filter, uint32_t capacity)
      : root_(std::move(root)),
        subtree_(subtree),
        filter_(filter),
        states_(filter & (FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_LAST_WRITE)),
        mask_(filter & (FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_ATTRIBUTES)
                  ? kMask
                  : kMask & ~(IN_MODIFY | IN_ATTRIB)),
        capacity_(capacity) {}
  ~DirWatch() { Stop(); }

  uint32_t Start() {
    ifd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (ifd_ < 0) return WinCode(errno);
    stopfd_ = eventfd(0, EFD_CLOEXEC);
    if (stopfd_ < 0) return WinCode(errno);
    rootWd_ = inotify_add_watch(ifd_, root_.c_str(), mask_);
    if (rootWd_ < 0) return WinCode(errno);
    rel_[rootWd_] = "";
    // An open folder's own removal is reported only when its last descriptor
    // closes; its parent reports it at once.
    size_t cut = root_.rfind('/');
    if (cut != std::string::npos && cut > 0) {
      parentWd_ = inotify_add_watch(ifd_, root_.substr(0, cut).c_str(), IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR);
      rootName_ = root_.substr(cut + 1);
    }
    watchBelow("", nullptr);
    if (lostNow_) {
      std::lock_guard lk(mu_);
      lostNow_ = false;
      lost_ = true;
    }
    th_ = std::thread([this] { run(); });
    return 0;
  }

  // 0, or the Win32 code of a refused read.
  uint32_t Arm(Read r) {
    std::lock_guard lk(mu_);
    if (read_) return ERROR_INVALID_PARAMETER;
    // What was collected before the failure is still handed out.
    if (failed_ && pending_.empty() && !enumDir_ && !lost_) return RtlNtStatusToDosError(failed_);
    read_ = std::move(r);
    flushLocked();
    return 0;
  }

  bool Cancel(OVERLAPPED* ov) {
    std::lock_guard lk(mu_);
    if (!read_ || (ov && read_->ov != ov)) return false;
    Complete(read_->ov, STATUS_CANCELLED, 0, read_->ev);
    read_.reset();
    return true;
  }

  void Lose(bool enumDir) {
    std::lock_guard lk(mu_);
    pending_.clear();
    pendingBytes_ = 0;
    (enumDir ? enumDir_ : lost_) = true;
    flushLocked();
  }

  void Stop() {
    Cancel(nullptr);
    if (th_.joinable()) {
      uint64_t one = 1;
      (void)!write(stopfd_, &one, sizeof one);
      th_.join();
    }
    if (ifd_ >= 0) close(ifd_);
    if (stopfd_ >= 0) close(stopfd_);
    ifd_ = stopfd_ = -1;
  }

 private:
  using Batch = std::vector<std::pair<uint32_t, std::u16string>>;

  struct Held {
    uint32_t cookie;
    std::string rel;
    bool dir;
  };

  static std::u16string winRel(const std::string& rel) {
    auto w = base::ToUTF16(rel);
    for (auto& c : w) if (c == u'/') c = u'\\';
    return w;
  }
  std::string host(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }
  static std::string join(const std::string& dir, std::string_view name) {
    return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
  }

  bool wants(bool dir) const { return filter_ & (dir ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME); }

  void emit(Batch& b, uint32_t action, const std::string& rel) { b.emplace_back(action, winRel(rel)); }

  // A folder's content changed: its write time moved.
  void touch(Batch& b, const std::string& dirRel) {
    if (!dirRel.empty() && (filter_ & FILE_NOTIFY_CHANGE_LAST_WRITE)) emit(b, FILE_ACTION_MODIFIED, dirRel);
  }

  // Watches every holdable folder below rel; with b, reports what it finds as
  // added (a folder that appeared may have filled before its watch was set).
  void watchBelow(const std::string& rel, Batch* b) {
    DIR* d = opendir(host(rel).c_str());
    if (!d) return;
    std::vector<std::pair<std::string, bool>> kids;
    while (auto* e = readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      std::string child = join(rel, n);
      if (!Holdable(n)) {
        NoteHidden(host(child));
        continue;
      }
      bool dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        dir = lstat(host(child).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      kids.emplace_back(child, dir);
    }
    closedir(d);
    for (auto& [child, dir] : kids) {
      visibleChange(host(child));  // what it shows now, for its later attribute changes
      if (b && wants(dir)) emit(*b, FILE_ACTION_ADDED, child);
      if (dir) addDir(child, b);
    }
  }

  void addDir(const std::string& rel, Batch* b) {
    if (!subtree_) return;
    int wd = failWatches.load() > 0 && failWatches.fetch_sub(1) > 0 ? (errno = ENOSPC, -1)
                                                                   : inotify_add_watch(ifd_, host(rel).c_str(), mask_);
    if (wd < 0) {
      // A folder gone again meanwhile is no loss; any other failure (the
      // system's limit of watches) leaves changes unseen: the reader is told.
      if (errno != ENOENT && errno != ENOTDIR) {
        RecordCall("inotify_add_watch", host(rel), WinCode(errno));
        lostNow_ = true;
      }
      return;
    }
    rel_[wd] = rel;
    watchBelow(rel, b);
  }

  void moveDir(const std::string& from, const std::string& to) {
    for (auto& [wd, r] : rel_) {
      if (r == from) {
        r = to;
      } else if (r.starts_with(from + "/")) {
        r = to + r.substr(from.size());
      }
    }
  }

  void dropDir(const std::string& rel) {
    for (auto it = rel_.begin(); it != rel_.end();) {
      if (it->second == rel || it->second.starts_with(rel + "/")) {
        inotify_rm_watch(ifd_, it->first);
        it = rel_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void flushHeld(Batch& b) {
    if (!held_) return;
    if (wants(held_->dir)) emit(b, FILE_ACTION_REMOVED, held_->rel);
    touch(b, parentOf(held_->rel));
    if (held_->dir) dropDir(held_->rel);
    held_.reset();
  }

  static std::string parentOf(const std::string& rel) {
    size_t i = rel.rfind('/');
    return i == std::string::npos ? std::string() : rel.substr(0, i);
  }

  // inotify reports the changes of a file made without a name (O_TMPFILE, as
  // a placeholder file is made) under "#<inode>"; Windows reports nothing of a
  // file before it has its name.
  bool unnamed(std::string_view name, const std::string& rel) const {
    if (name.size() < 2 || name[0] != '#' || name.find_first_not_of("0123456789", 1) != std::string_view::npos) {
      return false;
    }
    struct stat st;
    return lstat(host(rel).c_str(), &st) != 0;
  }

  // False when the watch has failed for good.
  bool one(const inotify_event* e, Batch& b) {
    if (e->mask & IN_Q_OVERFLOW) {
      b.clear();
      held_.reset();
      lostNow_ = true;
      return true;
    }
    if (e->wd == rootWd_ && (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT))) return false;
    if (e->wd == parentWd_) return e->len == 0 || std::string_view(e->name) != rootName_;
    auto it = rel_.find(e->wd);
    if (it == rel_.end()) return true;
    if (e->mask & IN_IGNORED) {
      rel_.erase(it);
      return true;
    }
    if (e->len == 0) return true;  // the folder itself: its parent reports it by name
    std::string dirRel = it->second;
    std::string_view name(e->name);
    std::string rel = join(dirRel, name);
    bool dir = e->mask & IN_ISDIR;
    bool ok = Holdable(name);
    if (!ok) NoteHidden(host(rel));
    if (held_ && !((e->mask & IN_MOVED_TO) && e->cookie == held_->cookie)) flushHeld(b);
    if (e->mask & IN_MOVED_FROM) {
      if (ok) held_ = Held{e->cookie, rel, dir};
      return true;
    }
    if (e->mask & IN_MOVED_TO) {
      if (held_ && !ok) {
        flushHeld(b);  // renamed to a name that cannot be shown: gone
      } else if (held_) {
        if (wants(dir)) {
          emit(b, FILE_ACTION_RENAMED_OLD_NAME, held_->rel);
          emit(b, FILE_ACTION_RENAMED_NEW_NAME, rel);
        }
        touch(b, parentOf(held_->rel));
        if (parentOf(held_->rel) != dirRel) touch(b, dirRel);
        if (dir) moveDir(held_->rel, rel);
        held_.reset();
      } else if (ok) {
        if (wants(dir)) emit(b, FILE_ACTION_ADDED, rel);
        touch(b, dirRel);
        if (dir) addDir(rel, &b);
      }
      return true;
    }
    if (!ok) return true;
    if ((e->mask & (IN_MODIFY | IN_ATTRIB)) && unnamed(name, rel)) return true;
    if (e->mask & IN_CREATE) {
      visibleChange(host(rel));
      if (wants(dir)) emit(b, FILE_ACTION_ADDED, rel);
      touch(b, dirRel);
      if (dir) addDir(rel, &b);
    } else if (e->mask & IN_DELETE) {
      if (wants(dir)) emit(b, FILE_ACTION_REMOVED, rel);
      touch(b, dirRel);
      if (dir) dropDir(rel);
    } else if (e->mask & IN_MODIFY) {
      if (filter_ & (FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE)) emit(b, FILE_ACTION_MODIFIED, rel);
    } else if (e->mask & IN_ATTRIB) {
      if ((filter_ & (FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_LAST_WRITE)) && visibleChange(host(rel))) {
        emit(b, FILE_ACTION_MODIFIED, rel);
      }
    }
    return true;
  }

  // The substitute keeps placeholder state and its USN counter in extended
  // attributes, whose every write is an inotify attribute change. Windows
  // reports only what its attributes, times and size show (an in-sync mark is
  // not among them), so an attribute change counts when that view moved since
  // the item was last seen; an item not seen before counts.
  //
  // A watch that reports no attribute changes never opens the items: a
  // process's POSIX locks on a file go when any of its descriptors of that
  // file closes, and a watch of names in a folder holding SQLite files of the
  // same process would drop their locks.
  bool visibleChange(const std::string& path) {
    if (!states_) return true;
    int fd = OpenForState(AT_FDCWD, path.c_str());
    if (fd < 0) return true;
    struct stat st;
    bool changed = true;
    if (fstat(fd, &st) == 0) {
      auto stored = S_ISLNK(st.st_mode) ? StoredAttrs{} : LoadAttrs(fd);
      uint64_t v = viewOf(AttributesOf(fd, st, stored), MtimeNs(st),
                          S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_size), stored.creation);
      auto [it, fresh] = seen_.try_emplace(itemOf(st), v);
      changed = fresh || it->second != v;
      it->second = v;
    }
    close(fd);
    return changed;
  }

  void run() {
    alignas(inotify_event) char buf[65536];
    for (;;) {
      pollfd p[2] = {{ifd_, POLLIN, 0}, {stopfd_, POLLIN, 0}};
      // A move's old name waits for its new one only while more events are ready.
      int n = poll(p, 2, held_ ? 0 : -1);
      if (n < 0 && errno == EINTR) continue;
      if (p[1].revents) return;
      Batch b;
      bool alive = true;
      if (n == 0) {
        flushHeld(b);
      } else {
        ssize_t got = read(ifd_, buf, sizeof buf);
        if (got <= 0) continue;
        for (char* at = buf; at < buf + got;) {
          auto* e = reinterpret_cast<inotify_event*>(at);
          at += sizeof(inotify_event) + e->len;
          if (!one(e, b)) {
            alive = false;
            break;
          }
        }
      }
      std::lock_guard lk(mu_);
      if (lostNow_) {
        lostNow_ = false;
        lost_ = true;
        pending_.clear();
        pendingBytes_ = 0;
      }
      for (auto& r : b) add(std::move(r));
      if (!alive) {
        failed_ = STATUS_DELETE_PENDING;
        flushLocked();
        if (read_) {
          Complete(read_->ov, failed_, 0, read_->ev);
          read_.reset();
        }
        return;
      }
      flushLocked();
    }
  }

  // Under mu_.
  void add(std::pair<uint32_t, std::u16string> r) {
    if (enumDir_ || lost_) return;
    size_t size = recordSize(r.second);
    if (pendingBytes_ + size > capacity_) {
      enumDir_ = true;
      pending_.clear();
      pendingBytes_ = 0;
      return;
    }
    pendingBytes_ += size;
    pending_.push_back(std::move(r));
  }

  // Completes the armed read with what waits. Under mu_.
  void flushLocked() {
    if (!read_) return;
    if (enumDir_) {
      enumDir_ = lost_ = false;
      Complete(read_->ov, STATUS_NOTIFY_ENUM_DIR, 0, read_->ev);
    } else if (lost_) {
      lost_ = false;
      Complete(read_->ov, 0, 0, read_->ev);
    } else if (!pending_.empty()) {
      size_t off = 0, k = 0, last = 0;
      for (; k < pending_.size(); ++k) {
        auto& [action, name] = pending_[k];
        size_t size = recordSize(name);
        if (off + size > read_->len) break;
        auto* rec = read_->buf + off;
        uint32_t next = 0, len = static_cast<uint32_t>(name.size() * 2);
        std::memcpy(rec, &next, 4);
        std::memcpy(rec + 4, &action, 4);
        std::memcpy(rec + 8, &len, 4);
        std::memcpy(rec + 12, name.data(), len);
        if (k) {
          uint32_t gap = static_cast<uint32_t>(off - last);
          std::memcpy(read_->buf + last, &gap, 4);
        }
        last = off;
        off += size;
        pendingBytes_ -= size;
      }
      if (k == 0) {
        // Not even one record fits the caller's buffer.
        pending_.clear();
        pendingBytes_ = 0;
        Complete(read_->ov, STATUS_NOTIFY_ENUM_DIR, 0, read_->ev);
      } else {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(k));
        Complete(read_->ov, 0, static_cast<uint32_t>(off), read_->ev);
      }
    } else {
      return;
    }
    read_.reset();
  }

  const std::string root_;
  const bool subtree_;
  const uint32_t filter_;
  const bool states_;  // attribute changes are reported: items are opened to see them
  // A watch of names only has no use for writes: a folder whose files are
  // written all the time (the index's) would wake it for nothing.
  const uint32_t mask_;
  const size_t capacity_;

  std::mutex mu_;
  std::optional<Read> read_;
  Batch pending_;
  size_t pendingBytes_ = 0;
  bool enumDir_ = false;
  bool lost_ = false;
  NTSTATUS failed_ = 0;

  // Start and the thread only.
  int ifd_ = -1, stopfd_ = -1, rootWd_ = -1, parentWd_ = -1;
  std::string rootName_;
  std::map<int, std::string> rel_;
  std::optional<Held> held_;
  bool lostNow_ = false;
  // What each item showed when last seen, as small as a watch of a tree of a
  // hundred thousand items wants it: the item by its inode (its device mixed
  // in), the view by a hash of it. A change goes unseen only when two views of
  // one item hash alike.
  static uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
  }
  static uint64_t itemOf(const struct stat& st) {
    return static_cast<uint64_t>(st.st_ino) ^ (static_cast<uint64_t>(st.st_dev) * 0x9e3779b97f4a7c15ull);
  }
  static uint64_t viewOf(uint32_t attrs, int64_t mtime, int64_t size, int64_t creation) {
    uint64_t h = mix(attrs);
    for (int64_t f : {mtime, size, creation}) h = mix(h ^ static_cast<uint64_t>(f));
    return h;
  }
  std::unordered_map<uint64_t, uint64_t> seen_;
  std::thread th_;
};

struct Watches {
  std::mutex mu;
  std::map<uintptr_t, std::shared_ptr<DirWatch>> byHandle;
};

Watches& W() {
  static Watches w;
  return w;
}

std::shared_ptr<DirWatch> watchOf(HANDLE h) {
  std::lock_guard lk(W().mu);
  auto it = W().byHandle.find(reinterpret_cast<uintptr_t>(h));
  return it == W().byHandle.end() ? nullptr : it->second;
}

}  // namespace

void EndWatch(HANDLE h) {
  std::shared_ptr<DirWatch> w;
  {
    std::lock_guard lk(W().mu);
    auto it = W().byHandle.find(reinterpret_cast<uintptr_t>(h));
    if (it == W().byHandle.end()) return;
    w = std::move(it->second);
    W().byHandle.erase(it);
  }
  w->Stop();
}

void EndAllWatches() {
  failWatches = 0;
  std::map<uintptr_t, std::shared_ptr<DirWatch>> all;
  {
    std::lock_guard lk(W().mu);
    all.swap(W().byHandle);
  }
  for (auto& [_, w] : all) w->Stop();
}

}  // namespace velkor::winsim::detail

namespace velkor::winsim {

void FailFolderWatches(int n) { detail::failWatches = n; }

void LoseDirectoryChanges(bool enumDir) {
  std::vector<std::shared_ptr<detail::DirWatch>> all;
  {
    std::lock_guard lk(detail::W().mu);
    for (auto& [_, w] : detail::W().byHandle) all.push_back(w);
  }
  for (auto& w : all) w->Lose(enumDir);
}

}  // namespace velkor::winsim

namespace velkor::winapi {

using namespace winsim;
using namespace winsim::detail;

BOOL ReadDirectoryChangesW(HANDLE dir, void* buffer, uint32_t length, BOOL watchSubtree, uint32_t filter,
                           uint32_t* returned, OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE completion) {
  auto refuse = [&](uint32_t code) {
    RecordCall("ReadDirectoryChangesW", "", code);
    SetErr(code);
    return FALSE;
  };
  auto f = FileOf(dir);
  if (!f) return refuse(ERROR_INVALID_HANDLE);
  if (!f->isDir) return refuse(ERROR_INVALID_PARAMETER);
  if (!(f->access & FILE_LIST_DIRECTORY)) return refuse(ERROR_ACCESS_DENIED);
  // Only the overlapped form with an event: the program's one way of reading.
  if (!(f->flags & FILE_FLAG_OVERLAPPED) || !ov || completion || !buffer || length < 16 || filter == 0 ||
      (filter & ~0x17Fu)) {
    return refuse(ERROR_INVALID_PARAMETER);
  }
  if (returned) *returned = 0;
  auto w = watchOf(dir);
  if (!w) {
    w = std::make_shared<DirWatch>(FdPath(f->fd), watchSubtree, filter, length);
    if (uint32_t c = w->Start()) {
      w->Stop();
      return refuse(c);
    }
    std::lock_guard lk(W().mu);
    W().byHandle[reinterpret_cast<uintptr_t>(dir)] = w;
  }
  std::atomic_ref<uintptr_t>(ov->InternalHigh).store(0);
  std::atomic_ref<uintptr_t>(ov->Internal).store(static_cast<uint32_t>(STATUS_PENDING), std::memory_order_release);
  if (uint32_t c = w->Arm(Read{ov, static_cast<uint8_t*>(buffer), length, ov->hEvent ? ObjectOf(ov->hEvent) : nullptr})) {
    std::atomic_ref<uintptr_t>(ov->Internal).store(0);
    return refuse(c);
  }
  SetErr(ERROR_IO_PENDING);
  return TRUE;
}

BOOL CancelIoEx(HANDLE h, OVERLAPPED* ov) {
  auto w = watchOf(h);
  if (!w || !w->Cancel(ov)) {
    SetErr(ERROR_NOT_FOUND);
    return FALSE;
  }
  return TRUE;
}

}  // namespace velkor::winapi
