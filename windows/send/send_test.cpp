// The sender against a substitute node on loopback, real files under the
// substitute's sync root and a real index with the queue's tables.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>

#include "core/sqlite/filecount_test.h"
#include "windows/send/check_test.h"
#include "windows/send/fixture_test.h"

namespace velkor::send {
namespace {

TEST_F(SendTest, CreatesAndEditsReachTheNode) {
  auto& s = AddServed();
  auto& c = MakeClient();
  c.tuning.partSize = 1024;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"пусто.txt", ""}, {"часть.bin", api::Pattern(1024, 2)}, {"три части.bin", api::Pattern(2049, 3)}};
  for (const auto& [name, bytes] : files) create(name, bytes);
  Sender sender(config(c));
  EXPECT_EQ(drain(sender), 3);
  EXPECT_TRUE(ops().empty());
  for (const auto& [name, bytes] : files) {
    auto r = rowAt(name);
    ASSERT_TRUE(r) << name;
    EXPECT_FALSE(index::IsLocal(r->Entry.ID)) << name;
    EXPECT_EQ(r->Entry.SHA256, arkel::Sha256Hex(bytes)) << name;
    EXPECT_EQ(r->SeenSHA, arkel::Sha256Hex(bytes)) << name;
    auto copy = s.content->Get(r->Entry.ID);
    ASSERT_TRUE(copy) << name;
    EXPECT_EQ(*copy->bytes, bytes) << name;
  }

  // New content for one of them goes as an edit based on the sent version.
  auto before = rowAt("часть.bin");
  const std::string edited = api::Pattern(3000, 9);
  write("часть.bin", edited);
  enqueue({.Kind = queue::KindEdit, .ID = before->Entry.ID, .Name = "часть.bin", .Rel = "часть.bin",
           .BaseSHA = *before->Entry.SHA256});
  EXPECT_EQ(drain(sender), 1);
  EXPECT_TRUE(ops().empty());
  auto after = placed(before->Entry.ID);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Entry.SHA256, arkel::Sha256Hex(edited));
  EXPECT_EQ(*s.content->Get(before->Entry.ID)->bytes, edited);
}

// The index opened again with its syncs counted.
void countSyncs(std::unique_ptr<index::Index>& x, const std::string& dir) {
  x.reset();
  sqlite::testing::FileCount::Install();
  auto opened = index::Open(dir + "/index.sqlite3", {index::WithNameRule(index::WindowsNameRule()), queue::Schema()});
  ASSERT_TRUE(opened) << opened.error();
  x = std::move(*opened);
}

