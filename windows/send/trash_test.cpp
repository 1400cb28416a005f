// Local deletions reaching the server's trash, the things that must not be
// trashed put back, and files put back by the user restored from the trash,
// against a substitute node serving one tree.
#include <gtest/gtest.h>

#include <filesystem>

#include "windows/send/fixture_test.h"

namespace velkor::send {
namespace {

// Each test gets one server tree behind a signed-in client, an index, and a mirror that records
// what it was told to forget or adopt. Items are made with file or folder and taken away with
// remove, and a Sender then works the queue off.
class TrashTest : public SendTest {
 protected:
  void SetUp() override {
    SendTest::SetUp();
    node_ = &AddTreeNode();
    client_ = &MakeSignedInClient();
    mirror_ = std::make_unique<TestMirror>(x_.get(), [this](std::string_view l) {
      std::lock_guard lk(mu_);
      logs_.emplace_back(l);
    });
  }
  void TearDown() override {
    // The mirror holds a plain pointer taken from the fixture, so it must go before the base class
    // takes the rest down.
    mirror_.reset();
    SendTest::TearDown();
  }
  Config cfg() {
    Config c = config(*client_);
    c.Mirror = mirror_.get();
    return c;
  }
  // A server item, its index row and its placeholder at rel.
  std::string file(const std::string& rel, std::optional<std::string> parent, const std::string& bytes) {
    // Takes the last component: "А\x.txt" gives "x.txt", and a path without a backslash is the
    // name itself.
    std::string name = rel.substr(rel.rfind('\\') == std::string::npos ? 0 : rel.rfind('\\') + 1);
    std::string id = tree_->AddFile(name, parent, static_cast<int64_t>(bytes.size()), arkel::Sha256Hex(bytes));
    known(rel, id);
    return id;
  }
  std::string folder(const std::string& rel, std::optional<std::string> parent) {
    std::string name = rel.substr(rel.rfind('\\') == std::string::npos ? 0 : rel.rfind('\\') + 1);
    std::string id = tree_->AddFolder(name, parent);
    known(rel, id);
    return id;
  }
  void known(const std::string& rel, const std::string& id) {
    auto e = client_->Properties(ctx_, id);
    ASSERT_TRUE(e) << e.error();
    // The same change serverCard makes, so that the row in the index looks like one the sender
    // would store.
    if (!e->UploadedAt.empty()) e->CreatedAt = e->UploadedAt;
    index::Placed p;
    // An Error is true when something failed, hence ASSERT_FALSE. In a void helper a failed ASSERT
    // ends only the helper, and the calling test goes on.
    ASSERT_FALSE(x_->Update([&](index::Tx& tx) -> base::Error {
      auto r = tx.Accept(std::vector{*e});
      if (!r) return r.error();
      p = r->at(0);
      return {};
    }));
    ASSERT_FALSE(TestMirror::place(rel, p));
  }
  // The user deletes the item at rel; the deletion is queued.
  void remove(const std::string& rel, const std::string& id) {
    std::filesystem::remove_all(world_.Host(std::string(kRoot) + "\\" + rel));
    // No BaseSHA is given here: the version the sender compares with the server's comes from the
    // queue.
    auto op = enqueue0({.Kind = queue::KindTrash, .ID = id, .Rel = rel});
    ASSERT_EQ(op.Kind, queue::KindTrash);
  }
  // Returns the op as the queue stored it. EXPECT is used because ASSERT needs a function that
  // returns void.
  queue::Op enqueue0(queue::Op op) {
    queue::Op out;
    EXPECT_FALSE(x_->Update([&](index::Tx& tx) -> base::Error {
      auto r = queue::Enqueue(tx, op);
      if (!r) return r.error();
      out = *r;
      return {};
    }));
    return out;
  }
  // The user takes the file out of the recycle bin; the detector queues its
  // restore with the version it had (base). The file's stamp is returned.
  DiskState bringBack(const std::string& rel, const std::string& id, const std::string& bytes,
                      const std::string& base) {
    write(rel, bytes);
    // Taken after the write, since sendRestore compares the op's stamp with the file on disk; an
    // older one would make the file look edited.
    DiskState d = stat(rel);
    // Name and Rel are both rel and no parent is set, so this works only for files at the top
    // level.
    enqueue0({.Kind = queue::KindRestore, .ID = id, .Name = rel, .Rel = rel, .BaseSHA = arkel::Sha256Hex(base),
              .Size = d.size, .WriteTime = d.writeTime, .USN = d.usn});
    return d;
  }
  // An item that was purged gives false too, like one that was never deleted.
  bool trashed(const std::string& id) {
    auto i = tree_->Find(id);
    return i && i->deletedAt.has_value();
  }
  bool onDisk(const std::string& rel) { return std::filesystem::exists(world_.Host(std::string(kRoot) + "\\" + rel)); }
  std::vector<queue::Trashed> memory() {
    std::vector<queue::Trashed> out;
    EXPECT_FALSE(x_->Update([&](index::Tx& tx) -> base::Error {
      auto r = queue::TrashedList(tx, now_);
      if (!r) return r.error();
      out = *r;
      return {};
    }));
    return out;
  }
  // Records the service's requests that change the tree, in order.
  std::vector<std::string>& recordChanges() {
    // Returning no answer lets the request through to the node. GET requests are left out, so
    // Properties does not show up in the list. The returned reference goes on filling while a
    // Sender works.
    node_->Intercept([this](const testnode::Request& r) -> std::optional<testnode::Answer> {
      if (r.method != "GET") {
        std::lock_guard lk(mu_);
        sent_.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
      }
      return std::nullopt;
    });
    return sent_;
  }

