/*
 * Keeps the list of service nodes and the one chosen for requests, and moves the choice when a
 * node fails, refuses a token or a preferred one recovers. Seeds are normalised by AcceptNode, and
 * each change of choice after a probe goes through switchTo. mu_ guards the shared state but is
 * released during probes, so results are checked against the current state afterwards. Callers
 * with the same need share one flight, and background rounds run in tasks_, which Close waits for.
 */
#include "core/api/nodes.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "core/api/client.h"
#include "core/api/error.h"

namespace velkor::api {

using namespace std::chrono_literals;

namespace {

constexpr auto kProbeTimeout = 3s;
constexpr auto kHealthyFresh = 10s;
constexpr auto kLagging = 60s;
constexpr auto kRefused = 30s;
constexpr auto kFailbackEvery = 60s;

// One GET of a probe: the status and, when keep, the whole body (under the cap of
// buffered answers); otherwise the body is read to its end and dropped. Nothing
// on any failure, a body over the cap included.
std::optional<std::pair<int, std::string>> probeGet(const base::Context& ctx, HTTPClient& hc,
                                                    std::string url, std::string authorization,
                                                    bool keep) {
  auto [pctx, cancel] = base::WithTimeout(ctx, kProbeTimeout);
  HTTPRequest req;
  req.url = std::move(url);
  if (!authorization.empty()) req.header.emplace_back("Authorization", std::move(authorization));
  auto ex = hc.Open(pctx, std::move(req), nullptr);
  if (!ex) return std::nullopt;
  std::string body;
  if (keep) {
    auto all = (*ex)->ReadAll(kMaxBody);
    if (!all) return std::nullopt;
    body = std::move(*all);
  } else {
    char buf[16 * 1024];
    for (;;) {
      auto n = (*ex)->Read(buf);
      if (!n) return std::nullopt;
      if (*n == 0) break;
    }
  }
  return std::pair{(*ex)->Status(), std::move(body)};
}

}  // namespace

// Brings an address to one form, so that duplicates can be found by comparing text: scheme and
// host in lower case, default port and trailing slashes dropped. Anything beyond scheme, host and
// port gives nothing.
std::optional<std::string> AcceptNode(std::string_view raw, bool allowHTTP) {
  auto s = base::TrimSpace(raw);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  // Searched in the text itself, so even an empty query or fragment is refused.
  if (s.find('#') != std::string_view::npos || s.find('?') != std::string_view::npos) return std::nullopt;
  auto u = ParseURL(s);
  if (!u) return std::nullopt;
  auto scheme = base::AsciiLower(u->scheme);
  // Plain HTTP needs both the caller's permission and a build that allows it.
  if (scheme != "https" && !(scheme == "http" && allowHTTP && kPlainHTTPBuild)) return std::nullopt;
  auto host = base::AsciiLower(u->host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || !u->user.empty() || !u->query.empty() || !u->fragment.empty()) return std::nullopt;
  if (!u->path.empty() && u->path != "/") return std::nullopt;
  // curl reports "/" for no path; make sure the text itself had none.
  auto rest = s.substr(s.find("://") == std::string_view::npos ? 0 : s.find("://") + 3);
  if (rest.find('/') != std::string_view::npos) return std::nullopt;
  std::string port = u->port;
  if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80")) port.clear();
  std::string out = scheme + "://";
  // A colon in the host means IPv6, which needs its brackets back to keep the address apart from
  // the port.
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  return out;
}

bool IsReady(const base::Context& ctx, HTTPClient& hc, const std::string& node) {
  auto got = probeGet(ctx, hc, node + "/readyz", "", true);
  if (!got || got->first != 200) return false;
  // Malformed JSON gives a discarded value here, not an exception, and then fails the object test.
  auto doc = nlohmann::json::parse(got->second, nullptr, false);
  if (!doc.is_object()) return false;
  auto it = doc.find("ready");
  // Only a JSON true counts; the number 1 or the text "true" does not.
  return it != doc.end() && it->is_boolean() && it->get<bool>();
}

// True only for a 200 whose body was read to its end; a timeout or a broken connection looks the
// same as a refused token.
bool Knows(const base::Context& ctx, HTTPClient& hc, const std::string& node,
           const std::string& authorization) {
  auto got = probeGet(ctx, hc, node + "/api/auth/me", authorization, false);
  return got && got->first == 200;
}

std::vector<std::string> SplitSeeds(std::string_view list) {
  std::vector<std::string> out;
  // Empty pieces are dropped: "a, ,b" gives a and b. Without a comma, substr takes the whole rest
  // and the loop ends after it.
  while (true) {
    auto comma = list.find(',');
    auto piece = base::TrimSpace(list.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) return out;
    list.remove_prefix(comma + 1);
  }
}

base::Result<std::shared_ptr<Nodes>> NewNodes(const std::vector<std::string>& seeds, bool allowHTTP,
                                              std::shared_ptr<HTTPClient> hc, base::Clock* clock) {
  std::vector<std::string> accepted;
  for (auto& raw : seeds) {
    auto a = AcceptNode(raw, allowHTTP);
    // Unacceptable seeds and repeats are dropped silently, and the order of the rest is kept,
    // because an earlier node is preferred to a later one. It fails only when none is left.
    if (a && std::find(accepted.begin(), accepted.end(), *a) == accepted.end()) accepted.push_back(*a);
  }
  if (accepted.empty()) {
    Error e;
    e.Kind = KindBadRequest;
    e.Message = "Нет ни одного адреса ноды";
    return base::Fail(e.Err());
  }
  if (!hc) hc = std::make_shared<HTTPClient>();
  return std::make_shared<Nodes>(std::move(accepted), allowHTTP, std::move(hc), clock);
}

// nodes_ and chosen_ are filled from the member seeds_, as the parameter has been moved from by
// then; seeds_ must therefore stay declared before them.
Nodes::Nodes(std::vector<std::string> seeds, bool allowHTTP, std::shared_ptr<HTTPClient> hc,
             base::Clock* clock)
    : seeds_(std::move(seeds)),
      allowHTTP_(allowHTTP),
      hc_(std::move(hc)),
      clock_(clock),
      clockStart_(clock ? clock->Now() : base::Time{}),
      steadyStart_(std::chrono::steady_clock::now()),
      nodes_(seeds_),
      chosen_(seeds_.empty() ? std::string() : seeds_.front()) {}

Nodes::~Nodes() { Close(); }

void Nodes::Close() {
  {
    std::lock_guard lk(mu_);
    // Set before the wait, so that startCheck and FailbackIfDue add no more tasks. The wait itself
    // is outside the lock because running tasks need mu_ to finish.
    closed_ = true;
  }
  tasks_.Wait();
}

// Time passed since construction, on the given clock or else on the steady one; the deadlines kept
// in this class are on this scale.
Nodes::Clock Nodes::now() const {
  if (clock_) return clock_->Now() - clockStart_;
  return std::chrono::steady_clock::now() - steadyStart_;
}

// Takes no caller's context, so only the probe's own timeout limits it; shared rounds depend on
// that.
bool Nodes::ready(const std::string& node) { return IsReady(base::Context::Background(), *hc_, node); }

// The caller holds mu_.
bool Nodes::lagging(const std::string& node, Clock at) const {
  auto it = laggingUntil_.find(node);
  return it != laggingUntil_.end() && it->second > at;
}

// The caller holds mu_. False when the node has left the list, which can happen while it was being
// probed. A real change restarts the failback interval, and the counts of good probes start again
// even when the node stays the same.
bool Nodes::switchTo(const std::string& node) {
  if (std::find(nodes_.begin(), nodes_.end(), node) == nodes_.end()) return false;
  if (node != chosen_) lastFailback_ = now();
  chosen_ = node;
  goodProbes_.clear();
  return true;
}

std::string Nodes::Current() {
  std::lock_guard lk(mu_);
  return chosen_;
}

// Returns a copy, so sweeps can walk it without mu_ while UpdateFromServer replaces the list.
std::vector<std::string> Nodes::List() {
  std::lock_guard lk(mu_);
  return nodes_;
}

void Nodes::UpdateFromServer(const std::vector<std::string>& list) {
  std::lock_guard lk(mu_);
  // Seeds always stay, and stay first; the server's list can only add nodes after them.
  std::vector<std::string> merged = seeds_;
  for (auto& raw : list) {
    auto a = AcceptNode(raw, allowHTTP_);
    if (a && std::find(merged.begin(), merged.end(), *a) == merged.end()) merged.push_back(*a);
  }
  nodes_ = std::move(merged);
  // The stored result belongs to the old list, so the next Healthy has to wait for a round.
  healthyOK_ = false;
  if (std::find(nodes_.begin(), nodes_.end(), chosen_) == nodes_.end()) chosen_ = nodes_.front();
}

// The caller holds mu_. A running round is joined instead of starting a second one.
std::shared_ptr<Nodes::Check> Nodes::startCheck() {
  if (healthyRound_) return healthyRound_;
  auto flight = std::make_shared<Check>();
  if (closed_) {
    // Finished at once with an empty list, or a caller waiting on it would never be released.
    flight->Finish({});
    return flight;
  }
  healthyRound_ = flight;
  tasks_.Go([this, flight] { runCheck(flight); });
  return flight;
}

void Nodes::runCheck(std::shared_ptr<Check> flight) {
  auto probed = List();
  // Not vector<bool>, whose elements share bytes: the probes write their own elements at the same
  // time.
  std::vector<char> ok(probed.size(), 0);
  {
    // One probe per node at once; a caller that gives up never cuts them short.
    base::Group probes;
    for (size_t i = 0; i < probed.size(); i++) probes.Go([&, i] { ok[i] = ready(probed[i]); });
  }
  std::vector<std::string> result;
  for (size_t i = 0; i < probed.size(); i++) {
    if (ok[i]) result.push_back(probed[i]);
  }
  {
    std::lock_guard lk(mu_);
    // If the list changed during the probes, the result is not stored, though those waiting for
    // this round still get it.
    if (nodes_ == probed) {
      healthy_ = result;
      healthyAt_ = now();
      healthyOK_ = true;
    }
    // Cleared in both cases; otherwise startCheck would keep handing out this finished round.
    healthyRound_.reset();
  }
  flight->Finish(std::move(result));
}

std::vector<std::string> Nodes::Healthy(const base::Context& ctx) {
  std::shared_ptr<Check> flight;
  {
    std::lock_guard lk(mu_);
    if (healthyOK_) {
      // An old result is still returned at once, and the new round serves later callers: at 12 s
      // of age the caller gets the old list without waiting.
      if (now() - healthyAt_ >= kHealthyFresh && !healthyRound_) startCheck();
      return healthy_;
    }
    flight = startCheck();
  }
  // A caller whose context ends first gets an empty list, the same answer as when no node is
  // ready.
  return flight->Wait(ctx).value_or(std::vector<std::string>{});
}

std::optional<std::string> Nodes::ChooseFirstHealthy(const base::Context& ctx) {
  for (auto& node : List()) {
    // This probe runs for one caller alone, so it uses that caller's context, unlike ready.
    if (!IsReady(ctx, *hc_, node)) continue;
    std::lock_guard lk(mu_);
    if (switchTo(node)) return node;
  }
  return std::nullopt;
}

// Runs work once for callers that arrive with the same key while it is running. It must be called
// without mu_, which it takes itself and which the sweeps passed as work take again.
std::optional<std::string> Nodes::shared(std::map<std::string, std::shared_ptr<Sweep>>& flights,
                                         const std::string& key,
                                         const std::function<std::optional<std::string>()>& work) {
  std::shared_ptr<Sweep> flight;
  bool mine = false;
  {
    std::lock_guard lk(mu_);
    auto& slot = flights[key];
    if (!slot) {
      slot = std::make_shared<Sweep>();
      mine = true;
    }
    flight = slot;
  }
  if (mine) {
    // The first caller does the work; whoever joins waits for it whatever
    // happens to their own context.
    auto result = work();
    {
      std::lock_guard lk(mu_);
      // Removed before Finish, so a caller arriving later starts fresh work instead of getting an
      // old answer.
      flights.erase(key);
    }
    flight->Finish(result);
  }
  return flight->Wait();
}

std::optional<std::string> Nodes::Replace(const base::Context&, const std::string& failed) {
  {
    std::lock_guard lk(mu_);
    // The choice has already moved from the failed node, so the caller can use the present one
    // without a sweep.
    if (failed != chosen_) return chosen_;
  }
  return shared(sweeps_, failed, [&] { return sweep(failed); });
}

std::optional<std::string> Nodes::sweep(const std::string& failed) {
  for (auto& node : List()) {
    if (node == failed) continue;
    {
      std::lock_guard lk(mu_);
      if (lagging(node, now())) continue;
    }
    if (!ready(node)) continue;
    std::lock_guard lk(mu_);
    // Checked again under the lock, because the probe ran without it.
    if (chosen_ != failed) return chosen_;  // someone else has moved on already
    if (switchTo(node)) return node;
  }
  return std::nullopt;
}

std::optional<std::string> Nodes::NodeKnowing(const base::Context&, const std::string& authorization,
                                              const std::string& failed) {
  {
    std::lock_guard lk(mu_);
    // Remembers just the last refused token, whichever node failed; for 30 s its callers get
    // nothing without a single request.
    if (authorization == refusedAuth_ && now() < refusedUntil_) return std::nullopt;
  }
  std::string key = authorization;
  // The zero byte keeps the pairs apart: without it "ab" with "c" and "a" with "bc" would share a
  // key.
  key.push_back('\0');
  key += failed;
  return shared(knowing_, key, [&] { return tokenSweep(authorization, failed); });
}

std::optional<std::string> Nodes::tokenSweep(const std::string& authorization,
                                             const std::string& failed) {
  auto bg = base::Context::Background();
  for (auto& node : List()) {
    if (node == failed) continue;
    // Readiness is asked first, so the token goes only to nodes that report ready.
    if (!ready(node) || !Knows(bg, *hc_, node, authorization)) continue;
    std::lock_guard lk(mu_);
    if (switchTo(node)) {
      // Another node accepts the token that this one refused, so for 60 s sweep and runFailback
      // pass it over, even if it is ready.
      laggingUntil_[failed] = now() + kLagging;
      return node;
    }
  }
  std::lock_guard lk(mu_);
  refusedAuth_ = authorization;
  refusedUntil_ = now() + kRefused;
  return std::nullopt;
}

std::shared_ptr<base::Flight<bool>> Nodes::FailbackIfDue() {
  std::lock_guard lk(mu_);
  auto pos = std::find(nodes_.begin(), nodes_.end(), chosen_);
  // Nothing to do when the choice is already first. A running transfer, a round in progress or
  // less than 60 s since the last round or switch also puts it off.
  if (pos == nodes_.end() || pos == nodes_.begin() || transfers_ > 0 || failback_ || closed_ ||
      now() - lastFailback_ < kFailbackEvery) {
    return nullptr;
  }
  lastFailback_ = now();
  failback_ = std::make_shared<base::Flight<bool>>();
  // The task gets copies of the choice and of the nodes before it: with a, b, c and c chosen, it
  // probes a and b.
  tasks_.Go([this, from = chosen_, preferred = std::vector<std::string>(nodes_.begin(), pos),
             done = failback_] { runFailback(from, preferred, done); });
  return failback_;
}

void Nodes::runFailback(std::string from, std::vector<std::string> preferred,
                        std::shared_ptr<base::Flight<bool>> done) {
  for (auto& node : preferred) {
    {
      std::lock_guard lk(mu_);
      if (lagging(node, now())) continue;
    }
    bool ok = ready(node);
    std::lock_guard lk(mu_);
    int& good = goodProbes_[node];
    // One failed probe sets the count back to zero, so the good ones must follow each other.
    good = ok ? good + 1 : 0;
    // The choice moved during the probe, so the list of preferred nodes no longer fits it.
    if (chosen_ != from) break;
    // Two good probes come from two rounds: after a switch at 0 s the earliest are at 60 s and 120
    // s, and only the second can move the choice. transfers_ is tested again because a transfer
    // may have started meanwhile.
    if (good >= 2 && transfers_ == 0 && switchTo(node)) break;
  }
  {
    std::lock_guard lk(mu_);
    // Cleared before Finish, so whoever waits on the flight finds that no round is running.
    failback_.reset();
  }
  done->Finish(true);
}

// Holds off failback until the matching TransferFinished; Replace and NodeKnowing can still change
// the node meanwhile.
void Nodes::TransferStarted() {
  std::lock_guard lk(mu_);
  transfers_++;
}

void Nodes::TransferFinished() {
  std::lock_guard lk(mu_);
  // Never below zero, so an unmatched call cannot cancel out a later start.
  if (transfers_ > 0) transfers_--;
}

}  // namespace velkor::api
