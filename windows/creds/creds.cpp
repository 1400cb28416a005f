/*
 * Stores, reads and deletes one login and token through procedures looked up in advapi32.dll. Each
 * function first resolves the procedures it needs and returns a failed lookup before touching the
 * store. All three use the same target name and type, so they meet at one record.
 */
#include "windows/creds/creds.h"

#include <memory>

#include "base/utf16.h"
#include "platform/winapi/creds.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/lazyproc.h"

namespace velkor::creds {

namespace {

using winapi::LazyProc;

LazyProc writeProc(u"advapi32.dll", "CredWriteW");
LazyProc readProc(u"advapi32.dll", "CredReadW");
LazyProc deleteProc(u"advapi32.dll", "CredDeleteW");
LazyProc freeProc(u"advapi32.dll", "CredFree");

}  // namespace

base::Error Save(std::string_view login, std::string_view token) {
  auto write = writeProc.Get<winapi::PFN_CredWriteW>();
  if (!write) return write.error();
  auto target = base::ToUTF16(kTarget);
  auto user = base::ToUTF16Path(login);
  if (!user) return user.error();
  std::string blob(token);
  winapi::CREDENTIALW c{};
  c.Type = winapi::CRED_TYPE_GENERIC;
  c.TargetName = target.data();
  c.UserName = user->data();
  c.Persist = winapi::CRED_PERSIST_LOCAL_MACHINE;
  c.CredentialBlobSize = static_cast<uint32_t>(blob.size());
  // The size travels beside the pointer, so zero bytes inside the token are kept; an empty token
  // is written as a null pointer with size 0.
  c.CredentialBlob = blob.empty() ? nullptr : reinterpret_cast<uint8_t*>(blob.data());
  bool ok = (*write)(&c, 0);
  // The token stays in this process no longer than the call needs it.
  std::fill(blob.begin(), blob.end(), '\0');
  if (!ok) return winapi::LastError();
  return {};
}

base::Result<Saved> Load() {
  auto read = readProc.Get<winapi::PFN_CredReadW>();
  if (!read) return base::Fail(read.error());
  // Looked up before the read, so that a record once handed out can be released.
  auto release = freeProc.Get<winapi::PFN_CredFree>();
  if (!release) return base::Fail(release.error());
  auto target = base::ToUTF16(kTarget);
  winapi::CREDENTIALW* c = nullptr;
  if (!(*read)(target.c_str(), winapi::CRED_TYPE_GENERIC, 0, &c)) {
    uint32_t code = winapi::GetLastError();
    if (code == winapi::ERROR_NOT_FOUND) return base::Fail(ErrNotSaved);
    return base::Fail(winapi::ErrnoError(code));
  }
  // Frees the system's record on both returns below; the strings in s are copies by then.
  std::unique_ptr<winapi::CREDENTIALW, winapi::PFN_CredFree> hold(c, *release);
  Saved s;
  s.Login = base::FromUTF16Z(c->UserName);
  if (c->CredentialBlob) s.Token.assign(reinterpret_cast<const char*>(c->CredentialBlob), c->CredentialBlobSize);
  if (s.Token.empty()) return base::Fail(ErrNotSaved);
  return s;
}

base::Error Delete() {
  auto del = deleteProc.Get<winapi::PFN_CredDeleteW>();
  if (!del) return del.error();
  auto target = base::ToUTF16(kTarget);
  if ((*del)(target.c_str(), winapi::CRED_TYPE_GENERIC, 0)) return {};
  uint32_t code = winapi::GetLastError();
  // The wanted state already holds, so a second Delete succeeds like the first.
  if (code == winapi::ERROR_NOT_FOUND) return {};
  return winapi::ErrnoError(code);
}

}  // namespace velkor::creds
