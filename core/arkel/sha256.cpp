/*
 * Keeps a running SHA-256 over the platform functions of sha256state and turns it into a portable
 * byte string and back. Save writes the chaining words, the byte count and the unfinished block,
 * then a checksum over them. Restore checks all of that before it sets a new state, so a refused
 * input yields an error and no object.
 */
#include "core/arkel/sha256.h"

#include "base/text.h"
#include "core/arkel/sha256_state.h"

namespace velkor::arkel {

namespace {

namespace st = sha256state;

constexpr char kMagic[4] = {'V', 'S', 'H', 'A'};
constexpr uint8_t kVersion = 1;
constexpr size_t kSum = 8;  // bytes of the checksum at the end

void putU32(std::string& out, uint32_t v) {
  for (int i = 3; i >= 0; i--) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void putU64(std::string& out, uint64_t v) {
  for (int i = 7; i >= 0; i--) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// Reads n bytes, most significant first, without a bounds check: the caller must know that b holds
// at + n bytes.
uint64_t getBE(std::string_view b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Uses a local state, so summing the saved bytes does not touch the hash being saved.
std::string checksum(std::string_view b) {
  alignas(8) unsigned char s[128];
  st::Init(s);
  st::Update(s, b);
  unsigned char d[st::kDigest];
  st::Digest(s, d);
  return std::string(reinterpret_cast<char*>(d), kSum);
}

}  // namespace

Sha256::Sha256() { st::Init(s_); }

void Sha256::Update(std::string_view bytes) { st::Update(s_, bytes); }

uint64_t Sha256::Length() const { return st::Length(s_); }

std::string Sha256::Hex() const {
  unsigned char d[st::kDigest];
  st::Digest(s_, d);
  return base::Hex(d, sizeof d);
}

// Layout of version 1: "VSHA", the version byte, the eight chaining words and the
// byte count (big-endian), the bytes of the unfinished block, and the first 8
// bytes of the SHA-256 of everything before them.
std::string Sha256::Save() const {
  std::string out(kMagic, sizeof kMagic);
  out.push_back(static_cast<char>(kVersion));
  uint32_t h[8];
  st::Chain(s_, h);
  for (uint32_t w : h) putU32(out, w);
  putU64(out, Length());
  out.append(st::Pending(s_));
  out += checksum(out);
  return out;
}

base::Result<Sha256> Sha256::Restore(std::string_view b) {
  // 4 + 1 + 32 + 8 = 45 bytes come before the unfinished block, so the shortest valid state is 53
  // bytes.
  constexpr size_t head = sizeof kMagic + 1 + 32 + 8;
  if (b.size() < head + kSum || std::string_view(b.data(), sizeof kMagic) != std::string_view(kMagic, 4) ||
      static_cast<uint8_t>(b[sizeof kMagic]) != kVersion) {
    return base::Fail(ErrBadHashState);
  }
  // The size check above makes this read safe to do before the checksum is verified.
  const uint64_t length = getBE(b, sizeof kMagic + 1 + 32, 8);
  const size_t pending = length % st::kBlock;
  // SHA-256 counts bits in 64 bits, hence the limit of 2^61 bytes. The exact size is tested before
  // the checksum so that both substr calls stay in range: a length of 100 leaves 36 pending bytes
  // and needs 45 + 36 + 8 = 89 in all.
  if (length >= (uint64_t{1} << 61) || b.size() != head + pending + kSum ||
      checksum(b.substr(0, head + pending)) != b.substr(head + pending)) {
    return base::Fail(ErrBadHashState);
  }
  uint32_t chain[8];
  for (int i = 0; i < 8; i++) chain[i] = static_cast<uint32_t>(getBE(b, sizeof kMagic + 1 + 4 * i, 4));
  Sha256 h;
  st::Set(h.s_, chain, length, b.substr(head, pending));
  return h;
}

std::string Sha256Hex(std::string_view bytes) {
  Sha256 h;
  h.Update(bytes);
  return h.Hex();
}

}  // namespace velkor::arkel
