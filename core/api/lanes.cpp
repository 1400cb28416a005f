/*
 * Keeps a count per node, one flag and an end time per skipped node, all under one mutex held for
 * the whole of each call. A download is counted by lease or hold and must be given back by one
 * release.
 */
#include "core/api/lanes.h"

namespace velkor::api {

std::string Lanes::lease(const std::vector<std::string>& nodes) {
  std::lock_guard lk(mu_);
  if (nodes.empty()) return "";
  const std::string* best = nullptr;
  int least = 0;
  for (auto& n : nodes) {
    auto it = busy_.find(n);
    int b = it == busy_.end() ? 0 : it->second;
    // Strictly less keeps the earlier node on a tie: with counts a=1, b=1 the answer is a.
    if (!best || b < least) {
      best = &n;
      least = b;
    }
  }
  // Counted under the same lock as the choice, so two leases at once see each other.
  busy_[*best]++;
  return *best;
}

void Lanes::hold(const std::string& node) {
  std::lock_guard lk(mu_);
  busy_[node]++;
}

void Lanes::release(const std::string& node) {
  std::lock_guard lk(mu_);
  auto it = busy_.find(node);
  if (it == busy_.end()) return;
  if (it->second >= 2) {
    it->second--;
  } else {
    busy_.erase(it);
  }
}

bool Lanes::takeLarge() {
  std::lock_guard lk(mu_);
  if (large_) return false;
  large_ = true;
  return true;
}

void Lanes::releaseLarge() {
  std::lock_guard lk(mu_);
  large_ = false;
}

void Lanes::skip(const std::string& node, Time now, std::chrono::nanoseconds term) {
  std::lock_guard lk(mu_);
  // A later skip replaces the end time, even with an earlier one.
  skippedUntil_[node] = now + term;
}

std::vector<std::string> Lanes::usable(const std::vector<std::string>& nodes, Time now) {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (auto& n : nodes) {
    auto it = skippedUntil_.find(n);
    if (it == skippedUntil_.end() || it->second <= now) out.push_back(n);
  }
  return out;
}

int Lanes::Busy(const std::string& node) {
  std::lock_guard lk(mu_);
  auto it = busy_.find(node);
  return it == busy_.end() ? 0 : it->second;
}

}  // namespace velkor::api
