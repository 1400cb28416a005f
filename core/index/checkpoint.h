// checkpointer: folds the write-ahead log back into the database file on a
// task and a connection of its own, so that no commit waits for it. SQLite's
// own automatic checkpoint runs inside the commit that crosses its threshold,
// under the index lock: during a walk that was a quarter of the storing time
// (copying the log's pages back and syncing the file twice, every 10,000 pages).
//
// The writer's commits report the log's length (a WAL hook); past `due` pages
// the task wakes and runs a passive checkpoint, which waits for no reader and
// no writer. Past `forced` pages (the task cannot keep up, or readers hold old
// pages) the committing writer checkpoints itself, as SQLite would, so the log
// stays bounded. What a crash keeps is what SQLite's log keeps: the checkpoint
// changes where committed pages live, never which commits survive.
//
// Thread-safety: Attach and Close are called by the writer's owner with no
// transaction running; the hook runs on the writer's thread; the task is owned.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/result.h"
#include "core/sqlite/sqlite.h"

namespace velkor::index {

class checkpointer {
 public:
  struct Limits {
    int due = 10'000;      // log pages that wake the task
    int forced = 40'000;   // log pages at which the writer checkpoints itself
  };

  // Opens the task's connection to the database at uri and hooks writer's commits.
  static base::Result<std::unique_ptr<checkpointer>> Attach(sqlite3* writer, const std::string& uri, Limits limits);
  ~checkpointer();
  checkpointer(const checkpointer&) = delete;
  checkpointer& operator=(const checkpointer&) = delete;

  // Unhooks the writer, stops the task and closes its connection.
  void Close();

  // Checkpoints finished by the task (tests).
  int Runs() const;

 private:
  checkpointer(sqlite3* writer, Limits limits) : writer_(writer), limits_(limits) {}
  static int onCommit(void* self, sqlite3* db, const char* schema, int pages);
  void run();

  sqlite3* writer_;
  const Limits limits_;
  std::unique_ptr<sqlite::Conn> conn_;
  // The task stops on stopping_ under mu_, not on a stop token: libstdc++ 12's
  // wait on a stop token can miss the stop and never return with mingw-w64's threads.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool due_ = false;
  bool stopping_ = false;
  int runs_ = 0;
  std::thread task_;
};

}  // namespace velkor::index
