// velkor-peer: another device of the same account (the site, a phone), for a
// person watching the program sync: it lists the account's files, puts a file
// into the top folder and prints a file's content, through the service client.
// The login and password come from VELKOR_PEER_LOGIN and VELKOR_PEER_PASSWORD,
// so the password never shows in the process list.
// Usage: velkor-peer <address>[,<address>...] list | put NAME FILE | cat NAME
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/context.h"
#include "core/api/account.h"
#include "core/api/client.h"
#include "core/api/download.h"
#include "core/api/localfile.h"
#include "core/api/upload.h"
#include "core/arkel/chunks.h"

using namespace velkor;

namespace {

int usage() {
  fmt::print(stderr, "использование: velkor-peer <адрес>[,<адрес>...] list | put ИМЯ ФАЙЛ | cat ИМЯ\n");
  return 2;
}

base::Error printTree(const base::Context& ctx, const api::Client& c, const std::optional<std::string>& parent,
                      const std::string& prefix) {
  auto entries = c.ListAll(ctx, parent, api::kListLimit);
  if (!entries) return entries.error();
  for (auto& e : *entries) {
    if (e.IsFolder()) {
      fmt::print("{}{}/\n", prefix, e.Name);
      if (auto err = printTree(ctx, c, e.ID, prefix + e.Name + "/")) return err;
    } else {
      fmt::print("{}{} ({} Б)\n", prefix, e.Name, e.Size);
    }
  }
  return {};
}

// Looks only at the direct content of the top folder and returns the first file with exactly this
// name. A folder of the same name is passed over.
base::Result<api::Entry> topFile(const base::Context& ctx, const api::Client& c, const std::string& name) {
  auto entries = c.ListAll(ctx, std::nullopt, api::kListLimit);
  if (!entries) return base::Fail(entries.error());
  for (auto& e : *entries) {
    if (!e.IsFolder() && e.Name == name) return e;
  }
  return base::Fail(base::Error::New("«" + name + "» нет в корневой папке"));
}

// Reads argv[2] at once, so main must have checked argc >= 3. Each command also wants its exact
// count: "put NAME FILE" makes argc 5, with the address in argv[1]. Any other word or count falls
// through to usage().
int run(const base::Context& ctx, api::Client& c, int argc, char** argv) {
  std::string cmd = argv[2];
  if (cmd == "list" && argc == 3) {
    if (auto err = printTree(ctx, c, std::nullopt, "")) {
      fmt::print(stderr, "список не получен: {}\n", err);
      return 1;
    }
    return 0;
  }
  if (cmd == "put" && argc == 5) {
    auto f = api::OpenFile(argv[4], false);
    if (!f) {
      fmt::print(stderr, "{}: {}\n", argv[4], f.error());
      return 1;
    }
    auto size = (*f)->Size();
    if (!size) {
      fmt::print(stderr, "{}: {}\n", argv[4], size.error());
      return 1;
    }
    api::UploadArgs a;
    // Only a bare pointer is handed over; f keeps the ownership and lives to the end of this
    // block, past the Upload call.
    a.OpenFile = f->get();
    a.Size = *size;
    a.Name = argv[3];
    auto id = arkel::NewUploadID();
    if (!id) {
      fmt::print(stderr, "{}\n", id.error());
      return 1;
    }
    a.UploadID = *id;
    auto e = api::Upload(c, ctx, a);
    if (!e) {
      fmt::print(stderr, "«{}» не загружен: {}\n", argv[3], e.error());
      return 1;
    }
    fmt::print("«{}» загружен ({} Б)\n", e->Name, e->Size);
    return 0;
  }
  if (cmd == "cat" && argc == 4) {
    auto e = topFile(ctx, c, argv[3]);
    if (!e) {
      fmt::print(stderr, "{}\n", e.error());
      return 1;
    }
    // A writable array, because mkstemp replaces the X's in place; the later calls use the name it
    // made.
    char tmpl[] = "/tmp/velkor-peer-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) return 1;
    close(fd);
    auto f = api::OpenFile(tmpl, true);
    // Removed before the check of f, so no exit below leaves the file behind. The open handle
    // keeps the content readable until f is destroyed.
    unlink(tmpl);
    if (!f) return 1;
    auto got = api::DownloadPart(c, ctx, **f, false, e->SHA256.value_or(""), {},
                                 api::DownloadTarget{e->ID, e->Size, e->SHA256, false});
    if (!got) {
      fmt::print(stderr, "«{}» не скачан: {}\n", argv[3], got.error());
      return 1;
    }
    std::string buf(64 * 1024, '\0');
    for (int64_t at = 0;;) {
      auto n = (*f)->ReadAt(buf, at);
      if (!n || *n == 0) break;
      std::fwrite(buf.data(), 1, *n, stdout);
      at += static_cast<int64_t>(*n);
    }
    return 0;
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const char* login = std::getenv("VELKOR_PEER_LOGIN");
  const char* password = std::getenv("VELKOR_PEER_PASSWORD");
  if (!login || !password) {
    fmt::print(stderr, "нужны VELKOR_PEER_LOGIN и VELKOR_PEER_PASSWORD\n");
    return 2;
  }
  auto nodes = api::NewNodes(api::SplitSeeds(argv[1]), true);
  if (!nodes) {
    fmt::print(stderr, "{}\n", nodes.error());
    return 1;
  }
  auto ctx = base::Context::Background();
  auto in = api::SignIn(ctx, *nodes, nullptr, login, password, "velkor-peer");
  if (!in) {
    fmt::print(stderr, "вход не удался: {}\n", in.error());
    return 1;
  }
  auto c = api::NewClient(*nodes, in->Token);
  // The code is kept rather than returned at once, so the sign-out follows whatever run returns; a
  // failed sign-out does not change the code.
  int code = run(ctx, *c, argc, argv);
  (void)c->SignOut(ctx);
  return code;
}
