// File contents as one substitute node holds them, keyed by file id and
// independent of any file tree: a node may lack a copy or hold another version.
// Attach serves them the way a storage node does: GET and HEAD of
// /api/files/<id>/download (and /api/files/trash/<id>/download for trashed
// copies), whole or from a "Range: bytes=N-" / "bytes=N-M" (206, 416), with the
// content's SHA-256 in "X-File-Sha256". With "local=1" a node answers only from
// its own copy (409 "not_on_node" otherwise); without it, it may take a peer's.
// Faults make the node slow, stall, send more or fewer bytes than it announces,
// announce another hash or range, or answer a range with the wrong bytes.
// Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testnode/node.h"

namespace velkor::testnode {

class Content : public std::enable_shared_from_this<Content> {
 public:
  struct Copy {
    std::shared_ptr<const std::string> bytes;
    std::string sha256;  // lower-case hex of bytes
    bool trashed = false;
  };

  // How the node's download answers go wrong (all off by default).
  struct Faults {
    uint64_t rate = 0;                     // body bytes per second; 0: as fast as it can
    std::optional<uint64_t> stallAfter;    // send this many body bytes, then stall until Release/Close
    std::optional<uint64_t> cutAfter;      // send this many body bytes, then close short of the length
    std::string extra;                     // sent after the content (a longer body than the copy)
    std::optional<std::string> hashHeader; // "X-File-Sha256" sent instead of the copy's ("" sends none)
    std::optional<std::string> contentRange;  // "Content-Range" sent instead of the true one
    int64_t rangeShift = 0;                // a range is served from this many bytes later
    bool ignoreRange = false;              // a range request gets 200 and the whole content
  };

  static std::shared_ptr<Content> New() { return std::shared_ptr<Content>(new Content()); }

  // Stores a copy (its hash is computed). The shared form lets nodes hold one buffer.
  void Put(const std::string& id, std::string bytes, bool trashed = false);
  void PutShared(const std::string& id, std::shared_ptr<const std::string> bytes, std::string sha256,
                 bool trashed = false);
  void Remove(const std::string& id);
  std::optional<Copy> Get(const std::string& id) const;

  // Faults for the next `times` download answers (HEAD excluded); -1: until changed.
  void SetFaults(Faults f, int times = -1);
  // Where a request without "local=1" finds a copy this node lacks.
  void SetPeers(const std::vector<std::shared_ptr<Content>>& peers);

  // GET and HEAD of the download paths on node.
  void Attach(Node& node);
  // One answer of the download route (for routes of other tests).
  Answer Serve(const Request& r);

  size_t Downloads() const;  // GET answers served (with a copy or not)

 private:
  Content() = default;
  std::optional<Copy> lookup(const std::string& id, bool local) const;

  mutable std::mutex mu_;
  std::map<std::string, Copy> copies_;
  Faults faults_;
  int faultTimes_ = 0;
  std::vector<std::weak_ptr<Content>> peers_;
  size_t downloads_ = 0;
};

// The file id in a download path, "" for any other path; trashed tells which kind.
std::string DownloadID(const std::string& path, bool* trashed);

}  // namespace velkor::testnode
