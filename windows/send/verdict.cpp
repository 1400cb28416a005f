// Failed requests become verdicts: how long the operation waits, whether the
// whole queue pauses, what the user is told; and the three small transactions
// every handler uses (update, deferOp, changed).
#include <fmt/format.h>

#include "base/timefmt.h"
#include "core/api/error.h"
#include "core/arkel/chunks.h"
#include "core/writes/writes.h"
#include "windows/send/internal.h"
#include "windows/send/steps.h"

namespace velkor::send {

using namespace std::chrono_literals;

namespace {

// A server's wait from this long on is told to the user.
constexpr nanoseconds kLongPause = 15min;

}  // namespace

// Hands out the current wait and doubles it for the next failure. After a reset the waits run 1 s,
// 2 s, 4 s and so on to 256 s, then stay at 300 s, as 512 s is cut to the cap.
nanoseconds Backoff::failed() {
  if (next < 1s) next = 1s;
  nanoseconds out = next;
  next = std::min<nanoseconds>(next * 2, 300s);
  return out;
}

// Forgetting the told titles along with the wait lets a title be shown again if the same trouble
// returns after a success.
void Backoff::reset() {
  next = 0s;
  told.clear();
}

// True just the first time a title comes since the last reset: the set's insert reports whether it
// was new.
bool Backoff::tell(const std::string& title) { return told.insert(title).second; }

// The error's class picks the action, and the operation's kind and attempt count refine it.
// Nothing is written to the queue here, but the retry and restart cases may advance the shared
// backoff, so one failure should be judged once.
Verdict judge(std::string_view rel, const base::Error& err, Backoff& b, const queue::Op& op) {
  Verdict v;
  v.action = local::ClassAction(writes::ClassOf(err));
  // Replaces the action too, so a class that ends here from another case follows the caller's
  // refusal branch.
  auto refuse = [&] {
    v.action = local::ActionRefuse;
    v.pause = 1h;
    v.title = "Не отправлено";
    v.text = fmt::format("«{}»: {}", rel, err.Message());
  };
  switch (v.action) {
    case local::ActionRetry:
      // The longer wait wins, and the backoff advances either way: with a requested 10 s and a
      // backoff at 4 s the pause is 10 s, and the next backoff step is 8 s.
      v.pause = std::max<nanoseconds>(writes::RetryPause(err), b.failed());
      // A wait the user would take for a stop is said aloud.
      if (writes::RetryPause(err) >= kLongPause) {
        v.title = "Отправка отложена";
        v.text = fmt::format("«{}» отправится через {}: сервер просит подождать", rel,
                             base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(v.pause)));
      }
      break;
    case local::ActionWaitSpace:
      v.pause = 300s;
      if (api::IsKind(err, api::KindInsufficientStorage)) {
        v.title = "На сервере кончилось место";
        v.text = fmt::format("«{}» ждёт отправки", rel);
      } else {
        v.title = "Недостаточно места";
        v.text = fmt::format("«{}» ждёт отправки: {}", rel, err.Message());
      }
      break;
    case local::ActionWaitSignIn:
      v.pause = 300s;
      v.title = "Войдите заново";
      v.text = fmt::format("«{}» отправится после входа", rel);
      break;
    case local::ActionNameTaken:
      break;
    case local::ActionChanged:
      if (op.Kind != queue::KindEdit) refuse();
      break;
    case local::ActionRestart:
      if (op.Attempts >= 3) v.pause = b.failed();
      break;
    default:
      refuse();
  }
  return v;
}

// The prefix keeps the reason recognisable in the saved words, where the message alone would not
// tell a wait for space from another failure.
std::string wordsOf(const Verdict& v, const base::Error& err) {
  if (v.action == local::ActionWaitSpace) return "space:" + err.Message();
  return err.Message();
}

// Asks for the class directly instead of calling judge, so the question costs no backoff step.
bool final(const base::Error& err) {
  auto a = local::ClassAction(writes::ClassOf(err));
  return a == local::ActionRefuse || a == local::ActionChanged;
}

// Tells trouble with the connection from an answer about one operation. An error that is no
// api::Error counts as network; of the server errors, status 0 and 502 to 504 do, so 503 is
// network and 500 is not.
bool network(const base::Error& err) {
  if (base::As<arkel::UploadCommitError>(err)) return true;
  auto e = base::As<api::Error>(err);
  if (!e) return true;
  if (e->Kind == api::KindServer) return e->Status == 0 || (e->Status >= 502 && e->Status <= 504);
  return e->Kind == api::KindUnreachable || e->Kind == api::KindBadResponse;
}

