// New folders and the conversion of sent items into placeholders, against a
// substitute node through the platform's substitute.
#include "windows/send/check_test.h"

#include "platform/winsim/actors.h"

namespace velkor::send {
namespace {

// A node that answers a new file's or folder's creation with the id of an item
// the index already holds elsewhere: the answer is refused, the other item keeps
// its placeholder and its id, and the creation goes again after the backoff.
TEST_F(SenderScenario, ACreateAnsweredWithAnotherItemsIdIsRefused) {
  Probe s(config());
  newFile("", "a.txt", "первый");
  drain(s);
  const std::string first = idAt("a.txt");
  ASSERT_FALSE(first.empty());
  // Taken after the first file was sent, so it carries the id the index already holds; the forged
  // answers below reuse it.
  const auto record = tree_->Find(first)->ToJSON();

  // Files and folders are created by different requests, and both answers have to be checked for a
  // stranger's id.
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder);
    const std::string name = folder ? "Папка" : "b.txt";
    int answered = 0;
    node_->Intercept([&](const testnode::Request& r) -> std::optional<testnode::Answer> {
      // Other requests fall through to the node, so only the creations are answered falsely.
      if (r.method != "POST" || (r.path != "/api/files/upload-chunk" && r.path != "/api/files/folders")) {
        return std::nullopt;
      }
      ++answered;
      // The id is left alone while the name and type fit the new item, which makes the id the one
      // thing wrong with the answer.
      auto j = record;
      j["name"] = name;
      j["originalName"] = folder ? "" : name;
      if (folder) j["type"] = "folder";
      return testnode::JSONAnswer(folder ? 201 : 200, j);
    });
    if (folder) {
      newFolder("", name);
    } else {
      newFile("", name, "второй");
    }
    s.turn(ctx_);
    EXPECT_GE(answered, 1);
    EXPECT_TRUE(logged("сервер назвал новую запись «" + name + "» id " + first)) << allLogs();
    EXPECT_EQ(idAt("a.txt"), first);
    EXPECT_EQ(read("a.txt"), "первый");
    // The refused creation stays queued with a later time to try, neither dropped nor repeated at
    // once.
    auto left = ops();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_GT(left[0].NextAt, now_);

    // With the node answering for itself, the same queued operation must go through and get an id
    // of its own.
    node_->Intercept(nullptr);
    drain(s);
    EXPECT_TRUE(ops().empty());
    EXPECT_NE(idAt(name), first);
    EXPECT_EQ(idAt("a.txt"), first);
  }
  EXPECT_EQ(Disagreements(), std::vector<std::string>{});
}

TEST_F(SenderScenario, FolderTreeMadeOfflineReachesTheServerOnce) {
  // No sender exists yet, so the children are queued under parents that the server has not heard
  // of.
  auto top = newFolder("", "Проект");
  auto drafts = newFolder(top.ID, "Проект\\Черновики");
  newFile(drafts.ID, "Проект\\Черновики\\план.txt", "план работ");
  newFile(top.ID, "Проект\\итог.txt", "итог");
  newFolder(drafts.ID, "Проект\\Черновики\\Старое");
  newFolder("", "Пусто");

  // The node creates «Черновики», but its answer never reaches the client.
  int dropped = 0;
  node_->Intercept([&](const testnode::Request& r) -> std::optional<testnode::Answer> {
    if (dropped > 0 || r.method != "POST" || r.path != "/api/files/folders" ||
        r.body.find("Черновики") == std::string::npos) {
      return std::nullopt;
    }
    ++dropped;
    // The tree carries out the request before the 502 replaces its answer: the folder exists on
    // the server, but the sender sees a failure. The retry has an attempt behind it, so it looks
    // the folder up by name before creating anything.
    tree_->Serve(r, node_->Address());
    return testnode::Answer{.status = 502, .body = R"({"error":"шлюз не ответил"})"};
  });
  Probe s(config());
  EXPECT_EQ(drain(s), 7);  // six operations, one of them twice
  node_->Intercept(nullptr);

  EXPECT_EQ(dropped, 1);
  EXPECT_TRUE(logged("«Проект\\Черновики»: папка уже создана прежней попыткой — взята с сервера")) << allLogs();
  // Проект, Черновики, Старое and Пусто; creating the unanswered one again would make five.
  int folders = 0;
  for (const auto& it : tree_->Items()) folders += it.IsFolder();
  EXPECT_EQ(folders, 4);
  EXPECT_TRUE(ops().empty());
  EXPECT_TRUE(conversions().empty());
  EXPECT_EQ(Disagreements(), std::vector<std::string>{});
}

