#include "windows/app/objects.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/winapi/errno.h"
#include "platform/winsim/session.h"
#include "windows/app/exitcode.h"
#include "windows/app/fixture_test.h"
#include "windows/app/process.h"

namespace velkor::app {
namespace {

using namespace std::chrono;
using testing::AppWorld;

// The times a thread of this process went to sleep and was woken.
long Wakes(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
  }
  return -1;
}

class Objects : public AppWorld {
 protected:
  std::unique_ptr<Child> start(std::vector<std::string> args) {
    auto c = Child::Start(Command{kChild, std::move(args), 0, false});
    EXPECT_TRUE(c) << c.error();
    return c ? std::move(*c) : nullptr;
  }
};

TEST_F(Objects, MutexIsALockByExistence) {
  auto first = takeMutex("Local\\Velkor");
  ASSERT_TRUE(first) << first.error();
  auto second = takeMutex("Local\\Velkor");
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), errAlreadyRunning));
  EXPECT_EQ(mutexExists("Local\\Velkor"), true);
  EXPECT_EQ(mutexExists("Local\\Velkor-engine"), false);
  first->Close();
  EXPECT_EQ(mutexExists("Local\\Velkor"), false);
  EXPECT_TRUE(takeMutex("Local\\Velkor"));
}

TEST_F(Objects, HoldMutexWaitsForTheHolder) {
  auto held = takeMutex("Local\\Velkor-engine-creds");
  ASSERT_TRUE(held);
  std::jthread releaser([&] {
    std::this_thread::sleep_for(150ms);
    held->Close();
  });
  auto r = holdMutex("Local\\Velkor-engine-creds", 10s);
  EXPECT_TRUE(r) << r.error();
  auto busy = holdMutex("Local\\Velkor-engine-creds", 200ms);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(base::Is(busy.error(), errAlreadyRunning));
}

TEST_F(Objects, AutoResetEventWakesOneWaitOnly) {
  EXPECT_EQ(askEngine("Local\\Velkor-reload", "событие нового входа"), false);  // nobody listens yet
  auto ev = createEvent("Local\\Velkor-reload", "событие нового входа");
  ASSERT_TRUE(ev) << ev.error();
  EXPECT_EQ(waitEvent(*ev, 20ms), false);
  EXPECT_EQ(askEngine("Local\\Velkor-reload", "событие нового входа"), true);
  EXPECT_EQ(askEngine("Local\\Velkor-reload", "событие нового входа"), true);  // two signals, one state
  EXPECT_EQ(waitEvent(*ev, 1s), true);
  EXPECT_EQ(waitEvent(*ev, 20ms), false);
  ev->Close();
  EXPECT_EQ(askEngine("Local\\Velkor-reload", "событие нового входа"), false);  // gone with its last handle
}

// A wait that finds nothing sleeps: the engine waits on its events all its life,
// and a wait that woke itself would keep a core busy at rest.
TEST_F(Objects, AnUnsignalledWaitSleeps) {
  auto ev = createEvent("Local\\Velkor-reload", "событие нового входа");
  ASSERT_TRUE(ev) << ev.error();
  timespec a{}, b{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
  EXPECT_EQ(waitEvent(*ev, 400ms), false);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
  auto cpu = nanoseconds((b.tv_sec - a.tv_sec) * 1'000'000'000LL + (b.tv_nsec - a.tv_nsec));
  EXPECT_LT(cpu, 100ms) << "the wait spun";
}

// The engine's watchers wait on an event for as long as their run lasts: the
// wait sleeps through (no looks now and then), and wakes for a signal from
// another process or for the run's end, whichever comes.
TEST_F(Objects, AWaitUntilTheContextEndsSleepsAndWakesForEither) {
  auto ev = createEvent("Local\\Velkor-show", "событие показа окна");
  ASSERT_TRUE(ev);
  struct Case {
    const char* what;
    bool signal;  // a child sets the event; otherwise the context is cancelled
  };
  for (auto c : {Case{"a signal from another process", true}, Case{"the end of the context", false}}) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::optional<base::Result<bool>> got;
    std::atomic<long> waiter{0};
    std::thread t([&, ctx = ctx] {
      waiter = static_cast<long>(::syscall(SYS_gettid));
      got = waitEvent(ctx, ev->get());
    });
    while (!waiter) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);
    long before = Wakes(waiter);
    std::this_thread::sleep_for(1200ms);
    EXPECT_LE(Wakes(waiter) - before, 1) << c.what << ": the wait woke with nothing to do";
    std::unique_ptr<Child> setter;
    if (c.signal) {
      setter = start({"set-event", "Local\\Velkor-show"});
    } else {
      cancel();
    }
    t.join();
    ASSERT_TRUE(got && *got) << c.what;
    EXPECT_EQ(**got, c.signal) << c.what;
    if (setter) EXPECT_EQ(setter->Wait(), 0);
  }
}

