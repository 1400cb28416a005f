// What this backend finds by name: the runtime's strings from combase.dll, the
// DPI calls, and Cloud Files, which Wine does not have: every one of its
// procedures fails that call with the loader's code, never the process.
#include <gtest/gtest.h>

#include <string>

#include "platform/win32/lazyprocs.h"
#include "platform/winapi/cfapi.h"
#include "platform/winapi/errors.h"
#include "platform/winapi/kernel.h"
#include "platform/winapi/lazyproc.h"
#include "platform/winapi/winrt.h"

namespace velkor::winapi {
namespace {

// Takes one string through its whole life, then the empty string, then a failed activation, all
// between RoInitialize and RoUninitialize.
TEST(Runtime, StringsMadeReadAndDeleted) {
  HRESULT init = RoInitialize(RO_INIT_MULTITHREADED);
  // S_FALSE means the runtime was already started on this thread, which is just as good here.
  ASSERT_TRUE(init == S_OK || init == S_FALSE) << std::hex << init;

  const std::u16string text = u"Windows.Storage.Provider — Велкор";
  HSTRING s = 0;
  // The length counts UTF-16 units without the terminator, which is what size() gives.
  ASSERT_EQ(WindowsCreateString(text.data(), static_cast<uint32_t>(text.size()), &s), S_OK);
  ASSERT_NE(s, 0u);
  uint32_t len = 0;
  PCWSTR raw = WindowsGetStringRawBuffer(s, &len);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(std::u16string(raw, len), text);
  // The runtime adds a terminator of its own after the counted length, so the buffer also works as
  // a C string.
  EXPECT_EQ(raw[len], u'\0');
  EXPECT_EQ(WindowsDeleteString(s), S_OK);

  // The empty string is the null handle.
  HSTRING empty = 1;
  EXPECT_EQ(WindowsCreateString(u"", 0, &empty), S_OK);
  // The handle started as 1, so a 0 here proves the call wrote it.
  EXPECT_EQ(empty, 0u);
  // Set to a wrong value first, so that the 0 below must come from the call.
  len = 9;
  EXPECT_EQ(std::u16string(WindowsGetStringRawBuffer(0, &len)), u"");
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(WindowsDeleteString(0), S_OK);

  // A class the system does not have.
  std::u16string cls = u"Velkor.NoSuchClass";
  HSTRING c = 0;
  ASSERT_EQ(WindowsCreateString(cls.data(), static_cast<uint32_t>(cls.size()), &c), S_OK);
  void* factory = nullptr;
  // Any negative HRESULT is a failure; the exact code is left open.
  EXPECT_LT(RoGetActivationFactory(c, &IID_IInspectable, &factory), 0);
  WindowsDeleteString(c);
  RoUninitialize();
}

// Cloud Files: Wine has no cldapi.dll.
constexpr HRESULT kNoLibrary = static_cast<HRESULT>(0x8007007E);  // HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)

// One Cloud Files call with its arguments. The call checks its own outputs and returns the result
// for the test to compare, and name tells which case failed.
struct CfCase {
  const char* name;
  HRESULT (*call)();
};

// Captureless lambdas convert to plain function pointers, so the table needs no std::function.
// Outputs start at values a failed call must replace, such as 77 for the key and 5 for the
// processed count; an untouched output then shows up as a failure.
const CfCase kCfCases[] = {
    {"CfConnectSyncRoot",
     [] {
       CF_CONNECTION_KEY key = 77;
       HRESULT hr = CfConnectSyncRoot(u"C:\\users\\Велкор", nullptr, nullptr, 0, &key);
       EXPECT_EQ(key, 0);
       return hr;
     }},
    {"CfDisconnectSyncRoot", [] { return CfDisconnectSyncRoot(1); }},
    {"CfCreatePlaceholders",
     [] {
       CF_PLACEHOLDER_CREATE_INFO info{};
       info.RelativeFileName = u"файл.txt";
       uint32_t processed = 5;
       HRESULT hr = CfCreatePlaceholders(u"C:\\", &info, 1, CF_CREATE_FLAG_NONE, &processed);
       EXPECT_EQ(processed, 0u);
       return hr;
     }},
    {"CfExecute",
     [] {
       CF_OPERATION_INFO op{};
       op.StructSize = sizeof op;
       CF_OPERATION_PARAMETERS params{};
       return CfExecute(&op, &params);
     }},
    {"CfGetPlaceholderInfo",
     [] {
       uint8_t buf[64];
       uint32_t returned = 9;
       HRESULT hr = CfGetPlaceholderInfo(INVALID_HANDLE_VALUE, CF_PLACEHOLDER_INFO_BASIC, buf, sizeof buf, &returned);
       EXPECT_EQ(returned, 0u);
       return hr;
     }},
    {"CfSetInSyncState", [] { return CfSetInSyncState(INVALID_HANDLE_VALUE, CF_IN_SYNC_STATE_IN_SYNC, 0, nullptr); }},
    {"CfHydratePlaceholder", [] { return CfHydratePlaceholder(INVALID_HANDLE_VALUE, 0, -1, 0, nullptr); }},
    {"CfSetPinState", [] { return CfSetPinState(INVALID_HANDLE_VALUE, CF_PIN_STATE_PINNED, 0, nullptr); }},
    {"CfConvertToPlaceholder",
     [] { return CfConvertToPlaceholder(INVALID_HANDLE_VALUE, "id", 2, CF_CONVERT_FLAG_MARK_IN_SYNC, nullptr, nullptr); }},
    {"CfRevertPlaceholder", [] { return CfRevertPlaceholder(INVALID_HANDLE_VALUE, 0, nullptr); }},
    {"CfUpdatePlaceholder",
     [] {
       return CfUpdatePlaceholder(INVALID_HANDLE_VALUE, nullptr, nullptr, 0, nullptr, 0, CF_UPDATE_FLAG_MARK_IN_SYNC,
                                  nullptr, nullptr);
     }},
    {"CfOpenFileWithOplock",
     [] {
       HANDLE h = nullptr;
       HRESULT hr = CfOpenFileWithOplock(u"C:\\файл", 0, &h);
       // A failed open gives INVALID_HANDLE_VALUE and not null, as CreateFileW does. That is why h
       // starts as null.
       EXPECT_EQ(h, INVALID_HANDLE_VALUE);
       return hr;
     }},
};

TEST(CloudFiles, EveryProcedureFailsCleanlyWithoutTheLibrary) {
  // Where the library exists these calls would reach the real system with made-up arguments, so
  // the test is skipped.
  if (LoadLibraryExW(u"cldapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32))
    GTEST_SKIP() << "this system has cldapi.dll";
  for (const auto& c : kCfCases) {
    EXPECT_EQ(c.call(), kNoLibrary) << c.name;
  }
  // This procedure returns a handle and has no HRESULT to carry the cause, so the cause is read
  // from the last error. Clearing it first rules out a code left by an earlier call.
  SetLastError(0);
  EXPECT_EQ(CfGetWin32HandleFromProtectedHandle(INVALID_HANDLE_VALUE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  CfCloseHandle(INVALID_HANDLE_VALUE);  // nothing to close, and no crash

  // What the loader says names the library and the procedure, in the program's words.
  auto f = win32::cldapi::CfConnectSyncRoot();
  // Asks the lookup directly, below the wrappers, to see the error they turn into a code.
  ASSERT_FALSE(f.has_value());
  EXPECT_NE(f.error().Message().find("cldapi.dll"), std::string::npos) << f.error();
  EXPECT_NE(f.error().Message().find("недоступна"), std::string::npos) << f.error();
  // The system's code survives inside the error beside the readable message, so callers can test
  // it without parsing text.
  EXPECT_EQ(ErrnoOf(f.error()), ERROR_MOD_NOT_FOUND);
}

TEST(LazyProcs, AMissingProcedureOfAPresentLibraryHasItsOwnCode) {
  // user32.dll is there but the name is not, so the lookup fails at its second step, with a code
  // different from that of a missing library.
  LazyProc missing(u"user32.dll", "VelkorNoSuchProcedure");
  auto f = missing.Get<FARPROC>();
  ASSERT_FALSE(f.has_value());
  EXPECT_NE(f.error().Message().find("VelkorNoSuchProcedure"), std::string::npos) << f.error();
  // ERROR_PROC_NOT_FOUND is 127, or 0x7F; as an HRESULT it gains the failure bit and the Win32
  // facility, giving 0x8007007F. A missing library is 126, hence 0x8007007E above.
  EXPECT_EQ(static_cast<uint32_t>(win32::LazyFailureResult(f.error())), 0x8007007Fu);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

  // The ones this backend needs are all there on Wine.
  EXPECT_TRUE(win32::combase::WindowsCreateString().has_value());
  // These only check that the names resolve. Nothing is called, so the process's DPI awareness
  // stays as it was.
  EXPECT_TRUE(win32::user32::GetDpiForWindow().has_value());
  EXPECT_TRUE(win32::user32::GetSystemMetricsForDpi().has_value());
  EXPECT_TRUE(win32::user32::SetProcessDpiAwarenessContext().has_value());
  EXPECT_TRUE(win32::shcore::GetDpiForMonitor().has_value());
}

}  // namespace
}  // namespace velkor::winapi
