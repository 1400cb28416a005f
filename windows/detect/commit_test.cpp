#include <gtest/gtest.h>

#include "windows/detect/fixture_test.h"
#include "windows/queue/side.h"

namespace velkor::detect {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST_F(DetectTest, CommitThatKeepsFailingIsRetriedWithDoublingDelayAndLoggedOnce) {
  ASSERT_FALSE(idx->Update([&](index::Tx& tx) {
    return base::ErrorOf(tx.Exec("CREATE TRIGGER refuse BEFORE INSERT ON windows_ops "
                                 "BEGIN SELECT RAISE(ABORT, 'очередь недоступна'); END"));
  }));
  write("a.txt", "1");
  watcher.send(watch::Added, "a.txt");
  advance(2s);
  ASSERT_EQ(d->Passes(), 1);
  for (int delay : {2, 4, 8, 16, 32, 60, 60}) {
    SCOPED_TRACE(delay);
    int before = d->Passes();
    advance(std::chrono::seconds(delay) - 100ms);
    EXPECT_EQ(d->Passes(), before) << "retried early";
    advance(200ms);
    EXPECT_EQ(d->Passes(), before + 1) << "not retried";
  }
  int logged = 0;
  for (auto& l : Lines()) logged += l.starts_with("Изменения в папке не записаны в очередь: ") && l.ends_with(" — повторю");
  EXPECT_EQ(logged, 1);
  EXPECT_TRUE(ops().empty());
  ASSERT_FALSE(idx->Update([&](index::Tx& tx) { return base::ErrorOf(tx.Exec("DROP TRIGGER refuse")); }));
  advance(60s);
  EXPECT_TRUE(until([&] { return ops() == std::vector<std::string>{"CreateFile a.txt"}; }));
}

TEST_F(DetectTest, RestoredFileFindsItsTrashedEntryByContent) {
  ASSERT_FALSE(idx->Update([&](index::Tx& tx) -> base::Error {
    if (auto err = queue::RememberTrashed(tx, "t1", "вернул.txt", sha("то самое"), clock.Now() - 24h)) return err;
    return queue::RememberTrashed(tx, "t2", "другое.txt", sha("прежнее"), clock.Now() - 24h);
  }));
  write("вернул.txt", "то самое");
  write("другое.txt", "новое");
  watcher.send(watch::Added, "вернул.txt");
  watcher.send(watch::Added, "другое.txt");
  EXPECT_TRUE(until([&] { return ops().size() == 2; })) << ::testing::PrintToString(ops());
  std::vector<std::string> want{"CreateFile другое.txt", "Restore вернул.txt t1"};
  auto all = ops();
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, want);
  std::string base;
  (void)idx->Update([&](index::Tx& tx) -> base::Error {
    auto all = queue::Ops(tx);
    if (!all) return all.error();
    for (auto& op : *all) {
      if (op.Kind == queue::KindRestore) base = op.BaseSHA;
    }
    return {};
  });
  EXPECT_EQ(base, sha("то самое"));
}

TEST_F(DetectTest, TimeOnlyChangeOfAPlaceholderWithoutContentOnlyMovesItsStamp) {
  place("", "облако.txt", "c1", 5);
  auto it = stat("облако.txt");
  ASSERT_TRUE(it.Placeholder && it.InSync && it.OnDisk == 0);
  // The stamp recorded an older write time, as after the server's time changed.
  ASSERT_FALSE(idx->Update([&](index::Tx& tx) {
    return queue::SetStamp(tx, "c1", queue::Stamp{5, it.WriteTime - 10'000'000, it.USN, std::string(64, 'a')});
  }));
  auto& disk = [&]() -> FailingDisk& {
    restart(true);
    return *faulty;
  }();
  watcher.send(watch::Modified, "облако.txt");
  EXPECT_TRUE(until([&] {
    auto st = stampOf("c1");
    return st && st->WriteTime == it.WriteTime;
  }));
  EXPECT_EQ(stampOf("c1")->SHA, std::string(64, 'a')) << "the version stays";
  advance(3s);
  EXPECT_TRUE(ops().empty()) << ::testing::PrintToString(ops());
  EXPECT_EQ(disk.hashes.load(), 0) << "hashed content that is not on disk";
}

TEST_F(DetectTest, FileThatCannotBeHashedIsRetriedWithDoublingDelayAndLoggedOnce) {
  placeWhole("отчёт.txt", "f1", "содержимое отчёта");
  auto& disk = [&]() -> FailingDisk& {
    restart(true);
    return *faulty;
  }();
  disk.failHash = true;
  fs::last_write_time(host("отчёт.txt"), fs::last_write_time(host("отчёт.txt")) + 1h);
  watcher.send(watch::Modified, "отчёт.txt");
  EXPECT_TRUE(until([&] { return disk.hashes.load() >= 1; }));
  // 2, 4, 8, 16, 32, then 60 s: a handful of tries in two minutes, not sixty.
  for (int i = 0; i < 24; i++) advance(5s);
  EXPECT_GE(disk.hashes.load(), 4);
  EXPECT_LE(disk.hashes.load(), 9);
  EXPECT_EQ(count("SHA-256 «отчёт.txt» не посчитан: ошибка чтения — посмотрю позже"), 1);
  EXPECT_TRUE(ops().empty());
  // Readable again: the time-only edit is confirmed.
  disk.failHash = false;
  auto now = stat("отчёт.txt");
  EXPECT_TRUE(until([&] {
    clock.Advance(1s);
    auto st = stampOf("f1");
    return st && st->WriteTime == now.WriteTime;
  }));
  EXPECT_TRUE(ops().empty());
}

}  // namespace
}  // namespace velkor::detect
