/*
 * Keeps the shell's picture of the running client and shows it in the tray and the status window.
 * A ticking refresh polls the run, merges the answers into model_ and calls apply when something
 * changed; the other setters change model_ and call apply themselves. Tray actions go the other
 * way, through onCurrent to whichever shell is current. mu_ guards one shell's data and trayMu the
 * process-wide tray state; the code here does not hold both at once. The rest prepares paths and
 * rows for display, limits repeated notices and words errors for the user.
 */
#include "windows/ui/shell.h"

#include <unicode/uchar.h>

#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/utf16.h"
#include "core/api/client.h"
#include "core/api/error.h"
#include "core/api/nodes.h"
#include "core/crashreport/reporter.h"
#include "platform/winapi/kernel.h"
#include "windows/ui/shelltray.h"
#include "windows/ui/window.h"

namespace velkor::ui {

namespace {

// The tray lock: which shell is the process's current one, and its tray.
std::mutex trayMu;
// Not owned. A closing shell must take itself out through stopTrayIfCurrent before it is
// destroyed.
Shell* currentShell = nullptr;
std::function<void(const ShellStatus&)> processTray;
std::shared_ptr<Tray> shellTray;  // the tray a shell started
// True between startTrayDue and trayStarted, while a tray is being created outside the lock.
bool trayStarting = false;
// Held (shared) while a tray action runs on a shell, so that a closing shell
// can wait until none does.
std::shared_mutex actionGate;

std::function<void()> onCurrent(void (Shell::*op)()) {
  return [op] {
    // The gate is taken before the pointer is read. A closing shell clears the pointer first and
    // then waits for the gate, so an action either sees no shell or is waited for.
    std::shared_lock gate(actionGate);
    Shell* s;
    {
      std::lock_guard lk(trayMu);
      s = currentShell;
    }
    // Runs without trayMu, since an action may lead to apply, which locks it.
    if (s) (s->*op)();
  };
}

class clientUsage : public UsageClient {
 public:
  explicit clientUsage(std::shared_ptr<api::Client> c) : c_(std::move(c)) {}
  std::string CurrentNode() override { return c_->Nodes().Current(); }
  base::Result<api::Usage> Usage(const base::Context& ctx) override { return c_->Usage(ctx); }

