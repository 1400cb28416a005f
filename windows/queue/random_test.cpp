// Random sequences of enqueueing, taking and finishing on random trees, with the
// queue's invariants checked after every step. A failure names its seed;
// VELKOR_QUEUE_SEED=<n> replays that one seed, VELKOR_QUEUE_SEEDS=<n> runs more.
#include <fmt/ranges.h>

#include <cstdlib>

#include "windows/queue/driver_test.h"
#include "windows/queue/fixture_test.h"

namespace velkor::queue::testing {
namespace {

// Each seed gets a rebuilt index, a random tree and its own Driver, which then makes one random
// step per write transaction. Broken inspects the rows inside that same transaction, before it
// commits, and its text is reported only after Update returns. The seed feeds both the tree and
// the driver, and time is a simulated counter, so neither depends on the wall clock.
class RandomTest : public QueueFixture {};

uint64_t envNumber(const char* name, uint64_t otherwise) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : otherwise;
}

TEST_F(RandomTest, InvariantsHoldAfterEveryStep) {
  uint64_t first = envNumber("VELKOR_QUEUE_SEED", 1);
  // With VELKOR_QUEUE_SEED=7 the loop runs seed 7 alone; with neither variable set it runs 1 to
  // 20.
  uint64_t count = envNumber("VELKOR_QUEUE_SEED", 0) ? 1 : envNumber("VELKOR_QUEUE_SEEDS", 20);
  constexpr int kSteps = 150;
  for (uint64_t seed = first; seed < first + count; ++seed) {
    // The framework has already run SetUp once, so that state is torn down first; the last SetUp
    // is left for the framework's own TearDown.
    TearDown();
    SetUp();
    std::mt19937_64 treeRng(seed);
    accept(RandomTree(treeRng, 4, 8));
    Driver d(seed);
    base::Time now(std::chrono::seconds(1));
    for (int step = 0; step < kSteps; ++step) {
      Driver::Outcome out;
      std::string broken;
      base::Error err = x_->Update([&](index::Tx& tx) -> base::Error {
        out = d.Step(tx, now);
        // Returning the error rolls the step back and leaves broken empty, so a refusal the driver
        // allows passes both checks below.
        if (out.err) return out.err;
        broken = Broken(tx, out.taken);
        return {};
      });
      if (err && !out.allowed) {
        ADD_FAILURE() << "seed " << seed << " (VELKOR_QUEUE_SEED=" << seed << "), step " << step << ", "
                      << d.Last() << ": " << err;
        return;
      }
      if (!broken.empty()) {
        ADD_FAILURE() << "seed " << seed << " (VELKOR_QUEUE_SEED=" << seed << "), step " << step << ", "
                      << d.Last() << ": " << broken << "\nqueue:\n  " << fmt::format("{}", fmt::join(queue(), "\n  "))
                      << "\nrows:\n  " << fmt::format("{}", fmt::join(rows(), "\n  "));
        return;
      }
      if (std::getenv("VELKOR_QUEUE_TRACE")) {
        fmt::print("step {} {}: {}\n  {}\n  {}\n", step, d.Last(), err, fmt::join(queue(), "\n  "),
                   fmt::join(rows(), "\n  "));
      }
      // A rolled-back step must leave the invariants as they were.
      if (err) {
        must([&](index::Tx& tx) -> base::Error {
          std::string again = Broken(tx, std::nullopt);
          EXPECT_EQ(again, "") << "seed " << seed << " step " << step << " after rollback";
          return {};
        });
      }
      // Time advances after refused steps too.
      now += std::chrono::seconds(1);
    }
  }
}

}  // namespace
}  // namespace velkor::queue::testing
