// The node's Windows release, as the service publishes it for self-update:
// GET /api/app/windows/latest answers the manifest text as it was given (404
// {"error": …} while none is published), GET /api/app/windows/download the
// program file, whole (200) or from "Range: bytes=N-" (206), with the download
// faults of Content (a slow node, a stall inside the body, a cut connection, a
// range ignored or labelled wrongly). The program bytes are independent of the
// manifest, so a test can publish a file shorter or longer than announced.
// ReleaseKey makes Ed25519 key pairs at run time and signs with them: tests and
// the signing tool use it; no private key is kept anywhere in the sources.
// Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "testnode/content.h"
#include "testnode/node.h"

namespace velkor::testnode {

// A file of the host read whole.
base::Result<std::string> ReadHostFile(const std::string& path);

class ReleaseKey {
 public:
  // A fresh key pair.
  static base::Result<ReleaseKey> Generate();
  // A private key in PEM form (as PrivatePEM writes it).
  static base::Result<ReleaseKey> FromPEM(std::string_view pem);

  // The 32 bytes of the public key.
  std::string Public() const;
  std::string PrivatePEM() const;
  // The 64 bytes of the Ed25519 signature of message.
  base::Result<std::string> Sign(std::string_view message) const;

 private:
  std::shared_ptr<void> key_;  // EVP_PKEY
};

class Releases : public std::enable_shared_from_this<Releases> {
 public:
  static std::shared_ptr<Releases> New();

  // Publishes a release: the manifest's JSON text and the program file.
  void Publish(std::string manifest, std::string program);
  // The same from two files of the host.
  base::Error PublishFiles(const std::string& manifestPath, const std::string& programPath);
  // No release: 404 with an "error" text.
  void Unpublish();
  // Faults of the next `times` downloads (-1: until changed), as Content's.
  void SetFaults(Content::Faults f, int times = -1);

  // The two routes on node.
  void Attach(Node& node);
  size_t Queries() const;    // GET /api/app/windows/latest answered
  size_t Downloads() const;  // GET /api/app/windows/download answered

 private:
  Releases();
  Answer latest();
  Answer serve(const Request& r);

  mutable std::mutex mu_;
  std::optional<std::string> manifest_;
  size_t queries_ = 0;
  std::shared_ptr<Content> files_;
};

}  // namespace velkor::testnode
