/*
 * Tests the client's listing, trash, change-feed, mutation and thumbnail requests over loopback,
 * and the page decoders directly on JSON text. A fixture test adds its node first and makes the
 * client second, because the client's pool is built from the addresses known at that moment. The
 * node then answers either from the fixture's tree, which holds real state between requests, or
 * with answers scripted for one method and path. Results are checked from both ends: what the
 * client returned, and what the node logged as method, path, query and body. Failures go through
 * ApiError, so the tests compare Kind and Status rather than texts. Steps within a test share the
 * tree and the log, so their order matters.
 */
#include "core/api/files.h"

#include <gtest/gtest.h>

#include <set>

#include "core/api/client.h"
#include "base/text.h"
#include "core/api/fixture_test.h"

namespace velkor::api {
namespace {

using testnode::Answer;
using testnode::ErrorAnswer;
using testnode::JSONAnswer;
using Json = nlohmann::json;

// Adds nothing to Service; it gives these tests a suite name of their own. Googletest builds a new
// fixture for each test, so the tree, nodes and clock do not carry over from one test to the next.
class Files : public Service {};

// Keeps the order of the entries, so comparing the result with a list checks the sorting as well
// as the content.
std::vector<std::string> names(const std::vector<Entry>& es) {
  std::vector<std::string> out;
  for (auto& e : es) out.push_back(e.Name);
  return out;
}

// The files are added from "e" down to "a", so the expected order cannot come from the order of
// insertion.
TEST_F(Files, ListsAFolderPageByPage) {
  auto& n = AddTreeNode();
  auto docs = tree_->AddFolder("Документы");
  for (auto name : {"e", "d", "c", "b", "a"}) tree_->AddFile(name, docs, 1, std::string(64, '0'));
  tree_->AddFile("top.txt", std::nullopt, 5, std::string(64, '1'));
  auto& c = MakeSignedInClient();

  // Five entries at limit 2 take three requests, of 2, 2 and 1 entries. The walk starts without a
  // cursor and then sends back the one each page gave: o2, then o4.
  auto all = c.ListAll(ctx_, docs, 2);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(names(*all), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  auto log = n.Log();
  // An exact count: it shows that signing in left no request in the log and that the walk stopped
  // at the page that said no more follow. It is fatal because the lines below index the log.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].query, "limit=2&parentId=" + docs + "&shared=1");
  EXPECT_EQ(log[1].query, "cursor=o2&limit=2&parentId=" + docs + "&shared=1");
  EXPECT_EQ(log[2].query, "cursor=o4&limit=2&parentId=" + docs + "&shared=1");

  auto top = c.ListPage(ctx_, std::nullopt, "", kListLimit);
  ASSERT_TRUE(top) << top.error();
  // The folder comes after the file here: folders are not moved to the front of a listing.
  EXPECT_EQ(names(top->Entries), (std::vector<std::string>{"top.txt", "Документы"}));
  EXPECT_FALSE(top->HasMore);
  EXPECT_FALSE(top->NextCursor);
  // For the top level parentId is left out of the query rather than sent empty, and so is the
  // cursor of a first page.
  EXPECT_EQ(n.Log().back().query, "limit=200&shared=1");
  EXPECT_TRUE(top->Entries[1].IsFolder());

  EXPECT_EQ(ApiError(c.ListAll(ctx_, "нет-такой", 2).error()).Kind, KindNotFound);
}

// A walk follows cursors the node chooses, so a node that repeats one could keep it going in
// circles. The answers are scripted, which is why the default token of MakeClient is enough here.
TEST_F(Files, WalkRefusesCursorsThatGoNowhere) {
  auto& n = AddTreeNode();
  auto& c = MakeClient();
  auto entry = [](std::string id) { return Json{{"id", id}, {"type", "file"}, {"name", id}}; };
  // next is a Json and not a string, so that one helper can send a real cursor, an empty one or
  // null.
  auto pageOf = [&](std::string id, Json next, bool more) {
    return JSONAnswer(200, {{"entries", {entry(id)}}, {"nextCursor", next}, {"hasMore", more}});
  };
  struct Case {
    std::string name;
    std::vector<Answer> pages;
    size_t want;  // entries; 0: KindBadResponse
  };
  // In the first case c1 is new on page one and joins the seen cursors; page two offers c1 again
  // with more to follow, and the walk is refused. In the last case c2 is not looked at, because
  // hasMore is false, and the walk ends with its 2 entries.
  const Case cases[] = {
      {"repeated cursor", {pageOf("a", "c1", true), pageOf("b", "c1", true)}, 0},
      {"more without cursor", {pageOf("a", nullptr, true)}, 0},
      {"more with empty cursor", {pageOf("a", "", true)}, 0},
      {"last page with a cursor", {pageOf("a", "c1", true), pageOf("b", "c2", false)}, 2},
  };
  for (auto& cs : cases) {
    n.Script("GET", "/api/files/trash", cs.pages);
    auto got = c.TrashAll(ctx_, 1);
    // A want of 0 stands for failure, so this table cannot express a walk that succeeds with no
    // entries.
    if (cs.want) {
      ASSERT_TRUE(got) << cs.name << ": " << got.error();
      EXPECT_EQ(got->size(), cs.want) << cs.name;
    } else {
      ASSERT_FALSE(got) << cs.name;
      EXPECT_EQ(ApiError(got.error()).Kind, KindBadResponse) << cs.name;
      // The status stays 200 because the exchange itself succeeded; what is refused is the content
      // of the answer.
      EXPECT_EQ(ApiError(got.error()).Status, 200) << cs.name;
    }
  }
  // A page that fails drops what the walk had gathered.
  n.Script("GET", "/api/files/trash", {pageOf("a", "c1", true), ErrorAnswer(500, "сломано")});
  // The first page was good and gave one entry, yet the caller gets the error of the second and no
  // partial list. A partial list would look like a trash with fewer items in it.
  EXPECT_EQ(ApiError(c.TrashAll(ctx_, 1).error()).Kind, KindServer);
}

// The start cursor is taken before anything is created, so each later step falls inside the feed
// that is read from it.
TEST_F(Files, FollowsTheChangeFeedAcrossPagesAndAnExpiredCursor) {
  AddTreeNode();
  auto& c = MakeSignedInClient();
  auto start = c.ChangesStart(ctx_);
  ASSERT_TRUE(start) << start.error();
  // The key must match the tree's own, or the tags computed from it further down would match
  // nothing in the feed.
  EXPECT_EQ(start->TagKey, tree_->TagKey());

  auto a = c.CreateFolder(ctx_, "a", std::nullopt);
  auto b = c.CreateFolder(ctx_, "b", std::nullopt);
  auto f = tree_->AddFile("f.txt", a->ID, 3, std::string(64, 'f'));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(c.Rename(ctx_, a->ID, "a2"));  // a changes again: it comes once, at its last change
  // The folder b is both created and purged after the start cursor. The feed reports only its end:
  // a tag in Gone, and no entry in Changed.
  tree_->Purge(b->ID);

  std::vector<std::string> changed, gone;
  std::string cursor = start->Cursor;
  int pages = 0;
  // Three records are left to report: f.txt, a2 and the tag of b. At limit 2 that makes two pages.
  // The cursor is taken from the last page too, because the feed goes on from there at the next
  // poll; a listing has no such use for its last cursor.
  for (bool more = true; more; pages++) {
    auto p = c.Changes(ctx_, cursor, 2);
    ASSERT_TRUE(p) << p.error();
    for (auto& e : p->Changed) changed.push_back(e.Name);
    for (auto& g : p->Gone) gone.push_back(g);
    cursor = p->Cursor;
    more = p->More;
  }
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(changed, (std::vector<std::string>{"f.txt", "a2"}));
  // The feed names what left the view by the tag the client computes itself.
  EXPECT_EQ(gone, std::vector<std::string>{Tag(start->TagKey, b->ID)});

  // With nothing new the feed returns an empty page and the same cursor, so a caller can poll
  // again from where it stands.
  auto quiet = c.Changes(ctx_, cursor, kChangesLimit);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->Changed.empty() && quiet->Gone.empty() && !quiet->More);
  EXPECT_EQ(quiet->Cursor, cursor);

  tree_->ExpireCursors();
  auto expired = c.Changes(ctx_, cursor, kChangesLimit);
  ASSERT_FALSE(expired);
  // An expired cursor has a kind of its own because the remedy differs: the caller has to begin
  // again with ChangesStart, as the next lines do, and repeating the request would not help.
  EXPECT_EQ(ApiError(expired.error()).Kind, KindCursorExpired);
  EXPECT_EQ(expired.error().Message(), "Курсор устарел");
  auto again = c.ChangesStart(ctx_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(c.Changes(ctx_, again->Cursor, kChangesLimit));
  (void)f;
}

// One long scenario in which each step relies on the tree the earlier ones left. The folder sub
// has to be back under docs before the cycle check and the emptyOnly check, and it is trashed
// before docs so that the restore at the end can tell the two apart.
TEST_F(Files, EveryMutation) {
  auto& n = AddTreeNode();
  auto& c = MakeSignedInClient();
  auto docs = c.CreateFolder(ctx_, "Документы", std::nullopt);
  ASSERT_TRUE(docs) << docs.error();
  EXPECT_TRUE(docs->IsFolder());
  // A body with one key can be compared as text. Bodies with two keys are parsed first, so the
  // order of the keys does not matter.
  EXPECT_EQ(n.Log().back().body, R"({"name":"Документы"})");
  auto sub = c.CreateFolder(ctx_, "Отчёты", docs->ID);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->ParentID, docs->ID);
  EXPECT_EQ(Json::parse(n.Log().back().body), Json({{"name", "Отчёты"}, {"parentId", docs->ID}}));
  // The same name under the same parent is refused; the name was free the first time.
  EXPECT_EQ(ApiError(c.CreateFolder(ctx_, "Отчёты", docs->ID).error()).Kind, KindNameTaken);

  auto renamed = c.Rename(ctx_, sub->ID, "Отчёты 2024");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->Name, "Отчёты 2024");
  auto log = n.Log().back();
  EXPECT_EQ(log.method, "PATCH");
  EXPECT_EQ(log.path, "/api/files/" + sub->ID);
  EXPECT_EQ(log.Header("Content-Type"), "application/json");

