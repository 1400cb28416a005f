// Verdicts on Explorer's deletes, renames and moves of placeholders. The
// platform asks through NOTIFY_DELETE and NOTIFY_RENAME and waits; the answer
// comes inside the callback from the item's index row (and, for a move, the
// destination folder's), judged by the local rules, and is acknowledged before
// the callback returns. Index reads share a 200 ms deadline per verdict and at
// most 16 run at once; what cannot be judged in time is allowed, and the user
// hears so at most once a minute. Refusals are told as notices naming the item
// and the reason. Allowed operations are kept for 10 minutes (Recent) so that the
// detector can tell the user's deletes and renames from other disappearances.
//
// Thread-safety: callbacks come on the platform's threads; every operation may
// be called from any thread. Index reads and notices run on tasks of their own
// that Close waits for.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "core/index/index.h"
#include "windows/cf/callbacks.h"
#include "windows/cf/files.h"
#include "windows/local/settle.h"

namespace velkor::notify {

// One index row by entry id: found or not, or a failure.
using Lookup = std::function<base::Result<std::optional<index::Placed>>(std::string_view id)>;
// The index's read-only reader as a Lookup.
Lookup ReaderLookup(index::Reader r);
// A notice to the user: title and text.
using TellFn = std::function<void(const std::string& title, const std::string& text)>;

struct Options {
  base::Clock* Clock = nullptr;  // the system clock when null
  std::chrono::nanoseconds Wait = std::chrono::milliseconds(200);
  // The identity of a path relative to the sync root; cf::IdentityAt of the root's path when empty.
  std::function<base::Result<cf::Identity>(std::string_view rel)> Identity;
};

class Notify {
 public:
  // For the sync root folder (a Windows path). tell may be empty.
  static std::unique_ptr<Notify> New(std::string_view root, Lookup idx, TellFn tell, Options opts = {});
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Makes this the process's current Notify and gives its two callback rows,
  // NOTIFY_DELETE and NOTIFY_RENAME.
  std::vector<cf::CallbackRegistration> Callbacks();
  // The allowed operations not older than since, oldest first.
  std::vector<local::Notice> Recent(base::Time since);
  // Stops answering (later callbacks allow), waits for callbacks inside it and
  // for its reads and notices. Once; the destructor calls it.
  void Close();

  struct State;

 private:
  explicit Notify(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// The building blocks, open for their tests.

// The allowed operations: at most 4096, none older than 10 minutes.
class Ring {
 public:
  static constexpr size_t kMax = 4096;
  static constexpr auto kKeep = std::chrono::minutes(10);
  void Add(base::Time now, local::Notice n);
  std::vector<local::Notice> Since(base::Time now, base::Time since);

 private:
  void prune(base::Time now, size_t adding);
  struct Stamped {
    base::Time at;
    local::Notice n;
  };
  std::deque<Stamped> ring_;
};

// The forms in which the platform's volume-relative paths name the root: the
// root's final path without volume, then the root without "\\?\" and volume.
std::vector<std::string> volumeForms(std::string_view root);
// The path relative to the root ("" for the root itself), none when outside it.
std::optional<std::string> relTo(const std::vector<std::string>& forms, std::string_view path);
// The text before the last "\", empty when there is none.
std::string_view parentRel(std::string_view rel);

}  // namespace velkor::notify
