/*
 * Holds one published release, a manifest plus a program file, and serves it from a Node through
 * two routes, with Ed25519 keys to sign with. Publish stores the manifest under mu_ and gives the
 * program to a Content, which then answers the downloads and applies their faults. Attach ties the
 * routes to the object through a weak pointer.
 */
#include "testnode/release.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <sstream>

namespace velkor::testnode {

namespace {

// Where Content keeps the program file: any id serves, the node maps its own path.
constexpr const char* kProgramID = "windows-release";

EVP_PKEY* pkeyOf(const std::shared_ptr<void>& p) { return static_cast<EVP_PKEY*>(p.get()); }

// The deleter travels with the pointer, so copies of a ReleaseKey share one key and the last one
// frees it.
std::shared_ptr<void> own(EVP_PKEY* k) { return std::shared_ptr<void>(k, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); }); }

}  // namespace

base::Result<std::string> ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Error::New("файл " + path + " не открыт"));
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file is not an error: copying nothing sets the fail bit on ss, not on in, and the
  // result is an empty string.
  if (in.bad()) return base::Fail(base::Error::New("файл " + path + " не прочитан"));
  return ss.str();
}

base::Result<ReleaseKey> ReleaseKey::Generate() {
  EVP_PKEY* k = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  bool ok = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &k) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return base::Fail(base::Error::New("ключ Ed25519 не создан"));
  ReleaseKey r;
  r.key_ = own(k);
  return r;
}

base::Result<ReleaseKey> ReleaseKey::FromPEM(std::string_view pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = b ? PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(b);
  // The PEM may hold another kind of key, such as RSA, which is refused here rather than when
  // signing.
  if (!k || EVP_PKEY_id(k) != EVP_PKEY_ED25519) {
    if (k) EVP_PKEY_free(k);
    return base::Fail(base::Error::New("закрытый ключ Ed25519 не прочитан"));
  }
  ReleaseKey r;
  r.key_ = own(k);
  return r;
}

std::string ReleaseKey::Public() const {
  unsigned char buf[32];
  size_t n = sizeof buf;
  if (EVP_PKEY_get_raw_public_key(pkeyOf(key_), buf, &n) != 1) return {};
  return std::string(reinterpret_cast<char*>(buf), n);
}

std::string ReleaseKey::PrivatePEM() const {
  BIO* b = BIO_new(BIO_s_mem());
  std::string out;
  if (b && PEM_write_bio_PrivateKey(b, pkeyOf(key_), nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // data points into the BIO's own memory, so the copy is made before BIO_free.
    out.assign(data, static_cast<size_t>(n));
  }
  BIO_free(b);
  return out;
}

base::Result<std::string> ReleaseKey::Sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t n = sizeof sig;
  // Ed25519 hashes the message itself, so the digest argument must be null and the whole message
  // goes in one call.
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkeyOf(key_)) == 1 &&
            EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return base::Fail(base::Error::New("подпись не сделана"));
  return std::string(reinterpret_cast<char*>(sig), n);
}

Releases::Releases() : files_(Content::New()) {}

std::shared_ptr<Releases> Releases::New() { return std::shared_ptr<Releases>(new Releases()); }

void Releases::Publish(std::string manifest, std::string program) {
  std::lock_guard lk(mu_);
  manifest_ = std::move(manifest);
  // Still under mu_, so latest cannot hand out the new manifest before the program is stored.
  files_->Put(kProgramID, std::move(program));
}

base::Error Releases::PublishFiles(const std::string& manifestPath, const std::string& programPath) {
  auto manifest = ReadHostFile(manifestPath);
  if (!manifest) return manifest.error();
  auto program = ReadHostFile(programPath);
  if (!program) return program.error();
  // Reached only when both files were read, so a failed read leaves the earlier release in place.
  Publish(std::move(*manifest), std::move(*program));
  return {};
}

void Releases::Unpublish() {
  std::lock_guard lk(mu_);
  manifest_.reset();
  files_->Remove(kProgramID);
}

void Releases::SetFaults(Content::Faults f, int times) { files_->SetFaults(std::move(f), times); }

size_t Releases::Queries() const {
  std::lock_guard lk(mu_);
  return queries_;
}

size_t Releases::Downloads() const { return files_->Downloads(); }

Answer Releases::latest() {
  std::lock_guard lk(mu_);
  // Counted before the check, so queries answered with 404 count too.
  queries_++;
  if (!manifest_) return ErrorAnswer(404, "Выпуск не опубликован");
  Answer a;
  a.body = *manifest_;
  return a;
}

Answer Releases::serve(const Request& r) {
  // The program file is served as Content serves a file, ranges and faults included.
  Request asFile = r;
  asFile.path = std::string("/api/files/") + kProgramID + "/download";
  asFile.query.clear();
  return files_->Serve(asFile);
}

void Releases::Attach(Node& node) {
  // The node may outlive this object: the routes hold no ownership and answer 404 once it is gone.
  // weak_from_this needs a shared owner, which New provides.
  auto self = weak_from_this();
  node.Route("GET", "/api/app/windows/latest", [self](const Request&) {
    if (auto r = self.lock()) return r->latest();
    return ErrorAnswer(404, "Не найдено");
  });
  node.Route("GET", "/api/app/windows/download", [self](const Request& req) {
    if (auto r = self.lock()) return r->serve(req);
    return ErrorAnswer(404, "Не найдено");
  });
}

}  // namespace velkor::testnode
