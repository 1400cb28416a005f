// A program started by a journey through the real CreateProcessW, as Explorer or
// the logon task would start it: an environment block of its own, standard input
// from a file, standard output and error into files, and the message boxes it shows
// read and answered (no one sits at a Wine desktop to press OK).
#pragma once

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/utf16.h"

namespace velkor::winetest {

inline std::wstring Wide(std::string_view s) {
  auto u = base::ToUTF16(s);
  return std::wstring(u.begin(), u.end());
}
inline std::string Narrow(std::wstring_view s) {
  return base::FromUTF16(std::u16string_view(reinterpret_cast<const char16_t*>(s.data()), s.size()));
}

// The whole content of a file, or none when it cannot be read.
inline std::optional<std::string> ReadFile(const std::string& path) {
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string out;
  char buf[65536];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  CloseHandle(h);
  return out;
}
inline std::string Text(const std::string& path) { return ReadFile(path).value_or(""); }

// A Windows program's text output ends its lines with CR LF: the journeys compare lines.
inline std::string Lines(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

inline bool WriteFile(const std::string& path, std::string_view content) {
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  bool ok = content.empty() || (::WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &n, nullptr) &&
                                n == content.size());
  CloseHandle(h);
  return ok;
}

inline bool Exists(const std::string& path) { return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

// Creates the folder and its parents.
inline bool MakeFolders(const std::string& path) {
  std::string cur;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\') {
      cur = path.substr(0, i);
      if (cur.size() > 2 && !Exists(cur)) CreateDirectoryW(Wide(cur).c_str(), nullptr);
    }
  }
  return Exists(path);
}

