#include "platform/winsim/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/fullpath.h"
#include "platform/winsim/state.h"

namespace velkor::winsim {

using winapi::ErrnoError;

namespace {

bool isSep(char16_t c) { return c == u'\\'; }

// The simple upper-case mapping of every UTF-16 unit, taken from ICU once:
// names are folded on every look, and a call into ICU per unit costs more
// than the rest of the fold.
const char16_t* upperTable() {
  static const char16_t* const table = [] {
    auto* t = new char16_t[0x10000];
    for (uint32_t u = 0; u < 0x10000; ++u) t[u] = static_cast<char16_t>(u_toupper(static_cast<UChar32>(u)));
    return t;
  }();
  return table;
}

std::u16string upper(std::u16string s) {
  const char16_t* t = upperTable();
  for (auto& c : s) c = t[c];
  return s;
}

bool startsWithFold(std::u16string_view s, std::u16string_view prefix) {
  if (s.size() < prefix.size()) return false;
  const char16_t* t = upperTable();
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (t[s[i]] != t[prefix[i]]) return false;
  }
  return true;
}

// Views into s, which the caller keeps.
std::vector<std::u16string_view> split(std::u16string_view s) {
  std::vector<std::u16string_view> out;
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!isSep(s[i])) continue;
    out.emplace_back(s.substr(from, i - from));
    from = i + 1;
  }
  out.emplace_back(s.substr(from));
  return out;
}

bool isDriveLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// True when host (a real path) lies inside one of the mapped folders.
bool inside(const std::string& real) {
  auto& s = detail::S();
  std::lock_guard lk(s.mu);
  for (auto& [_, r] : s.drives) if (Within(real, r)) return true;
  for (auto& [_, r] : s.shares) if (Within(real, r)) return true;
  return false;
}

struct Parsed {
  std::u16string volume;  // "C:" or "\\server\share"
  char16_t drive = 0;
  std::u16string share;   // folded "\\SERVER\SHARE"
  // In UTF-8, as the host paths they lead to take them (each checked as
  // Windows checks a name first), and the UTF-16 units of each.
  std::vector<std::string> names;
  std::vector<size_t> units;
  bool longForm = false;

  // The units of the full path: the volume, then a separator before each name.
  size_t length() const {
    size_t n = volume.size() + (names.empty() ? 1 : 0);
    for (size_t u : units) n += 1 + u;
    return n;
  }
};

// MAX_PATH, the terminator included.
constexpr size_t kMaxPath = 260;

base::Result<Parsed> parse(std::u16string_view path) {
  Parsed p;
  auto invalid = [] { return base::Fail(ErrnoError(winapi::ERROR_INVALID_NAME)); };
  if (path.empty()) return base::Fail(ErrnoError(winapi::ERROR_PATH_NOT_FOUND));
  bool longForm = path.starts_with(u"\\\\?\\");
  p.longForm = longForm;
  // The long form is split where it stands: only the other forms are
  // rewritten first, into own.
  std::u16string own;
  std::u16string_view rest;
  bool unc = false;
  if (longForm) {
    std::u16string_view r = path.substr(4);
    if (startsWithFold(r, u"UNC\\")) {
      unc = true;
      rest = r.substr(4);
    } else if (r.size() >= 2 && isDriveLetter(r[0]) && r[1] == u':' && (r.size() == 2 || r[2] == u'\\')) {
      p.drive = static_cast<char16_t>(u_toupper(r[0]));
      rest = r.substr(std::min<size_t>(3, r.size()));
    } else {
      return invalid();
    }
  } else {
    std::u16string s(path);
    std::replace(s.begin(), s.end(), u'/', u'\\');
    // A full path (C:\… or \\server\…) needs no current folder.
    const bool full = s.starts_with(u"\\\\") || (s.size() >= 3 && isDriveLetter(s[0]) && s[1] == u':' && isSep(s[2]));
    std::u16string cwd;
    if (!full) {
      auto& st = detail::S();
      std::lock_guard lk(st.mu);
      cwd = st.cwd;
    }
    if (s.starts_with(u"\\\\")) {
      if (s.size() > 2 && (s[2] == u'.' || s[2] == u'?')) return invalid();  // device paths
      unc = true;
      own = s.substr(2);
    } else if (s.size() >= 2 && isDriveLetter(s[0]) && s[1] == u':') {
      p.drive = static_cast<char16_t>(u_toupper(s[0]));
      own = s.substr(2);
      if (own.empty() || !isSep(own[0])) {
        // Drive-relative: from the current folder when it is on that drive, else its top.
        if (upper(cwd.substr(0, 2)) == upper(s.substr(0, 2))) own = cwd.substr(2) + u"\\" + own;
      }
    } else if (!s.empty() && isSep(s[0])) {
      p.drive = static_cast<char16_t>(u_toupper(cwd[0]));
      own = s;
    } else {
      p.drive = static_cast<char16_t>(u_toupper(cwd[0]));
      own = cwd.substr(2) + u"\\" + s;
    }
    rest = own;
  }
  auto names = split(rest);
  if (unc) {
    if (names.size() < 2 || names[0].empty() || names[1].empty()) return base::Fail(ErrnoError(winapi::ERROR_BAD_NETPATH));
    p.volume.append(u"\\\\").append(names[0]).append(u"\\").append(names[1]);
    p.share = upper(p.volume);
    names.erase(names.begin(), names.begin() + 2);
  } else {
    p.volume = std::u16string{p.drive, u':'};
  }
  p.names.reserve(names.size());
  p.units.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    std::u16string_view n = names[i];
    if (longForm) {
      if (n.empty()) {
        if (i + 1 == names.size()) continue;  // one trailing separator
        return invalid();
      }
      if (n == u"." || n == u"..") return invalid();
    } else {
      if (n.empty() || n == u".") continue;
      if (n == u"..") {
        if (p.names.empty()) return invalid();  // above the top of the volume
        p.names.pop_back();
        p.units.pop_back();
        continue;
      }
      // Windows drops trailing dots and spaces of names in ordinary paths.
      while (!n.empty() && (n.back() == u'.' || n.back() == u' ')) n.remove_suffix(1);
      if (n.empty()) return invalid();
    }
    if (CheckName(n) != 0) return invalid();
    p.names.push_back(base::FromUTF16(n));
    p.units.push_back(n.size());
  }
  return p;
}

}  // namespace

