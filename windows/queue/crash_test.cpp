// A process killed at a random moment while it works the queue: a child
// process runs random steps on an index file and reports, for every step, the
// state it is about to commit and the state it did commit; the parent kills it
// with SIGKILL, reopens the file and checks its integrity, the invariants, and
// that the file holds exactly the last committed state or the one that was
// being committed. VELKOR_CRASH_RUNS=<n> runs more (the suite runs a few dozen).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "windows/queue/driver_test.h"
#include "windows/queue/fixture_test.h"

namespace velkor::queue::testing {
namespace {

std::string hashOf(const std::string& state) { return fmt::format("{:016x}", std::hash<std::string>{}(state)); }

// The child: random steps until it is killed. Lines "P <hash>" (about to
// commit) and "C <hash>" (committed) go to fd.
[[noreturn]] void work(const std::string& path, uint64_t seed, int fd) {
  auto x = index::Open(path, {index::WithNameRule(index::WindowsNameRule()), Schema()});
  if (!x) _exit(3);
  Driver d(seed);
  base::Time now(std::chrono::seconds(1));
  auto say = [&](char what, const std::string& hash) {
    std::string line = fmt::format("{} {}\n", what, hash);
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
  };
  for (int step = 0; step < 1'000'000; ++step) {
    std::string pending;
    base::Error err = (*x)->Update([&](index::Tx& tx) -> base::Error {
      auto out = d.Step(tx, now);
      if (out.err) return out.err;
      auto state = StateText(tx);
      if (!state) return state.error();
      pending = hashOf(*state);
      say('P', pending);
      return {};
    });
    if (!err) say('C', pending);
    now += std::chrono::seconds(1);
  }
  _exit(0);
}

uint64_t runs() {
  const char* v = std::getenv("VELKOR_CRASH_RUNS");
  return v && *v ? std::strtoull(v, nullptr, 10) : 24;
}

class CrashTest : public QueueFixture {};

TEST_F(CrashTest, KilledAtARandomMomentLosesNothingCommitted) {
  std::mt19937_64 rng(20261217);
  int commits = 0;  // across the runs: the kills must fall amid real work
  for (uint64_t run = 0; run < runs(); ++run) {
    SCOPED_TRACE(fmt::format("run {}", run));
    TearDown();
    SetUp();
    std::mt19937_64 treeRng(run);
    accept(RandomTree(treeRng, 4, 8));
    std::string initial;
    must([&](index::Tx& tx) -> base::Error {
      auto s = StateText(tx);
      if (!s) return s.error();
      initial = hashOf(*s);
      return {};
    });
    x_.reset();  // the child alone writes the file

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      work(path_, run, fds[1]);
    }
    close(fds[1]);
    // Read while the child works, so that it never blocks on a full pipe.
    std::string said;
    std::jthread reader([&] {
      char buf[4096];
      for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 60));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    reader.join();
    close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with " << status;

    // The last committed state, and the one being committed after it.
    std::string committed = initial, pending;
    size_t pos = 0;
    for (size_t nl; (nl = said.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      std::string line = said.substr(pos, nl - pos);
      if (line.size() < 3) continue;
      if (line[0] == 'C') {
        ++commits;
        committed = line.substr(2);
        pending.clear();
      } else {
        pending = line.substr(2);
      }
    }

    reopen();
    must([&](index::Tx& tx) -> base::Error {
      auto ok = tx.QueryRow("PRAGMA integrity_check");
      if (!ok) return ok.error();
      EXPECT_EQ(ok->Text(0), "ok");
      auto s = StateText(tx);
      if (!s) return s.error();
      std::string now = hashOf(*s);
      EXPECT_TRUE(now == committed || (!pending.empty() && now == pending))
          << "state " << now << ", committed " << committed << ", pending " << pending;
      EXPECT_EQ(Broken(tx, std::nullopt), "");
      return {};
    });
  }
  EXPECT_GT(commits, 0);
  RecordProperty("commits", commits);
}

}  // namespace
}  // namespace velkor::queue::testing
