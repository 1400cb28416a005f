// The shell's "open" and "show in folder" as the substitute serves them: nothing
// is launched; every request is in the call log for tests to read
// (ShellExecuteW: "<verb> <file>"; SHOpenFolderAndSelectItems: the item's path).
#include <cstring>
#include <string>

#include "base/utf16.h"
#include "platform/winapi/errors.h"
#include "platform/winapi/kernel.h"
#include "platform/winapi/shell.h"
#include "platform/winsim/world.h"

namespace velkor::winapi {

struct ITEMIDLIST {
  std::string path;
};

intptr_t ShellExecuteW(HWND, PCWSTR verb, PCWSTR file, PCWSTR, PCWSTR, int32_t) {
  std::string v = verb ? base::FromUTF16Z(verb) : "";
  std::string f = file ? base::FromUTF16Z(file) : "";
  if (auto code = winsim::TakeFailure("ShellExecuteW")) {
    SetLastError(static_cast<uint32_t>(*code));
    winsim::RecordCall("ShellExecuteW", v + " " + f, *code);
    return 2;  // SE_ERR_FNF
  }
  winsim::RecordCall("ShellExecuteW", v + " " + f, 0);
  return 42;
}

ITEMIDLIST* ILCreateFromPathW(PCWSTR path) {
  std::string p = path ? base::FromUTF16Z(path) : "";
  if (!path || GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    winsim::RecordCall("ILCreateFromPathW", p, ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return new ITEMIDLIST{p};
}

void ILFree(ITEMIDLIST* item) { delete item; }

HRESULT SHOpenFolderAndSelectItems(const ITEMIDLIST* folder, uint32_t, const ITEMIDLIST**, uint32_t) {
  if (!folder) return E_INVALIDARG;
  if (auto hr = winsim::TakeFailure("SHOpenFolderAndSelectItems")) {
    winsim::RecordCall("SHOpenFolderAndSelectItems", folder->path, *hr);
    return static_cast<HRESULT>(*hr);
  }
  winsim::RecordCall("SHOpenFolderAndSelectItems", folder->path, 0);
  return 0;
}

}  // namespace velkor::winapi
