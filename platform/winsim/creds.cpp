// The credential store: generic credentials by (type, target folded for case),
// in memory or in a 0600 file under a 0700 folder, written whole to a temporary
// file and renamed into place under an exclusive lock, so that processes sharing
// it never see half a store.
#include "platform/winsim/creds.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <map>
#include <mutex>
#include <sstream>

#include "base/text.h"
#include "base/utf16.h"
#include "platform/winapi/creds.h"
#include "platform/winapi/errors.h"
#include "platform/winsim/paths.h"
#include "platform/winsim/state.h"

namespace velkor::winsim {

namespace {

// Serves the four credential calls from one map of records, kept in memory or in a shared file.
// CredWriteW, CredReadW and CredDeleteW check their arguments and then pass a callback to
// withStore, which picks the map in memory or parses the file under its lock, and writes the file
// back only when the callback returns true. KeepCredentialsIn chooses between the two by setting
// the folder in the shared state, which one mutex guards. A record that was read leaves as a
// single block, which the caller gives back to CredFree.
struct Cred {
  uint32_t type = 0;
  uint32_t persist = 0;
  std::string target;  // UTF-8, as written
  std::string user;
  std::string comment;
  std::string blob;
  int64_t written = 0;  // FILETIME ticks
};
using Store = std::map<std::pair<uint32_t, std::u16string>, Cred>;

// mu guards both members. An empty dir selects memory; once dir is set, memory stays empty and
// unused.
struct CredState {
  std::mutex mu;
  Store memory;
  std::string dir;  // empty: in memory
};

CredState& C() {
  static CredState c;
  return c;
}

// ok is only ever cleared here, so a caller can decode several fields with one flag and test it
// once at the end. Digits are lower case only: "4a" gives 4 * 16 + 10 = 74, the letter J, while
// "4A" clears ok.
std::string unhex(std::string_view h, bool& ok) {
  std::string out;
  if (h.size() % 2) {
    ok = false;
    return out;
  }
  auto val = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    ok = false;
    return 0;
  };
  for (size_t i = 0; i < h.size(); i += 2) out += static_cast<char>(val(h[i]) * 16 + val(h[i + 1]));
  return out;
}

// One line per credential: type, persistence, write time, then target, user,
// comment and blob in hexadecimal ("-" for an empty field). A damaged line is
// passed over: the store never fails because of it.
Store parse(const std::string& text) {
  Store s;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    Cred c;
    std::string t, u, cm, b;
    // Seven blank-separated fields are needed. Extraction fails on a shorter line or a non-number,
    // which is why an empty text is stored as "-" and not as nothing.
    if (!(f >> c.type >> c.persist >> c.written >> t >> u >> cm >> b)) continue;
    bool ok = true;
    auto field = [&](const std::string& h) { return h == "-" ? std::string() : unhex(h, ok); };
    c.target = field(t);
    c.user = field(u);
    c.comment = field(cm);
    c.blob = field(b);
    if (!ok || c.target.empty()) continue;
    // The key is built before the assignment moves c's strings away. When two lines have the same
    // key, the later one wins.
    s[{c.type, FoldKey(c.target)}] = std::move(c);
  }
  return s;
}

// The field order must match what parse extracts. Hexadecimal keeps blanks and line breaks inside
// a value from splitting its line.
std::string format(const Store& s) {
  std::string out;
  auto field = [](const std::string& v) { return v.empty() ? std::string("-") : base::Hex(v); };
  // The folded key is not written, since parse derives it again from the target.
  for (auto& [_, c] : s) {
    out += std::to_string(c.type) + " " + std::to_string(c.persist) + " " + std::to_string(c.written) + " " +
           field(c.target) + " " + field(c.user) + " " + field(c.comment) + " " + field(c.blob) + "\n";
  }
  return out;
}