  // No parent means the top level, and the body is then an empty object rather than a null
  // parentId.
  auto moved = c.Move(ctx_, sub->ID, std::nullopt);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_FALSE(moved->ParentID);
  EXPECT_EQ(n.Log().back().path, "/api/files/" + sub->ID + "/move");
  EXPECT_EQ(n.Log().back().body, "{}");
  ASSERT_TRUE(c.Move(ctx_, sub->ID, docs->ID));
  EXPECT_EQ(Json::parse(n.Log().back().body), Json({{"parentId", docs->ID}}));

  // Relocate changes parent and name in one request. As with Move, a missing parent means the top
  // level and is left out of the body.
  auto relocated = c.Relocate(ctx_, sub->ID, std::nullopt, "Архив");
  ASSERT_TRUE(relocated);
  EXPECT_EQ(relocated->Name, "Архив");
  EXPECT_FALSE(relocated->ParentID);
  EXPECT_EQ(n.Log().back().body, R"({"name":"Архив"})");
  ASSERT_TRUE(c.Relocate(ctx_, sub->ID, docs->ID, "Отчёты"));
  EXPECT_EQ(Json::parse(n.Log().back().body), Json({{"name", "Отчёты"}, {"parentId", docs->ID}}));
  // By now sub is inside docs again, so this would put docs into its own child. The node refuses
  // the cycle as a bad request.
  EXPECT_EQ(ApiError(c.Move(ctx_, docs->ID, sub->ID).error()).Kind, KindBadRequest);

