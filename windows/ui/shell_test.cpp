/*
 * Checks what the user gets to see of a sync run, from pure functions up to a working shell. The
 * first tests hand built models, marks, paths and errors to functions and compare the results. The
 * ShellTick tests drive a real Shell with a fake run, service client, page and clock: values set
 * in the fakes pass through refresh into the model, and from there to the recorded tray and page
 * calls. Ticks and usage requests run on the shell's own tasks, so these tests wait for the loop
 * to sleep before they advance the clock or count calls.
 */
#include "windows/ui/shell.h"

#include <gtest/gtest.h>

#include "base/slack.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/api/error.h"
#include "platform/winsim/testing.h"

namespace velkor::ui {
namespace {

using namespace std::chrono_literals;

// Every field is filled although nobody is signed in, so a value of the last account that leaked
// into the status would show. Unknown quota reads as -1, because 0 would be a real limit.
TEST(ShellModel, SignedOutStatusKeepsOnlySiteVersionAndUpdate) {
  shellModel m{.signedIn = false, .login = "ivan", .node = "https://n1", .site = "https://velkor.ru",
               .version = "0.5.0", .pending = 4, .usageKnown = true, .used = 10, .quota = 100,
               .list = {UnsentItem{.Rel = "a"}}, .unsentFolder = true, .update = "Доступна 0.6.0",
               .updateButton = true};
  ShellStatus s = m.status();
  EXPECT_EQ(s.State, "signedOut");
  EXPECT_EQ(s.Login, "");
  EXPECT_EQ(s.Node, "");
  EXPECT_FALSE(s.Online);
  EXPECT_EQ(s.Pending, 0);
  EXPECT_TRUE(s.Unsent.empty());
  EXPECT_FALSE(s.UnsentFolder);
  EXPECT_EQ(s.Used, 0);
  EXPECT_EQ(s.Quota, -1);
  EXPECT_EQ(s.Site, "https://velkor.ru");
  EXPECT_EQ(s.Version, "0.5.0");
  EXPECT_EQ(s.Update, "Доступна 0.6.0");
  EXPECT_TRUE(s.UpdateButton);
  EXPECT_FALSE(s.Reports);  // no crash reporter in this process
}

// Each case clears the flag that won in the case before and leaves the lower ones set, so the list
// proves the order and not just the names. With pending 3 and walking set, for example, the answer
// is still "walking".
TEST(ShellModel, StateNameFirstRuleThatHolds) {
  struct Case {
    bool signingOut, lost, offline, walking;
    int pending;
    const char* state;
  };
  for (auto c : {Case{true, true, true, true, 3, "signingOut"}, Case{false, true, true, true, 3, "signInAgain"},
                 Case{false, false, true, true, 3, "offline"}, Case{false, false, false, true, 3, "walking"},
                 Case{false, false, false, false, 1, "sending"}, Case{false, false, false, false, 0, "idle"}}) {
    shellModel m{.signedIn = true, .walking = c.walking, .offline = c.offline, .lost = c.lost,
                 .signingOut = c.signingOut, .pending = c.pending};
    EXPECT_EQ(m.status().State, c.state);
    // Online follows the offline flag alone: the first case is "signingOut" and yet not online.
    EXPECT_EQ(m.status().Online, !c.offline);
  }
}

TEST(ShellModel, AFailedRequestIsShownBesideTheStateUnlessTheServerIsGone) {
  shellModel m{.signedIn = true, .problem = "Сервер не выполнил запрос: Сбой"};
  EXPECT_EQ(m.status().State, "idle");
  EXPECT_EQ(m.status().Problem, "Сервер не выполнил запрос: Сбой");
  EXPECT_TRUE(m.status().Online);
  // Offline hides the problem, since a failed request says nothing new once the server is out of
  // reach.
  m.offline = true;
  EXPECT_EQ(m.status().State, "offline");
  EXPECT_EQ(m.status().Problem, "");
  // Both flags change so that only the missing sign-in can be what empties the problem now.
  m.signedIn = false;
  m.offline = false;
  EXPECT_EQ(m.status().Problem, "");
}

// The numbers are in the model from the start; usageKnown alone decides whether they are shown or
// replaced by 0 and -1.
TEST(ShellModel, UsageOnlyOnceKnown) {
  shellModel m{.signedIn = true, .used = 10, .quota = 20};
  EXPECT_EQ(m.status().Used, 0);
  EXPECT_EQ(m.status().Quota, -1);
  m.usageKnown = true;
  EXPECT_EQ(m.status().Used, 10);
  EXPECT_EQ(m.status().Quota, 20);
}

TEST(UnsentRows, MarksOnceThenMovedNewestFirst) {
  const std::string dir = "C:\\Users\\test\\Velkor — не отправлено";
  // The first two marks are one path once the outer "\" are cut and letter case is ignored,
  // Cyrillic included; the first one's spelling and reason stay. The third is nothing but "\" and
  // gives no row, so four marks make two rows.
  std::vector<Mark> marks = {{"\\Папка\\Отчёт.docx\\", "нет места"},
                             {"папка\\ОТЧЁТ.DOCX", "другое"},
                             {"\\\\", "пусто"},
                             {"b.txt", "запрещён"}};
  // The front of the deque is the newest move. Only the first path lies in the unsent folder and
  // is shown relative to it; the other two show the bare file name, the last because its ".."
  // leads out of the folder.
  std::deque<unsentMove> moved = {{dir + "\\docs\\new.txt", "файл слишком велик"},
                                  {"D:\\elsewhere\\old.txt", "удалён на сервере"},
                                  {dir + "\\..\\outside.txt", "хитрый путь"}};
  auto rows = unsentRows(marks, moved, dir);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], (UnsentItem{"Папка\\Отчёт.docx", "нет места", "переносится", false, ""}));
  EXPECT_EQ(rows[1], (UnsentItem{"b.txt", "запрещён", "переносится", false, ""}));
  EXPECT_EQ(rows[2], (UnsentItem{"docs\\new.txt", "файл слишком велик", "", true, dir + "\\docs\\new.txt"}));
  EXPECT_EQ(rows[3], (UnsentItem{"old.txt", "удалён на сервере", "", true, "D:\\elsewhere\\old.txt"}));
  EXPECT_EQ(rows[4].Rel, "outside.txt");

