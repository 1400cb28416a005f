// The service's record of one file or folder (Entry), as the listing, feed,
// property, folder, rename, move and upload answers carry it and as the index
// stores it, with the small encodings the index and the change engine share with
// the service: unpadded base64url, item tags, metadata versions and the change
// feed's start record. Everything here is a pure function; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/result.h"

namespace velkor::api {

// The user who shared an item's tree with this user.
struct Owner {
  std::string ID;                    // "id"
  std::optional<std::string> Login;  // "login"; may be null

  bool operator==(const Owner&) const = default;
};

struct Entry {
  std::string ID;                          // "id"
  std::string Type;                        // "type": "folder", anything else is a file
  std::string UserID;                      // "userId"
  std::string Name;                        // "name"
  std::string OriginalName;                // "originalName"
  std::optional<std::string> ParentID;     // "parentId": null at the top level
  int64_t Size = 0;                        // "size"
  std::optional<std::string> SHA256;       // "sha256": the content version; null for folders
  std::optional<std::string> MimeType;     // "mimeType"
  std::string CreatedAt;                   // "createdAt", RFC 3339
  std::string UploadedAt;                  // "uploadedAt"
  std::string FileCreatedAt;               // "fileCreatedAt"; left out of the JSON when empty
  std::optional<std::string> DeletedAt;    // "deletedAt": set while trashed
  std::string Access;                      // "access": "" own, "edit", or view-only words
  std::optional<std::string> AccessRoot;   // "accessRoot"
  std::optional<Owner> SharedBy;           // "sharedBy"
  bool Executable = false;                 // "executable"; left out when false

  // CreatedAt as a time, or nothing when it does not parse as RFC 3339.
  std::optional<base::Time> Date() const;
  bool IsFolder() const { return Type == "folder"; }
  // The entry after an upload: the same record with a new size and content version.
  Entry WithContent(int64_t size, std::string version) const;

  bool operator==(const Entry&) const = default;
};

// Decodes a service answer's record and normalises it once: a file's uploaded
// name and upload time replace name and creation time, the record's own creation
// time is kept as FileCreatedAt, folders lose size and uploaded name.
base::Result<Entry> DecodeEntry(std::string_view json);
base::Result<Entry> EntryFromJSON(const nlohmann::json& j);

// The largest content size a record may carry: no file system holds a file past
// 2^53 bytes (NTFS stops at 8 PiB), and a service speaking JSON counts exactly
// only up to there.
inline constexpr int64_t kMaxEntrySize = int64_t{1} << 53;

// Fails when a service record cannot describe an item, so that nonsense from a
// node is refused where it enters instead of being stored: no id, a size below
// zero or past kMaxEntrySize, an item that is its own parent.
base::Error Plausible(const Entry& e);

// Reads a record as it was stored (the index's entry column): field by field,
// without the normalisation of DecodeEntry.
base::Result<Entry> DecodeStoredEntry(std::string_view json);
// The same into out, for a caller that has the record's place already; on a
// failure out is left empty.
base::Error DecodeStoredEntry(std::string_view json, Entry& out);

// The JSON of a record, keys in the record's order; absent optional values are
// null, FileCreatedAt and Executable are left out when empty. Never throws: text
// that is not valid UTF-8 is written with replacement characters.
nlohmann::ordered_json ToJSON(const Entry& e);
std::string EncodeEntry(const Entry& e);

// The "sha256" text, or empty when it is null.
std::string ContentVersion(const Entry& e);

// 64 lower-case hex digits that change exactly when the name, the parent, the
// trash time, the access or the executable mark change.
std::string MetadataVersion(const Entry& e);

// Unpadded base64url; decoding drops trailing "=" first.
std::string Base64URLEncode(std::string_view bytes);
base::Result<std::string> Base64URLDecode(std::string_view text);

// The item tag by which the change feed names items that left the user's view:
// HMAC-SHA256 of the text under the key, first 16 bytes, unpadded base64url
// (always 22 characters).
std::string Tag(std::string_view key, std::string_view text);

// The change feed's start record; TagKey holds the decoded key bytes.
struct ChangesStart {
  std::string Cursor;
  std::string TagKey;
};
base::Result<ChangesStart> DecodeChangesStart(std::string_view json);

}  // namespace velkor::api
