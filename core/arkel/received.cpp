#include "core/arkel/received.h"

#include <algorithm>

namespace velkor::arkel {

namespace {

// A name or login may carry "/", which would make it a path; it becomes "_".
std::string inOneName(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

std::string ownerWords(std::optional<std::string_view> login) {
  if (!login || login->empty()) return "удалённого пользователя";
  return inOneName(*login);
}

}  // namespace

std::string ReceivedFolderName(std::string_view name, std::optional<std::string_view> login) {
  return inOneName(name) + " (от " + ownerWords(login) + ")";
}

}  // namespace velkor::arkel
