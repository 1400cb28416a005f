/*
 * Wraps SQLite connections so that failures come back as values and prepared statements are used
 * again. Exec and Query both get a statement from take, fill it through bind and end its use
 * through giveBack; Query leaves that last step to the Rows it returns. A failure is read from the
 * connection before its statement is given back, and passes through failureAt, which also tells
 * the damage watches. Pool keeps its counts under one mutex and lends whole connections, so a Conn
 * itself takes no lock.
 */
#include "core/sqlite/sqlite.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

namespace velkor::sqlite {

using base::Error;
using base::Fail;
using base::Result;

namespace {

Error failureOf(int rc, int extended, std::string_view message) {
  // The low byte of a SQLite code is its primary code: 2067 (SQLITE_CONSTRAINT_UNIQUE) is 8 * 256
  // + 19, and the mask leaves 19, SQLITE_CONSTRAINT. A code that is already primary passes
  // unchanged.
  return Error::Typed(Failure{rc & 0xFF, extended}, fmt::format("SQLite: {}", message));
}

// The damage watches of the process, called with the file of the connection
// that met the damage.
std::mutex watchMu;
std::map<uint64_t, std::function<void(const std::string&, const Error&)>>& watches() {
  // Built at the first call, so a watch started during static initialisation finds the map ready.
  static std::map<uint64_t, std::function<void(const std::string&, const Error&)>> all;
  return all;
}
uint64_t watchSeq = 0;

// A connection's failure, told to the damage watches when it says the file is damaged.
Error failureAt(sqlite3* db, int rc, std::string_view message) {
  Error err = failureOf(rc, sqlite3_extended_errcode(db), message);
  if (!IsDamage(err)) return err;
  // Null or empty for a database without a file; the watches then get an empty name.
  const char* file = sqlite3_db_filename(db, "main");
  std::string name = file ? file : "";
  std::lock_guard lk(watchMu);
  for (auto& [_, fn] : watches()) fn(name, err);
  return err;
}

// How many addresses of statement texts a connection remembers.
constexpr size_t kAddressesKept = 512;

// An empty tail passes too. An SQL comment does not, so text such as "SELECT 1; -- x" counts as
// more than one statement.
bool onlySpace(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == ';';
  });
}

}  // namespace

// False for an error that carries no Failure, such as ErrClosed. Code holds a primary code, so an
// extended code passed here matches nothing.
bool IsCode(const Error& err, int code) {
  const Failure* f = base::As<Failure>(err);
  return f && f->Code == code;
}

bool IsDamage(const Error& err) { return IsCode(err, SQLITE_CORRUPT) || IsCode(err, SQLITE_NOTADB); }

void Setup() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Refused (SQLITE_MISUSE) once the library is initialised: it then keeps
    // the statistics, which changes nothing but their cost.
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    // A statement that writes many rows keeps what it changed in a journal of
    // its own until it ends, to take them back should one of its rows be
    // refused: past the default 64 KiB that journal went to a file, written
    // for every page the statement touched (a run of new rows touches a page
    // of each index for most of them).
    (void)sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, 4 << 20);
    sqlite3_initialize();
  });
}

DamageWatch::~DamageWatch() {
  // The watches are called under this same lock, so the destructor waits for a call under way;
  // what the function captured may go right after.
  std::lock_guard lk(watchMu);
  watches().erase(id_);
}

std::unique_ptr<DamageWatch> WatchDamage(std::function<void(const std::string& file, const Error& err)> fn) {
  std::lock_guard lk(watchMu);
  // Numbers are not used twice, so a handle's destructor erases its own entry and no later one.
  uint64_t id = ++watchSeq;
  watches()[id] = std::move(fn);
  return std::unique_ptr<DamageWatch>(new DamageWatch(id));
}

// --- Rows ---

Rows::Rows(Rows&& o) noexcept
    : conn_(std::exchange(o.conn_, nullptr)),
      stmt_(std::exchange(o.stmt_, nullptr)),
      slot_(std::exchange(o.slot_, nullptr)) {}

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    // The statement held so far goes back first, or its cache slot would stay marked busy. Without
    // the self-check above, this would end the very query being kept.
    release();
    conn_ = std::exchange(o.conn_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
    slot_ = std::exchange(o.slot_, nullptr);
  }
  return *this;
}

Rows::~Rows() { release(); }

// Ends the use of the statement once: the cleared pointers make a second call, such as the
// destructor's after Next reached the end, do nothing.
void Rows::release() {
  if (stmt_ && conn_) conn_->giveBack({stmt_, slot_});
  stmt_ = nullptr;
  conn_ = nullptr;
  slot_ = nullptr;
}

