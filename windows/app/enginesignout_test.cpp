/*
 * Drives an engine's sign-out through its phases and checks the files, the record and the messages
 * it leaves behind. engineHost takes the place of the run and keeps what the shell would hear,
 * while steps() opens it and binds an engineSignOut to it. The tests cover the wait for open
 * files, requests reaching the watch, and the decisions at a start. The last suite cuts the local
 * phase short at successive steps and lets a sign-out command finish it.
 */
#include "windows/app/enginesignout.h"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <thread>

#include "base/slack.h"
#include "platform/winapi/objects.h"
#include "windows/app/exitcode.h"
#include "windows/app/signoutcmd.h"
#include "windows/app/signouthost_test.h"
#include "windows/app/signoutworld_test.h"
#include "windows/app/winfile.h"

namespace velkor::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::SignOutFolder;
using testing::SignOutOnly;
using testing::signOutRun;

// A working engine run as the sign-out sees it: the real index, queue reader
// and mirror, with the shell's callbacks and the run's flags recorded.
class engineHost : public signOutRun {
 public:
  void notice(const std::string& title, const std::string& text) override {
    // The watch calls the host from its own thread while a test polls the lists, so the recorded
    // lists are guarded by mu.
    std::lock_guard lk(mu);
    notices.push_back(title + ": " + text);
  }
  void quiesce() override { ++quiesced; }
  void signOutSeen(const SignOutList& l) override {
    std::lock_guard lk(mu);
    seen.push_back(l);
  }
  void signOutTold(const base::Error& err) override {
    std::lock_guard lk(mu);
    // A success is kept as an empty string, so an empty last entry means the shell heard that the
    // sign-out went through.
    told.push_back(err ? err.Message() : "");
  }
  void setSignOutBusy(bool on) override { busy = on; }
  void setSigningOut() override { signingOut = true; }
  winapi::HANDLE windowAsk() override { return windowAskEvent.get(); }

  std::mutex mu;
  std::vector<std::string> notices;
  std::vector<SignOutList> seen;
  std::vector<std::string> told;
  int quiesced = 0;
  std::atomic<bool> busy{false};
  std::atomic<bool> signingOut{false};
  // Auto-reset and initially unset: one SetEvent releases one wait, so one request gives one
  // outcome.
  Handle windowAskEvent{winapi::CreateEventW(nullptr, winapi::FALSE, winapi::FALSE, nullptr)};
};

class EngineSignOut : public SignOutFolder {
 protected:
  // The run's parts and its sign-out steps, signed in as ivan.
  std::unique_ptr<engineSignOut> steps(engineHost& h, EngineConfig c) {
    // Makes asked start as false, as in a working run that no command has addressed yet.
    c.SignOutOnly = false;
    h.cfg = c;
    // An error converts to true when something failed, so EXPECT_FALSE on a call here means that
    // it must succeed.
    EXPECT_FALSE(h.open(kRoot));
    auto client = api::NewClient(c.Nodes, token_, api::NewHTTPClient());
    // The steps keep a reference to h, so a test has to declare the host before the steps for it
    // to outlive them.
    return newEngineSignOut(h, client, "ivan", token_, c, kRoot, kID);
  }
};

