/*
 * Runs the SQLite layer against real database files, in a fresh directory for each fixture test.
 * The checks read in two ways: an Error is true when something failed, so success of ExecScript or
 * Close is an EXPECT_FALSE, while a Result is true when it holds a value, so success of Exec or
 * Query is an EXPECT_TRUE. Tests that need a second connection open the same file again, and the
 * pool tests use threads to observe waiting.
 */
#include "core/sqlite/sqlite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/tempdir_test.h"

namespace velkor::sqlite {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SQLite : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = base::MakeTestDir("velkor-sqlite");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each call opens another connection to the same file. A failure is recorded here and gives
  // null, which the caller has to check before use.
  std::unique_ptr<Conn> open(std::string query = "", bool create = true) {
    auto c = Conn::Open(FileURI((dir_ / "db.sqlite3").string(), query), create,
                        std::vector<std::string>{"PRAGMA busy_timeout = 5000",
                                                 "PRAGMA journal_mode = WAL"});
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  fs::path dir_;
};

// Every connection is opened after Setup, so the library keeps no memory
// statistics: nothing counts what a connection allocates, and Setup again is
// harmless.
TEST_F(SQLite, ConnectionsRunWithoutMemoryStatistics) {
  auto c = open();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Exec("CREATE TABLE t (x TEXT)"));
  // Each row carries a 200-byte text, so the connection has real memory in use when the counter is
  // read below.
  for (int i = 0; i < 100; i++) ASSERT_TRUE(c->Exec("INSERT INTO t VALUES (?)", {std::string(200, 'x')}));
  sqlite::Setup();
  EXPECT_EQ(sqlite3_memory_used(), 0);
  auto n = c->Query("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(n);
  ASSERT_TRUE(n->Next().value());
  EXPECT_EQ(n->Int(0), 100);
}

// An unlocked connection has no lock of SQLite's own; a pool's connections
// are unlocked as asked. Each kind still reads what it wrote.
TEST_F(SQLite, UnlockedConnectionsLeaveOutSQLitesLock) {
  const std::string uri = FileURI((dir_ / "db.sqlite3").string());
  for (bool unlocked : {false, true}) {
    SCOPED_TRACE(unlocked);
    auto c = Conn::Open(uri, /*create=*/true, {}, unlocked);
    ASSERT_TRUE(c) << c.error().Message();
    // A locked connection has a mutex when SQLite's default threading mode is serialized, which
    // this check relies on.
    EXPECT_EQ(sqlite3_db_mutex((*c)->Handle()) == nullptr, unlocked);
    ASSERT_FALSE((*c)->ExecScript("CREATE TABLE IF NOT EXISTS t (a)"));
    ASSERT_TRUE((*c)->Exec("INSERT INTO t VALUES (?)", {unlocked ? "unlocked" : "locked"}));
    // The file exists by now, so the pool is opened without create.
    auto pool = Pool::Open({uri, false, {}, 2, unlocked});
    ASSERT_TRUE(pool) << pool.error().Message();
    auto lease = (*pool)->Acquire();
    ASSERT_TRUE(lease);
    EXPECT_EQ(sqlite3_db_mutex((*lease)->Handle()) == nullptr, unlocked);
    // The value differs between the two rounds, so the second one cannot pass on the row the first
    // one left in the same file.
    auto rows = (*lease)->Query("SELECT a FROM t WHERE a = ?", {unlocked ? "unlocked" : "locked"});
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->Next().value());
  }
}

// A statement text is cached by its content, not by where it lies: a buffer
// reused for another text gets that text's statement.
TEST_F(SQLite, ReusedTextBufferRunsItsNewText) {
  auto c = open();
  ASSERT_TRUE(c);
  std::string sql;
  // Room for the longest text, so assign keeps the buffer where it is; the check on the address
  // below would show a move.
  sql.reserve(64);
  const char* at = sql.data();
  // The second text finds the first one's entry at its address and must not run it. The third is
  // in the cache by content, while the address now stands for the second. The last one also
  // differs in length.
  for (std::string_view text : {"SELECT 'one'", "SELECT 'two'", "SELECT 'one'", "SELECT 'six', 1"}) {
    sql.assign(text);
    ASSERT_EQ(sql.data(), at);
    auto rows = c->Query(sql);
    ASSERT_TRUE(rows) << rows.error().Message();
    ASSERT_TRUE(rows->Next().value());
    // "SELECT '" is 8 characters long, so the three that follow are the word the query returns.
    EXPECT_EQ(rows->Text(0), text.substr(8, 3));
  }
}