  EXPECT_EQ(unsentAt(rows, 2, dir), dir + "\\docs\\new.txt");
  // The refused indexes are a negative one, a mark (0), the two moved files outside the folder (3
  // and 4), the row count itself (5) and one far beyond. The index comes from a page, so it may be
  // anything.
  for (int64_t i : {-1, 0, 3, 4, 5, 1000}) EXPECT_FALSE(unsentAt(rows, i, dir)) << i;
}

TEST(UnsentRows, SignOutQuestionRows) {
  std::vector<Waiting> queued = {{"CreateFile", "a.txt"},   {"CreateFolder", "F"}, {"Edit", "b"},
                                 {"Rename", "c"},           {"Move", "d"},         {"Relocate", "e"},
                                 {"Trash", "g"},            {"Restore", "h"},      {"Other", "i"},
                                 {"Edit", "\\A.TXT\\"}};
  std::vector<Mark> marks = {{"a.txt", "метка"}, {"j", "метка j"}};
  auto rows = unsentItems(queued, marks);
  std::vector<std::string> got;
  for (auto& r : rows) {
    EXPECT_EQ(r.Place, "");
    EXPECT_FALSE(r.Show);
    got.push_back(r.Rel + ":" + r.Reason);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a.txt:новый файл", "F:новая папка", "b:изменён",
                                           "c:переименован или перенесён", "d:переименован или перенесён",
                                           "e:переименован или перенесён", "g:удалён", "h:восстановлен",
                                           "i:не отправлено", "j:метка j"}));
}

