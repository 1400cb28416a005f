// velkor-testnode: the substitute storage node as a program, for running the
// client by hand. Serves until interrupted.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "testnode/node.h"

int main(int argc, char** argv) {
  velkor::testnode::Node::Options opts;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--host" && i + 1 < argc) {
      opts.host = argv[++i];
    } else if (a == "--port" && i + 1 < argc) {
      opts.port = static_cast<uint16_t>(std::atoi(argv[++i]));
    } else if (a == "--tls") {
      opts.tls = true;
    } else {
      fmt::print(stderr, "использование: velkor-testnode [--host 127.0.0.1] [--port N] [--tls]\n");
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  auto node = velkor::testnode::Node::Start(opts);
  if (!node) {
    fmt::print(stderr, "нода не запущена: {}\n", node.error());
    return 1;
  }
  fmt::print("Нода слушает {}\n", (*node)->Address());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*node)->Close();
  fmt::print("Нода остановлена\n");
  return 0;
}
