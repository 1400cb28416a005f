// Where the program keeps its folders and files: the sync folder and the folder
// of unsent files in the user's profile, the data folder in the local
// application-data folder, and the files inside it; the environment check; the
// names of partial downloads and of set-aside files; and the index file, opened
// under the Windows naming rule with the queue's tables and rebuilt when it was
// made under another rule. Every path is a Windows path joined with "\" and
// cleaned. Stateless: any thread may call anything.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "core/index/index.h"

namespace velkor::paths {

std::string Root();      // %USERPROFILE%\Velkor
std::string Unsent();    // %USERPROFILE%\Velkor — не отправлено
std::string Data();      // %LOCALAPPDATA%\Velkor
std::string StopFile();  // data folder\stop
std::string Reports();   // data folder\reports
std::string Index();     // data folder\index.sqlite3

// "Не задана переменная окружения USERPROFILE" (or LOCALAPPDATA), else none.
base::Error Check();

// data folder\partial\<id>; an id that could leave that folder or name a device
// is refused with "paths: недопустимый идентификатор <id>".
base::Result<std::string> Partial(std::string_view id);

// name + ".qz-" + suffix (eight random lower-case hexadecimal digits).
std::string AsideName(std::string_view name, std::string_view suffix);
bool IsAside(std::string_view name);

// Opens the index at a Windows path (its folder created when missing) with the
// Windows naming rule and the queue's tables (extension "windows"). An index
// made under another naming rule is removed and made anew, with the line
// "Указатель создан с другим правилом имён: удаляю его и собираю заново". A
// damaged index is kept aside and rebuilt (OpenIndexChecked, rescue.h).
base::Result<std::unique_ptr<index::Index>> OpenIndexAt(std::string_view path, const base::LogFn& log);
// The same with another option in place of the queue's tables (tests).
base::Result<std::unique_ptr<index::Index>> OpenIndexAt(std::string_view path, const base::LogFn& log,
                                                        const index::Option& windowsTables);

// Removes the index file, then its "-wal" and "-shm" files; missing ones are
// passed over; "прежний указатель не удалён: …" on the first other failure.
base::Error RemoveIndex(std::string_view path);

// Joins Windows path elements with "\" and cleans the result: one separator
// between names, "." dropped, ".." taking the name before it; the volume
// ("C:", "\\server\share") kept. Empty elements are left out.
std::string Join(std::initializer_list<std::string_view> elems);
std::string Clean(std::string_view path);

// Creates the folder and every missing folder above it; an existing folder is
// fine, a file in the way is ERROR_DIRECTORY.
base::Error MakeFolders(std::string_view dir);

}  // namespace velkor::paths