std::u16string FoldKey(std::string_view name) { return upper(base::ToUTF16(name)); }
std::u16string FoldKey(std::u16string_view wide) { return upper(std::u16string(wide)); }

namespace {
// FoldKey(name) == key, unit by unit, without building the key of every name
// of a listing: a lookup of an absent name compares it with the whole folder.
bool foldsTo(std::string_view name, std::u16string_view key) {
  size_t k = 0;
  const char16_t* up = upperTable();
  auto next = [&](char16_t u) {
    if (k >= key.size() || up[u] != key[k]) return false;
    ++k;
    return true;
  };
  for (size_t i = 0; i < name.size();) {
    auto r = base::DecodeRune(name, i);
    i += r.len;
    if (r.cp < 0x10000) {
      if (!next(static_cast<char16_t>(r.cp))) return false;
    } else {
      char32_t v = r.cp - 0x10000;
      if (!next(static_cast<char16_t>(0xD800 + (v >> 10))) || !next(static_cast<char16_t>(0xDC00 + (v & 0x3FF)))) {
        return false;
      }
    }
  }
  return k == key.size();
}
}  // namespace

bool Within(const std::string& path, const std::string& root) {
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

std::string RealPath(const std::string& host) {
  char buf[PATH_MAX];
  if (!realpath(host.c_str(), buf)) return {};
  return buf;
}

namespace {
// The units below 0x80 a name may not hold: the controls and <>:"/\|?*.
bool forbiddenUnit(char16_t c) {
  static constexpr auto table = [] {
    std::array<bool, 0x80> t{};
    for (char16_t u = 0; u < 0x20; ++u) t[u] = true;
    for (char u : std::string_view("<>:\"/\\|?*")) t[static_cast<unsigned char>(u)] = true;
    return t;
  }();
  return table[c];
}
}  // namespace

uint32_t CheckName(std::u16string_view n) {
  constexpr uint32_t bad = winapi::ERROR_INVALID_NAME;
  if (n.empty() || n.size() > 255 || n == u"." || n == u"..") return bad;
  for (size_t i = 0; i < n.size(); ++i) {
    char16_t c = n[i];
    // Only these ASCII units are forbidden; a name is checked on every open.
    if (c < 0x80 && forbiddenUnit(c)) return bad;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= n.size() || n[i + 1] < 0xDC00 || n[i + 1] > 0xDFFF) return bad;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return bad;
    }
  }
  if (n.back() == u' ' || n.back() == u'.') return bad;
  // Device names, with or without an extension: only a stem of 3 or 4 units
  // can be one, so other names are not copied to be compared.
  std::u16string_view stemView = n.substr(0, n.find(u'.'));
  while (!stemView.empty() && stemView.back() == u' ') stemView.remove_suffix(1);
  if (stemView.size() != 3 && stemView.size() != 4) return 0;
  std::u16string stem = upper(std::u16string(stemView));
  static const std::u16string devices[] = {u"CON", u"PRN", u"AUX", u"NUL"};
  for (auto& d : devices) if (stem == d) return bad;
  if (stem.size() == 4 && (stem.starts_with(u"COM") || stem.starts_with(u"LPT")) &&
      ((stem[3] >= u'1' && stem[3] <= u'9') || stem[3] == u'\u00B9' || stem[3] == u'\u00B2' || stem[3] == u'\u00B3'))
    return bad;
  return 0;
}

