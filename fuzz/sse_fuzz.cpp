// The event-stream reader over a body delivered in pieces whose sizes come from
// the first byte: it hands out data lines no longer than its cap and ends with
// the end of the stream or a line too long, never with anything else.
#include <algorithm>
#include <span>
#include <string_view>

#include "core/arkel/sse.h"
#include "fuzz/check.h"

using namespace velkor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64 * 97;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t pos = 0;
  arkel::SSEReader r([&](std::span<char> buf) -> base::Result<size_t> {
    size_t n = std::min({buf.size(), piece, body.size() - pos});
    std::copy_n(body.data() + pos, n, buf.data());
    pos += n;
    return n;
  });
  size_t lines = 0;
  for (;;) {
    auto line = r.Next();
    if (!line) {
      FUZZ_CHECK(line.error() == arkel::ErrEndOfStream || line.error() == arkel::ErrLineTooLong);
      break;
    }
    FUZZ_CHECK(line->size() <= arkel::kMaxSSELine);
    FUZZ_CHECK(++lines <= body.size());
  }
  return 0;
}
