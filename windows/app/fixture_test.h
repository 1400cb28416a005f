// Test support of the app component: a fresh simulated machine, a private
// substitute home for the named objects (children inherit it), and the test
// child program copied onto drive C: so the substitute can start it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/slack.h"
#include "platform/winsim/testing.h"

namespace velkor::app::testing {

class AppWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = world_.Dir() + "/home";
    std::filesystem::create_directories(home_);
    chmod(home_.c_str(), 0700);
    setenv("VELKOR_WINSIM_HOME", home_.c_str(), 1);
    // Children find drive C: where this process has it.
    std::filesystem::create_directories(home_ + "/drives");
    std::filesystem::create_directory_symlink(world_.Dir() + "/C", home_ + "/drives/C");
    std::filesystem::copy_file(VELKOR_TEST_CHILD, world_.Host(kChild));
    std::filesystem::create_directories(world_.Host(kData));
  }
  void TearDown() override { unsetenv("VELKOR_WINSIM_HOME"); }

  // A file next to the test's folders (a Linux path).
  std::string File(const std::string& name) const { return world_.Dir() + "/" + name; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Waits (long enough for a slow machine) until the file exists.
  static bool WaitFile(const std::string& path) {
    for (auto until = std::chrono::steady_clock::now() + base::Roomy(std::chrono::seconds(10));
         std::chrono::steady_clock::now() < until;) {
      if (std::filesystem::exists(path)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::filesystem::exists(path);
  }

  static constexpr const char* kChild = "C:\\Users\\test\\child.exe";
  static constexpr const char* kData = "C:\\Users\\test\\AppData\\Local\\Velkor";

  winsim::TestWorld world_;
  std::string home_;
};

}  // namespace velkor::app::testing
