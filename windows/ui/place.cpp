/*
 * Pure arithmetic for window placement, icon choice and tooltip length. The functions share no
 * state and answer unusable input with a fallback or an empty result. iconEntry reads its fields
 * through the little-endian helpers, which do no bounds checks, so it compares sizes before
 * reading.
 */
#include "windows/ui/place.h"

#include "base/utf16.h"

namespace velkor::ui {

namespace {
uint32_t le16(std::string_view d, size_t at) {
  // The detour through uint8_t keeps bytes from 0x80 up from being sign-extended.
  return uint32_t(uint8_t(d[at])) | uint32_t(uint8_t(d[at + 1])) << 8;
}
uint32_t le32(std::string_view d, size_t at) { return le16(d, at) | le16(d, at + 2) << 16; }
}  // namespace

Rect fitWindow(int32_t width, int32_t height, int32_t dpi, const Rect& work) {
  if (dpi < 1) dpi = 96;
  // Computed in 64 bits so that the product cannot overflow. For 520 x 720 at 144 dpi this gives
  // 780 x 1080; a work area of 1920 x 1040 cuts the height to 1040 and puts the left edge at (1920
  // - 780) / 2 = 570.
  int64_t w = int64_t(width) * dpi / 96, h = int64_t(height) * dpi / 96;
  int64_t ww = int64_t(work.Right) - work.Left, wh = int64_t(work.Bottom) - work.Top;
  if (ww > 0 && ww < w) w = ww;
  if (wh > 0 && wh < h) h = wh;
  int64_t left = work.Left + (ww - w) / 2, top = work.Top + (wh - h) / 2;
  return Rect{int32_t(left), int32_t(top), int32_t(left + w), int32_t(top + h)};
}

IconImage iconEntry(std::string_view ico, int wanted) {
  if (ico.size() <= 5 || le16(ico, 0) != 0 || le16(ico, 2) != 1) return {};
  size_t count = le16(ico, 4);
  if (ico.size() < 6 + 16 * count) return {};
  int best = -1, bestWidth = 0, widest = -1, widestWidth = 0;
  for (size_t i = 0; i < count; ++i) {
    int width = uint8_t(ico[6 + 16 * i]);
    // The width field is one byte, and the format writes 256 as 0.
    if (width == 0) width = 256;
    // The strict comparisons keep the first of equal widths.
    if (width >= wanted && (best < 0 || width < bestWidth)) best = int(i), bestWidth = width;
    if (widest < 0 || width > widestWidth) widest = int(i), widestWidth = width;
  }
  if (best < 0) best = widest, bestWidth = widestWidth;
  if (best < 0) return {};
  size_t entry = 6 + 16 * size_t(best);
  uint64_t length = le32(ico, entry + 8), offset = le32(ico, entry + 12);
  // Both numbers are 32-bit values held in 64 bits, so the sum cannot wrap past the check.
  if (length == 0 || offset + length > ico.size()) return {};
  return IconImage{ico.substr(offset, length), bestWidth, true};
}

std::u16string fitTip(std::string_view text) {
  std::u16string u = base::ToUTF16(text);
  if (u.size() <= 127) return u;
  size_t n = 127;
  // Never leave the first half of a pair without its second.
  if (u[n - 1] >= 0xD800 && u[n - 1] <= 0xDBFF) --n;
  return u.substr(0, n);
}

}  // namespace velkor::ui
