// The registry, credential, security, shell, COM, runtime, GDI and window
// records and constants of winapi against mingw-w64's headers. Our aliases are
// taken before windows.h turns the names into macros.
#include <cstddef>

#include "platform/winapi/cfapi.h"
#include "platform/winapi/com.h"
#include "platform/winapi/creds.h"
#include "platform/winapi/gdi.h"
#include "platform/winapi/registry.h"
#include "platform/winapi/security.h"
#include "platform/winapi/shell.h"
#include "platform/winapi/user.h"
#include "platform/winapi/window.h"
#include "platform/winapi/winrt.h"

// One list drives two passes: X first captures our value of each name, then, once the system's
// headers are in, compares it with theirs. A name added here must therefore exist in
// velkor::winapi and in the system's headers with the same spelling, and a name that differs
// between the two needs its own pair of lines below. The group labels have to be block comments,
// because a line comment would run on through the backslash and swallow the rest of the list.
#define VELKOR_SHELL_CONSTANTS(X)                                                                     \
  /* registry.h */                                                                                    \
  X(KEY_QUERY_VALUE) X(KEY_SET_VALUE) X(KEY_CREATE_SUB_KEY) X(KEY_ENUMERATE_SUB_KEYS) X(KEY_NOTIFY)   \
  X(KEY_WOW64_64KEY) X(KEY_READ) X(KEY_WRITE) X(KEY_ALL_ACCESS) X(REG_NONE) X(REG_SZ)                  \
  X(REG_EXPAND_SZ) X(REG_BINARY) X(REG_DWORD) X(REG_MULTI_SZ) X(REG_QWORD) X(REG_OPTION_NON_VOLATILE) \
  X(REG_CREATED_NEW_KEY) X(REG_OPENED_EXISTING_KEY) X(ERROR_NO_MORE_ITEMS) X(ERROR_BADKEY)             \
  X(ERROR_KEY_DELETED)                                                                                \
  /* creds.h */                                                                                       \
  X(CRED_TYPE_GENERIC) X(CRED_PERSIST_SESSION) X(CRED_PERSIST_LOCAL_MACHINE)                          \
  X(CRED_PERSIST_ENTERPRISE)                                         \
  /* security.h */                                                                                    \
  X(TokenUser)                                                                                        \
  /* shell.h */                                                                                       \
  X(SHCNE_ASSOCCHANGED) X(SHCNF_IDLIST) X(SW_SHOWNORMAL)                                              \
  /* com.h */                                                                                         \
  X(COINIT_MULTITHREADED) X(COINIT_APARTMENTTHREADED) X(CLSCTX_INPROC_SERVER) X(CLSCTX_LOCAL_SERVER)  \
  X(REGCLS_MULTIPLEUSE) X(CLASS_E_NOAGGREGATION) X(CLASS_E_CLASSNOTAVAILABLE) X(CO_E_OBJISREG)        \
  X(CO_E_OBJNOTREG) X(WTSAT_UNKNOWN) X(WTSAT_RGB) X(WTSAT_ARGB)                  \
  /* winrt.h */                                                                                       \
  X(E_NOTIMPL) X(E_NOINTERFACE) X(E_OUTOFMEMORY)                 \
  X(RPC_E_CHANGED_MODE) X(REGDB_E_CLASSNOTREG) X(CO_E_NOTINITIALIZED) X(RO_INIT_SINGLETHREADED)       \
  X(RO_INIT_MULTITHREADED)                                                                            \
  /* gdi.h */                                                                                         \
  X(BI_RGB) X(DIB_RGB_COLORS)                                                                         \
  /* user.h */                                                                                        \
  X(MB_OK) X(MB_ICONERROR) X(MB_ICONINFORMATION) X(IDOK) X(ASFW_ANY)                                  \
  /* window.h */                                                                                      \
  X(WM_NULL) X(WM_DESTROY) X(WM_CLOSE) X(WM_QUIT) X(WM_SHOWWINDOW) X(WM_SETICON) X(WM_COMMAND)        \
  X(WM_LBUTTONUP) X(WM_RBUTTONUP) X(WM_USER) X(PM_REMOVE) X(GWLP_WNDPROC) X(GWL_STYLE) X(WS_CHILD)    \
  X(ICON_SMALL) X(ICON_BIG) X(SM_CXICON) X(SM_CXSMICON) X(NIM_ADD) X(NIM_MODIFY) X(NIM_DELETE)        \
  X(NIF_MESSAGE) X(NIF_ICON) X(NIF_TIP) X(MF_STRING) X(MF_GRAYED) X(MF_SEPARATOR) X(TPM_RIGHTBUTTON)  \
  X(TPM_NONOTIFY) X(TPM_RETURNCMD) X(SW_SHOWNOACTIVATE) X(SW_SHOW) X(SW_RESTORE) X(GA_ROOT)           \
  X(FLASHW_ALL) X(FLASHW_TIMERNOFG) X(RDW_INVALIDATE) X(RDW_ERASE) X(RDW_ALLCHILDREN)                 \
  X(RDW_UPDATENOW) X(RDW_FRAME) X(MONITOR_DEFAULTTOPRIMARY) X(MDT_EFFECTIVE_DPI) X(SWP_NOZORDER)      \
  X(SWP_NOACTIVATE) X(WH_CALLWNDPROC) X(DWMWA_CLOAK)

