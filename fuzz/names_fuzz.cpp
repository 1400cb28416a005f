// The naming rules, their promises as properties: WindowsName gives one valid
// Windows name component and leaves such a component as it is; ForServer is
// idempotent; a name splits into a base and an extension that join back to it;
// the numbered and conflict names of a valid name are valid, keep their number
// and end (the taken test answers from a finite set). The input up to its first
// line end is the name, the rest the word of the conflict copy.
#include <chrono>
#include <set>
#include <string>
#include <string_view>

#include "base/text.h"
#include "core/names/names.h"
#include "fuzz/check.h"

using namespace velkor;

namespace {

bool validComponent(std::string_view s) {
  if (s.empty() || s == "." || s == ".." || names::utf16Len(s) > 255) return false;
  if (s.back() == '.' || s.back() == ' ') return false;
  for (size_t i = 0; i < s.size();) {
    auto r = base::DecodeRune(s, i);
    if (r.valid) {
      char32_t c = r.cp;
      if (c < 0x20 || c == 0x7F || std::u32string_view(U"/\\<>:\"|?*").find(c) != std::u32string_view::npos ||
          (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) {
        return false;
      }
    }
    i += r.len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto nl = input.find('\n');
  std::string_view raw = input.substr(0, nl);
  std::string_view who = nl == std::string_view::npos ? "Windows" : input.substr(nl + 1);

  std::string name = names::WindowsName(raw);
  FUZZ_CHECK(validComponent(name));
  FUZZ_CHECK(names::WindowsName(name) == name);

  std::string normal = names::ForServer(raw);
  FUZZ_CHECK(names::ForServer(normal) == normal);

  auto [base, ext] = names::split(raw);
  FUZZ_CHECK(std::string(base) + std::string(ext) == raw);
  (void)names::FoldKey(raw);
  (void)names::LocalName(raw);

  std::set<std::string, std::less<>> taken = {name};
  auto in = [&](std::string_view n) { return taken.contains(n); };
  for (int i = 0; i < 3; i++) {
    std::string numbered = names::NumberedFile(name, in);
    FUZZ_CHECK(validComponent(numbered));
    // The number survives every cut (one the name already carries is taken, so
    // the numbering passes over it).
    FUZZ_CHECK(numbered.find(" (") != std::string::npos);
    FUZZ_CHECK(taken.insert(numbered).second);
  }
  base::Time t{std::chrono::seconds(1'700'000'000)};
  taken.clear();
  for (int i = 1; i <= 3; i++) {
    std::string copy = names::ConflictCopyAs(who, name, t, in);
    FUZZ_CHECK(validComponent(copy));
    FUZZ_CHECK(taken.insert(copy).second);
  }
  return 0;
}
