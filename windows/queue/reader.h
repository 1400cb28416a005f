// The queue's read-only status connection: a pool of at most 4 read-only
// connections on the index file beside the writer, for callers that must not
// wait for the writer or take the index lock (the pin manager's dehydrate
// callback, the shell's status, the sign-out list, the engine run's idle check).
//
// Thread-safety: any thread may call any method at once, platform callback
// threads included; each query gets a connection of its own and sees the last
// commit. Close waits for running queries; a call after Close fails with
// sqlite::ErrClosed. Copies share one pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "core/index/index.h"
#include "core/sqlite/sqlite.h"
#include "windows/queue/known.h"
#include "windows/queue/side.h"

namespace velkor::queue {

// One queued operation as the status window lists it.
struct Waiting {
  std::string Kind;
  std::string Rel;
};

class Reader {
 public:
  Reader() = default;

  // As KnownOf, read without a transaction: the row through the index's reader
  // (Held stays false without one), the rest through this pool.
  base::Result<queue::Known> Known(std::string_view id) const;
  // Every queued operation, taken or not.
  base::Result<int64_t> Pending() const;
  // The operations due at the instant (next_at at or before it), and all of them.
  base::Result<std::pair<int64_t, int64_t>> PendingDue(base::Time at) const;
  // Every queued operation in seq order.
  base::Result<std::vector<queue::Waiting>> Waiting() const;
  base::Result<std::vector<Unsent>> Unsents() const;
  base::Error Close();

 private:
  friend base::Result<Reader> OpenReader(std::string_view, std::optional<index::Reader>);
  std::shared_ptr<sqlite::Pool> db_;
  std::optional<index::Reader> core_;
};

// Opens the pool on the index file (read-only, busy timeout 5000 ms, query
// only) and checks one connection.
base::Result<Reader> OpenReader(std::string_view indexPath, std::optional<index::Reader> core);

}  // namespace velkor::queue
