// The thumbnail provider's COM class as a local server of this program: its
// per-user registration, the class object and its objects laid out by hand
// (IClassFactory; IThumbnailProvider with an embedded IInitializeWithItem
// sharing one reference count), the engine's server over a Provider, and the
// fallback server that Explorer starts when no engine runs, which refuses every
// request and exits after 10 s without one, 30 s after its start at the latest.
// Calls arrive on COM's threads, several at once; no failure crosses an entry
// point: each answers its failure code, reports to the crash reporter and logs
// at most once a minute. A stop function may be called from any thread, more
// than once; it returns when the class object has been revoked.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/result.h"
#include "windows/thumbs/provider.h"

namespace velkor::thumbs {

inline constexpr const char* ClassID = "{836F6ED6-2763-42AB-8B51-D52462146882}";

// Writes HKCU\Software\Classes\CLSID\{…}\LocalServer32 = "\"program\" --thumbnails"
// when it differs.
base::Error Register(const std::string& program);

// The resolver: Explorer's file-system path → the item, or none (not a file of
// the sync root in sync with the index).
using Resolver = std::function<std::optional<Item>(const std::string& path)>;

using StopFunc = std::function<void()>;

// What tests replace: the clock of the once-a-minute log limit and of the
// fallback's idle times.
struct ServerOptions {
  base::Clock* clock = nullptr;  // null: the real clock
};

// Registers the class object that answers through the provider.
base::Result<StopFunc> Serve(Resolver resolve, std::shared_ptr<Provider> p, base::LogFn log,
                             ServerOptions opts = {});

// The fallback server: 1 when the class object cannot be registered, else 0
// once it has stopped serving.
int Fallback(base::LogFn log, ServerOptions opts = {});

// Whether the arguments after the program name ask for the fallback server:
// "--thumbnails" or "-thumbnails", then only "-Embedding" or "/Embedding" in any case.
bool FallbackArgs(const std::vector<std::string>& args);

}  // namespace velkor::thumbs
