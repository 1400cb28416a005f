// Test fixture: the service client signed in to a node running as a process of its
// own, on another system's network stack: the Windows build's tests run under Wine
// against the substitute node running natively on loopback (scripts/test windows).
// The node's address and an account come from VELKOR_TEST_NODE, VELKOR_TEST_LOGIN and
// VELKOR_TEST_PASSWORD; without them the tests are skipped.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "base/context.h"
#include "base/env.h"
#include "base/tempdir_test.h"
#include "base/files.h"
#include "core/api/account.h"
#include "core/api/client.h"
#include "core/api/download.h"
#include "core/api/localfile.h"
#include "core/api/upload.h"
#include "core/arkel/chunks.h"
#include "core/arkel/sha256.h"

namespace velkor::api {

namespace fs = std::filesystem;

class RemoteService : public ::testing::Test {
 protected:
  void SetUp() override {
    // Read as UTF-8 on every platform: the password is Cyrillic.
    auto node = base::Env("VELKOR_TEST_NODE");
    auto login = base::Env("VELKOR_TEST_LOGIN");
    auto password = base::Env("VELKOR_TEST_PASSWORD");
    if (!node || !login || !password) GTEST_SKIP() << "no node given (VELKOR_TEST_NODE)";
    auto pool = NewNodes(SplitSeeds(*node), true);
    ASSERT_TRUE(pool.has_value()) << pool.error();
    auto in = SignIn(ctx_, *pool, nullptr, *login, *password, "remote-test");
    ASSERT_TRUE(in.has_value()) << in.error();
    client_ = NewClient(*pool, in->Token);
    dir_ = base::MakeTestDir("velkor-remote");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    if (client_) (void)client_->SignOut(ctx_);
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  std::string Path(const std::string& name) { return base::PathText(dir_ / base::FsPath(name)); }

  std::unique_ptr<File> Write(const std::string& name, const std::string& content) {
    auto f = OpenFile(Path(name), true);
    EXPECT_TRUE(f.has_value()) << f.error();
    if (!f) return nullptr;
    EXPECT_FALSE((*f)->Truncate(0));
    EXPECT_FALSE((*f)->Seek(0));
    EXPECT_FALSE((*f)->Write(content));
    return std::move(*f);
  }

  base::Result<Entry> Put(const std::string& name, const std::string& content, std::optional<std::string> parent = {}) {
    auto f = Write(name, content);
    if (!f) return base::Fail(base::Error::New("no file"));
    UploadArgs a;
    a.OpenFile = f.get();
    a.Size = static_cast<int64_t>(content.size());
    a.Name = name;
    a.ParentID = parent;
    auto id = arkel::NewUploadID();
    if (!id) return base::Fail(id.error());
    a.UploadID = *id;
    return Upload(*client_, ctx_, a);
  }

  // The service's side of a failure: the status, the server's text and the cause.
  static std::string Detail(const base::Error& err) {
    const auto* e = base::As<Error>(err);
    if (!e) return "";
    return "(" + std::to_string(e->Status) + " «" + e->Message + "» " + (e->Cause ? e->Cause.Message() : "") + ")";
  }

  // A name no earlier run on the same node has taken.
  static std::string Unique(const std::string& name) {
    static int n = 0;
    return name + "-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
           std::to_string(std::random_device()()) + "-" + std::to_string(++n);
  }

  std::string Get(const Entry& e) {
    auto f = OpenFile(Path("got-" + e.ID), true);
    EXPECT_TRUE(f.has_value()) << f.error();
    if (!f) return "";
    auto v = DownloadPart(*client_, ctx_, **f, false, e.SHA256.value_or(""), {},
                          DownloadTarget{e.ID, e.Size, e.SHA256, false});
    EXPECT_TRUE(v.has_value()) << v.error();
    std::string out(static_cast<size_t>(e.Size), '\0');
    auto n = ReadFull(**f, out, 0);
    EXPECT_TRUE(n.has_value());
    if (n) out.resize(*n);
    return out;
  }

  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<Client> client_;
  fs::path dir_;
};

}  // namespace velkor::api
