// The change feed's start (its cursor and the tag key): any bytes decode or
// fail without a crash.
#include <string_view>

#include "core/api/entry.h"
#include "fuzz/check.h"

using namespace velkor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto s = api::DecodeChangesStart(text)) (void)api::Tag(s->TagKey, "x");
  return 0;
}
