// velkor-release-sign: makes test releases for self-update. With --new-key it
// writes a fresh Ed25519 private key (mode 0600, never over an existing file)
// and prints the public key's base64 text, which a test build takes as its
// release key; with --key it signs a program file and prints the release
// manifest that velkor-testnode --release publishes.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "testnode/hash.h"
#include "testnode/release.h"
#include "windows/update/manifest.h"

namespace {

int usage() {
  fmt::print(stderr,
             "использование: velkor-release-sign --new-key ФАЙЛ_КЛЮЧА | "
             "velkor-release-sign --key ФАЙЛ_КЛЮЧА --code КОД --name ВЕРСИЯ ПРОГРАММА\n");
  return 2;
}

int newKey(const std::string& path) {
  auto key = velkor::testnode::ReleaseKey::Generate();
  if (!key) {
    fmt::print(stderr, "{}\n", key.error());
    return 1;
  }
  std::string pem = key->PrivatePEM();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    fmt::print(stderr, "файл ключа {} не создан\n", path);
    return 1;
  }
  bool ok = write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
  ok = close(fd) == 0 && ok;
  if (!ok) {
    fmt::print(stderr, "файл ключа {} не записан\n", path);
    return 1;
  }
  fmt::print("{}\n", velkor::update::EncodeBase64(key->Public()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string keyFile, name, program;
  int64_t code = 0;
  if (argc == 3 && std::string(argv[1]) == "--new-key") return newKey(argv[2]);
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--key" && i + 1 < argc) {
      keyFile = argv[++i];
    } else if (a == "--name" && i + 1 < argc) {
      name = argv[++i];
    } else if (a == "--code" && i + 1 < argc) {
      std::string_view v = argv[++i];
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), code);
      if (ec != std::errc() || end != v.data() + v.size()) return usage();
    } else if (program.empty() && !a.starts_with("-")) {
      program = a;
    } else {
      return usage();
    }
  }
  if (keyFile.empty() || program.empty()) return usage();
  auto pem = velkor::testnode::ReadHostFile(keyFile);
  auto bytes = pem ? velkor::testnode::ReadHostFile(program) : pem;
  if (!bytes) {
    fmt::print(stderr, "{}\n", bytes.error());
    return 1;
  }
  auto key = velkor::testnode::ReleaseKey::FromPEM(*pem);
  if (!key) {
    fmt::print(stderr, "{}\n", key.error());
    return 1;
  }
  velkor::update::Manifest m{code, name, static_cast<int64_t>(bytes->size()), velkor::testnode::Sha256Hex(*bytes), ""};
  auto sig = key->Sign(velkor::update::Message(m));
  if (!sig) {
    fmt::print(stderr, "{}\n", sig.error());
    return 1;
  }
  m.Signature = velkor::update::EncodeBase64(*sig);
  // The manifest must pass the client's own reading, or the test release is useless.
  auto text = velkor::update::ManifestJSON(m).dump();
  if (auto back = velkor::update::ParseManifest(text); !back) {
    fmt::print(stderr, "{}\n", back.error());
    return 1;
  }
  fmt::print("{}\n", text);
  return 0;
}
