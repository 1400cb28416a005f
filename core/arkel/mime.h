// The content type sent with an upload: a fixed table of the common extensions,
// then the system's table (/etc/mime.types), then "application/octet-stream".
// Both tables are read once; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkor::arkel {

// The MIME type for a file name, by its extension (letter case ignored).
std::string ContentTypeFor(std::string_view name);

// The type the system table gives for a lower-case extension with its dot
// (".odp"), without parameters; nothing when it has none.
std::optional<std::string> SystemContentType(std::string_view ext);

}  // namespace velkor::arkel
