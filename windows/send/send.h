// The sender: the one loop of an engine run that takes due operations from the
// queue one at a time and carries them out against the storage service, with the
// failure verdicts (pauses of one operation or of the whole queue, notices told
// once per back-off reset) and resumable uploads of new files and new content.
//
// Run, the handlers and every field but closed/cancel/running belong to the
// writing task; Close comes from the stopping task under mu_; Wake from any task.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "core/api/client.h"
#include "core/api/entry.h"
#include "core/index/index.h"
#include "platform/winapi/types.h"
#include "windows/local/rules.h"
#include "windows/mirror/expect.h"
#include "windows/queue/queue.h"
#include "windows/queue/side.h"

namespace velkor::send {

using std::chrono::nanoseconds;

// The placeholder side of finished operations, carried out by the mirror.
class Placeholders {
 public:
  virtual ~Placeholders() = default;
  // Takes the sent local item at rel into the mirror's tree as entry id.
  virtual void Adopt(const std::string& id, const std::string& rel) = 0;
  // Drops the ids from the mirror's tree and its pending lists.
  virtual void Forget(const std::vector<std::string>& ids) = 0;
  // The size of the server version placed for id; -1 while it is suspect.
  virtual std::optional<int64_t> PlacedSize(const std::string& id) = 0;
  // Opens the placeholder at rel exclusively, runs check on the open handle and,
  // when it passes, puts the server version (row) in place of the local content.
  // False without an error when it cannot be opened so or the check fails.
  virtual base::Result<bool> TakeServerVersion(const std::string& id, const std::string& rel,
                                               const std::function<bool(winapi::HANDLE)>& check,
                                               const index::Placed& row) = 0;
  // Puts the entry's server version back where the index places it, moving the
  // placeholder found at rel when there is one ("" for none), else creating it again.
  virtual base::Error PutBack(const std::string& id, const std::string& rel) = 0;
  // Removes the placeholder at rel when its entry is no longer live (unsent
  // content going to the unsent folder): true when it is gone.
  virtual bool Tidy(const std::string& rel) = 0;
  // Moves the file at rel into the unsent folder: its new absolute path, or
  // ErrNotWhole when only part of its content is on disk. chosen, when given,
  // hears of the new path before the move; its failure leaves the file in place.
  using UnsentChosen = std::function<base::Error(const std::string& dst)>;
  virtual base::Result<std::string> ToUnsent(const std::string& rel, const UnsentChosen& chosen) = 0;
  // The counterpart of folder rel inside the unsent folder, created with its
  // parents; the path comes with the failure to create it too.
  virtual base::Result<std::string> UnsentFolder(const std::string& rel) = 0;
  // Announces the watcher events (watch kinds) a disk change at rel is about
  // to cause; the returned function withdraws those not used, after the change failed.
  virtual std::function<void()> Expect(const std::string& rel, const std::vector<uint32_t>& kinds) = 0;
  // The shared table of the client's own expected disk changes; none when absent.
  virtual mirror::Expectations* Expectations() { return nullptr; }
};

class DiskFile;

// The mirror does not move a placeholder whose content is only partly on disk.
inline const base::Error ErrNotWhole = base::Error::New("файл скачан не целиком");


struct Config {
  const api::Client* Client = nullptr;
  index::Index* Index = nullptr;
  Placeholders* Mirror = nullptr;  // may be absent
  std::string Root;                // the sync root, a Windows path
  std::function<void(std::string_view title, std::string_view text)> Notify;
  std::function<void(std::string_view line)> Log;
  std::function<base::Time()> Now;
  std::string UserID;
  std::function<void()> Kick;
  std::function<void()> SignInLost;
  // Told of each file moved to the unsent folder (destination, reason); may be absent.
  std::function<void(const std::string& dst, const std::string& why)> UnsentMoved;
};

// The shared failure delay: 1 s doubling to 300 s; reset by a success or a wake.
struct Backoff {
  nanoseconds next{0};
  std::set<std::string> told;
  nanoseconds failed();
  void reset();
  bool tell(const std::string& title);
};

// What a failed request comes to.
struct Verdict {
  local::Action action = local::ActionRetry;
  nanoseconds pause{0};
  std::string title, text;
};

Verdict judge(std::string_view rel, const base::Error& err, Backoff& b, const queue::Op& op);
std::string wordsOf(const Verdict& v, const base::Error& err);
bool final(const base::Error& err);
bool network(const base::Error& err);

// What the sender's stat reports of a path or an open handle.
struct DiskState {
  bool exists = false, folder = false, placeholder = false, inSync = false;
  std::string id;
  int64_t onDisk = 0, size = 0, writeTime = 0, usn = 0;
};

// Root joined with rel by a backslash (Root itself for ""); refuses a ".." or
// "." step and any other way out of the root.
base::Result<std::string> FullPath(std::string_view root, std::string_view rel);
base::Result<DiskState> Stat(const std::string& path);
base::Result<std::string> HashFile(const std::string& path);
// Copies source to a new file target (which must not exist), flushed; no target on failure.
base::Error CopyNew(const std::string& source, const std::string& target);

// The row's record with the server card laid over it.
api::Entry Card(const api::Entry& row, const api::Entry& c);

// The temporary server name of a swap: the stem, " (обмен <digits>)", the extension.
std::string swapName(std::string_view name, std::string_view digits);
// Eight lower-case hexadecimal digits from the random source (the clock when it fails).
std::string hexOf4();
// a and b joined by one backslash, with no backslash at either end.
std::string joinPath(std::string_view a, std::string_view b);
// The server name and the local name name the same item.
bool sameName(std::string_view server, std::string_view local);

// max(1, ceil(size / part)); the client's part is 8 MiB unless tuned.
int64_t PartCount(int64_t size, int64_t part);

inline const base::Error ErrStopped = base::Error::New("отправка уже остановлена или запущена");
inline const base::Error ErrStateNotSaved = base::Error::New("запись о продолжении загрузки не сохранена");

// One file moved out to the unsent folder: where it went (empty when nothing
// moved), or kept in place because only part of its content is on disk.
struct Evacuated {
  std::string dst;
  bool kept = false;
};
// A placeholder found inside a folder being ended.
struct Spot {
  std::string id, rel;
};

// Operations refused for lack of quota, with the bytes each needs, waiting for
// the service to report enough free space. Only the loop's task touches it.
struct SpaceWait {
  nanoseconds every = std::chrono::seconds(60);
  base::Time at{};
  bool asap = false;
  std::map<int64_t, int64_t> rows;  // seq → needed bytes