// A file alone costs two synced commits whatever its number of parts: the
// upload state before its last part, which carries the take with it (a later
// run finds by them the file the server may have kept, and never makes it
// twice), and the completion. The take, the progress before the last part and
// the end of the conversion to a placeholder ride with them. In a stream of
// files sent in one part, the first writes the upload states of those due
// after it in the same synced commit, so the next ones cost none; each answer
// rides with the next synced commit, and the file is converted only then. The
// last file's answer, with no file after it, is synced at once. A file of
// several parts syncs its first part too while an answer waits.
TEST_F(SendTest, InAStreamSmallFilesShareSyncedCommits) {
  AddServed();
  auto& c = MakeClient();
  c.tuning.partSize = 1024;
  ASSERT_NO_FATAL_FAILURE(countSyncs(x_, world_.Dir()));
  create("первая.bin", api::Pattern(100, 1));
  create("вторая.bin", api::Pattern(200, 2));
  create("три части.bin", api::Pattern(2049, 3));
  auto converted = [&](const std::string& name) {
    auto r = rowAt(name);
    if (!r) return false;
    auto d = Stat(std::string(kRoot) + "\\" + name);
    if (!d || !d->placeholder || !d->inSync) return false;
    bool stamped = false;
    base::Error err = x_->Update([&](index::Tx& tx) -> base::Error {
      auto st = queue::StampOf(tx, r->Entry.ID);
      if (!st) return st.error();
      stamped = *st && (*st)->USN == d->usn;  // the stamp of the converted file
      return {};
    });
    return !err && stamped;
  };
  Sender sender(config(c));
  struct Step {
    bool sent;
    int syncs;
    std::vector<std::string> converted, waiting;
  };
  const std::vector<Step> steps = {
      {true, 1, {}, {"первая.bin"}},
      {true, 0, {}, {"первая.bin", "вторая.bin"}},
      {true, 3, {"первая.bin", "вторая.bin", "три части.bin"}, {}},
      {false, 0, {}, {}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    int before = sqlite::testing::FileCount::LogSyncs();
    EXPECT_EQ(sender.step(ctx_).first, steps[i].sent) << i;
    EXPECT_EQ(sqlite::testing::FileCount::LogSyncs() - before, steps[i].syncs) << i;
    for (auto& name : steps[i].converted) EXPECT_TRUE(converted(name)) << i << " " << name;
    for (auto& name : steps[i].waiting) {
      EXPECT_FALSE(Stat(std::string(kRoot) + "\\" + name)->placeholder) << i << " " << name;
    }
  }
  EXPECT_TRUE(ops().empty());
  base::Error err = x_->Update([&](index::Tx& tx) -> base::Error {
    auto pending = queue::Conversions(tx);
    if (!pending) return pending.error();
    EXPECT_TRUE(pending->empty());
    return {};
  });
  ASSERT_FALSE(err) << err;
}

// Files whose upload states were written ahead reach the node with their
// content; a file changed after its state was written waits for a look.
TEST_F(SendTest, FilesWrittenAheadReachTheNodeAsTheyWereRead) {
  auto& s = AddServed();
  auto& c = MakeClient();
  const std::vector<std::pair<std::string, std::string>> files = {
      {"первый.bin", api::Pattern(100, 1)},
      {"второй.bin", api::Pattern(300, 2)},
      {"третий.bin", api::Pattern(5000, 3)},
      {"изменённый.bin", api::Pattern(400, 4)},
  };
  for (const auto& [name, bytes] : files) create(name, bytes);
  Sender sender(config(c));
  ASSERT_TRUE(sender.step(ctx_).first);  // the first file, the states of the others written ahead
  write("изменённый.bin", api::Pattern(400, 5));
  EXPECT_EQ(drain(sender), 3);
  for (size_t i = 0; i + 1 < files.size(); ++i) {
    auto r = rowAt(files[i].first);
    ASSERT_TRUE(r) << files[i].first;
    auto got = s.content->Get(r->Entry.ID);
    ASSERT_TRUE(got) << files[i].first;
    EXPECT_EQ(*got->bytes, files[i].second) << files[i].first;
  }
  auto left = ops();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Name, "изменённый.bin");
  EXPECT_EQ(left[0].State, queue::StateWaiting);
}

// Alone in the queue, a file's answer is synced and the file converted in its own step.
TEST_F(SendTest, ASentFileAloneCostsTwoSyncedCommits) {
  AddServed();
  auto& c = MakeClient();
  ASSERT_NO_FATAL_FAILURE(countSyncs(x_, world_.Dir()));
  create("одна.bin", api::Pattern(100, 1));
  Sender sender(config(c));
  int before = sqlite::testing::FileCount::LogSyncs();
  EXPECT_TRUE(sender.step(ctx_).first);
  EXPECT_EQ(sqlite::testing::FileCount::LogSyncs() - before, 2);
  auto d = Stat(std::string(kRoot) + "\\одна.bin");
  EXPECT_TRUE(d && d->placeholder && d->inSync);
  EXPECT_TRUE(ops().empty());
}

