/*
 * Passes the sender's placeholder calls on to the mirror and turns the mirror's answers into the
 * forms the sender expects. Most calls go straight through; PlacedSize, TakeServerVersion and
 * Expect reshape what comes back. The adapter holds the mirror by reference, so the mirror must
 * outlive it.
 */
#include "windows/send/mirror.h"

#include <fmt/format.h>

namespace velkor::send {

namespace {

class MirrorPlaceholders : public Placeholders {
 public:
  MirrorPlaceholders(mirror::Mirror& m, base::LogFn log) : m_(m), log_(std::move(log)) {}

  void Adopt(const std::string& id, const std::string& rel) override { m_.Adopt(id, rel); }
  void Forget(const std::vector<std::string>& ids) override { m_.Forget(ids); }
  std::optional<int64_t> PlacedSize(const std::string& id) override {
    auto [size, found] = m_.PlacedSize(id);
    if (!found) return std::nullopt;
    return size;
  }
  base::Result<bool> TakeServerVersion(const std::string& id, const std::string& rel,
                                       const std::function<bool(winapi::HANDLE)>& check,
                                       const index::Placed& row) override {
    // Three outcomes are folded into two: no error passes taken on, an error with nothing taken is
    // a failure, and an error beside a taken version is only logged and counts as success, so the
    // sender does not try again.
    auto [taken, err] = m_.TakeServerVersion(id, rel, check, row);
    if (!err) return taken;
    if (!taken) return base::Fail(err);
    // The local file is gone already; the placeholder comes with the next
    // reconciliation, so for the sender the step is done.
    if (log_) log_(fmt::format("«{}»: {}", rel, err.Message()));
    return true;
  }
  base::Error PutBack(const std::string& id, const std::string& rel) override { return m_.PutBack(id, rel); }
  bool Tidy(const std::string& rel) override { return m_.Tidy(rel); }
  base::Result<std::string> ToUnsent(const std::string& rel, const UnsentChosen& chosen) override {
    return m_.ToUnsent(rel, chosen);
  }
  base::Result<std::string> UnsentFolder(const std::string& rel) override { return m_.UnsentFolder(rel); }
  std::function<void()> Expect(const std::string& rel, const std::vector<uint32_t>& kinds) override {
    auto& x = m_.Expectations();
    auto token = x.Expect(rel, std::span<const watch::Action>(kinds.data(), kinds.size()));
    // The returned function withdraws the expectation. It keeps a reference into the mirror, so it
    // must not be called after the mirror is gone.
    return [&x, token] { x.Forget(token); };
  }
  mirror::Expectations* Expectations() override { return &m_.Expectations(); }

 private:
  mirror::Mirror& m_;
  base::LogFn log_;
};

}  // namespace

std::unique_ptr<Placeholders> FromMirror(mirror::Mirror& m, base::LogFn log) {
  return std::make_unique<MirrorPlaceholders>(m, std::move(log));
}

}  // namespace velkor::send