  void add(int64_t seq, int64_t need, base::Time now);
  void forget(int64_t seq) { rows.erase(seq); }
  void wake() { asap = true; }
  void asked(base::Time now);
  bool due(base::Time now) const;
  std::vector<int64_t> seqs() const;
  // The rows whose need is at most available (every row when the service gave
  // no figure), removed and returned in seq order.
  std::vector<int64_t> fits(std::optional<int64_t> available);
};

class Sender {
 public:
  explicit Sender(Config cfg);
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  base::Error HurryAtStart();
  base::Error Run(const base::Context& ctx);
  // Every waiting operation due at once and the shared back-off reset (a
  // network change, a resume, a stop that drains the queue).
  void Wake();
  // New work is in the queue: an idle loop looks at once. Ends no pause and
  // makes nothing due that was not.
  void Queued();
  void Close();

  // One operation out of turn, for tests and the loop: (done, pause).
  std::pair<bool, nanoseconds> step(const base::Context& ctx);

  // The loop's delays, shortened by tests.
  nanoseconds idle = std::chrono::seconds(1);
  nanoseconds unsentWait = std::chrono::seconds(60);
  nanoseconds notLiveWait = std::chrono::seconds(60);
  // Called at every boundary between the durable steps of the unsent and trash
  // work, with the step's name; tests stop the process there.
  std::function<void(std::string_view step)> atStep;

  struct Taken {
    queue::Op o;
    std::string rel;
    bool live = false;
    queue::Upload up;
    bool hasU = false;
  };

 protected:
  nanoseconds run(const base::Context& ctx, int depth, Taken& t);
  base::Error hurry();
  void chores();
  // The queue's current copy of an operation.
  base::Result<queue::Op> current(int64_t seq);
  // The taken operation's path and upload state, read in its take's transaction.
  base::Error snapshot(index::Tx& tx, Taken& t);
  bool stillTaken(int64_t seq);
  bool cancelledNow(int64_t seq);
  std::optional<base::Time> due();
  void pruneMemory();
  void dropAhead();
  void log(const std::string& line) { cfg_.Log(line); }
  base::Time now() { return cfg_.Now(); }

  // Verdicts.
  bool update(std::string_view label, const std::function<base::Error(index::Tx&)>& fn);
  nanoseconds deferOp(int64_t seq, nanoseconds pause, std::string_view words);
  nanoseconds changed(int64_t seq);
  nanoseconds refused(const base::Context& ctx, const base::Error& err, Taken& t);
  nanoseconds cancelledFile(const base::Context& ctx, Taken& t);
  nanoseconds notLive(Taken& t);

