#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <string>

#include "core/arkel/hmac.h"

namespace velkor::arkel {

std::array<unsigned char, 32> HmacSha256(std::string_view key, std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  // The keyed state is made once per thread and key: fetching the algorithm
  // and mixing the key in took five times as long as hashing an id (a walk
  // tags every row it stores).
  struct Keyed {
    std::string key;
    EVP_MAC_CTX* ctx = nullptr;
    ~Keyed() { EVP_MAC_CTX_free(ctx); }
  };
  thread_local Keyed k;
  if (!k.ctx || k.key != key) {
    static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX_free(k.ctx);
    k.ctx = hmac ? EVP_MAC_CTX_new(hmac) : nullptr;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    k.key = key;
    if (k.ctx && !EVP_MAC_init(k.ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params)) {
      EVP_MAC_CTX_free(k.ctx);
      k.ctx = nullptr;
    }
  }
  size_t n = 0;
  // A NULL key starts again under the key already set.
  if (!k.ctx || !EVP_MAC_init(k.ctx, nullptr, 0, nullptr) ||
      !EVP_MAC_update(k.ctx, reinterpret_cast<const unsigned char*>(text.data()), text.size()) ||
      !EVP_MAC_final(k.ctx, mac.data(), &n, mac.size())) {
    unsigned int m = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac.data(), &m);
  }
  std::array<unsigned char, 32> out;
  std::copy_n(mac.begin(), out.size(), out.begin());
  return out;
}

}  // namespace velkor::arkel
