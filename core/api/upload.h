// Chunked uploads of the service client: a new file (UploadWith, Upload) or new
// content for a file (ReplaceContent), sent in parts of 8 MiB through Send,
// pinned to one node, so that an upload survives broken connections and can be
// resumed later at a part on the same node. The part protocol is arkel's; this
// is the client's side: which node, which part, the 401 and restart branches and
// the transport. An upload runs on the caller's task, parts one after another.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "core/api/client.h"
#include "core/api/entry.h"
#include "core/api/localfile.h"
#include "core/arkel/chunks.h"

namespace velkor::api {

// What the caller keeps to resume an upload: each callback is optional.
struct UploadCallbacks {
  std::function<void(const std::string& node)> OnNode;  // the node in use: at the start, after a switch
  std::function<void(int64_t partsDone)> OnProgress;    // after each accepted part
  std::function<void()> OnRestart;                      // the server lost the upload: again from part 0
};

struct UploadArgs {
  File* OpenFile = nullptr;  // the caller's open file, read at offsets
  int64_t Size = 0;
  std::string Name;
  std::optional<std::string> ParentID;
  int64_t ResumePart = 0;
  std::string MimeType;
  std::string UploadID;
  std::string Node;  // of the earlier attempt; "" for a new upload
  UploadCallbacks Callbacks;
  bool Executable = false;
};

// Creates a file (endpoint "api/files/upload-chunk").
base::Result<Entry> UploadWith(const Client& c, const base::Context& ctx, const UploadArgs& args);
// The same without the executable mark.
base::Result<Entry> Upload(const Client& c, const base::Context& ctx, UploadArgs args);
// Replaces the content of item id, guarded by the version the edit was based on.
base::Result<Entry> ReplaceContent(const Client& c, const base::Context& ctx, const std::string& id,
                                          File& file, int64_t size, const std::string& baseVersion,
                                          const std::string& mimeType, const std::string& uploadID,
                                          int64_t resumePart, const std::string& node,
                                          UploadCallbacks callbacks = {});

// The upload part size of the client (8 MiB unless tuned).
int64_t partBytes(const Client& c);
// The final wait of a file of that size with the client's base (120 s unless tuned).
std::chrono::nanoseconds finalWaitFor(const Client& c, int64_t size);

// A timeout while waiting for an answer, not a failed dial.
bool AnswerTimedOut(const base::Error& err);

inline constexpr int64_t kPartSize = 8 << 20;

}  // namespace velkor::api