TEST_F(SenderScenario, FileHeldOpenElsewhereIsConvertedOnceReleased) {
  newFile("", "открыт.txt", "держит редактор");
  winsim::SimProcess editor(7100, "editor.exe");
  // Full sharing leaves the upload able to read the file. The conversion shares no writing with
  // others, and the test expects it to find the file busy while this hold lasts.
  auto held = editor.Hold(std::string(kRoot) + "\\открыт.txt",
                          winapi::FILE_SHARE_READ | winapi::FILE_SHARE_WRITE | winapi::FILE_SHARE_DELETE);
  ASSERT_TRUE(held) << held.error();

  Probe s(config());
  auto [done, pause] = s.turn(ctx_);
  EXPECT_TRUE(done);
  EXPECT_TRUE(ops().empty());
  // Busy is no failure: the conversion waits, however often it is tried.
  for (int i = 0; i < 5; ++i) {
    auto pending = conversions();
    ASSERT_EQ(pending.size(), 1u);
    // Each retry that finds the file busy writes the row again with the current time, so the wait
    // starts over.
    EXPECT_EQ(pending[0].At, now_);
    EXPECT_FALSE(stat("открыт.txt").placeholder);
    // One second is under the 2 s retry age, so the row is passed over. The next step makes it 3 s
    // old and it is tried: written at T, skipped at T+1, tried and rewritten at T+3.
    now_ += 1s;
    s.turn(ctx_);  // too early: untouched
    now_ += 2s;
    s.turn(ctx_);
  }
  // A sharing violation is returned as busy without an error, so repeated waiting leaves no such
  // line in the log.
  EXPECT_FALSE(logged("не стал заглушкой")) << allLogs();

  ASSERT_FALSE(editor.Close(*held));
  now_ += 3s;
  s.turn(ctx_);
  EXPECT_TRUE(conversions().empty());
  auto id = idAt("открыт.txt");
  DiskState d = stat("открыт.txt");
  EXPECT_TRUE(d.placeholder && d.inSync);
  EXPECT_EQ(d.id, id);
  // The stamp carries the USN the file has after the conversion.
  ASSERT_FALSE(x_->Update([&](index::Tx& tx) -> base::Error {
    auto st = queue::StampOf(tx, id);
    if (!st) return st.error();
    EXPECT_TRUE(*st);
    // Converting can move the USN, so the stamp has to come from a look taken afterwards; one kept
    // from the upload would make the file seem edited.
    if (*st) EXPECT_EQ((*st)->USN, d.usn);
    return {};
  }));
  EXPECT_EQ(Disagreements(), std::vector<std::string>{});
}

TEST_F(SenderScenario, ConversionRefusedThreeTimesIsLeftToTheDetector) {
  newFile("", "упрямый.txt", "x");
  winsim::SimSystem system;
  // As many failures as the sender allows tries. An error from the convert call itself counts as
  // failed whatever its code; busy comes only from opening the item.
  for (int i = 0; i < 3; ++i) system.FailNext("CfConvertToPlaceholder", static_cast<int64_t>(0x80070005));
  Probe s(config());
  // The first failure leaves the row pending, as does the second 3 s later. The third reaches the
  // limit, clears the row and wakes the detector.
  s.turn(ctx_);
  ASSERT_EQ(conversions().size(), 1u);
  now_ += 3s;
  s.turn(ctx_);
  ASSERT_EQ(conversions().size(), 1u);
  now_ += 3s;
  s.turn(ctx_);
  EXPECT_TRUE(conversions().empty());
  EXPECT_TRUE(logged("«упрямый.txt»: заглушка не получилась за 3 попытки — файл сверит детектор")) << allLogs();
  // Giving up is what kicks; the two earlier failures must not.
  EXPECT_EQ(kicks_, 1);
  EXPECT_FALSE(stat("упрямый.txt").placeholder);
}

