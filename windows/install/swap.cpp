/*
 * Replaces an installed program file with a newly downloaded one, split over two processes. Start
 * launches the new file through spawn and gives its handle to settled, where a timed wait decides
 * whether the launch counts. Swap runs waitPIDs, copyNew and replace in that order, so the
 * installed path keeps the old file until a complete copy can be moved over it. The calls share no
 * state beyond the paths and process IDs passed to them. Since an ID may be gone or reused,
 * OwnPIDs and Alive also compare the process image through imageIs.
 */
#include "windows/install/swap.h"

#include <fmt/format.h>

#include <thread>

#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/kernel.h"
#include "platform/winapi/objects.h"
#include "platform/winapi/process.h"
#include "windows/app/process.h"
#include "windows/install/install.h"

namespace velkor::install {

using namespace winapi;
using namespace std::chrono;

namespace {

void say(const base::LogFn& log, const std::string& line) {
  if (log) log(line);
}

std::string tempFolder() {
  std::u16string buf(32768, u'\0');
  uint32_t n = GetTempPathW(static_cast<uint32_t>(buf.size()), buf.data());
  // On success n leaves out the final null; for a buffer too small it is the needed size, so n >=
  // size is a failure too.
  if (n == 0 || n >= buf.size()) return {};
  buf.resize(n);
  return base::FromUTF16(buf);
}

// On success the caller owns pi.hProcess and has to close it; for Start, settled does that. The
// command line comes by value because CreateProcessW may write into its buffer, and Start needs
// its own copy intact for a second try.
base::Result<PROCESS_INFORMATION> spawn(const std::string& program, std::u16string line, uint32_t flags) {
  auto p = base::ToUTF16Path(program);
  if (!p) return base::Fail(p.error());
  std::u16string dir = base::ToUTF16(tempFolder());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(p->c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr,
                      dir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
    return base::Fail(LastError());
  }
  CloseHandle(pi.hThread);
  return pi;
}

}  // namespace

std::string goDuration(milliseconds d) {
  int64_t ms = d.count();
  if (ms == 0) return "0s";
  if (ms < 1000) return fmt::format("{}ms", ms);
  int64_t h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, frac = ms % 1000;
  std::string sec = std::to_string(s);
  if (frac) {
    // Padded to three digits so that 1005 ms reads 1.005s, not 1.5s; a non-zero frac keeps the
    // trimming loop from emptying the string.
    std::string f = fmt::format("{:03}", frac);
    while (f.back() == '0') f.pop_back();
    sec += "." + f;
  }
  if (h) return fmt::format("{}h{}m{}s", h, m, sec);
  if (m) return fmt::format("{}m{}s", m, sec);
  return sec + "s";
}

base::Error Start(const std::string& program, const std::string& installed, const std::vector<uint32_t>& ids,
                  base::LogFn log, const SwapTimes& t) {
  std::string list;
  for (size_t i = 0; i < ids.size(); ++i) list += (i ? "," : "") + std::to_string(ids[i]);
  std::u16string line = base::ToUTF16(app::CommandLine({program, {"--update", installed, "--pids", list}}));
  auto started = spawn(program, line, CREATE_NO_WINDOW | CREATE_BREAKAWAY_FROM_JOB);
  // Any failure of the first launch leads to the second, since a job may forbid breaking away; if
  // both fail, the second error is returned.
  if (started) {
    say(log, "Новая программа запущена вне задания вызвавшего");
  } else {
    auto again = spawn(program, line, CREATE_NO_WINDOW);
    if (!again) return again.error();
    say(log, "Новая программа запущена внутри задания вызвавшего (выход из задания отклонён: " +
                 started.error().Message() + ")");
    started = again;
  }
  return settled(started->hProcess, t.Settled);
}

// The child's own handle is waited on: a process that could not be watched is
// never taken for one that runs.
base::Error settled(HANDLE child, milliseconds limit) {
  uint32_t w = WaitForSingleObject(child, static_cast<uint32_t>(limit.count()));
  base::Error err;
  if (w == WAIT_TIMEOUT) {
    // Still running: it is let go.
  } else if (w != WAIT_OBJECT_0) {
    err = base::Errorf("за новой программой не проследить: {}", LastError());
  } else {
    uint32_t code = 0;
    if (!GetExitCodeProcess(child, &code)) {
      err = base::Error::New("новая программа закончилась сразу после запуска");
    } else {
      err = base::Error::New(fmt::format("новая программа закончилась сразу после запуска (код {})",
                                         code == STILL_ACTIVE ? -1 : static_cast<int32_t>(code)));
    }
  }
  // Closed after the error texts are made, because CloseHandle may change the last error. Closing
  // the handle does not end a child that still runs.
  CloseHandle(child);
  return err;
}

void waitPIDs(const std::vector<uint32_t>& ids, milliseconds limit, const base::LogFn& log) {
  auto deadline = steady_clock::now() + limit;
  for (uint32_t id : ids) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, id);
    if (!h) continue;  // gone already
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    // With a limit of 1 s, a process that outlasts it leaves 0 ms for the next one, which is then
    // just polled. Without the clamp, -1 cast to uint32_t would be INFINITE.
    uint32_t ms = left.count() > 0 ? static_cast<uint32_t>(left.count()) : 0;
    if (WaitForSingleObject(h, ms) != WAIT_OBJECT_0) {
      say(log, fmt::format("Процесс {} прежней программы не закончился за {}", id, goDuration(limit)));
    }
    CloseHandle(h);
  }
}

