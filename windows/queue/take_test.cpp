// Readiness, taking and completion; deferring and dropping.
#include "windows/queue/steps_test.h"

namespace velkor::queue::testing {
namespace {

using base::Error;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives the queue's transactions against a small starting tree and checks which row is picked,
// what taking records in it, and what remains after completion, deferral or a drop. Rows are named
// by their sequence numbers, which start at 1 in a fresh fixture and follow the order of queueing,
// so adding or moving a step shifts the numbers that later steps and expectations use. The table
// tests rebuild the fixture between cases for the same reason. Time stands still at kNow, so a row
// becomes due only when a step changes its time or a call is given a later one.
class TakeTest : public StepsFixture {
 protected:
  // The step passed to must returns just an Error, so the operation leaves the transaction through
  // the captured variable. An empty result means that nothing was ready. The call has an effect:
  // it marks the row it returns as taken, so calling it again is itself a second take.
  std::optional<Op> nextOp() {
    std::optional<Op> out;
    must([&](index::Tx& tx) -> Error {
      auto r = Next(tx, kNow);
      if (!r) return r.error();
      out = *r;
      return {};
    });
    return out;
  }
  // Unlike nextOp, this takes nothing: FreedBy searches the queue and walks it for readiness at
  // kNow without marking a row, so a test may ask repeatedly between changes.
  std::optional<Freed> freedBy(std::string parent, std::string name) {
    std::optional<Freed> out;
    must([&](index::Tx& tx) -> Error {
      auto r = FreedBy(tx, parent, name, kNow);
      if (!r) return r.error();
      out = *r;
      return {};
    });
    return out;
  }
};

// The default time is an hour past kNow, which fails the NextAt <= now test in the readiness walk.
// The arguments are captured by value because the step runs after this function has returned.
Step deferStep(int64_t seq, base::Time at = kNow + 1h, std::string words = "ждёт") {
  return [=](index::Tx& tx) { return Defer(tx, seq, at, words); };
}

// The sender lets a file's answer ride with the next file's upload state only
// when another file is due to go next.
TEST_F(TakeTest, ContentDueTellsOfAnotherFileToSend) {
  auto due = [&](int64_t seq) {
    bool out = false;
    must([&](index::Tx& tx) -> Error {
      auto r = ContentDue(tx, seq, kNow);
      if (!r) return r.error();
      out = *r;
      return {};
    });
    return out;
  };
  // Rows 1, 2 and 3 are queued one at a time and the question stays about row 1, so a change in
  // the answer comes from the row just added or altered.
  must(edit("f1", 5));
  EXPECT_FALSE(due(1)) << "the file itself";
  must(createFolder("#new:F", "", "New"));
  EXPECT_FALSE(due(1)) << "a folder carries no content";
  must(edit("f2", 5));
  EXPECT_TRUE(due(1));
  must(deferStep(3));
  EXPECT_FALSE(due(1)) << "not due before an hour";
  must([](index::Tx& tx) { return base::ErrorOf(Take(tx, 3)); });
  EXPECT_FALSE(due(1)) << "taken";
}

// The files whose upload states the sender writes ahead: those Next would
// offer, in its order, that carry content, are not taken and have no state.
TEST_F(TakeTest, UpcomingFilesAreTheReadyUntakenOnesWithoutAState) {
  // Returns sequence numbers in the order Upcoming gives them, so the expectations check the order
  // as well as the choice.
  auto upcoming = [&](size_t limit) {
    std::vector<int64_t> out;
    must([&](index::Tx& tx) -> Error {
      auto r = Upcoming(tx, kNow, limit);
      if (!r) return r.error();
      for (const auto& o : *r) out.push_back(o.Seq);
      return {};
    });
    return out;
  };
  must(createFolder("#new:F", "", "New"));             // 1: no content
  must(createFile("#new:c", "#new:F", "c.txt"));       // 2: waits for its folder
  must(edit("f1", 5));                                 // 3
  must(createFile("#new:d", "d1", "d.txt"));           // 4
  must(edit("f2", 5));                                 // 5
  must(createFile("#new:e", "", "e.txt"));             // 6
  must(createFile("#new:g", "", "g.txt"));             // 7
  // Row 1 is ready but is a folder, and row 2 has the local parent #new:F, which keeps it waiting
  // until the folder has a server id. The walk passes over both and goes on to 3.
  EXPECT_THAT(upcoming(10), ElementsAre(3, 4, 5, 6, 7));
  EXPECT_THAT(upcoming(2), ElementsAre(3, 4));
  // Zero is answered before the walk starts. The visitor adds a row before it compares the count
  // with the limit, so without that early return a content row at the head would be returned
  // despite a limit of zero.
  EXPECT_THAT(upcoming(0), IsEmpty());
  must([](index::Tx& tx) { return base::ErrorOf(Take(tx, 3)); });
  must(deferStep(5));
  must([](index::Tx& tx) { return SetUpload(tx, {.Op = 6, .UploadID = "u", .SHA256 = "s"}); });
  // The walk collects 4, 6 and 7, and row 6 is removed afterwards because it has an upload state.
  // The limit is applied before that removal: a limit of 2 would stop at 4 and 6 and return just
  // 4.
  EXPECT_THAT(upcoming(10), ElementsAre(4, 7)) << "taken, not due, and with a state";
}

// The call under test succeeds even when nothing is ready, since the step discards the empty
// result, so the "taken" mark in the expected queue tells which row was chosen. In the trash case
// the deferred move of f1 out of d1 puts f1, the root and d1 among the blocked ids. The trash of
// d1 therefore waits, while the edit of f2 in the root goes ahead, because blocked places hold
// back trashes and not edits.
TEST_F(TakeTest, ReadinessOrder) {
  runCases({
      {"a new folder first; its new file waits for it; an edit elsewhere is ready",
       {createFolder("#new:F", "", "New"), createFile("#new:c", "#new:F", "c.txt"), edit("f1", 5)}, next(), "",
       {"1 CreateFolder #new:F /New taken", "2 CreateFile #new:c #new:F/c.txt", "3 Edit f1 d1/a.txt base 0"},
       treeWith({"#new:F: New held", "#new:c: New/c.txt held", "f1: Docs/a.txt held"})},
      {"with the folder deferred, the edit goes before the new file",
       {createFolder("#new:F", "", "New"), createFile("#new:c", "#new:F", "c.txt"), edit("f1", 5), deferStep(1)},
       next(), "",
       {"1 CreateFolder #new:F /New waiting", "2 CreateFile #new:c #new:F/c.txt", "3 Edit f1 d1/a.txt base 0 taken"},
       treeWith({"#new:F: New held", "#new:c: New/c.txt held", "f1: Docs/a.txt held"})},
      {"a move into a new folder waits for its create",
       {createFolder("#new:F", "", "New"), place("f2", "#new:F", "b.txt"), deferStep(1)}, next(), "",
       {"1 CreateFolder #new:F /New waiting", "2 Move f2 #new:F/b.txt from /b.txt"},
       treeWith({"#new:F: New held", "f2: New/b.txt held"})},
      {"an edit behind a deferred rename waits", {place("f1", "d1", "z.txt"), edit("f1", 5), edit("f2", 5), deferStep(1)},
       next(), "",
       {"1 Rename f1 d1/z.txt from d1/a.txt waiting", "2 Edit f1 d1/z.txt base 0", "3 Edit f2 /b.txt base 0 taken"},
       treeWith({"f1: Docs/z.txt held", "f2: b.txt held"})},
      {"a trash waits for an earlier move out of its folder",
       {place("f1", "", "a.txt"), deferStep(1), trash("d1"), edit("f2", 5)}, next(), "",
       {"1 Move f1 /a.txt from d1/a.txt waiting", "2 Trash d1 /Docs from /Docs", "3 Edit f2 /b.txt base 0 taken"},
       treeWith({"d1: #hidden/d1 held", "d2: #hidden/d1/Sub", "f1: a.txt held", "f2: b.txt held",
                 "f3: #hidden/d1/Sub/c.txt"})},
      {"nothing ready", {edit("f1", 5), deferStep(1)}, next(), "", {"1 Edit f1 d1/a.txt base 0 waiting"},
       treeWith({"f1: Docs/a.txt held"})},
  });
}

// The sender takes the next file in the commit of the answer before it, which
// may go without a sync: only a file first in line is taken so, and a first
// operation of another kind is left untaken for a take of its own.
TEST_F(TakeTest, NextContentTakesOnlyAFileFirstInLine) {
  // Hides the namespace's Case inside this test. The outcome here is a row number instead of a
  // queue listing, and 0 can mean none because numbering starts at 1.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int64_t taken;  // 0: none
  };
  // NextContent looks at the first ready row and does not search past it. With a cancelled edit at
  // row 1 and a good one at row 2 it takes nothing, since the cancelled row is still ready. With
  // row 1 deferred, row 2 is the first ready one and is taken. The cancelling statement has no
  // WHERE, so it must come before the second edit is queued.
  const std::vector<Case> cases = {
      {"an edit first", {edit("f1", 5), place("f2", "", "z.txt")}, 1},
      {"a new file first", {createFile("#new:c", "", "c.txt"), edit("f1", 5)}, 1},
      {"a rename first", {place("f2", "", "z.txt"), edit("f1", 5)}, 0},
      {"a new folder first", {createFolder("#new:F", "", "New"), edit("f1", 5)}, 0},
      {"a cancelled file first", {edit("f1", 5), sql("UPDATE windows_ops SET cancelled = 1"), edit("f2", 5)}, 0},
      {"the first deferred, the next file ready", {edit("f1", 5), deferStep(1), edit("f2", 5)}, 2},
      {"nothing ready", {edit("f1", 5), deferStep(1)}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture has already been set up when the first case begins, so it is torn down before
    // each new start. This also brings the numbering back to 1, which the taken column relies on.
    TearDown();
    SetUp();
    for (const auto& st : c.steps) must(st);
    // Read after the preparing steps, so that syncs caused by queueing do not count and the
    // comparison below covers NextContent's transaction alone.
    const int64_t synced = x_->Synced();
    std::optional<Op> got;
    must([&](index::Tx& tx) -> Error {
      auto r = NextContent(tx, kNow);
      if (!r) return r.error();
      got = *r;
      return {};
    });
    EXPECT_EQ(got ? got->Seq : 0, c.taken);
    EXPECT_EQ(x_->Synced(), synced) << "a take of content waits for the next synced commit";
    // The returned value alone would not show a row marked by mistake. Reading the whole queue
    // also proves that a first row of another kind, or a cancelled one, was left untaken.
    std::vector<int64_t> marked;
    must([&](index::Tx& tx) -> Error {
      auto all = Ops(tx);
      if (!all) return all.error();
      for (const auto& o : *all) {
        if (o.Taken) marked.push_back(o.Seq);
      }
      return {};
    });
    EXPECT_EQ(marked, c.taken ? std::vector<int64_t>{c.taken} : std::vector<int64_t>{});
  }
}

// A taken row stays ready, so the second call returns the same row instead of moving on. Again is
// the row's taken mark as it stood before the call: false at first, then true. Deferring clears
// the mark, which is why the third take is not a repeat.
TEST_F(TakeTest, TakingTwiceTellsAgain) {
  must(edit("f1", 5));
  auto first = nextOp();
  auto second = nextOp();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Seq, second->Seq);
  EXPECT_FALSE(first->Again);
  EXPECT_TRUE(first->Taken);
  EXPECT_TRUE(second->Again);
  must(deferStep(1));
  // Brings the deferred row back into line by its time alone, leaving whatever else the deferral
  // wrote to the row as it is.
  must(sql("UPDATE windows_ops SET next_at = 0"));
  auto third = nextOp();
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->Again);
  must([](index::Tx& tx) -> Error {
    auto missing = Take(tx, 9);
    EXPECT_TRUE(!missing && base::Is(missing.error(), ErrNotQueued));
    return {};
  });
}

