// For tests: a fresh folder of the test's own under the system's temporary folder
// (what mkdtemp gives on POSIX, on every platform); empty when none could be made.
#pragma once

#include <filesystem>
#include <random>
#include <string>

namespace velkor::base {

inline std::filesystem::path MakeTestDir(const std::string& prefix) {
  namespace fs = std::filesystem;
  std::random_device rd;
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return {};
  for (int i = 0; i < 100; i++) {
    fs::path p = tmp / (prefix + "-" + std::to_string(rd()) + std::to_string(rd()));
    if (fs::create_directory(p, ec)) return p;
  }
  return {};
}

}  // namespace velkor::base
