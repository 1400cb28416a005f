/*
 * Hashes the whole buffer in one OpenSSL call and passes the raw 32-byte digest to base::Hex for
 * printing.
 */
#include "testnode/hash.h"

#include <openssl/sha.h>

#include "base/text.h"

namespace velkor::testnode {

std::string Sha256Hex(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return base::Hex(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

}  // namespace velkor::testnode
