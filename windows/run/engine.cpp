/*
 * Runs the client from its single-instance mutex to the error the caller gets. RunEngine settles
 * who is signed in, opens the index, builds the session's parts, connects the folder and hands
 * over to session::work, which reconciles the folder and then stays in the engine's loop. Server
 * changes reach the disk through onChange; local ones go from the detector through the queue to
 * the sender; a watcher that lost events or stopped leads to resyncLoop. A task ends the run
 * through fail, which keeps the error and cancels the shared context. Stopping ends the tasks
 * first, then disconnects the folder, then closes the index.
 */
#include "windows/run/engine.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/kernel.h"
#include "platform/winapi/native.h"
#include "platform/winapi/objects.h"
#include "platform/winapi/watch.h"
#include "windows/app/exitcode.h"
#include "windows/app/objects.h"
#include "windows/app/signout.h"
#include "windows/app/signoutcmd.h"
#include "windows/creds/creds.h"
#include "windows/paths/paths.h"
#include "windows/queue/side.h"
#include "windows/run/account.h"
#include "windows/run/shell.h"
#include "windows/send/mirror.h"
#include "windows/ui/dress.h"
#include "windows/winrt/winrt.h"

namespace velkor::run {

using namespace std::chrono;

namespace {

// The result points into the argument, so it must be used or copied while that text lives. Text
// without a line break comes back whole, since substr accepts npos as a length.
std::string_view firstLine(std::string_view s) { return s.substr(0, s.find('\n')); }

int64_t nowNanos() { return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count(); }

// The returned function owns both the log and the prefix, so it may outlive the caller's copies.
// With the prefix "Зеркало: " the line "x" is logged as "Зеркало: x".
base::LogFn prefixed(base::LogFn log, std::string prefix) {
  return [log = std::move(log), prefix = std::move(prefix)](std::string_view line) { log(prefix + std::string(line)); };
}

// Asks for attributes only, so a folder of that name counts as existing too. A path that cannot be
// converted, or a query that fails for whatever reason, counts as absent.
bool fileExists(const std::string& path) {
  auto w = base::ToUTF16Path(path);
  return w && winapi::GetFileAttributesW(w->c_str()) != winapi::INVALID_FILE_ATTRIBUTES;
}

// A null log makes the removal silent. A file or folder that is not there is the wanted state
// already, so those two codes are not reported even with a log.
void removeFile(const std::string& path, const base::LogFn* log) {
  auto w = base::ToUTF16Path(path);
  if (!w) return;
  if (!winapi::DeleteFileW(w->c_str())) {
    uint32_t code = winapi::GetLastError();
    if (log && code != winapi::ERROR_FILE_NOT_FOUND && code != winapi::ERROR_PATH_NOT_FOUND) {
      (*log)("Старый файл остановки не удалён: " + winapi::ErrnoError(code).Message());
    }
  }
}

// Waits d; false when the context ended first.
bool sleepCtx(const base::Context& ctx, nanoseconds d) { return !ctx.Wait(d); }

// A pass over the whole folder leaves the heap holding what its tree of the
// folder took, and the index's connections the pages it read; at rest the
// program keeps only its own state.
void giveBackMemory(index::Index* idx) {
  if (idx) idx->ReleaseMemory();
  winapi::HeapCompact(winapi::GetProcessHeap(), 0);
}

// A wake-up of the sender without blocking.
void wakeSender(send::Sender* s) {
  if (s) s->Wake();
}

}  // namespace

// Made at the first call and kept for the life of the process, so the reference stays valid.
// checkNewSignIn ends the run with it.
const base::Error& errSavedSignIn() {
  static const base::Error e = app::RestartError("сохранён новый вход: работа клиента перезапускается с ним");
  return e;
}

// The mirror's looks call into the detector, which is a later member and so
// goes first: they end before any member does.
session::~session() {
  if (m) m->StopLooks();
  if (det) det->SetWrote(nullptr);  // the sender goes first
}

// ---------------------------------------------------------------- failures

void session::fail(base::Error err, const base::CancelFunc* cancelFn) {
  {
    // The first failure wins, because later ones are often only its consequences; an update is the
    // exception. Damage followed by errUpdating leaves errUpdating, and errUpdating followed by
    // damage leaves errUpdating as well, so a started update decides how the run ends.
    std::lock_guard lk(failMu);
    if (!failed || base::Is(err, app::errUpdating)) failed = std::move(err);
  }
  // The cancellation comes after failMu is let go, so whatever it sets off may call fail or
  // failure itself. A caller's own cancelFn replaces the session's cancel; it is not called in
  // addition to it.
  if (cancelFn) {
    (*cancelFn)();
  } else {
    cancel();
  }
}

// Gives a copy made under the lock; an empty error means that nothing called fail, as after an
// ordinary stop.
base::Error session::failure() {
  std::lock_guard lk(failMu);
  return failed;
}

// ---------------------------------------------------------------- stopping

void session::stop() {
  // The stop file is removed after release, so while it is still there the folder and the index
  // may be in use. The last line depends on connected, which tells a run that worked from one that
  // ended before the folder was connected.
  std::call_once(once_, [&] {
    quiesce();
    release();
    if (!stopFile.empty()) removeFile(stopFile, nullptr);
    log(connected ? "Работа клиента остановлена" : "Запуск прерван");
  });
}

// Must not be called from a task in wg, since it waits for that group. The sources of new work
// (thumbnails, wake-ups, retries, looks, the sender) are stopped before the wait, so that they
// cannot hold it up or start more. A second caller blocks in call_once until the first has
// finished.
void session::quiesce() {
  std::call_once(quiesced_, [&] {
    stopThumbs();
    cancel();
    if (wake) wake->stop();
    if (retry) retry->stop();
    if (m) m->StopLooks();
    stopWrites();
    if (updStop) updStop();
    // The engine, the pins and the hydrator are closed below this line, because tasks in wg, such
    // as resyncLoop and startWrites, may call into them until they return.
    wg.Wait();
    if (eng) eng->Close();
    // A pinned download blocks in the platform until the hydrator answers it:
    // the hydrator's transfers end once the manager starts none, so a slow link
    // never holds the stop. Reads after this are refused until the disconnect.
    if (p) {
      p->Close([this] {
        if (hyd) hyd->Close();
      });
    } else if (hyd) {
      hyd->Close();
    }
    if (seer) seer->Close();
  });
}

// Calls quiesce itself, so it is complete even without stop, and its own once flag makes a later
// stop skip the part already done.
void session::release() {
  quiesce();
  std::call_once(released_, [&] {
    if (connected) {
      if (auto err = cf::Disconnect(key)) log("Отключение от папки: " + err.Message());
    }
    // The watcher and the cancels are taken out under wMu and run outside it, so that one which
    // waits for another thread does not hold the lock meanwhile. The exchange leaves null behind,
    // so no cancel runs twice.
    std::unique_ptr<watch::Watcher> watcher;
    std::function<void()> mc, pc, dc;
    {
      std::lock_guard lk(wMu);
      watcher = std::move(w);
      mc = std::exchange(mCancel, nullptr);
      pc = std::exchange(pCancel, nullptr);
      dc = std::exchange(dCancel, nullptr);
    }
    if (mc) mc();
    if (dc) dc();
    if (watcher) watcher->Close();
    // The callback rows' owners answer nothing more once disconnected.
    if (hyd) hyd->Close();
    if (n) n->Close();
    // These rows were handed to cf::Connect, so they are dropped only after the disconnect above.
    table.clear();
    // The queue's reader was opened on top of the index's own reader, so it has to close before
    // the index does.
    if (known) {
      if (auto err = known->Close()) log("Очередь: " + err.Message());
    }
    if (idx) {
      if (auto err = idx->Close()) log("Указатель закрыт с ошибкой: " + err.Message());
    }
    // The watch's callback holds a bare pointer to this session and must not outlive it.
    endWatchIndex();
  });
}

namespace {

// The stop file's folder, watched for names that come and go, so that the wait
// for the file sleeps; a look every 500 ms while the folder cannot be watched.
class stopFolderWatch {
 public:
  // The folder is whatever stands before the last backslash: "C:\data\stop" gives "C:\data", and a
  // bare name gives the current folder. Nothing is opened here, because the folder may not exist
  // yet; arm does that.
  explicit stopFolderWatch(const std::string& stopFile) {
    size_t slash = stopFile.find_last_of('\\');
    folder_ = slash == std::string::npos ? std::string(".") : stopFile.substr(0, slash);
    // A manual-reset event: a completed read stays signalled until arm clears it, so a change that
    // comes before the wait is not missed.
    read_ = app::Handle(winapi::CreateEventW(nullptr, winapi::TRUE, winapi::FALSE, nullptr));
  }
  ~stopFolderWatch() {
    if (armed_) {
      // The system must stop writing into the buffer before it goes.
      winapi::CancelIoEx(dir_, &ov_);
      // CancelIoEx only asks for the end; the TRUE in the next call waits for it. The buffer, ov_
      // and the event are members, so they still exist at this point.
      uint32_t n = 0;
      winapi::GetOverlappedResult(dir_, &ov_, &n, winapi::TRUE);
    }
    if (dir_) winapi::CloseHandle(dir_);
  }
  // Queues the next read of changes; false while the folder cannot be watched
  // (it may not be there yet: the next call tries again).
  bool arm() {
    if (!read_) return false;
    if (!dir_ && !open()) return false;
    if (armed_) {
      // Asked without waiting. ERROR_IO_INCOMPLETE means the earlier read is still queued and a
      // second one must not be started over the same ov_ and buffer. Success or another error
      // means that read is over and a new one is due.
      uint32_t n = 0;
      if (!winapi::GetOverlappedResult(dir_, &ov_, &n, winapi::FALSE) &&
          winapi::GetLastError() == winapi::ERROR_IO_INCOMPLETE) {
        return true;  // the read queued last is still waiting
      }
      armed_ = false;
    }
    // The event and ov_ belong to the system while a read is pending, so they are reset only here,
    // where none is.
    winapi::ResetEvent(read_.get());
    ov_ = winapi::OVERLAPPED{};
    ov_.hEvent = read_.get();
    // FALSE leaves subfolders out. The names written to the buffer are not looked at: a completion
    // only wakes watchStopFile, which asks for the file itself, so more changes than the buffer
    // holds do no harm.
    armed_ = winapi::ReadDirectoryChangesW(dir_, buf_, sizeof buf_, winapi::FALSE, winapi::FILE_NOTIFY_CHANGE_FILE_NAME,
                                           nullptr, &ov_, nullptr);
    if (!armed_) {  // the folder went: opened again at the next call
      winapi::CloseHandle(dir_);
      dir_ = nullptr;
    }
    return armed_;
  }
  winapi::HANDLE event() const { return read_.get(); }