  // Waiting for server space (space.cpp).
  void quotaRefused(const queue::Op& op);
  void checkUsage(const base::Context& ctx);

  // Unsent content (unsent.cpp).
  nanoseconds contentRefused(const std::string& why, Taken& t);
  nanoseconds endNotLive(Taken& t);
  nanoseconds fileUnsent(const std::string& rel, const std::string& why, bool gone, Taken& t);
  nanoseconds folderUnsent(const std::string& rel, const std::string& why, bool gone, Taken& t);
  void tellUnsent(const std::string& rel, const std::string& why, const std::string& dst, bool kept, bool folder);
  base::Error mark(const std::string& rel, const std::string& why, const queue::Op& op);
  void unsentDone(const std::string& id);
  base::Result<Evacuated> evacuateFile(const std::string& rel, const Placeholders::UnsentChosen& chosen = {});
  std::string movedBefore(const std::string& id);
  base::Error evacuateTree(const std::string& rel, bool sweep, std::vector<std::string>& moved, bool inner = false,
                           const Placeholders::UnsentChosen& chosen = {});
  base::Error placeholdersIn(const std::string& rel, std::vector<Spot>& out);
  void removeEmpty(const std::string& rel);
  bool otherLiveAt(const std::string& rel, const std::string& id);
  bool pruneUnsent(bool logKept);
  bool liveID(const std::string& id, base::Error& err);
  void reached(std::string_view name) {
    if (atStep) atStep(name);
  }

  // Trash and restore (trash.cpp).
  nanoseconds sendTrash(const base::Context& ctx, Taken& t);
  nanoseconds trashFolder(const base::Context& ctx, const std::vector<index::Placed>& rows,
                          const std::vector<queue::TrashPart>& parts, Taken& t);
  struct Trashing {
    bool changed = false;
    std::string version;
    std::optional<api::Entry> card;
    base::Error err;
  };
  Trashing trashFile(const base::Context& ctx, const std::string& id, const std::string& base);
  nanoseconds trashRefused(const base::Context& ctx, const base::Error& err, Taken& t);
  base::Error takeCard(index::Tx& tx, const std::string& id, const api::Entry& card);
  base::Error freePlace(index::Tx& tx, const std::string& id);
  void putBack(const std::string& id, const std::string& rel);
  void toldChanged(const std::string& rel);
  nanoseconds giveUp(const base::Error& err, const std::string& rel, Taken& t);
  nanoseconds sendRestore(const base::Context& ctx, Taken& t);
  nanoseconds restoreAsNew(const std::string& why, Taken& t);
  base::Error keepLocalName(index::Tx& tx, const std::string& id, const std::string& parent, const std::string& name);

  // Uploads and outcomes.
  nanoseconds sendFile(const base::Context& ctx, Taken& t);
  struct Attempt {
    bool changed = false;
    std::optional<api::Entry> answer;
    base::Error err;
  };
  // opened: the file already open for its stamp; none opens it here.
  Attempt upload(const base::Context& ctx, const DiskState& d, const std::string& uploadID, int64_t start,
                 Taken& t, std::string node, const std::string& hashState, std::unique_ptr<DiskFile> opened);
  struct Own {
    bool found = false, merge = false;
    api::Entry answer;
    base::Error err;
  };
  Own ownCommit(const base::Context& ctx, Taken& t);
  std::optional<queue::Upload> stateAhead(const queue::Op& o, const std::string& rel);
  std::optional<std::string> writeAhead(Taken& t, const DiskState& d);
  base::Result<std::string> me(const base::Context& ctx);
  bool nodeKnown(const std::string& node);
  nanoseconds accepted(Taken& t, api::Entry answer, bool merge, const DiskState& d, bool unchanged);
  // A create answered with the id of another item the index holds is a node
  // fault: the operation waits the backoff and is tried again. Nothing when
  // the answer may be taken; else what the caller returns.
  std::optional<nanoseconds> strangerAnswer(Taken& t, const api::Entry& answer);
  nanoseconds refuseStranger(Taken& t, const std::string& words);
  nanoseconds resend(Taken& t, api::Entry answer, bool merge, const DiskState& d);
  nanoseconds conflict(const base::Context& ctx, Taken& t, const DiskState& d);
  bool stale(const Taken& t, const DiskState& d);
  nanoseconds dropStale(const base::Context& ctx, Taken& t, const DiskState& d);
  base::Error acceptCard(index::Tx& tx, const std::string& id, const api::Entry& c);