 private:
  std::shared_ptr<api::Client> c_;
};

bool folderExists(const std::string& winPath) {
  auto p = base::ToUTF16Path(winPath);
  if (!p) return false;
  uint32_t a = winapi::GetFileAttributesW(p->c_str());
  return a != winapi::INVALID_FILE_ATTRIBUTES && (a & winapi::FILE_ATTRIBUTE_DIRECTORY);
}

// Strips backslashes at both ends: "\a\b\" becomes "a\b", and a text of nothing but backslashes
// becomes empty.
std::string trimSlashes(const std::string& s) {
  size_t a = s.find_first_not_of('\\');
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of('\\');
  return s.substr(a, b - a + 1);
}


}  // namespace

namespace detail {

// Claims the start of the tray, so that two shells do not both create one. A caller that gets true
// must report back through trayStarted, even on failure, or no later attempt is let through.
bool startTrayDue() {
  std::lock_guard lk(trayMu);
  if (shellTray || trayStarting) return false;
  trayStarting = true;
  return true;
}

void trayStarted(std::shared_ptr<Tray> tray) {
  std::lock_guard lk(trayMu);
  trayStarting = false;
  // A null tray means the start failed; the claim is already released, so it can be tried again.
  if (!tray) return;
  shellTray = tray;
  processTray = [tray](const ShellStatus& s) { tray->Set(s); };
}

void stopTrayIfCurrent(Shell* shell) {
  std::shared_ptr<Tray> tray;
  {
    std::lock_guard lk(trayMu);
    // A shell that has been replaced as the current one leaves the tray to its successor.
    if (currentShell != shell) return;
    currentShell = nullptr;
    if (shellTray) {
      tray = std::move(shellTray);
      processTray = nullptr;
    }
  }
  // Getting the gate exclusively means that the running actions have ended; it is released at once
  // because new ones no longer find this shell. A call from inside a tray action would wait for
  // itself.
  std::unique_lock gate(actionGate);  // actions still running on this shell end first
  gate.unlock();
  // Stopped outside trayMu, so that a callback which needs the lock cannot block the stop.
  if (tray) tray->Stop();
}

TrayActions trayActions(bool withSite) {
  TrayActions a;
  a.OpenFolder = onCurrent(&Shell::openFolder);
  // Without a site the action stays unset.
  if (withSite) a.OpenSite = onCurrent(&Shell::openSite);
  a.OpenTrash = onCurrent(&Shell::openTrash);
  a.OpenWindow = onCurrent(&Shell::openWindowAsked);
  a.SignIn = onCurrent(&Shell::openSignInAsked);
  a.SignInAgain = onCurrent(&Shell::openSignInAsked);
  a.SignOut = onCurrent(&Shell::openSignOut);
  return a;
}

}  // namespace detail

std::shared_ptr<UsageClient> ClientUsage(std::shared_ptr<api::Client> client) {
  return std::make_shared<clientUsage>(std::move(client));
}

// ---- Model and status ----

std::string shellModel::stateName() const {
  // The first match wins, so the order is the priority. A lost sign-in hides being offline, and
  // pending changes show up as "sending" only when nothing above applies.
  if (!signedIn) return "signedOut";
  if (signingOut) return "signingOut";
  if (stopped) return "stopped";
  if (lost) return "signInAgain";
  if (offline) return "offline";
  if (walking) return "walking";
  if (pending >= 1) return "sending";
  return "idle";
}

ShellStatus shellModel::status() const {
  ShellStatus s;
  s.SignedIn = signedIn;
  s.Login = signedIn ? login : "";
  s.Node = signedIn ? node : "";
  s.Site = site;
  s.Online = signedIn && !offline;
  s.Reports = crashreport::Enabled();
  s.State = stateName();
  // Offline, the state itself says what is wrong; a failed request while
  // connected says more than an older problem line.
  if (signedIn && (stopped || !offline)) s.Problem = !offline && !feedProblem.empty() ? feedProblem : problem;
  s.Pending = signedIn ? pending : 0;
  if (signedIn) s.Unsent = list;
  s.UnsentFolder = signedIn && unsentFolder;
  s.Used = signedIn && usageKnown ? used : 0;
  // -1 stands for an unknown quota, as 0 would read as a real one.
  s.Quota = signedIn && usageKnown ? quota : -1;
  s.Version = version;
  s.Update = update;
  s.UpdateButton = updateButton;
  return s;
}

// ---- Shell ----

Shell::Shell(ShellConfig cfg, base::LogFn log)
    : cfg_(std::move(cfg)),
      log_(std::move(log)),
      clock_(cfg_.Clock ? *cfg_.Clock : base::RealClock()),
      ctx_(base::Context::Background()) {
  std::tie(ctx_, endCtx_) = base::WithCancel(base::Context::Background());
  model_.site = cfg_.Site;
  model_.version = cfg_.Version;
}

Shell::~Shell() { Close(); }

void Shell::StartTick() {
  done_.Go([this] {
    while (!clock_.Sleep(ctx_, kTick)) refresh();
  });
}

void Shell::MakeCurrent() {
  std::lock_guard lk(trayMu);
  currentShell = this;
}

void SetProcessTray(std::function<void(const ShellStatus&)> set) {
  std::lock_guard lk(trayMu);
  processTray = std::move(set);
}

void Shell::Detach() {
  // Without a run, refresh returns early, so the model keeps its last values until another call
  // changes them.
  std::lock_guard lk(mu_);
  run_.reset();
  client_.reset();
}

void Shell::Resuming(const std::string& login) {
  {
    std::lock_guard lk(mu_);
    model_.signedIn = true;
    model_.login = login;
    model_.signingOut = true;
  }
  apply();
}

void Shell::Lost() {
  std::string login;
  {
    std::lock_guard lk(mu_);
    model_.lost = true;
    // Copied under the lock, because the spawned window code runs later and without it.
    login = model_.login;
  }
  apply();
  spawn([this, login] { openSignInWindow(false, login, ""); });
}

void Shell::Problem(const std::string& text) {
  {
    std::lock_guard lk(mu_);
    model_.problem = text;
  }
  apply();
}

void Shell::Stopped(const std::string& login, const std::string& problem) {
  {
    std::lock_guard lk(mu_);
    // An empty login means signed out, and an empty problem clears the stopped state; one call
    // sets both.
    model_.signedIn = !login.empty();
    model_.login = login;
    model_.stopped = !problem.empty();
    model_.problem = problem;
  }
  apply();
}

void Shell::UpdateOffer(const std::string& line, bool button) {
  {
    std::lock_guard lk(mu_);
    model_.update = line;
    model_.updateButton = button;
  }
  apply();
}

void Shell::SetStatusWindow(std::shared_ptr<PageCaller> window) {
  std::lock_guard lk(mu_);
  status_ = std::move(window);
}

// Works in three steps: copy the pointers under mu_, question the run without the lock, then merge
// under the lock. The run's answers may be slow, and holding mu_ meanwhile would block Status and
// the setters.
void Shell::refresh() {
  std::shared_ptr<RunState> run;
  std::shared_ptr<UsageClient> client;
  bool usageDue = false;
  {
    std::lock_guard lk(mu_);
    run = run_;
    client = client_;
    if (run && (usageAt_ == base::Time{} || clock_.Now() - usageAt_ >= kUsageEvery)) {
      usageDue = true;
      // The time is noted when the request is due, not when it succeeds, so a failed request also
      // waits the full interval.
      usageAt_ = clock_.Now();
    }
  }
  if (!run) return;

  shellModel fresh;
  fresh.signedIn = true;
  fresh.login = run->Login();
  fresh.walking = !run->Built();
  fresh.offline = run->FeedFailed();
  fresh.feedProblem = run->FeedProblem();
  fresh.lost = run->LostSignIn();
  fresh.signingOut = run->SignOutBusy() || run->SigningOut();
  fresh.node = client ? client->CurrentNode() : "";
  std::vector<Mark> marks;
  if (run->HasReader()) {
    if (auto n = run->Pending()) fresh.pending = static_cast<int>(*n);
    if (auto m = run->Unsents()) marks = std::move(*m);
  }
  fresh.unsentFolder = !cfg_.UnsentDir.empty() && folderExists(cfg_.UnsentDir);

  // Runs on its own, so a slow server does not delay the refresh.
  if (usageDue && client) done_.Go([this, client] { usageRequest(client); });

  bool changed;
  {
    std::lock_guard lk(mu_);
    // These fields do not come from the run. They are copied from the model now, not at the start,
    // so that a change made during the polling is not lost.
    fresh.site = model_.site;
    fresh.version = model_.version;
    fresh.problem = model_.problem;
    fresh.update = model_.update;
    fresh.updateButton = model_.updateButton;
    fresh.usageKnown = model_.usageKnown;
    fresh.used = model_.used;
    fresh.quota = model_.quota;
    fresh.list = unsentRows(marks, moved_, cfg_.UnsentDir);
    // Compared before the move below overwrites the old model. An unchanged model causes no
    // redraw.
    changed = !same(fresh, model_);
    model_ = std::move(fresh);
  }
  // Called after the block because apply locks mu_ itself.
  if (changed) apply();
}

void Shell::usageRequest(std::shared_ptr<UsageClient> client) {
  auto [ctx, cancel] = base::WithTimeout(ctx_, kUsageLimit);
  auto u = client->Usage(ctx);
  cancel();
  if (!u) return;  // the next request comes in five minutes
  {
    std::lock_guard lk(mu_);
    model_.usageKnown = true;
    model_.used = u->UsedBytes;
    // An account without a quota gets -1, the same value that status gives for an unknown one.
    model_.quota = u->QuotaBytes.value_or(-1);
  }
  apply();
}

// Takes one snapshot under mu_ and hands it out after releasing it, first to the tray and then to
// the window.
void Shell::apply() {
  ShellStatus st;
  std::shared_ptr<PageCaller> window;
  int gen = 0;
  {
    std::lock_guard lk(mu_);
    st = model_.status();
    if (status_) {
      // The number goes to the page along with the rows, and both are kept here. Shown returns
      // them as a pair, so a row index can be matched to the list it was counted in.
      gen = ++shownGen_;
      shown_ = st.Unsent;
      window = status_;
    }
  }
  {
    std::lock_guard lk(trayMu);
    // Called with trayMu held, so no status reaches the tray once stopTrayIfCurrent has cleared
    // the callback. The callback must therefore not call SetProcessTray or MakeCurrent.
    if (currentShell == this && processTray) processTray(st);
  }
  if (window) window->Call("update", nlohmann::json::array({ToJSON(StatusPage(st)), gen}));
}

void Shell::unsentMoved(const std::string& dst, const std::string& why) {
  std::lock_guard lk(mu_);
  // Newest first, so the resize drops the oldest. Nothing is redrawn here; the next refresh picks
  // the entry up.
  moved_.push_front(unsentMove{dst, why});
  if (moved_.size() > kMovedMax) moved_.resize(kMovedMax);
}

shellModel Shell::Model() {
  std::lock_guard lk(mu_);
  return model_;
}

ShellStatus Shell::Status() {
  std::lock_guard lk(mu_);
  return model_.status();
}

std::pair<std::vector<UnsentItem>, int> Shell::Shown() {
  std::lock_guard lk(mu_);
  return {shown_, shownGen_};
}

// ---- Rows ----

std::string cleanPath(const std::string& path) {
  // Cleans the text without asking the disk: "C:/a/./b/../c" becomes "C:\a\c", and an empty path
  // becomes ".".
  std::string p = path;
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  // The volume: "C:", "\\server\share", or nothing.
  std::string volume;
  size_t i = 0;
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) {
    volume = p.substr(0, 2);
    i = 2;
  } else if (p.rfind("\\\\", 0) == 0) {
    // For "\\server\share\x" the volume ends before the third part, so ".." cannot climb above the
    // share. With no separator after the share, the whole text is the volume.
    size_t server = p.find('\\', 2);
    size_t share = server == std::string::npos ? std::string::npos : p.find('\\', server + 1);
    volume = p.substr(0, share);
    i = share == std::string::npos ? p.size() : share;
  }
  bool rooted = i < p.size() && p[i] == '\\';
  std::vector<std::string> parts;
  while (i < p.size()) {
    size_t j = p.find('\\', i);
    if (j == std::string::npos) j = p.size();
    std::string e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      // Nothing lies above a root, so the ".." is dropped. In a relative path it is kept: "..\a"
      // stays as it is.
      if (rooted) continue;
    }
    parts.push_back(e);
  }
  std::string out = volume + (rooted ? "\\" : "");
  for (size_t k = 0; k < parts.size(); ++k) out += (k ? "\\" : "") + parts[k];
  if (out.empty()) return ".";
  return out;
}

