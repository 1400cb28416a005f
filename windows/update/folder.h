// The update folder's files through the Windows file procedures: one open file
// (read, append, truncate, flush), whole small files, folders made with their
// parents, listings, removal of files and of folders with their contents, and
// the move that replaces a file. Paths are Windows paths. Not shared: each
// File belongs to one task; the free functions are stateless.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/winapi/types.h"

namespace velkor::update {

class File {
 public:
  enum Mode { ForReading, ForResuming, ForReplacing };
  static base::Result<File> Open(std::string_view path, Mode mode);
  File(File&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  File& operator=(File&&) = delete;
  ~File();

  base::Result<int64_t> Size();
  // Up to buf.size() bytes from the current position; 0 at the end.
  base::Result<size_t> Read(std::span<char> buf);
  // All of bytes at the end of the file.
  base::Error Append(std::string_view bytes);
  // Cuts (or grows) the file to size; the position goes to its end.
  base::Error Truncate(int64_t size);
  base::Error Flush();
  // Closes now; the error of the close.
  base::Error Close();

 private:
  explicit File(winapi::HANDLE h) : h_(h) {}
  winapi::HANDLE h_ = nullptr;
};

// folder + "\" + name.
std::string InFolder(std::string_view folder, std::string_view name);

// Creates the folder and the missing folders above it.
base::Error MakeFolders(std::string_view folder);
// The names in a folder ("." and ".." left out).
base::Result<std::vector<std::string>> ListNames(std::string_view folder);
// Removes a file, or a folder with everything inside it. A missing item is no failure.
base::Error RemoveAll(std::string_view path);
// Removes a file; the Win32 failure as it is (2 when it is missing).
base::Error RemoveFile(std::string_view path);
// Moves from over to, replacing to, written through to disk.
base::Error MoveOver(std::string_view from, std::string_view to);
// The whole file when it holds at most max bytes; an error otherwise.
base::Result<std::string> ReadSmall(std::string_view path, int64_t max);
// Whether a file or folder of that name exists.
bool Exists(std::string_view path);

}  // namespace velkor::update
