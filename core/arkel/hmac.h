// HMAC-SHA256 (OpenSSL on Linux, BCrypt on Windows). The keyed state is kept per
// thread for the last key, since callers tag many short texts under one key.
#pragma once

#include <array>
#include <string_view>

namespace velkor::arkel {

std::array<unsigned char, 32> HmacSha256(std::string_view key, std::string_view text);

}  // namespace velkor::arkel
