// velkor-testnode: the substitute storage node as a program, for running the
// client by hand. Serves until interrupted; with --tree, the service's API over
// the content of a folder (read once at start), for the accounts of --users (a
// file of mode 0600, which keeps the passwords out of the process list) or --user;
// with --release, a Windows release (a manifest that velkor-release-sign made and
// its program file) for self-update; with --tls, HTTPS under a fresh certificate
// (also for the host names of --tls-name), written to the file of --cert.
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "testnode/accounts.h"
#include "testnode/node.h"
#include "testnode/release.h"
#include "testnode/service.h"
#include "testnode/stream.h"
#include "testnode/tree.h"

namespace {

int usage() {
  fmt::print(stderr,
             "использование: velkor-testnode [--host 127.0.0.1] [--port N] [--tls] "
             "[--tls-name ИМЯ]... [--cert ФАЙЛ] [--tree ПАПКА [--users ФАЙЛ] [--user ЛОГИН:ПАРОЛЬ]...] [--release МАНИФЕСТ ПРОГРАММА]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  velkor::testnode::Node::Options opts;
  std::string treeDir;
  std::vector<velkor::testnode::Account> users;
  std::string releaseManifest, releaseProgram;
  std::string certFile;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--host" && i + 1 < argc) {
      opts.host = argv[++i];
    } else if (a == "--port" && i + 1 < argc) {
      // A port that is not a number up to 65535 is refused, not cut to another port (0: any free one).
      std::string_view v = argv[++i];
      unsigned port = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
      if (ec != std::errc() || end != v.data() + v.size() || port > 65535) return usage();
      opts.port = static_cast<uint16_t>(port);
    } else if (a == "--tls") {
      opts.tls = true;
    } else if (a == "--tls-name" && i + 1 < argc) {
      opts.tlsNames.emplace_back(argv[++i]);
    } else if (a == "--cert" && i + 1 < argc) {
      certFile = argv[++i];
    } else if (a == "--tree" && i + 1 < argc) {
      treeDir = argv[++i];
    } else if (a == "--release" && i + 2 < argc) {
      releaseManifest = argv[++i];
      releaseProgram = argv[++i];
    } else if (a == "--user" && i + 1 < argc) {
      auto u = velkor::testnode::ParseAccount(argv[++i], fmt::format("u{}", users.size() + 1));
      if (!u) return usage();
      users.push_back(std::move(*u));
    } else if (a == "--users" && i + 1 < argc) {
      auto file = velkor::testnode::LoadAccounts(argv[++i], users.size() + 1);
      if (!file) {
        fmt::print(stderr, "{}\n", file.error());
        return 2;
      }
      users.insert(users.end(), file->begin(), file->end());
    } else {
      return usage();
    }
  }
  if (!users.empty() && treeDir.empty()) return usage();

  std::shared_ptr<velkor::testnode::Tree> tree;
  if (!treeDir.empty()) {
    auto t = velkor::testnode::Tree::LoadFolder(treeDir);
    if (!t) {
      fmt::print(stderr, "дерево не загружено: {}\n", t.error());
      return 1;
    }
    tree = *t;
    for (auto& u : users) tree->AddUser(u);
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
  std::optional<velkor::testnode::Service> service;  // serves until the node closes
  if (tree) {
    auto s = velkor::testnode::Service::Over(tree);
    if (!s) {
      fmt::print(stderr, "дерево не загружено: {}\n", s.error());
      return 1;
    }
    service = std::move(*s);
    service->Attach(**node);
    fmt::print("Дерево из {}: элементов {}, пользователей {}\n", treeDir, tree->Items().size(), users.size());
  }
  if (!certFile.empty()) {
    // The certificate for a client to trust, written before the address is announced.
    std::FILE* f = std::fopen(certFile.c_str(), "w");
    const auto& pem = (*node)->CertPEM();
    bool ok = f && std::fwrite(pem.data(), 1, pem.size(), f) == pem.size();
    if (f && std::fclose(f) != 0) ok = false;
    if (!ok) {
      fmt::print(stderr, "сертификат не записан в {}\n", certFile);
      return 1;
    }
  }
  auto releases = velkor::testnode::Releases::New();
  if (!releaseManifest.empty()) {
    if (auto err = releases->PublishFiles(releaseManifest, releaseProgram)) {
      fmt::print(stderr, "выпуск не прочитан: {}\n", err);
      return 1;
    }
    fmt::print("Выпуск для Windows опубликован\n");
  }
  releases->Attach(**node);
  (*node)->Events().SetKeepAlive(std::chrono::seconds(30));  // as the service: clients drop a silent stream
  fmt::print("Нода слушает {}\n", (*node)->Address());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*node)->Close();
  fmt::print("Нода остановлена\n");
  return 0;
}
