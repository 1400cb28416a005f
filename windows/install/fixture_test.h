// A user of the substitute for the installer's tests: its own home (shared
// with the processes it starts) with drive C:, the environment of a Windows
// user, and the substitute's schtasks.exe and cmd.exe in C:\Windows\System32.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/winsim/runtime.h"
#include "platform/winsim/session.h"
#include "platform/winsim/world.h"

namespace velkor::install {

class User : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velkor-install-XXXXXX";
    dir_ = mkdtemp(tmpl);
    home_ = dir_ + "/home";
    namespace fs = std::filesystem;
    fs::create_directories(home_ + "/drives/C/Users/ivan/AppData/Local");
    fs::create_directories(home_ + "/drives/C/Users/ivan/AppData/Roaming");
    fs::create_directories(home_ + "/drives/C/Windows/System32");
    fs::copy_file(VELKOR_SCHTASKS_EXE, home_ + "/drives/C/Windows/System32/schtasks.exe");
    fs::copy_file(VELKOR_CMD_EXE, home_ + "/drives/C/Windows/System32/cmd.exe");
    chmod(home_.c_str(), 0700);
    winsim::Reset();
    setenv("VELKOR_WINSIM_HOME", home_.c_str(), 1);
    winsim::SetHome("");
    setenv("LOCALAPPDATA", "C:\\Users\\ivan\\AppData\\Local", 1);
    setenv("APPDATA", "C:\\Users\\ivan\\AppData\\Roaming", 1);
    ASSERT_FALSE(winsim::StartFromEnvironment());
  }
  void TearDown() override {
    EXPECT_EQ(winsim::LiveObjects(), 0);
    winsim::Reset();
    unsetenv("VELKOR_WINSIM_HOME");
    std::filesystem::remove_all(dir_);
  }

  std::string Host(std::string win) const {
    win = win.substr(2);
    for (auto& c : win) if (c == '\\') c = '/';
    return home_ + "/drives/C" + win;
  }
  static std::string Read(const std::string& host) {
    std::ifstream in(host, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void Write(const std::string& host, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    std::ofstream(host, std::ios::binary | std::ios::trunc) << bytes;
  }
  // Command lines of the processes started with this word in them.
  static int Started(const std::string& word) {
    int n = 0;
    for (auto& p : winsim::StartedProcesses()) n += p.commandLine.find(word) != std::string::npos;
    return n;
  }

  std::string dir_, home_;
};

}  // namespace velkor::install
