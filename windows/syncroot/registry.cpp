/*
 * Wraps the advapi32 registry calls behind a key object that owns its handle. Each operation first
 * resolves its procedure, then converts names to UTF-16, then makes the call, and a failure at any
 * step comes back as an error. OpenKey yields the key whose methods list subkeys and read, write
 * or delete values, so the access asked for there must cover what is done later. DeleteKey needs
 * no open key and works from a root and a path.
 */
#include "windows/syncroot/registry.h"

#include <cstring>

#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/lazyproc.h"

namespace velkor::syncroot {

namespace procs {
// Fixes the library name, so that the shared list of procedures expands into one lazy definition
// for each entry.
#define VELKOR_ADVAPI_PROC_DEFINE(ret, name, args) VELKOR_LAZY_PROC_DEFINE(u"advapi32.dll", ret, name, args)
VELKOR_REGISTRY_PROCS(VELKOR_ADVAPI_PROC_DEFINE)
#undef VELKOR_ADVAPI_PROC_DEFINE
}  // namespace procs

namespace {
// Registry functions return their error code directly and do not report it through GetLastError.
base::Error codeError(winapi::LSTATUS code) { return winapi::ErrnoError(static_cast<uint32_t>(code)); }
}  // namespace

// The old handle is closed before the new one is taken, and the source is left null so that two
// objects never close the same key. Without the self check, a self-move would close the key and
// lose it.
RegKey& RegKey::operator=(RegKey&& o) noexcept {
  if (this != &o) {
    Close();
    h_ = std::exchange(o.h_, nullptr);
  }
  return *this;
}

void RegKey::Close() {
  if (!h_) return;
  if (auto close = procs::RegCloseKey()) (*close)(h_);
  h_ = nullptr;
}

base::Result<RegKey> OpenKey(winapi::HKEY root, std::string_view path, uint32_t access) {
  auto open = procs::RegOpenKeyExW();
  if (!open) return base::Fail(open.error());
  auto p = base::ToUTF16Path(path);
  if (!p) return base::Fail(p.error());
  RegKey k;
  if (auto c = (*open)(root, p->c_str(), 0, access, &k.h_)) return base::Fail(codeError(c));
  return k;
}

// RegDeleteKeyW refuses a key that still has subkeys, so those must be deleted first.
base::Error DeleteKey(winapi::HKEY root, std::string_view path) {
  auto del = procs::RegDeleteKeyW();
  if (!del) return del.error();
  auto p = base::ToUTF16Path(path);
  if (!p) return p.error();
  if (auto c = (*del)(root, p->c_str())) return codeError(c);
  return {};
}

// The names are gathered in full before returning, so a caller may delete the subkeys without
// shifting the indexes of a running enumeration.
base::Result<std::vector<std::string>> RegKey::SubKeyNames() const {
  auto enumerate = procs::RegEnumKeyExW();
  if (!enumerate) return base::Fail(enumerate.error());
  std::vector<std::string> names;
  char16_t buf[256];  // a key name has at most 255 units
  for (uint32_t i = 0;; ++i) {
    // Goes in as the buffer's capacity and comes out as the name's length without the zero, so it
    // must be set again each turn; left at 5, it would make a longer next name fail.
    uint32_t n = 256;
    auto c = (*enumerate)(h_, i, buf, &n, nullptr, nullptr, nullptr, nullptr);
    if (c == static_cast<winapi::LSTATUS>(winapi::ERROR_NO_MORE_ITEMS)) return names;
    if (c) return base::Fail(codeError(c));
    names.push_back(base::FromUTF16(std::u16string_view(buf, n)));
  }
}

base::Result<std::string> RegKey::String(std::string_view name) const {
  auto query = procs::RegQueryValueExW();
  if (!query) return base::Fail(query.error());
  auto n = base::ToUTF16Path(name);
  if (!n) return base::Fail(n.error());
  // The value may grow between the two reads; a few tries settle it.
  for (int attempt = 0; attempt < 4; ++attempt) {
    // With no buffer given, the first query reports just the type and the size in bytes.
    uint32_t type = 0, size = 0;
    if (auto c = (*query)(h_, n->c_str(), nullptr, &type, nullptr, &size)) return base::Fail(codeError(c));
    if (type != winapi::REG_SZ && type != winapi::REG_EXPAND_SZ) {
      return base::Fail(base::Errorf("значение {} не строка (тип {})", base::FromUTF16(*n), type));
    }
    std::string data(size, '\0');
    auto c = (*query)(h_, n->c_str(), nullptr, &type, reinterpret_cast<uint8_t*>(data.data()), &size);
    if (c == static_cast<winapi::LSTATUS>(winapi::ERROR_MORE_DATA)) continue;
    if (c) return base::Fail(codeError(c));
    // The size is in bytes and the stored text may or may not end in a zero: "ab" with its zero is
    // 6 bytes, 3 units, cut to 2 below.
    std::u16string u(size / 2, u'\0');
    std::memcpy(u.data(), data.data(), u.size() * 2);
    if (auto z = u.find(u'\0'); z != std::u16string::npos) u.resize(z);
    return base::FromUTF16(u);
  }
  return base::Fail(codeError(static_cast<winapi::LSTATUS>(winapi::ERROR_MORE_DATA)));
}

base::Error RegKey::SetString(std::string_view name, std::string_view value) const {
  auto set = procs::RegSetValueExW();
  if (!set) return set.error();
  auto n = base::ToUTF16Path(name);
  if (!n) return n.error();
  auto v = base::ToUTF16Path(value);
  if (!v) return v.error();
  // The size counts bytes and includes the closing zero: "ab" gives (2 + 1) * 2 = 6.
  auto bytes = static_cast<uint32_t>((v->size() + 1) * sizeof(char16_t));
  if (auto c = (*set)(h_, n->c_str(), 0, winapi::REG_SZ, reinterpret_cast<const uint8_t*>(v->c_str()), bytes)) {
    return codeError(c);
  }
  return {};
}

// A value that does not exist is reported as an error too.
base::Error RegKey::DeleteValue(std::string_view name) const {
  auto del = procs::RegDeleteValueW();
  if (!del) return del.error();
  auto n = base::ToUTF16Path(name);
  if (!n) return n.error();
  if (auto c = (*del)(h_, n->c_str())) return codeError(c);
  return {};
}

}  // namespace velkor::syncroot
