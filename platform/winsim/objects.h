// Internal: the handle table of kernel objects that are not files (named
// mutexes and events, processes and their threads). CloseHandle of files.cpp
// hands every handle it does not know to CloseObject.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/winapi/types.h"

namespace velkor::winsim::detail {

class KernelObject {
 public:
  virtual ~KernelObject() = default;
  // WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED with the last error set.
  virtual uint32_t Wait(uint32_t milliseconds) = 0;
};

winapi::HANDLE AddObject(std::shared_ptr<KernelObject> obj);
// Null (last error 6) for a handle that is not in the table.
std::shared_ptr<KernelObject> ObjectOf(winapi::HANDLE h);
template <class T>
std::shared_ptr<T> ObjectAs(winapi::HANDLE h) {
  return std::dynamic_pointer_cast<T>(ObjectOf(h));
}
// FALSE (last error 6) for an unknown handle.
winapi::BOOL CloseObject(winapi::HANDLE h);

// One end of an anonymous pipe (CreatePipe): ReadFile and WriteFile of
// files.cpp hand such handles here; CreateProcessW gives its descriptor to a
// child as a standard handle.
class PipeEnd : public KernelObject {
 public:
  explicit PipeEnd(int fd) : fd_(fd) {}
  ~PipeEnd() override;
  uint32_t Wait(uint32_t milliseconds) override;
  winapi::BOOL Read(void* buf, uint32_t size, uint32_t* done);
  winapi::BOOL Write(const void* buf, uint32_t size, uint32_t* done);
  int fd() const { return fd_; }

 private:
  const int fd_;
};

// Appends a record of what the session showed or started to Home()/shell/<file>
// (session.cpp); dropped when the home is not private.
void RecordShell(const std::string& file, const std::vector<std::string>& fields);

}  // namespace velkor::winsim::detail
