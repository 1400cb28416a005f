// A child process of the program: started from a command with the creation
// flags the roles ask for, waited for, and ended. Thread-safe: one task may wait
// while another kills.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "windows/app/objects.h"

namespace velkor::app {

struct Command {
  std::string Program;            // the program's Windows path
  std::vector<std::string> Args;  // after the program name
  uint32_t Flags = 0;             // creation flags (CREATE_NO_WINDOW, …)
  bool Hidden = false;            // its window starts hidden
};

// The Windows command line of a command: the program and each argument quoted
// as the program's startup code splits them again.
std::string CommandLine(const Command& c);
// One argument quoted for a Windows command line.
std::string QuoteArg(std::string_view arg);

class Child {
 public:
  static base::Result<std::unique_ptr<Child>> Start(const Command& c);

  uint32_t Pid() const { return pid_; }
  // Waits up to d (none: without limit) for the end; the exit code then, or
  // nothing while it runs. A failed wait gives -1.
  std::optional<int> Wait(std::optional<std::chrono::milliseconds> d = std::nullopt);
  // Ends the process at once (exit code 1).
  base::Error Kill();

 private:
  Child(Handle h, uint32_t pid) : h_(std::move(h)), pid_(pid) {}
  Handle h_;
  uint32_t pid_;
};

}  // namespace velkor::app
