// File: the local file a transfer reads (an upload) or owns (a download). The
// caller opens it; transfers only read at offsets, ask its size, truncate, set
// the position and write there. One task at a time.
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

// Opens the local file at path (UTF-8) for reading, and for writing when write is
// set, creating it. Each platform has its form: localfile_linux.cpp (a descriptor),
// localfile_windows.cpp (a handle that lets others read, write and delete, as a
// program expects of a file another one holds open).
base::Result<std::unique_ptr<File>> OpenFile(const std::string& path, bool write);

// Reads exactly buf.size() bytes at offset; the count read when the file ends first.
base::Result<size_t> ReadFull(File& f, std::span<char> buf, int64_t offset);

}  // namespace velkor::api
