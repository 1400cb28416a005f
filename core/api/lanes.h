// Lanes: the ledger that the downloads of one client share: how many downloads
// each node serves now, whether the one large pieced download is running, and
// which nodes are left out for a while after refusing the token. It makes no
// request and waits for nothing but its own mutex. Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace velkor::api {

class Lanes {
 public:
  // Times are the pool's clock (Nodes::Now).
  using Time = std::chrono::nanoseconds;

  // The node of the list (not empty) with the fewest downloads, the earliest on a
  // tie; counts one more download on it.
  std::string lease(const std::vector<std::string>& nodes);
  void hold(const std::string& node);
  // One download less; the entry goes at zero.
  void release(const std::string& node);
  // Claims the large-download slot; false when it is taken.
  bool takeLarge();
  void releaseLarge();
  // The node is left out of downloads until now + term.
  void skip(const std::string& node, Time now, std::chrono::nanoseconds term);
  // The nodes of the list not left out at now, in the list's order.
  std::vector<std::string> usable(const std::vector<std::string>& nodes, Time now);

  // Downloads the node serves now (tests).
  int Busy(const std::string& node);

 private:
  std::mutex mu_;
  std::map<std::string, int> busy_;
  bool large_ = false;
  std::map<std::string, Time> skippedUntil_;
};

}  // namespace velkor::api