namespace {

// The names of folders that a look for a name not there under the case given
// had to read whole, case-folded, so the next such look costs a lookup
// instead of a read of the folder. Each folder kept is watched through
// inotify, whose events are queued by the very call that changes the folder
// (whoever makes it), so taking them before every answer leaves nothing
// unseen. A name's last event tells whether it is there, with one exception:
// a rename that exchanges two names reports each name as moved away and then
// moved in, so one of them ends on a move away while it is still there. Both
// folders are locked through such a rename, so nothing else happens in them
// between its events: a move away right after a move in of the same name
// (or the first event seen of a folder, which may be the second half of one)
// is looked at again on the disk rather than believed, unless the move in
// was one of the substitute's own, which never exchange. That look waits until
// the folder is asked, through the path it is asked by, so a burst of changes
// in folders not asked costs no look at the disk. A lost event queue is
// forgotten; a folder that cannot be watched is read each time, as without
// the cache.
class FolderNames {
 public:
  // The entry of dir folding like name (the exact name first, else the first
  // in byte order; empty when none), or nullopt when the cache cannot answer.
  // dirSt: the folder's stat (links followed) when the caller has just taken it.
  // dirFd: the folder open, when the caller holds it.
  std::optional<std::string> Find(const std::string& dir, std::string_view name, const struct stat* dirSt,
                                  int dirFd) {
    struct stat st;
    if (dirSt) {
      st = *dirSt;
    } else if (stat(dir.c_str(), &st) != 0) {
      return std::nullopt;
    }
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    std::lock_guard lk(mu_);
    if (!ready()) return std::nullopt;
    drain();
    Key key{st.st_dev, st.st_ino};
    auto it = folders_.find(key);
    if (it == folders_.end()) {
      it = fill(dir, key);
      if (it == folders_.end()) return std::nullopt;
    }
    Folder& f = it->second;
    f.used = ++clock_;
    std::u16string key16 = FoldKey(name);
    settle(f, key16, dir, dirFd);
    auto names = f.byKey.find(key16);
    if (names == f.byKey.end()) return std::string();
    const Names& v = names->second;
    if (v.first == name) return v.first;
    const std::string* best = &v.first;
    for (auto& n : v.more) {
      if (n == name) return n;
      if (n < *best) best = &n;
    }
    return *best;
  }

  // Runs move, the substitute's own rename of an item into the folder with
  // that device and inode as name, which never exchanges two items. Its
  // event there then tells for sure: a move away of name right after it is
  // no exchange's second half. With the cache held, no watch is added
  // meanwhile, so the one event of name moved into that folder since the
  // last drain is the move's own.
  template <class Move>
  int Moved(dev_t dev, ino_t ino, const std::string& name, Move&& move) {
    std::unique_lock lk(mu_);
    auto it = ifd_ >= 0 && owner_ == detail::OwnPid() ? folders_.find(Key{dev, ino}) : folders_.end();
    if (it == folders_.end()) {
      lk.unlock();
      return move();
    }
    int wd = it->second.wd;
    int rc = move();
    if (rc != 0) return rc;
    int saved = errno;
    Track track{wd, &name};
    drain(&track);
    it = folders_.find(Key{dev, ino});
    if (track.count == 1 && it != folders_.end() && it->second.wd == wd && it->second.movedIn == name &&
        it->second.movedInCookie == track.cookie) {
      it->second.movedInPlain = true;
    }
    errno = saved;
    return rc;
  }

  void Forget() {
    std::lock_guard lk(mu_);
    dropAll();
    if (ifd_ >= 0) close(ifd_);
    ifd_ = -1;
    failed_ = false;
    events_ = {};
    gone_ = {};
    dents_.reset();
  }

 private:
  using Key = std::pair<dev_t, ino_t>;
  struct KeyHash {
    size_t operator()(const Key& k) const { return std::hash<uint64_t>()(k.first * 1000003u ^ k.second); }
  };
  // The names of a folder folding to one key: nearly always one, held
  // without a list of its own.
  struct Names {
    std::string first;
    std::vector<std::string> more;
  };
  struct Folder {
    int wd = -1;
    uint64_t used = 0;
    size_t count = 0;
    std::unordered_map<std::u16string, Names> byKey;
    // Names whose last event may not tell, since a name folding like them
    // was last asked for, by fold key, to be looked at again when one is:
    // through the path the folder is asked by, which then surely leads to it.
    // A look answers for one key only, so the names of other keys wait for theirs.
    std::unordered_map<std::u16string, std::vector<std::string>> changed;
    size_t changedCount = 0;
    // The folder's previous event: none seen yet, or the name it moved in
    // (empty after any other event), with the event's cookie and whether the
    // move was the substitute's own.
    bool seen = false;
    std::string movedIn;
    uint32_t movedInCookie = 0;
    bool movedInPlain = false;
  };
  // The events naming one name moved into one watched folder, counted by a drain.
  struct Track {
    int wd;
    const std::string* name;
    int count = 0;
    uint32_t cookie = 0;
  };

