/*
 * Takes a release from JSON text to a checked program file. ParseManifest decodes the text and
 * ManifestFrom lets through just fields of the right type and range; these checks do not show who
 * made the manifest. VerifySignature does that, rebuilding the signed text with Message from the
 * parsed fields and testing it against the raw key that parseKey decodes. Verify runs it first,
 * then compares the file's size and hash with the signed values.
 */
#include "windows/update/manifest.h"

#include <vector>

#include "base/text.h"
#include "core/arkel/ed25519.h"
#include "core/arkel/sha256.h"
#include "windows/update/folder.h"

namespace velkor::update {

namespace {

bool nameChar(char c, bool first) {
  bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  // A first character that must be a letter or digit rules out names like ".." and "-x".
  return alnum || (!first && (c == '.' || c == '_' || c == '-'));
}

bool validName(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (size_t i = 0; i < s.size(); i++) {
    // No separator or line feed can pass, so the name stays one path component and one line of the
    // signed text.
    if (!nameChar(s[i], i == 0)) return false;
  }
  return true;
}

bool validSHA(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    // Upper case is refused because Verify compares hashes as text, so a hash may have one
    // spelling only.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}


// An integer field: a JSON number without a fraction that fits in 64 bits.
std::optional<int64_t> integer(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  // A missing or null field reads as 0, and the range checks of ManifestFrom then reject it by
  // name.
  if (it == j.end() || it->is_null()) return int64_t{0};
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    if (u > uint64_t(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  // Strings, booleans and fractions end here. So does 6.0, which the parser stores as a
  // floating-point number.
  return std::nullopt;
}

std::optional<std::string> text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

base::Error fieldError(std::string_view what) { return base::Error::New(fmt::format("ответ о выпуске: {}", what)); }

}  // namespace

base::Result<std::string> parseKey(std::string_view t) {
  if (t.empty()) return base::Fail(errNoKey);
  auto key = DecodeBase64(t);
  if (!key || key->size() != 32) {
    return base::Fail(base::Error::New("ключ выпусков в сборке неверен: самообновление выключено"));
  }
  return *key;
}

base::Result<Manifest> ManifestFrom(const nlohmann::json& j) {
  auto undecoded = [](std::string_view why) {
    auto cause = base::Error::New(std::string(why));
    return base::Fail(base::Errorf("ответ о выпуске не разобран: {}", cause));
  };
  if (!j.is_object() && !j.is_null()) return undecoded("ожидался объект JSON");
  // JSON null counts as an object without fields, so it fails on versionCode rather than as
  // undecoded.
  const nlohmann::json o = j.is_null() ? nlohmann::json::object() : j;
  Manifest m;
  auto code = integer(o, "versionCode");
  auto size = integer(o, "size");
  auto name = text(o, "versionName");
  auto sha = text(o, "sha256");
  auto sig = text(o, "signature");
  // Types are checked for all fields before any range: a versionCode of 0 beside a size of "x" is
  // reported as a bad size type.
  if (!code) return undecoded("versionCode не целое число");
  if (!size) return undecoded("size не целое число");
  if (!name) return undecoded("versionName не строка");
  if (!sha) return undecoded("sha256 не строка");
  if (!sig) return undecoded("signature не строка");
  m = Manifest{*code, *name, *size, *sha, *sig};
  if (m.VersionCode <= 0) return base::Fail(fieldError("неверный versionCode"));
  if (!validName(m.VersionName)) return base::Fail(fieldError("неверный versionName"));
  if (m.Size < 1 || m.Size > kMaxProgramSize) return base::Fail(fieldError("неверный size"));
  if (!validSHA(m.SHA256)) return base::Fail(fieldError("неверный sha256"));
  // Only presence is checked here; the base64 form and the length are left to VerifySignature.
  if (m.Signature.empty()) return base::Fail(fieldError("нет подписи"));
  return m;
}

base::Result<Manifest> ParseManifest(std::string_view body) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    auto cause = base::Error::New(e.what());
    return base::Fail(base::Errorf("ответ о выпуске не разобран: {}", cause));
  }
  return ManifestFrom(j);
}

nlohmann::ordered_json ManifestJSON(const Manifest& m) {
  nlohmann::ordered_json j;
  // ordered_json keeps the order of insertion, where plain json would sort the keys by name.
  j["versionCode"] = m.VersionCode;
  j["versionName"] = m.VersionName;
  j["size"] = m.Size;
  j["sha256"] = m.SHA256;
  j["signature"] = m.Signature;
  return j;
}

std::string Message(const Manifest& m) {
  // The signature cannot cover itself, so it is left out. Any change to this layout invalidates
  // the signatures already made.
  return fmt::format("{}\n{}\n{}\n{}\n{}", kReleaseTag, m.VersionCode, m.VersionName, m.Size, m.SHA256);
}

base::Error VerifySignature(const Manifest& m, std::string_view key) {
  if (key.size() != 32) return errNoKey;
  auto sig = DecodeBase64(m.Signature);
  if (!sig || sig->size() != 64) return base::Errorf("{}: подпись не в base64 64 байт", errBadSignature);
  return arkel::VerifyEd25519(key, Message(m), *sig) ? base::Error{} : errBadSignature;
}

base::Error Verify(const Manifest& m, std::string_view path, std::string_view key) {
  if (auto err = VerifySignature(m, key)) return err;
  auto f = File::Open(path, File::ForReading);
  if (!f) return f.error();
  auto size = f->Size();
  if (!size) return size.error();
  // A wrong size is found without reading the file, which spares hashing up to 256 MiB.
  if (*size != m.Size) return base::Errorf("{}: размер {} вместо {}", errWrongFile, *size, m.Size);
  arkel::Sha256 hash;
  // Reading in 256 KiB pieces keeps memory use flat whatever the program's size.
  std::vector<char> buf(256 << 10);
  for (;;) {
    auto n = f->Read(buf);
    if (!n) return n.error();
    if (*n == 0) break;
    hash.Update(std::string_view(buf.data(), *n));
  }
  if (hash.Hex() != m.SHA256) return base::Errorf("{}: SHA-256 не сходится", errWrongFile);
  return {};
}

}  // namespace velkor::update