// The checks that a file did not change while it was sent read its stamp
// alone: the same kind, size, write time and USN as the whole stat, of plain
// files, placeholders, folders and missing paths alike.
TEST_F(SendTest, AStampReadsWhatAStatReadsOfTheStamp) {
  AddServed();
  auto& c = MakeClient();
  create("заглушка.bin", api::Pattern(100, 1));
  Sender sender(config(c));
  ASSERT_TRUE(sender.step(ctx_).first);
  create("простой.bin", api::Pattern(200, 2));
  std::filesystem::create_directory(world_.Host(std::string(kRoot) + "\\папка"));
  struct Case {
    const char* rel;
    bool exists, folder, placeholder;
  };
  const std::vector<Case> cases = {
      {"заглушка.bin", true, false, true},
      {"простой.bin", true, false, false},
      {"папка", true, true, false},
      {"нет.bin", false, false, false},
  };
  for (const auto& k : cases) {
    const std::string path = std::string(kRoot) + "\\" + k.rel;
    auto full = Stat(path);
    auto stamp = StampAt(path);
    ASSERT_TRUE(full && stamp) << k.rel;
    EXPECT_EQ(full->exists, k.exists) << k.rel;
    EXPECT_EQ(full->placeholder, k.placeholder) << k.rel;
    EXPECT_EQ(stamp->exists, k.exists) << k.rel;
    EXPECT_EQ(stamp->folder, k.folder) << k.rel;
    EXPECT_TRUE(sameStampOf(*stamp, full->size, full->writeTime, full->usn)) << k.rel;
    EXPECT_FALSE(stamp->placeholder) << k.rel;
    if (!k.exists || k.folder) continue;
    auto f = DiskFile::Open(path);
    ASSERT_TRUE(f) << k.rel;
    auto opened = (*f)->Stamp();
    ASSERT_TRUE(opened) << k.rel;
    EXPECT_TRUE(sameStampOf(*opened, full->size, full->writeTime, full->usn)) << k.rel;
  }
}

TEST_F(SendTest, FileChangedBeforeSendingWaitsAndAsksForALook) {
  AddServed();
  auto& c = MakeClient();
  auto op = create("a.txt", "один");
  write("a.txt", "другое содержимое");
  int kicks = 0;
  Config cfg = config(c);
  cfg.Kick = [&] { ++kicks; };
  Sender sender(std::move(cfg));
  auto [done, pause] = sender.step(ctx_);
  EXPECT_TRUE(done);
  EXPECT_EQ(pause, 0s);
  EXPECT_EQ(kicks, 1);
  auto left = ops();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].State, queue::StateWaiting);
  EXPECT_EQ(left[0].NextAt, now_ + 2s);
}

TEST_F(SendTest, ResumesFromTheSavedPartInANewSender) {
  auto& s = AddServed();
  const std::string bytes = api::Pattern(10 * 1024 + 5, 7);
  create("большой.bin", bytes);
  {
    // The first run ends while the fifth part is in flight, as a killed process would.
    auto& c = MakeClient();
    c.tuning.partSize = 1024;
    auto [ctx, cancel] = base::WithCancel(ctx_);
    int chunks = 0;
    s.node->Intercept([&, cancel = cancel](const testnode::Request& r) -> std::optional<testnode::Answer> {
      if (r.path != "/api/files/upload-chunk" || ++chunks < 5) return std::nullopt;
      cancel();
      return testnode::Answer{.status = 503, .body = R"({"error":"занят"})"};
    });
    Sender first(config(c));
    first.step(ctx);
    s.node->Intercept(nullptr);
  }
  auto saved = ops();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(saved[0].Taken);
  EXPECT_EQ(s.uploads->Parts().size(), 4u);

  x_.reset();
  x_ = std::move(*index::Open(world_.Dir() + "/index.sqlite3",
                              {index::WithNameRule(index::WindowsNameRule()), queue::Schema()}));
  auto& c = MakeClient();
  c.tuning.partSize = 1024;
  Sender second(config(c));
  EXPECT_EQ(drain(second), 1);
  EXPECT_TRUE(logged("«большой.bin»: загрузка с части 4"));
  std::map<int64_t, int> sent;
  for (const auto& p : s.uploads->Parts()) sent[p.index]++;
  ASSERT_EQ(sent.size(), 11u);
  for (const auto& [i, n] : sent) EXPECT_EQ(n, 1) << "part " << i;
  auto r = rowAt("большой.bin");
  ASSERT_TRUE(r);
  EXPECT_EQ(*s.content->Get(r->Entry.ID)->bytes, bytes);
  EXPECT_TRUE(ops().empty());
}

