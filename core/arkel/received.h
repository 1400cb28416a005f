// Names of folders that other users shared with this user, as every client of
// the service shows them. Pure functions; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkor::arkel {

// "Отчёты/2024" shared by "owner1" becomes "Отчёты_2024 (от owner1)"; without a
// login (absent or empty) the owner is "удалённого пользователя".
std::string ReceivedFolderName(std::string_view name, std::optional<std::string_view> login);

}  // namespace velkor::arkel