// The root itself does not count as inside, with or without a closing "\". "unsentX" shares the
// root's letters but not a whole path element, so a plain prefix comparison would wrongly accept
// it.
TEST(UnsentRows, Inside) {
  struct Case {
    const char* root;
    const char* path;
    bool in;
  };
  for (auto c : {Case{"C:\\U\\unsent", "C:\\U\\unsent\\a.txt", true},
                 Case{"c:\\u\\UNSENT\\", "C:\\U\\unsent\\a\\b.txt", true},
                 Case{"C:\\U\\Не отправлено", "C:\\U\\НЕ ОТПРАВЛЕНО\\a", true},
                 Case{"C:\\U\\unsent", "C:\\U\\unsent", false},
                 Case{"C:\\U\\unsent", "C:\\U\\unsent\\", false},
                 Case{"C:\\U\\unsent", "C:\\U\\unsent\\..\\x", false},
                 Case{"C:\\U\\unsent", "C:\\U\\unsentX\\a", false},
                 Case{"C:\\U\\unsent", "D:\\U\\unsent\\a", false},
                 Case{"C:\\U\\unsent", "C:/U/unsent/a", true},
                 Case{"", "C:\\a", false},
                 Case{"C:\\a", "", false}}) {
    EXPECT_EQ(inside(c.root, c.path), c.in) << c.root << " " << c.path;
  }
  EXPECT_EQ(cleanPath("C:\\a\\.\\b\\\\c\\..\\d"), "C:\\a\\b\\d");
  // A ".." cannot climb above the drive root, so it vanishes here; in the next case the server and
  // share stay in front in the same way.
  EXPECT_EQ(cleanPath("C:\\..\\a"), "C:\\a");
  EXPECT_EQ(cleanPath("\\\\srv\\share\\x\\..\\y"), "\\\\srv\\share\\y");
}

TEST(Notices, LoggedThroughTheLimiterAndToastedOnce) {
  std::set<std::string> heldKeys;  // a limiter that passes each key once ("within the minute")
  LineLimit limit = [&](const std::string& key, std::string text) -> std::string {
    // insert reports whether the key was new, so a repeated key gives the empty text that means
    // "held back". Clearing the set plays the part of time passing.
    return heldKeys.insert(key).second ? text : "";
  };
  std::vector<std::string> lines, toasts;
  auto sink = newNotice(limit, [&](std::string_view l) { lines.emplace_back(l); },
                        [&](const std::string& t, const std::string& b) { toasts.push_back(t + "|" + b); });
  (*sink)("Не отправлено", "a.txt");
  (*sink)("Не отправлено", "a.txt");
  EXPECT_EQ(lines, (std::vector<std::string>{"Уведомление: Не отправлено — a.txt"}));
  EXPECT_EQ(toasts, (std::vector<std::string>{"Не отправлено|a.txt"}));

  heldKeys.clear();  // a minute later: logged again, but not toasted again
  (*sink)("Не отправлено", "a.txt");
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(toasts.size(), 1u);

  // The sink remembers 1000 notices, so these push out exactly the first one. With the toasts
  // before and after them that makes 1 + 1000 + 1 = 1002.
  for (int i = 0; i < 1000; ++i) (*sink)("Имя уже занято", std::to_string(i));
  heldKeys.clear();
  (*sink)("Не отправлено", "a.txt");  // pushed out by 1000 others: a toast again
  EXPECT_EQ(toasts.size(), 1002u);
  EXPECT_EQ(toasts.back(), "Не отправлено|a.txt");

  // The title and body are told apart in the key.
  std::vector<std::string> keys;
  // The toaster is absent here, and calling an empty std::function throws, so the sink has to
  // check for it first.
  auto keyed = newNotice([&](const std::string& k, std::string t) { keys.push_back(k); return t; }, nullptr, nullptr);
  (*keyed)("a", "b");
  // The length is given because a string built from a plain literal would end at the zero byte: 7
  // characters of "notice:", then a, the zero byte and b make 10. Without a separator, "a" with
  // "b" and "ab" with an empty body would share a key.
  EXPECT_EQ(keys.back(), std::string("notice:a\0b", 10));
}

