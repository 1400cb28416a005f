// Window dressing: the native side of making the program's windows look and
// behave like parts of the desktop. Frames follow the system's light or dark
// theme, windows come on screen fully painted, are sized for their monitor's
// DPI and centred in its work area, carry the product icon at the right sizes,
// and come to the front (or flash) the way the system allows. Also the
// process's DPI-awareness switch. Every operation but SetDPIAware swallows its
// failures: a step the system does not offer is left undone. Operations on a
// window run on the thread that owns it.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/error.h"
#include "platform/winapi/window.h"

namespace velkor::ui {

// Frame colours as COLORREF (red in the low byte): #0E1513 is 0x13150E.
struct CaptionColors {
  uint32_t caption, text;
};
inline constexpr CaptionColors kDarkCaption{0x13150E, 0xE8ECE7};
inline constexpr CaptionColors kLightCaption{0xEEF4F7, 0x20241B};

// Per-monitor DPI awareness, once per process; every call returns the first
// result (already set counts as success).
base::Error SetDPIAware();
// Whether the user's applications use the dark theme.
bool darkTheme();
// The frame's dark mode and colours.
void dress(winapi::HWND window, bool dark);
// From now until the returned undo, every top-level window this thread shows
// is cloaked at the moment it is about to be shown.
std::function<void()> cloakedWhileMade();
// Runs show so that the window comes on screen fully painted.
void showRepainted(winapi::HWND window, const std::function<void()>& show);
// Shows the window and brings it to the foreground, or flashes it.
void front(winapi::HWND window);
// Shows the window without activating it; flashes it unless it is in front.
void present(winapi::HWND window);
// Sizes the window (width x height at 96 dpi) for its monitor and centres it in the work area.
void place(winapi::HWND window, int32_t width, int32_t height);
// The product icon at the small and big sizes (WM_SETICON); the caller destroys
// the icons made once the window is gone.
std::vector<winapi::HICON> setIcons(winapi::HWND window);
void destroyIcons(const std::vector<winapi::HICON>& icons);
// The program's own module, which its window classes are registered with; null
// when the system does not say.
winapi::HINSTANCE programModule();

}  // namespace velkor::ui