namespace {
// The lower-case form of a text, one code point at a time (bytes that are not
// UTF-8 stay as they are).
std::string foldCase(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::DecodeRune(s, i);
    if (r.valid) {
      base::AppendUTF8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r.cp))));
    } else {
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
  return out;
}
}  // namespace

bool inside(const std::string& root, const std::string& path) {
  if (root.empty() || path.empty()) return false;
  std::string r = cleanPath(root);
  // The closing backslash makes the comparison end at a folder border: "C:\U2\x" is not inside
  // "C:\U". The root itself does not count as inside either.
  if (r.back() != '\\') r += '\\';
  std::string p = cleanPath(path);
  if (p.size() <= r.size() || foldCase(p.substr(0, r.size())) != foldCase(r)) return false;
  std::string rest = p.substr(r.size());
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find('\\', i);
    if (j == std::string::npos) j = rest.size();
    // Relative paths can keep a ".." after cleaning: "..\..\a" begins with the root ".." but lies
    // outside it.
    if (rest.substr(i, j - i) == "..") return false;
    i = j + 1;
  }
  return true;
}

std::vector<UnsentItem> unsentRows(const std::vector<Mark>& marks, const std::deque<unsentMove>& moved,
                                   const std::string& unsentDir) {
  std::vector<UnsentItem> rows;
  std::set<std::string> seen;
  for (auto& m : marks) {
    std::string rel = trimSlashes(m.Rel);
    // Paths that differ only in case are one file to the user, so the first mark wins. Empty paths
    // are skipped.
    if (rel.empty() || !seen.insert(foldCase(rel)).second) continue;
    rows.push_back(UnsentItem{rel, m.Reason, "переносится", false, ""});
  }
  for (auto& mv : moved) {
    size_t cut = mv.dst.find_last_of("\\/");
    std::string name = cut == std::string::npos ? mv.dst : mv.dst.substr(cut + 1);
    // Inside the folder the row shows the path below it, otherwise the bare name: with "C:\U" as
    // the folder, "C:\U\a\b.txt" is shown as "a\b.txt". Both sides are cleaned, so the lengths
    // match.
    if (inside(unsentDir, mv.dst)) {
      std::string root = cleanPath(unsentDir);
      if (root.back() != '\\') root += '\\';
      name = cleanPath(mv.dst).substr(root.size());
    }
    rows.push_back(UnsentItem{name, mv.why, "", true, mv.dst});
  }
  return rows;
}

