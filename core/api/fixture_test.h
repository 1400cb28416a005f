// Test fixture: real substitute nodes on loopback and a pool on a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/api/client.h"
#include "testnode/node.h"
#include "testnode/raw.h"
#include "testnode/stream.h"
#include "testnode/tree.h"

namespace velkor::api {

class Service : public ::testing::Test {
 protected:
  testnode::Node& AddNode(testnode::Node::Options opts = {}) {
    auto n = testnode::Node::Start(opts);
    EXPECT_TRUE(n.has_value());
    nodes_.push_back(std::move(*n));
    addresses_.push_back(nodes_.back()->Address());
    return *nodes_.back();
  }
  // A node serving the fixture's tree (shared by every such node). The
  // fixture's clients close their connections before the nodes close, so no
  // node waits for an idle connection.
  testnode::Node& AddTreeNode() {
    auto& n = AddNode();
    n.Serve(tree_);
    return n;
  }
  // A client signed in as the tree's user, without the login requests.
  Client& MakeSignedInClient() { return MakeClient(tree_->MintToken(kLogin)); }

  static constexpr const char* kLogin = "ivan";
  static constexpr const char* kPassword = "пароль-для-теста";

  std::string AddRefused() {
    auto r = testnode::Refused::Start();
    EXPECT_TRUE(r.has_value());
    refused_.push_back(std::move(*r));
    addresses_.push_back(refused_.back()->Address());
    return addresses_.back();
  }
  // A node whose accept queue is full: connections to it never complete.
  std::string AddUnaccepted() {
    auto u = testnode::Unaccepted::Start();
    EXPECT_TRUE(u.has_value());
    unaccepted_.push_back(std::move(*u));
    addresses_.push_back(unaccepted_.back()->Address());
    return addresses_.back();
  }
  testnode::Closer& AddCloser() {
    auto c = testnode::Closer::Start();
    EXPECT_TRUE(c.has_value());
    closers_.push_back(std::move(*c));
    addresses_.push_back(closers_.back()->Address());
    return *closers_.back();
  }

  // The pool of every address added so far, in order, and a client with token.
  Client& MakeClient(std::string token = "tok", std::shared_ptr<HTTPClient> hc = nullptr) {
    if (!hc) hc = NewHTTPClient();
    auto p = NewNodes(addresses_, true, hc, &clock_);
    EXPECT_TRUE(p.has_value());
    pool_ = *p;
    client_ = NewClient(pool_, std::move(token), hc);
    return *client_;
  }
  Nodes& Pool() { return *pool_; }

  std::shared_ptr<testnode::Tree> tree_ = [] {
    auto t = std::make_shared<testnode::Tree>();
    t->AddUser({.id = "u1", .login = kLogin, .password = kPassword});
    return t;
  }();
  base::Context ctx_ = base::Context::Background();
  base::FakeClock clock_;
  std::vector<std::string> addresses_;

 private:
  // Nodes outlive the pool and the client, which are destroyed first.
  std::vector<std::unique_ptr<testnode::Node>> nodes_;
  std::vector<std::unique_ptr<testnode::Refused>> refused_;
  std::vector<std::unique_ptr<testnode::Closer>> closers_;
  std::vector<std::unique_ptr<testnode::Unaccepted>> unaccepted_;

 protected:
  std::shared_ptr<Nodes> pool_;
  std::shared_ptr<Client> client_;
};

// The api::Error in err's chain (a failing expectation when there is none).
inline Error ApiError(const base::Error& err) {
  auto e = base::As<Error>(err);
  EXPECT_NE(e, nullptr) << (err ? err.Message() : "нет ошибки");
  return e ? *e : Error{};
}

}  // namespace velkor::api
