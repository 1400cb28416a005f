// Renames and moves against a substitute node through the platform's
// substitute: names taken on the server, cycles and swaps of names, a move into
// a folder the server renamed meanwhile, refusals put back as the server has
// them, and the local follow-up that never overwrites an item.
#include "windows/send/check_test.h"

#include <regex>

#include "platform/winsim/actors.h"

namespace velkor::send {
namespace {

class MovesTest : public SenderScenario {
 protected:
  // Sends new files at the top; their server ids by name.
  std::map<std::string, std::string> sentFiles(Probe& s, const std::map<std::string, std::string>& files) {
    for (const auto& [name, bytes] : files) newFile("", name, bytes);
    drain(s);
    std::map<std::string, std::string> ids;
    for (const auto& [name, _] : files) ids[name] = idAt(name);
    EXPECT_EQ(Disagreements(), std::vector<std::string>{});
    return ids;
  }
  std::string contentOf(const std::string& id) {
    auto c = content_->Get(id);
    return c ? *c->bytes : std::string();
  }
  std::string serverName(const std::string& id) { return tree_->Find(id)->name; }
  // Someone else's file placed here as the change feed and the mirror place it.
  void placeHere(const std::string& id, const std::string& rel, const std::string& bytes) {
    pull(id);
    ASSERT_FALSE(DiskPlaceholders::Replace(world_, std::string(kRoot) + "\\" + rel, id, bytes));
  }
};

TEST_F(MovesTest, RenameOntoANameTakenOnTheServerGetsANumber) {
  Probe s(config());
  auto ids = sentFiles(s, {{"a.txt", "моё"}});
  // Someone else's «b.txt» reached the server; here the user renames «a.txt» to it.
  std::string other = tree_->AddFile("b.txt", std::nullopt, 6, arkel::Sha256Hex("чужое"));
  move("a.txt", "b.txt");
  placeOf(ids["a.txt"], "", "b.txt");
  drain(s);

  EXPECT_EQ(notices_, std::vector<std::string>{
                          "Имя уже занято: На сервере в этой папке уже есть «b.txt» — отправлено как «b (2).txt»"});
  EXPECT_EQ(serverName(ids["a.txt"]), "b (2).txt");
  EXPECT_EQ(read("b (2).txt"), "моё");
  EXPECT_TRUE(ops().empty());
  placeHere(other, "b.txt", "чужое");
  EXPECT_EQ(Disagreements(), std::vector<std::string>{});
}

TEST_F(MovesTest, NewFileWhoseNameIsTakenIsSentUnderANumber) {
  Probe s(config());
  std::string other = tree_->AddFile("отчёт.txt", std::nullopt, 6, arkel::Sha256Hex("чужое"));
  newFile("", "отчёт.txt", "наш отчёт");
  drain(s);
  EXPECT_EQ(notices_, std::vector<std::string>{"Имя уже занято: На сервере в этой папке уже есть «отчёт.txt» — "
                                               "отправлено как «отчёт (2).txt»"});
  EXPECT_EQ(contentOf(idAt("отчёт (2).txt")), "наш отчёт");
  placeHere(other, "отчёт.txt", "чужое");
  EXPECT_EQ(Disagreements(), std::vector<std::string>{});
}

TEST_F(MovesTest, RenumberingNeverReplacesAnItemAtTheNumberedName) {
  Probe s(config());
  auto ids = sentFiles(s, {{"a.txt", "моё"}});
  tree_->AddFile("b.txt", std::nullopt, 6, arkel::Sha256Hex("чужое"));
  move("a.txt", "b.txt");
  placeOf(ids["a.txt"], "", "b.txt");
  // A file the detector has not seen yet stands at the numbered name.
  write("b (2).txt", "не трогать");
  for (int i = 0; i < 3; ++i) {
    s.turn(ctx_);
    now_ += 10min;
  }
  EXPECT_EQ(read("b (2).txt"), "не трогать");
  EXPECT_EQ(read("b.txt"), "моё");
  EXPECT_TRUE(logged("«b.txt» не переименован в «b (2).txt»")) << allLogs();
  EXPECT_TRUE(notices_.empty());
  auto left = ops();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Name, "b.txt");  // the queue and the index rolled back with the disk
  EXPECT_TRUE(rowAt("b.txt"));
}

// A node that finds every name taken gets two numbered names at once, then
// each further number only after the backoff: the user's file is not renamed
// «b (31).txt» in thirty turns.
TEST_F(MovesTest, RenumberingANameAlwaysTakenWaitsTheBackoff) {
  Probe s(config());
  auto ids = sentFiles(s, {{"a.txt", "моё"}});
  node_->Intercept([](const testnode::Request& r) -> std::optional<testnode::Answer> {
    if (r.method != "PATCH") return std::nullopt;
    return testnode::ErrorAnswer(409, "Элемент с таким именем уже есть в этой папке");
  });
  move("a.txt", "b.txt");
  placeOf(ids["a.txt"], "", "b.txt");
  for (int i = 0; i < 10; ++i) s.turn(ctx_);
  EXPECT_EQ(read("b (4).txt"), "моё");
  EXPECT_EQ(notices_.size(), 3u);
  auto left = ops();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Name, "b (4).txt");
  const auto first = left[0].NextAt - now_;
  EXPECT_GE(first, 1s);
  // After the pause, one more number, and a longer pause.
  now_ = left[0].NextAt;
  for (int i = 0; i < 10; ++i) s.turn(ctx_);
  EXPECT_EQ(read("b (5).txt"), "моё");
  ASSERT_EQ(ops().size(), 1u);
  EXPECT_GT(ops()[0].NextAt - now_, first);
}

