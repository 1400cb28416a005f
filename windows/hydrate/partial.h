// The partial file of a download through Windows handles: a File for the
// service client's download, reads of pieces through a second read-only
// handle, and the ".sha" file naming the version the partial bytes belong to.
// One task per object.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/api/localfile.h"
#include "windows/cf/files.h"

namespace velkor::hydrate {

// A handle opened for reading and writing, moved by its own position. Writes
// are gathered up to the next 1 MiB boundary of the file (each write to the file
// system has a fixed cost); every other call, and Flush, hands them over first.
// Flushed tells, from any thread, how many bytes from the start are on disk.
class HandleFile : public api::File {
 public:
  // onDisk: the bytes the file holds already.
  explicit HandleFile(winapi::HANDLE h, int64_t onDisk = 0) : h_(h), flushed_(onDisk) {}
  base::Error Flush();
  int64_t Flushed() const { return flushed_.load(); }
  base::Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override;
  base::Result<int64_t> Size() override;
  base::Error Truncate(int64_t size) override;
  base::Error Seek(int64_t offset) override;
  base::Error Write(std::string_view bytes) override;

 private:
  winapi::HANDLE h_;
  int64_t pos_ = 0;       // where the next write goes
  int64_t bufAt_ = 0;     // where the gathered bytes go
  std::string buf_;
  std::atomic<int64_t> flushed_ = 0;
};

// Opens path: write opens it for reading and writing (created when missing),
// else for reading only; others may read, write and delete meanwhile.
base::Result<cf::Handle> OpenPartial(const std::string& path, bool write);
// Up to buf.size() bytes at offset; fewer only at the end of the file.
base::Result<size_t> ReadFullAt(winapi::HANDLE h, std::span<char> buf, int64_t offset);
base::Result<int64_t> SizeOf(winapi::HANDLE h);

std::string VersionPath(const std::string& partial);
// The recorded version, trimmed; empty when it cannot be read.
std::string PartVersion(const std::string& partial);
base::Error SetPartVersion(const std::string& partial, const std::string& version);
// Removes the partial file and its ".sha"; missing ones are no failure.
base::Error RemovePartial(const std::string& partial);
// Removes a file, or a folder with everything under it; missing is no failure.
base::Error RemoveAll(const std::string& path);

}  // namespace velkor::hydrate