  // Folders and placeholder conversion (folders.cpp).
  nanoseconds sendFolder(const base::Context& ctx, Taken& t);
  Own lookupFolder(const base::Context& ctx, const std::string& parent, const std::string& name);
  enum class Outcome { Done, Busy, Failed };
  void finish(const std::string& id, const std::string& rel, bool folder, int64_t size, int64_t write, int64_t usn,
              const std::string& sha);
  // finish in two halves: the conversion on disk, then its record in the queue,
  // which conversions made in a row commit together.
  struct Converted {
    std::string id;
    bool folder = false;
    int64_t size = 0, write = 0, usn = 0;
    std::string sha;
    bool stays = false;  // still pending: busy, or failed fewer times than allowed
    std::optional<DiskState> after;
    base::Time at{};
  };
  Converted convertOne(const std::string& id, const std::string& rel, bool folder, int64_t size, int64_t write,
                       int64_t usn, const std::string& sha);
  void record(std::span<const Converted> done);
  base::Error recordOne(index::Tx& tx, const Converted& c);
  // A file converted in sync gives its state after the conversion in converted.
  std::pair<Outcome, base::Error> convert(const std::string& id, const std::string& rel, bool folder, int64_t size,
                                          int64_t write, int64_t usn, std::optional<DiskState>& converted);
  void retryConversions(bool all);
  // Drops the failed moves the disk has caught up with.
  void retryFollows();
  // Converts the files whose answers rode without a sync of their own once the
  // index has synced a later commit; force makes that commit when none came.
  void convertSynced(bool force);
  void rekeyConversion(const std::string& id, const std::string& rel);
  void markMeta(const std::string& rel);

  // Moves, renames and taken names (moves.cpp).
  using Tokens = std::vector<mirror::Expectations::Token>;
  nanoseconds sendPlace(const base::Context& ctx, int depth, Taken& t);
  base::Result<api::Entry> place(const base::Context& ctx, const queue::Op& o);
  nanoseconds metaRefused(const base::Context& ctx, const base::Error& err, const std::string& rel, Taken& t);
  nanoseconds nameTaken(const base::Context& ctx, int depth, const base::Error& err, Taken& t);
  nanoseconds renumber(const std::string& rel, Taken& t);
  Tokens expect(std::string_view rel, std::initializer_list<watch::Action> kinds);
  void withdraw(const Tokens& tokens);
  Tokens expectMove(std::string_view from, std::string_view to);

  // The disk catching up with the server after a move (follow.cpp).
  bool afterMove(const std::string& id, const std::string& rel, bool folder);
  void retryTakes();
  bool follow(const std::string& id, const std::string& from, const std::string& to);
  std::optional<int64_t> movedUSN(const std::string& rel, const std::string& id, bool folder, int64_t size,
                                  int64_t write);
  void restamp(const std::string& id, const std::string& rel, int64_t size, int64_t write, int64_t usn,
               const std::string& sha);
  void rekey(int64_t seq, const std::string& rel, int64_t size, int64_t write);

  Config cfg_;
  base::Signal wake_;               // Wake and Queued
  std::atomic<bool> hurryWanted_{false};  // set by Wake alone
  std::mutex mu_;
  std::optional<base::CancelFunc> cancel_;
  bool running_ = false;
  std::condition_variable ended_;
  bool closed_ = false;
  Backoff b_;
  std::string userID_;
  base::Time prunedAt_{};
  SpaceWait space_;
  bool pruneKept_ = false;
  base::Time pruneAt_{};
  int64_t part_ = 8LL << 20;
  std::map<std::string, int> convFails_;                // failed conversions per entry
  base::Time convLookAt_{};                             // no pending conversion is due before
  std::set<std::string> takeLater_;                     // newer server versions still to take
  base::Time takeAt_{};
  std::map<std::string, std::string> followLater_;      // where a file still lies after a failed move
  // A file's answer committed without a sync of its own, its conversion held
  // back until the index's synced count passes after.
  struct Unsynced {
    std::string id, rel, version;
    int64_t size = 0, write = 0, usn = 0;
    int64_t after = 0;
  };
  std::vector<Unsynced> unsynced_;
  bool stepping_ = false;  // an answer may ride: the loop's next steps convert it
  // The operation taken in the commit of the answer before it, for the next step.
  std::optional<Taken> nextTaken_;
  int64_t settled_ = 0;  // the operation last finished in the queue: no longer taken
  // Operations whose upload states were written ahead of their take by this
  // sender, not taken since.
  std::set<int64_t> ahead_;
};

}  // namespace velkor::send
