// Nodes: the pool of storage-node addresses one process keeps — the build's
// seeds first, then the addresses the service lists — and the chosen node that
// unpinned requests go to. It replaces a failed node by the first one that
// answers its health probe, looks for a node that accepts a refused token,
// caches which nodes are healthy, and moves back to a more preferred node once
// it has answered two probes at least 60 s apart. It sends no service request
// itself, only its two probes. Thread-safe: one lock guards the state and is
// never held during a probe; sweeps, health checks and failback run once for all
// callers who ask at the same time. Close (or destruction) waits for its tasks.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/flight.h"
#include "base/group.h"
#include "base/result.h"
#include "core/api/http.h"

#ifndef VELKOR_ALLOW_PLAIN_HTTP
#define VELKOR_ALLOW_PLAIN_HTTP 0
#endif

namespace velkor::api {

// Plain-HTTP node addresses send the password and the token in the clear: only
// development and test builds can accept them, whatever the caller asks.
inline constexpr bool kPlainHTTPBuild = VELKOR_ALLOW_PLAIN_HTTP;
#if VELKOR_ALLOW_PLAIN_HTTP && defined(NDEBUG)
#error "plain HTTP to storage nodes is for development builds only"
#endif

// Normalises one node address ("HTTPS://Host:443/" → "https://host"), or nothing
// when it is not a bare https (or, when allowed, http) address.
std::optional<std::string> AcceptNode(std::string_view raw, bool allowHTTP);

// The health probe: GET <node>/readyz answers 200 with {"ready": true}, within 3 s.
bool IsReady(const base::Context& ctx, HTTPClient& hc, const std::string& node);
// The token probe: GET <node>/api/auth/me with authorization answers 200, within 3 s.
bool Knows(const base::Context& ctx, HTTPClient& hc, const std::string& node,
           const std::string& authorization);

class Nodes {
 public:
  // Use NewNodes.
  Nodes(std::vector<std::string> seeds, bool allowHTTP, std::shared_ptr<HTTPClient> hc,
        base::Clock* clock);
  ~Nodes();
  Nodes(const Nodes&) = delete;
  Nodes& operator=(const Nodes&) = delete;

  std::string Current();
  std::vector<std::string> List();
  // The pool's own clock: time since the pool was made (download skips use it too).
  std::chrono::nanoseconds Now() const { return now(); }
  // Merges the service's node list after the seeds; learned addresses it no
  // longer lists are dropped.
  void UpdateFromServer(const std::vector<std::string>& list);

  // The nodes that answer the health probe, in list order (cached for 10 s, then
  // refreshed in the background). Empty when ctx ends before the first check.
  std::vector<std::string> Healthy(const base::Context& ctx);
  // Probes in preference order and chooses the first ready node.
  std::optional<std::string> ChooseFirstHealthy(const base::Context& ctx);
  // failed gave no answer (transport failure, silence, 502/503/504): the node to
  // go to now, never failed itself; nothing when no other node is ready.
  std::optional<std::string> Replace(const base::Context& ctx, const std::string& failed);
  // failed answered 401 to authorization: a node that accepts it, now chosen.
  std::optional<std::string> NodeKnowing(const base::Context& ctx, const std::string& authorization,
                                         const std::string& failed);
  // Starts a failback attempt when one is due; its completion, or null.
  std::shared_ptr<base::Flight<bool>> FailbackIfDue();

  // Chunked uploads bracket themselves with these; failback waits for none to run.
  void TransferStarted();
  void TransferFinished();

  // Waits for every background probe and sweep.
  void Close();

 private:
  using Clock = std::chrono::nanoseconds;  // the pool's own time since it was made
  using Sweep = base::Flight<std::optional<std::string>>;
  using Check = base::Flight<std::vector<std::string>>;

  Clock now() const;
  bool lagging(const std::string& node, Clock at) const;  // mu_ held
  bool switchTo(const std::string& node);                 // mu_ held
  // Runs work once for every caller that asks with the same key meanwhile.
  std::optional<std::string> shared(std::map<std::string, std::shared_ptr<Sweep>>& flights,
                                    const std::string& key,
                                    const std::function<std::optional<std::string>()>& work);
  std::optional<std::string> sweep(const std::string& failed);
  std::optional<std::string> tokenSweep(const std::string& authorization, const std::string& failed);
  std::shared_ptr<Check> startCheck();  // mu_ held
  void runCheck(std::shared_ptr<Check> flight);
  void runFailback(std::string from, std::vector<std::string> preferred,
                   std::shared_ptr<base::Flight<bool>> done);
  bool ready(const std::string& node);

  const std::vector<std::string> seeds_;
  const bool allowHTTP_;
  const std::shared_ptr<HTTPClient> hc_;
  base::Clock* const clock_;  // null: the steady clock
  const base::Time clockStart_;
  const std::chrono::steady_clock::time_point steadyStart_;

  std::mutex mu_;
  std::vector<std::string> nodes_;
  std::string chosen_;
  std::map<std::string, Clock> laggingUntil_;
  std::string refusedAuth_;
  Clock refusedUntil_{};
  int transfers_ = 0;
  Clock lastFailback_{-(int64_t{1} << 62)};
  std::map<std::string, int> goodProbes_;
  std::shared_ptr<base::Flight<bool>> failback_;
  std::map<std::string, std::shared_ptr<Sweep>> sweeps_;
  std::map<std::string, std::shared_ptr<Sweep>> knowing_;
  std::vector<std::string> healthy_;
  Clock healthyAt_{};
  bool healthyOK_ = false;
  std::shared_ptr<Check> healthyRound_;
  bool closed_ = false;  // no background task starts after Close

  base::Group tasks_;  // last: its destruction waits for the tasks above use
};

// The pool of the accepted seeds (normalised, duplicates dropped, order kept); the
// first is chosen. Fails with KindBadRequest "Нет ни одного адреса ноды" when none
// is left. hc is the probes' HTTP client (a new one when null); clock, when set,
// is the pool's time source (tests pass a FakeClock).
base::Result<std::shared_ptr<Nodes>> NewNodes(const std::vector<std::string>& seeds, bool allowHTTP,
                                              std::shared_ptr<HTTPClient> hc = nullptr,
                                              base::Clock* clock = nullptr);

// The build's node list split at "," with each piece trimmed and empty ones dropped.
std::vector<std::string> SplitSeeds(std::string_view list);

}  // namespace velkor::api
