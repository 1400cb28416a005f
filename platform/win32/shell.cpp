/*
 * Passes shell calls straight to the system, casting between the winapi declarations and the
 * system's types, so results and failures come back as the system gives them. An item list made by
 * ILCreateFromPathW belongs to the caller, who gives it back through ILFree.
 */
#include "platform/winapi/shell.h"

#include "platform/win32/system.h"

#include <shellapi.h>
#include <shlobj.h>

namespace velkor::winapi {

namespace {
::ITEMIDLIST* L(ITEMIDLIST* p) { return reinterpret_cast<::ITEMIDLIST*>(p); }
}  // namespace

void SHChangeNotify(int32_t eventId, uint32_t flags, const void* item1, const void* item2) {
  ::SHChangeNotify(eventId, flags, item1, item2);
}

intptr_t ShellExecuteW(HWND owner, PCWSTR verb, PCWSTR file, PCWSTR parameters, PCWSTR directory, int32_t show) {
  // The system's HINSTANCE result is really a number, where a value above 32 means success, so it
  // is returned as an integer.
  return reinterpret_cast<intptr_t>(::ShellExecuteW(static_cast<::HWND>(owner), win32::W(verb), win32::W(file),
                                                    win32::W(parameters), win32::W(directory), show));
}

ITEMIDLIST* ILCreateFromPathW(PCWSTR path) {
  return reinterpret_cast<ITEMIDLIST*>(::ILCreateFromPathW(win32::W(path)));
}

void ILFree(ITEMIDLIST* item) { ::ILFree(L(item)); }

HRESULT SHOpenFolderAndSelectItems(const ITEMIDLIST* folder, uint32_t count, const ITEMIDLIST** children,
                                   uint32_t flags) {
  return ::SHOpenFolderAndSelectItems(reinterpret_cast<PCIDLIST_ABSOLUTE>(folder), count,
                                      reinterpret_cast<PCUITEMID_CHILD_ARRAY>(children), flags);
}

}  // namespace velkor::winapi
