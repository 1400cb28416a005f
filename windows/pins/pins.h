// The pin manager: the sync root's content follows the marks the user sets in
// Explorer. A file marked «Всегда сохранять» (pinned) is downloaded and kept, a
// file marked «Освободить место» (unpinned) has its content freed when nothing
// local would be lost, and a folder's mark reaches everything below it. Paths
// come from the watcher, the mirror's new placeholders, the detector's confirmed
// downloads and full walks; one planner task examines them one at a time (new
// placeholders of one folder together, with one look at the folder), at most
// two download tasks fetch pinned content. The same judgement of local
// state answers the platform's own requests to dehydrate a file (the veto, on
// NOTIFY_DEHYDRATE).
//
// Thread-safety: every method may be called from any task. Close ends the
// watcher subscription, stops every timer and waits for the planner, the
// download tasks, the veto's judgements and the short tasks the manager
// started; afterwards the dehydrate callback allows and nothing runs. The log
// function must not call back into the manager (download lines are logged
// under its lock).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "windows/cf/callbacks.h"
#include "windows/mirror/expect.h"
#include "windows/queue/known.h"
#include "windows/watch/watch.h"

namespace velkor::pins {

// Failures of the disk steps, compared by identity; the path is never part of them.
inline const base::Error errNotOnDisk = base::Error::New("нет на диске");
inline const base::Error errStateChanged = base::Error::New("состояние изменилось — действие больше не нужно");
inline const base::Error errInUse = base::Error::New("файл открыт другой программой");
inline const base::Error errEditUnsent = base::Error::New("правка ещё не отправлена");
inline const base::Error errPinsClosed = base::Error::New("закрепление остановлено");
inline const base::Error errChangedHere = base::Error::New("файл изменён здесь");
inline const base::Error errHoldsWork = base::Error::New("здесь правка, которая ещё не отправлена");
inline const base::Error errUnchecked = base::Error::New("файл ещё не сверен с сервером");
inline const base::Error errHashing = base::Error::New("файл сейчас сверяется");
inline const base::Error errKnownUnread = base::Error::New("записи клиента о файле не прочитаны");
inline const base::Error errReopened = base::Error::New("файл открыли во время освобождения");
inline const base::Error errSeenUnwritten = base::Error::New("прочитанная версия не записана");
inline const base::Error errSeenLate = base::Error::New("прочитанная версия не записана вовремя");

// The client's records of a file could not be read (matches errKnownUnread).
struct noKnown {
  base::Error cause;
};
base::Error NoKnown(base::Error cause);
// The seen version could not be recorded (matches errSeenUnwritten).
struct noSeen {
  base::Error cause;
};
base::Error NoSeen(base::Error cause);
// A download failure after which every download pauses; reads as the wrapped error.
struct transientError {};
base::Error Transient(base::Error cause);
bool IsTransient(const base::Error& err);

// The refusal of a dehydration given to the platform; 0 allows.
inline constexpr int32_t kStatusRefuse = static_cast<int32_t>(0xC000CF08);

// What a look reports of a path.
struct State {
  bool Placeholder = false;
  bool Folder = false;
  uint32_t Pin = 0;    // 0 unspecified, 1 pinned, 2 unpinned, 3 excluded, 4 inherit
  int64_t OnDisk = 0;  // bytes of content present; 0 for anything but a placeholder
  int64_t Size = 0;
  bool operator==(const State&) const = default;
};

// One child of a listed folder: its name and the attributes the listing gives
// (the directory bit 0x10 set for every folder).
struct entry {
  std::string name;
  uint32_t attrs = 0;
  bool folder() const { return attrs & 0x10; }
};

// The disk steps the planner works with (relative paths with backslashes; the
// empty path is the sync root).
class disk {
 public:
  virtual ~disk() = default;
  // Downloads the whole content.
  virtual base::Error fetch(const std::string& rel) = 0;
  // Frees the content after the local-state checks.
  virtual base::Error free(const std::string& rel) = 0;
  // The folder's children, by name.
  virtual base::Result<std::vector<entry>> list(const std::string& rel) = 0;
  virtual base::Result<State> look(const std::string& rel) = 0;
  // Sets the pin state (on the whole subtree when recurse) only when the current
  // one equals expected; kAnyPin skips that test.
  virtual base::Error setPin(const std::string& rel, uint32_t pin, bool recurse, uint32_t expected) = 0;
  static constexpr uint32_t kAnyPin = 0xFFFFFFFF;
};

// The engine's view of local state, keyed by entry id. Known is always set; the
// others may be empty.
struct LocalCheck {
  std::function<base::Result<queue::Known>(const std::string& id)> Known;
  std::function<void(const std::string& id)> Changed;       // the mirror's note of a local change
  std::function<base::Error(const std::string& id)> KeepSeen;  // records the seen version
  std::function<bool(const std::string& id)> Hashing;       // the detector hashes it now
  std::function<void(const std::string& id)> Look;          // the detector should look at it
};

// What the planner does with a path of this state.
enum Decision : int {
  DecideNothing = 0,
  DecideDownload = 1,
  DecideFree = 2,
  DecideClearMark = 3,
  DecideFolder = 4,
};
Decision Decide(const State& s);

// "%d с" under a minute, else "%d мин", both truncated.
std::string minutes(std::chrono::nanoseconds d);

struct Options {
  base::Clock* Clock = nullptr;   // the system clock when null
  std::shared_ptr<disk> Disk;     // the Windows disk layer over the root when null
  std::chrono::nanoseconds RetryEvery = std::chrono::seconds(60);
  std::chrono::nanoseconds PauseFor = std::chrono::seconds(300);
  std::chrono::nanoseconds VetoLimit = std::chrono::milliseconds(200);
};

class Pins {
 public:
  // The manager of the sync root folder (a Windows path); the engine prefixes
  // the log's lines with "Закрепление: ". The planner starts at once.
  static std::unique_ptr<Pins> New(std::string_view root, base::LogFn log, Options opts = {});
  ~Pins();
  Pins(const Pins&) = delete;
  Pins& operator=(const Pins&) = delete;

