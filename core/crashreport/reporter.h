// The crash reporter: at most one per process (the engine role starts it).
// Start arms the fatal-crash hook (system.h) on "crash.txt" in the report folder
// after turning the text a crashed run left there into a "fatal" report, and
// starts the one sender task (queue.h). Recovered turns a failure that a
// thread's guard caught into an "error" report with the current stack and
// queues it at once (3 per signature per process).
//
// Thread-safety: Recovered and Enabled may be called from any thread, also
// while Start or the stop function runs; Recovered never throws.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "core/api/http.h"
#include "core/crashreport/report.h"

namespace velkor::crashreport {

// Stops the reporter once, however often called: removes the registration and
// waits for the sender task (aborting a request in flight).
using StopFunc = std::function<void()>;

// Starts the process's reporter with the collector address dsn, the Context of
// every report, the report folder, an HTTP client (null: the sender's own) and a
// log function (may be empty). When the reporter stays off, the stop function
// does nothing.
StopFunc Start(std::string_view dsn, Context ctx, std::string dir, std::shared_ptr<api::HTTPClient> http = nullptr,
               base::LogFn log = nullptr);

// True while a reporter is registered.
bool Enabled();

// Reports a caught failure: an exception (null: nothing), an error value (empty:
// nothing) or a message. The stack is the calling thread's.
void Recovered(std::exception_ptr caught) noexcept;
void Recovered(const base::Error& err) noexcept;
void Recovered(std::string_view message) noexcept;

}  // namespace velkor::crashreport