TEST_F(MovesTest, CycleOfThreeRenamesGoesThroughATemporaryName) {
  Probe s(config());
  auto ids = sentFiles(s, {{"a", "первый"}, {"b", "второй"}, {"c", "третий"}});
  // a→b, b→c, c→a as the user makes it: through a free name.
  move("c", "t");
  move("b", "c");
  move("a", "b");
  move("t", "a");
  placeOf(ids["c"], "", "t");
  placeOf(ids["b"], "", "c");
  placeOf(ids["a"], "", "b");
  placeOf(ids["c"], "", "a");
  ASSERT_EQ(ops().size(), 3u);
  drain(s);

  EXPECT_TRUE(ops().empty()) << allLogs();
  EXPECT_EQ(serverName(ids["a"]), "b");
  EXPECT_EQ(serverName(ids["b"]), "c");
  EXPECT_EQ(serverName(ids["c"]), "a");
  EXPECT_TRUE(std::regex_search(allLogs(), std::regex("на сервере сначала временное имя «c \\(обмен [0-9a-f]{8}\\)»")))
      << allLogs();
  EXPECT_TRUE(notices_.empty());
  EXPECT_EQ(Disagreements(), std::vector<std::string>{});
}

TEST_F(MovesTest, SwappedNamesMeetThroughOneTemporaryName) {
  Probe s(config());
  auto ids = sentFiles(s, {{"x.docx", "икс"}, {"y.docx", "игрек"}});
  move("x.docx", "t.docx");
  move("y.docx", "x.docx");
  move("t.docx", "y.docx");
  placeOf(ids["x.docx"], "", "t.docx");
  placeOf(ids["y.docx"], "", "x.docx");
  placeOf(ids["x.docx"], "", "y.docx");
  ASSERT_EQ(ops().size(), 2u);
  // One turn: the temporary name, then the other rename out of turn.
  s.turn(ctx_);
  EXPECT_TRUE(std::regex_search(
      allLogs(), std::regex("«y.docx»: имена меняются местами — на сервере сначала временное имя «x \\(обмен "
                            "[0-9a-f]{8}\\)\\.docx»")))
      << allLogs();
  EXPECT_EQ(serverName(ids["y.docx"]), "x.docx");
  s.turn(ctx_);
  EXPECT_EQ(serverName(ids["x.docx"]), "y.docx");
  EXPECT_TRUE(ops().empty());
  EXPECT_EQ(Disagreements(), std::vector<std::string>{});
}

TEST_F(MovesTest, MoveIntoAFolderRenamedOnTheServerMeanwhile) {
  Probe s(config());
  newFolder("", "Папка");
  newFile("", "f.txt", "содержимое");
  drain(s);
  std::string folder = idAt("Папка"), file = idAt("f.txt");
  // The user moves the file into the folder...
  move("f.txt", "Папка\\f.txt");
  placeOf(file, folder, "Папка\\f.txt");
  ASSERT_EQ(ops()[0].Kind, queue::KindMove);
  // ...while another device renamed the folder; the feed and the mirror bring the new name here.
  auto item = *tree_->Find(folder);
  item.name = "Архив";
  tree_->Put(item);
  pull(folder);
  move("Папка", "Архив");
  drain(s);

  EXPECT_TRUE(ops().empty()) << allLogs();
  EXPECT_EQ(tree_->Find(file)->parentId, folder);
  EXPECT_EQ(read("Архив\\f.txt"), "содержимое");
  EXPECT_EQ(Disagreements(), std::vector<std::string>{});
}