// False means the change was not committed, whatever the reason; callers must then not act as if
// the row were updated.
bool Sender::update(std::string_view label, const std::function<base::Error(index::Tx&)>& fn) {
  base::Error err = cfg_.Index->Update(fn);
  if (!err) return true;
  if (base::Is(err, queue::ErrNotQueued)) {
    log(fmt::format("Очередь отправки ({}): {} — строка уже снята", label, err.Message()));
  } else {
    log(fmt::format("Очередь отправки ({}): {}", label, err.Message()));
  }
  return false;
}

// Returns 0 once the delay is stored in the row, which leaves the queue free for other operations.
// A failed write returns a backoff step instead, since the row would still be due at once.
nanoseconds Sender::deferOp(int64_t seq, nanoseconds pause, std::string_view words) {
  base::Time at = now() + pause;
  if (update("отложить", [&](index::Tx& tx) { return queue::Defer(tx, seq, at, words); })) return 0s;
  return b_.failed();
}

// The saved upload state belongs to the old content, so it is cleared in the same transaction that
// defers the row by 2 s: neither change is stored without the other.
nanoseconds Sender::changed(int64_t seq) {
  base::Time at = now() + 2s;
  bool ok = update("файл изменился", [&](index::Tx& tx) -> base::Error {
    if (auto err = queue::ClearUpload(tx, seq)) return err;
    return queue::Defer(tx, seq, at, "");
  });
  cfg_.Kick();
  return ok ? 0s : b_.failed();
}

nanoseconds Sender::refused(const base::Context& ctx, const base::Error& err, Taken& t) {
  if (ctx.Done()) return 0s;
  const auto& k = t.o.Kind;
  bool content = k == queue::KindCreateFile || k == queue::KindEdit || k == queue::KindCreateFolder;
  // The user may have cancelled while the request ran, after t was filled, so the flag is read
  // again before any verdict is applied.
  if (content && !t.o.Cancelled && cancelledNow(t.o.Seq)) {
    t.o.Cancelled = true;
    return cancelledFile(ctx, t);
  }
  Verdict v = judge(t.rel, err, b_, t.o);
  if (v.action == local::ActionWaitSignIn && cfg_.SignInLost) cfg_.SignInLost();
  std::string words = wordsOf(v, err);
  switch (v.action) {
    case local::ActionNameTaken:
      return renumber(t.rel, t);
    case local::ActionChanged:
      return deferOp(t.o.Seq, b_.failed(), words);
    case local::ActionRestart: {
      base::Time at = now() + v.pause;
      // With the upload state gone, the next attempt cannot resume the old upload.
      bool ok = update("загрузка заново", [&](index::Tx& tx) -> base::Error {
        if (auto e = queue::ClearUpload(tx, t.o.Seq)) return e;
        return queue::Defer(tx, t.o.Seq, at, words);
      });
      return ok ? v.pause : b_.failed();
    }
    case local::ActionRefuse:
      // Content refused for good leaves the sync root for the unsent folder.
      if (content) return contentRefused(serverWords(err), t);
      break;
    default:
      break;
  }
  // The delay is stored before the user is told; if that fails, the function leaves with the
  // backoff pause and shows no notice.
  nanoseconds p = deferOp(t.o.Seq, v.pause, words);
  if (p > 0s) return p;
  bool parked = false;
  if (v.action == local::ActionWaitSpace && api::IsKind(err, api::KindQuotaExceeded)) {
    quotaRefused(t.o);
    parked = true;
  }
  if (!v.title.empty()) {
    // Waits for space and sign-in would repeat for each queued file, so their titles are told once
    // until a reset; other titles are shown each time.
    bool once = v.action == local::ActionWaitSpace || v.action == local::ActionWaitSignIn;
    if (!once || b_.tell(v.title)) cfg_.Notify(v.title, v.text);
  }
  log(fmt::format("«{}» не отправлен: {}; повтор через {}", t.rel, err.Message(),
                  base::FormatDuration(std::chrono::round<std::chrono::seconds>(v.pause))));
  // A nonzero result holds the whole queue, for causes the next operation would meet too. A quota
  // refusal was handed to quotaRefused, so it returns 0 like other troubles of a single operation.
  if ((v.action == local::ActionRetry && network(err)) || v.action == local::ActionWaitSignIn ||
      (v.action == local::ActionWaitSpace && !parked)) {
    return v.pause;
  }
  return 0s;
}

}  // namespace velkor::send