TEST_F(SendTest, LostFinalAnswerIsFoundAgainOnTheServer) {
  auto& s = AddServed();
  auto& c = MakeClient();
  c.tuning.partSize = 100;
  c.tuning.chunkTimeout = 100ms;
  c.tuning.finalWaitBase = 1s;
  create("f.txt", "первое");
  Sender first(config(c));
  ASSERT_EQ(drain(first), 1);
  auto sent = rowAt("f.txt");
  ASSERT_TRUE(sent);
  const std::string edited = api::Pattern(150, 4);
  write("f.txt", edited);
  auto op = enqueue({.Kind = queue::KindEdit, .ID = sent->Entry.ID, .Name = "f.txt", .Rel = "f.txt",
                     .BaseSHA = *sent->Entry.SHA256});

  // The commit happens but its answer never comes back.
  s.uploads->LoseFinalAnswers(100);
  auto [done, pause] = first.step(ctx_);
  s.node->Release();
  EXPECT_TRUE(done);
  EXPECT_GT(pause, 0s);  // on the way to the service: the whole queue waits
  EXPECT_EQ(s.uploads->Committed().size(), 2u);
  auto waiting = ops();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].State, queue::StateWaiting);

  // The next process has another node list: the saved node is gone, so the
  // server is asked whether the saved content arrived.
  ASSERT_FALSE(x_->Update([&](index::Tx& tx) -> base::Error {
    auto r = tx.Exec("UPDATE windows_uploads SET node = 'http://127.0.0.1:1' WHERE op = ?", {op.Seq});
    return r ? base::Error{} : r.error();
  }));
  s.node->Intercept([&](const testnode::Request& r) -> std::optional<testnode::Answer> {
    if (r.path != "/api/files/" + sent->Entry.ID + "/properties") return std::nullopt;
    nlohmann::json card = {{"id", sent->Entry.ID},          {"type", "file"},
                           {"name", "f.txt"},               {"size", edited.size()},
                           {"sha256", arkel::Sha256Hex(edited)}, {"createdAt", "2026-12-01T10:00:00Z"},
                           {"uploadedAt", "2026-12-17T10:00:00Z"}};
    return testnode::Answer{.body = card.dump()};
  });
  size_t partsBefore = s.uploads->Parts().size();
  now_ += 10s;
  Sender second(config(c));
  EXPECT_EQ(drain(second), 1);
  s.node->Intercept(nullptr);
  EXPECT_TRUE(logged("«f.txt»: прежняя загрузка дошла до сервера — ответ взят с сервера"));
  EXPECT_EQ(s.uploads->Parts().size(), partsBefore);  // nothing sent again
  EXPECT_TRUE(ops().empty());
  auto after = placed(sent->Entry.ID);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Entry.SHA256, arkel::Sha256Hex(edited));
  EXPECT_EQ(after->Entry.Name, "f.txt");
}

