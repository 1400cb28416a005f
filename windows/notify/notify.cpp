/*
 * Decides inside the platform's delete and rename callbacks whether the operation may go on.
 * onDelete and onRename turn the callback into a Request, within enters the State that current
 * points to, handle gets the verdict from judge and turns it into a Ring entry or a notice, and
 * answer acknowledges it before the State is left. Index reads and notices run as tasks that share
 * Reads and Said, so a verdict can give up on a slow read. Close relies on this order: turn new
 * callbacks away, let the running ones leave, then wait for the tasks they started.
 */
#include "windows/notify/notify.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "base/group.h"
#include "base/utf16.h"
#include "core/names/names.h"
#include "platform/winapi/errors.h"
#include "platform/winapi/kernel.h"
#include "windows/local/rules.h"
#include "windows/paths/paths.h"

namespace velkor::notify {

using namespace winapi;
using Steady = std::chrono::steady_clock;

namespace {

constexpr size_t kMaxReads = 16;
constexpr auto kSayAgain = std::chrono::seconds(2);
constexpr auto kBusyAgain = std::chrono::seconds(60);
// The size above which say sweeps out expired entries. It is not a hard cap: entries still inside
// kSayAgain, or whose notice call is running, stay.
constexpr size_t kMaxSaid = 256;

bool sameText(std::string_view a, std::string_view b) { return names::FoldKey(a) == names::FoldKey(b); }

// Ids with this prefix have no index row to judge by. destOf gives its made-up folder row an id of
// the same form.
bool isNew(std::string_view id) { return id.starts_with("#new:"); }

// One index read, shared by every verdict that waits for the same id while it runs.
struct Read {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<index::Placed> row;  // found without failure
};

// rmu guards the map and is never held together with a Read's mu, so the two locks need no order
// between them.
struct Reads {
  std::mutex rmu;
  std::map<std::string, std::shared_ptr<Read>, std::less<>> inFlight;
};

// Notices given, so that the same refusal is not told over and over.
struct Said {
  struct Told {
    base::Time at;
    bool busy = false;  // its notice call has not returned yet
  };
  std::mutex smu;
  std::map<std::string, Told, std::less<>> said;
  std::optional<base::Time> busyAt;
};

}  // namespace

struct Notify::State {
  // One function object serves all read tasks, so it must bear being called from up to kMaxReads
  // threads at once.
  std::shared_ptr<const Lookup> lookup;
  std::function<base::Result<cf::Identity>(std::string_view)> identity;
  TellFn tell;
  base::Clock* clock = nullptr;
  std::chrono::nanoseconds wait{};
  std::vector<std::string> roots;

  // Guards ring; reads, said and the callback count have locks of their own.
  std::mutex mu;
  Ring ring;
  std::shared_ptr<Reads> reads = std::make_shared<Reads>();
  std::shared_ptr<Said> said = std::make_shared<Said>();

  // Callbacks inside this State, and whether it still answers.
  std::mutex cmu;
  std::condition_variable ccv;
  int active = 0;
  bool closed = false;

  // Reads and notices; the tasks hold only what they touch, never the State.
  base::Group tasks;

  // Enters a callback; false once closed.
  bool enter() {
    std::lock_guard lk(cmu);
    if (closed) return false;
    active++;
    return true;
  }
  void leave() {
    std::lock_guard lk(cmu);
    if (--active == 0) ccv.notify_all();
  }

  void later(std::function<void()> fn) { tasks.Go(std::move(fn)); }
};

namespace {

// Callbacks are plain functions without a context pointer of their own, so they find their Notify
// here. A loaded copy keeps the State alive even if its Notify is destroyed meanwhile.
std::atomic<std::shared_ptr<Notify::State>> current;

struct Request {
  std::string_view kind;  // local::kNoticeDelete or kNoticeRename
  std::string id;
  std::string from, to;
  bool inside = false, folder = false, undelete = false;
};

enum class Got { Found, NotFound, Busy };

// The reads of one verdict: one deadline for all of them.
struct Look {
  Notify::State& s;
  Steady::time_point deadline;
  bool busy = false;

