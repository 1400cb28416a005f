/*
 * Runs whole sign-outs, through the command or the engine run directly, and checks what they leave
 * behind. Each test prepares a folder, an index, credentials or a half-finished record, then looks
 * at the files, the saved login, the log and the printed text. The central rule under test is that
 * a file is deleted only when it is proven equal to the service's copy, and otherwise ends up in
 * the unsent folder. Several tests start from a stored record, because an interrupted sign-out
 * must continue from its phase without repeating what was done.
 */
#include "windows/app/signoutcmd.h"

#include <gtest/gtest.h>

#include <sstream>

#include "windows/app/exitcode.h"
#include "windows/app/signoutworld_test.h"
#include "windows/syncroot/syncroot.h"
#include "windows/app/winfile.h"

namespace velkor::app {
namespace {

namespace fs = std::filesystem;
using testing::SignOutFolder;
using testing::EngineRun;
using testing::SignOutOnly;

TEST_F(SignOutOnly, NobodySignedInAndNoRecord) {
  auto err = EngineRun(base::Context::Background(), cfg());
  EXPECT_TRUE(base::Is(err, errNotSignedIn)) << err;
  std::ostringstream out;
  // The engine run's errNotSignedIn becomes a message and a success here: having nothing to sign
  // out of is no failure for the command.
  EXPECT_FALSE(SignOutCommand(base::Context::Background(), out, cfg(), EngineRun));
  EXPECT_EQ(out.str(), "Вход не выполнен — выходить не из чего.\n");
}

// A committed record leaves only the finishing steps: registration, index, leftovers and the
// record itself.
TEST_F(SignOutOnly, CommittedRecordIsFinished) {
  fs::create_directories(world_.Host(std::string(kRoot) + "\\пустая\\папка"));
  std::ofstream(world_.Host(kIndex)) << "index";
  // SQLite keeps its write-ahead log beside the database under this suffix, so deleting the index
  // has to take it along.
  std::ofstream(world_.Host(std::string(kIndex) + "-wal")) << "wal";
  writeRecord({"committed", kRoot, kID, kIndex, kUnsent, "ivan", tokenMark("t"), {}, {}});
  saved_ = {{"petr", "new"}};  // a later sign-in does not stop the finishing
  std::ostringstream out;
  EXPECT_FALSE(SignOutCommand(base::Context::Background(), out, cfg(), EngineRun));
  EXPECT_EQ(out.str(), "Вы вышли.\n");
  EXPECT_FALSE(exists(kRoot));
  EXPECT_FALSE(exists(kIndex));
  EXPECT_FALSE(exists(std::string(kIndex) + "-wal"));
  EXPECT_FALSE(exists(signOutFile(cfg(), kSignOutRecord)));
  EXPECT_FALSE(exists(signOutFile(cfg(), kSignOutResult))) << "the command removes its result file";
  // The newer login survives, since the credentials step lies before "committed" and is not
  // repeated.
  EXPECT_TRUE(saved_);
  EXPECT_NE(log_.find("Завершаю прерванный выход"), std::string::npos);
}

TEST_F(SignOutOnly, ForeignOrDamagedRecordDeletesNothing) {
  std::string other = "C:\\Users\\test\\Другая";
  fs::create_directories(world_.Host(other));
  std::ofstream(world_.Host(other + "\\важное.txt")) << "данные";
  std::ofstream(world_.Host(kIndex)) << "index";
  // Each row departs from the configuration in one field, first the root, then the index, then the
  // registration id, and the message must name that field. A record decides what gets deleted, so
  // one mismatch has to stop everything.
  struct Case {
    SignOutState s;
    std::string part;
  } cases[] = {
      {{"committed", other, kID, kIndex, kUnsent, "ivan", "", {}, {}}, "папка " + other},
      {{"committed", kRoot, kID, "C:\\Users\\test\\x.sqlite3", kUnsent, "ivan", "", {}, {}}, "указатель"},
      {{"committed", kRoot, "Velkor!S-1-5-21-1!petr", kIndex, kUnsent, "ivan", "", {}, {}}, "регистрация"},
  };
  for (const auto& c : cases) {
    writeRecord(c.s);
    auto err = EngineRun(base::Context::Background(), cfg());
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("прерванный выход не завершён: запись выхода")) << err;
    EXPECT_NE(err.Message().find(c.part), std::string::npos) << err;
    EXPECT_NE(err.Message().find("ничего не удалено"), std::string::npos) << err;
    EXPECT_TRUE(exists(other + "\\важное.txt"));
    EXPECT_TRUE(exists(kIndex));
    // The record stays in place after the refusal, which also means the next row has to overwrite
    // it.
    EXPECT_TRUE(exists(signOutFile(cfg(), kSignOutRecord)));
    auto result = readWhole(signOutFile(cfg(), kSignOutResult));
    ASSERT_TRUE(result && *result);
    // A waiting command reads this file, so it must carry the same error the engine run returned,
    // on one line.
    EXPECT_EQ(**result, outcomeLine(err) + "\n");
  }
  // A text that does not decode is refused too, and the record is kept instead of being treated as
  // absent.
  std::ofstream(world_.Host(signOutFile(cfg(), kSignOutRecord))) << "{";
  auto err = EngineRun(base::Context::Background(), cfg());
  EXPECT_TRUE(err.Message().ends_with(" — выход не выполнен, запись оставлена")) << err;
}

TEST_F(SignOutFolder, SameAsServerDeletedTheRestMovedWithTheirBytes) {
  threeFiles();
  // Only the two moved files are listed; a file deleted as equal to the service's copy is not
  // announced.
  EXPECT_EQ(command(), "Не отправлено — переносится в " + std::string(kUnsent) +
                           ":\n  changed.txt\n  свой.txt\nВы вышли.\n");
  expectSignedOut();
  EXPECT_NE(log_.find("Токен отозван на сервере"), std::string::npos);
}

// Placeholder folders holding never-downloaded placeholders, downloaded files
// in sync and the user's unsent work: the unsent folder gets exactly that work,
// byte for byte, and nothing else.
TEST_F(SignOutFolder, PlaceholderFoldersGiveUpOnlyTheUnsentWork) {
  serverFolder("docs", "d1");
  serverFolder("docs\\pics", "d2");
  serverFile("top.bin", "f1", std::string(5000, 't'), false);
  serverFile("docs\\never.txt", "f2", "никогда не скачан", false);
  serverFile("docs\\read.txt", "f3", "прочитан, как на сервере", true);
  serverFile("docs\\pics\\cat.jpg", "f4", std::string(3000, 'c'), true);
  serverFile("docs\\edited.txt", "f5", "старый текст", true);
  // Edited after it was in sync, so the index entry no longer proves this content and the file has
  // to be moved.
  edit("docs\\edited.txt", "новый текст!!");
  plain("docs\\pics\\new.png", "новая картинка");
  closeIndex();

  EXPECT_EQ(command(), "Не отправлено — переносится в " + std::string(kUnsent) +
                           ":\n  docs\\edited.txt\n  docs\\pics\\new.png\nВы вышли.\n");
  // The folder is collected as a map from relative path to content, so one comparison finds
  // missing files, surplus files and altered bytes. Directories are skipped, and generic_string
  // gives the keys forward slashes.
  std::map<std::string, std::string> there;
  for (auto& e : fs::recursive_directory_iterator(world_.Host(kUnsent))) {
    if (e.is_directory()) continue;
    there[e.path().lexically_relative(world_.Host(kUnsent)).generic_string()] = Read(e.path().string());
  }
  EXPECT_EQ(there, (std::map<std::string, std::string>{{"docs/edited.txt", "новый текст!!"},
                                                       {"docs/pics/new.png", "новая картинка"}}));
  EXPECT_FALSE(exists(kRoot));
  EXPECT_FALSE(exists(kIndex));
  EXPECT_FALSE(exists(signOutFile(cfg(), kSignOutRecord)));
}

TEST_F(SignOutFolder, AnotherLoginsIndexProvesNothing) {
  serverFile("same.txt", "f1", "как на сервере", true);
  // The index now belongs to another login. Its entry for same.txt is therefore no proof, and the
  // file is moved although its bytes equal the service's.
  ASSERT_FALSE(idx_->SetState("windows_login", "petr"));
  closeIndex();
  ASSERT_FALSE(EngineRun(base::Context::Background(), cfgNode())) << log_;
  EXPECT_EQ(Read(unsent("same.txt")), "как на сервере");
  EXPECT_FALSE(exists(kRoot));
}

// The command's own run is the engine run: it connects the registered folder,
// and it unregisters the sync root the index recorded for the folder, not one
// made up from the saved login, so no registration is left behind.
TEST_F(SignOutFolder, TheRecordedRegistrationIsConnectedAndRemoved) {
  // Differs from the lower-case login only in the case of its last part, which is enough to tell
  // the recorded id from one built anew.
  const std::string recorded = "Velkor!S-1-5-21-1!Ivan";
  ASSERT_FALSE(idx_->SetState("windows_sync_root", recorded));
  serverFile("same.txt", "f1", "как на сервере", true);
  closeIndex();
  ASSERT_FALSE(syncroot::Register(recorded, kRoot, {"Velkor", "C:\\velkor.exe,0", "1.0", ""}));
  auto c = cfgNode();
  c.SyncRootID.clear();  // the id formula would name ivan's own
  std::ostringstream out;
  ASSERT_FALSE(SignOutCommand(base::Context::Background(), out, c, EngineRun)) << log_;
  EXPECT_NE(log_.find("Папка подключена"), std::string::npos) << log_;
  EXPECT_NE(log_.find("Регистрация папки снята"), std::string::npos) << log_;
  auto ids = syncroot::Current();
  ASSERT_TRUE(ids) << ids.error();
  // The streamed element is evaluated only when the expectation fails, that is when the list is
  // not empty, so the index 0 is valid there.
  EXPECT_TRUE(ids->empty()) << (*ids)[0];
  EXPECT_FALSE(exists(kRoot));
}

// The first command gets through the network phase and stops at the held file; the second must go
// on from the record it left.
TEST_F(SignOutFolder, HeldOpenFailsTheCommandAndTheNextOneResumes) {
  serverFile("same.txt", "f1", "как на сервере", true);
  plain("свой.txt", "только здесь");
  closeIndex();
  winsim::SimProcess editor(5100, "C:\\Windows\\notepad.exe");
  auto h = editor.Hold(win("свой.txt"));  // no delete sharing: cannot be moved
  ASSERT_TRUE(h) << h.error();

  std::ostringstream out;
  auto err = SignOutCommand(base::Context::Background(), out, cfgNode(), EngineRun);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "не перенесено в «не отправлено» — файл открыт в программе: «свой.txt»; закройте файл и повторите "
            "выход — закройте файл и повторите выход");
  auto rec = readSignOutState(signOutFile(cfg(), kSignOutRecord));
  ASSERT_TRUE(rec && *rec);
  // The phase is still "revoked" because moving the files comes before "recorded" is written. The
  // waiting list names the held file for anyone asking about the pending sign-out.
  EXPECT_EQ((*rec)->phase, "revoked");
  EXPECT_EQ((*rec)->waiting, std::vector<std::string>{"свой.txt"});
  EXPECT_TRUE(saved_) << "nothing local changed but the record";
  EXPECT_EQ(Read(host("свой.txt")), "только здесь");
  // Even the file proven equal to the service's copy is still there: such files are deleted only
  // in the finishing steps, which were not reached.
  EXPECT_EQ(Read(host("same.txt")), "как на сервере");
  EXPECT_EQ(revokes(), 1u);

