#include "windows/detect/fixture_test.h"

#include <gtest/gtest.h>

#include "base/latch.h"

namespace velkor::detect {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST_F(DetectTest, PersonsChangesBecomeOperationsAfterTwoSecondsOfQuiet) {
  placeSample();
  struct Case {
    std::string name;
    std::function<void()> act;
    std::vector<std::pair<watch::Action, std::string>> events;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"new file", [&] { write("новый.txt", "abc"); }, {{watch::Added, "новый.txt"}}, {"CreateFile новый.txt"}},
      {"new folder with a file",
       [&] {
         fs::create_directory(host("Новая"));
         write("Новая\\x.txt", "x");
       },
       {{watch::Added, "Новая"}},
       {"CreateFolder Новая", "CreateFile Новая\\x.txt"}},
      {"rename",
       [&] { fs::rename(host("f.txt"), host("F2.txt")); },
       {{watch::RenamedOld, "f.txt"}, {watch::RenamedNew, "F2.txt"}},
       {"Rename F2.txt f1"}},
      {"move",
       [&] { fs::rename(host("g.txt"), host("Папка\\g.txt")); },
       {{watch::RenamedOld, "g.txt"}, {watch::RenamedNew, "Папка/g.txt"}},
       {"Move Папка\\g.txt g1"}},
      {"delete", [&] { fs::remove(host("h.txt")); }, {{watch::Removed, "h.txt"}}, {"Trash h.txt h1"}},
      // One path told as the disk does not spell it, one as it does, in one
      // pass: each is queued once, as the disk spells it.
      {"new files, one told in another case",
       [&] {
         write("Иной.txt", "и");
         write("другой.txt", "д");
       },
       {{watch::Added, "иной.TXT"}, {watch::Added, "другой.txt"}},
       {"CreateFile другой.txt", "CreateFile Иной.txt"}},
      {"edit", [&] { write("e.txt", "новое содержимое"); }, {{watch::Modified, "e.txt"}}, {"Edit e.txt e1"}},
  };
  std::vector<std::string> want;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.act();
    for (auto& [a, rel] : c.events) watcher.send(a, rel);
    want.insert(want.end(), c.want.begin(), c.want.end());
    advance(1900ms);
    EXPECT_EQ(ops().size(), want.size() - c.want.size()) << "queued before the quiet time ended";
    EXPECT_TRUE(until([&] { return ops() == want; })) << ::testing::PrintToString(ops());
  }
}

TEST_F(DetectTest, ClientsOwnPlacementQueuesNothing) {
  place("", "f.txt", "f1", 5);
  place("", "Папка", "d1", 0, true);
  watcher.send(watch::Added, "f.txt");
  watcher.send(watch::Added, "Папка");
  int before = d->Passes();
  EXPECT_TRUE(until([&] { return d->Passes() > before; }));
  advance(3s);
  EXPECT_TRUE(ops().empty()) << ::testing::PrintToString(ops());
}

// A pass reads the index beside the writers: one that queues nothing ends
// while a write transaction stays open, and the writer's commit is seen by the
// next.
TEST_F(DetectTest, APassThatQueuesNothingEndsBesideAnOpenWriteTransaction) {
  place("", "f.txt", "f1", 5);
  base::Latch inTx(1), release(1);
  std::jthread writer([&] {
    EXPECT_FALSE(idx->Update([&](index::Tx&) {
      inTx.count_down();
      release.wait();
      return base::Error();
    }));
  });
  inTx.wait();
  int before = d->Passes();
  watcher.send(watch::Added, "f.txt");
  advance(2s);
  EXPECT_GT(passesBy(before + 1), before);
  release.count_down();
  writer.join();
  write("новый.txt", "1");
  watcher.send(watch::Added, "новый.txt");
  EXPECT_TRUE(until([&] { return ops() == std::vector<std::string>{"CreateFile новый.txt"}; }))
      << ::testing::PrintToString(ops());
}

