// Local files by UTF-8 path: the few operations the core needs that std::filesystem
// does not give in the form it needs (folders private to the user, no following of
// links, the system's own message on failure). Each platform has its form:
// files_linux.cpp (POSIX) and files_windows.cpp (the wide Win32 calls).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velkor::base {

// The path of UTF-8 text. std::filesystem reads a narrow string in the ANSI code
// page on Windows, so paths reach it only through this.
std::filesystem::path FsPath(std::string_view utf8);
// The UTF-8 text of a path.
std::string PathText(const std::filesystem::path& p);

// Each failure is the system's reason alone, for the caller to say what failed.

// Makes one folder, readable only by the user where the platform has modes; an
// existing one is no failure (whether it is a folder is the caller's question).
Error MakeDir(const std::string& path);
// True when path names a folder (followed through links).
bool IsDir(const std::string& path);
// The size of a regular file at path, not followed through a link; none when there
// is no such file.
std::optional<int64_t> RegularSize(const std::string& path);
// Removes a file; one that is not there is no failure.
Error RemoveFile(const std::string& path);
// Moves a file to another name on the same volume, replacing a file there.
Error MoveReplacing(const std::string& from, const std::string& to);

}  // namespace velkor::base