  testnode::Node* node_ = nullptr;
  api::Client* client_ = nullptr;
  std::unique_ptr<TestMirror> mirror_;
  std::vector<std::string> sent_;
};

// Follows sendTrash through its plain ending: the row is gone, path and hash are remembered, the
// mirror has forgotten the id, and no notice is shown.
TEST_F(TrashTest, DeletedFileGoesToTheServersTrash) {
  const std::string bytes = "письмо";
  auto id = file("письмо.txt", std::nullopt, bytes);
  remove("письмо.txt", id);
  Sender s(cfg());
  EXPECT_EQ(drain(s), 1);
  EXPECT_TRUE(trashed(id));
  EXPECT_TRUE(ops().empty());
  EXPECT_FALSE(placed(id));
  auto m = memory();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].ID, id);
  EXPECT_EQ(m[0].Rel, "письмо.txt");
  EXPECT_EQ(m[0].SHA256, arkel::Sha256Hex(bytes));
  EXPECT_EQ(mirror_->forgot, std::vector<std::string>{id});
  EXPECT_TRUE(notices_.empty());
}

TEST_F(TrashTest, DeletedTreeGoesFilesFirstThenFoldersFromTheDeepest) {
  auto a = folder("А", std::nullopt);
  auto x = file("А\\x.txt", a, "икс");
  auto b = folder("А\\Б", a);
  auto y = file("А\\Б\\y.txt", b, "игрек");
  remove("А", a);
  auto& sent = recordChanges();
  Sender s(cfg());
  EXPECT_EQ(drain(s), 1);
  node_->Intercept(nullptr);
  // Four requests belong to one op, which is why drain gives 1. trashPlan sets the order: x, y,
  // then b before a, as a would not be empty while b is there.
  EXPECT_EQ(sent, (std::vector<std::string>{"DELETE /api/files/" + x, "DELETE /api/files/" + y,
                                            "DELETE /api/files/folders/" + b + "?emptyOnly=1",
                                            "DELETE /api/files/folders/" + a + "?emptyOnly=1"}));
  for (const auto& id : {a, x, b, y}) EXPECT_TRUE(trashed(id)) << id;
  EXPECT_TRUE(ops().empty());
  for (const auto& id : {a, x, b, y}) EXPECT_FALSE(placed(id)) << id;
  EXPECT_TRUE(notices_.empty());
}

