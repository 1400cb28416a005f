// The update runner's memory, "state.json": any bytes decode or count as the
// empty state, and a decoded state encodes to a text that decodes to it again.
#include <string_view>

#include "fuzz/check.h"
#include "windows/update/state.h"

using namespace velkor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = update::decodeState(text);
  if (!s) return 0;
  auto again = update::decodeState(update::EncodeState(*s));
  FUZZ_CHECK(again && *again == *s);
  // What the runner does with any state it loads never fails the process.
  (void)update::OfferOf(*s);
  (void)update::Decide(base::Time{}, true, false, *s);
  return 0;
}
