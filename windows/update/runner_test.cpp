// The update runner on a fake clock against publishing nodes: checks, downloads,
// offers, installs by the button and by idleness, refusals and pauses.
#include <gtest/gtest.h>

#include <mutex>

#include "core/api/nodes.h"
#include "windows/update/fixture_test.h"
#include "windows/update/folder.h"
#include "windows/update/runner.h"

namespace velkor::update {
namespace {

using namespace std::chrono_literals;

class RunnerTest : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    AddNode();
    bytes_ = ProgramBytes(300'000);
    m_ = Signed(key_, 6, "0.6.0", bytes_);
  }
  void TearDown() override {
    if (stop_) stop_();
  }

  // Starts a runner as version code self; waits for its first check.
  void Start(int64_t self = 5) {
    Config c;
    c.Dir = kDir;
    c.Self = self;
    c.Key = Key();
    c.Nodes = [this] { return addresses_; };
    c.Idle = [this] {
      std::lock_guard lk(mu_);
      return idle_;
    };
    c.Press = press_;
    c.Install = [this](const std::string& path) {
      std::lock_guard lk(mu_);
      installs_.push_back(path);
      modes_.push_back(ModeOf(path));
      cv_.notify_all();
      return installErr_;
    };
    c.Offer = [this](const Offer& o) {
      std::lock_guard lk(mu_);
      offers_.push_back(o);
    };
    c.Tell = [this](std::string_view title, std::string_view text) {
      std::lock_guard lk(mu_);
      tells_.push_back(std::string(title) + "|" + std::string(text));
    };
    c.Log = [this](std::string_view line) {
      std::lock_guard lk(mu_);
      logs_.emplace_back(line);
      cv_.notify_all();
    };
    c.Clock = &clock_;
    c.Limits = FetchLimits{5s, 1s};
    c.HTTP = std::shared_ptr<api::HTTPClient>(&http_, [](api::HTTPClient*) {});
    stop_ = update::Run(base::Context::Background(), c);
    Settle();
  }
  // Waits until the runner has handled what is due and armed its timers again.
  void Settle(size_t timers = 2) { ASSERT_TRUE(clock_.WaitForPending(timers)); }
  void Advance(nanoseconds d, size_t timers = 2) {
    clock_.Advance(d);
    Settle(timers);
  }
  void Press() {
    press_->TrySend(true);
  }
  // Waits until Install was called n times in all.
  void WaitInstalls(size_t n) {
    std::unique_lock lk(mu_);
    EXPECT_TRUE(cv_.wait_for(lk, 10s, [&] { return installs_.size() >= n; }));
  }
  // Waits for a log line holding part.
  void WaitLogged(std::string_view part) {
    std::unique_lock lk(mu_);
    EXPECT_TRUE(cv_.wait_for(lk, 10s, [&] {
      for (auto& l : logs_) {
        if (l.find(part) != std::string::npos) return true;
      }
      return false;
    })) << part;
  }
  std::vector<std::string> Logs() {
    std::lock_guard lk(mu_);
    return logs_;
  }
  bool Logged(std::string_view part) {
    for (auto& l : Logs()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  void SetIdleSince(nanoseconds ago, bool busy = false) {
    std::lock_guard lk(mu_);
    idle_ = Idleness{busy, clock_.Now() - ago};
  }

  std::string Program() { return InFolder(kDir, FileName(6)); }

  base::FakeClock clock_;
  std::shared_ptr<base::Chan<bool>> press_ = std::make_shared<base::Chan<bool>>(1);
  std::function<void()> stop_;
  std::string bytes_;
  Manifest m_;

  std::mutex mu_;
  std::condition_variable cv_;
  Idleness idle_{true, {}};
  base::Error installErr_;
  std::vector<std::string> installs_, tells_, logs_;
  std::vector<unsigned> modes_;
  std::vector<Offer> offers_;
};

TEST_F(RunnerTest, FindsDownloadsOffersAndInstallsOnPress) {
  WriteHost(InFolder(kDir, "stray.tmp"), "left from before");
  PublishAll(m_, bytes_);
  Start();
  EXPECT_FALSE(HostExists(InFolder(kDir, "stray.tmp")));
  EXPECT_EQ(Logs(), (std::vector<std::string>{"Обновление: на сервере выпуск 0.6.0 (6), скачиваю",
                                              "Обновление: выпуск 0.6.0 скачан и проверен"}));
  EXPECT_EQ(offers_.back(), (Offer{"Доступно обновление 0.6.0", true}));
  EXPECT_TRUE(LoadState(kDir).Ready);

  // A later check of the same release downloads nothing again.
  Advance(6h);
  EXPECT_EQ(Publisher(0).Downloads(), 1u);

  Press();
  WaitInstalls(1);
  stop_();  // the runner ended by itself
  ASSERT_EQ(installs_, std::vector<std::string>{Program()});
  EXPECT_EQ(modes_[0], 0700u);
  EXPECT_TRUE(Logged("Обновление: ставлю 0.6.0 по кнопке, попытка 1"));
  State s = LoadState(kDir);
  EXPECT_EQ(s.Attempts, 1);
  EXPECT_TRUE(s.Pressed);
  EXPECT_EQ(s.LastAttempt, clock_.Now());

  // The new program runs: its runner tells of the update and clears the folder.
  logs_.clear();
  Start(6);
  EXPECT_EQ(Logs().front(), "Обновление до 0.6.0 выполнено");
  EXPECT_EQ(tells_, std::vector<std::string>{"Velkor обновлён до 0.6.0|"});
  EXPECT_EQ(LoadState(kDir), State{});
  EXPECT_TRUE(leftFiles(kDir).empty());
}

TEST_F(RunnerTest, InstallsByItselfOnlyWhenTheUserIsIdle) {
  PublishAll(m_, bytes_);
  SetIdleSince(5min);
  Start();
  Advance(30s);
  EXPECT_TRUE(installs_.empty());

  // Idle for 10 minutes: the next tick installs; the start fails.
  installErr_ = base::Error::New("нет");
  SetIdleSince(10min);
  Advance(30s);
  EXPECT_EQ(installs_.size(), 1u);
  EXPECT_TRUE(Logged("Обновление: ставлю 0.6.0 сам, попытка 1"));
  EXPECT_TRUE(Logged("Обновление: новая программа не запустилась: нет"));

  // No new attempt within 10 minutes of the last one; the third fails too.
  Advance(9min);
  EXPECT_EQ(installs_.size(), 1u);
  Advance(1min);
  Advance(10min);
  EXPECT_EQ(installs_.size(), 3u);
  EXPECT_EQ(offers_.back(), (Offer{"Обновление 0.6.0 не установилось", true}));
  Advance(30s);  // the next judgement finds the attempts used up
  EXPECT_EQ(tells_, std::vector<std::string>{
                        "Обновление 0.6.0 не установилось|Откройте окно Velkor и нажмите «Обновить»."});
  EXPECT_TRUE(Logged("Обновление: Обновление 0.6.0 не установилось за 3 попытки — ждёт кнопки «Обновить»"));
  Advance(30min);
  EXPECT_EQ(installs_.size(), 3u);
  EXPECT_EQ(tells_.size(), 1u);

  // Only the button installs now.
  installErr_ = {};
  Press();
  WaitInstalls(4);
  stop_();
  EXPECT_TRUE(Logged("Обновление: ставлю 0.6.0 по кнопке, попытка 4"));
}

TEST_F(RunnerTest, ABusyUserIsNeverIdle) {
  PublishAll(m_, bytes_);
  SetIdleSince(1h, true);
  Start();
  Advance(30s);
  EXPECT_TRUE(installs_.empty());
}

TEST_F(RunnerTest, ATamperedFileIsRemovedAndFetchedAgainLater) {
  std::string tampered = bytes_;
  tampered[1234] ^= 1;
  PublishAll(m_, tampered);
  SetIdleSince(1h);
  Start();
  EXPECT_TRUE(Logged("Обновление: файл выпуска 0.6.0 удалён — скачанный файл не тот, что подписан: SHA-256 не "
                     "сходится; скачаю снова"));
  EXPECT_FALSE(HostExists(Program()));
  EXPECT_EQ(LoadState(kDir).BadDownloads, 1);
  EXPECT_EQ(offers_.back(), Offer{});

  // The next check comes 15 minutes later; the file is right this time.
  PublishAll(m_, bytes_);
  Advance(14min);
  EXPECT_EQ(Publisher(0).Downloads(), 1u);
  // Downloaded, verified, and installed at once: the user is idle.
  clock_.Advance(1min);
  WaitInstalls(1);
  EXPECT_EQ(Publisher(0).Downloads(), 2u);
  EXPECT_EQ(modes_[0], 0700u);
}

TEST_F(RunnerTest, AManifestSignedWithAnotherKeyIsRefusedAndRemembered) {
  auto stranger = testnode::ReleaseKey::Generate().value();
  Manifest forged = Signed(stranger, 6, "0.6.0", bytes_);
  PublishAll(forged, bytes_);
  SetIdleSince(1h);
  Start();
  EXPECT_EQ(Logs(), std::vector<std::string>{"Обновление: ответ о выпуске 0.6.0 отвергнут — подпись выпуска не "
                                             "сходится; ждём другого ответа сервера"});
  EXPECT_EQ(LoadState(kDir).Refused, forged);
  EXPECT_EQ(Publisher(0).Downloads(), 0u);

  // The same answer is passed over quietly; another answer is judged anew.
  Advance(6h);
  EXPECT_EQ(Logs().size(), 1u);
  EXPECT_EQ(Publisher(0).Queries(), 2u);
  PublishAll(m_, bytes_);
  clock_.Advance(6h);
  WaitInstalls(1);
  EXPECT_TRUE(Logged("Обновление: выпуск 0.6.0 скачан и проверен"));
  EXPECT_EQ(LoadState(kDir).Refused, forged);
}

TEST_F(RunnerTest, AFileWhoseSignatureFailsAtInstallIsNeverStarted) {
  PublishAll(m_, bytes_);
  Start();
  stop_();
  // The kept state names a target that this build's key does not sign.
  State s = LoadState(kDir);
  auto stranger = testnode::ReleaseKey::Generate().value();
  s.Target = Signed(stranger, 6, "0.6.0", bytes_);
  ASSERT_FALSE(SaveState(kDir, s));
  logs_.clear();
  SetIdleSince(1h);
  Start();  // the check finds the release it holds ready and passes over it
  Press();
  WaitLogged("Обновление: ответ о выпуске 0.6.0 отвергнут — подпись выпуска не сходится");
  Advance(30s);
  EXPECT_TRUE(installs_.empty());
  EXPECT_FALSE(HostExists(Program()));
  EXPECT_EQ(LoadState(kDir).Refused, s.Target);
  EXPECT_FALSE(LoadState(kDir).Ready);
}

TEST_F(RunnerTest, TruncatedDownloadsPauseLongerEachTime) {
  PublishAll(m_, bytes_.substr(0, 100'000));
  SetIdleSince(1h);
  Start();
  EXPECT_TRUE(Logged("Обновление: выпуск 0.6.0 не скачан: " + addresses_[0] + ": получено 100000 байт из 300000"));
  struct Step {
    nanoseconds wait;
    size_t downloads;
  } steps[] = {{14min, 1}, {1min, 2}, {59min, 2}, {1min, 3}, {5h, 3}};
  for (auto& st : steps) {
    Advance(st.wait);
    EXPECT_EQ(Publisher(0).Downloads(), st.downloads);
  }
  EXPECT_TRUE(Logged("Обновление: выпуск 0.6.0 не получен целым 3 раза подряд"));
  EXPECT_EQ(LoadState(kDir).BadDownloads, 3);
  EXPECT_TRUE(installs_.empty());

  // The count survives a restart: the pause owed is waited out first.
  stop_();
  Advance(30min, 0);
  Start();  // 30 min of the 6 h pause are left
  EXPECT_EQ(Publisher(0).Downloads(), 3u);
  PublishAll(m_, bytes_);
  clock_.Advance(30min);
  WaitInstalls(1);
  EXPECT_EQ(Publisher(0).Downloads(), 4u);
}

TEST_F(RunnerTest, ACutDownloadIsResumedAtTheNextCheck) {
  PublishAll(m_, bytes_);
  Publisher(0).SetFaults({.cutAfter = 120'000}, 1);
  Start();
  EXPECT_TRUE(Logged("Обновление: выпуск 0.6.0 не скачан: " + addresses_[0] + ": "));
  auto kept = ReadHost(InFolder(kDir, partName(m_))).size();
  EXPECT_GT(kept, 0u);
  Advance(15min);
  EXPECT_TRUE(LoadState(kDir).Ready);
  std::vector<std::string> ranges;
  for (auto& r : nodes_[0]->Log()) {
    if (r.path == "/api/app/windows/download") ranges.push_back(r.Header("Range"));
  }
  EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=" + std::to_string(kept) + "-"}));
  EXPECT_EQ(ReadHost(Program()), bytes_);
}

TEST_F(RunnerTest, AReleaseNotAboveTheRunningOneIsDroppedQuietly) {
  PublishAll(Signed(key_, 5, "0.5.0", bytes_), bytes_);
  Start();
  Advance(6h);
  EXPECT_TRUE(Logs().empty());
  EXPECT_EQ(Publisher(0).Queries(), 2u);
  EXPECT_EQ(Publisher(0).Downloads(), 0u);
}

TEST_F(RunnerTest, NotPublishedAndNoAnswer) {
  Start();  // nothing published: quiet, next check in 6 h
  Advance(5h);
  EXPECT_EQ(Publisher(0).Queries(), 1u);
  Advance(1h);
  EXPECT_EQ(Publisher(0).Queries(), 2u);
  EXPECT_TRUE(Logs().empty());

  nodes_[0]->Script("GET", "/api/app/windows/latest", {testnode::Answer{.status = 502, .body = ""}});
  Advance(6h);
  ASSERT_EQ(Logs().size(), 1u);
  EXPECT_EQ(Logs()[0], "Обновление: сервер не ответил о выпуске: " + addresses_[0] + ": ответ 502");
  Advance(15min);
  EXPECT_EQ(Publisher(0).Queries(), 3u);  // the scripted answer is not counted by the publisher
}

TEST_F(RunnerTest, AWithdrawnReleaseIsDroppedButKept) {
  PublishAll(m_, bytes_);
  Start();
  ASSERT_TRUE(LoadState(kDir).Ready);
  Publisher(0).Unpublish();
  Advance(6h);
  State s = LoadState(kDir);
  EXPECT_FALSE(s.Ready);
  EXPECT_EQ(s.Target, m_);
  EXPECT_TRUE(leftFiles(kDir).empty());
  EXPECT_EQ(offers_.back(), Offer{});
  EXPECT_EQ(Logs().size(), 2u);  // the download's two lines, nothing for the withdrawal
}

TEST_F(RunnerTest, NothingIsFetchedWhileTheStateCannotBeSaved) {
  PublishAll(m_, bytes_);
  // A folder where the state file should be: every save fails.
  std::filesystem::create_directories(HostOf(InFolder(kDir, "state.json")));
  Start();
  EXPECT_EQ(Publisher(0).Downloads(), 0u);
  auto logs = Logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_TRUE(logs[1].starts_with("Обновление: память обновления не записана: ")) << logs[1];

  // Tried again after the failed check's pause; logged again once a minute has passed.
  Advance(15min);
  EXPECT_EQ(Publisher(0).Downloads(), 0u);
  EXPECT_EQ(Logs().size(), 4u);
}

TEST_F(RunnerTest, PressWithNothingReady) {
  Start();
  Press();
  WaitLogged("Обновление: «Обновить» нажата, но готового выпуска нет");
}

TEST_F(RunnerTest, StopEndsAStalledDownload) {
  PublishAll(m_, bytes_);
  Publisher(0).SetFaults({.stallAfter = 1000});
  Config c;
  c.Dir = kDir;
  c.Self = 5;
  c.Key = Key();
  c.Nodes = [this] { return addresses_; };
  c.Clock = &clock_;
  c.Limits = FetchLimits{5s, 60s};
  auto stop = update::Run(base::Context::Background(), c);
  std::this_thread::sleep_for(50ms);
  auto t0 = std::chrono::steady_clock::now();
  stop();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(NodesFirst, TheCurrentNodeThenTheRestInOrder) {
  EXPECT_TRUE(nodesFirst(nullptr).empty());
  auto pool = api::NewNodes({"https://a.example", "https://b.example", "https://c.example"}, false, nullptr, nullptr);
  ASSERT_TRUE(pool.has_value());
  EXPECT_EQ(nodesFirst(pool->get()),
            (std::vector<std::string>{"https://a.example", "https://b.example", "https://c.example"}));
}

}  // namespace
}  // namespace velkor::update
