#include "windows/local/rules.h"

#include <array>
#include <set>

#include "core/writes/writes.h"
#include "windows/paths/paths.h"

namespace velkor::local {
namespace {

// The fold keys of the service names and affixes, made once.
struct ServiceNames {
  std::set<std::string, std::less<>> names;
  std::string tilde;     // "~": prefix, with the suffix ".tmp"
  std::string office;    // "~$": prefix
  std::string tmp;       // ".tmp": suffix
  std::string rf;        // "~RF": inside the part before ".tmp"
  std::string lock;      // ".~lock.": prefix, with the suffix "#"
  std::string hash;      // "#"
  std::string download;  // ".crdownload": suffix
  // The last bytes of the names and of the suffixes every other rule needs:
  // a key ending in none of them can only match the office prefix.
  std::string ends;
};

const ServiceNames& serviceNames() {
  static const ServiceNames s = [] {
    ServiceNames s;
    for (std::string_view n : {"desktop.ini", "Thumbs.db", "ehthumbs.db", "$RECYCLE.BIN", "System Volume Information"})
      s.names.insert(names::FoldKey(n));
    s.tilde = names::FoldKey("~");
    s.office = names::FoldKey("~$");
    s.tmp = names::FoldKey(".tmp");
    s.rf = names::FoldKey("~RF");
    s.lock = names::FoldKey(".~lock.");
    s.hash = names::FoldKey("#");
    s.download = names::FoldKey(".crdownload");
    for (const auto& n : s.names) s.ends += n.back();
    for (const auto* x : {&s.tmp, &s.hash, &s.download}) s.ends += x->back();
    return s;
  }();
  return s;
}

Verdict allowed() { return {true, ""}; }
Verdict refused(std::string_view text) { return {false, std::string(text)}; }

// A row that may not change: the shared folder's own root with edit rights has
// words of its own, everything else is read-only for this user.
Verdict refusedFor(const index::Placed& row) {
  const auto& e = row.Entry;
  if (e.Access == "edit" && e.AccessRoot && *e.AccessRoot == e.ID) return refused(kSharedRoot);
  return refused(writes::ErrReadOnly.Message());
}

}  // namespace

bool IsService(std::string_view name) {
  if (paths::IsAside(name)) return true;
  const auto& s = serviceNames();
  // A pass asks this of every item, most of them plain names: those are told
  // apart without a key made. Only "~" folds to the office prefix's first
  // byte, and an ASCII last byte ends the key as itself or in upper case.
  if (!name.empty() && name.front() != s.office.front() && static_cast<unsigned char>(name.back()) < 0x80) {
    char last = name.back();
    char up = last >= 'a' && last <= 'z' ? static_cast<char>(last - 'a' + 'A') : last;
    if (s.ends.find(up) == std::string::npos) return false;
  }
  std::string key = names::FoldKey(name);
  std::string_view k = key;
  if (s.names.contains(k)) return true;
  if (k.starts_with(s.office)) return true;
  if (k.size() >= s.tilde.size() + s.tmp.size() && k.starts_with(s.tilde) && k.ends_with(s.tmp)) return true;
  if (k.ends_with(s.tmp) && k.substr(0, k.size() - s.tmp.size()).find(s.rf) != std::string_view::npos) return true;
  if (k.size() >= s.lock.size() + s.hash.size() && k.starts_with(s.lock) && k.ends_with(s.hash)) return true;
  return k.ends_with(s.download);
}

bool isServicePath(std::string_view rel) {
  while (!rel.empty()) {
    auto cut = rel.find('\\');
    auto part = rel.substr(0, cut);
    if (!part.empty() && IsService(part)) return true;
    if (cut == std::string_view::npos) break;
    rel.remove_prefix(cut + 1);
  }
  return false;
}

bool writable(const index::Placed& row) {
  const auto& e = row.Entry;
  if (!e.Access.empty() && e.Access != "edit") return false;
  if (row.Parent == index::kTrash || e.DeletedAt.has_value()) return false;
  return !(e.AccessRoot && *e.AccessRoot == e.ID);
}

Verdict DeleteVerdict(const index::Placed& row) { return writable(row) ? allowed() : refusedFor(row); }

Verdict RenameVerdict(const index::Placed& item, const index::Placed* dest, bool destIsTop, bool targetInside) {
  if (!targetInside) return DeleteVerdict(item);
  if (!writable(item)) return refusedFor(item);
  static const index::Placed none;
  auto err = writes::CheckMove(destIsTop, item, dest ? *dest : none);
  if (!err) return allowed();
  if (base::Is(err, writes::ErrAcrossShare)) return refused(kAcrossShare);
  return refused(err.Message());
}

Action ClassAction(int cls) {
  switch (cls) {
    case writes::ClassTransient: return ActionRetry;
    case writes::ClassQuota:
    case writes::ClassStorageFull: return ActionWaitSpace;
    case writes::ClassSignIn: return ActionWaitSignIn;
    case writes::ClassNameTaken: return ActionNameTaken;
    case writes::ClassChanged: return ActionChanged;
    case writes::ClassRestart: return ActionRestart;
    default: return ActionRefuse;
  }
}

std::string ConflictName(std::string_view name, base::Time t, const names::TakenFn& taken) {
  return names::ConflictCopyAs("Windows", name, t, taken);
}

}  // namespace velkor::local
