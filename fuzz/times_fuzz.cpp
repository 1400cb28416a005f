// The time texts of the protocol: any bytes parse or fail without a crash (or an
// overflow), and a parsed time prints in a form that parses back to it.
#include <string_view>

#include "base/timefmt.h"
#include "fuzz/check.h"

using namespace velkor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = base::ParseRFC3339(text)) {
    auto again = base::ParseRFC3339(base::FormatRFC3339Nano(*t));
    FUZZ_CHECK(again.has_value() && *again == *t);
  }
  if (auto t = base::ParseHTTPDate(text)) {
    auto again = base::ParseHTTPDate(base::FormatHTTPDate(*t));
    FUZZ_CHECK(again.has_value() && *again == *t);
  }
  return 0;
}