bool imageIs(HANDLE process, const std::string& program) {
  std::u16string buf(32768, u'\0');
  uint32_t size = static_cast<uint32_t>(buf.size());
  // size goes in as the buffer's capacity and comes back as the length without the null. A failed
  // query counts as another program.
  if (!QueryFullProcessImageNameW(process, 0, buf.data(), &size)) return false;
  buf.resize(size);
  return SamePath(base::FromUTF16(buf), program);
}

std::vector<uint32_t> OwnPIDs(const std::string& installed) {
  std::vector<uint32_t> ids{GetCurrentProcessId()};
  HANDLE self = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, ids[0]);
  if (!self) return ids;
  PROCESS_BASIC_INFORMATION b{};
  NTSTATUS st = NtQueryInformationProcess(self, ProcessBasicInformation, &b, sizeof b, nullptr);
  CloseHandle(self);
  if (st != STATUS_SUCCESS || b.InheritedFromUniqueProcessId == 0) return ids;
  auto parentId = static_cast<uint32_t>(b.InheritedFromUniqueProcessId);
  HANDLE parent = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parentId);
  if (!parent) return ids;  // a parent that cannot be opened is left out
  // The parent may have ended and its ID gone to an unrelated process, so the image decides
  // whether it is handed over.
  if (imageIs(parent, installed)) ids.push_back(parentId);
  CloseHandle(parent);
  return ids;
}

bool Alive(const std::vector<uint32_t>& ids, const std::string& program) {
  for (uint32_t id : ids) {
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (!h) continue;
    // A zero wait just polls: an ended process is signalled, though it can still be opened while
    // someone holds a handle to it. The image check rules out a reused ID.
    bool runs = WaitForSingleObject(h, 0) == WAIT_TIMEOUT && imageIs(h, program);
    CloseHandle(h);
    if (runs) return true;
  }
  return false;
}

base::Error copyNew(const std::string& source, const std::string& target) {
  auto src = base::ToUTF16Path(source);
  if (!src) return src.error();
  auto dst = base::ToUTF16Path(target);
  if (!dst) return dst.error();
  HANDLE in = CreateFileW(src->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
  if (in == INVALID_HANDLE_VALUE) return LastError();
  base::Error err;
  // A leftover target goes first because CREATE_NEW refuses an existing file.
  if (!DeleteFileW(dst->c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) err = LastError();
  HANDLE out = INVALID_HANDLE_VALUE;
  if (!err) {
    out = CreateFileW(dst->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) err = LastError();
  }
  if (!err) {
    std::vector<char> buf(1 << 20);
    for (;;) {
      uint32_t got = 0;
      if (!ReadFile(in, buf.data(), static_cast<uint32_t>(buf.size()), &got, nullptr)) {
        err = LastError();
        break;
      }
      if (got == 0) break;
      uint32_t at = 0;
      while (at < got && !err) {
        uint32_t put = 0;
        if (!WriteFile(out, buf.data() + at, got - at, &put, nullptr)) err = LastError();
        at += put;
      }
      if (err) break;
    }
    if (!err && !FlushFileBuffers(out)) err = LastError();
    // CloseHandle stands first in the condition so that the file is closed after a failure too;
    // the earlier error wins. The file was opened without sharing, so replace could not move it
    // while this handle is open.
    if (!CloseHandle(out) && !err) err = LastError();
  }
  CloseHandle(in);
  return err;
}

base::Error replace(const std::string& source, const std::string& target, milliseconds limit, milliseconds retry) {
  auto src = base::ToUTF16Path(source);
  if (!src) return src.error();
  auto dst = base::ToUTF16Path(target);
  if (!dst) return dst.error();
  auto deadline = steady_clock::now() + limit;
  for (;;) {
    // Swap passes two names in one folder, so this is a rename and no half-written file appears
    // under the installed name.
    if (MoveFileExW(src->c_str(), dst->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    uint32_t code = GetLastError();
    bool busy = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_USER_MAPPED_FILE;
    // The deadline is checked after a try, so even a zero limit gives one; the last sleep can
    // overrun the limit by about one retry.
    if (!busy || steady_clock::now() >= deadline) return ErrnoError(code);
    std::this_thread::sleep_for(retry);
  }
}

base::Error Swap(const std::string& installed, const std::string& program, const std::vector<uint32_t>& ids,
                 base::LogFn log, const SwapTimes& t) {
  // Processes still running after this are no error here: the move below may then meet a busy file
  // and has its own retries.
  waitPIDs(ids, t.Wait, log);
  std::string next = installed + ".new";
  // Serves both failure paths, so that no partial copy stays beside the program; a failed deletion
  // is not reported.
  auto drop = [&] {
    if (auto w = base::ToUTF16Path(next)) DeleteFileW(w->c_str());
  };
  if (auto err = copyNew(program, next)) {
    drop();
    return base::Errorf("новая программа не записана рядом с прежней: {}", err);
  }
  if (auto err = replace(next, installed, t.Replace, t.Retry)) {
    drop();
    return base::Errorf("прежняя программа не заменена: {}", err);
  }
  say(log, "Программа заменена новой");
  return {};
}

}  // namespace velkor::install
