// What the queue knows, the verdict, and the read-only status connection.
#include <thread>

#include "base/latch.h"
#include "windows/queue/fixture_test.h"
#include "windows/queue/known.h"
#include "windows/queue/reader.h"

namespace velkor::queue::testing {
namespace {

using base::Error;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each case departs from a file that matches its stamp exactly. Some break two rules at once, and
// those pin the order: a queued entry with a matching stamp still holds work, and a plain file
// without content does too, although a placeholder without content is clean.
TEST(Judge, RuleOrder) {
  const Stamp st{100, 200, 300, "sha"};
  const OnDisk same{.Placeholder = true, .InSync = true, .Content = 100, .Size = 100, .WriteTime = 200, .USN = 300};
  // Takes the state by value, so every case changes its own copy and the shared baseline stays as
  // it was.
  auto with = [](OnDisk d, auto change) {
    change(d);
    return d;
  };
  struct Case {
    std::string name;
    Known k;
    OnDisk d;
    Verdict want;
  };
  const std::vector<Case> cases = {
      {"queued, even when the stamp matches", {.Queued = true, .Stamp = st, .Stamped = true}, same, VerdictHoldsWork},
      {"held", {.Held = true, .Stamp = st, .Stamped = true}, same, VerdictHoldsWork},
      {"local", {.Local = true}, same, VerdictHoldsWork},
      {"plain file", {.Stamp = st, .Stamped = true}, with(same, [](OnDisk& d) { d.Placeholder = false; }),
       VerdictHoldsWork},
      {"not in sync", {.Stamp = st, .Stamped = true}, with(same, [](OnDisk& d) { d.InSync = false; }),
       VerdictHoldsWork},
      {"plain file without content", {}, with(same, [](OnDisk& d) { d.Placeholder = false, d.Content = 0; }),
       VerdictHoldsWork},
      {"no content, no stamp", {}, with(same, [](OnDisk& d) { d.Content = 0; }), VerdictClean},
      {"no stamp", {}, same, VerdictUnchecked},
      {"other size", {.Stamp = st, .Stamped = true}, with(same, [](OnDisk& d) { d.Size = 1; }), VerdictChanged},
      {"other write time and USN", {.Stamp = st, .Stamped = true},
       with(same, [](OnDisk& d) { d.WriteTime = 1, d.USN = 1; }), VerdictChanged},
      {"other USN", {.Stamp = st, .Stamped = true}, with(same, [](OnDisk& d) { d.USN = 1; }), VerdictUnchecked},
      {"as recorded", {.Stamp = st, .Stamped = true}, same, VerdictClean},
      {"the stamp's version plays no part", {.Stamp = {100, 200, 300, "other"}, .Stamped = true}, same, VerdictClean},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the name tells
  // which one failed.
  for (const auto& c : cases) EXPECT_EQ(Judge(c.k, c.d), c.want) << c.name;
}

// Puts each source of knowledge on an entry of its own: f1 has an operation, f2 a held row, f3 a
// keyed stamp, f4 only a disk version, and "#new:n" is a local row. A flag that leaks from one
// source into another therefore shows up in the expected strings.
class KnownTest : public QueueFixture {
 protected:
  void SetUp() override {
    QueueFixture::SetUp();
    accept({E("f1", "a.txt"), E("f2", "b.txt"), E("f3", "c.txt"), E("f4", "d.txt")});
    must([&](index::Tx& tx) -> Error {
      // insert stores the operation without holding the index row, which is why f1 is expected as
      // "q---" and not "qh--".
      if (auto r = insert(tx, {.Kind = KindEdit, .ID = "f1", .Rel = "a.txt"}); !r) return r.error();
      if (auto r = tx.Hold("f2", "", "b2.txt"); !r) return r.error();
      if (Error err = SetStamp(tx, "f3", {1, 2, 3, "s"})) return err;
      // A disk version alone leaves no keyed stamp, so f4 has to read as if nothing were known of
      // it.
      if (Error err = SetDiskVersion(tx, "f4", "v")) return err;
      // The local row is expected to be held without a call to Hold: it shows as "-hl-".
      return base::ErrorOf(tx.PutLocal("", "n.txt", localNew()));
    });
    // Opened after the transaction above has ended, and given the index's own reader, without
    // which held rows cannot be seen.
    auto r = OpenReader(path_, x_->Reader());
    ASSERT_TRUE(r) << r.error();
    reader_ = *r;
  }
  void TearDown() override {
    // The reader has its own hold on the database file, so it is closed before the base class
    // removes the folder; Windows refuses to delete a file that is still open without delete
    // sharing.
    reader_.Close();
    QueueFixture::TearDown();
  }
  // The "#new:" prefix is what makes the id local. It is fixed here so that the expected strings
  // can name it.
  static api::Entry localNew() {
    api::Entry e;
    e.ID = "#new:n";
    e.Name = "n.txt";
    e.Type = "file";
    return e;
  }
  // Three fixed places for queued, held and local, then the stamp as size/time/USN: a stamp of 1,
  // 2, 3 alone gives "---s1/2/3". The stamp's sha is not shown, so these cases do not check it.
  static std::string show(const Known& k) {
    return fmt::format("{}{}{}{}", k.Queued ? "q" : "-", k.Held ? "h" : "-", k.Local ? "l" : "-",
                       k.Stamped ? fmt::format("s{}/{}/{}", k.Stamp.Size, k.Stamp.WriteTime, k.Stamp.USN) : "-");
  }
  Reader reader_;
};

// One table is checked twice, inside a transaction and through the reader, so the two ways in
// cannot drift apart. The id "zz" has no row anywhere and must read as empty, not fail.
TEST_F(KnownTest, KnownOfAndThroughTheReader) {
  const std::vector<std::pair<std::string, std::string>> want = {
      {"f1", "q---"}, {"f2", "-h--"}, {"f3", "---s1/2/3"}, {"f4", "----"}, {"#new:n", "-hl-"}, {"zz", "----"}};
  must([&](index::Tx& tx) -> Error {
    for (const auto& [id, w] : want) {
      auto k = KnownOf(tx, id);
      if (!k) return k.error();
      EXPECT_EQ(show(*k), w) << id;
    }
    return {};
  });
  for (const auto& [id, w] : want) {
    auto k = reader_.Known(id);
    ASSERT_TRUE(k) << k.error();
    EXPECT_EQ(show(*k), w) << id;
  }
  // Without the index's reader nothing is held.
  auto bare = OpenReader(path_, std::nullopt);
  ASSERT_TRUE(bare);
  EXPECT_EQ(show(*bare->Known("f2")), "----");
  EXPECT_FALSE(bare->Close());
}

// f2 and "#new:n" are held but have neither an operation nor a stamp, so they are missing from the
// map altogether, not merely shown without the flag.
TEST_F(KnownTest, KnownAllLeavesHeldUnfilled) {
  must([&](index::Tx& tx) -> Error {
    auto all = KnownAll(tx);
    if (!all) return all.error();
    std::vector<std::string> got;
    for (const auto& [id, k] : *all) got.push_back(id + " " + show(k));
    EXPECT_THAT(got, ElementsAre("f1 q---", "f3 ---s1/2/3"));
    return {};
  });
}

TEST_F(KnownTest, KnownOfIDsFillsHeldAsKnownOfDoes) {
  must([&](index::Tx& tx) -> Error {
    std::vector<std::string> ids = {"f1", "f2", "f3", "f4", "#new:n", "zz"};
    auto some = KnownOfIDs(tx, ids);
    if (!some) return some.error();
    std::vector<std::string> got;
    for (const auto& [id, k] : *some) got.push_back(id + " " + show(k));
    // The map is ordered by id and "#" sorts before "f", hence the local entry comes first.
    EXPECT_THAT(got, ElementsAre("#new:n -hl-", "f1 q---", "f2 -h--", "f3 ---s1/2/3"));
    // Each id's entry, or its absence, reads as KnownOf reads it.
    for (const auto& id : ids) {
      auto one = KnownOf(tx, id);
      if (!one) return one.error();
      auto it = some->find(id);
      EXPECT_EQ(it == some->end() ? "----" : show(it->second), show(*one)) << id;
    }
    // f4 has an index row, yet with nothing queued, keyed or held it must yield no entry.
    auto none = KnownOfIDs(tx, std::vector<std::string>{"f4"});
    if (!none) return none.error();
    EXPECT_TRUE(none->empty());
    return {};
  });
}

TEST_F(KnownTest, StatusReads) {
  const base::Time now(std::chrono::seconds(1'800'000'000));
  must([&](index::Tx& tx) -> Error {
    if (auto r = insert(tx, {.Kind = KindTrash, .ID = "f4", .Rel = "d.txt"}); !r) return r.error();
    // Writes the due time straight into the row, in nanoseconds, so that f4's operation falls due
    // one minute after now while f1's edit is due already.
    if (auto r = tx.Exec("UPDATE windows_ops SET next_at = ? WHERE entry = 'f4'", {nanos(now + 1min)}); !r) {
      return r.error();
    }
    return SetUnsent(tx, {"f3", "c.txt", "mirror", "удалён на сервере", now, 1, 2});
  });
  EXPECT_EQ(*reader_.Pending(), 2);
  // The pair is the number due and the number queued: 1 of 2 now, 2 of 2 a minute later. The
  // second check falls exactly on the due time, so that bound is inclusive.
  EXPECT_EQ(*reader_.PendingDue(now), std::make_pair(int64_t{1}, int64_t{2}));
  EXPECT_EQ(*reader_.PendingDue(now + 1min), std::make_pair(int64_t{2}, int64_t{2}));
  auto waiting = reader_.Waiting();
  ASSERT_TRUE(waiting);
  // ASSERT stops the test before at() could reach past a shorter list.
  ASSERT_EQ(waiting->size(), 2u);
  EXPECT_EQ(waiting->at(0).Kind, "Edit");
  EXPECT_EQ(waiting->at(1).Rel, "d.txt");
  auto unsent = reader_.Unsents();
  ASSERT_TRUE(unsent);
  ASSERT_EQ(unsent->size(), 1u);
  EXPECT_EQ(unsent->front().Reason, "удалён на сервере");
  must([](index::Tx& tx) { return base::ErrorOf(tx.Exec("DELETE FROM windows_ops")); });
  EXPECT_EQ(*reader_.PendingDue(now), std::make_pair(int64_t{0}, int64_t{0}));
}

// The reader answers while a write transaction is open, from other threads at
// once, with what was committed before it.
TEST_F(KnownTest, AnswersBesideAnOpenWriteTransaction) {
  must([&](index::Tx& tx) -> Error {
    if (auto r = insert(tx, {.Kind = KindEdit, .ID = "f3"}); !r) return r.error();
    if (auto r = tx.Hold("f4", "", "d2.txt"); !r) return r.error();
    // Before the threads, so that it outlives their joins.
    base::Latch start(8);
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        // Holds every thread until all eight have arrived, so their reads overlap instead of
        // running one after another.
        start.arrive_and_wait();
        for (int n = 0; n < 20; ++n) {
          // Only f1's committed edit counts; the insert for f3 and the hold on f4 belong to the
          // transaction that is still open.
          EXPECT_EQ(*reader_.Pending(), 1);
          auto k = reader_.Known("f4");
          EXPECT_TRUE(k && !k->Held);
        }
      });
    }
    // Leaving this scope joins the threads before Update can commit, so every read above happens
    // while the write is pending.
    return {};
  });
  // The same reader, not reopened, sees both changes once the transaction has committed.
  EXPECT_EQ(*reader_.Pending(), 2);
  EXPECT_TRUE(reader_.Known("f4")->Held);
}

TEST_F(KnownTest, AfterCloseCallsFailCleanly) {
  // Copies share one connection: closing the original makes every call on the copy fail with
  // ErrClosed. TearDown closes reader_ once more, so a second Close has to be tolerated.
  Reader copy = reader_;
  EXPECT_FALSE(reader_.Close());
  for (Error err : {base::ErrorOf(copy.Pending()), base::ErrorOf(copy.Known("f1")), base::ErrorOf(copy.Waiting()),
                    base::ErrorOf(copy.Unsents()), base::ErrorOf(copy.PendingDue(base::Time{}))}) {
    EXPECT_TRUE(base::Is(err, sqlite::ErrClosed)) << err;
  }
  // A reader that was never opened answers with the same error as a closed one, so callers need
  // only one check.
  EXPECT_TRUE(base::Is(base::ErrorOf(Reader().Pending()), sqlite::ErrClosed));
}

TEST_F(KnownTest, OpeningAMissingFileFails) {
  auto r = OpenReader((dir_ / "нет такого.sqlite3").string(), std::nullopt);
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace velkor::queue::testing
