// Content versions as the node computes them. The node hashes with OpenSSL
// directly, not through the client's code, so a fault there cannot hide itself.
#pragma once

#include <string>
#include <string_view>

namespace velkor::testnode {


// Lower-case hex SHA-256 of bytes.
std::string Sha256Hex(std::string_view bytes);

}  // namespace velkor::testnode