std::vector<UnsentItem> unsentItems(const std::vector<Waiting>& queued, const std::vector<Mark>& marks) {
  std::vector<UnsentItem> rows;
  std::set<std::string> seen;
  auto add = [&](const std::string& relText, const std::string& reason) {
    std::string rel = trimSlashes(relText);
    if (rel.empty() || !seen.insert(foldCase(rel)).second) return;
    rows.push_back(UnsentItem{rel, reason, "", false, ""});
  };
  // Queued changes come first, so a file that is both queued and marked keeps the reason from the
  // queue.
  for (auto& w : queued) {
    std::string why = w.Kind == "CreateFile"     ? "новый файл"
                      : w.Kind == "CreateFolder" ? "новая папка"
                      : w.Kind == "Edit"         ? "изменён"
                      : w.Kind == "Rename" || w.Kind == "Move" || w.Kind == "Relocate" ? "переименован или перенесён"
                      : w.Kind == "Trash"   ? "удалён"
                      : w.Kind == "Restore" ? "восстановлен"
                                            : "не отправлено";
    add(w.Rel, why);
  }
  for (auto& m : marks) add(m.Rel, m.Reason);
  return rows;
}

std::optional<std::string> unsentAt(const std::vector<UnsentItem>& rows, int64_t index, const std::string& unsentDir) {
  // The index may be outdated or out of range. It is checked as a signed number before the cast,
  // since a negative one would turn into a huge size.
  if (index < 0 || index >= static_cast<int64_t>(rows.size())) return std::nullopt;
  const UnsentItem& r = rows[static_cast<size_t>(index)];
  if (!r.Show || r.Path.empty()) return std::nullopt;
  // Cleaned before the check, so the path returned is the very one that was checked.
  std::string p = cleanPath(r.Path);
  if (!inside(unsentDir, p)) return std::nullopt;
  return p;
}

