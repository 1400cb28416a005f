// Test support: a cache in a simulated machine's data folder and a scripted
// source of thumbnails, over the test pictures of webp_test.h.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "core/api/error.h"
#include "platform/winsim/testing.h"
#include "windows/thumbs/provider.h"
#include "windows/thumbs/webp_test.h"

namespace velkor::thumbs {

// A source that answers from a script, counts calls and can hold them.
class ScriptedSource : public Source {
 public:
  // With all defaults it is a successful answer without bytes, which is also what an empty script
  // gives.
  struct Answer {
    std::optional<std::string> bytes;
    int status = 0;       // > 0: an api::Error with this status
    bool hold = false;    // wait until Release or the call's context ends
    bool thrown = false;  // throw instead of answering
  };
  // Answers served in turn; the last one stays.
  void Script(std::vector<Answer> a) {
    std::lock_guard lk(mu_);
    script_.assign(a.begin(), a.end());
  }
  void Release() {
    std::lock_guard lk(mu_);
    // Stays set, so answers held after a Release go through at once.
    released_ = true;
    cv_.notify_all();
  }
  int Calls() const { return calls_; }
  int Canceled() const { return canceled_; }
  std::vector<std::string> Sizes() {
    std::lock_guard lk(mu_);
    return sizes_;
  }

  // Takes its answer under the lock, waits if told to, then throws, fails or returns once the lock
  // is released. An answer that is both held and thrown waits first.
  base::Result<std::optional<std::string>> Thumbnail(const base::Context& ctx, const std::string&,
                                                     const std::string& size) override {
    // Counted before any waiting, so a test can see that a held call has arrived.
    ++calls_;
    Answer a;
    {
      std::unique_lock lk(mu_);
      sizes_.push_back(size);
      if (!script_.empty()) {
        a = script_.front();
        // The last answer is never removed and serves all further calls.
        if (script_.size() > 1) script_.pop_front();
      }
      if (a.hold) {
        // The condition variable knows nothing of the context; without this callback a call whose
        // context ends would go on waiting.
        auto reg = ctx.OnDone([this] {
          std::lock_guard l(mu_);
          cv_.notify_all();
        });
        cv_.wait(lk, [&] { return released_ || ctx.Done(); });
        // An ended context wins even when Release came as well, and counts as canceled.
        if (ctx.Done()) {
          ++canceled_;
          return base::Fail(ctx.Err());
        }
      }
    }
    if (a.thrown) throw std::runtime_error("источник сломался");
    if (a.status) {
      api::Error e;
      e.Status = a.status;
      e.Message = "Сервер не ответил (" + std::to_string(a.status) + ")";
      return base::Fail(e.Err());
    }
    return a.bytes;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Answer> script_;
  std::vector<std::string> sizes_;
  bool released_ = false;
  // Atomic because Calls and Canceled read them without the lock.
  std::atomic<int> calls_{0}, canceled_{0};
};

// A simulated machine with a cache in its data folder.
class ThumbsTest : public ::testing::Test {
 public:
  static constexpr const char* kData = "C:\\Users\\test\\AppData\\Local\\Velkor";
  static constexpr const char* kSHA = "3f09aa11bb22cc33";

 protected:

  std::shared_ptr<Cache> MakeCache() {
    auto c = std::make_shared<Cache>(NewCache(kData));
    // Ages follow the fake clock instead of the wall clock. The function holds the fixture's
    // address, so the cache must not be used after the fixture is gone.
    c->now = [this] { return clock_.Now(); };
    return c;
  }
  // Also sets cache_, which Cached reads, so a test has to call this before it asks Cached. A
  // clock given in the options is kept.
  std::shared_ptr<Provider> MakeProvider(Provider::Options opts = {}) {
    if (!opts.clock) opts.clock = &clock_;
    cache_ = MakeCache();
    return NewProvider(src_, cache_, [this] {
      // The extension list and the reports are shared with the provider's callbacks, so both sides
      // take the lock.
      std::lock_guard lk(mu_);
      return exts_;
    }, [this](std::string_view kind, std::string_view line) {
      std::lock_guard lk(mu_);
      reports_.push_back(std::string(kind) + ": " + std::string(line));
    }, opts);
  }
  std::vector<std::string> Reports() {
    std::lock_guard lk(mu_);
    return reports_;
  }
  void SetExtensions(std::vector<std::string> e) {
    std::lock_guard lk(mu_);
    exts_ = std::move(e);
  }
  bool Cached(const std::string& sha, const std::string& size) {
    return std::filesystem::exists(world_.Host(cache_->Path(sha, size)));
  }

  // Declared before the source and the cache, so it is destroyed after them.
  winsim::TestWorld world_;
  base::FakeClock clock_;
  std::shared_ptr<ScriptedSource> src_ = std::make_shared<ScriptedSource>();
  std::shared_ptr<Cache> cache_;
  std::mutex mu_;
  std::vector<std::string> exts_{"jpg", "png"};
  std::vector<std::string> reports_;
  base::Context ctx_ = base::Context::Background();
};

inline Item Photo(std::string sha = ThumbsTest::kSHA, std::string name = "photo.jpg") {
  // ID is built before SHA takes the string by move; initializers run in the order written, so ID
  // must stay ahead.
  return Item{.ID = "id-" + sha, .Name = std::move(name), .SHA = std::move(sha)};
}

}  // namespace velkor::thumbs
