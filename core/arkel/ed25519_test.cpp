/*
 * Checks VerifyEd25519 against published vectors and altered copies of them, so both acceptance
 * and refusal are covered. The vectors are kept as hex and decoded to raw bytes before the tests
 * run.
 */
#include "core/arkel/ed25519.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::arkel {
namespace {

// Two hex digits make one byte, so "72" gives 0x72. An odd last digit is dropped, and std::stoi
// throws when a pair does not start with a hex digit.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// The test vectors of RFC 8032 (section 7.1), tests 1 and 2, and changes of them.
const std::string key1 = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const std::string sig1 = unhex(
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
    "655141438e7a100b");
const std::string key2 = unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
const std::string sig2 = unhex(
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb0"
    "0d291612bb0c00");

// Works on its own copy, so the shared vector stays intact; at must be below s.size().
std::string flipped(std::string s, size_t at) {
  s[at] = static_cast<char>(s[at] ^ 1);
  return s;
}

TEST(Ed25519, VerifiesOnlyTheKeysSignatureOfTheMessage) {
  struct Case {
    const char* name;
    std::string key, message, sig;
    bool want;
  };
  // In a signature, bytes 0 to 31 are R and 32 to 63 are S, so offsets 3 and 40 damage one half
  // each. The wrong sizes are 31 for the key and 63 and 65 for the signature.
  const Case cases[] = {
      {"empty message", key1, "", sig1, true},
      {"one byte", key2, "\x72", sig2, true},
      {"another message", key2, "\x73", sig2, false},
      {"another key", key1, "\x72", sig2, false},
      {"a bit of R changed", key2, "\x72", flipped(sig2, 3), false},
      {"a bit of S changed", key2, "\x72", flipped(sig2, 40), false},
      {"a key byte short", key2.substr(0, 31), "\x72", sig2, false},
      {"a signature byte short", key2, "\x72", sig2.substr(0, 63), false},
      {"a signature byte long", key2, "\x72", sig2 + '\0', false},
      {"no key", "", "\x72", sig2, false},
  };
  for (const auto& c : cases) EXPECT_EQ(VerifyEd25519(c.key, c.message, c.sig), c.want) << c.name;
}

}  // namespace
}  // namespace velkor::arkel
