// The program swap of a self-update. The installed program starts the verified
// download with "--update <installed> --pids <ids>" (Start) and then ends its
// work; the download, in its --update role, waits for those processes to end,
// copies itself next to the installed program and moves the copy over it
// (Swap), makes sure no old process still runs it (Alive), and starts the
// installed program again. Every call blocks its caller's task: Start up to the
// settle time, Swap up to the wait plus the replace limit. A missing log
// function drops the lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "platform/winapi/types.h"

namespace velkor::install {

// The durations of the swap; tests shorten them.
struct SwapTimes {
  std::chrono::milliseconds Settled{3000};  // how long a started program must keep running
  std::chrono::milliseconds Wait{120000};   // for all old processes together
  std::chrono::milliseconds Replace{90000}; // for the move over the installed file
  std::chrono::milliseconds Retry{500};     // between tries of the move
};

// Starts the new program for the swap, outside the caller's job when the
// system allows it; fails when it cannot start or ends within Settled.
base::Error Start(const std::string& program, const std::string& installed, const std::vector<uint32_t>& ids,
                  base::LogFn log, const SwapTimes& t = {});
// Waits for the old processes, then puts the new program over the installed one.
base::Error Swap(const std::string& installed, const std::string& program, const std::vector<uint32_t>& ids,
                 base::LogFn log, const SwapTimes& t = {});
// The processes Start hands over: this one, then its parent when the parent
// runs the installed program (the watchdog that started the engine).
std::vector<uint32_t> OwnPIDs(const std::string& installed);
// Whether one of the processes still runs the program file.
bool Alive(const std::vector<uint32_t>& ids, const std::string& program);

// Internal steps, open to the tests.
// The started child's own handle: an error when it ended within the limit (the handle is closed).
base::Error settled(winapi::HANDLE child, std::chrono::milliseconds limit);
// Waits for each process until one deadline; those still running only give a log line.
void waitPIDs(const std::vector<uint32_t>& ids, std::chrono::milliseconds limit, const base::LogFn& log);
// Whether the process runs that program file (case and redundant separators ignored).
bool imageIs(winapi::HANDLE process, const std::string& program);
base::Error copyNew(const std::string& source, const std::string& target);
base::Error replace(const std::string& source, const std::string& target, std::chrono::milliseconds limit,
                    std::chrono::milliseconds retry);
// Go's %v of a duration ("2m0s", "1.5s", "500ms").
std::string goDuration(std::chrono::milliseconds d);

}  // namespace velkor::install
