// The machine of a journey: an isolated Windows user "ivan" (its own substitute
// home with drive C:, USERPROFILE, LOCALAPPDATA, TEMP and credential store) in a
// network of the test's own, where the substitute service answers on the
// build's first node address with the account "ivan"/"пароль". Shared by the
// journeys' fixtures; each adds its program and its own steps.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/slack.h"
#include "platform/winsim/creds.h"
#include "platform/winsim/session.h"
#include "testnode/node.h"
#include "testnode/service.h"
#include "testnode/tree.h"
#include "windows/cmd/velkor/running_test.h"

namespace velkor::e2e {

constexpr const char* kInstalled = "C:\\Users\\ivan\\AppData\\Local\\Programs\\Velkor\\Velkor.exe";
constexpr const char* kData = "C:\\Users\\ivan\\AppData\\Local\\Velkor";

// Whole, at once: the program files are large in a debug build.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class Machine : public ::testing::Test {
 protected:
  // The user in dir (its home in dir/home); the caller returns when the test
  // was skipped (no network of its own) or failed here.
  void SetUpMachine(const std::string& dir) {
    dir_ = dir;
    home_ = dir_ + "/home";
    std::filesystem::create_directories(home_ + "/drives/C/Users/ivan/AppData/Local/Temp");
    chmod(home_.c_str(), 0700);
    setenv("VELKOR_WINSIM_HOME", home_.c_str(), 1);  // this process reads the same records
    env_ = cmdtest::UserEnvironment(home_);
    ASSERT_FALSE(winsim::KeepCredentialsIn(home_));
    std::string why;
    if (!cmdtest::privateNetwork(why)) GTEST_SKIP() << "no network of the test's own (" << why << "): the node's port may be taken";
    tree_ = std::make_shared<testnode::Tree>();
    tree_->AddUser({"u1", "ivan", "пароль"});
    testnode::Node::Options o;
    o.port = 8080;
    auto node = testnode::Node::Start(o);
    ASSERT_TRUE(node) << node.error();
    node_ = std::move(*node);
    node_->Serve(tree_);
    auto s = testnode::Service::Over(tree_);
    ASSERT_TRUE(s) << s.error();
    service_ = *s;
    service_.Attach(*node_);
    ASSERT_FALSE(winsim::StartFromEnvironment());
  }
  void TearDown() override {
    if (node_) node_->Close();
    winsim::KeepCredentialsIn("");
    unsetenv("VELKOR_WINSIM_HOME");
  }

  std::string Host(const std::string& win) const { return cmdtest::HostPath(home_, win); }
  std::string Log(const std::string& name) const { return readFile(Host(std::string(kData) + "\\" + name)); }
  // Waits until the role log holds part after its first from bytes.
  bool WaitLogOf(const std::string& name, const std::string& part, size_t from = 0,
                 std::chrono::milliseconds limit = base::Roomy(std::chrono::seconds(20))) const {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::string log = Log(name);
      if (log.size() > from && log.find(part, from) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  template <typename F>
  static bool Eventually(F f, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + base::Roomy(limit);
    while (!f()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // A process of the program file (a host path), with its input and output in
  // files of the user's folder.
  std::unique_ptr<cmdtest::Running> StartProgram(const std::string& program, const std::vector<std::string>& args,
                                                 const std::string& input = "") {
    static int n = 0;
    return cmdtest::Spawn(program, args, env_, dir_ + "/run" + std::to_string(++n), input);
  }

  std::string dir_, home_;
  std::map<std::string, std::string> env_;
  std::shared_ptr<testnode::Tree> tree_;
  std::unique_ptr<testnode::Node> node_;
  testnode::Service service_;
};

}  // namespace velkor::e2e
