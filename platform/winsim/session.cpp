// The substitute's home, the session's private folder, the drives a real
// process finds there, and the shell records of message boxes and foreground
// hand-overs (one line per record, fields separated by tabs, escaped).
#include "platform/winsim/session.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <expat.h>

#include <cstdlib>
#include <fstream>

#include "base/text.h"
#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/user.h"
#include "platform/winsim/creds.h"
#include "platform/winsim/environment.h"
#include "platform/winsim/home.h"
#include "platform/winsim/objects.h"
#include "platform/winsim/state.h"
#include "platform/winsim/world.h"

namespace velkor::winsim {

using winapi::ErrnoError;

namespace {

// mkdir 0700 unless present; then it must be a private folder of this user.
base::Error privateFolder(const std::string& path) {
  // mkdir creates just the last component, so callers pass parent folders first. An existing entry
  // is no failure yet; the checks below decide.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError(detail::WinCode(errno));
  struct stat st;
  // lstat does not follow a symbolic link, so a link to a folder fails the S_ISDIR check.
  if (lstat(path.c_str(), &st) != 0) return ErrnoError(detail::WinCode(errno));
  // Any right for group or others is refused: 0700 & 077 is 0, while 0750 & 077 leaves 050.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    return base::Errorf("winsim: папка {} не закрыта от других пользователей: {}", path,
                        ErrnoError(winapi::ERROR_ACCESS_DENIED));
  }
  return {};
}

// Tabs and line ends separate fields and records, so inside a field they are written as two
// characters. The backslash is doubled too, or unescape could not tell a written "\t" from a real
// tab.
std::string escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      // Any other character after a backslash stands for itself, which also turns the doubled
      // backslash back into one. A single backslash at the very end is kept.
      out += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> f;
  size_t i = 0;
  for (;;) {
    size_t j = line.find('\t', i);
    // Split first, unescape after: a tab that belongs to a field is still written as "\t" here and
    // cannot be taken for a separator. Empty fields are kept, so positions stay fixed.
    f.push_back(unescape(line.substr(i, j == std::string::npos ? std::string::npos : j - i)));
    if (j == std::string::npos) return f;
    i = j + 1;
  }
}

// Appends one record to Home()/shell/<name>; one write under an exclusive lock.
void record(const std::string& name, const std::vector<std::string>& fields) {
  std::string dir = Home();
  // The home comes first because its shell folder is created inside it. If either is not private,
  // the record is dropped and the caller is not told.
  if (privateFolder(dir) || privateFolder(dir + "/shell")) return;
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) line += (i ? "\t" : "") + escape(fields[i]);
  line += '\n';
  int fd = ::open((dir + "/shell/" + name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  flock(fd, LOCK_EX);
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  flock(fd, LOCK_UN);
  ::close(fd);
}

// One list of fields per line, oldest first; a file that does not exist yet gives an empty list.
std::vector<std::vector<std::string>> records(const std::string& name) {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(Home() + "/shell/" + name);
  std::string line;
  while (std::getline(in, line)) out.push_back(splitTabs(line));
  return out;
}

// Reads decimal digits up to the first other character; a field without any gives 0.
uint32_t number(const std::string& s) { return static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 10)); }

}  // namespace

base::Result<std::string> SessionFolder() {
  std::string home = Home();
  const char* id = std::getenv("VELKOR_WINSIM_SESSION");
  // An unset and an empty variable both mean session "1".
  std::string session = id && *id ? id : "1";
  // The name must stay one path component, or the folder could end up outside sessions.
  if (session.find('/') != std::string::npos || session == "." || session == "..") {
    return base::Fail(ErrnoError(winapi::ERROR_INVALID_NAME));
  }
  // From the outside in, since privateFolder makes one level at a time and checks each of them.
  for (const std::string& dir : {home, home + "/sessions", home + "/sessions/" + session}) {
    if (auto err = privateFolder(dir)) return base::Fail(err);
  }
  return home + "/sessions/" + session;
}

base::Error StartFromEnvironment() {
  // The program's processes share one credential store, as they do on Windows.
  if (const char* h = std::getenv("VELKOR_WINSIM_HOME"); h && *h) {
    // Done only when the environment names a home; the drives below are looked up in either case.
    if (auto err = KeepCredentialsIn(Home())) return err;
  }
  std::string drives = Home() + "/drives";
  DIR* d = opendir(drives.c_str());
  // No drives folder means no drives to map, which is not an error.
  if (!d) return {};
  base::Error first;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    // Just single letters count, which also skips "." and "..". A folder "c" becomes drive C.
    if (n.size() != 1 || !std::isalpha(static_cast<unsigned char>(n[0]))) continue;
    auto err = MapDrive(static_cast<char16_t>(std::toupper(static_cast<unsigned char>(n[0]))), drives + "/" + n);
    // One drive that fails does not keep the others from being mapped; the first error is what the
    // caller gets.
    if (err && !first) first = err;
  }
  closedir(d);
  return first;
}

