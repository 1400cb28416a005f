/*
 * Starting at logon is a scheduled task, handled entirely through schtasks.exe. Setting it up asks
 * for the task's XML and compares the marker in its description with one computed from program,
 * user and settings version; only a difference leads to a new definition, written to a temporary
 * file and imported. Removal deletes the task and, if that fails, reads the task list to learn
 * whether it was there at all. Both rely on one runner that collects the tool's output, error text
 * and exit code.
 */
#include "windows/install/autostart.h"

#include <expat.h>
#include <fmt/format.h>

#include <cstdlib>
#include <random>
#include <thread>

#include "base/text.h"
#include "base/utf16.h"
#include "core/arkel/sha256.h"
#include "platform/winapi/codepage.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/kernel.h"
#include "platform/winapi/objects.h"
#include "platform/winapi/process.h"
#include "windows/app/logfile.h"
#include "windows/app/process.h"
#include "windows/install/files.h"
#include "windows/syncroot/syncroot.h"

namespace velkor::install {

using namespace winapi;

namespace {

// Part of the marker. Raise it when the settings in taskXML change: tasks already registered are
// compared by marker alone and would otherwise keep the old ones.
constexpr const char* kSettingsVersion = "1";

// Everything a pipe gives until its writers have gone.
std::string drain(HANDLE h) {
  std::string out;
  char buf[4096];
  for (;;) {
    uint32_t n = 0;
    // When the last writer closes, ReadFile fails with a broken pipe; that is the normal end here.
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr) || n == 0) break;
    out.append(buf, n);
  }
  return out;
}

bool sameName(std::string_view a, std::string_view b) {
  // The casts matter: tolower is undefined for negative char values, which non-ASCII bytes can be.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) ==
                                                std::tolower(static_cast<unsigned char>(y)); });
}

}  // namespace

// Takes the first quoted column of each row: after the header, the row "\Foo","N/A","Ready" gives
// Foo. The header is told by its place, not its words, which depend on the system's language.
std::vector<std::string> listedTasks(const std::string& csv) {
  std::vector<std::string> names;
  size_t at = 0;
  bool header = true;
  while (at < csv.size()) {
    size_t end = csv.find('\n', at);
    std::string line = csv.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // Moved on before any continue below, or a skipped line would be read again forever.
    at = end == std::string::npos ? csv.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() < 2 || line[0] != '"') continue;
    auto close = line.find('"', 1);
    if (close == std::string::npos) continue;
    if (header) {  // the first line names the columns
      header = false;
      continue;
    }
    std::string name = line.substr(1, close - 1);
    // Only the leading backslash goes, so a task in a folder keeps its path: \A\B becomes A\B.
    if (name.starts_with("\\")) name.erase(0, 1);
    names.push_back(name);
  }
  return names;
}

// Equal inputs give an equal marker, so a changed program path or user shows as a different
// description. The arguments here must stay those written by taskXML.
std::string taskMarker(std::string_view program, std::string_view sid) {
  arkel::Sha256 h;
  h.Update(program);
  // A zero byte between the parts keeps "ab" + "c" apart from "a" + "bc". The length is given
  // because a plain literal would count as empty.
  h.Update(std::string_view("\0", 1));
  h.Update("--at-logon");
  h.Update(std::string_view("\0", 1));
  h.Update(sid);
  h.Update(std::string_view("\0", 1));
  h.Update("settings");
  h.Update(kSettingsVersion);
  return "Velkor autostart v1 " + h.Hex();
}

std::string escape(std::string_view text) { return base::EscapeXMLText(text); }

std::string utf16BOM(std::string_view utf8) {
  std::u16string w = base::ToUTF16(utf8);
  // The little-endian byte order mark; each unit then follows low byte first, so "A" becomes 41
  // 00.
  std::string out = "\xFF\xFE";
  for (char16_t c : w) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

// The definition starts the program for this user only, at their logon and without raised rights.
// PT0S means no time limit; without it the scheduler would stop a long-running program after its
// default limit. Program and SID are escaped, since a path may hold "&".
std::string taskXML(std::string_view program, std::string_view sid) {
  std::string s = escape(sid);
  std::vector<std::string> lines = {
      R"(<?xml version="1.0" encoding="UTF-16"?>)",
      R"(<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">)",
      "  <RegistrationInfo>",
      "    <Description>" + taskMarker(program, sid) + "</Description>",
      "  </RegistrationInfo>",
      "  <Triggers>",
      "    <LogonTrigger>",
      "      <Enabled>true</Enabled>",
      "      <UserId>" + s + "</UserId>",
      "    </LogonTrigger>",
      "  </Triggers>",
      "  <Principals>",
      R"(    <Principal id="Author">)",
      "      <UserId>" + s + "</UserId>",
      "      <LogonType>InteractiveToken</LogonType>",
      "      <RunLevel>LeastPrivilege</RunLevel>",
      "    </Principal>",
      "  </Principals>",
      "  <Settings>",
      "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>",
      "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>",
      "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>",
      "    <AllowHardTerminate>false</AllowHardTerminate>",
      "    <StartWhenAvailable>false</StartWhenAvailable>",
      "    <AllowStartOnDemand>true</AllowStartOnDemand>",
      "    <Enabled>true</Enabled>",
      "    <Hidden>false</Hidden>",
      "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>",
      "    <Priority>5</Priority>",
      "  </Settings>",
      R"(  <Actions Context="Author">)",
      "    <Exec>",
      "      <Command>" + escape(program) + "</Command>",
      "      <Arguments>--at-logon</Arguments>",
      "    </Exec>",
      "  </Actions>",
      "</Task>",
  };
  std::string text;
  for (auto& l : lines) text += l + "\r\n";
  return utf16BOM(text);
}