Result<bool> Rows::Next() {
  // Reached again after the end or after a failure, since both release the statement: an error is
  // returned once, and later calls say false.
  if (!stmt_) return false;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    release();
    return false;
  }
  // Taken before release, because resetting or finalizing the statement may change the message the
  // connection holds.
  Error err = conn_->failure(rc);
  release();
  return Fail(err);
}

bool Rows::Null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int64_t Rows::Int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Rows::Real(int col) const { return sqlite3_column_double(stmt_, col); }

std::string_view Rows::TextView(int col) const {
  // The text is asked for before its length: this call may convert the value, and the byte count
  // is then that of the converted text. The count also keeps zero bytes inside the text. NULL and
  // empty text both give an empty view; Null tells them apart.
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (!p) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}

std::string Rows::Text(int col) const { return std::string(TextView(col)); }

// --- Conn ---

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& uri, bool create,
                                         std::span<const std::string> pragmas, bool unlocked) {
  Setup();
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) |
              (unlocked ? SQLITE_OPEN_NOMUTEX : 0);
  int rc = sqlite3_open_v2(uri.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and has to be closed.
    // Without a handle the general text of the code is used.
    Error err = db ? failureAt(db, rc, sqlite3_errmsg(db)) : failureOf(rc, rc, sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return Fail(err);
  }
  sqlite3_extended_result_codes(db, 1);
  std::unique_ptr<Conn> c(new Conn(db));
  for (const auto& p : pragmas) {
    if (auto err = c->ExecScript(p)) return Fail(err);
  }
  return c;
}

Conn::~Conn() { Close(); }

Error Conn::Close() {
  if (!db_) return {};
  // A busy statement belongs to live Rows, which finalize it when they end.
  for (auto& [sql, slot] : cache_) {
    if (!slot.inUse) sqlite3_finalize(slot.stmt);
  }
  // Both maps go together, as the address entries point into the cache. The in-use marks of live
  // Rows go with them, which is why giveBack looks at db_ before it writes to a mark.
  byAddress_.clear();
  cache_.clear();
  // close_v2 defers the close while statements of live Rows are unfinished.
  int rc = sqlite3_close_v2(db_);
  db_ = nullptr;
  if (rc != SQLITE_OK) return failureOf(rc, rc, sqlite3_errstr(rc));
  return {};
}

Error Conn::failure(int rc) const {
  // Rows may be stepped after Close; no connection is left to ask for a message then.
  if (!db_) return failureOf(rc, rc, sqlite3_errstr(rc));
  return failureAt(db_, rc, sqlite3_errmsg(db_));
}

// Stops at the first statement that fails. Those before it keep their effect unless the script
// opened a transaction.
Error Conn::ExecScript(const std::string& sql) {
  if (!db_) return ErrClosed;
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  std::string text = msg ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  return failureAt(db_, rc, text);
}

// Finds a free statement for the text in three steps: by its address, by its content, and at last
// by preparing a new one. The caller must pass the result to giveBack or hand it to Rows.
Result<Conn::Taken> Conn::take(std::string_view sql) {
  if (!db_) return Fail(ErrClosed);
  // The address is a hint and the comparison decides: a buffer that held "SELECT 'one'" may now
  // hold "SELECT 'two'". The stored pointers stay good while the cache grows, because an
  // unordered_map does not move its elements.
  if (auto seen = byAddress_.find(sql.data()); seen != byAddress_.end() && *seen->second.text == sql) {
    Slot& slot = *seen->second.slot;
    if (!slot.inUse) {
      slot.inUse = true;
      return Taken{slot.stmt, &slot.inUse};
    }
  }
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.inUse) {
    // Bounded: temporaries at ever new addresses stop being remembered.
    if (byAddress_.size() < kAddressesKept) byAddress_[sql.data()] = {&it->first, &it->second};
    it->second.inUse = true;
    return Taken{it->second.stmt, &it->second.inUse};
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  // The length is passed, so the view needs no terminating zero.
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) return Fail(failure(rc));
  // SQLite reports success without a statement for text that is empty or holds comments alone.
  if (!stmt) return Fail(Error::New("SQLite: пустой запрос"));
  // "DELETE FROM t; DROP TABLE t" leaves " DROP TABLE t" as the tail and is refused before either
  // part runs.
  if (tail && !onlySpace({tail, static_cast<size_t>(sql.data() + sql.size() - tail)})) {
    sqlite3_finalize(stmt);
    return Fail(Error::New("SQLite: в запросе больше одной команды"));
  }
  // The cached statement is busy, so this one stays outside the cache; the null mark makes
  // giveBack finalize it.
  if (it != cache_.end()) return Taken{stmt, nullptr};
  auto [added, _] = cache_.try_emplace(std::string(sql), Slot{stmt, true});
  if (byAddress_.size() < kAddressesKept) byAddress_[sql.data()] = {&added->first, &added->second};
  return Taken{stmt, &added->second.inUse};
}