TEST_F(SendTest, EditChangedOnTheServerBecomesAConflictCopy) {
  auto& s = AddServed();
  auto& c = MakeClient();
  create("отчёт.txt", "общая версия");
  DiskPlaceholders mirror(world_, x_.get());
  Config cfg = config(c);
  cfg.Mirror = &mirror;
  Sender sender(std::move(cfg));
  ASSERT_EQ(drain(sender), 1);
  auto sent = rowAt("отчёт.txt");
  ASSERT_TRUE(sent);
  EXPECT_EQ(mirror.adopted, std::vector<std::string>{sent->Entry.ID + " отчёт.txt"});

  // Someone else changed it on the server; here it was edited too.
  const std::string theirs = "версия с сервера";
  s.content->Put(sent->Entry.ID, theirs);
  mirror.server[sent->Entry.ID] = theirs;
  const std::string mine = "моя версия";
  write("отчёт.txt", mine);
  enqueue({.Kind = queue::KindEdit, .ID = sent->Entry.ID, .Name = "отчёт.txt", .Rel = "отчёт.txt",
           .BaseSHA = *sent->Entry.SHA256});
  s.node->Intercept([&](const testnode::Request& r) -> std::optional<testnode::Answer> {
    if (r.path != "/api/files/" + sent->Entry.ID + "/properties") return std::nullopt;
    nlohmann::json card = {{"id", sent->Entry.ID}, {"type", "file"}, {"name", "отчёт.txt"},
                           {"size", theirs.size()}, {"sha256", arkel::Sha256Hex(theirs)},
                           {"createdAt", "2026-12-01T10:00:00Z"}};
    return testnode::Answer{.body = card.dump()};
  });
  EXPECT_EQ(drain(sender), 2);  // the edit, then the copy as a new file
  s.node->Intercept(nullptr);

  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_TRUE(notices_[0].starts_with("Файл изменился на сервере: «отчёт.txt»: ваша версия сохранена рядом как «отчёт (конфликт, Windows, "))
      << notices_[0];
  std::string copyName;
  for (const auto& n : listNames(kRoot)) {
    if (n != "отчёт.txt") copyName = n;
  }
  EXPECT_TRUE(copyName.starts_with("отчёт (конфликт, Windows, ") && copyName.ends_with(").txt")) << copyName;
  EXPECT_EQ(*HashFile(std::string(kRoot) + "\\" + copyName), arkel::Sha256Hex(mine));
  EXPECT_EQ(*HashFile(std::string(kRoot) + "\\отчёт.txt"), arkel::Sha256Hex(theirs));
  EXPECT_EQ(*s.content->Get(sent->Entry.ID)->bytes, theirs);
  auto copy = rowAt(copyName);
  ASSERT_TRUE(copy);
  EXPECT_FALSE(index::IsLocal(copy->Entry.ID));
  EXPECT_EQ(*s.content->Get(copy->Entry.ID)->bytes, mine);
  EXPECT_EQ(placed(sent->Entry.ID)->Entry.SHA256, arkel::Sha256Hex(theirs));
  EXPECT_TRUE(ops().empty());
}

TEST_F(SendTest, CancelledNewFileIsDroppedWithoutARequest) {
  auto& s = AddServed();
  auto& c = MakeClient();
  auto op = create("ушёл.txt", "x");
  ASSERT_FALSE(x_->Update([&](index::Tx& tx) -> base::Error {
    auto r = tx.Exec("UPDATE windows_ops SET cancelled = 1 WHERE seq = ?", {op.Seq});
    return r ? base::Error{} : r.error();
  }));
  Sender sender(config(c));
  EXPECT_EQ(drain(sender), 1);
  EXPECT_TRUE(ops().empty());
  EXPECT_TRUE(s.uploads->Parts().empty());
}

