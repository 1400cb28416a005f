// The part protocol of chunked uploads: one multipart POST per part, each part
// tried up to three times with short pauses, the final part re-sent while its
// answer times out (its commit may have happened without us hearing of it), the
// acknowledgements checked. The client supplies the transport; this package
// knows nothing of nodes or tokens. Also the upload id and the final-wait rule.
// Thread-safe: PostChunk keeps no state between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"

namespace velkor::arkel {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One part to send.
struct Chunk {
  std::string Endpoint;  // path of the part request under the node address
  std::string ParentID;  // "" for the top level or a content replacement
  std::string Name;      // file name sent with the part
  std::string UploadID;
  std::string MimeType;
  int64_t Index = 0;  // from 0
  int64_t Total = 1;  // at least 1
  int64_t FileSize = 0;
  std::string_view Data;  // the part's bytes; must outlive PostChunk
  bool Executable = false;
  HeaderList Header;
  // How long the final part may be re-sent while its answer times out.
  std::chrono::nanoseconds FinalWait{};
  // Final part only: takes the answer (the new record); a failure counts as a failed try.
  std::function<base::Error(const nlohmann::json&)> Answer;

  bool Final() const { return Total == Index + 1; }
};

// The body of a good answer, read piece by piece (0 at its end).
using BodyReader = std::function<base::Result<size_t>(std::span<char>)>;
using AnswerFn = std::function<base::Error(BodyReader& body)>;

// What PostChunk needs from its client.
class ChunkTransport {
 public:
  virtual ~ChunkTransport() = default;
  // Decodes a good answer's body.
  virtual base::Result<nlohmann::json> ReadJSON(BodyReader& body) = 0;
  // Sends one request to node; onAnswer reads an answer below 300. An answer of
  // 300 or more is the transport's error (an HTTPError).
  virtual base::Error RoundTrip(const base::Context& ctx, const std::string& node,
                                const std::string& method, const std::string& path,
                                const std::string& contentType, const HeaderList& header,
                                std::string_view body, const AnswerFn& onAnswer) = 0;
  // A timeout while waiting for the answer (not a failed dial).
  virtual bool AnswerTimedOut(const base::Error& err) const = 0;
  // The connection was never made.
  virtual bool FailedDial(const base::Error& err) const = 0;
};

// The final part's last failure when its answer may have been lost: the server
// may have completed the upload without the client hearing of it.
struct UploadCommitError {
  base::Error Err;
  base::Error AsError() const;
};

// Sends one part; for the final part, the answer's JSON. Pauses and the final
// wait run on clock.
base::Result<std::optional<nlohmann::json>> PostChunk(const base::Context& ctx, ChunkTransport& t,
                                                      const std::string& node, const Chunk& c,
                                                      base::Clock& clock = base::RealClock());

// The multipart form of a part with the given boundary, and its content type.
std::string BuildForm(const Chunk& c, std::string_view boundary);
std::string FormContentType(std::string_view boundary);

// A random version-4 UUID in lower-case hex, grouped 8-4-4-4-12.
base::Result<std::string> NewUploadID();

// The final wait of a file: base plus 60 s per GiB, counted in whole MiB.
std::chrono::nanoseconds FinalWait(int64_t size, std::chrono::nanoseconds base);

inline constexpr int kChunkTries = 3;  // counted failures allowed per part
inline constexpr size_t kMaxAnswer = 64 << 20;  // a good answer is read up to this

}  // namespace velkor::arkel
