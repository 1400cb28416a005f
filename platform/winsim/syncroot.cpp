// Sync roots, connections and their callbacks: the platform's side of
// CfConnectSyncRoot, CfDisconnectSyncRoot and CfExecute, the hydration gate that
// raises FETCH_DATA for reads of missing ranges, and the notifications raised for
// actors' operations. Callbacks run on the connection's own worker threads,
// several at once; nothing is raised for the program's own moves and deletes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winsim/paths.h"
#include "platform/winsim/placeholder.h"
#include "platform/winsim/state.h"

namespace velkor::winsim::detail {

using namespace winapi;

// One live connection between a sync root and its provider. CfConnectSyncRoot fills it in,
// publishes it under S().mu and starts its workers. Readers and other actors then register a
// Request in it and post the callback through raise, and they sleep on S().cv until CfExecute
// answers, the connection closes or the time runs out. Disconnecting sets `closed` and drops the
// requests under the lock, and only then calls Stop with the lock released.
class Connection {
 public:
  CF_CONNECTION_KEY key = 0;
  // Callbacks by type, filled before the connection is published and not changed afterwards. A
  // type that is absent here is not raised.
  std::map<uint32_t, CF_CALLBACK> table;
  uint32_t flags = 0;
  // The provider's own pointer, handed back in each callback record and not read here.
  const void* context = nullptr;
  std::string rootHost;
  FileKey rootKey{};
  bool closed = false;  // under S().mu
  // Keyed by transfer key. newRequest adds an entry and the thread that waits on it erases it, so
  // an answer that comes later finds no request.
  std::map<CF_TRANSFER_KEY, std::shared_ptr<Request>> requests;  // under S().mu

