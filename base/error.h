// Errors as values. An Error is a cheap handle to an immutable node: the whole
// message, the errors it wraps (its causes) and an optional typed payload.
// Empty means success. Identity (Is) is the node itself, so fixed errors are
// named constants compared through any wrapping. Thread-safe: nodes never change.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace velkor::base {

class Error {
 public:
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string text);
  // An error carrying a typed record (found again with As<T>). The text is the
  // message; causes are what the record wraps, reachable by Is and As.
  template <class T>
  static Error Typed(T value, std::string text, std::vector<Error> causes = {}) {
    auto n = std::make_shared<Node>();
    n->text = std::move(text);
    n->causes = std::move(causes);
    n->payload = std::make_shared<const T>(std::move(value));
    n->type = typeid(T);
    return Error(std::move(n));
  }
  // An error with the given text wrapping the given causes.
  static Error Wrapping(std::string text, std::vector<Error> causes);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  const std::string& Message() const;
  // The errors this one wraps directly.
  const std::vector<Error>& Causes() const;

  // Identity: the same node, not the same text.
  bool operator==(const Error& o) const { return node_ == o.node_; }

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
    std::shared_ptr<const void> payload;
    std::type_index type = typeid(void);
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  const void* payloadOf(std::type_index t) const {
    return node_ && node_->type == t ? node_->payload.get() : nullptr;
  }
  template <class T>
  friend const T* As(const Error& err);

  std::shared_ptr<const Node> node_;
};

// "context: message", keeping err in the chain. An empty err stays empty.
Error Wrap(const Error& err, std::string_view context);

// True when target is err or anything err wraps (depth first).
bool Is(const Error& err, const Error& target);

// The first typed record of type T in err's chain, or null.
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto p = err.payloadOf(typeid(T))) return static_cast<const T*>(p);
  for (const auto& c : err.Causes()) {
    if (auto p = As<T>(c)) return p;
  }
  return nullptr;
}

// The non-empty errors as one, their messages on separate lines; empty when all
// are empty, the error itself when only one is set.
Error Join(std::vector<Error> errs);

namespace detail {
inline void collectCauses(std::vector<Error>&) {}
template <class A, class... Rest>
void collectCauses(std::vector<Error>& out, const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) {
    if (a) out.push_back(a);
  }
  collectCauses(out, rest...);
}
}  // namespace detail

// Format-wrap: Errorf("заглушка {}: {}", Quote(name), err). Every Error among the
// arguments prints as its message and stays in the chain.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  std::vector<Error> causes;
  detail::collectCauses(causes, args...);
  return Error::Wrapping(fmt::format(f, std::forward<Args>(args)...), std::move(causes));
}

// Prints the message ("<nil>" when empty), for test output.
inline std::ostream& operator<<(std::ostream& os, const Error& err) {
  return os << (err ? std::string_view(err.Message()) : std::string_view("<nil>"));
}

}  // namespace velkor::base

template <>
struct fmt::formatter<velkor::base::Error> : fmt::formatter<std::string_view> {
  auto format(const velkor::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.Message()) : "<nil>",
                                                    ctx);
  }
};
