// The change engine keeps the index equal to the server tree: full walks, feed
// reads and its loop all work on the one Engine record, which holds the service
// client, the index, the optional content cache and the options, with the locks
// and counters they share, and the change report through which every applied
// batch of server changes reaches the owner. An engine given a content cache
// also fetches file content into it (one download per entry, resumable from a
// partial file) and keeps the files under pinned rows downloaded in the
// background; without one, Fetch fails and the pin hooks of the walk and the
// loop do nothing.
//
// Thread-safety: the engine's operations may be called from any thread. Locks
// are taken in the order engine lock (mu_: one walk or one feed read at a time),
// state lock (stateMu_: around each index write batch), index lock. Reports and
// failures reach OnChange and OnError one at a time, also when several walk
// workers report at once; neither callback may call back into report or fail.
// The content machinery adds fetchMu_ (fetches in flight) and pinMu_ (pin
// state); the state lock is never taken under either, and the index may be read
// under pinMu_. Its callbacks are called without those locks held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/group.h"
#include "base/result.h"
#include "core/api/client.h"
#include "core/api/download.h"
#include "core/api/error.h"
#include "core/index/index.h"

namespace velkor::cache {
class Cache;
}

namespace velkor::engine {

using std::chrono::nanoseconds;

// The defaults that Options fields take when zero or negative.
inline constexpr int kWalkParallel = 3;
inline constexpr nanoseconds kFeedEvery = std::chrono::seconds(300);
inline constexpr nanoseconds kPacerInterval = std::chrono::milliseconds(1500);
inline constexpr nanoseconds kEventsSilence = std::chrono::seconds(80);
inline constexpr nanoseconds kReconnectMin = std::chrono::seconds(1);
inline constexpr nanoseconds kReconnectMax = std::chrono::seconds(30);
inline constexpr nanoseconds kStreamSteady = std::chrono::seconds(30);

// Fixed failures of Fetch.
inline const base::Error ErrNoCache = base::Error::New("Кэш содержимого не подключён");
inline const base::Error ErrFolder = base::Error::New("Это папка, а не файл");
inline const base::Error ErrNoVersion =
    base::Error::New("Сервер не назвал хеш содержимого файла: без него файл нельзя проверить");
inline const base::Error ErrBadEntryID = base::Error::New("Недопустимый идентификатор записи");

// Pin passes: jobs at once, the free space always left on the cache's disk, and
// the retry delays of an entry whose fetch failed (a network failure waits the
// least; others double up to the most).
inline constexpr int kPinSlots = 2;
inline constexpr int64_t kPinSpareBytes = int64_t{1} << 30;
inline constexpr nanoseconds kPinRetryMin = std::chrono::seconds(60);
inline constexpr nanoseconds kPinRetryMax = std::chrono::seconds(3600);

struct Options {
  // Told of every applied batch of server changes, in order and before the
  // operation that applied it returns; a feed read tells it on a thread of its
  // own while it applies the next page.
  std::function<void(const index::ChangesResult&)> OnChange;
  // Places a walk lists at once.
  int WalkParallel = 0;
  // Told of every finished walk, after the engine lock is released.
  std::function<void(bool first, int deleted)> OnWalkDone;
  // Told of every failure the engine does not return to a caller.
  std::function<void(const base::Error&)> OnError;
  // Every time the engine measures; the system clock when absent.
  base::Clock* Now = nullptr;
  // A line for the log that is no failure: records of a page taken mended or
  // left out (at most one line a minute).
  std::function<void(std::string_view line)> Log;
  // Period of the polling feed read.
  nanoseconds FeedEvery{};
  // Least time between two paced feed reads.
  nanoseconds PacerInterval{};
  // How long the event stream may stay silent before it is dropped.
  nanoseconds EventsSilence{};
  // First and largest retry delay of the walk and of the event stream; a
  // largest delay below the first becomes the first.
  nanoseconds ReconnectMin{};
  nanoseconds ReconnectMax{};
  // Read by no operation of the engine.
  std::function<bool(std::string_view id)> IsOpen;
  // Pin passes skip entries for which it holds.
  std::function<bool(std::string_view id)> IsPending;
  // Told after each successful content fetch.
  std::function<void(std::string_view id)> OnDownloaded;
  // Read by no operation of the engine.
  std::function<void(const std::vector<std::string>& ids)> OnEvicted;
  // Told after every successful feed read of the loop.
  std::function<void()> OnFeedRead;
  // Free bytes of the disk that holds a folder (the pin passes' space guard).
  std::function<base::Result<uint64_t>(std::string_view folder)> FreeSpace;
  // A user notice of the pin passes.
  std::function<void(std::string_view title, std::string_view text)> Notify;
  // An event stream connected this long resets the reconnect delay.
  nanoseconds StreamSteady{};
  // Hands a failure that a fetch task caught to the crash reporter, with its
  // value; none drops it (the fetch fails all the same).
  std::function<void(std::exception_ptr)> Recovered;
};

class Engine;

// A new engine with the options' defaults filled: every zero or negative
// duration and count takes its default, a missing clock the system clock. The
// cache may be absent (no content machinery); the index must
// outlive the engine. Starts no task and does no input or output.
std::unique_ptr<Engine> New(std::shared_ptr<api::Client> client, index::Index* idx,
                            std::shared_ptr<cache::Cache> cache, Options opts);

class Engine {
 public:
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Closes the engine (Close) when its owner has not.
  ~Engine();

