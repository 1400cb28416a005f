// The queue's tables and operation records.
#include "core/sqlite/filecount_test.h"
#include "windows/queue/fixture_test.h"

namespace velkor::queue::testing {
namespace {

using base::Error;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The tests look at the index from two sides: through the fixture's transactions and through
// separate plain connections to the same file, which read what was committed. Tests that put the
// tables back to an earlier version close x_ first, change the file through raw(), and let
// reopen() run the missing statement lists.
class OpsTest : public QueueFixture {
 protected:
  // The caller owns the connection. In a call such as raw()->Exec(...) it is a temporary, so it is
  // gone at the end of that statement and does not outlive the next reopen().
  std::unique_ptr<sqlite::Conn> raw() {
    auto c = sqlite::Conn::Open(sqlite::FileURI(path_), false);
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
  }
  std::string rawText(const std::string& sql) {
    auto c = raw();
    auto rows = c->Query(sql);
    if (!rows || !rows->Next().value_or(false)) return "<none>";
    return rows->Text(0);
  }
  // The details of the statement's query plan, one after another.
  std::string plan(const std::string& sql) {
    auto c = raw();
    // The statement is planned and not run, so the UPDATEs in kPlacePlans change nothing here. The
    // plan's columns are id, parent, an unused one and the detail text, hence Text(3) below.
    auto rows = c->Query("EXPLAIN QUERY PLAN " + sql);
    std::string out;
    while (rows && rows->Next().value_or(false)) out += rows->Text(3) + "\n";
    return out;
  }
  // Inserts a copy in a transaction of its own and returns the row as insert() describes it, not
  // as read back from the table. A test that needs the table's own view reads it with Get or plain
  // SQL.
  Op stored(const Op& op) {
    Op out;
    must([&](index::Tx& tx) -> Error {
      auto r = insert(tx, op);
      if (!r) return r.error();
      out = *r;
      return {};
    });
    return out;
  }
};

// The prefix takes in tables, indexes and triggers alike, while SQLite's automatic indexes
// (sqlite_autoindex_...) stay out. The inner ORDER BY gives group_concat a fixed order to join in.
constexpr const char* kTables =
    "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE name LIKE 'windows%' ORDER BY name)";
// The names in sorted order, triggers included. The whole string is compared, so an index that
// should have been dropped, such as windows_ops_parent, fails the tests just as a missing one
// does. A new table, index or trigger with the prefix has to be added here at its sorted place.
constexpr const char* kAllTables =
    "windows_converts windows_disk_behind windows_disk_places windows_ops windows_ops_entry windows_ops_freeing "
    "windows_ops_local_from windows_ops_local_parent windows_ops_local_sent windows_readings windows_readings_gone "
    "windows_stamps windows_trash_parts windows_trash_parts_id windows_trashed windows_trashed_place windows_unsent "
    "windows_uploads";

// The statements that find rows by a place, and the index each must use.
constexpr std::pair<const char*, const char*> kPlacePlans[] = {
    {"UPDATE windows_ops SET entry = 'a' WHERE entry = 'b' OR (parent = 'b' AND substr(parent, 1, 1) = '#')",
     "windows_ops_local_parent"},
    {"UPDATE windows_ops SET entry = 'a' WHERE entry = 'b' OR (from_parent = 'b' AND substr(from_parent, 1, 1) = '#')",
     "windows_ops_local_from"},
    {"UPDATE windows_ops SET entry = 'a' WHERE entry = 'b' OR (sent_parent = 'b' AND substr(sent_parent, 1, 1) = '#')",
     "windows_ops_local_sent"},
    {"SELECT seq FROM windows_ops WHERE from_parent = '' "
     "AND (kind = 'Trash' OR kind = 'Rename' OR kind = 'Move' OR kind = 'Relocate')",
     "windows_ops_freeing"},
};

// The stored version matches the number of statement lists that Schema() passes, six. Appending a
// list therefore changes the number expected here and in the upgrade tests below.
TEST_F(OpsTest, SchemaIsTheExtensionWindowsAtVersionSix) {
  EXPECT_EQ(rawText(kTables), kAllTables);
  EXPECT_EQ(rawText("SELECT value FROM state WHERE key = 'schema:windows'"), "6");
  // At version 6 reopening runs none of the statements.
  x_.reset();
  // The index is removed while the stored version stays 6. Had reopening run the lists again,
  // CREATE INDEX IF NOT EXISTS would have brought it back, so a count of 0 shows that they were
  // skipped.
  ASSERT_TRUE(raw()->Exec("DROP INDEX windows_ops_local_parent"));
  reopen();
  EXPECT_EQ(rawText("SELECT COUNT(*) FROM sqlite_master WHERE name = 'windows_ops_local_parent'"), "0");
  // A later client's version of the tables is refused.
  x_.reset();
  ASSERT_TRUE(raw()->Exec("UPDATE state SET value = '7' WHERE key = 'schema:windows'"));
  auto x = index::Open(path_, {index::WithNameRule(index::WindowsNameRule()), Schema()});
  ASSERT_FALSE(x);
  EXPECT_TRUE(base::Is(x.error(), index::ErrNewerIndex)) << x.error();
}

// The queue as version 5 left it: no scan readings.
void toVersionFive(sqlite::Conn& c) {
  // The trigger is attached to items, so dropping windows_readings would not take it along. Left
  // behind, it would name a missing table at the next delete from items.
  for (const char* sql : {"DROP TRIGGER windows_readings_gone", "DROP TABLE windows_readings",
                          "UPDATE state SET value = '5' WHERE key = 'schema:windows'"}) {
    ASSERT_TRUE(c.Exec(sql)) << sql;
  }
}

// A version 5 queue gains the scan's readings; a reading goes with its
// entry's row, and a row gone takes none of another entry's.
TEST_F(OpsTest, AQueueAtVersionFiveGainsTheScanReadingsThatGoWithTheirEntries) {
  x_.reset();
  toVersionFive(*raw());
  // Confirms that the step back took effect; otherwise the checks after reopen() would pass
  // without any upgrade having run.
  EXPECT_EQ(rawText("SELECT COUNT(*) FROM sqlite_master WHERE name = 'windows_readings'"), "0");
  reopen();
  EXPECT_EQ(rawText(kTables), kAllTables);
  EXPECT_EQ(rawText("SELECT value FROM state WHERE key = 'schema:windows'"), "6");
  // "f1" lies inside "d1" and "f2" at the top, so forgetting "d1" below should touch the first two
  // entries and leave the third.
  accept({Folder("d1", "Документы"), E("f1", "a.txt", "d1"), E("f2", "b.txt")});
  must([](index::Tx& tx) -> Error {
    for (auto [id, file] : {std::pair{"d1", 1}, {"f1", 2}, {"f2", 3}}) {
      // Without a column list the values follow the table's order: id, file_id, change_time 10,
      // write_time 20, size 5, allocated 4096, attributes 32, on_disk 5, usn 7, in_sync 1. A
      // column added to the table makes this statement fail until it gets a value too.
      auto r = tx.Exec("INSERT INTO windows_readings VALUES (?, ?, 10, 20, 5, 4096, 32, 5, 7, 1)", {id, file});
      if (!r) return r.error();
    }
    return {};
  });
  must([](index::Tx& tx) { return base::ErrorOf(tx.Forget("d1")); });
  // Forgetting the folder has to remove the row of "f1" as well. SQLite fires the trigger once for
  // each deleted row, so the readings of "d1" and "f1" go and "f2:3" is left.
  EXPECT_EQ(rawText("SELECT group_concat(id || ':' || file_id, ' ') FROM (SELECT * FROM windows_readings ORDER BY id)"),
            "f2:3");
}

// The queue as version 4 left it: every operation in all four place indexes.
void toVersionFour(sqlite::Conn& c) {
  // This comes first because it stores version 5; the last statement of the list below then
  // overwrites that with 4, and reopening runs the fifth and sixth lists.
  toVersionFive(c);
  for (const char* sql : {"DROP INDEX windows_ops_local_parent", "DROP INDEX windows_ops_local_from",
                          "DROP INDEX windows_ops_local_sent", "DROP INDEX windows_ops_freeing",
                          "CREATE INDEX windows_ops_parent ON windows_ops(parent)",
                          "CREATE INDEX windows_ops_from_parent ON windows_ops(from_parent)",
                          "CREATE INDEX windows_ops_sent_parent ON windows_ops(sent_parent)",
                          "UPDATE state SET value = '4' WHERE key = 'schema:windows'"}) {
    ASSERT_TRUE(c.Exec(sql)) << sql;
  }
}

// A version 4 queue keeps its rows, and its place indexes are narrowed to the
// rows they are searched for: a create in a server folder or the top is in none
// of them, and the id rewrite and the freed-name search still find theirs.
TEST_F(OpsTest, AQueueAtVersionFourNarrowsItsPlaceIndexesAndKeepsItsRows) {
  // The three rows differ in which narrowed index holds them. The first has an empty parent and is
  // in none, the second has a local parent ("#new:9"), and the third has that parent too and is
  // also a Move, which frees a name. Its empty from_parent keeps it out of windows_ops_local_from.
  Op top = stored({.Kind = KindCreateFile, .ID = "#new:1", .Name = "a.txt", .Rel = "a.txt"});
  Op inNew = stored({.Kind = KindCreateFile, .ID = "#new:2", .Parent = "#new:9", .Name = "b.txt"});
  Op moved = stored({.Kind = KindMove, .ID = "f1", .Parent = "#new:9", .Name = "c.txt", .FromParent = "", .FromName = "c.txt"});
  x_.reset();
  toVersionFour(*raw());
  EXPECT_EQ(rawText("SELECT COUNT(*) FROM sqlite_master WHERE name = 'windows_ops_parent'"), "1");
  reopen();
  EXPECT_EQ(rawText(kTables), kAllTables);
  EXPECT_EQ(rawText("SELECT value FROM state WHERE key = 'schema:windows'"), "6");
  EXPECT_EQ(rawText("SELECT group_concat(seq || ' ' || kind || ' ' || entry, ', ') FROM (SELECT * FROM windows_ops "
                    "ORDER BY seq)"),
            fmt::format("{} CreateFile #new:1, {} CreateFile #new:2, {} Move f1", top.Seq, inNew.Seq, moved.Seq));
  // SQLite uses a partial index when the query's own WHERE implies the index's condition, which is
  // why these statements repeat it (substr(...) = '#' or the list of kinds). Rewording the
  // condition on one side alone can turn the search into a read of the whole table.
  for (auto [sql, index] : kPlacePlans) EXPECT_THAT(plan(sql), HasSubstr(index)) << sql;
  auto inIndex = [&](const char* index) {
    return rawText(fmt::format("SELECT group_concat(entry, ' ') FROM (SELECT entry FROM windows_ops INDEXED BY {} "
                               "WHERE {} ORDER BY seq)",
                               index,
                               std::string_view(index) == "windows_ops_freeing"
                                   ? "kind = 'Trash' OR kind = 'Rename' OR kind = 'Move' OR kind = 'Relocate'"
                                   : "substr(parent, 1, 1) = '#'"));
  };
  EXPECT_EQ(inIndex("windows_ops_local_parent"), "#new:2 f1");
  EXPECT_EQ(inIndex("windows_ops_freeing"), "f1");
  // The rewrite of the new folder's id reaches both rows inside it.
  must([&](index::Tx& tx) -> Error {
    // ?1 is the new id "d9" and ?2 the local id "#new:9". The CASE matters for a row found by its
    // entry: its parent is some other folder and must stay as it is.
    return base::ErrorOf(tx.Exec("UPDATE windows_ops SET parent = CASE parent WHEN ?2 THEN ?1 ELSE parent END "
                                 "WHERE entry = ?2 OR (parent = ?2 AND substr(parent, 1, 1) = '#')",
                                 {"d9", "#new:9"}));
  });
  // The leading space is the first row's empty parent, joined with the separator. It shows that
  // the create at the top was not touched.
  EXPECT_EQ(rawText("SELECT group_concat(parent, ' ') FROM (SELECT parent FROM windows_ops ORDER BY seq)"), " d9 d9");
}

TEST_F(OpsTest, AQueueAtVersionOneGainsThePlaceIndexesAndKeepsItsRows) {
  Op op = stored({.Kind = KindEdit, .ID = "f1"});
  x_.reset();
  // Starts from version 4 and takes away what the second to fourth lists added. windows_ops_parent
  // stays, since the first list creates it.
  toVersionFour(*raw());
  ASSERT_TRUE(raw()->Exec("DROP INDEX windows_ops_from_parent"));
  ASSERT_TRUE(raw()->Exec("DROP INDEX windows_ops_sent_parent"));
  // The column must really be gone: ALTER TABLE ADD COLUMN has no IF NOT EXISTS form, so the third
  // list would fail on a column that is already there.
  ASSERT_TRUE(raw()->Exec("ALTER TABLE windows_unsent DROP COLUMN dst"));
  ASSERT_TRUE(raw()->Exec("DROP TRIGGER windows_disk_behind"));
  ASSERT_TRUE(raw()->Exec("DROP TABLE windows_disk_places"));
  // Written last, because toVersionFour has stored 4. From 1, reopening has five lists to run, the
  // second to the sixth.
  ASSERT_TRUE(raw()->Exec("UPDATE state SET value = '1' WHERE key = 'schema:windows'"));
  reopen();
  EXPECT_EQ(rawText(kTables), kAllTables);
  EXPECT_EQ(rawText("SELECT value FROM state WHERE key = 'schema:windows'"), "6");
  EXPECT_EQ(rawText("SELECT group_concat(seq || ' ' || kind) FROM windows_ops"), fmt::format("{} Edit", op.Seq));
  // The id rewrite after a creation and the freed-name search find their rows
  // through the indexes.
  for (auto [sql, index] : kPlacePlans) EXPECT_THAT(plan(sql), HasSubstr(index)) << sql;
}

// A version 2 queue's marks keep every field and gain an empty destination,
// which a later mark of the same entry and owner keeps unless it brings one.
TEST_F(OpsTest, AQueueAtVersionTwoGainsTheUnsentDestinationAndKeepsItsMarks) {
  x_.reset();
  ASSERT_TRUE(raw()->Exec("ALTER TABLE windows_unsent DROP COLUMN dst"));
  ASSERT_TRUE(raw()->Exec("DROP TRIGGER windows_disk_behind"));
  ASSERT_TRUE(raw()->Exec("DROP TABLE windows_disk_places"));
  // The indexes on from_parent and sent_parent that this creates are left in place, as they belong
  // to version 2.
  toVersionFour(*raw());
  ASSERT_TRUE(raw()->Exec("UPDATE state SET value = '2' WHERE key = 'schema:windows'"));
  // A mark as version 2 could write it, without dst: since is 5, size 6 and write_time 7. The
  // column added on reopening fills in its default, the empty string.
  ASSERT_TRUE(raw()->Exec("INSERT INTO windows_unsent (id, owner, rel, rel_key, reason, since, size, write_time) "
                          "VALUES ('f1', 'sender', 'a.txt', 'a.txt', 'отказ', 5, 6, 7)"));
  reopen();
  EXPECT_EQ(rawText("SELECT value FROM state WHERE key = 'schema:windows'"), "6");
  std::vector<Unsent> marks;
  must([&](index::Tx& tx) -> base::Error {
    auto u = Unsents(tx);
    if (!u) return u.error();
    marks = *u;
    return {};
  });
  ASSERT_EQ(marks.size(), 1u);
  // The time in since is not among the compared fields; the rest of the mark, with the empty
  // destination, is.
  EXPECT_EQ(std::tie(marks[0].ID, marks[0].Owner, marks[0].Rel, marks[0].Reason, marks[0].Size, marks[0].WriteTime,
                     marks[0].Dst),
            std::make_tuple("f1", "sender", "a.txt", "отказ", 6, 7, ""));
  auto dst = [&] { return rawText("SELECT dst FROM windows_unsent WHERE id = 'f1' AND owner = 'sender'"); };
  // The steps run in order on one mark. A destination is set; a mark without one keeps it; a mark
  // with one replaces it; setting it to "" clears it. An empty Dst in SetUnsent means "keep", so
  // the clearing goes through SetUnsentDst.
  must([&](index::Tx& tx) { return SetUnsentDst(tx, "f1", "sender", "C:\\U\\a (2).txt"); });
  must([&](index::Tx& tx) { return SetUnsent(tx, {"f1", "a.txt", "sender", "отказ", {}, 0, 0}); });
  EXPECT_EQ(dst(), "C:\\U\\a (2).txt");
  must([&](index::Tx& tx) { return SetUnsent(tx, {"f1", "a.txt", "sender", "отказ", {}, 0, 0, "C:\\U\\a.txt"}); });
  EXPECT_EQ(dst(), "C:\\U\\a.txt");
  must([&](index::Tx& tx) { return SetUnsentDst(tx, "f1", "sender", ""); });
  EXPECT_EQ(dst(), "");
  // Setting the destination of an unknown mark succeeds and adds no row, so the count stays 1.
  must([&](index::Tx& tx) { return SetUnsentDst(tx, "nobody", "sender", "x"); });
  EXPECT_EQ(rawText("SELECT COUNT(*) FROM windows_unsent"), "1");
}

TEST_F(OpsTest, AnIndexWithoutTheQueueGainsItsTables) {
  x_.reset();
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  {
    // Opened without Schema(), so the file has the index's own tables and rows but none of the
    // queue's.
    auto x = index::Open(path_, {index::WithNameRule(index::WindowsNameRule())});
    ASSERT_TRUE(x) << x.error();
    ASSERT_TRUE((*x)->AcceptChanges(std::vector<api::Entry>{E("f1", "a.txt")}));
    // SetState returns an Error, which is false when there is none, so ASSERT_FALSE is the check
    // for success.
    ASSERT_FALSE((*x)->SetState("walkCompleted", "1"));
  }
  EXPECT_EQ(rawText(kTables), "");  // no such table
  reopen();
  EXPECT_EQ(rawText(kTables), kAllTables);
  // Adding the queue's tables must leave the earlier state and entries as they were.
  EXPECT_EQ(*x_->State("walkCompleted"), "1");
  EXPECT_THAT(rows(), ElementsAre("f1: a.txt"));
  Op op = stored({.Kind = KindEdit, .ID = "f1"});
  EXPECT_EQ(op.Seq, 1);
}

TEST_F(OpsTest, InsertReturnsTheStoredRow) {
  // Seq, Attempts, Words, Taken, Cancelled and Aside are given values that the insert must ignore:
  // neither INSERT statement names those columns, and asStored sets them back to the defaults. The
  // filled FromParent also sends the row through the full statement.
  Op given{.Seq = 77, .Kind = KindRename, .ID = "f1", .Parent = "d1", .Name = "b", .Rel = "Д\\b",
           .FromParent = "d0", .FromName = "a", .BaseSHA = NoVersion, .CopyOf = "c", .Size = 5, .WriteTime = 6,
           .USN = 7, .Attempts = 3, .Words = "w", .Taken = true, .Cancelled = true, .Aside = "x"};
  Op op = stored(given);
  EXPECT_EQ(op.Seq, 1);
  EXPECT_EQ(op.State, "ready");
  EXPECT_EQ(op.Attempts, 0);
  EXPECT_FALSE(op.Taken);
  EXPECT_FALSE(op.Cancelled);
  EXPECT_EQ(op.Words, "");
  EXPECT_EQ(op.Aside, "");
  EXPECT_EQ(op.NextAt, base::Time{});
  EXPECT_EQ(std::tie(op.Kind, op.ID, op.Parent, op.Name, op.Rel, op.FromParent, op.FromName, op.BaseSHA, op.CopyOf),
            std::tie(given.Kind, given.ID, given.Parent, given.Name, given.Rel, given.FromParent, given.FromName,
                     given.BaseSHA, given.CopyOf));
  EXPECT_EQ(std::tie(op.Size, op.WriteTime, op.USN), std::tie(given.Size, given.WriteTime, given.USN));
  // A state that is given is kept; just the empty one becomes "ready".
  EXPECT_EQ(stored({.Kind = KindEdit, .ID = "f2", .State = "waiting"}).State, "waiting");
}

// The first case passes isPlain and takes kInsertPlain. Each of the others fills something isPlain
// tests (CopyOf, then BaseSHA with a state, then FromParent and FromName) and takes kInsert.
TEST_F(OpsTest, InsertReturnsWhatReadsBackWithOrWithoutTheOtherColumns) {
  // A create with nothing but its place and stamp is stored through fewer
  // columns than one with them all: both read back as returned.
  const Op cases[] = {
      {.Kind = KindCreateFile, .ID = "#new:p", .Parent = "d1", .Name = "n", .Rel = "d\\n", .Size = 5,
       .WriteTime = 6, .USN = 7},
      {.Kind = KindCreateFile, .ID = "#new:c", .Name = "m", .Rel = "m", .CopyOf = "s1", .Size = 1},
      {.Kind = KindEdit, .ID = "f3", .Rel = "e", .BaseSHA = "sha", .Size = 2, .State = "waiting"},
      {.Kind = KindRename, .ID = "f4", .Parent = "d2", .Name = "b", .Rel = "b", .FromParent = "d0", .FromName = "a"},
  };
  for (const Op& given : cases) {
    SCOPED_TRACE(given.ID);
    // This value is built in memory by asStored, while Get below selects the row. Comparing the
    // two catches a default in the schema that no longer agrees with the one asStored fills in.
    Op op = stored(given);
    Op back;
    must([&](index::Tx& tx) -> Error {
      auto r = Get(tx, op.Seq);
      if (!r) return r.error();
      back = *r;
      return {};
    });
    EXPECT_EQ(std::tie(op.Seq, op.Kind, op.ID, op.Parent, op.Name, op.Rel, op.FromParent, op.FromName, op.BaseSHA,
                       op.CopyOf, op.State, op.Words, op.Aside),
              std::tie(back.Seq, back.Kind, back.ID, back.Parent, back.Name, back.Rel, back.FromParent, back.FromName,
                       back.BaseSHA, back.CopyOf, back.State, back.Words, back.Aside));
    EXPECT_EQ(std::tie(op.Size, op.WriteTime, op.USN, op.Attempts, op.NextAt, op.Taken, op.Cancelled),
              std::tie(back.Size, back.WriteTime, back.USN, back.Attempts, back.NextAt, back.Taken, back.Cancelled));
    EXPECT_EQ(op.State, given.State.empty() ? "ready" : given.State);
  }
}

TEST_F(OpsTest, SequenceNumbersAreNeverReused) {
  stored({.Kind = KindEdit, .ID = "a"});
  Op b = stored({.Kind = KindEdit, .ID = "b"});
  // Deletes the row with the highest number, 2. A plain INTEGER PRIMARY KEY would hand out 2 again
  // as the largest plus one; AUTOINCREMENT remembers it and gives 3. Uploads and trash parts refer
  // to operations by this number, so reuse could tie old rows to a new operation.
  must([&](index::Tx& tx) { return deleteRow(tx, b.Seq); });
  EXPECT_EQ(stored({.Kind = KindEdit, .ID = "c"}).Seq, 3);
}

TEST_F(OpsTest, GetOfAMissingRow) {
  must([&](index::Tx& tx) -> Error {
    auto op = Get(tx, 42);
    EXPECT_FALSE(op);
    if (!op) {
      // Get adds the number to the message, and the error must still be recognised as
      // ErrNotQueued, since callers tell a missing row from a failed read by it.
      EXPECT_TRUE(base::Is(op.error(), ErrNotQueued));
      EXPECT_EQ(op.error().Message(), "операции нет в очереди: 42");
    }
    return {};
  });
}

// Values the program did not write read back as they are: the sender defers
// an unknown kind; nothing crashes and nothing is dropped.
TEST_F(OpsTest, StoredValuesTheProgramDoesNotKnowReadBack) {
  must([&](index::Tx& tx) -> Error {
    // The text holds a zero byte and bytes that are not UTF-8, the flags are neither 0 nor 1, and
    // the size is a word. SQLite keeps that word as text in the INTEGER column because it cannot
    // be converted.
    return base::ErrorOf(tx.Exec(
        "INSERT INTO windows_ops (kind, entry, words, cancelled, next_at, taken, size) VALUES "
        "('Teleport', 'f1', CAST(X'FF00FE' AS TEXT), 2, 0, 5, 'много')"));
  });
  must([&](index::Tx& tx) -> Error {
    auto all = Ops(tx);
    if (!all) return all.error();
    EXPECT_EQ(all->size(), 1u);
    const Op& op = all->front();
    EXPECT_EQ(op.Kind, "Teleport");
    // The length is given because a plain literal would end at the zero byte and compare one byte
    // instead of three.
    EXPECT_EQ(op.Words, std::string("\xFF\0\xFE", 3));
    // scanOp counts any number but zero as true, so 2 and 5 both read as set. The size, a word,
    // reads as 0.
    EXPECT_TRUE(op.Cancelled);
    EXPECT_TRUE(op.Taken);
    EXPECT_EQ(op.NextAt, base::Time{});
    EXPECT_EQ(op.Size, 0);
    auto of = Of(tx, "f1");
    if (!of) return of.error();
    EXPECT_EQ(of->size(), 1u);
    return {};
  });
}

TEST_F(OpsTest, DropIDsTakesOperationsUploadsAndStampsOfThoseEntries) {
  Op a = stored({.Kind = KindEdit, .ID = "a"});
  Op b = stored({.Kind = KindEdit, .ID = "b"});
  must([&](index::Tx& tx) -> Error {
    for (const Op& op : {a, b}) {
      if (Error err = SetUpload(tx, {.Op = op.Seq, .UploadID = "u"})) return err;
      if (Error err = SetStamp(tx, op.ID, {1, 2, 3, "s"})) return err;
    }
    // An empty list removes nothing and is not an error. In the next call "zz" has no rows and is
    // passed over.
    if (Error err = dropIDs(tx, {})) return err;
    return dropIDs(tx, std::vector<std::string>{"a", "zz"});
  });
  EXPECT_THAT(queue(), ElementsAre("2 Edit b /"));
  must([&](index::Tx& tx) -> Error {
    // The star opens the Result; what is tested is the optional inside, that is, whether the row
    // exists.
    EXPECT_FALSE(*UploadOf(tx, a.Seq));
    EXPECT_TRUE(*UploadOf(tx, b.Seq));
    EXPECT_FALSE(*StampOf(tx, "a"));
    EXPECT_TRUE(*StampOf(tx, "b"));
    EXPECT_FALSE(hasRows(tx, "a"));
    EXPECT_TRUE(hasRows(tx, "b"));
    return {};
  });
}

// The many-id reads answer for each id as the one-id reads do: an id with
// operations, one with none, one with a bare disk version, one named twice.
TEST_F(OpsTest, OfManyAndStampsOfAnswerAsOfAndStampOf) {
  // "a" gets operations 1 and 3 with one of "b" between them, so its list has to be gathered from
  // rows that are not adjacent and stay in the order of seq.
  stored({.Kind = KindEdit, .ID = "a"});
  stored({.Kind = KindCreateFile, .ID = "b"});
  stored({.Kind = KindRename, .ID = "a"});
  must([&](index::Tx& tx) -> Error {
    if (Error err = SetStamp(tx, "a", {1, 2, 3, "s"})) return err;
    if (Error err = SetDiskVersion(tx, "c", std::string(64, 'c'))) return err;
    // "a" is named twice, yet its operations must not be listed twice: the ids go into an IN test,
    // where a repeat adds no rows.
    const std::vector<std::string> ids{"a", "b", "c", "zz", "a"};
    auto many = OfMany(tx, ids);
    if (!many) return many.error();
    auto stamps = StampsOf(tx, ids);
    if (!stamps) return stamps.error();
    for (const auto& id : ids) {
      SCOPED_TRACE(id);
      auto one = Of(tx, id);
      if (!one) return one.error();
      auto got = many->find(id);
      std::vector<int64_t> want, have;
      for (auto& op : *one) want.push_back(op.Seq);
      if (got != many->end()) {
        for (auto& op : got->second) have.push_back(op.Seq);
      }
      EXPECT_EQ(have, want);
      EXPECT_EQ(got != many->end(), !one->empty()) << "no list for an id without operations";
      auto st = StampOf(tx, id);
      if (!st) return st.error();
      auto f = stamps->find(id);
      // "c" has a disk version but no stamp, so both reads must answer with nothing for it. That
      // leaves one stamp, that of "a", in the count below.
      EXPECT_EQ(f != stamps->end() ? std::optional<Stamp>(f->second) : std::nullopt, *st);
    }
    EXPECT_EQ(many->size(), 2u);
    EXPECT_EQ(stamps->size(), 1u);
    EXPECT_TRUE(OfMany(tx, {})->empty());
    EXPECT_TRUE(StampsOf(tx, {})->empty());
    return {};
  });
}

TEST_F(OpsTest, LocalPaths) {
  accept({Folder("d1", "Документы"), Folder("d2", "Отчёты", "d1"), E("f1", "итог.txt", "d2"),
          E("t1", "старое.txt").trashed(), E("lost", "x", "nowhere")});
  // Hidden before the paths are asked for, so "d2" and "f1" inside it have none, while "f2", put
  // straight into "d1", still does.
  must([](index::Tx& tx) { return tx.Hide("d2"); });
  accept({E("f2", "b.txt", "d1")});
  // An empty optional means no path, while "" is the path of the top itself, where the walk ends
  // before its first lookup. For "f2" the walk gathers "b.txt" and then "Документы", and joins
  // them in reverse.
  struct Case {
    std::string id;
    std::optional<std::string> want;
  } cases[] = {
      {"f2", "Документы\\b.txt"}, {"d1", "Документы"}, {"", ""},        {"f1", std::nullopt},
      {"d2", std::nullopt},       {"lost", std::nullopt}, {"zz", std::nullopt},
  };
  must([&](index::Tx& tx) -> Error {
    // "t1" was stored at its live place; put it under "#trash" as a change page would.
    if (auto r = tx.Exec("UPDATE items SET parent = '#trash' WHERE id = 't1'"); !r) return r.error();
    auto t = LocalPath(tx, "t1");
    // Having no path is a successful answer, so the Result must hold a value and the optional in
    // it must be empty.
    EXPECT_TRUE(t && !*t);
    for (const auto& c : cases) {
      auto p = LocalPath(tx, c.id);
      if (!p) return p.error();
      EXPECT_EQ(*p, c.want) << c.id;
    }
    return {};
  });
}

TEST(LocalPathBy, LongChainsAndFailures) {
  // A chain of rows "n<depth>", each under the one before, "n1" at the top.
  auto chain = [](std::string_view id) -> base::Result<std::optional<index::Placed>> {
    int depth = std::stoi(std::string(id.substr(1)));
    index::Placed p;
    p.LocalName = "x";
    // "n1" has the empty parent, which ends the walk. An id "n<depth>" thus takes exactly depth
    // lookups.
    p.Parent = depth == 1 ? "" : "n" + std::to_string(depth - 1);
    return p;
  };
  auto deep = LocalPathBy(chain, "n100000");
  ASSERT_TRUE(deep);
  ASSERT_TRUE(*deep);
  // 100000 names of one letter and 99999 separators between them make 199999.
  EXPECT_EQ((*deep)->size(), 100000u * 2 - 1);
  // The count is checked before each lookup and may reach 100000. Starting at "n100002" it is
  // 100001 when the walk comes to "n1", so this is the shortest chain that is refused; "n100001"
  // would still pass.
  auto deeper = LocalPathBy(chain, "n100002");
  ASSERT_TRUE(deeper);
  EXPECT_FALSE(*deeper);
  Error boom = Error::New("диск");
  // A failed lookup must come back as the error itself, not as "no path", which would say that the
  // entry has no place on disk.
  auto failed = LocalPathBy([&](std::string_view) -> base::Result<std::optional<index::Placed>> { return base::Fail(boom); },
                            "a");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), boom));
}

