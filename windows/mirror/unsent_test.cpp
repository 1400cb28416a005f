/*
 * Tests how the mirror clears away files whose entry the server deleted without losing work that
 * was not sent. Clean content is removed, while a fully present edited file is marked in the
 * queue, turned back into a plain file, moved to the unsent folder and reported through two
 * callbacks. The mark carries the reason, size, write time and chosen place, so retryUnsent can
 * finish a move that failed or was cut short. Tests call removeWhy, retryUnsent and
 * occupantHoldsWork with m->Lock() held, and end a loadKnown pass before unlocking. Failures are
 * injected through the simulated Windows API.
 */
#include <gtest/gtest.h>

#include "windows/mirror/fixture_test.h"

namespace velkor::mirror {
namespace {

using Removing = MirrorDisk;

// The unsent folder's listing reaches folders more than 260 characters deep.
TEST(UnsentListing, PastTwoHundredSixtyCharacters) {
  winsim::TestWorld world;
  std::string dir = "C:\\Users\\test";
  // The base path has 13 characters and each round adds a separator and 60 letters, so the folder
  // path reaches 13 + 5 * 61 = 318. Each single name stays far below the 255 characters a path
  // component may have, so it is the total length that is tested.
  for (int i = 0; i < 5; ++i) dir += "\\" + std::string(60, static_cast<char>('a' + i));
  std::filesystem::create_directories(world.Host(dir));
  std::ofstream(world.Host(dir + "\\файл.txt")) << "x";
  // The result holds bare names in UTF-8, not full paths; the Cyrillic name also checks the
  // conversion from UTF-16.
  auto names = ListNames(dir);
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(*names, std::vector<std::string>{"файл.txt"});
}

// The number goes before the last dot only, so "archive.tar.gz" splits into "archive.tar" and
// ".gz", and a dot at the very start begins no extension. With true as the last argument the name
// is not split at all: "Папка.v1" keeps ".v1" in front of the number.
TEST(Numbered, NamesWithAndWithoutExtensions) {
  EXPECT_EQ(Numbered("report.docx", 3, false), "report (3).docx");
  EXPECT_EQ(Numbered(".profile", 2, false), ".profile (2)");
  EXPECT_EQ(Numbered("archive.tar.gz", 2, false), "archive.tar (2).gz");
  EXPECT_EQ(Numbered("Папка.v1", 2, true), "Папка.v1 (2)");
  EXPECT_EQ(Numbered("plain", 12, false), "plain (12)");
}

// A placeholder is recognised by its identity and must have all its bytes on disk. A plain file
// has no identity left, so the size and write time saved with the mark stand in for it: 10 and 77
// match, 11 or a write time of 0 does not. A live entry, a missing file or a folder rules the
// retry out.
TEST(UnsentRetryRule, MovesOnlyWhatStillWaitsForIt) {
  PlaceholderState whole{true, "a", false, 10, 0, 0x20, 10, 77, 1};
  PlaceholderState part = whole;
  part.onDisk = 4;
  PlaceholderState plain{false, "", false, 0, 0, 0x20, 10, 77, 1};
  PlaceholderState folder{false, "", false, 0, 0, 0x10, 0, 77, 0};
  EXPECT_TRUE(UnsentRetry(false, whole, "a", 10, 77));
  EXPECT_FALSE(UnsentRetry(true, whole, "a", 10, 77));   // the entry is back
  EXPECT_FALSE(UnsentRetry(false, whole, "b", 10, 77));  // another entry's placeholder
  EXPECT_FALSE(UnsentRetry(false, part, "a", 10, 77));
  EXPECT_FALSE(UnsentRetry(false, std::nullopt, "a", 10, 77));
  EXPECT_FALSE(UnsentRetry(false, folder, "a", 10, 77));
  EXPECT_TRUE(UnsentRetry(false, plain, "a", 10, 77));
  EXPECT_FALSE(UnsentRetry(false, plain, "a", 11, 77));  // changed since
  EXPECT_FALSE(UnsentRetry(false, plain, "a", 10, 0));
}

TEST_F(Removing, AFolderTreeWithAHeldAPinnedAndACleanFile) {
  placeholder("D", "d1", 0, true);
  hydrated("D\\held.txt", "h1", "held bytes");
  placeholder("D\\pinned.txt", "p1", 7);
  ASSERT_FALSE(winsim::SimExplorer().Pin(win("D\\pinned.txt")));
  placeholder("D\\clean.txt", "c1", 3);
  // The read-only attribute must not keep a clean file from being removed; the folder pass below
  // is expected to delete it all the same.
  auto ro = base::ToUTF16(win("D\\clean.txt"));
  ASSERT_TRUE(winapi::SetFileAttributesW(ro.c_str(), winapi::FILE_ATTRIBUTE_READONLY));
  // A hydrated file without a stamp is left as unchecked, as the folder outcome test further down
  // shows. With its stamp this one gets as far as the deletion, which the open handle then stops.
  stampNow("D\\held.txt", "h1");
  winsim::SimProcess viewer(5300, "C:\\Windows\\viewer.exe");
  // The handle shares reading but not deletion, so Windows refuses to delete the file until it is
  // closed.
  auto h = viewer.Open(win("D\\held.txt"), winapi::GENERIC_READ, winapi::FILE_SHARE_READ);
  ASSERT_TRUE(h) << h.error();
  ASSERT_FALSE(idx->Update([](index::Tx& tx) { return queue::SetStamp(tx, "c1", queue::Stamp{3, 1, 1, ""}); }));

  auto lk = m->Lock();
  // loadKnown without a list reads the queue's records at once, so the stamps have to be set
  // before this call. The returned function drops what was read and runs while the lock is still
  // held.
  auto end = m->loadKnown();
  EXPECT_EQ(m->removeWhy("D"), RemovedFailed);
  end();
  // One failure counts once: the folder that stays because of the held file adds a log line but no
  // second count.
  EXPECT_EQ(m->undone, 1);
  lk.unlock();
  EXPECT_EQ(bytesAt(hostRel("D\\held.txt")), "held bytes");
  EXPECT_FALSE(exists(hostRel("D\\pinned.txt")));
  EXPECT_FALSE(exists(hostRel("D\\clean.txt")));
  // The expected text stops at the bracket, which leaves the system's own error wording out of the
  // test.
  EXPECT_TRUE(logged("«D\\held.txt» не удалён — файл сейчас открыт ("));
  EXPECT_TRUE(logged("«D» оставлена: не всё в ней удалось удалить (повтор при следующей сверке)"));
  // Its stamp went with the clean file; the held one keeps its own.
  ASSERT_FALSE(idx->Update([](index::Tx& tx) -> base::Error {
    EXPECT_FALSE(*queue::StampOf(tx, "c1"));
    EXPECT_TRUE(*queue::StampOf(tx, "h1"));
    return {};
  }));

  // Once the viewer closes it, the next pass removes the rest and the folder.
  ASSERT_FALSE(viewer.Close(*h));
  lk.lock();
  // No pass is loaded here; removeWhy also works outside one.
  EXPECT_EQ(m->removeWhy("D"), RemovedGone);
  EXPECT_EQ(m->removeWhy("D"), RemovedGone);  // nothing there
  lk.unlock();
  EXPECT_FALSE(exists(hostRel("D")));
}

TEST_F(Removing, LocalWorkMovesToTheUnsentFolderOrStays) {
  accept({entry("w1", "W", 0, 'a', "", true)});  // a live entry elsewhere, not touched
  placeholder("D", "d1", 0, true);
  placeholder("D\\clean.txt", "c1", 3);
  std::ofstream(hostRel("D\\new.txt")) << "made here";
  hydrated("D\\edited.txt", "e1", "server text");
  edit("D\\edited.txt", "user text, longer");
  placeholder("D\\part.txt", "p1", 8192);
  // Only 4096 of the 8192 bytes are on disk and the file is out of sync. It therefore counts as
  // unsent work but is not whole enough to move, and stays where it is.
  ASSERT_FALSE(winsim::ShapePlaceholder(win("D\\part.txt"), [](winsim::PlaceholderState& p) {
    p.ranges = {{0, 4096}};
    p.inSync = false;
  }));
  ASSERT_FALSE(idx->Update([&](index::Tx& tx) -> base::Error {
    // A queued edit of an entry the server deleted: it goes with the move.
    auto r = tx.Exec("INSERT INTO windows_ops(kind, entry, rel) VALUES('Edit', 'e1', 'D\\edited.txt')");
    return r ? base::Error{} : r.error();
  }));
  std::vector<std::pair<std::string, std::string>> told, movedTo;
  m->SetNotify([&](const std::string& t, const std::string& x) { told.emplace_back(t, x); });
  m->SetUnsentMoved([&](const std::string& p, const std::string& r) { movedTo.emplace_back(p, r); });

  auto lk = m->Lock();
  auto end = m->loadKnown();
  // The moved file no longer blocks the folder, but new.txt and part.txt do, so the folder reports
  // held work while clean.txt next to them is still deleted.
  EXPECT_EQ(m->removeWhy("D"), RemovedHoldsWork);
  end();
  lk.unlock();
  // The path relative to the mirror's root is kept below the unsent folder, so "D\edited.txt"
  // lands in a "D" there as well.
  std::string target = std::string(kUnsent) + "\\D\\edited.txt";
  EXPECT_EQ(bytesAt(host(target)), "user text, longer");
  EXPECT_FALSE(exists(hostRel("D\\edited.txt")));
  // The moved copy is an ordinary file, no longer tied to the deleted entry.
  EXPECT_FALSE(winsim::PlaceholderOf(target)->placeholder);
  EXPECT_EQ(bytesAt(hostRel("D\\new.txt")), "made here");
  EXPECT_TRUE(exists(hostRel("D\\part.txt")));
  EXPECT_FALSE(exists(hostRel("D\\clean.txt")));
  std::string text = "«D\\edited.txt» удалён на сервере, а здесь правка, которая ещё не отправлена, — файл перенесён в " + target;
  // Only the move is announced to the user; the two files left in place are just logged.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], (std::pair<std::string, std::string>{"Не отправлено", text}));
  EXPECT_EQ(movedTo, (std::vector<std::pair<std::string, std::string>>{{target, "удалён на сервере"}}));
  EXPECT_TRUE(logged(text));
  EXPECT_TRUE(logged("«D\\new.txt» оставлен: в нём то, что ещё не отправлено"));
  EXPECT_TRUE(logged("«D\\part.txt» оставлен: в нём то, что ещё не отправлено"));
  EXPECT_TRUE(logged("«D» оставлена: в ней то, что ещё не отправлено"));
  EXPECT_TRUE(marks().empty());  // the mark went with the successful move
  ASSERT_FALSE(idx->Update([](index::Tx& tx) -> base::Error {
    EXPECT_TRUE(queue::Of(tx, "e1")->empty());  // its queued edit was dropped
    return {};
  }));

  // A second edited file of the same name gets a numbered name.
  hydrated("D\\edited.txt", "e2", "server");
  edit("D\\edited.txt", "second user text");
  lk.lock();
  // Once its work has been moved away nothing is left at the path, so a single file reports
  // RemovedGone, unlike the folder above.
  EXPECT_EQ(m->removeWhy("D\\edited.txt"), RemovedGone);
  lk.unlock();
  // Numbering starts at 2, and the file moved earlier keeps both its name and its bytes.
  EXPECT_EQ(bytesAt(host(std::string(kUnsent) + "\\D\\edited (2).txt")), "second user text");
  EXPECT_EQ(bytesAt(host(target)), "user text, longer");
}

TEST_F(Removing, AnInterruptedMoveIsFinishedByTheRetry) {
  hydrated("f.txt", "f1", "server");
  edit("f.txt", "my work");
  // Taken before the attempt, because the mark must hold the size and write time of the user's
  // file as it was then.
  auto st = state("f.txt");
  // By this call the placeholder has already been reverted, so a refused move has to be undone by
  // converting the plain file back with the same identity.
  winsim::SimSystem().FailNext("MoveFileExW", winapi::ERROR_ACCESS_DENIED);
  auto lk = m->Lock();
  EXPECT_EQ(m->removeWhy("f.txt"), RemovedHoldsWork);
  EXPECT_EQ(m->undone, 1);
  EXPECT_EQ(m->Expectations().Pending(), 2);  // the revert's and the conversion's MODIFIED only
  lk.unlock();
  EXPECT_TRUE(logged("«f.txt» удалён на сервере, а здесь правка, которая ещё не отправлена; перенести её в «не отправлено» не удалось: "));
  // Still the entry's placeholder, not in sync, with the user's bytes.
  auto p = winsim::PlaceholderOf(win("f.txt"));
  EXPECT_TRUE(p->placeholder);
  EXPECT_EQ(p->identity, "f1");
  EXPECT_FALSE(p->inSync);
  EXPECT_EQ(bytesAt(hostRel("f.txt")), "my work");
  auto ms = marks();
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].Rel, "f.txt");
  EXPECT_EQ(ms[0].Owner, "mirror");
  EXPECT_EQ(ms[0].Reason, "удалён на сервере");
  // These two values let a later retry recognise the file if a run stops after the revert, when
  // the identity is gone.
  EXPECT_EQ(ms[0].Size, st.size);
  EXPECT_EQ(ms[0].WriteTime, st.write);
  EXPECT_EQ(ms[0].Dst, "");  // the place chosen for the failed move is not kept