  const Options& opts() const { return opts_; }

  // Counters of feed reads, walks and downloads begun; readable from any thread.
  int64_t FeedReads() const { return feedReads_.load(); }
  int64_t Walks() const { return walks_.load(); }
  int64_t Downloads() const { return downloads_.load(); }

  // One full walk of the server tree into the index, begun or resumed where an
  // interrupted one stopped; waits while another walk or a feed read runs.
  base::Error Walk(const base::Context& ctx);
  // Brings the index up to the end of the change feed (a walk first when the
  // index needs one; one new walk when the server no longer knows the cursor).
  base::Error ReadFeed(const base::Context& ctx);
  // The loop: a walk when needed (retried after a doubling delay), then the
  // event stream with feed reads on connection, on change notices (paced), on a
  // timer and on Wake, and the stream reopened after a doubling delay; returns
  // once ctx ends. Called once per engine.
  void Run(const base::Context& ctx);
  // Nudges the loop from any thread: a reconnect wait or a retry delay ends at
  // once, a live stream is reopened. Wake-ups before the loop looks count as one.
  void Wake();
  // Ends the engine's own tasks and waits for them; Run must have returned.
  // Stops new pin passes, ends the running one and waits for it and for every
  // fetch task (a fetch that a caller still waits for runs to its end).
  void Close();

  // The path of the entry's content in the cache, downloaded when it is not
  // there yet. One download per entry runs at a time, shared by every caller
  // that asks for it and continued from the entry's partial file; it ends when
  // the last caller gives up. progress (may be empty) is told the bytes the
  // partial file holds after each write.
  base::Result<std::string> Fetch(const base::Context& ctx, std::string_view id,
                                  api::ProgressFn progress = nullptr);

  // Hands an applied batch to OnChange, one call at a time; a batch that does not
  // say it belongs to the first walk does when such a walk is running.
  void report(index::ChangesResult result);
  // Hands a failure that no caller receives to OnError, one call at a time.
  void fail(const base::Error& err);

 private:
  friend std::unique_ptr<Engine> New(std::shared_ptr<api::Client>, index::Index*,
                                     std::shared_ptr<cache::Cache>, Options);
  friend struct EngineAccess;  // tests
  Engine() = default;

  // One content fetch in flight and one pin fetch, kept by the content machinery.
  struct fetchCall;
  struct pinJob;
  // The retry delay of one entry's pin fetch.
  struct pinDelay {
    std::string sha;  // the version that failed
    nanoseconds wait{};
    base::Time next{};
  };
  // A walk that finished while the engine lock was held.
  struct finishedWalk {
    bool first = false;
    int deleted = 0;
  };

  // Full walk (walk.cpp). The functions named "...Locked" run with mu_ held.
  base::Error walk(const base::Context& ctx);
  base::Error rewalk(const base::Context& ctx);
  // The walk's one writer of listed pages (walk.cpp).
  struct walkWriter;
  // Lists the queued steps by WalkParallel workers, or only the one given.
  base::Error walkPlaces(const base::Context& ctx, const index::WalkStep* only = nullptr);
  // Lists one place to its end, each page queued for the writer; last is the
  // writer's number of the place's last queued page (0: none).
  base::Error walkPlace(const base::Context& ctx, const index::WalkStep& step, walkWriter& w, uint64_t& last);
  base::Result<std::string> walkStep(const base::Context& ctx, const index::WalkStep& step,
                                     std::set<std::string>& seen, walkWriter& w, uint64_t& last);
  base::Error sweepClosedReceived(const base::Context& ctx);
  base::Error startFeed(const base::Context& ctx);
  void dropPartials(const std::vector<std::string>& ids);
  // Releases the engine lock, then tells OnWalkDone of the walks finished under it.
  void unlockAndTell(std::unique_lock<std::mutex>& lk);

  // Feed reads (feed.cpp).
  base::Error readFeed(const base::Context& ctx);
  base::Error walkIfNeeded(const base::Context& ctx);
  base::Result<bool> feedPages(const base::Context& ctx);
  base::Error feedPlaces(const base::Context& ctx);
  base::Error catchUp(const base::Context& ctx);
  // The disk side of a feed read's applied pages (feed.cpp): while one runs,
  // handOn queues a report for it and says so.
  class feedTail;
  bool handOn(index::ChangesResult& result);
  // Hands a report to OnChange, one call at a time.
  void tell(const index::ChangesResult& result);

