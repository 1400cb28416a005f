/*
 * Builds a certificate in memory that signs itself, and returns it with its new P-256 key as PEM
 * text. SelfSigned fills in the fields, adds the extensions through addExt, signs, then writes
 * both objects to memory BIOs that drain copies out. OpenSSL objects sit in owning pointers, so an
 * early failure return frees them.
 */
#include "testnode/cert.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace velkor::testnode {

namespace {

template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Free<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;

// The pointer leads into the BIO's own buffer, hence the copy before the BIO is freed.
std::string drain(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

// The certificate is both issuer and subject here. X509_add_ext stores a duplicate, so the
// extension is freed on success and failure alike.
bool addExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

base::Result<Cert> SelfSigned(const std::vector<std::string>& names) {
  auto fail = [] { return base::Fail(base::Error::New("не удалось создать тестовый сертификат")); };
  PKey key(EVP_EC_gen("P-256"));
  X509Ptr cert(X509_new());
  if (!key || !cert) return fail();
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starting an hour back lets a peer with a slightly slow clock accept it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("velkor-testnode"),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  std::string alt = "IP:127.0.0.1,IP:::1,DNS:localhost";
  for (auto& n : names) {
    // For example, "a,DNS:b" would turn into two entries.
    if (n.find_first_of(",:") != std::string::npos) return fail();  // would add names of its own
    alt += ",DNS:" + n;
  }
  // Signing comes last because the signature covers the extensions.
  if (!addExt(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExt(cert.get(), NID_subject_alt_name, alt.c_str()) ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return fail();
  }
  Bio c(BIO_new(BIO_s_mem())), k(BIO_new(BIO_s_mem()));
  if (!c || !k || !PEM_write_bio_X509(c.get(), cert.get()) ||
      !PEM_write_bio_PrivateKey(k.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    return fail();
  }
  return Cert{drain(c.get()), drain(k.get())};
}

}  // namespace velkor::testnode
