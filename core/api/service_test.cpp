// The client against a whole substitute service: uploads land in the tree as
// new files and new versions, the listing and the change feed tell of them,
// their content comes back, and the service's refusals reach the client with
// their kinds.
#include <gtest/gtest.h>

#include "core/api/download.h"
#include "core/api/upload.h"
#include "core/api/transfer_fixture_test.h"
#include "core/arkel/chunks.h"
#include "testnode/service.h"

namespace velkor::api {
namespace {

class WholeService : public Transfer {
 protected:
  void SetUp() override {
    Transfer::SetUp();  // the files sent live in the test's own folder, not where the test runs
    auto s = testnode::Service::Over(tree_);
    ASSERT_TRUE(s);
    service_ = *s;
    service_.Attach(AddNode());
  }
  base::Result<Entry> Send(const std::string& name, const std::string& data, std::optional<std::string> parent = {}) {
    auto f = Open(name, data);
    UploadArgs a;
    a.OpenFile = f.get();
    a.Size = static_cast<int64_t>(data.size());
    a.Name = name;
    a.ParentID = std::move(parent);
    a.UploadID = *arkel::NewUploadID();
    return Upload(*client_, ctx_, a);
  }
  std::string Fetch(const Entry& e) {
    auto f = Open("fetched-" + e.ID);
    auto v = DownloadPart(*client_, ctx_, *f, false, e.SHA256.value_or(""), {}, DownloadTarget{e.ID, e.Size, e.SHA256});
    EXPECT_TRUE(v) << v.error();
    std::string out(static_cast<size_t>(e.Size), '\0');
    auto n = f->ReadAt(out, 0);
    EXPECT_TRUE(n);
    return out;
  }
  testnode::Service service_;
};

TEST_F(WholeService, UploadsBecomeFilesOfTheTreeAndComeBack) {
  MakeSignedInClient();
  auto start = client_->ChangesStart(ctx_);
  ASSERT_TRUE(start);
  std::string folder = tree_->AddFolder("Документы");
  auto e = Send("отчёт.txt", Pattern(3000, 5), folder);
  ASSERT_TRUE(e) << e.error();
  auto listed = client_->ListAll(ctx_, folder, kListLimit);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].ID, e->ID);
  EXPECT_EQ((*listed)[0].SHA256, e->SHA256);
  EXPECT_EQ(Fetch(*e), Pattern(3000, 5));

  auto page = client_->Changes(ctx_, start->Cursor, 100);
  ASSERT_TRUE(page);
  bool told = false;
  for (auto& c : page->Changed) told |= c.ID == e->ID;
  EXPECT_TRUE(told);

  // A new version replaces the content when based on the current one only.
  auto f = Open("v2", "новое");
  auto v2 = ReplaceContent(*client_, ctx_, e->ID, *f, 10, *e->SHA256, "", *arkel::NewUploadID(), 0, "");
  ASSERT_TRUE(v2) << v2.error();
  EXPECT_EQ(Fetch(*v2), "новое");
  auto stale = ReplaceContent(*client_, ctx_, e->ID, *f, 10, *e->SHA256, "", *arkel::NewUploadID(), 0, "");
  ASSERT_FALSE(stale);
  EXPECT_TRUE(IsKind(stale.error(), KindContentChanged)) << stale.error();

  // Another device's file is there for the client too.
  auto other = service_.PutFile("с телефона.jpg", std::nullopt, "кот");
  ASSERT_TRUE(other);
  auto props = client_->Properties(ctx_, *other);
  ASSERT_TRUE(props);
  EXPECT_EQ(Fetch(*props), "кот");
}

TEST_F(WholeService, RefusalsKeepTheirKinds) {
  MakeSignedInClient();
  ASSERT_TRUE(Send("a.txt", "1"));
  struct Case {
    std::string name;
    std::optional<std::string> parent;
    int64_t quota;
    ErrorKind kind;
  } cases[] = {
      {"a.txt", std::nullopt, 1 << 20, KindNameTaken},
      {"b.txt", "нет-такой-папки", 1 << 20, KindNotFound},
      {"c.txt", std::nullopt, 2, KindQuotaExceeded},
  };
  for (auto& k : cases) {
    tree_->SetQuota(k.quota);
    auto r = Send(k.name, "12345", k.parent);
    ASSERT_FALSE(r) << k.name;
    EXPECT_TRUE(IsKind(r.error(), k.kind)) << k.name << ": " << r.error();
  }
  // Without a sign-in nothing is taken or given.
  MakeClient("чужой");
  EXPECT_TRUE(IsKind(Send("d.txt", "x").error(), KindUnauthorized));
}

}  // namespace
}  // namespace velkor::api
