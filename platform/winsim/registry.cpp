// The registry as file-backed hives under the home. Each call takes the process's
// registry lock and a file lock on the hive, reads the hive file, works on the
// tree and, when it changed something, replaces the file (written aside, then
// moved over it). A hive file that cannot be read as a hive fails every call on
// it with 1009 and is left untouched.
#include "platform/winsim/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/text.h"
#include "base/utf16.h"
#include "platform/winapi/registry.h"
#include "platform/winsim/home.h"
#include "platform/winsim/paths.h"
#include "platform/winsim/world.h"

namespace velkor::winsim {

using namespace winapi;

namespace {

constexpr uint32_t kBadHive = 1009;  // ERROR_BADDB

enum class Hive { CurrentUser, LocalMachine };

const char* hiveName(Hive h) { return h == Hive::CurrentUser ? "HKCU" : "HKLM"; }

struct Node {
  std::string name;
  std::vector<RegValue> values;
  std::vector<Node> kids;  // in fold-key order, as the registry enumerates them
};

std::u16string fold(std::string_view s) { return FoldKey(s); }

// Returns a pointer into n.kids, so it holds good until that vector gains or loses an element. The
// scan is linear and doesn't rely on the siblings being sorted.
Node* child(Node& n, std::string_view name) {
  auto k = fold(name);
  for (auto& c : n.kids) {
    if (fold(c.name) == k) return &c;
  }
  return nullptr;
}

// Inserts before the first sibling whose folded name is greater, which keeps kids sorted: adding
// "b" between "a" and "c" makes it the second child. It doesn't look for an equal name, so callers
// try child() first; otherwise the key would have a twin. The returned reference dies with the
// next change to n.kids.
Node& addChild(Node& n, std::string_view name) {
  auto k = fold(name);
  auto at = std::find_if(n.kids.begin(), n.kids.end(), [&](const Node& c) { return fold(c.name) > k; });
  return *n.kids.insert(at, Node{std::string(name), {}, {}});
}

// Values keep the order in which they were added, unlike sub-keys. The unnamed value of a key is
// simply the one whose name is empty, and it is found by the same comparison.
RegValue* valueOf(Node& n, std::string_view name) {
  auto k = fold(name);
  for (auto& v : n.values) {
    if (fold(v.name) == k) return &v;
  }
  return nullptr;
}

// ---- Hive files ----

std::string unhex(std::string_view h) {
  // Throws on an odd length or a foreign character instead of returning partial data; the HiveTx
  // constructor catches that and marks the whole hive as bad. For example, "4a" becomes 4 * 16 +
  // 10 = 74, one byte.
  std::string out;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (h.size() % 2) throw std::runtime_error("odd hex");
  for (size_t i = 0; i < h.size(); i += 2) {
    int a = val(h[i]), b = val(h[i + 1]);
    if (a < 0 || b < 0) throw std::runtime_error("bad hex");
    out.push_back(static_cast<char>(a * 16 + b));
  }
  return out;
}

nlohmann::json toJSON(const Node& n) {
  nlohmann::json j;
  j["name"] = n.name;
  j["values"] = nlohmann::json::array();
  // Value data is arbitrary bytes, which a JSON string can't carry, so it is stored as hex digits.
  for (auto& v : n.values) j["values"].push_back({{"name", v.name}, {"type", v.type}, {"data", base::Hex(v.data)}});
  j["keys"] = nlohmann::json::array();
  for (auto& k : n.kids) j["keys"].push_back(toJSON(k));
  return j;
}

// The at() and get() calls throw on a missing member or a wrong type, so one malformed key deep in
// the tree rejects the whole hive rather than loading a part of it.
Node fromJSON(const nlohmann::json& j) {
  Node n;
  n.name = j.at("name").get<std::string>();
  for (auto& v : j.at("values")) {
    n.values.push_back(RegValue{v.at("name").get<std::string>(), v.at("type").get<uint32_t>(),
                                unhex(v.at("data").get<std::string>())});
  }
  // Children are taken in file order and not sorted again; the order set by addChild survives
  // because toJSON writes them in sequence.
  for (auto& k : j.at("keys")) n.kids.push_back(fromJSON(k));
  return n;
}

// Shared by both hives and not recursive: a thread that still holds a HiveTx must not start
// another one, or it waits for itself.
std::mutex regMu;  // one registry call at a time in this process

// One locked look at a hive; Save replaces the file.
class HiveTx {
 public:
  // The mutex comes first, then the file lock: shared for reading, exclusive for writing. A
  // failure leaves a code for Code() instead of throwing, so every user checks it before touching
  // Root().
  HiveTx(Hive h, bool write) : lk_(regMu), write_(write) {
    std::string dir = HomeFolder("registry");
    if (dir.empty()) {
      code_ = ERROR_PATH_NOT_FOUND;
      return;
    }
    file_ = dir + "/" + hiveName(h) + ".json";
    // The lock sits on a separate file because Save renames a new file over the hive. A lock on
    // the hive file itself would stay with the replaced file, and the next process would lock a
    // different one.
    lockFd_ = ::open((file_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0 || flock(lockFd_, write ? LOCK_EX : LOCK_SH) != 0) {
      code_ = ERROR_ACCESS_DENIED;
      return;
    }
    std::ifstream in(file_, std::ios::binary);
    if (!in) return;  // a hive nobody wrote yet is empty
    std::stringstream ss;
    ss << in.rdbuf();
    try {
      // root_ is assigned after the whole tree has been built, so a parse failure leaves it empty
      // rather than half filled.
      root_ = fromJSON(nlohmann::json::parse(ss.str()));
    } catch (const std::exception&) {
      code_ = kBadHive;
    }
  }
  ~HiveTx() {
    // Closing the descriptor drops the file lock. This body runs before the members are destroyed,
    // so the mutex is released after the file lock.
    if (lockFd_ >= 0) ::close(lockFd_);
  }

  // 0 when the hive is usable.
  uint32_t Code() const { return code_; }
  Node& Root() { return root_; }

  // Writes the tree as it stands in root_. Nothing is written unless this is called, so a HiveTx
  // dropped without Save discards its changes.
  uint32_t Save() {
    // A hive that failed to load has an empty root_, and writing that out would wipe the damaged
    // file. A reader holds just the shared lock, so it may not replace the file either.
    if (!write_ || code_) return code_ ? code_ : ERROR_ACCESS_DENIED;
    // A name with bytes that are not UTF-8 is kept with U+FFFD in their place.
    std::string text = toJSON(root_).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The fixed name is enough because the exclusive lock admits one writer at a time. It lies in
    // the same folder as the hive, so the rename stays within one directory.
    std::string tmp = file_ + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return ERROR_ACCESS_DENIED;
    // The mode given to open applies just to a newly created file; a leftover .tmp would keep its
    // old mode without this.
    fchmod(fd, 0600);
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close stands on the left so that it runs even after a failed write; with the operands
    // swapped, the descriptor would leak in that case.
    ok = ::close(fd) == 0 && ok;
    // The short circuit keeps an incomplete .tmp from being renamed over a good hive. A failed
    // write, close or rename each end in the same code.
    if (!ok || ::rename(tmp.c_str(), file_.c_str()) != 0) {
      ::unlink(tmp.c_str());
      return ERROR_DISK_FULL;
    }
    return 0;
  }

 private:
  std::unique_lock<std::mutex> lk_;
  bool write_;
  std::string file_;
  int lockFd_ = -1;
  uint32_t code_ = 0;
  Node root_;
};

// An empty list of parts yields the root itself. The pointer belongs to the tree of the current
// HiveTx and must not outlive it.
Node* find(Node& root, const std::vector<std::string>& parts) {
  Node* n = &root;
  for (auto& p : parts) {
    n = child(*n, p);
    if (!n) return nullptr;
  }
  return n;
}

// ---- Key paths ----

struct KeyPath {
  Hive hive = Hive::CurrentUser;
  std::vector<std::string> parts;  // stored case once resolved
};

// Splits at backslashes and drops empty pieces, so leading, doubled and trailing separators do no
// harm: "A\\B\" adds "A" and "B", and an empty string adds nothing.
void appendParts(std::vector<std::string>& parts, std::string_view sub) {
  size_t i = 0;
  while (i <= sub.size()) {
    size_t j = sub.find('\\', i);
    if (j == std::string_view::npos) j = sub.size();
    if (j > i) parts.emplace_back(sub.substr(i, j - i));
    // At the last piece j equals sub.size(), so i becomes size + 1 and the loop ends.
    i = j + 1;
  }
}

// Takes the short or the long hive name in any ASCII case. "HKCU\Software\X" gives CurrentUser
// with the parts "Software" and "X"; a bare "HKCU" gives no parts, which means the hive's root.
std::optional<KeyPath> parsePath(std::string_view full) {
  std::vector<std::string> parts;
  appendParts(parts, full);
  if (parts.empty()) return std::nullopt;
  std::string h = base::AsciiLower(parts.front());
  KeyPath kp;
  if (h == "hkcu" || h == "hkey_current_user") kp.hive = Hive::CurrentUser;
  else if (h == "hklm" || h == "hkey_local_machine") kp.hive = Hive::LocalMachine;
  else return std::nullopt;
  kp.parts.assign(parts.begin() + 1, parts.end());
  return kp;
}

// Builds on the short hive name, so a fault set through "HKEY_CURRENT_USER\X" also meets a call
// that reaches the key as "HKCU\X".
std::u16string faultKey(const KeyPath& kp) {
  std::string s = hiveName(kp.hive);
  for (auto& p : kp.parts) s += "\\" + p;
  return fold(s);
}

// ---- Handles and faults ----

struct KeyHandle {
  // A handle stores the path, not a Node, because the tree is read anew for each call. The key can
  // therefore vanish while its handle is still open.
  KeyPath path;
  uint32_t access = 0;
};

// Guards handles, nextHandle and faults. openOrCreate takes it through newHandle while its HiveTx
// holds regMu, so code that holds tableMu must not start a HiveTx, or the two could deadlock.
std::mutex tableMu;
std::map<uintptr_t, KeyHandle> handles;
// Handles count up by 4 (0x5000, 0x5004, ...) and closed values are not handed out again.
// ResetRegistry leaves the counter alone, so a handle from before a reset stays unknown instead of
// naming a new key.
uintptr_t nextHandle = 0x5000;
std::multimap<std::u16string, std::pair<uint32_t, uint32_t>> faults;  // key → (ops, code)

std::mutex shellMu;
std::vector<std::string> shellNotes;

// Matches the exact path, not its parents or sub-keys. Entries with equal keys keep their
// insertion order, so the earliest one covering op wins.
uint32_t faultFor(const KeyPath& kp, uint32_t op) {
  std::lock_guard lk(tableMu);
  auto [a, b] = faults.equal_range(faultKey(kp));
  for (auto it = a; it != b; ++it) {
    if (it->second.first & op) return it->second.second;
  }
  return 0;
}

// The key a handle stands for; 6 for an unknown handle.
uint32_t keyOf(HKEY key, KeyHandle& out) {
  auto v = reinterpret_cast<uintptr_t>(key);
  // The two predefined keys have no entry in the table: they stand for a hive's root with full
  // access and can't be closed or run out.
  if (key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE) {
    out = KeyHandle{{key == HKEY_CURRENT_USER ? Hive::CurrentUser : Hive::LocalMachine, {}}, KEY_ALL_ACCESS};
    return 0;
  }
  std::lock_guard lk(tableMu);
  auto it = handles.find(v);
  if (it == handles.end()) return ERROR_INVALID_HANDLE;
  // Copied out, since another thread may close the handle as soon as the lock is released.
  out = it->second;
  return 0;
}

HKEY newHandle(KeyHandle h) {
  std::lock_guard lk(tableMu);
  uintptr_t v = nextHandle;
  nextHandle += 4;
  handles[v] = std::move(h);
  return reinterpret_cast<HKEY>(v);
}

std::string text(PCWSTR p) { return p ? base::FromUTF16Z(p) : std::string(); }

std::string describe(const KeyPath& kp) {
  std::string s = hiveName(kp.hive);
  for (auto& p : kp.parts) s += "\\" + p;
  return s;
}

// The procedures return through here so that failures are recorded as well as successes. It may
// run while the caller still holds the hive's locks.
LSTATUS done(const char* proc, const std::string& detail, uint32_t code) {
  RecordCall(proc, detail, code);
  return static_cast<LSTATUS>(code);
}

// Copies name (with its terminator) into a caller's buffer counted in units.
uint32_t putName(const std::string& name, PWSTR buf, uint32_t* len) {
  auto u = base::ToUTF16(name);
  if (!len) return ERROR_INVALID_PARAMETER;
  // On entry *len counts the terminator, on return it doesn't: "Run" needs a length of at least 4
  // and comes back as 3. When the buffer is too small, neither it nor *len is changed.
  if (!buf || u.size() + 1 > *len) return ERROR_MORE_DATA;
  std::copy(u.begin(), u.end(), buf);
  buf[u.size()] = 0;
  *len = static_cast<uint32_t>(u.size());
  return 0;
}

}  // namespace

// ---- Test and platform access ----

void FailRegistry(std::string_view keyPath, uint32_t ops, uint32_t code) {
  auto kp = parsePath(keyPath);
  if (!kp) return;
  std::lock_guard lk(tableMu);
  auto key = faultKey(*kp);
  if (code == 0) {
    // Code 0 lifts faults at exactly this path. An entry goes as a whole if it shares one bit with
    // ops, even when it was set for further operations.
    std::erase_if(faults, [&](const auto& f) { return f.first == key && (f.second.first & ops); });
    return;
  }
  // This adds to earlier entries rather than replacing them, and faultFor prefers the oldest. To
  // change the code for an operation, clear it with code 0 first.
  faults.emplace(key, std::make_pair(ops, code));
}

namespace {
base::Error hiveError(uint32_t code) { return base::Error::New(fmt::format("winsim: реестр: код {}", code)); }

// Runs fn on the tree under the exclusive lock; fn returns whether it changed something, and false
// skips the save but still counts as success. Handles, access rights and injected faults play no
// part on this route. fn must not call other registry functions, as regMu is held.
template <class F>
base::Error edit(std::string_view keyPath, F&& fn) {
  auto kp = parsePath(keyPath);
  if (!kp) return base::Error::New("winsim: не путь раздела реестра: " + std::string(keyPath));
  HiveTx tx(kp->hive, true);
  if (tx.Code()) return hiveError(tx.Code());
  if (!fn(tx.Root(), kp->parts)) return {};
  if (auto c = tx.Save()) return hiveError(c);
  return {};
}

// Read counterpart of edit. A bad path, an unusable hive and a missing key all come back as none,
// so callers can't tell them apart. fn has to return a copy, because the tree goes away with tx.
template <class T, class F>
T look(std::string_view keyPath, T none, F&& fn) {
  auto kp = parsePath(keyPath);
  if (!kp) return none;
  HiveTx tx(kp->hive, false);
  if (tx.Code()) return none;
  Node* n = find(tx.Root(), kp->parts);
  if (!n) return none;
  return fn(*n);
}

Node& makePath(Node& root, const std::vector<std::string>& parts) {
  Node* n = &root;
  for (auto& p : parts) {
    Node* c = child(*n, p);
    // Inserting changes the kids of the current node and not the vector that holds the node
    // itself, so n stays valid on the way down.
    n = c ? c : &addChild(*n, p);
  }
  return *n;
}
}  // namespace

// Creates missing keys along the path. An existing value is changed in place, so it keeps its
// position and the spelling of its stored name.
base::Error RegPut(std::string_view keyPath, const RegValue& value) {
  return edit(keyPath, [&](Node& root, const std::vector<std::string>& parts) {
    Node& n = makePath(root, parts);
    if (auto* v = valueOf(n, value.name)) {
      v->type = value.type;
      v->data = value.data;
    } else {
      n.values.push_back(value);
    }
    return true;
  });
}

base::Error RegPutString(std::string_view keyPath, std::string_view name, std::string_view text) {
  auto u = base::ToUTF16(text);
  // The terminator is part of the stored data: "ab" becomes 3 units, 6 bytes.
  u.push_back(0);
  return RegPut(keyPath, RegValue{std::string(name), REG_SZ,
                                  std::string(reinterpret_cast<const char*>(u.data()), u.size() * 2)});
}

base::Error RegPutDword(std::string_view keyPath, std::string_view name, uint32_t v) {
  std::string d(4, '\0');
  std::memcpy(d.data(), &v, 4);
  return RegPut(keyPath, RegValue{std::string(name), REG_DWORD, d});
}

base::Error RegMakeKey(std::string_view keyPath) {
  return edit(keyPath, [&](Node& root, const std::vector<std::string>& parts) {
    // Must be asked before makePath, after which the key exists in any case. An existing key thus
    // causes no write.
    bool had = find(root, parts) != nullptr;
    makePath(root, parts);
    return !had;
  });
}

std::optional<RegValue> RegGet(std::string_view keyPath, std::string_view name) {
  return look(keyPath, std::optional<RegValue>(), [&](Node& n) -> std::optional<RegValue> {
    if (auto* v = valueOf(n, name)) return *v;
    return std::nullopt;
  });
}

std::optional<std::string> RegGetString(std::string_view keyPath, std::string_view name) {
  auto v = RegGet(keyPath, name);
  if (!v || (v->type != REG_SZ && v->type != REG_EXPAND_SZ)) return std::nullopt;
  // The halving drops an odd last byte, so the copy below stays within the data. The text then
  // ends at the first NUL; data without a terminator is used in full.
  std::u16string u(v->data.size() / 2, u'\0');
  std::memcpy(u.data(), v->data.data(), u.size() * 2);
  if (auto z = u.find(u'\0'); z != std::u16string::npos) u.resize(z);
  return base::FromUTF16(u);
}

bool RegHasKey(std::string_view keyPath) {
  return look(keyPath, false, [](Node&) { return true; });
}

std::vector<std::string> RegSubKeys(std::string_view keyPath) {
  return look(keyPath, std::vector<std::string>(), [](Node& n) {
    std::vector<std::string> out;
    for (auto& k : n.kids) out.push_back(k.name);
    return out;
  });
}

std::vector<RegValue> RegValues(std::string_view keyPath) {
  return look(keyPath, std::vector<RegValue>(), [](Node& n) { return n.values; });
}

base::Error RegRemoveValue(std::string_view keyPath, std::string_view name) {
  return edit(keyPath, [&](Node& root, const std::vector<std::string>& parts) {
    Node* n = find(root, parts);
    if (!n) return false;
    auto k = fold(name);
    auto before = n->values.size();
    std::erase_if(n->values, [&](const RegValue& v) { return fold(v.name) == k; });
    return n->values.size() != before;
  });
}

base::Error RegDeleteKeyTree(std::string_view keyPath) {
  return edit(keyPath, [&](Node& root, const std::vector<std::string>& parts) {
    // A hive's root has no parent to be removed from; the call succeeds without a change.
    if (parts.empty()) return false;
    std::vector<std::string> up(parts.begin(), parts.end() - 1);
    Node* parent = find(root, up);
    if (!parent) return false;
    auto k = fold(parts.back());
    auto before = parent->kids.size();
    // Nodes hold their children by value, so erasing the key takes its whole subtree along, unlike
    // RegDeleteKeyW, which refuses a key with sub-keys.
    std::erase_if(parent->kids, [&](const Node& c) { return fold(c.name) == k; });
    return parent->kids.size() != before;
  });
}

std::string HiveFile(std::string_view hive) {
  auto kp = parsePath(hive);
  // A name that isn't a hive falls back to the HKCU file.
  return Home() + "/registry/" + (kp ? hiveName(kp->hive) : "HKCU") + ".json";
}

std::vector<std::string> ShellNotifications() {
  std::lock_guard lk(shellMu);
  return shellNotes;
}

namespace detail {
// Forgets handles, faults and notes, but leaves the hive files as they are.
void ResetRegistry() {
  std::lock_guard lk(tableMu);
  handles.clear();
  faults.clear();
  std::lock_guard sl(shellMu);
  shellNotes.clear();
}

void RecordShellNotification(std::string note) {
  std::lock_guard lk(shellMu);
  shellNotes.push_back(std::move(note));
}
}  // namespace detail

}  // namespace velkor::winsim

// ---- The registry procedures ----
namespace velkor::winapi {

using namespace winsim;

namespace {

// Opens (create=false) or creates the key sub below key.
LSTATUS openOrCreate(const char* proc, HKEY key, PCWSTR subKey, uint32_t access, HKEY* out, bool create,
                     uint32_t* disposition) {
  if (!out) return done(proc, "", ERROR_INVALID_PARAMETER);
  *out = nullptr;
  KeyHandle base;
  if (auto c = keyOf(key, base)) return done(proc, text(subKey), c);
  KeyPath kp = base.path;
  // A null or empty sub-key adds no parts, so the call yields a second handle to the same key.
  appendParts(kp.parts, text(subKey));
  std::string what = describe(kp);
  // The right is needed when the path goes below the handle's own key. It is checked before the
  // tree is read, so it also applies to a sub-key that already exists.
  if (create && key != HKEY_CURRENT_USER && key != HKEY_LOCAL_MACHINE && kp.parts.size() > base.path.parts.size() &&
      !(base.access & KEY_CREATE_SUB_KEY)) {
    return done(proc, what, ERROR_ACCESS_DENIED);
  }
  if (auto c = faultFor(kp, RegOpen)) return done(proc, what, c);
  // Creation takes the exclusive lock from the start, as Save refuses to work for a reader.
  HiveTx tx(kp.hive, create);
  if (tx.Code()) return done(proc, what, tx.Code());
  Node* n = &tx.Root();
  bool made = false;
  for (auto& p : kp.parts) {
    Node* c = child(*n, p);
    if (!c) {
      if (!create) return done(proc, what, ERROR_FILE_NOT_FOUND);
      c = &addChild(*n, p);
      made = true;
    }
    // Puts the stored spelling into the path the handle will carry: opening "software" where
    // "Software" is stored gives a handle to "Software". The recorded call keeps the caller's
    // spelling, since what was built earlier.
    p = c->name;
    n = c;
  }
  if (made) {
    // A failed save returns before a handle exists, so *out stays null and new keys are lost with
    // tx.
    if (auto c = tx.Save()) return done(proc, what, c);
  }
  if (disposition) *disposition = made ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *out = newHandle(KeyHandle{kp, access});
  return done(proc, what, 0);
}

// Runs fn on the node of an open key (1018 when the key is gone).
template <class F>
LSTATUS onKey(const char* proc, HKEY key, uint32_t need, uint32_t op, bool write, const std::string& detail, F&& fn) {
  KeyHandle h;
  if (auto c = keyOf(key, h)) return done(proc, detail, c);
  std::string what = describe(h.path) + (detail.empty() ? "" : " " + detail);
  // Every bit in need must have been asked for when the handle was opened.
  if ((h.access & need) != need) return done(proc, what, ERROR_ACCESS_DENIED);
  if (auto c = faultFor(h.path, op)) return done(proc, what, c);
  HiveTx tx(h.path.hive, write);
  if (tx.Code()) return done(proc, what, tx.Code());
  Node* n = find(tx.Root(), h.path.parts);
  if (!n) return done(proc, what, ERROR_KEY_DELETED);
  uint32_t c = fn(*n, tx.Root(), h.path);
  // If fn reports an error, its changes to the tree are dropped with tx and the file stays as it
  // was.
  if (c == 0 && write) c = tx.Save();
  return done(proc, what, c);
}

}  // namespace

// The requested access isn't tested here; it is stored in the handle and checked by later calls.
LSTATUS RegOpenKeyExW(HKEY key, PCWSTR subKey, uint32_t, uint32_t access, HKEY* out) {
  return openOrCreate("RegOpenKeyExW", key, subKey, access, out, false, nullptr);
}

LSTATUS RegCreateKeyExW(HKEY key, PCWSTR subKey, uint32_t, PWSTR, uint32_t, uint32_t access, void*, HKEY* out,
                        uint32_t* disposition) {
  return openOrCreate("RegCreateKeyExW", key, subKey, access, out, true, disposition);
}

LSTATUS RegCloseKey(HKEY key) {
  if (key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE) return 0;
  std::lock_guard lk(tableMu);
  // erase returns the number removed, so closing the same handle twice gives ERROR_INVALID_HANDLE
  // the second time.
  return handles.erase(reinterpret_cast<uintptr_t>(key)) ? 0 : static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
}

LSTATUS RegEnumKeyExW(HKEY key, uint32_t index, PWSTR name, uint32_t* nameLength, uint32_t*, PWSTR, uint32_t*,
                      FILETIME* lastWrite) {
  return onKey("RegEnumKeyExW", key, KEY_ENUMERATE_SUB_KEYS, RegEnumerate, false, std::to_string(index),
               [&](Node& n, Node&, const KeyPath&) -> uint32_t {
                 // The hive is read again on each call, so indexes shift with changes: after key 0
                 // is deleted, the former key 1 answers to 0. Code that deletes while enumerating
                 // should go from the end or stay at 0.
                 if (index >= n.kids.size()) return ERROR_NO_MORE_ITEMS;
                 // Nodes keep no write time, so callers get zero.
                 if (lastWrite) *lastWrite = FILETIME{0, 0};
                 return putName(n.kids[index].name, name, nameLength);
               });
}

LSTATUS RegEnumValueW(HKEY key, uint32_t index, PWSTR name, uint32_t* nameLength, uint32_t*, uint32_t* type,
                      uint8_t* data, uint32_t* dataLength) {
  return onKey("RegEnumValueW", key, KEY_QUERY_VALUE, RegEnumerate, false, std::to_string(index),
               [&](Node& n, Node&, const KeyPath&) -> uint32_t {
                 if (index >= n.values.size()) return ERROR_NO_MORE_ITEMS;
                 const auto& v = n.values[index];
                 // The name is delivered before the data size is checked. If the data buffer then
                 // proves too small, *nameLength already holds the shorter count without the
                 // terminator and must be set again before a retry.
                 if (auto c = putName(v.name, name, nameLength)) return c;
                 if (type) *type = v.type;
                 if (dataLength) {
                   uint32_t size = static_cast<uint32_t>(v.data.size());
                   // A null data pointer asks for the size alone.
                   if (data && *dataLength < size) {
                     *dataLength = size;
                     return ERROR_MORE_DATA;
                   }
                   if (data) std::memcpy(data, v.data.data(), size);
                   *dataLength = size;
                 }
                 return 0;
               });
}

LSTATUS RegQueryValueExW(HKEY key, PCWSTR name, uint32_t*, uint32_t* type, uint8_t* data, uint32_t* dataLength) {
  std::string nm = text(name);
  return onKey("RegQueryValueExW", key, KEY_QUERY_VALUE, RegQuery, false, base::Quote(nm),
               [&](Node& n, Node&, const KeyPath&) -> uint32_t {
                 auto* v = valueOf(n, nm);
                 if (!v) return ERROR_FILE_NOT_FOUND;
                 // Set before the size check, so the type is known even when the call ends in
                 // ERROR_MORE_DATA.
                 if (type) *type = v->type;
                 uint32_t size = static_cast<uint32_t>(v->data.size());
                 // With neither buffer nor length the call just tests that the value exists.
                 if (!dataLength) return data ? ERROR_INVALID_PARAMETER : 0;
                 // Nothing is copied in part: 6 bytes into a buffer of 4 gives ERROR_MORE_DATA and
                 // a length of 6, which suffices for the next try.
                 if (data && *dataLength < size) {
                   *dataLength = size;
                   return ERROR_MORE_DATA;
                 }
                 if (data) std::memcpy(data, v->data.data(), size);
                 *dataLength = size;
                 return 0;
               });
}

LSTATUS RegSetValueExW(HKEY key, PCWSTR name, uint32_t, uint32_t type, const uint8_t* data, uint32_t dataLength) {
  std::string nm = text(name);
  if (!data && dataLength) return done("RegSetValueExW", nm, ERROR_INVALID_PARAMETER);
  return onKey("RegSetValueExW", key, KEY_SET_VALUE, RegSet, true, base::Quote(nm),
               [&](Node& n, Node&, const KeyPath&) -> uint32_t {
                 // Null data passes with length 0 and stores an empty value. The bytes are kept as
                 // given, with no terminator added for strings.
                 std::string bytes(reinterpret_cast<const char*>(data), data ? dataLength : 0);
                 if (auto* v = valueOf(n, nm)) {
                   v->type = type;
                   v->data = std::move(bytes);
                 } else {
                   n.values.push_back(RegValue{nm, type, std::move(bytes)});
                 }
                 return 0;
               });
}

LSTATUS RegDeleteValueW(HKEY key, PCWSTR name) {
  std::string nm = text(name);
  return onKey("RegDeleteValueW", key, KEY_SET_VALUE, RegDeleteValue, true, base::Quote(nm),
               [&](Node& n, Node&, const KeyPath&) -> uint32_t {
                 auto k = fold(nm);
                 auto before = n.values.size();
                 std::erase_if(n.values, [&](const RegValue& v) { return fold(v.name) == k; });
                 // The error for a missing value also keeps onKey from rewriting the hive.
                 return n.values.size() == before ? ERROR_FILE_NOT_FOUND : 0;
               });
}

// Works on the parent of the key, so it doesn't go through onKey. With an empty sub-key the target
// is the handle's own key.
LSTATUS RegDeleteKeyW(HKEY key, PCWSTR subKey) {
  KeyHandle h;
  if (auto c = keyOf(key, h)) return done("RegDeleteKeyW", text(subKey), c);
  KeyPath kp = h.path;
  appendParts(kp.parts, text(subKey));
  std::string what = describe(kp);
  if (kp.parts.empty()) return done("RegDeleteKeyW", what, ERROR_ACCESS_DENIED);  // a hive's root stays
  if (auto c = faultFor(kp, RegDelete)) return done("RegDeleteKeyW", what, c);
  HiveTx tx(kp.hive, true);
  if (tx.Code()) return done("RegDeleteKeyW", what, tx.Code());
  std::vector<std::string> up(kp.parts.begin(), kp.parts.end() - 1);
  Node* parent = find(tx.Root(), up);
  Node* n = parent ? child(*parent, kp.parts.back()) : nullptr;
  if (!n) return done("RegDeleteKeyW", what, ERROR_FILE_NOT_FOUND);
  // The registry deletes only a key without sub-keys.
  if (!n->kids.empty()) return done("RegDeleteKeyW", what, ERROR_ACCESS_DENIED);
  auto k = fold(kp.parts.back());
  // This destroys the node n points to, so n must not be used afterwards. Handles still open on
  // the key stay in the table and get ERROR_KEY_DELETED from onKey.
  std::erase_if(parent->kids, [&](const Node& c) { return fold(c.name) == k; });
  return done("RegDeleteKeyW", what, tx.Save());
}

}  // namespace velkor::winapi
