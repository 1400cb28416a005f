#include <gtest/gtest.h>

#include "windows/detect/fixture_test.h"
#include "windows/queue/side.h"

namespace velkor::detect {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

int64_t countPrefix(const std::vector<std::string>& all, const std::string& prefix) {
  return std::count_if(all.begin(), all.end(), [&](auto& s) { return s.starts_with(prefix); });
}

TEST_F(DetectTest, BurstThatOverflowsTheWatcherEndsWithOneCreationEach) {
  int folders = 0, files = 0, told = 0;
  for (int t = 0; t < 10; t++) {
    std::vector<std::string> dirs{"Верх " + std::to_string(t)};
    for (int s = 0; s < 4; s++) dirs.push_back(dirs.back() + "\\под " + std::to_string(s));
    for (auto& dd : dirs) {
      fs::create_directory(host(dd));
      folders++;
      for (int f = 0; f < 200; f++) {
        std::string rel = dd + "\\файл " + std::to_string(f) + ".txt";
        write(rel, rel);
        files++;
        // The watcher tells the first few hundred, then its queue overflows.
        if (told < 300) {
          watcher.send(watch::Added, rel);
          told++;
        }
      }
    }
  }
  ASSERT_EQ(folders, 50);
  ASSERT_EQ(files, 10000);
  watcher.send(watch::Overflow, "");
  // Waits as long as the queue keeps growing, however slow the build; the
  // first operations come only after the scan has read the whole tree, which
  // under a sanitizer on a loaded machine has taken longer than 30 s.
  size_t seen = 0;
  for (auto stall = std::chrono::steady_clock::now(); seen < 10050;) {
    std::this_thread::sleep_for(100ms);
    clock.Advance(100ms);
    size_t n = ops().size();
    if (n != seen) {
      seen = n;
      stall = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - stall > (seen == 0 ? 300s : 30s)) {
      break;
    }
  }
  EXPECT_EQ(seen, 10050u);
  advance(3s);
  advance(3s);
  auto all = ops();
  std::set<std::string> unique(all.begin(), all.end());
  EXPECT_EQ(unique.size(), all.size()) << "queued twice";
  EXPECT_EQ(countPrefix(all, "CreateFile "), 10000);
  EXPECT_EQ(countPrefix(all, "CreateFolder "), 50);
  EXPECT_EQ(count("Наблюдение за папкой пропустило изменения: папка будет сверена с указателем целиком"), 1);
}

TEST_F(DetectTest, ChangesMadeWhileNotRunningAreFoundByTheScan) {
  placeSample();
  place("d1", "Папка\\в папке.txt", "p1", 5);
  d->Close();
  // The program is not running.
  write("новый.txt", "abc");
  fs::create_directory(host("Новая"));
  write("Новая\\x.txt", "x");
  fs::rename(host("f.txt"), host("F2.txt"));
  fs::rename(host("g.txt"), host("Папка\\g.txt"));
  fs::remove(host("h.txt"));
  write("e.txt", "новое содержимое");
  restart();
  std::this_thread::sleep_for(20ms);  // the loop asleep with nothing due
  EXPECT_FALSE(d->Scan(base::Context::Background()));
  // A rename beside a new file is held by the rule book and looked at again by
  // an ordinary pass once both have stayed as they are.
  auto got = [&] {
    auto all = ops();
    return std::multiset<std::string>(all.begin(), all.end());
  };
  std::multiset<std::string> want{"CreateFile новый.txt", "CreateFolder Новая", "CreateFile Новая\\x.txt",
                                  "Rename F2.txt f1",      "Move Папка\\g.txt g1", "Trash h.txt h1",
                                  "Edit e.txt e1"};
  EXPECT_TRUE(until([&] { return got() == want; })) << ::testing::PrintToString(got());
  // Nothing changed since: a second scan queues nothing more.
  EXPECT_FALSE(d->Scan(base::Context::Background()));
  EXPECT_EQ(ops().size(), want.size());
}

// A folder of more children than a batch takes puts its siblings' folders in
// later batches: a placeholder moved between folders of different batches,
// either way, is a move, found from the batch that expects it as from the one
// that holds it, and no trash or creation.
TEST_F(DetectTest, PlaceholderMovedBetweenFoldersOfDifferentBatchesIsAMove) {
  place("", "А", "dA", 0, true);
  place("", "Я", "dZ", 0, true);
  {
    // Many in one call: each through place would take as long as the scan.
    std::vector<api::Entry> es;
    for (size_t i = 0; i < Detect::kBatch; i++) {
      E e("m" + std::to_string(i), "m" + std::to_string(i) + ".txt", std::optional<std::string>("dA"));
      e.Size = 5;
      e.CreatedAt = "2024-05-01T10:00:00Z";
      es.push_back(e);
    }
    auto r = idx->AcceptChanges(es);
    ASSERT_TRUE(r) << r.error();
    std::vector<std::u16string> names;
    names.reserve(es.size());
    std::vector<cf::PlaceholderCreateInfo> infos;
    for (auto& e : es) {
      names.push_back(base::ToUTF16(e.Name));
      cf::PlaceholderCreateInfo info{};
      info.RelativeFileName = names.back().c_str();
      info.FsMetadata = mirror::Mirror::metaOf(winapi::FILE_ATTRIBUTE_NORMAL, false, e);
      info.FileIdentity = e.ID.data();
      info.FileIdentityLength = static_cast<uint32_t>(e.ID.size());
      info.Flags = 2;
      infos.push_back(info);
    }
    auto lk = m->Lock();
    mirror::Node* a = m->node("dA");
    ASSERT_FALSE(cf::CreatePlaceholders(mirror::Mirror::longForm(m->abs(mirror::Mirror::relOf(a))), infos));
    for (auto& e : es) {
      m->attach(a, std::make_shared<mirror::Node>(mirror::Node{e.ID, nullptr, e.Name, false, std::string(64, '0'), 5}));
    }
  }
  place("dZ", "Я\\z.txt", "z1", 5);
  d->Close();
  // The program is not running.
  fs::rename(host("А\\m7.txt"), host("Я\\m7.txt"));
  fs::rename(host("Я\\z.txt"), host("А\\z.txt"));
  restart();
  std::this_thread::sleep_for(20ms);  // the loop asleep with nothing due
  EXPECT_FALSE(d->Scan(base::Context::Background()));
  auto got = [&] {
    auto all = ops();
    return std::multiset<std::string>(all.begin(), all.end());
  };
  const std::multiset<std::string> want{"Move Я\\m7.txt m7", "Move А\\z.txt z1"};
  EXPECT_TRUE(until([&] { return got() == want; })) << ::testing::PrintToString(got());
  EXPECT_FALSE(d->Scan(base::Context::Background()));
  EXPECT_EQ(got(), want);
}

// The engine's own order at a start: a new process has a mirror with no tree;
// it recalls the previous run's tree, the scan commits what the user did while
// the program was stopped, and only then does the reconciliation make the disk
// agree, which must keep every change.
TEST_F(DetectTest, RecalledTreeThenScanThenReconciliationKeepsTheOfflineChanges) {
  placeSample();
  place("d1", "Папка\\в папке.txt", "p1", 5);
  // The versions the mirror records as it lays placeholders.
  ASSERT_FALSE(idx->Update([](index::Tx& tx) -> base::Error {
    for (auto id : {"f1", "g1", "h1", "e1", "p1"}) {
      if (auto err = queue::SetDiskVersion(tx, id, std::string(64, '0'))) return err;
    }
    return {};
  }));
  d->Close();
  // The program is not running.
  fs::rename(host("f.txt"), host("F2.txt"));
  fs::rename(host("g.txt"), host("Папка\\g.txt"));
  fs::remove(host("h.txt"));
  write("новый.txt", "abc");
  // Replaced by an editor's save: a plain file at the entry's place.
  fs::remove(host("Папка\\в папке.txt"));
  write("Папка\\в папке.txt", "сохранено заменой");
  // A new process: the closed detector is replaced at once, before the old mirror goes.
  auto previous = std::exchange(m, mirror::Mirror::New(kRoot, idx.get(), [](std::string_view) {}, clock));
  restart();
  previous.reset();
  ASSERT_FALSE(m->Recall(base::Context::Background()));
  ASSERT_FALSE(d->Scan(base::Context::Background()));
  auto got = [&] {
    auto all = ops();
    return std::multiset<std::string>(all.begin(), all.end());
  };
  std::multiset<std::string> want{"Rename F2.txt f1", "Move Папка\\g.txt g1", "Trash h.txt h1",
                                  "CreateFile новый.txt", "Edit Папка\\в папке.txt p1"};
  EXPECT_TRUE(until([&] { return got() == want; })) << ::testing::PrintToString(got());
  ASSERT_FALSE(m->Build(base::Context::Background()));
  EXPECT_TRUE(fs::exists(host("F2.txt")));
  EXPECT_FALSE(fs::exists(host("f.txt")));
  EXPECT_TRUE(fs::exists(host("Папка\\g.txt")));
  EXPECT_FALSE(fs::exists(host("g.txt")));
  EXPECT_FALSE(fs::exists(host("h.txt")));
  EXPECT_FALSE(fs::exists(host("Папка\\в папке (2).txt")));
  std::ifstream in(host("Папка\\в папке.txt"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "сохранено заменой");
  // The reconciliation gave the detector nothing more to send.
  EXPECT_FALSE(d->Scan(base::Context::Background()));
  EXPECT_EQ(got(), want);
}

// The previous process laid the tree through the mirror, then stopped; a new
// process recalls that tree, scans and reconciles, as the engine does at a start.
class StartTest : public DetectTest {
 protected:
  void lay(std::vector<api::Entry> es) {
    auto r = idx->AcceptChanges(es);
    ASSERT_TRUE(r) << r.error();
    ASSERT_FALSE(m->Build(base::Context::Background()));
  }
  void newProcess() {
    auto previous = std::exchange(m, mirror::Mirror::New(kRoot, idx.get(), [](std::string_view) {}, clock));
    restart();
    previous.reset();
    ASSERT_FALSE(m->Recall(base::Context::Background()));
    ASSERT_FALSE(d->Scan(base::Context::Background()));
  }
  std::multiset<std::string> got() {
    auto all = ops();
    return std::multiset<std::string>(all.begin(), all.end());
  }
};

// The program stopped after a page of the server's renames and moves was
// committed and before the disk followed: the old places on disk are no
// renames of the user's. One the user renamed after that is.
TEST_F(StartTest, ServerMovesTheDiskDidNotFollowAreLaidNotSentBack) {
  lay({Folder("d1", "Папка"), E("f1", "f.txt").at(1), E("g1", "g.txt").at(1), E("k1", "k.txt").at(1),
       Folder("d2", "Вторая")});
  auto page = idx->Apply(index::storetest::Page({E("f1", "f2.txt").at(1), E("g1", "g.txt", "d1").at(1), E("k1", "k2.txt").at(1),
                               Folder("d2", "Вторая", "d1")}));
  ASSERT_TRUE(page) << page.error();
  // The program is not running.
  fs::rename(host("k.txt"), host("мой.txt"));
  newProcess();
  std::multiset<std::string> want{"Rename мой.txt k1"};
  EXPECT_TRUE(until([&] { return got() == want; })) << ::testing::PrintToString(got());
  ASSERT_FALSE(m->Build(base::Context::Background()));
  for (auto rel : {"f2.txt", "Папка\\g.txt", "Папка\\Вторая", "мой.txt"}) EXPECT_TRUE(fs::exists(host(rel))) << rel;
  for (auto rel : {"f.txt", "g.txt", "Вторая", "k.txt", "k2.txt"}) EXPECT_FALSE(fs::exists(host(rel))) << rel;
  // The disk followed: the places before the moves are dropped, and a later
  // start finds nothing to send.
  std::map<std::string, queue::DiskPlace> behind;
  ASSERT_FALSE(idx->Update([&](index::Tx& tx) -> base::Error {
    auto b = queue::DiskPlaces(tx);
    if (!b) return b.error();
    behind = *b;
    return {};
  }));
  EXPECT_TRUE(behind.empty());
  d->Close();
  newProcess();
  EXPECT_EQ(got(), want);
}

// Entries that left no version to record: a file the server gave none, an
// empty folder. Deleted or renamed while the program was stopped, they are
// sent as that and stay as the user left them.
TEST_F(StartTest, EntriesWithoutVersionsChangedOfflineStayChanged) {
  lay({E("n1", "без версии.txt").noSHA().at(1), E("n2", "тоже.txt").noSHA().at(1), Folder("d2", "Пустая")});
  d->Close();
  // The program is not running.
  fs::remove(host("без версии.txt"));
  fs::rename(host("тоже.txt"), host("перенесён.txt"));
  fs::remove(host("Пустая"));
  newProcess();
  std::multiset<std::string> want{"Trash без версии.txt n1", "Rename перенесён.txt n2", "Trash Пустая d2"};
  EXPECT_TRUE(until([&] { return got() == want; })) << ::testing::PrintToString(got());
  ASSERT_FALSE(m->Build(base::Context::Background()));
  EXPECT_TRUE(fs::exists(host("перенесён.txt")));
  for (auto rel : {"без версии.txt", "тоже.txt", "Пустая"}) EXPECT_FALSE(fs::exists(host(rel))) << rel;
}

// A folder the server deleted, still on disk while the mirror checks the file
// downloaded into it, is no new folder; with the user's own work inside, it is
// judged as before so that the work has a folder to go to.
TEST_F(DetectTest, WhatTheServerDeletedIsNoNewItemUnlessTheUserWorkedInIt) {
  // Placeholders of entries the index no longer holds (the server deleted them).
  auto gone = [&](const std::string& base, const std::string& name, const std::string& id, bool folder) {
    auto n = base::ToUTF16(name);
    cf::PlaceholderCreateInfo info{};
    info.RelativeFileName = n.c_str();
    E e = folder ? Folder(id, name, std::nullopt) : E(id, name, std::nullopt);
    e.Size = folder ? 0 : 5;
    info.FsMetadata = mirror::Mirror::metaOf(folder ? winapi::FILE_ATTRIBUTE_DIRECTORY : winapi::FILE_ATTRIBUTE_NORMAL,
                                             false, e);
    info.FileIdentity = id.data();
    info.FileIdentityLength = static_cast<uint32_t>(id.size());
    info.Flags = folder ? 3 : 2;
    std::string dir = base.empty() ? std::string(kRoot) : std::string(kRoot) + "\\" + base;
    ASSERT_FALSE(cf::CreatePlaceholders(mirror::Mirror::longForm(dir), std::span(&info, 1)));
  };
  gone("", "Старое", "o1", true);
  gone("Старое", "прочитан.txt", "f9", false);
  ASSERT_FALSE(idx->Update([](index::Tx& tx) { return queue::SetDiskVersion(tx, "f9", std::string(64, '0')); }));
  ASSERT_FALSE(d->Scan(base::Context::Background()));
  EXPECT_TRUE(ops().empty()) << ::testing::PrintToString(ops());

  write("Старое\\моё.txt", "работа");
  ASSERT_FALSE(d->Scan(base::Context::Background()));
  auto all = ops();
  std::set<std::string> got(all.begin(), all.end());
  EXPECT_TRUE(got.count("CreateFolder Старое")) << ::testing::PrintToString(all);
  EXPECT_TRUE(got.count("CreateFile Старое\\моё.txt")) << ::testing::PrintToString(all);
}

TEST_F(DetectTest, ScanLeavesAnUnreadableFolderAndEverythingUnderItUntouched) {
  place("", "Папка", "d1", 0, true);
  place("d1", "Папка\\a.txt", "a1", 5);
  place("", "b.txt", "b1", 5);
  fs::remove(host("Папка\\a.txt"));
  fs::remove(host("b.txt"));
  auto& disk = [&]() -> FailingDisk& {
    restart(true);
    return *faulty;
  }();
  disk.badList = "Папка";
  for (int i = 0; i < 2; i++) EXPECT_FALSE(d->Scan(base::Context::Background()));
  EXPECT_EQ(ops(), std::vector<std::string>{"Trash b.txt b1"});
  EXPECT_EQ(count("«Папка» не прочитана при сверке и пропущена: отказано в доступе"), 2) << "told each time";
  // The root unreadable ends the scan with the failure.
  disk.badList = "";
  fs::remove_all(host(""));
  EXPECT_TRUE(d->Scan(base::Context::Background()));
}

// The walk of the index reads rows whole up to a bound and past it names
// only, leaving those folders' rows to their batches; and should a row not
// decode, it reads names only throughout. Each way, the scan finds the same
// changes made while the program was not running, in the top folder and below,
// and leaves the folder it cannot list untouched (its undecodable row too).
struct IndexWalk {
  const char* name;
  size_t kept;   // the walk's bound on rows read whole
  bool corrupt;  // a stored entry under the unreadable folder does not decode
};

class ScanWalkTest : public DetectTest, public ::testing::WithParamInterface<IndexWalk> {};

TEST_P(ScanWalkTest, FindsTheSameChanges) {
  const IndexWalk& c = GetParam();
  placeSample();
  place("d1", "Папка\\a.txt", "a1", 5);
  place("d1", "Папка\\b.txt", "b1", 5);
  place("", "Вторая", "d2", 0, true);
  for (auto n : {"c", "d", "n"}) place("d2", std::string("Вторая\\") + n + ".txt", std::string(n) + "5", 5);
  place("", "Закрытая", "d3", 0, true);
  place("d3", "Закрытая\\z.txt", "z3", 5);
  d->Close();
  // The program is not running.
  write("новый.txt", "abc");
  fs::create_directory(host("Новая"));
  write("Новая\\x.txt", "x");
  fs::rename(host("f.txt"), host("F2.txt"));
  fs::rename(host("g.txt"), host("Вторая\\g.txt"));
  fs::rename(host("Вторая\\c.txt"), host("Папка\\c.txt"));
  fs::rename(host("Вторая\\n.txt"), host("Вторая\\Новое имя.txt"));
  fs::remove(host("h.txt"));
  fs::remove(host("Вторая\\d.txt"));
  fs::remove(host("Закрытая\\z.txt"));
  write("e.txt", "новое содержимое");
  write("Папка\\b.txt", "иное");
  if (c.corrupt) {
    ASSERT_FALSE(idx->Update([](index::Tx& tx) {
      return base::ErrorOf(tx.Exec("UPDATE items SET entry = json_set(entry, '$.id', 5) WHERE id = 'z3'"));
    }));
    ASSERT_TRUE(idx->View([](index::Tx& tx) { return base::ErrorOf(tx.Children("d3")); }))
        << "the row must fail to decode for the walk to fall back";
  }
  faulty = std::make_unique<FailingDisk>(NewDisk(kRoot, nullptr));
  faulty->badList = "Закрытая";
  placement = PlacementOf(m.get());
  auto log = [this](std::string_view l) {
    std::lock_guard lk(logMu);
    lines.emplace_back(l);
  };
  Config cfg{idx.get(), faulty.get(), placement.get(), nullptr, log, &clock};
  cfg.scanKeptRows = c.kept;
  d->Close();
  d = Detect::Start(cfg);
  detach = d->Attach(watcher);
  std::this_thread::sleep_for(20ms);  // the loop asleep with nothing due
  auto err = d->Scan(base::Context::Background());
  ASSERT_FALSE(err) << err;
  auto got = [&] {
    auto all = ops();
    return std::multiset<std::string>(all.begin(), all.end());
  };
  const std::multiset<std::string> want{
      "CreateFile новый.txt", "CreateFolder Новая",   "CreateFile Новая\\x.txt", "Rename F2.txt f1",
      "Move Вторая\\g.txt g1", "Move Папка\\c.txt c5", "Trash h.txt h1",          "Trash Вторая\\d.txt d5",
      "Edit e.txt e1",        "Edit Папка\\b.txt b1", "Rename Вторая\\Новое имя.txt n5"};
  EXPECT_TRUE(until([&] { return got() == want; })) << ::testing::PrintToString(got());
  // Nothing changed since: a second scan queues nothing more.
  EXPECT_FALSE(d->Scan(base::Context::Background()));
  advance(3s);
  EXPECT_EQ(got(), want);
}

INSTANTIATE_TEST_SUITE_P(Scan, ScanWalkTest,
                         ::testing::Values(IndexWalk{"AllRowsWhole", Config{}.scanKeptRows, false},
                                           IndexWalk{"NamesOnly", 0, false},
                                           IndexWalk{"TopWholeRestByName", 3, false},
                                           IndexWalk{"RowThatFailsToDecode", Config{}.scanKeptRows, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The user renames a placeholder while the scan reads the folder: the listing
// shows the old name only, or neither name when it was taken in the middle of
// the rename; the new name reaches the detector through the watcher, perhaps
// only after the scan. The entry is renamed on the server, never trashed.
TEST_F(DetectTest, PlaceholderRenamedWhileTheScanReadsIsRenamedNotDeleted) {
  placeSample();
  auto& disk = [&]() -> FailingDisk& {
    restart(true);
    return *faulty;
  }();
  struct Case {
    std::string from, to;
    bool midListing;  // the listing misses both names, and the watcher tells at once
  };
  std::vector<std::string> want;
  for (const Case& c : {Case{"f.txt", "F2.txt", false}, Case{"g.txt", "G2.txt", true}}) {
    SCOPED_TRACE(c.from);
    auto tell = [&] {
      clock.Advance(1ms);
      watcher.send(watch::RenamedOld, c.from);
      watcher.send(watch::RenamedNew, c.to);
    };
    disk.afterList = [&](std::string_view rel, std::vector<Item>& found) {
      if (!rel.empty() || fs::exists(host(c.to))) return;
      fs::rename(host(c.from), host(c.to));
      if (!c.midListing) return;
      std::erase_if(found, [&](const Item& it) { return it.Rel == c.from; });
      tell();
    };
    size_t before = ops().size();
    EXPECT_FALSE(d->Scan(base::Context::Background()));
    disk.afterList = nullptr;
    EXPECT_EQ(ops().size(), before) << ::testing::PrintToString(ops());
    if (!c.midListing) tell();
    want.push_back("Rename " + c.to + " " + c.from.substr(0, 1) + "1");
    EXPECT_TRUE(until([&] { return ops() == want; })) << ::testing::PrintToString(ops());
  }
  advance(3s);
  EXPECT_EQ(ops(), want);
}

// What changes after the walk listed a folder and before its batch reads it is
// judged as it is then: the walk's reading of an item stands only where the
// folder's new listing stamps it as the walk's did.
TEST_F(DetectTest, ChangeAfterTheWalkIsJudgedAsItIsWhenTheBatchReads) {
  placeSample();
  auto& disk = [&]() -> FailingDisk& {
    restart(true);
    return *faulty;
  }();
  write("растёт.txt", "abc");
  write("уйдёт.txt", "abc");
  write("станет.txt", "abc");
  int changes = 0;
  disk.beforeStamps = [&](std::string_view rel) {
    if (!rel.empty() || changes++) return;
    write("растёт.txt", "abcdefghij");
    fs::remove(host("уйдёт.txt"));
    fs::rename(host("станет.txt"), host("стало.txt"));
    fs::remove(host("f.txt"));
  };
  disk.watched = "g.txt";
  EXPECT_FALSE(d->Scan(base::Context::Background()));
  disk.beforeStamps = nullptr;
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(disk.stats.load(), 0) << "an unchanged placeholder is not opened again";
  for (auto& l : Lines()) EXPECT_EQ(l.find("чтений заново"), std::string::npos) << "the disk alone changed: " << l;
  std::vector<std::string> got;
  int64_t size = -1;
  auto err = idx->Update([&](index::Tx& tx) -> base::Error {
    auto all = queue::Ops(tx);
    if (!all) return all.error();
    for (auto& op : *all) {
      got.push_back(op.Kind + " " + op.Rel);
      size = op.Size;
    }
    return {};
  });
  ASSERT_FALSE(err) << err;
  // What went or moved away after the walk is left to the passes, which the
  // watcher tells of it; the grown file is queued as it is now.
  EXPECT_EQ(got, std::vector<std::string>{"CreateFile растёт.txt"});
  EXPECT_EQ(size, 10);
}

// A batch asks the mirror of the ids its walk read in the index; an entry the
// index placed at one of its paths since the walk makes the batch read again,
// with the ids read afresh, and it is judged as one there from the start.
TEST_F(DetectTest, EntryPlacedAfterTheWalkIsAskedOfTheMirrorBeforeItsBatchIsJudged) {
  placeSample();
  auto& disk = [&]() -> FailingDisk& {
    restart(true);
    return *faulty;
  }();
  write("общий.txt", "сделан здесь");
  int reads = 0;
  disk.beforeStamps = [&](std::string_view rel) {
    if (!rel.empty() || reads++) return;
    E e("i5", "общий.txt");
    e.Size = 10;
    e.CreatedAt = "2024-05-01T10:00:00Z";
    std::vector<api::Entry> es{e};
    ASSERT_TRUE(idx->AcceptChanges(es));
  };
  EXPECT_FALSE(d->Scan(base::Context::Background()));
  disk.beforeStamps = nullptr;
  EXPECT_EQ(reads, 2) << "the batch read again once";
  EXPECT_EQ(count("Сверка: частей 1, чтений заново 1 — указатель или зеркало менялись во время чтения"), 1);
  // The server's entry holds the name: the file made here is sent under another.
  for (int i = 0; i < 16 && ops().empty(); i++) advance(2s);
  EXPECT_EQ(ops(), std::vector<std::string>{"CreateFile общий (2).txt"});
}

TEST_F(DetectTest, ScanEndsWhenCancelled) {
  write("a.txt", "1");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(base::Is(d->Scan(ctx), base::ErrCanceled));
  EXPECT_TRUE(ops().empty());
}

// The mirror as placed, except that its expectation of one path flips at every
// question: each reading of the disk races with it.
class RacingPlacement : public Placement {
 public:
  explicit RacingPlacement(std::unique_ptr<Placement> real) : real_(std::move(real)) {}
  bool Expecting(std::string_view rel) override {
    if (rel == "a.txt" && racing) return flips++ % 2 == 1;
    return real_->Expecting(rel);
  }
  std::pair<std::string, bool> PathOf(const std::string& id) override { return real_->PathOf(id); }
  std::pair<int64_t, bool> PlacedSize(const std::string& id) override { return real_->PlacedSize(id); }
  std::pair<std::string, bool> PlacedVersion(const std::string& id) override { return real_->PlacedVersion(id); }
  base::Error PutBack(const std::string& id, const std::string& rel) override { return real_->PutBack(id, rel); }
  std::atomic<bool> racing{true};
  std::atomic<int> flips{0};

 private:
  std::unique_ptr<Placement> real_;
};

TEST_F(DetectTest, BatchThatKeepsRacingWithTheMirrorIsLeftToThePasses) {
  write("a.txt", "1");
  d->Close();
  auto disk = NewDisk(kRoot, nullptr);
  RacingPlacement place(PlacementOf(m.get()));
  auto log = [this](std::string_view l) {
    std::lock_guard lk(logMu);
    lines.emplace_back(l);
  };
  auto racing = Detect::Start(Config{idx.get(), disk.get(), &place, nullptr, log, &clock});
  EXPECT_FALSE(racing->Scan(base::Context::Background()));
  EXPECT_EQ(place.flips.load(), 8) << "four attempts, two readings each";
  EXPECT_EQ(count("Сверка: часть папки не записана в очередь (detect: the index or the mirror changed while the "
                  "disk was read) — посмотрю её ещё раз"),
            1);
  EXPECT_EQ(count("Сверка: частей 1, чтений заново 3 — указатель или зеркало менялись во время чтения"), 1);
  EXPECT_TRUE(ops().empty());
  // The batch's paths went to the ordinary passes, which commit once the race ends.
  place.racing = false;
  EXPECT_TRUE(until([&] { return ops() == std::vector<std::string>{"CreateFile a.txt"}; }));
  racing->Close();
}

}  // namespace
}  // namespace velkor::detect
