// velkor-demo: what the service client already does, against running nodes:
// builds the pool, finds the first node that answers and sends two requests;
// with VELKOR_DEMO_LOGIN and VELKOR_DEMO_PASSWORD set, it also signs in, asks
// who it is, lists the tree, reads the change feed's start and the usage, and
// revokes its token at the end; with VELKOR_DEMO_INDEX naming a file, the
// change engine walks the tree into an index there, a file is renamed on the
// server and the engine's feed read brings the index up to date.
// Usage: velkor-demo <address>[,<address>...]
#include <fmt/format.h>

#include <cstdlib>
#include <functional>

#include "base/context.h"
#include "core/api/client.h"
#include "core/engine/engine.h"
#include "core/index/index.h"
#include "core/names/names.h"

using namespace velkor;

namespace {

// The folder's content, one line per entry, folders walked in depth.
base::Error printTree(const base::Context& ctx, const api::Client& c, const std::optional<std::string>& parent,
                      int depth) {
  auto entries = c.ListAll(ctx, parent, api::kListLimit);
  if (!entries) return entries.error();
  for (auto& e : *entries) {
    if (e.IsFolder()) {
      fmt::print("{}{}/\n", std::string(2 * depth, ' '), e.Name);
      if (auto err = printTree(ctx, c, e.ID, depth + 1)) return err;
    } else {
      fmt::print("{}{} ({} Б)\n", std::string(2 * depth, ' '), e.Name, e.Size);
    }
  }
  return {};
}

// The index's rows under parent, one line each, as local names.
base::Error printIndex(index::Index& idx, const std::string& parent, int depth) {
  auto rows = idx.Children(parent);
  if (!rows) return rows.error();
  for (auto& r : *rows) {
    fmt::print("{}{}{} [{}]\n", std::string(2 * depth, ' '), r.LocalName, r.Entry.IsFolder() ? "/" : "",
               r.Content);
    if (r.Entry.IsFolder()) {
      if (auto err = printIndex(idx, r.Entry.ID, depth + 1)) return err;
    }
  }
  return {};
}

// The change engine against the node: a full walk into a new index, then a
// rename made on the server followed through the change feed.
base::Error followInIndex(const base::Context& ctx, std::shared_ptr<api::Client> c, const std::string& path) {
  auto idx = index::Open(path, {index::WithNameRule(index::WindowsNameRule())});
  if (!idx) return base::Wrap(idx.error(), "указатель");
  engine::Options opts;
  opts.OnChange = [](const index::ChangesResult& r) {
    fmt::print("Изменения: записей обновлено {}, удалено {}\n", r.Updated.size(), r.Deleted.size());
  };
  auto eng = engine::New(c, idx->get(), nullptr, std::move(opts));
  if (auto err = eng->Walk(ctx)) return base::Wrap(err, "обход");
  fmt::print("Указатель после полного обхода:\n");
  if (auto err = printIndex(**idx, "", 1)) return err;

  auto top = c->ListAll(ctx, std::nullopt, api::kListLimit);
  if (!top) return top.error();
  for (auto& e : *top) {
    if (e.IsFolder()) continue;
    auto renamed = c->Rename(ctx, e.ID, "новое имя — " + e.Name);
    if (!renamed) return renamed.error();
    fmt::print("На сервере {} переименован в {}\n", e.Name, renamed->Name);
    break;
  }
  if (auto err = eng->ReadFeed(ctx)) return base::Wrap(err, "лента изменений");
  fmt::print("Указатель после чтения ленты изменений:\n");
  if (auto err = printIndex(**idx, "", 1)) return err;
  eng->Close();
  return (*idx)->Close();
}

int signedIn(const base::Context& ctx, std::shared_ptr<api::Nodes> nodes, const char* login,
             const char* password) {
  auto in = api::SignIn(ctx, nodes, nullptr, login, password, "velkor-demo");
  if (!in) {
    fmt::print("Вход не удался: {}\n", in.error());
    return 1;
  }
  fmt::print("Вход выполнен: {} (id {})\n", in->Account.Login, in->Account.ID);
  auto c = api::NewClient(nodes, in->Token);
  if (auto me = c->Me(ctx)) fmt::print("Токен принадлежит: {}\n", me->Login);
  fmt::print("Файлы на сервере:\n");
  if (auto err = printTree(ctx, *c, std::nullopt, 1)) {
    fmt::print("Список не получен: {}\n", err);
    return 1;
  }
  if (auto start = c->ChangesStart(ctx)) fmt::print("Лента изменений начинается с курсора {}\n", start->Cursor);
  if (auto u = c->Usage(ctx)) fmt::print("Занято: {} Б, в корзине: {} Б\n", u->UsedBytes, u->TrashBytes);
  if (const char* path = std::getenv("VELKOR_DEMO_INDEX")) {
    if (auto err = followInIndex(ctx, c, path)) {
      fmt::print("Синхронизация: {}\n", err);
      return 1;
    }
  }
  auto err = c->SignOut(ctx);
  fmt::print("Выход: {}\n", err ? err.Message() : std::string("токен отозван"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "использование: velkor-demo <адрес>[,<адрес>...]\n");
    return 2;
  }
  auto nodes = api::NewNodes(api::SplitSeeds(argv[1]), true);
  if (!nodes) {
    fmt::print(stderr, "{}\n", nodes.error());
    return 1;
  }
  auto ctx = base::Context::Background();
  fmt::print("Ноды: {}\n", fmt::join((*nodes)->List(), ", "));
  if (auto n = (*nodes)->ChooseFirstHealthy(ctx)) {
    fmt::print("Первая отвечающая нода: {}\n", *n);
  } else {
    fmt::print("Ни одна нода не ответила, запросы пойдут на {}\n", (*nodes)->Current());
  }

  const char* login = std::getenv("VELKOR_DEMO_LOGIN");
  const char* password = std::getenv("VELKOR_DEMO_PASSWORD");
  if (login && password) return signedIn(ctx, *nodes, login, password);

  auto client = api::NewClient(*nodes, "demo-token");
  auto r = client->Send(ctx, api::Call{.Path = "api/auth/me"});
  if (r) {
    fmt::print("GET api/auth/me → {} от {}: {}\n", r->Status, r->Node, r->Body);
  } else {
    fmt::print("GET api/auth/me: {}\n", r.error());
  }
  auto err = client->JSON(ctx, api::Call{.Path = "api/missing"});
  fmt::print("GET api/missing: {}\n", err ? err.Message() : std::string("успешно"));
  return r ? 0 : 1;
}
