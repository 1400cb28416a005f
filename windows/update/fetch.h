// The two plain requests self-update sends to the storage nodes: the current
// Windows release manifest and its program file. Both try the nodes in the
// order given (the current node first) and go on to the next after a failure;
// a node that failed is skipped for this attempt only. The download lands in a
// partial file of the update folder and resumes from what is on disk, streamed
// in 256 KiB pieces, never held in memory. Runs on the caller's task.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "core/api/http.h"
#include "windows/update/manifest.h"

namespace velkor::update {

struct FetchLimits {
  std::chrono::nanoseconds latest = std::chrono::seconds(30);  // the whole manifest request
  std::chrono::nanoseconds stall = std::chrono::seconds(60);   // silence that abandons a download
};

inline constexpr size_t kMaxManifestBody = 65536;
inline constexpr size_t kDownloadPiece = 262144;

// The manifest from the first node that gives one, errNotPublished at once from
// the first that says no release is published, the context's failure at once
// when it ended; otherwise the last node's failure ("нет адресов узлов" with none).
base::Result<Manifest> latest(const base::Context& ctx, api::HTTPClient& hc, const std::vector<std::string>& nodes,
                              const FetchLimits& limits = {});
base::Result<Manifest> latestAt(const base::Context& ctx, api::HTTPClient& hc, const std::string& node,
                                const FetchLimits& limits = {});
// Whether body is a JSON object with a non-empty text under "error".
bool serverWords(std::string_view body);

// Downloads the manifest's program into folder (a Windows path) and returns the
// path of the finished file, FileName of its code.
base::Result<std::string> download(const base::Context& ctx, api::HTTPClient& hc,
                                   const std::vector<std::string>& nodes, const std::string& folder,
                                   const Manifest& m, const FetchLimits& limits = {});
// Brings the partial file at part up to size bytes from one node.
base::Error downloadAt(const base::Context& ctx, api::HTTPClient& hc, const std::string& node,
                       const std::string& part, int64_t size, const FetchLimits& limits = {});

}  // namespace velkor::update
