// The build settings as the program reads them, each a text as the build gives it.
#pragma once

#include <cstdint>
#include <string>

namespace velkor::cmd {

struct BuildSettings {
  std::string VersionName;         // "0.5.0"
  std::string VersionCode;         // "5"
  std::string Nodes;               // node base addresses separated by ","
  std::string AllowPlainHTTP;      // exactly "true" lets the pool accept http://
  std::string ReleaseKey;          // base64 of 32 bytes; empty: no self-update
  std::string Collector;           // crash-report collector; empty: no crash reports
  std::string ReportsEnvironment;  // "production"

  // The version code as a decimal integer; not a number, or negative: 0.
  int64_t Code() const;
};

}  // namespace velkor::cmd
