/*
 * Turns a path from Explorer into the item whose thumbnail may be shown. The returned function
 * cleans the path, checks that it lies under the root, reads the placeholder's identity from the
 * disk and looks that identity up in the index; a failed step answers none. It captures the prefix
 * and the reader by value, so it does not depend on the caller's variables.
 */
#include "windows/thumbs/resolver.h"

#include "base/utf16.h"
#include "core/names/names.h"
#include "platform/winapi/kernel.h"
#include "windows/cf/placeholders.h"

namespace velkor::thumbs {

using namespace winapi;

namespace {

// The path with "/" as "\", without a long-form prefix or a trailing "\"; none
// when it holds "." or ".." components (nothing Explorer hands over has them).
std::optional<std::string> clean(std::string p) {
  for (auto& c : p) {
    if (c == '/') c = '\\';
  }
  if (p.starts_with("\\\\?\\")) p.erase(0, 4);
  while (p.size() > 3 && p.ends_with('\\')) p.pop_back();
  std::string_view rest = p;
  while (!rest.empty()) {
    auto cut = rest.find('\\');
    auto part = rest.substr(0, cut);
    if (part == "." || part == "..") return std::nullopt;
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return p;
}

}  // namespace

Resolver NewResolver(std::string root, index::Reader reader) {
  auto top = clean(root);
  // The closing "\" keeps out siblings and the root itself: with the root C:\A, neither
  // C:\AB\x.jpg nor C:\A starts with the folded "C:\A\".
  std::string prefix = names::FoldKey((top ? *top : root) + "\\");
  return [prefix, reader](const std::string& path) -> std::optional<Item> {
    auto p = clean(path);
    if (!p || !names::FoldKey(*p).starts_with(prefix)) return std::nullopt;
    // FILE_FLAG_OPEN_REPARSE_POINT opens the placeholder itself, and full sharing lets other
    // programs keep the file open.
    HANDLE h = CreateFileW(base::ToUTF16("\\\\?\\" + *p).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    auto info = cf::GetBasicInfo(h);
    CloseHandle(h);
    if (!info || info->InSyncState != 1 || info->Identity.empty()) return std::nullopt;
    auto row = reader.Placed(info->Identity);
    if (!row || !*row) return std::nullopt;
    const auto& e = (*row)->Entry;
    if (e.IsFolder() || !e.SHA256 || e.SHA256->empty()) return std::nullopt;
    return Item{.ID = e.ID, .Name = e.Name, .SHA = *e.SHA256, .Held = (*row)->Held};
  };
}

}  // namespace velkor::thumbs