TEST_F(DetectTest, TenEventsOnOnePathGiveOnePass) {
  write("a.txt", "1");
  for (int i = 0; i < 10; i++) {
    watcher.send(watch::Modified, "a.txt");
    clock.Advance(190ms);
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(d->Passes(), 0);
  EXPECT_TRUE(until([&] { return ops().size() == 1 && d->Passes() >= 1; }));
  advance(3s);
  EXPECT_EQ(d->Passes(), 1);
}

// Events that come while the loop already waits for an earlier path do not
// wake it; each path is still looked at once its own quiet time has passed,
// and not before.
TEST_F(DetectTest, EventsWhileTheLoopWaitsAreQueuedAfterTheirOwnQuiet) {
  struct Step {
    std::string file;
    std::chrono::milliseconds then;  // the clock moved on after its event
  };
  std::vector<Step> steps = {{"a.txt", 1000ms}, {"b.txt", 500ms}, {"c.txt", 500ms}};
  for (auto& s : steps) {
    write(s.file, s.file);
    watcher.send(watch::Added, s.file);
    clock.Advance(s.then);
  }
  // Now 2 s after a.txt, 1 s after b.txt, 0.5 s after c.txt.
  std::vector<std::pair<std::chrono::milliseconds, std::vector<std::string>>> want = {
      {0ms, {"CreateFile a.txt"}},
      {1000ms, {"CreateFile a.txt", "CreateFile b.txt"}},
      {500ms, {"CreateFile a.txt", "CreateFile b.txt", "CreateFile c.txt"}},
  };
  int passes = 0;
  for (auto& [after, ops_] : want) {
    SCOPED_TRACE(ops_.back());
    clock.Advance(after);
    EXPECT_EQ(passesBy(++passes), passes);
    EXPECT_EQ(ops(), ops_);
  }
}

// While many paths are pending, a pass waits until an eighth of them are ready
// or the first has waited a second: a stream of changes does not have every
// pending path read again for each one that turns ready.
TEST_F(DetectTest, ManyPendingPathsGatherBeforeAPass) {
  write("первый.txt", "1");
  watcher.send(watch::Added, "первый.txt");
  clock.Advance(1900ms);
  for (int i = 0; i < 70; i++) {
    std::string name = "n" + std::to_string(i) + ".txt";
    write(name, "x");
    watcher.send(watch::Added, name);
  }
  clock.Advance(200ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(d->Passes(), 0) << "one path of 71 ready";
  advance(1s);
  EXPECT_EQ(passesBy(1), 1) << "the first path waited a second";
  EXPECT_EQ(ops().size(), 1u);
  advance(1s);
  EXPECT_EQ(passesBy(2), 2);
  EXPECT_EQ(ops().size(), 71u);
}

TEST_F(DetectTest, KickLooksAgainAtQueuedNewFilesAndQueuesNothingTwice) {
  write("a.txt", "1");
  watcher.send(watch::Added, "a.txt");
  ASSERT_TRUE(until([&] { return ops().size() == 1; }));
  int before = d->Passes();
  d->Kick();
  EXPECT_TRUE(until([&] { return d->Passes() > before; }));
  EXPECT_EQ(ops(), std::vector<std::string>{"CreateFile a.txt"});
  write("a.txt", "longer content");
  d->Kick();
  EXPECT_TRUE(until([&] { return d->Passes() > before + 1; }));
  EXPECT_EQ(ops(), std::vector<std::string>{"CreateFile a.txt"});
  int64_t size = 0;
  EXPECT_FALSE(idx->Update([&](index::Tx& tx) -> base::Error {
    auto all = queue::Ops(tx);
    if (all && !all->empty()) size = all->front().Size;
    return {};
  }));
  EXPECT_EQ(size, 14) << "the create carries the new content";
}

TEST_F(DetectTest, BurstOfNewFilesInNestedFoldersQueuedOnceEach) {
  int folders = 0, files = 0;
  for (int t = 0; t < 10; t++) {
    std::string top = "Верх " + std::to_string(t);
    std::vector<std::string> dirs{top};
    for (int s = 0; s < 4; s++) dirs.push_back(dirs.back() + "\\под " + std::to_string(s));
    for (auto& dd : dirs) {
      fs::create_directory(host(dd));
      watcher.send(watch::Added, dd);
      folders++;
      for (int f = 0; f < 20; f++) {
        std::string rel = dd + "\\файл " + std::to_string(f) + ".txt";
        write(rel, "содержимое " + rel);
        watcher.send(watch::Added, rel);
        watcher.send(watch::Modified, rel);
        files++;
      }
    }
  }
  ASSERT_EQ(folders, 50);
  ASSERT_EQ(files, 1000);
  EXPECT_TRUE(until([&] { return ops().size() >= 1050; }));
  advance(3s);
  auto all = ops();
  std::set<std::string> unique(all.begin(), all.end());
  EXPECT_EQ(unique.size(), all.size());
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](auto& s) { return s.starts_with("CreateFile "); }), 1000);
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](auto& s) { return s.starts_with("CreateFolder "); }), 50);
}

