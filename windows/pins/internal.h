// The pin manager's shared state, the Windows disk layer and the judgement of
// local state that the planner, the disk layer and the veto share.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/chan.h"
#include "base/group.h"
#include "windows/cf/files.h"
#include "windows/pins/pins.h"

namespace velkor::pins {

using Done = std::shared_ptr<base::Chan<bool>>;

struct Pins::Core {
  base::LogFn log;
  std::shared_ptr<disk> dsk;
  base::Clock* clock = nullptr;
  std::chrono::nanoseconds retryEvery{}, pauseFor{}, vetoLimit{};
  static constexpr auto kAgainAfter = std::chrono::milliseconds(200);
  static constexpr int kDownloads = 2;
  static constexpr int kAttempts = 3;
  static constexpr int kReopenedLimit = 3;

  struct item {
    std::string rel;
    bool added = false, force = false;
    std::optional<base::Context> ctx;
    std::vector<Done> done;
  };
  struct job {
    std::string key, rel;
  };
  struct timed {
    uint64_t gen = 0;
    std::unique_ptr<base::Timer> t;
  };

  std::mutex mu;
  std::condition_variable cond;
  bool closed = false;
  std::map<std::string, item> work;
  std::deque<std::string> order;
  std::deque<job> queue;
  std::set<std::string> queued;
  std::map<std::string, int> fails;
  int running = 0;
  base::Time paused{};
  timed pauseTmr;
  std::map<std::string, timed> retry;
  std::map<uint64_t, std::unique_ptr<base::Timer>> again;  // the 200 ms re-examinations
  std::set<std::string> freeFail;
  std::map<std::string, int> broken;
  std::map<std::string, uint32_t> folderPin;
  uint64_t gen = 0;
  // Timers taken out under mu, stopped only after mu is released: a timer's
  // callback takes mu, and stopping one waits for its callback.
  std::vector<std::unique_ptr<base::Timer>> stopped;

  std::atomic<std::shared_ptr<const LocalCheck>> local;
  // The mirror's announced creations; its foreign handler is event.
  std::shared_ptr<mirror::Expectations> creations;

  std::mutex attachMu;
  std::function<void()> attached;

  // Dehydrate callbacks inside this manager.
  std::mutex cmu;
  std::condition_variable ccv;
  int inCallback = 0;
  bool answering = true;

  std::thread planner;
  base::Group downloads;
  base::Group tasks;  // judgements, notes to the mirror and the detector, log lines

  // ---- planner.cpp ----
  void start();
  void close(const std::function<void()>& stopFetches = {});
  void event(const watch::Event& ev);
  void enqueue(const std::string& rel, bool added, bool force, std::optional<base::Context> ctx,
               std::vector<Done> done);
  void enqueueAdded(const std::vector<std::string>& rels);
  void addLocked(std::string key, const std::string& rel, bool added, bool force, std::optional<base::Context> ctx,
                 std::vector<Done> done);
  void forget(const std::string& rel);
  void settled(const std::string& key);
  void plan();
  void examine(const base::Context& ctx, const std::string& rel, bool added, bool force,
               const base::Result<State>* parent = nullptr);
  void examineTogether(std::vector<std::pair<std::string, item>>& batch);
  void lookFailed(const std::string& rel, const base::Error& err);
  void act(const base::Context& ctx, const std::string& rel, bool force, bool freeing, const State& st);
  std::pair<uint32_t, bool> setFolderPin(const std::string& rel, uint32_t pin);
  void pinnedFolder(const base::Context& ctx, const std::string& rel, bool force);
  void freeFolder(const base::Context& ctx, const std::string& rel, bool propagate);
  void walk(const base::Context& ctx, const std::string& rel, bool freeing);
  void freeFile(const std::string& rel);
  void freeFailed(const std::string& rel, const std::string& text);
  void armRetry(const std::string& rel);
  void enqueueLater(const std::string& rel);
  void download(const std::string& rel);
  void pumpLocked();
  void run(const std::string& key, const std::string& rel);
  base::Error fetchIfAsked(const std::string& rel);
  void resume();
  bool isClosed();
  void bury();  // stops the timers in `stopped`; call without mu
  void say(std::string line) { base::Log(log, line); }

  // ---- veto.cpp ----
  bool enter();
  void leave();
  void later(std::function<void()> fn);
  // Tells the mirror of a local change (2) or asks the detector to look (1), on
  // tasks of their own.
  void after(const std::shared_ptr<const LocalCheck>& lc, const std::string& id, queue::Verdict v);
  // fn on a task of its own, waited for at most limit: verdict 3 with
  // errSeenLate on time-out (the task still ends before Close returns).
  std::pair<queue::Verdict, base::Error> answerWithin(std::function<std::pair<queue::Verdict, base::Error>()> fn,
                                                      std::chrono::nanoseconds limit);
};

// The path key: the fold key of the relative path.
std::string keyOf(std::string_view rel);

// A file's present state for a judgement, read through an open handle, with its
// identity (empty for a plain file).
struct Measured {
  queue::OnDisk d;
  std::string id;
};
base::Result<Measured> diskOf(winapi::HANDLE h);

// The verdict's failure: 1 errUnchecked, 2 errChangedHere, 3 errHoldsWork, 0 none.
base::Error verdictError(queue::Verdict v);

// The Windows disk layer over the sync root; sees what the engine publishes
// through the owning manager.
class winDisk : public disk {
 public:
  explicit winDisk(std::string root) : root_(std::move(root)) {}
  void attach(Pins::Core* core) { core_ = core; }

  base::Error fetch(const std::string& rel) override;
  base::Error free(const std::string& rel) override;
  base::Result<std::vector<entry>> list(const std::string& rel) override;
  base::Result<State> look(const std::string& rel) override;
  base::Error setPin(const std::string& rel, uint32_t pin, bool recurse, uint32_t expected) override;

 private:
  struct judgedState {
    Measured m;
    bool judged = false;
  };
  std::string abs(const std::string& rel) const;
  base::Result<judgedState> judged(const std::string& rel);
  base::Error freeOnce(const std::string& rel);

  std::string root_;
  Pins::Core* core_ = nullptr;
};

}  // namespace velkor::pins
