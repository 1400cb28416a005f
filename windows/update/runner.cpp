/*
 * Runs the updater as one task that owns the state and takes wake-ups from a mailbox one at a
 * time, so the state needs no lock. Timers and a small task that forwards button presses only post
 * to that mailbox. A check asks the nodes, downloads and verifies, then a judgement asks Decide
 * whether to install. The state is saved before a new target is fetched and before a program is
 * started, so the next run can tell what was under way. A successful install ends the loop, as
 * cancelling does.
 */
#include "windows/update/runner.h"

#include <fmt/format.h>

#include "base/group.h"
#include "platform/winapi/errno.h"
#include "windows/update/folder.h"

namespace velkor::update {

namespace {

using namespace std::chrono_literals;

enum class Wake { Check, Tick, Clean, Press };

class Runner {
 public:
  // Eight slots are more than can fill: each timer is armed again only after its wake-up was
  // received, and a second press waits for judged_, so at most four wake-ups are queued.
  Runner(const base::Context& parent, Config cfg) : cfg_(std::move(cfg)), mail_(8) {
    defaults();
    auto [ctx, cancel] = base::WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~Runner() { Stop(); }

  void Start() {
    tasks_.Go([this] { loop(); });
    if (cfg_.Press) {
      // The button's channel joins the mailbox one press at a time: a press
      // waits in its one slot until the runner has judged the previous one.
      tasks_.Go([this] {
        while (cfg_.Press->Recv(ctx_)) {
          if (mail_.Send(ctx_, Wake::Press)) return;
          if (!judged_.Wait(ctx_)) return;
        }
      });
    }
  }

  // Cancelling first releases a task that waits on ctx_; the wait would hang otherwise. A Config
  // callback must not call this, since it runs on a task being waited for.
  void Stop() {
    cancel_();
    tasks_.Wait();
  }

 private:
  void defaults() {
    if (!cfg_.HTTP) cfg_.HTTP = std::make_shared<api::HTTPClient>();
    if (cfg_.Every <= 0ns) cfg_.Every = 6h;
    if (cfg_.Retry <= 0ns) cfg_.Retry = 15min;
    // Takes Retry after its own default is set: with neither given, the pauses are 15 min, 1 h and
    // 6 h.
    if (cfg_.BadPauses.empty()) cfg_.BadPauses = {cfg_.Retry, 1h, 6h};
    if (cfg_.Quiet <= 0ns) cfg_.Quiet = Quiet;
    if (cfg_.Tick <= 0ns) cfg_.Tick = 30s;
    if (cfg_.CleanAgain <= 0ns) cfg_.CleanAgain = 60s;
    if (!cfg_.Clock) cfg_.Clock = &base::RealClock();
  }

  base::Time now() { return cfg_.Clock->Now(); }
  void log(std::string_view line) { base::Log(cfg_.Log, line); }
  const std::string& name() const { return state_.Target->VersionName; }
  std::string in(std::string_view file) const { return InFolder(cfg_.Dir, file); }
  std::vector<std::string> nodes() { return cfg_.Nodes ? cfg_.Nodes() : std::vector<std::string>{}; }

  // The timer's callback only posts; the work itself is done in loop, on the task that owns the
  // state.
  std::unique_ptr<base::Timer> arm(nanoseconds d, Wake w) {
    return cfg_.Clock->AfterFunc(d, [this, w] { mail_.TrySend(w); });
  }

  void loop() {
    begin();
    // Offers a release kept ready by an earlier run at once, without waiting for a node to answer.
    publish();
    auto check = arm(firstCheck(), Wake::Check);
    auto tick = arm(cfg_.Tick, Wake::Tick);
    std::unique_ptr<base::Timer> cleanup;
    if (!leftover_.empty()) cleanup = arm(cfg_.CleanAgain, Wake::Clean);
    for (;;) {
      auto w = mail_.Recv(ctx_);
      if (!w) break;
      // A break inside the switch leaves only the switch, so this flag carries the decision out to
      // the loop.
      bool end = false;
      switch (*w) {
        case Wake::Clean:
          removeLeftover();
          break;
        case Wake::Check: {
          // Cleared so that a pause set by an earlier check is not used again; noteBad's result
          // refills it.
          pause_ = 0ns;
          bool normal = checkOnce();
          // With the defaults, a normal check is followed by 6 h, a second bad download in a row
          // by 1 h, and a check without an answer, which sets no pause, by 15 min.
          nanoseconds next = normal ? cfg_.Every : pause_ > 0ns ? pause_ : cfg_.Retry;
          if (ctx_.Done()) {
            end = true;
            break;
          }
          publish();
          // Judged right away, so a release just downloaded need not wait for the next tick.
          end = judge(false);
          // Armed last: a runner with every timer armed has nothing left to do.
          if (!end) check = arm(next, Wake::Check);
          break;
        }
        case Wake::Tick:
          end = judge(false);
          if (!end) tick = arm(cfg_.Tick, Wake::Tick);
          break;
        case Wake::Press:
          end = judge(true);
          judged_.Notify();
          break;
      }
      if (end) break;
    }
    // Stop every timer before the mailbox they post to can go.
    if (check) check->Stop();
    if (tick) tick->Stop();
    if (cleanup) cleanup->Stop();
    // After an install nobody has cancelled yet; this ends the press task, which would otherwise
    // wait on.
    cancel_();
  }

  void begin() {
    state_ = LoadState(cfg_.Dir);
    // The target is already running or overtaken. With target 6 and an attempt made, program 6
    // reports success; program 7 just clears the state.
    if (state_.Target && state_.Target->VersionCode <= cfg_.Self) {
      const Manifest t = *state_.Target;
      if (state_.Attempts > 0 && t.VersionCode == cfg_.Self) {
        log(fmt::format("Обновление до {} выполнено", t.VersionName));
        if (state_.Pressed && cfg_.Tell) cfg_.Tell(UpdatedLine(t.VersionName), "");
      }
      // Windows does not delete a program file while it runs, so the clean below may miss it; the
      // name is kept for one more try by the Clean wake-up.
      leftover_ = FileName(t.VersionCode);
      state_ = State{.Refused = state_.Refused};
      save();
      clean(cfg_.Dir, {});
    } else if (state_.Target) {
      if (state_.Attempts > 0) {
        log(fmt::format("Обновление до {} не встало (попыток: {})", name(), state_.Attempts));
      }
      // Ready promises that the file exists. If it has gone, clearing the flag lets the next check
      // download it again.
      if (state_.Ready && !Exists(in(FileName(state_.Target->VersionCode)))) {
        state_.Ready = false;
        save();
      }
      clean(cfg_.Dir, {FileName(state_.Target->VersionCode), partName(*state_.Target)});
    } else {
      clean(cfg_.Dir, {});
    }
  }

  // Waits out what is left of a pause begun before a restart: after a third bad download 5.5 h
  // ago, 30 min of the 6 h remain. A clock set back to before that download gives the full pause.
  nanoseconds firstCheck() {
    if (!state_.Target || state_.BadDownloads <= 0 || state_.LastBad == base::Time{}) return 0ns;
    nanoseconds pause = badPause(state_.BadDownloads);
    nanoseconds since = now() - state_.LastBad;
    if (since < 0ns) return pause;
    if (since < pause) return pause - since;
    return 0ns;
  }

  // Counts from 1: by default 1 gives 15 min, 2 gives 1 h, 3 gives 6 h, and anything above falls
  // back to Every.
  nanoseconds badPause(int64_t n) const {
    if (n <= 0) return cfg_.Retry;
    if (n <= static_cast<int64_t>(cfg_.BadPauses.size())) return cfg_.BadPauses[static_cast<size_t>(n - 1)];
    return cfg_.Every;
  }

  // One check; whether it ended normally.
  bool checkOnce() {
    const auto where = nodes();
    auto got = latest(ctx_, *cfg_.HTTP, where, cfg_.Limits);
    if (!got) {
      if (base::Is(got.error(), errNotPublished)) {
        drop();
        return true;
      }
      if (!ctx_.Done()) log(fmt::format("Обновление: сервер не ответил о выпуске: {}", got.error()));
      return false;
    }
    const Manifest m = *got;
    if (m.VersionCode <= cfg_.Self) {
      drop();
      return true;
    }
    // Compares the whole manifest, so another answer for the same version is judged anew.
    if (state_.Refused && *state_.Refused == m) return true;
    const bool same = state_.Target && state_.Target->SameRelease(m);
    // Passes without checking the signature here, because install verifies the manifest and the
    // file again.
    if (state_.Ready && same) return true;
    if (auto err = VerifySignature(m, cfg_.Key)) {
      if (base::Is(err, errBadSignature)) {
        log(fmt::format("Обновление: ответ о выпуске {} отвергнут — {}; ждём другого ответа сервера", m.VersionName,
                        err));
        // A different release wipes the old target and its counts; the same one keeps them.
        // Refused must be set after this reset, which would erase it.
        if (!same) state_ = State{};
        state_.Refused = m;
        state_.Ready = false;
        save();
        clean(cfg_.Dir, {});
        publish();
      } else {
        log(fmt::format("Обновление: {}", err));
      }
      return true;
    }
    if (same) {
      if (*state_.Target != m) state_.Target = m;
    } else {
      log(fmt::format("Обновление: на сервере выпуск {} ({}), скачиваю", m.VersionName, m.VersionCode));
      // Until the new target is on disk it is not ours: the next check tries
      // again instead of downloading a release the state does not name.
      const State before = state_;
      // A fresh State starts the attempt and bad-download counts at zero for the new target; only
      // the refusal is carried over.
      state_ = State{.Target = m, .Refused = state_.Refused};
      if (!save()) {
        state_ = before;
        return false;
      }
      // Files of the former target go only now that the saved state no longer names it.
      clean(cfg_.Dir, {partName(m)});
    }
    auto path = download(ctx_, *cfg_.HTTP, where, cfg_.Dir, *state_.Target, cfg_.Limits);
    if (!path) {
      // A download cut off by cancelling is not counted as bad.
      if (ctx_.Done()) return false;
      log(fmt::format("Обновление: выпуск {} не скачан: {}", name(), path.error()));
      pause_ = noteBad();
      return false;
    }
    if (auto err = verify(*path)) {
      // A bad signature adds no bad download: verify has put the manifest in Refused, and later
      // checks pass it over.
      if (!base::Is(err, errBadSignature)) pause_ = noteBad();
      return false;
    }
    state_.Ready = true;
    state_.BadDownloads = 0;
    state_.LastBad = base::Time{};
    save();
    log(fmt::format("Обновление: выпуск {} скачан и проверен", name()));
    return true;
  }

  // An empty error means the file may be used. On any failure both the file and its partial
  // download are removed, so the next fetch starts from nothing, and the offer is withdrawn.
  base::Error verify(const std::string& path) {
    const Manifest t = *state_.Target;
    auto err = Verify(t, path, cfg_.Key);
    if (!err) return {};
    if (base::Is(err, errBadSignature)) {
      log(fmt::format("Обновление: ответ о выпуске {} отвергнут — {}", t.VersionName, err));
      state_.Refused = t;
    } else if (base::Is(err, errWrongFile)) {
      log(fmt::format("Обновление: файл выпуска {} удалён — {}; скачаю снова", t.VersionName, err));
    } else {
      log(fmt::format("Обновление: файл выпуска не проверен: {}", err));
    }
    RemoveFile(path);
    RemoveFile(in(partName(t)));
    state_.Ready = false;
    save();
    publish();
    return err;
  }

  // Count and time are saved together, since firstCheck needs both after a restart.
  nanoseconds noteBad() {
    state_.BadDownloads++;
    state_.LastBad = now();
    save();
    // Equality, not "at least", so the line is logged once, at the third by default.
    if (state_.BadDownloads == static_cast<int64_t>(cfg_.BadPauses.size())) {
      log(fmt::format("Обновление: выпуск {} не получен целым {} раза подряд (скачивание не удалось, файл не тот, "
                      "что подписан, или его убрали); дальше выпуск спрашивается в обычный срок",
                      name(), state_.BadDownloads));
    }
    return badPause(state_.BadDownloads);
  }

  // Withdraws the files but keeps the target with its counts, so the same release coming back does
  // not gain new automatic attempts. With nothing to withdraw it returns early and spares a write
  // at each check.
  void drop() {
    if (!state_.Target || (!state_.Ready && leftFiles(cfg_.Dir).empty())) return;
    state_.Ready = false;
    save();
    clean(cfg_.Dir, {});
  }

  void removeLeftover() {
    if (state_.Target && FileName(state_.Target->VersionCode) == leftover_) return;
    auto err = RemoveFile(in(leftover_));
    // Not found is the good case: the clean at the start already removed it.
    if (err && !winapi::IsErrno(err, winapi::ERROR_FILE_NOT_FOUND)) {
      log(fmt::format("Обновление: файл прошлого выпуска не удалён: {}", err));
    }
  }

  // Returns true only when the new program was started and the runner must end.
  bool judge(bool pressed) {
    bool idle = false;
    if (cfg_.Idle) {
      auto i = cfg_.Idle();
      idle = !i.Busy && now() - i.Since >= cfg_.Quiet;
    }
    const base::Time t = now();
    switch (Decide(t, idle, pressed, state_)) {
      case decideNone:
        if (pressed) log("Обновление: «Обновить» нажата, но готового выпуска нет");
        return false;
      case decideInstall:
        return install(t, pressed);
      case decideAsk:
        if (!state_.Told) {
          // Saved before the user is told, so the message is not repeated for this target after a
          // restart.
          state_.Told = true;
          save();
          log(fmt::format("Обновление: {} за {} попытки — ждёт кнопки «Обновить»", FailedLine(name()),
                          kAutoAttempts));
          if (cfg_.Tell) cfg_.Tell(FailedLine(name()), "Откройте окно Velkor и нажмите «Обновить».");
        }
        publish();
        return false;
      case decideWait:
        return false;
    }
    return false;
  }

  bool install(base::Time t, bool pressed) {
    const std::string path = in(FileName(state_.Target->VersionCode));
    if (verify(path)) return false;
    // Counted and saved before the start: the next run reads Attempts to tell a finished update
    // from one that did not take. Without a saved count nothing is started.
    state_.Attempts++;
    state_.LastAttempt = t;
    state_.Pressed = pressed;
    if (!save()) return false;
    log(fmt::format("Обновление: ставлю {} {}, попытка {}", name(), pressed ? "по кнопке" : "сам", state_.Attempts));
    if (!cfg_.Install) return false;
    if (auto err = cfg_.Install(path)) {
      log(fmt::format("Обновление: новая программа не запустилась: {}", err));
      // The last automatic attempt failing changes the offer's text.
      publish();
      return false;
    }
    return true;
  }

  void publish() {
    update::Offer o = OfferOf(state_);
    // told_ lets the first offer through even when it equals the empty default.
    if (told_ && o == offer_) return;
    offer_ = o;
    told_ = true;
    if (cfg_.Offer) cfg_.Offer(o);
  }

  bool save() {
    auto err = SaveState(cfg_.Dir, state_);
    if (!err) return true;
    const base::Time t = now();
    // Repeated failures are logged at most once in 60 s; a clock set back to before the last line
    // does not silence them.
    if (!saveLogged_ || t - *saveLogged_ >= 60s || t < *saveLogged_) {
      log(fmt::format("Обновление: {}", err));
      saveLogged_ = t;
    }
    return false;
  }

  Config cfg_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  base::Chan<Wake> mail_;
  base::Signal judged_;
  State state_;
  update::Offer offer_;
  bool told_ = false;
  std::optional<base::Time> saveLogged_;
  nanoseconds pause_{};
  std::string leftover_;
  base::Group tasks_;  // last: its end waits for the tasks that use the fields above
};

}  // namespace

std::function<void()> Run(const base::Context& ctx, Config cfg) {
  // The tasks hold a bare pointer, and the returned function is the owner; dropping its last copy
  // runs the destructor, which waits for them.
  auto r = std::make_shared<Runner>(ctx, std::move(cfg));
  r->Start();
  return [r] { r->Stop(); };
}

// With b current in a, b, c the result is b, a, c. A null pool gives an empty list.
std::vector<std::string> nodesFirst(api::Nodes* pool) {
  std::vector<std::string> out;
  if (!pool) return out;
  std::string current = pool->Current();
  if (!current.empty()) out.push_back(current);
  for (auto& n : pool->List()) {
    if (n != current) out.push_back(n);
  }
  return out;
}

}  // namespace velkor::update