  // Publishes the engine's view of local state.
  void SetLocalCheck(LocalCheck lc);
  // Makes this the process's active manager and gives its row of the sync
  // root's callback table: NOTIFY_DEHYDRATE (7).
  std::vector<cf::CallbackRegistration> Callbacks();
  // New placeholders (the mirror's created list): examined as added and forced,
  // those of one folder together.
  void Check(const std::vector<std::string>& rels);
  // The table in which the mirror announces each placeholder before making it:
  // the watcher's ADDED for it is the mirror's own, left to the created list's
  // examination, which comes after it. Any other event at the path counts, and
  // Check withdraws what still stands at its paths, so that from then on every
  // event does.
  std::shared_ptr<mirror::Expectations> Creations();
  // One path examined again, neither added nor forced.
  void Recheck(std::string_view rel);
  // Subscribes to the watcher, ending the previous subscription; the returned
  // function ends this one (at most once).
  watch::Cancel Attach(watch::Subscriber& sub);
  // Walks the whole sync root and waits for it: the context's error when it
  // ends first, errPinsClosed when the manager closed meanwhile.
  base::Error Scan(const base::Context& ctx);
  // Ends a download pause.
  void Resume();
  // Withdraws the manager from the dehydrate callback (later requests are
  // allowed), ends the watcher subscription, stops every timer and waits for
  // the planner, the downloads, the judgements and the short tasks. A running
  // download blocks in the platform until the provider answers: stopFetches,
  // when given, is called once no download can start any more and before they
  // are waited for, to end those answers (the engine closes its hydrator
  // there). Once; the destructor calls it without.
  void Close(const std::function<void()>& stopFetches = {});

  struct Core;

 private:
  explicit Pins(std::shared_ptr<Core> c) : c_(std::move(c)) {}
  std::shared_ptr<Core> c_;
};

}  // namespace velkor::pins
