/*
 * Fills the span with OpenSSL's RAND_bytes, where only 1 means success.
 */
#include <openssl/rand.h>

#include "core/arkel/random.h"

namespace velkor::arkel {

bool RandomBytes(std::span<unsigned char> out) {
  return out.empty() || RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

}  // namespace velkor::arkel