TEST(Notices, OnceSetPushesOutTheOldest) {
  onceSet s(3);
  EXPECT_TRUE(s.first("a"));
  EXPECT_FALSE(s.first("a"));
  EXPECT_TRUE(s.first("b"));
  EXPECT_TRUE(s.first("c"));
  EXPECT_TRUE(s.first("d"));  // "a" goes
  EXPECT_FALSE(s.first("b"));
  EXPECT_TRUE(s.first("a"));
}

// The error text is part of the limiter's key, so one repeating failure does not hold back a
// different one.
TEST(Notices, ToastFailures) {
  std::vector<std::string> lines, keys;
  auto onErr = toastFailed([&](const std::string& k, std::string t) { keys.push_back(k); return t; },
                           [&](std::string_view l) { lines.emplace_back(l); });
  onErr(base::Error::New("уведомление пропущено: очередь уведомлений полна"));
  EXPECT_EQ(keys, (std::vector<std::string>{"toast:уведомление пропущено: очередь уведомлений полна"}));
  EXPECT_EQ(lines, (std::vector<std::string>{"Уведомление не показано: уведомление пропущено: очередь уведомлений полна"}));
}

TEST(Adapters, SignInWords) {
  api::Error unreachable{.Kind = api::KindUnreachable, .Message = "нет ответа"};
  // The error is wrapped first, so the kind must be found through the wrapping; the words come
  // from the kind and not from the message.
  EXPECT_EQ(signInWords(base::Wrap(unreachable.Err(), "вход")),
            "Нет связи с сервером. Проверьте подключение и повторите попытку.");
  EXPECT_EQ(signInWords(base::Error::Typed(OtherAccountError{}, "другая учётная запись")),
            "Сначала выйдите из прежней учётной записи: «Выйти…» в меню значка Velkor.");
  // Other errors show their own message with the outer white space cut; one that is blank after
  // that falls back to a fixed sentence, so the page never shows an empty failure.
  EXPECT_EQ(signInWords(base::Error::New("  Неверный логин или пароль \n")), "Неверный логин или пароль");
  EXPECT_EQ(signInWords(base::Error::New(" \t")), "Не удалось войти");
}

TEST(Adapters, LogWriter) {
  std::vector<std::string> lines;
  logWriter w([&](std::string_view l) { lines.emplace_back(l); });
  std::string text = "\n  первая\n\nвторая  \n";
  auto n = w.Write(text);
  ASSERT_TRUE(n);
  // The count is that of all bytes handed in, including blank lines and cut spaces; a smaller one
  // would look like a short write to the caller.
  EXPECT_EQ(*n, text.size());
  EXPECT_EQ(lines, (std::vector<std::string>{"первая", "вторая"}));
}

// ---- The shell's refresh against a run and a client of the test's own ----

struct fakeRun : RunState {
  // Guards pending, pendingFails and marks. The plain flags are read without it, so the tests set
  // them before the attach or while the tick loop sleeps.
  std::mutex mu;
  std::string login = "ivan";
  bool built = false, feedFailed = false, lost = false, busy = false, signingOut = false, reader = true;
  int64_t pending = 0;
  bool pendingFails = false;
  std::vector<Mark> marks;
  std::string Login() const override { return login; }
  bool Built() const override { return built; }
  bool FeedFailed() const override { return feedFailed; }
  bool LostSignIn() const override { return lost; }
  bool SignOutBusy() const override { return busy; }
  bool SigningOut() const override { return signingOut; }
  bool HasReader() const override { return reader; }
  base::Result<int64_t> Pending() override {
    std::lock_guard lk(mu);
    if (pendingFails) return base::Fail(base::Error::New("указатель закрыт"));
    return pending;
  }
  base::Result<std::vector<Mark>> Unsents() override {
    std::lock_guard lk(mu);
    return marks;
  }
};