  // Each worker takes one job at a time and ends when Recv yields nothing, which is how Stop gets
  // the threads to finish after closing the channel.
  void Start(int workers) {
    for (int i = 0; i < workers; ++i) {
      threads_.emplace_back([this] {
        for (;;) {
          auto job = jobs_.Recv(base::Context::Background());
          if (!job) return;
          (*job)();
        }
      });
    }
  }
  bool Post(std::function<void()> fn) { return jobs_.TrySend(std::move(fn)); }
  // CfDisconnectSyncRoot asks this before Stop, because Stop joins every worker and a thread
  // cannot join itself.
  bool OnWorker() const {
    for (auto& t : threads_) {
      if (t.get_id() == std::this_thread::get_id()) return true;
    }
    return false;
  }
  // Waits for the callbacks that are running; queued ones see `closed` and skip.
  void Stop() {
    // Closing comes first, since a worker blocked in Recv would otherwise keep its join waiting.
    // The caller must not hold S().mu: a running callback may be inside CfExecute, which needs
    // that lock to finish.
    jobs_.Close();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

 private:
  base::Chan<std::function<void()>> jobs_{4096};
  // Stop has to join these before the connection is destroyed, because destroying a std::thread
  // that is still joinable terminates the process.
  std::vector<std::thread> threads_;
};

namespace {

constexpr int kWorkers = 4;
// Fetches under a policy other than Full are widened to this unit, and CfExecute holds transfer
// offsets and lengths to it.
constexpr int64_t kPage = 4096;

const char* callbackName(uint32_t t) {
  switch (t) {
    case CF_CALLBACK_TYPE_FETCH_DATA: return "FETCH_DATA";
    case CF_CALLBACK_TYPE_CANCEL_FETCH_DATA: return "CANCEL_FETCH_DATA";
    case CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE: return "NOTIFY_DEHYDRATE";
    case CF_CALLBACK_TYPE_NOTIFY_DELETE: return "NOTIFY_DELETE";
    case CF_CALLBACK_TYPE_NOTIFY_RENAME: return "NOTIFY_RENAME";
    default: return "CALLBACK";
  }
}

// What one callback invocation carries; the records are built from it on the
// worker thread and live only during the call.
struct Invocation {
  uint32_t type = 0;
  std::u16string volume, path;
  std::optional<std::u16string> target;
  int64_t fileId = 0, fileSize = 0, rootFileId = 0;
  std::string identity;
  CF_TRANSFER_KEY transferKey = 0;
  CF_REQUEST_KEY requestKey = 0;
  Actor actor;
  CF_CALLBACK_PARAMETERS params{};
};

// Queues one callback and returns without waiting for it; those who need an answer wait on their
// Request. The caller must not hold S().mu, which is taken here. A closed connection or a type
// without a callback makes this a no-op.
void raise(const std::shared_ptr<Connection>& c, Invocation inv) {
  CF_CALLBACK cb;
  {
    std::lock_guard lk(S().mu);
    auto it = c->table.find(inv.type);
    if (c->closed || it == c->table.end()) return;
    cb = it->second;
  }
  RecordCall(std::string("callback ") + callbackName(inv.type), base::FromUTF16(inv.volume + inv.path), 0);
  c->Post([c, cb, inv = std::move(inv)]() mutable {
    {
      // Checked again because the connection may have closed while the job was queued. The lock is
      // released before the callback runs, so that the callback can call CfExecute.
      std::lock_guard lk(S().mu);
      if (c->closed) return;
    }
    std::u16string image = base::ToUTF16(inv.actor.image);
    CF_PROCESS_INFO pi{};
    pi.StructSize = sizeof(CF_PROCESS_INFO);
    pi.ProcessId = inv.actor.pid;
    pi.ImagePath = image.c_str();
    pi.SessionId = 1;
    static const char16_t guid[] = u"\\\\?\\Volume{5e1f0000-0000-0000-0000-000000000001}\\";
    CF_CALLBACK_INFO info{};
    info.StructSize = sizeof(CF_CALLBACK_INFO);
    info.ConnectionKey = c->key;
    info.CallbackContext = const_cast<void*>(c->context);
    info.VolumeGuidName = guid;
    info.VolumeDosName = inv.volume.c_str();
    info.SyncRootFileId = inv.rootFileId;
    info.FileId = inv.fileId;
    info.FileSize = inv.fileSize;
    // An item without an identity is reported as a null pointer with length 0.
    info.FileIdentity = inv.identity.empty() ? nullptr : inv.identity.data();
    info.FileIdentityLength = static_cast<uint32_t>(inv.identity.size());
    info.NormalizedPath = inv.path.c_str();
    info.TransferKey = inv.transferKey;
    // Process details are given only when the provider asked for them in its connect flags.
    info.ProcessInfo = (c->flags & CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO) ? &pi : nullptr;
    info.RequestKey = inv.requestKey;
    CF_CALLBACK_PARAMETERS params = inv.params;
    // The target pointer is set only here, on the worker's own copy: inv has been copied and moved
    // on its way, so a pointer taken earlier could refer to a string that is gone.
    if (inv.type == CF_CALLBACK_TYPE_NOTIFY_RENAME) {
      params.Rename.TargetPath = inv.target ? inv.target->c_str() : nullptr;
    }
    cb(&info, &params);
  });
}

// The connection serving a file and the invocation describing it. Under mu.
std::shared_ptr<Connection> serving(const std::string& host, Invocation& inv) {
  auto* root = RootOfLocked(host);
  if (!root || !root->conn || root->conn->closed) return nullptr;
  inv.rootFileId = static_cast<int64_t>(root->key.second);
  return root->conn;
}

// Fills in what can be learned from the file itself; serving and newRequest add the root's id and
// the keys. A file without a placeholder record leaves the identity empty. Both callers run this
// before they take S().mu.
void describe(int fd, const std::string& host, Invocation& inv) {
  struct stat st;
  fstat(fd, &st);
  inv.fileId = static_cast<int64_t>(st.st_ino);
  inv.fileSize = S_ISDIR(st.st_mode) ? 0 : st.st_size;
  if (auto p = LoadPlaceholder(fd)) inv.identity = p->identity;
  auto loc = LocateHost(host);
  if (loc) {
    inv.volume = loc->volume;
    inv.path = loc->VolumeRelative();
  }
  // Taken here, on the thread that performs the operation, because the callback runs on another
  // one.
  inv.actor = CurrentActor();
}

// Registers a request and copies its keys into inv, so that the callback carries what CfExecute
// will look up. Needs S().mu for the key counter and the request table. The file size is fixed at
// this point, and later transfers are checked against it.
std::shared_ptr<Request> newRequest(const std::shared_ptr<Connection>& c, uint32_t type, Invocation& inv) {
  auto r = std::make_shared<Request>();
  r->callbackType = type;
  r->transferKey = ++S().nextKey;
  r->requestKey = ++S().nextKey;
  r->fileSize = inv.fileSize;
  r->identity = inv.identity;
  inv.transferKey = r->transferKey;
  inv.requestKey = r->requestKey;
  c->requests[r->transferKey] = r;
  return r;
}

// Called under S().mu, which guards the knobs. The steady clock keeps a change of the system time
// from shortening or stretching the wait.
std::chrono::steady_clock::time_point deadline() {
  return std::chrono::steady_clock::now() + S().knobs.callbackTimeout;
}

bool failureCovers(const Request& r, int64_t from, int64_t to, NTSTATUS* status) {
  for (auto& [a, b, st] : r.failed) {
    // Any overlap counts, and ends are exclusive. For a wait on [4096, 8192), a failure of [0,
    // 4096) does not touch it, while one of [0, 4097) does.
    if (a < to && b > from) {
      *status = st;
      return true;
    }
  }
  return false;
}

// Turns a provider's failure status into a Win32 code that is never 0, since callers read 0 as
// success. A status with no Win32 counterpart becomes ERROR_GEN_FAILURE.
uint32_t fetchFailureCode(NTSTATUS st) {
  uint32_t c = RtlNtStatusToDosError(st);
  return c == ERROR_MR_MID_NOT_FOUND || c == 0 ? ERROR_GEN_FAILURE : c;
}

}  // namespace

// With nested roots the longest path wins, so a file belongs to the innermost one. The pointer
// leads into the roots vector, which may move its elements when a root is added, so it must not be
// kept after S().mu is released.
SyncRootRec* RootOfLocked(const std::string& host) {
  SyncRootRec* best = nullptr;
  for (auto& r : S().roots) {
    if (Within(host, r.host) && (!best || r.host.size() > best->host.size())) best = &r;
  }
  return best;
}

// Compares the wanted range with the placeholder's stored ranges and, if something is missing,
// raises FETCH_DATA and sleeps until CfExecute has delivered it. The caller must hold neither
// lock, as both are taken here.
uint32_t EnsureOnDisk(int fd, int64_t off, int64_t len) {
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) return 0;
  std::optional<PlaceholderState> p;
  {
    std::lock_guard lk(S().pmu);
    p = LoadPlaceholder(fd);
  }
  int64_t size = st.st_size;
  if (!p || off >= size || len <= 0) return 0;
  // Clamps to the end of the file by comparing with the rest, so off + len cannot overflow. With
  // size 10000, off 9000 and len 5000, the rest is 1000 and end becomes 10000.
  int64_t end = len > size - off ? size : off + len;
  if (Covered(p->ranges, off, end)) return 0;
  std::string host = FdPath(fd);
  Invocation inv;
  describe(fd, host, inv);
  std::shared_ptr<Connection> c;
  std::shared_ptr<Request> req;
  int64_t from = 0, to = size;
  std::unique_lock lk(S().mu);
  c = serving(host, inv);
  if (!c || !c->table.count(CF_CALLBACK_TYPE_FETCH_DATA)) {
    lk.unlock();
    // Only a root with no connection in this process is tried through the relay. A connection here
    // that registered no FETCH_DATA callback fails at once.
    if (!c) {
      if (auto code = RelayFetch(host, off, len)) return *code;
    }
    RecordCall("FETCH_DATA", base::FromUTF16(inv.path) + ": provider not connected", ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING);
    return ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING;
  }
  auto* root = RootOfLocked(host);
  // Full asks for the whole file; other policies ask for the pages around the read. In a file of
  // 10000 bytes, a read of 100 bytes at 5000 gives from 4096 and to 8192, and the remaining 1808
  // bytes are offered as optional.
  if (root->policy != Hydration::Full) {
    from = off / kPage * kPage;
    to = std::min(size, (end + kPage - 1) / kPage * kPage);
  }
  req = newRequest(c, CF_CALLBACK_TYPE_FETCH_DATA, inv);
  inv.params.ParamSize = sizeof(inv.params.FetchData) + 8;
  inv.params.FetchData.RequiredFileOffset = from;
  inv.params.FetchData.RequiredLength = to - from;
  inv.params.FetchData.OptionalFileOffset = to;
  inv.params.FetchData.OptionalLength = size - to;
  inv.type = CF_CALLBACK_TYPE_FETCH_DATA;
  auto until = deadline();
  lk.unlock();
  // Opened before the callback is raised, because a transfer may arrive as soon as a worker picks
  // the job up. The request owns the descriptor and closes it when its last holder lets go.
  req->fd = open(ProcPath(fd).c_str(), O_WRONLY | O_CLOEXEC);
  raise(c, inv);
  lk.lock();
  NTSTATUS failed = 0;
  // Adds what this request has received to the ranges read at entry, so several partial transfers
  // can complete the range in any order.
  auto have = [&] {
    auto ranges = p->ranges;
    for (auto& [a, b] : req->delivered) AddRange(ranges, a, b);
    return Covered(ranges, from, to);
  };
  // `failed` stays 0 unless a failure overlaps the range, since CfExecute records only nonzero
  // statuses as failures.
  bool ok = S().cv.wait_until(lk, until, [&] {
    return req->dropped || failureCovers(*req, from, to, &failed) || have();
  });
  uint32_t code = 0;
  // Complete data is tested first, so it wins over a failure, a disconnect or a timeout that came
  // at the same time.
  if (have()) {
    code = 0;
  } else if (failed) {
    code = fetchFailureCode(failed);
  } else if (req->dropped) {
    code = ERROR_CLOUD_FILE_REQUEST_CANCELED;
  } else if (!ok) {
    code = ERROR_CLOUD_FILE_FETCH_TIMEOUT;
  }
  // From here on CfExecute refuses the keys. A transfer already writing holds its own reference to
  // the request, so its descriptor stays open until it is done.
  c->requests.erase(req->transferKey);
  bool cancel = code == ERROR_CLOUD_FILE_FETCH_TIMEOUT && !c->closed;
  lk.unlock();
  if (cancel) {
    // The reader gives up: the provider hears CANCEL_FETCH_DATA for the request.
    Invocation cinv = inv;
    cinv.type = CF_CALLBACK_TYPE_CANCEL_FETCH_DATA;
    cinv.params = {};
    cinv.params.ParamSize = sizeof(cinv.params.Cancel) + 8;
    cinv.params.Cancel.FileOffset = from;
    cinv.params.Cancel.Length = to - from;
    raise(c, cinv);
  }
  RecordCall("FETCH_DATA", fmt::format("{} [{}, {})", base::FromUTF16(inv.path), from, to), code);
  return code;
}

// Asks the provider about an operation and blocks until it answers. The caller must not hold
// S().mu. The request keeps fd at -1, as no bytes are transferred for it.
uint32_t Notify(const std::string& host, uint32_t type, const CF_CALLBACK_PARAMETERS& params,
                const std::optional<std::u16string>& target) {
  // O_PATH with O_NOFOLLOW describes the item itself, even when it is a link, and needs no read
  // permission on it.
  int fd = open(host.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return WinCode(errno);
  Invocation inv;
  describe(fd, host, inv);
  close(fd);
  inv.type = type;
  inv.params = params;
  inv.target = target;
  std::unique_lock lk(S().mu);
  auto c = serving(host, inv);
  if (!c || !c->table.count(type)) return 0;  // nobody listens: the operation goes ahead
  auto req = newRequest(c, type, inv);
  auto until = deadline();
  lk.unlock();
  raise(c, inv);
  lk.lock();
  bool ok = S().cv.wait_until(lk, until, [&] { return req->dropped || req->ack.has_value(); });
  uint32_t code = 0;
  if (req->ack) {
    // A zero status permits the operation; any other becomes a nonzero code, so a refusal cannot
    // be taken for consent.
    code = *req->ack == 0 ? 0 : fetchFailureCode(*req->ack);
  } else if (req->dropped) {
    code = ERROR_CLOUD_FILE_REQUEST_CANCELED;
  } else if (!ok) {
    code = ERROR_CLOUD_FILE_FETCH_TIMEOUT;
  }
  c->requests.erase(req->transferKey);
  lk.unlock();
  RecordCall(callbackName(type), base::FromUTF16(inv.path), code);
  return code;
}

// Closes every connection under one hold of the lock, which wakes all waiters with their requests
// dropped. The workers are joined only after the lock is released, since their callbacks may need
// it to finish.
void DisconnectAll() {
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lk(S().mu);
    for (auto& [_, c] : S().conns) {
      c->closed = true;
      for (auto& [_, r] : c->requests) r->dropped = true;
      all.push_back(c);
    }
    S().conns.clear();
    for (auto& r : S().roots) r.conn = nullptr;
    S().cv.notify_all();
  }
  for (auto& c : all) {
    StopRelay(c->key);
    c->Stop();
  }
}

}  // namespace velkor::winsim::detail

