// Content the server refuses for good, or whose record is gone, ends in the
// unsent folder with its bytes intact; uploads refused for quota wait until
// the node reports enough space.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/slack.h"
#include "windows/send/fixture_test.h"

namespace velkor::send {
namespace {

// Fixture for driving the sender against a fake node and a temporary Windows tree, then checking
// what is left in four places: the disk, the operation queue, the unsent marks and the notices.
// Most tests queue an operation, make the node or the index refuse it, run the sender by a step, a
// drain or a direct call, and then expect both queue and marks to be settled, so that a restart
// finds nothing half done.
class UnsentTest : public SendTest {
 protected:
  // A missing file reads as an empty string, so comparing with non-empty bytes also proves that
  // the file exists.
  std::string hostRead(const std::string& winPath) {
    std::ifstream in(world_.Host(winPath), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool onDisk(const std::string& winPath) { return std::filesystem::exists(world_.Host(winPath)); }
  // Reads the marks inside an index transaction. A failed transaction yields an empty list, but
  // the EXPECT_FALSE records it, so a later check for no marks cannot hide the failure.
  std::vector<queue::Unsent> marks() {
    std::vector<queue::Unsent> out;
    EXPECT_FALSE(x_->Update([&](index::Tx& tx) -> base::Error {
      auto r = queue::Unsents(tx);
      if (!r) return r.error();
      out = *r;
      return {};
    }));
    return out;
  }
  // Polls every 5 ms until the deadline. The last call to f after the loop counts a condition that
  // came true during the final sleep. It runs f on the test's thread while a sender loop may run
  // on another, so whatever f reads must allow that.
  template <typename F>
  bool eventually(F f) {
    for (auto until = std::chrono::steady_clock::now() + base::Roomy(10s); std::chrono::steady_clock::now() < until;) {
      if (f()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return f();
  }
};

TEST_F(UnsentTest, RefusedFileEndsInTheUnsentFolder) {
  struct Case {
    std::string what, name;
    testnode::Answer answer;
    std::string why;
  };
  // The 413 here carries only a message. The quota test sends the same status with the code
  // quota_exceeded and expects a wait instead, so the status alone does not decide between moving
  // and waiting.
  const std::vector<Case> cases = {
      {"too large", "большой.bin", testnode::ErrorAnswer(413, "Файл слишком велик"), "Файл слишком велик"},
      {"forbidden name", "запрещено.exe", testnode::ErrorAnswer(400, "Недопустимое имя"), "Недопустимое имя"},
  };
  auto& s = AddServed();
  auto& c = MakeClient();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    notices_.clear();
    const std::string bytes = api::Pattern(3000, 5);
    create(k.name, bytes);
    // The handler refers to the current case, so it is cleared again right after the step, before
    // the next case installs its own. Other requests fall through to the node's normal answers.
    s.node->Intercept([&](const testnode::Request& r) -> std::optional<testnode::Answer> {
      if (r.path == "/api/files/upload-chunk") return k.answer;
      return std::nullopt;
    });
    TestMirror mirror(x_.get(), [this](std::string_view l) { logs_.emplace_back(l); });
    std::vector<std::string> moved;
    Config cfg = config(c);
    cfg.Mirror = &mirror;
    cfg.UnsentMoved = [&](const std::string& dst, const std::string& why) { moved.push_back(dst + " | " + why); };
    Sender sender(std::move(cfg));
    auto [done, pause] = sender.step(ctx_);
    s.node->Intercept(nullptr);
    // A refusal counts as work done with no pause: the operation is settled and the next one may
    // be taken at once.
    EXPECT_TRUE(done);
    EXPECT_EQ(pause, 0s);

    const std::string dst = std::string(kUnsentDir) + "\\" + k.name;
    EXPECT_FALSE(onDisk(std::string(kRoot) + "\\" + k.name));
    EXPECT_TRUE(hostRead(dst) == bytes);
    EXPECT_TRUE(ops().empty());
    EXPECT_TRUE(marks().empty());
    // The file was never accepted by the server, so no index row may remain for a name that is no
    // longer in the root.
    EXPECT_FALSE(rowAt(k.name));
    EXPECT_EQ(notices_, std::vector<std::string>{"Не отправлено: «" + k.name + "» не отправлен: " + k.why +
                                                 " — файл перенесён в " + dst});
    EXPECT_EQ(moved, std::vector<std::string>{dst + " | " + k.why});
  }
}

// The file went (the mirror moved it into the unsent folder itself, its folder
// with it) between the sender's look and its move: nothing is left to move and
// the operation is done, not retried for ever.
TEST_F(UnsentTest, AFileGoneBeforeItsMoveLeavesNothingQueued) {
  auto& s = AddServed();
  auto& c = MakeClient();
  std::filesystem::create_directories(world_.Host(std::string(kRoot) + "\\Папка"));
  create("Папка\\правка.txt", "не примут");
  s.node->Intercept([](const testnode::Request& r) -> std::optional<testnode::Answer> {
    if (r.path == "/api/files/upload-chunk") return testnode::ErrorAnswer(400, "Недопустимое имя");
    return std::nullopt;
  });
  TestMirror mirror(x_.get(), [this](std::string_view l) { logs_.emplace_back(l); });
  // The hook removes the whole folder, so the move finds neither the file nor its parent
  // directory.
  mirror.beforeUnsent = [&](const std::string&) {
    std::filesystem::remove_all(world_.Host(std::string(kRoot) + "\\Папка"));
  };
  Config cfg = config(c);
  cfg.Mirror = &mirror;
  Sender sender(std::move(cfg));
  auto [done, pause] = sender.step(ctx_);
  s.node->Intercept(nullptr);
  EXPECT_TRUE(done);
  EXPECT_EQ(pause, 0s);
  EXPECT_TRUE(ops().empty());
  EXPECT_TRUE(marks().empty());
}

TEST_F(UnsentTest, FileWhoseFolderWentAwayWaitsAMinuteThenLeaves) {
  AddServed();
  auto& c = MakeClient();
  api::Entry folder{.ID = "f1", .Type = "folder", .Name = "Папка", .CreatedAt = "2026-12-01T10:00:00Z"};
  // The folder is first a known record, so the operation below is queued under a parent that
  // exists; forgetting it afterwards is what strands the file.
  ASSERT_FALSE(x_->Update([&](index::Tx& tx) { return base::ErrorOf(tx.Accept(std::vector{folder})); }));
  std::filesystem::create_directories(world_.Host(std::string(kRoot) + "\\Папка"));
  const std::string bytes = "новый файл в папке";
  write("Папка\\новый.txt", bytes);
  auto op = enqueue({.Kind = queue::KindCreateFile, .Parent = "f1", .Name = "новый.txt", .Rel = "Папка\\новый.txt"});
  // The folder was deleted on the server: its record leaves the index.
  ASSERT_FALSE(x_->Update([&](index::Tx& tx) { return base::ErrorOf(tx.Forget("f1")); }));

  TestMirror mirror(x_.get(), [this](std::string_view l) { logs_.emplace_back(l); });
  int kicks = 0;
  Config cfg = config(c);
  cfg.Mirror = &mirror;
  cfg.Kick = [&] { ++kicks; };
  Sender sender(std::move(cfg));
  // The drain handles one operation but only defers it: the record may be missing for a moment, so
  // the file stays put for 60 seconds and the user is not told yet.
  EXPECT_EQ(drain(sender), 1);
  auto left = ops();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Words, "записи нет в папке");
  EXPECT_EQ(left[0].NextAt, now_ + 60s);
  EXPECT_TRUE(logged("записи нет в папке — ждёт"));
  EXPECT_TRUE(notices_.empty());

  // One second past the 60-second deferral, so the operation is due again and the second look,
  // still without a record, moves the file out.
  now_ += 61s;
  EXPECT_EQ(drain(sender), 1);
  EXPECT_TRUE(ops().empty());
  // The path below the root is kept under the unsent folder, including the parent folder's name.
  const std::string dst = std::string(kUnsentDir) + "\\Папка\\новый.txt";
  EXPECT_TRUE(hostRead(dst) == bytes);
  EXPECT_FALSE(onDisk(std::string(kRoot) + "\\Папка\\новый.txt"));
  EXPECT_EQ(notices_, std::vector<std::string>{"Не отправлено: «Папка\\новый.txt» не отправлен: записи больше нет в "
                                               "папке Velkor — файл перенесён в " + dst});
  EXPECT_GE(kicks, 2);
}

TEST_F(UnsentTest, QuotaExceededWaitsUntilTheNodeHasSpace) {
  // The node stores uploads on its own; its usage answer is the tree's, with its quota.
  auto& s = AddServed();
  tree_->SetQuota(1000);
  auto& c = MakeSignedInClient();
  // Both values are atomic because requests are served while the sender loop runs on its own
  // thread and the test thread reads or changes them.
  std::atomic<bool> full = true;
  std::atomic<int> asked = 0;
  s.node->Intercept([&](const testnode::Request& r) -> std::optional<testnode::Answer> {
    if (r.path == "/api/files/usage") {
      ++asked;
      return tree_->Serve(r, "");
    }
    if (r.path == "/api/files/upload-chunk" && full) {
      return testnode::ErrorAnswer(413, "Превышена квота", "quota_exceeded");
    }
    return std::nullopt;
  });
  const std::string bytes = api::Pattern(5000, 8);
  auto op = create("квота.bin", bytes);
  {
    Probe first(config(c));
    auto [done, pause] = first.step(ctx_);
    EXPECT_TRUE(done);
    EXPECT_EQ(pause, 0s);  // the rest of the queue goes on
    // The row maps the operation's sequence number to the bytes it needs. A new file needs its
    // full size, 5000, which is more than the quota of 1000.
    EXPECT_EQ(first.space_.rows, (std::map<int64_t, int64_t>{{op.Seq, 5000}}));
    EXPECT_EQ(notices_, std::vector<std::string>{"Недостаточно места: «квота.bin» ждёт отправки: Превышена квота"});
    // Too little space: the operation keeps waiting.
    first.space_.wake();
    first.idle = 10ms;
    std::thread loop([&] { first.Run(ctx_); });
    // Waits only until the usage question has reached the node. The space_ fields are plain data
    // shared with the loop, so they are read after Close and join.
    bool checked = eventually([&] { return asked > 0; });
    first.Close();
    loop.join();
    // Asserted only after the join: a fatal assertion returns from the test, and destroying a
    // thread that is still joinable ends the process.
    ASSERT_TRUE(checked);
    // The check has used up the wake request, while the row stays because the space was still too
    // small. The next check then follows the normal interval.
    EXPECT_FALSE(first.space_.asap);
    EXPECT_EQ(first.space_.rows.size(), 1u);
    auto left = ops();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].State, queue::StateWaiting);
    // The prefix in the stored words is what tells a wait for space from other deferrals; the
    // second sender below has nothing else to rebuild its rows from.
    EXPECT_TRUE(left[0].Words.starts_with("space:"));
  }

