#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

// A reusable keyed hash for one key: it starts again under the same key after
// each digest, as the walk tags every row it stores under one key. They are lent
// from a shared pool, not kept per thread: mingw-w64 may free a thread's storage
// before its thread_local destructors run, which crashes at the thread's end.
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

// Hashes not in use, at most a few (one per thread hashing at once).
struct Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Keyed>> free;

  std::unique_ptr<Keyed> take(std::string_view key) {
    std::lock_guard lock(mu);
    for (auto it = free.begin(); it != free.end(); ++it) {
      if ((*it)->key == key) {
        auto k = std::move(*it);
        free.erase(it);
        return k;
      }
    }
    if (free.empty()) return std::make_unique<Keyed>();
    auto k = std::move(free.back());
    free.pop_back();
    return k;
  }
  void give(std::unique_ptr<Keyed> k) {
    std::lock_guard lock(mu);
    if (free.size() < 16) free.push_back(std::move(k));
  }
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: threads may hash while the process ends
  return *p;
}

}  // namespace

std::array<unsigned char, 32> HmacSha256(std::string_view key, std::string_view text) {
  std::array<unsigned char, 32> out{};
  auto k = pool().take(key);
  if (!k->hash || k->key != key) {
    k->drop();
    k->key = key;
    if (!make(&k->hash, key, BCRYPT_HASH_REUSABLE_FLAG)) k->hash = nullptr;
  }
  if (k->hash && run(k->hash, text, out)) {
    pool().give(std::move(k));
    return out;
  }
  // Without a reusable hash (older systems), one hash object per text.
  k->drop();
  BCRYPT_HASH_HANDLE once = nullptr;
  // SHA-256 is always there; a failure here leaves nothing sound to return.
  if (!make(&once, key, 0) || !run(once, text, out)) std::abort();
  BCryptDestroyHash(once);
  return out;
}

}  // namespace velkor::arkel
