// The update runner's memory across runs, "state.json" in the update folder,
// the names of the files the folder may hold, the removal of everything else,
// the rule that decides when a ready release is installed, and the offer the
// status window shows. The state file is replaced whole through "state.json.new",
// so a crash leaves the old or the new state. Stateless functions; the runner
// owns its State.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "windows/update/manifest.h"

namespace velkor::update {

struct State {
  std::optional<Manifest> Target;  // the newer release being fetched or offered
  bool Ready = false;              // its program file is downloaded and verified
  int64_t Attempts = 0;            // install attempts made for the target
  base::Time LastAttempt{};        // when the last attempt began (zero: none)
  bool Pressed = false;            // the last attempt was asked for with "Обновить"
  bool Told = false;               // the user was told that the automatic attempts failed
  int64_t BadDownloads = 0;        // bad downloads of the target in a row
  base::Time LastBad{};            // when the last one was noted
  std::optional<Manifest> Refused; // the last manifest whose signature was rejected

  bool operator==(const State&) const = default;
};

// What the status window shows of self-update: an empty line shows nothing.
struct Offer {
  std::string Line;
  bool Button = false;  // "Обновить"
  bool operator==(const Offer&) const = default;
};

enum Verdict { decideNone = 0, decideWait = 1, decideInstall = 2, decideAsk = 3 };

// How long the user must have been idle before an automatic install.
inline constexpr std::chrono::minutes Quiet{10};
// Automatic attempts before only the button installs.
inline constexpr int64_t kAutoAttempts = 3;

inline constexpr const char* kStateFile = "state.json";

// "Velkor-<code>.exe": the downloaded program.
std::string FileName(int64_t versionCode);
// FileName of the code, ".", the first 16 characters of the SHA-256, ".part".
std::string partName(const Manifest& m);

// "Обновление <name> не установилось"; "Velkor обновлён до <name>".
std::string FailedLine(std::string_view name);
std::string UpdatedLine(std::string_view name);

// The first rule that applies: nothing ready; pressed; attempts used up; not
// idle; the last attempt less than 10 minutes ago (a last attempt in the future
// holds nothing back); install.
Verdict Decide(base::Time now, bool idle, bool pressed, const State& s);

Offer OfferOf(const State& s);

// The state in the folder; the empty state when the file is missing,
// unreadable, or not a state of this shape. Nothing is reported.
State LoadState(const std::string& folder);
// Writes the state through "state.json.new" (flushed) moved over "state.json";
// the folder is made when missing. "память обновления не записана: …" when the
// write or the move fails.
base::Error SaveState(const std::string& folder, const State& s);
// The compact JSON of the state; keys of empty values are left out.
std::string EncodeState(const State& s);
// The state a file's text holds; none when it is not a state of this shape.
std::optional<State> decodeState(std::string_view text);

// Removes every entry of the folder (folders with their contents) but
// "state.json" and the names to keep; nothing when it cannot be listed;
// removal failures are passed over.
void clean(const std::string& folder, const std::vector<std::string>& keep);
// Every entry of the folder but "state.json".
std::vector<std::string> leftFiles(const std::string& folder);

}  // namespace velkor::update