  // A folder with something in it is not trashed by the careful request.
  auto err = c.TrashFolderIfEmpty(ctx_, docs->ID);
  // The refusal has to be recognisable as "not empty", so that a caller can tell it from other
  // failures and keep the folder.
  EXPECT_TRUE(ApiError(err).FolderNotEmpty());
  EXPECT_EQ(n.Log().back().method, "DELETE");
  EXPECT_EQ(n.Log().back().path, "/api/files/folders/" + docs->ID);
  EXPECT_EQ(n.Log().back().query, "emptyOnly=1");
  // These calls return a plain Error, which is false when there was none, so EXPECT_FALSE here
  // means success. The folder sub is empty and goes to the trash by itself.
  EXPECT_FALSE(c.TrashFolderIfEmpty(ctx_, sub->ID));

  auto file = tree_->AddFile("a.txt", docs->ID, 4, std::string(64, 'a'));
  // The plain request takes a folder together with its content: docs still holds a.txt at this
  // point.
  EXPECT_FALSE(c.MoveToTrash(ctx_, docs->ID));
  EXPECT_EQ(n.Log().back().path, "/api/files/" + docs->ID);
  EXPECT_EQ(n.Log().back().body, "");
  auto trashed = c.TrashAll(ctx_, kListLimit);
  ASSERT_TRUE(trashed);
  // Three items: sub from the earlier request, then docs and the file inside it.
  EXPECT_EQ(trashed->size(), 3u);
  for (auto& e : *trashed) EXPECT_TRUE(e.DeletedAt) << e.Name;
  // An item in the trash is out of reach of the ordinary mutations and is reported as not found.
  EXPECT_EQ(ApiError(c.Rename(ctx_, docs->ID, "x").error()).Kind, KindNotFound);

  // The folder comes back with what was trashed with it, not with what was
  // trashed before.
  auto restored = c.Restore(ctx_, docs->ID);
  ASSERT_TRUE(restored) << restored.error();
  // Compared as sets because the order of the restored ids is not part of what is tested.
  EXPECT_EQ(std::set<std::string>(restored->begin(), restored->end()), (std::set<std::string>{docs->ID, file}));
  EXPECT_EQ(n.Log().back().path, "/api/files/trash/" + docs->ID + "/restore");
  auto left = c.TrashAll(ctx_, kListLimit);
  ASSERT_TRUE(left);
  EXPECT_EQ(names(*left), std::vector<std::string>{"Отчёты"});
  // The folder has already left the trash, so a second restore finds nothing under that id.
  EXPECT_EQ(ApiError(c.Restore(ctx_, docs->ID).error()).Kind, KindNotFound);
}

// An id is opaque text from the node and may hold characters that mean something in a URL.
// Unescaped, the slash in "a/b c" would split it into two path segments and name another resource.
TEST_F(Files, IdsTravelAsOneEscapedSegment) {
  auto& n = AddTreeNode();
  testnode::Item odd;
  odd.id = "a/b c";
  odd.type = "folder";
  odd.name = "Странная";
  tree_->Put(odd);
  auto& c = MakeSignedInClient();
  auto p = c.Properties(ctx_, "a/b c");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->ID, "a/b c");
  EXPECT_EQ(n.Log().back().path, "/api/files/a%2Fb%20c/properties");
  ASSERT_TRUE(c.Rename(ctx_, "a/b c", "Обычная"));
  EXPECT_EQ(n.Log().back().path, "/api/files/a%2Fb%20c");
  // A segment of two dots would be read as a step up the path, so its dots are escaped. The dot
  // inside "a.b" has no such meaning and stays.
  EXPECT_EQ(entryPath(".."), "api/files/%2E%2E");
  EXPECT_EQ(entryPath("a.b", "/move"), "api/files/a.b/move");
}

