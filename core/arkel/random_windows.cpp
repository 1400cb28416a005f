/*
 * Fills the span with BCryptGenRandom; the null algorithm handle is valid because the
 * system-preferred flag goes with it.
 */
#include <windows.h>
#include <bcrypt.h>

#include "core/arkel/random.h"

namespace velkor::arkel {

bool RandomBytes(std::span<unsigned char> out) {
  return out.empty() || BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                                       BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

}  // namespace velkor::arkel