TEST_F(MovesTest, RenameRefusedForGoodIsPutBackAsTheServerHasIt) {
  Probe s(config());
  auto ids = sentFiles(s, {{"мой.txt", "x"}});
  move("мой.txt", "новый.txt");
  placeOf(ids["мой.txt"], "", "новый.txt");
  node_->Intercept([&](const testnode::Request& r) -> std::optional<testnode::Answer> {
    if (r.method != "PATCH") return std::nullopt;
    return testnode::Answer{.status = 403, .body = R"({"error":"Переименование запрещено"})"};
  });
  drain(s);
  node_->Intercept(nullptr);
  EXPECT_EQ(notices_, std::vector<std::string>{"Не отправлено: «новый.txt» не переименовано: Переименование "
                                               "запрещено — возвращено, как на сервере"});
  EXPECT_TRUE(ops().empty());
  EXPECT_EQ(read("мой.txt"), "x");
  EXPECT_EQ(Disagreements(), std::vector<std::string>{});
}

TEST_F(MovesTest, RenameWaitsForTheDeferredOperationThatFreesItsName) {
  Probe s(config());
  auto ids = sentFiles(s, {{"a", "1"}, {"b", "2"}});
  move("b", "c");
  placeOf(ids["b"], "", "c");
  move("a", "b");
  placeOf(ids["a"], "", "b");
  auto left = ops();
  ASSERT_EQ(left.size(), 2u);
  // The rename that frees «b» waits for a minute.
  ASSERT_FALSE(x_->Update([&](index::Tx& tx) { return queue::Defer(tx, left[0].Seq, now_ + 60s, "ждёт"); }));
  s.turn(ctx_);
  EXPECT_TRUE(logged("«b»: имя освободит операция")) << allLogs();
  left = ops();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[1].NextAt, now_ + 60s);
  now_ += 61s;
  drain(s);
  EXPECT_EQ(serverName(ids["a"]), "b");
  EXPECT_EQ(serverName(ids["b"]), "c");
  EXPECT_EQ(Disagreements(), std::vector<std::string>{});
}

// The local follow-up of a server move, with real files: it moves a plain file
// to the new place, and never over an item that stands there.
TEST_F(MovesTest, FollowNeverOverwrites) {
  struct Case {
    std::string what;
    bool source, occupied, targetFolder;
    bool want;
    bool moved;
  };
  const std::vector<Case> cases = {
      {"moves a plain file", true, false, true, true, true},
      {"place taken", true, true, true, false, false},
      {"nothing to move", false, false, true, true, false},
      {"target folder missing", true, false, false, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string from = fmt::format("из{}", n), to = fmt::format("в{}", n);
    ++n;
    mkdir(from);
    if (c.targetFolder) mkdir(to);
    if (c.source) write(from + "\\f.txt", "мой файл");
    if (c.occupied) write(to + "\\f.txt", "чужой файл");
    Probe s(config());
    int kicks = kicks_;
    EXPECT_EQ(s.follow("id1", from + "\\f.txt", to + "\\f.txt"), c.want);
    if (c.source) EXPECT_EQ(read((c.moved ? to : from) + "\\f.txt"), "мой файл");
    if (c.occupied) {
      EXPECT_EQ(read(to + "\\f.txt"), "чужой файл");
      EXPECT_EQ(kicks_, kicks + 1);
    }
    EXPECT_EQ(s.followLater().contains("id1"), !c.targetFolder);
  }
}

TEST(NamesTest, SwapJoinAndSameName) {
  EXPECT_EQ(swapName("отчёт.docx", "0a1b2c3d"), "отчёт (обмен 0a1b2c3d).docx");
  EXPECT_EQ(swapName(".profile", "0a1b2c3d"), ".profile (обмен 0a1b2c3d)");
  EXPECT_EQ(swapName("архив.tar.gz", "ffffffff"), "архив.tar (обмен ffffffff).gz");
  EXPECT_EQ(swapName("папка", "00000001"), "папка (обмен 00000001)");
  EXPECT_TRUE(std::regex_match(hexOf4(), std::regex("[0-9a-f]{8}")));
  EXPECT_EQ(joinPath("\\a\\b\\", "c\\"), "a\\b\\c");
  EXPECT_EQ(joinPath("", "\\c\\d\\"), "c\\d");
  EXPECT_EQ(joinPath("a", ""), "a");
  EXPECT_TRUE(sameName("Отчёт.TXT", "отчёт.txt"));
  EXPECT_FALSE(sameName("отчёт.txt", "отчет.txt"));
}

}  // namespace
}  // namespace velkor::send

