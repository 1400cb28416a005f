// The upload package's own transport error: an answer whose status the chunk
// transport did not expect, with the body as received. Values only; thread-safe.
#pragma once

#include <string>

#include "base/error.h"

namespace velkor::arkel {

struct HTTPError {
  int Status = 0;
  std::string Body;  // at most kMaxErrorBody bytes of the answer

  // "HTTP 503: <body>"
  std::string Text() const;
  base::Error Err() const;
};

inline constexpr size_t kMaxErrorBody = 1 << 20;

// True when err is, or wraps, an HTTPError of 502, 503 or 504.
bool IsTransient(const base::Error& err);

}  // namespace velkor::arkel
