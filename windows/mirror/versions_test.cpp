#include <gtest/gtest.h>

#include <filesystem>

#include "platform/winsim/testing.h"
#include "windows/mirror/mirror.h"
#include "windows/queue/queue.h"
#include "windows/queue/side.h"

namespace velkor::mirror {
namespace {

class Versions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = index::Open(world.Dir() + "/index.sqlite3", {index::WithNameRule(index::WindowsNameRule()), queue::Schema()});
    ASSERT_TRUE(x) << x.error();
    idx = std::move(*x);
    api::Entry e;
    e.ID = "f1";
    e.Type = "file";
    e.Name = "f.txt";
    e.Size = 3;
    e.SHA256 = std::string(64, 'a');
    e.CreatedAt = "2024-05-01T10:00:00Z";
    ASSERT_FALSE(idx->Update([&](index::Tx& tx) { return base::ErrorOf(tx.Accept(std::vector{e})); }));
    m = Mirror::New(winsim::TestWorld::kRoot, idx.get(), [this](std::string_view l) { lines.emplace_back(l); });
  }
  winsim::TestWorld world;
  std::unique_ptr<index::Index> idx;
  std::vector<std::string> lines;
  std::unique_ptr<Mirror> m;
};

TEST_F(Versions, PlacedVersionsAndTheSeenVersionGoToTheQueuesTables) {
  auto lk = m->Lock();
  std::string v(64, 'b');
  m->recordVersions({{"f1", v}, {"x", ""}});
  EXPECT_EQ(m->diskVersion("f1"), (std::pair<std::string, bool>{v, true}));
  EXPECT_EQ(m->diskVersion("x"), (std::pair<std::string, bool>{"", false}));
  EXPECT_TRUE(m->keepSeen("f1", "f.txt"));
  lk.unlock();
  auto row = idx->Placed("f1");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->SeenSHA, v);
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(m->Undone());
}

TEST_F(Versions, APassReadsWhatTheQueueKnowsOnce) {
  ASSERT_FALSE(idx->Update([](index::Tx& tx) { return queue::SetStamp(tx, "f1", queue::Stamp{3, 100, 7, ""}); }));
  auto lk = m->Lock();
  auto end = m->loadKnown();
  ASSERT_TRUE(m->known);
  ASSERT_TRUE(m->known->count("f1"));
  EXPECT_TRUE(m->known->at("f1").Stamped);
  ASSERT_TRUE(m->asked);
  EXPECT_TRUE(m->asked->empty());
  end();
  EXPECT_FALSE(m->known);
  EXPECT_FALSE(m->asked);
}

// A page reads what the queue knows of its own entries, at its first
// judgement; a file outside them (below a deleted folder) is read on its own,
// never taken for one the queue knows nothing of.
TEST_F(Versions, APageReadsWhatTheQueueKnowsOfItsEntriesOnly) {
  ASSERT_FALSE(idx->Update([](index::Tx& tx) -> base::Error {
    if (auto e = queue::SetStamp(tx, "f1", queue::Stamp{3, 100, 7, ""})) return e;
    return queue::SetStamp(tx, "g", queue::Stamp{5, 200, 9, ""});
  }));
  auto on = [](std::string id, int64_t size, int64_t write, int64_t usn) {
    PlaceholderState st;
    st.placeholder = true;
    st.inSync = true;
    st.id = std::move(id);
    st.onDisk = st.size = size;
    st.write = write;
    st.usn = usn;
    return st;
  };
  auto lk = m->Lock();
  auto end = m->loadKnown(std::vector<std::string>{"f1", "absent"});
  EXPECT_FALSE(m->known);  // nothing judged yet
  struct Case {
    PlaceholderState st;
    queue::Verdict want;
  };
  for (auto& c : std::vector<Case>{
           {on("f1", 3, 100, 7), queue::VerdictClean},
           {on("f1", 3, 101, 7), queue::VerdictChanged},
           {on("absent", 3, 100, 7), queue::VerdictUnchecked},  // named by the page, nothing known
           {on("g", 5, 201, 9), queue::VerdictChanged},         // outside the page: its own stamp
           {on("g", 5, 200, 10), queue::VerdictUnchecked},
       }) {
    EXPECT_EQ(m->judge(c.st), c.want) << c.st.id << " " << c.st.write << " " << c.st.usn;
  }
  ASSERT_TRUE(m->known);
  EXPECT_EQ(m->known->size(), 1u);
  EXPECT_TRUE(m->known->count("f1"));
  end();
  EXPECT_FALSE(m->known);
  EXPECT_FALSE(m->knownFor);
  EXPECT_TRUE(lines.empty());
}

