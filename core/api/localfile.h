// File: the local file a transfer reads (an upload) or owns (a download). The
// caller opens it; transfers only read at offsets, ask its size, truncate, set
// the position and write there. FdFile is the POSIX form; the Windows wiring
// supplies its own. One task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velkor::api {

class File {
 public:
  virtual ~File() = default;
  // Up to buf.size() bytes at offset; fewer only at the end of the file.
  virtual base::Result<size_t> ReadAt(std::span<char> buf, int64_t offset) = 0;
  virtual base::Result<int64_t> Size() = 0;
  virtual base::Error Truncate(int64_t size) = 0;
  // Where the next Write goes.
  virtual base::Error Seek(int64_t offset) = 0;
  // All of bytes at the position, which moves past them.
  virtual base::Error Write(std::string_view bytes) = 0;
};

class FdFile : public File {
 public:
  // Opens path for reading (and writing when write is set, creating it).
  static base::Result<std::unique_ptr<FdFile>> Open(const std::string& path, bool write);
  ~FdFile() override;
  FdFile(const FdFile&) = delete;
  FdFile& operator=(const FdFile&) = delete;

  base::Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override;
  base::Result<int64_t> Size() override;
  base::Error Truncate(int64_t size) override;
  base::Error Seek(int64_t offset) override;
  base::Error Write(std::string_view bytes) override;

 private:
  FdFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  base::Error fail(std::string_view what, int err) const;
  int fd_;
  std::string path_;
  int64_t pos_ = 0;
};

// Reads exactly buf.size() bytes at offset; the count read when the file ends first.
base::Result<size_t> ReadFull(File& f, std::span<char> buf, int64_t offset);

}  // namespace velkor::api