namespace velkor::winsim {

// Registers an existing folder as a sync root under its real path. Declaring the same folder again
// only changes the policy and keeps its connection.
base::Error DeclareSyncRoot(const std::string& winPath, Hydration policy) {
  auto loc = Resolve(base::ToUTF16(winPath));
  if (!loc) return loc.error();
  if (!loc->exists) return winapi::ErrnoError(winapi::ERROR_FILE_NOT_FOUND);
  std::string real = RealPath(loc->Host());
  if (real.empty()) return winapi::ErrnoError(winapi::ERROR_PATH_NOT_FOUND);
  struct stat st;
  if (stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return winapi::ErrnoError(winapi::ERROR_DIRECTORY);
  std::lock_guard lk(detail::S().mu);
  for (auto& r : detail::S().roots) {
    if (r.host == real) {
      r.policy = policy;
      return {};
    }
  }
  detail::S().roots.push_back(detail::SyncRootRec{real, policy, {st.st_dev, st.st_ino}, nullptr});
  return {};
}

}  // namespace velkor::winsim

namespace velkor::winapi {

using namespace winsim;
using namespace winsim::detail;

// Checks the path and the callback table, then ties a new connection to a root that is already
// declared. The root must be this very folder, not one above it, and may have only one connection
// at a time.
HRESULT CfConnectSyncRoot(PCWSTR path, const CF_CALLBACK_REGISTRATION* table, const void* context, uint32_t flags,
                          CF_CONNECTION_KEY* key) {
  std::string p = base::FromUTF16Z(path);
  auto done = [&](HRESULT hr, std::string why = {}) {
    RecordCall("CfConnectSyncRoot", why.empty() ? p : p + ": " + why, hr);
    return hr;
  };
  if (!path || !table || !key) return done(E_INVALIDARG);
  auto loc = Resolve(std::u16string_view(path));
  if (!loc) return done(HRESULT_FROM_WIN32(ErrnoOf(loc.error())));
  if (!loc->exists) return done(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  std::string real = RealPath(loc->Host());
  if (real.empty()) return done(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  winsim::DeclareRegisteredRoots();
  auto c = std::make_shared<Connection>();
  // The table has no length, so its end row must be among the first 64. When a type is listed
  // twice, the later row replaces the earlier one.
  for (int i = 0;; ++i) {
    if (i >= 64) return done(E_INVALIDARG, "table without its end row");
    if (table[i].Type == CF_CALLBACK_TYPE_NONE) break;
    if (!table[i].Callback) return done(E_INVALIDARG, "null callback");
    c->table[table[i].Type] = table[i].Callback;
  }
  c->flags = flags;
  c->context = context;
  {
    std::lock_guard lk(S().mu);
    SyncRootRec* root = nullptr;
    for (auto& r : S().roots) {
      if (r.host == real) root = &r;
    }
    if (!root) return done(HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_NOT_UNDER_SYNC_ROOT), "not a registered sync root");
    if (root->conn) return done(HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_ALREADY_CONNECTED));
    c->key = ++S().nextKey;
    c->rootHost = root->host;
    c->rootKey = root->key;
    root->conn = c;
    S().conns[c->key] = c;
  }
  // The connection is already visible to readers here; a callback they queue before the workers
  // run waits in the channel.
  c->Start(kWorkers);
  StartRelay(c->key, c->rootHost);
  *key = c->key;
  return done(S_OK);
}

// Closes, drops and unregisters under one hold of the lock, so no new request can start and
// sleeping waiters return as cancelled. When it returns S_OK, the connection's callbacks have
// ended.
HRESULT CfDisconnectSyncRoot(CF_CONNECTION_KEY key) {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lk(S().mu);
    auto it = S().conns.find(key);
    if (it == S().conns.end()) {
      RecordCall("CfDisconnectSyncRoot", "unknown key", E_INVALIDARG);
      return E_INVALIDARG;
    }
    c = it->second;
    if (c->OnWorker()) {
      // Its own callback cannot wait for itself to end.
      RecordCall("CfDisconnectSyncRoot", "called from a callback", HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_IN_USE));
      return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_IN_USE);
    }
    c->closed = true;
    for (auto& [_, r] : c->requests) r->dropped = true;
    S().conns.erase(it);
    for (auto& r : S().roots) {
      if (r.conn == c) r.conn = nullptr;
    }
    S().cv.notify_all();
  }
  StopRelay(c->key);
  c->Stop();
  RecordCall("CfDisconnectSyncRoot", "", S_OK);
  return S_OK;
}