TEST_F(OpsTest, QueueWritesCommitDurably) {
  // Installed before the index is reopened, so that its files are opened through the counter.
  sqlite::testing::FileCount::Install();
  reopen();  // through the counting layer
  // A first write before the count is taken keeps the syncs of opening and of the first commit out
  // of the differences below.
  stored({.Kind = KindEdit, .ID = "warm"});
  int before = sqlite::testing::FileCount::LogSyncs();
  stored({.Kind = KindEdit, .ID = "a"});
  must([](index::Tx& tx) { return SetStamp(tx, "a", {1, 2, 3, ""}); });
  must([](index::Tx& tx) { return SetUnsent(tx, {.ID = "a", .Rel = "a", .Owner = "sender"}); });
  // Three transactions, one sync for each.
  EXPECT_EQ(sqlite::testing::FileCount::LogSyncs() - before, 3);
  before = sqlite::testing::FileCount::LogSyncs();
  must([](index::Tx& tx) { return base::ErrorOf(Ops(tx)); });
  ASSERT_TRUE(x_->AcceptChanges(std::vector<api::Entry>{E("f1", "a.txt")}));
  EXPECT_EQ(sqlite::testing::FileCount::LogSyncs() - before, 0) << "reading and server rows are not synced";
  // Taking is synced (the sender decides by it what may have reached the
  // service), and so is completing.
  must([](index::Tx& tx) { return base::ErrorOf(Next(tx, base::Time{})); });
  EXPECT_EQ(sqlite::testing::FileCount::LogSyncs() - before, 1);
  must([](index::Tx& tx) { return Done(tx, 1, E("warm", "warm.txt")); });
  EXPECT_EQ(sqlite::testing::FileCount::LogSyncs() - before, 2);
}

