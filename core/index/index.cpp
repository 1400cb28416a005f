// Opening, migrating and closing the index, and its write transactions.
#include <fmt/format.h>

#include <filesystem>

#include "base/files.h"
#include "base/text.h"
#include "core/index/checkpoint.h"
#include "core/index/internal.h"
#include "core/index/logwrites.h"

namespace velkor::index {

using base::Error;
using base::Fail;
using base::Result;

namespace {

constexpr size_t kReaders = 4;

// Step 1 of the shared schema, one script; every statement can run again.
constexpr const char* kStep1 = R"(
CREATE TABLE IF NOT EXISTS items (
  id TEXT PRIMARY KEY,
  parent TEXT NOT NULL,
  local_name TEXT NOT NULL,
  name_key TEXT NOT NULL,
  name TEXT NOT NULL,
  access TEXT NOT NULL,
  tag TEXT,
  seen INTEGER NOT NULL,
  content TEXT NOT NULL DEFAULT 'cloud',
  content_sha TEXT NOT NULL DEFAULT '',
  pinned INTEGER NOT NULL DEFAULT 0,
  last_open INTEGER NOT NULL DEFAULT 0,
  entry TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS items_name ON items(parent, name_key);
CREATE INDEX IF NOT EXISTS items_tag ON items(tag);
CREATE INDEX IF NOT EXISTS items_trash_parent ON items(json_extract(entry, '$.parentId'))
  WHERE parent = '#trash';
CREATE TABLE IF NOT EXISTS state (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS walk (
  position INTEGER PRIMARY KEY AUTOINCREMENT,
  stage INTEGER NOT NULL,
  place TEXT NOT NULL,
  cursor TEXT
);
CREATE TABLE IF NOT EXISTS partials (id TEXT PRIMARY KEY, sha256 TEXT NOT NULL);
)";

Result<int64_t> countOf(sqlite::Conn& q, std::string_view sql) {
  auto rows = q.Query(sql);
  if (!rows) return Fail(rows.error());
  auto more = rows->Next();
  if (!more) return Fail(more.error());
  return *more ? rows->Int(0) : 0;
}

Error baseStep(sqlite::Conn& q, int step) {
  switch (step) {
    case 1:
      return q.ExecScript(kStep1);
    case 2: {
      auto n = countOf(q, "SELECT COUNT(*) FROM pragma_table_info('items') WHERE name = 'held'");
      if (!n) return n.error();
      if (*n == 0) return base::ErrorOf(q.Exec("ALTER TABLE items ADD COLUMN held INTEGER NOT NULL DEFAULT 0"));
      return {};
    }
    case 3: {
      auto n = countOf(q, "SELECT COUNT(*) FROM pragma_table_info('items') WHERE name = 'seen_sha'");
      if (!n) return n.error();
      if (*n != 0) return {};
      if (auto r = q.Exec("ALTER TABLE items ADD COLUMN seen_sha TEXT NOT NULL DEFAULT ''"); !r) return r.error();
      return base::ErrorOf(q.Exec("UPDATE items SET seen_sha = content_sha WHERE content = 'local'"));
    }
    default:  // steps 4 and 5 change no table
      return {};
  }
}

// Rolls back an open transaction unless it was committed; also when the work
// inside it throws.
class TxGuard {
 public:
  explicit TxGuard(sqlite::Conn& q) : q_(q) {}
  ~TxGuard() {
    if (!done_ && !sqlite3_get_autocommit(q_.Handle())) (void)q_.Exec("ROLLBACK");
  }
  Error Commit() {
    Error err = base::ErrorOf(q_.Exec("COMMIT"));
    if (!err) done_ = true;
    return err;
  }

 private:
  sqlite::Conn& q_;
  bool done_ = false;
};

Error migrateExtensions(sqlite::Conn& q, const Options& o, const std::shared_ptr<const NameRule>& rule) {
  std::vector<int64_t> stored;
  for (const auto& ext : o.exts) {
    auto text = stateValue(q, "schema:" + ext.name);
    if (!text) return text.error();
    auto v = parseVersion(*text);
    if (!v) {
      return Error::New(fmt::format("номер схемы расширения указателя {} ({}) не читается",
                                    base::Quote(ext.name), base::Quote(*text)));
    }
    if (*v > static_cast<int64_t>(ext.migrations.size())) {
      return base::Errorf("расширение указателя {}: {}", base::Quote(ext.name), ErrNewerIndex);
    }
    stored.push_back(*v);
  }
  for (size_t i = 0; i < o.exts.size(); ++i) {
    const auto& ext = o.exts[i];
    if (stored[i] == static_cast<int64_t>(ext.migrations.size())) continue;
    Tx tx = TxAccess::make(&q, rule, nullptr);
    for (size_t m = static_cast<size_t>(stored[i]); m < ext.migrations.size(); ++m) {
      Error err = ext.migrations[m](tx);
      if (err) {
        TxAccess::state(tx).done = true;
        return base::Errorf("расширение указателя {}: {}", base::Quote(ext.name), err);
      }
    }
    TxAccess::state(tx).done = true;
    if (Error err = setState(q, "schema:" + ext.name, std::to_string(ext.migrations.size()))) {
      return err;
    }
  }
  return {};
}

Error migrate(sqlite::Conn& q, const Options& o, const std::shared_ptr<const NameRule>& rule) {
  if (auto r = q.Exec("BEGIN"); !r) return r.error();
  TxGuard guard(q);
  std::string text;
  auto tables = countOf(q, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'state'");
  if (!tables) return tables.error();
  if (*tables > 0) {
    auto v = stateValue(q, "schema");
    if (!v) return v.error();
    text = std::move(*v);
  }
  auto version = parseVersion(text);
  if (!version) {
    return Error::New(fmt::format("номер схемы указателя {} не читается", base::Quote(text)));
  }
  if (*version > kSchemaVersion) return ErrNewerIndex;
  if (*version < kSchemaVersion) {
    for (int step = static_cast<int>(*version) + 1; step <= kSchemaVersion; ++step) {
      if (Error err = baseStep(q, step)) return err;
    }
    // A new or upgraded index walks the whole tree again and starts a fresh feed.
    for (const char* key : {"walkCompleted", "cursor"}) {
      if (Error err = setState(q, key, "")) return err;
    }
    if (Error err = setState(q, "schema", std::to_string(kSchemaVersion))) return err;
  }
  if (Error err = migrateExtensions(q, o, rule)) return err;
  return guard.Commit();
}

Error checkNameRule(sqlite::Conn& q, const NameRule& rule) {
  if (auto r = q.Exec("BEGIN"); !r) return r.error();
  TxGuard guard(q);
  auto stored = stateValue(q, "nameRule");
  if (!stored) return stored.error();
  if (*stored == rule.Name) return {};
  if (!stored->empty()) return ErrNameRuleMismatch;
  if (Error err = setState(q, "nameRule", rule.Name)) return err;
  return guard.Commit();
}

bool validExtensionName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

Migration SQL(std::vector<std::string> statements) {
  return [statements = std::move(statements)](Tx& tx) -> Error {
    for (const auto& s : statements) {
      if (auto r = tx.Exec(s); !r) return r.error();
    }
    return {};
  };
}

Option WithNameRule(NameRule rule) {
  return [rule = std::move(rule)](Options& o) { o.rule = rule; };
}

Option WithSchema(std::string name, std::vector<Migration> migrations) {
  return [name = std::move(name), migrations = std::move(migrations)](Options& o) {
    if (!validExtensionName(name)) {
      o.fail(Error::New(fmt::format("имя расширения указателя {}: допустимы a–z, 0–9 и _",
                                    base::Quote(name))));
      return;
    }
    for (const auto& e : o.exts) {
      if (e.name == name) {
        o.fail(Error::New(fmt::format("расширение указателя {} дано дважды", base::Quote(name))));
        return;
      }
    }
    o.exts.push_back({name, migrations});
  };
}

Result<std::unique_ptr<Index>> Open(std::string_view path, std::vector<Option> opts) {
  Options o;
  for (const auto& opt : opts) opt(o);
  if (o.err) return Fail(o.err);

  std::error_code ec;
  // The path is UTF-8; a narrow path would be read in the ANSI code page on Windows.
  const std::string abs = base::PathText(std::filesystem::absolute(base::FsPath(path), ec));
  if (ec) return Fail(Error::New(fmt::format("путь указателя {}: {}", base::Quote(path), ec.message())));

  // In WAL mode, synchronous NORMAL keeps the file consistent and syncs at
  // checkpoints rather than at every commit: a power failure can lose the last
  // commits, which the next walk or feed read stores again. A walk commits one
  // listing page at a time; syncing each commit, and checkpointing every 4 MiB
  // of scattered index pages, halved its speed. The WAL grows to about 40 MiB
  // before it is folded back, by the checkpointer's task once the index is open
  // (the automatic checkpoint below serves the migrations only).
  // The writer's log writes are gathered into one write a commit (logwrites.h).
  // The writer's page cache holds the id and tag indexes of a large tree: a
  // walk's rows land on scattered pages of both, and with SQLite's 2 MiB the
  // cache spilled dirty pages to the log inside each commit and read back
  // pages it had just written (a walk of 100,000 entries: about 350,000 page
  // reads and 240,000 writes, against 45,000 and 50,000 with 16 MiB). The
  // cache fills only as far as the index is large, and what it keeps counts
  // in the engine's memory at rest: 32 MiB bought no fewer reads there.
  // SQLite's own lock around each call is left out of every connection here:
  // the writer is reached only under the index lock (the checkpointer's commit
  // hook runs inside the writer's commit, on its thread), a reader only through
  // its pool lease, and each of their Rows ends inside the call or transaction
  // that made it, as the statement cache (not thread-safe) requires anyway. The
  // lock cost a pair of calls around every bind, step and read of a column.
  auto db = sqlite::Conn::Open(sqlite::FileURI(abs, std::string("vfs=") + GatheringVFS()), /*create=*/true,
                               std::vector<std::string>{"PRAGMA busy_timeout = 5000",
                                                        "PRAGMA journal_mode = WAL",
                                                        "PRAGMA synchronous = NORMAL",
                                                        "PRAGMA wal_autocheckpoint = 10000",
                                                        "PRAGMA cache_size = -16384"},
                               /*unlocked=*/true);
  if (!db) return Fail(db.error());
  auto rule = std::make_shared<const NameRule>(withDefaults(std::move(o.rule)));
  if (Error err = migrate(**db, o, rule)) return Fail(err);
  if (Error err = checkNameRule(**db, *rule)) return Fail(err);

  auto pool = sqlite::Pool::Open({sqlite::FileURI(abs, "mode=ro"), /*Create=*/false,
                                  {"PRAGMA busy_timeout = 5000", "PRAGMA query_only = 1"}, kReaders,
                                  /*Unlocked=*/true});
  if (!pool) return Fail(pool.error());
  auto ckpt = checkpointer::Attach((*db)->Handle(), sqlite::FileURI(abs), {});
  if (!ckpt) return Fail(ckpt.error());

  std::unique_ptr<Index> x(new Index());
  {
    auto version = (*db)->Query("PRAGMA data_version");
    if (!version) return Fail(version.error());
    auto more = version->Next();
    if (!more) return Fail(more.error());
    x->versionSeen_ = *more ? version->Int(0) : -1;
  }
  x->totalSeen_ = sqlite3_total_changes64((*db)->Handle());
  x->db_ = std::move(*db);
  x->ckpt_ = std::move(*ckpt);
  x->rule_ = rule;
  x->reader_.pool_ = std::move(*pool);
  x->reader_.rule_ = rule;
  return x;
}

Index::~Index() { Close(); }

Error Index::Close() {
  // Closing waits for a running transaction; from inside one it would wait for itself.
  if (insideTx()) return ErrInsideTx;
  closed_ = true;
  Error rerr = reader_.pool() ? reader_.pool()->Close() : Error{};
  std::lock_guard lk(mu_);
  // Before the writer: closing last, the writer folds the log back and removes it.
  if (ckpt_) ckpt_->Close();
  Error werr = db_ ? db_->Close() : Error{};
  return werr ? werr : rerr;
}

void Index::ReleaseMemory() {
  if (reader_.pool()) reader_.pool()->ReleaseMemory();
  std::unique_lock lk(mu_, std::try_to_lock);
  if (lk && db_) sqlite3_db_release_memory(db_->Handle());
}

bool Index::insideTx() {
  std::lock_guard lk(txMu_);
  return txDepth_ > 0 && txG_ == std::this_thread::get_id();
}

void Index::enterTx() {
  std::lock_guard lk(txMu_);
  if (txDepth_ == 0) txG_ = std::this_thread::get_id();
  ++txDepth_;
}

void Index::leaveTx() {
  std::lock_guard lk(txMu_);
  if (--txDepth_ == 0) txG_ = std::thread::id();
}

Result<Index::Held> Index::lock(bool statement) {
  if (insideTx()) return Fail(ErrInsideTx);
  if (closed_) return Fail(ErrIndexClosed);
  std::unique_lock lk(mu_);
  if (closed_) return Fail(ErrIndexClosed);
  // A single statement commits by itself, before the guard can tell whether it
  // changed rows: under way from the start.
  if (statement) begun_.store(ended_.load() + 1);
  return Held(this, std::move(lk));
}

Index::Held::~Held() {
  if (!x_ || !lk_.owns_lock()) return;
  int64_t total = sqlite3_total_changes64(x_->db_->Handle());
  if (total != x_->totalSeen_) {
    x_->totalSeen_ = total;
    x_->ended_.store(x_->begun_.load());
  } else {
    x_->begun_.store(x_->ended_.load());
  }
}

void Index::committing() {
  if (sqlite3_total_changes64(db_->Handle()) != totalSeen_) begun_.store(ended_.load() + 1);
}

Error Index::transaction(const std::function<Error(sqlite::Conn&)>& fn, const bool* durable) {
  auto lk = lock(false);
  if (!lk) return lk.error();
  if (auto r = db_->Exec("BEGIN"); !r) return r.error();
  TxGuard guard(*db_);
  if (Error err = fn(*db_)) return err;
  committing();
  if (Error err = guard.Commit()) return err;
  // SQLite refuses to change its safety level inside a transaction, so local
  // work is made durable by syncing the log once it has committed.
  if (durable && *durable) {
    if (Error err = db_->SyncLog()) return base::Wrap(err, "запись указателя на диск");
    synced_++;
  }
  return {};
}

Error Index::Update(const std::function<Error(Tx&)>& fn) {
  bool durable = false;
  return transaction([&](sqlite::Conn& q) -> Error {
    enterTx();
    Tx tx = TxAccess::make(&q, rule_, this);
    struct Leave {
      Index* x;
      Tx& tx;
      ~Leave() {
        TxAccess::state(tx).done = true;
        x->leaveTx();
      }
    } leave{this, tx};
    Error err = fn(tx);
    durable = TxAccess::state(tx).durable && !TxAccess::state(tx).unsynced;
    return err ? err : TxAccess::state(tx).err;
  }, &durable);
}

Error Index::View(const std::function<Error(Tx&)>& fn) {
  if (closed_) return ErrIndexClosed;
  const auto& pool = reader_.pool();
  if (!pool) return ErrIndexClosed;
  auto c = pool->Acquire();
  if (!c) return c.error();
  sqlite::Conn& q = **c;
  // Read before the view's snapshot begins, and checked after: a commit under
  // way between the two leaves the view without a mark.
  const int64_t ended = ended_.load(), others = others_.load();
  if (auto r = q.Exec("BEGIN"); !r) return r.error();
  struct End {
    sqlite::Conn& q;
    ~End() {
      if (!sqlite3_get_autocommit(q.Handle())) (void)q.Exec("ROLLBACK");
    }
  } end{q};
  {
    // The snapshot begins with the first read.
    auto r = q.Query("PRAGMA schema_version");
    if (!r) return r.error();
    if (auto more = r->Next(); !more) return more.error();
  }
  Tx tx = TxAccess::make(&q, rule_, this);
  auto& st = TxAccess::state(tx);
  st.view = true;
  if (begun_.load() == ended) st.mark = std::pair{ended, others};
  struct Done {
    Tx& tx;
    ~Done() { TxAccess::state(tx).done = true; }
  } done{tx};
  Error err = fn(tx);
  return err ? err : st.err;
}

std::optional<std::pair<int64_t, int64_t>> Tx::Mark() {
  if (s_->done) return std::nullopt;
  if (s_->view) return s_->mark;
  Index* x = s_->x;
  if (!x) return std::nullopt;
  // Another connection's commit moves the writer's data version; it is counted
  // here, under the index lock the transaction holds.
  auto r = QueryRow("PRAGMA data_version");
  if (!r) return std::nullopt;
  int64_t version = r->Int(0);
  if (x->versionSeen_ >= 0 && version != x->versionSeen_) x->others_++;
  x->versionSeen_ = version;
  if (sqlite3_total_changes64(s_->q->Handle()) != x->totalSeen_) return std::nullopt;
  return std::pair{x->ended_.load(), x->others_.load()};
}

Result<ChangesResult> Index::changes(const std::function<Result<ChangesResult>(sqlite::Conn&)>& apply) {
  ChangesResult out;
  Error err = transaction([&](sqlite::Conn& q) -> Error {
    auto r = apply(q);
    if (!r) return r.error();
    out = std::move(*r);
    return {};
  });
  if (err) return Fail(err);
  return out;
}

}  // namespace velkor::index
