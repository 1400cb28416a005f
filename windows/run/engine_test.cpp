// The engine run in this process against a substitute node: start, the
// components it connects, a watcher overflow and a network change, and a stop
// that leaves nothing open.
#include "windows/run/engine.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/slack.h"
#include "platform/winsim/dirwatch.h"
#include "platform/winsim/power.h"
#include "platform/winsim/testing.h"
#include "core/arkel/sha256.h"
#include "base/utf16.h"
#include "windows/cf/files.h"
#include "windows/cf/placeholders.h"
#include "platform/winsim/actors.h"
#include "testnode/content.h"
#include "testnode/node.h"
#include "testnode/tree.h"
#include "windows/app/exitcode.h"
#include "windows/app/signout.h"
#include "windows/creds/creds.h"
#include "windows/run/fixture_test.h"
#include "windows/syncroot/syncroot.h"
#include "platform/winsim/desktop.h"
#include "platform/winsim/webviews.h"
#include "windows/app/objects.h"
#include "windows/ui/trayhost.h"

namespace velkor::run {
namespace {

using namespace std::chrono;

using testing::kData;
using testing::RunTest;
using testing::ShellRunTest;

// An in-sync placeholder of a server file at the top of the root, none of its
// content on disk (the reconciliation's part, where the mirror stands aside).
base::Error topPlaceholder(const std::string& root, const std::string& name, const std::string& id, int64_t size) {
  // The placeholder info only borrows its memory: RelativeFileName points into this UTF-16 buffer
  // and FileIdentity at the bytes of id. Both must stay alive and unchanged until
  // CreatePlaceholders returns, so the converted name needs a variable of its own.
  auto n = base::ToUTF16(name);
  cf::PlaceholderCreateInfo info{};
  info.RelativeFileName = n.c_str();
  info.FsMetadata.BasicInfo.FileAttributes = winapi::FILE_ATTRIBUTE_NORMAL;
  info.FsMetadata.FileSize = size;
  info.FileIdentity = id.data();
  info.FileIdentityLength = static_cast<uint32_t>(id.size());
  info.Flags = winapi::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
  return cf::CreatePlaceholders(cf::LongPath(root), std::span(&info, 1));
}

// A stop file left by an earlier run goes at the start; one written once the
// start shows (here: as its crash reports go out, which a test waits for) is a
// request to this run, and it stops.
TEST_F(RunTest, AStopFileWrittenOnceTheStartShowsStopsIt) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  std::filesystem::create_directories(std::filesystem::path(world_.Host(c_.StopFile)).parent_path());
  std::ofstream(world_.Host(c_.StopFile)) << "";  // an earlier run's
  std::atomic<bool> written = false;
  // The hook runs as part of the run while the test waits on its own thread, so its finding goes
  // through an atomic. It checks the file right after writing it: had the run obeyed the earlier
  // file and ended before the hook, written would still be false.
  c_.Reports = [&] {
    std::ofstream(world_.Host(c_.StopFile)) << "";
    written = std::filesystem::exists(world_.Host(c_.StopFile));
    return std::function<void()>{};
  };
  auto run = Start();
  // The outcome is kept in a variable instead of being asserted here: an ASSERT would leave the
  // test before cancel(), and run.get() below blocks for as long as the run goes on.
  bool stopped = run.wait_for(base::Roomy(10s)) == std::future_status::ready;
  cancel();  // a run that missed the file ends here instead of hanging the test
  EXPECT_TRUE(written);
  EXPECT_TRUE(stopped) << Log();
  // base::Error is true when it holds a failure, so EXPECT_FALSE means the run ended without one.
  // A stop asked for by the file is a normal end.
  EXPECT_FALSE(run.get()) << Log();
  EXPECT_NE(Log().find("Получен сигнал остановки"), std::string::npos) << Log();
  EXPECT_FALSE(std::filesystem::exists(world_.Host(c_.StopFile)));
}

// Counts what the run holds twice: while it works there is exactly one connection, one network
// watch and one power watch, and after the stop none. A component registered twice fails the first
// check, one left open fails the second.
TEST_F(RunTest, StartsConnectsAndLeavesNothingOpenAfterTheStopFile) {
  auto run = Start();
  // The newline belongs to what is awaited. Later passes log the same words followed by "заново",
  // so without it the text would match those lines as well as the first pass's.
  ASSERT_TRUE(WaitLog("Папка сверена с указателем\n")) << Log();
  auto ids = syncroot::Current();
  ASSERT_TRUE(ids) << ids.error();
  ASSERT_EQ(ids->size(), 1u);
  EXPECT_EQ(winsim::HeldNow().connections, 1u);
  EXPECT_EQ(winsim::NetworkWatches(), 1u);
  EXPECT_EQ(winsim::PowerWatches(), 1u);

  std::ofstream(world_.Host(c_.StopFile)) << "";
  ASSERT_EQ(run.wait_for(base::Roomy(10s)), std::future_status::ready) << Log();
  EXPECT_FALSE(run.get()) << Log();
  auto held = winsim::HeldNow();
  EXPECT_EQ(held.handles, 0u);
  EXPECT_EQ(held.connections, 0u);
  EXPECT_EQ(winsim::NetworkWatches(), 0u);
  EXPECT_EQ(winsim::PowerWatches(), 0u);
  EXPECT_FALSE(std::filesystem::exists(world_.Host(c_.StopFile)));
  std::string log = Log();
  // The lines have to appear in this order, not just somewhere in the log: each search starts at
  // the place where the previous line was found.
  for (const char* line : {"Регистрирую папку синхронизации C:\\Users\\test\\Velkor",
                           "Работа клиента запущена: папка C:\\Users\\test\\Velkor, вход ivan", "Папка подключена",
                           "Обход хранилища закончен", "Папка сверена с указателем", "Получен сигнал остановки",
                           "Работа клиента остановлена"}) {
    auto at = log.find(line);
    EXPECT_NE(at, std::string::npos) << line << "\n" << log;
    // A line that is missing leaves the rest of the log uncut, so the lines after it are still
    // searched from the last match. One lost line is then reported alone instead of failing all
    // that follow.
    log = log.substr(at == std::string::npos ? 0 : at);
  }
}

TEST_F(RunTest, AnOverflowAndANetworkChangeEachMakeOnePass) {
  // Time for the wake debouncer and the reconciliation schedule moves only through Advance; the
  // real sleeps below just give the run's threads a chance to act. Parts keeps a bare pointer, so
  // the clock is declared before the run and outlives it.
  base::FakeClock clock;
  parts_.Clock = &clock;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  auto run = Start();
  ASSERT_TRUE(WaitLog("Папка сверена с указателем\n")) << Log();
  auto reads = [&] { return node_->Count("GET", "/api/files/changes"); };
  // The start itself reads the feed and opens the stream. Waiting for the stream, then pausing,
  // lets those requests settle before any are counted as the effect of an event.
  ASSERT_TRUE(WaitFor([&] { return node_->Count("GET", "/api/files/events") > 0; })) << "the event stream";
  // That something did not happen cannot be waited for; the pause gives a surplus pass time to
  // show before the count is checked. The later sleeps before equality checks do the same.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(builds_.load(), 1);

  // The watcher loses what it collected: one more reconciliation.
  winsim::LoseDirectoryChanges(true);
  std::ofstream(world_.Host(c_.Root + "\\a.txt")) << "a";
  ASSERT_TRUE(WaitLog("Папка сверена с указателем заново")) << Log();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(builds_.load(), 2);

  // Three network changes within the wait: one wake, 3 s after the first.
  size_t before = reads();
  for (int i = 0; i < 3; ++i) winsim::RaiseNetworkChange();
  winsim::RaisePowerEvent(4);  // going to sleep is no wake
  clock.Advance(seconds(2));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(reads(), before);
  clock.Advance(seconds(1));
  ASSERT_TRUE(WaitFor([&] { return reads() > before; })) << "a feed read after the wake";
  EXPECT_EQ(builds_.load(), 2) << "a wake is no reconciliation";

  // This run is ended through its context, not the stop file. That too is a normal end: no error,
  // and the network watch is gone.
  cancel();
  ASSERT_EQ(run.wait_for(base::Roomy(10s)), std::future_status::ready) << Log();
  EXPECT_FALSE(run.get()) << Log();
  EXPECT_EQ(winsim::NetworkWatches(), 0u);
}

// The reconciliation would take what the user did unseen for drift and undo
// it: at a restart and after the watcher lost events, the detector's scan
// comes first; at the first walk there is nothing to scan before it.
TEST_F(RunTest, AReconciliationAfterARestartOrAnOverflowComesAfterAScan) {
  // Build and Scan are called by the run while the test's thread looks at the list, so each access
  // takes the lock. seen() hands out a copy, which lets a comparison work on a list that cannot
  // grow under it.
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](const char* what) {
    std::lock_guard lk(mu);
    order.push_back(what);
  };
  auto seen = [&] {
    std::lock_guard lk(mu);
    return order;
  };
  // Both parts are replaced by stubs that note their turn and succeed. An error from Build would
  // have the reconciliation scheduled again and put extra entries in the list.
  parts_.Build = [&](mirror::Mirror&, const base::Context&) {
    note("build");
    return base::Error();
  };
  parts_.Scan = [&](detect::Detect&, const base::Context&) {
    note("scan");
    return base::Error();
  };
  using Order = std::vector<std::string>;
  {
    // The first run lives in a scope of its own with its own context. The second one below uses
    // the same settings and the same simulated disk, which is what makes it a restart; it needs a
    // new context because this one is cancelled by then.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    auto run = Start();
    ASSERT_TRUE(WaitFor([&] { return seen().size() >= 2; })) << Log();
    EXPECT_EQ(seen(), (Order{"build", "scan"}));
    winsim::LoseDirectoryChanges(true);
    std::ofstream(world_.Host(c_.Root + "\\a.txt")) << "a";
    ASSERT_TRUE(WaitLog("Папка сверена с указателем заново")) << Log();
    // The list holds the whole history: build and scan from the first start, then scan and build
    // from the overflow. Waiting for the "заново" line first ensures that the second build is
    // already in it.
    EXPECT_EQ(seen(), (Order{"build", "scan", "scan", "build"}));
    cancel();
    ASSERT_EQ(run.wait_for(base::Roomy(10s)), std::future_status::ready) << Log();
    EXPECT_FALSE(run.get()) << Log();
  }
  {
    std::lock_guard lk(mu);
    // Without the clearing, the four entries of the first run would satisfy the wait for two at
    // once, before the second run had done anything.
    order.clear();
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  auto run = Start();
  ASSERT_TRUE(WaitFor([&] { return seen().size() >= 2; })) << Log();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(seen(), (Order{"scan", "build"})) << "the restart scans once, before the reconciliation";
  cancel();
  ASSERT_EQ(run.wait_for(base::Roomy(10s)), std::future_status::ready) << Log();
  EXPECT_FALSE(run.get()) << Log();
}

TEST_F(RunTest, AStoppedWatcherIsStartedAgainBeforeTheNextPass) {
  auto run = Start();
  ASSERT_TRUE(WaitLog("Папка сверена с указателем\n")) << Log();
  // The folder goes away under the watcher: it stops; the next pass starts a
  // new one as soon as the folder is back.
  std::filesystem::remove_all(world_.Host(c_.Root));
  // The folder may come back only after the run has tried and failed to start a watcher. Restored
  // earlier, it could be there again before the failed start that this test is about.
  ASSERT_TRUE(WaitLog("Наблюдение за папкой не запускается: ")) << Log();
  std::filesystem::create_directories(world_.Host(c_.Root));
  ASSERT_TRUE(WaitLog("Наблюдение за папкой запущено заново")) << Log();
  ASSERT_TRUE(WaitLog("Папка сверена с указателем заново")) << Log();
  // The count goes from 1 to 2 only. The attempts made while the folder was away did not reach the
  // reconciliation: a pass first needs a running watcher, or changes made during it would go
  // unseen.
  EXPECT_EQ(builds_.load(), 2);
  std::ofstream(world_.Host(c_.StopFile)) << "";
  ASSERT_EQ(run.wait_for(base::Roomy(10s)), std::future_status::ready) << Log();
  EXPECT_FALSE(run.get()) << Log();
  EXPECT_EQ(winsim::HeldNow().handles, 0u);
}

TEST_F(RunTest, ASecondRunInTheSessionEndsWithThree) {
  auto run = Start();
  ASSERT_TRUE(WaitLog("Папка подключена")) << Log();
  // The second run is called on the test's own thread, so it has to return by itself while the
  // first is still connected. The first must come through untouched: below it still obeys the stop
  // file and ends without an error.
  auto second = RunEngine(base::Context::Background(), c_, parts_);
  EXPECT_EQ(app::ExitCode(second), 3) << second;
  EXPECT_NE(Log().find("Работа клиента уже запущена в этом сеансе, вторая не нужна"), std::string::npos);
  std::ofstream(world_.Host(c_.StopFile)) << "";
  ASSERT_EQ(run.wait_for(base::Roomy(10s)), std::future_status::ready);
  EXPECT_FALSE(run.get());
}

TEST_F(RunTest, ARefusedTokenWithANewSavedOneRestarts) {
  // The run starts with a token the service refuses; by the time it asks, a
  // new sign-in has been saved.
  std::string fresh = tree_->MintToken("ivan");
  std::atomic<int> reads = 0;
  c_.Credentials = [&]() -> base::Result<std::pair<std::string, std::string>> {
    // Only the first read gives the refused token, each later one the new. The run starts with
    // "отозван", is refused by the node, reads the saved sign-in again and finds another token
    // there, so it ends with code 6 for a restart.
    return std::pair{std::string("ivan"), std::string(reads++ == 0 ? "отозван" : fresh)};
  };
  auto run = Start();
  ASSERT_EQ(run.wait_for(base::Roomy(15s)), std::future_status::ready) << Log();
  auto err = run.get();
  EXPECT_EQ(app::ExitCode(err), 6) << err;
  EXPECT_NE(Log().find("Сохранён новый вход — работа клиента перезапускается с ним (сервер не принял токен)"),
            std::string::npos)
      << Log();
  // With a new sign-in already saved there is nothing to ask of the user, so the notice to sign in
  // again must not appear.
  EXPECT_EQ(Log().find("Уведомление: Войдите заново"), std::string::npos) << Log();
}

TEST_F(RunTest, ARefusedTokenWithoutANewOneIsToldOnce) {
  token_ = "отозван";
  auto run = Start();
  ASSERT_TRUE(WaitLog("Уведомление: Войдите заново")) << Log();
  std::this_thread::sleep_for(300ms);
  std::string log = Log();
  // The first and the last occurrence being at the same place means that there is exactly one.
  // Both cannot be npos, as the wait above has already found the line.
  EXPECT_EQ(log.find("Уведомление: Войдите заново"), log.rfind("Уведомление: Войдите заново")) << log;
  std::ofstream(world_.Host(c_.StopFile)) << "";
  ASSERT_EQ(run.wait_for(base::Roomy(10s)), std::future_status::ready) << Log();
  EXPECT_FALSE(run.get()) << "the run waits for a new sign-in and stops normally";
}

TEST_F(RunTest, APlaceholderOpenedByAProgramHydratesThroughTheRun) {
  const std::string data = "содержимое с сервера";
  // Size and hash are taken from the bytes, not the letters: in UTF-8 these 20 characters make 38
  // bytes. The returned id ties three things together: the tree's entry, the content stored under
  // it and the identity written into the placeholder, by which the download finds its file.
  std::string id = tree_->AddFile("отчёт.txt", std::nullopt, static_cast<int64_t>(data.size()), arkel::Sha256Hex(data));
  auto content = testnode::Content::New();
  content->Put(id, data);
  // An empty answer leaves the request to the node's usual handling, so only downloads are served
  // from content. The lambda holds its own shared pointer, which keeps the content alive for as
  // long as the node may call it.
  node_->Intercept([content](const testnode::Request& r) -> std::optional<testnode::Answer> {
    if (r.path.ends_with("/download")) return content->Serve(r);
    return std::nullopt;
  });
  // The reconciliation stands in for the mirror: the walked file gets its placeholder.
  parts_.Build = [&](mirror::Mirror&, const base::Context&) {
    return topPlaceholder(c_.Root, "отчёт.txt", id, static_cast<int64_t>(data.size()));
  };
  auto run = Start();
  ASSERT_TRUE(WaitLog("Папка сверена с указателем\n")) << Log();

  // The file is read by a simulated process of its own, as another program would do it. The
  // placeholder has no content on disk, so the bytes compared below can only have come through the
  // run's callbacks and the node.
  winsim::SimProcess reader(4321, "C:\\Windows\\notepad.exe");
  auto h = reader.Open(c_.Root + "\\отчёт.txt", winapi::GENERIC_READ, winapi::FILE_SHARE_READ);
  ASSERT_TRUE(h) << h.error();
  auto got = reader.Read(*h, 0, static_cast<uint32_t>(data.size()));
  (void)reader.Close(*h);
  // The result is checked after the handle is closed: a failed ASSERT leaves the test at once and
  // would otherwise leave the file open in the reader.
  ASSERT_TRUE(got) << got.error() << "\n" << Log();
  EXPECT_EQ(*got, data);

  std::ofstream(world_.Host(c_.StopFile)) << "";
  ASSERT_EQ(run.wait_for(base::Roomy(10s)), std::future_status::ready) << Log();
  EXPECT_FALSE(run.get()) << Log();
  EXPECT_EQ(winsim::HeldNow().connections, 0u);
}

// A pinned file downloading from a node that stalls: the stop does not wait for
// the download (the hydrator's transfers end before the pin manager's wait).
TEST_F(RunTest, AStopDuringASlowPinnedDownloadEndsAtOnce) {
  // 3 << 20 is 3,145,728 bytes, while the node stalls at 1000, so the transfer is certain to be
  // unfinished when the stop is asked for.
  const std::string data(3 << 20, 'p');
  std::string id = tree_->AddFile("закреплён.bin", std::nullopt, static_cast<int64_t>(data.size()),
                                  arkel::Sha256Hex(data));
  auto content = testnode::Content::New();
  content->Put(id, data);
  std::atomic<int> downloads = 0;
  node_->Intercept([&, content](const testnode::Request& r) -> std::optional<testnode::Answer> {
    if (!r.path.ends_with("/download")) return std::nullopt;
    ++downloads;
    auto a = content->Serve(r);
    a.stallAt = 1000;  // a few bytes, then nothing until the node closes
    return a;
  });
  // The placeholder has to exist before it can be opened and pinned; the pin is what makes the run
  // download the file without any program reading it. Each failure is returned, so that it shows
  // as a failed reconciliation and not just as a download that never comes.
  parts_.Build = [&](mirror::Mirror&, const base::Context&) {
    if (auto err = topPlaceholder(c_.Root, "закреплён.bin", id, static_cast<int64_t>(data.size()))) return err;
    auto h = cf::OpenForMeta(cf::LongPath(c_.Root + "\\закреплён.bin"));
    if (!h) return h.error();
    return cf::SetPin(h->Get(), winapi::CF_PIN_STATE_PINNED, 0);
  };
  auto run = Start();
  // The stop is asked for only once a download request has reached the node. Otherwise the test
  // would measure the stop of an idle run and pass without a transfer to interrupt.
  ASSERT_TRUE(WaitFor([&] { return downloads.load() > 0; })) << Log();
  std::this_thread::sleep_for(50ms);  // the transfer is under way
  auto asked = steady_clock::now();
  std::ofstream(world_.Host(c_.StopFile)) << "";
  // The stop file is looked at every 500 ms; the rest is the stop itself.
  ASSERT_EQ(run.wait_for(base::Roomy(2s)), std::future_status::ready) << Log();
  EXPECT_FALSE(run.get()) << Log();
  EXPECT_LT(steady_clock::now() - asked, base::Roomy(2s));
  EXPECT_EQ(winsim::HeldNow().connections, 0u);
}

TEST_F(RunTest, TheUpdateRunnerAsksTheNodesAndStopsWithTheRun) {
  auto u = std::make_shared<update::Config>();
  u->Dir = std::string(kData) + "\\update";
  u->Self = 5;
  u->Key = std::string(32, 'k');
  // Install does nothing but return an error ("must not be installed"). The test needs only the
  // runner's question to the node and a stop that the runner does not hold up.
  u->Install = [](const std::string&) { return base::Error::New("не должен ставиться"); };
  c_.Update = u;
  auto run = Start();
  ASSERT_TRUE(WaitFor([&] { return node_->Count("GET", "/api/app/windows/latest") > 0; })) << Log();
  std::ofstream(world_.Host(c_.StopFile)) << "";
  ASSERT_EQ(run.wait_for(base::Roomy(10s)), std::future_status::ready) << Log();
  EXPECT_FALSE(run.get()) << Log();
}

TEST_F(RunTest, AnInterruptedSignOutIsFinishedAndOneOfAnOlderSignInDropped) {
  // Paths come in two forms here: std::filesystem needs the host path that world_.Host gives,
  // while writeSignOutState takes the Windows path. Both name the same record.
  std::string record = world_.Host(std::string(kData) + "\\sign-out.json");
  std::filesystem::create_directories(world_.Host(kData));
  app::SignOutState older;
  older.phase = std::string(app::kPhaseRevoked);
  older.root = c_.Root;
  older.login = "ivan";
  // The record carries a mark made from the token, not the token. This one is made from another
  // token than the saved one, which shows that the user has signed in again since: the sign-out is
  // dropped and the run starts as usual.
  older.token = app::tokenMark("прежний");
  ASSERT_FALSE(app::writeSignOutState(std::string(kData) + "\\sign-out.json", older));
  auto run = Start();
  ASSERT_TRUE(WaitLog("Папка подключена")) << Log();
  EXPECT_NE(Log().find("Прерванный выход другого входа отброшен: сохранён новый вход"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(record));
  std::ofstream(world_.Host(c_.StopFile)) << "";
  ASSERT_EQ(run.wait_for(base::Roomy(10s)), std::future_status::ready) << Log();
  EXPECT_FALSE(run.get());

  // A sign-out that got past its point of no return is finished before anything starts.
  app::SignOutState committed = older;
  // Only the phase differs from the first record; the login and the token's mark are the same.
  // Together with credentials that report nothing saved, it makes the run finish the sign-out and
  // return errNotSignedIn without needing a stop.
  committed.phase = std::string(app::kPhaseCommitted);
  c_.Credentials = []() -> base::Result<std::pair<std::string, std::string>> { return base::Fail(creds::ErrNotSaved); };
  ASSERT_FALSE(app::writeSignOutState(std::string(kData) + "\\sign-out.json", committed));
  auto err = RunEngine(ctx_, c_, parts_);
  EXPECT_EQ(err, app::errNotSignedIn) << err << "\n" << Log();
  EXPECT_NE(Log().find("Выход выполнен"), std::string::npos) << Log();
  EXPECT_FALSE(std::filesystem::exists(record));
}

// A record to resume that names another folder, index or unsent folder than
// this user's settings give: the run ends with the failure and moves or
// deletes nothing, the record stays.
TEST_F(RunTest, AForeignRecordToResumeDeletesNothing) {
  std::string other = "C:\\Users\\test\\Другая";
  std::filesystem::create_directories(world_.Host(other));
  std::ofstream(world_.Host(other + "\\важное.txt")) << "данные";
  std::ofstream(world_.Host(other + "\\index.sqlite3")) << "чужой указатель";
  std::string record = std::string(kData) + "\\sign-out.json";
  std::filesystem::create_directories(world_.Host(kData));
  // Each case points one field at the foreign folder, and the two later ones keep the right root
  // so that the check of the root does not answer for them. The part is the piece of the error
  // message that must name the offending field.
  struct Case {
    std::string root, index, unsent, part;
  } cases[] = {
      {other, "", "", "папка " + other},
      {c_.Root, other + "\\index.sqlite3", "", "указатель " + other},
      {c_.Root, "", other, "«не отправлено» " + other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    app::SignOutState s;
    s.phase = std::string(app::kPhaseRecorded);
    s.root = c.root;
    s.index = c.index;
    s.unsent = c.unsent;
    s.login = "ivan";
    // Login and mark match the saved sign-in. With another token's mark the record could be
    // dropped as an older sign-in's, as in the test above, and its paths would never be put to the
    // test.
    s.token = app::tokenMark(token_);
    ASSERT_FALSE(app::writeSignOutState(record, s));
    auto err = RunEngine(ctx_, c_, parts_);
    ASSERT_TRUE(err) << Log();
    EXPECT_TRUE(err.Message().starts_with("прерванный выход не завершён: запись выхода")) << err;
    EXPECT_NE(err.Message().find(c.part), std::string::npos) << err;
    EXPECT_NE(err.Message().find("ничего не удалено"), std::string::npos) << err;
    EXPECT_EQ(Read(world_.Host(other + "\\важное.txt")), "данные");
    EXPECT_EQ(Read(world_.Host(other + "\\index.sqlite3")), "чужой указатель");
    EXPECT_TRUE(std::filesystem::exists(world_.Host(record)));
    EXPECT_FALSE(std::filesystem::exists(world_.Host(c_.UnsentDir)));
    EXPECT_EQ(Log().find("Выход: папка"), std::string::npos) << Log();
  }
}

TEST_F(RunTest, ASignOutAskedThroughTheEventEndsTheRunSignedOut) {
  c_.SignOutEvent = "Local\\Velkor-sign-out-test";
  SavedUntilDeleted();
  auto run = Start();
  ASSERT_TRUE(WaitLog("Папка сверена с указателем\n")) << Log();
  auto asked = app::askEngine(c_.SignOutEvent, "событие выхода");
  // Two things are checked: that asking gave no error, and that its answer is true. Dereferencing
  // comes second, as a failed result has no value to read.
  ASSERT_TRUE(asked && *asked) << Log();
  ASSERT_EQ(run.wait_for(base::Roomy(20s)), std::future_status::ready) << Log();
  auto err = run.get();
  // The run ends by itself, with no stop file written. By then the sign-out is complete on both
  // sides: the saved sign-in is deleted here and the node no longer accepts the token.
  EXPECT_EQ(err, app::errNotSignedIn) << err << "\n" << Log();
  EXPECT_TRUE(deleted_);
  EXPECT_FALSE(tree_->TokenValid(token_));
  EXPECT_NE(Log().find("Выход выполнен"), std::string::npos) << Log();
  EXPECT_EQ(winsim::HeldNow().connections, 0u);
}

TEST_F(RunTest, NoNodesEndsWithFour) {
  c_.Nodes = nullptr;
  EXPECT_EQ(app::ExitCode(RunEngine(ctx_, c_, parts_)), 4);
}

// ---- With the desktop shell ----


TEST_F(ShellRunTest, TheTrayShowsTheRunItsMenuOpensTheStatusAndTheStopTakesItAway) {
  auto run = Start();
  ASSERT_TRUE(WaitLog("Папка сверена с указателем\n")) << Log();
  // The icon may not be there yet, or not any more, at any poll, so its presence is tested before
  // its text is read, also in the failure message.
  ASSERT_TRUE(WaitFor([] { return Icon() && Icon()->tip == "Velkor — Синхронизация включена"; }))
      << (Icon() ? Icon()->tip : "no icon") << "\n" << Log();
  Choose("Настройки…");
  ASSERT_TRUE(WaitFor([] { return View("Velkor").has_value(); })) << Log();

  std::ofstream(world_.Host(c_.StopFile)) << "";
  ASSERT_EQ(run.wait_for(base::Roomy(15s)), std::future_status::ready) << Log();
  EXPECT_FALSE(run.get()) << Log();
  EXPECT_TRUE(winsim::TrayIcons().empty());
  EXPECT_TRUE(winsim::LiveWebViews().empty());
}

// A request the node answers with a failure is no lost connection: the tray
// keeps its state and names the failure beside it; a node that is gone is
// "Нет связи с сервером".
TEST_F(ShellRunTest, TheTrayTellsAFailedRequestFromALostConnection) {
  auto run = Start();
  ASSERT_TRUE(WaitLog("Папка сверена с указателем\n")) << Log();
  node_->Intercept([](const testnode::Request& r) -> std::optional<testnode::Answer> {
    // Only feed reads that carry a cursor fail; everything else, the event stream included, is
    // answered as usual. So the node stays reachable and the run sees a failed request, not a lost
    // connection.
    if (r.path != "/api/files/changes" || !r.Param("cursor")) return std::nullopt;
    return testnode::ErrorAnswer(500, "Сбой сервера");
  });
  winsim::RaiseNetworkChange();  // a wake: the stream reopens and the feed is read
  ASSERT_TRUE(WaitLog("Синхронизация: Сбой сервера")) << Log();
  // Each call opens the tray menu anew and searches the entries it showed, so that a repeated call
  // sees the run's present state and not an earlier menu. Without an icon there is no menu, which
  // counts as no problem shown.
  auto problem = [] {
    auto icon = Icon();
    if (!icon) return false;
    winsim::ChooseTrayMenu(icon->hwnd, icon->id, "");
    for (const auto& e : winsim::LastMenu()) {
      if (e.title == "Сервер не выполнил запрос: Сбой сервера") return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitFor(problem)) << Log();
  EXPECT_EQ(Icon()->tip, "Velkor — Синхронизация включена");

  node_->Close();
  // The network change wakes the run, so that it turns to the closed node now instead of at some
  // later read. The tray then tells of the lost connection, and the menu entry about the failed
  // request has to go.
  winsim::RaiseNetworkChange();
  ASSERT_TRUE(WaitFor([] { return Icon() && Icon()->tip == "Velkor — Нет связи с сервером"; }))
      << (Icon() ? Icon()->tip : "no icon") << "\n" << Log();
  EXPECT_TRUE(WaitFor([&] { return !problem(); }));

  std::ofstream(world_.Host(c_.StopFile)) << "";
  ASSERT_EQ(run.wait_for(base::Roomy(15s)), std::future_status::ready) << Log();
  EXPECT_FALSE(run.get()) << Log();
}

TEST_F(ShellRunTest, ASignOutConfirmedInTheWindowEndsTheRunForTheSignedOutShell) {
  std::future<base::Error> run;
  AskToSignOut(run);
  // A fatal failure inside the helper returns only from the helper. Without this check the test
  // would go on and dereference a window that was never opened.
  if (HasFatalFailure()) return;
  auto asked = winsim::PageCall(View("Выход — Velkor")->hwnd, "confirmSignOut", "[]");
  ASSERT_TRUE(asked) << asked.error();
  ASSERT_EQ(run.wait_for(base::Roomy(20s)), std::future_status::ready) << Log();
  auto err = run.get();
  // The run ends with code 6, the one that asks for a restart, while the sign-out asked through
  // the event above ended with errNotSignedIn. The new run then finds nobody signed in.
  EXPECT_EQ(app::ExitCode(err), 6) << err << "\n" << Log();
  EXPECT_TRUE(deleted_);
  EXPECT_FALSE(tree_->TokenValid(token_));
  EXPECT_NE(Log().find("Получен запрос выхода из окна"), std::string::npos) << Log();
  EXPECT_NE(Log().find("Выход выполнен"), std::string::npos) << Log();
  EXPECT_TRUE(winsim::TrayIcons().empty());
}

// The page confirmed twice in a row: the second request finds the first still
// waiting in the run's one-slot channel (or the sign-out under way) and adds
// nothing; the sign-out runs once and ends the run.
TEST_F(ShellRunTest, ASecondConfirmationWhileTheFirstWaitsSignsOutOnce) {
  std::future<base::Error> run;
  AskToSignOut(run);
  if (HasFatalFailure()) return;
  // The window's handle is taken once, before the first confirmation: that call may already set
  // the sign-out going and close the window, and looking it up again could find nothing.
  auto hwnd = View("Выход — Velkor")->hwnd;
  auto first = winsim::PageCall(hwnd, "confirmSignOut", "[]");
  auto second = winsim::PageCall(hwnd, "confirmSignOut", "[]");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ(run.wait_for(base::Roomy(20s)), std::future_status::ready) << Log();
  auto err = run.get();
  EXPECT_EQ(app::ExitCode(err), 6) << err << "\n" << Log();
  auto count = [&](const std::string& line) {
    std::string log = Log();
    int n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  // The window logs both requests, but askSignOut only sets an auto-reset event, and setting it
  // again before it is waited for adds nothing. So two requests are logged as made, one as
  // received and one sign-out as done.
  EXPECT_EQ(count("Выход запрошен в окне"), 2) << Log();
  EXPECT_EQ(count("Получен запрос выхода из окна"), 1) << Log();
  EXPECT_EQ(count("Выход выполнен"), 1) << Log();
  EXPECT_TRUE(deleted_);
  EXPECT_FALSE(tree_->TokenValid(token_));
}

TEST_F(ShellRunTest, NobodySignedInWaitsInTheTrayUntilTheStopOrANewSignIn) {
  std::atomic<bool> saved = false;
  c_.ReloadEvent = "Local\\Velkor-reload-test";
  c_.Credentials = [&]() -> base::Result<std::pair<std::string, std::string>> {
    if (!saved) return base::Fail(creds::ErrNotSaved);
    return std::pair{std::string("ivan"), token_};
  };
  // The program's log lives in the data folder: it is there before the run.
  std::filesystem::create_directories(world_.Host(kData));
  // The stop file ends the wait without an error and without a sync root.
  auto run = Start();
  ASSERT_TRUE(WaitFor([] { return Icon() && Icon()->tip == "Velkor — Вход не выполнен"; })) << Log();
  ASSERT_TRUE(WaitFor([] { return View("Вход — Velkor").has_value(); })) << Log();
  std::ofstream(world_.Host(c_.StopFile)) << "";
  ASSERT_EQ(run.wait_for(base::Roomy(15s)), std::future_status::ready) << Log();
  EXPECT_FALSE(run.get()) << Log();
  EXPECT_NE(Log().find("Вход не выполнен: значок у часов и окно входа ждут входа"), std::string::npos) << Log();
  // This is the other way for a run without a sign-in to end, at once and without waiting. Its
  // absence shows that the run stayed for the shell; the empty list below shows that no sync root
  // was registered meanwhile.
  EXPECT_EQ(Log().find("Вход не выполнен: работа клиента не запущена"), std::string::npos) << Log();
  EXPECT_TRUE(syncroot::Current()->empty());
  EXPECT_TRUE(winsim::TrayIcons().empty());

  // A sign-in saved by another process ends it with the restart.
  ui::forgetTrayStartedForTests();
  run = Start();
  ASSERT_TRUE(WaitFor([] { return View("Вход — Velkor").has_value(); })) << Log();
  // The flag is set before the event: the event only tells the run to look again, and a look that
  // came first would still find nothing saved.
  saved = true;
  auto told = app::askEngine(c_.ReloadEvent, "событие нового входа");
  ASSERT_TRUE(told && *told) << Log();
  ASSERT_EQ(run.wait_for(base::Roomy(15s)), std::future_status::ready) << Log();
  auto err = run.get();
  EXPECT_EQ(app::ExitCode(err), 6) << err << "\n" << Log();
  EXPECT_NE(Log().find("Сохранён вход — работа клиента перезапускается с ним"), std::string::npos) << Log();
}

TEST_F(ShellRunTest, ALostSignInShowsTheSignInWindowWhoseSignInRestartsTheRun) {
  // Login and token must change together: the run reads the pair through Credentials while the
  // sign-in window's save may be replacing it, so both sides take this lock.
  std::mutex savedMu;
  std::pair<std::string, std::string> saved{"ivan", "отозван"};
  c_.Credentials = [&]() -> base::Result<std::pair<std::string, std::string>> {
    std::lock_guard lk(savedMu);
    return saved;
  };
  c_.SaveCredentials = [&](const std::string& login, const std::string& token) {
    std::lock_guard lk(savedMu);
    saved = {login, token};
    return base::Error();
  };
  auto run = Start();
  ASSERT_TRUE(WaitFor([] { return Icon() && Icon()->tip == "Velkor — Войдите заново"; }))
      << (Icon() ? Icon()->tip : "no icon") << "\n" << Log();
  ASSERT_TRUE(WaitFor([] { return View("Вход — Velkor").has_value(); })) << Log();
  EXPECT_FALSE(View("Вход — Velkor")->activated) << "shown without taking the focus";
  // Waiting for zero seconds only asks for the state: timeout means that the run is still going. A
  // lost sign-in alone must not end it.
  EXPECT_EQ(run.wait_for(0s), std::future_status::timeout) << "the run waits for a new sign-in";

  // The page's arguments come as a JSON array, login first and password second. The node's new
  // token goes to SaveCredentials; the run then reads a token other than the refused one and ends
  // with code 6.
  auto signedIn = winsim::PageCall(View("Вход — Velkor")->hwnd, "signIn", R"(["ivan","пароль"])");
  ASSERT_TRUE(signedIn) << signedIn.error();
  ASSERT_EQ(run.wait_for(base::Roomy(20s)), std::future_status::ready) << Log();
  auto err = run.get();
  EXPECT_EQ(app::ExitCode(err), 6) << err << "\n" << Log();
  EXPECT_NE(Log().find("Вход выполнен в окне: ivan"), std::string::npos) << Log();
  EXPECT_NE(Log().find("Сохранён новый вход — работа клиента перезапускается с ним (вход в окне)"), std::string::npos)
      << Log();
  std::lock_guard lk(savedMu);
  // The token saved last must be one the node accepts, so the restarted run would not meet the
  // same refusal again.
  EXPECT_TRUE(tree_->TokenValid(saved.second));
}

}  // namespace
}  // namespace velkor::run
