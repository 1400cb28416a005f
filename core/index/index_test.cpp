/*
 * Drives the SQLite-backed index through its own calls and checks the outcome there and, where the
 * stored form matters, through a second connection to the same file. Tests open an index on a path
 * in a fresh temporary directory, fill it with rows inside Update transactions, and read them back
 * through the index, a Reader, a View or a Tx. The threaded tests fix the order of events with
 * latches, so the expected interleaving does not hang on timing. An Error is true when something
 * failed, so EXPECT_FALSE around a call that returns one asserts success.
 */
#include "core/index/index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/latch.h"
#include "base/tempdir_test.h"
#include "core/names/names.h"

namespace velkor::index {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Error;

// Gives a test its own directory and index path. The file itself does not exist until open(),
// Open() or raw() makes it, which lets a test prepare an old or damaged file first, or assert that
// no file was made.
class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = base::MakeTestDir("velkor-index");
    // A fatal failure in SetUp keeps the test body from running, so no test works on an empty
    // path.
    ASSERT_FALSE(dir_.empty());
    path_ = (dir_ / "index.sqlite3").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Opens under the Windows rule unless options are given. A list passed in replaces the default
  // altogether, so open({WithSchema(...)}) runs under the index's own default rule, "linux". On
  // failure it records the message and returns null, so a test that goes on to use the pointer
  // should assert it first.
  std::unique_ptr<Index> open(std::vector<Option> opts = {WithNameRule(WindowsNameRule())}) {
    auto x = Open(path_, std::move(opts));
    EXPECT_TRUE(x) << x.error().Message();
    return x ? std::move(*x) : nullptr;
  }

  // A connection of its own, as another program (or an older client) would have.
  std::unique_ptr<sqlite::Conn> raw() {
    // Also creates the file when there is none: the migration tests call this before any index has
    // been opened.
    auto c = sqlite::Conn::Open(sqlite::FileURI(path_), true);
    EXPECT_TRUE(c) << c.error().Message();
    return std::move(*c);
  }
  // Reads a state key as committed in the file. The "<missing>" answer tells an absent row from a
  // stored empty value, which Index::State cannot do, since it returns "" for an absent key.
  std::string rawState(const std::string& key) {
    auto c = raw();
    auto rows = c->Query("SELECT value FROM state WHERE key = ?", {key});
    if (!rows || !rows->Next().value_or(false)) return "<missing>";
    return rows->Text(0);
  }

  fs::path dir_;
  std::string path_;
};

// Fills in just the id, name and type; tests that need a SHA256, ParentID or DeletedAt set it on
// the result.
api::Entry entry(std::string id, std::string name, std::string type = "file") {
  api::Entry e;
  e.ID = std::move(id);
  e.Name = std::move(name);
  e.Type = std::move(type);
  return e;
}

// Inserts a row the way the storing code will, with the rule's key.
Error put(Tx& tx, const api::Entry& e, std::string parent, std::string local = "") {
  // The key is made from the local name, not from the entry's name, and the unique index on
  // (parent, name_key) works on that key. Under the Windows rule "a" and "A" therefore collide in
  // one parent.
  if (local.empty()) local = tx.rule().Local(e.Name);
  // The parent column comes from the argument, not from e.ParentID, so a test can place a row
  // independently of its entry. Columns left out take their table defaults, for example content
  // 'cloud' and pinned 0.
  return base::ErrorOf(tx.Exec(
      "INSERT INTO items (id, parent, local_name, name_key, name, access, seen, entry) "
      "VALUES (?, ?, ?, ?, ?, ?, 0, ?)",
      {e.ID, parent, local, tx.rule().Key(local), e.Name, e.Access, api::EncodeEntry(e)}));
}

// Runs put in a transaction of its own, so it must not be called from inside an Update on the same
// index; that would return ErrInsideTx.
Error putRow(Index& x, const api::Entry& e, std::string parent = "") {
  return x.Update([&](Tx& tx) { return put(tx, e, parent); });
}

// --- Opening ---

TEST_F(IndexTest, FreshFileGetsSchemaRuleAndExtensions) {
  int ran = 0;
  // The second migration inserts into the table made by the first, so this passes only if they run
  // in the given order. The recorded extension version is the number of migrations applied, here
  // 2.
  auto x = open({WithNameRule(WindowsNameRule()),
                 WithSchema("windows", {SQL({"CREATE TABLE windows_ops (n INTEGER)"}),
                                        [&](Tx& tx) { ++ran; return base::ErrorOf(tx.Exec("INSERT INTO windows_ops VALUES (1)")); }})});
  ASSERT_TRUE(x);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(x->State("schema").value(), "5");
  EXPECT_EQ(x->State("nameRule").value(), "windows");
  EXPECT_EQ(x->State("schema:windows").value(), "2");
  // Absent keys read as an empty string, not as an error, and WalkCompleted takes that as false.
  EXPECT_EQ(x->State("walkCompleted").value(), "");
  EXPECT_EQ(x->State("cursor").value(), "");
  EXPECT_TRUE(x->Empty().value());
  EXPECT_EQ(x->WalkCompleted().value(), false);
  EXPECT_EQ(rawState("schema"), "5");
  // WAL journal and a busy timeout on the writer.
  auto c = raw();
  // WAL mode is stored in the database file, so a separate connection can see it.
  auto mode = c->Query("PRAGMA journal_mode");
  ASSERT_TRUE(mode && mode->Next().value());
  EXPECT_EQ(mode->Text(0), "wal");
}

TEST_F(IndexTest, ReopeningCurrentVersionsChangesNothing) {
  int ran = 0;
  // Builds the options anew for each opening, because open() consumes the vector it is given. Both
  // lists hold the same single migration, so the second opening must find version 1 recorded and
  // leave ran at 1.
  auto opts = [&] {
    return std::vector<Option>{WithNameRule(WindowsNameRule()),
                               WithSchema("q", {[&](Tx&) { ++ran; return Error(); }})};
  };
  {
    // The inner scope ends this index before the file is opened again, so the values read below
    // come from the file.
    auto x = open(opts());
    ASSERT_FALSE(x->SetState("walkCompleted", "1"));
    ASSERT_FALSE(x->SetState("cursor", "c9"));
    ASSERT_FALSE(x->Close());
  }
  auto x = open(opts());
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(x->State("walkCompleted").value(), "1");
  EXPECT_EQ(x->State("cursor").value(), "c9");
  EXPECT_TRUE(x->WalkCompleted().value());
}

