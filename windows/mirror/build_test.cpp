// The full reconciliation and the page applier on a prepared disk: matching by
// identity, names set aside or refused, batches of creations that fail part of
// the way, and parent chains that loop.
#include <gtest/gtest.h>

#include <tuple>

#include "platform/winapi/cfapi.h"
#include "windows/mirror/check_test.h"
#include "windows/mirror/fixture_test.h"

namespace velkor::mirror {
namespace {

class Build : public MirrorDisk {
 protected:
  void SetUp() override {
    MirrorDisk::SetUp();
    m->SetOnCreated([this](const std::vector<std::string>& rels) {
      std::lock_guard lk(logMu);
      made.insert(made.end(), rels.begin(), rels.end());
    });
  }
  void build() {
    base::Error err = m->Build(base::Context::Background());
    ASSERT_FALSE(err) << err;
  }
  void expectSame() {
    ShownTree want = IndexShown(*idx);
    EXPECT_EQ(DiskShown(*m), want);
    EXPECT_EQ(TreeShown(*m), IDs(want));
  }
  std::vector<std::string> Made() {
    std::lock_guard lk(logMu);
    return made;
  }
  std::vector<std::string> made;
};

TEST_F(Build, PlaceholdersAreFoundByIdentityWhereverTheyLie) {
  accept({entry("d1", "Документы", 0, 'a', "", true), entry("d2", "Архив", 0, 'a', "", true),
          entry("f1", "Новое имя.txt", 5, 'a', "d2"), entry("f2", "Б.txt", 7, 'a', "d1")});
  // f1 lies deep in another branch under its old name; f2 under a case variant.
  placeholder("Документы", "d1", 0, true);
  placeholder("Документы\\Старое", "old", 0, true);
  placeholder("Документы\\Старое\\старое имя.txt", "f1", 5);
  placeholder("Документы\\б.txt", "f2", 7);
  placeholder("дубль.txt", "f2", 7);  // a second placeholder of f2: the one in f2's folder wins
  build();
  expectSame();
  EXPECT_EQ(Made(), std::vector<std::string>{"Архив"});  // f1 moved, not recreated
  EXPECT_EQ(undone(), 0);
  EXPECT_FALSE(exists(hostRel("Документы\\Старое")));  // swept: no entry of its own
  EXPECT_FALSE(exists(hostRel("дубль.txt")));
}

TEST_F(Build, AnotherPlaceholderOnTheNameIsSetAsideAndAPlainFileKeepsIt) {
  accept({entry("f1", "a.txt", 5), entry("f2", "b.txt", 6), entry("f3", "mine.txt", 1)});
  placeholder("a.txt", "f2", 6);      // f2's placeholder stands on f1's name
  placeholder("stray.txt", "x9", 3);  // no entry at all
  std::ofstream(hostRel("mine.txt")) << "user";
  build();
  auto disk = DiskShown(*m);
  EXPECT_EQ(disk.at("a.txt").id, "f1");
  EXPECT_EQ(disk.at("b.txt").id, "f2");  // moved from its set-aside name to its place
  EXPECT_FALSE(disk.at("mine.txt").placeholder);
  EXPECT_EQ(bytesAt(hostRel("mine.txt")), "user");
  EXPECT_FALSE(disk.count("stray.txt"));
  EXPECT_EQ(disk.size(), 3u);
  EXPECT_TRUE(logged("«mine.txt»: на этом месте файл, созданный здесь, — запись f3 не показана"));
  EXPECT_FALSE(m->PathOf("f3").second);
}

TEST_F(Build, ABatchThatFailsPartWayIsRetriedOneByOne) {
  std::vector<api::Entry> es;
  for (int i = 0; i < 1200; ++i) es.push_back(entry(fmt::format("f{:04}", i), fmt::format("файл {:04}.txt", i), i));
  accept(es);
  winsim::SimSystem sys;
  sys.CreateRun(winsim::SimSystem::kAllMade, 0);
  sys.CreateRun(250, static_cast<int32_t>(0x80070005));  // the second run stops after 250
  // One at a time: the 250 the run made stand on their names already; then
  // one creation fails on its own.
  for (int i = 0; i < 251; ++i) sys.CreateRun(winsim::SimSystem::kAllMade, 0);
  sys.CreateRun(0, static_cast<int32_t>(0x80070005));
  auto told = std::make_shared<Expectations>(nullptr, clock);
  m->SetCreationsTold(told);
  build();
  // Every creation was announced before it was made; the failed one is withdrawn.
  EXPECT_EQ(told->Pending(), 1199);
  EXPECT_FALSE(told->Match({watch::Added, "файл 0751.txt"}));
  EXPECT_TRUE(told->Match({watch::Added, "файл 0750.txt"}));
  auto disk = DiskShown(*m);
  EXPECT_EQ(disk.size(), 1199u);
  EXPECT_FALSE(disk.count("файл 0751.txt"));
  EXPECT_EQ(TreeShown(*m).size(), 1199u);  // the 250 made by the failed run have nodes
  EXPECT_EQ(undone(), 1);
  EXPECT_TRUE(logged("заглушка «файл 0751.txt» не создана: "));
  EXPECT_EQ(Made().size(), 1199u);
  // The next pass creates the missing one and nothing else.
  made.clear();
  build();
  EXPECT_EQ(Made(), std::vector<std::string>{"файл 0751.txt"});
  expectSame();
}

TEST_F(Build, ACreationWhoseNameIsTakenCountsAsMadeOnlyForItsOwnPlaceholder) {
  struct Case {
    const char* there;  // identity already at the name
    bool made;
  };
  for (auto c : {Case{"f1", true}, Case{"f9", false}}) {
    SCOPED_TRACE(c.there);
    placeholder("x.txt", c.there, 5);
    winsim::SimSystem sys;
    sys.CreateRun(0, static_cast<int32_t>(0x80004005));
    index::Placed p;
    p.Entry = entry("f1", "x.txt", 5);
    auto lk = m->Lock();
    m->undone = 0;
    auto out = m->create("", {Creation{p, "x.txt"}});
    EXPECT_EQ(out.size(), c.made ? 1u : 0u);
    EXPECT_EQ(m->undone, c.made ? 0 : 1);
    lk.unlock();
    ASSERT_FALSE(winapi::DeleteFileW(base::ToUTF16(win("x.txt")).c_str()) == 0);
  }
}

TEST_F(Build, ACancelledPassEndsWithItsError) {
  accept({entry("f1", "a.txt", 5)});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  base::Error err = m->Build(ctx);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("сверка папки: ")) << err;
  EXPECT_EQ(undone(), 1);
  EXPECT_FALSE(exists(hostRel("a.txt")));
}

// The placeholders made before a pass is cut short still reach the pin manager.
TEST_F(Build, ACutPassStillHandsOverThePlaceholdersItMade) {
  accept({entry("f1", "a.txt", 5), entry("d1", "Папка", 0, 'a', "", true), entry("f2", "x.txt", 1, 'a', "d1"),
          entry("f3", "mine.txt", 1)});
  std::ofstream(hostRel("mine.txt")) << "user";
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The first folder's rows are reconciled (the user's file on f3's name is
  // logged) and its creations made before the next folder looks at the context.
  m = Mirror::New(kRoot, idx.get(), [cancel](std::string_view) { cancel(); }, clock);
  m->SetOnCreated([this](const std::vector<std::string>& rels) { made.insert(made.end(), rels.begin(), rels.end()); });
  base::Error err = m->Build(ctx);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("сверка папки прервана: ")) << err;
  EXPECT_EQ(Made(), (std::vector<std::string>{"a.txt", "Папка"}));
}

