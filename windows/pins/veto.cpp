// The dehydration veto: the platform asks before it frees a file's content
// (Explorer's "free up space" or the system reclaiming space). The answer comes
// from the client's records and the file's present state, judged on a task of
// its own within a limit, and is acknowledged before the callback returns; a
// judgement that does not finish in time refuses. Log lines go out on tasks of
// their own, so the platform's thread never waits for them.
#include <fmt/format.h>

#include "base/timefmt.h"
#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/kernel.h"
#include "windows/cf/placeholders.h"
#include "windows/pins/internal.h"

namespace velkor::pins {

using namespace winapi;

// The list holds both errKnownUnread and the cause, so base::Is can find the sentinel through the
// wrapper; dehydrateRefusal depends on that to choose its words.
base::Error NoKnown(base::Error cause) {
  std::string text = errKnownUnread.Message() + ": " + cause.Message();
  return base::Error::Typed(noKnown{cause}, std::move(text), {errKnownUnread, cause});
}

base::Error NoSeen(base::Error cause) {
  std::string text = errSeenUnwritten.Message() + ": " + cause.Message();
  return base::Error::Typed(noSeen{cause}, std::move(text), {errSeenUnwritten, cause});
}

// The message stays exactly the cause's own; only the type is added, and IsTransient looks for
// that type.
base::Error Transient(base::Error cause) {
  std::string text = cause.Message();
  return base::Error::Typed(transientError{}, std::move(text), {std::move(cause)});
}

bool IsTransient(const base::Error& err) { return base::As<transientError>(err) != nullptr; }

base::Error verdictError(queue::Verdict v) {
  switch (v) {
    case queue::VerdictUnchecked: return errUnchecked;
    case queue::VerdictChanged: return errChangedHere;
    case queue::VerdictHoldsWork: return errHoldsWork;
    default: return {};
  }
}

// A file with no placeholder information still measures successfully: Placeholder and InSync keep
// their defaults and Content stays the full size. Only a failure to read the basic file
// information is returned as an error.
base::Result<Measured> diskOf(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return base::Fail(LastError());
  Measured m;
  // The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  // High 1 and low 5 give 4294967301.
  m.d.Size = static_cast<int64_t>((uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
  m.d.WriteTime = FiletimeValue(info.ftLastWriteTime);
  m.d.Content = m.d.Size;
  if (auto st = cf::GetStandardInfo(h)) {
    m.d.Placeholder = true;
    m.d.InSync = st->InSyncState == 1;
    m.d.Content = st->OnDiskDataSize;
    m.id = st->Identity;
  }
  // An unreadable USN does not fail the measurement; it is recorded as 0.
  auto usn = cf::ReadUSN(h);
  m.d.USN = usn ? *usn : 0;
  return m;
}

namespace {

// Set by Callbacks and withdrawn by Close. A callback loads its own shared_ptr, so the Core
// outlives a withdrawal that happens while the callback runs.
std::atomic<std::shared_ptr<Pins::Core>> active;

const base::Error errNoPath = base::Error::New("путь файла не передан");

// The file the callback names, measured now.
base::Result<Measured> diskNow(const cf::CallbackInfo& info) {
  if (!info.VolumeDosName || !info.NormalizedPath) return base::Fail(errNoPath);
  std::string path = base::FromUTF16Z(info.VolumeDosName) + base::FromUTF16Z(info.NormalizedPath);
  if (path.empty()) return base::Fail(errNoPath);
  auto h = cf::OpenForInfo(cf::LongPath(path));
  if (!h) return base::Fail(h.error());
  return diskOf(h->Get());
}

using Answer = std::pair<queue::Verdict, base::Error>;

// Runs on a task, possibly after its caller has given up. Both failures carry VerdictHoldsWork, so
// even a reader of the verdict alone would not take them for clean.
Answer judgeAndKeep(const LocalCheck& lc, const std::string& id, const queue::OnDisk& state) {
  auto known = lc.Known(id);
  if (!known) return {queue::VerdictHoldsWork, NoKnown(known.error())};
  queue::Verdict v = queue::Judge(*known, state);
  // The seen version is recorded before the verdict is handed back, because the content may be
  // gone once the request is allowed. A failed record therefore turns a clean verdict into a
  // refusal.
  if (v == queue::VerdictClean && lc.KeepSeen) {
    if (base::Error err = lc.KeepSeen(id)) return {queue::VerdictHoldsWork, NoSeen(err)};
  }
  return {v, {}};
}

// The refusal text, empty to allow.
std::string dehydrateRefusal(Pins::Core& c, const std::shared_ptr<const LocalCheck>& lc, const std::string& id,
                             const cf::CallbackInfo& info) {
  auto now = diskNow(info);
  if (!now) {
    return fmt::format("Освобождение места отклонено: состояние файла {} не прочитано: {}", id, now.error());
  }
  if (lc->Hashing && lc->Hashing(id)) return fmt::format("Освобождение места отклонено: файл {} сейчас сверяется", id);
  queue::OnDisk state = now->d;
  // The lambda owns copies of all it uses: after a timeout this function returns while the
  // judgement may still be running.
  auto [v, err] = c.answerWithin([lc, id, state] { return judgeAndKeep(*lc, id, state); }, c.vetoLimit);
  if (base::Is(err, errSeenLate)) {
    return fmt::format("Освобождение места отклонено: проверка файла {} не закончилась за {}", id,
                       base::FormatDuration(c.vetoLimit));
  }
  if (base::Is(err, errKnownUnread)) return fmt::format("Освобождение места отклонено: файл {} — {}", id, err);
  // Lateness and unread records were handled above, so what remains here is KeepSeen's failure.
  if (err) return fmt::format("Освобождение места отклонено: прочитанная версия файла {} не записана: {}", id, err);
  c.after(lc, id, v);
  switch (v) {
    case queue::VerdictClean: return {};
    case queue::VerdictUnchecked: return fmt::format("Освобождение места отклонено: файл {} ещё не сверен с сервером", id);
    case queue::VerdictChanged:
      return fmt::format("Освобождение места отклонено: файл {} изменён здесь ({} байт)", id, state.Size);
    default: return fmt::format("Освобождение места отклонено: у файла {} правка, которая ещё не отправлена", id);
  }
}

void onDehydrate(const cf::CallbackInfo* info, const cf::CallbackParameters*) {
  cf::CallbackKeys keys = cf::Keys(*info);
  auto c = active.load();
  // A Core that is already closing is treated like none: status stays 0 and the request is
  // allowed.
  if (c && !c->enter()) c = nullptr;
  int32_t status = 0;
  if (c) {
    if (auto lc = c->local.load()) {
      std::string refusal = dehydrateRefusal(*c, lc, keys.FileIdentity, *info);
      if (!refusal.empty()) {
        status = kStatusRefuse;
        // The task holds a plain pointer, so the Core must outlive it; Close keeps to this by
        // waiting for the tasks before it returns.
        c->later([c = c.get(), refusal] { c->say(refusal); });
      }
    }
  }
  base::Error err = cf::AckDehydrate(keys, status);
  if (c) {
    if (err) {
      c->later([c = c.get(), text = err.Message()] {
        c->say("Ответ на освобождение места не принят системой: " + text);
      });
    }
    // Leaving comes last, after every call to later, so that Close cannot start waiting for the
    // tasks while this callback may still add one.
    c->leave();
  }
}

}  // namespace

// The flag and the count change under one mutex, so a callback is either counted before Close
// looks or turned away. Each true result needs one leave.
bool Pins::Core::enter() {
  std::lock_guard lk(cmu);
  if (!answering) return false;
  inCallback++;
  return true;
}

void Pins::Core::leave() {
  std::lock_guard lk(cmu);
  if (--inCallback == 0) ccv.notify_all();
}

void Pins::Core::later(std::function<void()> fn) { tasks.Go(std::move(fn)); }

void Pins::Core::after(const std::shared_ptr<const LocalCheck>& lc, const std::string& id, queue::Verdict v) {
  if (v == queue::VerdictChanged && lc->Changed) later([lc, id] { lc->Changed(id); });
  if (v == queue::VerdictUnchecked && lc->Look) later([lc, id] { lc->Look(id); });
}

// Whichever comes first decides: the answer in the channel or the timer's cancel, which ends Recv.
// With a limit of 200 ms, an answer at 50 ms is returned as it is, while one at 300 ms finds the
// caller already gone with errSeenLate. The function itself is not stopped.
std::pair<queue::Verdict, base::Error> Pins::Core::answerWithin(std::function<Answer()> fn,
                                                                std::chrono::nanoseconds limit) {
  // Room for one answer lets a late task leave its result without a receiver, and shared ownership
  // keeps the channel alive until then.
  auto ch = std::make_shared<base::Chan<Answer>>(1);
  later([ch, fn = std::move(fn)] { ch->TrySend(fn()); });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto t = clock->AfterFunc(limit, [cancel = cancel] { cancel(); });
  auto got = ch->Recv(ctx);
  t->Stop();
  if (!got) return {queue::VerdictHoldsWork, errSeenLate};
  return *got;
}

std::vector<cf::CallbackRegistration> Pins::Callbacks() {
  active.store(c_);
  return {{CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE, 0, &onDehydrate}};
}

void Pins::Close(const std::function<void()>& stopFetches) {
  // Withdrawn from the platform's callbacks first: a later request is allowed
  // as if no manager were active, and none still inside this one is left.
  auto mine = c_;
  // Clears the pointer only if it still names this Core, so another manager registered since stays
  // active. A failed exchange overwrites its first argument, hence the copy of c_.
  active.compare_exchange_strong(mine, nullptr);
  {
    std::unique_lock lk(c_->cmu);
    // With the flag down the count can only fall, so the wait below ends once the callbacks
    // already inside have left.
    c_->answering = false;
    c_->ccv.wait(lk, [&] { return c_->inCallback == 0; });
  }
  c_->close(stopFetches);
  // Waits also for judgements that outran their limit and for log lines still to be said.
  c_->tasks.Wait();
}

}  // namespace velkor::pins