  // A revert that fails leaves it as it is, the mark too.
  winsim::SimSystem().FailNext("CfRevertPlaceholder", static_cast<int32_t>(0x80004005));
  lk.lock();
  m->retryUnsent();
  lk.unlock();
  EXPECT_TRUE(logged("«f.txt» удалён на сервере, а здесь правка, которая ещё не отправлена; перенести её в «не отправлено» не удалось: заглушка не стала обычным файлом: HRESULT 0x80004005"));
  EXPECT_EQ(marks().size(), 1u);
  EXPECT_EQ(bytesAt(hostRel("f.txt")), "my work");

  lk.lock();
  // Each injected failure covers one call only, so this third attempt goes through.
  m->retryUnsent();
  lk.unlock();
  EXPECT_TRUE(marks().empty());
  EXPECT_FALSE(exists(hostRel("f.txt")));
  // The failed attempts left nothing in the unsent folder, so the name is still free and gets no
  // number.
  EXPECT_EQ(bytesAt(host(std::string(kUnsent) + "\\f.txt")), "my work");
}

// A run stopped after the move and before the mark went: the retry finds the
// file at the place saved with the mark and tells of it then.
TEST_F(Removing, AMoveCutShortBeforeItsMarkWentIsToldByTheRetry) {
  // The "(2)" shows that the reported path is read from the mark: "f.txt" is free in that folder,
  // so a newly chosen name would have no number.
  const std::string moved = std::string(kUnsent) + "\\Д\\f (2).txt";
  std::filesystem::create_directories(std::filesystem::path(host(moved)).parent_path());
  std::ofstream(host(moved)) << "my work";
  hydrated("g.txt", "g1", "server");
  edit("g.txt", "still here");
  // The real size and write time are needed for g.txt, whose move has yet to be done.
  auto g = state("g.txt");
  ASSERT_FALSE(idx->Update([&](index::Tx& tx) -> base::Error {
    for (auto u : {queue::Unsent{"f1", "Д\\f.txt", "mirror", "удалён на сервере", clock.Now(), 7, 8, moved},
                   // Saved, but the file is not there: nothing to tell.
                   queue::Unsent{"h1", "h.txt", "mirror", "удалён на сервере", clock.Now(), 7, 8, moved + "x"},
                   // The file is still in its place: it is moved as before.
                   queue::Unsent{"g1", "g.txt", "mirror", "удалён на сервере", clock.Now(), g.size, g.write,
                                 std::string(kUnsent) + "\\g.txt"}}) {
      if (auto err = queue::SetUnsent(tx, u)) return err;
    }
    return {};
  }));
  std::vector<std::pair<std::string, std::string>> told, movedTo;
  m->SetNotify([&](const std::string& t, const std::string& x) { told.emplace_back(t, x); });
  m->SetUnsentMoved([&](const std::string& p, const std::string& r) { movedTo.emplace_back(p, r); });
  auto lk = m->Lock();
  m->retryUnsent();
  lk.unlock();
  const std::string g2 = std::string(kUnsent) + "\\g.txt";
  // The lists are compared in order: f1 is reported from its saved place, g1 after a real move,
  // and h1 does not appear.
  EXPECT_EQ(told, (std::vector<std::pair<std::string, std::string>>{
                      {"Не отправлено", "«Д\\f.txt» удалён на сервере, а здесь правка, которая ещё не отправлена, — "
                                        "файл перенесён в " + moved},
                      {"Не отправлено", "«g.txt» удалён на сервере, а здесь правка, которая ещё не отправлена, — "
                                        "файл перенесён в " + g2}}));
  EXPECT_EQ(movedTo, (std::vector<std::pair<std::string, std::string>>{{moved, "удалён на сервере"},
                                                                        {g2, "удалён на сервере"}}));
  EXPECT_EQ(bytesAt(host(g2)), "still here");
  EXPECT_EQ(bytesAt(host(moved)), "my work");
  // The mark for h1 goes too, although no file was found for it at either place; otherwise each
  // retry would look for it again.
  EXPECT_TRUE(marks().empty());
}

