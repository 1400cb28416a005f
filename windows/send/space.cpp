// Operations refused for lack of quota wait apart from the rest of the queue:
// the sender remembers how many bytes each needs, asks the service for the free
// space while any wait, and makes due exactly those that now fit. The memory is
// not stored; the start-up hurry rebuilds it from the "space:" words.
#include <fmt/format.h>

#include <algorithm>

#include "windows/send/internal.h"

namespace velkor::send {

using namespace std::chrono_literals;

void SpaceWait::add(int64_t seq, int64_t need, base::Time now) {
  if (rows.empty()) at = now;
  rows[seq] = std::max<int64_t>(need, 0);
}

void SpaceWait::asked(base::Time now) {
  at = now;
  asap = false;
}

bool SpaceWait::due(base::Time now) const { return !rows.empty() && (asap || now - at >= every); }

std::vector<int64_t> SpaceWait::seqs() const {
  std::vector<int64_t> out;
  for (const auto& [seq, need] : rows) out.push_back(seq);
  return out;
}

std::vector<int64_t> SpaceWait::fits(std::optional<int64_t> available) {
  std::vector<int64_t> out;
  for (auto it = rows.begin(); it != rows.end();) {
    // Each row is held against the whole figure: whichever goes first, the
    // others are refused again and come back with fresh rows.
    if (!available || it->second <= *available) {
      out.push_back(it->first);
      it = rows.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void Sender::quotaRefused(const queue::Op& op) {
  int64_t need = op.Size;
  if (op.Kind == queue::KindEdit) {
    // An edit needs only what it adds to the server's copy.
    auto row = cfg_.Index->Placed(op.ID);
    if (row && *row) need = op.Size - (*row)->Entry.Size;
  }
  space_.add(op.Seq, need, now());
}

void Sender::checkUsage(const base::Context& ctx) {
  space_.asked(now());
  auto [uctx, cancel] = base::WithTimeout(ctx, 30s);
  auto usage = cfg_.Client->Usage(uctx);
  cancel();
  if (!usage) {
    if (!ctx.Done()) log("Место на сервере не узнать: " + usage.error().Message());
    return;
  }
  for (int64_t seq : space_.seqs()) {
    update("ждущая строка", [&](index::Tx& tx) -> base::Error {
      auto o = queue::Get(tx, seq);
      if (!o) {
        if (base::Is(o.error(), queue::ErrNotQueued)) {
          space_.forget(seq);
          return {};
        }
        return o.error();
      }
      if (o->State != queue::StateWaiting) space_.forget(seq);
      return {};
    });
  }
  int changed = 0;
  for (int64_t seq : space_.fits(usage->AvailableBytes)) {
    update("место появилось", [&](index::Tx& tx) -> base::Error {
      auto r = queue::Ready(tx, seq);
      if (!r) return r.error();
      if (*r) ++changed;
      return {};
    });
  }
  if (changed > 0) log(fmt::format("Место на сервере появилось — ждавшие файлы ({}) отправляются", changed));
}

}  // namespace velkor::send