// Bookkeeping written Later needs no sync of its own and reaches the disk with
// the next synced commit; in a transaction with local work it is synced with it.
TEST_F(OpsTest, LaterWritesRideWithTheNextSyncedCommit) {
  sqlite::testing::FileCount::Install();
  reopen();
  stored({.Kind = KindEdit, .ID = "warm"});
  int before = sqlite::testing::FileCount::LogSyncs();
  // Operation 1 is "warm". This and the next two are transactions of their own, so a sync in any
  // of them would show in the count.
  must([](index::Tx& tx) { return SetUpload(tx, {.Op = 1, .UploadID = "u", .NextPart = 1}, Sync::Later); });
  must([](index::Tx& tx) { return SetStamp(tx, "a", {1, 2, 3, ""}, Sync::Later); });
  must([](index::Tx& tx) { return ClearConversion(tx, "a", Sync::Later); });
  EXPECT_EQ(sqlite::testing::FileCount::LogSyncs() - before, 0);
  // One transaction mixes a Later write with one of the default kind. The second asks for a sync,
  // and the commit then covers both with a single one.
  must([](index::Tx& tx) -> Error {
    if (Error err = SetStamp(tx, "b", {4, 5, 6, ""}, Sync::Later)) return err;
    return SetUpload(tx, {.Op = 1, .UploadID = "u", .NextPart = 2});
  });
  EXPECT_EQ(sqlite::testing::FileCount::LogSyncs() - before, 1);
  // Closes and reopens to read from the file. NextPart must be 2, the later of the two uploads
  // written, and the stamp of "a", written Later, must be there with its USN of 3.
  x_.reset();
  reopen();
  must([](index::Tx& tx) -> Error {
    auto u = UploadOf(tx, 1);
    auto a = StampOf(tx, "a");
    if (!u || !*u || (*u)->NextPart != 2 || !a || !*a || (*a)->USN != 3) return Error::New("записи не сохранились");
    return {};
  });
}

}  // namespace
}  // namespace velkor::queue::testing
