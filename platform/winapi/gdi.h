// Bitmaps of gdi32.dll as the program makes them: a 32-bit top-down device-
// independent section whose pixels the program writes, handed to the shell.
#pragma once

#include <cstdint>

#include "platform/winapi/types.h"

namespace velkor::winapi {

using HBITMAP = void*;
using HDC = void*;
using HGDIOBJ = void*;

inline constexpr uint32_t BI_RGB = 0;
inline constexpr uint32_t DIB_RGB_COLORS = 0;

struct BITMAPINFOHEADER {
  uint32_t biSize;
  int32_t biWidth;
  int32_t biHeight;  // negative: rows top to bottom
  uint16_t biPlanes;
  uint16_t biBitCount;
  uint32_t biCompression;
  uint32_t biSizeImage;
  int32_t biXPelsPerMeter;
  int32_t biYPelsPerMeter;
  uint32_t biClrUsed;
  uint32_t biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);

struct RGBQUAD {
  uint8_t rgbBlue, rgbGreen, rgbRed, rgbReserved;
};

struct BITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[1];
};
static_assert(sizeof(BITMAPINFO) == 44);

#define VELKOR_GDI32_PROCS(X)                                                                       \
  X(HBITMAP, CreateDIBSection,                                                                     \
    (HDC dc, const BITMAPINFO* info, uint32_t usage, void** bits, HANDLE section, uint32_t offset)) \
  X(BOOL, DeleteObject, (HGDIOBJ object))

VELKOR_GDI32_PROCS(VELKOR_WINAPI_PROC)

}  // namespace velkor::winapi
