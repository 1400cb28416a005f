/*
 * Builds a Windows command line from a Command, creates the process and keeps its handle for
 * waiting and killing. Start quotes through CommandLine and QuoteArg, converts to UTF-16 and
 * returns an owning Child. Wait and Kill then work on that handle alone.
 */
#include "windows/app/process.h"

#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/kernel.h"
#include "platform/winapi/objects.h"
#include "platform/winapi/process.h"

namespace velkor::app {

using namespace winapi;

std::string QuoteArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') {
      // n backslashes before a quote become 2n+1: one backslash and a quote come out as three
      // backslashes and the quote, which split back to the original pair.
      out.append(slashes * 2 + 1, '\\');
    } else {
      out.append(slashes, '\\');
    }
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, '\\');  // before the closing quote
  out += '"';
  return out;
}

std::string CommandLine(const Command& c) {
  std::string line = QuoteArg(c.Program);
  for (const auto& a : c.Args) line += " " + QuoteArg(a);
  return line;
}

base::Result<std::unique_ptr<Child>> Child::Start(const Command& c) {
  auto program = base::ToUTF16Path(c.Program);
  if (!program) return base::Fail(program.error());
  auto line = base::ToUTF16Path(CommandLine(c));
  if (!line) return base::Fail(line.error());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (c.Hidden) {
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
  }
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it gets the mutable buffer of line.
  if (!CreateProcessW(program->c_str(), line->data(), nullptr, nullptr, FALSE, c.Flags, nullptr, nullptr, &si,
                      &pi)) {
    return base::Fail(LastError());
  }
  // The thread handle is not used again and would leak; the process handle passes to Child.
  CloseHandle(pi.hThread);
  return std::unique_ptr<Child>(new Child(Handle(pi.hProcess), pi.dwProcessId));
}

std::optional<int> Child::Wait(std::optional<std::chrono::milliseconds> d) {
  uint32_t r = WaitForSingleObject(h_.get(), d ? static_cast<uint32_t>(d->count()) : INFINITE);
  if (r == WAIT_TIMEOUT) return std::nullopt;
  uint32_t code = 0;
  if (r != WAIT_OBJECT_0 || !GetExitCodeProcess(h_.get(), &code) || code == STILL_ACTIVE) return -1;
  return static_cast<int>(code);
}

base::Error Child::Kill() {
  if (!TerminateProcess(h_.get(), 1)) return LastError();
  return {};
}

}  // namespace velkor::app
