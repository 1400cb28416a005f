/*
 * Hands bitmap-section creation and GDI object deletion on to the system, casting the handle and
 * the bitmap description to the system's own types.
 */
#include "platform/winapi/gdi.h"

#include "platform/win32/system.h"

namespace velkor::winapi {

// On success *bits points at pixel memory that belongs to the bitmap, so it is valid until
// DeleteObject is called on the returned handle.
HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO* info, uint32_t usage, void** bits, HANDLE section,
                         uint32_t offset) {
  return ::CreateDIBSection(static_cast<::HDC>(dc), reinterpret_cast<const ::BITMAPINFO*>(info), usage, bits,
                            section, offset);
}

BOOL DeleteObject(HGDIOBJ object) { return ::DeleteObject(object); }

}  // namespace velkor::winapi
