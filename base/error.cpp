/*
 * Builds and searches trees of immutable error nodes, in which a null node means success.
 */
#include "base/error.h"

namespace velkor::base {

namespace {
// Let Message and Causes return references even for an empty error.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::New(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  return Error(std::move(n));
}

Error Error::Wrapping(std::string text, std::vector<Error> causes) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->causes = std::move(causes);
  return Error(std::move(n));
}

const std::string& Error::Message() const { return node_ ? node_->text : kEmpty; }

const std::vector<Error>& Error::Causes() const { return node_ ? node_->causes : kNoCauses; }

Error Wrap(const Error& err, std::string_view context) {
  if (!err) return {};
  return Error::Wrapping(fmt::format("{}: {}", context, err.Message()), {err});
}

bool Is(const Error& err, const Error& target) {
  // Two empty errors match; an empty one never matches a set one.
  if (!err || !target) return !err && !target;
  if (err == target) return true;
  for (const auto& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

Error Join(std::vector<Error> errs) {
  std::erase_if(errs, [](const Error& e) { return !e; });
  if (errs.empty()) return {};
  // Returned unwrapped, so it keeps its identity and still compares equal with ==.
  if (errs.size() == 1) return errs.front();
  std::string text;
  for (const auto& e : errs) {
    // Messages "a" and "b" become two lines, with no newline at the end.
    if (!text.empty()) text += '\n';
    text += e.Message();
  }
  return Error::Wrapping(std::move(text), std::move(errs));
}

}  // namespace velkor::base