  static constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;
  // What the cache may hold: watches are shared with the program's own folder
  // watching under one limit per user, so only a small part of it is taken.
  static constexpr size_t kNames = 1'000'000;
  // Changed names a folder not asked meanwhile may gather before it is let
  // go instead (and read again when next asked).
  static constexpr size_t kChanged = 4096;

  bool ready() {
    // A forked child shares the parent's event queue: what it drained the
    // parent would never see. It starts a cache of its own instead.
    if (ifd_ >= 0 && owner_ != detail::OwnPid()) {
      folders_.clear();
      byWd_.clear();
      names_ = 0;
      close(ifd_);
      ifd_ = -1;
      failed_ = false;
    }
    if (ifd_ >= 0) return true;
    if (failed_) return false;
    ifd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    owner_ = detail::OwnPid();
    if (ifd_ < 0) {
      failed_ = true;
      return false;
    }
    maxFolders_ = 2048;
    if (FILE* lim = fopen("/proc/sys/fs/inotify/max_user_watches", "r")) {
      long n = 0;
      if (fscanf(lim, "%ld", &n) == 1 && n > 0) maxFolders_ = std::min<size_t>(maxFolders_, static_cast<size_t>(n) / 16);
      fclose(lim);
    }
    return true;
  }

  void dropAll() {
    for (auto& [_, f] : folders_) {
      if (ifd_ >= 0) inotify_rm_watch(ifd_, f.wd);
    }
    folders_.clear();
    byWd_.clear();
    names_ = 0;
  }

  void erase(std::unordered_map<Key, Folder, KeyHash>::iterator it, bool unwatch) {
    if (unwatch) inotify_rm_watch(ifd_, it->second.wd);
    byWd_.erase(it->second.wd);
    names_ -= it->second.count;
    folders_.erase(it);
  }

  void add(Folder& f, const std::string& n) { add(f, FoldKey(n), n); }

  void add(Folder& f, std::u16string key, std::string n) {
    auto [it, fresh] = f.byKey.try_emplace(std::move(key));
    Names& v = it->second;
    if (fresh) {
      v.first = std::move(n);
    } else if (v.first == n || std::find(v.more.begin(), v.more.end(), n) != v.more.end()) {
      return;
    } else {
      v.more.push_back(std::move(n));
    }
    ++f.count;
    ++names_;
  }

  void remove(Folder& f, const std::string& n) { remove(f, FoldKey(n), n); }

  void remove(Folder& f, const std::u16string& key, const std::string& n) {
    auto it = f.byKey.find(key);
    if (it == f.byKey.end()) return;
    Names& v = it->second;
    if (v.first == n) {
      if (v.more.empty()) {
        f.byKey.erase(it);
      } else {
        v.first = std::move(v.more.back());
        v.more.pop_back();
      }
    } else {
      auto at = std::find(v.more.begin(), v.more.end(), n);
      if (at == v.more.end()) return;
      v.more.erase(at);
    }
    --f.count;
    --names_;
  }