namespace velkor::win32::ours {
// Pasting n with _ours gives the copy a name that windows.h does not define: BI_RGB becomes
// BI_RGB_ours, which stays usable after BI_RGB itself has turned into a macro.
#define VELKOR_OURS(n) inline constexpr auto n##_ours = velkor::winapi::n;
// This expansion has to stay above the include of system.h. After it, a name such as KEY_READ
// would be replaced by the system's expression right behind velkor::winapi:: and the line would no
// longer compile.
VELKOR_SHELL_CONSTANTS(VELKOR_OURS)
#undef VELKOR_OURS
inline constexpr auto AsyncStarted_ours = velkor::winapi::AsyncStarted;
// The AsyncStatus values are captured by hand because the system's enumerators have other names,
// so one entry in the list could not name both sides.
inline constexpr auto AsyncCompleted_ours = velkor::winapi::AsyncCompleted;
inline constexpr auto AsyncCanceled_ours = velkor::winapi::AsyncCanceled;
inline constexpr auto AsyncError_ours = velkor::winapi::AsyncError;
// Kept out of the list because the system's value needs a cast before the two can be compared.
inline constexpr auto SIGDN_FILESYSPATH_ours = velkor::winapi::SIGDN_FILESYSPATH;
// Kept out of the list because the system's constant is a pointer, which a constant expression
// cannot compare with our integer.
inline constexpr auto DPI_V2_ours = velkor::winapi::DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2;
}  // namespace velkor::win32::ours

#include "platform/win32/system.h"

#include <asyncinfo.h>
#include <dwmapi.h>
#include <roapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <shellscalingapi.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <thumbcache.h>
#include <wincred.h>

