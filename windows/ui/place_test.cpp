/*
 * Table tests for window placement, icon choice and tooltip cutting. The icon cases run on small
 * files made by icoOf, whose image bytes spell their width, so a wrong choice shows in the failure
 * message. Damaged copies of such a file cover the refusals.
 */
#include "windows/ui/place.h"

#include <gtest/gtest.h>

#include <vector>

namespace velkor::ui {
namespace {

// The cases cover scaling, cutting, a missing dpi, an empty work area and negative coordinates.
// With the empty width the window is centred on x = 100: 100 - 520 / 2 = -160.
TEST(Place, FitWindow) {
  struct Case {
    int32_t w, h, dpi;
    Rect work, want;
  };
  for (auto c : {
           Case{520, 720, 144, {0, 0, 1920, 1040}, {570, 0, 1350, 1040}},  // height cut to the work area
           Case{520, 720, 96, {0, 40, 1280, 720}, {380, 40, 900, 720}},
           Case{520, 720, 0, {0, 40, 1280, 720}, {380, 40, 900, 720}},  // dpi 0 counts as 96
           Case{520, 720, -5, {0, 40, 1280, 720}, {380, 40, 900, 720}},
           Case{520, 720, 96, {100, 0, 100, 1000}, {-160, 140, 360, 860}},  // zero width keeps the width
           Case{520, 720, 120, {-1920, 0, 0, 1080}, {-1285, 90, -635, 990}},  // 650 x 900, monitor to the left
           Case{3, 3, 96, {0, 0, 4, 4}, {0, 0, 3, 3}},  // halves truncated toward zero
       }) {
    EXPECT_EQ(fitWindow(c.w, c.h, c.dpi, c.work), c.want) << c.w << "x" << c.h << "@" << c.dpi;
  }
}

// An icon file with one image per width; each image is its width's bytes "<w>".
std::string icoOf(std::vector<int> widths) {
  // The directory and the images grow side by side and are joined at the end, which works because
  // the offsets count from the start of the file.
  std::string dir, images;
  auto le = [](std::string& s, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
  };
  std::string head;
  le(head, 0, 2), le(head, 1, 2), le(head, uint32_t(widths.size()), 2);
  // The first image starts behind the 6-byte header and 16 bytes per entry: at 70 for four widths.
  size_t offset = 6 + 16 * widths.size();
  for (int w : widths) {
    std::string img = "<" + std::to_string(w) + ">";
    // Width and height are one byte each, with 0 standing for 256. The six zero bytes after them
    // are fields that iconEntry does not read.
    dir.push_back(char(w == 256 ? 0 : w));
    dir.push_back(char(w == 256 ? 0 : w));
    dir.append(6, '\0');
    le(dir, uint32_t(img.size()), 4);
    le(dir, uint32_t(offset + images.size()), 4);
    images += img;
  }
  return head + dir + images;
}

TEST(Place, IconEntry) {
  std::string tray = icoOf({16, 20, 24, 32});
  std::string window = icoOf({16, 20, 24, 32, 48, 256});
  struct Case {
    const std::string* ico;
    int wanted;
    const char* image;
    int width;
  };
  // An exact width, the next wider one, and the widest when nothing is wide enough: 17 takes the
  // 20, while 40 takes the 32 from the tray file but the 48 from the window file.
  for (auto c : {Case{&tray, 20, "<20>", 20}, Case{&tray, 17, "<20>", 20}, Case{&tray, 40, "<32>", 32},
                 Case{&tray, 1, "<16>", 16}, Case{&window, 40, "<48>", 48}, Case{&window, 300, "<256>", 256},
                 Case{&window, 256, "<256>", 256}}) {
    IconImage img = iconEntry(*c.ico, c.wanted);
    ASSERT_TRUE(img.found) << c.wanted;
    EXPECT_EQ(img.bytes, c.image);
    EXPECT_EQ(img.width, c.width);
  }
  EXPECT_EQ(iconEntry(icoOf({32, 32}), 32).bytes, "<32>");  // the first of equal widths

  // Damage counts just for the chosen entry: the 16 is still found in the same shortened file.
  std::string cut = tray.substr(0, tray.size() - 2);  // the last image runs past the end
  EXPECT_FALSE(iconEntry(cut, 32).found);
  EXPECT_TRUE(iconEntry(cut, 16).found);
  // No data, a header one byte short, a type of 2 instead of 1, and a directory that announces
  // four entries but holds three.
  for (std::string bad : {std::string(), std::string("\0\0\1\0\0", 5), std::string("\0\0\2\0\1\0xxxxxxxxxxxxxxxxxxxx", 26),
                          tray.substr(0, 6 + 16 * 3)}) {
    EXPECT_FALSE(iconEntry(bad, 16).found);
  }
  std::string zeroLength = tray;
  // The length is 4, so clearing its two low bytes makes it zero. The chosen entry is then
  // refused, with no fallback to another size.
  zeroLength[6 + 8] = zeroLength[6 + 9] = 0;  // the 16's length
  EXPECT_FALSE(iconEntry(zeroLength, 16).found);
}

TEST(Place, FitTip) {
  EXPECT_EQ(fitTip("Velkor — Синхронизация включена"), u"Velkor — Синхронизация включена");
  EXPECT_EQ(fitTip(std::string(200, 'x')).size(), 127u);
  std::string pair = std::string(126, 'x') + "\xF0\x9F\x98\x80" + "yy";  // U+1F600 at units 127 and 128
  // A plain cut at 127 would keep the first half of the pair, so the result is one unit shorter.
  EXPECT_EQ(fitTip(pair), std::u16string(126, u'x'));
  // Here the pair fills units 126 and 127, so the cut falls behind it and the full 127 units stay.
  std::string fits = std::string(125, 'x') + "\xF0\x9F\x98\x80" + "yy";
  EXPECT_EQ(fitTip(fits).size(), 127u);
}

}  // namespace
}  // namespace velkor::ui
