// The sender's placeholder operations on a reconciled sync root.
#include <gtest/gtest.h>

#include "platform/winapi/kernel.h"
#include "windows/mirror/check_test.h"
#include "windows/mirror/fixture_test.h"

namespace velkor::mirror {
namespace {

class Sender : public MirrorDisk {
 protected:
  void build() {
    base::Error err = m->Build(base::Context::Background());
    ASSERT_FALSE(err) << err;
  }
  index::Placed row(const std::string& id) {
    auto r = idx->Placed(id);
    EXPECT_TRUE(r && *r) << id;
    return r && *r ? **r : index::Placed{};
  }
  static Mirror::CheckFn pass() {
    return [](winapi::HANDLE) { return true; };
  }
};

TEST_F(Sender, AdoptTakesTheSentItemIntoTheTree) {
  accept({entry("d1", "Папка", 0, 'a', "", true), entry("f1", "a.txt", 5, 'a', "d1"), entry("f2", "b.txt", 3)});
  build();
  // Unknown id: nothing, not even a log line.
  m->Adopt("nope", "x.txt");
  EXPECT_TRUE(Lines().empty());
  // A folder the tree does not hold.
  m->Adopt("f2", "Нет\\b.txt");
  EXPECT_EQ(undone(), 1);
  EXPECT_EQ(m->PathOf("f2").first, "b.txt");
  // The name is another entry's in the tree, but the disk shows f2 there.
  ASSERT_FALSE(winsim::SimExplorer().Delete(win("Папка\\a.txt")));
  ASSERT_FALSE(winsim::SimExplorer().Rename(win("b.txt"), win("Папка\\a.txt")));
  m->Adopt("f2", "Папка\\a.txt");
  EXPECT_EQ(m->PathOf("f2").first, "Папка\\a.txt");
  EXPECT_FALSE(m->PathOf("f1").second);  // waits as missing
  EXPECT_EQ(m->PlacedSize("f2"), (std::pair<int64_t, bool>{3, true}));
  m->Forget({"f2", "f1"});
  EXPECT_FALSE(m->PathOf("f2").second);
  EXPECT_TRUE(exists(hostRel("Папка\\a.txt")));  // the disk stays
}

// The node Adopt displaced still names the place where the adopted entry's
// placeholder now stands: its entry's deletion leaves that file alone.
TEST_F(Sender, ADeletedEntryThatAdoptDisplacedLeavesTheAdoptedFile) {
  accept({entry("d1", "Папка", 0, 'a', "", true), entry("f1", "a.txt", 5, 'a', "d1"), entry("f2", "b.txt", 3)});
  build();
  ASSERT_FALSE(winsim::SimExplorer().Delete(win("Папка\\a.txt")));
  ASSERT_FALSE(winsim::SimExplorer().Rename(win("b.txt"), win("Папка\\a.txt")));
  m->Adopt("f2", "Папка\\a.txt");
  index::ChangesResult page;
  page.Deleted = {"f1"};
  (void)m->Apply(page);
  EXPECT_TRUE(exists(hostRel("Папка\\a.txt")));
  EXPECT_EQ(state("Папка\\a.txt").id, "f2");
  EXPECT_EQ(m->PathOf("f2").first, "Папка\\a.txt");
}

TEST_F(Sender, AnAdoptedPlaceOutlivesOneStalePageOfChanges) {
  accept({entry("f1", "a.txt", 5)});
  build();
  auto stale = row("f1");
  // Renamed here and sent; the index holds the row at its new name.
  ASSERT_FALSE(winsim::SimExplorer().Rename(win("a.txt"), win("b.txt")));
  ASSERT_FALSE(idx->Update([](index::Tx& tx) { return base::ErrorOf(tx.Hold("f1", "", "b.txt")); }));
  m->Adopt("f1", "b.txt");
  index::ChangesResult page;
  page.Updated = {stale};
  EXPECT_FALSE(m->Apply(page));
  EXPECT_EQ(m->PathOf("f1").first, "b.txt");
  EXPECT_TRUE(exists(hostRel("b.txt")));
  // The record is used once: the next page that says so moves it.
  EXPECT_FALSE(m->Apply(page));
  EXPECT_EQ(m->PathOf("f1").first, "a.txt");
  EXPECT_EQ(state("a.txt").id, "f1");
}

TEST_F(Sender, AdoptAtANewPathRemovesTheOldPlaceholderOfTheEntry) {
  accept({entry("f1", "a.txt", 5)});
  build();
  // The sender made a copy of the entry elsewhere and adopts it there.
  placeholder("copy.txt", "f1", 5);
  m->Adopt("f1", "copy.txt");
  EXPECT_EQ(m->PathOf("f1").first, "copy.txt");
  EXPECT_FALSE(exists(hostRel("a.txt")));
  EXPECT_TRUE(logged("«a.txt» убран с диска: второй вид записи f1"));
  // A case-only change looks for no twin.
  placeholder("Other.txt", "f1", 5);
  m->Adopt("f1", "COPY.txt");
  EXPECT_TRUE(exists(hostRel("Other.txt")));
}

TEST_F(Sender, PutBackReturnsTheEntryToItsIndexPlace) {
  accept({entry("f1", "a.txt", 5), entry("f2", "b.txt", 5), entry("t1", "t.txt", 1)});
  build();
  // Moved away here, the move refused by the server.
  ASSERT_FALSE(winsim::SimExplorer().Rename(win("a.txt"), win("moved.txt")));
  EXPECT_FALSE(m->PutBack("f1", "moved.txt"));
  EXPECT_EQ(state("a.txt").id, "f1");
  EXPECT_FALSE(exists(hostRel("moved.txt")));
  // The placeholder is gone: made again.
  ASSERT_FALSE(winsim::SimExplorer().Delete(win("a.txt")));
  EXPECT_FALSE(m->PutBack("f1", ""));
  EXPECT_EQ(state("a.txt").id, "f1");
  // The path holds another entry's placeholder.
  base::Error err = m->PutBack("f1", "b.txt");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "«b.txt» — не заглушка записи f1");
  // A trashed entry needs no place.
  ASSERT_FALSE(idx->Update([](index::Tx& tx) { return base::ErrorOf(tx.Exec("UPDATE items SET parent = '#trash' WHERE id = 't1'")); }));
  EXPECT_FALSE(m->PutBack("t1", "elsewhere.txt"));
  EXPECT_TRUE(exists(hostRel("t.txt")));
}

TEST_F(Sender, TakeServerVersionEmptiesAPinnedPlaceholderAndPinsItAgain) {
  accept({entry("f1", "p.txt", 5)});
  build();
  std::filesystem::remove(hostRel("p.txt"));
  hydrated("p.txt", "f1", "hello");
  ASSERT_FALSE(winsim::SimExplorer().Pin(win("p.txt")));
  auto r = row("f1");
  r.Entry.Size = 9;
  r.Entry.SHA256 = std::string(64, 'b');
  // A failing check changes nothing.
  auto [no, noErr] = m->TakeServerVersion("f1", "p.txt", [](winapi::HANDLE) { return false; }, r);
  EXPECT_FALSE(no);
  EXPECT_FALSE(noErr) << noErr;
  EXPECT_EQ(bytesAt(hostRel("p.txt")), "hello");
  auto [taken, err] = m->TakeServerVersion("f1", "p.txt", pass(), r);
  EXPECT_TRUE(taken);
  EXPECT_FALSE(err) << err;
  auto p = winsim::PlaceholderOf(win("p.txt"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->pin, 1u);
  EXPECT_TRUE(p->inSync);
  EXPECT_TRUE(p->ranges.empty());
  EXPECT_EQ(p->size, 9);
  EXPECT_EQ(m->PlacedSize("f1"), (std::pair<int64_t, bool>{9, true}));
  // Pinning again fails: retried at the end of the next pass.
  std::filesystem::remove(hostRel("p.txt"));
  hydrated("p.txt", "f1", "hello");
  ASSERT_FALSE(winsim::SimExplorer().Pin(win("p.txt")));
  winsim::SimSystem sys;
  sys.FailNext("CfSetPinState", 0);
  sys.FailNext("CfSetPinState", static_cast<int32_t>(0x80070005));
  auto [again, againErr] = m->TakeServerVersion("f1", "p.txt", pass(), r);
  EXPECT_TRUE(again);
  EXPECT_TRUE(logged("«p.txt»: отметка «Всегда сохранять» не возвращена (повтор при следующем проходе): "));
  EXPECT_EQ(state("p.txt").pin, 0u);
  build();
  EXPECT_EQ(state("p.txt").pin, 1u);
}

TEST_F(Sender, TakeServerVersionLeavesAFileOpenElsewhere) {
  accept({entry("f1", "p.txt", 5)});
  build();
  std::filesystem::remove(hostRel("p.txt"));
  hydrated("p.txt", "f1", "hello");
  winsim::SimProcess editor(5200, "C:\\Windows\\notepad.exe");
  auto h = editor.Hold(win("p.txt"));
  ASSERT_TRUE(h);
  auto [taken, err] = m->TakeServerVersion("f1", "p.txt", pass(), row("f1"));
  EXPECT_FALSE(taken);
  EXPECT_FALSE(err) << err;
  ASSERT_FALSE(editor.Close(*h));
  EXPECT_EQ(bytesAt(hostRel("p.txt")), "hello");
}

TEST_F(Sender, APlainFileIsReplacedThroughAPlaceholderBesideIt) {
  accept({entry("f1", "p.txt", 5)});
  build();
  ASSERT_FALSE(winsim::SimExplorer().Delete(win("p.txt")));
  std::ofstream(hostRel("p.txt")) << "local";
  auto [taken, err] = m->TakeServerVersion("f1", "p.txt", pass(), row("f1"));
  EXPECT_TRUE(taken);
  EXPECT_FALSE(err) << err;
  auto st = state("p.txt");
  EXPECT_TRUE(st.placeholder);
  EXPECT_EQ(st.id, "f1");
  EXPECT_TRUE(st.inSync);
  EXPECT_EQ(ListNames(kRoot).value(), std::vector<std::string>{"p.txt"});  // nothing set aside remains
}

TEST_F(Sender, WhenThePlaceholderCannotBeMovedInItIsCreatedInPlace) {
  accept({entry("f1", "p.txt", 5)});
  build();
  ASSERT_FALSE(winsim::SimExplorer().Delete(win("p.txt")));
  struct Case {
    const char* name;
    bool createFails;
  };
  for (auto c : {Case{"создан на месте", false}, Case{"не создан вовсе", true}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(hostRel("p.txt"));
    std::ofstream(hostRel("p.txt")) << "local";
    winsim::SimSystem sys;
    sys.FailNext("MoveFileExW", 5);
    if (c.createFails) {
      sys.CreateRun(winsim::SimSystem::kAllMade, 0);  // the one beside it
      sys.CreateRun(0, static_cast<int32_t>(0x80070005));
    }
    auto [taken, err] = m->TakeServerVersion("f1", "p.txt", pass(), row("f1"));
    EXPECT_TRUE(taken);
    EXPECT_EQ(bool(err), c.createFails) << err;
    EXPECT_EQ(exists(hostRel("p.txt")), !c.createFails);
    if (c.createFails) {
      EXPECT_FALSE(m->PathOf("f1").second);
    }
    EXPECT_EQ(ListNames(kRoot).value().size(), c.createFails ? 0u : 1u);
  }
}

TEST_F(Sender, TidyRemovesAPlaceholderWhoseEntryIsGone) {
  accept({entry("f1", "a.txt", 5), entry("f2", "b.txt", 5)});
  build();
  EXPECT_FALSE(m->Tidy("a.txt"));
  ASSERT_FALSE(idx->Update([](index::Tx& tx) { return base::ErrorOf(tx.Forget("f1")); }));
  EXPECT_TRUE(m->Tidy("a.txt"));
  EXPECT_FALSE(exists(hostRel("a.txt")));
  EXPECT_FALSE(m->PathOf("f1").second);
  EXPECT_TRUE(logged("«a.txt» убрана с диска: записи нет в папке, неотправленное — в «не отправлено»"));
  EXPECT_FALSE(m->Tidy("b.txt"));
}

}  // namespace
}  // namespace velkor::mirror
