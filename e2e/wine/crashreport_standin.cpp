// Until the crash reporter has a Windows form (its hook and queue), its Windows
// library carries this stand-in (e2e/wine/CMakeLists.txt): the reporter stays off, as in
// any build without a collector address, which the journeys' builds have none of.
#include "core/crashreport/queue.h"
#include "core/crashreport/reporter.h"

namespace velkor::crashreport {

StopFunc Start(std::string_view, Context, std::string, std::shared_ptr<api::HTTPClient>, base::LogFn) {
  return [] {};
}
bool Enabled() { return false; }
void Recovered(std::exception_ptr) noexcept {}
void Recovered(const base::Error&) noexcept {}
void Recovered(std::string_view) noexcept {}
std::optional<DSN> ParseDSN(std::string_view) { return std::nullopt; }

}  // namespace velkor::crashreport
