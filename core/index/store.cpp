// Storing server entries as rows: the local name of an entry, numbered when it
// would clash; held rows that keep their local place and name; the local content
// state dropped when the server has another version; tags and walk marks.
#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "core/api/error.h"
#include "core/arkel/received.h"
#include "core/index/internal.h"
#include "core/names/names.h"

namespace velkor::index {

using base::Error;
using base::Fail;
using base::Result;

namespace {

constexpr std::string_view kExisting =
    "SELECT local_name, name, parent, access, content, content_sha, pinned, last_open, entry, held, "
    "seen_sha, name_key, tag, seen FROM items WHERE id = ?";
// parent = +?: one plan, not one per parent (see rows.cpp).
constexpr std::string_view kNameTaken = "SELECT 1 FROM items WHERE parent = +? AND name_key = ? AND id <> ?";
constexpr std::string_view kUpsert =
    "INSERT INTO items (id, parent, local_name, name_key, name, access, tag, seen, content, content_sha, "
    "pinned, last_open, entry) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET parent = excluded.parent, local_name = excluded.local_name, "
    "name_key = excluded.name_key, name = excluded.name, access = excluded.access, "
    "tag = COALESCE(excluded.tag, items.tag), seen = excluded.seen, content = excluded.content, "
    "content_sha = excluded.content_sha, entry = excluded.entry";

// Ids that mean something to the index itself never come from the server: the
// empty id is the top of the tree (a row under it would hide every row at the
// top), "#trash" and "#hidden" are places, and "#new:" ids are rows made here.
bool ownID(std::string_view id) { return id == kTrash || id == kHidden || id.starts_with("#new:"); }

}  // namespace

Error checkServerID(const api::Entry& e) {
  if (e.ID.empty()) {
    return Error::New(fmt::format("запись сервера без id (имя {}): такую запись указатель не принимает",
                                  base::Quote(e.Name)));
  }
  if (ownID(e.ID)) {
    return Error::New(fmt::format("запись сервера с id {}: такой id указатель оставляет себе",
                                  base::Quote(e.ID)));
  }
  if (e.ParentID && ownID(*e.ParentID)) {
    return Error::New(fmt::format("запись сервера {} с папкой {}: такой id указатель оставляет себе",
                                  base::Quote(e.ID), base::Quote(*e.ParentID)));
  }
  return {};
}

namespace {

// The row as store finds it.
struct Existing {
  std::string localName, name, parent, access, content, contentSHA, seenSHA;
  bool pinned = false;
  int64_t lastOpen = 0;
  bool held = false;
  // What the upsert would write again, to leave a row that is already so as it is.
  std::string nameKey, entry;
  std::optional<std::string> tag;
  int64_t seen = 0;
};

}  // namespace

Result<const std::optional<std::string>*> Batch::tagKey() {
  if (!*tagKey_) {
    auto k = index::tagKey(q);
    if (!k) return Fail(k.error());
    *tagKey_ = std::move(*k);
  }
  return &**tagKey_;
}

Result<int64_t> Batch::walk() {
  if (!*walk_) {
    auto g = walkGeneration(q);
    if (!g) return Fail(g.error());
    *walk_ = *g;
  }
  return **walk_;
}

Result<std::string> freeName(Batch& b, std::string_view candidate, bool folder, std::string_view place,
                             std::string_view ownID, std::optional<std::string_view> secondPlace) {
  // A failed probe ends the numbering (the candidate counts as free) and is
  // returned instead of the name.
  Error failed;
  auto takenAt = [&](std::string_view where, const std::string& key) {
    auto rows = b.q.Query(kNameTaken, {where, key, ownID});
    if (!rows) {
      failed = rows.error();
      return false;
    }
    auto more = rows->Next();
    if (!more) {
      failed = more.error();
      return false;
    }
    return *more;
  };
  auto taken = [&](std::string_view c) {
    if (failed) return false;
    std::string local = b.rule.Local(c);
    if (place.empty() && b.rule.ReservedInRoot(local)) return true;
    std::string key = b.rule.Key(local);
    if (takenAt(place, key)) return true;
    return secondPlace && takenAt(*secondPlace, key);
  };
  std::string chosen = folder ? names::Numbered(candidate, taken) : names::NumberedFile(candidate, taken);
  if (failed) return Fail(failed);
  return b.rule.Local(chosen);
}

namespace {

// The local name a server entry asks for at a place, before any numbering.
std::string wantedLocalName(const NameRule& rule, std::string_view place, const api::Entry& e) {
  std::string local = rule.Local(e.Name);
  if (place.empty() && e.IsFolder() && e.SharedBy) {
    local = rule.Local(arkel::ReceivedFolderName(local, e.SharedBy->Login));
  }
  return local;
}

std::optional<std::string> tagUnder(const std::optional<std::string>& key, std::string_view id) {
  if (!key) return std::nullopt;
  return api::Tag(*key, id);
}

}  // namespace

Result<std::string> serverLocalName(Batch& b, std::string_view place, const api::Entry& e) {
  return freeName(b, wantedLocalName(b.rule, place, e), e.IsFolder(), place, e.ID);
}

PreparedPage prepare(const NameRule& rule, std::optional<std::optional<std::string>> tagKey,
                     std::span<const api::Entry> entries) {
  PreparedPage page;
  page.tagKey = std::move(tagKey);
  auto order = ordered(entries);
  page.rows.reserve(order.size());
  for (const api::Entry* e : order) {
    Prepared& p = page.rows.emplace_back();
    p.entry = e;
    p.place = liveParent(*e);
    p.local = rule.Local(wantedLocalName(rule, p.place, *e));
    p.reserved = p.place.empty() && rule.ReservedInRoot(p.local);
    p.key = rule.Key(p.local);
    p.json = api::EncodeEntry(*e);
    if (page.tagKey) p.tag = tagUnder(*page.tagKey, e->ID);
  }
  return page;
}

Result<Placed> store(Batch& b, std::string_view place, const api::Entry& e,
                     std::map<std::string, Placed>* before, const Prepared* pre) {
  // What was prepared for another entry or place is not used.
  if (pre && (pre->entry != &e || pre->place != place)) pre = nullptr;
  if (Error err = checkServerID(e)) return Fail(err);

  std::optional<Existing> old;
  {
    auto rows = b.q.Query(kExisting, {e.ID});
    if (!rows) return Fail(rows.error());
    auto more = rows->Next();
    if (!more) return Fail(more.error());
    if (*more) {
      Existing x;
      x.localName = rows->Text(0);
      x.name = rows->Text(1);
      x.parent = rows->Text(2);
      x.access = rows->Text(3);
      x.content = rows->Text(4);
      x.contentSHA = rows->Text(5);
      x.pinned = rows->Int(6) != 0;
      x.lastOpen = rows->Int(7);
      x.held = rows->Int(9) != 0;
      x.seenSHA = rows->Text(10);
      x.nameKey = rows->Text(11);
      if (!rows->Null(12)) x.tag = rows->Text(12);
      x.seen = rows->Int(13);
      x.entry = rows->Text(8);
      if (before && !before->contains(e.ID)) {
        auto stored = api::DecodeStoredEntry(rows->TextView(8));
        if (!stored) {
          return Fail(base::Errorf("запись {} в указателе не читается: {}", base::Quote(e.ID), stored.error()));
        }
        // An id names one item for good: a folder never becomes a file. A node
        // that says so is refused, not stored over the row and its subtree.
        if (stored->IsFolder() != e.IsFolder()) {
          return Fail(api::BadResponse(200, base::Errorf("запись {} сменила вид: {} → {}", base::Quote(e.ID),
                                                          base::Quote(stored->Type), base::Quote(e.Type)))
                          .Err());
        }
        Placed p;
        p.Entry = std::move(*stored);
        p.LocalName = x.localName;
        p.Parent = x.parent;
        p.Content = x.content;
        p.ContentSHA = x.contentSHA;
        p.SeenSHA = x.seenSHA;
        p.Pinned = x.pinned;
        if (x.lastOpen) p.LastOpen = base::Time(std::chrono::nanoseconds(x.lastOpen));
        p.Held = x.held;
        before->emplace(e.ID, std::move(p));
      }
      old = std::move(x);
    }
  }

  Placed out;
  out.Entry = e;
  // A name the row takes anew is tried as the entry asks for it first: the
  // folder's unique name key refuses the write when another row holds it (the
  // refused statement leaves the transaction as it was), and only then are the
  // rows asked for a free numbered variant. A walk would otherwise look the
  // name up once for every row it writes.
  bool tryWanted = false;
  if (old && old->held) {
    // The user's local move or rename stays in force until the queue releases it.
    out.Parent = old->parent;
    out.LocalName = old->localName;
    out.Held = true;
  } else {
    out.Parent = std::string(place);
    if (!old || old->name != e.Name || old->parent != place || old->access != e.Access) {
      if (pre) {
        out.LocalName = pre->local;
        tryWanted = !pre->reserved;
      } else {
        out.LocalName = b.rule.Local(wantedLocalName(b.rule, place, e));
        tryWanted = !(place.empty() && b.rule.ReservedInRoot(out.LocalName));
      }
      if (!tryWanted) {
        auto local = serverLocalName(b, place, e);
        if (!local) return Fail(local.error());
        out.LocalName = std::move(*local);
      }
    } else {
      out.LocalName = old->localName;
    }
  }

  std::string version = api::ContentVersion(e);
  out.Content = std::string(kContentCloud);
  if (old) {
    out.SeenSHA = old->seenSHA;
    out.Pinned = old->pinned;
    if (old->lastOpen) out.LastOpen = base::Time(std::chrono::nanoseconds(old->lastOpen));
    // Local content of another version than the server's is no longer current.
    if (old->content == kContentCloud || old->contentSHA == version) {
      out.Content = old->content;
      out.ContentSHA = old->contentSHA;
    }
  }

  // A prepared row's tag was made under the batch's key (acceptOn sees to it).
  std::optional<std::string> tag;
  if (pre) {
    tag = pre->tag;
  } else {
    auto key = b.tagKey();
    if (!key) return Fail(key.error());
    tag = tagUnder(**key, e.ID);
  }
  auto gen = b.walk();
  if (!gen) return Fail(gen.error());
  std::string json = pre ? std::string() : api::EncodeEntry(e);
  auto upsert = [&] {
    std::string nameKey = pre && out.LocalName == pre->local ? pre->key : b.rule.Key(out.LocalName);
    return b.q.Exec(kUpsert, {e.ID, out.Parent, out.LocalName, nameKey, e.Name, e.Access, tag, *gen,
                              out.Content, out.ContentSHA, 0, 0, pre ? pre->json : json});
  };
  // A row that already holds all the upsert would write (a folder's listing
  // after the feed page that brought its rows, a walk over an unchanged tree)
  // is left alone: rewritten, every index of the table would be written again.
  if (old) {
    const std::string& entryText = pre ? pre->json : json;
    const bool sameKey = pre && out.LocalName == pre->local ? old->nameKey == pre->key
                                                            : old->nameKey == b.rule.Key(out.LocalName);
    if (old->parent == out.Parent && old->localName == out.LocalName && old->name == e.Name &&
        old->access == e.Access && (!tag || tag == old->tag) && old->seen == *gen && old->content == out.Content &&
        old->contentSHA == out.ContentSHA && old->entry == entryText && sameKey) {
      return out;
    }
  }
  auto res = upsert();
  if (!res && tryWanted && sqlite::IsCode(res.error(), SQLITE_CONSTRAINT)) {
    auto local = serverLocalName(b, place, e);
    if (!local) return Fail(local.error());
    out.LocalName = std::move(*local);
    res = upsert();
  }
  if (!res) return Fail(res.error());
  return out;
}

std::vector<const api::Entry*> ordered(std::span<const api::Entry> entries) {
  struct Keyed {
    const api::Entry* e;
    std::optional<base::Time> date;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  for (const auto& e : entries) keyed.push_back({&e, e.Date()});
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.date.has_value() != b.date.has_value()) return a.date.has_value();
    if (a.date && *a.date != *b.date) return *a.date < *b.date;
    return a.e->ID < b.e->ID;
  });
  std::vector<const api::Entry*> out;
  out.reserve(keyed.size());
  for (const auto& k : keyed) out.push_back(k.e);
  return out;
}

