// Test support of the shell: a run as the shell sees it, recording what the
// shell asked of it, and a wait for a condition with a generous cap.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/winsim/testing.h"
#include "windows/ui/shell.h"

namespace velkor::ui::testing {

struct fakeRun : RunState {
  std::string Login() const override { return "ivan"; }
  bool Built() const override { return true; }
  bool FeedFailed() const override { return false; }
  bool LostSignIn() const override { return false; }
  bool SignOutBusy() const override { return false; }
  bool SigningOut() const override { return signingOut; }
  bool HasReader() const override { return true; }
  base::Result<int64_t> Pending() override { return 0; }
  base::Result<std::vector<Mark>> Unsents() override { return marks; }
  std::string Root() const override { return winsim::TestWorld::kRoot; }
  base::Result<std::vector<Waiting>> Queued() override { return queued; }
  void AskSignOut() override { ++asks; }
  void PressUpdate() override { ++presses; }
  void Fail(const base::Error& err) override {
    std::lock_guard lk(mu);
    failures.push_back(err.Message());
  }
  std::vector<std::string> failed() {
    std::lock_guard lk(mu);
    return failures;
  }

  std::vector<Mark> marks;
  std::vector<Waiting> queued;
  std::atomic<bool> signingOut{false};
  std::atomic<int> asks{0}, presses{0};
  std::mutex mu;
  std::vector<std::string> failures;
};

// Waits (at most 30 s) for want to hold.
template <class F>
bool eventually(F want) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!want()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace velkor::ui::testing