// New files in one pass into places that hold rows and places that hold none:
// each new file is queued once, and no placed file is taken for a new one.
TEST_F(DetectTest, BurstIntoPlacesWithAndWithoutRowsQueuesOnlyTheNewFiles) {
  placeSample();
  place("", "Пустая", "d2", 0, true);
  place("d1", "Папка\\есть.txt", "p1", 5);
  // A placed file replaced by a plain one of its name, its key after the new
  // names of its place: an edit of its entry.
  place("", "я.txt", "y1", 5);
  fs::remove(host("я.txt"));
  write("я.txt", "заменён");
  watcher.send(watch::Removed, "я.txt");
  watcher.send(watch::Added, "я.txt");
  std::set<std::string> want{"Edit я.txt y1"};
  for (std::string dir : {"", "Папка\\", "Пустая\\"}) {
    for (int i = 0; i < 5; i++) {
      std::string rel = dir + "новый " + std::to_string(i) + ".txt";
      write(rel, "н");
      watcher.send(watch::Added, rel);
      want.insert("CreateFile " + rel);
    }
  }
  for (std::string rel : {"f.txt", "Папка\\есть.txt", "Папка"}) watcher.send(watch::Modified, rel);
  EXPECT_TRUE(until([&] { return ops().size() >= want.size(); }));
  advance(3s);
  auto all = ops();
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), want);
  EXPECT_EQ(all.size(), want.size());
}

TEST_F(DetectTest, FileOpenForWritingWaitsUntilUnchangedForTwoMinutes) {
  write("open.txt", "data");
  auto w = base::ToUTF16Path(std::string(kRoot) + "\\open.txt");
  ASSERT_TRUE(w);
  auto h = winapi::CreateFileW(w->c_str(), winapi::GENERIC_WRITE, winapi::FILE_SHARE_READ, nullptr,
                               winapi::OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, winapi::INVALID_HANDLE_VALUE);
  watcher.send(watch::Modified, "open.txt");
  advance(2s);
  for (int i = 0; i < 58; i++) {
    advance(2s);
    ASSERT_TRUE(ops().empty()) << "committed after " << (i + 2) * 2 << " s";
  }
  EXPECT_TRUE(until([&] { return ops().size() == 1; })) << "not committed after 2 minutes unchanged";
  EXPECT_EQ(count("«open.txt» открыт на запись, но не меняется 2m0s — отправляю"), 1);
  winapi::CloseHandle(h);
}

TEST_F(DetectTest, PathTheMirrorExpectsIsHeldThirtySeconds) {
  write("ждёт.txt", "x");
  m->Expectations().Expect("ждёт.txt", {watch::Added});
  watcher.send(watch::Modified, "ждёт.txt");
  for (int i = 0; i < 13; i++) advance(2s);
  EXPECT_TRUE(ops().empty()) << "committed within 30 s of doubt";
  EXPECT_TRUE(until([&] { return ops().size() == 1; }));
}

TEST_F(DetectTest, LinkIsToldOnceAndNeverQueued) {
  fs::create_directory(host("цель"));
  fs::create_directory_symlink(host("цель"), host("ссылка"));
  for (int i = 0; i < 2; i++) {
    watcher.send(watch::Added, "ссылка");
    advance(3s);
    until([&] { return count("«ссылка» — ссылка или точка соединения: не синхронизируется") > 0; });
  }
  EXPECT_EQ(count("«ссылка» — ссылка или точка соединения: не синхронизируется"), 1);
  std::lock_guard lk(logMu);
  EXPECT_EQ(told, std::vector<std::string>{"Не синхронизируется: «ссылка» — ссылка или точка соединения: не синхронизируется"});
}



TEST_F(DetectTest, UnreadablePathIsRetriedWithDoublingDelayAndLoggedOnce) {
  FailingDisk disk(NewDisk(kRoot, nullptr));
  disk.badStat = "плохой.txt";
  auto place = PlacementOf(m.get());
  auto log = [this](std::string_view l) {
    std::lock_guard lk(logMu);
    lines.emplace_back(l);
  };
  auto second = Detect::Start(Config{idx.get(), &disk, place.get(), nullptr, log, &clock});
  second->Attach(watcher);
  write("хороший.txt", "x");
  watcher.send(watch::Added, "плохой.txt");
  watcher.send(watch::Added, "хороший.txt");
  EXPECT_TRUE(until([&] { return ops().size() == 1; }));
  // 2 + 4 + 8 + 16 s of retries in 40 s of 10-ms steps: a handful of reads, not thousands.
  for (int i = 0; i < 4000; i++) {
    clock.Advance(10ms);
    if (i % 50 == 0) std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_GE(disk.fails.load(), 2);
  EXPECT_LE(disk.fails.load(), 6);
  EXPECT_EQ(count("«плохой.txt» не прочитан и пропущен: отказано в доступе"), 1);
  second->Close();
}

TEST_F(DetectTest, CloseTwiceAndDetachedWatcherSendsNothing) {
  detach();
  EXPECT_FALSE(watcher.handler);
  d->Close();
  d->Close();
}

}  // namespace
}  // namespace velkor::detect