// Runs fn on the store, and saves it when fn says so. Under C().mu; the file
// store also holds an exclusive lock on its lock file. 0 or a Win32 code.
uint32_t withStore(const std::function<bool(Store&)>& fn) {
  auto& c = C();
  std::lock_guard lk(c.mu);
  // In memory fn changes the live map directly, so its answer about saving has no use here.
  if (c.dir.empty()) {
    fn(c.memory);
    return 0;
  }
  // The lock has a file of its own because the rename below replaces the store file: a lock held
  // on the old one would not stop a process that opens the new one.
  std::string lockPath = c.dir + "/store.lock", path = c.dir + "/store";
  int lfd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lfd < 0) return detail::WinCode(errno);
  flock(lfd, LOCK_EX);
  uint32_t code = 0;
  std::string text;
  // A store file that cannot be opened reads as empty text, so the first write starts from an
  // empty store.
  if (int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
  }
  Store s = parse(text);
  if (fn(s)) {
    // One fixed temporary name is enough, because the lock admits one writer at a time.
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      code = detail::WinCode(errno);
    } else {
      std::string out = format(s);
      // A short write counts as a failure. The data is synced before the rename, so the name never
      // moves to contents that have not reached the disk.
      bool ok = write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()) && fsync(fd) == 0;
      if (close(fd) != 0) ok = false;
      // On any failure the previous store file stays in place and only the temporary file is
      // removed.
      if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        code = winapi::ERROR_DISK_FULL;
        unlink(tmp.c_str());
      }
    }
  }
  flock(lfd, LOCK_UN);
  close(lfd);
  return code;
}

// Counts 100 ns steps from 1601, the FILETIME epoch, which lies 11644473600 seconds before the
// Unix one. Unix time 0 gives 116444736000000000.
int64_t nowTicks() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (static_cast<int64_t>(ts.tv_sec) + 11644473600LL) * 10000000LL + ts.tv_nsec / 100;
}

}  // namespace

// Credentials held in memory are dropped on every call and not carried into the file. If the
// folder is refused, dir keeps its former value.
base::Error KeepCredentialsIn(const std::string& home) {
  auto& c = C();
  std::lock_guard lk(c.mu);
  c.memory.clear();
  if (home.empty()) {
    c.dir.clear();
    return {};
  }
  std::string dir = home + "/creds";
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Errorf("winsim: папка {} не создана: {}", dir, strerror(errno));
  }
  struct stat st;
  // lstat does not follow a symbolic link, so a link named "creds" fails the folder test even if
  // it leads to a folder.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    return base::Errorf("winsim: {} не папка этого пользователя", dir);
  }
  // A folder that others can enter would expose the tokens.
  if ((st.st_mode & 077) && chmod(dir.c_str(), 0700) != 0) {
    return base::Errorf("winsim: права папки {} не исправлены: {}", dir, strerror(errno));
  }
  c.dir = dir;
  return {};
}

// The path is given as soon as a folder is set, even before a first write has created the file.
std::string CredentialFile() {
  auto& c = C();
  std::lock_guard lk(c.mu);
  return c.dir.empty() ? std::string() : c.dir + "/store";
}

namespace detail {
void ResetCredentials() { (void)KeepCredentialsIn(""); }
}  // namespace detail

}  // namespace velkor::winsim

