// Internal: the file-system steps of the installer, the uninstaller and the
// logon task, through the platform's file procedures on Windows paths.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace velkor::install::files {

// Whether the path exists; a failing look other than "not found" is an error.
base::Result<bool> Exists(const std::string& path);
// The size of a file in bytes.
base::Result<int64_t> Size(const std::string& path);
// Deletes a file; a missing one is an Errno of 2.
base::Error Remove(const std::string& path);
// Deletes every file of folder whose name matches pattern (* and ?); failures ignored.
void RemoveMatching(const std::string& folder, const std::string& pattern);
// Deletes a folder with everything in it; the first failure.
base::Error RemoveTree(const std::string& path);
// A new file (failing when it exists) holding bytes, flushed and closed; a
// failure removes what was written.
base::Error WriteNew(const std::string& path, std::string_view bytes);
// The folder of a path (before the last "\").
std::string FolderOf(const std::string& path);

}  // namespace velkor::install::files

namespace velkor::install::files {
// The data folder: "Velkor" in LOCALAPPDATA, read at each call.
std::string DataFolder();
// Whether a path is a full one ("C:\…" or "\\server\…").
bool Absolute(std::string_view path);
// The system folder (C:\Windows\System32).
base::Result<std::string> SystemFolder();
}  // namespace velkor::install::files