  // Closed: the next command resumes without the service and finishes.
  ASSERT_FALSE(editor.Close(*h));
  std::ostringstream again;
  ASSERT_FALSE(SignOutCommand(base::Context::Background(), again, cfgNode(), EngineRun)) << log_;
  EXPECT_TRUE(again.str().ends_with("Вы вышли.\n")) << again.str();
  EXPECT_NE(log_.find("Выход был прерван после отзыва токена — довожу его"), std::string::npos);
  EXPECT_EQ(Read(unsent("свой.txt")), "только здесь");
  EXPECT_FALSE(fs::exists(unsent("same.txt")));
  EXPECT_FALSE(exists(kRoot));
  EXPECT_FALSE(exists(kIndex));
  EXPECT_FALSE(saved_);
  // The count stays at 1 over both commands, as the resumed run skips the network phase.
  EXPECT_EQ(revokes(), 1u) << "the token is revoked once";
}

TEST_F(SignOutFolder, CommittedRecordWithFilesLeftIsFinishedByHash) {
  plain("same.txt", "как на сервере");
  plain("changed.txt", "другое!");
  closeIndex();
  // Both sizes match the files: "как на сервере" is 26 bytes in UTF-8 and "другое!" is 13. The
  // write times of 0 prove nothing, so only the hash decides. It fits same.txt, which is deleted,
  // while "другое?" has the same length but another hash, so changed.txt is moved.
  writeRecord({"committed", kRoot, kID, kIndex, kUnsent, "ivan", tokenMark(token_),
               {{"same.txt", 26, 0, arkel::Sha256Hex("как на сервере")},
                {"changed.txt", 13, 0, arkel::Sha256Hex("другое?")}},
               {}});
  ASSERT_FALSE(EngineRun(base::Context::Background(), cfgNode())) << log_;
  EXPECT_FALSE(fs::exists(unsent("same.txt")));
  EXPECT_EQ(Read(unsent("changed.txt")), "другое!");
  EXPECT_FALSE(exists(kRoot));
  EXPECT_FALSE(exists(kIndex));
  // The record is past the network phase, so the service is not asked to revoke anything.
  EXPECT_EQ(revokes(), 0u);
}