// Readiness here speaks of order, not of being next. Once the move of f1 is due it no longer
// blocks d1, so the trash counts as ready although the move is still queued ahead of it and Next
// would offer the move first.
TEST_F(TakeTest, ATrashBecomesReadyWithTheMoveOutOfItsFolder) {
  must(place("f1", "", "a.txt"));
  must(deferStep(1));
  must(trash("d1"));
  // The lookup goes by the folded name, so DOCS finds the trash of Docs. The move of f1 is no
  // candidate, because it leaves d1 and not the root.
  auto freed = freedBy("", "DOCS");
  ASSERT_TRUE(freed);
  EXPECT_EQ(freed->Op.Kind, KindTrash);
  EXPECT_FALSE(freed->Ready);
  must([](index::Tx& tx) { return Hurry(tx, {}); });
  freed = freedBy("", "Docs");
  ASSERT_TRUE(freed);
  EXPECT_TRUE(freed->Ready);
}

TEST_F(TakeTest, FreedBy) {
  // A rename whose from name is empty still frees the name its entry has on the server.
  must([](index::Tx& tx) {
    // Inserted directly instead of through Enqueue so that the row can have an empty from name.
    // FreedBy then falls back to the name in the entry's stored server record, a.txt, which
    // matches A.TXT after folding.
    return base::ErrorOf(insert(tx, {.Kind = KindRename, .ID = "f1", .Parent = "d1", .Name = "z.txt", .FromParent = "d1"}));
  });
  auto freed = freedBy("d1", "A.TXT");
  ASSERT_TRUE(freed);
  EXPECT_EQ(freed->Op.Seq, 1);
  EXPECT_TRUE(freed->Ready);
  // z.txt is where the rename leads, not what it leaves. The next check fails earlier, since no
  // row has d2 as its from place.
  EXPECT_FALSE(freedBy("d1", "z.txt"));
  EXPECT_FALSE(freedBy("d2", "a.txt"));
  // A rename to the same name in another case does not free it.
  must(sql("DELETE FROM windows_ops"));
  // The row does leave a.txt, but its target has the same parent and the same folded name, so the
  // name would be occupied again at once and the row is passed over.
  must([](index::Tx& tx) {
    return base::ErrorOf(insert(
        tx, {.Kind = KindRename, .ID = "f1", .Parent = "d1", .Name = "A.txt", .FromParent = "d1", .FromName = "a.txt"}));
  });
  EXPECT_FALSE(freedBy("d1", "a.txt"));
}