// The item has both a creation and an upload time, set to different values, so the test can tell
// which of them ends up in CreatedAt. Properties gives the first, a listing the second.
TEST_F(Files, PropertiesCarryTheServersCreationTime) {
  AddTreeNode();
  testnode::Item f;
  f.name = "stored.txt";
  f.originalName = "Отчёт.txt";
  f.createdAt = "2024-01-02T03:04:05Z";
  f.uploadedAt = "2024-05-06T07:08:09.5Z";
  auto id = tree_->Put(f);
  auto& c = MakeSignedInClient();
  auto p = c.Properties(ctx_, id);
  ASSERT_TRUE(p) << p.error();
  // The original name wins over the stored name when the item has both.
  EXPECT_EQ(p->Name, "Отчёт.txt");
  EXPECT_EQ(p->CreatedAt, "2024-01-02T03:04:05Z");
  // The item has no creation time for the file itself, so FileCreatedAt falls back to createdAt.
  EXPECT_EQ(p->FileCreatedAt, "2024-01-02T03:04:05Z");
  // A listing carries the upload time instead, as every decoded entry does.
  auto page = c.ListPage(ctx_, std::nullopt, "", kListLimit);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Entries.at(0).CreatedAt, "2024-05-06T07:08:09.5Z");
}

// Follows entries from the node through the listing into the stored form and back. A field that
// one side writes and the other forgets makes the last comparison fail.
TEST_F(Files, ListedEntriesRoundTrip) {
  AddTreeNode();
  testnode::Item shared;
  shared.type = "folder";
  shared.name = "Общая";
  // A size and an original name are set on a folder on purpose: neither is kept for folders, and
  // the checks below expect 0 and an empty string.
  shared.size = 4096;
  shared.originalName = "забыто";
  shared.createdAt = "2024-01-02T03:04:05+03:00";
  shared.access = "edit";
  shared.accessRoot = "s1";
  shared.id = "s1";
  shared.sharedById = "u2";
  tree_->Put(shared);
  testnode::Item file;
  file.name = "run.sh";
  file.parentId = "s1";
  file.size = 12;
  file.sha256 = std::string(64, 'e');
  file.mimeType = "text/x-shellscript";
  file.createdAt = "2024-01-02T03:04:05.123456Z";
  file.fileCreatedAt = "2023-12-31T23:59:59Z";
  file.executable = true;
  file.access = "view";
  file.sharedById = "u2";
  file.sharedByLogin = "пётр";
  tree_->Put(file);
  auto& c = MakeSignedInClient();
  auto top = c.ListAll(ctx_, std::nullopt, kListLimit);
  auto in = c.ListAll(ctx_, "s1", kListLimit);
  ASSERT_TRUE(top && in);
  ASSERT_EQ(top->size(), 1u);
  ASSERT_EQ(in->size(), 1u);
  auto& folder = top->front();
  EXPECT_EQ(folder.Size, 0);
  EXPECT_EQ(folder.OriginalName, "");
  // The fallback keeps the text as it came, with its +03:00 offset, and does not convert it to
  // UTC.
  EXPECT_EQ(folder.FileCreatedAt, "2024-01-02T03:04:05+03:00");
  // A sharer without a login is told apart from one with an empty login: the login is nullopt.
  EXPECT_EQ(folder.SharedBy, (Owner{"u2", std::nullopt}));
  auto& f = in->front();
  EXPECT_TRUE(f.Executable);
  EXPECT_EQ(f.SharedBy, (Owner{"u2", "пётр"}));
  EXPECT_TRUE(f.Date());
  for (auto& e : {folder, f}) {
    auto back = DecodeStoredEntry(EncodeEntry(e));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, e) << e.Name;
  }
}

