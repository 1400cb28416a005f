// The update runner: one background task that keeps the installed program
// current. It asks the nodes every 6 hours whether a newer Windows release
// exists, downloads it into the update folder (resuming), verifies its
// signature, size and SHA-256, offers it, and installs it by starting the new
// program — when the user presses "Обновить", or by itself once the user has
// been idle for 10 minutes. "state.json" is its memory across runs. A signature
// is checked before the download and again before every install; a manifest
// whose signature fails is remembered and never fetched again, and nothing that
// did not verify is ever started.
//
// Every callback of Config runs on the runner's task, one at a time, and must
// not block for long. The stop function cancels the task and waits for it; any
// task may call it, more than once. How the program wires the runner (the
// engine run, the signed-out shell, the swap that Install starts) lies outside.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "core/api/http.h"
#include "core/api/nodes.h"
#include "windows/update/fetch.h"
#include "windows/update/state.h"

namespace velkor::update {

using std::chrono::nanoseconds;

// What the user is doing: busy (the program has work under way), and the time
// since which the user has been idle.
struct Idleness {
  bool Busy = false;
  base::Time Since{};
};

// Zero fields get their defaults when the runner starts.
struct Config {
  std::string Dir;  // the update folder (a Windows path)
  int64_t Self = 0;  // the running program's version code
  std::string Key;   // the release-signing public key, 32 bytes
  std::function<std::vector<std::string>()> Nodes;  // where to ask, in order; none: no nodes
  std::shared_ptr<api::HTTPClient> HTTP;            // none: a client of its own
  nanoseconds Every{};                // after a check that ended normally: 6 h
  nanoseconds Retry{};                // after a failed check: 15 min
  std::vector<nanoseconds> BadPauses;  // after the 1st, 2nd, 3rd bad download: Retry, 1 h, 6 h
  nanoseconds Quiet{};                // idle time before an automatic install: 10 min
  nanoseconds Tick{};                 // how often to judge whether to install: 30 s
  nanoseconds CleanAgain{};           // second removal of the previous program: 60 s
  std::function<Idleness()> Idle;     // none: never idle
  // One value per press of "Обновить" (the page's one-slot channel); none: never pressed.
  std::shared_ptr<base::Chan<bool>> Press;
  // Starts the new program for the swap; success ends the runner.
  std::function<base::Error(const std::string& program)> Install;
  std::function<void(const update::Offer&)> Offer;
  std::function<void(std::string_view title, std::string_view text)> Tell;
  base::LogFn Log;
  base::Clock* Clock = nullptr;  // none: the real clock
  FetchLimits Limits;
};

// Starts the runner task; the stop function cancels it and waits until it has
// ended. Dropping every copy of the stop function stops the runner too.
std::function<void()> Run(const base::Context& ctx, Config cfg);

// The pool's current node first, then every other node of its list in order.
std::vector<std::string> nodesFirst(api::Nodes* pool);

}  // namespace velkor::update