struct fakeClient : UsageClient {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  // An empty value stands for an account without a quota, which the status shows as -1.
  std::optional<int64_t> quota = 1 << 20;
  bool fail = false;
  std::string CurrentNode() override { return "https://n1.velkor.ru"; }
  base::Result<api::Usage> Usage(const base::Context&) override {
    std::lock_guard lk(mu);
    // Counted before the answer is returned, so a finished WaitCalls means the request was made,
    // not that the shell has stored its result. Tests that need the result wait for that
    // separately.
    ++calls;
    cv.notify_all();
    if (fail) return base::Fail(base::Error::New("нет связи"));
    return api::Usage{.UsedBytes = 1536, .QuotaBytes = quota};
  }
  // The ten seconds are real time, not the fake clock's; false means the request never came.
  bool WaitCalls(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return calls >= n; });
  }
};

struct fakeWindow : PageCaller {
  std::mutex mu;
  std::vector<nlohmann::json> calls;
  void Call(const std::string& fn, const nlohmann::json& args) override {
    std::lock_guard lk(mu);
    calls.push_back({{"fn", fn}, {"args", args}});
  }
};

class ShellTick : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder must exist in the simulated file system for the status to report UnsentFolder as
    // true.
    std::filesystem::create_directories(world_.Host("C:\\Users\\test\\Velkor — не отправлено"));
    // Called from the test's thread or from a shell task, hence the lock around the list.
    SetProcessTray([this](const ShellStatus& s) {
      std::lock_guard lk(mu_);
      tray_.push_back(s);
    });
  }
  // The tray callback is process-wide and captures this fixture, so it must be gone before the
  // fixture is.
  void TearDown() override { SetProcessTray(nullptr); }
  std::vector<ShellStatus> trayCalls() {
    std::lock_guard lk(mu_);
    return tray_;
  }
  // One tick: waits until the tick sleeps, then lets a second pass.
  void tick(Shell&) {
    // Advancing before the loop has set its timer would spend the second on nothing and no refresh
    // would follow. A failed ASSERT here leaves only this helper; the test itself goes on.
    ASSERT_TRUE(clock_.WaitForPending(1));
    clock_.Advance(1s);
  }
  // Waits until the tick has slept again (the refresh before it is over).
  void settle() { ASSERT_TRUE(clock_.WaitForPending(1)); }

  winsim::TestWorld world_;
  base::FakeClock clock_;
  std::mutex mu_;
  std::vector<ShellStatus> tray_;
};