// The result has two layers. An error means the request failed, as for an unknown id; a value
// holding an empty optional means the item exists but has no thumbnail.
TEST_F(Files, Thumbnails) {
  auto& n = AddTreeNode();
  auto& c = MakeSignedInClient();
  auto pic = tree_->AddFile("a.jpg", std::nullopt, 10, std::string(64, 'c'));
  auto none = c.Thumbnail(ctx_, pic, "");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  // An empty size is not sent as such: the request asks for "tile".
  EXPECT_EQ(n.Log().back().query, "size=tile");
  // The length is given because the data holds a zero byte. Without it the string would end after
  // "RIFF", and the test would not show that binary data passes whole.
  tree_->SetThumbnail(pic, std::string("RIFF\0WEBP", 9));
  auto got = c.Thumbnail(ctx_, pic, "large");
  ASSERT_TRUE(got);
  EXPECT_EQ(**got, std::string("RIFF\0WEBP", 9));
  EXPECT_EQ(n.Log().back().query, "size=large");
  EXPECT_EQ(ApiError(c.Thumbnail(ctx_, "нет", "").error()).Kind, KindNotFound);
}

// The answers of single-item requests whose entry has no id, and other bad
// answers to mutations: none may become an entry.
TEST_F(Files, BadItemAnswers) {
  auto& n = AddTreeNode();
  auto& c = MakeClient();
  const Json noID = {{"id", ""}, {"type", "folder"}, {"name", "x"}};
  const Json missingID = {{"type", "folder"}, {"name", "x"}};
  struct Case {
    std::string name, method, path;
    Answer answer;
    // Kept as a function so that the request is sent inside the loop, after the node has been
    // scripted for this case.
    std::function<base::Error()> call;
    int status;
  };
  // The calls return Results of different types; this reduces them to a plain Error, so that one
  // table can hold them all.
  auto err = [](auto r) { return base::ErrorOf(r); };
  // The status is that of the HTTP answer, even where the body is what gets refused. A 404 whose
  // body is not a proper error answer is KindBadResponse too, not KindNotFound. The size 9e18
  // still fits a signed 64-bit integer, so it is refused as implausible and not as an overflow. An
  // answer about i2 to a request for i1 is refused because it would be taken for the state of the
  // wrong item.
  const Case cases[] = {
      {"create, empty id", "POST", "/api/files/folders", JSONAnswer(201, noID),
       [&] { return err(c.CreateFolder(ctx_, "x", std::nullopt)); }, 201},
      {"create answered 200", "POST", "/api/files/folders", JSONAnswer(200, {{"id", "f"}}),
       [&] { return err(c.CreateFolder(ctx_, "x", std::nullopt)); }, 200},
      {"rename, missing id", "PATCH", "/api/files/i1", JSONAnswer(200, missingID),
       [&] { return err(c.Rename(ctx_, "i1", "x")); }, 200},
      {"move, empty id", "PATCH", "/api/files/i1/move", JSONAnswer(200, noID),
       [&] { return err(c.Move(ctx_, "i1", std::nullopt)); }, 200},
      {"relocate, empty id", "PATCH", "/api/files/i1/relocate", JSONAnswer(200, noID),
       [&] { return err(c.Relocate(ctx_, "i1", std::nullopt, "x")); }, 200},
      {"properties, empty id", "GET", "/api/files/i1/properties", JSONAnswer(200, noID),
       [&] { return err(c.Properties(ctx_, "i1")); }, 200},
      {"restore, empty id", "POST", "/api/files/trash/i1/restore", JSONAnswer(200, {{"restored", {"a", ""}}}),
       [&] { return err(c.Restore(ctx_, "i1")); }, 200},
      {"rename, not JSON", "PATCH", "/api/files/i1", Answer{.body = "<html>"},
       [&] { return err(c.Rename(ctx_, "i1", "x")); }, 200},
      {"move, a list", "PATCH", "/api/files/i1/move", JSONAnswer(200, Json::array()),
       [&] { return err(c.Move(ctx_, "i1", std::nullopt)); }, 200},
      {"properties, size as text", "GET", "/api/files/i1/properties", JSONAnswer(200, {{"id", "i1"}, {"size", "1"}}),
       [&] { return err(c.Properties(ctx_, "i1")); }, 200},
      {"restore, ids not a list", "POST", "/api/files/trash/i1/restore", JSONAnswer(200, {{"restored", "i1"}}),
       [&] { return err(c.Restore(ctx_, "i1")); }, 200},
      {"thumbnail, error without body", "GET", "/api/files/i1/thumbnail", Answer{.status = 404, .body = "<html>"},
       [&] { return err(c.Thumbnail(ctx_, "i1", "")); }, 404},
      // Nonsense a node may say about a real item: never stored.
      {"properties, size -1", "GET", "/api/files/i1/properties",
       JSONAnswer(200, {{"id", "i1"}, {"type", "file"}, {"size", -1}}), [&] { return err(c.Properties(ctx_, "i1")); },
       200},
      {"properties, size 9e18", "GET", "/api/files/i1/properties",
       JSONAnswer(200, {{"id", "i1"}, {"type", "file"}, {"size", int64_t{9'000'000'000'000'000'000}}}),
       [&] { return err(c.Properties(ctx_, "i1")); }, 200},
      {"properties, its own parent", "GET", "/api/files/i1/properties",
       JSONAnswer(200, {{"id", "i1"}, {"type", "folder"}, {"parentId", "i1"}}),
       [&] { return err(c.Properties(ctx_, "i1")); }, 200},
      {"properties of another item", "GET", "/api/files/i1/properties", JSONAnswer(200, {{"id", "i2"}}),
       [&] { return err(c.Properties(ctx_, "i1")); }, 200},
      {"rename answered with another item", "PATCH", "/api/files/i1", JSONAnswer(200, {{"id", "i2"}, {"name", "x"}}),
       [&] { return err(c.Rename(ctx_, "i1", "x")); }, 200},
      {"move answered with another item", "PATCH", "/api/files/i1/move", JSONAnswer(200, {{"id", "i2"}}),
       [&] { return err(c.Move(ctx_, "i1", std::nullopt)); }, 200},
      {"relocate answered with another item", "PATCH", "/api/files/i1/relocate", JSONAnswer(200, {{"id", "i2"}}),
       [&] { return err(c.Relocate(ctx_, "i1", std::nullopt, "x")); }, 200},
      {"create folder answered with a file", "POST", "/api/files/folders",
       JSONAnswer(201, {{"id", "f"}, {"type", "file"}, {"name", "x"}}),
       [&] { return err(c.CreateFolder(ctx_, "x", std::nullopt)); }, 201},
  };
  for (auto& cs : cases) {
    // One scripted answer for each case, since each call sends one request.
    n.Script(cs.method, cs.path, {cs.answer});
    auto e = cs.call();
    ASSERT_TRUE(e) << cs.name;
    EXPECT_EQ(ApiError(e).Kind, KindBadResponse) << cs.name;
    EXPECT_EQ(ApiError(e).Status, cs.status) << cs.name;
    EXPECT_EQ(ApiError(e).Generation, 1u) << cs.name;
  }
}

