// What the sender's sources share beyond send.h.
#pragma once

#include <memory>

#include "core/api/localfile.h"
#include "core/arkel/sha256.h"
#include "windows/cf/files.h"
#include "windows/send/send.h"

namespace velkor::send {

// A file opened for reading through the platform, read at offsets by uploads.
class DiskFile : public api::File {
 public:
  static base::Result<std::unique_ptr<DiskFile>> Open(const std::string& path);
  base::Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override;
  base::Result<int64_t> Size() override;
  // What stat reports of the open file.
  base::Result<DiskState> Stat();
  // Its stamp alone (kind, size, write time, USN), without the placeholder state.
  base::Result<DiskState> Stamp();
  base::Error Truncate(int64_t size) override;
  base::Error Seek(int64_t offset) override;
  base::Error Write(std::string_view bytes) override;

 private:
  explicit DiskFile(cf::Handle h) : h_(std::move(h)) {}
  cf::Handle h_;
};

// The words of an operation whose record was missing at its first take; it
// waits notLiveWait for its second look.
inline constexpr std::string_view kNotLiveWords = "записи нет в папке";

bool notFound(const base::Error& err);
base::Result<DiskState> statHandle(winapi::HANDLE h);
// The stamp alone, without the placeholder state statHandle also reads: what
// the checks that a file did not change since its stamp was taken compare.
base::Result<DiskState> stampHandle(winapi::HANDLE h);
base::Result<DiskState> StampAt(const std::string& path);
// The names in a folder, without "." and ".."; none when it cannot be listed.
std::vector<std::string> listNames(const std::string& folder);
// The same, with the failure of a folder that is there but cannot be read
// (none and no failure for a missing one).
base::Result<std::vector<std::string>> readNames(const std::string& folder);

inline bool sameStampOf(const DiskState& d, int64_t size, int64_t write, int64_t usn) {
  return d.size == size && d.writeTime == write && d.usn == usn;
}
// Opens an existing item (long form of path) with the access and share modes,
// folders too, never following a reparse point.
base::Result<cf::Handle> openItem(const std::string& path, uint32_t access, uint32_t share);

// Feeds part `part` of f, clipped at size, into h.
base::Error hashPart(arkel::Sha256& h, api::File& f, int64_t part, int64_t size, int64_t partSize);

}  // namespace velkor::send
