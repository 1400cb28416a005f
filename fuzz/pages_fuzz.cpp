// Listing pages, change-feed pages and restore answers: any bytes decode or fail
// without a crash; every decoded entry encodes, every name taken is text (a page
// read mended included), and the walk's cursor rule answers for any page.
#include <set>
#include <string_view>

#include "base/text.h"
#include "core/api/files.h"
#include "fuzz/check.h"

using namespace velkor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto p = api::DecodeListPage(text)) {
    for (const auto& e : p->Entries) {
      FUZZ_CHECK(api::DecodeStoredEntry(api::EncodeEntry(e)).has_value());
      FUZZ_CHECK(base::ValidUTF8(e.Name) && base::ValidUTF8(e.ID));
    }
    FUZZ_CHECK(p->Skipped <= p->Mended);
    std::set<std::string> seen;
    auto next = api::NextCursor(*p, seen);
    if (next && !next->empty()) FUZZ_CHECK(!api::NextCursor(*p, seen).has_value());  // repeated
  }
  if (auto p = api::DecodeChangesPage(text)) {
    for (const auto& e : p->Changed) {
      FUZZ_CHECK(api::DecodeStoredEntry(api::EncodeEntry(e)).has_value());
      FUZZ_CHECK(base::ValidUTF8(e.Name) && base::ValidUTF8(e.ID));
    }
  }
  (void)api::DecodeRestored(text);
  return 0;
}