// A cached statement keeps its last values between uses: each use binds all
// of them anew, so a shorter text or a NULL after a longer text is what is read.
TEST_F(SQLite, ReusedStatementReadsOnlyItsNewValues) {
  auto c = open();
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->ExecScript("CREATE TABLE t (a, b)"));
  // One constant at one address, so the three inserts share one cached statement.
  constexpr std::string_view kInsert = "INSERT INTO t VALUES (?, ?)";
  std::string longer(1000, 'x');
  ASSERT_TRUE(c->Exec(kInsert, {longer, longer}));
  {
    // The string ends with this block while the statement still points at its bytes; the next
    // insert must replace that binding before it steps.
    std::string shortText = "s";
    ASSERT_TRUE(c->Exec(kInsert, {shortText, nullptr}));
  }
  // An absent optional binds NULL, just as nullptr does in the row before.
  ASSERT_TRUE(c->Exec(kInsert, {7, std::optional<std::string>()}));
  auto rows = c->Query("SELECT a, b FROM t ORDER BY rowid");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->Next().value());
  EXPECT_EQ(rows->Text(0), longer);
  ASSERT_TRUE(rows->Next().value());
  EXPECT_EQ(rows->Text(0), "s");
  EXPECT_TRUE(rows->Null(1));
  ASSERT_TRUE(rows->Next().value());
  EXPECT_EQ(rows->Int(0), 7);
  EXPECT_TRUE(rows->Null(1));
  EXPECT_FALSE(rows->Next().value());
}

TEST_F(SQLite, BindsAndReadsEveryKind) {
  auto c = open();
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->ExecScript("CREATE TABLE t (a, b, c, d, e); CREATE TABLE u (x)"));
  std::optional<std::string> none;
  std::optional<std::string> some = "opt";
  auto r = c->Exec("INSERT INTO t VALUES (?, ?, ?, ?, ?)",
                   {int64_t{1} << 40, 2.5, std::string("текст\0с нулём", 22), none, true});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->RowsAffected, 1);
  EXPECT_EQ(r->LastInsertID, 1);
  // A plain 0 is taken as an integer and not as a null pointer, and "" is an empty text rather
  // than NULL.
  ASSERT_TRUE(c->Exec("INSERT INTO t VALUES (?, ?, ?, ?, ?)", {nullptr, 0, "", some, Arg::Blob("\x01\x02")}));

  auto rows = c->Query("SELECT a, b, c, d, e FROM t ORDER BY rowid");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->Next().value());
  EXPECT_EQ(rows->Int(0), int64_t{1} << 40);
  EXPECT_EQ(rows->Real(1), 2.5);
  EXPECT_EQ(rows->Text(2), std::string("текст\0с нулём", 22));
  EXPECT_TRUE(rows->Null(3));
  EXPECT_EQ(rows->Int(4), 1);
  ASSERT_TRUE(rows->Next().value());
  EXPECT_TRUE(rows->Null(0));
  EXPECT_EQ(rows->Text(3), "opt");
  // Text reads a blob's bytes unchanged.
  EXPECT_EQ(rows->Text(4), "\x01\x02");
  EXPECT_FALSE(rows->Next().value());
  EXPECT_FALSE(rows->Next().value());  // stays at the end
}

TEST_F(SQLite, QueryArgumentsMayBeTemporaries) {
  auto c = open();
  ASSERT_FALSE(c->ExecScript("CREATE TABLE t (k TEXT); INSERT INTO t VALUES ('abc'), ('abd')"));
  // The temporary is gone before the first Next runs the query, which works because Query binds
  // copies.
  auto rows = c->Query("SELECT k FROM t WHERE k >= ? ORDER BY k", {std::string("ab") + "c"});
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  while (rows->Next().value()) got.push_back(rows->Text(0));
  EXPECT_EQ(got, (std::vector<std::string>{"abc", "abd"}));
}

