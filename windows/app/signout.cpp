/*
 * Holds the sign-out's order of steps, its record on disk and the line formats for its outcome and
 * file list. The network stage runs first, afterNetwork decides from its error whether to go on,
 * and runSignOutLocal does the local stage, ending in finishSignOut. The record carries the phase
 * and the proven files, from which remainderFor chooses between deleting and moving what is left.
 * The steps themselves come in through signOutSteps and finishSteps.
 */
#include "windows/app/signout.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "core/arkel/sha256.h"
#include "core/names/names.h"
#include "windows/app/exitcode.h"
#include "windows/app/logfile.h"
#include "windows/app/winfile.h"

namespace velkor::app {

namespace {

// Unicode's white space (the characters a split at white space breaks at).
bool unicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string textOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t intOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

base::Error HeldOpenError(std::vector<std::string> files) {
  std::string text = "не перенесено в «не отправлено» — файл открыт в программе: " + quoted(files) +
                     "; закройте файл и повторите выход";
  return base::Error::Typed(heldOpenError{std::move(files)}, std::move(text));
}

std::string signOutFile(const EngineConfig& c, std::string_view name) {
  std::string dir = dataDir(c);
  if (!dir.empty() && dir.back() != '\\') dir += '\\';
  return dir + std::string(name);
}

std::string tokenMark(std::string_view token) { return token.empty() ? std::string() : arkel::Sha256Hex(token); }

// Three outcomes: an error for a record that cannot be read, parsed or used, an empty optional
// when there is none, and the state otherwise. Callers must not treat the first two alike.
base::Result<std::optional<SignOutState>> readSignOutState(const std::string& path) {
  auto bytes = readWhole(path);
  if (!bytes) return base::Fail(bytes.error());
  if (!*bytes) return std::optional<SignOutState>();
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(**bytes);
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("запись выхода {} не читается: {}", path, base::Error::New(e.what())));
  }
  SignOutState s;
  if (j.is_object()) {
    s.phase = textOf(j, "phase");
    s.root = textOf(j, "root");
    s.rootId = textOf(j, "rootId");
    s.index = textOf(j, "index");
    s.unsent = textOf(j, "unsent");
    s.login = textOf(j, "login");
    s.token = textOf(j, "token");
    if (auto it = j.find("proven"); it != j.end() && it->is_array()) {
      for (const auto& p : *it) {
        // Dropping a malformed entry is the careful side: a file missing from the list is moved by
        // remainderFor, not deleted.
        if (!p.is_object()) continue;
        s.proven.push_back({textOf(p, "rel"), intOf(p, "size"), intOf(p, "write"), textOf(p, "sha")});
      }
    }
    if (auto it = j.find("waiting"); it != j.end() && it->is_array()) {
      for (const auto& w : *it) {
        if (w.is_string()) s.waiting.push_back(w.get<std::string>());
      }
    }
  }
  if (s.root.empty() || (s.phase != kPhaseRevoked && s.phase != kPhaseRecorded && s.phase != kPhaseCommitted)) {
    return base::Fail(base::Error::New("запись выхода " + path + " неполна"));
  }
  return std::optional<SignOutState>(std::move(s));
}

