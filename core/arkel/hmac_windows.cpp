#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>
#include <string>

#include "core/arkel/hmac.h"

namespace velkor::arkel {

namespace {

BCRYPT_ALG_HANDLE algorithm() {
  static const BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE a = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&a, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                    BCRYPT_ALG_HANDLE_HMAC_FLAG))) {
      a = nullptr;
    }
    return a;
  }();
  return alg;
}

// A reusable keyed hash for the thread's last key: it starts again under the same
// key after each digest, as the walk tags every row it stores under one key.
struct Keyed {
  std::string key;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Keyed() { drop(); }
  void drop() {
    if (hash) BCryptDestroyHash(hash);
    hash = nullptr;
  }
};

bool make(BCRYPT_HASH_HANDLE* h, std::string_view key, ULONG flags) {
  auto* k = reinterpret_cast<PUCHAR>(const_cast<char*>(key.data()));
  return algorithm() &&
         BCRYPT_SUCCESS(BCryptCreateHash(algorithm(), h, nullptr, 0, k, static_cast<ULONG>(key.size()), flags));
}

bool run(BCRYPT_HASH_HANDLE h, std::string_view text, std::array<unsigned char, 32>& out) {
  auto* t = reinterpret_cast<PUCHAR>(const_cast<char*>(text.data()));
  return BCRYPT_SUCCESS(BCryptHashData(h, t, static_cast<ULONG>(text.size()), 0)) &&
         BCRYPT_SUCCESS(BCryptFinishHash(h, out.data(), static_cast<ULONG>(out.size()), 0));
}

}  // namespace

std::array<unsigned char, 32> HmacSha256(std::string_view key, std::string_view text) {
  std::array<unsigned char, 32> out{};
  thread_local Keyed k;
  if (!k.hash || k.key != key) {
    k.drop();
    k.key = key;
    if (!make(&k.hash, key, BCRYPT_HASH_REUSABLE_FLAG)) k.hash = nullptr;
  }
  if (k.hash && run(k.hash, text, out)) return out;
  // Without a reusable hash (older systems), one hash object per text.
  k.drop();
  BCRYPT_HASH_HANDLE once = nullptr;
  // SHA-256 is always there; a failure here leaves nothing sound to return.
  if (!make(&once, key, 0) || !run(once, text, out)) std::abort();
  BCryptDestroyHash(once);
  return out;
}

}  // namespace velkor::arkel