 private:
  // Windows opens a folder as a handle only with the backup-semantics flag, and the overlapped
  // flag lets the read wait in the background. Sharing everything keeps others free to write,
  // rename or delete there. A failed open is turned into null, so dir_ has one value for "none".
  bool open() {
    auto dir = base::ToUTF16Path(folder_);
    if (!dir) return false;
    dir_ = winapi::CreateFileW(dir->c_str(), winapi::FILE_LIST_DIRECTORY,
                               winapi::FILE_SHARE_READ | winapi::FILE_SHARE_WRITE | winapi::FILE_SHARE_DELETE, nullptr,
                               winapi::OPEN_EXISTING, winapi::FILE_FLAG_BACKUP_SEMANTICS | winapi::FILE_FLAG_OVERLAPPED,
                               nullptr);
    if (dir_ == winapi::INVALID_HANDLE_VALUE) dir_ = nullptr;
    return dir_ != nullptr;
  }

  std::string folder_;
  winapi::HANDLE dir_ = nullptr;
  app::Handle read_;
  winapi::OVERLAPPED ov_{};
  // True from the moment a read is queued until arm finds it finished; the destructor cancels and
  // waits only while it is set.
  bool armed_ = false;
  // ReadDirectoryChangesW needs a buffer aligned to four bytes, which a plain byte array does not
  // promise.
  alignas(4) uint8_t buf_[4096];
};

}  // namespace

// Ends the run by cancel and not by fail, so a requested stop leaves no error behind and RunEngine
// returns an empty one.
void session::watchStopFile(const base::Context& ctx) {
  stopFolderWatch watch(stopFile);
  for (;;) {
    // The read is queued before the look: a file made in between completes it.
    bool watched = watch.arm();
    if (fileExists(stopFile)) {
      log("Получен сигнал остановки");
      cancel();
      return;
    }
    if (ctx.Done()) return;
    if (watched) {
      // A false answer means the context ended; a true one leads back to arm and a fresh look. A
      // failed wait falls through to the 500 ms sleep, so a broken event does not turn the loop
      // into a spin.
      auto got = app::waitEvent(ctx, watch.event());
      if (got) {
        if (!*got) return;
        continue;
      }
    }
    if (!sleepCtx(ctx, milliseconds(500))) return;
  }
}

// ---------------------------------------------------------------- the work

base::Error session::work(const base::Context& ctx) {
  // The hooks run on behalf of the engine while the folder may not be reconciled yet; onChange and
  // engineErrorHook therefore test built themselves.
  engine::Options o;
  o.OnChange = [this](const index::ChangesResult& r) { onChange(r); };
  o.OnError = [this](const base::Error& err) { engineErrorHook(err); };
  o.OnFeedRead = [this] { feedReadHook(); };
  o.Log = [this](std::string_view line) { log(std::string(line)); };
  eng = engine::New(client, idx.get(), nullptr, std::move(o));

  // Started after eng exists, because the callback uses it without a test. snd may be null, which
  // wakeSender allows. Without this watch the run goes on and only logs the fact.
  auto ww = watchWake(
      [this] {
        eng->Wake();
        wakeSender(snd.get());
      },
      log, parts_.Clock ? *parts_.Clock : base::RealClock());
  if (!ww) {
    log("Смена сети и пробуждение не отслеживаются: " + ww.error().Message());
  } else {
    wake = std::move(*ww);
  }
  wg.Go([this, ctx] { resyncLoop(ctx); });
  startUpdate(ctx);

  auto walked = idx->WalkCompleted();
  if (!walked) return base::Wrap(walked.error(), "указатель");
  // A completed walk recorded in the index means an earlier run got that far, so the storage is
  // not walked again. Only then is there an earlier state of the disk for scanStopped to compare
  // with.
  bool restart = *walked;
  if (!restart) {
    // The pause doubles up to a limit: 1, 2, 4, 8, 16 and then 30 seconds, since 32 is cut to 30.
    // The context is tested before the error, so a walk broken off by the stop is not logged as a
    // failure.
    nanoseconds delay = seconds(1);
    for (;;) {
      auto err = eng->Walk(ctx);
      if (ctx.Done()) return {};
      if (!err) break;
      log(fmt::format("Обход хранилища не удался: {}; новая попытка через {}", err.Message(), shortDuration(delay)));
      if (!sleepCtx(ctx, delay)) return {};
      delay = std::min<nanoseconds>(delay * 2, seconds(30));
    }
    log("Обход хранилища закончен");
  }

  // A first walk has no earlier disk to compare with; a restart does.
  bool scanned = restart && scanStopped(ctx);
  if (ctx.Done()) return {};
  auto err = build(ctx);
  if (err && ctx.Done()) return {};
  log(err ? "Сверка папки не удалась: " + err.Message() : std::string("Папка сверена с указателем"));
  // Set even when the reconciliation failed. From here onChange applies server changes and
  // resyncLoop is allowed to build, which is how the retry that passEnded asks for can mend the
  // failure.
  built = true;
  builtAfterRebuild();
  passEnded(err, true);

  // On its own task because it ends inside the sender's Run, while this thread goes on into the
  // engine's.
  wg.Go([this, ctx, scanned] { startWrites(ctx, scanned); });
  if (autostart) {
    // The stop does not wait for the logon task's check; the session's end does.
    loose.Go([fn = autostart, log = log] {
      // Uses only its own copies of the callback and the log, because quiesce does not wait for
      // this group.
      if (auto err = fn()) log("Запуск при входе в Windows не настроен: " + err.Message());
    });
  }
  // Stays here until the context ends. The empty result is not the last word: if a task called
  // fail, RunEngine puts that error in its place.
  eng->Run(ctx);
  return {};
}

// The reconciliation finds placeholders by identity and would move a renamed
// one back, create a deleted one again and set a replaced file aside; so what
// the user did while the program was stopped is committed first, against the
// tree the previous run left, and the index then holds the user's places.
bool session::scanStopped(const base::Context& ctx) {
  // False means that nothing was compared, and startWrites then does the scan after the
  // reconciliation.
  if (!det || !parts_.Scan) return false;
  if (auto err = m->Recall(ctx)) {
    if (!ctx.Done()) log("Изменения, сделанные без клиента, не искались: " + err.Message());
    return false;
  }
  // Lets attachDetector through while built is still false. The detector is attached before the
  // scan, so a change made during the scan is reported by the watcher.
  recalled = true;
  watch::Watcher* current = nullptr;
  {
    std::lock_guard lk(wMu);
    current = w.get();
  }
  if (current) attachDetector(current);
  scanChanges(ctx);
  return true;
}

void session::scanChanges(const base::Context& ctx) {
  if (!det || !parts_.Scan) return;
  if (auto err = parts_.Scan(*det, ctx); err && !ctx.Done()) log("Изменения: сверка папки не закончена: " + err.Message());
}

base::Error session::build(const base::Context& ctx) {
  if (!parts_.Build) return base::Error::New("сверки папки с указателем в этой сборке ещё нет");
  return parts_.Build(*m, ctx);
}

void session::onChange(const index::ChangesResult& r) {
  // Until the first reconciliation single changes need not be applied, because build brings the
  // whole folder in line with the index.
  if (!built) return;
  base::Error err = parts_.Apply ? parts_.Apply(*m, r)
                                 : base::Error::New("изменения с сервера на диск в этой сборке ещё не кладутся");
  if (err) log("Изменения с сервера легли на диск не все: " + err.Message());
  passEnded(err, false);
}

void session::engineErrorHook(const base::Error& err) {
  // A read that failed has ended too (and an offline start gets its memory
  // back when its stream fails); the first walk's failures come before.
  if (built) startEnded(false);
  if (refusedToken(err)) tokenRefused();
  // Remembered so that the next successful read, in feedReadHook, wakes the sender once.
  feedFailed = true;
  // A node that answers with a failure is not a lost connection: the tray
  // says which of the two it is.
  bool lostConnection = api::IsKind(err, api::KindUnreachable);
  feedOffline = lostConnection;
  {
    // A lost connection leaves the text empty, since feedOffline already says it. An api::Error of
    // another kind is an answer from the server and is worded so; what remains is a failure on
    // this side.
    std::lock_guard lk(problemMu);
    std::string words(firstLine(err.Message()));
    feedProblem = lostConnection            ? ""
                  : base::As<api::Error>(err) ? "Сервер не выполнил запрос: " + words
                                              : "Сбой синхронизации: " + words;
  }
  // The message is part of the key, so repeats of one error are limited together while a different
  // error has its own count. An empty line back means not to log this time.
  std::string line = limit->line("error:" + err.Message(), "Синхронизация: " + err.Message());
  if (!line.empty()) log(line);
}

// Memory is given back once, when both the passes and the first feed read are over, in either
// order. If the read ends first, it sets firstReadOver and returns; startWrites later sets
// passesOver, finds both set and goes on. Later calls leave at the first test.
void session::startEnded(bool passes) {
  {
    std::lock_guard lk(backMu);
    bool& end = passes ? passesOver : firstReadOver;
    if (end) return;
    end = true;
    if (!passesOver || !firstReadOver) return;
  }
  giveBackMemory(idx.get());
}

void session::feedReadHook() {
  startEnded(false);
  if (p) p->Resume();
  feedOffline = false;
  {
    std::lock_guard lk(problemMu);
    feedProblem.clear();
  }
  // The exchange makes only the first good read after a failure wake the sender; ordinary reads
  // leave it alone.
  if (feedFailed.exchange(false)) wakeSender(snd.get());
}

// A pass counts as complete only when it gave no error and the mirror has nothing undone. Only a
// full one resets the growing delay: a single server change that went well says nothing about what
// an earlier pass left behind.
void session::passEnded(const base::Error& err, bool full) {
  bool complete = !err && !m->Undone();
  if (!complete) {
    auto d = retry->failed();
    if (d > nanoseconds(0)) log("Не всё с сервера легло на диск — новая сверка папки через " + minutesText(d));
  } else if (full) {
    retry->succeeded();
  }
}

void session::attach(watch::Watcher* watcher) {
  auto mc = m->Attach(*watcher, [this](const watch::Event& e) { foreign(e); });
  std::function<void()> pc;
  if (p) pc = p->Attach(*watcher);
  {
    // The cancels are kept under wMu for release to take. After a restart they replace those of
    // the old watcher, which restartWatcher has closed by then.
    std::lock_guard lk(wMu);
    mCancel = std::move(mc);
    pCancel = std::move(pc);
  }
  attachDetector(watcher);
  // The activity note ends with the watcher.
  (void)watcher->Subscribe([this](const watch::Event&) { lastOp = nowNanos(); });
}

// ---------------------------------------------------------------- resync

void session::kick() { resync.Notify(); }

// Only sets a flag and kicks. The event comes from the watcher itself, which resyncLoop may have
// to close and replace, so that work belongs on the other thread. The flag is set before the kick,
// so the loop finds it.
void session::foreign(const watch::Event& e) {
  if (e.Action == watch::Overflow) {
    overflowed = true;
    kick();
  } else if (e.Action == watch::Stopped) {
    stopped = true;
    kick();
  }
}

void session::resyncLoop(const base::Context& ctx) {
  for (;;) {
    if (!resync.Wait(ctx)) return;
    // The pause gathers a burst: three kicks within 200 ms make one pass. TryTake then drops the
    // kick left over, and the flags are read after it, so one set before the dropped kick is still
    // seen and a later kick starts another round.
    if (!sleepCtx(ctx, milliseconds(200))) return;
    resync.TryTake();
    bool restarted = false;
    if (stopped.exchange(false)) {
      if (!restartWatcher(ctx)) return;
      restarted = true;
    }
    // A watcher that stopped is replaced even this early, but the reconciliation is left to work.
    // An overflow mark stays set and is handled in the next round.
    if (!built) continue;
    bool lost = overflowed.exchange(false);
    // Changes the watcher did not report are the user's: they reach the queue
    // (and the index) before the reconciliation could take them for drift.
    if (lost || restarted) scanChanges(ctx);
    auto err = build(ctx);
    if (err && ctx.Done()) return;
    log(err ? "Сверка папки не удалась: " + err.Message() : std::string("Папка сверена с указателем заново"));
    passEnded(err, true);
    // The pins follow the folder through the same watcher, so after a gap in it they need a walk
    // of their own.
    if (restarted) {
      if (p) {
        if (auto e = p->Scan(ctx); e && !ctx.Done()) log("Закрепление: обход папки не закончен: " + e.Message());
      }
    }
    giveBackMemory(idx.get());
  }
}

// Returns false only when the context ended. While it tries, w is null and other threads find no
// watcher to attach to.
bool session::restartWatcher(const base::Context& ctx) {
  std::unique_ptr<watch::Watcher> old;
  {
    std::lock_guard lk(wMu);
    old = std::move(w);
  }
  if (old) old->Close();
  nanoseconds delay = seconds(1);
  for (;;) {
    auto started = watch::Watcher::Start(root);
    if (started) {
      // The pointer is taken before the move empties started. w must be set before attach is
      // called, because attachDetector ignores a watcher that is not the current one.
      watch::Watcher* now = started->get();
      {
        std::lock_guard lk(wMu);
        w = std::move(*started);
      }
      attach(now);
      log("Наблюдение за папкой запущено заново");
      return true;
    }
    log(fmt::format("Наблюдение за папкой не запускается: {}; новая попытка через {}", started.error().Message(),
                    shortDuration(delay)));
    if (!sleepCtx(ctx, delay)) return false;
    delay = std::min<nanoseconds>(delay * 2, seconds(30));
  }
}

// ---------------------------------------------------------------- write side

void session::prepareWrites() {
  // The order follows who needs whom: the detector asks n for recent verdicts, and the sender
  // kicks the detector. The links are bare pointers, so stopWrites and the destructor cut the one
  // from the detector back to the sender.
  n = notify::Notify::New(root, notify::ReaderLookup(idx->Reader()),
                          [this](const std::string& t, const std::string& x) { notice(t, x); });
  notify::Notify* verdicts = n.get();
  det = detect::Detect::New(
      root, idx.get(), m.get(), [verdicts](base::Time since) { return verdicts->Recent(since); },
      prefixed(log, "Изменения: "));
  det->SetNotify([this](const std::string& t, const std::string& x) { notice(t, x); });
  m->SetLook([this](const std::string& rel) { look(rel); });
  if (parts_.SetConfirmed) parts_.SetConfirmed(*det, [this](const std::string& rel) { confirmedHook(rel); });
  auto uid = idx->State(kUserIDKey);
  // Kept as a member because the sender gets only a bare pointer to it.
  if (parts_.Placeholders) placeholders = parts_.Placeholders(*m);
  send::Config sc;
  sc.Client = client.get();
  sc.Index = idx.get();
  sc.Mirror = placeholders.get();
  sc.Root = root;
  sc.Notify = [this](std::string_view t, std::string_view x) { senderNotice(std::string(t), std::string(x)); };
  sc.Log = [log = log](std::string_view line) { log("Отправка: " + std::string(line)); };
  // An id that is missing or cannot be read is passed on as empty, and the start goes on.
  sc.UserID = uid ? *uid : "";
  sc.Kick = [d = det.get()] { d->Kick(); };
  sc.UnsentMoved = [this](const std::string& dst, const std::string& why) { unsentMoved(dst, why); };
  // The counter lets drainQueue notice a refusal that happened during its own wait. The user is
  // told elsewhere, by senderNotice.
  sc.SignInLost = [this] {
    ++signInLost;
    checkNewSignIn("сервер не принял токен");
  };
  snd = std::make_unique<send::Sender>(std::move(sc));
  // What the detector queues is looked at once it is written, not at the
  // sender's next idle turn.
  det->SetWrote([s = snd.get()] { s->Queued(); });
  drain = [this](const base::Context& c) { drainQueue(c); };
}

void session::look(const std::string& rel) {
  looks.look(rel, [this](const std::string& path) {
    if (det && parts_.Look) parts_.Look(*det, path);
  });
}

// A confirmed path may be what the mirror was waiting for, so if anything is still undone a new
// pass starts now instead of after the retry's delay.
void session::confirmedHook(const std::string& rel) {
  if (p) p->Recheck(rel);
  if (m->Undone()) kick();
}

base::Error session::keepSeenHook(const std::string& id) {
  return idx->Update([&](index::Tx& tx) { return queue::KeepSeen(tx, id); });
}

void session::lookHook(const std::string& id) {
  auto [rel, found] = m->PathOf(id);
  if (found) look(rel);
}

void session::startWrites(const base::Context& ctx, bool scanned) {
  if (det) {
    watch::Watcher* current = nullptr;
    {
      std::lock_guard lk(wMu);
      current = w.get();
    }
    if (current) attachDetector(current);
    looks.open([this](const std::string& path) {
      if (parts_.Look) parts_.Look(*det, path);
    });
    // After a restart scanStopped has already compared the folder. A first walk, or a recall that
    // failed, comes here with scanned false.
    if (!scanned) scanChanges(ctx);
  }
  if (p) {
    if (auto err = p->Scan(ctx); err && !ctx.Done()) log("Закрепление: обход папки не закончен: " + err.Message());
  }
  // Called even when there is no sender or the stop has begun, because startEnded waits for both
  // of its halves before memory is given back.
  startEnded(true);
  if (!snd || ctx.Done()) return;
  sending = true;
  if (auto err = snd->HurryAtStart()) log("Отправка: очередь не разбужена при запуске: " + err.Message());
  if (auto err = snd->Run(ctx); err && !ctx.Done()) log("Отправка остановлена: " + err.Message());
}

void session::attachDetector(watch::Watcher* watcher) {
  // Before the first reconciliation or a successful recall the mirror has no tree to judge events
  // against, so the detector hears none. The early call from attach in RunEngine therefore does
  // nothing, and the later ones do the attaching.
  if (!det || !(built || recalled)) return;
  std::function<void()> previous;
  {
    std::lock_guard lk(wMu);
    // The caller read its pointer under an earlier lock, and the watcher may have been replaced
    // since. The pointer is therefore compared before it is used; for the new watcher
    // restartWatcher calls attach itself.
    if (w.get() != watcher) return;
    auto c = det->Attach(*watcher);
    previous = std::exchange(dCancel, std::move(c));
  }
  // The old subscription ends after the new one has begun, so there is no gap between them, and it
  // ends outside the lock.
  if (previous) previous();
}

// The detector's callback holds a bare pointer to the sender, so it is cut before the sender
// closes.
void session::stopWrites() {
  if (det) det->SetWrote(nullptr);
  if (snd) snd->Close();
  if (det) det->Close();
}

void session::drainQueue(const base::Context& ctx) {
  if (!snd) return;
  // Read before the wake, so a refusal which that wake brings about already counts as new.
  int64_t lostAt = signInLost.load();
  snd->Wake();
  log(sending ? "Выход: отправляю то, что ждёт в очереди (до 10 с)"
              : "Выход: отправка ещё не запущена (идёт сверка папки) — жду очередь до 10 с");
  int64_t last = 0;
  for (;;) {
    // The pair holds the operations due within ten seconds and all those pending. {2, 5} is waited
    // for; {0, 3} is not, since none of the three would be sent in time; {0, 0} is an empty queue.
    // The loop has no limit of its own: the caller's context ends it, and a failed count just
    // means another try.
    auto due = known->PendingDue(system_clock::now() + seconds(10));
    if (due) {
      if (due->second == 0) {
        log("Выход: очередь отправки пуста");
        return;
      }
      if (due->first == 0) {
        log(fmt::format("Выход: в очереди только операции, отложенные дольше, чем длится выход (место на сервере), "
                        "их {} — не жду",
                        due->second));
        return;
      }
    }
    if (signInLost.load() != lostAt) {
      log("Выход: сервер не принимает вход — очередь больше не ждёт");
      return;
    }
    last = due ? due->second : 0;
    if (!sleepCtx(ctx, milliseconds(200))) break;
  }
  log(fmt::format("Выход: время очереди вышло, в ней осталось операций: {}", last));
}

void session::senderNotice(const std::string& title, const std::string& text) {
  // The title itself is the signal here, so this text must stay the same as the one the sender
  // uses. That notice is replaced by lostSignIn, held back during a sign-out, and dropped while a
  // restart with a new sign-in is under way.
  if (title != "Войдите заново") {
    notice(title, text);
    return;
  }
  if (signOutBusy || signingOut) {
    log("Отправка: сервер больше не принимает токен — идёт выход (" + text + ")");
    return;
  }
  if (restartQuiet()) return;
  log("Отправка: " + text);
  lostSignIn();
}

// The order matters: if a newer sign-in is already saved, the first call marks the restart, and
// the second then returns without asking the user to sign in.
void session::tokenRefused() {
  checkNewSignIn("сервер не принял токен");
  lostSignIn();
}

bool session::restartQuiet() { return restartQuietAt(restartAt.load(), nowNanos()); }

void session::checkNewSignIn(const std::string& reason) {
  if (!credentials || signOutBusy || signingOut || restarting) return;
  auto saved = credentials();
  // Only a token that is present and differs from the one this run started with is a new sign-in;
  // otherwise a restart would meet the same refusal again.
  if (!saved || saved->second.empty() || saved->second == token) return;
  restartAt = nowNanos();
  // The sender, the engine and the reload event can arrive here at once; the exchange lets one of
  // them log and end the run.
  bool expected = false;
  if (!restarting.compare_exchange_strong(expected, true)) return;
  log("Сохранён новый вход — работа клиента перезапускается с ним (" + reason + ")");
  fail(errSavedSignIn());
}

void session::lostSignIn() {
  if (signOutBusy || signingOut || restarting || restartQuiet()) return;
  bool expected = false;
  // The sender and the engine may both report the refusal; only the thread that turns the flag
  // tells the user.
  if (!lost.compare_exchange_strong(expected, true)) return;
  log("Сервер не принимает вход этого компьютера: нужно войти заново; папка и очередь остаются");
  notice("Войдите заново", "Сервер больше не принимает вход этого компьютера. Папка на месте, изменения дождутся входа.");
  onLost();
}

// An error ends only this watch, and the run goes on; a saved sign-in is then still found when the
// server refuses the token.
void session::watchReload(const base::Context& ctx, winapi::HANDLE event) {
  while (!ctx.Done()) {
    auto got = app::waitEvent(ctx, event);
    if (!got) {
      log("Ожидание сигнала входа: " + got.error().Message());
      return;
    }
    if (*got) checkNewSignIn("сигнал --sign-in (новый вход)");
  }
}

void session::hydratedHook(const hydrate::Download& d) {
  // The version is written before seer is told of the download. A failed write is logged and does
  // not hold back that call.
  if (auto err = idx->Update([&](index::Tx& tx) { return queue::SetDiskVersion(tx, d.ID, d.SHA); })) {
    log("Версия скачанного файла не записана: " + err.Message());
  }
  if (seer) seer->Downloaded(d);
}

void session::accountTask(const base::Context& ctx) {
  // The 30 seconds cover the node list and the account check together. The test below asks the
  // outer context, so a timeout is logged and a stop is not.
  auto [c, done] = base::WithTimeout(ctx, seconds(30));
  if (auto err = client->RefreshNodes(c); err && !ctx.Done()) {
    log("Список узлов не обновлён с сервера, работаю по списку сборки: " + err.Message());
  }
  checkAccount(c, *client, *idx, log, [this] { tokenRefused(); }, [this](base::Error e) { fail(std::move(e)); });
  done();
}

void session::startUpdate(const base::Context& ctx) {
  if (!updCfg || !updCfg->Install) return;
  update::Config u = *updCfg;
  u.Nodes = [c = client] { return update::nodesFirst(&c->Nodes()); };
  u.Idle = [this] { return updateIdle(); };
  u.Press = updPress;
  u.Offer = [this](const update::Offer& o) { onUpdateOffer(o); };
  u.Tell = [this](std::string_view t, std::string_view x) { notice(std::string(t), std::string(x)); };
  u.Log = log;
  // The configured Install is captured separately, because u.Install is the very field being
  // replaced. The run ends only after the new program has started; a failed install goes back to
  // the updater and the run carries on.
  u.Install = [this, install = updCfg->Install](const std::string& program) {
    auto err = install(program);
    if (!err) {
      log("Обновление: новая программа запущена, работа клиента завершается");
      fail(app::errUpdating);
    }
    return err;
  };
  updStop = update::Run(ctx, std::move(u));
}

update::Idleness session::updateIdle() {
  update::Idleness i;
  i.Since = base::Time(nanoseconds(lastOp.load()));
  auto pending = known ? known->Pending() : base::Result<int64_t>(base::Fail(base::Error::New("очереди нет")));
  // A queue that is absent or cannot be counted is taken as busy, so an unknown state never looks
  // idle. With the folder built, no sign-out, nothing pending and no active download, the answer
  // is not busy.
  i.Busy = !built || signOutBusy || signingOut || !pending || *pending > 0 || (hyd && hyd->Active() > 0);
  return i;
}

base::Result<std::vector<queue::Unsent>> session::host::unsentMarks() {
  if (!s_.known) return base::Fail(base::Error::New("очереди нет"));
  return s_.known->Unsents();
}

base::Result<int64_t> session::Pending() {
  if (!known) return base::Fail(base::Error::New("очереди нет"));
  return known->Pending();
}

base::Result<std::vector<ui::Mark>> session::Unsents() {
  if (!known) return base::Fail(base::Error::New("очереди нет"));
  auto marks = known->Unsents();
  if (!marks) return base::Fail(marks.error());
  std::vector<ui::Mark> out;
  for (auto& u : *marks) out.push_back({u.Rel, u.Reason});
  return out;
}

// ---------------------------------------------------------------- the run

// The run's parts: the real components wherever a test put no stand-in.
Parts withDefaults(Parts p, base::LogFn log) {
  if (!p.Build) p.Build = [](mirror::Mirror& m, const base::Context& ctx) { return m.Build(ctx); };
  if (!p.Apply) p.Apply = [](mirror::Mirror& m, const index::ChangesResult& r) { return m.Apply(r); };
  if (!p.Look) p.Look = [](detect::Detect& d, const std::string& rel) { d.Look(rel); };
  if (!p.Scan) p.Scan = [](detect::Detect& d, const base::Context& ctx) { return d.Scan(ctx); };
  if (!p.Hashing) p.Hashing = [](detect::Detect& d, const std::string& id) { return d.Hashing(id); };
  if (!p.SetConfirmed) {
    p.SetConfirmed = [](detect::Detect& d, std::function<void(const std::string&)> fn) { d.SetConfirmed(std::move(fn)); };
  }
  if (!p.Placeholders) {
    p.Placeholders = [log](mirror::Mirror& m) { return send::FromMirror(m, log); };
  }
  return p;
}

// Cleanup hangs on the deferred objects, which run in reverse order of declaration: the shell
// detaches, the session stops, the toaster closes, the context is cancelled, WinRT is released and
// the reports stop. A new resource must be declared before whatever still uses it at the end.
base::Error RunEngine(const base::Context& parent, app::EngineConfig c, Parts parts) {
  base::LogFn log = c.Log ? c.Log : base::LogFn([](std::string_view) {});
  parts = withDefaults(std::move(parts), log);
  if (auto err = ui::SetDPIAware()) log("Масштаб экрана для окон не задан: " + err.Message());
  if (auto err = paths::Check()) return err;

  // Taken before the stop file is removed: a second start must return here without deleting a stop
  // meant for the run already working.
  auto mutex = app::takeMutex(c.Mutex);
  if (!mutex) {
    if (base::Is(mutex.error(), app::errAlreadyRunning)) {
      log("Работа клиента уже запущена в этом сеансе, вторая не нужна");
    }
    return mutex.error();
  }
  // An earlier run's stop file goes before anything of this start shows (its
  // crash reports going out, its log, its tray): one written after that is
  // for this run, and its watch finds it however early it came.
  if (!c.StopFile.empty()) removeFile(c.StopFile, &log);
  std::function<void()> stopReports;
  if (c.Reports) stopReports = c.Reports();
  struct deferred {
    std::function<void()> fn;
    ~deferred() {
      if (fn) fn();
    }
  } reportsStop{[&] {
    if (stopReports) stopReports();
  }};

  app::Handle reload;
  if (!c.ReloadEvent.empty() && !c.SignOutOnly) {
    auto ev = app::createEvent(c.ReloadEvent, "событие нового входа");
    if (!ev) return ev.error();
    reload = std::move(*ev);
  }
  auto desk = startShell(log, c);

  std::string login, token;
  bool signedIn = true;
  if (c.Credentials) {
    auto saved = c.Credentials();
    if (!saved) {
      // Only "not saved" means signed out. Another failure to read the credentials ends the start,
      // so that it is not mistaken for a user without a sign-in.
      if (!base::Is(saved.error(), creds::ErrNotSaved)) return base::Wrap(saved.error(), "учётные данные");
      signedIn = false;
    } else {
      login = saved->first;
      token = saved->second;
      signedIn = !token.empty();
    }
  } else {
    signedIn = false;
  }

  auto start = app::startSignOutRecord(!signedIn, token, log, c);
  // With a sign-out already finished, or a record that failed to open, the command has nothing
  // left to run and only writes the result.
  if (c.SignOutOnly && (!start || start->finished)) {
    // The sign-out command learns what became of the recorded sign-out.
    base::Error err = start ? base::Error{} : start.error();
    app::writeResult(err, log, c);
    return err;
  }
  if (!start) return start.error();
  bool resume = start->resume;
  if (resume) {
    const auto& r = *start->record;
    // The saved login is preferred while there is one. The recorded paths replace the configured
    // ones, so an interrupted sign-out goes on with the index and folder it began with.
    if (!signedIn) login = r.login;
    if (c.DataDir.empty()) c.DataDir = app::dataDir(c);
    if (!r.index.empty()) c.IndexPath = r.index;
    if (!r.unsent.empty()) c.UnsentDir = r.unsent;
  }
  if (resume && desk) desk->shell().Resuming(login);
  if (!resume && !signedIn) {
    if (desk) return waitSignedOut(desk->shell(), parent, reload.get());
    log("Вход не выполнен: работа клиента не запущена");
    return app::errNotSignedIn;
  }
  if (!c.Nodes) return app::errNoNodes;
  app::Handle signOutEvent;
  if (!resume && !c.SignOutOnly && !c.SignOutEvent.empty()) {
    auto ev = app::createEvent(c.SignOutEvent, "событие выхода");
    if (!ev) return ev.error();
    signOutEvent = std::move(*ev);
  }

  auto [rtRelease, rtErr] = winrt::Init();
  if (rtErr) return rtErr;
  deferred rtDone{rtRelease};

  auto values = rootInfo(login, resume, c, resume ? &*start->record : nullptr);
  if (!values) return values.error();

  auto s = std::make_shared<session>(std::move(parts));
  auto [ctx, cancel] = base::WithCancel(parent);
  deferred ctxDone{[cancel = cancel] { cancel(); }};

  s->limit = app::newLineLimit();
  if (auto err = ui::RegisterAUMID()) log("Уведомления без имени и значка: " + err.Message());
  app::lineLimit* lim = s->limit.get();
  ui::LineLimit limitFn = [lim](const std::string& k, std::string t) { return lim->line(k, std::move(t)); };
  s->toaster = ui::NewToaster(ui::toastFailed(limitFn, log));
  ui::Toaster* toaster = s->toaster.get();
  auto sink = ui::newNotice(limitFn, log, [toaster](const std::string& t, const std::string& b) { toaster->Show(t, b); });
  deferred toastClose{[&] {
    // Declared before the block that stops the session, so it runs after it, and notices raised
    // while stopping still have a toaster.
    auto [ended, dropped] = toaster->Close();
    if (dropped > 0) log(fmt::format("Уведомления: при остановке отброшено {} из очереди", dropped));
    if (!ended) log("Уведомления: поток не закончился за " + shortDuration(ui::Toaster::kCloseWait));
  }};

  s->autostart = c.Autostart;
  s->updCfg = c.Update;
  s->root = values->Folder;
  s->log = log;
  s->stopFile = c.StopFile;
  s->token = token;
  s->credentials = c.Credentials;
  s->notice = [sink](const std::string& t, const std::string& b) { (*sink)(t, b); };
  s->login = login;
  s->lastOp = nowNanos();
  s->cancel = cancel;
  s->ctx_ = ctx;
  session* sp = s.get();
  connectShell(*s, desk ? &desk->shell() : nullptr);
  s->retry = std::make_unique<resyncRetry>(app::kResyncBackoff, [sp] { sp->kick(); },
                                           s->parts().Clock ? *s->parts().Clock : base::RealClock());

  // Lives outside the block because stopAll may still change it after the lambda has returned.
  base::Error result;
  {
    deferred stopAll{[&] {
      // A recorded failure replaces what the lambda returned: work gives an empty error after
      // checkNewSignIn cancels it, and this turns the result into errSavedSignIn. It is read
      // before stop, so errors that stopping causes do not count.
      if (auto f = s->failure()) result = f;
      s->stop();
    }};
    bool attached = false;
    deferred detach{[&] {
      if (attached) desk->shell().Detach();
    }};
    result = [&]() -> base::Error {
      // Started before the index is opened, because openIndex may wait for the file without end
      // and the stop file has to be able to break that wait.
      if (!c.StopFile.empty()) s->wg.Go([sp, ctx = ctx] { sp->watchStopFile(ctx); });

      s->indexPath = c.IndexPath;
      auto opened = s->openIndex(ctx, c.IndexPath, !c.SignOutOnly);
      if (!opened) {
        if (base::Is(opened.error(), index::ErrNewerIndex)) return opened.error();
        return base::Wrap(opened.error(), "указатель");
      }
      // The context ended while the index could not be opened: an ordinary stop, with no error.
      if (!*opened) return {};
      if (auto host = winapi::NativePath(c.IndexPath)) s->watchIndex(ctx, *host);
      s->client = api::NewClient(c.Nodes, token, c.HTTP);

      s->steps = app::newEngineSignOut(s->signOutHost, s->client, s->login, token, c, s->root, values->ID);
      // An ordinary run registers the folder itself just below. A sign-out asks whether it is
      // registered, and without that the folder is not connected.
      bool registered = true;
      if (resume || c.SignOutOnly) {
        if (resume && !signedIn) s->steps->mark = start->record->token;
        if (!resume) {
          // The registration is the one the index recorded for its folder (the
          // login may have been written otherwise since), as a working run keeps it.
          auto recorded = s->idx->State(kSyncRootKey);
          if (!recorded) return base::Wrap(recorded.error(), "указатель");
          if (!recorded->empty() && c.SyncRootID.empty()) values->ID = *recorded;
          s->steps->fin.id = values->ID;
        }
        auto foreign = app::foreignIndex(*s->idx, s->login);
        if (!foreign) return foreign.error();
        s->steps->distrust = *foreign;
        registered = app::registeredAt(values->ID, s->root);
        log(fmt::format("Выход: папка {}, вход {}", s->root, s->login));
      } else {
        account a{s->idx, c, log};
        if (auto err = ownIndex(a, s->login, *values)) return err;
        if (auto err = ensureRegistered(log, *values)) return err;
        // The binding may have kept the index's form of the login and its sync root.
        s->steps->login = s->login;
        s->steps->fin.id = values->ID;
        log(fmt::format("Работа клиента запущена: папка {}, вход {}", s->root, s->login));
        s->wg.Go([sp, ctx = ctx] { sp->accountTask(ctx); });
        auto watcher = watch::Watcher::Start(s->root);
        // A watcher that cannot start ends the run here, while one that stops later is started
        // again by resyncLoop.
        if (!watcher) return watcher.error();
        std::lock_guard lk(s->wMu);
        s->w = std::move(*watcher);
      }

      // SQLite opens the file by the system's own form of its path.
      auto host = winapi::NativePath(c.IndexPath);
      if (!host) return base::Wrap(host.error(), "указатель");
      auto reader = queue::OpenReader(*host, s->idx->Reader());
      if (!reader) return base::Wrap(reader.error(), "указатель");
      s->known = std::move(*reader);

      s->m = mirror::Mirror::New(s->root, s->idx.get(), prefixed(log, "Зеркало: "));
      s->m->SetUnsentDir(c.UnsentDir);
      s->m->SetNotify([sp](const std::string& t, const std::string& x) { sp->notice(t, x); });
      s->m->SetUnsentMoved([sp](const std::string& d, const std::string& r) { sp->unsentMoved(d, r); });
      s->p = pins::Pins::New(s->root, prefixed(log, "Закрепление: "));
      pins::Pins* pm = s->p.get();
      s->m->SetOnCreated([pm](const std::vector<std::string>& rels) { pm->Check(rels); });
      s->m->SetCreationsTold(s->p->Creations());
      // A sign-out sends nothing new, so it gets no detector, sender or notify object. The null
      // tests on det, snd and n throughout the session rest on this.
      bool writes = !resume && !c.SignOutOnly;
      if (writes) s->prepareWrites();
      {
        pins::LocalCheck lc;
        lc.Known = [sp](const std::string& id) { return sp->known->Known(id); };
        lc.Changed = [sp](const std::string& id) { sp->m->NoteLocalChange(id); };
        lc.KeepSeen = [sp](const std::string& id) { return sp->keepSeenHook(id); };
        // Needs the detector, so prepareWrites has to come first; without one these two hooks stay
        // unset.
        if (s->det) {
          lc.Hashing = [sp](const std::string& id) {
            return sp->parts().Hashing && sp->parts().Hashing(*sp->det, id);
          };
          lc.Look = [sp](const std::string& id) { sp->lookHook(id); };
        }
        s->p->SetLocalCheck(std::move(lc));
      }
      {
        watch::Watcher* current;
        {
          std::lock_guard lk(s->wMu);
          current = s->w.get();
        }
        if (current) s->attach(current);
      }

      s->hyd = hydrate::Hydrator::New(s->client, s->idx->Reader(),
                                      [sp](std::string_view t, std::string_view x) { sp->notice(std::string(t), std::string(x)); });
      s->hyd->SetLog(prefixed(log, "Скачивание: "));
      s->seer = std::make_unique<hydrate::Seer>(s->root, *s->idx, prefixed(log, "Скачивание: "));
      s->hyd->SetOnHydrated([sp](const hydrate::Download& d) { sp->hydratedHook(d); });
      // The answer is true for an id the index has placed and also for one it failed to read, so a
      // read error is not taken for an absent file.
      if (auto err = hydrate::CleanPartials([sp](const std::string& id) {
            auto row = sp->idx->Placed(id);
            return !row || row->has_value();
          })) {
        log("Недокачанные файлы не разобраны: " + err.Message());
      }

      for (auto& r : s->hyd->Callbacks()) s->table.push_back(r);
      for (auto& r : s->p->Callbacks()) s->table.push_back(r);
      if (s->n) for (auto& r : s->n->Callbacks()) s->table.push_back(r);
      // The Cloud Files API takes no row count, so the table has to end with this row. Rows must
      // be added before it and before the connect.
      s->table.push_back(cf::CallbackRegistration{0xFFFFFFFF, 0, nullptr});

      if (registered) {
        auto key = cf::Connect(s->root, s->table, 2);
        if (!key) return base::Errorf("подключение к папке {}: {}", s->root, key.error());
        s->key = *key;
        // Set only after a successful connect, since release disconnects by this flag.
        s->connected = true;
        log("Папка подключена");
      }
      if (writes && s->connected && !c.Thumbnails.empty()) s->startThumbs(ctx, c, values->ID);
      if (writes && desk) {
        desk->shell().Attach(s, ui::ClientUsage(s->client));
        attached = true;
      }

      if (c.SignOutOnly && !resume) {
        if (auto err = app::signOutOnlyNetwork(ctx, *s->steps, c.Uninstalling)) return err;
      } else if (!resume) {
        // The event is declared outside the session's block, whose end waits for the tasks in wg,
        // so the pointer stays valid for them.
        const app::Handle* ev = signOutEvent ? &signOutEvent : nullptr;
        if (ev || desk) s->wg.Go([sp, ctx = ctx, ev] { app::watchSignOut(ctx, sp->signOutHost, ev, *sp->steps, sp->cancel); });
        if (reload) {
          winapi::HANDLE rev = reload.get();
          s->wg.Go([sp, ctx = ctx, rev] { sp->watchReload(ctx, rev); });
        }
        auto err = s->work(ctx);
        // work also returns when watchSignOut cancels the run for a sign-out; only then do the
        // local steps follow.
        if (!s->signingOut) return err;
      }
      // The local sign-out steps run on the caller's context: the run's own has ended.
      auto [done, err] = app::signOutLocal(parent, s->signOutHost, *s->steps, c.SignOutOnly);
      if (err) return err;
      if (!done) return {};
      log("Выход выполнен");
      if (c.SignOutOnly) return {};
      // With a shell the watchdog starts the signed-out shell at once.
      return desk ? app::errRestart : app::errNotSignedIn;
    }();
  }
  return result;
}

}  // namespace velkor::run
