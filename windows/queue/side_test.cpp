// The side tables.
#include <fmt/format.h>

#include <functional>

#include "windows/queue/fixture_test.h"

namespace velkor::queue::testing {
namespace {

using base::Error;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Exercises the side tables through their public functions, with raw SQL where those would hide a
// row. The steps run in lambdas that must calls with a transaction: an error returned from a call
// ends the steps, while a failed EXPECT lets them go on. Times are counted from the fixed kNow, so
// the edge of the trash memory can be hit exactly. Where a test has a second must, it reads back
// what the first one wrote.
class SideTest : public QueueFixture {};

const base::Time kNow = base::Time(std::chrono::seconds(1'800'000'000));

TEST_F(SideTest, Uploads) {
  // The length 3 is given because the bytes begin with a zero; a string made from the bare literal
  // would be empty.
  Upload u{.Op = 7, .UploadID = "up", .Node = "https://n1", .NextPart = 3, .Size = 10, .WriteTime = 11, .USN = 12,
           .HashState = std::string("\x00\x01\xFF", 3), .SHA256 = "s"};
  must([&](index::Tx& tx) -> Error {
    auto none = UploadOf(tx, 7);
    if (!none) return none.error();
    EXPECT_FALSE(*none);
    if (Error err = SetUpload(tx, u)) return err;
    // The second SetUpload for op 7 takes the conflict branch: part 4 replaces 3 in the same row,
    // and the unchanged node is written again.
    u.NextPart = 4;
    u.HashState = "другое";
    if (Error err = SetUpload(tx, u)) return err;
    auto got = UploadOf(tx, 7);
    if (!got) return got.error();
    EXPECT_TRUE(*got);
    // EXPECT_TRUE does not stop the test, so the optional is checked again before it is
    // dereferenced.
    if (*got) {
      EXPECT_EQ((*got)->NextPart, 4);
      EXPECT_EQ((*got)->HashState, "другое");
      EXPECT_EQ((*got)->Node, "https://n1");
      EXPECT_EQ((*got)->Op, 7);
    }
    if (Error err = ClearUpload(tx, 7)) return err;
    EXPECT_FALSE(*UploadOf(tx, 7));
    return {};
  });
}

TEST_F(SideTest, StampsAndDiskVersions) {
  const std::string a(64, 'a'), b(64, 'b');
  must([&](index::Tx& tx) -> Error {
    // A stamp without a version: found by StampOf, not by DiskVersion.
    if (Error err = SetStamp(tx, "f", {1, 2, 3, ""})) return err;
    // The first star to act opens the Result, the second the optional inside it.
    EXPECT_EQ(**StampOf(tx, "f"), (Stamp{1, 2, 3, ""}));
    EXPECT_FALSE(*DiskVersion(tx, "f"));
    // A disk version over the stamp: the stamp is gone, the version found.
    if (Error err = SetDiskVersion(tx, "f", a)) return err;
    EXPECT_FALSE(*StampOf(tx, "f"));
    EXPECT_EQ(**DiskVersion(tx, "f"), a);
    // A stamp with an empty version keeps the one recorded and is a stamp again.
    if (Error err = SetStamp(tx, "f", {4, 5, 6, ""})) return err;
    EXPECT_EQ(**StampOf(tx, "f"), (Stamp{4, 5, 6, a}));
    // A version that is not empty takes the other branch of the CASE, so b replaces a.
    if (Error err = SetStamp(tx, "f", {4, 5, 7, b})) return err;
    EXPECT_EQ(**DiskVersion(tx, "f"), b);
    // The key leaves the version out and compares size, write time and USN alone.
    EXPECT_EQ((**StampOf(tx, "f")).Key(), std::make_tuple(int64_t{4}, int64_t{5}, int64_t{7}));
    if (Error err = ClearStamp(tx, "f")) return err;
    EXPECT_FALSE(*StampOf(tx, "f"));
    EXPECT_FALSE(*DiskVersion(tx, "f"));
    return {};
  });
}

// Many records at once leave every row as the same records made one by one
// would: whatever row the entry had before, and for any count of records.
TEST_F(SideTest, SetLaidWritesWhatOneByOneWrites) {
  // A state the row can be in before SetLaid: lay brings it about, what names it in a failure
  // message.
  struct Before {
    const char* what;
    std::function<Error(index::Tx&, const std::string&)> lay;
  };
  const std::vector<Before> befores{
      {"none", [](index::Tx&, const std::string&) { return Error{}; }},
      {"stamp", [](index::Tx& tx, const std::string& id) { return SetStamp(tx, id, {1, 2, 3, std::string(64, 's')}); }},
      {"stamp without version", [](index::Tx& tx, const std::string& id) { return SetStamp(tx, id, {1, 2, 3, ""}); }},
      {"disk version", [](index::Tx& tx, const std::string& id) { return SetDiskVersion(tx, id, std::string(64, 'd')); }},
      {"noted", [](index::Tx& tx, const std::string& id) { return NoteLaid(tx, id); }},
  };
  // Reads the raw columns, keyed included, since StampOf and DiskVersion each hide some of the
  // rows. A failed lookup, a missing row among them, reads as (none).
  auto rowOf = [](index::Tx& tx, const std::string& id) {
    auto r = tx.QueryRow("SELECT size, write_time, usn, sha, keyed FROM windows_stamps WHERE id = ?", {id});
    if (!r) return std::string("(none)");
    return fmt::format("{} {} {} {} {}", r->Int(0), r->Int(1), r->Int(2), r->Text(3), r->Int(4));
  };
  // The counts go through the run sizes: 0 runs no statement, 3 is three single rows, 17 is 16 +
  // 1, 85 uses each size once, and 150 repeats the largest and the smallest.
  for (size_t count : {0, 1, 3, 4, 5, 17, 64, 85, 150}) {
    std::map<std::string, std::string> batch, single;
    for (size_t i = 0; i < count; ++i) {
      // Every third a folder or a file without a version.
      std::string sha = i % 3 == 0 ? "" : std::string(64, static_cast<char>('a' + i % 26));
      // The padding to three digits makes the map's order that of i, so both maps can be walked in
      // step. The count in the id keeps the rounds apart, as their rows stay in the table.
      batch[fmt::format("b{}-{:03}", count, i)] = sha;
      single[fmt::format("s{}-{:03}", count, i)] = sha;
    }
    must([&](index::Tx& tx) -> Error {
      size_t i = 0;
      for (auto b = batch.begin(), s = single.begin(); b != batch.end(); ++b, ++s, ++i) {
        // Five states against a cycle of three versions: within 15 records each state meets both
        // an empty and a given version, so the rounds of 17 and more cover every pairing.
        const Before& before = befores[i % befores.size()];
        if (Error err = before.lay(tx, b->first)) return err;
        if (Error err = before.lay(tx, s->first)) return err;
      }
      if (Error err = SetLaid(tx, batch)) return err;
      for (auto& [id, sha] : single) {
        if (Error err = sha.empty() ? NoteLaid(tx, id) : SetDiskVersion(tx, id, sha)) return err;
      }
      i = 0;
      for (auto b = batch.begin(), s = single.begin(); b != batch.end(); ++b, ++s, ++i) {
        EXPECT_EQ(rowOf(tx, b->first), rowOf(tx, s->first))
            << count << " records, " << b->first << " before: " << befores[i % befores.size()].what;
        // Two missing rows would compare equal above, so the row must also exist.
        EXPECT_NE(rowOf(tx, b->first), "(none)") << b->first;
      }
      return {};
    });
  }
}

TEST_F(SideTest, KeepSeen) {
  accept({E("f1", "a.txt"), E("f2", "b.txt"), E("f3", "c.txt"), Folder("d1", "D")});
  must([&](index::Tx& tx) -> Error {
    // f2 gets a disk version and f3 a seen one; f1 has neither.
    if (Error err = SetDiskVersion(tx, "f2", std::string(64, 'b'))) return err;
    if (Error err = tx.SetSeen("f3", std::string(64, 'c'))) return err;
    // An id without an index row must pass without an error.
    for (const char* id : {"f1", "f2", "f3", "d1", "missing"}) {
      if (Error err = KeepSeen(tx, id)) return err;
    }
    return {};
  });
  // f3 has no disk version, so it would turn into NoVersion if KeepSeen did not leave seen
  // versions alone. The folder stays empty.
  for (auto [id, want] : std::vector<std::pair<std::string, std::string>>{
           {"f1", NoVersion}, {"f2", std::string(64, 'b')}, {"f3", std::string(64, 'c')}, {"d1", ""}}) {
    EXPECT_EQ((*x_->Placed(id))->SeenSHA, want) << id;
  }
}

TEST_F(SideTest, TrashMemory) {
  const std::string s(64, 's'), t(64, 't');
  must([&](index::Tx& tx) -> Error {
    // The entry old lies one nanosecond outside the memory and edge exactly on its limit; new and
    // twin tie in time and differ in how the same place is spelled.
    for (auto [id, rel, sha, at] : std::vector<std::tuple<std::string, std::string, std::string, base::Time>>{
             {"old", "Папка\\Файл.txt", s, kNow - TrashMemory - 1ns},
             {"edge", "Папка\\Файл.txt", s, kNow - TrashMemory},
             {"new", "папка\\ФАЙЛ.txt", s, kNow - 1h},
             {"twin", "\\Папка\\Файл.txt\\", s, kNow - 1h},
             {"other", "Папка\\Файл.txt", t, kNow - 2h}}) {
      if (Error err = RememberTrashed(tx, id, rel, sha, at)) return err;
    }
    // Case and leading or trailing backslashes do not matter; the newest wins,
    // the smallest id among equally new ones.
    EXPECT_EQ(**TrashedAt(tx, "\\ПАПКА\\файл.TXT", s, kNow), "new");
    EXPECT_EQ(**TrashedAt(tx, "Папка\\Файл.txt", t, kNow), "other");
    EXPECT_FALSE(*TrashedAt(tx, "Папка\\Файл.txt", std::string(64, 'u'), kNow));
    auto list = TrashedList(tx, kNow);
    if (!list) return list.error();
    std::vector<std::string> ids;
    for (const auto& x : *list) ids.push_back(x.ID);
    // Oldest first, equal times by id. The entry old is missing although nothing was pruned: the
    // query itself leaves it out.
    EXPECT_THAT(ids, ElementsAre("edge", "other", "new", "twin"));
    EXPECT_EQ(list->front().At, kNow - TrashMemory);
    if (Error err = ForgetTrashed(tx, "new")) return err;
    // Memory is kept per id, so forgetting new uncovers twin at the same place.
    EXPECT_EQ(**TrashedAt(tx, "Папка\\Файл.txt", s, kNow), "twin");
    return {};
  });
}

TEST_F(SideTest, PruneDropsOldMemoryAndOrphanRows) {
  Op live;
  must([&](index::Tx& tx) -> Error {
    // The raw rows below name op 1, which relies on this first insert getting seq 1.
    auto op = insert(tx, {.Kind = KindTrash, .ID = "d1"});
    if (!op) return op.error();
    live = *op;
    for (std::string_view sql :
         {"INSERT INTO windows_trash_parts (op, id) VALUES (1, 'a'), (99, 'b')",
          "INSERT INTO windows_uploads (op, upload_id) VALUES (1, 'u1'), (98, 'u2')"}) {
      if (auto r = tx.Exec(sql); !r) return r.error();
    }
    if (Error err = RememberTrashed(tx, "old", "a", "s", kNow - TrashMemory - 1s)) return err;
    if (Error err = RememberTrashed(tx, "edge", "a", "s", kNow - TrashMemory)) return err;
    return Prune(tx, kNow);
  });
  must([&](index::Tx& tx) -> Error {
    auto parts = TrashParts(tx, live.Seq);
    if (!parts) return parts.error();
    EXPECT_EQ(parts->size(), 1u);
    EXPECT_TRUE(*UploadOf(tx, live.Seq));
    EXPECT_FALSE(*UploadOf(tx, 98));
    EXPECT_TRUE(TrashParts(tx, 99)->empty());
    // Read from the table directly, because TrashedList would hide the old row even if Prune had
    // left it.
    auto kept = tx.QueryRow("SELECT group_concat(id) FROM windows_trashed");
    if (!kept) return kept.error();
    EXPECT_EQ(kept->Text(0), "edge");
    return {};
  });
}

TEST_F(SideTest, TrashedInside) {
  accept({Folder("d1", "D"), E("f1", "a.txt", "d1"), E("f2", "b.txt")});
  must([&](index::Tx& tx) -> Error {
    // The file inside the folder has an operation and a stamp, the folder an operation of its own,
    // so the call on d1 has to clear both levels.
    if (auto r = insert(tx, {.Kind = KindEdit, .ID = "f1"}); !r) return r.error();
    if (auto r = insert(tx, {.Kind = KindRename, .ID = "d1"}); !r) return r.error();
    if (Error err = SetStamp(tx, "f1", {1, 1, 1, "x"})) return err;
    return TrashedInside(tx, "d1", "D", std::string(64, 'd'), kNow);
  });
  EXPECT_THAT(rows(), ElementsAre("f2: b.txt"));
  EXPECT_THAT(queue(), IsEmpty());
  must([&](index::Tx& tx) -> Error {
    EXPECT_FALSE(*StampOf(tx, "f1"));
    // Remembered as D and found as d, since both fold to one key.
    EXPECT_EQ(**TrashedAt(tx, "d", std::string(64, 'd'), kNow), "d1");
    // Without a version nothing is remembered; a local id was never on the server.
    if (Error err = TrashedInside(tx, "f2", "b.txt", "", kNow)) return err;
    // Still one: f2 was forgotten without being remembered, and d1 is the entry left.
    EXPECT_TRUE(TrashedList(tx, kNow)->size() == 1);
    Error local = TrashedInside(tx, "#new:abc", "x", "s", kNow);
    // The refusal comes before anything is written, so it is checked here and not returned from
    // the lambda.
    EXPECT_EQ(local.Message(), "запись #new:abc не была на сервере");
    return {};
  });
}

TEST_F(SideTest, ConversionsAndUnsentMarks) {
  must([&](index::Tx& tx) -> Error {
    if (Error err = SetConversion(tx, {"b", true, 0, 0, 0, kNow})) return err;
    if (Error err = SetConversion(tx, {"a", false, 1, 2, 3, kNow - 1s})) return err;
    if (Error err = SetConversion(tx, {"c", false, 1, 2, 3, kNow})) return err;
    if (Error err = ClearConversion(tx, "c")) return err;
    auto c = Conversions(tx);
    if (!c) return c.error();
    EXPECT_EQ(c->size(), 2u);
    if (c->size() == 2) {
      // Set after b but dated a second earlier, so it is listed first.
      EXPECT_EQ(c->at(0).ID, "a");
      EXPECT_EQ(c->at(0).At, kNow - 1s);
      EXPECT_TRUE(c->at(1).Folder);
    }

    if (Error err = SetUnsent(tx, {"f1", "Папка\\a.txt", "sender", "не отправлен", kNow - 1h, 5, 6})) return err;
    // The same id and owner update the mark, and its Since stays an hour back; the call after this
    // one has another owner and makes a second row.
    if (Error err = SetUnsent(tx, {"f1", "Папка\\b.txt", "sender", "снова", kNow, 7, 8})) return err;
    if (Error err = SetUnsent(tx, {"f1", "Папка\\a.txt", "mirror", "удалён", kNow, 5, 6})) return err;
    auto u = Unsents(tx);
    if (!u) return u.error();
    EXPECT_EQ(u->size(), 2u);
    if (u->size() == 2) {
      EXPECT_EQ(u->at(0).Owner, "sender");
      EXPECT_EQ(u->at(0).Since, kNow - 1h);
      EXPECT_EQ(u->at(0).Rel, "Папка\\b.txt");
      EXPECT_EQ(u->at(0).Reason, "снова");
      EXPECT_EQ(u->at(0).WriteTime, 8);
      EXPECT_EQ(u->at(1).Owner, "mirror");
    }
    if (Error err = ClearUnsent(tx, "f1", "sender")) return err;
    u = Unsents(tx);
    // Clearing is per owner: the mirror's mark on the same file remains.
    EXPECT_EQ(u->size(), 1u);
    return {};
  });
}

}  // namespace
}  // namespace velkor::queue::testing
