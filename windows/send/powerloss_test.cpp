// The power fails while the sender works: the index goes through the
// power-loss layer, and the power fails as the k-th request reaches the node,
// which still carries it out (the answer and every unsynced write of the index
// are lost). After the restart a new sender finishes the work: nothing queued
// is lost, and the service holds every new item exactly once.
#include <set>

#include "core/powerloss/powerloss.h"
#include "windows/send/check_test.h"

namespace velkor::send {
namespace {

class PowerCut : public SenderScenario, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    powerloss::Install();
    powerloss::Restore();
    SenderScenario::SetUp();
  }
  void TearDown() override {
    node_->Intercept(nullptr);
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
  auto top = newFolder("", "Проект");
  auto drafts = newFolder(top.ID, "Проект\\Черновики");
  newFile(drafts.ID, "Проект\\Черновики\\план.txt", "план работ");
  newFile("", "итог.txt", "итог");
  // Everything queued is on disk before the work starts.
  ASSERT_EQ(ops().size(), 4u);

  int seen = 0;
  node_->Intercept([&](const testnode::Request&) -> std::optional<testnode::Answer> {
    if (++seen == GetParam()) powerloss::Cut();
    return std::nullopt;  // the node carries the request out
  });
  {
    Probe s(config());
    for (int i = 0; i < 100 && !powerloss::Off(); ++i) {
      auto [done, pause] = s.turn(ctx_);
      if (done || powerloss::Off()) continue;
      if (ops().empty() && conversions().empty() && s.takeLater().empty()) break;
      now_ += 2s;
    }
  }
  node_->Intercept(nullptr);
  RecordProperty("requests", seen);
  if (!powerloss::Off()) {
    // Fewer requests than the cut's number: the work ended with the power on.
    EXPECT_LT(seen, GetParam());
  } else {
    ASSERT_NO_FATAL_FAILURE(restart());
    Probe s(config());
    drain(s);
  }
  EXPECT_TRUE(ops().empty()) << allLogs();
  EXPECT_TRUE(conversions().empty()) << allLogs();
  EXPECT_EQ(serverPaths(), (std::multiset<std::string>{"Проект", "Проект\\Черновики",
                                                       "Проект\\Черновики\\план.txt", "итог.txt"}))
      << allLogs();
  EXPECT_EQ(Disagreements(), std::vector<std::string>{}) << allLogs();
}

// The work takes four requests: a cut at each, and a run without one.
INSTANTIATE_TEST_SUITE_P(EveryRequest, PowerCut, ::testing::Range(1, 6));

}  // namespace
}  // namespace velkor::send
