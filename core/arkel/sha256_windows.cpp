/*
 * Maps the sha256state functions onto nettle's sha256_ctx, which is kept directly in the caller's
 * storage. Its fields are open to read and write, which lets a running hash be taken apart and
 * rebuilt.
 */
#include <nettle/sha2.h>

#include <cstring>

#include "core/arkel/sha256_state.h"

namespace velkor::arkel::sha256state {

namespace {
static_assert(sizeof(sha256_ctx) <= 128 && alignof(sha256_ctx) <= 8);
sha256_ctx* ctx(void* s) { return static_cast<sha256_ctx*>(s); }
const sha256_ctx* ctx(const void* s) { return static_cast<const sha256_ctx*>(s); }
}  // namespace

void Init(void* s) { sha256_init(ctx(s)); }

void Update(void* s, std::string_view bytes) {
  if (!bytes.empty()) sha256_update(ctx(s), bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
}

void Digest(const void* s, unsigned char out[kDigest]) {
  // nettle's digest starts the context again.
  sha256_ctx copy = *ctx(s);
  sha256_digest(&copy, kDigest, out);
}

// count holds finished blocks and index the bytes waiting in block: 100 bytes are 1 * 64 + 36.
uint64_t Length(const void* s) { return ctx(s)->count * kBlock + ctx(s)->index; }

void Chain(const void* s, uint32_t h[8]) { std::memcpy(h, ctx(s)->state, 32); }

// The view points into s itself, so it must be used before the state changes.
std::string_view Pending(const void* s) {
  return {reinterpret_cast<const char*>(ctx(s)->block), ctx(s)->index};
}

void Set(void* s, const uint32_t h[8], uint64_t length, std::string_view pending) {
  sha256_ctx* c = ctx(s);
  std::memset(c, 0, sizeof *c);
  std::memcpy(c->state, h, 32);
  // The remainder of this division is not stored; index supplies it, so pending must hold exactly
  // length % kBlock bytes.
  c->count = length / kBlock;
  std::memcpy(c->block, pending.data(), pending.size());
  c->index = static_cast<unsigned>(pending.size());
}

}  // namespace velkor::arkel::sha256state