  // The loop (loop.cpp).
  enum class slept { cancelled, woken, elapsed };
  slept sleep(const base::Context& ctx, nanoseconds d);
  // Content fetching (fetch.cpp).
  void runFetch(const std::shared_ptr<fetchCall>& call, const std::string& id);
  // The callers waiting for the entry's running download; 0 when none runs.
  int fetchWaiters(const std::string& id);
  base::Result<std::string> fetch(const base::Context& ctx, const std::string& id,
                                  const std::function<void(const std::string&)>& onVersion,
                                  const api::ProgressFn& progress);
  // The content file when it is already there (the partial download dropped);
  // none when it is not.
  std::optional<base::Result<std::string>> adopt(const std::string& id, const std::string& version,
                                                 const std::string& path);
  struct opened;
  base::Result<opened> openPartial(const std::string& id, const std::string& version,
                                   const std::string& partial);
  base::Error keepPartial(const std::string& id, const std::string& partial, const std::string& version);
  base::Error markContent(const std::string& id, const std::string& version, std::string_view state);
  base::Error markContentLocked(const std::string& id, const std::string& version, std::string_view state);
  // Waits until no abandoned fetch of id still runs.
  base::Error settle(const base::Context& ctx, const std::string& id);

  // Pin passes (pins.cpp), idle without a cache.
  // Empties the retry delays and asks for a pin pass.
  void forgetDelays();
  // Asks for a pin pass.
  void kickPins();
  // Cancels the pin jobs whose id passes filter (all when it is empty) and, when
  // asked, waits until each has ended.
  void cancelPinJobs(const std::function<bool(std::string_view)>& filter = nullptr, bool wait = true);
  void pinLoop();
  void pinPass(const base::Context& ctx);
  std::shared_ptr<pinJob> startPinJob(const base::Context& ctx, const std::string& id);
  base::Result<bool> pinnedBy(const std::string& id);
  void runPinJob(const std::shared_ptr<pinJob>& job, const std::string& id, const std::string& version);
  void pinResult(const std::string& id, const std::string& version, const base::Error& err);
  bool delayed(const std::string& id, const std::string& version);
  void noSpace(int64_t available, const index::Placed& row);
  // Logs (once a minute) that a page's records were mended or left out.
  void noteMended(int mended, int skipped);
  void forgetUnpinnedFailures(const std::vector<index::Placed>& pinned);

  std::shared_ptr<api::Client> client_;
  index::Index* idx_ = nullptr;
  std::shared_ptr<cache::Cache> cache_;
  Options opts_;

  std::mutex mu_;       // one walk or one feed read at a time
  std::mutex stateMu_;  // around the engine's index write batches and content-state writes

  std::mutex fetchMu_;
  std::map<std::string, std::shared_ptr<fetchCall>> fetches_;

  base::Context pinCtx_ = base::Context::Background();
  base::CancelFunc pinStop_;
  base::Group pinWG_;
  std::mutex pinMu_;  // guards runCtx_ and the pin state below
  bool pinRunning_ = false;
  bool pinAgain_ = false;
  bool pinClosed_ = false;
  std::map<std::string, std::shared_ptr<pinJob>> pinJobs_;
  std::string pinShortOf_;
  std::optional<base::Context> runCtx_;  // set when the loop starts; pin passes end with it
  std::map<std::string, pinDelay> pinRetry_;
  std::map<std::string, std::set<std::string>> pinTold_;  // "api:<kind>" or "other"

  std::mutex reportMu_;  // serialises OnChange
  std::mutex failMu_;    // serialises OnError
  std::vector<finishedWalk> finished_;
  std::atomic<bool> firstWalk_ = false;  // while a walk that began on an empty index runs
  std::atomic<bool> feedListing_ = false;  // while the folders a feed page queued are listed
  std::atomic<feedTail*> tail_ = nullptr;  // while a feed read hands its reports on
  base::Signal wake_;                    // one pending wake-up at most
  // Ends the loop's current wait so that it looks at its sources again: Wake
  // and the loop's timers poke it, and each wait runs on a context that a poke
  // cancels.
  class poker {
   public:
    void poke();
    // The context of one wait: it ends with parent or at the next poke. A
    // source sets its flag before it pokes and the loop looks at the flags after
    // arming, so no poke is lost between two waits.
    base::Context arm(const base::Context& parent);
    void disarm();

   private:
    std::mutex mu_;
    std::optional<base::CancelFunc> cancel_;
  };
  poker poke_;

  std::mutex mendedMu_;
  std::optional<base::Time> mendedLogged_;
  int mendedSince_ = 0, skippedSince_ = 0;

  std::atomic<int64_t> feedReads_ = 0;
  std::atomic<int64_t> walks_ = 0;
  std::atomic<int64_t> downloads_ = 0;

  // The fetch tasks; last, so that they end before anything they use goes.
  base::Group fetchWG_;
};

}  // namespace velkor::engine