  // Every event queued so far: the names they mention are kept with their
  // folder, to be looked at when it is asked.
  void drain(Track* track = nullptr) {
    // The whole queue is read before any event is taken: a lost queue makes
    // every event moot, and so does a folder's going for the events before
    // it (a tree removed sends one for each of its names).
    constexpr size_t kEvent = sizeof(inotify_event) + NAME_MAX + 1;
    constexpr size_t kChunk = 16384;
    bool lost = false;
    size_t len = 0;
    for (bool more = true; more;) {
      if (events_.size() < len + kChunk) events_.resize(std::max(len + kChunk, 2 * events_.size()));
      size_t room = events_.size() - len;
      ssize_t n = read(ifd_, events_.data() + len, room);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0 && errno != EAGAIN) lost = true;
        break;
      }
      len += static_cast<size_t>(n);
      // A read takes every queued event that fits, so one that left room for
      // the longest event found the queue empty.
      more = static_cast<size_t>(n) + kEvent > room;
    }
    gone_.clear();
    for (size_t at = 0; at < len && !lost;) {
      auto* ev = reinterpret_cast<const inotify_event*>(events_.data() + at);
      at += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) lost = true;
      if (ev->mask & IN_IGNORED) gone_.push_back(ev->wd);
    }
    if (lost) {
      dropAll();
      return;
    }
    for (size_t at = 0; at < len;) {
      auto* ev = reinterpret_cast<const inotify_event*>(events_.data() + at);
      at += sizeof(inotify_event) + ev->len;
      bool ignored = ev->mask & IN_IGNORED;
      // Watch numbers are not handed out again soon, so the folder whose
      // watch goes later in the queue is the one these events are of.
      if (!ignored && !gone_.empty() && std::find(gone_.begin(), gone_.end(), ev->wd) != gone_.end()) continue;
      auto w = byWd_.find(ev->wd);
      if (w == byWd_.end()) continue;
      auto it = folders_.find(w->second);
      if (it == folders_.end()) continue;
      if (ignored) {
        // The folder went (or was let go): its watch is gone with it.
        erase(it, false);
      } else if (ev->len > 0) {
        if (track && ev->wd == track->wd && (ev->mask & IN_MOVED_TO) && *track->name == ev->name) {
          ++track->count;
          track->cookie = ev->cookie;
        }
        note(it, ev->mask, ev->cookie, ev->name);
      }
    }
  }

  // One event of the folder at it: the name made there, gone from there, or
  // (the half of an exchange it may be) to be looked at again.
  void note(std::unordered_map<Key, Folder, KeyHash>::iterator it, uint32_t mask, uint32_t cookie, const char* name) {
    Folder& f = it->second;
    std::string n(name);
    bool doubtful = (mask & IN_MOVED_FROM) && (!f.seen || (f.movedIn == n && !f.movedInPlain));
    f.seen = true;
    f.movedIn.clear();
    f.movedInPlain = false;
    if (mask & IN_MOVED_TO) {
      f.movedIn = n;
      f.movedInCookie = cookie;
    }
    std::u16string key = FoldKey(n);
    if (doubtful) {
      if (f.changedCount >= kChanged) {
        erase(it, true);
        return;
      }
      auto& names = f.changed[key];
      if (std::find(names.begin(), names.end(), n) == names.end()) {
        names.push_back(std::move(n));
        ++f.changedCount;
      }
      return;
    }
    // A name told for sure is no longer in doubt.
    if (!f.changed.empty()) {
      if (auto at = f.changed.find(key); at != f.changed.end()) {
        auto& names = at->second;
        if (auto k = std::find(names.begin(), names.end(), n); k != names.end()) {
          names.erase(k);
          --f.changedCount;
          if (names.empty()) f.changed.erase(at);
        }
      }
    }
    if (mask & (IN_CREATE | IN_MOVED_TO)) {
      add(f, std::move(key), std::move(n));
    } else {
      remove(f, key, n);
    }
  }

  // The changed names of f folding to key, looked at again through dir (its path now).
  void settle(Folder& f, const std::u16string& key, const std::string& dir, int dirFd) {
    if (f.changed.empty()) return;
    auto at = f.changed.find(key);
    if (at == f.changed.end()) return;
    std::vector<std::string> names = std::move(at->second);
    f.changed.erase(at);
    f.changedCount -= names.size();
    std::string path;
    for (auto& n : names) {
      struct stat e;
      bool there;
      if (dirFd >= 0) {
        there = fstatat(dirFd, n.c_str(), &e, AT_SYMLINK_NOFOLLOW) == 0;
      } else {
        path.assign(dir).append("/").append(n);
        there = lstat(path.c_str(), &e) == 0;
      }
      if (there) {
        add(f, n);
      } else {
        remove(f, n);
      }
    }
  }

  std::unordered_map<Key, Folder, KeyHash>::iterator fill(const std::string& dir, const Key& key) {
    while (!folders_.empty() && (folders_.size() >= maxFolders_ || names_ >= kNames)) {
      auto oldest = folders_.begin();
      for (auto it = folders_.begin(); it != folders_.end(); ++it) {
        if (it->second.used < oldest->second.used) oldest = it;
      }
      erase(oldest, true);
    }
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return folders_.end();
    struct stat st;
    // Watched before it is read, so a change during the read is seen too.
    int wd = fstat(fd, &st) == 0 && Key{st.st_dev, st.st_ino} == key
                 ? inotify_add_watch(ifd_, ("/proc/self/fd/" + std::to_string(fd)).c_str(), kMask)
                 : -1;
    if (wd < 0) {
      close(fd);
      return folders_.end();
    }
    // A watch number still named for a folder whose going is not yet drained.
    if (auto w = byWd_.find(wd); w != byWd_.end()) {
      if (auto it = folders_.find(w->second); it != folders_.end()) erase(it, false);
    }
    auto [it, _] = folders_.try_emplace(key);
    Folder& f = it->second;
    f.wd = wd;
    byWd_[wd] = key;
    // Read into the cache's own buffer: a folder stream's, allocated and
    // freed for each folder, cost more than the read.
    if (!dents_) dents_ = std::make_unique<Dents>();
    char* buf = dents_->bytes;
    for (;;) {
      ssize_t n = getdents64(fd, buf, sizeof dents_->bytes);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        erase(it, true);
        close(fd);
        return folders_.end();
      }
      if (n == 0) break;
      // Room for every name the read brought, so the table grows once per read.
      size_t count = 0;
      for (ssize_t at = 0; at < n; at += reinterpret_cast<dirent64*>(buf + at)->d_reclen) ++count;
      f.byKey.reserve(f.byKey.size() + count);
      for (ssize_t at = 0; at < n;) {
        auto* e = reinterpret_cast<dirent64*>(buf + at);
        at += e->d_reclen;
        std::string_view name = e->d_name;
        if (name != "." && name != "..") add(f, FoldKey(name), std::string(name));
      }
    }
    close(fd);
    return it;
  }

  struct Dents {
    alignas(dirent64) char bytes[32768];
  };
  std::unique_ptr<Dents> dents_;
  // The queue as drain read it, and the watches that went in it.
  std::vector<char> events_;
  std::vector<int> gone_;
  std::mutex mu_;
  int ifd_ = -1;
  pid_t owner_ = 0;
  bool failed_ = false;
  size_t maxFolders_ = 0;
  uint64_t clock_ = 0;
  size_t names_ = 0;
  std::unordered_map<Key, Folder, KeyHash> folders_;
  std::unordered_map<int, Key> byWd_;
};

