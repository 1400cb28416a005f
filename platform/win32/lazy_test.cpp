// Procedures found at run time, code pages and power notices under Wine: a
// missing library or procedure fails its call with the Win32 code a caller
// tests, and the registrations that exist end cleanly.
#include <string>

#include "platform/win32/fixture_test.h"
#include "platform/win32/lazy.h"
#include "platform/winapi/codepage.h"
#include "platform/winapi/power.h"

namespace velkor::win32::testing {
namespace {

using namespace winapi;

// Each case fails for its own reason: the first has no library to load, the second loads
// kernel32.dll but asks it for a name it does not export.
TEST(LazyTest, AMissingLibraryOrProcedureFailsOnlyItsCall) {
  struct Case {
    const char16_t* dll;
    const char* name;
    uint32_t want;
  };
  const Case cases[] = {
      {u"velkor-no-such-library.dll", "Anything", ERROR_MOD_NOT_FOUND},
      {u"kernel32.dll", "VelkorNoSuchProcedure", ERROR_PROC_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LazyProc proc(c.dll, c.name);
    // The pointer type does not matter here, since the lookup is expected to fail and fn is not
    // called.
    auto fn = proc.Get<void (*)()>();
    ASSERT_FALSE(fn);
    // LazyFailure also sets the last error, so this line must run before the GetLastError check
    // below it.
    EXPECT_EQ(LazyFailure(fn.error()), c.want) << fn.error();
    EXPECT_EQ(GetLastError(), c.want);
    EXPECT_EQ(static_cast<uint32_t>(LazyFailureStatus(fn.error())), c.want == ERROR_MOD_NOT_FOUND ? 0xC0000135u : 0xC000007Au);
  }
  // The good path: a procedure that exists must be callable through the pointer and agree with the
  // directly linked one.
  LazyProc there(u"kernel32.dll", "GetCurrentProcessId");
  // The calling convention is part of the type, because a mismatch would corrupt the stack on
  // 32-bit x86.
  auto fn = there.Get<uint32_t(__stdcall*)()>();
  ASSERT_TRUE(fn) << fn.error();
  EXPECT_EQ((*fn)(), GetCurrentProcessId());
}

TEST(CodePageTest, Utf8RoundTripAndInvalidBytes) {
  std::string text = "Синхронизация ✓";
  // A null buffer of size 0 asks for the length. The byte count is passed instead of -1, so no
  // terminator is counted: 13 letters, a space and the tick give 15 units.
  int32_t need = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int32_t>(text.size()),
                                     nullptr, 0);
  ASSERT_GT(need, 0);
  std::u16string w(need, u'\0');
  ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int32_t>(text.size()), w.data(), need), need);
  EXPECT_EQ(w, base::ToUTF16(text));
  // The same two steps backwards: the inner call returns the byte count that sizes the string, and
  // the next call fills it.
  std::string back(WideCharToMultiByte(CP_UTF8, 0, w.data(), need, nullptr, 0, nullptr, nullptr), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), need, back.data(), static_cast<int32_t>(back.size()), nullptr, nullptr);
  EXPECT_EQ(back, text);
  // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte, so strict conversion must
  // refuse the pair.
  const char bad[] = "\xC3\x28";
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bad, 2, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  EXPECT_GT(GetOEMCP(), 0u);
}

TEST(PowerTest, RegistrationsEndCleanly) {
  HANDLE net = nullptr;
  // FALSE asks for no initial callback, so registering does not itself trigger a call. The lambdas
  // capture nothing, which lets them convert to plain function pointers.
  uint32_t r = NotifyIpInterfaceChange(AF_UNSPEC, [](void*, void*, uint32_t) {}, nullptr, FALSE, &net);
  ASSERT_EQ(r, 0u) << SystemMessage(r);
  EXPECT_EQ(CancelMibChangeNotify2(net), 0u);

  // With DEVICE_NOTIFY_CALLBACK the recipient argument is the address of this record, not a window
  // handle.
  DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS p{[](void*, uint32_t, void*) -> uintptr_t { return 0; }, nullptr};
  HANDLE reg = nullptr;
  r = PowerRegisterSuspendResumeNotification(DEVICE_NOTIFY_CALLBACK, &p, &reg);
  ASSERT_EQ(r, 0u) << SystemMessage(r);
  EXPECT_EQ(PowerUnregisterSuspendResumeNotification(reg), 0u);
}

}  // namespace
}  // namespace velkor::win32::testing