  // A new process rebuilds the wait from the stored words and checks at once.
  tree_->SetQuota(1 << 20);
  // From here chunk uploads reach the node itself, and the quota of 1,048,576 bytes leaves room
  // for the 5000 that wait.
  full = false;
  Probe second(config(c));
  second.idle = 10ms;
  ASSERT_FALSE(second.HurryAtStart());
  EXPECT_EQ(second.space_.rows.size(), 1u);
  EXPECT_TRUE(second.space_.asap);
  std::thread loop([&] { second.Run(ctx_); });
  bool sent = eventually([&] { return ops().empty(); });
  second.Close();
  loop.join();
  s.node->Intercept(nullptr);
  // The lambda is called on the spot, and only when the assertion fails, to print the collected
  // log.
  ASSERT_TRUE(sent) << [&] {
    std::string all;
    for (const auto& l : logs_) all += l + "\n";
    return all;
  }();
  EXPECT_TRUE(logged("Место на сервере появилось — ждавшие файлы (1) отправляются"));
  auto r = rowAt("квота.bin");
  ASSERT_TRUE(r);
  EXPECT_EQ(*s.content->Get(r->Entry.ID)->bytes, bytes);
}

// Calls contentRefused directly with a hand-made Taken, so no request to the node is needed to get
// the refusal. The folder holds one file with its own queued operation and one nested file without
// any; both must be moved, and the child's operation must go along with the folder's.
TEST_F(UnsentTest, RefusedFolderIsEmptiedIntoTheUnsentFolder) {
  AddServed();
  auto& c = MakeClient();
  std::filesystem::create_directories(world_.Host(std::string(kRoot) + "\\Новая\\Вложенная"));
  auto folder = enqueue({.Kind = queue::KindCreateFolder, .Name = "Новая", .Rel = "Новая"});
  write("Новая\\a.txt", "первый");
  write("Новая\\Вложенная\\b.txt", "второй");
  enqueue({.Kind = queue::KindCreateFile, .Parent = folder.ID, .Name = "a.txt", .Rel = "Новая\\a.txt"});
  TestMirror mirror(x_.get(), [this](std::string_view l) { logs_.emplace_back(l); });
  Config cfg = config(c);
  cfg.Mirror = &mirror;
  Probe p(std::move(cfg));
  Sender::Taken t{.o = folder, .rel = "Новая", .live = true};
  EXPECT_EQ(p.contentRefused("Недопустимое имя", t), 0s);

  const std::string counterpart = std::string(kUnsentDir) + "\\Новая";
  EXPECT_FALSE(onDisk(std::string(kRoot) + "\\Новая"));
  EXPECT_EQ(hostRead(counterpart + "\\a.txt"), "первый");
  EXPECT_EQ(hostRead(counterpart + "\\Вложенная\\b.txt"), "второй");
  // A numbered sibling would mean that the contents were split between two targets instead of
  // gathered in one counterpart.
  EXPECT_FALSE(onDisk(std::string(kUnsentDir) + "\\Новая (2)"));
  EXPECT_TRUE(ops().empty());
  EXPECT_TRUE(marks().empty());
  EXPECT_EQ(notices_, std::vector<std::string>{"Не отправлено: Папка «Новая» не создана на сервере: Недопустимое имя — "
                                               "её содержимое перенесено в " + counterpart});
}

// A placeholder whose content is not fully on disk has no complete bytes to rescue, so the refusal
// drops the operation and leaves the file where it is.
TEST_F(UnsentTest, PartlyDownloadedEditStaysInPlace) {
  AddServed();
  auto& c = MakeClient();
  api::Entry e{.ID = "e1", .Type = "file", .Name = "часть.txt", .Size = 100, .SHA256 = std::string(64, 'a'),
               .CreatedAt = "2026-12-01T10:00:00Z"};
  index::Placed r;
  ASSERT_FALSE(x_->Update([&](index::Tx& tx) -> base::Error {
    auto got = tx.Accept(std::vector{e});
    if (!got) return got.error();
    r = got->at(0);
    return {};
  }));
  ASSERT_FALSE(TestMirror::place("часть.txt", r));
  {
    // Clearing the in-sync state makes the placeholder look locally changed, as an edit would. The
    // block limits the handle's life, so it is not held open while the sender works on the file.
    auto h = cf::OpenForMeta(cf::LongPath(std::string(kRoot) + "\\часть.txt"));
    ASSERT_TRUE(h);
    ASSERT_FALSE(cf::SetInSync(h->Get(), false));
  }
  auto op = enqueue({.Kind = queue::KindEdit, .ID = "e1", .Name = "часть.txt", .Rel = "часть.txt",
                     .BaseSHA = std::string(64, 'a')});
  TestMirror mirror(x_.get(), [this](std::string_view l) { logs_.emplace_back(l); });
  Config cfg = config(c);
  cfg.Mirror = &mirror;
  Probe p(std::move(cfg));
  Sender::Taken t{.o = op, .rel = "часть.txt", .live = true};
  EXPECT_EQ(p.contentRefused("Нет прав на запись", t), 0s);
  EXPECT_TRUE(ops().empty());
  EXPECT_TRUE(marks().empty());
  // Nothing was moved away, so the mirror must not be asked to restore a placeholder; the file
  // still carries the identity e1.
  EXPECT_TRUE(mirror.putBack.empty());
  EXPECT_EQ(stat("часть.txt").id, "e1");
  EXPECT_EQ(notices_, std::vector<std::string>{"Не отправлено: «часть.txt» не отправлен: Нет прав на запись — файл "
                                               "скачан не целиком и остался на месте"});
}

TEST_F(UnsentTest, MarksACrashLeftAreSettledAtStart) {
  AddServed();
  auto& c = MakeClient();
  api::Entry e{.ID = "e1", .Type = "file", .Name = "есть.txt", .Size = 1, .SHA256 = std::string(64, 'b'),
               .CreatedAt = "2026-12-01T10:00:00Z"};
  ASSERT_FALSE(x_->Update([&](index::Tx& tx) -> base::Error {
    if (auto r = tx.Accept(std::vector{e}); !r) return r.error();
    // Three marks result: e1 and an identity without an entry, both owned by the sender, plus e1
    // owned by the mirror. Marks are kept per identity and owner, so the two for e1 stand side by
    // side.
    for (const char* id : {"e1", "#new:gone"}) {
      if (auto err = queue::SetUnsent(tx, {.ID = id, .Rel = "есть.txt", .Owner = "sender", .Since = now_})) return err;
    }
    return queue::SetUnsent(tx, {.ID = "e1", .Rel = "есть.txt", .Owner = "mirror", .Since = now_});
  }));
  // The entry is live but its place stays empty: its mark is kept and told once.
  DiskPlaceholders fake(world_, x_.get());
  Config cfg = config(c);
  cfg.Mirror = &fake;
  Probe p(std::move(cfg));
  // True reports that a mark had to stay. The one for the missing entry is dropped, since no place
  // can come back for it, which leaves the two for e1.
  EXPECT_TRUE(p.pruneUnsent(true));
  EXPECT_TRUE(logged("Отметка «не отправлено» записи e1 оставлена: её место ещё не вернулось"));
  auto left = marks();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].ID + " " + left[0].Owner, "e1 mirror");
  EXPECT_EQ(left[1].ID + " " + left[1].Owner, "e1 sender");
  // Once the placeholder is back the mark goes.
  TestMirror mirror(x_.get(), [this](std::string_view l) { logs_.emplace_back(l); });
  Config again = config(c);
  again.Mirror = &mirror;
  Probe q(std::move(again));
  // False means nothing is left for the sender to settle, although one of the two marks for e1
  // remains.
  EXPECT_FALSE(q.pruneUnsent(false));
  EXPECT_EQ(marks().size(), 1u);
  EXPECT_EQ(stat("есть.txt").id, "e1");
}

