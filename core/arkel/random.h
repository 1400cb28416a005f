// Random bytes from the system's generator (OpenSSL's on Linux, BCrypt's on Windows).
#pragma once

#include <span>

namespace velkor::arkel {

// Fills out; false when the generator failed.
[[nodiscard]] bool RandomBytes(std::span<unsigned char> out);

}  // namespace velkor::arkel
