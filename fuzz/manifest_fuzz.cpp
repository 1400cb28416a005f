// The release manifest the service answers: any bytes parse or fail with a
// text, and a manifest that parses holds only valid fields, comes back the same
// through its JSON, and is signed over a text without a final line feed.
#include <regex>
#include <string_view>

#include "fuzz/check.h"
#include "windows/update/manifest.h"

using namespace velkor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = update::ParseManifest(text);
  if (!m) {
    FUZZ_CHECK(!m.error().Message().empty());
    return 0;
  }
  static const std::regex name("^[0-9A-Za-z][0-9A-Za-z._-]{0,63}$"), sha("^[0-9a-f]{64}$");
  FUZZ_CHECK(m->VersionCode > 0);
  FUZZ_CHECK(std::regex_match(m->VersionName, name));
  FUZZ_CHECK(m->Size >= 1 && m->Size <= (int64_t{256} << 20));
  FUZZ_CHECK(std::regex_match(m->SHA256, sha));
  FUZZ_CHECK(!m->Signature.empty());
  auto again = update::ManifestFrom(update::ManifestJSON(*m));
  FUZZ_CHECK(again && *again == *m);
  auto message = update::Message(*m);
  FUZZ_CHECK(message.ends_with("\n" + m->SHA256));
  // Verifying never fails the process, whatever the signature holds.
  (void)update::VerifySignature(*m, std::string(32, '\0'));
  return 0;
}