// The failing cases also check that queue and tree stay as they were. In the others, Done compares
// the row with the values recorded at the take. A new file sent with size 1 and saved again with
// size 9 has changed content, so row 1 turns into an edit based on the answered version. If the
// name changed as well, row 1 is already used for the edit and the rename is added as row 2.
TEST_F(TakeTest, Completion) {
  // The two spellings differ byte for byte, so they look like a rename until keepPlace compares
  // the server's name with the local one in its server form. No move is queued then, and the local
  // spelling stays on disk.
  const std::string nfc = "\xC3\xA9.txt", nfd = "e\xCC\x81.txt";  // "é.txt" composed and decomposed
  runCases({
      {"a trash needs no answer", {trash("d2"), next()}, done(1, std::nullopt), "", {},
       treeWith({}, {"d2", "f3"})},
      {"an edit needs one", {edit("f1", 5), next()}, done(1, std::nullopt), "операция 1 (Edit): нет ответа сервера",
       {"1 Edit f1 d1/a.txt base 0 taken"}, treeWith({"f1: Docs/a.txt held"})},
      {"an answer about another entry", {edit("f1", 5), next()}, done(1, E("f2", "b.txt")),
       "операция 1 над f1: сервер ответил записью f2", {"1 Edit f1 d1/a.txt base 0 taken"},
       treeWith({"f1: Docs/a.txt held"})},
      {"a row that is gone", {}, done(4, E("f1", "a.txt", "d1")), "операции нет в очереди: 4", {}, kTree},
      {"an edit", {edit("f1", 5), next()}, done(1, E("f1", "a.txt", "d1").sha('7')), "", {}, kTree},
      {"a new file takes the server's id", {createFile("#new:n", "d1", "n.txt"), next()},
       done(1, E("s1", "n.txt", "d1").sha('7')), "", {}, treeWith({"s1: Docs/n.txt"})},
      {"a new file saved again while it was sent", {createFile("#new:n", "d1", "n.txt"), next(), edit("#new:n", 9)},
       done(1, E("s1", "n.txt", "d1").sha('7')), "", {"1 Edit s1 d1/n.txt base 7"}, treeWith({"s1: Docs/n.txt held"})},
      {"a new folder's id reaches the rows inside it", {createFolder("#new:F", "", "New"), next(),
                                                         createFile("#new:n", "#new:F", "n.txt")},
       done(1, Folder("S", "New")), "", {"2 CreateFile #new:n S/n.txt"},
       treeWith({"S: New", "#new:n: New/n.txt held"})},
      {"a new folder moved while it was created", {createFolder("#new:F", "", "New"), next(), place("#new:F", "d1", "New")},
       done(1, Folder("S", "New")), "", {"1 Move S d1/New from /New"}, treeWith({"S: Docs/New held"})},
      {"a new file renamed and saved while it was sent",
       {createFile("#new:n", "", "n.txt"), next(), edit("#new:n", 9), place("#new:n", "", "m.txt")},
       done(1, E("s1", "n.txt").sha('7')), "", {"1 Edit s1 /m.txt base 7", "2 Rename s1 /m.txt from /n.txt"},
       treeWith({"s1: m.txt held"})},
      {"a rename renamed again while it was sent", {place("f1", "d1", "b.txt"), next(), place("f1", "d1", "c.txt")},
       done(1, E("f1", "b.txt", "d1")), "", {"1 Rename f1 d1/c.txt from d1/b.txt"}, treeWith({"f1: Docs/c.txt held"})},
      {"a name changed only in its Unicode form", {createFile("#new:n", "", nfc), next(), place("#new:n", "", nfd)},
       done(1, E("s1", nfc)), "", {}, treeWith({"s1: " + nfd})},
      {"a new file deleted while it was created", {createFile("#new:n", "d1", "n.txt"), next(), trash("#new:n")},
       done(1, E("s1", "n.txt", "d1").sha('7')), "", {"1 Trash s1 d1/n.txt from d1/n.txt base 7"},
       treeWith({"s1: #hidden/#new:n held"})},
      {"an edit whose folder was deleted while it was sent", {edit("f3", 5), next(), trash("d2")},
       done(1, E("f3", "c.txt", "d2").sha('8')), "", {"2 Trash d2 d1/Sub from d1/Sub"},
       treeWith({"d2: #hidden/d2 held", "f3: #hidden/d2/c.txt held"})},
      {"an edit dropped while it was sent", {edit("f1", 5), next(), [](index::Tx& tx) { return DropEntryRows(tx, "f1"); }},
       done(1, E("f1", "a.txt", "d1")), "", {}, kTree},
  });
}