Result<ChangesResult> acceptOn(Batch& b, std::span<const api::Entry> entries) {
  ChangesResult r;
  for (const api::Entry* e : ordered(entries)) {
    auto p = store(b, liveParent(*e), *e, &r.Before);
    if (!p) return Fail(p.error());
    r.Updated.push_back(std::move(*p));
  }
  return r;
}

Result<ChangesResult> acceptOn(Batch& b, const PreparedPage& page) {
  auto key = b.tagKey();
  if (!key) return Fail(key.error());
  if (!page.tagKey || *page.tagKey != **key) {
    // Prepared under another key, or none known: the tags are made again.
    PreparedPage again = page;
    again.tagKey = **key;
    for (auto& p : again.rows) p.tag = tagUnder(**key, p.entry->ID);
    return acceptOn(b, again);
  }
  ChangesResult r;
  r.Updated.reserve(page.rows.size());
  for (const Prepared& pre : page.rows) {
    auto p = store(b, pre.place, *pre.entry, &r.Before, &pre);
    if (!p) return Fail(p.error());
    r.Updated.push_back(std::move(*p));
  }
  return r;
}

Result<std::vector<Placed>> Tx::Accept(std::span<const api::Entry> entries) {
  auto r = change([&](sqlite::Conn&) {
    Batch b(*s_->q, *s_->rule, &s_->tagKey, &s_->walk);
    return acceptOn(b, entries);
  });
  if (!r) return Fail(r.error());
  return std::move(r->Updated);
}

Result<ChangesResult> Tx::change(const std::function<Result<ChangesResult>(sqlite::Conn&)>& apply) {
  auto q = runner();
  if (!q) return Fail(q.error());
  return apply(**q);
}

Result<ChangesResult> Index::AcceptChanges(std::span<const api::Entry> entries) {
  return changes([&](sqlite::Conn& q) {
    Batch b(q, *rule_);
    return acceptOn(b, entries);
  });
}

}  // namespace velkor::index
