// A thin RAII layer over the SQLite C API that returns errors as values: one
// connection (Conn) with a cache of prepared statements, the rows of a query
// (Rows), bound arguments (Arg) and a bounded pool of connections (Pool).
//
// Statements are always prepared with their text as given by the program and
// their values bound as parameters; nothing here builds statement text.
//
// Thread-safety: a Conn and the Rows it returned are used by one thread at a
// time (the caller serialises, for example under a lock or through a Pool lease);
// Rows must be finished or destroyed before their Conn. A Pool is thread-safe.
#pragma once

#include <sqlite3.h>

#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace velkor::sqlite {

// A query that had to yield a row yielded none.
inline const base::Error ErrNoRows = base::Error::New("в выборке нет строк");
// A transaction's handle was used after the transaction had ended.
inline const base::Error ErrTxEnded = base::Error::New("транзакция базы данных уже завершена");
// The connection or pool was closed.
inline const base::Error ErrClosed = base::Error::New("база данных закрыта");

// What SQLite reported, carried by its errors (base::As<Failure>).
struct Failure {
  int Code;      // primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, …)
  int Extended;  // extended result code
};
// True when err carries a failure with the given primary code.
bool IsCode(const base::Error& err, int code);
// True when SQLite found the file damaged or not a database (SQLITE_CORRUPT, SQLITE_NOTADB).
bool IsDamage(const base::Error& err);

// Sets up the SQLite library for the process before its first use, once:
// Conn::Open calls it, and so must whoever initialises SQLite before any
// connection is opened (a VFS registration does). Memory statistics are off:
// nothing reads them, and keeping them locks a process-wide mutex at every
// allocation and free, dozens of times for each row a burst writes.
void Setup();

// A watch for damaged database files, over every connection of the process: a
// failure of a connection that IsDamage accepts calls the watch's function with
// the file of the connection's main database, on the failing thread, under the
// process's watch lock (the function must not start or end a watch). The watch
// ends when its handle is destroyed; no call is under way after that.
class DamageWatch {
 public:
  ~DamageWatch();
  DamageWatch(const DamageWatch&) = delete;
  DamageWatch& operator=(const DamageWatch&) = delete;

 private:
  friend std::unique_ptr<DamageWatch> WatchDamage(std::function<void(const std::string&, const base::Error&)>);
  explicit DamageWatch(uint64_t id) : id_(id) {}
  uint64_t id_;
};
std::unique_ptr<DamageWatch> WatchDamage(std::function<void(const std::string& file, const base::Error& err)> fn);

// One bound parameter. Text and blob values are views: they must stay alive for
// the call that binds them (Exec, Query and their row reads copy what they keep).
class Arg {
 public:
  enum class Kind { Null, Int, Real, Text, Blob };

  Arg(std::nullptr_t) {}
  template <std::integral T>
  Arg(T v) : kind_(Kind::Int), int_(static_cast<int64_t>(v)) {}
  Arg(double v) : kind_(Kind::Real), real_(v) {}
  Arg(const char* s) : kind_(Kind::Text), text_(s) {}
  Arg(std::string_view s) : kind_(Kind::Text), text_(s) {}
  Arg(const std::string& s) : kind_(Kind::Text), text_(s) {}
  // NULL when absent.
  Arg(const std::optional<std::string>& s) {
    if (s) kind_ = Kind::Text, text_ = *s;
  }
  static Arg Blob(std::string_view bytes) {
    Arg a(bytes);
    a.kind_ = Kind::Blob;
    return a;
  }

  Kind kind() const { return kind_; }
  int64_t integer() const { return int_; }
  double real() const { return real_; }
  std::string_view text() const { return text_; }

 private:
  Kind kind_ = Kind::Null;
  int64_t int_ = 0;
  double real_ = 0;
  std::string_view text_;
};
using Args = std::span<const Arg>;

struct ExecResult {
  int64_t RowsAffected = 0;
  int64_t LastInsertID = 0;
};

class Conn;

// The rows of a query. Column reads are valid after Next returned true; a text
// view lasts until the next call of Next.
class Rows {
 public:
  Rows(Rows&& o) noexcept;
  Rows& operator=(Rows&& o) noexcept;
  ~Rows();

  // Steps to the next row: true on a row, false at the end.
  base::Result<bool> Next();

  bool Null(int col) const;
  int64_t Int(int col) const;
  double Real(int col) const;
  std::string Text(int col) const;
  std::string_view TextView(int col) const;

 private:
  friend class Conn;
  Rows(Conn* conn, sqlite3_stmt* stmt, bool* slot) : conn_(conn), stmt_(stmt), slot_(slot) {}
  void release();

  Conn* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool* slot_ = nullptr;  // the cache slot's in-use mark, or null for an uncached statement
};

