// The Cloud Files procedures (cldapi.dll) with their records and constants,
// written from what the program needs: field order as the platform has it with
// natural x86-64 alignment, sizes and offsets checked below. The program looks
// the procedures up by name (LoadLibraryExW + GetProcAddress) through the PFN_
// types, so a system without Cloud Files fails the call, not the process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/winapi/kernel.h"
#include "platform/winapi/types.h"

namespace velkor::winapi {

using CF_CONNECTION_KEY = int64_t;
using CF_TRANSFER_KEY = int64_t;
using CF_REQUEST_KEY = int64_t;

// ---- Callbacks ----
inline constexpr uint32_t CF_CALLBACK_TYPE_FETCH_DATA = 0;
inline constexpr uint32_t CF_CALLBACK_TYPE_VALIDATE_DATA = 1;
inline constexpr uint32_t CF_CALLBACK_TYPE_CANCEL_FETCH_DATA = 2;
inline constexpr uint32_t CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE = 7;
inline constexpr uint32_t CF_CALLBACK_TYPE_NOTIFY_DELETE = 9;
inline constexpr uint32_t CF_CALLBACK_TYPE_NOTIFY_RENAME = 11;
// Not a callback but the end mark of a registration table: CfConnectSyncRoot gets no count and
// reads entries until this type.
inline constexpr uint32_t CF_CALLBACK_TYPE_NONE = 0xFFFFFFFF;

// Connect flags are bits and may be joined with |. They ask for extra callback data: without this
// one ProcessInfo is not filled in.
inline constexpr uint32_t CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO = 0x2;
inline constexpr uint32_t CF_CONNECT_FLAG_REQUIRE_FULL_FILE_PATH = 0x4;

// Each group of bits belongs to one callback's Flags field, and the same bit differs between them:
// 0x2 is an undelete in Delete.Flags but a source in scope in Rename.Flags.
inline constexpr uint32_t CF_CALLBACK_DELETE_FLAG_IS_DIRECTORY = 0x1;
inline constexpr uint32_t CF_CALLBACK_DELETE_FLAG_IS_UNDELETE = 0x2;
inline constexpr uint32_t CF_CALLBACK_RENAME_FLAG_IS_DIRECTORY = 0x1;
inline constexpr uint32_t CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE = 0x2;
inline constexpr uint32_t CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE = 0x4;
inline constexpr uint32_t CF_CALLBACK_DEHYDRATE_FLAG_BACKGROUND = 0x1;
// Reasons are plain values, not bits, so compare them with ==.
inline constexpr uint32_t CF_CALLBACK_DEHYDRATION_REASON_USER_MANUAL = 1;
inline constexpr uint32_t CF_CALLBACK_DEHYDRATION_REASON_SYSTEM_LOW_SPACE = 2;

// Two 4-byte fields fill the first 8 bytes, so the pointers start at 8 without padding. SessionId
// sits at 40 and ends at 44, and the tail is padded to 48 for the pointers' alignment.
struct CF_PROCESS_INFO {
  uint32_t StructSize;
  uint32_t ProcessId;
  PCWSTR ImagePath;
  PCWSTR PackageName;
  PCWSTR ApplicationId;
  PCWSTR CommandLine;
  uint32_t SessionId;
};
static_assert(offsetof(CF_PROCESS_INFO, ImagePath) == 8);
static_assert(sizeof(CF_PROCESS_INFO) == 48);

// What the system hands to each callback. Several 4-byte fields stand before 8-byte ones, leaving
// gaps: StructSize ends at 4 but ConnectionKey starts at 8, and VolumeSerialNumber at 40 is
// followed by SyncRootFileId at 48. The asserts below pin these places, since a moved field would
// make callbacks read the wrong data.
struct CF_CALLBACK_INFO {
  uint32_t StructSize;
  CF_CONNECTION_KEY ConnectionKey;
  // The pointer given as context to CfConnectSyncRoot. What it points to must outlive the
  // connection.
  void* CallbackContext;
  PCWSTR VolumeGuidName;
  PCWSTR VolumeDosName;
  uint32_t VolumeSerialNumber;
  int64_t SyncRootFileId;
  const void* SyncRootIdentity;
  uint32_t SyncRootIdentityLength;
  int64_t FileId;
  int64_t FileSize;
  // Raw bytes with the length in the next field. They need not end in a zero, so they can't be
  // read as a C string.
  const void* FileIdentity;
  uint32_t FileIdentityLength;
  PCWSTR NormalizedPath;
  // Names this transfer. An answer through CfExecute carries it, together with ConnectionKey, in
  // CF_OPERATION_INFO.
  CF_TRANSFER_KEY TransferKey;
  uint8_t PriorityHint;
  void* CorrelationVector;
  // Null unless the connection was made with CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO, so check it
  // before use.
  CF_PROCESS_INFO* ProcessInfo;
  CF_REQUEST_KEY RequestKey;
};
static_assert(offsetof(CF_CALLBACK_INFO, ConnectionKey) == 8);
static_assert(offsetof(CF_CALLBACK_INFO, VolumeDosName) == 32);
static_assert(offsetof(CF_CALLBACK_INFO, FileSize) == 80);
static_assert(offsetof(CF_CALLBACK_INFO, FileIdentity) == 88);
static_assert(offsetof(CF_CALLBACK_INFO, NormalizedPath) == 104);
static_assert(offsetof(CF_CALLBACK_INFO, TransferKey) == 112);
// Says that ProcessInfo starts at 136 and that RequestKey follows it with no gap.
static_assert(offsetof(CF_CALLBACK_INFO, ProcessInfo) + sizeof(void*) == 144);
static_assert(offsetof(CF_CALLBACK_INFO, RequestKey) == 144);
static_assert(sizeof(CF_CALLBACK_INFO) == 152);

// Nothing in the record tells which union member is valid. That follows from the Type the callback
// was registered under, so each callback must read only its own shape.
struct CF_CALLBACK_PARAMETERS {
  uint32_t ParamSize;
  uint32_t Reserved;
  union {
    // The largest shape. Flags takes 4 bytes and 4 of padding, five 8-byte fields follow, and the
    // reason with its padding brings it to 56. The required range has to be supplied; the optional
    // one is a hint that more may be sent.
    struct {
      uint32_t Flags;
      int64_t RequiredFileOffset;
      int64_t RequiredLength;
      int64_t OptionalFileOffset;
      int64_t OptionalLength;
      int64_t LastDehydrationTime;
      uint32_t LastDehydrationReason;
    } FetchData;
    // The range no longer wanted, which may be only part of what was asked for.
    struct {
      uint32_t Flags;
      int64_t FileOffset;
      int64_t Length;
    } Cancel;
    struct {
      uint32_t Flags;
      uint32_t Reason;
    } Dehydrate;
    struct {
      uint32_t Flags;
    } Delete;
    struct {
      uint32_t Flags;
      PCWSTR TargetPath;
    } Rename;
    // Gives the union a stated size of 56 bytes, equal to FetchData. A shape that outgrew it would
    // break the sizeof check below.
    uint8_t Raw[56];
  };
};
static_assert(offsetof(CF_CALLBACK_PARAMETERS, FetchData) == 8);
// Flags ends at 12, but an 8-byte field must start at a multiple of 8, so the next one lies at 16.
// The same holds for Rename.TargetPath.
static_assert(offsetof(CF_CALLBACK_PARAMETERS, FetchData.RequiredFileOffset) == 16);
static_assert(offsetof(CF_CALLBACK_PARAMETERS, Rename.TargetPath) == 16);
static_assert(sizeof(CF_CALLBACK_PARAMETERS) == 8 + 56);

using CF_CALLBACK = void (*)(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params);

// One row of the table for CfConnectSyncRoot, pairing a callback type with its function. The last
// row has type CF_CALLBACK_TYPE_NONE.
struct CF_CALLBACK_REGISTRATION {
  uint32_t Type;
  uint32_t Reserved;
  CF_CALLBACK Callback;
};
static_assert(sizeof(CF_CALLBACK_REGISTRATION) == 16);

// ---- Operations (CfExecute) ----
inline constexpr uint32_t CF_OPERATION_TYPE_TRANSFER_DATA = 0;
// The type set in CF_OPERATION_INFO decides how the parameters are read: ACK_DEHYDRATE goes with
// AckDehydrate, while ACK_DELETE and ACK_RENAME share the smaller Ack.
inline constexpr uint32_t CF_OPERATION_TYPE_ACK_DEHYDRATE = 5;
inline constexpr uint32_t CF_OPERATION_TYPE_ACK_DELETE = 6;
inline constexpr uint32_t CF_OPERATION_TYPE_ACK_RENAME = 7;

// Addresses an answer. ConnectionKey, TransferKey and RequestKey are taken from the
// CF_CALLBACK_INFO being answered. Two 4-byte fields and five 8-byte ones make 48 bytes with no
// gaps.
struct CF_OPERATION_INFO {
  uint32_t StructSize;
  uint32_t Type;
  CF_CONNECTION_KEY ConnectionKey;
  CF_TRANSFER_KEY TransferKey;
  const void* CorrelationVector;
  const void* SyncStatus;
  CF_REQUEST_KEY RequestKey;
};
static_assert(sizeof(CF_OPERATION_INFO) == 48);
static_assert(offsetof(CF_OPERATION_INFO, RequestKey) == 40);

// The answer's contents. ParamSize must be the size for the shape in use, not sizeof of the whole
// record: that is 40, which is right for TransferData alone.
struct CF_OPERATION_PARAMETERS {
  uint32_t ParamSize;
  uint32_t Reserved;
  union {
    struct {
      uint32_t Flags;
      // A failing status reports that the data could not be had, so that the waiting read ends
      // with an error.
      NTSTATUS CompletionStatus;
      // Points to the bytes for the file range given by Offset and Length. Offset counts from the
      // start of the file, not of the buffer.
      const void* Buffer;
      int64_t Offset;
      int64_t Length;
    } TransferData;
    struct {
      uint32_t Flags;
      NTSTATUS CompletionStatus;
    } Ack;
    struct {
      uint32_t Flags;
      NTSTATUS CompletionStatus;
      const void* FileIdentity;
      uint32_t FileIdentityLength;
    } AckDehydrate;
  };
};
// The ParamSize of each shape: the fixed head plus the shape's own fields.
inline constexpr uint32_t kTransferDataParamSize = 40;
// The head takes 8 bytes, Flags and CompletionStatus 4 each: 8 + 8 = 16.
inline constexpr uint32_t kAckParamSize = 16;
// The fields end at 28, but the pointer inside aligns the shape to 8, so its size is 24 and the
// total 8 + 24 = 32.
inline constexpr uint32_t kAckDehydrateParamSize = 32;
// These checks recompute each constant from the real layout, so a field added to a shape stops the
// build until its constant is changed too.
static_assert(offsetof(CF_OPERATION_PARAMETERS, TransferData) + sizeof(CF_OPERATION_PARAMETERS::TransferData) ==
              kTransferDataParamSize);
static_assert(offsetof(CF_OPERATION_PARAMETERS, Ack) + sizeof(CF_OPERATION_PARAMETERS::Ack) == kAckParamSize);
static_assert(offsetof(CF_OPERATION_PARAMETERS, AckDehydrate) +
                  sizeof(CF_OPERATION_PARAMETERS::AckDehydrate) ==
              kAckDehydrateParamSize);

// ---- Placeholders ----
struct FILE_BASIC_INFO {
  // The times are in the system's file-time unit, 100 nanoseconds counted from 1601, not Unix
  // seconds.
  int64_t CreationTime;
  int64_t LastAccessTime;
  int64_t LastWriteTime;
  int64_t ChangeTime;
  uint32_t FileAttributes;
};
// Four times make 32 bytes and the attributes 4; padding to a multiple of 8 gives 40. FileSize in
// CF_FS_METADATA therefore starts at 40.
static_assert(sizeof(FILE_BASIC_INFO) == 40);

struct CF_FS_METADATA {
  FILE_BASIC_INFO BasicInfo;
  int64_t FileSize;
};
static_assert(sizeof(CF_FS_METADATA) == 48);

// The CF_PLACEHOLDER_CREATE flags go into each record's Flags, while CF_CREATE_FLAG_NONE is for
// the flags argument of CfCreatePlaceholders itself. Both start at 0 and have the same type, so
// the compiler won't notice a mix-up.
inline constexpr uint32_t CF_PLACEHOLDER_CREATE_FLAG_NONE = 0x0;
inline constexpr uint32_t CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION = 0x1;
inline constexpr uint32_t CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC = 0x2;
inline constexpr uint32_t CF_CREATE_FLAG_NONE = 0x0;

// One file or folder to create, and also where its outcome is written: the call takes a non-const
// array and fills in Result and CreateUsn. One entry can fail while others succeed, so check
// Result for each entry as well as the call's own result.
struct CF_PLACEHOLDER_CREATE_INFO {
  PCWSTR RelativeFileName;
  CF_FS_METADATA FsMetadata;
  const void* FileIdentity;
  uint32_t FileIdentityLength;
  uint32_t Flags;
  HRESULT Result;
  uint32_t Reserved;
  USN CreateUsn;
};
static_assert(offsetof(CF_PLACEHOLDER_CREATE_INFO, FsMetadata) == 8);
static_assert(offsetof(CF_PLACEHOLDER_CREATE_INFO, FileIdentity) == 56);
static_assert(offsetof(CF_PLACEHOLDER_CREATE_INFO, Result) == 72);
static_assert(offsetof(CF_PLACEHOLDER_CREATE_INFO, CreateUsn) == 80);
static_assert(sizeof(CF_PLACEHOLDER_CREATE_INFO) == 88);

// Passed as infoClass, this picks the record written to the buffer: BASIC for
// CF_PLACEHOLDER_BASIC_INFO, STANDARD for CF_PLACEHOLDER_STANDARD_INFO. The buffer itself doesn't
// say which one it holds.
inline constexpr uint32_t CF_PLACEHOLDER_INFO_BASIC = 0;
inline constexpr uint32_t CF_PLACEHOLDER_INFO_STANDARD = 1;
// In bytes. A buffer that can hold any identity needs 28 + 4096 = 4124 bytes for the basic record
// and 60 + 4096 = 4156 for the standard one.
inline constexpr uint32_t CF_PLACEHOLDER_MAX_FILE_IDENTITY_LENGTH = 4096;

inline constexpr uint32_t CF_IN_SYNC_STATE_NOT_IN_SYNC = 0;
inline constexpr uint32_t CF_IN_SYNC_STATE_IN_SYNC = 1;

inline constexpr uint32_t CF_PIN_STATE_UNSPECIFIED = 0;
inline constexpr uint32_t CF_PIN_STATE_PINNED = 1;
inline constexpr uint32_t CF_PIN_STATE_UNPINNED = 2;
inline constexpr uint32_t CF_PIN_STATE_EXCLUDED = 3;
inline constexpr uint32_t CF_PIN_STATE_INHERIT = 4;
inline constexpr uint32_t CF_SET_PIN_FLAG_RECURSE = 0x1;

// A head of fixed size followed by FileIdentityLength bytes of identity, of which FileIdentity[1]
// is just the first. Size a buffer from the offset of FileIdentity, not from sizeof, which is
// padded to 32: an identity of 100 bytes needs 28 + 100 = 128.
struct CF_PLACEHOLDER_BASIC_INFO {
  uint32_t PinState;
  uint32_t InSyncState;
  int64_t FileId;
  int64_t SyncRootFileId;
  uint32_t FileIdentityLength;
  uint8_t FileIdentity[1];
};
static_assert(offsetof(CF_PLACEHOLDER_BASIC_INFO, FileIdentityLength) == 24);
static_assert(offsetof(CF_PLACEHOLDER_BASIC_INFO, FileIdentity) == 28);

// Same open-ended form as the basic record, with four sizes in front. They take 32 bytes, which
// moves PinState to 32 and the identity to 60.
struct CF_PLACEHOLDER_STANDARD_INFO {
  int64_t OnDiskDataSize;
  int64_t ValidatedDataSize;
  int64_t ModifiedDataSize;
  int64_t PropertiesSize;
  uint32_t PinState;
  uint32_t InSyncState;
  int64_t FileId;
  int64_t SyncRootFileId;
  uint32_t FileIdentityLength;
  uint8_t FileIdentity[1];
};
static_assert(offsetof(CF_PLACEHOLDER_STANDARD_INFO, PinState) == 32);
static_assert(offsetof(CF_PLACEHOLDER_STANDARD_INFO, FileIdentity) == 60);

// The bit for marking in sync differs by call: 0x1 when converting, 0x2 when updating. Passing the
// convert flag to CfUpdatePlaceholder would ask it to verify the state instead of setting it.
inline constexpr uint32_t CF_CONVERT_FLAG_MARK_IN_SYNC = 0x1;
inline constexpr uint32_t CF_UPDATE_FLAG_VERIFY_IN_SYNC = 0x1;
inline constexpr uint32_t CF_UPDATE_FLAG_MARK_IN_SYNC = 0x2;
inline constexpr uint32_t CF_UPDATE_FLAG_DEHYDRATE = 0x4;
// Bits for CfOpenFileWithOplock. The handle it gives is a protected one: it is closed with
// CfCloseHandle, and CfGetWin32HandleFromProtectedHandle gives the ordinary handle behind it.
inline constexpr uint32_t CF_OPEN_FILE_FLAG_EXCLUSIVE = 0x1;
inline constexpr uint32_t CF_OPEN_FILE_FLAG_WRITE_ACCESS = 0x2;
inline constexpr uint32_t CF_OPEN_FILE_FLAG_DELETE_ACCESS = 0x4;

// A start and a length in bytes, not a start and an end. CfUpdatePlaceholder takes an array of
// these with rangeCount.
struct CF_FILE_RANGE {
  int64_t StartingOffset;
  int64_t Length;
};

// ---- Procedures, and their pointer types for GetProcAddress ----
#define VELKOR_CF_PROCS(X)                                                                         \
  X(HRESULT, CfConnectSyncRoot,                                                                    \
    (PCWSTR syncRootPath, const CF_CALLBACK_REGISTRATION* table, const void* context,             \
     uint32_t flags, CF_CONNECTION_KEY* key))                                                      \
  X(HRESULT, CfDisconnectSyncRoot, (CF_CONNECTION_KEY key))                                        \
  X(HRESULT, CfCreatePlaceholders,                                                                 \
    (PCWSTR baseDirectory, CF_PLACEHOLDER_CREATE_INFO* infos, uint32_t count, uint32_t flags,     \
     uint32_t* processed))                                                                         \
  X(HRESULT, CfExecute, (const CF_OPERATION_INFO* info, CF_OPERATION_PARAMETERS* params))          \
  X(HRESULT, CfGetPlaceholderInfo,                                                                 \
    (HANDLE file, uint32_t infoClass, void* buf, uint32_t size, uint32_t* returned))               \
  X(HRESULT, CfSetInSyncState, (HANDLE file, uint32_t state, uint32_t flags, USN* usn))            \
  X(HRESULT, CfHydratePlaceholder,                                                                 \
    (HANDLE file, int64_t offset, int64_t length, uint32_t flags, OVERLAPPED* ov))                 \
  X(HRESULT, CfSetPinState, (HANDLE file, uint32_t state, uint32_t flags, OVERLAPPED* ov))         \
  X(HRESULT, CfConvertToPlaceholder,                                                               \
    (HANDLE file, const void* identity, uint32_t identityLength, uint32_t flags, USN* usn,        \
     OVERLAPPED* ov))                                                                              \
  X(HRESULT, CfRevertPlaceholder, (HANDLE file, uint32_t flags, OVERLAPPED* ov))                   \
  X(HRESULT, CfUpdatePlaceholder,                                                                  \
    (HANDLE file, const CF_FS_METADATA* metadata, const void* identity, uint32_t identityLength,  \
     const CF_FILE_RANGE* dehydrateRanges, uint32_t rangeCount, uint32_t flags, USN* usn,         \
     OVERLAPPED* ov))                                                                              \
  X(HRESULT, CfOpenFileWithOplock, (PCWSTR path, uint32_t flags, HANDLE* protectedHandle))        \
  X(HANDLE, CfGetWin32HandleFromProtectedHandle, (HANDLE protectedHandle))                         \
  X(void, CfCloseHandle, (HANDLE protectedHandle))

// Makes two declarations from one list entry, so a function and its pointer type can't drift
// apart. The arguments arrive in their own parentheses, which keeps their commas from splitting
// the macro's. For CfDisconnectSyncRoot it gives HRESULT CfDisconnectSyncRoot(CF_CONNECTION_KEY
// key) and PFN_CfDisconnectSyncRoot, a pointer to that signature.
#define VELKOR_DECLARE_PROC(ret, name, args) \
  ret name args;                             \
  using PFN_##name = ret(*) args;
// A procedure added to the list gets its declaration and pointer type here. The list macro stays
// defined for other expansions; only the helper is removed.
VELKOR_CF_PROCS(VELKOR_DECLARE_PROC)
#undef VELKOR_DECLARE_PROC

}  // namespace velkor::winapi
