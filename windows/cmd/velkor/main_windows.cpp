// Velkor.exe on Windows. The arguments are taken in UTF-16 (wmain), as the system
// keeps the command line, since the ANSI form loses every character outside the
// user's code page (a Cyrillic folder on an English system). The long-path
// awareness and the rest of the start come from the manifest in the program's
// resources (velkor.rc).
#include <string>
#include <vector>

#include "base/utf16.h"
#include "platform/winapi/codepage.h"
#include "platform/winapi/console.h"
#include "windows/cmd/velkor/build.h"
#include "windows/cmd/velkor/start.h"

namespace {

// The roles print UTF-8: a console the program shares shows it in UTF-8 while the
// program runs, and gets its own code pages back at the end.
class ConsoleInUTF8 {
 public:
  ConsoleInUTF8() : out_(velkor::winapi::GetConsoleOutputCP()), in_(velkor::winapi::GetConsoleCP()) {
    // Without a console both are 0 and there is nothing to set.
    if (out_ != 0) velkor::winapi::SetConsoleOutputCP(velkor::winapi::CP_UTF8);
    if (in_ != 0) velkor::winapi::SetConsoleCP(velkor::winapi::CP_UTF8);
  }
  ~ConsoleInUTF8() {
    if (out_ != 0) velkor::winapi::SetConsoleOutputCP(out_);
    if (in_ != 0) velkor::winapi::SetConsoleCP(in_);
  }
  ConsoleInUTF8(const ConsoleInUTF8&) = delete;
  ConsoleInUTF8& operator=(const ConsoleInUTF8&) = delete;

 private:
  uint32_t out_;
  uint32_t in_;
};

}  // namespace

// wchar_t is the C runtime's UTF-16 unit here (mingw-w64, -municode).
static_assert(sizeof(wchar_t) == sizeof(char16_t));

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(velkor::base::FromUTF16(reinterpret_cast<const char16_t*>(argv[i])));
  ConsoleInUTF8 console;
  return velkor::cmd::Start(args, velkor::cmd::Built());
}