// Each body goes through both decoders. A key that belongs to the other kind of page is ignored,
// so a wrong "entries" fails the listing and leaves the change feed readable, and the reverse.
TEST(Decoders, MalformedPages) {
  struct Case {
    std::string body;
    bool list, changes;  // whether each decoder accepts it
  };
  // The decoders differ in what they require. An empty object is a complete listing, with no
  // entries and no more to come, but no change page, because a feed without a cursor could not be
  // continued.
  const Case cases[] = {
      {R"({"entries":[],"hasMore":false,"changed":[],"cursor":"c"})", true, true},
      {R"({"cursor":"c"})", true, true},  // missing lists are empty
      {"", false, false},
      {"{", false, false},
      {"[]", false, false},
      {"null", false, false},
      {R"({"entries":{},"cursor":"c"})", false, true},
      {R"({"entries":[5],"cursor":"c"})", false, true},
      {R"({"entries":[{"id":1}],"cursor":"c"})", false, true},
      {R"({"nextCursor":7,"cursor":"c"})", false, true},
      {R"({"hasMore":"yes","cursor":"c"})", false, true},
      {R"({"changed":[{"size":"1"}],"cursor":"c"})", true, false},
      {R"({"gone":"t","cursor":"c"})", true, false},
      {R"({"gone":[1],"cursor":"c"})", true, false},
      {R"({"more":1,"cursor":"c"})", true, false},
      {R"({"cursor":5})", true, false},
      {R"({"cursor":""})", true, false},
      {R"({})", true, false},
      // Records no item can have refuse the page, in both readers.
      {R"({"entries":[{"id":"a","size":-1}],"changed":[{"id":"a","size":-1}],"cursor":"c"})", false, false},
      {R"({"entries":[{"id":"a","size":9000000000000000000}],"changed":[{"id":"a","size":9000000000000000000}],)"
       R"("cursor":"c"})", false, false},
      {R"({"entries":[{"id":"a","parentId":"a"}],"changed":[{"id":"a","parentId":"a"}],"cursor":"c"})", false, false},
      {R"({"entries":[{"name":"no id"}],"changed":[{"name":"no id"}],"cursor":"c"})", false, false},
      // A folder's size is not kept, so a folder cannot carry a wrong one.
      {R"({"entries":[{"id":"d","type":"folder","size":-1}],"changed":[],"cursor":"c"})", true, true},
  };
  for (auto& c : cases) {
    EXPECT_EQ(DecodeListPage(c.body).has_value(), c.list) << c.body;
    EXPECT_EQ(DecodeChangesPage(c.body).has_value(), c.changes) << c.body;
  }
  // Only "{}" is accepted: a missing list reads as empty, while an id that is not text or is empty
  // fails the whole answer.
  for (std::string_view bad : {"", "{}", R"({"restored":[1]})", R"({"restored":[""]})", "[]"}) {
    EXPECT_EQ(DecodeRestored(bad).has_value(), bad == "{}") << bad;
  }
}

