// velkor-demo: what the service client already does, against running nodes:
// builds the pool, finds the first node that answers, and sends two requests.
// Usage: velkor-demo <address>[,<address>...]
#include <fmt/format.h>

#include "base/context.h"
#include "core/api/client.h"

using namespace velkor;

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
