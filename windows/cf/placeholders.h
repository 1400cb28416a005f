// Placeholders: creation in batches, their information, in-sync and pin states,
// conversion, reversion, update and hydration on an open handle. Every failed
// platform call gives an HRESULTError (hresult.h). Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "platform/winapi/cfapi.h"

namespace velkor::cf {

using FileBasicInfo = winapi::FILE_BASIC_INFO;
using FsMetadata = winapi::CF_FS_METADATA;
using PlaceholderCreateInfo = winapi::CF_PLACEHOLDER_CREATE_INFO;

// Creates the list under baseDir. The first failed entry among those processed
// is reported ("заглушка %q: %w"), else a failed call, else a batch cut short.
base::Error CreatePlaceholders(std::string_view baseDir, std::span<PlaceholderCreateInfo> list);

struct BasicInfo {
  uint32_t PinState = 0;
  uint32_t InSyncState = 0;  // 1 = in sync
  int64_t FileId = 0;
  int64_t SyncRootFileId = 0;
  uint32_t FileIdentityLength = 0;
  std::string Identity;
};

struct StandardInfo {
  int64_t OnDiskDataSize = 0;
  int64_t ValidatedDataSize = 0;
  int64_t ModifiedDataSize = 0;
  int64_t PropertiesSize = 0;
  uint32_t PinState = 0;
  uint32_t InSyncState = 0;
  int64_t FileId = 0;
  int64_t SyncRootFileId = 0;
  uint32_t FileIdentityLength = 0;
  std::string Identity;
};

base::Result<BasicInfo> GetBasicInfo(winapi::HANDLE h);
base::Result<StandardInfo> GetStandardInfo(winapi::HANDLE h);

base::Error ConvertFlags(winapi::HANDLE h, std::string_view identity, uint32_t flags);
// ConvertFlags with MARK_IN_SYNC.
base::Error Convert(winapi::HANDLE h, std::string_view identity);
// metadata may be null; an empty identity keeps the old one.
base::Error UpdateFlags(winapi::HANDLE h, const FsMetadata* metadata, std::string_view identity, uint32_t flags);
// UpdateFlags with 7 (verify in sync, mark in sync, dehydrate) or 2.
base::Error Update(winapi::HANDLE h, const FsMetadata* metadata, std::string_view identity, bool dehydrate);
base::Error Revert(winapi::HANDLE h);
base::Error SetInSync(winapi::HANDLE h, bool inSync);
base::Error SetPin(winapi::HANDLE h, uint32_t state, uint32_t flags);
// The whole file through the provider.
base::Error Hydrate(winapi::HANDLE h);

// 100-ns intervals since 1601-01-01 UTC.
int64_t Filetime(base::Time t);

}  // namespace velkor::cf
