// The records of the service's read and write operations on the file tree: one
// listing page, one change-feed page, and the bodies of the mutations. The
// operations themselves are methods of Client (ListPage, ListAll, TrashPage,
// TrashAll, ChangesStart, Changes, Properties, Thumbnail and the mutations).
// Values and pure functions; safe on any thread.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/api/changes.h"
#include "core/api/entry.h"

namespace velkor::api {

// One page of a folder listing or of the trash. (ChangesPage, one page of the
// change feed, is in changes.h: the index applies it without the requests.)
struct ListPage {
  std::vector<Entry> Entries;             // "entries"
  std::optional<std::string> NextCursor;  // "nextCursor"
  bool HasMore = false;                   // "hasMore"
  // Not from the answer: strings mended and records left out because a string
  // in them was not text (see DecodeListPage).
  int Mended = 0;
  int Skipped = 0;
};

// The limits the callers pass: listing pages and change-feed pages.
inline constexpr int kListLimit = 200;
inline constexpr int kChangesLimit = 500;
// A walk of more pages than this has no end.
inline constexpr int kMaxWalkPages = 100'000;

// The cursor of the page after p, for a walk of pages that has seen the cursors
// in seen: empty when p says no more pages follow. While more follow, a missing,
// empty or repeated cursor is KindBadResponse with status 200; a good one joins seen.
base::Result<std::string> NextCursor(const ListPage& p, std::set<std::string>& seen);

// Decoders of the answers, each entry normalised as DecodeEntry does. Failures
// are plain errors naming what was wrong; the requests report them as
// KindBadResponse. A record that is not Plausible fails the page. A page whose
// strings are not all text (bytes that are not UTF-8, escaped lone surrogates)
// is read mended: such bytes become U+FFFD, and a record whose id, parent or
// content version was mended is left out (Mended and Skipped count them).
base::Result<ListPage> DecodeListPage(std::string_view json);
base::Result<ChangesPage> DecodeChangesPage(std::string_view json);
// The ids of a restore answer ("restored").
base::Result<std::vector<std::string>> DecodeRestored(std::string_view json);

// "api/files/" + id escaped as one URL path segment + suffix.
std::string entryPath(std::string_view id, std::string_view suffix = "");

// The body of a folder creation and of a move-and-rename: "name", and
// "parentId" only when a parent is given (none: the top level).
std::string folderBody(std::string_view name, const std::optional<std::string>& parentID);
// The body of a move: {"parentId": …}, or {} for the top level.
std::string moveBody(const std::optional<std::string>& parentID);

}  // namespace velkor::api