TEST_F(ShellTick, RefreshPushesOnlyChangesAndAsksUsageEveryFiveMinutes) {
  Shell shell({.Site = "https://velkor.ru", .Version = "0.5.0",
               .UnsentDir = "C:\\Users\\test\\Velkor — не отправлено", .Clock = &clock_},
              nullptr);
  shell.MakeCurrent();
  auto run = std::make_shared<fakeRun>();
  auto client = std::make_shared<fakeClient>();
  shell.Attach(run, client);
  auto window = std::make_shared<fakeWindow>();
  shell.SetStatusWindow(window);
  shell.StartTick();

  tick(shell);
  ASSERT_TRUE(client->WaitCalls(1));
  settle();
  // The usage answer arrives on its own task and is pushed when it lands; the
  // record changes a moment before the push, so wait for the push itself.
  auto usagePushed = [&] {
    auto calls = trayCalls();
    // The shift binds tighter than the comparison: the quota is compared with 1048576, the fake's
    // value.
    return !calls.empty() && calls.back().Quota == 1 << 20;
  };
  base::Eventually([&] { return usagePushed(); });
  ShellStatus s = shell.Status();
  EXPECT_EQ(s.State, "walking");
  EXPECT_EQ(s.Login, "ivan");
  EXPECT_EQ(s.Node, "https://n1.velkor.ru");
  EXPECT_TRUE(s.UnsentFolder);
  EXPECT_EQ(s.Used, 1536);
  // Taken only after the usage push has landed; otherwise that push could arrive later and spoil
  // the exact counts below.
  size_t pushed = trayCalls().size();
  EXPECT_GE(pushed, 1u);
  EXPECT_EQ(trayCalls().back(), s);

  tick(shell);  // nothing changed: neither tray nor page is touched
  settle();
  EXPECT_EQ(trayCalls().size(), pushed);

  run->built = true;
  {
    std::lock_guard lk(run->mu);
    run->pending = 2;
    run->marks = {{"a.txt", "нет места"}};
  }
  tick(shell);
  settle();
  // Three things changed, the finished walk, the count and the marks, but one refresh gathers them
  // into a single push.
  ASSERT_EQ(trayCalls().size(), pushed + 1);
  EXPECT_EQ(trayCalls().back().State, "sending");
  EXPECT_EQ(trayCalls().back().Unsent.size(), 1u);
  {
    std::lock_guard lk(window->mu);
    auto& last = window->calls.back();
    EXPECT_EQ(last["fn"], "update");
    // The page gets the state as words ready to show, while the tray's record keeps the name
    // "sending".
    EXPECT_EQ(last["args"][0]["State"], "Отправляем изменения…");
    EXPECT_EQ(last["args"][0]["UnsentList"][0]["Rel"], "a.txt");
    // The page holds the generation together with the rows, so a later request for a row can be
    // matched to the list it was made from.
    EXPECT_EQ(last["args"][1], shell.Shown().second);
  }
  EXPECT_EQ(shell.Shown().first.size(), 1u);

  // The second usage request waits five minutes after the first.
  // The first request went at the tick loop's start or at its first second.
  EXPECT_EQ(client->calls, 1);
  // Three seconds have passed so far, so these bring the clock to 299: 298 or 299 s after the
  // first request, still under the limit of 300. The three ticks below make it 301 or 302.
  for (int i = 0; i < 296; ++i) tick(shell);  // at least 298 s after the first
  settle();
  EXPECT_EQ(client->calls, 1);
  for (int i = 0; i < 3; ++i) tick(shell);  // past 300 s
  ASSERT_TRUE(client->WaitCalls(2));

  // A failing queue count leaves the count at 0; a moved file shows on the next tick.
  {
    std::lock_guard lk(run->mu);
    run->pendingFails = true;
  }
  shell.unsentMoved("C:\\Users\\test\\Velkor — не отправлено\\b.txt", "удалён на сервере");
  tick(shell);
  settle();
  s = shell.Status();
  // The count was 2 before the failure; "idle" shows that it drops to 0 and is not kept.
  EXPECT_EQ(s.State, "idle");
  ASSERT_EQ(s.Unsent.size(), 2u);
  EXPECT_EQ(s.Unsent[1].Rel, "b.txt");

  // Detached: the last status stays on show.
  shell.Detach();
  // Would turn the state to "offline" if the shell still read this run.
  run->feedFailed = true;
  tick(shell);
  settle();
  EXPECT_EQ(shell.Status().State, "idle");
  shell.Close();
}

TEST_F(ShellTick, UsageWithoutQuotaAndFailures) {
  Shell shell({.Clock = &clock_}, nullptr);
  auto run = std::make_shared<fakeRun>();
  auto client = std::make_shared<fakeClient>();
  client->quota.reset();
  shell.Attach(run, client);
  // No tick loop runs in this test; refresh is called directly, and only the usage request goes to
  // a task.
  shell.refresh();
  ASSERT_TRUE(client->WaitCalls(1));
  base::Eventually([&] { return shell.Model().usageKnown; });
  EXPECT_EQ(shell.Status().Quota, -1);
  EXPECT_EQ(shell.Status().Used, 1536);
  EXPECT_TRUE(trayCalls().empty());  // not the current shell: the tray is not fed

  client->fail = true;
  // Exactly the usage interval, so the next refresh asks again.
  clock_.Advance(300s);
  shell.refresh();
  ASSERT_TRUE(client->WaitCalls(2));
  // Close waits for the usage task, so the failed answer has been dealt with when the usage is
  // checked.
  shell.Close();
  EXPECT_EQ(shell.Status().Used, 1536);  // a failed request leaves the usage as it was
}