FolderNames& folderNames() {
  static auto* names = new FolderNames;  // outlives every caller, also at exit
  return *names;
}

// FindEntry that also gives the entry's lstat when the name was found as
// given, so the walk does not ask the file system twice for each folder.
// dirSt: the folder's stat when the walk has just taken it; dirFd: the folder
// open, so the name is looked up in it rather than through its path once more.
// namesFirst: the folder's kept names are asked before the disk, for a name
// most likely missing (a move's target): a missing name costs the file system
// a search of the folder, and the names answer without one.
std::string findEntry(const std::string& dir, std::string_view name, struct stat* exactStat,
                      const struct stat* dirSt = nullptr, int dirFd = -1, bool namesFirst = false) {
  if (namesFirst) {
    if (auto known = folderNames().Find(dir, name, dirSt, dirFd)) return *known;
  }
  struct stat st;
  bool there;
  if (dirFd >= 0) {
    std::string n(name);
    there = fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  } else {
    std::string exact = dir + "/" + std::string(name);
    there = lstat(exact.c_str(), &st) == 0;
  }
  if (there) {
    if (exactStat) *exactStat = st;
    return std::string(name);
  }
  if (auto known = folderNames().Find(dir, name, dirSt, dirFd)) return *known;
  DIR* d = opendir(dir.c_str());
  if (!d) return {};
  auto key = FoldKey(name);
  std::string best;
  while (auto* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (foldsTo(n, key) && (best.empty() || n < best)) best = n;
  }
  closedir(d);
  return best;
}

// Whether every name is there under the case given, none of them a link and
// each but the last a folder: what the walk below finds one lstat at a time,
// asked of the kernel in one walk (a link anywhere refuses it). Names the
// walk below alone may take (empty, "." or "..", or with a slash) are left
// to it. Only the first `count` names are taken; fdOut (when given) keeps the
// item open (O_PATH) for the caller, who closes it. On failure errno tells why.
bool exactPlainFd(const std::string& root, const std::vector<std::string>& names, size_t count, struct stat* last,
                  int* fdOut, int openFlags = O_PATH | O_CLOEXEC) {
  std::string host;
  size_t len = root.size();
  for (size_t i = 0; i < count; ++i) len += 1 + names[i].size();
  host.reserve(len);
  host.append(root);
  for (size_t i = 0; i < count; ++i) {
    const std::string& n = names[i];
    if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos ||
        n.find('\0') != std::string::npos) {
      errno = EINVAL;
      return false;
    }
    host.append("/").append(n);
  }
  open_how how{};
  how.flags = static_cast<uint64_t>(openFlags);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = syscall(SYS_openat2, AT_FDCWD, host.c_str(), &how, sizeof how);
  if (fd < 0) return false;
  bool ok = fstat(static_cast<int>(fd), last) == 0;
  if (ok && fdOut) {
    *fdOut = static_cast<int>(fd);
  } else {
    close(static_cast<int>(fd));
  }
  return ok;
}

bool exactPlain(const std::string& root, const std::vector<std::string>& names, struct stat* last) {
  return exactPlainFd(root, names, names.size(), last, nullptr);
}

}  // namespace

std::string FindEntry(const std::string& dir, std::string_view name) { return findEntry(dir, name, nullptr); }

void ForgetFolderNames() { folderNames().Forget(); }

