#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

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
  ASSERT_EQ(passesBy(1), 1);
  for (int delay : {2, 4, 8, 16, 32, 60, 60}) {
    SCOPED_TRACE(delay);
    int before = d->Passes();
    advance(std::chrono::seconds(delay) - 100ms);
    EXPECT_EQ(d->Passes(), before) << "retried early";
    advance(200ms);
    EXPECT_EQ(passesBy(before + 1), before + 1) << "not retried";
  }
  int logged = 0;
  for (auto& l : Lines()) logged += l.starts_with("Изменения в папке не записаны в очередь: ") && l.ends_with(" — повторю");
  EXPECT_EQ(logged, 1);
  EXPECT_TRUE(ops().empty());
  ASSERT_FALSE(idx->Update([&](index::Tx& tx) { return base::ErrorOf(tx.Exec("DROP TRIGGER refuse")); }));
  advance(60s);
  EXPECT_TRUE(until([&] { return ops() == std::vector<std::string>{"CreateFile a.txt"}; }));
}

// The mirror as placed, except that it takes to expecting the paths of a set
// at its nth answer for them and stops again when told.
class TurningPlacement : public Placement {
 public:
  TurningPlacement(std::unique_ptr<Placement> real, std::set<std::string> paths, int at)
      : real_(std::move(real)), paths_(std::move(paths)), at_(at) {}
  bool Expecting(std::string_view rel) override {
    if (!paths_.count(std::string(rel))) return real_->Expecting(rel);
    std::lock_guard lk(mu_);
    int n = ++asked[std::string(rel)];
    return turning && n >= at_;
  }
  std::pair<std::string, bool> PathOf(const std::string& id) override { return real_->PathOf(id); }
  std::pair<int64_t, bool> PlacedSize(const std::string& id) override { return real_->PlacedSize(id); }
  std::pair<std::string, bool> PlacedVersion(const std::string& id) override { return real_->PlacedVersion(id); }
  base::Error PutBack(const std::string& id, const std::string& rel) override { return real_->PutBack(id, rel); }
  std::atomic<bool> turning{true};
  std::map<std::string, int> asked;

 private:
  std::unique_ptr<Placement> real_;
  std::set<std::string> paths_;
  int at_;
  std::mutex mu_;
};

TEST_F(DetectTest, APassWhoseMirrorTurnsBeforeItsTransactionWritesNothingAndLooksAgain) {
  // Asked before the disk, after it, by the doubt check and last just before
  // the transaction: a mirror that expects a path only at that last look has
  // moved since the pass read it, whichever of the pass's paths it is.
  for (std::string turned : {"b.txt", "a.txt", "c.txt"}) {
    SCOPED_TRACE(turned);
    d->Close();
    auto disk = NewDisk(kRoot, nullptr);
    TurningPlacement place(PlacementOf(m.get()), {turned}, 4);
    auto log = [this](std::string_view l) {
      std::lock_guard lk(logMu);
      lines.emplace_back(l);
    };
    d = Detect::Start(Config{idx.get(), disk.get(), &place, nullptr, log, &clock});
    detach = d->Attach(watcher);
    for (std::string n : {"a.txt", "b.txt", "c.txt"}) {
      write(n, n);
      watcher.send(watch::Added, n);
    }
    advance(2s);
    ASSERT_EQ(passesBy(1), 1);
    EXPECT_EQ(place.asked[turned], 4);
    EXPECT_TRUE(ops().empty());
    place.turning = false;
    advance(2s);
    EXPECT_TRUE(until([&] { return ops().size() == 3; })) << ::testing::PrintToString(ops());
    d->Close();
    ASSERT_FALSE(idx->Update([&](index::Tx& tx) -> base::Error {
      for (const char* sql : {"DELETE FROM windows_ops", "DELETE FROM items"}) {
        if (auto r = tx.Exec(sql); !r) return r.error();
      }
      return {};
    }));
    for (std::string n : {"a.txt", "b.txt", "c.txt"}) fs::remove(host(n));
    restart();
  }
}