TEST_F(TrashTest, ChangedOnTheServerMeanwhileIsPutBack) {
  // A lone file, and a file inside a deleted folder.
  auto f = file("один.txt", std::nullopt, "старое");
  auto a = folder("А", std::nullopt);
  auto x = file("А\\x.txt", a, "икс");
  auto y = file("А\\y.txt", a, "игрек");
  remove("один.txt", f);
  remove("А", a);
  // The new hash is what makes trashFile see a change. x is left as it was, so the same folder has
  // one member that is trashed and one that stays.
  for (const auto& id : {f, y}) {
    auto item = *tree_->Find(id);
    item.sha256 = arkel::Sha256Hex("новое " + id);
    item.size = 42;
    tree_->Put(item);
  }
  Sender s(cfg());
  EXPECT_EQ(drain(s), 2);
  EXPECT_TRUE(ops().empty());
  EXPECT_FALSE(trashed(f));
  EXPECT_TRUE(trashed(x));
  EXPECT_FALSE(trashed(y));
  // x goes to the trash, y stays, and because of y the server refuses the folder as not empty.
  EXPECT_FALSE(trashed(a));
  // Back on disk in the server's version, the trashed file gone for good.
  for (const auto& rel : {"один.txt", "А", "А\\y.txt"}) EXPECT_TRUE(onDisk(rel)) << rel;
  EXPECT_FALSE(onDisk("А\\x.txt"));
  EXPECT_EQ(stat("А\\y.txt").id, y);
  EXPECT_EQ(placed(y)->Entry.SHA256, arkel::Sha256Hex("новое " + y));
  EXPECT_EQ(placed(f)->Parent, "");
  EXPECT_FALSE(placed(x));
  // The lone file was queued first, and trashFolder tells of the kept files before it tells of the
  // folder.
  EXPECT_EQ(notices_, (std::vector<std::string>{
                          "Файл изменился на сервере и не удалён: «один.txt» возвращён в версии с сервера",
                          "Файл изменился на сервере и не удалён: «А\\y.txt» возвращён в версии с сервера",
                          "Папка не удалена: «А»: на сервере в папке есть то, что здесь не удалялось, — папка осталась",
                      }));
}

TEST_F(TrashTest, FileBroughtBackIsRestoredFromTheTrash) {
  const std::string bytes = "вернусь";
  auto id = file("возврат.txt", std::nullopt, bytes);
  remove("возврат.txt", id);
  Sender s(cfg());
  ASSERT_EQ(drain(s), 1);
  ASSERT_TRUE(trashed(id));

  // The user takes the file out of the recycle bin; the detector queues a restore.
  bringBack("возврат.txt", id, bytes, bytes);
  EXPECT_EQ(drain(s), 1);
  EXPECT_FALSE(trashed(id));
  EXPECT_TRUE(ops().empty());
  EXPECT_TRUE(memory().empty());
  auto r = placed(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->LocalName, "возврат.txt");
  EXPECT_EQ(mirror_->adopted, std::vector<std::string>{id + " возврат.txt"});
  EXPECT_TRUE(logged("«возврат.txt»: восстановлен из корзины сервера"));

  // One the server no longer has is sent as a new file.
  remove("возврат.txt", id);
  ASSERT_EQ(drain(s), 1);
  // With the item purged, Restore and Properties both answer not found, which leads to
  // restoreAsNew.
  tree_->Purge(id);
  bringBack("возврат.txt", id, bytes, bytes);
  // One step, not drain: the restore turns into a create op, which must still be in the queue to
  // be looked at.
  auto [done, pause] = s.step(ctx_);
  EXPECT_TRUE(done);
  auto left = ops();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Kind, queue::KindCreateFile);
  EXPECT_EQ(left[0].Rel, "возврат.txt");
  EXPECT_TRUE(memory().empty());
  EXPECT_TRUE(logged("«возврат.txt»: из корзины сервера не восстановлен (записи больше нет на сервере) — отправится "
                     "как новый файл"));
}

TEST_F(TrashTest, RestoreKeepsTheServersFormOfTheName) {
  const std::string bytes = "отчёт";
  auto id = file("Отчёт.TXT", std::nullopt, bytes);
  remove("Отчёт.TXT", id);
  Sender s(cfg());
  ASSERT_EQ(drain(s), 1);
  bringBack("отчёт.txt", id, bytes, bytes);
  EXPECT_EQ(drain(s), 1);
  EXPECT_TRUE(ops().empty());
  EXPECT_EQ(tree_->Find(id)->name, "Отчёт.TXT");
  EXPECT_FALSE(trashed(id));
  auto r = placed(id);
  ASSERT_TRUE(r);
  // restoreTarget sends the server's own spelling, and keepLocalName gives the row the local one.
  // Held is false since the hold it takes is released at once.
  EXPECT_EQ(r->Entry.Name, "Отчёт.TXT");
  EXPECT_EQ(r->LocalName, "отчёт.txt");
  EXPECT_FALSE(r->Held);
  EXPECT_EQ(mirror_->adopted, std::vector<std::string>{id + " отчёт.txt"});
}