// A placeholder carrying the entry's id but of the other kind is not the entry's.
TEST_F(Build, APlaceholderOfTheOtherKindIsNotTaken) {
  accept({entry("f1", "a.txt", 5), entry("d1", "Папка", 0, 'a', "", true)});
  placeholder("b", "f1", 0, true);     // a folder carrying the file's id
  placeholder("Папка.txt", "d1", 4);  // a file carrying the folder's id
  build();
  expectSame();
  EXPECT_FALSE(state("a.txt").attrs & winapi::FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_TRUE(state("Папка").attrs & winapi::FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_FALSE(exists(hostRel("b")));
  EXPECT_FALSE(exists(hostRel("Папка.txt")));
}

// A plain file where a laid placeholder was is that entry replaced by an
// editor's save: shown there for the detector to judge as an edit, left as it
// is. On the name of an entry never laid here it is another item.
TEST_F(Build, APlainFileThatReplacedALaidPlaceholderStaysTheEntrys) {
  accept({entry("f1", "a.txt", 5), entry("f2", "b.txt", 6)});
  ASSERT_FALSE(idx->Update([](index::Tx& tx) { return queue::SetDiskVersion(tx, "f1", std::string(64, 'a')); }));
  std::ofstream(hostRel("a.txt")) << "saved by replacing";
  std::ofstream(hostRel("b.txt")) << "made here";
  build();
  EXPECT_EQ(m->PathOf("f1"), (std::pair<std::string, bool>{"a.txt", true}));
  EXPECT_FALSE(m->PathOf("f2").second);
  EXPECT_EQ(bytesAt(hostRel("a.txt")), "saved by replacing");
  EXPECT_FALSE(state("a.txt").placeholder);
  EXPECT_EQ(bytesAt(hostRel("b.txt")), "made here");
  EXPECT_TRUE(Made().empty());
}

// The previous run's tree from the index alone: what was placed stands at its
// index place, wherever its placeholder lies now; what never was is left out;
// nothing on disk changes.
TEST_F(Build, RecallStandsWhatWasPlacedAtItsIndexPlaceAndLaysNothing) {
  accept({entry("d1", "Папка", 0, 'a', "", true), entry("f1", "a.txt", 5, 'a', "d1"), entry("f2", "c.txt", 3),
          entry("f3", "never.txt", 2), entry("d2", "Пусто", 0, 'a', "", true), entry("d3", "Глубже", 0, 'a', "", true),
          entry("f4", "x.txt", 1, 'a', "d3")});
  placeholder("Папка", "d1", 0, true);
  placeholder("b.txt", "f1", 4);  // moved here while stopped, an older version
  // f2 and f4 were laid and deleted while stopped; f3 and d2 never were laid.
  ASSERT_FALSE(idx->Update([](index::Tx& tx) -> base::Error {
    if (auto err = queue::SetDiskVersion(tx, "f2", std::string(64, 'a'))) return err;
    return queue::SetDiskVersion(tx, "f4", std::string(64, 'a'));
  }));
  ASSERT_FALSE(m->Recall(base::Context::Background()));
  EXPECT_EQ(m->PathOf("f1"), (std::pair<std::string, bool>{"Папка\\a.txt", true}));
  EXPECT_EQ(m->PlacedSize("f1"), (std::pair<int64_t, bool>{4, true}));  // what the disk holds
  EXPECT_EQ(m->PathOf("f2"), (std::pair<std::string, bool>{"c.txt", true}));
  EXPECT_EQ(m->PathOf("f4"), (std::pair<std::string, bool>{"Глубже\\x.txt", true}));
  EXPECT_EQ(m->PathOf("d3").first, "Глубже");
  EXPECT_FALSE(m->PathOf("f3").second);
  EXPECT_FALSE(m->PathOf("d2").second);
  EXPECT_TRUE(Made().empty());
  EXPECT_TRUE(exists(hostRel("b.txt")));
  EXPECT_FALSE(exists(hostRel("Папка\\a.txt")));
  EXPECT_FALSE(exists(hostRel("never.txt")));
  // The reconciliation after it lays the disk out as before.
  build();
  expectSame();
}

TEST_F(Build, AnUnchangedFileIsNotReplacedAndADifferentOneIs) {
  accept({entry("f1", "same.txt", 5), entry("f2", "new.txt", 5, 'b')});
  placeholder("same.txt", "f1", 5);
  placeholder("new.txt", "f2", 3);  // an older, shorter version
  build();
  EXPECT_EQ(state("new.txt").size, 5);
  EXPECT_EQ(m->PlacedSize("f2"), (std::pair<int64_t, bool>{5, true}));
  EXPECT_EQ(m->PlacedVersion("f1"), (std::pair<std::string, bool>{std::string(64, 'a'), true}));
  expectSame();
}

// While a reconciliation runs, the sizes and versions asked for are those of the
// files as they stood before it; its own come when it ends.
TEST_F(Build, PlacedSizesDuringAReconciliationAreThoseBeforeIt) {
  accept({entry("f1", "a.txt", 5), entry("f2", "b.txt", 2)});
  build();
  accept({entry("f1", "a.txt", 7, 'b'), entry("f3", "mine.txt", 1), entry("f4", "new.txt", 4, 'c')});
  std::ofstream(hostRel("mine.txt")) << "user";
  std::vector<std::tuple<std::pair<int64_t, bool>, std::pair<std::string, bool>, bool, bool>> during;
  onLog = [&](std::string_view line) {
    if (line.find("mine.txt") == std::string_view::npos) return;
    during.emplace_back(m->PlacedSize("f1"), m->PlacedVersion("f1"), m->PlacedSize("f2").second,
                        m->PlacedSize("f4").second);
  };
  build();
  onLog = nullptr;
  ASSERT_EQ(during.size(), 1u);
  auto [size, version, f2, f4] = during[0];
  EXPECT_EQ(size, (std::pair<int64_t, bool>{5, true}));
  EXPECT_EQ(version, (std::pair<std::string, bool>{std::string(64, 'a'), true}));
  EXPECT_TRUE(f2);
  EXPECT_FALSE(f4);  // not laid before
  EXPECT_EQ(m->PlacedSize("f1"), (std::pair<int64_t, bool>{7, true}));
  EXPECT_EQ(m->PlacedVersion("f1"), (std::pair<std::string, bool>{std::string(64, 'b'), true}));
  EXPECT_EQ(m->PlacedSize("f4"), (std::pair<int64_t, bool>{4, true}));
  EXPECT_EQ(m->PlacedSize("f2"), (std::pair<int64_t, bool>{2, true}));
  EXPECT_FALSE(m->PathOf("f3").second);
}

// The tree's rows are read in one pass and each decoded when its folder is
// laid, so a row that does not read outside the tree leaves the tree laid, and
// one inside stops the pass at its folder as a folder's own read does.
class BuildOverABrokenRow : public Build, public ::testing::WithParamInterface<std::tuple<const char*, bool>> {};

TEST_P(BuildOverABrokenRow, StopsOnlyTheFolderThatHoldsIt) {
  auto [parent, inside] = GetParam();
  accept({entry("d", "Д", 0, 'a', "", true), entry("f", "f.txt", 3, 'a', "d"), entry("top", "top.txt", 2),
          entry("x", "x.txt", 1)});
  ASSERT_FALSE(idx->Update([&, parent = parent](index::Tx& tx) {
    return base::ErrorOf(tx.Exec("UPDATE items SET parent = ?, entry = 'not json' WHERE id = 'x'", {parent}));
  }));
  base::Error err = m->Build(base::Context::Background());
  EXPECT_EQ(bool(err), inside) << err;
  auto made = Made();
  std::sort(made.begin(), made.end());
  std::vector<std::string> want = {"top.txt", "Д"};
  if (!inside) want.insert(want.begin() + 1, "Д\\f.txt");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(made, want);
}

INSTANTIATE_TEST_SUITE_P(Rows, BuildOverABrokenRow,
                         ::testing::Values(std::tuple{"gone", false}, std::tuple{"d", true}));

// The rows of one pass hand each place over as its own read has them: kept
// whole, or read place by place past the bound or after a stop.
struct TreeRowsCase {
  const char* name;
  size_t keptBytes;
  bool stopped;
  bool whole;
};

class TreeRowsRead : public Build, public ::testing::WithParamInterface<TreeRowsCase> {};

TEST_P(TreeRowsRead, HandsEachPlaceOverAsItsOwnRead) {
  const TreeRowsCase& c = GetParam();
  std::vector<api::Entry> es = {entry("d1", "Б", 0, 'a', "", true), entry("d2", "а", 0, 'a', "d1", true)};
  // Names out of the table's order, so that the kept rows are sorted on the way out.
  for (int i = 0; i < 30; ++i) {
    es.push_back(entry(fmt::format("f{}", i), fmt::format("{} файл.txt", (i * 7) % 30), i, 'a' + i % 3,
                       i % 3 == 0 ? "" : i % 3 == 1 ? "d1" : "d2"));
  }
  accept(es);
  ASSERT_FALSE(idx->Update([&](index::Tx& tx) {
    return base::ErrorOf(tx.Exec("UPDATE items SET pinned = 1, held = 1, last_open = 77, content = 'local', "
                                 "content_sha = 'c', seen_sha = 's' WHERE id = 'f4'"));
  }));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  if (c.stopped) cancel();
  TreeRows tree(*idx, ctx, c.keptBytes);
  EXPECT_EQ(tree.Whole(), c.whole);
  EXPECT_EQ(tree.Count(), c.whole ? es.size() : 0u);
  for (std::string place : {"", "d1", "d2", "f1"}) {
    auto want = idx->Children(place);
    ASSERT_TRUE(want) << want.error();
    auto got = tree.Take(place);
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), want->size()) << place;
    for (size_t i = 0; i < want->size(); ++i) {
      const index::Placed &g = (*got)[i], &w = (*want)[i];
      EXPECT_EQ(g.Entry, w.Entry);
      EXPECT_EQ(std::tie(g.LocalName, g.Parent, g.Content, g.ContentSHA, g.SeenSHA, g.Pinned, g.Held, g.LastOpen),
                std::tie(w.LocalName, w.Parent, w.Content, w.ContentSHA, w.SeenSHA, w.Pinned, w.Held, w.LastOpen))
          << place << " " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, TreeRowsRead,
                         ::testing::Values(TreeRowsCase{"Kept", TreeRows::kKeptBytes, false, true},
                                           TreeRowsCase{"PastTheBound", 2000, false, false},
                                           TreeRowsCase{"Stopped", TreeRows::kKeptBytes, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Pages built by hand: a parent chain that loops counts as deleted.
TEST_F(Build, ARowWhoseParentChainLoopsIsRemoved) {
  accept({entry("a", "A", 0, 'a', "", true), entry("b", "B", 0, 'a', "a", true), entry("f", "f.txt", 1, 'a', "b")});
  build();
  ASSERT_TRUE(m->PathOf("f").second);
  index::ChangesResult r;
  auto ra = *idx->Placed("a");
  auto rb = *idx->Placed("b");
  ra->Parent = "b";
  rb->Parent = "a";
  r.Updated = {*ra, *rb};
  EXPECT_FALSE(m->Apply(r));
  EXPECT_FALSE(m->PathOf("a").second);
  EXPECT_FALSE(m->PathOf("f").second);
  EXPECT_FALSE(exists(hostRel("A")));
}

TEST_F(Build, AFolderIsNeverMovedIntoItsOwnSubtree) {
  accept({entry("a", "A", 0, 'a', "", true), entry("b", "B", 0, 'a', "a", true), entry("c", "C", 0, 'a', "", true)});
  build();
  // B claims C's name, which is held by an entry that does not move: B stays,
  // and A, asked into B, would go inside itself.
  index::ChangesResult r;
  auto ra = *idx->Placed("a");
  auto rb = *idx->Placed("b");
  rb->Parent = "";
  rb->LocalName = "C";
  ra->Parent = "b";
  r.Updated = {*rb, *ra};
  base::Error err = m->Apply(r);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("не может лечь внутрь себя"), std::string::npos) << err;
  EXPECT_TRUE(exists(hostRel("A\\B")));
  EXPECT_EQ(m->PathOf("a").first, "A");
}

// Files and folders made here are in the index before the server has them;
// when they are gone from disk (deleted while the program was stopped), the
// reconciliation leaves their places empty for the detector to see the
// deletion: a placeholder of an entry with no server version would stand for
// nothing and keep the entry's send queued for good.
TEST_F(Build, NoPlaceholderStandsInForAnEntryMadeHere) {
  accept({entry("d1", "Папка", 0, 'a', "", true)});
  std::string file, folder;
  ASSERT_FALSE(idx->Update([&](index::Tx& tx) -> base::Error {
    auto f = queue::Enqueue(tx, {.Kind = queue::KindCreateFile, .Parent = "d1", .Name = "новый.txt",
                                 .Rel = "Папка\\новый.txt", .Size = 4});
    if (!f) return f.error();
    file = f->ID;
    auto d = queue::Enqueue(tx, {.Kind = queue::KindCreateFolder, .Name = "Новая", .Rel = "Новая"});
    if (!d) return d.error();
    folder = d->ID;
    return {};
  }));
  ASSERT_TRUE(index::IsLocal(file) && index::IsLocal(folder));
  build();
  EXPECT_EQ(Made(), std::vector<std::string>{"Папка"});
  EXPECT_FALSE(exists(hostRel("Папка\\новый.txt")));
  EXPECT_FALSE(exists(hostRel("Новая")));
  EXPECT_EQ(undone(), 0);

  // Nor inside a folder that a page of server changes brings.
  accept({entry("d2", "Другая", 0, 'a', "", true)});
  ASSERT_FALSE(idx->Update([&](index::Tx& tx) {
    return base::ErrorOf(queue::Enqueue(
        tx, {.Kind = queue::KindCreateFile, .Parent = "d2", .Name = "тоже.txt", .Rel = "Другая\\тоже.txt"}));
  }));
  index::ChangesResult page;
  page.Updated = {**idx->Placed("d2")};
  EXPECT_FALSE(m->Apply(page));
  EXPECT_EQ(state("Другая").id, "d2");
  EXPECT_FALSE(exists(hostRel("Другая\\тоже.txt")));
}

}  // namespace
}  // namespace velkor::mirror

namespace velkor::mirror {
namespace {

// The move's own refusal stands for the look at the place: the outcome is the
// same whichever way the place is found taken.
TEST_F(Build, AMoveOntoAFileMadeHereLeavesThePlaceholderWhereItWas) {
  struct Case {
    std::string parent, name, taken;
  };
  for (auto& c : std::vector<Case>{{"", "mine.txt", "mine.txt"},
                                   {"", "MINE.TXT", "mine.txt"},
                                   {"d", "mine.txt", "D\\mine.txt"}}) {
    SCOPED_TRACE(c.name + " under «" + c.parent + "»");
    accept({entry("d", "D", 0, 'a', "", true), entry("f", "f.txt", 5)});
    build();
    std::ofstream(hostRel(c.taken)) << "user";
    auto r = *idx->Placed("f");
    r->Parent = c.parent;
    r->LocalName = c.name;
    index::ChangesResult page;
    page.Updated = {*r};
    int before = undone();
    EXPECT_FALSE(m->Apply(page));
    EXPECT_TRUE(logged(fmt::format("«{}»: на этом месте файл, созданный здесь, — запись f осталась на прежнем месте",
                                   c.parent.empty() ? c.name : "D\\" + c.name)));
    EXPECT_EQ(state("f.txt").id, "f");
    EXPECT_EQ(m->PathOf("f").first, "f.txt");
    EXPECT_EQ(bytesAt(hostRel(c.taken)), "user");
    EXPECT_EQ(undone(), before);
    std::filesystem::remove(hostRel(c.taken));
  }
}

TEST_F(Build, ANameHeldByAnEntryThatStaysOrHoldsWorkIsNotTaken) {
  accept({entry("f1", "a.txt", 5), entry("f2", "b.txt", 5)});
  build();
  auto r1 = *idx->Placed("f1");
  auto r2 = *idx->Placed("f2");
  r2->LocalName = "a.txt";
  index::ChangesResult page;
  page.Updated = {*r2};
  EXPECT_FALSE(m->Apply(page));
  EXPECT_TRUE(logged("«a.txt»: имя уже занято в этой папке, запись f2 не показана"));
  EXPECT_EQ(state("b.txt").id, "f2");

  // A leaves in the same page, but holds an edit not sent yet.
  std::filesystem::remove(hostRel("a.txt"));
  hydrated("a.txt", "f1", "hello");
  edit("a.txt", "changed");
  r1->LocalName = "c.txt";
  page.Updated = {*r2, *r1};
  EXPECT_FALSE(m->Apply(page));
  EXPECT_TRUE(logged("«a.txt»: на этом месте правка, которая ещё не отправлена, — запись f2 не показана"));
  EXPECT_EQ(state("b.txt").id, "f2");
  EXPECT_EQ(bytesAt(hostRel("c.txt")), "changed");  // moved with its edit, not set aside
  EXPECT_TRUE(m->Undone());
}

}  // namespace
}  // namespace velkor::mirror

namespace velkor::mirror {
namespace {

// The records of what a reconciliation or a page laid and removed commit as
// they come and reach the disk with one synced commit at the pass's end, not
// one each (a folder's creations are one record commit of their own).
TEST_F(Build, APassSyncsItsRecordsOnceAtItsEnd) {
  std::vector<api::Entry> es{entry("d", "Папка", 0, 'a', "", true), entry("e", "Вторая", 0, 'a', "", true)};
  for (int i = 1; i <= 6; ++i) es.push_back(entry(fmt::format("f{}", i), fmt::format("{}.txt", i), 3, 'a', "d"));
  es.push_back(entry("g", "g.txt", 3, 'a', "e"));
  accept(es);
  int64_t before = idx->Synced();
  build();
  EXPECT_EQ(idx->Synced() - before, 1);
  std::vector<api::Entry> edits;
  for (int i = 1; i <= 3; ++i) edits.push_back(entry(fmt::format("f{}", i), fmt::format("{}.txt", i), 9, 'b', "d"));
  accept(edits);
  ASSERT_FALSE(idx->Update([](index::Tx& tx) -> base::Error {
    for (const char* id : {"f4", "f5"}) {
      if (auto r = tx.Forget(id); !r) return r.error();
    }
    return {};
  }));
  index::ChangesResult page;
  for (int i = 1; i <= 3; ++i) page.Updated.push_back(**idx->Placed(fmt::format("f{}", i)));
  page.Deleted = {"f4", "f5"};
  before = idx->Synced();
  ASSERT_FALSE(m->Apply(page));
  EXPECT_EQ(idx->Synced() - before, 1);
  {
    auto lk = m->Lock();
    for (int i = 1; i <= 3; ++i) {
      EXPECT_EQ(m->diskVersion(fmt::format("f{}", i)), (std::pair<std::string, bool>{std::string(64, 'b'), true}));
    }
  }
  std::set<std::string> laid;
  ASSERT_FALSE(idx->Update([&](index::Tx& tx) -> base::Error {
    auto r = queue::LaidIDs(tx);
    if (!r) return r.error();
    laid = *r;
    return {};
  }));
  EXPECT_EQ(laid, (std::set<std::string>{"d", "e", "f1", "f2", "f3", "f6", "g"}));
  EXPECT_FALSE(exists(hostRel("Папка\\4.txt")));
  EXPECT_EQ(state("Папка\\1.txt").size, 9);
  EXPECT_EQ(undone(), 0);

  // Outside a page every record is synced at its commit.
  before = idx->Synced();
  {
    auto lk = m->Lock();
    m->recordVersions({{"f6", std::string(64, 'c')}});
  }
  EXPECT_EQ(idx->Synced() - before, 1);
}

}  // namespace
}  // namespace velkor::mirror

namespace velkor::mirror {
namespace {

// A moved item is marked in sync again only when it was in sync (or held no
// content) before the move, whatever way it moves; a folder always is.
TEST_F(Build, AMovedItemKeepsTheInSyncStateItHadBeforeTheMove) {
  struct Case {
    std::string id, name;
    bool folder;
    std::string bytes;  // laid whole; empty: a dehydrated placeholder
    bool edited;
    bool inSyncAfter;
  };
  const std::vector<Case> cases{
      {"p1", "dehydrated.txt", false, "", false, true},
      {"p2", "whole.txt", false, "hello", false, true},
      {"p3", "edited.txt", false, "hello", true, false},
      {"p4", "Папка", true, "", false, true},
  };
  std::vector<api::Entry> es{entry("d", "Сюда", 0, 'a', "", true)};
  for (auto& c : cases) es.push_back(entry(c.id, c.name, c.bytes.size(), 'a', "", c.folder));
  accept(es);
  build();
  for (auto& c : cases) {
    if (c.bytes.empty()) continue;
    std::filesystem::remove(hostRel(c.name));
    hydrated(c.name, c.id, c.bytes);
    if (c.edited) edit(c.name, "changed here");
  }
  // Half move into the folder, half are renamed where they are.
  std::vector<api::Entry> moved;
  for (size_t i = 0; i < cases.size(); ++i) {
    auto& c = cases[i];
    moved.push_back(entry(c.id, i % 2 ? "Новое " + c.name : c.name, c.bytes.size(), 'a', i % 2 ? "" : "d", c.folder));
  }
  accept(moved);
  index::ChangesResult page;
  for (auto& c : cases) page.Updated.push_back(**idx->Placed(c.id));
  ASSERT_FALSE(m->Apply(page));
  for (size_t i = 0; i < cases.size(); ++i) {
    auto& c = cases[i];
    std::string rel = i % 2 ? "Новое " + c.name : "Сюда\\" + c.name;
    SCOPED_TRACE(rel);
    EXPECT_EQ(m->PathOf(c.id), (std::pair<std::string, bool>{rel, true}));
    auto st = state(rel);
    EXPECT_EQ(st.id, c.id);
    EXPECT_EQ(st.inSync, c.inSyncAfter);
  }
  auto lk = m->Lock();
  EXPECT_TRUE(m->unmarked.empty());
}

TEST_F(Build, AFailedMoveOfAPageLeavesTheFileWhereItWasForTheNextPass) {
  struct Case {
    const char* name;
    bool injected;  // the move itself fails; else another program holds the file without sharing deletion
  };
  for (auto c : {Case{"the move fails", true}, Case{"held without delete sharing", false}}) {
    SCOPED_TRACE(c.name);
    accept({entry("d", "D", 0, 'a', "", true), entry("f", "f.txt", 5)});
    build();
    winsim::SimProcess other(7301, "C:\\Program Files\\editor.exe");
    std::optional<winapi::HANDLE> held;
    if (c.injected) {
      winsim::SimSystem().FailNext("SetFileInformationByHandle", winapi::ERROR_SHARING_VIOLATION);
    } else {
      auto h = other.Open(win("f.txt"), winapi::GENERIC_READ, winapi::FILE_SHARE_READ);
      ASSERT_TRUE(h);
      held = *h;
    }
    auto r = *idx->Placed("f");
    r->Parent = "d";
    r->LocalName = "g.txt";
    index::ChangesResult page;
    page.Updated = {*r};
    int before = undone();
    EXPECT_TRUE(m->Apply(page));
    EXPECT_EQ(undone(), before + 1);
    EXPECT_EQ(state("f.txt").id, "f");
    EXPECT_EQ(m->PathOf("f").first, "f.txt");
    EXPECT_FALSE(std::filesystem::exists(hostRel("D\\g.txt")));
    if (held) ASSERT_FALSE(other.Close(*held));
    // Nothing stands in the way any more: the next page moves it.
    ASSERT_FALSE(m->Apply(page));
    EXPECT_EQ(state("D\\g.txt").id, "f");
    EXPECT_TRUE(state("D\\g.txt").inSync);
    EXPECT_EQ(m->PathOf("f").first, "D\\g.txt");
    r->Parent = "";
    r->LocalName = "f.txt";
    page.Updated = {*r};
    ASSERT_FALSE(m->Apply(page));
  }
}

}  // namespace
}  // namespace velkor::mirror
