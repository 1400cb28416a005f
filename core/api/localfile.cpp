/*
 * Repeats ReadAt from where the last call stopped until buf is full or a zero count marks the end.
 */
#include "core/api/localfile.h"

namespace velkor::api {

base::Result<size_t> ReadFull(File& f, std::span<char> buf, int64_t offset) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = f.ReadAt(buf.subspan(got), offset + static_cast<int64_t>(got));
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

}  // namespace velkor::api
