// Opening files for placeholder work, a placeholder's identity at a path, the
// file's USN, and the long-path form. Opens never follow a reparse point, so they
// reach the placeholder itself and never hydrate it. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/winapi/types.h"

namespace velkor::cf {

// An ordinary handle, closed when the object goes.
class Handle {
 public:
  Handle() = default;
  explicit Handle(winapi::HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept;
  ~Handle() { Close(); }
  winapi::HANDLE Get() const { return h_; }
  void Close();

 private:
  winapi::HANDLE h_ = nullptr;
};

// A protected handle of CfOpenFileWithOplock. Win32 is the ordinary handle behind
// it, valid while this one is open (and until another program's open breaks the
// oplock: calls on it then fail with the invalid-handle code).
class Protected {
 public:
  Protected() = default;
  explicit Protected(winapi::HANDLE h) : h_(h) {}
  Protected(Protected&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Protected& operator=(Protected&& o) noexcept;
  ~Protected() { Close(); }
  winapi::HANDLE Win32() const;
  bool Open() const { return h_ && h_ != winapi::INVALID_HANDLE_VALUE; }
  void Close();

 private:
  winapi::HANDLE h_ = nullptr;
};

// Opens an existing file or folder (kernel failures are winapi::Errno values).
base::Result<Handle> OpenForInfo(std::string_view path);      // read attributes, share 7
base::Result<Handle> OpenForMeta(std::string_view path);      // + write attributes and DAC, share 7
base::Result<Handle> OpenForMetaShut(std::string_view path);  // + delete, share 5: no other writer
base::Result<Handle> OpenForMove(std::string_view path);      // meta + delete, share 7
// withDelete: the handle may also delete the item (its disposition), so that a
// file judged through it is removed through it too.
base::Result<Protected> OpenExclusive(std::string_view path, bool withDelete = false);

struct Identity {
  std::string ID;
  bool InSync = false;
  bool NotCloudFile = false;  // a plain file or folder: no identity and no error
  bool operator==(const Identity&) const = default;
};
base::Result<Identity> IdentityAt(std::string_view path);
base::Result<Identity> IdentityAndSync(std::string_view path);

base::Result<int64_t> ReadUSN(winapi::HANDLE h);
// The file's USN record: its USN and the name it gives the file (its last
// name as the file system keeps it; empty when the record holds none whole).
struct USNRecord {
  int64_t USN = 0;
  std::string Name;
};
base::Result<USNRecord> ReadUSNRecord(winapi::HANDLE h);

// Renames an item (full paths, the long form taken) without replacing one that
// stands at the target: an item there makes the rename fail.
base::Error MoveNoReplace(std::string_view from, std::string_view to);

// "\\?\" before a drive path, "\\?\UNC\" in place of a UNC path's two leading
// backslashes, a long path unchanged.
std::string LongPath(std::string_view path);

}  // namespace velkor::cf