// The file of a client at schema version 1: the first table layout only.
void makeVersion1(sqlite::Conn& c, std::string version) {
  // Two rows that differ in what migration must keep: 'a' has local content with a content_sha,
  // 'b' is cloud only. The version is a parameter so that the same tables can be stamped with
  // other numbers. ASSERT needs a void function and returns from this helper alone, not from the
  // test that called it.
  ASSERT_FALSE(c.ExecScript(R"(
    CREATE TABLE items (id TEXT PRIMARY KEY, parent TEXT NOT NULL, local_name TEXT NOT NULL,
      name_key TEXT NOT NULL, name TEXT NOT NULL, access TEXT NOT NULL, tag TEXT,
      seen INTEGER NOT NULL, content TEXT NOT NULL DEFAULT 'cloud',
      content_sha TEXT NOT NULL DEFAULT '', pinned INTEGER NOT NULL DEFAULT 0,
      last_open INTEGER NOT NULL DEFAULT 0, entry TEXT NOT NULL);
    CREATE UNIQUE INDEX items_name ON items(parent, name_key);
    CREATE TABLE state (key TEXT PRIMARY KEY, value TEXT NOT NULL);
    CREATE TABLE partials (id TEXT PRIMARY KEY, sha256 TEXT NOT NULL);
    INSERT INTO state VALUES ('walkCompleted', '1'), ('cursor', 'c1'), ('nameRule', 'windows');
    INSERT INTO items (id, parent, local_name, name_key, name, access, seen, content, content_sha, entry)
      VALUES ('a', '', 'a', 'A', 'a', '', 1, 'local', 'abc', '{"id":"a","name":"a"}'),
             ('b', '', 'b', 'B', 'b', '', 1, 'cloud', '', '{"id":"b","name":"b"}');
  )"));
  ASSERT_TRUE(c.Exec("INSERT INTO state VALUES ('schema', ?)", {version}));
}

TEST_F(IndexTest, MigratesAnOlderFile) {
  makeVersion1(*raw(), "1");
  auto x = open();
  ASSERT_TRUE(x);
  EXPECT_EQ(x->State("schema").value(), "5");
  // The file came with walkCompleted '1' and cursor 'c1'; migrating drops both. The recorded name
  // rule is 'windows', which matches open()'s default, so the opening is not refused.
  EXPECT_EQ(x->State("walkCompleted").value(), "");
  EXPECT_EQ(x->State("cursor").value(), "");
  auto a = x->Placed("a").value();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->SeenSHA, "abc");  // local content counts as seen
  EXPECT_FALSE(a->Held);
  EXPECT_EQ(x->Placed("b").value()->SeenSHA, "");
  // The partials table of version 1 has no column but id and sha256, so this shows that the
  // migrated table can also store and return a version.
  EXPECT_FALSE(x->SetPartialVersion("a", "v1"));
  EXPECT_EQ(x->PartialVersion("a").value(), "v1");
}

TEST_F(IndexTest, StoredVersionDecidesWhatRuns) {
  // With 5 as the current version, "3" and "4" leave migrations to run, and running them clears
  // walkCompleted and cursor. "5" leaves nothing to run and keeps them. "+5" is read as the number
  // 5, and since nothing runs, its text stays in the file as it was.
  struct Case {
    std::string stored;
    bool keysKept;
  } cases[] = {{"3", false}, {"4", false}, {"5", true}, {"+5", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Starts each case from an absent file, since makeVersion1 creates its tables and would fail
    // on existing ones. The index of the previous case is gone by now, as it was local to the loop
    // body.
    fs::remove(path_);
    {
      auto r = raw();
      makeVersion1(*r, c.stored);
      // Versions 2 and 3 added these columns.
      ASSERT_FALSE(r->ExecScript("ALTER TABLE items ADD COLUMN held INTEGER NOT NULL DEFAULT 0;"
                                 "ALTER TABLE items ADD COLUMN seen_sha TEXT NOT NULL DEFAULT ''"));
    }
    auto x = open();
    ASSERT_TRUE(x);
    EXPECT_EQ(x->State("walkCompleted").value(), c.keysKept ? "1" : "");
    EXPECT_EQ(x->State("cursor").value(), c.keysKept ? "c1" : "");
    EXPECT_EQ(x->State("schema").value(), c.keysKept ? c.stored : "5");
  }
}

TEST_F(IndexTest, RefusesANewerOrUnreadableSchema) {
  {
    auto r = raw();
    // A version one above the current 5 is enough to be refused. The file holds no other table and
    // no name rule, so anything written before the refusal would show up below.
    ASSERT_FALSE(r->ExecScript("CREATE TABLE state (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                               "INSERT INTO state VALUES ('schema', '6')"));
  }
  auto x = Open(path_, {WithNameRule(WindowsNameRule())});
  ASSERT_FALSE(x);
  EXPECT_EQ(x.error(), ErrNewerIndex);
  EXPECT_EQ(rawState("nameRule"), "<missing>");  // nothing was written
  EXPECT_EQ(rawState("schema"), "6");

  // Only plain integers are accepted: a letter, a minus sign, a fraction and a leading space each
  // fail, and so does a twenty-digit number too large for 64 bits. Failing to parse is told apart
  // from ErrNewerIndex by its own message, which quotes the stored text.
  for (std::string bad : {"x", "-1", "5.0", " 5", "99999999999999999999"}) {
    raw()->Exec("UPDATE state SET value = ? WHERE key = 'schema'", {bad});
    auto y = Open(path_, {WithNameRule(WindowsNameRule())});
    ASSERT_FALSE(y) << bad;
    EXPECT_EQ(y.error().Message(), "номер схемы указателя \"" + bad + "\" не читается");
  }
}

TEST_F(IndexTest, ExtensionsRunFromTheirStoredVersion) {
  std::vector<std::string> ran;
  auto step = [&](std::string name) -> Migration {
    // The name is captured by value because the migration runs after step() has returned; ran is
    // captured by reference so that all steps write to one log.
    return [&ran, name](Tx&) {
      ran.push_back(name);
      return Error();
    };
  };
  // The returned index is dropped at the end of the statement, which closes the file before the
  // next opening. It leaves "a" at version 1 and "b" at version 2.
  open({WithSchema("a", {step("a1")}), WithSchema("b", {step("b1"), step("b2")})});
  EXPECT_EQ(ran, (std::vector<std::string>{"a1", "b1", "b2"}));  // the first extension first

  ran.clear();
  // "a" is stored at 1 and now has two migrations, so just "a2" runs; "b" is stored at 2 and has
  // two, so none of its steps do.
  open({WithSchema("a", {step("a1"), step("a2")}), WithSchema("b", {step("b1"), step("b2")})});
  EXPECT_EQ(ran, (std::vector<std::string>{"a2"}));

  // Fewer migrations than stored: newer index, and no other extension runs.
  ran.clear();
  // "a" has a step to run and comes first, yet "b" is stored at 2 with one migration given. The
  // opening must fail without a3 running, so a mismatch in a later extension stops the earlier
  // ones as well.
  auto x = Open(path_, {WithSchema("a", {step("a1"), step("a2"), step("a3")}),
                        WithSchema("b", {step("b1")})});
  ASSERT_FALSE(x);
  // The error is wrapped with the extension's name, so it has to be matched with Is; comparing
  // with == fits only the base schema's bare error.
  EXPECT_TRUE(base::Is(x.error(), ErrNewerIndex));
  EXPECT_EQ(x.error().Message(), "расширение указателя \"b\": " + ErrNewerIndex.Message());
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(rawState("schema:a"), "2");
}

TEST_F(IndexTest, FailingMigrationRollsBackEverything) {
  // The first statement succeeds and the second fails on a table that does not exist, so there is
  // real work to undo when the error comes.
  auto x = Open(path_, {WithSchema("q", {SQL({"CREATE TABLE q1 (n)", "INSERT INTO nowhere VALUES (1)"})})});
  ASSERT_FALSE(x);
  EXPECT_TRUE(x.error().Message().starts_with("расширение указателя \"q\": SQLite: no such table"))
      << x.error().Message();
  auto c = raw();
  // sqlite_master lists the tables and indexes of the file. Zero rows means that the base schema
  // and the extensions share one transaction: neither q1 nor items and state are left.
  auto rows = c->Query("SELECT COUNT(*) FROM sqlite_master");
  ASSERT_TRUE(rows && rows->Next().value());
  EXPECT_EQ(rows->Int(0), 0);  // not even the base schema stayed
}

TEST_F(IndexTest, ExtensionTxEndsWithItsMigrations) {
  std::optional<Tx> kept;
  // Copies the Tx out of its migration. The index is a temporary that is destroyed at the end of
  // this statement, so the copy must answer ErrTxDone without relying on the transaction or on the
  // index.
  open({WithSchema("k", {[&](Tx& tx) {
    kept = tx;
    return Error();
  }})});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Exec("SELECT 1").error(), ErrTxDone);
}

TEST_F(IndexTest, BadOptionsFailBeforeTouchingTheFile) {
  Migration none = [](Tx&) { return Error(); };
  // An upper-case letter, a hyphen and an empty name break the name rule. "q_1" passes it, with
  // its digit and underscore, and so reaches the check for duplicates. In the last case both names
  // are bad and just the first is reported.
  struct Case {
    std::vector<Option> opts;
    std::string message;
  } cases[] = {
      {{WithSchema("Windows", {none})}, "имя расширения указателя \"Windows\": допустимы a–z, 0–9 и _"},
      {{WithSchema("win-dows", {none})}, "имя расширения указателя \"win-dows\": допустимы a–z, 0–9 и _"},
      {{WithSchema("", {none})}, "имя расширения указателя \"\": допустимы a–z, 0–9 и _"},
      {{WithSchema("q_1", {none}), WithSchema("q_1", {none})}, "расширение указателя \"q_1\" дано дважды"},
      // Only the first failure is told.
      {{WithSchema("A", {}), WithSchema("B", {})}, "имя расширения указателя \"A\": допустимы a–z, 0–9 и _"},
  };
  for (auto& c : cases) {
    auto x = Open(path_, std::move(c.opts));
    ASSERT_FALSE(x);
    EXPECT_EQ(x.error().Message(), c.message);
    // Opening SQLite would create the file, so its absence shows that the options are checked
    // before that.
    EXPECT_FALSE(fs::exists(path_));
  }
}

TEST_F(IndexTest, NamingRuleIsRecordedAndEnforced) {
  {
    // An empty list is not the same as no argument: it overrides open()'s Windows default, so the
    // index falls back to its own rule.
    auto x = open({});  // default rule
    EXPECT_EQ(x->State("nameRule").value(), "linux");
  }
  auto w = Open(path_, {WithNameRule(WindowsNameRule())});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), ErrNameRuleMismatch);
  // A rule given just by the name "linux" is accepted, since it agrees with the recorded name.
  EXPECT_TRUE(open({WithNameRule({"linux"})}));
  // A file without a recorded rule gets the one it is opened with.
  raw()->Exec("DELETE FROM state WHERE key = 'nameRule'");
  auto x = open();
  EXPECT_EQ(x->State("nameRule").value(), "windows");
}

