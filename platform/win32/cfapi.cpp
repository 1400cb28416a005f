/*
 * Forwards the Cloud Files calls to procedures that win32::cldapi looks up when they are called,
 * so a missing library shows up as a failed call. Most bodies first clear what the caller might
 * read after a failure, then hand over to VELKOR_CF_CALL. That macro declares f and ends in a
 * return on both of its paths, so it has to be the last statement of a body, and any clearing must
 * come before it. The two handle helpers at the end have no HRESULT to return and do their own
 * lookup.
 */
#include "platform/winapi/cfapi.h"

#include "platform/win32/lazyprocs.h"

#include "platform/win32/system.h"

namespace velkor::winapi {

// Every procedure answers an HRESULT but the last two: where cldapi.dll or the
// procedure is missing, the call fails with HRESULT_FROM_WIN32 of the loader's
// code and touches none of its outputs beyond clearing them.
#define VELKOR_CF_CALL(name, ...)                      \
  auto f = win32::cldapi::name();                      \
  if (!f) return win32::LazyFailureResult(f.error()); \
  return (*f)(__VA_ARGS__)

HRESULT CfConnectSyncRoot(PCWSTR syncRootPath, const CF_CALLBACK_REGISTRATION* table, const void* context,
                          uint32_t flags, CF_CONNECTION_KEY* key) {
  if (key) *key = 0;
  VELKOR_CF_CALL(CfConnectSyncRoot, syncRootPath, table, context, flags, key);
}

HRESULT CfDisconnectSyncRoot(CF_CONNECTION_KEY key) { VELKOR_CF_CALL(CfDisconnectSyncRoot, key); }

HRESULT CfCreatePlaceholders(PCWSTR baseDirectory, CF_PLACEHOLDER_CREATE_INFO* infos, uint32_t count,
                             uint32_t flags, uint32_t* processed) {
  // Only the count is cleared. If the procedure is missing, infos stays as the caller filled it,
  // so its entries hold no results to read.
  if (processed) *processed = 0;
  VELKOR_CF_CALL(CfCreatePlaceholders, baseDirectory, infos, count, flags, processed);
}

HRESULT CfExecute(const CF_OPERATION_INFO* info, CF_OPERATION_PARAMETERS* params) {
  VELKOR_CF_CALL(CfExecute, info, params);
}

HRESULT CfGetPlaceholderInfo(HANDLE file, uint32_t infoClass, void* buf, uint32_t size, uint32_t* returned) {
  if (returned) *returned = 0;
  VELKOR_CF_CALL(CfGetPlaceholderInfo, file, infoClass, buf, size, returned);
}

// usn carries a value in as well as out, so it is not cleared here: zeroing it would drop the USN
// the caller wants the file compared with.
HRESULT CfSetInSyncState(HANDLE file, uint32_t state, uint32_t flags, USN* usn) {
  VELKOR_CF_CALL(CfSetInSyncState, file, state, flags, usn);
}

// When the lookup fails nothing has been queued and ov is untouched, so the caller must check the
// result before waiting on it.
HRESULT CfHydratePlaceholder(HANDLE file, int64_t offset, int64_t length, uint32_t flags, OVERLAPPED* ov) {
  VELKOR_CF_CALL(CfHydratePlaceholder, file, offset, length, flags, ov);
}

HRESULT CfSetPinState(HANDLE file, uint32_t state, uint32_t flags, OVERLAPPED* ov) {
  VELKOR_CF_CALL(CfSetPinState, file, state, flags, ov);
}

HRESULT CfConvertToPlaceholder(HANDLE file, const void* identity, uint32_t identityLength, uint32_t flags,
                               USN* usn, OVERLAPPED* ov) {
  VELKOR_CF_CALL(CfConvertToPlaceholder, file, identity, identityLength, flags, usn, ov);
}

HRESULT CfRevertPlaceholder(HANDLE file, uint32_t flags, OVERLAPPED* ov) {
  VELKOR_CF_CALL(CfRevertPlaceholder, file, flags, ov);
}

HRESULT CfUpdatePlaceholder(HANDLE file, const CF_FS_METADATA* metadata, const void* identity,
                            uint32_t identityLength, const CF_FILE_RANGE* dehydrateRanges, uint32_t rangeCount,
                            uint32_t flags, USN* usn, OVERLAPPED* ov) {
  VELKOR_CF_CALL(CfUpdatePlaceholder, file, metadata, identity, identityLength, dehydrateRanges, rangeCount, flags,
                 usn, ov);
}

HRESULT CfOpenFileWithOplock(PCWSTR path, uint32_t flags, HANDLE* protectedHandle) {
  // The cleared value is INVALID_HANDLE_VALUE, not null, so a caller tests for that after a
  // failure.
  if (protectedHandle) *protectedHandle = INVALID_HANDLE_VALUE;
  VELKOR_CF_CALL(CfOpenFileWithOplock, path, flags, protectedHandle);
}

#undef VELKOR_CF_CALL

// No protected handle can exist without the library: no handle, and the loader's code.
HANDLE CfGetWin32HandleFromProtectedHandle(HANDLE protectedHandle) {
  // The result is a handle, which the macro's HRESULT return cannot express; failure is nullptr
  // here, unlike the INVALID_HANDLE_VALUE of CfOpenFileWithOplock.
  auto f = win32::cldapi::CfGetWin32HandleFromProtectedHandle();
  if (!f) {
    win32::LazyFailure(f.error());
    return nullptr;
  }
  return (*f)(protectedHandle);
}

void CfCloseHandle(HANDLE protectedHandle) {
  // Without the procedure this does nothing and reports nothing.
  if (auto f = win32::cldapi::CfCloseHandle()) (*f)(protectedHandle);
}

}  // namespace velkor::winapi
