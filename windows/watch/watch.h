// The folder watcher: every change below the sync root, recursively, as an Event
// to any number of subscribers. The watcher never waits for a subscriber: each
// has its own queue of 8192 events and its own delivery task; events that find
// the queue full are dropped and one "OVERFLOW" enters the queue as soon as it
// has room (ahead of the next event), even when no event follows. A watcher that fails stops for good and tells every subscriber
// "STOPPED" with the failure (after the batch at hand and one "OVERFLOW"); its
// owner closes it and starts a new one.
//
// Thread-safety: Subscribe, the cancel functions and Close may be called from
// any task. Handlers run on their subscriber's delivery task, one event at a
// time, in order; a handler must not call Close of its own watcher. After Close
// returns no handler runs or will run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/group.h"
#include "base/result.h"
#include "platform/winapi/types.h"

namespace velkor::watch {

// The first five are the file system's change actions, passed through.
using Action = uint32_t;
inline constexpr Action Added = 1;
inline constexpr Action Removed = 2;
inline constexpr Action Modified = 3;
inline constexpr Action RenamedOld = 4;
inline constexpr Action RenamedNew = 5;
inline constexpr Action Overflow = 256;  // events were lost: anything may have changed
inline constexpr Action Stopped = 257;   // the watcher has ended; Err says why

// "ADDED", …, "OVERFLOW", "STOPPED"; "ACTION(n)" for any other value.
std::string String(Action a);

struct Event {
  watch::Action Action = 0;
  std::string RelPath;  // below the root as the file system reports it; empty for OVERFLOW and STOPPED
  base::Error Err;      // STOPPED only

  // "ADDED a\b.txt", or "STOPPED: <failure>".
  std::string String() const;
  bool operator==(const Event&) const = default;
};

using Handler = std::function<void(const Event&)>;
using Cancel = std::function<void()>;

// What the mirror, the detector and the pin manager depend on.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // The cancel function removes the subscription; it does not wait for a
  // handler call in progress. Calling it again does nothing.
  virtual Cancel Subscribe(Handler h) = 0;
};

class Watcher : public Subscriber {
 public:
  // Watches the folder at root (a Windows path) and its whole subtree.
  static base::Result<std::unique_ptr<Watcher>> Start(std::string_view root);

  ~Watcher() override;
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Never fails. On a failed watcher the first event is STOPPED with its
  // failure; on a closed one the handler is never called.
  Cancel Subscribe(Handler h) override;

  // Stops the loop and every delivery task, cancels the pending read and
  // releases the handles. A second call returns at once.
  void Close();

  static constexpr size_t kQueue = 8192;
  static constexpr uint32_t kBuffer = 65536;

 private:
  struct Sub;
  Watcher() = default;

  void loop();
  base::Error arm();
  void fail(std::vector<Event> events, base::Error err);
  void publish(const std::vector<Event>& events);

  std::string root_;
  winapi::HANDLE dir_ = nullptr;
  winapi::HANDLE readEvent_ = nullptr;
  winapi::HANDLE stopEvent_ = nullptr;
  winapi::OVERLAPPED ov_{};
  std::vector<uint8_t> buf_;

  std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<Sub>> subs_;
  uint64_t next_ = 0;
  bool closed_ = false;
  base::Error failed_;

  bool armed_ = false;  // the loop task, and Close after the loop has ended
  std::thread loop_;
  base::Group deliveries_;
};

// The events of one batch of change records, in record order (exposed for tests).
std::vector<Event> Parse(const uint8_t* data, size_t n);

}  // namespace velkor::watch
