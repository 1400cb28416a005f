// The folder watcher against raw inotify, in the same run: 100,000 files created
// in a watched folder, counted once by a subscriber of the watcher (through the
// substitute's ReadDirectoryChangesW, the change records and the subscriber's
// queue) and once by a thread reading inotify itself. Items per second of each
// read as a ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "bench/support.h"
#include "platform/winsim/testing.h"
#include "windows/watch/watch.h"

using namespace velkor;

namespace {

constexpr int kFiles = 100000;

// The folder must hold none of these names: O_CREAT on an existing file succeeds without creating
// it, so no creation event follows and the count of kFiles is not reached. Both benchmarks use a
// new folder for each iteration.
void createFiles(const std::string& dir) {
  for (int i = 0; i < kFiles; ++i) {
    int fd = open((dir + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    bench::Check(fd >= 0, "create a file");
    close(fd);
  }
}

void BM_Watcher(benchmark::State& state) {
  int64_t overflows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    winsim::TestWorld world;
    bench::Check(!world.MakeSyncRoot(), "sync root");
    auto w = watch::Watcher::Start(winsim::TestWorld::kRoot);
    bench::Check(w.has_value(), "start the watcher");
    // The callback refers to these four locals, which are declared after w and so are destroyed
    // before it. That is why the watcher is closed explicitly while they still exist.
    std::mutex mu;
    std::condition_variable cv;
    int added = 0;
    bool overflow = false;
    auto cancel = (*w)->Subscribe([&](const watch::Event& e) {
      std::lock_guard lk(mu);
      if (e.Action == watch::Added) ++added;
      // An overflow means events were lost, so added might stay below kFiles; the flag lets the
      // wait end anyway.
      if (e.Action == watch::Overflow) overflow = true;
      cv.notify_all();
    });
    state.ResumeTiming();
    createFiles(world.Host(winsim::TestWorld::kRoot));
    {
      std::unique_lock lk(mu);
      // The condition is checked before sleeping, so a last event that arrives before this line is
      // not missed.
      cv.wait(lk, [&] { return added >= kFiles || overflow; });
      // Adds 0 or 1, so the counter gives the number of iterations that overflowed.
      overflows += overflow;
    }
    state.PauseTiming();
    (*w)->Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
  state.counters["overflows"] = static_cast<double>(overflows);
}

void BM_RawInotify(benchmark::State& state) {
  int64_t overflows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench::TempDir dir;
    int fd = inotify_init1(IN_CLOEXEC);
    // The watch is in place before the first file is created. Since createFiles writes no data,
    // each file matches this mask through its IN_CREATE alone.
    bench::Check(fd >= 0 && inotify_add_watch(fd, dir.dir.c_str(), IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB |
                                                                      IN_MOVED_FROM | IN_MOVED_TO) >= 0,
                 "inotify");
    std::atomic<bool> overflow{false};
    std::thread reader([&] {
      // Aligned because the buffer is read in place as inotify_event records.
      alignas(inotify_event) char buf[65536];
      int seen = 0;
      while (seen < kFiles) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return;
        for (char* at = buf; at < buf + n;) {
          auto* e = reinterpret_cast<inotify_event*>(at);
          // Records vary in length: a 16-byte header, then len bytes of padded name. For "f99999"
          // len is 16, so a record takes 32 bytes and one read can return up to 2048 of them.
          at += sizeof(inotify_event) + e->len;
          // The kernel's queue was full and events were dropped. Without this return the thread
          // would block in read, waiting for creations that were lost.
          if (e->mask & IN_Q_OVERFLOW) {
            overflow = true;
            return;
          }
          if (e->mask & IN_CREATE) ++seen;
        }
      }
    });
    state.ResumeTiming();
    createFiles(dir.dir.string());
    // The clock runs until the reader has counted the files, and the join also ensures that fd is
    // no longer in use when it is closed.
    reader.join();
    state.PauseTiming();
    overflows += overflow;
    close(fd);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
  state.counters["overflows"] = static_cast<double>(overflows);
}

}  // namespace

// Wall-clock time is needed because the events are read on another thread, whose CPU time would
// otherwise be missed.
BENCHMARK(BM_RawInotify)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Watcher)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

BENCHMARK_MAIN();
