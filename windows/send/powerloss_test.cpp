// The power fails while the sender works: the index goes through the
// power-loss layer, and the power fails as the k-th request reaches the node,
// which still carries it out (the answer and every unsynced write of the index
// are lost), or as the k-th sync of the index starts (the writes that rode
// without a sync of their own are lost: the progress of an upload before its
// last part, the end of a conversion, the take of a file, the answer of a file
// followed by another). After the restart a new sender finishes the work:
// nothing queued is lost, and the service holds every new item exactly once.
#include <set>
#include <tuple>

#include "core/api/transfer_fixture_test.h"
#include "core/powerloss/powerloss.h"
#include "windows/send/check_test.h"

namespace velkor::send {
namespace {

enum class CutAt { Request, Sync };

class PowerCut : public SenderScenario, public ::testing::WithParamInterface<std::tuple<CutAt, int>> {
 protected:
  void SetUp() override {
    powerloss::Install();
    powerloss::Restore();
    powerloss::CutAtSync(0);
    SenderScenario::SetUp();
    // Small parts: a file of several parts has its progress written between them.
    client_->tuning.partSize = 1024;
  }
  void TearDown() override {
    node_->Intercept(nullptr);
    powerloss::CutAtSync(0);
    powerloss::Restore();
    SenderScenario::TearDown();
  }
  // The machine starts again: the index opens anew over what was synced.
  void restart() {
    x_->Close();
    x_.reset();
    powerloss::Restore();
    auto x = index::Open(world_.Dir() + "/index.sqlite3",
                         {index::WithNameRule(index::WindowsNameRule()), queue::Schema()});
    ASSERT_TRUE(x) << x.error();
    x_ = std::move(*x);
    places_ = std::make_unique<DiskPlaceholders>(world_, x_.get());
  }
  // Every path the service shows, as often as it shows it.
  std::multiset<std::string> serverPaths() {
    auto items = tree_->Items();
    std::map<std::string, testnode::Item> byID;
    for (const auto& it : items) byID[it.id] = it;
    std::multiset<std::string> out;
    for (const auto& it : items) {
      std::string path = it.name;
      bool live = !it.deletedAt;
      for (auto up = it.parentId; live && up; up = byID[*up].parentId) {
        live = byID.contains(*up) && !byID[*up].deletedAt;
        path = byID[*up].name + "\\" + path;
      }
      if (live) out.insert(path);
    }
    return out;
  }
};

TEST_P(PowerCut, NothingQueuedIsLostAndNothingIsMadeTwice) {
  const auto [at, k] = GetParam();
  auto top = newFolder("", "Проект");
  auto drafts = newFolder(top.ID, "Проект\\Черновики");
  newFile(drafts.ID, "Проект\\Черновики\\план.txt", "план работ");
  newFile("", "итог.txt", "итог");
  // Three parts: the progress after the first two rides without a sync.
  const std::string report = api::Pattern(2049, 7);
  newFile(top.ID, "Проект\\отчёт.bin", report);
  // Everything queued is on disk before the work starts.
  ASSERT_EQ(ops().size(), 5u);

  int seen = 0;
  node_->Intercept([&](const testnode::Request&) -> std::optional<testnode::Answer> {
    if (++seen == k && at == CutAt::Request) powerloss::Cut();
    return std::nullopt;  // the node carries the request out
  });
  const int64_t syncsBefore = powerloss::Syncs();
  if (at == CutAt::Sync) powerloss::CutAtSync(k);
  {
    Probe s(config());
    for (int i = 0; i < 100 && !powerloss::Off(); ++i) {
      auto [done, pause] = s.turn(ctx_);
      if (done || powerloss::Off()) continue;
      if (ops().empty() && conversions().empty() && s.takeLater().empty()) break;
      now_ += 2s;
    }
  }
  powerloss::CutAtSync(0);
  node_->Intercept(nullptr);
  RecordProperty("requests", seen);
  RecordProperty("syncs", static_cast<int>(powerloss::Syncs() - syncsBefore));
  if (!powerloss::Off()) {
    // Fewer requests or syncs than the cut's number: the work ended with the power on.
    if (at == CutAt::Request) EXPECT_LT(seen, k);
    if (at == CutAt::Sync) EXPECT_LT(powerloss::Syncs() - syncsBefore, k);
  } else {
    ASSERT_NO_FATAL_FAILURE(restart());
    Probe s(config());
    s.retryConversions(true);  // as the loop starts
    drain(s);
  }
  EXPECT_TRUE(ops().empty()) << allLogs();
  EXPECT_TRUE(conversions().empty()) << allLogs();
  EXPECT_EQ(serverPaths(), (std::multiset<std::string>{"Проект", "Проект\\Черновики",
                                                       "Проект\\Черновики\\план.txt", "итог.txt",
                                                       "Проект\\отчёт.bin"}))
      << allLogs();
  // Nothing was made and then put away: the service holds only these items.
  EXPECT_EQ(tree_->Items().size(), 5u) << allLogs();
  // No final part went twice: a file whose last part may have reached the
  // service is looked for there, never sent again under its upload id (which
  // a node that has forgotten the upload would take for a new file).
  std::map<std::string, int> finals;
  for (const auto& p : uploads_->Parts()) {
    if (p.index + 1 == p.total) EXPECT_EQ(++finals[p.uploadId], 1) << p.fileName << "\n" << allLogs();
  }
  EXPECT_EQ(read("Проект\\отчёт.bin"), report);
  EXPECT_EQ(Disagreements(), std::vector<std::string>{}) << allLogs();
}

// An answer that rode with a later synced commit is lost with it: the file
// was not shown sent, and after the restart its upload is found on the
// service instead of being made again. So is the next file's, whose upload
// state was written ahead of its take and which was sent before its own
// answer, the last one, reached the disk.
TEST_F(PowerCut, AnAnswerLostWithTheNextFilesStateIsFoundOnTheService) {
  newFile("", "первый.txt", "первый");
  newFile("", "второй.txt", "второй");
  {
    Probe s(config());
    ASSERT_TRUE(s.turn(ctx_).first);
    EXPECT_FALSE(stat("первый.txt").placeholder) << "shown sent before its answer is on disk";
    powerloss::CutAtSync(1);  // the second file's answer, which carries the first one
    s.turn(ctx_);
    ASSERT_TRUE(powerloss::Off());
  }
  powerloss::CutAtSync(0);
  ASSERT_NO_FATAL_FAILURE(restart());
  Probe s(config());
  s.retryConversions(true);
  drain(s);
  EXPECT_TRUE(logged("«первый.txt»: прежняя загрузка дошла до сервера — ответ взят с сервера")) << allLogs();
  EXPECT_TRUE(logged("«второй.txt»: прежняя загрузка дошла до сервера — ответ взят с сервера")) << allLogs();
  EXPECT_TRUE(ops().empty()) << allLogs();
  EXPECT_TRUE(conversions().empty()) << allLogs();
  EXPECT_EQ(serverPaths(), (std::multiset<std::string>{"первый.txt", "второй.txt"})) << allLogs();
  EXPECT_TRUE(stat("первый.txt").placeholder && stat("первый.txt").inSync);
  EXPECT_EQ(Disagreements(), std::vector<std::string>{}) << allLogs();
}

// The next file is taken in the commit of the answer before it, which goes
// without a sync of its own: the power failing before the next sync loses the
// answer and the take together. After the restart the first file is found on
// the service, the second taken again, and each is there once.
TEST_F(PowerCut, ATakeThatRodeWithALostAnswerIsTakenAgain) {
  newFile("", "первый.txt", "первый");
  newFile("", "второй.txt", "второй");
  newFile("", "третий.txt", "третий");
  {
    Probe s(config());
    ASSERT_TRUE(s.turn(ctx_).first);
    auto queued = ops();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_TRUE(queued[0].Taken) << "the second file is taken with the first one's answer";
    EXPECT_FALSE(queued[1].Taken);
    powerloss::Cut();
  }
  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_EQ(ops().size(), 3u) << "the answer and the take are lost together";
  Probe s(config());
  s.retryConversions(true);
  drain(s);
  EXPECT_TRUE(logged("«первый.txt»: прежняя загрузка дошла до сервера — ответ взят с сервера")) << allLogs();
  EXPECT_TRUE(ops().empty()) << allLogs();
  EXPECT_TRUE(conversions().empty()) << allLogs();
  EXPECT_EQ(serverPaths(), (std::multiset<std::string>{"первый.txt", "второй.txt", "третий.txt"})) << allLogs();
  EXPECT_EQ(tree_->Items().size(), 3u) << allLogs();
  EXPECT_EQ(Disagreements(), std::vector<std::string>{}) << allLogs();
}

// The work takes seven requests and ten syncs (the answers of the first two
// files ride with the next file's upload state): a cut at each, and runs
// without one.
INSTANTIATE_TEST_SUITE_P(EveryRequest, PowerCut,
                         ::testing::Combine(::testing::Values(CutAt::Request), ::testing::Range(1, 9)));
INSTANTIATE_TEST_SUITE_P(EverySync, PowerCut,
                         ::testing::Combine(::testing::Values(CutAt::Sync), ::testing::Range(1, 17)));

}  // namespace
}  // namespace velkor::send