// ---- Notices ----

bool onceSet::first(const std::string& key) {
  if (seen_.count(key)) return false;
  // At the limit the oldest key is forgotten: with room for two, a, b, c drops a, which then
  // counts as new again. Seeing a known key does not renew its place.
  if (order_.size() >= max_ && !order_.empty()) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
  seen_.insert(key);
  order_.push_back(key);
  return true;
}

Notices::Notices(LineLimit limit, base::LogFn log, std::function<void(const std::string&, const std::string&)> toast)
    : limit_(std::move(limit)), log_(std::move(log)), toast_(std::move(toast)) {}

void Notices::operator()(const std::string& title, const std::string& body) {
  // The zero byte keeps the parts apart; without it "ab" + "c" and "a" + "bc" would share a key.
  std::string key = "notice:" + title + std::string(1, '\0') + body;
  std::string line = "Уведомление: " + title + " — " + body;
  if (limit_) line = limit_(key, line);
  if (line.empty()) return;  // held back: neither logged nor toasted
  base::Log(log_, line);
  bool fresh;
  {
    std::lock_guard lk(mu_);
    // Reached only by notices that passed the limit, so one held back is not marked as seen and
    // can still be toasted later.
    fresh = once_.first(key);
  }
  // A repeated notice is logged again but not toasted. The toast runs outside the lock, so it may
  // itself raise a notice.
  if (toast_ && fresh) toast_(title, body);
}

std::shared_ptr<Notices> newNotice(LineLimit limit, base::LogFn log,
                                   std::function<void(const std::string&, const std::string&)> toast) {
  return std::make_shared<Notices>(std::move(limit), std::move(log), std::move(toast));
}

std::function<void(const base::Error&)> toastFailed(LineLimit limit, base::LogFn log) {
  // Logs directly and not through Notices, where a failed toast would ask for another toast. The
  // limit's key has its own prefix, apart from the notices' keys.
  return [limit = std::move(limit), log = std::move(log)](const base::Error& err) {
    std::string text = err.Message();
    std::string line = "Уведомление не показано: " + text;
    if (limit) line = limit("toast:" + text, line);
    if (!line.empty()) base::Log(log, line);
  };
}

// ---- Adapters ----

std::string signInWords(const base::Error& err) {
  // Known causes get a fixed text that says what to do; other errors show their own message, or a
  // general line if that is blank.
  if (auto* e = base::As<api::Error>(err); e && e->Kind == api::KindUnreachable) {
    return "Нет связи с сервером. Проверьте подключение и повторите попытку.";
  }
  if (base::As<OtherAccountError>(err)) {
    return "Сначала выйдите из прежней учётной записи: «Выйти…» в меню значка Velkor.";
  }
  std::string text(base::TrimSpace(err.Message()));
  return text.empty() ? "Не удалось войти" : text;
}

base::Result<size_t> logWriter::Write(std::string_view bytes) {
  // Nothing is kept between calls: a line that arrives in two writes is logged as two.
  std::string_view text = base::TrimSpace(bytes);
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view piece = text.substr(0, nl);
    if (!piece.empty()) base::Log(log_, piece);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  // Reports the full size, trimmed blanks included, so that the writer does not take the call for
  // a short write.
  return bytes.size();
}

}  // namespace velkor::ui