TEST_F(SendTest, VerdictTable) {
  AddServed();
  auto& c = MakeClient();
  auto err = [](api::ErrorKind k, int status = 0, int64_t retry = 0) {
    api::Error e;
    e.Kind = k;
    e.Status = status;
    e.Message = "отказ";
    e.RetryAfter = retry;
    return e.Err();
  };
  struct Case {
    std::string what;
    queue::Kind kind;
    base::Error err;
    nanoseconds backoffAt;
    nanoseconds wait;   // the operation's own wait
    nanoseconds pause;  // the whole queue's
    std::string notice;
    bool space = false;
    bool signInLost = false;
  };
  const std::vector<Case> cases = {
      {"rate limited", queue::KindCreateFile, err(api::KindRateLimited, 429, 30), 4s, 30s, 0s, ""},
      // A Retry-After past a day is held to a day (10^10 s once became 1 s,
      // 2·10^10 s 49 years), and a long wait is told.
      {"rate limited for 10^10 s", queue::KindCreateFile, err(api::KindRateLimited, 429, 10'000'000'000), 4s, 24h, 0s,
       "Отправка отложена: «f.txt» отправится через 24h0m0s: сервер просит подождать"},
      {"rate limited for 2*10^10 s", queue::KindCreateFile, err(api::KindRateLimited, 429, 20'000'000'000), 4s, 24h,
       0s, "Отправка отложена: «f.txt» отправится через 24h0m0s: сервер просит подождать"},
      {"rate limited for an hour", queue::KindCreateFile, err(api::KindRateLimited, 429, 3600), 4s, 1h, 0s,
       "Отправка отложена: «f.txt» отправится через 1h0m0s: сервер просит подождать"},
      {"unreachable", queue::KindCreateFile, err(api::KindUnreachable), 0s, 1s, 1s, ""},
      {"bad gateway", queue::KindCreateFile, err(api::KindServer, 502), 2s, 2s, 2s, ""},
      {"server error", queue::KindCreateFile, err(api::KindServer, 500), 0s, 1s, 0s, ""},
      {"quota", queue::KindCreateFile, err(api::KindQuotaExceeded, 413), 0s, 300s, 0s,
       "Недостаточно места: «f.txt» ждёт отправки: отказ", true},
      {"storage full", queue::KindCreateFile, err(api::KindInsufficientStorage, 507), 0s, 300s, 300s,
       "На сервере кончилось место: «f.txt» ждёт отправки", true},
      {"sign-in", queue::KindCreateFile, err(api::KindUnauthorized, 401), 0s, 300s, 300s,
       "Войдите заново: «f.txt» отправится после входа", false, true},
      {"changed on the server", queue::KindEdit, err(api::KindContentChanged, 409), 4s, 4s, 0s, ""},
      {"upload lost", queue::KindCreateFile, err(api::KindUploadNotStarted, 400), 0s, 0s, 0s, ""},
      {"refused", queue::KindRestore, err(api::KindForbidden, 403), 0s, 1h, 0s, "Не отправлено: «f.txt»: отказ"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    notices_.clear();
    write("f.txt", "x");
    auto op = create("f.txt", "x");
    bool lost = false;
    Config cfg = config(c);
    cfg.SignInLost = [&] { lost = true; };
    Probe p(std::move(cfg));
    p.backoff().next = k.backoffAt;
    Sender::Taken t{.o = op, .rel = "f.txt", .live = true};
    t.o.Kind = k.kind;
    EXPECT_EQ(p.refused(ctx_, k.err, t), k.pause);
    auto left = ops();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].State, queue::StateWaiting);
    EXPECT_EQ(left[0].NextAt, now_ + k.wait);
    EXPECT_EQ(left[0].Words.starts_with("space:"), k.space) << left[0].Words;
    EXPECT_EQ(notices_, k.notice.empty() ? std::vector<std::string>{} : std::vector<std::string>{k.notice});
    EXPECT_EQ(lost, k.signInLost);
    // The waiting notices are told once until the backoff is reset.
    if (k.signInLost) {
      p.refused(ctx_, k.err, t);
      EXPECT_EQ(notices_.size(), 1u);
    }
    ASSERT_FALSE(x_->Update([&](index::Tx& tx) { return queue::Drop(tx, op.Seq); }));
  }
}

TEST_F(SendTest, BackoffDoublesToFiveMinutes) {
  Backoff b;
  std::vector<nanoseconds> got;
  for (int i = 0; i < 11; ++i) got.push_back(b.failed());
  EXPECT_EQ(got, (std::vector<nanoseconds>{1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s}));
  EXPECT_TRUE(b.tell("Войдите заново"));
  EXPECT_FALSE(b.tell("Войдите заново"));
  b.reset();
  EXPECT_EQ(b.failed(), 1s);
  EXPECT_TRUE(b.tell("Войдите заново"));
}

TEST_F(SendTest, RunsOnceWakesAndCloses) {
  AddServed();
  auto& c = MakeClient();
  Sender s(config(c));
  s.idle = 20ms;
  base::Error result;
  std::thread loop([&] { result = s.Run(ctx_); });
  for (int i = 0; i < 200 && !logged("") ; ++i) std::this_thread::sleep_for(1ms);
  s.Wake();
  s.Wake();
  s.Close();
  loop.join();
  EXPECT_TRUE(base::Is(result, base::ErrCanceled)) << result;
  EXPECT_TRUE(base::Is(s.Run(ctx_), ErrStopped));
}

// Work queued while the loop idles is taken at once, not at the next idle turn.
TEST_F(SendTest, QueuedEndsAnIdleWait) {
  AddServed();
  auto& c = MakeClient();
  Sender s(config(c));
  s.idle = 1h;
  std::thread loop([&] { s.Run(ctx_); });
  std::this_thread::sleep_for(20ms);  // into its idle wait, or about to be
  create("новый.txt", "содержимое");
  s.Queued();
  bool sent = false;
  for (int i = 0; i < 500 && !sent; ++i) {
    std::this_thread::sleep_for(10ms);
    sent = ops().empty();
  }
  s.Close();
  loop.join();
  EXPECT_TRUE(sent);
  EXPECT_TRUE(rowAt("новый.txt"));
}

// A pause after a failure runs its course whatever is queued meanwhile; a wake
// (a network change, a resume) ends it.
TEST_F(SendTest, QueuedLeavesAPauseToRunItsCourse) {
  auto& n = AddServed();
  auto& c = MakeClient();
  std::atomic<int> tries = 0;
  n.node->Intercept([&](const testnode::Request& r) -> std::optional<testnode::Answer> {
    if (r.path != "/api/files/upload-chunk") return std::nullopt;
    ++tries;
    return testnode::ErrorAnswer(503, "Сервер занят");
  });
  create("f.txt", "x");
  Sender s(config(c));
  s.idle = 1h;
  std::thread loop([&] { s.Run(ctx_); });
  auto until = [&](const std::function<bool()>& cond) {
    for (int i = 0; i < 500; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return cond();
  };
  EXPECT_TRUE(until([&] {
    auto o = ops();
    return !o.empty() && o[0].NextAt != base::Time{};
  }));
  const int before = tries;
  s.Queued();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(tries, before);
  s.Wake();
  EXPECT_TRUE(until([&] { return tries > before; }));
  s.Close();
  loop.join();
  n.node->Intercept(nullptr);
}

TEST_F(SendTest, HurryAtStartLeavesTheSpaceWaitWaiting) {
  AddServed();
  auto& c = MakeClient();
  auto a = create("a.txt", "a");
  auto b = create("b.txt", "b");
  ASSERT_FALSE(x_->Update([&](index::Tx& tx) -> base::Error {
    if (auto err = queue::Defer(tx, a.Seq, now_ + 1h, "отказ")) return err;
    return queue::Defer(tx, b.Seq, now_ + 1h, "space:Недостаточно места");
  }));
  Sender s(config(c));
  ASSERT_FALSE(s.HurryAtStart());
  auto left = ops();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].NextAt, base::Time{});
  EXPECT_EQ(left[1].NextAt, now_ + 1h);
}