TEST_F(SignOutOnly, RecordOfAnotherTokenIsDiscardedAndAResumeFinishes) {
  // A record of another token: dropped; nothing else is recorded while nobody answers.
  saved_ = {{"ivan", "t2"}};
  writeRecord({"revoked", kRoot, kID, kIndex, kUnsent, "ivan", tokenMark("t1"), {}, {}});
  // No service answers on this node, so a run that needs the network phase must fail and one that
  // resumes locally must not.
  auto nodes = api::NewNodes({"http://127.0.0.1:1"}, true, nullptr);
  ASSERT_TRUE(nodes);
  auto c = cfg();
  c.Nodes = *nodes;
  auto err = EngineRun(base::Context::Background(), c);
  // With the foreign record dropped this is a fresh sign-out, and it stops at the unanswered probe
  // before writing a record or touching the login.
  EXPECT_TRUE(base::Is(err, errNoServer)) << err;
  EXPECT_NE(log_.find("Прерванный выход другого входа отброшен: сохранён новый вход"), std::string::npos);
  EXPECT_FALSE(exists(signOutFile(cfg(), kSignOutRecord)));
  EXPECT_TRUE(saved_);

  // Our own revoked record: the local phase goes on without the service.
  writeRecord({"revoked", kRoot, kID, kIndex, kUnsent, "ivan", tokenMark("t2"), {}, {}});
  fs::create_directories(world_.Host(kRoot));
  std::vector<SignOutList> told;
  c.Announce = [&](const SignOutList& l) { told.push_back(l); };
  EXPECT_FALSE(EngineRun(base::Context::Background(), c));
  EXPECT_FALSE(saved_);
  EXPECT_FALSE(exists(kRoot));
  EXPECT_FALSE(exists(signOutFile(cfg(), kSignOutRecord)));
  // The list is announced exactly once, on the resumed run as well.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].Dir, kUnsent);
  auto result = readWhole(signOutFile(cfg(), kSignOutResult));
  ASSERT_TRUE(result && *result);
  // The engine run leaves its result file behind; removing it is the command's task, and no
  // command runs here.
  EXPECT_EQ(**result, "done\n");
}

}  // namespace
}  // namespace velkor::app
