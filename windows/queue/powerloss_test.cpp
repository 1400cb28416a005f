// The power fails while the queue is worked: random steps run on an index file
// through the power-loss layer, which drops every write not yet synced when the
// power fails at the n-th sync; after the restart the file must hold exactly the
// state of the last step the queue reported as done. Every step is local work
// (a queued operation, a take, a completion), so none may be lost, however the
// sender would judge it next (a lost take makes it send a creation twice).
#include "core/powerloss/powerloss.h"
#include "windows/queue/driver_test.h"
#include "windows/queue/fixture_test.h"

namespace velkor::queue::testing {
namespace {

class PowerLossTest : public QueueFixture {
 protected:
  void SetUp() override {
    powerloss::Install();
    powerloss::Restore();
    QueueFixture::SetUp();
  }
  void TearDown() override {
    powerloss::CutAtSync(0);
    powerloss::Restore();
    QueueFixture::TearDown();
  }
  std::string state() {
    std::string out;
    must([&](index::Tx& tx) -> base::Error {
      auto s = StateText(tx);
      if (!s) return s.error();
      out = *s;
      return {};
    });
    return out;
  }
  // A fresh index with a random tree, all of it on disk (closing syncs it).
  void fresh(uint64_t seed) {
    TearDown();
    SetUp();
    std::mt19937_64 treeRng(seed);
    accept(RandomTree(treeRng, 4, 8));
    reopen();
  }
  // Steps of the driver until the power is off or kSteps ran; the state after
  // each step reported done (the initial one first).
  std::vector<std::string> work(uint64_t seed) {
    constexpr int kSteps = 24;
    Driver d(seed);
    base::Time now(std::chrono::seconds(1));
    std::vector<std::string> reported{state()};
    for (int step = 0; step < kSteps && !powerloss::Off(); ++step) {
      std::string after;
      base::Error err = x_->Update([&](index::Tx& tx) -> base::Error {
        auto out = d.Step(tx, now);
        if (out.err) return out.err;
        auto s = StateText(tx);
        if (!s) return s.error();
        after = *s;
        return {};
      });
      if (!err) reported.push_back(after);
      now += std::chrono::seconds(1);
    }
    return reported;
  }
};

TEST_F(PowerLossTest, ACutAtEverySyncLosesNoStepReportedDone) {
  int cuts = 0;
  for (uint64_t seed = 1; seed <= 3; ++seed) {
    fresh(seed);
    int64_t before = powerloss::Syncs();
    work(seed);
    int64_t total = powerloss::Syncs() - before;
    ASSERT_GT(total, 0);
    for (int64_t n = 1; n <= total; ++n) {
      SCOPED_TRACE(fmt::format("seed {}, cut at sync {} of {}", seed, n, total));
      fresh(seed);
      powerloss::CutAtSync(n);
      auto reported = work(seed);
      ASSERT_TRUE(powerloss::Off());
      ++cuts;
      x_.reset();
      powerloss::Restore();
      reopen();
      must([&](index::Tx& tx) -> base::Error {
        auto ok = tx.QueryRow("PRAGMA integrity_check");
        if (!ok) return ok.error();
        EXPECT_EQ(ok->Text(0), "ok");
        EXPECT_EQ(Broken(tx, std::nullopt), "");
        return {};
      });
      EXPECT_EQ(state(), reported.back()) << "after " << reported.size() - 1 << " steps reported done";
    }
  }
  RecordProperty("cuts", cuts);
}

}  // namespace
}  // namespace velkor::queue::testing
