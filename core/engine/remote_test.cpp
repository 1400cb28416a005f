// The engine against a node running as a process of its own (see
// core/api/remote_fixture_test.h): a walk into a real index, and content fetched
// through the partial file into the content cache, under a folder with a Cyrillic
// name, with the platform's own files (under Wine, Windows').
#include "core/api/remote_fixture_test.h"

#include "core/cache/cache.h"
#include "core/engine/engine.h"
#include "core/index/index.h"

namespace velkor::engine {
namespace {

class RemoteEngine : public api::RemoteService {
 protected:
  void SetUp() override {
    RemoteService::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto x = index::Open(Path("index.sqlite3"), {index::WithNameRule(index::WindowsNameRule())});
    ASSERT_TRUE(x) << x.error();
    idx_ = std::move(*x);
    cache_ = std::make_shared<cache::Cache>(Path("кэш содержимого"));
  }
  void TearDown() override {
    if (engine_) engine_->Close();
    engine_.reset();
    idx_.reset();
    RemoteService::TearDown();
  }

  std::unique_ptr<index::Index> idx_;
  std::shared_ptr<cache::Cache> cache_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(RemoteEngine, WalkThenFetchIntoTheCache) {
  std::string bytes(300000, '\0');
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>((i * 7919u) >> 5);
  const std::string sha = arkel::Sha256Hex(bytes);
  auto e = Put(Unique("снимок") + ".jpg", bytes);
  ASSERT_TRUE(e.has_value()) << e.error();

  engine_ = New(client_, idx_.get(), cache_, {});
  ASSERT_FALSE(engine_->Walk(ctx_));
  auto row = idx_->Placed(e->ID);
  ASSERT_TRUE(row && *row) << "the walk did not place the file";

  auto path = engine_->Fetch(ctx_, e->ID);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, cache_->Path(sha));
  auto f = api::OpenFile(*path, false);
  ASSERT_TRUE(f) << f.error();
  std::string got(bytes.size() + 1, '\0');
  auto n = api::ReadFull(**f, got, 0);
  ASSERT_TRUE(n) << n.error();
  got.resize(*n);
  EXPECT_EQ(got, bytes);
  EXPECT_FALSE(base::RegularSize(cache_->PartialPath(e->ID)).has_value());
  row = idx_->Placed(e->ID);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->Content, index::kContentLocal);

  // Content already in the cache is taken as it is.
  auto again = engine_->Fetch(ctx_, e->ID);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *path);
  EXPECT_EQ(engine_->Downloads(), 1);
}

}  // namespace
}  // namespace velkor::engine