TEST_F(IndexTest, UnopenablePathFails) {
  // A directory standing at the path cannot be opened as a database, and in the second check the
  // parent folder does not exist: the index does not create it.
  fs::create_directories(dir_ / "dir.sqlite3");
  EXPECT_FALSE(Open((dir_ / "dir.sqlite3").string()));
  EXPECT_FALSE(Open((dir_ / "missing" / "index.sqlite3").string()));
}

// A profile under a Cyrillic user name: the index is made at that very path, not
// at the path's ANSI rendering (which a narrow path would give on Windows).
TEST_F(IndexTest, OpensUnderACyrillicFolder) {
  const fs::path folder = dir_ / base::FsPath("Пользователь Иван");
  fs::create_directories(folder);
  const std::string path = base::PathText(folder / "index.sqlite3");
  {
    // Opens without options both here and on reopening, so the two openings agree on the default
    // name rule.
    auto x = Open(path);
    ASSERT_TRUE(x) << x.error();
    ASSERT_FALSE(putRow(**x, entry("a", "a")));
  }
  EXPECT_TRUE(fs::exists(folder / "index.sqlite3"));
  size_t entries = 0;
  // Counts what lies beside the expected folder. A file created under a garbled name would add 1,
  // while the folder itself counts 0.
  for (const auto& e : fs::directory_iterator(dir_)) entries += e.path() == folder ? 0 : 1;
  EXPECT_EQ(entries, 0u) << "the index went elsewhere";
  auto again = Open(path);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE((*again)->Placed("a").value());
}

// --- Transactions ---