int RenameOwn(const std::string& from, const Location& to, const std::string& toHost, bool replace) {
  auto move = [&] {
    return replace ? rename(from.c_str(), toHost.c_str())
                   : renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, toHost.c_str(), RENAME_NOREPLACE);
  };
  size_t slash = toHost.rfind('/');
  if (to.parentIno == 0 || slash == std::string::npos) return move();
  return folderNames().Moved(to.parentDev, to.parentIno, toHost.substr(slash + 1), move);
}

std::string Location::Host() const {
  size_t len = root.size();
  for (auto& p : parts) len += 1 + p.size();
  std::string h;
  h.reserve(len);
  h.append(root);
  for (auto& p : parts) h.append("/").append(p);
  return h;
}

std::string Location::ParentHost() const {
  std::string h = root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) h.append("/").append(parts[i]);
  return h;
}

std::u16string Location::VolumeRelative() const {
  std::u16string w;
  for (auto& p : parts) w += u"\\" + base::ToUTF16(p);
  return w.empty() ? u"\\" : w;
}

std::u16string Location::Win() const { return volume + VolumeRelative(); }

namespace {

// openFd: the caller means to open the item with openFlags; when the whole
// path is there as given with no link on it, that open is the walk's one look
// (its fstat the stat) and the descriptor is handed over in *openFd.
base::Result<Location> resolve(std::u16string_view path, bool followLast, bool likelyMissing, int openFlags = 0,
                               int* openFd = nullptr) {
  auto p = parse(path);
  if (!p) return base::Fail(p.error());
  Location loc;
  loc.volume = p->volume;
  {
    auto& s = detail::S();
    std::lock_guard lk(s.mu);
    // A program not declared long-path aware reaches deep paths only in the long form.
    if (!p->longForm && !s.longPaths && p->length() >= kMaxPath) {
      return base::Fail(ErrnoError(winapi::ERROR_FILENAME_EXCED_RANGE));
    }
    if (p->drive) {
      auto it = s.drives.find(p->drive);
      if (it == s.drives.end()) return base::Fail(ErrnoError(winapi::ERROR_PATH_NOT_FOUND));
      loc.root = it->second;
    } else {
      auto it = s.shares.find(p->share);
      if (it == s.shares.end()) return base::Fail(ErrnoError(winapi::ERROR_BAD_NETPATH));
      loc.root = it->second;
    }
  }
  loc.exists = true;
  std::vector<std::string> names;
  bool missing = false;  // the one-call look found no such path as given
  const size_t count = p->names.size();
  if (count) {
    names = std::move(p->names);
    if (likelyMissing) {
      // The look at the whole path is left out: it would mostly miss.
      missing = true;
    } else if (openFd ? exactPlainFd(loc.root, names, names.size(), &loc.st, openFd, openFlags | O_CLOEXEC)
                      : exactPlain(loc.root, names, &loc.st)) {
      loc.statKnown = true;
      loc.plain = true;
      loc.given = names.back();
      loc.parts = std::move(names);
      return loc;
    } else {
      missing = errno == ENOENT;
    }
  }
  std::string cur = loc.root;
  // The root is a real path, so only a link on the way can lead the parent
  // elsewhere: without one its real path is its path, and the costly check of
  // where it really is (a read of every name on the way) is left out.
  bool linked = false;
  size_t from = 0;
  // The folder the walk stands in, when its stat (links followed) is known.
  struct stat curSt;
  bool curKnown = false;
  int curFd = -1;
  // A name missing (a new file, a move's target): the folders on the way
  // are most often there as given, which one call tells; then only the last
  // name is looked for.
  if (missing && names.size() > 1) {
    if (exactPlainFd(loc.root, names, names.size() - 1, &curSt, &curFd)) {
      if (S_ISDIR(curSt.st_mode)) {
        curKnown = true;
        from = names.size() - 1;
        for (size_t i = 0; i < from; ++i) {
          cur.append("/").append(names[i]);
          loc.parts.push_back(std::move(names[i]));
        }
      } else {
        close(curFd);
        curFd = -1;
      }
    }
  }
  for (size_t i = from; i < count; ++i) {
    std::string want = std::move(names[i]);
    bool last = i + 1 == count;
    struct stat st;
    st.st_mode = 0;
    if (last && curKnown) {
      loc.parentDev = curSt.st_dev;
      loc.parentIno = curSt.st_ino;
    }
    std::string found = findEntry(cur, want, &st, curKnown ? &curSt : nullptr, curFd, last && likelyMissing);
    if (curFd >= 0) close(curFd);
    curFd = -1;
    curKnown = false;
    if (last) loc.given = want;
    if (found.empty()) {
      if (!last) return base::Fail(ErrnoError(winapi::ERROR_PATH_NOT_FOUND));
      loc.parts.push_back(want);
      loc.exists = false;
      break;
    }
    cur.append("/").append(found);
    loc.parts.push_back(found);
    if (last && st.st_mode != 0) {
      loc.st = st;
      loc.statKnown = true;
    }
    if (!last) {
      // Found under another case: the walk has no lstat of it yet.
      bool ok = st.st_mode != 0 || lstat(cur.c_str(), &st) == 0;
      if (ok && S_ISLNK(st.st_mode)) {
        linked = true;
        ok = stat(cur.c_str(), &st) == 0;
      }
      if (!ok || !S_ISDIR(st.st_mode)) return base::Fail(ErrnoError(winapi::ERROR_PATH_NOT_FOUND));
      curSt = st;
      curKnown = true;
    }
  }
  // Links on the way (and the last one when followed) must stay inside.
  if (linked) {
    std::string parent = RealPath(loc.ParentHost());
    if (parent.empty() || !inside(parent)) return base::Fail(ErrnoError(winapi::ERROR_ACCESS_DENIED));
  }
  if (followLast && loc.exists && !loc.parts.empty()) {
    struct stat st;
    bool known = loc.statKnown || lstat(loc.Host().c_str(), &st) == 0;
    if (loc.statKnown) st = loc.st;
    if (known && S_ISLNK(st.st_mode)) {
      std::string target = RealPath(loc.Host());
      if (target.empty()) return base::Fail(ErrnoError(winapi::ERROR_FILE_NOT_FOUND));
      if (!inside(target)) return base::Fail(ErrnoError(winapi::ERROR_ACCESS_DENIED));
    }
  }
  return loc;
}

}  // namespace

