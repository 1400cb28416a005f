// The server tree the index benchmarks store: `folders` folders at the top, then
// files spread over them, with records as full as the service sends them.
#pragma once

#include <fmt/format.h>

#include <string>

#include "core/api/entry.h"

namespace velkor::bench {

inline std::string EntryID(int i) { return fmt::format("{:08x}-7d1c-4c1e-9a55-{:012x}", i * 2654435761u, i); }

// The i-th entry of a tree of that many folders.
inline api::Entry TreeEntry(int i, int folders) {
  api::Entry e;
  e.ID = EntryID(i);
  e.UserID = "5f0c1e2d-aaaa-4bbb-8ccc-0123456789ab";
  e.CreatedAt = fmt::format("2024-03-05T10:{:02}:{:02}.123456Z", (i / 60) % 60, i % 60);
  e.FileCreatedAt = e.CreatedAt;
  if (i < folders) {
    e.Type = "folder";
    e.Name = fmt::format("Папка {}", i);
  } else {
    e.Type = "file";
    e.Name = fmt::format("Документ номер {}.docx", i);
    e.OriginalName = e.Name;
    e.Size = 1000 + i;
    e.SHA256 = std::string(64, static_cast<char>('a' + i % 6));
    e.MimeType = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
    e.UploadedAt = "2024-03-06T11:22:33Z";
    e.ParentID = EntryID(i % folders);
  }
  return e;
}

}  // namespace velkor::bench
