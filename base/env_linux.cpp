/*
 * Copies the value, since a later setenv may invalidate getenv's pointer.
 */
#include <cstdlib>

#include "base/env.h"

namespace velkor::base {

std::optional<std::string> Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace velkor::base
