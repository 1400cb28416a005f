// Ed25519 signature checks (OpenSSL on Linux, nettle's hogweed on Windows).
#pragma once

#include <string_view>

namespace velkor::arkel {

// True when sig (64 bytes) is key's (32 bytes) signature of message; false for
// anything else, including keys and signatures of the wrong size.
[[nodiscard]] bool VerifyEd25519(std::string_view key, std::string_view message, std::string_view sig);

}  // namespace velkor::arkel