namespace velkor::winapi {

using namespace winsim;

namespace {

BOOL failed(const char* proc, const std::string& target, uint32_t code) {
  RecordCall(proc, target, code);
  detail::SetErr(code);
  return FALSE;
}

// The record handed out by CredReadW: the record, then its texts and blob, in
// one block for CredFree.
CREDENTIALW* block(const Cred& c) {
  auto target = base::ToUTF16(c.target), user = base::ToUTF16(c.user), comment = base::ToUTF16(c.comment);
  // Each text reserves its terminator, even an empty user or comment that gets no pointer. Target
  // "ab" alone takes 3 + 1 + 1 = 5 units.
  size_t units = target.size() + 1 + user.size() + 1 + comment.size() + 1;
  size_t size = sizeof(CREDENTIALW) + units * sizeof(char16_t) + c.blob.size();
  auto* p = static_cast<uint8_t*>(::operator new(size));
  // The zeroes serve as the terminators that put skips over, and leave fields not set below, such
  // as an absent blob's pointer, at null.
  std::memset(p, 0, size);
  auto* r = reinterpret_cast<CREDENTIALW*>(p);
  auto* text = reinterpret_cast<char16_t*>(p + sizeof(CREDENTIALW));
  auto put = [&](const std::u16string& s) {
    char16_t* at = text;
    std::copy(s.begin(), s.end(), text);
    text += s.size() + 1;
    return at;
  };
  r->Type = c.type;
  r->Persist = c.persist;
  r->TargetName = put(target);
  r->UserName = c.user.empty() ? nullptr : put(user);
  r->Comment = c.comment.empty() ? nullptr : put(comment);
  r->LastWritten = FILETIME{static_cast<uint32_t>(c.written), static_cast<uint32_t>(uint64_t(c.written) >> 32)};
  r->CredentialBlobSize = static_cast<uint32_t>(c.blob.size());
  if (!c.blob.empty()) {
    // The blob is placed from the end of the block, so text space left unused by an absent user or
    // comment does not shift it.
    r->CredentialBlob = p + size - c.blob.size();
    std::memcpy(r->CredentialBlob, c.blob.data(), c.blob.size());
  }
  return r;
}

}  // namespace

BOOL CredWriteW(const CREDENTIALW* cred, uint32_t flags) {
  if (!cred || !cred->TargetName || !cred->TargetName[0]) return failed("CredWriteW", "", ERROR_INVALID_PARAMETER);
  std::string target = base::FromUTF16Z(cred->TargetName);
  if (flags != 0 || cred->Type != CRED_TYPE_GENERIC || cred->Persist < CRED_PERSIST_SESSION ||
      cred->Persist > CRED_PERSIST_ENTERPRISE || cred->CredentialBlobSize > CRED_MAX_CREDENTIAL_BLOB_SIZE ||
      (cred->CredentialBlobSize && !cred->CredentialBlob) || cred->AttributeCount != 0) {
    return failed("CredWriteW", target, ERROR_INVALID_PARAMETER);
  }
  Cred c;
  c.type = cred->Type;
  c.persist = cred->Persist;
  c.target = target;
  c.user = base::FromUTF16Z(cred->UserName);
  c.comment = base::FromUTF16Z(cred->Comment);
  c.blob.assign(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
  c.written = nowTicks();
  // A record with the same type and folded target is replaced whole; nothing of the old one is
  // merged.
  uint32_t code = withStore([&](Store& s) {
    s[{c.type, FoldKey(c.target)}] = c;
    return true;
  });
  if (code) return failed("CredWriteW", target, code);
  RecordCall("CredWriteW", target, 0);
  return TRUE;
}

BOOL CredReadW(PCWSTR targetName, uint32_t type, uint32_t flags, CREDENTIALW** out) {
  if (!targetName || !out || flags != 0) return failed("CredReadW", base::FromUTF16Z(targetName), ERROR_INVALID_PARAMETER);
  std::string target = base::FromUTF16Z(targetName);
  // The record is copied out because a store read from the file lives only until withStore
  // returns.
  std::optional<Cred> found;
  uint32_t code = withStore([&](Store& s) {
    auto it = s.find({type, FoldKey(target)});
    if (it != s.end()) found = it->second;
    return false;
  });
  if (code) return failed("CredReadW", target, code);
  if (!found) return failed("CredReadW", target, ERROR_NOT_FOUND);
  *out = block(*found);
  RecordCall("CredReadW", target, 0);
  return TRUE;
}

BOOL CredDeleteW(PCWSTR targetName, uint32_t type, uint32_t flags) {
  if (!targetName || flags != 0) return failed("CredDeleteW", base::FromUTF16Z(targetName), ERROR_INVALID_PARAMETER);
  std::string target = base::FromUTF16Z(targetName);
  bool erased = false;
  uint32_t code = withStore([&](Store& s) {
    erased = s.erase({type, FoldKey(target)}) > 0;
    // Deleting a missing credential returns false and so leaves the file as it was.
    return erased;
  });
  // The save error is tested first: erased is already true when writing the file fails.
  if (code) return failed("CredDeleteW", target, code);
  if (!erased) return failed("CredDeleteW", target, ERROR_NOT_FOUND);
  RecordCall("CredDeleteW", target, 0);
  return TRUE;
}

// Pairs with the operator new in block. The texts and the blob lie inside the same allocation and
// must not be freed apart.
void CredFree(void* buffer) { ::operator delete(buffer); }

}  // namespace velkor::winapi
