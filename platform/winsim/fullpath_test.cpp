// GetFullPathNameW: the absolute form of ordinary, drive-relative, rooted and
// long paths, and the sizes it answers.
#include "platform/winapi/fullpath.h"

#include <gtest/gtest.h>

#include "base/utf16.h"
#include "platform/winsim/testing.h"

namespace velkor::winsim {
namespace {

using namespace winapi;

TEST(FullPath, FormsOfAPath) {
  TestWorld world;
  SetCurrentDirectory("C:\\Users\\test");
  struct Case {
    std::u16string in, out, file;
  };
  for (const auto& c : std::vector<Case>{
           {u"Velkor", u"C:\\Users\\test\\Velkor", u"Velkor"},
           {u"..\\ivan\\.\\a.txt", u"C:\\Users\\ivan\\a.txt", u"a.txt"},
           {u"c:docs", u"C:\\Users\\test\\docs", u"docs"},
           {u"\\Temp\\", u"C:\\Temp\\", u""},
           {u"D:\\", u"D:\\", u""},
           {u"\\\\server\\share\\x", u"\\\\server\\share\\x", u"x"},
           {u"\\\\?\\C:\\Users\\.\\x", u"\\\\?\\C:\\Users\\.\\x", u"x"},
       }) {
    char16_t buf[64];
    PWSTR file = nullptr;
    uint32_t n = GetFullPathNameW(c.in.c_str(), 64, buf, &file);
    EXPECT_EQ(std::u16string(buf, n), c.out) << base::FromUTF16(c.in);
    // A path ending in a separator has no file part, and a null pointer then counts as the empty
    // string.
    EXPECT_EQ(file ? std::u16string(file) : u"", c.file) << base::FromUTF16(c.in);
    // Two units are too few for any case, so the answer is the size needed with the terminating
    // null: 4 for "D:\".
    EXPECT_EQ(GetFullPathNameW(c.in.c_str(), 2, buf, nullptr), c.out.size() + 1);
  }
  char16_t buf[8];
  EXPECT_EQ(GetFullPathNameW(u"C:\\a<b", 8, buf, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

}  // namespace
}  // namespace velkor::winsim