TEST_F(SQLite, FailuresAreValues) {
  auto c = open();
  ASSERT_FALSE(c->ExecScript("CREATE TABLE t (k TEXT PRIMARY KEY)"));
  ASSERT_TRUE(c->Exec("INSERT INTO t VALUES (?)", {"a"}));
  auto dup = c->Exec("INSERT INTO t VALUES (?)", {"a"});
  ASSERT_FALSE(dup);
  // The duplicate key fails with an extended code, 1555 = 6 * 256 + 19; its low byte, 19, is the
  // SQLITE_CONSTRAINT compared here.
  EXPECT_TRUE(IsCode(dup.error(), SQLITE_CONSTRAINT));
  EXPECT_NE(dup.error().Message().find("UNIQUE"), std::string::npos);

  EXPECT_FALSE(c->Exec("SELEC nonsense"));
  EXPECT_FALSE(c->Exec("SELECT ?", {}));               // too few values
  EXPECT_FALSE(c->Exec("SELECT 1", {1}));              // too many
  // Refused while the statement is being prepared, so the DELETE does not run either.
  EXPECT_FALSE(c->Exec("DELETE FROM t; DROP TABLE t"));  // one statement only
  // Blanks and semicolons after the statement are accepted.
  EXPECT_TRUE(c->Exec("SELECT 1;  "));
  // True means an error here: the incomplete statement has to fail.
  EXPECT_TRUE(c->ExecScript("CREATE TABLE"));
  // The table is still there and the connection works.
  EXPECT_TRUE(c->Exec("INSERT INTO t VALUES (?)", {"b"}));
}

TEST_F(SQLite, CachedStatementsServeNestedQueries) {
  auto c = open();
  ASSERT_FALSE(c->ExecScript("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1), (2), (3)"));
  const char* q = "SELECT n FROM t WHERE n >= ? ORDER BY n";
  auto outer = c->Query(q, {1});
  ASSERT_TRUE(outer);
  int pairs = 0;
  while (outer->Next().value()) {
    // The outer query holds the cached statement, so each inner one gets its own, finalized when
    // its rows end.
    auto inner = c->Query(q, {outer->Int(0)});  // the same text while the first is in use
    ASSERT_TRUE(inner);
    while (inner->Next().value()) ++pairs;
  }
  // The inner query counts the numbers from the outer one up: three for 1, two for 2 and one for
  // 3.
  EXPECT_EQ(pairs, 3 + 2 + 1);
  // A query abandoned half way does not disturb the next use of its statement.
  {
    // One of three rows is read. The end of the block resets the statement, so the query below
    // starts from its first row with its own value.
    auto half = c->Query(q, {1});
    ASSERT_TRUE(half->Next().value());
  }
  auto again = c->Query(q, {3});
  ASSERT_TRUE(again->Next().value());
  EXPECT_EQ(again->Int(0), 3);
}

TEST_F(SQLite, ClosedConnectionRefuses) {
  auto c = open();
  EXPECT_FALSE(c->Close());
  EXPECT_TRUE(base::Is(c->Exec("SELECT 1").error(), ErrClosed));
  EXPECT_TRUE(base::Is(c->Query("SELECT 1").error(), ErrClosed));
  EXPECT_TRUE(base::Is(c->ExecScript("SELECT 1"), ErrClosed));
  // A second Close finds nothing left to close and reports no error.
  EXPECT_FALSE(c->Close());
}