TEST_F(UnsentTest, UsageCheckForgetsRowsThatNoLongerWait) {
  AddServed();
  tree_->SetQuota(1 << 20);
  auto& s = served_.back();
  s.node->Intercept([&](const testnode::Request& r) -> std::optional<testnode::Answer> {
    if (r.path == "/api/files/usage") return tree_->Serve(r, "");
    return std::nullopt;
  });
  auto& c = MakeSignedInClient();
  auto waiting = create("ждёт.txt", "w");
  auto ready = create("готов.txt", "r");
  // Only this operation is really deferred for space. The other is queued but ready, so its row
  // below is stale.
  ASSERT_FALSE(x_->Update([&](index::Tx& tx) { return queue::Defer(tx, waiting.Seq, now_ + 300s, "space:квота"); }));
  Probe p(config(c));
  p.space_.add(waiting.Seq, 10, now_);
  p.space_.add(ready.Seq, 10, now_);  // not waiting: forgotten, not made due
  p.space_.add(999, 10, now_);        // gone from the queue
  p.checkUsage(ctx_);
  s.node->Intercept(nullptr);
  EXPECT_TRUE(p.space_.rows.empty());
  auto left = ops();
  ASSERT_EQ(left.size(), 2u);
  // A zero time makes the operation due at once instead of after its 300 seconds. The log
  // accordingly counts one file, not the three rows.
  EXPECT_EQ(left[0].NextAt, base::Time{});
  EXPECT_TRUE(logged("Место на сервере появилось — ждавшие файлы (1) отправляются"));

  // A check cut off by the stopping sender is not logged.
  p.space_.add(waiting.Seq, 10, now_);
  auto [stopped, cancel] = base::WithCancel(ctx_);
  cancel();
  logs_.clear();
  p.checkUsage(stopped);
  EXPECT_FALSE(logged("Место на сервере не узнать"));
  // The row survives the cancelled check, so a later one can still release the file.
  EXPECT_EQ(p.space_.rows.size(), 1u);
}

