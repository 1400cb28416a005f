// Expectations: the one table in which the mirror and the sender announce the
// watcher events their next disk change will cause, before making it, and
// withdraw the announcement when the change fails. The mirror's watcher handler
// passes every event through Handle: an announced event is swallowed, any other
// goes on to the foreign-change handler. The detector asks Expecting and leaves
// expected paths alone.
//
// A MODIFIED announcement is sticky: it absorbs MODIFIED events for 5 s and for
// 2 s past each one it absorbs. Any other announcement is one-shot: its first
// matching event uses it up whole, or it dies after 30 s. Paths compare by
// their fold key, whatever their case, slash direction or outer separators.
//
// Thread-safety: every operation takes the table's lock, the innermost lock of
// the mirror; while it is held nothing else is locked and nothing is called but
// the clock. The foreign handler runs after the lock has been released.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "windows/watch/watch.h"

namespace velkor::mirror {

class Expectations {
 public:
  static constexpr auto kModifiedLife = std::chrono::seconds(5);
  static constexpr auto kModifiedExtension = std::chrono::seconds(2);
  static constexpr auto kOneShotLife = std::chrono::seconds(30);
  static constexpr auto kSweepInterval = std::chrono::seconds(30);

  struct Item;
  // What one Expect registered; hand it to Forget when the disk step fails.
  struct Token {
    std::vector<std::shared_ptr<Item>> items;
  };

  // foreign receives events that match nothing (it may be empty).
  explicit Expectations(watch::Handler foreign, base::Clock& clock = base::RealClock());

  // Each MODIFIED in kinds becomes a sticky expectation, the other kinds
  // together one one-shot expectation; one of the same kind and kinds already
  // standing at the path takes it in, living as long as the later would, until
  // both are withdrawn (or, one-shot, used up by two events). Empty kinds
  // register nothing.
  Token Expect(std::string_view rel, std::initializer_list<watch::Action> kinds) {
    return Expect(rel, std::span<const watch::Action>(kinds.begin(), kinds.size()));
  }
  Token Expect(std::string_view rel, std::span<const watch::Action> kinds);

  // Several paths' expectations at once, as the single calls would register
  // them, under one token.
  struct Want {
    std::string_view rel;
    std::span<const watch::Action> kinds;
  };
  Token Expect(std::span<const Want> wants);
  Token Expect(std::initializer_list<Want> wants) {
    return Expect(std::span<const Want>(wants.begin(), wants.size()));
  }

  // Withdraws what the tokens registered and is not yet used up or expired.
  void Forget(std::span<const Token> tokens);
  void Forget(const Token& t) { Forget(std::span<const Token>(&t, 1)); }
  // Withdraws every expectation standing at these paths, whoever registered it.
  void ForgetAt(std::span<const std::string> rels);

  // True when the event was expected (and consumes a one-shot expectation).
  // OVERFLOW and STOPPED are never expected.
  bool Match(const watch::Event& e);
  // Match, and the foreign handler for what did not match.
  void Handle(const watch::Event& e);
  // Whether a live expectation stands at the path; consumes nothing.
  bool Expecting(std::string_view rel);
  // The number of expectations in the table (expired ones included until pruned).
  int Pending();

 private:
  // A path's expectations, and a time no later than the first of them
  // expires: before it a look at the path has nothing to prune.
  struct List : std::vector<std::shared_ptr<Item>> {
    base::SteadyTime soonest = base::SteadyTime::max();
  };
  static std::string pathKey(std::string_view rel);
  void add(const std::string& key, List& list, uint32_t kinds, bool sticky, base::SteadyTime expires, Token& t);
  void expectLocked(std::string_view rel, std::span<const watch::Action> kinds, base::SteadyTime now, Token& t);
  void prune(List& list, base::SteadyTime now);
  List* pruned(const std::string& key, base::SteadyTime now);
  void sweep(base::SteadyTime now);
  void remove(const std::string& key, List& list, size_t i);

  const watch::Handler foreign_;
  base::Clock& clock_;
  std::mutex mu_;
  // Hashed: keys are folded paths that share long prefixes, which an ordered
  // map compares byte by byte at every level of every look-up.
  std::unordered_map<std::string, List> byKey_;
  int count_ = 0;
  base::SteadyTime nextSweep_{};
};

}  // namespace velkor::mirror
