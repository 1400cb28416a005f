// A message loop of the substitute's desktop: what wakes a thread waiting in
// GetMessageW, and that nothing else does.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/winapi/window.h"
#include "platform/winsim/desktop.h"
#include "platform/winsim/testing.h"

namespace velkor::winsim {
namespace {

using namespace winapi;
using namespace std::chrono_literals;

constexpr uint32_t kPosted = 0x8001;  // WM_APP + 1
constexpr uint32_t kCallback = 0x8002;
constexpr uint32_t kIcon = 100;

LRESULT Proc(HWND, uint32_t, WPARAM, LPARAM) { return 0; }

// A window with an icon in the notification area, its loop on a thread of its own.
class Loop : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool registered = [] {
      WNDCLASSEXW c{};
      c.cbSize = sizeof c;
      c.lpfnWndProc = Proc;
      c.lpszClassName = u"VelkorTestWake";
      return RegisterClassExW(&c) != 0;
    }();
    ASSERT_TRUE(registered);
    thread_ = std::thread([this] {
      HWND h = CreateWindowExW(0, u"VelkorTestWake", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
      {
        std::lock_guard lk(mu_);
        hwnd_ = h;
        tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
      }
      cv_.notify_all();
      MSG m{};
      while (h && GetMessageW(&m, nullptr, 0, 0) > 0) {
        std::lock_guard lk(mu_);
        got_.push_back(m);
        cv_.notify_all();
      }
      if (h) DestroyWindow(h);
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return tid_ != 0; });
    ASSERT_NE(hwnd_, nullptr);
    lk.unlock();
    addIcon();
  }
  void TearDown() override {
    if (hwnd_) PostMessageW(hwnd_, WM_QUIT, 0, 0);
    thread_.join();
  }
  void addIcon() {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = hwnd_;
    d.uID = kIcon;
    d.uFlags = NIF_MESSAGE;
    d.uCallbackMessage = kCallback;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &d));
  }
  // The first message of the loop that matches, waiting up to 10 s.
  std::optional<MSG> await(uint32_t message) {
    std::unique_lock lk(mu_);
    std::optional<MSG> found;
    cv_.wait_for(lk, 10s, [&] {
      for (auto& m : got_) {
        if (m.message == message) found = m;
      }
      return found.has_value();
    });
    return found;
  }
  // The times the loop's thread went to sleep and was woken.
  long wakes() {
    std::ifstream in("/proc/self/task/" + std::to_string(tid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
    }
    return -1;
  }
  int shell(const std::string& args) {
    std::string cmd = "VELKOR_WINSIM_HOME='" + world_.Dir() + "/home' " VELKOR_WINSIM_SHELL " " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
  }
  std::string hwndText() { return std::to_string(reinterpret_cast<uint64_t>(hwnd_)); }

  TestWorld world_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  HWND hwnd_ = nullptr;
  pid_t tid_ = 0;
  std::vector<MSG> got_;
};

TEST_F(Loop, AWaitingLoopSleepsUntilSomethingHappens) {
  // Its first looks (the icon added, the desktop read) are over after a moment.
  std::this_thread::sleep_for(200ms);
  long before = wakes();
  std::this_thread::sleep_for(1500ms);
  EXPECT_LE(wakes() - before, 1) << "the loop woke with nothing to do";
}

TEST_F(Loop, WhatWakesAWaitingLoop) {
  struct Case {
    const char* what;
    std::function<void()> act;
    uint32_t message;
    LPARAM lParam;
  };
  uint32_t created = RegisterWindowMessageW(u"TaskbarCreated");
  Case cases[] = {
      {"a post from another thread", [&] { PostMessageW(hwnd_, kPosted, 1, 2); }, kPosted, 2},
      {"a click from another process", [&] { EXPECT_EQ(shell("click " + hwndText()), 0); }, kCallback,
       WM_LBUTTONUP},
      {"a restart of the taskbar from another process", [&] { EXPECT_EQ(shell("restart-taskbar"), 0); }, created, 0},
      {"a click after the desktop's folder went and came back",
       [&] {
         std::filesystem::remove_all(world_.Dir() + "/home/shell");
         std::this_thread::sleep_for(100ms);  // the loop hears the folder go
         addIcon();
         EXPECT_EQ(shell("click " + hwndText()), 0);
       },
       kCallback, WM_LBUTTONUP},
  };
  for (auto& c : cases) {
    {
      std::lock_guard lk(mu_);
      got_.clear();
    }
    std::this_thread::sleep_for(50ms);  // the loop is asleep again
    c.act();
    auto m = await(c.message);
    ASSERT_TRUE(m) << c.what;
    EXPECT_EQ(m->hwnd, hwnd_) << c.what;
    EXPECT_EQ(m->lParam, c.lParam) << c.what;
  }
}

}  // namespace
}  // namespace velkor::winsim
