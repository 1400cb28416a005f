/*
 * Turns the updater's memory into JSON and back, and decides from it what to do and what to offer.
 * The decisions are pure functions of the state and their arguments, with no clock or disk of
 * their own. Loading never reports an error: a file that cannot be used counts as an empty state.
 * Saving does report one, and replaces the file by a move. The folder helpers treat everything but
 * the state file as removable unless told to keep it.
 */
#include "windows/update/state.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/timefmt.h"
#include "windows/update/folder.h"

namespace velkor::update {

namespace {

// Folds only A to Z; other bytes must match exactly. Both ends are given to std::equal, so a name
// never matches a longer one that begins with it.
bool sameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return low(x) == low(y);
  });
}

// A state file larger than this is not ours.
constexpr int64_t kMaxStateFile = 1 << 20;

// A missing or null field is simply unset, while a wrong type or unreadable time raises bad. The
// field readers never lower bad, so decodeState can test it once at the end.
std::optional<base::Time> timeField(const nlohmann::json& j, const char* key, bool& bad) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    bad = true;
    return std::nullopt;
  }
  auto t = base::ParseRFC3339(it->get<std::string>());
  if (!t) {
    bad = true;
    return std::nullopt;
  }
  return *t;
}

template <class T>
T plainField(const nlohmann::json& j, const char* key, bool& bad) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return T{};
  if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) return it->get<bool>();
  } else {
    // A number written as 3.0 is not an integer to the parser and makes the state bad.
    if (it->is_number_integer()) return it->get<T>();
  }
  bad = true;
  return T{};
}

std::optional<Manifest> manifestField(const nlohmann::json& j, const char* key, bool& bad) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  auto m = ManifestFrom(*it);
  if (!m) {
    bad = true;
    return std::nullopt;
  }
  return *m;
}

}  // namespace

// All or nothing: one bad field rejects the whole text, so no half-read mix of target and counts
// is used. Unknown keys are ignored.
std::optional<State> decodeState(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Text such as [] or 3 parses as JSON but holds no fields.
  if (!j.is_object()) return std::nullopt;
  bool bad = false;
  State s;
  s.Target = manifestField(j, "target", bad);
  s.Ready = plainField<bool>(j, "ready", bad);
  s.Attempts = plainField<int64_t>(j, "attempts", bad);
  s.LastAttempt = timeField(j, "lastAttempt", bad).value_or(base::Time{});
  s.Pressed = plainField<bool>(j, "pressed", bad);
  s.Told = plainField<bool>(j, "told", bad);
  s.BadDownloads = plainField<int64_t>(j, "badDownloads", bad);
  s.LastBad = timeField(j, "lastBad", bad).value_or(base::Time{});
  s.Refused = manifestField(j, "refused", bad);
  if (bad) return std::nullopt;
  return s;
}

// The state stores no file name; it is rebuilt from the version code, 6 giving Velkor-6.exe. A
// changed pattern would make files kept by an earlier run unfindable.
std::string FileName(int64_t versionCode) { return fmt::format("Velkor-{}.exe", versionCode); }

// Part of the hash is in the name, so a download is not resumed onto bytes of another build with
// the same version code.
std::string partName(const Manifest& m) {
  return fmt::format("{}.{}.part", FileName(m.VersionCode), std::string_view(m.SHA256).substr(0, 16));
}

std::string FailedLine(std::string_view name) { return fmt::format("Обновление {} не установилось", name); }
std::string UpdatedLine(std::string_view name) { return fmt::format("Velkor обновлён до {}", name); }

// The order matters: a press cannot install what is not ready, but it does override the attempt
// limit, the idle test and the gap between attempts.
Verdict Decide(base::Time now, bool idle, bool pressed, const State& s) {
  if (!s.Target || !s.Ready) return decideNone;
  if (pressed) return decideInstall;
  // Tested before idleness, so a busy user is asked as well.
  if (s.Attempts >= kAutoAttempts) return decideAsk;
  if (!idle) return decideWait;
  // After an attempt at 12:00, 12:09 still waits and 12:10 installs. If the clock now shows a time
  // before the attempt, the gap is not enforced, so a wrong date cannot block installs for long.
  if (s.LastAttempt != base::Time{} && now > s.LastAttempt && now - s.LastAttempt < Quiet) return decideWait;
  return decideInstall;
}

Offer OfferOf(const State& s) {
  if (!s.Target || !s.Ready) return {};
  if (s.Attempts < kAutoAttempts) return {"Доступно обновление " + s.Target->VersionName, true};
  return {FailedLine(s.Target->VersionName), true};
}

// Fields at their defaults are left out, which decodeState reads back as the same defaults; an
// empty state becomes {}.
std::string EncodeState(const State& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (s.Target) j["target"] = ManifestJSON(*s.Target);
  if (s.Ready) j["ready"] = true;
  if (s.Attempts != 0) j["attempts"] = s.Attempts;
  if (s.LastAttempt != base::Time{}) j["lastAttempt"] = base::FormatRFC3339Nano(s.LastAttempt);
  if (s.Pressed) j["pressed"] = true;
  if (s.Told) j["told"] = true;
  if (s.BadDownloads != 0) j["badDownloads"] = s.BadDownloads;
  if (s.LastBad != base::Time{}) j["lastBad"] = base::FormatRFC3339Nano(s.LastBad);
  if (s.Refused) j["refused"] = ManifestJSON(*s.Refused);
  return j.dump();
}

State LoadState(const std::string& folder) {
  auto text = ReadSmall(InFolder(folder, kStateFile), kMaxStateFile);
  if (!text) return {};
  // Falling back to an empty state also forgets the refusal and all counts, so the next check
  // starts afresh.
  return decodeState(*text).value_or(State{});
}

base::Error SaveState(const std::string& folder, const State& s) {
  if (auto err = MakeFolders(folder)) return err;
  std::string body;
  // The JSON library throws when a string is not valid UTF-8; here that becomes an ordinary error.
  try {
    body = EncodeState(s);
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  }
  const std::string path = InFolder(folder, kStateFile);
  // Written beside the real file and moved over it only when complete, so a failed write leaves
  // the former state readable.
  const std::string next = path + ".new";
  base::Error err;
  {
    auto f = File::Open(next, File::ForReplacing);
    if (!f) {
      err = f.error();
    } else {
      err = f->Append(body);
      if (!err) err = f->Flush();
      // Closed even after a failed write, and the first error is the one kept. The handle must be
      // gone before the move.
      auto closed = f->Close();
      if (!err) err = closed;
    }
  }
  if (!err) err = MoveOver(next, path);
  if (err) {
    RemoveFile(next);
    return base::Errorf("память обновления не записана: {}", err);
  }
  return {};
}

// Takes bare names, not paths; an empty list removes all but the state file. Removal failures are
// ignored, so a file in use simply stays.
void clean(const std::string& folder, const std::vector<std::string>& keep) {
  auto names = ListNames(folder);
  if (!names) return;
  for (auto& n : *names) {
    // Windows names compare without regard to case.
    if (sameName(n, kStateFile)) continue;
    if (std::any_of(keep.begin(), keep.end(), [&](const std::string& k) { return sameName(n, k); })) continue;
    RemoveAll(InFolder(folder, n));
  }
}

// Partial downloads and strays count too. A folder that cannot be listed gives an empty result,
// the same as a clean one.
std::vector<std::string> leftFiles(const std::string& folder) {
  std::vector<std::string> out;
  auto names = ListNames(folder);
  if (!names) return out;
  for (auto& n : *names) {
    if (!sameName(n, kStateFile)) out.push_back(n);
  }
  return out;
}

}  // namespace velkor::update