// The fast reader and the document reader (which decides what simdjson
// refuses, such as an integer past 64 bits) give the same pages.
TEST(Pages, BothReadersGiveTheSamePage) {
  const std::string file =
      R"({"id":"f","type":"file","name":"n","originalName":"o.txt","parentId":"p","size":5,)"
      R"("sha256":"ab","createdAt":"2024-01-01T00:00:00Z","uploadedAt":"2024-02-02T00:00:00Z"})";
  const std::string folder = R"({"id":"d","type":"folder","name":"Папка","size":9,"originalName":"x"})";
  // The number has 30 digits and stands under a key the decoders do not use. It changes nothing in
  // the page, but it makes the fast reader give up, so the second round goes through the document
  // reader. Both rounds must pass the same checks.
  for (const std::string extra : {"", R"("big":123456789012345678901234567890,)"}) {
    SCOPED_TRACE(extra);
    // The cursor is given twice to pin down duplicates: the last value wins, n2, whichever reader
    // is at work.
    auto list = DecodeListPage("{" + extra + R"("entries":[)" + file + "," + folder +
                               R"(],"nextCursor":"n1","nextCursor":"n2","hasMore":true})");
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->Entries.size(), 2u);
    // Compared with DecodeEntry, so that an entry in a page and the same entry alone cannot come
    // to differ.
    EXPECT_EQ(list->Entries[0], *DecodeEntry(file));
    EXPECT_EQ(list->Entries[0].Name, "o.txt");
    EXPECT_EQ(list->Entries[1], *DecodeEntry(folder));
    EXPECT_EQ(list->Entries[1].Size, 0);
    EXPECT_EQ(list->NextCursor, "n2");
    EXPECT_TRUE(list->HasMore);

    // A null "more" counts as false, though a number there fails the page, and the foreign
    // "entries" key is ignored.
    auto changes = DecodeChangesPage("{" + extra + R"("changed":[)" + folder +
                                     R"(],"gone":["t1","t2"],"cursor":"c","more":null,"entries":null})");
    ASSERT_TRUE(changes) << changes.error();
    ASSERT_EQ(changes->Changed.size(), 1u);
    EXPECT_EQ(changes->Changed[0], *DecodeEntry(folder));
    EXPECT_EQ(changes->Gone, (std::vector<std::string>{"t1", "t2"}));
    EXPECT_EQ(changes->Cursor, "c");
    EXPECT_FALSE(changes->More);
  }
}

// One name that is not text (bytes that are not UTF-8, an escaped lone
// surrogate) costs only its own record, and only when it names the item.
TEST(Pages, NamesThatAreNotTextAreMendedOrLeftOut) {
  // Goes before each bad record and must come through untouched, which shows that the damage stays
  // within one record.
  const std::string good = R"({"id":"g","type":"file","name":"хорошо.txt","size":1,"sha256":"aa"})";
  struct Case {
    std::string name, record;
    std::optional<std::string> mended;  // the record's name as taken; none when it is left out
  };
  const Case cases[] = {
      {"bad byte in a name", "{\"id\":\"b\",\"type\":\"file\",\"name\":\"a\xff\xfe.txt\"}",
       "a\uFFFD\uFFFD.txt"},
      {"cut sequence in an uploaded name", "{\"id\":\"b\",\"name\":\"x\",\"originalName\":\"\xd0.txt\"}",
       "\uFFFD.txt"},
      {"overlong slash", "{\"id\":\"b\",\"name\":\"..\xc0\xaf..\"}", "..\uFFFD\uFFFD.."},
      {"lone high surrogate", R"({"id":"b","type":"folder","name":"a\ud800b"})", "a\uFFFDb"},
      {"lone low surrogate", R"({"id":"b","name":"\udc00"})", "\uFFFD"},
      {"surrogate pair is fine beside a bad byte", "{\"id\":\"b\",\"name\":\"\\ud83d\\ude00\xff\"}",
       "\U0001F600\uFFFD"},
      {"bad id", "{\"id\":\"b\xff\",\"name\":\"n\"}", std::nullopt},
      {"bad parent", R"({"id":"b","parentId":"p\udfff","name":"n"})", std::nullopt},
      {"bad content version", "{\"id\":\"b\",\"sha256\":\"\xee\",\"name\":\"n\"}", std::nullopt},
      {"bad key", "{\"id\":\"b\",\"na\xffme\":\"q\",\"name\":\"n\"}", "n"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Shared by both kinds of page, which must treat the same record alike. The ASSERT leaves only
    // this lambda, which is enough to keep entries[1] from being read when it is not there.
    auto check = [&](const std::vector<Entry>& entries, int mended, int skipped) {
      ASSERT_EQ(entries.size(), cs.mended ? 2u : 1u);
      EXPECT_EQ(entries[0].ID, "g");
      // Counts strings, not characters: "a\xff\xfe.txt" gets two replacements and still counts as
      // one. A record that is left out counts here as well as in Skipped.
      EXPECT_EQ(mended, 1);
      EXPECT_EQ(skipped, cs.mended ? 0 : 1);
      if (cs.mended) {
        EXPECT_EQ(entries[1].ID, "b");
        EXPECT_EQ(entries[1].Name, *cs.mended);
        EXPECT_TRUE(base::ValidUTF8(entries[1].Name));
      }
    };
    auto list = DecodeListPage(R"({"entries":[)" + good + "," + cs.record + R"(],"hasMore":false})");
    ASSERT_TRUE(list) << list.error();
    check(list->Entries, list->Mended, list->Skipped);
    auto changes =
        DecodeChangesPage(R"({"changed":[)" + good + "," + cs.record + R"(],"gone":["t"],"cursor":"c2"})");
    ASSERT_TRUE(changes) << changes.error();
    check(changes->Changed, changes->Mended, changes->Skipped);
    EXPECT_EQ(changes->Cursor, "c2");
  }
  // Mending does not save a page that is wrong for another reason as well.
  EXPECT_FALSE(DecodeListPage("{\"entries\":[{\"id\":\"a\xff\"}],\"hasMore\":tru}"));
  // The bad name could be mended, but the page has no cursor, and that alone refuses it.
  EXPECT_FALSE(DecodeChangesPage("{\"changed\":[{\"id\":\"a\",\"name\":\"\xff\"}]}"));
  // Valid pages are read as they are, and count nothing.
  auto plain = DecodeListPage(R"({"entries":[)" + good + "]}");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Mended, 0);
}

