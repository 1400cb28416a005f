/*
 * Turns an HTTP answer into a base::Error that still carries the HTTPError value, so that
 * IsTransient can get the status back instead of parsing the message.
 */
#include "core/arkel/httperror.h"

#include <fmt/format.h>

namespace velkor::arkel {

std::string HTTPError::Text() const { return fmt::format("HTTP {}: {}", Status, Body); }

base::Error HTTPError::Err() const { return base::Error::Typed(*this, Text()); }

bool IsTransient(const base::Error& err) {
  auto e = base::As<HTTPError>(err);
  return e && (e->Status == 502 || e->Status == 503 || e->Status == 504);
}

}  // namespace velkor::arkel
