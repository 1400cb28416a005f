/*
 * Wraps the Cloud Files placeholder calls: each function looks up its entry point at run time,
 * returns the lookup's error if that fails, and otherwise turns the call's HRESULT into an error.
 * Both information queries share one reader, which splits the returned bytes into a fixed part and
 * an identity of variable length. Batch creation also examines the result stored in each processed
 * entry. The calls on a handle pass no overlapped structure, so they finish before returning, and
 * the handle stays the caller's.
 */
#include "windows/cf/placeholders.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "base/utf16.h"
#include "windows/cf/hresult.h"
#include "windows/cf/procs.h"

namespace velkor::cf {

using namespace winapi;

namespace {

std::string nameOf(const PlaceholderCreateInfo& e) { return base::FromUTF16Z(e.RelativeFileName); }

// An empty identity goes to the platform as a null pointer with length 0.
const void* idPtr(std::string_view id) { return id.empty() ? nullptr : id.data(); }

// The fixed part of each information class and the buffer it is read into.
constexpr uint32_t kBasicFixed = offsetof(CF_PLACEHOLDER_BASIC_INFO, FileIdentity);
constexpr uint32_t kStandardFixed = offsetof(CF_PLACEHOLDER_STANDARD_INFO, FileIdentity);
constexpr uint32_t kBasicBuffer = 4160;
constexpr uint32_t kStandardBuffer = 4164;

const base::Error ErrIdentityTooLong = base::Error::New("идентификатор заглушки длиннее буфера");

// Fixed, infoClass and bufSize must belong together, and bufSize must not exceed kStandardBuffer,
// the size of the local buffer.
template <class Fixed>
base::Error readInfo(HANDLE h, uint32_t infoClass, uint32_t bufSize, Fixed& fixed, std::string& identity) {
  auto f = procs::CfGetPlaceholderInfo();
  if (!f) return f.error();
  alignas(8) uint8_t buf[kStandardBuffer] = {};
  uint32_t got = 0;
  if (auto err = CheckHRESULT((*f)(h, infoClass, buf, bufSize, &got))) return err;
  // The identity starts at this offset, not at sizeof(Fixed), which also counts the array's first
  // byte and padding.
  constexpr uint32_t fixedSize = offsetof(Fixed, FileIdentity);
  std::memcpy(&fixed, buf, fixedSize);
  // The length comes from the returned data, so it is checked before copying. For basic
  // information the fixed part is 28 bytes, which leaves 4160 - 28 = 4132 for the identity.
  if (fixed.FileIdentityLength > bufSize - fixedSize) return ErrIdentityTooLong;
  // Copied by length, so zero bytes inside an identity survive.
  identity.assign(reinterpret_cast<const char*>(buf + fixedSize), fixed.FileIdentityLength);
  return {};
}

}  // namespace

// The call writes a Result into the entries, hence the mutable span. An error does not mean that
// nothing was created: other entries of the batch may have succeeded.
base::Error CreatePlaceholders(std::string_view baseDir, std::span<PlaceholderCreateInfo> list) {
  if (list.empty()) return {};
  auto path = base::ToUTF16Path(baseDir);
  if (!path) return path.error();
  auto f = procs::CfCreatePlaceholders();
  if (!f) return f.error();
  uint32_t processed = 0;
  base::Error callErr = CheckHRESULT(
      (*f)(path->c_str(), list.data(), static_cast<uint32_t>(list.size()), CF_CREATE_FLAG_NONE, &processed));
  // Clamped so that the count can safely index the list.
  size_t n = std::min<size_t>(processed, list.size());
  // Entry results come before the call's own error because they name the item that failed.
  for (size_t i = 0; i < n; ++i) {
    if (list[i].Result < 0) {
      return base::Errorf("заглушка {}: {}", base::Quote(nameOf(list[i])),
                          NewHRESULTError(static_cast<uint32_t>(list[i].Result)));
    }
  }
  if (callErr) {
    // Names the first unprocessed entry: with 3 of 5 processed, list[3]. If all were processed and
    // none failed, index n would be past the end, so the first entry stands for the batch.
    const auto& e = list[n == list.size() ? 0 : n];
    return base::Errorf("заглушка {}: {}", base::Quote(nameOf(e)), callErr);
  }
  // The call succeeded yet stopped early, which still counts as a failure.
  if (n < list.size()) {
    return base::Errorf("заглушки не созданы: начиная с {} (обработано {} из {})", base::Quote(nameOf(list[n])), n,
                        list.size());
  }
  return {};
}

base::Result<BasicInfo> GetBasicInfo(HANDLE h) {
  CF_PLACEHOLDER_BASIC_INFO fixed{};
  BasicInfo out;
  if (auto err = readInfo(h, CF_PLACEHOLDER_INFO_BASIC, kBasicBuffer, fixed, out.Identity)) return base::Fail(err);
  out.PinState = fixed.PinState;
  out.InSyncState = fixed.InSyncState;
  out.FileId = fixed.FileId;
  out.SyncRootFileId = fixed.SyncRootFileId;
  out.FileIdentityLength = fixed.FileIdentityLength;
  return out;
}

base::Result<StandardInfo> GetStandardInfo(HANDLE h) {
  CF_PLACEHOLDER_STANDARD_INFO fixed{};
  StandardInfo out;
  if (auto err = readInfo(h, CF_PLACEHOLDER_INFO_STANDARD, kStandardBuffer, fixed, out.Identity)) {
    return base::Fail(err);
  }
  out.OnDiskDataSize = fixed.OnDiskDataSize;
  out.ValidatedDataSize = fixed.ValidatedDataSize;
  out.ModifiedDataSize = fixed.ModifiedDataSize;
  out.PropertiesSize = fixed.PropertiesSize;
  out.PinState = fixed.PinState;
  out.InSyncState = fixed.InSyncState;
  out.FileId = fixed.FileId;
  out.SyncRootFileId = fixed.SyncRootFileId;
  out.FileIdentityLength = fixed.FileIdentityLength;
  return out;
}

base::Error ConvertFlags(HANDLE h, std::string_view identity, uint32_t flags) {
  auto f = procs::CfConvertToPlaceholder();
  if (!f) return f.error();
  return CheckHRESULT((*f)(h, idPtr(identity), static_cast<uint32_t>(identity.size()), flags, nullptr, nullptr));
}

base::Error Convert(HANDLE h, std::string_view identity) {
  return ConvertFlags(h, identity, CF_CONVERT_FLAG_MARK_IN_SYNC);
}

base::Error UpdateFlags(HANDLE h, const FsMetadata* metadata, std::string_view identity, uint32_t flags) {
  auto f = procs::CfUpdatePlaceholder();
  if (!f) return f.error();
  // The null and 0 after the identity mean that no separate ranges are given to dehydrate.
  return CheckHRESULT((*f)(h, metadata, idPtr(identity), static_cast<uint32_t>(identity.size()), nullptr, 0, flags,
                           nullptr, nullptr));
}

base::Error Update(HANDLE h, const FsMetadata* metadata, std::string_view identity, bool dehydrate) {
  // Verifying the in-sync state makes the update fail on a placeholder that is not in sync, so
  // dehydration does not discard local changes.
  uint32_t flags = dehydrate ? CF_UPDATE_FLAG_VERIFY_IN_SYNC | CF_UPDATE_FLAG_MARK_IN_SYNC | CF_UPDATE_FLAG_DEHYDRATE
                             : CF_UPDATE_FLAG_MARK_IN_SYNC;
  return UpdateFlags(h, metadata, identity, flags);
}

base::Error Revert(HANDLE h) {
  auto f = procs::CfRevertPlaceholder();
  if (!f) return f.error();
  return CheckHRESULT((*f)(h, 0, nullptr));
}

base::Error SetInSync(HANDLE h, bool inSync) {
  auto f = procs::CfSetInSyncState();
  if (!f) return f.error();
  // With no USN passed, the state is set without checking whether the file has changed in the
  // meantime.
  return CheckHRESULT((*f)(h, inSync ? CF_IN_SYNC_STATE_IN_SYNC : CF_IN_SYNC_STATE_NOT_IN_SYNC, 0, nullptr));
}

base::Error SetPin(HANDLE h, uint32_t state, uint32_t flags) {
  auto f = procs::CfSetPinState();
  if (!f) return f.error();
  return CheckHRESULT((*f)(h, state, flags, nullptr));
}

base::Error Hydrate(HANDLE h) {
  auto f = procs::CfHydratePlaceholder();
  if (!f) return f.error();
  // Offset 0 with length -1 covers the file to its end.
  return CheckHRESULT((*f)(h, 0, -1, 0, nullptr));
}

// Divides nanoseconds by 100 and adds the ticks from 1601 to 1970. One second after the 1970 epoch
// gives 10000000 + 116444736000000000 = 116444736010000000. A remainder under 100 ns is dropped.
int64_t Filetime(base::Time t) {
  auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100;
  return ticks + 116444736000000000;
}

}  // namespace velkor::cf