  // Joins the read already running for this id or starts one, then waits until the shared
  // deadline. Lookup and insertion happen under one hold of rmu, so two verdicts cannot both start
  // a read for the same id. Busy means that no slot was free or time ran out; a failed read and a
  // missing row both come out as NotFound.
  Got placed(const std::string& id, index::Placed* out) {
    std::shared_ptr<Read> r;
    {
      std::lock_guard lk(s.reads->rmu);
      auto it = s.reads->inFlight.find(id);
      if (it != s.reads->inFlight.end()) {
        r = it->second;
      } else if (s.reads->inFlight.size() >= kMaxReads) {
        busy = true;
        return Got::Busy;
      } else {
        r = std::make_shared<Read>();
        s.reads->inFlight.emplace(id, r);
        // The order in the task matters: the row is stored first, then the id leaves inFlight, and
        // done is set last. A caller woken by done therefore finds the slot free already, and its
        // next verdict for this id reads the index afresh.
        s.later([reads = s.reads, lookup = s.lookup, r, id] {
          auto got = (*lookup)(id);
          std::optional<index::Placed> row;
          if (got && got->has_value()) row = std::move(**got);
          {
            std::lock_guard l(r->mu);
            r->row = std::move(row);
          }
          {
            std::lock_guard l(reads->rmu);
            if (auto it = reads->inFlight.find(id); it != reads->inFlight.end() && it->second == r)
              reads->inFlight.erase(it);
          }
          std::lock_guard l(r->mu);
          r->done = true;
          r->cv.notify_all();
        });
      }
    }
    std::unique_lock lk(r->mu);
    // Giving up does not cancel the read: it keeps its slot until the lookup returns. The
    // predicate is tested even when the deadline has passed, so a finished read still counts.
    if (!r->cv.wait_until(lk, deadline, [&] { return r->done; })) {
      busy = true;
      return Got::Busy;
    }
    // The row is copied out below rather than moved, since other verdicts may be waiting on the
    // same Read.
    if (!r->row) return Got::NotFound;
    *out = *r->row;
    return Got::Found;
  }
};

struct Judged {
  bool allowed = true;
  std::string words;
};

Judged allow() { return {}; }
Judged from(const local::Verdict& v) { return {v.Allowed, v.Text}; }

// The destination folder of a target inside the root: its row, the root (dest
// empty, top true), or false when it cannot be resolved now.
bool destOf(Notify::State& s, Look& look, std::string_view to, std::optional<index::Placed>& dest, bool& top) {
  bool first = true;
  // Climbs from the target's parent towards the root until a folder has an index row; folders
  // without a usable id or row are passed over. For "Team\new\t.txt" with "new" unknown, it tries
  // "Team\new", then "Team", and builds a row for "new" from Team's rights. The step expression
  // also runs after continue, so first is true for the direct parent alone.
  for (std::string_view cur = parentRel(to); !cur.empty(); cur = parentRel(cur), first = false) {
    auto id = s.identity(cur);
    if (!id) return false;
    if (id->NotCloudFile || id->ID.empty() || isNew(id->ID)) continue;
    index::Placed row;
    auto got = look.placed(id->ID, &row);
    if (got == Got::Busy) return false;
    if (got == Got::NotFound) continue;
    if (first) {
      dest = std::move(row);
    } else {
      // A new folder inside the nearest known one: it has that folder's rights.
      index::Placed made;
      made.Entry.ID = "#new:unknown";
      made.Entry.Type = "folder";
      made.Parent = row.Entry.ID;
      made.Entry.Access = row.Entry.Access;
      // A folder with rights but no AccessRoot is taken as the root of its own share. Without
      // rights the root stays unset, as for the user's own folders.
      if (!row.Entry.Access.empty()) made.Entry.AccessRoot = row.Entry.AccessRoot.value_or(row.Entry.ID);
      dest = std::move(made);
    }
    return true;
  }
  top = true;
  return true;
}

Judged judge(Notify::State& s, const Request& q, bool& busy) {
  if (q.id.empty() || isNew(q.id)) return allow();
  // The deadline is fixed once, so the item's read and those for the destination share one wait
  // instead of adding up.
  Look look{s, Steady::now() + std::chrono::duration_cast<Steady::duration>(s.wait)};
  index::Placed item;
  auto got = look.placed(q.id, &item);
  busy = look.busy;
  if (got != Got::Found) return allow();
  if (q.kind == local::kNoticeDelete) return from(local::DeleteVerdict(item));
  if (!q.inside) return from(local::RenameVerdict(item, nullptr, false, false));
  std::optional<index::Placed> dest;
  bool top = false;
  bool resolved = destOf(s, look, q.to, dest, top);
  busy = look.busy;
  if (!resolved) {
    // With the destination unresolved, a plain rename can still be judged, because its folder is
    // the item's own parent, known from the index row. A move to another folder has no such
    // substitute and is allowed.
    if (!sameText(parentRel(q.to), parentRel(q.from))) return allow();
    dest.reset();
    top = false;
    if (!item.Parent.empty()) {
      index::Placed parent;
      auto pg = look.placed(item.Parent, &parent);
      busy = look.busy;
      if (pg != Got::Found) return allow();
      dest = std::move(parent);
    } else {
      top = true;
    }
  }
  return from(local::RenameVerdict(item, dest ? &*dest : nullptr, top, true));
}

void say(Notify::State& s, const std::string& title, const std::string& text) {
  // The zero byte keeps title and text apart, so "ab" with "c" and "a" with "bc" give different
  // keys.
  std::string key = title + '\0' + text;
  auto now = s.clock->Now();
  {
    std::lock_guard lk(s.said->smu);
    auto& said = s.said->said;
    // A repeat returns without touching the stored time, so repeats do not stretch the window: of
    // refusals at 0, 1.5 and 2.1 s the first and third are told, provided the first call has
    // returned.
    if (auto it = said.find(key); it != said.end() && (it->second.busy || now - it->second.at < kSayAgain)) return;
    if (said.size() > kMaxSaid)
      std::erase_if(said, [&](const auto& kv) { return !kv.second.busy && now - kv.second.at >= kSayAgain; });
    said[key] = {now, true};
  }
  s.later([said = s.said, tell = s.tell, key, title, text] {
    if (tell) tell(title, text);
    std::lock_guard lk(said->smu);
    if (auto it = said->said.find(key); it != said->said.end()) it->second.busy = false;
  });
}

void noteBusy(Notify::State& s) {
  auto now = s.clock->Now();
  {
    std::lock_guard lk(s.said->smu);
    if (s.said->busyAt && now - *s.said->busyAt < kBusyAgain) return;
    s.said->busyAt = now;
  }
  s.later([tell = s.tell] {
    if (tell) tell("Ответ системе без сверки прав", "указатель занят");
  });
}

// True to allow.
bool handle(Notify::State& s, const Request& q) {
  // An undelete passes before any index read and is not added to the ring.
  if (q.undelete) return true;
  bool busy = false;
  Judged j = judge(s, q, busy);
  if (busy) noteBusy(s);
  if (j.allowed) {
    std::lock_guard lk(s.mu);
    // The time is taken under the lock, so concurrent callbacks append in time order, which
    // Ring::prune relies on. Operations allowed for want of a row or of time are kept too.
    s.ring.Add(s.clock->Now(), local::Notice{std::string(q.kind), q.id, q.from, q.to, q.folder});
    return true;
  }
  std::string title;
  // A rename that leaves the root gets the deletion title, since to the sync folder it is one;
  // moving to the Recycle Bin arrives this way.
  if (q.kind == local::kNoticeRename && q.inside)
    title = sameText(parentRel(q.from), parentRel(q.to)) ? "Переименование отклонено" : "Перенос отклонён";
  else
    title = "Удаление отклонено";
  say(s, title, "«" + q.from + "»: " + j.words);
  return false;
}

void answer(const std::shared_ptr<Notify::State>& s, const cf::CallbackKeys& keys, uint32_t type, bool allowed) {
  auto err = cf::Ack(keys, type, allowed ? 0 : STATUS_CLOUD_FILE_ACCESS_DENIED);
  if (err && s) s->later([tell = s->tell, text = err.Message()] {
    if (tell) tell("Ответ системе не принят", text);
  });
}

// Runs one callback against the current Notify: allowed when there is none or
// it has closed.
template <class Fn>
void within(uint32_t ackType, const cf::CallbackKeys& keys, Fn&& judgeWith) {
  auto s = current.load();
  if (s && s->enter()) {
    bool allowed = judgeWith(*s);
    // Must come before leave: answer may start a task, and Close waits for the tasks once active
    // has dropped to zero.
    answer(s, keys, ackType, allowed);
    s->leave();
    return;
  }
  answer(nullptr, keys, ackType, true);
}

void onDelete(const cf::CallbackInfo* info, const cf::CallbackParameters* params) {
  auto keys = cf::Keys(*info);
  uint32_t flags = cf::Delete(*params).Flags;
  std::string path = base::FromUTF16Z(info->NormalizedPath);
  within(CF_OPERATION_TYPE_ACK_DELETE, keys, [&](Notify::State& s) {
    Request q{local::kNoticeDelete, keys.FileIdentity, relTo(s.roots, path).value_or(""), "", false,
              (flags & CF_CALLBACK_DELETE_FLAG_IS_DIRECTORY) != 0,
              (flags & CF_CALLBACK_DELETE_FLAG_IS_UNDELETE) != 0};
    return handle(s, q);
  });
}

void onRename(const cf::CallbackInfo* info, const cf::CallbackParameters* params) {
  auto keys = cf::Keys(*info);
  auto rn = cf::Rename(*params);
  std::string path = base::FromUTF16Z(info->NormalizedPath);
  within(CF_OPERATION_TYPE_ACK_RENAME, keys, [&](Notify::State& s) {
    Request q{local::kNoticeRename, keys.FileIdentity, relTo(s.roots, path).value_or(""), "", false,
              (rn.Flags & CF_CALLBACK_RENAME_FLAG_IS_DIRECTORY) != 0, false};
    // Unless both the flag and relTo place the target under the root, to stays empty and inside
    // false, and the item is judged as leaving the root.
    if ((rn.Flags & CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE) && rn.TargetPath) {
      if (auto to = relTo(s.roots, *rn.TargetPath)) {
        q.to = *to;
        q.inside = true;
      }
    }
    return handle(s, q);
  });
}

}  // namespace

Lookup ReaderLookup(index::Reader r) {
  return [r = std::move(r)](std::string_view id) { return r.Placed(id); };
}

std::unique_ptr<Notify> Notify::New(std::string_view root, Lookup idx, TellFn tell, Options opts) {
  auto s = std::make_shared<State>();
  // A long form is taken as it is: cleaning would take it for a rooted path.
  std::string r = root.starts_with("\\\\?\\") ? std::string(root) : paths::Clean(root);
  while (r.size() > 1 && r.back() == '\\') r.pop_back();
  s->lookup = std::make_shared<const Lookup>(std::move(idx));
  s->tell = std::move(tell);
  s->clock = opts.Clock ? opts.Clock : &base::RealClock();
  s->wait = opts.Wait;
  s->identity = opts.Identity ? std::move(opts.Identity)
                              : [r](std::string_view rel) -> base::Result<cf::Identity> {
                                  return cf::IdentityAt(rel.empty() ? r : r + "\\" + std::string(rel));
                                };
  // Worked out once, while the folder can be opened; a root that does not open yet is known by its
  // textual form alone.
  s->roots = volumeForms(r);
  return std::unique_ptr<Notify>(new Notify(std::move(s)));
}

Notify::~Notify() { Close(); }

std::vector<cf::CallbackRegistration> Notify::Callbacks() {
  current.store(s_);
  return {{CF_CALLBACK_TYPE_NOTIFY_DELETE, 0, &onDelete}, {CF_CALLBACK_TYPE_NOTIFY_RENAME, 0, &onRename}};
}

std::vector<local::Notice> Notify::Recent(base::Time since) {
  std::lock_guard lk(s_->mu);
  return s_->ring.Since(s_->clock->Now(), since);
}

void Notify::Close() {
  auto mine = s_;
  // Clears current only if it still points here, so closing an older Notify leaves a newer one in
  // charge.
  current.compare_exchange_strong(mine, nullptr);
  {
    std::unique_lock lk(s_->cmu);
    s_->closed = true;
    // Waits for active to reach zero, so a call from within a callback, such as from the Identity
    // function, would wait for itself.
    s_->ccv.wait(lk, [&] { return s_->active == 0; });
  }
  s_->tasks.Wait();
}

void Ring::prune(base::Time now, size_t adding) {
  size_t old = 0;
  while (old < ring_.size() && now - ring_[old].at > kKeep) old++;
  // Room is made before the push: 4096 entries plus 1 to add gives over = 1. The larger of old and
  // over is dropped, as both count from the oldest end.
  size_t over = ring_.size() + adding > kMax ? ring_.size() + adding - kMax : 0;
  ring_.erase(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(std::min(ring_.size(), std::max(old, over))));
}

void Ring::Add(base::Time now, local::Notice n) {
  prune(now, 1);
  ring_.push_back({now, std::move(n)});
}

std::vector<local::Notice> Ring::Since(base::Time now, base::Time since) {
  prune(now, 0);
  std::vector<local::Notice> out;
  for (const auto& e : ring_)
    if (e.at >= since) out.push_back(e.n);
  return out;
}

std::vector<std::string> volumeForms(std::string_view root) {
  std::vector<std::string> forms;
  std::string lp = cf::LongPath(root);
  if (auto p = base::ToUTF16Path(lp)) {
    // FILE_FLAG_BACKUP_SEMANTICS is required to open a directory handle, and full sharing keeps
    // this brief open from blocking others.
    HANDLE h = CreateFileW(p->c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      std::u16string buf(32768, u'\0');
      uint32_t n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<uint32_t>(buf.size()), VOLUME_NAME_NONE);
      CloseHandle(h);
      // The call returns 0 on failure and the needed size when the buffer is too short, so only a
      // length below the buffer's size is a path.
      if (n > 0 && n < buf.size()) forms.push_back(base::FromUTF16(std::u16string_view(buf.data(), n)));
    }
  }
  // The root as given, without "\\?\" and without its volume (a drive, or a
  // share's server and name).
  std::string_view r = root;
  bool unc = false;
  // The prefixes are tested longest first, because each later one also matches the paths of those
  // before it.
  if (r.starts_with("\\\\?\\UNC\\")) {
    r.remove_prefix(8);
    unc = true;
  } else if (r.starts_with("\\\\?\\")) {
    r.remove_prefix(4);
  } else if (r.starts_with("\\\\")) {
    r.remove_prefix(2);
    unc = true;
  }
  // Example: "server\share\V" has its separators at 6 and 12, so the form is "\V". A bare share
  // gives an empty form, which relTo skips.
  if (unc) {
    auto server = r.find('\\');
    if (server == std::string_view::npos) return forms;
    auto share = r.find('\\', server + 1);
    forms.emplace_back(share == std::string_view::npos ? std::string_view() : r.substr(share));
  } else if (r.size() >= 2 && r[1] == ':') {
    forms.emplace_back(r.substr(2));
  }
  return forms;
}

std::optional<std::string> relTo(const std::vector<std::string>& forms, std::string_view path) {
  for (std::string_view f : forms) {
    while (!f.empty() && f.back() == '\\') f.remove_suffix(1);
    if (f.empty()) continue;
    if (path.size() < f.size() || !sameText(path.substr(0, f.size()), f)) continue;
    if (path.size() == f.size()) return std::string();
    // The match must end at a separator, or "\Velkor" would claim "\VelkorX\a".
    if (path[f.size()] != '\\') continue;
    auto rest = path.substr(f.size());
    while (!rest.empty() && rest.front() == '\\') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '\\') rest.remove_suffix(1);
    return std::string(rest);
  }
  return std::nullopt;
}

std::string_view parentRel(std::string_view rel) {
  auto cut = rel.rfind('\\');
  return cut == std::string_view::npos ? std::string_view() : rel.substr(0, cut);
}

}  // namespace velkor::notify
