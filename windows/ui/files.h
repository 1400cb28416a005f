// Small files of the shell by their Windows paths, through the platform's file
// calls: read whole, written whole (in place, or beside and moved over), folders
// made with their parents, deleted. Reentrant.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace velkor::ui {

// The file's bytes; the error carries the Win32 code (2 for a missing file).
base::Result<std::string> readFile(const std::string& path);
// Creates or truncates the file and writes the bytes.
base::Error writeFile(const std::string& path, std::string_view bytes);
// The folder and every missing parent.
base::Error makeFolders(const std::string& path);
// Deletes the file; a missing file is no failure.
base::Error removeFile(const std::string& path);
// The folder part of a path (up to its last "\"), or empty.
std::string parentOf(const std::string& path);

}  // namespace velkor::ui
