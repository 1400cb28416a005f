// A server's record of one item (and the stored form the index keeps): any
// bytes decode or fail without a crash, and a decoded record encodes to a
// stored form that decodes back to the same text.
#include <string_view>

#include "core/api/entry.h"
#include "fuzz/check.h"

using namespace velkor;

namespace {

void roundTrips(const api::Entry& e) {
  std::string stored = api::EncodeEntry(e);
  auto back = api::DecodeStoredEntry(stored);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(api::EncodeEntry(*back) == stored);
  (void)e.Date();
  (void)api::ContentVersion(e);
  (void)api::MetadataVersion(e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto e = api::DecodeEntry(text)) roundTrips(*e);
  if (auto e = api::DecodeStoredEntry(text)) roundTrips(*e);
  return 0;
}
