/*
 * Turns failed HRESULTs into typed errors with the system's text where one is found, and searches
 * an error's causes for a given code.
 */
#include "windows/cf/hresult.h"

#include <fmt/format.h>

#include "platform/winapi/errno.h"
#include "windows/cf/procs.h"

namespace velkor::cf {

std::string HRESULTMessage(uint32_t code) {
  // Facility 7 wraps a Win32 code in the low 16 bits: 0x80070178 gives 0x178.
  if (((code >> 16) & 0x1FFF) == 7) return winapi::SystemMessage(code & 0xFFFF);
  // Both top bits set is the error severity of an NTSTATUS, which needs translating to a Win32
  // code first.
  if ((code & 0xC0000000u) == 0xC0000000u) {
    if (auto f = procs::RtlNtStatusToDosError()) {
      uint32_t w = (*f)(static_cast<winapi::NTSTATUS>(code));
      if (w != 0 && w != winapi::ERROR_MR_MID_NOT_FOUND) return winapi::SystemMessage(w);
    }
  }
  return {};
}

base::Error NewHRESULTError(uint32_t code) {
  std::string msg = HRESULTMessage(code);
  std::string text = msg.empty() ? fmt::format("HRESULT {:#010x}", code) : fmt::format("HRESULT {:#010x}: {}", code, msg);
  return base::Error::Typed(HRESULTError{code}, std::move(text));
}

base::Error CheckHRESULT(winapi::HRESULT hr) {
  if (hr >= 0) return {};
  return NewHRESULTError(static_cast<uint32_t>(hr));
}

bool IsHRESULT(const base::Error& err, uint32_t code) {
  if (!err) return false;
  if (auto h = base::As<HRESULTError>(err); h && h->Code == code) return true;
  // Causes are searched depth first, so wrapping an error does not hide its code.
  for (const auto& c : err.Causes()) {
    if (IsHRESULT(c, code)) return true;
  }
  return false;
}

}  // namespace velkor::cf