// A sent file's completion with its version on disk leaves what Done and then
// SetLocalVersion leave, in one write where the new row stays where it is.
TEST_F(TakeTest, CompletionWithTheVersionOnDisk) {
  // The local field is what Done should report: whether the version on disk was stored along with
  // the new id, leaving no need for a separate SetLocalVersion.
  struct VCase {
    std::string name;
    std::vector<Step> before;
    api::Entry answer;
    bool local;
  };
  // The flag is true just for a new file that is idle and keeps its place. An answer named m.txt
  // for n.txt moves the row, a second save leaves further work queued, and an edit has no id to
  // replace, so these three still need the separate call.
  const std::vector<VCase> cases = {
      {"a new file where it was made", {createFile("#new:n", "d1", "n.txt"), next()},
       E("s1", "n.txt", "d1").sha('7'), true},
      {"a new file the server names otherwise", {createFile("#new:n", "d1", "n.txt"), next()},
       E("s1", "m.txt", "d1").sha('7'), false},
      {"a new file saved again while it was sent", {createFile("#new:n", "d1", "n.txt"), next(), edit("#new:n", 9)},
       E("s1", "n.txt", "d1").sha('7'), false},
      {"an edit", {edit("f1", 5), next()}, E("f1", "a.txt", "d1").sha('7'), false},
  };
  auto content = [&] {
    std::vector<std::string> out;
    must([&](index::Tx& tx) -> Error {
      auto q = tx.Query("SELECT id, content, content_sha, seen_sha FROM items ORDER BY id");
      if (!q) return q.error();
      while (q->Next().value_or(false)) {
        out.push_back(fmt::format("{} {} {} {}", q->Text(0), q->Text(1), q->Text(2), q->Text(3)));
      }
      return {};
    });
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string v = *c.answer.SHA256;
    // Index 0 holds the results of Done followed by SetLocalVersion, index 1 those of the single
    // call.
    std::vector<std::string> queues[2], trees[2], contents[2];
    for (int folded : {0, 1}) {
      TearDown();
      SetUp();
      for (const auto& step : c.before) ASSERT_FALSE(run(step));
      // Starts as the opposite of the expected answer, so the check below passes only if Done
      // really wrote the flag.
      bool local = !c.local;
      ASSERT_FALSE(run([&](index::Tx& tx) -> Error {
        // Read after the preparing steps, because Done compares this operation with what the take
        // recorded. A copy from before the second save would still show the old size and hide the
        // change.
        auto op = Get(tx, 1);
        if (!op) return op.error();
        if (Error err = folded ? Done(tx, *op, c.answer, v, &local) : Done(tx, *op, c.answer)) return err;
        // Addressed by the answer's id: once Done has run, a created entry is no longer known by
        // its local one.
        return folded && local ? Error{} : tx.SetLocalVersion(c.answer.ID, v);
      }));
      if (folded) EXPECT_EQ(local, c.local);
      queues[folded] = queue();
      trees[folded] = rows();
      contents[folded] = content();
    }
    EXPECT_EQ(queues[0], queues[1]);
    EXPECT_EQ(trees[0], trees[1]);
    EXPECT_EQ(contents[0], contents[1]);
  }
}