// The result of the reset is dropped: it repeats the failure of the last step, which the caller
// has already read.
void Conn::giveBack(const Taken& t) {
  if (!t.inUse || !db_) {
    // Uncached, or its connection closed meanwhile: the statement is this user's alone.
    sqlite3_finalize(t.stmt);
    return;
  }
  // The bindings stay: every use binds each parameter anew (bind refuses a
  // short list), and clearing them costs a pass over the values every statement.
  sqlite3_reset(t.stmt);
  *t.inUse = false;
}

Error Conn::bind(sqlite3_stmt* stmt, Args args, bool copy) {
  // This is the highest parameter number, not the count of marks: a text whose one parameter is
  // "?5" wants five values.
  int want = sqlite3_bind_parameter_count(stmt);
  if (static_cast<size_t>(want) != args.size()) {
    return Error::New(fmt::format("SQLite: запросу нужно значений: {}, дано: {}", want, args.size()));
  }
  // SQLITE_STATIC keeps the caller's pointer, which must then outlive the last step;
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the bind.
  auto destructor = copy ? SQLITE_TRANSIENT : SQLITE_STATIC;
  for (size_t i = 0; i < args.size(); ++i) {
    const Arg& a = args[i];
    // SQLite numbers parameters from 1.
    int idx = static_cast<int>(i + 1);
    int rc = SQLITE_OK;
    switch (a.kind()) {
      case Arg::Kind::Null: rc = sqlite3_bind_null(stmt, idx); break;
      case Arg::Kind::Int: rc = sqlite3_bind_int64(stmt, idx, a.integer()); break;
      case Arg::Kind::Real: rc = sqlite3_bind_double(stmt, idx, a.real()); break;
      case Arg::Kind::Text:
        rc = sqlite3_bind_text64(stmt, idx, a.text().data(), a.text().size(), destructor,
                                 SQLITE_UTF8);
        break;
      case Arg::Kind::Blob:
        rc = sqlite3_bind_blob64(stmt, idx, a.text().data(), a.text().size(), destructor);
        break;
    }
    if (rc != SQLITE_OK) return failure(rc);
  }
  return {};
}

Result<ExecResult> Conn::Exec(std::string_view sql, Args args) {
  auto stmt = take(sql);
  if (!stmt) return Fail(stmt.error());
  // The statement runs to its end inside this call, so the values need no copy.
  Error err = bind(stmt->stmt, args, /*copy=*/false);
  int rc = SQLITE_DONE;
  // Rows the statement yields are dropped. After a failed bind nothing is stepped, and rc keeps
  // its initial SQLITE_DONE.
  while (!err && (rc = sqlite3_step(stmt->stmt)) == SQLITE_ROW) {
  }
  if (!err && rc != SQLITE_DONE) err = failure(rc);
  // These are counters of the connection: after a statement that is no INSERT, UPDATE or DELETE
  // they still show the values of an earlier one.
  ExecResult res{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
  // The statement goes back with bindings that point at the caller's values. They are not read
  // again, because bind replaces them before the next step.
  giveBack(*stmt);
  if (err) return Fail(err);
  return res;
}

// Runs no step itself: a failure while the query runs comes from the first Next, not from here.
Result<Rows> Conn::Query(std::string_view sql, Args args) {
  auto stmt = take(sql);
  if (!stmt) return Fail(stmt.error());
  if (Error err = bind(stmt->stmt, args, /*copy=*/true)) {
    giveBack(*stmt);
    return Fail(err);
  }
  return Rows(this, stmt->stmt, stmt->inUse);
}

// --- URIs ---

Error Conn::SyncLog() {
  if (!db_) return ErrClosed;
  sqlite3_file* log = nullptr;
  int rc = sqlite3_file_control(db_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log);
  if (rc != SQLITE_OK) return failure(rc);
  // No log file is open, so there is nothing to force.
  if (!log || !log->pMethods) return {};
  rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
  // The sync went straight to the file and left no message on the connection, so the text comes
  // from the code.
  if (rc != SQLITE_OK) return failureOf(rc, rc, sqlite3_errstr(rc));
  return {};
}

// With head "INSERT INTO t VALUES ", row "(?)", no tail and size 3, the text is "INSERT INTO t
// VALUES (?), (?), (?)". Texts and sizes share their index, which For relies on.
RowsText::RowsText(std::string_view head, std::string_view row, std::string_view tail, std::span<const size_t> sizes)
    : sizes_(sizes.begin(), sizes.end()) {
  for (size_t n : sizes_) {
    std::string& t = texts_.emplace_back(head);
    t.reserve(head.size() + n * (row.size() + 2) + tail.size());
    for (size_t r = 0; r < n; ++r) {
      if (r) t += ", ";
      t += row;
    }
    t += tail;
  }
}

// The first match is the largest because the sizes come in falling order. With sizes 64, 8 and 1,
// twenty rows get 8, then 8, then 1 four times.
size_t RowsText::Fit(size_t n) const {
  for (size_t s : sizes_) {
    if (s <= n) return s;
  }
  return 0;
}

const std::string& RowsText::For(size_t n) const {
  return texts_[static_cast<size_t>(std::find(sizes_.begin(), sizes_.end(), n) - sizes_.begin())];
}

std::string FileURI(std::string_view absPath, std::string_view query) {
  std::string path(absPath);
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.empty() || path.front() != '/') path = "/" + path;
  std::string out = "file://";
  for (unsigned char c : path) {
    // ":" stays as it is for drive letters. Other bytes are encoded one at a time, so a space
    // becomes "%20" and a two-byte UTF-8 letter becomes two groups.
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~' || c == ':') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  if (!query.empty()) {
    out += '?';
    // Added as given: the caller encodes what needs it.
    out += query;
  }
  return out;
}

