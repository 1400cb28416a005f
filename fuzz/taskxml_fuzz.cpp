// The logon task's definition as schtasks gives it back (UTF-16 with a
// byte-order mark, or text): any bytes give a description or none, and the
// definition the program writes is read back as current.
#include <string_view>

#include "fuzz/check.h"
#include "windows/install/autostart.h"

using namespace velkor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto [desc, ok] = install::taskDescription(bytes);
  FUZZ_CHECK(ok || desc.empty());
  // The input as a program path of printable characters: the task made for it
  // is current for it and that user, and for no other user.
  std::string program = "C:\\Users\\ivan\\" + std::string(bytes.substr(0, 200));
  bool printable = true;
  for (unsigned char c : program) printable = printable && c >= 0x20 && c < 0x7f;
  if (printable) {
    auto xml = install::taskXML(program, "S-1-5-21-1-2-3-1001");
    FUZZ_CHECK(install::taskCurrent(xml, program, "S-1-5-21-1-2-3-1001"));
    FUZZ_CHECK(!install::taskCurrent(xml, program, "S-1-5-21-1-2-3-1002"));
  }
  return 0;
}