// The files moved to the unsent folder during the process: the newest 200
// are kept and shown, newest first.
TEST_F(ShellTick, TheMovedListKeepsTheNewestTwoHundred) {
  const std::string unsent = "C:\\Users\\test\\Velkor — не отправлено";
  Shell shell({.UnsentDir = unsent, .Clock = &clock_}, nullptr);
  auto run = std::make_shared<fakeRun>();
  run->built = true;
  shell.Attach(run, nullptr);
  // Names run from f0 to f204; with 200 kept, f0 to f4 fall out and f5 is the oldest row left.
  for (int i = 0; i < 205; ++i) shell.unsentMoved(unsent + "\\f" + std::to_string(i) + ".txt", "отказ сервера");
  shell.refresh();
  auto rows = shell.Status().Unsent;
  ASSERT_EQ(rows.size(), Shell::kMovedMax);
  EXPECT_EQ(Shell::kMovedMax, 200u);
  EXPECT_EQ(rows.front().Rel, "f204.txt");
  EXPECT_EQ(rows.back().Rel, "f5.txt");
  EXPECT_TRUE(rows.back().Show);
  shell.Close();
}

TEST_F(ShellTick, SigningOutWinsOverEverything) {
  Shell shell({.Clock = &clock_}, nullptr);
  shell.MakeCurrent();
  shell.Resuming("ivan");
  // Resuming pushes to the tray by itself, before any run is attached or refresh has run.
  EXPECT_EQ(trayCalls().back().State, "signingOut");
  auto run = std::make_shared<fakeRun>();
  // Without the priority of signing out, these flags would give "signInAgain" or "offline".
  run->feedFailed = run->lost = true;
  run->busy = true;
  shell.Attach(run, nullptr);
  shell.refresh();
  EXPECT_EQ(shell.Status().State, "signingOut");
  shell.Lost();
  shell.UpdateOffer("Доступна версия 0.6.0", true);
  EXPECT_EQ(trayCalls().back().Update, "Доступна версия 0.6.0");
  shell.Close();
}

// A sync that cannot go on is never shown as on: the tray says it stopped and
// why, with the error icon, until the run is attached; a problem of a working
// run stays beside its state through the refreshes until it is taken back.
TEST_F(ShellTick, AStoppedSyncAndAProblemAreShown) {
  Shell shell({.Clock = &clock_}, nullptr);
  shell.MakeCurrent();
  shell.Stopped("ivan", "Указатель не открывается: на его месте папка");
  // No tick runs here, so the call to Stopped must have fed the tray itself.
  auto st = trayCalls().back();
  EXPECT_EQ(st.State, "stopped");
  EXPECT_EQ(st.Problem, "Указатель не открывается: на его месте папка");
  Menu m = MenuOf(st);
  EXPECT_EQ(m.icon, "error");
  EXPECT_EQ(m.tooltip, "Velkor — Синхронизация остановлена");
  // An empty problem ends the stopped state, which would otherwise hide the state of the run
  // attached below.
  shell.Stopped("ivan", "");
  shell.Problem("Указатель был повреждён: собираем заново");
  auto run = std::make_shared<fakeRun>();
  shell.Attach(run, nullptr);
  shell.refresh();
  EXPECT_EQ(shell.Status().State, "walking");
  EXPECT_EQ(shell.Status().Problem, "Указатель был повреждён: собираем заново");
  // The icon warns of the problem although the run is working and its state is just "walking".
  EXPECT_EQ(MenuOf(shell.Status()).icon, "error");
  shell.Problem("");
  // The refresh shows that the problem stays gone and is not brought back from the run.
  shell.refresh();
  EXPECT_EQ(shell.Status().Problem, "");
  shell.Close();
}

}  // namespace
}  // namespace velkor::ui
