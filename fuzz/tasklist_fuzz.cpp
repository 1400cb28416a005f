// The task listing of schtasks /Query /FO CSV: any bytes give names, each
// without its leading "\" and taken from inside one line's first quotes.
#include <string>

#include "fuzz/check.h"
#include "windows/install/autostart.h"

using namespace velkor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string csv(reinterpret_cast<const char*>(data), size);
  auto names = install::listedTasks(csv);
  size_t lines = 1;
  for (char c : csv) lines += c == '\n';
  FUZZ_CHECK(names.size() < lines);  // the first line names the columns
  for (const auto& n : names) {
    FUZZ_CHECK(n.find('"') == std::string::npos && n.find('\n') == std::string::npos);
    FUZZ_CHECK(csv.find(n) != std::string::npos);
  }
  return 0;
}
