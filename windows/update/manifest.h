// Self-update trusts nothing the service says about a new program unless the
// release-signing key of the build signs it. This holds the release manifest
// (the service's answer about its current Windows release), the exact text a
// release signature covers, and the checks of a signature and of a downloaded
// program file. Stateless; any task may call anything.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/text.h"

#ifndef VELKOR_RELEASE_TAG
#define VELKOR_RELEASE_TAG "velkor-windows-release"
#endif

namespace velkor::update {

// The head of every signed text: names the product's Windows client, so that a
// signature made for anything else never passes here. The signing side uses the
// same text.
inline constexpr std::string_view kReleaseTag = VELKOR_RELEASE_TAG;

struct Manifest {
  int64_t VersionCode = 0;
  std::string VersionName;
  int64_t Size = 0;
  std::string SHA256;     // lower-case hex of the program file
  std::string Signature;  // standard base64 of a 64-byte Ed25519 signature

  // All five fields equal.
  bool operator==(const Manifest&) const = default;
  // The same release: the same version code and SHA-256.
  bool SameRelease(const Manifest& o) const { return VersionCode == o.VersionCode && SHA256 == o.SHA256; }
};

// The largest program file a manifest may announce: 256 MiB.
inline constexpr int64_t kMaxProgramSize = int64_t{256} << 20;

inline const base::Error errNotPublished = base::Error::New("выпуск не опубликован");
inline const base::Error errNoKey = base::Error::New("в сборке нет ключа выпусков: самообновление выключено");
inline const base::Error errBadSignature = base::Error::New("подпись выпуска не сходится");
inline const base::Error errWrongFile = base::Error::New("скачанный файл не тот, что подписан");

// The release-signing public key (32 bytes) from its base64 text: errNoKey for
// an empty text, "ключ выпусков в сборке неверен: самообновление выключено" for
// anything but standard base64 of exactly 32 bytes. The build's key text is a
// build setting; the program's wiring passes it here.
base::Result<std::string> parseKey(std::string_view text);

// Reads the service's answer, checking each field in turn; the first failure
// ends the reading with its text.
base::Result<Manifest> ParseManifest(std::string_view body);
// The same checks on a decoded object (the manifests kept in the update state).
base::Result<Manifest> ManifestFrom(const nlohmann::json& j);
// The manifest with all five keys, in the service's order.
nlohmann::ordered_json ManifestJSON(const Manifest& m);

// The signed text: the tag, then "\n"-separated code, name, size and SHA-256,
// without a line feed at the end.
std::string Message(const Manifest& m);

// Whether key (32 bytes) signs the manifest: errNoKey for a key of another
// length, errBadSignature (wrapped, with the reason) for a malformed signature,
// errBadSignature itself for one that does not verify.
base::Error VerifySignature(const Manifest& m, std::string_view key);

// The signature, then the file at path (a Windows path): its size and its
// SHA-256 must be the manifest's (errWrongFile wrapped with what differs).
base::Error Verify(const Manifest& m, std::string_view path, std::string_view key);

// Standard base64 with padding; nothing for any other text.
using base::DecodeBase64;
using base::EncodeBase64;

}  // namespace velkor::update