namespace {

// The parse of a task definition: the text of RegistrationInfo/Description
// directly below the root.
struct DescriptionParse {
  // The root has depth 1, RegistrationInfo 2 and Description 3.
  int depth = 0;
  bool inInfo = false, inDesc = false, found = false;
  std::string text;
};

std::string_view localName(const char* name) {
  // With namespaces on, expat gives the URI, the separator and then the name; only the part after
  // the separator is kept.
  std::string_view n(name);
  auto sep = n.rfind('\x01');  // namespace separator given to the parser
  return sep == std::string_view::npos ? n : n.substr(sep + 1);
}

}  // namespace

// Gives the trimmed description and whether the XML could be parsed. A definition without a
// description is still parsed, giving an empty text and true.
std::pair<std::string, bool> taskDescription(std::string_view bytes) {
  std::string text;
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") {
    std::u16string w;
    // Starts after the mark; an odd last byte is dropped.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      w += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                 static_cast<unsigned char>(bytes[i + 1]) << 8);
    }
    text = base::FromUTF16(w);
  } else {
    text = std::string(bytes);
  }
  // The text is decoded already: the declaration's encoding is overridden.
  XML_Parser p = XML_ParserCreateNS("UTF-8", '\x01');
  if (!p) return {"", false};
  DescriptionParse st;
  XML_SetUserData(p, &st);
  XML_SetElementHandler(
      p,
      [](void* u, const char* name, const char**) {
        auto* s = static_cast<DescriptionParse*>(u);
        ++s->depth;
        auto n = localName(name);
        if (s->depth == 2 && n == "RegistrationInfo") s->inInfo = true;
        // Depth and parent are both checked, so a Description elsewhere in the document is not
        // taken, and only the first one counts.
        if (s->depth == 3 && s->inInfo && n == "Description" && !s->found) {
          s->inDesc = true;
          s->found = true;
        }
      },
      [](void* u, const char*) {
        auto* s = static_cast<DescriptionParse*>(u);
        // The end handler sees the depth of the element being closed, so it is lowered last.
        if (s->depth == 3) s->inDesc = false;
        if (s->depth == 2) s->inInfo = false;
        --s->depth;
      });
  XML_SetCharacterDataHandler(p, [](void* u, const char* t, int len) {
    auto* s = static_cast<DescriptionParse*>(u);
    // Expat may deliver one text in several pieces, so they are joined.
    if (s->inDesc) s->text.append(t, len);
  });
  // The final flag makes a document that was cut short fail.
  bool ok = XML_Parse(p, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(p);
  if (!ok) return {"", false};
  return {std::string(base::TrimSpace(st.text)), true};
}

// Only the marker is compared: a setting changed by hand under the same description still counts
// as current.
bool taskCurrent(std::string_view bytes, std::string_view program, std::string_view sid) {
  auto [desc, ok] = taskDescription(bytes);
  return ok && desc == taskMarker(program, sid);
}

std::string oemText(std::string_view bytes) {
  if (bytes.empty() || bytes.starts_with("\xFF\xFE")) return std::string(bytes);
  // Bytes that are not UTF-8 do not survive the round trip, as they turn into replacement
  // characters. A lone byte 8F, for example, fails here and is then read in the OEM code page,
  // where page 866 makes it "П".
  if (base::FromUTF16(base::ToUTF16(bytes)) == bytes) return std::string(bytes);  // valid UTF-8
  // The first call only asks for the length, the second fills the buffer.
  int32_t n = MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int32_t>(bytes.size()), nullptr, 0);
  if (n <= 0) return std::string(bytes);
  std::u16string w(n, u'\0');
  if (MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int32_t>(bytes.size()), w.data(), n) != n) {
    return std::string(bytes);
  }
  return base::FromUTF16(w);
}