base::Result<bool> ManifestLongPathAware(std::string_view manifest) {
  struct Parse {
    // depth counts the open elements; inAware is the depth at which longPathAware was opened, or 0
    // outside it. An open element has depth 1 or more, so 0 is free for that meaning.
    int depth = 0, inAware = 0;
    std::string text;
    bool aware = false;
  } st;
  XML_Parser p = XML_ParserCreateNS("UTF-8", '\x01');
  XML_SetUserData(p, &st);
  XML_SetElementHandler(
      p,
      [](void* u, const XML_Char* name, const XML_Char**) {
        auto* s = static_cast<Parse*>(u);
        ++s->depth;
        std::string_view n(name);
        // The parser gives names as namespace, \x01, local name. Only the local part is compared,
        // so the element is found under any namespace.
        if (auto sep = n.rfind('\x01'); sep != std::string_view::npos) n = n.substr(sep + 1);
        if (n == "longPathAware") {
          s->inAware = s->depth;
          s->text.clear();
        }
      },
      [](void* u, const XML_Char*) {
        auto* s = static_cast<Parse*>(u);
        // Compared before depth goes down, so the end tag of an element nested inside
        // longPathAware does not close it.
        if (s->inAware == s->depth) {
          // Space around the text is ignored but case is not: " true " counts, "True" does not. If
          // the element occurs again, the last one decides.
          s->aware = base::TrimSpace(s->text) == "true";
          s->inAware = 0;
        }
        --s->depth;
      });
  XML_SetCharacterDataHandler(p, [](void* u, const XML_Char* t, int len) {
    auto* s = static_cast<Parse*>(u);
    // Expat may deliver one text in several pieces, so they are gathered until the end tag.
    if (s->inAware) s->text.append(t, len);
  });
  // XML_TRUE marks this as the whole input, so an empty manifest or one with an unclosed element
  // is an error.
  bool ok = XML_Parse(p, manifest.data(), static_cast<int>(manifest.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(p);
  // Windows does not start a program whose manifest it cannot read.
  if (!ok) return std::unexpected(base::Error::New("манифест программы не читается"));
  return st.aware;
}

// An unreadable manifest ends the start before credentials and drives are set up. The long-path
// setting is declared before the drives are mapped.
base::Error StartProgram(std::string_view manifest) {
  TakeEnvironment();
  auto aware = ManifestLongPathAware(manifest);
  if (!aware) return aware.error();
  DeclareLongPathAware(*aware);
  return StartFromEnvironment();
}

std::vector<ShownBox> MessageBoxes() {
  std::vector<ShownBox> out;
  for (auto& f : records("message-boxes")) {
    // The fields are process id, type, caption and text, as MessageBoxW writes them; a line with
    // fewer is skipped.
    if (f.size() < 4) continue;
    out.push_back({number(f[0]), number(f[1]), f[2], f[3]});
  }
  return out;
}

std::vector<StartedProcess> StartedProcesses() {
  std::vector<StartedProcess> out;
  for (auto& f : records("processes")) {
    if (f.size() < 5) continue;
    // The third field is read as hexadecimal, unlike the two process numbers before it, and the
    // fourth must be exactly "hidden" to count as such.
    out.push_back({number(f[0]), number(f[1]), static_cast<uint32_t>(std::strtoul(f[2].c_str(), nullptr, 16)),
                   f[3] == "hidden", f[4]});
  }
  return out;
}

std::vector<uint32_t> ForegroundGrants() {
  std::vector<uint32_t> out;
  for (auto& f : records("foreground")) {
    // Field 0 is the process that called; field 1 is the one allowed to come to the foreground.
    if (f.size() >= 2) out.push_back(number(f[1]));
  }
  return out;
}

namespace detail {
// Gives other source files the use of record, which is local to this one.
void RecordShell(const std::string& file, const std::vector<std::string>& fields) { record(file, fields); }
}  // namespace detail

}  // namespace velkor::winsim

namespace velkor::winapi {

int32_t MessageBoxW(HWND, PCWSTR text, PCWSTR caption, uint32_t type) {
  std::string t = base::FromUTF16Z(text), c = base::FromUTF16Z(caption);
  winsim::RecordCall("MessageBoxW", c + ": " + t, 0);
  // The order of these fields is what MessageBoxes relies on. Caption and text may hold tabs and
  // line ends, since record escapes them.
  winsim::record("message-boxes", {std::to_string(getpid()), std::to_string(type), c, t});
  return IDOK;  // the user presses OK at once
}

BOOL AllowSetForegroundWindow(uint32_t processId) {
  winsim::RecordCall("AllowSetForegroundWindow", std::to_string(processId), 0);
  winsim::record("foreground", {std::to_string(getpid()), std::to_string(processId)});
  return TRUE;
}

}  // namespace velkor::winapi