// Through the node: a listing with one bad name is taken, the other records whole.
TEST_F(Files, ListingWithOneBadNameIsTaken) {
  auto& n = AddTreeNode();
  auto& c = MakeClient();
  // The byte c3 opens a two-byte sequence, but 28 is "(" and cannot continue it. Only c3 is
  // replaced, so the name becomes U+FFFD followed by "(".
  n.Script("GET", "/api/files",
           {Answer{.body = "{\"entries\":[{\"id\":\"a\",\"type\":\"file\",\"name\":\"\xc3\x28\",\"size\":2},"
                           "{\"id\":\"b\",\"type\":\"file\",\"name\":\"b.txt\",\"size\":3}],\"hasMore\":false}"}});
  auto all = c.ListAll(ctx_, std::nullopt, 5);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(names(*all), (std::vector<std::string>{"\uFFFD(", "b.txt"}));
}

// The start of the feed and its pages share one path, so one table serves both: an empty query
// stands for ChangesStart, anything else is the cursor passed to Changes.
TEST_F(Files, MalformedFeedAnswers) {
  auto& n = AddTreeNode();
  auto& c = MakeClient();
  struct Case {
    std::string name, query, body;
  };
  // A start is usable only with both parts: the cursor to read from and a key to compute tags
  // with. An empty or undecodable key is refused here, not later when tags fail to match.
  const Case cases[] = {
      {"start not JSON", "", "{"},
      {"start without cursor", "", R"({"tagKey":"Zm9v"})"},
      {"start with empty cursor", "", R"({"cursor":"","tagKey":"Zm9v"})"},
      {"start with empty key", "", R"({"cursor":"c","tagKey":""})"},
      {"start key not base64url", "", R"({"cursor":"c","tagKey":"*"})"},
      {"start key not text", "", R"({"cursor":"c","tagKey":1})"},
      {"page with empty cursor", "c", R"({"changed":[],"cursor":""})"},
      {"page with a bad entry", "c", R"({"changed":[{"id":"x","sharedBy":"u"}],"cursor":"d"})"},
  };
  for (auto& cs : cases) {
    n.Script("GET", "/api/files/changes", {Answer{.body = cs.body}});
    auto err = cs.query.empty() ? base::ErrorOf(c.ChangesStart(ctx_)) : base::ErrorOf(c.Changes(ctx_, cs.query, 5));
    EXPECT_EQ(ApiError(err).Kind, KindBadResponse) << cs.name;
    EXPECT_EQ(ApiError(err).Status, 200) << cs.name;
  }
  // The case of the empty key once more, this time for the reason: it has to stay among the causes
  // of the error, beneath the general KindBadResponse.
  n.Script("GET", "/api/files/changes", {Answer{.body = R"({"cursor":"c","tagKey":""})"}});
  auto err = c.ChangesStart(ctx_).error();
  EXPECT_TRUE(std::any_of(err.Causes().begin(), err.Causes().end(),
                          [](auto& e) { return e.Message() == "ключ меток не base64url"; }));
  n.Script("GET", "/api/files/changes", {ErrorAnswer(410, "старый")});
  // Status 410 alone does not make an expired cursor. This plain error answer is an ordinary
  // server error, unlike the answer of the tree after ExpireCursors, so it does not send the
  // caller back to ChangesStart.
  EXPECT_EQ(ApiError(c.Changes(ctx_, "c", 5).error()).Kind, KindServer);
}

}  // namespace
}  // namespace velkor::api
