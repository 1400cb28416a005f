// Downloads of the service client: DownloadPart writes the content of one server
// file into a file the caller opened and returns its version (the lower-case hex
// SHA-256 of the whole file). It continues a partial file with a range request,
// checks every byte against the version the node announces or the record holds,
// and starts again from zero when an answer does not fit the bytes already kept.
// With several healthy nodes it spreads downloads over the least busy ones (their
// own copies, "local=1"), hands a large file that several nodes hold to the
// pieced download, and falls back to Send's failover through the pool. The file
// always holds a prefix of the content or nothing. Runs on the caller's task;
// several downloads of one client may run at once (they share the lanes).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "core/api/client.h"
#include "core/api/localfile.h"
#include "core/arkel/sha256.h"

namespace velkor::api {

// What a download needs of the server's record of the file (the entry's ID,
// Size, SHA256 and whether DeletedAt is set; built from the entry by the caller).
struct DownloadTarget {
  std::string ID;
  int64_t Size = 0;
  std::optional<std::string> SHA256;  // the recorded version; absent when the server has none
  bool Trashed = false;               // in the trash: downloaded from the trash path
};

// Called after every write with the bytes the file holds from its start.
using ProgressFn = std::function<void(int64_t)>;

// resume: the bytes already in file are a prefix of this content and may be kept.
// want: the version the caller expects (any letter case), or "". The result is ""
// (no error) when no version was known to check against.
base::Result<std::string> DownloadPart(const Client& c, const base::Context& ctx, File& file, bool resume,
                                       const std::string& want, const ProgressFn& progress,
                                       const DownloadTarget& e);

// Whether node holds the file itself, with the record's size and version.
bool HasLocalCopy(const Client& c, const base::Context& ctx, const std::string& node, const DownloadTarget& e);

// "api/files/<id>/download", or "api/files/trash/<id>/download" in the trash.
std::string downloadPath(const DownloadTarget& e);

// Files of this size or more with a recorded version may go to the pieced download.
inline constexpr int64_t kLargeFile = 32 << 20;

// The internal signals of the spread and of the pieced download; neither leaves DownloadPart.
inline const base::Error ErrAnotherVersion = base::Error::New("the node serves another version");
inline const base::Error ErrNoNodeLeft = base::Error::New("no node is left to give the pieces");

std::chrono::nanoseconds firstByteTerm(const Client& c);
std::chrono::nanoseconds skipTerm(const Client& c);

// The pieced download (the rest of a large file from several nodes at once):
// file is truncated to and positioned at from, hash holds its first from bytes.
base::Error downloadPieces(const Client& c, const base::Context& ctx, const std::vector<std::string>& nodes,
                           File& file, int64_t from, const ProgressFn& progress, const DownloadTarget& e,
                           arkel::Sha256& hash);

inline constexpr int64_t kPieceSize = 4 << 20;
inline constexpr int64_t kPieceWindow = 8;

}  // namespace velkor::api
