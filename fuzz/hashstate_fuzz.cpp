// The saved SHA-256 state of a partial download: any bytes restore or fail
// without a crash, and a restored state saves to a form that restores to the
// same state and goes on hashing.
#include <string_view>

#include "core/arkel/sha256.h"
#include "fuzz/check.h"

using namespace velkor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view saved(reinterpret_cast<const char*>(data), size);
  auto h = arkel::Sha256::Restore(saved);
  if (!h) return 0;
  std::string again = h->Save();
  auto back = arkel::Sha256::Restore(again);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->Save() == again);
  FUZZ_CHECK(back->Length() == h->Length());
  FUZZ_CHECK(back->Hex() == h->Hex());
  h->Update(saved);
  FUZZ_CHECK(h->Length() == back->Length() + size);
  return 0;
}