class Conn {
 public:
  // Opens a connection by URI ("file:///…?mode=ro"); the file is created when
  // create is set. The pragmas ("PRAGMA busy_timeout = 5000") run at once, in order.
  // An unlocked connection leaves out SQLite's own lock around every call on
  // it (SQLITE_OPEN_NOMUTEX): only for an owner that never lets two threads
  // call it, or its Rows, at once, not even through Handle().
  static base::Result<std::unique_ptr<Conn>> Open(const std::string& uri, bool create,
                                                  std::span<const std::string> pragmas = {},
                                                  bool unlocked = false);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Closes the connection; later calls fail with ErrClosed.
  base::Error Close();

  // Runs a script of statements that take no parameters.
  base::Error ExecScript(const std::string& sql);
  // Runs one statement to its end.
  base::Result<ExecResult> Exec(std::string_view sql, std::initializer_list<Arg> args = {}) {
    return Exec(sql, Args(args.begin(), args.size()));
  }
  base::Result<ExecResult> Exec(std::string_view sql, Args args);
  // Starts one query; its values are copied, so the arguments may go at once.
  base::Result<Rows> Query(std::string_view sql, std::initializer_list<Arg> args = {}) {
    return Query(sql, Args(args.begin(), args.size()));
  }
  base::Result<Rows> Query(std::string_view sql, Args args);

  // Forces the write-ahead log of the main database to disk (a no-op without
  // one): a commit made under synchronous=NORMAL becomes durable.
  base::Error SyncLog();

  // The underlying handle, for what this layer does not cover.
  sqlite3* Handle() const { return db_; }

 private:
  friend class Rows;
  explicit Conn(sqlite3* db) : db_(db) {}
  base::Error failure(int rc) const;
  struct Slot {
    sqlite3_stmt* stmt = nullptr;
    bool inUse = false;
  };
  struct Taken {
    sqlite3_stmt* stmt;
    bool* inUse;  // null when the statement is not the cached one
  };
  base::Result<Taken> take(std::string_view sql);
  void giveBack(const Taken& t);
  base::Error bind(sqlite3_stmt* stmt, Args args, bool copy);

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  sqlite3* db_;
  // One prepared statement per text, kept for the connection's life; a second
  // use of a text while its statement is busy gets a statement of its own.
  std::unordered_map<std::string, Slot, Hash, std::equal_to<>> cache_;
  // The cache's entries by where their text was last seen: the program's
  // statements are constant texts, and hashing one costs a pass over every
  // byte at each use, where a comparison with the cached text stops early or
  // runs a word at a time. A text at an address seen before with another
  // content (a temporary) falls back to the full lookup.
  struct Seen {
    const std::string* text;
    Slot* slot;
  };
  std::unordered_map<const char*, Seen> byAddress_;
};

// The texts of a statement that writes many rows at once: head, the row's
// values n times, then tail, for each n of a few fixed sizes (largest first).
// A statement per row pays SQLite's start and end of a statement for each;
// one with many rows pays them once, and fixed sizes keep every text prepared
// once per connection.
class RowsText {
 public:
  RowsText(std::string_view head, std::string_view row, std::string_view tail, std::span<const size_t> sizes);
  // The sizes, largest first.
  std::span<const size_t> Sizes() const { return sizes_; }
  // The text for n rows; n is one of the sizes.
  const std::string& For(size_t n) const;
  // The largest size not above n, 0 when n is below them all.
  size_t Fit(size_t n) const;

 private:
  std::vector<size_t> sizes_;
  std::vector<std::string> texts_;
};

// The SQLite URI of an absolute path: backslashes become "/", the path gets a
// leading "/" when it lacks one and is percent-encoded; query is appended after "?".
std::string FileURI(std::string_view absPath, std::string_view query = {});

// A bounded set of connections to one database, opened as they are needed.
class Pool {
 public:
  struct Options {
    std::string URI;
    bool Create = false;
    std::vector<std::string> Pragmas;
    size_t Max = 1;
    // The connections are unlocked (Conn::Open): a lease is one thread's alone.
    bool Unlocked = false;
  };

  // One connection is opened at once, so a pool that cannot reach its file fails here.
  static base::Result<std::shared_ptr<Pool>> Open(Options opts);
  ~Pool();

  // A connection lent to one user; it returns to the pool when the lease ends.
  class Lease {
   public:
    Lease(Lease&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)), conn_(o.conn_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Conn& operator*() const { return *conn_; }
    Conn* operator->() const { return conn_; }

   private:
    friend class Pool;
    Lease(Pool* pool, Conn* conn) : pool_(pool), conn_(conn) {}
    Pool* pool_;
    Conn* conn_;
  };

  // Waits while every connection is lent and no more may be opened; ErrClosed
  // once the pool is closed.
  base::Result<Lease> Acquire();
  // Refuses new leases, waits until the lent connections are back and closes all.
  base::Error Close();
  // Gives back the page caches of the connections not lent now (a read at
  // rest then reads its pages again).
  void ReleaseMemory();

 private:
  explicit Pool(Options opts) : opts_(std::move(opts)) {}
  void giveBack(Conn* conn);

  Options opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  size_t lent_ = 0;
  size_t opened_ = 0;  // connections open or being opened
  std::vector<std::unique_ptr<Conn>> all_;
  std::vector<Conn*> idle_;
};

}  // namespace velkor::sqlite
