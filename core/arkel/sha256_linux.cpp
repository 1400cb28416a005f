// The low-level SHA-256 interface is the only one whose state can be read out; it
// is deprecated in OpenSSL 3 but kept, and its block functions are the same.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstring>

#include "core/arkel/sha256_state.h"

namespace velkor::arkel::sha256state {

namespace {
static_assert(sizeof(SHA256_CTX) == 8 * 4 + 2 * 4 + 16 * 4 + 2 * 4, "unexpected SHA256_CTX layout");
static_assert(sizeof(SHA256_CTX) <= 128 && alignof(SHA256_CTX) <= 8);
SHA256_CTX* ctx(void* s) { return static_cast<SHA256_CTX*>(s); }
const SHA256_CTX* ctx(const void* s) { return static_cast<const SHA256_CTX*>(s); }
}  // namespace

void Init(void* s) { SHA256_Init(ctx(s)); }

void Update(void* s, std::string_view bytes) {
  if (!bytes.empty()) SHA256_Update(ctx(s), bytes.data(), bytes.size());
}

void Digest(const void* s, unsigned char out[kDigest]) {
  SHA256_CTX copy = *ctx(s);
  SHA256_Final(out, &copy);
}

uint64_t Length(const void* s) { return ((uint64_t{ctx(s)->Nh} << 32) | ctx(s)->Nl) / 8; }

void Chain(const void* s, uint32_t h[8]) { std::memcpy(h, ctx(s)->h, 32); }

std::string_view Pending(const void* s) {
  return {reinterpret_cast<const char*>(ctx(s)->data), ctx(s)->num};
}

void Set(void* s, const uint32_t h[8], uint64_t length, std::string_view pending) {
  SHA256_CTX* c = ctx(s);
  std::memset(c, 0, sizeof *c);
  std::memcpy(c->h, h, 32);
  const uint64_t bits = length * 8;
  c->Nl = static_cast<uint32_t>(bits);
  c->Nh = static_cast<uint32_t>(bits >> 32);
  std::memcpy(c->data, pending.data(), pending.size());
  c->num = static_cast<unsigned int>(pending.size());
  c->md_len = SHA256_DIGEST_LENGTH;
}

}  // namespace velkor::arkel::sha256state
