/*
 * Drives the mirror against a simulated Windows platform to check when a server version or
 * deletion may touch a file and when local work keeps it in place. The tests put entries in the
 * index, lay matching files with placeholder or hydrated, then take the mirror's lock and call its
 * inner steps directly, or go through Apply and NoteLocalChange. Outcomes are read from several
 * places at once: the returned value, the platform state, the undone count, the pending
 * expectations and the log. In the results of newContent and update, true means the version was
 * laid, false that the file was left, and an error that the step itself failed.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>

#include "windows/mirror/fixture_test.h"

namespace velkor::mirror {
namespace {

using namespace std::chrono_literals;
using Local = MirrorDisk;

// Two clean files go through the same call: a pinned one without content and one with its five
// bytes on disk. Both must end as nine-byte placeholders in sync, so being downloaded is no reason
// to keep the old bytes.
TEST_F(Local, ANewVersionReplacesACleanPlaceholderAndThePinStays) {
  accept({entry("f1", "pinned.txt", 5), entry("f2", "full.txt", 5)});
  placeholder("pinned.txt", "f1", 5);
  ASSERT_FALSE(winsim::SimExplorer().Pin(win("pinned.txt")));
  hydrated("full.txt", "f2", "hello");  // downloaded, never touched here
  auto lk = m->Lock();
  for (auto [rel, id] : {std::pair{"pinned.txt", "f1"}, {"full.txt", "f2"}}) {
    auto r = m->newContent(rel, entry(id, rel, 9, 'b'));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r) << rel;
    // The letter given to entry is repeated 64 times to make the content version, so 'b' has to
    // come back here as 64 b's.
    EXPECT_EQ(m->diskVersion(id), (std::pair<std::string, bool>{std::string(64, 'b'), true}));
  }
  lk.unlock();
  auto p = winsim::PlaceholderOf(win("pinned.txt"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->pin, 1u);
  EXPECT_TRUE(p->inSync);
  EXPECT_EQ(p->size, 9);
  auto f = winsim::PlaceholderOf(win("full.txt"));
  EXPECT_TRUE(f->inSync);
  EXPECT_TRUE(f->ranges.empty());  // the new version comes on demand
  EXPECT_EQ(f->size, 9);
  // The version that was on disk became the seen one before it went.
  auto row = idx->Placed("f2");
  ASSERT_TRUE(row && *row);
  // accept used the default letter, so the version on disk before the replacement reads as 64 a's.
  EXPECT_EQ((*row)->SeenSHA, std::string(64, 'a'));
  EXPECT_EQ(undone(), 0);
  // The mirror announced its own writes, and those notes wait for the watcher's events. An event
  // that matches no note would be passed to onForeign as somebody else's change.
  EXPECT_TRUE(m->Expectations().Pending() > 0);
}

// Three reasons to leave a file, each with its own outcome: an unsent edit is only logged, an
// unconfirmed file is logged, counted and looked at, and another entry's placeholder is logged and
// counted.
TEST_F(Local, LocalWorkIsLeftAloneWithItsBytes) {
  accept({entry("f1", "edited.txt", 5), entry("f2", "unchecked.txt", 5), entry("f3", "other.txt", 5)});
  hydrated("edited.txt", "f1", "hello");
  edit("edited.txt", "HELLO, mine");
  hydrated("unchecked.txt", "f2", "hello");
  ASSERT_FALSE(idx->Update([](index::Tx& tx) { return queue::ClearStamp(tx, "f2"); }));  // no stamp: unconfirmed
  placeholder("other.txt", "x9", 5);  // a placeholder of another entry
  // Atomic because the looks may still be running while the test goes on; the count is read only
  // after the mirror is gone.
  std::atomic<int> looks{0};
  // SetLook takes the mirror's mutex itself, so it has to come before the lock below.
  m->SetLook([&](const std::string& rel) {
    EXPECT_EQ(rel, "unchecked.txt");
    ++looks;
  });
  auto lk = m->Lock();
  // Begins a pass and returns the function that ends it. Within the pass the second request for
  // unchecked.txt must neither start another look nor raise undone again.
  auto end = m->loadKnown();
  EXPECT_EQ(*m->newContent("edited.txt", entry("f1", "edited.txt", 9, 'b')), false);
  EXPECT_EQ(*m->newContent("unchecked.txt", entry("f2", "unchecked.txt", 9, 'b')), false);
  EXPECT_EQ(*m->newContent("unchecked.txt", entry("f2", "unchecked.txt", 9, 'b')), false);  // asked once per pass
  EXPECT_EQ(*m->newContent("other.txt", entry("f3", "other.txt", 9, 'b')), false);
  end();
  EXPECT_EQ(m->undone, 2);  // one look, one foreign placeholder
  // With nothing on disk under that name the answer is an error, not false: false is kept for a
  // file that was found and left.
  auto gone = m->newContent("none.txt", entry("f4", "none.txt", 1));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Message().starts_with("«none.txt»: ")) << gone.error();
  // The lock must be let go before m is reset, or it would outlive the mirror it belongs to.
  lk.unlock();
  m.reset();  // waits for the looks
  EXPECT_EQ(looks, 1);
  EXPECT_EQ(bytesAt(hostRel("edited.txt")), "HELLO, mine");
  EXPECT_EQ(bytesAt(hostRel("unchecked.txt")), "hello");
  EXPECT_TRUE(logged("«edited.txt»: на сервере новая версия, а здесь правка, которая ещё не отправлена, — файл не тронут"));
  EXPECT_TRUE(logged("«unchecked.txt»: на сервере новая версия — положу её, когда файл сверится с сервером"));
  EXPECT_TRUE(logged("«other.txt»: на месте записи f3 заглушка записи x9 — новая версия не положена"));
}

TEST_F(Local, AFileChangedHereIsMarkedNotInSyncOrSuspectWhenThatFails) {
  hydrated("c.txt", "c1", "hello");
  // Same size, later write time: changed here although the platform still says in sync.
  auto st = state("c.txt");
  // Only the copy of the state is altered. The file keeps its real write time, which is why its
  // bytes can be checked as untouched at the end.
  st.write += 10;
  auto lk = m->Lock();
  // The verdict has a side effect: holdsWork also takes the in-sync mark off the file on disk.
  EXPECT_EQ(m->holdsWork("c.txt", st), queue::VerdictChanged);
  EXPECT_FALSE(m->stateOf(m->abs("c.txt"))->inSync);
  EXPECT_FALSE(m->isSuspect("c1"));
  // Replaces the hook that the constructor binds to clearInSync, so the mark cannot be taken off
  // and the entry has to be remembered as suspect instead.
  m->unsync = [](std::string_view) { return base::Error::New("нет"); };
  EXPECT_EQ(m->holdsWork("c.txt", st), queue::VerdictChanged);
  EXPECT_TRUE(m->isSuspect("c1"));
  EXPECT_EQ(m->undone, 1);
  lk.unlock();
  // PlacedSize checks the suspects before it looks in the tree, so a suspect entry answers -1 with
  // true, whatever size its node shows.
  EXPECT_EQ(m->PlacedSize("c1"), (std::pair<int64_t, bool>{-1, true}));
  EXPECT_TRUE(logged("«c.txt» изменён здесь (5 байт); файл отмечен как правка, которая ещё не отправлена"));
  EXPECT_TRUE(logged("«c.txt»: отметка «не синхронизирован» не поставлена (повтор при следующей сверке): нет"));
  EXPECT_EQ(bytesAt(hostRel("c.txt")), "hello");
}

// The pin manager's note: only a placed file that really differs from what was
// placed (its platform state still saying in sync) gets the not-in-sync mark.
TEST_F(Local, ANoteOfALocalChangeMarksOnlyAChangedPlacedFile) {
  hydrated("edited.txt", "e1", "hello");
  hydrated("clean.txt", "c1", "hello");
  placeholder("dir", "d1", 0, true);
  // The file carries the id x9, while the node attached below for this name is o1. That mismatch
  // is what NoteLocalChange must notice.
  hydrated("other.txt", "x9", "hello");
  // The user's editor writes; the platform is then told the file is in sync
  // again, so only the recorded stamp shows the change.
  auto resync = [&](const std::string& rel) {
    auto h = cf::OpenForMeta(Mirror::longForm(win(rel)));
    ASSERT_TRUE(h) << h.error();
    ASSERT_FALSE(cf::SetInSync(h->Get(), true));
  };
  edit("edited.txt", "HELLO, mine");
  resync("edited.txt");
  edit("other.txt", "HELLO, mine");
  resync("other.txt");
  {
    // The lock ends with this block, since NoteLocalChange takes the mirror's mutex itself.
    auto lk = m->Lock();
    auto file = [&](const std::string& id, const std::string& name, bool folder) {
      m->attach(m->top(), std::make_shared<Node>(Node{id, nullptr, name, folder, "", folder ? -1 : 5}));
    };
    file("e1", "edited.txt", false);
    file("c1", "clean.txt", false);
    file("d1", "dir", true);
    file("o1", "other.txt", false);  // the file there is another entry's
  }
  // Both edits must look in sync before the notes, otherwise the check for e1 would pass without
  // NoteLocalChange doing anything.
  ASSERT_TRUE(state("edited.txt").inSync);
  ASSERT_TRUE(state("other.txt").inSync);

  struct Case {
    std::string id, rel;
    bool inSyncAfter;
  };
  // The cases leave NoteLocalChange at different points: none has no node, d1 is a folder, o1
  // finds another id on its path, and c1 is judged unchanged. Only e1 reaches markChanged.
  for (const Case& c : {Case{"c1", "clean.txt", true}, Case{"d1", "dir", true}, Case{"none", "", true},
                        Case{"o1", "other.txt", true}, Case{"e1", "edited.txt", false}}) {
    SCOPED_TRACE(c.id);
    m->NoteLocalChange(c.id);
    if (!c.rel.empty()) {
      EXPECT_EQ(state(c.rel).inSync, c.inSyncAfter);
    }
  }
  // Checked again because e1 was noted last: marking it must not spill over to its neighbours.
  EXPECT_TRUE(state("clean.txt").inSync);
  EXPECT_TRUE(state("other.txt").inSync);
  EXPECT_EQ(bytesAt(hostRel("edited.txt")), "HELLO, mine");
  EXPECT_TRUE(logged("«edited.txt» изменён здесь (11 байт); файл отмечен как правка, которая ещё не отправлена"));
  EXPECT_FALSE(logged("«clean.txt»"));
  EXPECT_FALSE(logged("«other.txt»"));
  EXPECT_FALSE(m->isSuspect("e1"));
}

// An open file is left for both shapes, with content and without. Each counts as undone, and no
// expectation may stay behind, because a leftover one could swallow a real change later.
TEST_F(Local, AFileHeldOpenElsewhereIsLeftAsItIs) {
  hydrated("full.txt", "f1", "hello");
  placeholder("empty.txt", "f2", 5);
  winsim::SimProcess editor(5200, "C:\\Windows\\notepad.exe");
  auto h1 = editor.Open(win("full.txt"), winapi::GENERIC_READ, winapi::FILE_SHARE_READ | winapi::FILE_SHARE_WRITE);
  auto h2 = editor.Hold(win("empty.txt"));
  ASSERT_TRUE(h1 && h2);
  auto lk = m->Lock();
  EXPECT_EQ(*m->newContent("full.txt", entry("f1", "full.txt", 9, 'b')), false);
  EXPECT_EQ(*m->newContent("empty.txt", entry("f2", "empty.txt", 9, 'b')), false);
  EXPECT_EQ(m->undone, 2);
  EXPECT_EQ(m->Expectations().Pending(), 0);
  lk.unlock();
  ASSERT_FALSE(editor.Close(*h1));
  ASSERT_FALSE(editor.Close(*h2));
  EXPECT_TRUE(logged("«full.txt»: на сервере новая версия, а файл сейчас открыт — оставлен как есть ("));
  EXPECT_TRUE(logged("«empty.txt»: на сервере новая версия, а файл сейчас открыт — оставлен как есть ("));
  EXPECT_EQ(bytesAt(hostRel("full.txt")), "hello");
  EXPECT_EQ(state("empty.txt").size, 5);
}

// A page's new versions are read, judged and laid, and its deletions read,
// judged and made, through one open of each clean file; a file that another
// program writes to is read the ordinary way and left as it is.
TEST_F(Local, APageOpensEachEditedOrDeletedFileOnce) {
  accept({entry("f1", "full.txt", 5), entry("f2", "empty.txt", 5), entry("f3", "gone.txt", 5),
          entry("f4", "cold.txt", 5), entry("f5", "busy.txt", 5), entry("f6", "kept.txt", 5)});
  hydrated("full.txt", "f1", "hello");
  placeholder("empty.txt", "f2", 5);
  hydrated("gone.txt", "f3", "hello");
  placeholder("cold.txt", "f4", 5);
  hydrated("busy.txt", "f5", "hello");
  hydrated("kept.txt", "f6", "hello");
  for (auto [id, name] : {std::pair{"f1", "full.txt"}, {"f2", "empty.txt"}, {"f3", "gone.txt"}, {"f4", "cold.txt"},
                          {"f5", "busy.txt"}, {"f6", "kept.txt"}}) {
    m->attach(m->top(), std::make_shared<Node>(Node{id, nullptr, name, false, std::string(64, 'a'), 5}));
  }
  // The second accept moves only the index to version 'b'; the nodes and the files still hold the
  // old one. The page is then built from these newer rows.
  accept({entry("f1", "full.txt", 9, 'b'), entry("f2", "empty.txt", 9, 'b'), entry("f5", "busy.txt", 9, 'b')});
  index::ChangesResult page;
  for (auto id : {"f1", "f2", "f5"}) page.Updated.push_back(**idx->Placed(id));
  page.Deleted = {"f3", "f4", "f6"};
  winsim::SimProcess editor(5200, "C:\\Windows\\notepad.exe");
  auto share = winapi::FILE_SHARE_READ | winapi::FILE_SHARE_WRITE | winapi::FILE_SHARE_DELETE;
  // Sharing everything lets other programs open the file too, so it is the write access of this
  // handle, not a sharing conflict, that marks the file as in use.
  auto w5 = editor.Open(win("busy.txt"), winapi::GENERIC_WRITE, share);
  auto w6 = editor.Open(win("kept.txt"), winapi::GENERIC_WRITE, share);
  ASSERT_TRUE(w5 && w6);
  // Cleared after the editor's own opens, so that the count below covers Apply alone.
  winsim::ClearCalls();
  // Files left in place are not a failure of the page: Apply returns no error and the two show up
  // in undone instead.
  EXPECT_FALSE(m->Apply(page));
  std::map<std::string, int> opens;
  for (auto& c : winsim::Calls()) {
    // Counts by the text after the last backslash, so a path ending in \full.txt is counted under
    // full.txt.
    if (c.proc == "CreateFileW") ++opens[c.detail.substr(c.detail.rfind('\\') + 1)];
  }
  ASSERT_FALSE(editor.Close(*w5));
  ASSERT_FALSE(editor.Close(*w6));
  // A file that was not opened at all reads as 0 here and fails the check. busy.txt and kept.txt
  // are left out, since they are read the ordinary way.
  for (auto name : {"full.txt", "empty.txt", "gone.txt", "cold.txt"}) EXPECT_EQ(opens[name], 1) << name;
  for (auto rel : {"full.txt", "empty.txt"}) {
    auto p = winsim::PlaceholderOf(win(rel));
    ASSERT_TRUE(p) << rel;
    EXPECT_TRUE(p->inSync) << rel;
    EXPECT_TRUE(p->ranges.empty()) << rel;
    EXPECT_EQ(p->size, 9) << rel;
  }
  EXPECT_FALSE(exists(hostRel("gone.txt")));
  EXPECT_FALSE(exists(hostRel("cold.txt")));
  // Held by a writer: judged through a read that leaves it to the writer, and left.
  EXPECT_EQ(bytesAt(hostRel("busy.txt")), "hello");
  EXPECT_EQ(bytesAt(hostRel("kept.txt")), "hello");
  EXPECT_TRUE(logged("«busy.txt»: на сервере новая версия, а файл сейчас открыт — оставлен как есть ("));
  EXPECT_TRUE(logged("«kept.txt» не удалён — файл сейчас открыт ("));
  EXPECT_EQ(undone(), 2);
}

// A deletion judged through the exclusive, oplocked open is made through it:
// another program that opens the file in between, even sharing its deletion,
// breaks that handle and the file stays for a later reconciliation; a
// program's open for attributes alone breaks nothing.
TEST_F(Local, AnOpenBetweenTheJudgementAndTheDeletionKeepsTheFile) {
  struct Case {
    const char* name;
    uint32_t access;  // 0: nobody opens the file in between
    bool stays;
  } cases[] = {
      {"quiet.txt", 0, false},
      {"attrs.txt", winapi::FILE_READ_ATTRIBUTES, false},
      {"read.txt", winapi::GENERIC_READ, true},
      {"write.txt", winapi::GENERIC_WRITE, true},
      {"delete.txt", winapi::DELETE, true},
  };
  std::vector<api::Entry> entries;
  for (size_t i = 0; i < std::size(cases); ++i) entries.push_back(entry("d" + std::to_string(i), cases[i].name, 5));
  accept(entries);
  winsim::SimProcess other(5300, "C:\\Windows\\explorer.exe");
  auto share = winapi::FILE_SHARE_READ | winapi::FILE_SHARE_WRITE | winapi::FILE_SHARE_DELETE;
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto& c = cases[i];
    SCOPED_TRACE(c.name);
    hydrated(c.name, "d" + std::to_string(i), "hello");
    auto lk = m->Lock();
    m->undone = 0;
    // Deletions that succeed in earlier cases may leave expectations waiting, so a file that stays
    // is compared with this starting number and not with zero.
    int pending = m->Expectations().Pending();
    cf::Protected held;
    // Reads the state and leaves in held the very handle it was read through. removeRead gets
    // both, so the deletion rests on the same open as the judgement.
    auto st = m->stateHeld(c.name, held);
    ASSERT_TRUE(st);
    ASSERT_TRUE(held.Open());
    // Stays empty when access is 0, so that no handle is closed for that case.
    std::optional<base::Result<winapi::HANDLE>> opened;
    if (c.access) {
      opened = other.Open(win(c.name), c.access, share);
      // The other program's open must succeed; it is not refused but breaks the held handle, and
      // only removeRead finds that out.
      ASSERT_TRUE(*opened) << opened->error().Message();
    }
    EXPECT_EQ(m->removeRead(c.name, st, &held), c.stays ? RemovedFailed : RemovedGone);
    // removeRead gives up the handle in either outcome, so the caller has nothing left to close.
    EXPECT_FALSE(held.Open());
    EXPECT_EQ(m->undone, c.stays ? 1 : 0);
    if (c.stays) EXPECT_EQ(m->Expectations().Pending(), pending);  // nothing expected, or withdrawn
    lk.unlock();
    if (opened) ASSERT_FALSE(other.Close(**opened));
    EXPECT_EQ(exists(hostRel(c.name)), c.stays);
    if (c.stays) {
      EXPECT_EQ(bytesAt(hostRel(c.name)), "hello");
      EXPECT_TRUE(logged(fmt::format("«{}» изменился, пока его сверяли, — оставлен как есть", c.name)));
    }
  }
}

TEST_F(Local, AFileHydratedBetweenTheJudgementAndTheUpdateIsLeft) {
  placeholder("p.txt", "p1", 8192);
  auto before = state("p.txt");
  // Half of the file, 4096 of 8192 bytes, arrives after the snapshot in before was taken. update
  // must compare the disk with that snapshot, or it would replace a file whose state nobody
  // judged.
  ASSERT_FALSE(winsim::ShapePlaceholder(win("p.txt"), [](winsim::PlaceholderState& p) { p.ranges = {{0, 4096}}; }));
  auto lk = m->Lock();
  EXPECT_EQ(*m->update("p.txt", entry("p1", "p.txt", 9, 'b'), before), false);
  EXPECT_EQ(m->undone, 1);
  lk.unlock();
  EXPECT_TRUE(logged("«p.txt» изменился, пока его сверяли, — оставлен как есть (повтор при следующей сверке)"));
  EXPECT_EQ(state("p.txt").size, 8192);
}

TEST_F(Local, EachRefusalOfThePlatformHasItsOutcome) {
  struct Case {
    uint32_t hr;
    // Whether the refusal raises undone and so asks for a later retry. An unsent edit does not,
    // and neither does a refusal that is returned as an error.
    bool counted;
    std::string line;  // empty: returned as an error
  } cases[] = {
      {0x80070179, false, "«f.txt»: на сервере новая версия, а здесь правка, которая ещё не отправлена, — файл не тронут"},
      {0x80070006, true, "«f.txt»: на сервере новая версия, а файл открыли во время замены — повтор позже"},
      {0x80070188, true, "«f.txt»: на сервере новая версия, а файл только что закрепили — повтор позже"},
      {0x80070005, false, ""},
  };
  placeholder("f.txt", "f1", 5);
  for (auto& c : cases) {
    SCOPED_TRACE(c.hr);
    // Only the next call fails, so each round queues its own refusal. The cast keeps the bits, as
    // an HRESULT is signed.
    winsim::SimSystem().FailNext("CfUpdatePlaceholder", static_cast<int32_t>(c.hr));
    auto lk = m->Lock();
    m->undone = 0;
    auto r = m->newContent("f.txt", entry("f1", "f.txt", 9, 'b'));
    EXPECT_EQ(m->Expectations().Pending(), 0);  // the touch expectations were withdrawn
    EXPECT_EQ(m->undone, c.counted ? 1 : 0);
    // A refused update must not record the new version as being on disk.
    EXPECT_FALSE(m->diskVersion("f1").second);
    lk.unlock();
    if (c.line.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Message().starts_with("новая версия «f.txt»: HRESULT 0x80070005")) << r.error();
    } else {
      ASSERT_TRUE(r);
      EXPECT_FALSE(*r);
      EXPECT_TRUE(logged(c.line));
    }
    EXPECT_EQ(state("f.txt").size, 5);
  }
}

TEST_F(Local, APinThatDoesNotComeBackIsRetriedAndOneThatDoesNotGoStopsTheUpdate) {
  accept({entry("f1", "p.txt", 5)});
  placeholder("p.txt", "f1", 5);
  ASSERT_FALSE(winsim::SimExplorer().Pin(win("p.txt")));
  winsim::SimSystem sys;
  // The queued results are used in order, and the update sets the pin state twice: off before the
  // content is replaced, on again afterwards. The 0 lets the first call through so that the
  // failure hits the second.
  sys.FailNext("CfSetPinState", 0);  // taking it off works
  sys.FailNext("CfSetPinState", static_cast<int32_t>(0x80070005));
  auto lk = m->Lock();
  // The content was laid, so the answer is true even though the pin is missing; the entry goes
  // into repin and is counted as undone.
  EXPECT_EQ(*m->newContent("p.txt", entry("f1", "p.txt", 9, 'b')), true);
  EXPECT_EQ(m->repin, std::set<std::string>{"f1"});
  EXPECT_EQ(m->undone, 1);
  EXPECT_EQ(m->stateOf(m->abs("p.txt"))->pin, 0u);
  m->attach(m->top(), std::make_shared<Node>(Node{"f1", nullptr, "p.txt", false, std::string(64, 'b'), 9}));
  m->retryRepins();
  EXPECT_TRUE(m->repin.empty());
  EXPECT_EQ(m->stateOf(m->abs("p.txt"))->pin, 1u);

  // Now the first call fails, the one that takes the pin off. The update stops before touching the
  // content, so the size stays 9 and does not become 4.
  sys.FailNext("CfSetPinState", static_cast<int32_t>(0x80070005));
  auto r = m->newContent("p.txt", entry("f1", "p.txt", 4, 'c'));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("новая версия «p.txt»: отметка «Всегда сохранять» не снята: ")) << r.error();
  EXPECT_EQ(m->stateOf(m->abs("p.txt"))->size, 9);
  lk.unlock();
  EXPECT_TRUE(logged("«p.txt»: отметка «Всегда сохранять» не возвращена (повтор при следующем проходе): "));
}

TEST_F(Local, InAPassAHeldRowHoldsWork) {
  accept({entry("f1", "f.txt", 5)});
  placeholder("f.txt", "f1", 5);
  ASSERT_FALSE(idx->Update([](index::Tx& tx) { return base::ErrorOf(tx.Hold("f1", "", "f.txt")); }));
  auto lk = m->Lock();
  // Loaded without a list of ids, unlike the page in the next test.
  auto end = m->loadKnown();
  EXPECT_EQ(m->judge(m->stateOf(m->abs("f.txt")).value()), queue::VerdictHoldsWork);
  end();
  // Asked after the pass has ended, so the hold must be found without the loaded rows.
  EXPECT_EQ(*m->newContent("f.txt", entry("f1", "f.txt", 9, 'b')), false);  // KnownOf sees the hold too
  EXPECT_EQ(m->stateOf(m->abs("f.txt"))->size, 5);
}

TEST_F(Local, InAPageAHeldRowHoldsWorkAndTheOthersAreClean) {
  accept({entry("f1", "f.txt", 5), entry("f2", "g.txt", 5), entry("f3", "h.txt", 5)});
  for (auto [rel, id] : {std::pair{"f.txt", "f1"}, {"g.txt", "f2"}, {"h.txt", "f3"}}) placeholder(rel, id, 5);
  ASSERT_FALSE(idx->Update([](index::Tx& tx) { return base::ErrorOf(tx.Hold("f1", "", "f.txt")); }));
  auto lk = m->Lock();
  // f3 is not among the page's entries: it is judged on its own.
  auto end = m->loadKnown(std::vector<std::string>{"f1", "f2"});
  EXPECT_EQ(m->judge(m->stateOf(m->abs("f.txt")).value()), queue::VerdictHoldsWork);
  EXPECT_EQ(m->judge(m->stateOf(m->abs("g.txt")).value()), queue::VerdictClean);
  EXPECT_EQ(m->judge(m->stateOf(m->abs("h.txt")).value()), queue::VerdictClean);
  // Held after the load. Since f3 was not loaded, its verdict must turn from clean to holding work
  // at once, within the same pass.
  ASSERT_FALSE(idx->Update([](index::Tx& tx) { return base::ErrorOf(tx.Hold("f3", "", "h.txt")); }));
  EXPECT_EQ(m->judge(m->stateOf(m->abs("h.txt")).value()), queue::VerdictHoldsWork);
  end();
}

TEST_F(Local, AnUpdateOfAnotherEntrysPlaceholderIsRefused) {
  placeholder("f.txt", "f1", 5);
  // The snapshot matches the disk, so the refusal comes from the id and not from a change in
  // between.
  auto st = state("f.txt");
  auto lk = m->Lock();
  // update answers a foreign placeholder with an error, while newContent, in the test of local
  // work above, logs it and returns false. Both count it as undone.
  auto r = m->update("f.txt", entry("f2", "f.txt", 9), st);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "«f.txt»: заглушка записи f1, а не f2 — новая версия не положена");
  EXPECT_EQ(m->undone, 1);
}

}  // namespace
}  // namespace velkor::mirror