// Removes a folder with everything in it (SHFileOperation would need a shell; this is enough here).
inline void RemoveAll(const std::string& path) {
  DWORD a = GetFileAttributesW(Wide(path).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return;
  if (!(a & FILE_ATTRIBUTE_DIRECTORY) || (a & FILE_ATTRIBUTE_REPARSE_POINT)) {
    SetFileAttributesW(Wide(path).c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(Wide(path).c_str());
    RemoveDirectoryW(Wide(path).c_str());
    return;
  }
  WIN32_FIND_DATAW d;
  HANDLE f = FindFirstFileW(Wide(path + "\\*").c_str(), &d);
  if (f != INVALID_HANDLE_VALUE) {
    do {
      std::wstring n = d.cFileName;
      if (n != L"." && n != L"..") RemoveAll(path + "\\" + Narrow(n));
    } while (FindNextFileW(f, &d));
    FindClose(f);
  }
  RemoveDirectoryW(Wide(path).c_str());
}

// One argument quoted for a command line as the C runtime splits it.
inline std::wstring Quote(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

// A message box a program showed: its title and text.
struct Box {
  std::string caption, text;
};

// The environment of this process with some variables replaced (a value of none
// leaves the variable out), as a block for CreateProcessW.
using Environment = std::map<std::wstring, std::optional<std::wstring>>;

inline std::wstring EnvironmentBlock(const Environment& changes) {
  auto upper = [](std::wstring s) {
    CharUpperBuffW(s.data(), static_cast<DWORD>(s.size()));
    return s;
  };
  std::map<std::wstring, std::wstring> vars;  // by the upper-case name: the block is sorted so
  wchar_t* all = GetEnvironmentStringsW();
  for (const wchar_t* p = all; *p; p += wcslen(p) + 1) {
    std::wstring v = p;
    auto eq = v.find(L'=', 1);
    if (eq == std::wstring::npos) continue;
    vars[upper(v.substr(0, eq))] = v;
  }
  FreeEnvironmentStringsW(all);
  for (auto& [name, value] : changes) {
    if (value) {
      vars[upper(name)] = name + L"=" + *value;
    } else {
      vars.erase(upper(name));
    }
  }
  std::wstring block;
  for (auto& [k, v] : vars) block += v + L'\0';
  block += L'\0';
  return block;
}

// Whether this desktop can show a top-level window (Wine needs a display or its
// null display driver for one).
inline bool CanShowWindows() {
  HWND w = CreateWindowExW(0, L"STATIC", L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  if (!w) return false;
  DestroyWindow(w);
  return true;
}

// A started program. The destructor ends it when it still runs.
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (h_) {
      if (!code_) TerminateProcess(h_, 255), WaitForSingleObject(h_, 5000);
      CloseHandle(h_);
    }
  }

  // Starts program with args; base names its files: base.in (input), base.out, base.err.
  static std::unique_ptr<Process> Start(const std::string& program, const std::vector<std::string>& args,
                                        const Environment& env, const std::string& base, const std::string& input,
                                        std::string& error) {
    auto p = std::make_unique<Process>();
    p->out_ = base + ".out";
    p->err_ = base + ".err";
    WriteFile(base + ".in", input);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE in = CreateFileW(Wide(base + ".in").c_str(), GENERIC_READ, FILE_SHARE_READ, &sa, OPEN_EXISTING, 0, nullptr);
    HANDLE out = CreateFileW(Wide(p->out_).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    HANDLE err = CreateFileW(Wide(p->err_).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    std::wstring cmd = Quote(Wide(program));
    for (auto& a : args) cmd += L" " + Quote(Wide(a));
    std::wstring block = EnvironmentBlock(env);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    std::wstring app = Wide(program);
    BOOL ok = CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                             block.data(), nullptr, &si, &pi);
    DWORD last = GetLastError();
    for (HANDLE h : {in, out, err}) {
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    if (!ok) {
      error = "CreateProcessW " + program + ": error " + std::to_string(last);
      return nullptr;
    }
    CloseHandle(pi.hThread);
    p->h_ = pi.hProcess;
    p->pid_ = pi.dwProcessId;
    return p;
  }

  // Waits up to limit for the end, answering message boxes meanwhile; the exit code.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if (code_) return code_;
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      AnswerBoxes();
      if (WaitForSingleObject(h_, 20) == WAIT_OBJECT_0) {
        DWORD c = 0;
        GetExitCodeProcess(h_, &c);
        code_ = static_cast<int>(c);
        return code_;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    }
  }

  // Ends the program at once (as the task manager would).
  void Kill() {
    if (h_ && !code_) {
      TerminateProcess(h_, 255);
      WaitForSingleObject(h_, 10000);
      code_ = 255;
    }
  }

  DWORD Pid() const { return pid_; }
  std::optional<int> Code() const { return code_; }
  std::string Out() const { return Lines(Text(out_)); }
  std::string Err() const { return Lines(Text(err_)); }
  // The message boxes the program has shown, each answered with OK.
  const std::vector<Box>& Boxes() {
    AnswerBoxes();
    return boxes_;
  }

 private:
  void AnswerBoxes() {
    struct Find {
      DWORD pid;
      std::vector<HWND> found;
    } find{pid_, {}};
    EnumWindows(
        [](HWND w, LPARAM lp) -> BOOL {
          auto* f = reinterpret_cast<Find*>(lp);
          DWORD pid = 0;
          GetWindowThreadProcessId(w, &pid);
          wchar_t cls[64] = {};
          GetClassNameW(w, cls, 64);
          if (pid == f->pid && std::wstring(cls) == L"#32770" && IsWindowVisible(w)) f->found.push_back(w);
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&find));
    for (HWND w : find.found) {
      if (std::find(answered_.begin(), answered_.end(), w) != answered_.end()) continue;
      wchar_t caption[512] = {}, text[8192] = {};
      GetWindowTextW(w, caption, 512);
      GetDlgItemTextW(w, 0xFFFF, text, 8192);  // the message box's text control
      boxes_.push_back({Narrow(caption), Narrow(text)});
      answered_.push_back(w);
      PostMessageW(w, WM_COMMAND, IDOK, 0);
    }
  }

  HANDLE h_ = nullptr;
  DWORD pid_ = 0;
  std::optional<int> code_;
  std::string out_, err_;
  std::vector<Box> boxes_;
  std::vector<HWND> answered_;
};

}  // namespace velkor::winetest