TEST_F(Removing, RetriesFollowTheMarks) {
  // A run that ended between the revert and the move left a plain file.
  std::ofstream(hostRel("plain.txt")) << "left behind";
  // The file has no identity, so the mark below must repeat exactly this size and write time for
  // the retry to accept it.
  auto plain = state("plain.txt");
  // An entry that came back to the index, and a mark whose file is gone.
  accept({entry("back", "back.txt", 4)});
  hydrated("back.txt", "back", "back");
  edit("back.txt", "edited back");
  auto back = state("back.txt");
  ASSERT_FALSE(idx->Update([&](index::Tx& tx) -> base::Error {
    for (auto u : {queue::Unsent{"p1", "plain.txt", "mirror", "удалён на сервере", clock.Now(), plain.size, plain.write},
                   queue::Unsent{"back", "back.txt", "mirror", "удалён на сервере", clock.Now(), back.size, back.write},
                   queue::Unsent{"g1", "gone.txt", "mirror", "удалён на сервере", clock.Now(), 1, 1},
                   queue::Unsent{"s1", "sender.txt", "sender", "выход из учётной записи", clock.Now(), 1, 1}}) {
      if (auto err = queue::SetUnsent(tx, u)) return err;
    }
    return {};
  }));
  auto lk = m->Lock();
  m->retryUnsent();
  // Dropping a mark that no longer applies is not a failure and asks for no further pass.
  EXPECT_EQ(m->undone, 0);
  lk.unlock();
  EXPECT_EQ(bytesAt(host(std::string(kUnsent) + "\\plain.txt")), "left behind");
  EXPECT_EQ(bytesAt(hostRel("back.txt")), "edited back");  // live again: not moved
  auto ms = marks();
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].Owner, "sender");  // the sender's marks are not the mirror's to touch
}

