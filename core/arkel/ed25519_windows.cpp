/*
 * Verifies with nettle's one-call Ed25519 function, which needs no context or cleanup.
 */
#include <nettle/eddsa.h>

#include "core/arkel/ed25519.h"

namespace velkor::arkel {

bool VerifyEd25519(std::string_view key, std::string_view message, std::string_view sig) {
  // The nettle call takes key and signature as bare pointers, so wrong sizes must be refused
  // before it reads them.
  if (key.size() != ED25519_KEY_SIZE || sig.size() != ED25519_SIGNATURE_SIZE) return false;
  return ed25519_sha512_verify(reinterpret_cast<const uint8_t*>(key.data()), message.size(),
                               reinterpret_cast<const uint8_t*>(message.data()),
                               reinterpret_cast<const uint8_t*>(sig.data())) == 1;
}

}  // namespace velkor::arkel