// The trash of d2 is row 2 and keeps f3 as a part with a base version of its own. The edit was
// already on its way when the folder was deleted, so its completion must move that base to the
// answered version, or the trash would go on naming content the server has since replaced.
TEST_F(TakeTest, AnEditDoneUnderADeletedFolderRebasesItsTrash) {
  must(edit("f3", 5));
  must(next());
  must(trash("d2"));
  must(done(1, E("f3", "c.txt", "d2").sha('8')));
  must([](index::Tx& tx) -> Error {
    auto parts = TrashParts(tx, 2);
    if (!parts) return parts.error();
    EXPECT_EQ(parts->size(), 1u);
    // A fatal assertion cannot be used in a lambda that returns a value, so the size is checked
    // without stopping and front is guarded against an empty list.
    if (!parts->empty()) EXPECT_EQ(parts->front().Base, std::string(64, '8'));
    return {};
  });
}

// Row 1 is deferred after a take and row 2 without one; both end up waiting.
TEST_F(TakeTest, DeferringAndDue) {
  must(edit("f1", 5));
  must(edit("f2", 5));
  must(edit("f3", 5));
  must(next());
  must(deferStep(1, kNow + 60s, "нет сети"));
  must(deferStep(2, kNow + 30s, "space: мало места"));
  EXPECT_THAT(queue(), ElementsAre("1 Edit f1 d1/a.txt base 0 waiting", "2 Edit f2 /b.txt base 0 waiting",
                                   "3 Edit f3 d2/c.txt base 0"));
  must([](index::Tx& tx) -> Error {
    auto op = Get(tx, 1);
    if (!op) return op.error();
    EXPECT_EQ(op->Attempts, 1);
    EXPECT_EQ(op->Words, "нет сети");
    EXPECT_EQ(op->NextAt, kNow + 60s);
    EXPECT_FALSE(op->Taken);
    auto due = Due(tx, kNow);
    if (!due) return due.error();
    EXPECT_EQ(*due, kNow + 30s);
    // Due looks for a time still ahead. At kNow + 60s the times of both deferred rows have been
    // reached, so there is none.
    EXPECT_FALSE(*Due(tx, kNow + 60s));
    // Ready does not tell whether a row may be taken: row 3 was never deferred and gets false,
    // while the deferred row 1 gets true.
    EXPECT_FALSE(*Ready(tx, 3));
    EXPECT_TRUE(*Ready(tx, 1));
    EXPECT_TRUE(base::Is(Defer(tx, 9, kNow, ""), ErrNotQueued));
    EXPECT_TRUE(base::Is(SetName(tx, 9, "x", "x"), ErrNotQueued));
    // Unlike Defer and SetName, SetWords accepts a row that is not in the queue without an error.
    EXPECT_FALSE(SetWords(tx, 9, "x"));
    // The listed rows keep their time. Row 2 stays at kNow + 30s here and is released by the next
    // call, whose list is empty.
    std::vector<int64_t> keep{2};
    if (Error err = Hurry(tx, keep)) return err;
    EXPECT_EQ(Get(tx, 2)->NextAt, kNow + 30s);
    if (Error err = Hurry(tx, {})) return err;
    EXPECT_EQ(Get(tx, 2)->NextAt, base::Time{});
    // Hurry resets the time and leaves the state alone. That is enough for the row to be taken,
    // since the readiness walk goes by the time and does not read the state.
    EXPECT_EQ(Get(tx, 2)->State, "waiting");
    if (Error err = SetName(tx, 3, "новое.txt", "Docs\\Sub\\новое.txt")) return err;
    if (Error err = SetAside(tx, 3, "~tmp")) return err;
    // Size, write time and USN are the three values Done compares with those recorded at the take
    // to notice a later save.
    if (Error err = SetKey(tx, 3, 7, 8, 9)) return err;
    auto three = Get(tx, 3);
    EXPECT_EQ(std::tie(three->Name, three->Rel, three->Aside), std::make_tuple("новое.txt", "Docs\\Sub\\новое.txt", "~tmp"));
    EXPECT_EQ(std::tie(three->Size, three->WriteTime, three->USN), std::make_tuple(int64_t{7}, int64_t{8}, int64_t{9}));
    return {};
  });
}