// Runs the tool without a window and waits for it to end. The output is returned even when the
// exit code tells of a failure, and the tool's own error text is added to the error.
ToolRun runSchtasks(const std::vector<std::string>& args) {
  ToolRun r;
  auto sys = files::SystemFolder();
  if (!sys) {
    r.err = base::Errorf("системная папка: {}", sys.error());
    return r;
  }
  // The full path keeps a program of the same name elsewhere on the search path from being
  // started.
  app::Command c{*sys + "\\schtasks.exe", args, CREATE_NO_WINDOW, true};
  auto program = base::ToUTF16Path(c.Program);
  std::u16string line = base::ToUTF16(app::CommandLine(c));
  if (!program) {
    r.err = program.error();
    return r;
  }
  HANDLE outR = nullptr, outW = nullptr, errR = nullptr, errW = nullptr;
  // The child gets only handles made inheritable: without it the tool's
  // answer and its refusal text would never reach us.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!CreatePipe(&outR, &outW, &inherit, 0)) {
    r.err = LastError();
    return r;
  }
  if (!CreatePipe(&errR, &errW, &inherit, 0)) {
    r.err = LastError();
    CloseHandle(outR);
    CloseHandle(outW);
    return r;
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.wShowWindow = SW_HIDE;
  si.hStdOutput = outW;
  si.hStdError = errW;
  PROCESS_INFORMATION pi{};
  bool started = CreateProcessW(program->c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                nullptr, &si, &pi);
  // Taken before the handles are closed, as those calls may change the last error.
  base::Error startErr = started ? base::Error() : LastError();
  // Our copies of the write ends go, so the reads end with the tool.
  CloseHandle(outW);
  CloseHandle(errW);
  std::string out, err;
  if (started) {
    // Both pipes are read at once: if the tool filled the one nobody was reading, it would block,
    // and the read of the other would never end.
    std::jthread errReader([&] { err = drain(errR); });
    out = drain(outR);
    errReader.join();
    // Closed pipes do not mean the process has ended, and before that the exit code would read as
    // still active.
    WaitForSingleObject(pi.hProcess, INFINITE);
    // Stays 1, a failure, if the exit code cannot be read.
    uint32_t code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    if (code != 0) {
      r.err = base::Error::Typed(ExitStatus{code}, fmt::format("schtasks.exe: код выхода {}", code));
    }
  } else {
    r.err = base::Errorf("schtasks.exe не запустился: {}", startErr);
  }
  CloseHandle(outR);
  CloseHandle(errR);
  r.out = oemText(out);
  if (r.err) {
    std::string text(base::TrimSpace(oemText(err)));
    if (!text.empty()) r.err = base::Errorf("{}: {}", r.err, text);
  }
  return r;
}

// Does nothing when the registered task is current. A failed query is not reported: a missing task
// looks the same, and the create call below settles both.
base::Error EnsureAutostartAs(const std::string& name, const std::string& program) {
  if (!files::Absolute(program)) {
    return base::Error::New("задание запуска при входе: путь программы не полный: " + program);
  }
  auto sid = syncroot::UserSID();
  if (!sid) return sid.error();
  auto q = runSchtasks({"/Query", "/TN", name, "/XML"});
  if (!q.err && taskCurrent(q.out, program, *sid)) return {};

  std::string data = files::DataFolder();
  if (auto err = app::MakeFolders(data)) return err;
  // Clears definitions left behind by a run that ended before removing its own.
  files::RemoveMatching(data, "autostart-*.xml");
  std::random_device rd;
  std::string tmp;
  base::Error err;
  for (int i = 0; i < 10; ++i) {
    tmp = fmt::format("{}\\autostart-{:08x}{:08x}.xml", data, rd(), rd());
    err = files::WriteNew(tmp, taskXML(program, *sid));
    // Only a name already taken is worth another try; success and other errors leave the loop at
    // once.
    if (!winapi::IsErrno(err, ERROR_FILE_EXISTS) && !winapi::IsErrno(err, ERROR_ALREADY_EXISTS)) break;
  }
  if (err) return err;
  // /F replaces a task of the same name without asking, as nobody could answer the question.
  auto c = runSchtasks({"/Create", "/XML", tmp, "/TN", name, "/F"});
  // Removed before the result is looked at, so it goes after a failure too.
  files::Remove(tmp);
  if (c.err) return base::Errorf("задание запуска при входе: {}", c.err);
  return {};
}

base::Error EnsureAutostart(const std::string& program) { return EnsureAutostartAs(kTaskName, program); }

base::Error RemoveAutostartAs(const std::string& name) {
  auto d = runSchtasks({"/Delete", "/TN", name, "/F"});
  if (!d.err) return {};
  // The tool fails alike for a missing task, a refusal and a stopped
  // scheduler: only a listing without the name tells that the task is gone.
  auto list = runSchtasks({"/Query", "/FO", "CSV"});
  // Without a listing it stays unknown whether the task is gone, so this is a failure.
  if (list.err) return base::Errorf("удаление задания запуска при входе: {}", list.err);
  for (auto& listed : listedTasks(list.out)) {
    // The task is still there, so the reason given is the one from the delete.
    if (sameName(listed, name)) return base::Errorf("удаление задания запуска при входе: {}", d.err);
  }
  return {};
}

}  // namespace velkor::install
