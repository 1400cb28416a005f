/*
 * Decides call by call which lines may pass, with the entries in two maps. A call that comes a
 * minute or more after the last swap turns cur_ into prev_ and drops the old prev_, so stale keys
 * go without a scan.
 */
#include "windows/app/limit.h"

#include <fmt/format.h>

namespace velkor::app {

lineLimit::lineLimit(std::function<base::Time()> now) : now_(std::move(now)) {
  if (!now_) now_ = [] { return base::RealClock().Now(); };
}

std::unique_ptr<lineLimit> newLineLimit() { return std::make_unique<lineLimit>(); }

lineLimit::limited* lineLimit::find(const std::string& key) {
  if (auto it = cur_.find(key); it != cur_.end()) return &it->second;
  if (auto it = prev_.find(key); it != prev_.end()) {
    auto& moved = cur_[key] = it->second;
    prev_.erase(it);
    return &moved;
  }
  return nullptr;
}

std::string lineLimit::line(const std::string& keyIn, std::string text) {
  std::lock_guard lk(mu_);
  base::Time now = now_();
  if (now - genStart_ >= every_) {
    prev_ = std::move(cur_);
    cur_.clear();
    genStart_ = now;
  }
  std::string key = keyIn;
  limited* e = find(key);
  // find only moves entries between the maps, so a known key keeps its own entry even when they
  // are full; the overflow entry can be the 1001st.
  if (!e && cur_.size() + prev_.size() >= kMaxKeys) {
    key = kOverflowKey;
    text = kOverflowLine;
    e = find(key);
  }
  if (e && now - e->last < every_) {
    ++e->dropped;
    return {};
  }
  if (!e) e = &cur_[key];
  if (e->dropped > 0) text += fmt::format(" (за минуту пропущено таких строк: {})", e->dropped);
  e->last = now;
  e->dropped = 0;
  return text;
}

size_t lineLimit::size() {
  std::lock_guard lk(mu_);
  return cur_.size() + prev_.size();
}

}  // namespace velkor::app
