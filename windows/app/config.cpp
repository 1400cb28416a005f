/*
 * Resolves a setting that may be left empty from another path setting.
 */
#include "windows/app/config.h"

#include "windows/app/logfile.h"

namespace velkor::app {

std::string dataDir(const EngineConfig& c) { return c.DataDir.empty() ? FolderOf(c.IndexPath) : c.DataDir; }

}  // namespace velkor::app