TEST_F(IndexTest, UpdateCommitsOrRollsBack) {
  auto x = open();
  ASSERT_FALSE(putRow(*x, entry("a", "a")));
  EXPECT_TRUE(x->Placed("a").value());

  Error mine = Error::New("моя ошибка");
  // Makes two kinds of change, an insert and a delete, so that the checks below can see both
  // undone. The error returned by the function comes back from Update as it is, not wrapped.
  Error got = x->Update([&](Tx& tx) {
    EXPECT_FALSE(put(tx, entry("b", "b"), ""));
    EXPECT_FALSE(base::ErrorOf(tx.Exec("DELETE FROM items WHERE id = 'a'")));
    return mine;
  });
  EXPECT_EQ(got, mine);
  EXPECT_FALSE(x->Placed("b").value());
  EXPECT_TRUE(x->Placed("a").value());

  // A throwing function: rolled back, the lock free again, the exception passed on.
  EXPECT_THROW(x->Update([&](Tx& tx) -> Error {
    EXPECT_FALSE(put(tx, entry("c", "c"), ""));
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_FALSE(x->Placed("c").value());
  // This call would hang or be refused if the exception had left the lock held or the transaction
  // open.
  EXPECT_FALSE(putRow(*x, entry("d", "d")));

  // A failing statement inside does not stop the function from deciding.
  EXPECT_FALSE(x->Update([&](Tx& tx) {
    // A broken unique constraint undoes just its own statement in SQLite and leaves the
    // transaction open. The function ignores this failure and returns the result of the next put,
    // so "e" is committed.
    EXPECT_TRUE(put(tx, entry("a2", "A"), ""));  // same key as "a" under the Windows rule
    return put(tx, entry("e", "e"), "");
  }));
  EXPECT_TRUE(x->Placed("e").value());
}

TEST_F(IndexTest, KeptTxIsDone) {
  auto x = open();
  ASSERT_FALSE(putRow(*x, entry("a", "a")));
  std::optional<Tx> kept;
  ASSERT_FALSE(x->Update([&](Tx& tx) {
    // The copy outlives the call, while its transaction ends when the function returns. Each
    // method below must notice that and refuse, not run outside a transaction.
    kept = tx;
    return Error();
  }));
  EXPECT_EQ(kept->Exec("SELECT 1").error(), ErrTxDone);
  EXPECT_EQ(kept->Query("SELECT 1").error(), ErrTxDone);
  EXPECT_EQ(kept->Placed("a").error(), ErrTxDone);
  EXPECT_EQ(kept->Children("").error(), ErrTxDone);
  EXPECT_EQ(kept->Lookup("", "a").error(), ErrTxDone);
  EXPECT_EQ(kept->PlacedMany(std::vector<std::string>{"a"}).error(), ErrTxDone);
  EXPECT_EQ(kept->SetContent("a", "local", "x"), ErrTxDone);
  EXPECT_EQ(kept->SetSeen("a", "x"), ErrTxDone);
  // QueryRow reports the end of the transaction with the sqlite layer's error, unlike the other
  // calls here, so a caller that compares with ErrTxDone will not match it.
  EXPECT_EQ(kept->QueryRow("SELECT 1").error(), sqlite::ErrTxEnded);
  // Also after a rollback.
  x->Update([&](Tx& tx) {
    kept = tx;
    return Error::New("нет");
  });
  EXPECT_EQ(kept->Exec("SELECT 1").error(), ErrTxDone);
}

TEST_F(IndexTest, IndexCalledFromInsideItsTransaction) {
  auto x = open();
  ASSERT_FALSE(putRow(*x, entry("a", "a")));
  ASSERT_FALSE(x->Update([&](Tx& tx) {
    // The calling thread already holds the index's turn, so waiting for it would block forever.
    // These calls, Close among them, answer ErrInsideTx at once.
    EXPECT_EQ(x->Placed("a").error(), ErrInsideTx);
    EXPECT_EQ(x->State("k").error(), ErrInsideTx);
    EXPECT_EQ(x->SetState("k", "v"), ErrInsideTx);
    EXPECT_EQ(x->Update([](Tx&) { return Error(); }), ErrInsideTx);
    EXPECT_EQ(x->Close(), ErrInsideTx);
    EXPECT_TRUE(tx.Placed("a").value());
    // A Reader does not need the writer's turn and may be used inside a transaction. It sees
    // committed rows, and "a" was committed before this one began.
    EXPECT_TRUE(x->Reader().Placed("a").value());
    auto row = tx.QueryRow("SELECT name FROM items WHERE id = ?", {"a"});
    EXPECT_TRUE(row);
    EXPECT_EQ(row->Text(0), "a");
    // A missing row is an error for QueryRow, whereas Placed reports it as an empty optional.
    EXPECT_EQ(tx.QueryRow("SELECT name FROM items WHERE id = ?", {"zz"}).error(), sqlite::ErrNoRows);
    return Error();
  }));
  // The refused SetState left nothing behind.
  EXPECT_TRUE(x->State("k").value().empty());
}

TEST_F(IndexTest, TwoThreadsTakeTurns) {
  auto x = open();
  std::mutex mu;
  std::vector<std::string> events;
  auto note = [&](std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  };
  // The latch makes sure the second thread starts only once the first is inside its transaction,
  // so the order of the events is fixed.
  base::Latch firstInside(1);
  std::atomic<bool> secondCalling = false;
  std::jthread first([&] {
    x->Update([&](Tx& tx) {
      note("first begins");
      firstInside.count_down();
      while (!secondCalling) std::this_thread::yield();
      // The pause only makes it likely that the second thread is already waiting when the guard is
      // tested. The expected order does not depend on it, because the first thread keeps its turn
      // either way.
      std::this_thread::sleep_for(20ms);  // let the second reach the lock
      // The guard refuses this thread at once although another one waits.
      EXPECT_EQ(x->State("walk").error(), ErrInsideTx);
      EXPECT_FALSE(put(tx, entry("a", "a"), ""));
      note("first ends");
      return Error();
    });
  });
  firstInside.wait();
  std::jthread second([&] {
    // Must be set before Update: inside the function it would be reached only after the first
    // transaction ends, and that one spins until it sees this flag.
    secondCalling = true;
    x->Update([&](Tx& tx) {
      note("second begins");
      // The first transaction has committed.
      EXPECT_TRUE(tx.Placed("a").value());
      return Error();
    });
  });
  // After both joins no thread writes to events any more, so they can be read without the mutex.
  first.join();
  second.join();
  EXPECT_EQ(events, (std::vector<std::string>{"first begins", "first ends", "second begins"}));
}

TEST_F(IndexTest, ReaderSeesTheLastCommitBesideAnOpenTransaction) {
  auto x = open();
  ASSERT_FALSE(putRow(*x, entry("old", "old")));
  Reader r = x->Reader();
  // written holds the main thread until the changes have been made, and checked holds the
  // transaction open until they have been looked for from outside.
  base::Latch written(1), checked(1);
  std::jthread writer([&] {
    x->Update([&](Tx& tx) {
      EXPECT_FALSE(put(tx, entry("new", "new"), ""));
      EXPECT_FALSE(base::ErrorOf(tx.Exec("UPDATE items SET local_name = 'changed' WHERE id = 'old'")));
      written.count_down();
      checked.wait();
      return Error();
    });
  });
  written.wait();
  // Both the inserted row and the changed name must stay invisible until the commit. The same
  // Reader, taken before the transaction, then sees them without being renewed.
  EXPECT_FALSE(r.Placed("new").value());
  auto old = r.Placed("old").value();
  ASSERT_TRUE(old);
  EXPECT_EQ(old->LocalName, "old");
  checked.count_down();
  writer.join();
  EXPECT_TRUE(r.Placed("new").value());
  EXPECT_EQ(r.Placed("old").value()->LocalName, "changed");
}

// A view reads the last commit beside an open transaction, in one snapshot, and
// cannot write.
TEST_F(IndexTest, AViewReadsOneSnapshotBesideAnOpenTransaction) {
  auto x = open();
  ASSERT_FALSE(putRow(*x, entry("old", "old")));
  base::Latch inView(1), written(1);
  std::jthread writer([&] {
    // Waits until the view has done its first read, so that this commit certainly falls after the
    // snapshot was taken.
    inView.wait();
    EXPECT_FALSE(x->Update([&](Tx& tx) { return put(tx, entry("new", "new"), ""); }));
    written.count_down();
  });
  Error err = x->View([&](Tx& tx) -> Error {
    EXPECT_TRUE(tx.Placed("old").value());
    inView.count_down();
    // The view stays open until the writer has committed. If views held the writer's turn, the two
    // threads would wait for each other here.
    written.wait();
    EXPECT_FALSE(tx.Placed("new").value());  // committed after the view began
    EXPECT_TRUE(tx.Exec("DELETE FROM items").error());
    return {};
  });
  EXPECT_FALSE(err) << err;
  writer.join();
  EXPECT_FALSE(x->View([&](Tx& tx) -> Error {
    EXPECT_TRUE(tx.Placed("new").value());
    EXPECT_TRUE(tx.Placed("old").value());
    return {};
  }));
}

// Marks of views and of write transactions are equal exactly while no commit
// that changes rows has come between them.
TEST_F(IndexTest, MarksMoveWithCommitsThatChangeRows) {
  auto x = open();
  ASSERT_FALSE(putRow(*x, entry("a", "a")));
  using Mark = std::optional<std::pair<int64_t, int64_t>>;
  // Takes the mark of a view that does nothing else; the mark is empty if the view had none to
  // give.
  auto viewMark = [&] {
    Mark m;
    EXPECT_FALSE(x->View([&](Tx& tx) -> Error {
      m = tx.Mark();
      return {};
    }));
    return m;
  };
  auto writeMark = [&] {
    Mark m;
    EXPECT_FALSE(x->Update([&](Tx& tx) -> Error {
      m = tx.Mark();
      return {};
    }));
    return m;
  };
  // The function between runs after one pair of marks and before the next, and moves tells whether
  // the two pairs must differ.
  struct Case {
    const char* what;
    std::function<void()> between;
    bool moves;
  };
  // The cases share one index and run in this order, so rows that an earlier case committed are
  // still there. The inserting cases use ids and keys of their own to avoid collisions.
  std::vector<Case> cases = {
      {"nothing", [] {}, false},
      {"a read-only transaction", [&] { EXPECT_FALSE(x->Update([](Tx& tx) { return base::ErrorOf(tx.Placed("a")); })); },
       false},
      {"single-statement reads", [&] { EXPECT_TRUE(x->Placed("a").value()); EXPECT_TRUE(x->State("x").has_value()); },
       false},
      {"a transaction that changes a row", [&] { EXPECT_FALSE(putRow(*x, entry("b", "b"))); }, true},
      {"a single-statement write", [&] { EXPECT_FALSE(x->SetState("k", "v")); }, true},
      {"a rolled-back change", [&] {
         // The inserted row is undone by the returned error, so although rows changed for a
         // moment, the mark must stay where it was.
         EXPECT_TRUE(x->Update([](Tx& tx) -> Error {
           (void)put(tx, entry("c", "c"), "");
           return Error::New("назад");
         }));
       }, false},
      {"another connection's commit", [&] { EXPECT_TRUE(raw()->Exec("INSERT INTO state (key, value) VALUES ('r', '1')")); },
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Another connection's commit is noticed by a write transaction's mark.
    (void)writeMark();
    // Before the step, a view and a write transaction must agree on the mark; otherwise the
    // comparison afterwards would prove nothing.
    Mark v = viewMark(), w = writeMark();
    ASSERT_TRUE(v);
    EXPECT_EQ(v, w);
    c.between();
    // The write mark is taken first on purpose: it is the one that notices another connection's
    // commit, and the view's mark is expected to match it afterwards.
    Mark w2 = writeMark(), v2 = viewMark();
    ASSERT_TRUE(w2);
    EXPECT_EQ(w2 != w, c.moves);
    EXPECT_EQ(v2, w2);
  }

  // A write transaction that has changed rows has no mark; a view begun inside
  // it reads what stood before it, under the mark from before.
  Mark before = writeMark();
  EXPECT_FALSE(x->Update([&](Tx& tx) -> Error {
    EXPECT_FALSE(put(tx, entry("d", "d"), ""));
    // Once rows have changed, the transaction's contents match no committed state, so there is no
    // mark to give.
    EXPECT_FALSE(tx.Mark());
    // Unlike Update, State or Placed on the index, View is allowed inside the index's own
    // transaction, because it reads the last commit beside it.
    EXPECT_FALSE(x->View([&](Tx& v) -> Error {
      EXPECT_EQ(v.Mark(), before);
      EXPECT_FALSE(v.Placed("d").value());
      return {};
    }));
    return {};
  }));
  EXPECT_NE(viewMark(), before);
}

TEST_F(IndexTest, CloseRefusesEverythingAfter) {
  auto x = open();
  ASSERT_FALSE(putRow(*x, entry("a", "a")));
  Reader r = x->Reader();
  ASSERT_FALSE(x->Close());
  // After Close, calls on the index give ErrIndexClosed, while a Reader taken earlier gives the
  // sqlite layer's ErrClosed. Callers that hold both have to expect both errors.
  EXPECT_EQ(x->Update([](Tx&) { return Error(); }), ErrIndexClosed);
  EXPECT_EQ(x->State("k").error(), ErrIndexClosed);
  EXPECT_EQ(x->Placed("a").error(), ErrIndexClosed);
  EXPECT_EQ(x->SetTagKey("k"), ErrIndexClosed);
  EXPECT_EQ(r.Placed("a").error(), sqlite::ErrClosed);
  EXPECT_EQ(r.Lookup("", "a").error(), sqlite::ErrClosed);
  // Closing again is not an error.
  EXPECT_FALSE(x->Close());
  x.reset();
  EXPECT_EQ(r.Placed("a").error(), sqlite::ErrClosed);  // a copy outlives the index safely
}

TEST_F(IndexTest, CloseWaitsForARunningTransaction) {
  auto x = open();
  base::Latch inside(1);
  std::atomic<bool> closed = false;
  std::jthread writer([&] {
    EXPECT_FALSE(x->Update([&](Tx& tx) {
      inside.count_down();
      // Gives the main thread time to reach Close, so that a Close that did not wait would be
      // caught by the check of closed below.
      std::this_thread::sleep_for(30ms);
      EXPECT_FALSE(closed);
      return put(tx, entry("a", "a"), "");
    }));
  });
  inside.wait();
  EXPECT_FALSE(x->Close());
  closed = true;
  writer.join();
  EXPECT_TRUE(open()->Placed("a").value());  // the transaction committed whole
}

// --- Rows and state ---

TEST_F(IndexTest, StateKeys) {
  auto x = open();
  EXPECT_EQ(x->State("missing").value(), "");
  ASSERT_FALSE(x->SetState("k", "v1"));
  ASSERT_FALSE(x->SetState("k", "v2"));
  EXPECT_EQ(x->State("k").value(), "v2");
  // Storing an empty value removes the row, which is why State can return "" both for a cleared
  // key and for one that was not set.
  ASSERT_FALSE(x->SetState("k", ""));
  EXPECT_EQ(rawState("k"), "<missing>");
  ASSERT_FALSE(x->SetState("walkCompleted", "1"));
  EXPECT_TRUE(x->WalkCompleted().value());
}

TEST_F(IndexTest, RowReads) {
  auto x = open();
  api::Entry folder = entry("d", "Папка", "folder");
  api::Entry file = entry("f", "Файл.TXT");
  file.ParentID = "d";
  file.SHA256 = "sha-f";
  ASSERT_FALSE(x->Update([&](Tx& tx) {
    // The chain of || below stops at the first put that fails and leaves its error in err, which
    // then rolls back the whole transaction.
    Error err;
    (err = put(tx, folder, "")) || (err = put(tx, file, "d")) ||
        (err = put(tx, entry("g", "b.txt"), "d")) || (err = put(tx, entry("h", "A.txt"), "d"));
    return err;
  }));
  // put leaves these columns at their defaults, so they are set directly. On 'd' last_open stays
  // 0, which must read as an empty time and not as a moment in 1970.
  ASSERT_FALSE(raw()->ExecScript("UPDATE items SET pinned = 1, last_open = 0, held = 1 WHERE id = 'd';"
                                 "UPDATE items SET last_open = 1700000000123456789 WHERE id = 'f'"));

  auto d = x->Placed("d").value();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Entry, folder);
  EXPECT_TRUE(d->Pinned);
  EXPECT_TRUE(d->Held);
  EXPECT_EQ(d->LastOpen, base::Time{});
  EXPECT_EQ(d->Content, "cloud");
  auto f = x->Placed("f").value();
  // last_open is kept in nanoseconds: the digits after 1700000000 seconds, 123456789, must come
  // back without rounding.
  EXPECT_EQ(f->LastOpen, base::Time(std::chrono::nanoseconds(1700000000123456789)));
  EXPECT_EQ(f->Parent, "d");
  EXPECT_FALSE(x->Placed("zz").value());

  auto kids = x->Children("d").value();
  ASSERT_EQ(kids.size(), 3u);
  // The rows were inserted as f, g, h, so this order comes from the listing. In UTF-8 'A' is 0x41,
  // 'b' is 0x62 and Cyrillic letters begin at 0xD0 or above, so the Cyrillic name comes last.
  EXPECT_EQ(kids[0].LocalName, "A.txt");  // byte order
  EXPECT_EQ(kids[1].LocalName, "b.txt");
  EXPECT_EQ(kids[2].LocalName, "Файл.TXT");

  ASSERT_FALSE(x->Update([&](Tx& tx) {
    // The name goes through the rule's key before the search, so case does not matter under the
    // Windows rule. The parent still has to match, as the next lookup shows.
    auto found = tx.Lookup("d", "файл.txt").value();
    EXPECT_TRUE(found && found->Entry.ID == "f");
    EXPECT_FALSE(tx.Lookup("", "файл.txt").value());
    auto read = x->Reader().Lookup("d", "ФАЙЛ.txt").value();
    EXPECT_TRUE(read && read->Entry.ID == "f");

    EXPECT_TRUE(tx.PlacedMany({}).value().empty());
    // Ids without a row are left out of the result without an error, and an id containing quotes
    // must not upset the query.
    std::vector<std::string> ids = {"f", "missing", "d", "\"quoted\""};
    auto many = tx.PlacedMany(ids).value();
    EXPECT_EQ(many.size(), 2u);
    EXPECT_TRUE(many.contains("f") && many.contains("d"));
    EXPECT_EQ(tx.Children("d").value().size(), 3u);
    // Whether a place holds rows, as Children would tell it.
    for (std::string place : {"", "d", "f", "zz", "#trash"}) {
      SCOPED_TRACE(place);
      EXPECT_EQ(tx.HasChildren(place).value(), !tx.Children(place).value().empty());
    }
    EXPECT_TRUE(tx.HasChildren("d").value());
    EXPECT_FALSE(tx.HasChildren("f").value());
    return Error();
  }));
  // In a read view beside the writer too.
  ASSERT_FALSE(x->View([&](Tx& tx) {
    EXPECT_TRUE(tx.HasChildren("").value());
    EXPECT_FALSE(tx.HasChildren("zz").value());
    return Error();
  }));
}

// The light listing tells of each row what the decoded one does: its id, its
// name in the same order, and whether it is a folder.
TEST_F(IndexTest, ChildNamesAgreeWithChildren) {
  auto x = open();
  api::Entry sub = entry("s", "Вложенная", "folder");
  sub.ParentID = "d";
  api::Entry inSub = entry("t", "t.txt");
  inSub.ParentID = "s";
  ASSERT_FALSE(x->Update([&](Tx& tx) {
    Error err;
    (err = put(tx, entry("d", "Папка", "folder"), "")) || (err = put(tx, entry("f", "Файл.TXT"), "d")) ||
        (err = put(tx, entry("g", "b.txt"), "d")) || (err = put(tx, sub, "d")) || (err = put(tx, inSub, "s")) ||
        (err = put(tx, entry("top", "top.txt"), ""));
    return err;
  }));
  for (std::string place : {"", "d", "s", "none"}) {
    auto full = x->Children(place).value();
    auto light = x->ChildNames(place).value();
    // Asserted, not just expected, because the loop below indexes both lists by the size of one.
    ASSERT_EQ(light.size(), full.size()) << place;
    for (size_t i = 0; i < full.size(); i++) {
      EXPECT_EQ(light[i].ID, full[i].Entry.ID) << place;
      EXPECT_EQ(light[i].LocalName, full[i].LocalName) << place;
      EXPECT_EQ(light[i].Folder, full[i].Entry.IsFolder()) << place;
    }
  }
  auto d = x->ChildNames("d").value();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_TRUE(d[1].Folder && d[1].ID == "s");  // "Вложенная" after "b.txt", before "Файл.TXT" in byte order
  EXPECT_FALSE(d[0].Folder || d[2].Folder);
}

// The whole tree read in one pass holds every place's rows as Children reads
// them there, and leaves the trash and the hidden rows out; a row that does
// not decode fails on its own, and an error from the caller ends the pass.
TEST_F(IndexTest, StoredRowsAgreeWithChildren) {
  auto x = open();
  api::Entry sub = entry("s", "Вложенная", "folder");
  api::Entry trashed = entry("tr", "old.txt");
  // This row goes under "#trash" and must be skipped, but "in.txt" below it has the parent "tr"
  // and must be read. Skipping goes by the row's own parent, not by its ancestors.
  trashed.DeletedAt = "2024-01-01T00:00:00Z";
  ASSERT_FALSE(x->Update([&](Tx& tx) {
    Error err;
    // Laid in the table against name order, and places interleaved.
    (err = put(tx, entry("d", "Папка", "folder"), "")) || (err = put(tx, entry("z", "z.txt"), "d")) ||
        (err = put(tx, entry("top", "top.txt"), "")) || (err = put(tx, sub, "d")) ||
        (err = put(tx, entry("t", "t.txt"), "s")) || (err = put(tx, entry("a", "A.txt"), "d")) ||
        (err = put(tx, trashed, "#trash")) || (err = put(tx, entry("hid", "hid"), "#hidden")) ||
        (err = put(tx, entry("in-tr", "in.txt"), "tr"));
    return err;
  }));
  // place → its rows decoded, and the ids of rows that did not decode
  auto read = [&](Tx& tx, std::map<std::string, std::vector<index::Placed>>& all, std::vector<std::string>& bad) {
    return tx.EachStoredRow([&](const index::StoredRow& r) -> Error {
      // Decoding is left to the callback. When it fails, the name is noted and an empty Error
      // returned, so the pass goes on to the next row.
      auto p = index::DecodeRow(r);
      if (!p) {
        bad.emplace_back(r.LocalName);
        return Error();
      }
      all[std::string(r.Parent)].push_back(std::move(*p));
      return Error();
    });
  };
  ASSERT_FALSE(x->View([&](Tx& tx) -> Error {
    std::map<std::string, std::vector<index::Placed>> all;
    std::vector<std::string> bad;
    EXPECT_FALSE(read(tx, all, bad));
    EXPECT_TRUE(bad.empty());
    EXPECT_FALSE(all.contains("#trash"));
    EXPECT_FALSE(all.contains("#hidden"));
    size_t rows = 0;
    for (auto& [place, kids] : all) rows += kids.size();
    // Nine rows were put in; the one under "#trash" and the one under "#hidden" are left out.
    EXPECT_EQ(rows, 7u);
    for (std::string place : {"", "d", "s", "tr"}) {
      SCOPED_TRACE(place);
      auto want = tx.Children(place).value();
      auto& got = all[place];
      // The pass promises no order, so the rows are sorted by name, byte by byte, to match the
      // order that Children gives.
      std::ranges::sort(got, {}, &index::Placed::LocalName);
      EXPECT_EQ(got.size(), want.size());
      for (size_t i = 0; i < std::min(got.size(), want.size()); i++) {
        EXPECT_EQ(got[i].Entry, want[i].Entry);
        EXPECT_EQ(got[i].LocalName, want[i].LocalName);
        EXPECT_EQ(got[i].Parent, place);
      }
    }
    return Error();
  }));
  // Breaks one stored entry from outside, since put can only write what EncodeEntry produces.
  ASSERT_FALSE(raw()->ExecScript("UPDATE items SET entry = 'not json' WHERE id = 'in-tr'"));
  ASSERT_FALSE(x->View([&](Tx& tx) -> Error {
    std::map<std::string, std::vector<index::Placed>> all;
    std::vector<std::string> bad;
    EXPECT_FALSE(read(tx, all, bad));
    EXPECT_EQ(bad, std::vector<std::string>{"in.txt"});
    // The broken row lies under "tr"; the three rows of "d" are still read in full.
    EXPECT_EQ(all["d"].size(), 3u);
    int seen = 0;
    Error enough = Error::New("enough");
    // The second row returns the error, so the pass must stop there, with five rows unread, and
    // hand back that same error.
    EXPECT_EQ(tx.EachStoredRow([&](const index::StoredRow&) { return ++seen == 2 ? enough : Error(); }), enough);
    EXPECT_EQ(seen, 2);
    return Error();
  }));
}

TEST_F(IndexTest, ContentAndSeenVersions) {
  auto x = open();
  api::Entry withSha = entry("s", "s");
  withSha.SHA256 = "server-sha";
  ASSERT_FALSE(putRow(*x, withSha));
  ASSERT_FALSE(putRow(*x, entry("n", "n")));

  // "cloud" means no local content, so the version given with it is dropped and ContentSHA stays
  // empty.
  ASSERT_FALSE(x->SetContent("s", "cloud", "given"));
  EXPECT_EQ(x->Placed("s").value()->ContentSHA, "");
  // With no version given, local content takes the SHA256 of the stored entry. Row "n" has none,
  // so for it the same call leaves ContentSHA empty.
  ASSERT_FALSE(x->SetContent("s", "local", ""));
  EXPECT_EQ(x->Placed("s").value()->ContentSHA, "server-sha");
  EXPECT_EQ(x->Placed("s").value()->Content, "local");
  ASSERT_FALSE(x->SetContent("n", "local", ""));
  EXPECT_EQ(x->Placed("n").value()->ContentSHA, "");
  ASSERT_FALSE(x->SetContent("n", "partial", "v2"));
  EXPECT_EQ(x->Placed("n").value()->ContentSHA, "v2");

  // A missing row must be reported the same way whether the version is given or has to be taken
  // from the entry.
  for (const std::string version : {"", "v"}) {
    Error err = x->SetContent("ghost", "local", version);
    EXPECT_TRUE(base::Is(err, sqlite::ErrNoRows));
    EXPECT_EQ(err.Message(), "запись ghost не в указателе: " + sqlite::ErrNoRows.Message());
  }
  ASSERT_FALSE(x->Update([&](Tx& tx) { return tx.SetSeen("s", "seen1"); }));
  EXPECT_EQ(x->Placed("s").value()->SeenSHA, "seen1");
  Error err = x->Update([&](Tx& tx) { return tx.SetSeen("ghost", "v"); });
  EXPECT_EQ(err.Message(), "запись ghost не в указателе: " + sqlite::ErrNoRows.Message());
}

TEST_F(IndexTest, SetTagKeyTagsServerRowsOnce) {
  auto x = open();
  ASSERT_FALSE(putRow(*x, entry("s1", "a")));
  ASSERT_FALSE(putRow(*x, entry("s2", "b")));
  ASSERT_FALSE(putRow(*x, entry("#new:1234", "c")));
  // Tags the rows already stored, except the one whose id begins with "#new:", whose tag stays
  // NULL. The key is recorded in state in Base64URL form.
  ASSERT_FALSE(x->SetTagKey("key-one"));
  auto tags = [&] {
    std::map<std::string, std::string> out;
    auto c = raw();
    auto rows = c->Query("SELECT id, tag FROM items");
    while (rows->Next().value()) out[rows->Text(0)] = rows->Null(1) ? "<null>" : rows->Text(1);
    return out;
  };
  auto first = tags();
  EXPECT_EQ(first["s1"], api::Tag("key-one", "s1"));
  EXPECT_EQ(first["s2"], api::Tag("key-one", "s2"));
  EXPECT_EQ(first["#new:1234"], "<null>");
  EXPECT_EQ(x->State("tagKey").value(), api::Base64URLEncode("key-one"));

  // A later key replaces the recorded one, but rows that already have a tag keep it, so the tags
  // still come from "key-one".
  ASSERT_FALSE(x->SetTagKey("key-two"));
  EXPECT_EQ(tags(), first);
  EXPECT_EQ(x->State("tagKey").value(), api::Base64URLEncode("key-two"));
}

TEST_F(IndexTest, BadStoredEntryFailsTheReadWithoutCrashing) {
  auto x = open();
  ASSERT_FALSE(putRow(*x, entry("ok", "ok")));
  auto c = raw();
  int n = 0;
  // Covers empty text, cut-off JSON, JSON of the wrong kind, fields of the wrong type and bytes
  // that are not valid UTF-8. The rows are inserted directly, because put would encode a valid
  // entry.
  for (std::string bad : {"", "{", "[]", "null", R"({"size":"big"})", R"({"sharedBy":7})", "\xff\xfe"}) {
    std::string id = "bad" + std::to_string(n++);
    ASSERT_TRUE(c->Exec("INSERT INTO items (id, parent, local_name, name_key, name, access, seen, entry) "
                        "VALUES (?, 'p', ?, ?, '', '', 0, ?)",
                        {id, id, id, bad}));
    EXPECT_FALSE(x->Placed(id)) << bad;
    EXPECT_FALSE(x->Reader().Placed(id)) << bad;
  }
  // One row that does not decode fails the whole listing of its parent, unlike EachStoredRow,
  // where the callback can pass over it. Rows elsewhere are still readable.
  EXPECT_FALSE(x->Children("p"));
  EXPECT_TRUE(x->Placed("ok").value());
}

TEST_F(IndexTest, PartialsAndPins) {
  auto x = open();
  EXPECT_EQ(x->PartialVersion("f").value(), "");
  // Partial versions do not need a row in items: "f" has none here. A second call replaces the
  // value and an empty one clears it.
  ASSERT_FALSE(x->SetPartialVersion("f", "v1"));
  ASSERT_FALSE(x->SetPartialVersion("f", "v2"));
  EXPECT_EQ(x->PartialVersion("f").value(), "v2");
  ASSERT_FALSE(x->SetPartialVersion("f", ""));
  EXPECT_EQ(x->PartialVersion("f").value(), "");

  EXPECT_FALSE(x->AnyPinned());
  api::Entry top = entry("top", "top", "folder");
  api::Entry inner = entry("inner", "inner", "folder");
  api::Entry f1 = entry("f1", "f1");
  f1.SHA256 = "x";
  api::Entry f2 = entry("f2", "f2");  // no server version
  api::Entry gone = entry("gone", "gone");
  gone.SHA256 = "y";
  gone.DeletedAt = "2024-01-01T00:00:00Z";
  api::Entry outside = entry("out", "out");
  outside.SHA256 = "z";
  ASSERT_FALSE(x->Update([&](Tx& tx) {
    Error err;
    (err = put(tx, top, "")) || (err = put(tx, inner, "top")) || (err = put(tx, f1, "inner")) ||
        (err = put(tx, f2, "top")) || (err = put(tx, gone, "top")) || (err = put(tx, outside, ""));
    return err;
  }));
  // Only the top folder is pinned, so the files below it count through their ancestors.
  ASSERT_FALSE(raw()->ExecScript("UPDATE items SET pinned = 1 WHERE id = 'top'"));
  EXPECT_TRUE(x->AnyPinned());
  auto ids = [](const std::vector<Placed>& ps) {
    std::set<std::string> out;
    for (const auto& p : ps) out.insert(p.Entry.ID);
    return out;
  };
  // f1 is found two levels down, through inner. Folders, the deleted file and the file outside the
  // pinned folder are left out.
  EXPECT_EQ(ids(x->PinnedFiles(false).value()), (std::set<std::string>{"f1", "f2"}));
  // With true, f2 drops out because it has no server version. f1 drops out too, once its local
  // content is recorded below.
  EXPECT_EQ(ids(x->PinnedFiles(true).value()), (std::set<std::string>{"f1"}));
  ASSERT_FALSE(x->SetContent("f1", "local", ""));
  EXPECT_TRUE(x->PinnedFiles(true).value().empty());
}

TEST_F(IndexTest, ChangesRunsInOneTransaction) {
  auto x = open();
  // The function works on the connection itself, inside a transaction that commits when it returns
  // a result, and the result is handed back to the caller.
  auto res = x->changes([&](sqlite::Conn& q) -> base::Result<ChangesResult> {
    EXPECT_TRUE(q.Exec("INSERT INTO state VALUES ('walk', '3')"));
    ChangesResult r;
    r.Deleted = {"gone"};
    return r;
  });
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Deleted, (std::vector<std::string>{"gone"}));
  EXPECT_EQ(x->State("walk").value(), "3");
  auto failed = x->changes([&](sqlite::Conn& q) -> base::Result<ChangesResult> {
    EXPECT_TRUE(q.Exec("UPDATE state SET value = '4' WHERE key = 'walk'"));
    // Returning a failure rolls the update back, so the '3' committed by the first call is what
    // remains.
    return base::Fail(Error::New("сбой"));
  });
  EXPECT_FALSE(failed);
  EXPECT_EQ(x->State("walk").value(), "3");
}

TEST(PlacedVersion, FollowsNamePlaceAndEntryMetadata) {
  Placed p;
  p.Entry = entry("a", "a");
  p.LocalName = "a";
  std::string v = MetadataVersion(p);
  EXPECT_EQ(v.size(), 64u);
  Placed q = p;
  // A change of content or size must not move the metadata version; the place, the local name and
  // the entry's name must.
  q.ContentSHA = "x";
  q.Entry.Size = 5;
  EXPECT_EQ(MetadataVersion(q), v);
  q.Parent = "p";
  EXPECT_NE(MetadataVersion(q), v);
  // Going back to the original before each further change shows that the change alone moves the
  // version.
  q = p;
  q.LocalName = "b";
  EXPECT_NE(MetadataVersion(q), v);
  q = p;
  q.Entry.Name = "b";
  EXPECT_NE(MetadataVersion(q), v);
}

}  // namespace
}  // namespace velkor::index