TEST_F(EngineSignOut, HeldFilesWaitWithOneNoticeEachUntilTheStopFile) {
  serverFile("same.txt", "f1", "как на сервере", true);
  plain("свой.txt", "только здесь");
  // The fixture lets go of its own index before steps() opens the folder for the run.
  closeIndex();
  winsim::SimProcess editor(5100, "C:\\Windows\\notepad.exe");
  // Another simulated process keeps the file open, which makes its move fail and puts it on the
  // held list.
  auto held = editor.Hold(win("свой.txt"));
  ASSERT_TRUE(held) << held.error();

  auto c = cfgNode();
  c.StopFile = std::string(kData) + "\\stop";
  engineHost h;
  auto es = steps(h, c);
  // Revokes the token first, so the local phase starts from the state a real request leaves.
  ASSERT_FALSE(runSignOutNetwork(base::Context::Background(), *es));
  // The stop file ends the wait after the first try.
  ASSERT_FALSE(writeFileAtomic(c.StopFile, ""));
  // The first delay is 5 s, but the stop file is already there, so the call returns after one
  // slice of 500 ms.
  auto [done, err] = signOutLocal(base::Context::Background(), h, *es, false);
  EXPECT_FALSE(done);
  EXPECT_FALSE(err) << err;
  EXPECT_EQ(h.notices, std::vector<std::string>{"Выход не закончен: «свой.txt» открыт в программе — закройте файл, "
                                                "и выход закончится сам"});
  // The wait was reported to the shell once, and the text joins the held-open error with the
  // promise that the sign-out will end by itself.
  ASSERT_EQ(h.told.size(), 1u);
  EXPECT_TRUE(h.told[0].ends_with("; закройте файл и повторите выход — закройте файл, и выход закончится сам"))
      << h.told[0];
  EXPECT_NE(log_.find("Выход ждёт закрытия файлов; новая попытка через 5 с"), std::string::npos);
  EXPECT_NE(log_.find("Выход остановлен до закрытия файлов; следующий запуск его доведёт"), std::string::npos);
  auto rec = readSignOutState(signOutFile(c, kSignOutRecord));
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->phase, "revoked");
  EXPECT_EQ((*rec)->waiting, std::vector<std::string>{"свой.txt"});
  EXPECT_EQ(signOutPending(**rec),
            "Выход уже идёт и ждёт закрытия «свой.txt» — закройте файл, и выход закончится сам");
  // The credentials survive because evacuate failed before the step that deletes them.
  EXPECT_TRUE(saved_);
  EXPECT_FALSE(exists(signOutFile(c, kSignOutResult))) << "no command asked";

  // Closed: the next try finishes; the window hears of success.
  ASSERT_FALSE(editor.Close(*held));
  removeFile(c.StopFile);
  // The same steps object is used again: the folder is planned afresh and the file, now closed,
  // can be moved.
  auto [done2, err2] = signOutLocal(base::Context::Background(), h, *es, false);
  EXPECT_TRUE(done2);
  EXPECT_FALSE(err2) << err2;
  EXPECT_EQ(h.told.back(), "");
  // Still the notice from the first call; the second found nothing held and added none.
  EXPECT_EQ(h.notices.size(), 1u);
  EXPECT_EQ(Read(unsent("свой.txt")), "только здесь");
  // This file equals the server's copy, so it was not moved out and went away with the root.
  EXPECT_FALSE(fs::exists(unsent("same.txt")));
  EXPECT_FALSE(exists(kRoot));
  EXPECT_FALSE(saved_);
  ASSERT_FALSE(h.seen.empty());
  EXPECT_EQ(h.seen.back().Moved, std::vector<std::string>{"свой.txt"});
}