namespace velkor::win32 {

// An operand of ## or # is not macro-expanded, so n still gives the captured name and the message
// text, while the n in parentheses expands to the system's value. The parentheses matter: == binds
// tighter than |, so a bare A | B would be read as (ours == A) | B and could pass with a wrong
// value.
#define VELKOR_CHECK(n) static_assert(ours::n##_ours == (n), #n);
VELKOR_SHELL_CONSTANTS(VELKOR_CHECK)
#undef VELKOR_CHECK

// The runtime's AsyncStatus, named Started… in mingw-w64.
static_assert(ours::AsyncStarted_ours == ::Started);
// The leading :: picks the system's enumerators from the global scope, past anything of the same
// short name inside velkor.
static_assert(ours::AsyncCompleted_ours == ::Completed);
static_assert(ours::AsyncCanceled_ours == ::Canceled);
static_assert(ours::AsyncError_ours == ::Error);
// An enumerator of an int enumeration holding an unsigned value.
static_assert(ours::SIGDN_FILESYSPATH_ours == static_cast<uint32_t>(::SIGDN_FILESYSPATH));
// A pointer-typed constant in windows.h: compared by its value.
static_assert(ours::DPI_V2_ours == -4 && sizeof(::DPI_AWARENESS_CONTEXT) == sizeof(ours::DPI_V2_ours));

// Not in mingw-w64's headers: E_BOUNDS (0x8000000B) and E_ILLEGAL_METHOD_CALL
// (0x8000000E) of the runtime's winerror.h. CRED_MAX_CREDENTIAL_BLOB_SIZE is 512
// there, the limit before Windows 7; the published header and the system since
// give 5 * 512, which is ours (credentials_test writes a blob of that size).
//
// mingw-w64 has no DWMWA_USE_IMMERSIVE_DARK_MODE (20), DWMWA_CAPTION_COLOR (35)
// or DWMWA_TEXT_COLOR (36): they follow DWMWA_CLOAK (13) in the published
// DWMWINDOWATTRIBUTE, whose order the one we can check confirms.

// ---- Records: size, and the offset of every field ----
#define VELKOR_SIZE(T) static_assert(sizeof(velkor::winapi::T) == sizeof(::T), #T);
// The adjacent string literals join into one message, so a mismatch in the second field of GUID is
// reported as GUID.Data2.
#define VELKOR_FIELD(T, f) \
  static_assert(offsetof(velkor::winapi::T, f) == offsetof(::T, f), #T "." #f);

// Size alone would not catch two fields of equal width in the wrong order. Swapping Data2 and
// Data3 leaves GUID at 16 bytes, but moves Data2 from offset 4 to 6, which the field check
// reports.
VELKOR_SIZE(GUID)
VELKOR_FIELD(GUID, Data2)
VELKOR_FIELD(GUID, Data3)
VELKOR_FIELD(GUID, Data4)

VELKOR_SIZE(CREDENTIALW)
VELKOR_FIELD(CREDENTIALW, Type)
VELKOR_FIELD(CREDENTIALW, TargetName)
VELKOR_FIELD(CREDENTIALW, Comment)
VELKOR_FIELD(CREDENTIALW, LastWritten)
VELKOR_FIELD(CREDENTIALW, CredentialBlobSize)
VELKOR_FIELD(CREDENTIALW, CredentialBlob)
VELKOR_FIELD(CREDENTIALW, Persist)
VELKOR_FIELD(CREDENTIALW, AttributeCount)
VELKOR_FIELD(CREDENTIALW, Attributes)
VELKOR_FIELD(CREDENTIALW, TargetAlias)
VELKOR_FIELD(CREDENTIALW, UserName)

VELKOR_SIZE(SID_AND_ATTRIBUTES)
VELKOR_FIELD(SID_AND_ATTRIBUTES, Attributes)
VELKOR_SIZE(TOKEN_USER)

VELKOR_SIZE(BITMAPINFOHEADER)
VELKOR_FIELD(BITMAPINFOHEADER, biWidth)
VELKOR_FIELD(BITMAPINFOHEADER, biHeight)
VELKOR_FIELD(BITMAPINFOHEADER, biPlanes)
VELKOR_FIELD(BITMAPINFOHEADER, biBitCount)
VELKOR_FIELD(BITMAPINFOHEADER, biCompression)
VELKOR_FIELD(BITMAPINFOHEADER, biSizeImage)
VELKOR_FIELD(BITMAPINFOHEADER, biClrImportant)
VELKOR_SIZE(RGBQUAD)
VELKOR_FIELD(RGBQUAD, rgbRed)
VELKOR_SIZE(BITMAPINFO)
VELKOR_FIELD(BITMAPINFO, bmiColors)

VELKOR_SIZE(POINT)
VELKOR_FIELD(POINT, y)
VELKOR_SIZE(RECT)
VELKOR_FIELD(RECT, bottom)
VELKOR_SIZE(MSG)
VELKOR_FIELD(MSG, message)
VELKOR_FIELD(MSG, wParam)
VELKOR_FIELD(MSG, lParam)
VELKOR_FIELD(MSG, time)
VELKOR_FIELD(MSG, pt)

VELKOR_SIZE(WNDCLASSEXW)
VELKOR_FIELD(WNDCLASSEXW, style)
VELKOR_FIELD(WNDCLASSEXW, lpfnWndProc)
VELKOR_FIELD(WNDCLASSEXW, cbClsExtra)
VELKOR_FIELD(WNDCLASSEXW, cbWndExtra)
VELKOR_FIELD(WNDCLASSEXW, hInstance)
VELKOR_FIELD(WNDCLASSEXW, hIcon)
VELKOR_FIELD(WNDCLASSEXW, hCursor)
VELKOR_FIELD(WNDCLASSEXW, hbrBackground)
VELKOR_FIELD(WNDCLASSEXW, lpszMenuName)
VELKOR_FIELD(WNDCLASSEXW, lpszClassName)
VELKOR_FIELD(WNDCLASSEXW, hIconSm)

VELKOR_SIZE(NOTIFYICONDATAW)
VELKOR_FIELD(NOTIFYICONDATAW, hWnd)
VELKOR_FIELD(NOTIFYICONDATAW, uID)
VELKOR_FIELD(NOTIFYICONDATAW, uFlags)
VELKOR_FIELD(NOTIFYICONDATAW, uCallbackMessage)
VELKOR_FIELD(NOTIFYICONDATAW, hIcon)
VELKOR_FIELD(NOTIFYICONDATAW, szTip)
VELKOR_FIELD(NOTIFYICONDATAW, dwState)
VELKOR_FIELD(NOTIFYICONDATAW, dwStateMask)
VELKOR_FIELD(NOTIFYICONDATAW, szInfo)
VELKOR_FIELD(NOTIFYICONDATAW, uVersion)
VELKOR_FIELD(NOTIFYICONDATAW, szInfoTitle)
VELKOR_FIELD(NOTIFYICONDATAW, dwInfoFlags)
VELKOR_FIELD(NOTIFYICONDATAW, guidItem)
VELKOR_FIELD(NOTIFYICONDATAW, hBalloonIcon)

VELKOR_SIZE(MONITORINFO)
VELKOR_FIELD(MONITORINFO, rcMonitor)
VELKOR_FIELD(MONITORINFO, rcWork)
VELKOR_FIELD(MONITORINFO, dwFlags)
VELKOR_SIZE(FLASHWINFO)
VELKOR_FIELD(FLASHWINFO, hwnd)
VELKOR_FIELD(FLASHWINFO, dwFlags)
VELKOR_FIELD(FLASHWINFO, uCount)
VELKOR_FIELD(FLASHWINFO, dwTimeout)
VELKOR_SIZE(CWPSTRUCT)
VELKOR_FIELD(CWPSTRUCT, wParam)
VELKOR_FIELD(CWPSTRUCT, message)
VELKOR_FIELD(CWPSTRUCT, hwnd)

#undef VELKOR_SIZE
#undef VELKOR_FIELD

// ---- Cloud Files ----
// mingw-w64 ships no cfapi.h: these hold our records to the sizes and offsets of
// the published 64-bit definitions, beyond those cfapi.h asserts itself.
namespace cf = velkor::winapi;
// Two 32-bit fields and four 8-byte pointers come first: 2 * 4 + 4 * 8 = 40.
static_assert(offsetof(cf::CF_PROCESS_INFO, SessionId) == 40);
// The serial number is 32 bits wide and ends at 44; the file id after it needs 8-byte alignment,
// so four bytes of padding put it at 48.
static_assert(offsetof(cf::CF_CALLBACK_INFO, VolumeSerialNumber) == 40);
static_assert(offsetof(cf::CF_CALLBACK_INFO, SyncRootFileId) == 48);
// The same padding follows this 32-bit length: it ends at 68 and FileId starts at 72.
static_assert(offsetof(cf::CF_CALLBACK_INFO, SyncRootIdentityLength) == 64);
static_assert(offsetof(cf::CF_CALLBACK_INFO, FileId) == 72);
static_assert(offsetof(cf::CF_CALLBACK_INFO, FileIdentityLength) == 96);
// A one-byte field followed by a pointer: it ends at 121, and seven bytes of padding bring
// CorrelationVector to 128.
static_assert(offsetof(cf::CF_CALLBACK_INFO, PriorityHint) == 120);
static_assert(offsetof(cf::CF_CALLBACK_INFO, CorrelationVector) == 128);
// These offsets count from the start of the whole record, so they also fix where the union begins.
// The leading size field takes 4 bytes, but the union holds 64-bit members and so starts at 8. In
// FetchData, 32-bit flags at 8 are padded to 16, and five 8-byte fields then end at 56.
static_assert(offsetof(cf::CF_CALLBACK_PARAMETERS, FetchData.LastDehydrationReason) == 56);
static_assert(offsetof(cf::CF_CALLBACK_PARAMETERS, Cancel.Length) == 24);
// Here the flags at 8 are followed by another 32-bit field, which needs no padding and lands at
// 12.
static_assert(offsetof(cf::CF_CALLBACK_PARAMETERS, Dehydrate.Reason) == 12);
// A 4-byte type, then padding up to the pointer's alignment.
static_assert(offsetof(cf::CF_CALLBACK_REGISTRATION, Callback) == 8);
// Two 32-bit fields fill the first 8 bytes exactly, so the key follows without padding.
static_assert(offsetof(cf::CF_OPERATION_INFO, ConnectionKey) == 8);
static_assert(offsetof(cf::CF_OPERATION_INFO, TransferKey) == 16);
static_assert(offsetof(cf::CF_OPERATION_INFO, SyncStatus) == 32);
// The union starts at 8 here too; 32-bit flags and a 32-bit status fill 8 to 16, and the pointer
// follows.
static_assert(offsetof(cf::CF_OPERATION_PARAMETERS, TransferData.Buffer) == 16);
static_assert(offsetof(cf::CF_OPERATION_PARAMETERS, TransferData.Offset) == 24);
static_assert(offsetof(cf::CF_OPERATION_PARAMETERS, AckDehydrate.FileIdentity) == 16);
// The basic info in front holds four 64-bit times and 32-bit attributes, 36 bytes, which alignment
// rounds up to 40.
static_assert(offsetof(cf::CF_FS_METADATA, FileSize) == 40);
// FILE_BASIC_INFO is a record mingw-w64 does have, so it is compared with the system's own and not
// with a number.
static_assert(offsetof(cf::FILE_BASIC_INFO, FileAttributes) == offsetof(::FILE_BASIC_INFO, FileAttributes));
static_assert(sizeof(cf::FILE_BASIC_INFO) == sizeof(::FILE_BASIC_INFO));
// An 8-byte name pointer, 48 bytes of metadata (40 of basic info and the 8-byte file size) and an
// 8-byte identity pointer: 8 + 48 + 8 = 64. A change in CF_FS_METADATA would therefore show here
// as well.
static_assert(offsetof(cf::CF_PLACEHOLDER_CREATE_INFO, FileIdentityLength) == 64);
static_assert(offsetof(cf::CF_PLACEHOLDER_CREATE_INFO, Flags) == 68);
// Four 64-bit sizes and two 32-bit states come before it: 32 + 8 = 40.
static_assert(offsetof(cf::CF_PLACEHOLDER_STANDARD_INFO, FileId) == 40);
static_assert(offsetof(cf::CF_PLACEHOLDER_STANDARD_INFO, FileIdentityLength) == 56);
// Ranges are passed to CfUpdatePlaceholder as an array with a count, so the size is also the step
// from one element to the next.
static_assert(sizeof(cf::CF_FILE_RANGE) == 16);

}  // namespace velkor::win32
