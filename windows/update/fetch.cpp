/*
 * Fetches the release manifest and the program file over HTTP, walking the node list one node at a
 * time through latestAt and downloadAt and carrying the last error along. The partial file is the
 * state that nodes and attempts share: downloadAt appends to it, so a later node can continue
 * where an earlier one stopped. Only when it has the announced size and is flushed does download
 * remove the old finished file and move the partial one into its place.
 */
#include "windows/update/fetch.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/winapi/errno.h"
#include "platform/winapi/errors.h"
#include "windows/update/folder.h"
#include "windows/update/state.h"

namespace velkor::update {

namespace {

const base::Error errNoNodes = base::Error::New("нет адресов узлов");

// Dropping every trailing "/" leaves one slash at the join: "host//" with "/api" gives "host/api".
std::string url(std::string_view node, std::string_view path) {
  while (node.ends_with('/')) node.remove_suffix(1);
  return fmt::format("{}{}", node, path);
}

}  // namespace

bool serverWords(std::string_view body) {
  try {
    auto j = nlohmann::json::parse(body);
    if (!j.is_object()) return false;
    auto it = j.find("error");
    return it != j.end() && it->is_string() && !it->get<std::string>().empty();
  } catch (const std::exception&) {
    // A body that is not JSON, such as an empty one or an HTML page, makes parse throw and ends
    // here.
    return false;
  }
}

base::Result<Manifest> latestAt(const base::Context& ctx, api::HTTPClient& hc, const std::string& node,
                                const FetchLimits& limits) {
  // One deadline covers the opening and every body read, so a node that trickles bytes cannot
  // outlast limits.latest.
  auto [rctx, cancel] = base::WithTimeout(ctx, limits.latest);
  api::HTTPRequest req;
  req.url = url(node, "/api/app/windows/latest");
  auto ex = hc.Open(rctx, std::move(req), nullptr);
  if (!ex) {
    cancel();
    return base::Fail(base::Errorf("{}: {}", node, ex.error()));
  }
  std::string body;
  char buf[16384];
  while (body.size() < kMaxManifestBody) {
    // The read size shrinks near the cap: with 60000 bytes held, at most 5536 more are asked for,
    // so body never passes 65536.
    auto n = (*ex)->Read(std::span<char>(buf, std::min(sizeof buf, kMaxManifestBody - body.size())));
    if (!n) {
      cancel();
      return base::Fail(base::Errorf("{}: {}", node, n.error()));
    }
    if (*n == 0) break;
    body.append(buf, *n);
  }
  // The status is taken before reset, which gives up the exchange it is read from.
  int status = (*ex)->Status();
  ex->reset();
  cancel();
  if (status == 200) return ParseManifest(body);
  // A bare 404 may come from a node without this service, so it counts as a node failure and the
  // next node is asked.
  if (status == 404 && serverWords(body)) return base::Fail(errNotPublished);
  return base::Fail(base::Error::New(fmt::format("{}: ответ {}", node, status)));
}

base::Result<Manifest> latest(const base::Context& ctx, api::HTTPClient& hc, const std::vector<std::string>& nodes,
                              const FetchLimits& limits) {
  base::Error last = errNoNodes;
  for (auto& node : nodes) {
    auto m = latestAt(ctx, hc, node, limits);
    // This tests the caller's ctx, not the per-node deadline: a node that merely timed out still
    // lets the next one be tried.
    if (m || base::Is(m.error(), errNotPublished) || ctx.Done()) return m;
    last = m.error();
  }
  return base::Fail(last);
}

base::Error downloadAt(const base::Context& ctx, api::HTTPClient& hc, const std::string& node,
                       const std::string& part, int64_t size, const FetchLimits& limits) {
  auto f = File::Open(part, File::ForResuming);
  if (!f) return f.error();
  auto had = f->Size();
  if (!had) return had.error();
  int64_t onDisk = *had;
  // More bytes than announced cannot be the start of this file, so nothing of it is kept.
  if (onDisk > size) {
    if (auto err = f->Truncate(0)) return err;
    onDisk = 0;
  }
  if (onDisk == size) return f->Flush();

  api::HTTPRequest req;
  req.url = url(node, "/api/app/windows/download");
  if (onDisk > 0) req.header.emplace_back("Range", fmt::format("bytes={}-", onDisk));
  // The guard covers the wait for the answer head as well as every silence in the body.
  auto ex = hc.Open(ctx, std::move(req), nullptr, std::chrono::steady_clock::now() + limits.stall);
  if (!ex) return ex.error();
  (*ex)->SetIdle(limits.stall);
  int status = (*ex)->Status();
  // A 200 carries the file from byte 0, so bytes already on disk must go or the body would be
  // appended after them.
  if (status == 200) {
    if (auto err = f->Truncate(0)) return err;
    onDisk = 0;
  } else if (status == 206) {
    auto range = api::HeaderValue((*ex)->Header(), "Content-Range");
    // The closing "-" matters: "bytes 1000-" does not match an answer that starts at 10000.
    if (!range.starts_with(fmt::format("bytes {}-", onDisk))) return base::Error::New("ответ не с того места файла");
  } else {
    return base::Error::New(fmt::format("ответ {}", status));
  }
  std::vector<char> buf(kDownloadPiece);
  while (onDisk < size) {
    auto n = (*ex)->Read(buf);
    if (!n) return n.error();
    if (*n == 0) break;
    // Checked before the append, so the partial file never grows past size.
    if (onDisk + static_cast<int64_t>(*n) > size) return base::Error::New("файл длиннее объявленного");
    if (auto err = f->Append(std::string_view(buf.data(), *n))) return err;
    onDisk += static_cast<int64_t>(*n);
  }
  if (onDisk != size) return base::Error::New(fmt::format("получено {} байт из {}", onDisk, size));
  return f->Flush();
}

base::Result<std::string> download(const base::Context& ctx, api::HTTPClient& hc,
                                   const std::vector<std::string>& nodes, const std::string& folder,
                                   const Manifest& m, const FetchLimits& limits) {
  if (auto err = MakeFolders(folder)) return base::Fail(err);
  const std::string part = InFolder(folder, partName(m));
  const std::string done = InFolder(folder, FileName(m.VersionCode));
  base::Error last = errNoNodes;
  for (auto& node : nodes) {
    auto err = downloadAt(ctx, hc, node, part, m.Size, limits);
    if (!err) {
      // A first download has no old file to remove, so that error is passed over; another one ends
      // the call, since a different node would not cure it.
      if (auto rm = RemoveFile(done); rm && !winapi::IsErrno(rm, winapi::ERROR_FILE_NOT_FOUND)) {
        return base::Fail(rm);
      }
      // The move makes the finished program runnable by its user (the platform
      // runs a program by its ".exe" name); the partial file never is.
      if (auto mv = MoveOver(part, done)) return base::Fail(mv);
      return done;
    }
    if (ctx.Done()) return base::Fail(ctx.Err());
    last = base::Errorf("{}: {}", node, err);
  }
  return base::Fail(last);
}

}  // namespace velkor::update
