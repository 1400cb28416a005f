// The sign-out's record and its steps. A sign-out spans a network phase
// (revoke the device token), a local phase (move what was not sent into the
// folder of unsent files, delete the saved credentials) and a finishing phase
// (registration, index, what is left in the folder, the record). The record
// `sign-out.json` in the data folder is written before each irreversible
// change, so that a sign-out interrupted anywhere is continued by the next
// start or sign-out command. `sign-out.result` and `sign-out.list` carry a
// running engine's outcome to a waiting sign-out command. The steps themselves
// come through the step interfaces; the sequences here only order them.
// Stateless functions; the step objects say what their own threads may do.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "windows/app/config.h"

namespace velkor::app {

inline constexpr std::string_view kPhaseRevoked = "revoked";
inline constexpr std::string_view kPhaseRecorded = "recorded";
inline constexpr std::string_view kPhaseCommitted = "committed";

inline constexpr std::string_view kSignOutRecord = "sign-out.json";
inline constexpr std::string_view kSignOutResult = "sign-out.result";
inline constexpr std::string_view kSignOutListFile = "sign-out.list";

// A file proven equal to the service's copy: deleted, not moved, at the end.
struct provenFile {
  std::string rel;     // backslash-separated, relative to the sync root
  int64_t size = 0;
  int64_t write = 0;   // last-write time, 100-ns ticks since 1601
  std::string sha;     // lower-case hex; may be empty
  bool operator==(const provenFile&) const = default;
};

// The record sign-out.json.
struct SignOutState {
  std::string phase;
  std::string root;
  std::string rootId;
  std::string index;
  std::string unsent;
  std::string login;
  std::string token;  // the token's mark, never the token
  std::vector<provenFile> proven;
  std::vector<std::string> waiting;
  bool operator==(const SignOutState&) const = default;
};

// What a sign-out moves (sign-out.list, the Announce callback, the shell).
struct SignOutList {
  std::string Dir;
  std::vector<std::string> Moved;
  std::vector<std::string> Lost;
  std::vector<std::string> Notes;
  bool operator==(const SignOutList&) const = default;
};

// Files a program holds open, so they could not be moved.
struct heldOpenError {
  std::vector<std::string> files;
};
base::Error HeldOpenError(std::vector<std::string> files);

// The path of a file of the data folder (DataDir, or the index's folder).
std::string signOutFile(const EngineConfig& c, std::string_view name);
// "" for an empty token, else the lower-case hex SHA-256 of its bytes.
std::string tokenMark(std::string_view token);

// The record at path: none when the file does not exist; a record that does not
// decode or lacks its root or phase is an error naming the path.
base::Result<std::optional<SignOutState>> readSignOutState(const std::string& path);
// The record's text: indented by one blank per level, no trailing newline.
std::string encodeSignOutState(const SignOutState& s);
// Creates the folder (owner only) and replaces the file atomically.
base::Error writeSignOutState(const std::string& path, const SignOutState& s);

// The finishing steps (a finisher of its own, or the engine's sign-out).
class finishSteps {
 public:
  virtual ~finishSteps() = default;
  virtual base::Error deleteIndex() = 0;
  virtual base::Error forget() = 0;
  virtual base::Error remainder(const std::vector<provenFile>& proven) = 0;
  virtual base::Error unregister() = 0;
};

// Every step of a sign-out.
class signOutSteps : public finishSteps {
 public:
  virtual base::Error deleteCredentials() = 0;
  virtual void drain(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<provenFile>> evacuate() = 0;
  virtual base::Result<bool> probe(const base::Context& ctx) = 0;
  virtual void quiesce() = 0;
  virtual base::Error record(std::string_view phase, const std::vector<provenFile>& proven) = 0;
  virtual void release() = 0;
  virtual base::Error revoke(const base::Context& ctx) = 0;
  virtual base::Error stillOurs() = 0;
};

// probe, drain while the token still works, revoke, record "revoked" (twice).
base::Error runSignOutNetwork(const base::Context& ctx, signOutSteps& s);
// As runSignOutNetwork, but a silent service only leaves a note.
base::Result<std::string> runUninstallNetwork(const base::Context& ctx, signOutSteps& s);
// Whether the sign-out goes on after the network phase, and its warning.
std::pair<bool, std::string> afterNetwork(const base::Error& err);
// stillOurs, quiesce, evacuate, record, delete credentials, record, release, finish.
base::Error runSignOutLocal(signOutSteps& s);
// unregister, delete the index, the remainder pass, forget.
base::Error finishSignOut(finishSteps& s, const std::vector<provenFile>& proven);

// Whitespace runs (Unicode's included) become one blank; ends trimmed.
std::string oneLine(std::string_view text);
// "done", "refused: …" or "failed: …" for the result file.
std::string outcomeLine(const base::Error& err);
struct Outcome {
  bool done = false;
  bool refused = false;
  std::string text;
};
Outcome parseResult(std::string_view text);

std::string listBody(const SignOutList& l);
SignOutList parseList(std::string_view text);

// "«a», «b»".
std::string quoted(const std::vector<std::string>& paths);
// The refusal of a second sign-out command while one is under way.
std::string signOutPending(const SignOutState& s);

// The rules of the remainder pass over what is left in the folder.
using provenMap = std::map<std::string, provenFile>;
// The path without backslashes at its ends, through the fold key.
std::string provenKey(std::string_view rel);
// The map by provenKey; the last entry wins for equal keys.
provenMap provenIndex(const std::vector<provenFile>& proven);
// The file must be hashed: it has a proven entry with a hash and the same size.
bool remainderNeedsHash(const provenMap& proven, std::string_view rel, int64_t size);
enum class remainderAction { Delete, Move };
remainderAction remainderFor(const provenMap& proven, std::string_view rel, int64_t size, int64_t write,
                             bool byContent, std::string_view sha);

}  // namespace velkor::app