std::string encodeSignOutState(const SignOutState& s) {
  nlohmann::ordered_json j;
  j["phase"] = s.phase;
  j["root"] = s.root;
  j["rootId"] = s.rootId;
  j["index"] = s.index;
  j["unsent"] = s.unsent;
  j["login"] = s.login;
  j["token"] = s.token;
  if (s.proven.empty()) {
    j["proven"] = nullptr;
  } else {
    auto list = nlohmann::ordered_json::array();
    for (const auto& p : s.proven) {
      nlohmann::ordered_json e;
      e["rel"] = p.rel;
      e["size"] = p.size;
      e["write"] = p.write;
      if (!p.sha.empty()) e["sha"] = p.sha;
      list.push_back(std::move(e));
    }
    j["proven"] = std::move(list);
  }
  if (!s.waiting.empty()) j["waiting"] = s.waiting;
  // Invalid UTF-8 in a path is replaced; the default handler would throw.
  return j.dump(1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Error writeSignOutState(const std::string& path, const SignOutState& s) {
  if (auto err = MakeFolders(FolderOf(path))) return err;
  return writeFileAtomic(path, encodeSignOutState(s));
}

base::Error runSignOutNetwork(const base::Context& ctx, signOutSteps& s) {
  auto refused = s.probe(ctx);
  if (!refused) return errNoServer;
  // Draining is skipped when the probe reports a refusal, and otherwise comes before revoke, after
  // which the token could no longer serve for it.
  if (!*refused) s.drain(ctx);
  if (auto err = s.revoke(ctx)) return err;
  // Saving is tried twice. By now the token is revoked, so a second failure gets its own error,
  // which afterNetwork lets pass with a warning.
  if (!s.record(kPhaseRevoked, {})) return {};
  auto again = s.record(kPhaseRevoked, {});
  if (!again) return {};
  return base::Errorf("{}: {}", errRecordNotSaved, again.Message());
}

base::Result<std::string> runUninstallNetwork(const base::Context& ctx, signOutSteps& s) {
  auto err = runSignOutNetwork(ctx, s);
  if (!base::Is(err, errNoServer)) {
    if (err) return base::Fail(err);
    return std::string();
  }
  std::string note =
      "Нет связи с сервером: вход этого компьютера на сервере не отозван — его можно удалить на сайте, в «Токены "
      "доступа»";
  // Same phase as after a real revocation; the returned note is what tells that the sign-in was
  // not revoked.
  if (!s.record(kPhaseRevoked, {})) return note;
  auto again = s.record(kPhaseRevoked, {});
  if (!again) return note;
  // The sign-out goes on with the warning of afterNetwork; the note still holds.
  return base::Fail(base::Errorf("{}: {}", errRecordNotSaved, again.Message()));
}

// Gives whether to go on, and a warning. Success and an unsaved record go on; any other error
// stops the sign-out before the local stage.
std::pair<bool, std::string> afterNetwork(const base::Error& err) {
  if (!err) return {true, {}};
  if (!base::Is(err, errRecordNotSaved)) return {false, {}};
  std::string detail = err.Message();
  std::string lead = errRecordNotSaved.Message() + ": ";
  if (detail.starts_with(lead)) detail = detail.substr(lead.size());
  return {true, "Запись выхода не сохранена (" + detail +
                    "): выход продолжается, но если он прервётся, следующий запуск о нём не узнает — тогда "
                    "выполните выход ещё раз"};
}

// The order matters if the run is interrupted: the proven list is on disk before the credentials
// go, and kPhaseCommitted is written only once they are gone. A failing step returns at once, so
// neither phase is recorded ahead of the work before it. stillOurs comes first, before anything is
// changed.
base::Error runSignOutLocal(signOutSteps& s) {
  if (auto err = s.stillOurs()) return err;
  s.quiesce();
  auto proven = s.evacuate();
  if (!proven) return proven.error();
  if (auto err = s.record(kPhaseRecorded, *proven)) return base::Errorf("запись выхода: {}", err);
  if (auto err = s.deleteCredentials()) return base::Errorf("учётные данные не удалены: {}", err);
  if (auto err = s.record(kPhaseCommitted, *proven)) return base::Errorf("запись выхода: {}", err);
  s.release();
  return finishSignOut(s, *proven);
}

// Each step runs only if the one before succeeded, and forget comes last, so a failure earlier on
// returns before it.
base::Error finishSignOut(finishSteps& s, const std::vector<provenFile>& proven) {
  if (auto err = s.unregister()) return base::Errorf("регистрация папки не снята: {}", err);
  if (auto err = s.deleteIndex()) return err;
  if (auto err = s.remainder(proven)) return err;
  return s.forget();
}

std::string oneLine(std::string_view text) {
  std::string out;
  bool gap = false;
  for (size_t i = 0; i < text.size();) {
    auto r = base::DecodeRune(text, i);
    if (r.valid && unicodeSpace(r.cp)) {
      // White space is only remembered, and written as one space when more text follows; that
      // drops it at both ends. "  a \n b " gives "a b".
      gap = !out.empty();
    } else {
      if (gap) out += ' ';
      gap = false;
      out.append(text.substr(i, r.len));
    }
    i += r.len;
  }
  return out;
}

std::string outcomeLine(const base::Error& err) {
  if (!err) return "done";
  if (base::Is(err, errNoServer)) return "refused: " + errNoServer.Message();
  return "failed: " + oneLine(err.Message());
}

Outcome parseResult(std::string_view text) {
  // Trimmed of white space at both ends, Unicode's included.
  size_t from = 0, to = text.size();
  while (from < to) {
    auto r = base::DecodeRune(text, from);
    if (!r.valid || !unicodeSpace(r.cp)) break;
    from += r.len;
  }
  for (;;) {
    size_t end = to, start = to;
    // The last character: step back over UTF-8 continuation bytes.
    if (end == from) break;
    start = end - 1;
    while (start > from && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto r = base::DecodeRune(text, start);
    if (start + r.len != end || !r.valid || !unicodeSpace(r.cp)) break;
    to = start;
  }
  std::string t(text.substr(from, to - from));
  if (t == "done") return {true, false, {}};
  if (t.starts_with("refused: ")) return {false, true, t.substr(9)};
  if (t.starts_with("failed: ")) return {false, false, t.substr(8)};
  // Text without a known prefix, the empty one included, counts as a failure and is kept whole as
  // the detail.
  return {false, false, t};
}

// oneLine keeps each entry on its own line: a newline within a name becomes a space, so parseList
// cannot take the rest for a new entry.
std::string listBody(const SignOutList& l) {
  std::string out = l.Dir + "\n";
  for (const auto& p : l.Moved) out += "moved\t" + oneLine(p) + "\n";
  for (const auto& p : l.Lost) out += "lost\t" + oneLine(p) + "\n";
  for (const auto& n : l.Notes) out += "note\t" + oneLine(n) + "\n";
  return out;
}

// The first line is the folder, the others are told apart by their tag; lines with an unknown tag
// are skipped. Empty text gives a list with an empty Dir.
SignOutList parseList(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  SignOutList l;
  bool first = true;
  for (;;) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (first) {
      l.Dir = std::string(line);
      first = false;
    } else if (line.starts_with("moved\t")) {
      l.Moved.emplace_back(line.substr(6));
    } else if (line.starts_with("lost\t")) {
      l.Lost.emplace_back(line.substr(5));
    } else if (line.starts_with("note\t")) {
      l.Notes.emplace_back(line.substr(5));
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return l;
}

std::string quoted(const std::vector<std::string>& paths) {
  std::string out = "«";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) out += "», «";
    out += paths[i];
  }
  return out + "»";
}

std::string signOutPending(const SignOutState& s) {
  if (!s.waiting.empty()) {
    return "Выход уже идёт и ждёт закрытия " + quoted(s.waiting) + " — закройте файл, и выход закончится сам";
  }
  return "Выход уже идёт в работе клиента — дождитесь его";
}

// Makes spellings of one relative path meet: outer backslashes go and the rest is folded, so
// "\dir\a" and "dir\a" share a key.
std::string provenKey(std::string_view rel) {
  while (!rel.empty() && rel.front() == '\\') rel.remove_prefix(1);
  while (!rel.empty() && rel.back() == '\\') rel.remove_suffix(1);
  return names::FoldKey(rel);
}

provenMap provenIndex(const std::vector<provenFile>& proven) {
  provenMap m;
  // With two entries for one key the later one stands.
  for (const auto& p : proven) m[provenKey(p.rel)] = p;
  return m;
}

// True only where a hash could still lead to Delete; with no entry, no saved hash or another size,
// a comparison by content answers Move anyway, and hashing the file would be wasted.
bool remainderNeedsHash(const provenMap& proven, std::string_view rel, int64_t size) {
  auto it = proven.find(provenKey(rel));
  return it != proven.end() && !it->second.sha.empty() && it->second.size == size;
}

// Deletes only what matches its proven entry in size and then in hash or write time; any doubt
// moves the file. With an entry of size 10, write 5 and no hash, a file of size 10 and write 5 is
// deleted when judged by time, but moved when judged by content.
remainderAction remainderFor(const provenMap& proven, std::string_view rel, int64_t size, int64_t write,
                             bool byContent, std::string_view sha) {
  auto it = proven.find(provenKey(rel));
  if (it == proven.end() || it->second.size != size) return remainderAction::Move;
  const provenFile& p = it->second;
  if (byContent) return !p.sha.empty() && p.sha == sha ? remainderAction::Delete : remainderAction::Move;
  // A zero write time, which is also what a missing field reads as, matches nothing.
  return p.write != 0 && p.write == write ? remainderAction::Delete : remainderAction::Move;
}

}  // namespace velkor::app
