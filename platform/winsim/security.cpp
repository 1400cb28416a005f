// The user's security identifier (one per home, in its file "user-sid"), the
// token query that gives it to the program, and the shell's change notices.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "base/utf16.h"
#include "platform/winapi/security.h"
#include "platform/winapi/shell.h"
#include "platform/winsim/home.h"
#include "platform/winsim/registry.h"
#include "platform/winsim/world.h"

namespace velkor::winsim {

namespace detail {
// Takes the finished text of one notice; SHChangeNotify below is its caller here.
void RecordShellNotification(std::string note);
}

namespace {
// The code that GetTokenInformation answers, 0 for none. Atomic because it is set and read without
// sidMu.
std::atomic<uint32_t> sidFailure{0};
// Keeps the threads of this process from making an identifier at the same time. They would also
// share one temporary file, since its name differs only by process id; between processes link
// decides.
std::mutex sidMu;

// Checks the prefix and the characters, so that a damaged line is not handed on to binarySid,
// which reads decimal numbers between dashes.
bool validSid(const std::string& s) {
  if (s.rfind("S-1-5-21-", 0) != 0) return false;
  return s.find_first_not_of("S-0123456789") == std::string::npos;
}
}  // namespace

// Returns the stored identifier when the file has a valid first line; otherwise makes one and
// tries to store it.
std::string UserSid() {
  std::lock_guard lk(sidMu);
  std::string file = Home() + "/user-sid";
  {
    std::ifstream in(file);
    std::string s;
    if (in && std::getline(in, s) && validSid(s)) return s;
  }
  std::random_device rd;
  std::string sid = fmt::format("S-1-5-21-{}-{}-{}-1001", rd(), rd(), rd());
  // Written aside and linked in place, so a second process reads a whole file
  // or makes its own attempt, and the first one made stays.
  std::string tmp = file + fmt::format(".{}.tmp", getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    std::string line = sid + "\n";
    // A short write counts as a failure, and the incomplete file is then never linked into place.
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    // link refuses to replace an existing name, where rename would overwrite it. The process that
    // comes second therefore takes over the identifier already stored and drops its own.
    if (ok && ::link(tmp.c_str(), file.c_str()) != 0) {
      std::ifstream in(file);
      std::string s;
      if (in && std::getline(in, s) && validSid(s)) sid = s;
    }
    ::unlink(tmp.c_str());
  }
  return sid;
}

void FailUserSid(uint32_t code) { sidFailure = code; }

}  // namespace velkor::winsim

namespace velkor::winapi {

namespace {
// The binary form of a text identifier: revision, count, authority, sub-authorities.
std::string binarySid(const std::string& text) {
  // For S-1-5-21-a-b-c-1001 the numbers are 1, 5, 21, a, b, c, 1001: revision 1, authority 5 and 7
  // - 2 = 5 sub-authorities, together 8 + 5 * 4 = 28 bytes.
  std::vector<uint64_t> nums;
  std::stringstream ss(text.substr(2));
  std::string part;
  while (std::getline(ss, part, '-')) nums.push_back(std::strtoull(part.c_str(), nullptr, 10));
  std::string b;
  b.push_back(static_cast<char>(nums.at(0)));
  b.push_back(static_cast<char>(nums.size() - 2));
  // The authority takes six bytes, highest first: 5 becomes 00 00 00 00 00 05. The sub-authorities
  // below are copied in the machine's own byte order instead.
  for (int i = 5; i >= 0; --i) b.push_back(static_cast<char>((nums.at(1) >> (8 * i)) & 0xFF));
  for (size_t i = 2; i < nums.size(); ++i) {
    uint32_t v = static_cast<uint32_t>(nums[i]);
    b.append(reinterpret_cast<const char*>(&v), 4);
  }
  return b;
}
}  // namespace

BOOL GetTokenInformation(HANDLE token, uint32_t infoClass, void* info, uint32_t length, uint32_t* returnLength) {
  if (token != GetCurrentProcessToken() || infoClass != TokenUser) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Checked before any output is written, so a forced failure leaves returnLength as it was.
  if (uint32_t c = winsim::sidFailure) {
    winsim::RecordCall("GetTokenInformation", "TokenUser", c);
    SetLastError(c);
    return FALSE;
  }
  std::string sid = binarySid(winsim::UserSid());
  uint32_t need = static_cast<uint32_t>(sizeof(TOKEN_USER) + sid.size());
  // Set even when the buffer is missing or too small, so a caller can ask for the size first and
  // call again.
  if (returnLength) *returnLength = need;
  if (!info || length < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* tu = static_cast<TOKEN_USER*>(info);
  // The identifier lies right behind the structure in the caller's buffer and User.Sid points at
  // it, so there is nothing more to free and the pointer lives only as long as the buffer.
  auto* bytes = static_cast<uint8_t*>(info) + sizeof(TOKEN_USER);
  std::memcpy(bytes, sid.data(), sid.size());
  tu->User.Sid = bytes;
  tu->User.Attributes = 0;
  return TRUE;
}

// The reverse of binarySid: byte 0 is the revision, byte 1 the count, bytes 2 to 7 the authority,
// then four bytes for each sub-authority.
BOOL ConvertSidToStringSidW(void* sid, PWSTR* text) {
  if (!sid || !text) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto* b = static_cast<const uint8_t*>(sid);
  uint64_t authority = 0;
  for (int i = 0; i < 6; ++i) authority = (authority << 8) | b[2 + i];
  std::string s = fmt::format("S-{}-{}", b[0], authority);
  for (int i = 0; i < b[1]; ++i) {
    uint32_t v;
    std::memcpy(&v, b + 8 + 4 * i, 4);
    s += fmt::format("-{}", v);
  }
  auto u = base::ToUTF16(s);
  // calloc leaves the last unit zero as the terminator, and the caller gives the text back through
  // LocalFree, which calls free; the two must stay a pair.
  auto* out = static_cast<char16_t*>(std::calloc(u.size() + 1, sizeof(char16_t)));
  if (!out) {
    SetLastError(8);
    return FALSE;
  }
  std::copy(u.begin(), u.end(), out);
  *text = out;
  return TRUE;
}

void* LocalFree(void* mem) {
  std::free(mem);
  return nullptr;
}

void SHChangeNotify(int32_t eventId, uint32_t flags, const void* item1, const void* item2) {
  std::string note = fmt::format("event=0x{:08X} flags=0x{:X}", static_cast<uint32_t>(eventId), flags);
  // Only the presence of items is noted; what they point to is not read.
  if (item1 || item2) note += " items";
  winsim::detail::RecordShellNotification(note);
  winsim::RecordCall("SHChangeNotify", note, 0);
}

}  // namespace velkor::winapi