TEST_F(EngineSignOut, TheEndOfTheRunStopsTheWait) {
  plain("свой.txt", "только здесь");
  closeIndex();
  winsim::SimProcess editor(5100, "C:\\Windows\\notepad.exe");
  auto held = editor.Hold(win("свой.txt"));
  ASSERT_TRUE(held) << held.error();
  engineHost h;
  auto es = steps(h, cfgNode());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread stopper([&] {
    // Long enough for the first try to reach its 5 s wait, which the cancel then cuts short. An
    // earlier cancel would give the same result, as the wait sees an ended context at once.
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto [done, err] = signOutLocal(ctx, h, *es, false);
  stopper.join();
  EXPECT_FALSE(done);
  EXPECT_FALSE(err) << err;
  // The file that could not be moved is still in the folder with its content.
  EXPECT_EQ(Read(host("свой.txt")), "только здесь");
  ASSERT_FALSE(editor.Close(*held));
}

TEST_F(EngineSignOut, TheWatchTakesAWindowRequestAndARefusalKeepsTheRunWorking) {
  closeIndex();
  // No answer from the service: the sign-out is refused and the watch goes on.
  auto c = cfgNode();
  // Nothing is expected to answer at this node, so the probe ends as unreachable and the sign-out
  // is refused.
  auto dead = api::NewNodes({"http://127.0.0.1:1"}, true, nullptr);
  ASSERT_TRUE(dead);
  c.Nodes = *dead;
  {
    engineHost h;
    auto es = steps(h, c);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    bool cancelled = false;
    // Set before the watch starts; the event stays signalled until a wait takes it, so the request
    // is not lost.
    winapi::SetEvent(h.windowAskEvent.get());
    std::thread watch([&] { watchSignOut(ctx, h, nullptr, *es, [&] { cancelled = true; }); });
    // Polls for the refusal with a time limit, holding the lock just for the check so that the
    // watch can add its entry.
    for (auto until = std::chrono::steady_clock::now() + base::Roomy(10s);
         std::chrono::steady_clock::now() < until && [&] { std::lock_guard lk(h.mu); return h.told.empty(); }();) {
      std::this_thread::sleep_for(10ms);
    }
    // After a refusal the watch goes back to waiting, so the join would hang without this cancel.
    cancel();
    watch.join();
    ASSERT_EQ(h.told.size(), 1u);
    EXPECT_EQ(h.told[0], errNoServer.Message());
    EXPECT_FALSE(h.busy);
    EXPECT_FALSE(h.signingOut);
    // A plain bool is enough here because it is read after the join.
    EXPECT_FALSE(cancelled);
    EXPECT_NE(log_.find("Получен запрос выхода из окна"), std::string::npos);
    EXPECT_NE(log_.find("Выход не выполнен: Нет связи с сервером — выход не выполнен; работа клиента продолжается"),
              std::string::npos);
    // A refused sign-out leaves the token working, so the client can carry on.
    EXPECT_TRUE(tree_->TokenValid(token_));
  }

  // A command's request through the event: the token is revoked and the run ends.
  engineHost h;
  auto es = steps(h, cfgNode());
  auto event = createEvent("Local\\Velkor-sign-out-test", "событие выхода");
  ASSERT_TRUE(event) << event.error();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<bool> cancelled{false};
  // The watch borrows the event's handle, so event has to stay alive until the join.
  std::thread watch([&] { watchSignOut(ctx, h, &*event, *es, [&] { cancelled = true; }); });
  // Reaches the watch through the event's name, as a command in another process would.
  auto asked = askEngine("Local\\Velkor-sign-out-test", "событие выхода");
  ASSERT_TRUE(asked && *asked);
  watch.join();  // ends by itself once the network phase went through
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(h.signingOut);
  // Busy stays up after an accepted request; only a refusal takes it down.
  EXPECT_TRUE(h.busy);
  EXPECT_TRUE(es->asked) << "the command waits for this sign-out's result";
  EXPECT_FALSE(tree_->TokenValid(token_));
  auto rec = readSignOutState(signOutFile(cfg(), kSignOutRecord));
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->phase, "revoked");
  // The callback given to the watch just sets a flag, so this context is still open until now.
  cancel();

  // The local phase follows; the waiting command reads the list and the outcome.
  auto [done, err] = signOutLocal(base::Context::Background(), h, *es, false);
  EXPECT_TRUE(done);
  EXPECT_FALSE(err) << err;
  std::ostringstream out;
  // The list and the result were already written by the local phase, so the wait has both to read.
  EXPECT_FALSE(waitEngine(base::Context::Background(), out, cfg()));
  EXPECT_EQ(out.str(), "Неотправленного нет: в «не отправлено» ничего не переносится.\nВы вышли.\n");
  EXPECT_FALSE(es->asked) << "one result per request";
  EXPECT_FALSE(saved_);
}

TEST_F(EngineSignOut, DistrustedIndexMovesFilesSameAsTheServer) {
  serverFile("same.txt", "f1", "как на сервере", true);
  closeIndex();
  engineHost h;
  auto es = steps(h, cfgNode());
  es->distrust = true;
  // Called directly, without a network phase, because only the sorting of the files is tested.
  auto proven = es->evacuate();
  ASSERT_TRUE(proven) << proven.error();
  // With distrust set no file may pass as proven, even one whose content matches the server's.
  EXPECT_TRUE(proven->empty());
  EXPECT_EQ(Read(unsent("same.txt")), "как на сервере");
}

TEST_F(SignOutOnly, StartDecisions) {
  auto c = cfg();
  c.SignOutOnly = false;
  std::string path = signOutFile(c, kSignOutRecord);
  // Captures c by reference, so the later switch of SignOutOnly applies to the calls after it.
  auto start = [&](bool none, const std::string& token) { return startSignOutRecord(none, token, c.Log, c); };

  auto got = start(false, "t");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->resume || got->finished || got->record);

  // The phase is not the committed one, so the saved token decides whether this record is resumed.
  writeRecord({"recorded", kRoot, kID, kIndex, kUnsent, "ivan", tokenMark("t"), {}, {}});
  got = start(false, "t");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->resume);
  got = start(true, "");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->resume) << "nothing saved: the record's sign-out goes on";
  // Comes after the two resuming calls because it deletes the record they need.
  got = start(false, "new");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->resume);
  EXPECT_FALSE(exists(path)) << "another sign-in's record is dropped";

  // Leaves a record that cannot be parsed. The temporary stream closes at the end of the
  // statement, so the text is on disk before the next start reads it.
  std::ofstream(world_.Host(path)) << "{";
  got = start(false, "t");
  ASSERT_TRUE(got) << "a working run leaves an unreadable record and goes on";
  EXPECT_NE(log_.find(" — оставлена как есть"), std::string::npos);
  EXPECT_TRUE(exists(path));
  // The same broken record now fails the start, since a run that exists only to sign out has
  // nothing else to go on with.
  c.SignOutOnly = true;
  got = start(false, "t");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().ends_with(" — выход не выполнен, запись оставлена"));
}

