/*
 * Builds named sample states of the web pages, each a page kind and the calls that bring a freshly
 * loaded page to that state, in the order they must run. StateOf fills the shell's own structures
 * with sample data and passes them through the functions the program itself uses for rows, notes
 * and offers, so the pages get real texts and shapes. The helpers each make one piece: a status, a
 * list of rows or a checked call. StateNames lists what StateOf understands, and the two are kept
 * in step by hand.
 */
#include "windows/ui/tools/states.h"

#include <deque>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/api/error.h"
#include "windows/ui/pages.h"
#include "windows/ui/shell.h"
#include "windows/update/state.h"

namespace velkor::ui::tools {
namespace {

constexpr const char* kVersion = "0.5.0";
// Has spaces, Cyrillic letters and a dash, as a real user folder may. It serves both as the start
// of the moved files' paths and as the folder handed to unsentRows.
constexpr const char* kUnsentDir = "C:\\Users\\Иван Петров\\Velkor — не отправлено";
// Stands in for the first name of a list when long names are asked for, to show how a page copes
// with a name wider than its row.
constexpr const char* kLongName =
    "Проекты\\2026\\Заявка на финансирование исследовательской программы по долгосрочному хранению "
    "данных — окончательная редакция после согласования с отделом (копия 3).docx";

// The plain state that the status variants start from; each changes just the fields it is about.
ShellStatus signedIn() {
  ShellStatus s;
  s.SignedIn = true;
  s.Login = "ivan.petrov";
  s.Node = "https://node1.velkor.example";
  s.Site = "https://velkor.example";
  s.Online = true;
  s.State = "idle";
  // 1.2 GiB (1.2 * 1073741824, cut to whole bytes) of a 10 GiB quota, so about 12 percent is used.
  s.Used = 1288490188;
  s.Quota = 10737418240;
  s.Version = kVersion;
  return s;
}

// A release offered after the automatic attempts failed: the line and the button.
void offerUpdate(ShellStatus& s) {
  update::State u;
  update::Manifest m;
  m.VersionName = "0.6.0";
  u.Target = m;
  u.Ready = true;
  // Set to the limit itself, so the sample follows when kAutoAttempts changes.
  u.Attempts = update::kAutoAttempts;
  auto offer = update::OfferOf(u);
  s.Update = offer.Line;
  s.UpdateButton = offer.Button;
}

// The status rows as the shell makes them: files it could not send (marks)
// and files moved to the folder of unsent files.
std::vector<UnsentItem> rowsOf(int marks, int moved, bool longNames) {
  std::vector<Mark> m;
  for (int i = 0; i < marks; ++i) {
    // Only the first row gets the long name; the others count from 1, so three marks end with
    // "отчёт 3.docx".
    m.push_back({longNames && i == 0 ? kLongName : "Документы\\отчёт " + std::to_string(i + 1) + ".docx",
                 "файл занят другой программой"});
  }
  std::deque<unsentMove> mv;
  for (int i = 0; i < moved; ++i) {
    // Each path lies under kUnsentDir, the same folder given to unsentRows below. Two moved files
    // are IMG_2040.jpg and IMG_2041.jpg.
    mv.push_back({std::string(kUnsentDir) + "\\Фото\\IMG_" + std::to_string(2040 + i) + ".jpg",
                  "сервер отказал: файл больше допустимого"});
  }
  return unsentRows(m, mv, kUnsentDir);
}

// Pairs the name and arguments with the script text made from them. The text is built before args
// is moved away; a call that cannot be written throws, so a state never comes out with a call
// missing.
Call call(std::string_view name, std::vector<nlohmann::json> args = {}) {
  auto text = Script(name, args);
  if (!text) throw std::runtime_error(text.error().Message());
  return {std::string(name), std::move(args), *text};
}

State status(ShellStatus s, bool hint) {
  State st{"status", {call("update", {ToJSON(StatusPage(s)), 1})}};
  // Added after update, so the page already has its content when the hint appears.
  if (hint) st.calls.push_back(call("showHint"));
  return st;
}

SignOutList moved(int n) {
  SignOutList l;
  l.Dir = kUnsentDir;
  for (int i = 0; i < n; ++i) l.Moved.push_back("Документы\\черновик " + std::to_string(i + 1) + ".docx");
  return l;
}

// Goes through the five kinds in turn: five rows show each kind once, 200 rows show each 40 times.
std::vector<UnsentItem> queuedRows(int n, bool longNames) {
  std::vector<Waiting> q;
  const char* kinds[] = {"CreateFile", "Edit", "Move", "Trash", "CreateFolder"};
  for (int i = 0; i < n; ++i) {
    q.push_back({kinds[i % 5], longNames && i == 0 ? kLongName : "Документы\\черновик " + std::to_string(i + 1) + ".docx"});
  }
  return unsentItems(q, {});
}

State signOut(const std::vector<UnsentItem>& rows) {
  return {"signout", {call("setUp", {ToJSON(SignOutPage(rows))})}};
}

}  // namespace

// A name added to StateOf must be added here as well, or it will work when asked for but never be
// listed.
std::vector<std::string> StateNames() {
  return {"status",          "status-hint",        "status-offline",       "status-lost",
          "status-update",   "status-five",        "status-everything",    "status-long",
          "status-folder",   "signin",             "signin-note-error",    "signin-lost",
          "signin-long-note", "signout",           "signout-list",         "signout-long",
          "signout-going",   "signout-unfinished", "signout-refused"};
}

// Compares the name exactly, case included, and gives nullopt for one it does not know.
std::optional<State> StateOf(std::string_view name) {
  if (name == "status") return status(signedIn(), false);
  if (name == "status-hint") return status(signedIn(), true);
  if (name == "status-offline") {
    auto s = signedIn();
    s.Online = false;
    s.State = "offline";
    s.Pending = 3;
    return status(s, false);
  }
  if (name == "status-lost") {
    auto s = signedIn();
    s.State = "signInAgain";
    return status(s, false);
  }
  if (name == "status-update") {
    auto s = signedIn();
    offerUpdate(s);
    s.Reports = true;
    return status(s, true);
  }
  if (name == "status-five") {
    // The first status window after a sign-in: the hint, five unsent rows and the folder.
    auto s = signedIn();
    s.State = "sending";
    s.Pending = 5;
    s.Unsent = rowsOf(3, 2, false);
    s.UnsentFolder = true;
    return status(s, true);
  }
  // Puts the lost sign-in, unsent rows, the folder, reports, the update offer and the hint on one
  // page.
  if (name == "status-everything") {
    auto s = signedIn();
    s.State = "signInAgain";
    s.Pending = 12;
    s.Unsent = rowsOf(3, 2, false);
    s.UnsentFolder = true;
    s.Reports = true;
    offerUpdate(s);
    return status(s, true);
  }
  if (name == "status-long") {
    auto s = signedIn();
    s.Login = "ivan.petrov.konstantinovich.otdel-dolgosrochnogo-hraneniya@example.org";
    s.State = "signInAgain";
    s.Pending = 240;
    // 60 + 140 = 200 rows, the first with the long name.
    s.Unsent = rowsOf(60, 140, true);
    s.UnsentFolder = true;
    s.Reports = true;
    offerUpdate(s);
    return status(s, true);
  }
  if (name == "status-folder") {
    auto s = signedIn();
    s.UnsentFolder = true;
    return status(s, false);
  }
  if (name == "signin") return State{"signin", {call("setUp", {SignInSetUp("", "", kVersion)})}};
  // Both names differ just in the number of moved files in the note, 2 or 40. The sign-in then
  // fails, so the note and the error are on the page together.
  if (name == "signin-note-error" || name == "signin-long-note") {
    auto note = SignOutNote(moved(name == "signin-long-note" ? 40 : 2));
    // The words are made from a real "unreachable" error, so they stay what a user would read.
    std::string words = signInWords(api::UnreachableError(base::Error::New("нет ответа"), false).Err());
    return State{"signin", {call("setUp", {SignInSetUp("", note, kVersion)}), call("signInDone", {words})}};
  }
  if (name == "signin-lost") {
    return State{"signin", {call("setUp", {SignInSetUp("ivan.petrov", "", kVersion)})}};
  }
  if (name == "signout") return signOut({});
  if (name == "signout-list") return signOut(queuedRows(5, false));
  if (name == "signout-long") return signOut(queuedRows(200, true));
  // The three share their beginning, setUp and then going. A refusal ends there with no files
  // moved; the other two go on to moving and part at the last call.
  if (name == "signout-going" || name == "signout-unfinished" || name == "signout-refused") {
    auto st = signOut(queuedRows(5, false));
    auto list = moved(5);
    st.calls.push_back(call("going", {"Выходим…"}));
    if (name == "signout-refused") {
      st.calls.push_back(call("refused", {"Сервер не ответил. Проверьте подключение и попробуйте ещё раз."}));
      return st;
    }
    // The text and the names come from the same list, so the sentence and the rows under it agree.
    st.calls.push_back(call("moving", {MovingText(list), nlohmann::json(list.Moved)}));
    if (name == "signout-going") {
      st.calls.push_back(call("waiting", {"Ждём, пока закроется «Документы\\черновик 1.docx»"}));
    } else {
      st.calls.push_back(call("unfinished", {"Не все файлы удалось перенести", kSignOutLater}));
    }
    return st;
  }
  return std::nullopt;
}

}  // namespace velkor::ui::tools