TEST_F(TrashTest, RestoredEntryWithOtherContentGetsAnEdit) {
  auto id = file("версия.txt", std::nullopt, "на сервере");
  remove("версия.txt", id);
  Sender s(cfg());
  ASSERT_EQ(drain(s), 1);
  const std::string mine = "у меня другое";
  // bytes and base are both mine, so the file's stamp and BaseSHA fit the file but not the hash on
  // the server: unchanged is true, matches is false, and an edit is queued.
  DiskState d = bringBack("версия.txt", id, mine, mine);
  auto [done, pause] = s.step(ctx_);
  EXPECT_TRUE(done);
  EXPECT_FALSE(trashed(id));
  auto left = ops();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Kind, queue::KindEdit);
  EXPECT_EQ(left[0].ID, id);
  EXPECT_EQ(left[0].Rel, "версия.txt");
  EXPECT_EQ(left[0].Size, d.size);
  EXPECT_TRUE(mirror_->adopted.empty());
  EXPECT_TRUE(logged("«версия.txt»: восстановлена запись, а файл — другая версия, — файл отправится правкой"));
}

TEST_F(TrashTest, TrashRefusedForGoodPutsTheEntryBack) {
  auto id = file("чужое.txt", std::nullopt, "только чтение");
  remove("чужое.txt", id);
  // Only DELETE is refused; Properties must still answer, or trashFile would stop before asking.
  // The 403 is taken as final, so giveUp ends the op in one round.
  node_->Intercept([&](const testnode::Request& r) -> std::optional<testnode::Answer> {
    if (r.method == "DELETE") return testnode::ErrorAnswer(403, "Нет прав на удаление");
    return std::nullopt;
  });
  Sender s(cfg());
  EXPECT_EQ(drain(s), 1);
  node_->Intercept(nullptr);
  EXPECT_FALSE(trashed(id));
  EXPECT_TRUE(ops().empty());
  EXPECT_EQ(placed(id)->Parent, "");
  EXPECT_EQ(stat("чужое.txt").id, id);
  EXPECT_EQ(notices_, std::vector<std::string>{
                          "Не отправлено: «чужое.txt» не удалено: Нет прав на удаление — возвращено, как на сервере"});
}

TEST(TrashPlanTest, SkipsWhatTheDeletionDidNotRecord) {
  auto row = [](std::string id, std::string parent, std::string name, bool folder) {
    index::Placed p;
    p.Entry.ID = id;
    p.Entry.Type = folder ? "folder" : "file";
    p.Parent = parent;
    p.LocalName = name;
    return p;
  };
  // Parents stand before children, as trashPlan needs. "#new:1" is a local id, n is not among the
  // parts, and k was recorded as a file but is a folder, so only x and y remain as files.
  std::vector<index::Placed> rows = {row("a", "", "А", true),        row("b", "a", "Б", true),
                                     row("x", "a", "x.txt", false),  row("#new:1", "a", "новый", false),
                                     row("n", "a", "с сервера", false), row("k", "b", "вид", true),
                                     row("y", "b", "y.txt", false)};
  std::vector<queue::TrashPart> parts = {{"b", true, ""}, {"x", false, "vx"}, {"k", false, "vk"}, {"y", false, "vy"}};
  auto [files, folders] = trashPlan(rows, "Корень\\А", parts);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].id, "x");
  EXPECT_EQ(files[0].rel, "Корень\\А\\x.txt");
  EXPECT_EQ(files[0].sha, "vx");
  EXPECT_EQ(files[1].id, "y");
  EXPECT_EQ(files[1].rel, "Корень\\А\\Б\\y.txt");
  // a is not among the parts and still comes out, being the root; b stands first as the deeper
  // one.
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0].id, "b");
  EXPECT_EQ(folders[1].id, "a");
  EXPECT_EQ(joinPath("\\a\\", "b\\"), "a\\b");
  EXPECT_EQ(joinPath("", "b"), "b");
  EXPECT_TRUE(sameName("Отчёт.TXT", "отчёт.txt"));
  EXPECT_EQ(restoreTarget("Отчёт.TXT", "отчёт.txt"), "Отчёт.TXT");
  EXPECT_EQ(restoreTarget("a.txt", "b.txt"), "b.txt");
}

}  // namespace
}  // namespace velkor::send