TEST_F(SQLite, ReadOnlyConnectionRefusesWrites) {
  auto w = open();
  ASSERT_FALSE(w->ExecScript("CREATE TABLE t (n)"));
  // The URI's "mode=ro" narrows the read-write flag that Open passes.
  auto r = Conn::Open(FileURI((dir_ / "db.sqlite3").string(), "mode=ro"), false,
                      std::vector<std::string>{"PRAGMA query_only = 1"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE((*r)->Exec("INSERT INTO t VALUES (1)"));
  EXPECT_TRUE((*r)->Exec("SELECT COUNT(*) FROM t"));
  // Without create a missing file is not made.
  EXPECT_FALSE(Conn::Open(FileURI((dir_ / "missing").string(), "mode=ro"), false));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// Every connection that meets a damaged file tells the watches, with the file;
// other failures and an ended watch hear nothing.
TEST_F(SQLite, DamageIsToldToTheWatchesWithItsFile) {
  {
    auto c = open();
    ASSERT_TRUE(c);
    // The checkpoint moves the log's content into the main file and empties the log, so the pages
    // overwritten below are the ones that hold the table.
    ASSERT_FALSE(c->ExecScript("CREATE TABLE t (x); INSERT INTO t VALUES (1); PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  // Declared before the watch, whose function writes to it, so it outlives the watch.
  std::vector<std::string> seen;
  auto watch = WatchDamage([&](const std::string& file, const base::Error& err) {
    EXPECT_TRUE(IsDamage(err)) << err;
    seen.push_back(file);
  });
  auto c = open();
  ASSERT_TRUE(c);
  // A missing table is an ordinary error, not damage, so the watch stays silent.
  EXPECT_FALSE(c->Query("SELECT * FROM nowhere"));
  EXPECT_TRUE(seen.empty());
  std::string junk(static_cast<size_t>(fs::file_size(dir_ / "db.sqlite3")), 'Z');
  {
    // Opening for both reading and writing keeps the file and its size; the junk replaces every
    // byte, the header included.
    std::fstream f(dir_ / "db.sqlite3", std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.is_open());
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  auto spoiled = Conn::Open(FileURI((dir_ / "db.sqlite3").string(), "immutable=1"), false);
  ASSERT_TRUE(spoiled) << spoiled.error();
  auto rows = (*spoiled)->Query("SELECT * FROM t");
  // Preparing the query has to read the schema, so the damage already shows in Query and not in
  // Next.
  ASSERT_FALSE(rows);
  EXPECT_TRUE(IsDamage(rows.error())) << rows.error();
  ASSERT_EQ(seen.size(), 1u);
  // SQLite may spell the path in another form than the test does, so both are brought to one form
  // first.
  EXPECT_EQ(fs::weakly_canonical(seen[0]), fs::weakly_canonical(dir_ / "db.sqlite3"));
  watch.reset();
  EXPECT_FALSE((*spoiled)->Query("SELECT * FROM t"));
  // The query failed again, but the ended watch did not hear of it.
  EXPECT_EQ(seen.size(), 1u);
}

TEST(FileURI, EncodesPathsAndWindowsForms) {
  EXPECT_EQ(FileURI("/tmp/a b/index.sqlite3", "mode=ro"), "file:///tmp/a%20b/index.sqlite3?mode=ro");
  // The added leading slash gives three in a row before the drive letter, whose colon is kept.
  EXPECT_EQ(FileURI(R"(C:\Users\ivan\AppData\Local\Velkor\index.sqlite3)"),
            "file:///C:/Users/ivan/AppData/Local/Velkor/index.sqlite3");
  // Characters with a meaning in a URI are encoded inside the path, and the Cyrillic letter
  // becomes its two UTF-8 bytes, D1 and 8F.
  EXPECT_EQ(FileURI("/x/?#%&=/я"), "file:///x/%3F%23%25%26%3D/%D1%8F");
}

TEST_F(SQLite, PathWithURICharactersOpensTheRightFile) {
#ifdef _WIN32
  const char* folder = "a#b%c&d";  // "?" cannot be in a Windows name
#else
  const char* folder = "a?b#c%d";
#endif
  fs::create_directories(dir_ / folder);
  auto path = (dir_ / folder / "x y.db").string();
  auto c = Conn::Open(FileURI(path), true);
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_FALSE((*c)->ExecScript("CREATE TABLE t (n)"));
  // An unencoded "?" or "#" would end the path early, and SQLite would open a file named "a"
  // instead.
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(SQLite, PoolLendsAtMostMaxAndCloseWaitsForLeases) {
  // The temporary connection creates the file and closes at the end of this line; the read-only
  // pool could not create it.
  open()->ExecScript("CREATE TABLE t (n)");
  auto pool = Pool::Open({FileURI((dir_ / "db.sqlite3").string(), "mode=ro"), false,
                          {"PRAGMA query_only = 1"}, 2});
  ASSERT_TRUE(pool) << pool.error().Message();
  auto a = (*pool)->Acquire();
  auto b = (*pool)->Acquire();
  ASSERT_TRUE(a && b);
  EXPECT_NE(&**a, &**b);

  std::atomic<bool> third = false;
  std::jthread waiter([&] {
    auto c = (*pool)->Acquire();
    third = c.has_value();
  });
  // Gives the waiter time to reach its wait. A slow start cannot fail the check below, as both
  // connections stay lent until the next block.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(third);  // both connections are lent
  { auto done = std::move(*a); }
  // Returns once the waiter got the connection given back above. Its lease ends with its function,
  // which leaves b as the one still lent.
  waiter.join();
  EXPECT_TRUE(third);

  std::atomic<bool> closed = false;
  std::jthread closer([&] {
    (*pool)->Close();
    closed = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(closed);  // b is still lent
  // Close has begun, yet a connection already lent goes on working until its lease ends.
  EXPECT_TRUE(b.value()->Exec("SELECT 1"));
  { auto done = std::move(*b); }
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(base::Is((*pool)->Acquire().error(), ErrClosed));
}

TEST_F(SQLite, PoolOfAMissingFileFailsAtOnce) {
  // Open makes the first connection itself, so the missing file shows here and not at the first
  // Acquire.
  auto pool = Pool::Open({FileURI((dir_ / "none.db").string(), "mode=ro"), false, {}, 4});
  EXPECT_FALSE(pool);
}

}  // namespace
}  // namespace velkor::sqlite
