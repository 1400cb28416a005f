// A process of the program started by a test, its input and output in files;
// shared by the program's own tests and the end-to-end suite.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/slack.h"

namespace velkor::cmdtest {

struct Running {
  pid_t pid = -1;
  std::string out, err;
  std::optional<int> code;

  // Waits up to limit; the exit code (or the signal's negative).
  std::optional<int> Wait(std::chrono::milliseconds limit = base::Roomy(std::chrono::seconds(30))) {
    using namespace std::chrono_literals;
    if (code) return code;
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        code = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        return code;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }
  void Kill() {
    if (pid > 0 && !code) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      code = -SIGKILL;
    }
  }
  ~Running() { Kill(); }
};

// Starts program with args and exactly the environment env, plus the
// sanitizers' options of the test's own environment (their suppressions and
// exit codes hold in the program and its children too, so no report is lost);
// base names its files: base.in holds input, base.out and base.err take the output.
inline std::unique_ptr<Running> Spawn(const std::string& program, const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& env, const std::string& base,
                                      const std::string& input) {
  auto r = std::make_unique<Running>();
  r->out = base + ".out";
  r->err = base + ".err";
  std::ofstream(base + ".in") << input;
  std::vector<std::string> envs;
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    const char* v = getenv(name);
    if (v && !env.count(name)) envs.push_back(std::string(name) + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvs{program};
  argvs.insert(argvs.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvs) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, (base + ".in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, r->out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, r->err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_EQ(posix_spawn(&r->pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  return r;
}

// The environment of an isolated Windows user "ivan" whose substitute home
// (drive C: in its "drives/C") is home.
inline std::map<std::string, std::string> UserEnvironment(const std::string& home) {
  return {{"VELKOR_WINSIM_HOME", home},
          {"USERPROFILE", "C:\\Users\\ivan"},
          {"LOCALAPPDATA", "C:\\Users\\ivan\\AppData\\Local"},
          {"APPDATA", "C:\\Users\\ivan\\AppData\\Roaming"},
          {"TEMP", "C:\\Users\\ivan\\AppData\\Local\\Temp"},
          {"PATH", "/usr/bin:/bin"},
          {"TZ", "UTC"}};
}

// The host path of a C:\ path of that user.
inline std::string HostPath(const std::string& home, std::string win) {
  win = win.substr(2);
  for (auto& c : win) if (c == '\\') c = '/';
  return home + "/drives/C" + win;
}

// The build's node and collector addresses are fixed loopback ports. A test
// takes a network of its own (this thread and the processes it starts), so
// those ports are the test's alone, whoever else runs beside it; why says what
// failed.
inline bool privateNetwork(std::string& why) {
  if (unshare(CLONE_NEWNET) != 0) {
    why = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
    return false;
  }
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0 &&
            (ifr.ifr_flags |= IFF_UP | IFF_RUNNING, ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
  if (!up) why = std::string("loopback: ") + strerror(errno);
  if (s >= 0) close(s);
  return up;
}

}  // namespace velkor::cmdtest
