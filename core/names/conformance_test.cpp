// The names of every code point, summed into one digest that both builds must give:
// the Linux build (the system's ICU) and the Windows build (ICU's own tables built in,
// run under Wine) keep and compare names the same way, or a name seen as free by one
// would collide on the other. A failure after a library upgrade means the stored
// fold keys and names need a look before the constant changes.
#include <gtest/gtest.h>

#include "base/text.h"
#include "core/arkel/sha256.h"
#include "core/names/names.h"

namespace velkor::names {
namespace {

TEST(Conformance, EveryCodePointFoldsAndNormalisesAsOnEveryBuild) {
  arkel::Sha256 fold, nfc, windows;
  for (char32_t cp = 1; cp <= 0x10FFFF; cp++) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string s;
    base::AppendUTF8(s, cp);
    fold.Update(FoldKey(s));
    fold.Update("\n");
    // Alone, before a combining acute (composition) and after one (reordering).
    nfc.Update(ForServer(s));
    nfc.Update("\n");
    nfc.Update(ForServer(s + "\u0301"));
    nfc.Update("\n");
    nfc.Update(ForServer("a\u0323" + s + "\u0307"));
    nfc.Update("\n");
    windows.Update(WindowsName("x" + s));
    windows.Update("\n");
  }
  EXPECT_EQ(fold.Hex(), "d69383225c2da164db861a3083a89fd50a7d593118a9a6d86ee9c13c22c26de5");
  EXPECT_EQ(nfc.Hex(), "1b0bc9d96d94d215749107ee7b3904b25b3936071d71298bbb2df6c9d9258526");
  EXPECT_EQ(windows.Hex(), "cfe1ce74cfddbafdec8694938a4aa8c3834bc8ecb2ae88ec560716bf20ccf8b5");
}

}  // namespace
}  // namespace velkor::names