// Dropping a new folder also undoes the moves into it, so f2 returns to the root. A row that is
// being sent cannot just vanish, because its answer is still to come: it stays with cancelled 2
// until Done or Defer removes it. The second case takes row 2 by number, which works although its
// parent is still local, as Take does not check readiness.
TEST_F(TakeTest, Dropping) {
  runCases({
      {"a new folder into which a server file was moved", {createFolder("#new:F", "", "New"), place("f2", "#new:F", "b.txt")},
       drop(1), "", {}, kTree},
      {"a new folder whose moved file is being sent",
       {createFolder("#new:F", "", "New"), place("f2", "#new:F", "b.txt"), take(2),
        sql("UPDATE windows_ops SET cancelled = 2 WHERE seq = 2")},
       drop(1), "", {"2 Move f2 #new:F/b.txt from /b.txt taken cancelled 2"}, treeWith({"f2: b.txt held"})},
      {"the trash of a server folder",
       {createFolder("#new:L", "d2", "L"), place("f2", "#new:L", "b.txt"), trash("d2")}, drop(3), "", {}, kTree},
      {"an edit of a server file", {edit("f1", 5)}, drop(1), "", {}, kTree},
      {"a row that is gone", {}, drop(7), "операции нет в очереди: 7", {}, kTree},
      {"every row of an entry", {edit("f1", 5), next(), place("f1", "d1", "z.txt")},
       [](index::Tx& tx) { return DropEntryRows(tx, "f1"); }, "", {"1 Edit f1 d1/a.txt base 0 taken cancelled 2"},
       treeWith({"f1: Docs/z.txt held"})},
      {"a row put off after its entry's rows were dropped while it was taken",
       {edit("f1", 5), next(), [](index::Tx& tx) { return DropEntryRows(tx, "f1"); }},
       [](index::Tx& tx) { return Defer(tx, 1, base::Time{}, "ждёт"); }, "", {}, kTree},
      {"every row of a new entry", {createFile("#new:n", "", "n.txt"), edit("#new:n", 3)},
       [](index::Tx& tx) { return DropEntryRows(tx, "#new:n"); }, "", {}, kTree},
  });
}

}  // namespace
}  // namespace velkor::queue::testing
