/*
 * Turns operations on the file tree into HTTP calls and their JSON answers into entries, pages and
 * id lists. A typical Client method builds a Call and hands it to decodedAnswer with the expected
 * status and a decoder, so an answer that parses but does not fit the request still fails. Page
 * answers go through up to three readings: simdjson first, then the slower document reader, then
 * that pair again on mended text. The full listings loop over single pages, passing each page's
 * cursor into the next request, and return either the complete list or an error.
 */
#include "core/api/files.h"

#include <set>

#include "base/text.h"
#include "core/api/client.h"
#include "core/api/http.h"
#include "core/api/jsondom.h"
#include "core/api/jsonread.h"
#include "core/api/repair.h"

namespace velkor::api {

using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A missing or null key is a success that leaves out untouched, so callers pass a vector that is
// already empty. One bad record fails the whole list.
base::Error readEntries(const Json& obj, std::string_view key, std::vector<Entry>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return fieldError(key, "список");
  out.clear();
  out.reserve(it->size());
  for (auto& item : *it) {
    auto e = EntryFromJSON(item);
    // out holds the records decoded so far, so its size plus one is the 1-based number of the
    // failing record: with two already stored, the message names record 3.
    if (!e) return base::Errorf("ответ сервера: запись №{} поля {}: {}", out.size() + 1, key, e.error());
    out.push_back(std::move(*e));
  }
  return {};
}

// Compact output. The replace handler writes U+FFFD for bytes that are not valid UTF-8; with the
// library's default strict handler dump would throw on such a name.
std::string jsonText(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A call with a JSON body.
Call jsonCall(std::string method, std::string path, std::string body) {
  return Call{.Method = std::move(method),
              .Path = std::move(path),
              .Body = std::move(body),
              .ContentType = "application/json"};
}

// An entry with an empty id would stand for the top of the local tree: taking it
// as an item would re-home a whole subtree.
base::Result<Entry> decodeItem(std::string_view text) {
  auto e = DecodeEntry(text);
  if (e && e->ID.empty()) return base::Fail(base::Error::New("в ответе запись без id"));
  if (e) {
    if (auto err = Plausible(*e)) return base::Fail(err);
  }
  return e;
}

// A mutation's answer must be the record of the item it was asked about (of
// the kind asked for): another record stored in its place would bind the local
// item to a stranger.
auto itemFor(std::string id, std::optional<bool> folder = {}) {
  // The returned decoder outlives this call, so it owns its copy of the id. An empty id switches
  // off the identity check and an unset folder switches off the kind check.
  return [id = std::move(id), folder](std::string_view text) -> base::Result<Entry> {
    auto e = decodeItem(text);
    if (!e) return e;
    if (!id.empty() && e->ID != id) {
      return base::Fail(base::Errorf("ответ о записи {} вместо {}", base::Quote(e->ID), base::Quote(id)));
    }
    if (folder && e->IsFolder() != *folder) {
      return base::Fail(base::Errorf("в ответе запись {} не того вида: {}", base::Quote(e->ID), base::Quote(e->Type)));
    }
    return e;
  };
}

// The item with the server's own creation time, also for a file that has an
// upload time.
base::Result<Entry> decodeProperties(std::string_view text) {
  auto e = decodeItem(text);
  if (!e) return e;
  auto j = parseObject(text);
  if (!j) return base::Fail(j.error());
  // The time taken from the general decoding is dropped first, so it cannot pass for the server's
  // createdAt if that key supplies nothing.
  e->CreatedAt.clear();
  if (auto err = readText(*j, "createdAt", e->CreatedAt)) return base::Fail(err);
  return e;
}

// A start without a cursor is refused, since Changes would have no position to read from.
base::Result<api::ChangesStart> decodeStart(std::string_view text) {
  auto s = DecodeChangesStart(text);
  if (s && s->Cursor.empty()) return base::Fail(base::Error::New("в ответе нет курсора"));
  return s;
}

// The fast path of the page decoders: simdjson's document, field by field
// with the same rules (the last of repeated keys wins, null leaves a field
// empty). Nothing when it cannot decide or finds a fault: the document reader
// then decides and words the failure.
using Element = simdjson::dom::element;

bool fastEntries(Element v, std::vector<Entry>& out) {
  // A repeated key calls this again with the same vector; clearing first makes the last list
  // replace the earlier one instead of adding to it.
  out.clear();
  if (v.is_null()) return true;
  simdjson::dom::array list;
  // simdjson's get returns an error code, so a true value here means failure, not success.
  if (v.get_array().get(list)) return false;
  out.reserve(list.size());
  for (Element item : list) {
    auto e = entryFromDom(item);
    if (!e) return false;
    out.push_back(std::move(*e));
  }
  return true;
}

bool fastText(Element v, std::string& out) {
  std::string_view s;
  if (v.is_null()) return out.clear(), true;
  if (v.get_string().get(s)) return false;
  // The view points into simdjson's document, so the text is copied to stay valid after the parser
  // is gone.
  out.assign(s);
  return true;
}

bool fastOptText(Element v, std::optional<std::string>& out) {
  if (v.is_null()) return out.reset(), true;
  // emplace engages the optional before the text is read, so an empty string stays distinct from
  // null. A refused value leaves an empty string behind, which is harmless because the caller
  // discards a half-read page.
  return fastText(v, out.emplace());
}

bool fastBool(Element v, bool& out) {
  if (v.is_null()) return out = false, true;
  return !v.get_bool().get(out);
}

bool fastTexts(Element v, std::vector<std::string>& out) {
  out.clear();
  if (v.is_null()) return true;
  simdjson::dom::array list;
  if (v.get_array().get(list)) return false;
  for (Element item : list) {
    // fastText accepts null as empty text, which is right for a field but not for a list item, so
    // null items are refused separately and the document reader decides about them.
    if (!fastText(item, out.emplace_back()) || item.is_null()) return false;
  }
  return true;
}

// Calls member(key, value) for each member of the page's object; false when
// the text is not an object simdjson reads or member refuses a value.
template <class Member>
bool fastObject(std::string_view json, Member member) {
  DomParser parser;
  auto doc = parser.Parse(json);
  simdjson::dom::object obj;
  if (!doc || doc->get_object().get(obj)) return false;
  for (auto [k, v] : obj) {
    if (!member(k, v)) return false;
  }
  return true;
}

}  // namespace

namespace {

base::Result<ListPage> listPageOf(std::string_view json) {
  ListPage fast;
  if (fastObject(json, [&](std::string_view k, Element v) {
        if (k == "entries") return fastEntries(v, fast.Entries);
        if (k == "nextCursor") return fastOptText(v, fast.NextCursor);
        if (k == "hasMore") return fastBool(v, fast.HasMore);
        // Unknown keys are skipped, so fields added by the server do not force the slow path.
        return true;
      })) {
    return fast;
  }
  auto j = parseObject(json);
  if (!j) return base::Fail(j.error());
  // A fresh page, because the fast one may be partly filled from the members read before the
  // refusal.
  ListPage p;
  // The chain below stops at the first reader that sets err, so the earliest fault in this order
  // is the one reported.
  base::Error err;
  (err = readEntries(*j, "entries", p.Entries)) || (err = readOptText(*j, "nextCursor", p.NextCursor)) ||
      (err = readBool(*j, "hasMore", p.HasMore));
  if (err) return base::Fail(err);
  return p;
}

base::Result<ChangesPage> changesPageOf(std::string_view json) {
  ChangesPage p;
  if (fastObject(json, [&](std::string_view k, Element v) {
        if (k == "changed") return fastEntries(v, p.Changed);
        if (k == "gone") return fastTexts(v, p.Gone);
        if (k == "cursor") return fastText(v, p.Cursor);
        if (k == "more") return fastBool(v, p.More);
        return true;
      })) {
    // The text itself was read without fault, so the document reader has nothing to add. A page
    // without a cursor is refused because the caller could not continue the feed from it.
    if (p.Cursor.empty()) return base::Fail(base::Error::New("в ответе нет курсора"));
    return p;
  }
  // The fast path may have stopped halfway, and readEntries does not clear its vector for an
  // absent key, so leftovers must go before the second reading.
  p = {};
  auto j = parseObject(json);
  if (!j) return base::Fail(j.error());
  base::Error err;
  (err = readEntries(*j, "changed", p.Changed)) || (err = readTextList(*j, "gone", p.Gone)) ||
      (err = readText(*j, "cursor", p.Cursor)) || (err = readBool(*j, "more", p.More));
  if (err) return base::Fail(err);
  if (p.Cursor.empty()) return base::Fail(base::Error::New("в ответе нет курсора"));
  return p;
}

// A page with a string a JSON reader refuses is read again mended: the records
// whose id, parent or content version was damaged are left out (counted in
// Skipped), a damaged name keeps U+FFFD in place of its bad bytes. Every record
// taken must then be plausible, or the page is refused.
template <class Page>
base::Result<Page> decodeMended(std::string_view json, base::Result<Page> (*read)(std::string_view),
                                std::vector<Entry> Page::*list) {
  auto p = read(json);
  if (!p) {
    auto m = MendStrings(json);
    // If mending is impossible, or the mended text still fails below, the error of the first
    // reading is returned, since it describes what the server really sent.
    if (!m) return p;
    auto again = read(m->Text);
    if (!again) return p;
    p = std::move(again);
    p->Mended = m->Strings;
    // The increment sits behind &&, so it runs only for damaged records; counting up from zero its
    // result is nonzero and keeps the predicate true, so the record is both counted and removed.
    std::erase_if(*p.*list, [&](const Entry& e) { return NamesDamaged(*m, e) && ++p->Skipped; });
  }
  const auto& entries = *p.*list;
  for (size_t i = 0; i < entries.size(); i++) {
    // The number counts the records kept: if the first record was skipped as damaged, the page's
    // third is reported as number 2.
    if (auto err = Plausible(entries[i])) return base::Fail(base::Errorf("ответ сервера: запись №{}: {}", i + 1, err));
  }
  return p;
}

}  // namespace

base::Result<ListPage> DecodeListPage(std::string_view json) {
  return decodeMended(json, listPageOf, &ListPage::Entries);
}

base::Result<ChangesPage> DecodeChangesPage(std::string_view json) {
  return decodeMended(json, changesPageOf, &ChangesPage::Changed);
}

base::Result<std::vector<std::string>> DecodeRestored(std::string_view json) {
  auto j = parseObject(json);
  if (!j) return base::Fail(j.error());
  std::vector<std::string> ids;
  if (auto err = readTextList(*j, "restored", ids)) return base::Fail(err);
  for (auto& id : ids) {
    if (id.empty()) return base::Fail(base::Error::New("в ответе пустой id"));
  }
  return ids;
}

// The id is escaped as a single path segment, while the suffix is appended as it stands and must
// bring its own slash, as in "/move".
std::string entryPath(std::string_view id, std::string_view suffix) {
  return "api/files/" + EscapePathSegment(id) + std::string(suffix);
}

std::string folderBody(std::string_view name, const std::optional<std::string>& parentID) {
  Json j = {{"name", name}};
  // No parent means the key is left out, not sent as null.
  if (parentID) j["parentId"] = *parentID;
  return jsonText(j);
}

std::string moveBody(const std::optional<std::string>& parentID) {
  // A default Json is null and would be sent as the text null; starting from an object gives {}
  // when there is no parent.
  Json j = Json::object();
  if (parentID) j["parentId"] = *parentID;
  return jsonText(j);
}

// Returns the cursor to ask for next, or an empty string at the end; an empty cursor on a page
// that promises more is an error, so the two cannot be confused. The caller keeps one seen set for
// the whole walk: with cursors a, b, a the third insert fails and the loop is refused.
base::Result<std::string> NextCursor(const ListPage& p, std::set<std::string>& seen) {
  if (!p.HasMore) return std::string();
  if (!p.NextCursor || p.NextCursor->empty()) {
    return base::Fail(BadResponse(200, base::Error::New("нет курсора следующей страницы")).Err());
  }
  if (!seen.insert(*p.NextCursor).second) {
    return base::Fail(BadResponse(200, base::Error::New("курсор страницы повторился")).Err());
  }
  return *p.NextCursor;
}

// Starts with an empty cursor, which the page methods leave out of the query to get the first
// page. A failure on a later page discards what was collected, so a partial list is not taken for
// the full one.
base::Result<std::vector<Entry>> Client::walk(const PageFn& page) {
  std::vector<Entry> all;
  std::set<std::string> seen;
  std::string cursor;
  // The repeat check cannot stop a server that keeps inventing new cursors, so the page count is
  // bounded as well. A list that ends exactly on the last permitted page still succeeds.
  for (int pages = 0; pages < kMaxWalkPages; pages++) {
    auto p = page(cursor);
    if (!p) return base::Fail(p.error());
    for (auto& e : p->Entries) all.push_back(std::move(e));
    auto next = NextCursor(*p, seen);
    if (!next) return base::Fail(next.error());
    if (next->empty()) return all;
    cursor = std::move(*next);
  }
  return base::Fail(BadResponse(200, base::Error::New("у списка нет конца")).Err());
}

base::Result<ListPage> Client::ListPage(const base::Context& ctx,
                                        const std::optional<std::string>& parentID,
                                        const std::string& cursor, int limit) const {
  Call call{.Path = "api/files"};
  call.Query = {{"limit", std::to_string(limit)}, {"shared", "1"}};
  if (parentID) call.Query.emplace("parentId", *parentID);
  if (!cursor.empty()) call.Query.emplace("cursor", cursor);
  return decodedAnswer(*this, ctx, std::move(call), 200, DecodeListPage);
}

base::Result<std::vector<Entry>> Client::ListAll(const base::Context& ctx,
                                                 const std::optional<std::string>& parentID,
                                                 int limit) const {
  return walk([&](const std::string& cursor) { return ListPage(ctx, parentID, cursor, limit); });
}

base::Result<ListPage> Client::TrashPage(const base::Context& ctx, const std::string& cursor,
                                         int limit) const {
  Call call{.Path = "api/files/trash"};
  call.Query = {{"limit", std::to_string(limit)}};
  if (!cursor.empty()) call.Query.emplace("cursor", cursor);
  return decodedAnswer(*this, ctx, std::move(call), 200, DecodeListPage);
}

base::Result<std::vector<Entry>> Client::TrashAll(const base::Context& ctx, int limit) const {
  return walk([&](const std::string& cursor) { return TrashPage(ctx, cursor, limit); });
}

base::Result<api::ChangesStart> Client::ChangesStart(const base::Context& ctx) const {
  return decodedAnswer(*this, ctx, Call{.Path = "api/files/changes"}, 200, decodeStart);
}

// Uses the same path as ChangesStart; the query makes the difference, so the cursor is sent even
// when it is empty.
base::Result<ChangesPage> Client::Changes(const base::Context& ctx, const std::string& cursor,
                                          int limit) const {
  Call call{.Path = "api/files/changes"};
  call.Query = {{"cursor", cursor}, {"limit", std::to_string(limit)}};
  return decodedAnswer(*this, ctx, std::move(call), 200, DecodeChangesPage);
}

// itemFor would decode the plain record and lose the server's own creation time, so the id check
// is repeated here around decodeProperties.
base::Result<Entry> Client::Properties(const base::Context& ctx, const std::string& id) const {
  return decodedAnswer(*this, ctx, Call{.Path = entryPath(id, "/properties")}, 200,
                       [&id](std::string_view text) -> base::Result<Entry> {
                         auto e = decodeProperties(text);
                         if (e && e->ID != id) {
                           return base::Fail(
                               base::Errorf("ответ о записи {} вместо {}", base::Quote(e->ID), base::Quote(id)));
                         }
                         return e;
                       });
}

// Three outcomes: the image bytes, an empty optional when the item has no thumbnail, or an error.
// The body is not JSON, so the call goes through Send and the status is sorted out here.
base::Result<std::optional<std::string>> Client::Thumbnail(const base::Context& ctx,
                                                           const std::string& id,
                                                           const std::string& size) const {
  Call call{.Path = entryPath(id, "/thumbnail"), .Timeout = 30s};
  call.Query = {{"size", size.empty() ? "tile" : size}};
  auto r = Send(ctx, std::move(call));
  if (!r) return base::Fail(r.error());
  if (r->Status == 200) return std::optional<std::string>(std::move(r->Body));
  if (r->Status == 415) return std::optional<std::string>();  // the item has no thumbnail
  return base::Fail(answerError(*r));
}

base::Result<Entry> Client::CreateFolder(const base::Context& ctx, const std::string& name,
                                         const std::optional<std::string>& parentID) const {
  // The new folder's id is not known beforehand, so only the kind is checked, besides the id being
  // present and the record plausible.
  return decodedAnswer(*this, ctx, jsonCall("POST", "api/files/folders", folderBody(name, parentID)), 201,
                       itemFor("", true));
}

base::Result<Entry> Client::Rename(const base::Context& ctx, const std::string& id,
                                   const std::string& name) const {
  // No kind is given to itemFor, because files and folders are both renamed through this call.
  return decodedAnswer(*this, ctx, jsonCall("PATCH", entryPath(id), jsonText({{"name", name}})), 200, itemFor(id));
}

base::Result<Entry> Client::Move(const base::Context& ctx, const std::string& id,
                                 const std::optional<std::string>& parentID) const {
  return decodedAnswer(*this, ctx, jsonCall("PATCH", entryPath(id, "/move"), moveBody(parentID)), 200, itemFor(id));
}

// Changes parent and name in one request, so there is no moment between a separate move and rename
// at which only one has been applied. The body has the same shape as for creating a folder.
base::Result<Entry> Client::Relocate(const base::Context& ctx, const std::string& id,
                                     const std::optional<std::string>& parentID,
                                     const std::string& name) const {
  return decodedAnswer(*this, ctx, jsonCall("PATCH", entryPath(id, "/relocate"), folderBody(name, parentID)), 200,
                       itemFor(id));
}

base::Error Client::MoveToTrash(const base::Context& ctx, const std::string& id) const {
  return JSON(ctx, Call{.Method = "DELETE", .Path = entryPath(id)}, {}, {204});
}

// Emptiness is not tested here: emptyOnly=1 leaves that decision to the server, where a listing
// fetched beforehand could already be out of date.
base::Error Client::TrashFolderIfEmpty(const base::Context& ctx, const std::string& id) const {
  return JSON(ctx, Call{.Method = "DELETE", .Path = "api/files/folders/" + EscapePathSegment(id) + "?emptyOnly=1"},
              {}, {204});
}

// The answer is a list of ids rather than a record, so itemFor does not apply; DecodeRestored
// refuses the whole list if one id is empty.
base::Result<std::vector<std::string>> Client::Restore(const base::Context& ctx, const std::string& id) const {
  return decodedAnswer(*this, ctx, Call{.Method = "POST", .Path = "api/files/trash/" + EscapePathSegment(id) + "/restore"},
                200, DecodeRestored);
}

}  // namespace velkor::api