base::Result<Location> Resolve(std::u16string_view path, bool followLast) { return resolve(path, followLast, false); }

base::Result<Location> ResolveTarget(std::u16string_view path) { return resolve(path, false, true); }

base::Result<Location> ResolveOpen(std::u16string_view path, bool followLast, int openFlags, int* fd) {
  *fd = -1;
  return resolve(path, followLast, false, openFlags, fd);
}

bool LocateHostVolume(const std::string& host, std::u16string* volume, std::string* root) {
  // The deepest mapped folder holding the path: a folder mapped inside another
  // is a volume of its own.
  auto& s = detail::S();
  std::lock_guard lk(s.mu);
  const std::string* best = nullptr;
  for (auto& [letter, r] : s.drives) {
    if (!r.empty() && (!best || r.size() > best->size()) && Within(host, r)) {
      best = &r;
      *volume = std::u16string{letter, u':'};
    }
  }
  for (auto& [share, r] : s.shares) {
    if (!r.empty() && (!best || r.size() > best->size()) && Within(host, r)) {
      best = &r;
      *volume = share;
    }
  }
  if (!best) return false;
  *root = *best;
  return true;
}

base::Result<Location> LocateHost(const std::string& host) {
  Location loc;
  if (!LocateHostVolume(host, &loc.volume, &loc.root)) return base::Fail(ErrnoError(winapi::ERROR_PATH_NOT_FOUND));
  std::string rest = host.substr(loc.root.size());
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = rest.find('/', i + 1);
    if (j == std::string::npos) j = rest.size();
    std::string n = rest.substr(i + 1, j - i - 1);
    if (!n.empty()) loc.parts.push_back(n);
    i = j;
  }
  // The callers name what they hold open: whether the name is still there is
  // not looked at.
  loc.exists = true;
  return loc;
}

}  // namespace velkor::winsim

// ---- GetFullPathNameW ----
namespace velkor::winapi {

uint32_t GetFullPathNameW(PCWSTR name, uint32_t size, PWSTR buf, PWSTR* filePart) {
  if (filePart) *filePart = nullptr;
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string_view in(name);
  std::u16string out;
  size_t lastName = std::u16string::npos;
  if (in.starts_with(u"\\\\?\\")) {
    out = std::u16string(in);  // the long form is taken as it is
    lastName = out.rfind(u'\\') + 1;
  } else {
    auto p = winsim::parse(in);
    if (!p) {
      SetLastError(ErrnoOf(p.error()));
      return 0;
    }
    out = p->volume;
    for (auto& n : p->names) {
      out += u"\\";
      lastName = out.size();
      out += base::ToUTF16(n);
    }
    if (p->names.empty()) out += u"\\";
    else if (in.ends_with(u"\\") || in.ends_with(u"/")) {
      out += u"\\";
      lastName = std::u16string::npos;
    }
  }
  if (!buf || out.size() + 1 > size) return static_cast<uint32_t>(out.size() + 1);
  std::copy(out.begin(), out.end(), buf);
  buf[out.size()] = 0;
  if (filePart && lastName != std::u16string::npos && lastName < out.size()) *filePart = buf + lastName;
  return static_cast<uint32_t>(out.size());
}

}  // namespace velkor::winapi