// Inside a page the records wait for one commit: a read of the same entry's
// rows, and the page's end, commit them first; nothing is lost on the way,
// and the page's one synced commit takes them all to the disk.
TEST_F(Versions, APagesRecordsWaitForOneCommit) {
  auto stored = [&](const std::string& id) {
    std::optional<std::string> v;
    EXPECT_FALSE(idx->View([&](index::Tx& tx) -> base::Error {
      auto r = queue::DiskVersion(tx, id);
      if (!r) return r.error();
      v = *r;
      return {};
    }));
    return v;
  };
  ASSERT_FALSE(idx->Update([](index::Tx& tx) { return queue::SetStamp(tx, "gone", queue::Stamp{1, 2, 3, "s"}); }));
  std::string v(64, 'b'), w(64, 'c');
  auto lk = m->Lock();
  m->deferSyncs(true);
  m->recordVersions({{"f1", v}, {"laid", ""}});
  m->forgetGone("gone");
  EXPECT_EQ(m->waitingCount(), 3u);
  EXPECT_FALSE(stored("f1"));
  EXPECT_EQ(m->diskVersion("other"), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(m->waitingCount(), 3u);  // another entry's read leaves them waiting
  EXPECT_EQ(m->diskVersion("f1"), (std::pair<std::string, bool>{v, true}));
  EXPECT_EQ(m->waitingCount(), 0u);
  EXPECT_FALSE(stored("gone"));
  EXPECT_FALSE(idx->View([&](index::Tx& tx) -> base::Error {
    auto laid = queue::LaidIDs(tx);
    if (!laid) return laid.error();
    EXPECT_TRUE(laid->count("laid"));
    EXPECT_FALSE(laid->count("gone"));
    return {};
  }));
  m->recordVersions({{"f1", w}});
  EXPECT_EQ(stored("f1"), v);
  int64_t synced = idx->Synced();
  m->followed({"f1"});  // the places the server moved away from: synced with the page
  EXPECT_EQ(idx->Synced(), synced);
  m->syncDeferred();
  EXPECT_EQ(m->waitingCount(), 0u);
  EXPECT_EQ(stored("f1"), w);
  EXPECT_GT(idx->Synced(), synced);
  m->deferred.reset();
  m->batching = false;
  m->recordVersions({{"f1", v}});  // outside a page: at once
  EXPECT_EQ(stored("f1"), v);
  lk.unlock();
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(m->Undone());
}

TEST_F(Versions, FailuresAreLoggedAndLeftForLater) {
  ASSERT_FALSE(idx->Close());
  auto lk = m->Lock();
  m->recordVersions({{"f1", std::string(64, 'c')}});
  EXPECT_FALSE(m->keepSeen("f1", "f.txt"));
  EXPECT_FALSE(m->diskVersion("f1").second);
  auto end = m->loadKnown();
  EXPECT_FALSE(m->known);
  EXPECT_TRUE(m->asked);
  end();
  EXPECT_EQ(m->undone, 2);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Версии на диске не записаны: Указатель закрыт");
  EXPECT_EQ(lines[1], "«f.txt»: прочитанная версия не записана — новая версия не положена (повтор позже): Указатель закрыт");
  EXPECT_EQ(lines[2], "Записи очереди не прочитаны для сверки: Указатель закрыт");
}

}  // namespace
}  // namespace velkor::mirror
