/*
 * Opens files and folders by path, reads a placeholder's identity or a file's USN through a
 * handle, and renames without replacing. The attribute openers differ only in access and sharing
 * and meet in one helper. An identity query opens the item, asks for basic or standard information
 * and turns the not-a-cloud-file failure into an ordinary answer. The exclusive open goes through
 * an oplock call instead, which yields a protected handle with its own closing call. Moving a
 * handle's owner empties the source, so the two never close the same handle.
 */
#include "windows/cf/files.h"

#include <cstring>

#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/kernel.h"
#include "windows/cf/hresult.h"
#include "windows/cf/placeholders.h"
#include "windows/cf/procs.h"

namespace velkor::cf {

using namespace winapi;

Handle& Handle::operator=(Handle&& o) noexcept {
  // Moving onto itself must do nothing: Close would drop the handle before it could be taken.
  if (this != &o) {
    Close();
    h_ = std::exchange(o.h_, nullptr);
  }
  return *this;
}

// Null and INVALID_HANDLE_VALUE both count as no handle. The reset to null lets an early Close be
// followed by the destructor's without closing twice.
void Handle::Close() {
  if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  h_ = nullptr;
}

Protected& Protected::operator=(Protected&& o) noexcept {
  if (this != &o) {
    Close();
    h_ = std::exchange(o.h_, nullptr);
  }
  return *this;
}

// The result is borrowed and still belongs to this object, so it must not be put into a Handle,
// which would close it.
HANDLE Protected::Win32() const {
  auto f = procs::CfGetWin32HandleFromProtectedHandle();
  if (!f || !h_) return INVALID_HANDLE_VALUE;
  return (*f)(h_);
}

void Protected::Close() {
  if (h_ && h_ != INVALID_HANDLE_VALUE) {
    if (auto f = procs::CfCloseHandle()) (*f)(h_);
  }
  h_ = nullptr;
}

namespace {

constexpr uint32_t kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// CreateFileW opens a folder only with backup semantics.
constexpr uint32_t kNoFollow = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

base::Result<Handle> open(std::string_view path, uint32_t access, uint32_t share) {
  auto p = base::ToUTF16Path(path);
  if (!p) return base::Fail(p.error());
  HANDLE h = CreateFileW(p->c_str(), access, share, nullptr, OPEN_EXISTING, kNoFollow, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(LastError());
  return Handle(h);
}

// Win32 code 0x178 carried in an HRESULT of facility 7.
constexpr uint32_t kNotCloudFile = 0x80070178;

base::Result<Identity> identity(std::string_view path, bool standard) {
  auto h = OpenForInfo(LongPath(path));
  if (!h) return base::Fail(h.error());
  Identity out;
  base::Error err;
  // Only the standard query fills InSync. After the basic one, false means not asked.
  if (standard) {
    auto info = GetStandardInfo(h->Get());
    if (info) {
      out.ID = info->Identity;
      out.InSync = info->InSyncState == CF_IN_SYNC_STATE_IN_SYNC;
    } else {
      err = info.error();
    }
  } else {
    auto info = GetBasicInfo(h->Get());
    if (info) {
      out.ID = info->Identity;
    } else {
      err = info.error();
    }
  }
  if (IsHRESULT(err, kNotCloudFile)) return Identity{"", false, true};
  if (err) return base::Fail(err);
  return out;
}

}  // namespace

base::Result<Handle> OpenForInfo(std::string_view path) { return open(path, FILE_READ_ATTRIBUTES, kShareAll); }

base::Result<Handle> OpenForMeta(std::string_view path) {
  return open(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | WRITE_DAC, kShareAll);
}

base::Result<Handle> OpenForMove(std::string_view path) {
  return open(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | WRITE_DAC | DELETE, kShareAll);
}

// Without FILE_SHARE_WRITE the open fails while a writer has the file open, and new writers are
// refused until this handle closes.
base::Result<Handle> OpenForMetaShut(std::string_view path) {
  return open(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | WRITE_DAC | DELETE,
              FILE_SHARE_READ | FILE_SHARE_DELETE);
}

base::Result<Protected> OpenExclusive(std::string_view path, bool withDelete) {
  auto p = base::ToUTF16Path(path);
  if (!p) return base::Fail(p.error());
  auto f = procs::CfOpenFileWithOplock();
  if (!f) return base::Fail(f.error());
  HANDLE h = nullptr;
  uint32_t flags = CF_OPEN_FILE_FLAG_EXCLUSIVE | CF_OPEN_FILE_FLAG_WRITE_ACCESS;
  if (withDelete) flags |= CF_OPEN_FILE_FLAG_DELETE_ACCESS;
  if (auto err = CheckHRESULT((*f)(p->c_str(), flags, &h))) {
    return base::Fail(err);
  }
  return Protected(h);
}

base::Result<Identity> IdentityAt(std::string_view path) { return identity(path, false); }
base::Result<Identity> IdentityAndSync(std::string_view path) { return identity(path, true); }

base::Result<USNRecord> ReadUSNRecord(HANDLE h) {
  // Lowest and highest record version accepted, matching the two layouts handled below.
  READ_FILE_USN_DATA in{2, 3};
  alignas(8) uint8_t out[1544] = {};
  uint32_t got = 0;
  if (!DeviceIoControl(h, FSCTL_READ_FILE_USN_DATA, &in, sizeof in, out, sizeof out, &got, nullptr)) {
    return base::Fail(LastError());
  }
  // The record length (4 bytes) and both version numbers (2 each) must be there before the version
  // is read.
  if (got < 8) return base::Fail(base::Errorf("запись USN короче заголовка ({} байт)", got));
  uint16_t version;
  std::memcpy(&version, out + offsetof(USN_RECORD_V2, MajorVersion), sizeof version);
  size_t at, nameAt;
  // Version 3 has 16-byte file ids where version 2 has 8-byte ones, so Usn moves from offset 24 to
  // 40 and the name fields shift too.
  if (version == 2) {
    at = offsetof(USN_RECORD_V2, Usn);
    nameAt = offsetof(USN_RECORD_V2, FileNameLength);
  } else if (version == 3) {
    at = offsetof(USN_RECORD_V3, Usn);
    nameAt = offsetof(USN_RECORD_V3, FileNameLength);
  } else {
    return base::Fail(base::Errorf("неизвестная версия записи USN {}", version));
  }
  if (got < at + 8) return base::Fail(base::Errorf("запись USN версии {} короче поля Usn ({} байт)", version, got));
  USNRecord r;
  std::memcpy(&r.USN, out + at, sizeof r.USN);
  // The name only where the record holds it whole: it is a hint, and a record
  // cut short still tells its USN.
  if (got >= nameAt + 4) {
    uint16_t len, off;
    std::memcpy(&len, out + nameAt, sizeof len);
    std::memcpy(&off, out + nameAt + 2, sizeof off);
    // Length and offset count bytes. In version 2 the name fields start at 56, so a 10-byte name
    // at offset 60 needs 70 bytes returned and gives 5 UTF-16 units. An odd length, or an offset
    // inside the header, leaves the name empty.
    if (len % 2 == 0 && off >= nameAt + 4 && size_t{off} + len <= got) {
      std::u16string name(len / 2, u'\0');
      std::memcpy(name.data(), out + off, len);
      r.Name = base::FromUTF16(name);
    }
  }
  return r;
}

base::Result<int64_t> ReadUSN(HANDLE h) {
  auto r = ReadUSNRecord(h);
  if (!r) return base::Fail(r.error());
  return r->USN;
}

// Flags of 0 allow neither replacing the target nor copying, so a move to another volume fails as
// well.
base::Error MoveNoReplace(std::string_view from, std::string_view to) {
  auto a = base::ToUTF16(LongPath(from));
  auto b = base::ToUTF16(LongPath(to));
  if (!MoveFileExW(a.c_str(), b.c_str(), 0)) return LastError();
  return {};
}

// The long form must be tested first, since it also begins with two backslashes. C:\a becomes
// \\?\C:\a and \\srv\share becomes \\?\UNC\srv\share. Windows does not resolve "." or ".." after
// this prefix, so the path must already be full.
std::string LongPath(std::string_view path) {
  if (path.starts_with("\\\\?\\")) return std::string(path);
  if (path.starts_with("\\\\")) return "\\\\?\\UNC\\" + std::string(path.substr(2));
  return "\\\\?\\" + std::string(path);
}

}  // namespace velkor::cf
