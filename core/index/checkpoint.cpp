#include "core/index/checkpoint.h"

#include <vector>

namespace velkor::index {

base::Result<std::unique_ptr<checkpointer>> checkpointer::Attach(sqlite3* writer, const std::string& uri,
                                                                 Limits limits) {
  auto conn = sqlite::Conn::Open(uri, /*create=*/false,
                                 std::vector<std::string>{"PRAGMA busy_timeout = 5000", "PRAGMA synchronous = NORMAL"});
  if (!conn) return base::Fail(conn.error());
  std::unique_ptr<checkpointer> c(new checkpointer(writer, limits));
  c->conn_ = std::move(*conn);
  c->task_ = std::thread([p = c.get()] { p->run(); });
  // Takes the place of SQLite's automatic checkpoint (the same hook slot).
  sqlite3_wal_hook(writer, &checkpointer::onCommit, c.get());
  return c;
}

checkpointer::~checkpointer() { Close(); }

void checkpointer::Close() {
  if (writer_) {
    sqlite3_wal_hook(writer_, nullptr, nullptr);
    writer_ = nullptr;
  }
  if (task_.joinable()) {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    task_.join();
  }
  if (conn_) {
    (void)conn_->Close();
    conn_.reset();
  }
}

int checkpointer::Runs() const {
  std::lock_guard lk(mu_);
  return runs_;
}

int checkpointer::onCommit(void* self, sqlite3* db, const char* schema, int pages) {
  auto* c = static_cast<checkpointer*>(self);
  if (pages >= c->limits_.forced) {
    // As SQLite's own automatic checkpoint: a failure here is not the commit's.
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (pages >= c->limits_.due) {
    {
      std::lock_guard lk(c->mu_);
      c->due_ = true;
    }
    c->cv_.notify_one();
  }
  return SQLITE_OK;
}

void checkpointer::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return due_ || stopping_; });
    if (stopping_) return;
    due_ = false;
    lk.unlock();
    // Passive: copies what no reader still needs and waits for nobody; what is
    // left goes at the next run.
    sqlite3_wal_checkpoint_v2(conn_->Handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    lk.lock();
    runs_++;
  }
}

}  // namespace velkor::index