// --- Pool ---

Result<std::shared_ptr<Pool>> Pool::Open(Options opts) {
  if (opts.Max == 0) opts.Max = 1;
  std::shared_ptr<Pool> p(new Pool(std::move(opts)));
  auto c = Conn::Open(p->opts_.URI, p->opts_.Create, p->opts_.Pragmas, p->opts_.Unlocked);
  if (!c) return Fail(c.error());
  p->idle_.push_back(c->get());
  p->all_.push_back(std::move(*c));
  p->opened_ = 1;
  return p;
}

Pool::~Pool() { Close(); }

Result<Pool::Lease> Pool::Acquire() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return Fail(ErrClosed);
    if (!idle_.empty()) {
      // The connection returned last is lent first, so its cached pages and statements are used
      // again.
      Conn* c = idle_.back();
      idle_.pop_back();
      ++lent_;
      return Lease(this, c);
    }
    if (opened_ < opts_.Max) break;
    cv_.wait(lk);
  }
  // Opening takes a while; the connection is counted before the lock is let go.
  ++opened_;
  ++lent_;
  lk.unlock();
  auto c = Conn::Open(opts_.URI, opts_.Create, opts_.Pragmas, opts_.Unlocked);
  lk.lock();
  if (!c) {
    // Takes back the counts made before the unlock. The wake-up lets a waiter try an open of its
    // own, and lets Close see that nothing is lent.
    --opened_;
    --lent_;
    cv_.notify_all();
    return Fail(c.error());
  }
  Conn* conn = c->get();
  all_.push_back(std::move(*c));
  // Close may have begun during the open. It waits for this lease too, as lent_ was raised
  // beforehand.
  return Lease(this, conn);
}

void Pool::giveBack(Conn* conn) {
  std::lock_guard lk(mu_);
  idle_.push_back(conn);
  --lent_;
  // Acquire and Close wait on the same condition, so waking just one thread could pick the one
  // that cannot go on.
  cv_.notify_all();
}

Pool::Lease::~Lease() {
  if (pool_) pool_->giveBack(conn_);
}

void Pool::ReleaseMemory() {
  std::lock_guard lk(mu_);
  // Lent connections are left out, since another thread may be using them; the lock keeps the idle
  // ones from being lent meanwhile.
  for (Conn* c : idle_) sqlite3_db_release_memory(c->Handle());
}

Error Pool::Close() {
  std::unique_lock lk(mu_);
  closed_ = true;
  cv_.notify_all();
  // Waits without a limit, so a thread that still holds a lease must not call this.
  cv_.wait(lk, [&] { return lent_ == 0; });
  Error first;
  for (auto& c : all_) {
    // A failure does not stop the loop: the other connections are closed too, and the first error
    // is returned.
    if (Error err = c->Close(); err && !first) first = err;
  }
  all_.clear();
  idle_.clear();
  return first;
}

}  // namespace velkor::sqlite
