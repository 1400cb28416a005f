// On-demand hydration: the answers to the sync root's FETCH_DATA and
// CANCEL_FETCH_DATA callbacks. A request starts (or joins) one transfer per
// entry: the entry's content is downloaded into the data folder's partial file
// (resuming an earlier partial of the same version) while a feeder hands each
// whole 1 MiB piece on disk to every waiting request, from offset 0. The piece
// that completes the file waits until the download's SHA-256 and size are
// verified. Failures are reported to the platform with an NTSTATUS; a few also
// reach the user as a notice, at most once a minute per entry.
//
// Thread-safety: the callbacks run on the platform's threads and only copy,
// lock briefly and start tasks. Every other method may be called from any
// thread. Close cancels every transfer and waits for its tasks; afterwards the
// callbacks no longer reach this hydrator.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/group.h"
#include "base/log.h"
#include "base/result.h"
#include "core/api/client.h"
#include "core/index/index.h"
#include "windows/cf/callbacks.h"

namespace velkor::hydrate {

// Statuses handed to the platform for fetch requests.
inline constexpr int32_t kStatusUnsuccessful = static_cast<int32_t>(0xC0000001);
inline constexpr int32_t kStatusValidationFailed = static_cast<int32_t>(0xC000CF0E);
inline constexpr int32_t kStatusNetworkUnavailable = static_cast<int32_t>(0xC000CF11);

// The largest transfer handed to the platform at once.
inline constexpr int64_t kPiece = 1 << 20;

// A completed, verified on-demand download that reached a reader.
struct Download {
  std::string ID;
  std::string SHA;  // lower-case hex SHA-256 of the content
  int64_t Size = 0;
  std::vector<cf::Process> Readers;  // the processes that received the last byte, in order
};

using NoticeFn = std::function<void(std::string_view title, std::string_view text)>;
using HydratedFn = std::function<void(const Download&)>;

class Hydrator : public std::enable_shared_from_this<Hydrator> {
 public:
  static std::shared_ptr<Hydrator> New(std::shared_ptr<api::Client> client, index::Reader reader, NoticeFn notify,
                                       base::Clock& clock = base::RealClock());
  ~Hydrator();
  Hydrator(const Hydrator&) = delete;
  Hydrator& operator=(const Hydrator&) = delete;

  void SetLog(base::LogFn log);
  void SetOnHydrated(HydratedFn fn);

  // Publishes this hydrator as the current one and returns the FETCH_DATA (0)
  // and CANCEL_FETCH_DATA (2) rows of the sync root's callback table.
  std::vector<cf::CallbackRegistration> Callbacks();

  // Transfers running now.
  size_t Active();

  // Withdraws the hydrator from the callbacks, cancels every transfer (their
  // requests get STATUS_UNSUCCESSFUL, the partial files remain) and waits for
  // their tasks. Later requests are refused as if no hydrator were published.
  void Close();

  // Internal: one copied request.
  struct Request;
  struct Transfer;
  struct Feed;

  // What the native callbacks hand over (public for the callback entry points).
  // path: the placeholder's full path, freed again when a download finds the disk full.
  void fetch(cf::CallbackKeys keys, cf::Process proc, int64_t start, int64_t end, int64_t fileSize,
             std::string path = {});
  void cancel(const std::string& id, int64_t transferKey);

 private:
  Hydrator(std::shared_ptr<api::Client> client, index::Reader reader, NoticeFn notify, base::Clock& clock);

  void run(const std::shared_ptr<Transfer>& t, const std::shared_ptr<Transfer>& old);
  void download(const std::shared_ptr<Transfer>& t, const index::Placed& row);
  void step(Transfer& t, Feed& f, bool final);
  void deliver(Transfer& t, Feed& f, Request& q, int64_t ready, bool final);
  std::vector<std::shared_ptr<Request>> finish(Transfer& t);
  // Gives back what a download that met a full disk holds: the partial file
  // (already removed by the caller) and the pieces the placeholder took.
  void noSpace(Transfer& t, const index::Placed& row, const std::string& line);
  base::Error freePlaceholder(Transfer& t);
  void log(const std::string& line);
  void tell(const std::string& id, const std::string& title, const std::string& text);

  std::shared_ptr<api::Client> client_;
  index::Reader reader_;
  NoticeFn notify_;
  base::Clock& clock_;
  std::atomic<std::shared_ptr<HydratedFn>> hydrated_;

  std::mutex mu_;
  base::LogFn logf_;
  std::map<std::string, std::shared_ptr<Transfer>> running_;
  std::map<std::string, base::Time> told_;
  bool closed_ = false;
  // Ends with Close: waits inside transfers (freeing a placeholder) end with it.
  base::Context life_ = base::Context::Background();
  base::CancelFunc endLife_;
  base::Group tasks_;
};

// Removes stale files from the partial folder: everything but the partial
// files (and their ".sha" version files) of ids that keep says to keep. The
// first removal failure, or none; none when the folder does not exist.
base::Error CleanPartials(const std::function<bool(const std::string&)>& keep);

// For tests: the reports of requests that found no hydrator have all been made.
void WaitOrphans();

}  // namespace velkor::hydrate
