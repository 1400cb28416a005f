// Folder listings by name pattern, full paths, and the path SQLite is given.
#include "platform/winapi/find.h"
#include "platform/winapi/fullpath.h"
#include "platform/winapi/native.h"
#include "platform/winapi/watch.h"
#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/win32/system.h"

namespace velkor::winapi {

using win32::W;

HANDLE FindFirstFileW(PCWSTR pattern, WIN32_FIND_DATAW* data) {
  return ::FindFirstFileW(W(pattern), reinterpret_cast<::WIN32_FIND_DATAW*>(data));
}

HANDLE FindFirstFileExW(PCWSTR fileName, int infoLevel, WIN32_FIND_DATAW* data, int searchOp, void* filter,
                        uint32_t flags) {
  return ::FindFirstFileExW(W(fileName), static_cast<FINDEX_INFO_LEVELS>(infoLevel), data,
                            static_cast<FINDEX_SEARCH_OPS>(searchOp), filter, flags);
}

BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data) {
  return ::FindNextFileW(find, reinterpret_cast<::WIN32_FIND_DATAW*>(data));
}

BOOL FindClose(HANDLE find) { return ::FindClose(find); }

uint32_t GetFullPathNameW(PCWSTR name, uint32_t size, PWSTR buf, PWSTR* filePart) {
  return ::GetFullPathNameW(W(name), size, W(buf), reinterpret_cast<wchar_t**>(filePart));
}

// SQLite opens a UTF-8 path through the system's wide procedures itself, so the
// path goes as it is; only the folder it names must exist, as the substitute
// demands, so a missing folder fails here and not deep inside the library.
base::Result<std::string> NativePath(std::string_view winPath) {
  auto w = base::ToUTF16Path(winPath);
  if (!w) return base::Fail(w.error());
  size_t cut = w->find_last_of(u"\\/");
  if (cut != std::u16string::npos && cut > 0) {
    std::u16string folder = w->substr(0, cut);
    // "C:\" stays a root, not the current folder of drive C.
    if (folder.size() == 2 && folder[1] == u':') folder += u'\\';
    uint32_t attrs = ::GetFileAttributesW(W(folder.c_str()));
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      uint32_t code = ::GetLastError();
      return base::Fail(ErrnoError(code == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : code));
    }
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return base::Fail(ErrnoError(ERROR_PATH_NOT_FOUND));
  }
  return std::string(winPath);
}

}  // namespace velkor::winapi