TEST_F(SendTest, UnknownKindWaitsAMinute) {
  AddServed();
  auto& c = MakeClient();
  create("f.txt", "x");
  Sender s(config(c));
  ASSERT_EQ(drain(s), 1);
  auto sent = rowAt("f.txt");
  ASSERT_TRUE(sent);
  write("f.txt", "y");
  auto op = enqueue({.Kind = queue::KindEdit, .ID = sent->Entry.ID, .Name = "f.txt", .Rel = "f.txt",
                     .BaseSHA = *sent->Entry.SHA256});
  ASSERT_FALSE(x_->Update([&](index::Tx& tx) -> base::Error {
    auto r = tx.Exec("UPDATE windows_ops SET kind = 'Teleport' WHERE seq = ?", {op.Seq});
    return r ? base::Error{} : r.error();
  }));
  auto [done, pause] = s.step(ctx_);
  EXPECT_TRUE(done);
  EXPECT_EQ(pause, 0s);
  EXPECT_EQ(ops()[0].NextAt, now_ + 60s);
  EXPECT_TRUE(logged("неизвестный вид \"Teleport\" — ждёт"));
}

TEST(FullPathTest, NeverLeavesTheRoot) {
  EXPECT_EQ(*FullPath("C:\\R", ""), "C:\\R");
  EXPECT_EQ(*FullPath("C:\\R", "a\\b.txt"), "C:\\R\\a\\b.txt");
  for (const char* bad : {"..", "a\\..\\..\\x", "a\\.\\b", "\\a", "a\\\\b", "C:x", "a/../b"}) {
    EXPECT_FALSE(FullPath("C:\\R", bad)) << bad;
  }
}

}  // namespace
}  // namespace velkor::send