namespace velkor::send {
namespace {

// After a rename the server accepted: a moved file that holds the server's
// version is marked in sync; one the server has a newer version of, unchanged
// here, takes that version, and while another program holds it open the
// sender tries again at least 2 s later.
TEST_F(MovesTest, MovedFileCatchesUpWithTheServer) {
  for (bool newer : {false, true}) {
    SCOPED_TRACE(newer ? "newer on the server" : "same version");
    std::string from = newer ? "n.txt" : "s.txt", to = newer ? "n2.txt" : "s2.txt";
    Probe s(config());
    auto ids = sentFiles(s, {{from, "первая версия"}});
    const std::string id = ids[from];
    if (newer) {
      auto item = *tree_->Find(id);
      item.sha256 = arkel::Sha256Hex("вторая версия, с сервера");
      item.size = static_cast<int64_t>(std::string("вторая версия, с сервера").size());
      tree_->Put(item);
      places_->server[id] = "вторая версия, с сервера";
      pull(id);
    }
    move(from, to);
    placeOf(id, "", to);
    // The file is no longer marked in sync; the detector renewed its stamp.
    {
      auto h = cf::OpenForMeta(cf::LongPath(std::string(kRoot) + "\\" + to));
      ASSERT_TRUE(h) << h.error();
      ASSERT_FALSE(cf::SetInSync(h->Get(), false));
    }
    DiskState d = stat(to);
    ASSERT_FALSE(x_->Update([&](index::Tx& tx) {
      return queue::SetStamp(tx, id, {.Size = d.size, .WriteTime = d.writeTime, .USN = d.usn,
                                      .SHA = arkel::Sha256Hex("первая версия")});
    }));
    winsim::SimProcess editor(7300, "editor.exe");
    std::optional<winapi::HANDLE> held;
    if (newer) {
      auto h = editor.Hold(std::string(kRoot) + "\\" + to,
                           winapi::FILE_SHARE_READ | winapi::FILE_SHARE_WRITE | winapi::FILE_SHARE_DELETE);
      ASSERT_TRUE(h) << h.error();
      held = *h;
    }
    s.turn(ctx_);
    EXPECT_TRUE(ops().empty());
    EXPECT_EQ(s.takeLater().contains(id), newer);
    if (newer) {
      now_ += 1s;
      s.turn(ctx_);  // too early to try again
      EXPECT_EQ(read(to), "первая версия");
      ASSERT_FALSE(editor.Close(*held));
      now_ += 2s;
      s.turn(ctx_);
      EXPECT_TRUE(s.takeLater().empty());
      EXPECT_TRUE(logged(fmt::format("«{}»: файл не менялся, а на сервере новая версия — взята она", to))) << allLogs();
      EXPECT_EQ(read(to), "вторая версия, с сервера");
    } else {
      DiskState after = stat(to);
      EXPECT_TRUE(after.inSync);
      ASSERT_FALSE(x_->Update([&](index::Tx& tx) -> base::Error {
        auto st = queue::StampOf(tx, id);
        if (!st) return st.error();
        EXPECT_TRUE(*st && (*st)->USN == after.usn);
        return {};
      }));
    }
    EXPECT_EQ(Disagreements(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace velkor::send

namespace velkor::send {
namespace {

TEST_F(MovesTest, CancelledMoveIntoAFolderThatNeverReachedTheServerIsDropped) {
  Probe s(config());
  auto ids = sentFiles(s, {{"f.txt", "x"}});
  auto folder = newFolder("", "Новая");
  move("f.txt", "Новая\\f.txt");
  auto op = placeOf(ids["f.txt"], folder.ID, "Новая\\f.txt");
  ASSERT_FALSE(x_->Update([&](index::Tx& tx) -> base::Error {
    // The folder went before it was created: the move lost its purpose.
    auto r = tx.Exec("UPDATE windows_ops SET cancelled = 1 WHERE seq IN (?, ?)", {op.Seq, folder.Seq});
    return r ? base::Error{} : r.error();
  }));
  size_t before = node_->Log().size();
  drain(s);
  for (size_t i = before; i < node_->Log().size(); ++i) EXPECT_NE(node_->Log()[i].method, "PATCH");
  EXPECT_TRUE(ops().empty());
}


// A cycle of renames is found within 16 links beyond the first freeing
// operation; a longer one is treated as no cycle and gets no temporary name.
class ChainTest : public MovesTest {
 protected:
  // n files, each renamed to the next one's name, the last to the first name;
  // whether the first turn swaps through a temporary name.
  bool swapsInACycleOf(int n) {
    Probe s(config());
    std::map<std::string, std::string> files;
    for (int i = 0; i < n; ++i) files[fmt::format("n{}", i)] = fmt::format("файл {}", i);
    auto ids = sentFiles(s, files);
    // Every file takes the next one's name, the last one the first name.
    const std::string last = fmt::format("n{}", n - 1);
    move(last, "t");
    placeOf(ids[last], "", "t");
    for (int i = n - 2; i >= 0; --i) {
      move(fmt::format("n{}", i), fmt::format("n{}", i + 1));
      placeOf(ids[fmt::format("n{}", i)], "", fmt::format("n{}", i + 1));
    }
    move("t", "n0");
    placeOf(ids[last], "", "n0");
    EXPECT_EQ(ops().size(), static_cast<size_t>(n));
    s.turn(ctx_);
    return logged("имена меняются местами");
  }
};

TEST_F(ChainTest, CycleWithinTheChainLimitIsFound) { EXPECT_TRUE(swapsInACycleOf(17)) << allLogs(); }

TEST_F(ChainTest, LongerCycleIsTreatedAsNoCycle) { EXPECT_FALSE(swapsInACycleOf(18)) << allLogs(); }
}  // namespace
}  // namespace velkor::send

namespace velkor::send {
namespace {

// An edit queued before the user moved the file, the server's version changed
// meanwhile: the conflict copy is queued beside the file where it is now.
TEST_F(MovesTest, AConflictCopyOfAMovedFileGoesWhereTheFileIsNow) {
  Probe s(config());
  newFolder("", "Папка");
  newFile("", "f.txt", "общая версия");
  drain(s);
  std::string folder = idAt("Папка"), file = idAt("f.txt");
  write("f.txt", "моя версия");
  auto d = stat("f.txt");
  enqueue({.Kind = queue::KindEdit, .ID = file, .Name = "f.txt", .Rel = "f.txt",
           .BaseSHA = arkel::Sha256Hex("общая версия"), .Size = d.size, .WriteTime = d.writeTime, .USN = d.usn});
  move("f.txt", "Папка\\f.txt");
  placeOf(file, folder, "Папка\\f.txt");
  // The detector looks at the moved file again: the edit is merged with its new stamp.
  auto moved = stat("Папка\\f.txt");
  enqueue({.Kind = queue::KindEdit, .ID = file, .Parent = folder, .Name = "f.txt", .Rel = "Папка\\f.txt",
           .BaseSHA = arkel::Sha256Hex("общая версия"), .Size = moved.size, .WriteTime = moved.writeTime,
           .USN = moved.usn});
  const std::string theirs = "версия с сервера";
  auto item = tree_->Find(file);
  item->size = static_cast<int64_t>(theirs.size());
  item->sha256 = arkel::Sha256Hex(theirs);
  tree_->Put(*item);
  content_->Put(file, theirs);
  drain(s);
  EXPECT_TRUE(ops().empty()) << allLogs();
  int copies = 0;
  for (const auto& n : listNames(std::string(kRoot) + "\\Папка")) {
    if (!n.starts_with("f (конфликт, Windows, ")) continue;
    ++copies;
    std::string id = idAt("Папка\\" + n);
    ASSERT_FALSE(id.empty()) << n;
    EXPECT_EQ(tree_->Find(id)->parentId, folder) << n;
  }
  EXPECT_EQ(copies, 1) << allLogs();
  EXPECT_EQ(contentOf(file), theirs);
}

}  // namespace
}  // namespace velkor::send