namespace {

const char* opName(uint32_t t) {
  switch (t) {
    case CF_OPERATION_TYPE_TRANSFER_DATA: return "TRANSFER_DATA";
    case CF_OPERATION_TYPE_ACK_DEHYDRATE: return "ACK_DEHYDRATE";
    case CF_OPERATION_TYPE_ACK_DELETE: return "ACK_DELETE";
    case CF_OPERATION_TYPE_ACK_RENAME: return "ACK_RENAME";
    default: return "OPERATION";
  }
}

}  // namespace

// The provider's answer to a callback. It finds the request by connection, transfer and request
// key, then either writes the delivered bytes or records an acknowledgement, and wakes the
// waiters. It may be called from inside a callback, as none runs with S().mu held.
HRESULT CfExecute(const CF_OPERATION_INFO* info, CF_OPERATION_PARAMETERS* params) {
  std::string what = info ? opName(info->Type) : "?";
  auto done = [&](HRESULT hr, const std::string& why) {
    RecordCall("CfExecute", why.empty() ? what : what + ": " + why, hr);
    return hr;
  };
  if (!info || !params) return done(E_INVALIDARG, "null record");
  if (info->StructSize != sizeof(CF_OPERATION_INFO)) return done(E_INVALIDARG, "StructSize");
  constexpr HRESULT invalidRequest = HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_INVALID_REQUEST);
  std::unique_lock lk(S().mu);
  auto cit = S().conns.find(info->ConnectionKey);
  if (cit == S().conns.end()) return done(invalidRequest, "unknown connection key");
  auto c = cit->second;
  auto rit = c->requests.find(info->TransferKey);
  if (rit == c->requests.end() || rit->second->requestKey != info->RequestKey) {
    return done(invalidRequest, "no such request (dropped or finished)");
  }
  auto req = rit->second;
  switch (info->Type) {
    case CF_OPERATION_TYPE_TRANSFER_DATA: {
      if (req->callbackType != CF_CALLBACK_TYPE_FETCH_DATA) return done(invalidRequest, "not a fetch request");
      if (params->ParamSize < kTransferDataParamSize) return done(E_INVALIDARG, "ParamSize");
      auto& td = params->TransferData;
      if (td.Flags != 0) return done(E_INVALIDARG, "Flags");
      std::string range = fmt::format("[{}, +{})", td.Offset, td.Length);
      // A nonzero status reports that the range cannot be delivered. Such a range needs no page
      // alignment, and nothing is written.
      if (td.CompletionStatus != 0) {
        if (td.Offset < 0 || td.Length <= 0) return done(E_INVALIDARG, "failure range " + range);
        req->failed.emplace_back(td.Offset, td.Offset + td.Length, td.CompletionStatus);
        S().cv.notify_all();
        return done(S_OK, fmt::format("failure {:#x} {}", static_cast<uint32_t>(td.CompletionStatus), range));
      }
      if (!td.Buffer || td.Length <= 0) return done(E_INVALIDARG, "no bytes " + range);
      if (td.Offset < 0 || td.Offset % kPage != 0) return done(E_INVALIDARG, "offset not a multiple of 4096 " + range);
      if (td.Offset + td.Length > req->fileSize) return done(E_INVALIDARG, "past the end of the file " + range);
      bool toEOF = td.Offset + td.Length == req->fileSize;
      // Only the last piece may have an odd length. In a file of 10000 bytes, 1808 bytes at 8192
      // end exactly at the end and are accepted, while 1000 bytes there are refused.
      if (td.Length % kPage != 0 && !toEOF) {
        return done(E_INVALIDARG, "length not a multiple of 4096 before the end " + range);
      }
      int fd = req->fd;
      // S().mu must go before pmu is taken, because the lock order is pmu first. The local req
      // keeps the descriptor open meanwhile, even if the reader gives up.
      lk.unlock();
      {
        std::lock_guard plk(S().pmu);
        struct stat st;
        fstat(fd, &st);
        auto* p = static_cast<const char*>(td.Buffer);
        int64_t done_ = 0;
        // pwrite may take fewer bytes than asked, so the loop continues from where it stopped.
        while (done_ < td.Length) {
          ssize_t n = pwrite(fd, p + done_, static_cast<size_t>(td.Length - done_), td.Offset + done_);
          if (n <= 0) return done(HRESULT_FROM_WIN32(WinCode(errno)), "write " + range);
          done_ += n;
        }
        SetMtime(fd, MtimeNs(st));  // hydration keeps the write time
        // The range is recorded only after all its bytes are written, so the record does not claim
        // data that is missing. Holding pmu across the load and the store keeps transfers on other
        // workers from losing each other's ranges.
        if (auto ph = LoadPlaceholder(fd)) {
          AddRange(ph->ranges, td.Offset, td.Offset + td.Length);
          StorePlaceholder(fd, *ph);
        }
        BumpUsn(fd);
      }
      lk.lock();
      // Told to the reader last, once the bytes and the record are in place, because this is what
      // lets its wait end.
      req->delivered.emplace_back(td.Offset, td.Offset + td.Length);
      if (toEOF) req->transferredEOF = true;
      S().cv.notify_all();
      return done(S_OK, range);
    }
    case CF_OPERATION_TYPE_ACK_DELETE:
    case CF_OPERATION_TYPE_ACK_RENAME:
    case CF_OPERATION_TYPE_ACK_DEHYDRATE: {
      // Each acknowledgement fits only its own kind of notification, so a delete cannot be
      // approved by an answer meant for a rename.
      uint32_t expect = info->Type == CF_OPERATION_TYPE_ACK_DELETE   ? CF_CALLBACK_TYPE_NOTIFY_DELETE
                        : info->Type == CF_OPERATION_TYPE_ACK_RENAME ? CF_CALLBACK_TYPE_NOTIFY_RENAME
                                                                     : CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE;
      if (req->callbackType != expect) return done(invalidRequest, "acknowledges another kind of request");
      uint32_t need = info->Type == CF_OPERATION_TYPE_ACK_DEHYDRATE ? kAckDehydrateParamSize : kAckParamSize;
      if (params->ParamSize < need) return done(E_INVALIDARG, "ParamSize");
      if (info->Type == CF_OPERATION_TYPE_ACK_DEHYDRATE) {
        auto& a = params->AckDehydrate;
        // A null identity counts as an empty one, so it matches only a request whose file had
        // none.
        std::string id = a.FileIdentity ? std::string(static_cast<const char*>(a.FileIdentity), a.FileIdentityLength)
                                        : std::string();
        if (id != req->identity) return done(E_INVALIDARG, "identity differs from the request's");
      }
      // Read through Ack for all three kinds, which relies on AckDehydrate keeping its status at
      // the same place.
      NTSTATUS st = params->Ack.CompletionStatus;
      // With dropAcks set the call still succeeds, but the answer is not stored, so the waiting
      // operation runs into its timeout unless a disconnect ends it first.
      if (!S().knobs.dropAcks) req->ack = st;
      S().cv.notify_all();
      return done(S_OK, fmt::format("status {:#x}", static_cast<uint32_t>(st)));
    }
    default:
      return done(E_INVALIDARG, "operation type");
  }
}

}  // namespace velkor::winapi