// The sender hears of work as soon as a pass has written it, and of nothing
// once the hook is taken away.
TEST_F(DetectTest, ACommitThatWritesTellsTheHook) {
  std::atomic<int> told = 0;
  d->SetWrote([&] { ++told; });
  write("новый.txt", "данные");
  watcher.send(watch::Added, "новый.txt");
  EXPECT_TRUE(until([&] { return told > 0; }));
  EXPECT_EQ(ops(), std::vector<std::string>{"CreateFile новый.txt"});
  d->SetWrote(nullptr);
  const int before = told;
  write("второй.txt", "данные");
  watcher.send(watch::Added, "второй.txt");
  EXPECT_TRUE(until([&] { return ops().size() == 2; }));
  EXPECT_EQ(told, before);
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

// A file made here under the name of a server entry that the mirror does not
// show there (it puts no placeholder over a file made here): both are kept,
// the file under the next free numbered name.
class TakenNameTest : public DetectTest {
 protected:
  // The server's entry in the index at the file's name, with no placeholder and
  // no node, and the file made here.
  void SetUp() override {
    DetectTest::SetUp();
    accept(E("i5", "общий.txt"), 10);
    write("общий.txt", "сделан здесь");
  }
  std::optional<index::ChangesResult> accept(E e, int64_t size) {
    e.Size = size;
    e.CreatedAt = "2024-05-01T10:00:00Z";
    std::vector<api::Entry> es{e};
    auto r = idx->AcceptChanges(es);
    EXPECT_TRUE(r) << r.error();
    return r ? std::optional(*r) : std::nullopt;
  }
  std::string read(const std::string& rel) {
    std::ifstream f(host(rel));
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  bool logged(const std::string& part) {
    for (auto& l : Lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  queue::Op firstOp() {
    queue::Op o;
    EXPECT_FALSE(idx->Update([&](index::Tx& tx) -> base::Error {
      auto all = queue::Ops(tx);
      if (!all) return all.error();
      if (!all->empty()) o = all->front();
      return {};
    }));
    return o;
  }
};

// Where the mirror shows the server's entry: nowhere, or (moved on the server to
// the file's name) still at its old place, where the mirror leaves it.
enum class Shown { Nowhere, Elsewhere };

class TakenNames : public TakenNameTest, public ::testing::WithParamInterface<Shown> {};

TEST_P(TakenNames, FileMadeHereTakesANumberedNameAndTheEntryIsShown) {
  std::string id = "i5";
  if (GetParam() == Shown::Elsewhere) {
    id = "i6";
    ASSERT_FALSE(idx->Update([](index::Tx& tx) -> base::Error {
      auto gone = tx.Forget("i5");
      return gone ? base::Error{} : gone.error();
    }));
    place("", "прежний.txt", "i6", 5);
    auto r = accept(E("i6", "общий.txt"), 5);
    ASSERT_TRUE(r);
    EXPECT_FALSE(m->Apply(*r));
    ASSERT_TRUE(fs::exists(host("прежний.txt")));
  }
  write("общий (2).txt", "другой, о котором ещё не сказано");  // on disk, not in the index: passed over
  watcher.send(watch::Added, "общий.txt");
  // Queued, then the entry shown once the commit stands (an entry shown
  // elsewhere after the mirror's usual time).
  for (int i = 0; i < 16 && ops().empty(); i++) advance(2s);
  ASSERT_TRUE(until([&] { return !ops().empty() && m->PathOf(id).first == "общий.txt"; }))
      << ::testing::PrintToString(Lines());
  EXPECT_EQ(ops(), std::vector<std::string>{"CreateFile общий (3).txt"});
  EXPECT_EQ(read("общий (3).txt"), "сделан здесь");
  auto op = firstOp();
  auto now = stat("общий (3).txt");
  EXPECT_EQ(op.Name, "общий (3).txt");
  EXPECT_EQ(std::tie(op.Size, op.WriteTime, op.USN), std::tie(now.Size, now.WriteTime, now.USN))
      << "the file as renamed";
  // The entry's placeholder at its own name.
  auto shown = stat("общий.txt");
  EXPECT_TRUE(shown.Placeholder && shown.ID == id);
  EXPECT_FALSE(fs::exists(host("прежний.txt")));
  {
    std::lock_guard lk(logMu);
    EXPECT_EQ(told, std::vector<std::string>{"Имя уже занято: На сервере в этой папке уже есть «общий.txt» — "
                                             "отправлено как «общий (3).txt»"});
  }
  EXPECT_TRUE(logged("«общий.txt»: это имя у записи " + id +
                     " с сервера — файл, созданный здесь, отправляется как «общий (3).txt»"));
  // The next looks at both names find nothing more to do.
  watcher.send(watch::Added, "общий.txt");
  watcher.send(watch::Added, "общий (3).txt");
  advance(3s);
  advance(3s);
  EXPECT_EQ(ops(), std::vector<std::string>{"CreateFile общий (3).txt"});
}

INSTANTIATE_TEST_SUITE_P(Where, TakenNames, ::testing::Values(Shown::Nowhere, Shown::Elsewhere),
                         [](const auto& info) { return info.param == Shown::Nowhere ? "Nowhere" : "Elsewhere"; });

// A burst of new files goes to the queue in runs; a taken name in the middle
// of one, and a new folder with files of its own, are dealt with where they
// stand: the queue holds the creations in the rule book's order (folders
// first, then by depth and path), the numbered one in its place.
TEST_F(TakenNameTest, TakenNameAndANewFolderInTheMiddleOfABurstKeepTheirOrder) {
  std::vector<std::string> want{"CreateFolder о папка"}, inside;
  auto add = [&](const std::string& n, std::vector<std::string>& to) {
    write(n, n);
    watcher.send(watch::Added, n);
    to.push_back("CreateFile " + n);
  };
  fs::create_directory(host("о папка"));
  watcher.send(watch::Added, "о папка");
  for (int i = 0; i < 70; i++) add(fmt::format("а {:02}.txt", i), want);
  for (int i = 0; i < 20; i++) add(fmt::format("о папка\\ф {:02}.txt", i), inside);
  watcher.send(watch::Added, "общий.txt");
  want.push_back("CreateFile общий (2).txt");
  for (int i = 0; i < 70; i++) add(fmt::format("пусто {:02}.txt", i), want);
  for (int i = 0; i < 5; i++) add(fmt::format("я {:02}.txt", i), want);
  want.insert(want.end(), inside.begin(), inside.end());
  ASSERT_TRUE(until([&] { return ops().size() >= want.size(); })) << ::testing::PrintToString(ops());
  EXPECT_EQ(ops(), want);
  EXPECT_EQ(read("общий (2).txt"), "сделан здесь");
}

TEST_F(TakenNameTest, FailedCommitOrRenameLeavesTheFileWhereItWasAndIsTriedAgain) {
  restart(true);
  // The rename fails: the name is looked at again later.
  faulty->failRename = true;
  watcher.send(watch::Added, "общий.txt");
  ASSERT_TRUE(until([&] { return logged("файл открыт другой программой — посмотрю ещё раз"); }));
  EXPECT_TRUE(ops().empty());
  EXPECT_EQ(read("общий.txt"), "сделан здесь");
  // The rename works (a detector started again), but the queue refuses another
  // file of the same commit, after this one: the commit does not stand and the
  // file takes its name back.
  restart(true);
  ASSERT_FALSE(idx->Update([&](index::Tx& tx) {
    return base::ErrorOf(tx.Exec("CREATE TRIGGER refuse BEFORE INSERT ON windows_ops WHEN NEW.rel = 'яблоко.txt' "
                                 "BEGIN SELECT RAISE(ABORT, 'очередь недоступна'); END"));
  }));
  write("яблоко.txt", "другой");
  watcher.send(watch::Added, "яблоко.txt");
  watcher.send(watch::Added, "общий.txt");
  ASSERT_TRUE(until([&] { return logged("очередь недоступна"); }));
  EXPECT_TRUE(ops().empty());
  EXPECT_EQ(read("общий.txt"), "сделан здесь");
  EXPECT_FALSE(fs::exists(host("общий (2).txt")));
  {
    std::lock_guard lk(logMu);
    EXPECT_TRUE(told.empty());
  }
  ASSERT_FALSE(idx->Update([&](index::Tx& tx) { return base::ErrorOf(tx.Exec("DROP TRIGGER refuse")); }));
  EXPECT_TRUE(until([&] {
    clock.Advance(1s);
    return ops().size() == 2;
  })) << ::testing::PrintToString(Lines());
  auto all = ops();
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"CreateFile общий (2).txt", "CreateFile яблоко.txt"}));
  EXPECT_EQ(read("общий (2).txt"), "сделан здесь");
}

// The content of an entry with no placeholder is here, as for a file the sender
// has just uploaded and the mirror not yet adopted: the file is the entry's, so
// it keeps its name and is looked at again.
TEST_F(TakenNameTest, FileThatMayBeTheEntrysOwnKeepsItsName) {
  ASSERT_FALSE(idx->SetContent("i5", index::kContentLocal, sha("сделан здесь")));
  watcher.send(watch::Added, "общий.txt");
  for (int i = 0; i < 20; i++) advance(2s);
  EXPECT_TRUE(logged("«общий.txt»: Имя в этой папке уже занято — посмотрю ещё раз")) << ::testing::PrintToString(Lines());
  EXPECT_EQ(read("общий.txt"), "сделан здесь");
  EXPECT_TRUE(ops().empty());
  std::lock_guard lk(logMu);
  EXPECT_TRUE(told.empty());
}

}  // namespace
}  // namespace velkor::detect