TEST_F(Removing, TheFreeNameSearchStopsAtAFailedLookup) {
  std::filesystem::create_directories(host(std::string(kUnsent) + "\\D"));
  std::ofstream(host(std::string(kUnsent) + "\\report.docx")) << "1";
  std::ofstream(host(std::string(kUnsent) + "\\report (2).docx")) << "2";
  std::ofstream(host(std::string(kUnsent) + "\\x")) << "a file where a folder is wanted";
  // Both "report.docx" and "report (2).docx" are taken, so the search settles on 3.
  EXPECT_EQ(*Mirror::UnsentPath(kUnsent, "report.docx"), std::string(kUnsent) + "\\report (3).docx");
  EXPECT_EQ(*Mirror::UnsentPath(kUnsent, ".profile"), std::string(kUnsent) + "\\.profile");
  // Separators at either end are ignored, and an existing folder in the middle of the path is used
  // as it is.
  EXPECT_EQ(*Mirror::UnsentPath(kUnsent, "\\D\\a.txt\\"), std::string(kUnsent) + "\\D\\a.txt");  // folder reused
  EXPECT_EQ(*Mirror::UnsentPath(kUnsent, "D"), std::string(kUnsent) + "\\D (2)");  // not for a file
  // Here a file stands where a folder is needed, so the folder gets the number and the last name
  // stays unchanged.
  EXPECT_EQ(*Mirror::UnsentPath(kUnsent, "x\\y"), std::string(kUnsent) + "\\x (2)\\y");
  auto made = m->UnsentFolder("x\\z");
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(std::filesystem::is_directory(host(*made)));

  // An unsent folder that leads out of every mapped folder: every lookup is
  // refused, and the move fails at once instead of searching for ever.
  std::string outside = "C:\\Users\\test\\out";
  // The link resolves to the host's root, outside the simulated drives, so a lookup below it ends
  // in an error that says neither "free" nor "taken".
  std::filesystem::create_symlink("/", host(outside));
  hydrated("f.txt", "f1", "server");
  edit("f.txt", "mine, all mine");
  m->SetUnsentDir(outside);
  auto r = m->ToUnsent("f.txt");
  ASSERT_FALSE(r);
  EXPECT_TRUE(winapi::IsErrno(r.error(), winapi::ERROR_ACCESS_DENIED)) << r.error();
  EXPECT_EQ(bytesAt(hostRel("f.txt")), "mine, all mine");
  // The failed move leaves the file as the entry's placeholder, so it can still be recognised
  // later.
  EXPECT_EQ(winsim::PlaceholderOf(win("f.txt"))->identity, "f1");
}