TEST(SpaceWaitTest, FitsAgainstTheWholeFigure) {
  SpaceWait w;
  base::Time t0{};
  w.add(3, 8'000'000, t0);
  w.add(1, 5'000'000, t0 + 5s);
  w.add(2, -7, t0 + 6s);  // an edit that shrinks a file
  // The clock starts with the first row; rows added 5 and 6 seconds later do not push the check
  // back.
  EXPECT_EQ(w.at, t0);
  // A negative need is stored as 0, so such an edit fits whatever space is reported.
  EXPECT_EQ(w.rows[2], 0);
  EXPECT_FALSE(w.due(t0 + 59s));
  EXPECT_TRUE(w.due(t0 + 60s));
  // Asking restarts the 60-second interval, so the next check would be due at 120 seconds; wake
  // overrides that and makes it due at 61.
  w.asked(t0 + 60s);
  w.wake();
  EXPECT_TRUE(w.due(t0 + 61s));
  // Only the zero need fits into 4,000,000. Rows that fit are also taken out, which is why 2 is
  // absent from the next result.
  EXPECT_EQ(w.fits(4'000'000), (std::vector<int64_t>{2}));
  // Each need is compared with the whole figure and nothing is deducted: 5,000,000 and 8,000,000
  // both pass against 9,000,000 although together they need 13,000,000.
  EXPECT_EQ(w.fits(9'000'000), (std::vector<int64_t>{1, 3}));
  w.add(4, 1 << 30, t0);
  EXPECT_EQ(w.fits(std::nullopt), (std::vector<int64_t>{4}));  // no figure: every row
  // The interval has long passed, but with no rows left there is nothing to ask about.
  EXPECT_FALSE(w.due(t0 + 1h));
}

}  // namespace
}  // namespace velkor::send
