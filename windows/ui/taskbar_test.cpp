#include "windows/ui/taskbar.h"

#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include "platform/winapi/kernel.h"
#include "platform/winsim/desktop.h"
#include "platform/winsim/testing.h"

namespace velkor::ui {
namespace {

using namespace std::chrono_literals;

class Taskbar : public ::testing::Test {
 protected:
  void TearDown() override { forgetWatchClassForTests(); }  // each test registers the class anew

  // Runs the wait on its own thread and moves the fake time on in passes of
  // 250 ms, calling each (with the time passed) before every step.
  TaskbarWait run(bool atOnce, std::function<void(std::chrono::nanoseconds)> each = nullptr,
                  std::chrono::nanoseconds limit = 180s) {
    base::Time start = clock_.Now();
    auto f = std::async(std::launch::async, [&] { return WaitTaskbar(stop_, limit, atOnce, clock_, nullptr); });
    while (f.wait_for(0s) != std::future_status::ready) {
      if (!clock_.WaitForPending(1, 20ms)) continue;
      if (each) each(clock_.Now() - start);
      clock_.Advance(250ms);
    }
    took_ = clock_.Now() - start;
    return f.get();
  }
  static int probes() {
    int n = 0;
    for (auto& c : winsim::Calls()) n += c.proc == "Shell_NotifyIconW" && c.detail.rfind("ADD", 0) == 0;
    return n;
  }

  winsim::TestWorld world_;
  base::FakeClock clock_;
  base::Context stop_ = base::Context::Background();
  std::chrono::nanoseconds took_{};
};

TEST_F(Taskbar, AtOnceProbesInTheFirstPassAndRemovesTheProbe) {
  EXPECT_TRUE(TaskbarUp());
  auto r = run(true);
  EXPECT_TRUE(r.up);
  EXPECT_FALSE(r.refused);
  EXPECT_EQ(took_, 0s);
  EXPECT_EQ(probes(), 1);
  EXPECT_TRUE(winsim::TrayIcons().empty());
  EXPECT_TRUE(winsim::Windows().empty());  // the watch window went with the wait
  EXPECT_TRUE(NotifyAreaTakes());
}

TEST_F(Taskbar, WithoutAtOnceTheProbeWaitsTenSecondsOrTheBroadcast) {
  auto r = run(false);
  EXPECT_TRUE(r.up);
  EXPECT_EQ(took_, 10s);
  EXPECT_EQ(probes(), 1);

  winsim::ClearCalls();
  r = run(false, [](std::chrono::nanoseconds t) {
    if (t == 3s) winsim::RestartTaskbar();
  });
  EXPECT_TRUE(r.up);
  EXPECT_EQ(took_, 3250ms);  // the pass after the broadcast hears it and probes
  EXPECT_EQ(probes(), 1);
}

TEST_F(Taskbar, ATaskbarThatGoesAwayStartsTheSettlingAgain) {
  winsim::SetTaskbar(false);
  EXPECT_FALSE(TaskbarUp());
  EXPECT_FALSE(NotifyAreaTakes());
  winsim::ClearCalls();
  auto r = run(true, [](std::chrono::nanoseconds t) {
    if (t == 2s) winsim::SetTaskbar(true);
    if (t == 5s) winsim::SetTaskbar(false);
    if (t == 6s) winsim::SetTaskbar(true);
  });
  EXPECT_TRUE(r.up);
  // Up at 2.25 s but at once no longer applies after the first down pass; up
  // again from 6.25 s, probed 10 s later.
  EXPECT_EQ(took_, 16250ms);
  EXPECT_EQ(probes(), 1);
}

TEST_F(Taskbar, ARefusingAreaEndsTheWaitAfterThirtySeconds) {
  winsim::RefuseIcons(true);
  EXPECT_FALSE(NotifyAreaTakes());
  auto r = run(true);
  EXPECT_TRUE(r.up);
  EXPECT_TRUE(r.refused);
  EXPECT_GE(r.refusedFor, 30s);
  EXPECT_LT(r.refusedFor, 31s);
}

TEST_F(Taskbar, StopAndDeadline) {
  winsim::SetTaskbar(false);
  auto r = run(false, nullptr, 1s);
  EXPECT_FALSE(r.up);
  EXPECT_EQ(took_, 1s);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  stop_ = ctx;
  r = run(false, [&](std::chrono::nanoseconds t) {
    if (t == 500ms) cancel();
  });
  EXPECT_FALSE(r.up);
  EXPECT_LE(took_, 750ms);  // ended within the pass the stop came in
}

TEST_F(Taskbar, WithoutAWatchClassTheAreaCountsAsTaking) {
  forgetWatchClassForTests();
  winsim::FailWindowClass("VelkorTaskbarWatch", true);
  winsim::RefuseIcons(true);
  EXPECT_TRUE(NotifyAreaTakes());
  EXPECT_TRUE(run(true).up);
  EXPECT_EQ(took_, 0s);
  EXPECT_TRUE(run(false).up);
  EXPECT_EQ(took_, 250ms);  // the pass after the one that first saw the taskbar
  winsim::FailWindowClass("VelkorTaskbarWatch", false);
}

// The watch window's class is the program's module's, as the window is.
TEST_F(Taskbar, TheWatchClassIsTheProgramsModule) {
  winapi::HMODULE module = nullptr;
  ASSERT_TRUE(winapi::GetModuleHandleExW(0, nullptr, &module));
  winsim::ClearCalls();
  EXPECT_TRUE(NotifyAreaTakes());
  std::vector<std::string> made;
  for (auto& c : winsim::Calls()) {
    if (c.proc == "CreateWindowExW") made.push_back(c.detail);
  }
  EXPECT_EQ(made, std::vector<std::string>{fmt::format("VelkorTaskbarWatch {:#x}", reinterpret_cast<uintptr_t>(module))});
}

}  // namespace
}  // namespace velkor::ui