TEST_F(Objects, MutexHeldByAChildIsReleasedWhenItIsKilled) {
  std::string ready = File("held");
  auto child = start({"hold-mutex", "Local\\Velkor-engine", ready});
  ASSERT_TRUE(child && WaitFile(ready));
  EXPECT_EQ(mutexExists("Local\\Velkor-engine"), true);
  auto mine = takeMutex("Local\\Velkor-engine");
  ASSERT_FALSE(mine);
  EXPECT_TRUE(base::Is(mine.error(), errAlreadyRunning));
  EXPECT_FALSE(child->Kill());
  EXPECT_EQ(child->Wait(), 1);  // the code TerminateProcess was given
  EXPECT_EQ(mutexExists("Local\\Velkor-engine"), false);
  EXPECT_TRUE(takeMutex("Local\\Velkor-engine"));
}

TEST_F(Objects, OneOfManyProcessesTakesANewMutex) {
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < 8; ++i) children.push_back(start({"hold-mutex", "Local\\Velkor", File("ready" + std::to_string(i))}));
  // Every loser ends at once with 4; the one holder stays until it is killed.
  std::vector<std::optional<int>> codes(children.size());
  int losers = 0;
  for (int round = 0; round < 1000 && losers < 7; ++round) {
    for (size_t i = 0; i < children.size(); ++i) {
      if (!codes[i] && (codes[i] = children[i]->Wait(10ms))) {
        EXPECT_EQ(*codes[i], 4);
        ++losers;
      }
    }
  }
  Child* holder = nullptr;
  for (size_t i = 0; i < children.size(); ++i) {
    if (!codes[i]) holder = children[i].get();
  }
  EXPECT_EQ(losers, 7);
  ASSERT_TRUE(holder);
  EXPECT_EQ(mutexExists("Local\\Velkor"), true);
  holder->Kill();
  holder->Wait();
  EXPECT_EQ(mutexExists("Local\\Velkor"), false);
}

TEST_F(Objects, EventSetByOneProcessWakesAnother) {
  // This process waits, a child signals.
  auto ev = createEvent("Local\\Velkor-show", "событие показа окна");
  ASSERT_TRUE(ev);
  auto setter = start({"set-event", "Local\\Velkor-show"});
  ASSERT_TRUE(setter);
  EXPECT_EQ(waitEvent(*ev, 10s), true);
  EXPECT_EQ(setter->Wait(), 0);

  // A child waits, this process signals.
  std::string ready = File("waiting");
  auto waiter = start({"wait-event", "Local\\Velkor-sign-out", "10000", ready});
  ASSERT_TRUE(waiter && WaitFile(ready));
  EXPECT_EQ(askEngine("Local\\Velkor-sign-out", "событие выхода"), true);
  EXPECT_EQ(waiter->Wait(5000ms), 0);
}

TEST_F(Objects, NamesOfOtherKindsAndBadNamesAreRefused) {
  auto m = takeMutex("Local\\Velkor");
  ASSERT_TRUE(m);
  auto ev = createEvent("Local\\Velkor", "событие");
  ASSERT_FALSE(ev);
  EXPECT_EQ(winapi::ErrnoOf(ev.error()), winapi::ERROR_INVALID_HANDLE);
  EXPECT_NE(ev.error().Message().find("событие Local\\Velkor: "), std::string::npos);
  auto bad = takeMutex("Local\\a\\b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("мьютекс Local\\a\\b: ", 0), 0u) << bad.error();
}

TEST_F(Objects, SessionFolderMustBePrivate) {
  auto folder = winsim::SessionFolder();
  ASSERT_TRUE(folder) << folder.error();
  struct stat st;
  ASSERT_EQ(stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  chmod(folder->c_str(), 0777);  // someone opened it to everybody: nothing is taken there
  auto m = takeMutex("Local\\Velkor");
  ASSERT_FALSE(m);
  EXPECT_EQ(winapi::ErrnoOf(m.error()), winapi::ERROR_ACCESS_DENIED);
  auto asked = askEngine("Local\\Velkor-sign-out", "событие выхода");
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().Message().rfind("событие выхода: ", 0), 0u) << asked.error();
}

}  // namespace
}  // namespace velkor::app
