/*
 * Runs the window dressing against a simulated desktop and checks what it leaves behind: window
 * state, attributes, flashes and the log of system calls. The fixture registers one plain window
 * class, and each test makes its own windows from it. Settings such as theme, DPI, work area and
 * the app in front are set through winsim before the call under test.
 */
#include "windows/ui/dress.h"

#include <gtest/gtest.h>

#include "platform/winsim/desktop.h"
#include "platform/winsim/testing.h"
#include "windows/ui/assets.h"
#include "windows/ui/place.h"

namespace velkor::ui {
namespace {

using namespace winapi;

LRESULT plainProc(HWND h, uint32_t m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

class Dress : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSEXW c{};
    c.cbSize = sizeof c;
    c.lpfnWndProc = &plainProc;
    c.lpszClassName = u"VelkorDressTest";
    RegisterClassExW(&c);  // already there from an earlier test: just as good
  }
  // Without WS_VISIBLE in the style the window starts hidden, so a test decides when it is first
  // shown.
  HWND window(uint32_t style = 0) {
    HWND w = CreateWindowExW(0, u"VelkorDressTest", u"Velkor", style, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(w, nullptr);
    return w;
  }
  static winsim::WindowState state(HWND w) { return winsim::StateOf(reinterpret_cast<uint64_t>(w)).value(); }
  // Keeps the log's order, so a test can compare sequences. A call without detail still ends in a
  // space, as in "DwmFlush ".
  static std::vector<std::string> calls(std::initializer_list<const char*> procs) {
    std::vector<std::string> out;
    for (auto& c : winsim::Calls()) {
      for (auto* p : procs) {
        if (c.proc == p) out.push_back(c.proc + " " + c.detail);
      }
    }
    return out;
  }
  winsim::TestWorld world_;
};

TEST_F(Dress, DPIAwarenessOnceWithTheFirstResult) {
  base::Error first = SetDPIAware();
  EXPECT_FALSE(first);
  EXPECT_FALSE(SetDPIAware());
  int n = 0;
  for (auto& c : winsim::Calls()) n += c.proc == "SetProcessDpiAwarenessContext";
  EXPECT_LE(n, 1);  // once per process (an earlier test may have made the call)
}

TEST_F(Dress, ThemeAndFrameColours) {
  EXPECT_FALSE(darkTheme());  // no setting: light
  winsim::SetDarkTheme(true);
  EXPECT_TRUE(darkTheme());
  HWND w = window();
  dress(w, darkTheme());
  // 20, 35 and 36 are the dark mode, caption colour and text colour attributes. The whole map is
  // compared, so an extra attribute would fail too.
  EXPECT_EQ(state(w).attributes, (std::map<uint32_t, uint32_t>{{20, 1}, {35, 0x13150E}, {36, 0xE8ECE7}}));
  winsim::SetDarkTheme(false);
  EXPECT_FALSE(darkTheme());
  dress(w, darkTheme());
  EXPECT_EQ(state(w).attributes, (std::map<uint32_t, uint32_t>{{20, 0}, {35, 0xEEF4F7}, {36, 0x20241B}}));
}

TEST_F(Dress, CloakedWhileMadeAndShownRepainted) {
  auto undo = cloakedWhileMade();
  HWND top = window(), child = window(WS_CHILD);
  ShowWindow(top, SW_SHOW);
  ShowWindow(child, SW_SHOW);
  EXPECT_TRUE(state(top).cloakedWhenShown);
  EXPECT_FALSE(state(child).cloakedWhenShown);
  undo();
  // Shown after the undo, so it proves the hook is gone.
  HWND later = window();
  ShowWindow(later, SW_SHOW);
  EXPECT_FALSE(state(later).cloakedWhenShown);

  // Drops the calls made above, so the expected list starts with showRepainted's own cloak.
  winsim::ClearCalls();
  showRepainted(top, [&] { ShowWindow(top, SW_SHOW); });
  EXPECT_EQ(calls({"DwmSetWindowAttribute", "ShowWindow", "RedrawWindow", "DwmFlush"}),
            (std::vector<std::string>{"DwmSetWindowAttribute 13 0x1", "ShowWindow 5", "RedrawWindow 0x585", "DwmFlush ",
                                      "DwmSetWindowAttribute 13 0x0"}));
  EXPECT_TRUE(state(top).visible);
  EXPECT_FALSE(state(top).cloaked);
}

TEST_F(Dress, FrontAndPresent) {
  struct Case {
    int lock;
    bool minimized;
    bool inFront;
    int flashes;
  };
  // With lock 2 the window can't be brought forward, so front must leave it visible and flash it
  // once; the other locks must end with it in front and no flash.
  for (auto c : {Case{-1, false, true, 0}, Case{0, false, true, 0}, Case{1, false, true, 0}, Case{2, false, false, 1}}) {
    SCOPED_TRACE(c.lock);
    winsim::OtherAppInFront(c.lock);
    HWND w = window();
    front(w);
    EXPECT_EQ(winsim::ForegroundWindow() == reinterpret_cast<uint64_t>(w), c.inFront);
    EXPECT_EQ(state(w).flashes, c.flashes);
    EXPECT_TRUE(state(w).visible);
  }
  winsim::OtherAppInFront(0);
  HWND w = window();
  present(w);
  EXPECT_TRUE(state(w).visible);
  EXPECT_EQ(state(w).flashes, 1);  // shown without activation: it flashes
  front(w);
  present(w);
  EXPECT_EQ(state(w).flashes, 1);  // already in front: no flashing
}

TEST_F(Dress, PlaceForTheMonitorsDpi) {
  HWND w = window();
  winsim::SetWorkArea(0, 0, 1920, 1040);
  winsim::SetDesktopDpi(144);
  place(w, 520, 720);
  auto s = state(w);
  // At 144 dpi 520 x 720 becomes 780 x 1080; the height is cut to the 1040 available, and (1920 -
  // 780) / 2 gives left 570.
  EXPECT_EQ((Rect{s.left, s.top, s.right, s.bottom}), (Rect{570, 0, 1350, 1040}));
  winsim::SetWorkArea(0, 40, 1280, 720);
  winsim::SetDesktopDpi(96);
  place(w, 520, 720);
  s = state(w);
  // At 96 dpi the width stays 520, so left is (1280 - 520) / 2 = 380; the height is cut to 720 -
  // 40 = 680.
  EXPECT_EQ((Rect{s.left, s.top, s.right, s.bottom}), (Rect{380, 40, 900, 720}));
}

TEST_F(Dress, WindowIconsAtTheSystemSizes) {
  HWND w = window();
  winsim::SetDesktopDpi(120);
  auto made = setIcons(w);
  ASSERT_EQ(made.size(), 2u);
  // At 120 dpi the system sizes are 16 x 1.25 = 20 and 32 x 1.25 = 40. The icon file has no 40 px
  // picture, so the 48 px one is expected.
  IconImage small = iconEntry(WindowIcon(), 20), big = iconEntry(WindowIcon(), 40);
  EXPECT_EQ(small.width, 20);
  EXPECT_EQ(big.width, 48);
  EXPECT_EQ(state(w).smallIcon, winsim::PictureOf(small.bytes, 20));
  EXPECT_EQ(state(w).bigIcon, winsim::PictureOf(big.bytes, 48));
  destroyIcons(made);
  EXPECT_FALSE(DestroyIcon(made[0]));  // already gone
}

}  // namespace
}  // namespace velkor::ui
