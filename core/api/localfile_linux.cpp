/*
 * Implements File over a descriptor that the object owns and closes. Reads and writes go through
 * pread and pwrite with explicit offsets, so the descriptor's own position plays no part: Seek
 * only sets pos_, and Write alone moves it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "core/api/localfile.h"

namespace velkor::api {

namespace {

class FdFile : public File {
 public:
  FdFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdFile() override;
  FdFile(const FdFile&) = delete;
  FdFile& operator=(const FdFile&) = delete;

  base::Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override;
  base::Result<int64_t> Size() override;
  base::Error Truncate(int64_t size) override;
  base::Error Seek(int64_t offset) override;
  base::Error Write(std::string_view bytes) override;

 private:
  base::Error fail(std::string_view what, int err) const;
  int fd_;
  std::string path_;
  int64_t pos_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<File>> OpenFile(const std::string& path, bool write) {
  // No O_TRUNC: an existing file keeps its bytes until Truncate is called. The mode 0600 applies
  // only to a file created here, and O_CLOEXEC keeps the descriptor out of programs started later.
  int fd = ::open(path.c_str(), (write ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Saved at once, since the calls that build the message may change errno.
    int e = errno;
    return base::Fail(base::Errorf("файл {} не открыт: {}", base::Quote(path), std::strerror(e)));
  }
  return std::unique_ptr<File>(new FdFile(fd, path));
}

FdFile::~FdFile() { ::close(fd_); }

base::Error FdFile::fail(std::string_view what, int err) const {
  return base::Errorf("{} {}: {}", what, base::Quote(path_), std::strerror(err));
}

base::Result<size_t> FdFile::ReadAt(std::span<char> buf, int64_t offset) {
  size_t got = 0;
  while (got < buf.size()) {
    // pread may return less than asked, so each round asks for the rest: after 4096 of 10000
    // bytes, the next asks for 5904 at offset + 4096.
    ssize_t n = ::pread(fd_, buf.data() + got, buf.size() - got, offset + static_cast<int64_t>(got));
    if (n < 0) {
      // A signal came before any byte was read; the same request is made again.
      if (errno == EINTR) continue;
      return base::Fail(fail("чтение файла", errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

base::Result<int64_t> FdFile::Size() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return base::Fail(fail("размер файла", errno));
  return static_cast<int64_t>(st.st_size);
}

base::Error FdFile::Truncate(int64_t size) {
  if (::ftruncate(fd_, size) != 0) return fail("усечение файла", errno);
  return {};
}

base::Error FdFile::Seek(int64_t offset) {
  // No system call is made here, so a bad offset is refused with EINVAL by hand.
  if (offset < 0) return fail("позиция в файле", EINVAL);
  pos_ = offset;
  return {};
}

base::Error FdFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), pos_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("запись файла", errno);
    }
    // Position and remaining bytes advance together after each partial write. If a later round
    // fails, pos_ stands after the bytes already written.
    pos_ += n;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace velkor::api