TEST_F(SenderScenario, FileEditedBeforeItsConversionIsNotConverted) {
  auto op = newFile("", "правка.txt", "раз");
  Probe s(config());
  // The upload's answer is taken while the file already changed again.
  node_->Intercept([&](const testnode::Request& r) -> std::optional<testnode::Answer> {
    // The edit lands during the request, so the stamp that was sent no longer matches the disk
    // when the conversion looks. Returning nothing lets the node accept the upload normally.
    if (r.path == "/api/files/upload-chunk") write("правка.txt", "два, и длиннее");
    return std::nullopt;
  });
  s.turn(ctx_);
  node_->Intercept(nullptr);
  EXPECT_FALSE(stat("правка.txt").placeholder);
  // A changed file ends its conversion instead of waiting for a retry: the kick hands the new
  // content to the detector.
  EXPECT_TRUE(conversions().empty());
  EXPECT_GE(kicks_, 1);
}

TEST_F(SenderScenario, PendingConversionOfATrashedEntryGoes) {
  newFile("", "ушёл.txt", "x");
  winsim::SimSystem system;
  // One failure only, enough to leave a pending row. A second try would not be made to fail, so a
  // file that is still plain at the end shows that none was made.
  system.FailNext("CfConvertToPlaceholder", static_cast<int64_t>(0x80070005));
  Probe s(config());
  s.turn(ctx_);
  ASSERT_EQ(conversions().size(), 1u);
  auto id = idAt("ушёл.txt");
  // With the entry gone from the index no local path is found for the id, and the retry clears the
  // row without touching the file.
  ASSERT_FALSE(x_->Update([&](index::Tx& tx) { return base::ErrorOf(tx.Forget(id)); }));
  now_ += 3s;
  s.turn(ctx_);
  EXPECT_TRUE(conversions().empty());
  EXPECT_FALSE(stat("ушёл.txt").placeholder);
}

TEST_F(SenderScenario, FolderCancelledWhileItWasCreatedIsNotConverted) {
  auto op = newFolder("", "Ушла");
  node_->Intercept([&](const testnode::Request& r) -> std::optional<testnode::Answer> {
    if (r.method == "POST" && r.path == "/api/files/folders") {
      // Cancelled while the request is under way, after the sender has already checked the flag.
      // Only reading the operation again along with the answer can notice it.
      EXPECT_FALSE(x_->Update([&](index::Tx& tx) -> base::Error {
        auto e = tx.Exec("UPDATE windows_ops SET cancelled = 1 WHERE seq = ?", {op.Seq});
        return e ? base::Error{} : e.error();
      }));
    }
    return std::nullopt;
  });
  Probe s(config());
  s.turn(ctx_);
  node_->Intercept(nullptr);
  EXPECT_FALSE(stat("Ушла").placeholder);
  EXPECT_TRUE(conversions().empty());
}


// A conversion converts only what was sent: an item changed since, or the
// placeholder of another entry, is left as it is.
TEST_F(SenderScenario, ConversionLeavesChangedAndForeignItemsAlone) {
  write("изменён.txt", "новое");
  write("чужой.txt", "x");
  // A placeholder carrying another id, which the conversion must neither rename nor mark.
  ASSERT_FALSE(DiskPlaceholders::Replace(world_, std::string(kRoot) + "\\чужой.txt", "другая", "x"));
  // An empty logLine means that the log is not checked; kicks is the exact number this one case
  // adds.
  struct Case {
    std::string rel;
    bool sameStamp;
    std::string logLine;
    int kicks;
  };
  // The foreign placeholder needs a matching stamp: the stamp is compared before the id, so a
  // mismatch would end in a kick and never reach the message. The missing file ends earlier still,
  // when it cannot be opened.
  const std::vector<Case> cases = {
      {"изменён.txt", false, "", 1},
      {"чужой.txt", true, "«чужой.txt» не стал заглушкой: на месте файла заглушка другой записи другая", 0},
      {"нет.txt", true, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    Probe s(config());
    int kicks = kicks_;
    DiskState d = stat(c.rel);
    // Called directly, with no upload before it. Adding 1 to the size is enough to make the item
    // look changed since it was sent.
    s.finish("запись", c.rel, false, d.size + (c.sameStamp ? 0 : 1), d.writeTime, d.usn, "");
    // All three cases count as done, not failed, so nothing is left to retry.
    EXPECT_TRUE(conversions().empty());
    EXPECT_EQ(kicks_ - kicks, c.kicks);
    if (!c.logLine.empty()) EXPECT_TRUE(logged(c.logLine)) << allLogs();
    DiskState after = stat(c.rel);
    EXPECT_NE(after.id, "запись");
  }
}
}  // namespace
}  // namespace velkor::send