TEST_F(SignOutFolder, ForeignIndexAndRegistration) {
  EXPECT_FALSE(*foreignIndex(*idx_, "ivan")) << "no login recorded yet";
  ASSERT_FALSE(idx_->SetState("windows_login", "Ivan"));
  EXPECT_FALSE(*foreignIndex(*idx_, " ivan ")) << "one account, however written";
  EXPECT_TRUE(*foreignIndex(*idx_, "petr"));
  // The stale mark outweighs a matching login: ivan was accepted above and is foreign from here
  // on.
  ASSERT_FALSE(idx_->SetState("windows_account_stale", "1"));
  EXPECT_TRUE(*foreignIndex(*idx_, "ivan"));
  EXPECT_FALSE(registeredAt(kID, kRoot));
}

TEST(SignOutWords, MinutesText) {
  EXPECT_EQ(minutesText(5s), "5 с");
  // Truncated, not rounded: 59.9 s must not read as 60 с.
  EXPECT_EQ(minutesText(59900ms), "59 с");
  EXPECT_EQ(minutesText(60s), "1 мин");
  EXPECT_EQ(minutesText(119s), "1 мин");
  EXPECT_EQ(minutesText(120s), "2 мин");
}

TEST(SignOutWords, SamePlace) {
  // Letter case, a trailing separator and the . and .. parts make no difference, in Cyrillic names
  // too.
  EXPECT_TRUE(samePlace("C:\\Users\\Иван\\Velkor\\", "c:\\users\\иван\\.\\x\\..\\VELKOR"));
  EXPECT_FALSE(samePlace("C:\\Users\\Иван\\Velkor", "C:\\Users\\Пётр\\Velkor"));
}

}  // namespace
}  // namespace velkor::app

