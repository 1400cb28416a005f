// The running SHA-256 of one platform's library, seen through what the saved form
// needs: its chaining words, the byte count and the unfinished block. Each build
// has one form (sha256_linux.cpp: OpenSSL; sha256_windows.cpp: nettle, since the
// system's BCrypt cannot read out or set a running state).
#pragma once

#include <cstdint>
#include <string_view>

namespace velkor::arkel::sha256state {

inline constexpr size_t kBlock = 64;
inline constexpr size_t kDigest = 32;

// s points at storage of 128 bytes aligned to 8.
void Init(void* s);
void Update(void* s, std::string_view bytes);
// The digest of what was fed; s goes on unchanged.
void Digest(const void* s, unsigned char out[kDigest]);
uint64_t Length(const void* s);
void Chain(const void* s, uint32_t h[8]);
// The bytes of the unfinished block (Length() % kBlock of them).
std::string_view Pending(const void* s);
// A state that has hashed length bytes, ending in the unfinished block pending.
void Set(void* s, const uint32_t h[8], uint64_t length, std::string_view pending);

}  // namespace velkor::arkel::sha256state
