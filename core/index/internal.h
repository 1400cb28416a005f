// Shared by the index's own sources: the transaction handle's state and the row
// and state statements that run on any statement runner (the writer inside or
// outside a transaction, or a reader connection).
#pragma once

#include "core/index/index.h"

namespace velkor::index {

struct Tx::State {
  sqlite::Conn* q = nullptr;
  std::shared_ptr<const NameRule> rule;
  Index* x = nullptr;  // absent for extension migrations
  std::atomic<bool> done = false;
  base::Error err;     // a failure recorded for the transaction
};

struct TxAccess {
  static Tx make(sqlite::Conn* q, std::shared_ptr<const NameRule> rule, Index* x) {
    auto s = std::make_shared<Tx::State>();
    s->q = q;
    s->rule = std::move(rule);
    s->x = x;
    return Tx(std::move(s));
  }
  static Tx::State& state(Tx& tx) { return *tx.s_; }
};

NameRule withDefaults(NameRule rule);

// Rows.
base::Result<std::optional<Placed>> placedOn(sqlite::Conn& q, std::string_view id);
base::Result<std::vector<Placed>> childrenOn(sqlite::Conn& q, std::string_view parent);
base::Error setContentOn(sqlite::Conn& q, std::string_view id, std::string_view state,
                         std::string_view version);
base::Error setSeenOn(sqlite::Conn& q, std::string_view id, std::string_view version);

// State keys.
base::Result<std::string> stateValue(sqlite::Conn& q, std::string_view key);
base::Error setState(sqlite::Conn& q, std::string_view key, std::string_view value);
// The walk generation: the key "walk" as a decimal number, 0 when missing.
base::Result<int64_t> walkGeneration(sqlite::Conn& q);
// The service's tag key, absent while none is known.
base::Result<std::optional<std::string>> tagKey(sqlite::Conn& q);

// A non-negative decimal version ("" is 0); nothing when the text is not one.
std::optional<int64_t> parseVersion(std::string_view text);

}  // namespace velkor::index
