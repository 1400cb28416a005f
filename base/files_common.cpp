#include "base/files.h"

#include "base/utf16.h"

namespace velkor::base {

#ifdef _WIN32
// Through the program's own UTF-16 conversion, as every other Windows path: the
// C++ library's UTF-8 conversion under mingw-w64 was seen to leave zeros in a
// converted path now and then when threads converted at once.
std::filesystem::path FsPath(std::string_view utf8) {
  const std::u16string w = ToUTF16(utf8);
  return std::filesystem::path(std::wstring(w.begin(), w.end()));
}

std::string PathText(const std::filesystem::path& p) {
  const std::wstring& w = p.native();
  return FromUTF16(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}
#else
std::filesystem::path FsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string PathText(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}
#endif

}  // namespace velkor::base
