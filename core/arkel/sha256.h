// Sha256: a running SHA-256 whose state can be saved as bytes and restored later,
// also by another process after a restart (a resumed upload keeps the hash of the
// parts already sent; a resumed download the hash of the kept prefix). The saved
// form is our own, versioned and checksummed, so a damaged or foreign state is a
// clear error on restore, never a wrong digest. Values; not shared between tasks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velkor::arkel {

class Sha256 {
 public:
  Sha256();

  void Update(std::string_view bytes);
  // Bytes fed so far.
  uint64_t Length() const;
  // The lower-case hex digest of what was fed so far; the state goes on unchanged.
  std::string Hex() const;

  // The state as bytes (the current format version).
  std::string Save() const;
  // The state saved by Save; ErrBadHashState for anything else.
  static base::Result<Sha256> Restore(std::string_view saved);

 private:
  // The state of the platform's SHA-256 (sha256_linux.cpp, sha256_windows.cpp), a
  // plain structure that copies as bytes.
  alignas(8) unsigned char s_[128];
};

inline const base::Error ErrBadHashState = base::Error::New("сохранённое состояние SHA-256 повреждено");

// The lower-case hex SHA-256 of bytes.
std::string Sha256Hex(std::string_view bytes);

}  // namespace velkor::arkel