namespace velkor::app {
namespace {

// The local steps of a sign-out, ending as if the process died before the
// step numbered `at` (among those that can fail) took effect.
class diesBefore : public signOutSteps {
 public:
  // at counts from zero over the steps that return an error or a result in the local phase: 0
  // stops before stillOurs, 1 before evacuate, 3 before deleteCredentials.
  diesBefore(engineSignOut& es, int at) : es_(es), at_(at) {}
  base::Error deleteCredentials() override { return step([&] { return es_.deleteCredentials(); }); }
  base::Error deleteIndex() override { return step([&] { return es_.deleteIndex(); }); }
  // Forwarded without counting, as are quiesce and release: they return nothing, so a death could
  // not be reported through them.
  void drain(const base::Context& ctx) override { es_.drain(ctx); }
  base::Result<std::vector<provenFile>> evacuate() override {
    // Does not go through step because its return type differs, but it advances the same counter.
    if (next()) return base::Fail(killed);
    return es_.evacuate();
  }
  base::Error forget() override { return step([&] { return es_.forget(); }); }
  base::Result<bool> probe(const base::Context& ctx) override { return es_.probe(ctx); }
  void quiesce() override { es_.quiesce(); }
  base::Error record(std::string_view phase, const std::vector<provenFile>& proven) override {
    return step([&] { return es_.record(phase, proven); });
  }
  void release() override { es_.release(); }
  base::Error remainder(const std::vector<provenFile>& proven) override {
    return step([&] { return es_.remainder(proven); });
  }
  base::Error revoke(const base::Context& ctx) override { return es_.revoke(ctx); }
  base::Error stillOurs() override { return step([&] { return es_.stillOurs(); }); }
  base::Error unregister() override { return step([&] { return es_.unregister(); }); }

  static inline const base::Error killed = base::Error::New("killed");

 private:
  // The counter advances on every counted call, so exactly one of them is cut off and its real
  // step is not run.
  bool next() { return n_++ == at_; }
  base::Error step(const std::function<base::Error()>& fn) { return next() ? killed : fn(); }
  engineSignOut& es_;
  int at_;
  int n_ = 0;
};

// stillOurs, evacuate, record, deleteCredentials, record, unregister,
// deleteIndex, remainder, forget: a death before each in turn.
class Interrupted : public SignOutFolder, public ::testing::WithParamInterface<int> {};

TEST_P(Interrupted, TheNextStartFinishesAndNothingIsLost) {
  threeFiles();
  {
    signOutRun h;
    h.cfg = cfgNode();
    h.cfg.SignOutOnly = false;
    ASSERT_FALSE(h.open(kRoot));
    auto es = newEngineSignOut(h, api::NewClient(h.cfg.Nodes, token_, api::NewHTTPClient()), "ivan", token_, h.cfg,
                               kRoot, kID);
    // The real steps do the network phase, so the token is already revoked when the local phase is
    // cut.
    ASSERT_FALSE(runSignOutNetwork(base::Context::Background(), *es));
    diesBefore dying(*es, GetParam());
    // Fails if the chosen step is never reached, so a number past the last step does not pass
    // unnoticed.
    EXPECT_TRUE(base::Is(runSignOutLocal(dying), diesBefore::killed));
  }  // the process is gone: its index and reader close with it

  // A separate sign-out command has to finish from the record and the folder alone, whichever step
  // was cut.
  EXPECT_TRUE(command().ends_with("Вы вышли.\n"));
  expectSignedOut();
}

// The end is exclusive, giving 0 to 8 for the nine counted steps; a new step that can fail needs a
// larger end to be covered.
INSTANTIATE_TEST_SUITE_P(EachStep, Interrupted, ::testing::Range(0, 9));

}  // namespace
}  // namespace velkor::app
