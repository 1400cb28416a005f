// The low-level SHA-256 interface is the only one whose state can be read out; it
// is deprecated in OpenSSL 3 but kept, and its block functions are the same.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "core/arkel/sha256.h"

#include <openssl/sha.h>

#include <cstring>

#include "base/text.h"

namespace velkor::arkel {

namespace {

static_assert(sizeof(SHA256_CTX) == 8 * 4 + 2 * 4 + 16 * 4 + 2 * 4, "unexpected SHA256_CTX layout");

constexpr char kMagic[4] = {'V', 'S', 'H', 'A'};
constexpr uint8_t kVersion = 1;
constexpr size_t kSum = 8;  // bytes of the checksum at the end

SHA256_CTX* ctx(void* s) { return static_cast<SHA256_CTX*>(s); }
const SHA256_CTX* ctx(const void* s) { return static_cast<const SHA256_CTX*>(s); }

void putU32(std::string& out, uint32_t v) {
  for (int i = 3; i >= 0; i--) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void putU64(std::string& out, uint64_t v) {
  for (int i = 7; i >= 0; i--) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint64_t getBE(std::string_view b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

std::string checksum(std::string_view b) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), d);
  return std::string(reinterpret_cast<char*>(d), kSum);
}

}  // namespace

Sha256::Sha256() {
  static_assert(sizeof(State) == sizeof(SHA256_CTX));
  SHA256_Init(ctx(&s_));
}

void Sha256::Update(std::string_view bytes) {
  if (!bytes.empty()) SHA256_Update(ctx(&s_), bytes.data(), bytes.size());
}

uint64_t Sha256::Length() const { return ((uint64_t{s_.nh} << 32) | s_.nl) / 8; }

std::string Sha256::Hex() const {
  SHA256_CTX copy = *ctx(&s_);
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256_Final(d, &copy);
  return base::Hex(d, sizeof d);
}

// Layout of version 1: "VSHA", the version byte, the eight chaining words and the
// byte count (big-endian), the bytes of the unfinished block, and the first 8
// bytes of the SHA-256 of everything before them.
std::string Sha256::Save() const {
  std::string out(kMagic, sizeof kMagic);
  out.push_back(static_cast<char>(kVersion));
  for (uint32_t w : s_.h) putU32(out, w);
  putU64(out, Length());
  out.append(reinterpret_cast<const char*>(s_.data), s_.num);
  out += checksum(out);
  return out;
}

base::Result<Sha256> Sha256::Restore(std::string_view b) {
  constexpr size_t head = sizeof kMagic + 1 + 32 + 8;
  if (b.size() < head + kSum || std::string_view(b.data(), sizeof kMagic) != std::string_view(kMagic, 4) ||
      static_cast<uint8_t>(b[sizeof kMagic]) != kVersion) {
    return base::Fail(ErrBadHashState);
  }
  const uint64_t length = getBE(b, sizeof kMagic + 1 + 32, 8);
  const size_t pending = length % SHA256_CBLOCK;
  if (length >= (uint64_t{1} << 61) || b.size() != head + pending + kSum ||
      checksum(b.substr(0, head + pending)) != b.substr(head + pending)) {
    return base::Fail(ErrBadHashState);
  }
  Sha256 h;
  for (int i = 0; i < 8; i++) h.s_.h[i] = static_cast<uint32_t>(getBE(b, sizeof kMagic + 1 + 4 * i, 4));
  const uint64_t bits = length * 8;
  h.s_.nl = static_cast<uint32_t>(bits);
  h.s_.nh = static_cast<uint32_t>(bits >> 32);
  std::memset(h.s_.data, 0, sizeof h.s_.data);
  std::memcpy(h.s_.data, b.data() + head, pending);
  h.s_.num = static_cast<unsigned int>(pending);
  h.s_.mdLen = SHA256_DIGEST_LENGTH;
  return h;
}

std::string Sha256Hex(std::string_view bytes) {
  Sha256 h;
  h.Update(bytes);
  return h.Hex();
}

}  // namespace velkor::arkel
