// Conversions between the system's code pages and UTF-16.
#include "platform/winapi/codepage.h"
#include "platform/win32/system.h"

namespace velkor::winapi {

uint32_t GetOEMCP() { return ::GetOEMCP(); }

// Sizes count characters, not bytes, on the UTF-16 side. An inLength of -1 reads up to the
// terminator and counts it in the result; an outSize of 0 writes nothing and returns the size
// needed.
int32_t MultiByteToWideChar(uint32_t codePage, uint32_t flags, const char* in, int32_t inLength, char16_t* out,
                            int32_t outSize) {
  return ::MultiByteToWideChar(codePage, flags, in, inLength, win32::W(out), outSize);
}

// For UTF-8, defaultChar and usedDefault must both be null, or the system refuses the call.
int32_t WideCharToMultiByte(uint32_t codePage, uint32_t flags, const char16_t* in, int32_t inLength, char* out,
                            int32_t outSize, const char* defaultChar, BOOL* usedDefault) {
  return ::WideCharToMultiByte(codePage, flags, win32::W(in), inLength, out, outSize, defaultChar,
                               reinterpret_cast<::BOOL*>(usedDefault));
}

}  // namespace velkor::winapi
