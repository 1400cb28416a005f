// Window placement and icon pictures as pure computations: the rectangle of a
// window sized for a DPI and centred in a work area, the image of an icon file
// that suits a wanted size, and a tooltip cut to the notification area's field.
// Reentrant; none fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velkor::ui {

// A screen rectangle in physical pixels.
struct Rect {
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// A window of width x height (at 96 dpi) scaled to dpi (below 1: 96), cut to
// the work area where that is positive and smaller, and centred in it.
Rect fitWindow(int32_t width, int32_t height, int32_t dpi, const Rect& work);

// The image of an ICO file for a wanted size: the narrowest entry at least that
// wide, else the widest; the first of equal widths. found is false for data
// that is not an icon file or an entry whose image lies outside it.
struct IconImage {
  std::string_view bytes;  // inside the file's data
  int width = 0;
  bool found = false;
};
IconImage iconEntry(std::string_view ico, int wanted);

// A tooltip as UTF-16 of at most 127 units (the field holds 128 with its end),
// cut before the character that would pass that; a surrogate pair stays whole.
std::u16string fitTip(std::string_view text);

}  // namespace velkor::ui
