// HRESULTError: the failure of a Cloud Files call as an error value, with the
// system's message for its code when there is one. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "platform/winapi/types.h"

namespace velkor::cf {

struct HRESULTError {
  uint32_t Code;
};

// "HRESULT 0x80070179: <message>", or "HRESULT 0x…" when no message is known.
base::Error NewHRESULTError(uint32_t code);

// Empty for a result of zero or more, else its HRESULTError.
base::Error CheckHRESULT(winapi::HRESULT hr);

// True when err, or any error it wraps, is an HRESULTError with this code.
bool IsHRESULT(const base::Error& err, uint32_t code);

// The message part of an HRESULTError's text (empty when none is known).
std::string HRESULTMessage(uint32_t code);

}  // namespace velkor::cf
