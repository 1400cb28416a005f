// The Start-menu shortcut through the shell's link object (COM, ole32.dll).
#include <fmt/format.h>

#include "base/utf16.h"
#include "platform/winapi/com.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/kernel.h"
#include "platform/winapi/lazyproc.h"
#include "windows/app/logfile.h"
#include "windows/install/files.h"
#include "windows/install/install.h"

namespace velkor::install {

using namespace winapi;

namespace {
namespace procs {
// Writes a .lnk file by filling a shell link object, saving it through IPersistFile under a
// temporary name and moving that over the final one. The ole32 functions are looked up at run
// time, so a failed lookup becomes an error instead of stopping the program from loading. COM
// pointers live in comObject wrappers inside a lambda, so they are released before the apartment
// is closed.
#define VELKOR_INSTALL_OLE32_PROC(ret, name, args) VELKOR_LAZY_PROC_DEFINE(u"ole32.dll", ret, name, args)
VELKOR_OLE32_PROCS(VELKOR_INSTALL_OLE32_PROC)
#undef VELKOR_INSTALL_OLE32_PROC
}  // namespace procs
}  // namespace

namespace {

constexpr const char* kPrefix = "ярлык в меню «Пуск»: ";

// A COM interface pointer, released once.
class comObject {
 public:
  comObject() = default;
  explicit comObject(void* p) : p_(p) {}
  comObject(const comObject&) = delete;
  comObject& operator=(const comObject&) = delete;
  ~comObject() { release(); }

  // Calls a method by its slot in the object's method table. The signature is built from the
  // argument types as passed, so they must match the method's parameters exactly; hence int32_t{0}
  // and BOOL{TRUE} at the call sites.
  template <class... A>
  HRESULT call(int slot, A... args) {
    using F = HRESULT (*)(void*, A...);
    auto table = *static_cast<void* const* const*>(p_);
    return reinterpret_cast<F>(table[slot])(p_, args...);
  }
  void release() {
    if (!p_) return;
    using F = uint32_t (*)(void*);
    auto table = *static_cast<void* const* const*>(p_);
    // Slot 2 is Release in every COM interface.
    reinterpret_cast<F>(table[2])(p_);
    p_ = nullptr;
  }
  // Meant for an empty wrapper: a pointer already held would be overwritten without being
  // released.
  void** out() { return &p_; }

 private:
  void* p_ = nullptr;
};

base::Error hresult(HRESULT hr, std::string_view step) {
  // Negative values are failures; success codes other than S_OK, such as S_FALSE, pass.
  if (hr >= 0) return {};
  return base::Error::New(fmt::format("{}{}: HRESULT 0x{:08X}", kPrefix, step, static_cast<uint32_t>(hr)));
}

}  // namespace

base::Error writeShortcut(const std::string& shortcut, const std::string& program) {
  // A place made of a missing environment variable is no place to write to.
  if (!files::Absolute(shortcut)) return base::Error::New(std::string(kPrefix) + "путь не полный: " + shortcut);
  // The apartment belongs to this thread for the whole call (no task switches here).
  auto init = procs::CoInitializeEx();
  auto uninit = procs::CoUninitialize();
  auto create = procs::CoCreateInstance();
  if (!init || !uninit) return base::Errorf("{}COM: {}", kPrefix, !init ? init.error() : uninit.error());
  HRESULT hr = (*init)(nullptr, COINIT_APARTMENTTHREADED);
  // S_FALSE means the thread was already initialized, yet it still needs its own CoUninitialize.
  // RPC_E_CHANGED_MODE means another threading model is in force: COM is usable, but there is
  // nothing to undo.
  bool undo = hr == S_OK || hr == S_FALSE;
  if (hr < 0 && hr != RPC_E_CHANGED_MODE) {
    return base::Error::New(fmt::format("{}COM: HRESULT 0x{:08X}", kPrefix, static_cast<uint32_t>(hr)));
  }
  base::Error err = [&]() -> base::Error {
    if (!create) return base::Errorf("{}ShellLink: {}", kPrefix, create.error());
    comObject link;
    if (auto e = hresult((*create)(&CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, &IID_IShellLinkW, link.out()),
                         "ShellLink")) {
      return e;
    }
    auto path = base::ToUTF16(program);
    auto dir = base::ToUTF16(files::FolderOf(program));
    std::u16string desc = u"Хранилище Velkor в Проводнике";
    if (auto e = hresult(link.call(kShellLinkSetPath, path.c_str()), "SetPath")) return e;
    if (auto e = hresult(link.call(kShellLinkSetWorkingDirectory, dir.c_str()), "SetWorkingDirectory")) return e;
    if (auto e = hresult(link.call(kShellLinkSetIconLocation, path.c_str(), int32_t{0}), "SetIconLocation")) return e;
    if (auto e = hresult(link.call(kShellLinkSetDescription, desc.c_str()), "SetDescription")) return e;
    comObject file;
    // Slot 0 is QueryInterface; the file interface holds its own reference to the same link
    // object.
    if (auto e = hresult(link.call(0, &IID_IPersistFile, file.out()), "IPersistFile")) return e;
    if (auto e = app::MakeFolders(files::FolderOf(shortcut))) return base::Errorf("{}{}", kPrefix, e);
    // The temporary file lies in the shortcut's own folder, so the move is a rename within one
    // volume and a failed save leaves an existing shortcut intact.
    std::string tmp = shortcut + ".tmp.lnk";
    auto wtmp = base::ToUTF16(tmp);
    if (auto e = hresult(file.call(kPersistFileSave, wtmp.c_str(), BOOL{TRUE}), "Save")) {
      files::Remove(tmp);
      return e;
    }
    auto from = base::ToUTF16Path(tmp), to = base::ToUTF16Path(shortcut);
    if (!from || !to || !MoveFileExW(from->c_str(), to->c_str(), MOVEFILE_REPLACE_EXISTING)) {
      auto e = !from ? from.error() : !to ? to.error() : LastError();
      files::Remove(tmp);
      return base::Errorf("{}{}", kPrefix, e);
    }
    return {};
  }();
  if (undo) (*uninit)();
  return err;
}

}  // namespace velkor::install
