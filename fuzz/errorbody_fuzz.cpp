// The service error of a refused request: the status from the first byte, the
// "Retry-After" text up to the first line end, the body after it. Any of them
// gives an error (its text may be empty: the server's own empty "error" text),
// never a crash.
#include <string_view>

#include "core/api/error.h"
#include "fuzz/check.h"

using namespace velkor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int status = 300 + data[0] % 300;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto nl = rest.find('\n');
  std::string_view retryAfter = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
  api::Error e = api::ErrorFrom(status, body, retryAfter);
  FUZZ_CHECK(e.Status == status);
  FUZZ_CHECK(e.RetryAfter >= 0);
  FUZZ_CHECK(e.Err());
  return 0;
}
