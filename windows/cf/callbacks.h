// The sync-root connection, its callback records and the answers to requests.
// Callback information and parameters are valid only while a callback runs:
// Keys and ProcessOf copy what an answer given later, from any thread, needs.
// Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/winapi/cfapi.h"

namespace velkor::cf {

using CallbackRegistration = winapi::CF_CALLBACK_REGISTRATION;
using CallbackInfo = winapi::CF_CALLBACK_INFO;
using CallbackParameters = winapi::CF_CALLBACK_PARAMETERS;
using OperationInfo = winapi::CF_OPERATION_INFO;

inline const base::Error ErrEmptyTable = base::Error::New("таблица обратных вызовов пуста");

// What identifies one request, copied out of a callback.
struct CallbackKeys {
  int64_t ConnectionKey = 0;
  int64_t TransferKey = 0;
  int64_t RequestKey = 0;
  std::string FileIdentity;  // bytes; empty when the platform gave none
};

// The process whose access caused a callback.
struct Process {
  uint32_t PID = 0;
  std::string Image;
};

struct FetchDataParams {
  int64_t RequiredFileOffset, RequiredLength, OptionalFileOffset, OptionalLength;
};
struct DeleteParams {
  uint32_t Flags;  // bit 0 IS_DIRECTORY, bit 1 IS_UNDELETE
};
struct RenameParams {
  uint32_t Flags;  // bit 0 IS_DIRECTORY, bit 1 SOURCE_IN_SCOPE, bit 2 TARGET_IN_SCOPE
  std::optional<std::string> TargetPath;  // volume-relative; none when the platform gave none
};

CallbackKeys Keys(const CallbackInfo& info);
// Only when the record reaches past ProcessInfo and that record is big enough.
std::optional<Process> ProcessOf(const CallbackInfo* info);
// The file's full path (volume name and volume-relative path); empty when the
// platform gave none.
std::string PathOf(const CallbackInfo& info);
FetchDataParams FetchData(const CallbackParameters& p);
DeleteParams Delete(const CallbackParameters& p);
RenameParams Rename(const CallbackParameters& p);

// CfConnectSyncRoot with the table (its NONE row is appended when missing), no
// context and the flags; the connection key.
base::Result<int64_t> Connect(std::string_view folder, std::span<const CallbackRegistration> table, uint32_t flags);
base::Error Disconnect(int64_t key);

// TRANSFER_DATA of bytes at offset.
base::Error TransferData(const CallbackKeys& keys, int32_t status, int64_t offset, std::string_view bytes);
// TRANSFER_DATA without bytes: fails [offset, offset + length) with the status.
base::Error TransferFailure(const CallbackKeys& keys, int32_t status, int64_t offset, int64_t length);
// ACK_DELETE (6) or ACK_RENAME (7): status 0 allows, a failure status refuses.
base::Error Ack(const CallbackKeys& keys, uint32_t type, int32_t status);
// ACK_DEHYDRATE with the request's file identity.
base::Error AckDehydrate(const CallbackKeys& keys, int32_t status);

}  // namespace velkor::cf
