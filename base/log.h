// The one-line log function every component takes; the wiring adds the prefix.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace velkor::base {

using LogFn = std::function<void(std::string_view)>;

// A log function that adds a prefix ("Зеркало: ") to every line; nothing when log is empty.
inline LogFn Prefixed(LogFn log, std::string prefix) {
  if (!log) return {};
  return [log = std::move(log), prefix = std::move(prefix)](std::string_view line) {
    log(prefix + std::string(line));
  };
}

// Calls log when set.
inline void Log(const LogFn& log, std::string_view line) {
  if (log) log(line);
}

}  // namespace velkor::base