TEST_F(Removing, AFolderTakesTheWorstOutcomeOfItsChildren) {
  placeholder("U", "u1", 0, true);
  hydrated("U\\unchecked.txt", "n1", "server");
  // Without a stamp there is nothing to compare the file with, so it can be called neither clean
  // nor changed and is left alone.
  ASSERT_FALSE(idx->Update([](index::Tx& tx) { return queue::ClearStamp(tx, "n1"); }));
  placeholder("B", "b1", 0, true);
  hydrated("B\\unchecked.txt", "n2", "server");
  ASSERT_FALSE(idx->Update([](index::Tx& tx) { return queue::ClearStamp(tx, "n2"); }));
  hydrated("B\\open.txt", "o1", "open");
  winsim::SimProcess viewer(5400, "C:\\Windows\\viewer.exe");
  auto h = viewer.Open(win("B\\open.txt"), winapi::GENERIC_READ, winapi::FILE_SHARE_READ);
  ASSERT_TRUE(h);
  auto lk = m->Lock();
  EXPECT_EQ(m->removeWhy("U"), RemovedUnchecked);
  // B holds an unchecked file and one that cannot be deleted; the failure outranks the unchecked
  // state, whichever child comes first.
  EXPECT_EQ(m->removeWhy("B"), RemovedFailed);
  lk.unlock();
  ASSERT_FALSE(viewer.Close(*h));
  EXPECT_TRUE(logged("«U\\unchecked.txt» оставлен до сверки файла с сервером"));
  EXPECT_TRUE(logged("«U» оставлена до сверки файлов в ней с сервером"));
  EXPECT_TRUE(logged("«B» оставлена: не всё в ней удалось удалить (повтор при следующей сверке)"));
  EXPECT_EQ(bytesAt(hostRel("U\\unchecked.txt")), "server");
  EXPECT_EQ(bytesAt(hostRel("B\\open.txt")), "open");
}

TEST_F(Removing, OccupantsHoldWorkUnlessEverythingInThemIsClean) {
  placeholder("D", "d1", 0, true);
  placeholder("D\\clean.txt", "c1", 3);
  placeholder("E", "e1", 0, true);
  std::ofstream(hostRel("E\\new.txt")) << "new";
  auto lk = m->Lock();
  EXPECT_FALSE(m->occupantHoldsWork("D"));
  EXPECT_FALSE(m->occupantHoldsWork("D\\clean.txt"));
  EXPECT_TRUE(m->occupantHoldsWork("E"));
  EXPECT_TRUE(m->occupantHoldsWork("E\\new.txt"));
  // A path with nothing at it also answers true: only content found to be clean gives false.
  EXPECT_TRUE(m->occupantHoldsWork("none"));
  lk.unlock();
  // The question only inspects; even content judged clean stays on disk.
  EXPECT_TRUE(exists(hostRel("D\\clean.txt")));
}

}  // namespace
}  // namespace velkor::mirror
