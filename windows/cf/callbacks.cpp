/*
 * Translates between the platform's callback records and plain values, and sends the answers back.
 * A provider connects a table, and each callback copies its keys and parameters with the readers
 * here. The answer then goes out through a transfer or an acknowledgement that rebuilds the
 * operation from those keys. Platform procedures are looked up at each call, so a missing library
 * comes back as an error.
 */
#include "windows/cf/callbacks.h"

#include <vector>

#include "base/utf16.h"
#include "windows/cf/hresult.h"
#include "windows/cf/procs.h"

namespace velkor::cf {

using namespace winapi;

namespace {

// CF_CALLBACK_INFO must reach past ProcessInfo for it to be read.
constexpr uint32_t kInfoWithProcess = offsetof(CF_CALLBACK_INFO, ProcessInfo) + sizeof(void*);
// With 8-byte pointers this is 16, and the limit above is 144; a record one byte smaller is
// refused.
constexpr uint32_t kProcessWithImage = offsetof(CF_PROCESS_INFO, ImagePath) + sizeof(void*);

// The three keys tie an answer to its request. The other fields stay zero.
OperationInfo operation(const CallbackKeys& keys, uint32_t type) {
  OperationInfo op{};
  op.StructSize = sizeof(OperationInfo);
  op.Type = type;
  op.ConnectionKey = keys.ConnectionKey;
  op.TransferKey = keys.TransferKey;
  op.RequestKey = keys.RequestKey;
  return op;
}

base::Error execute(const OperationInfo& op, CF_OPERATION_PARAMETERS& params) {
  auto f = procs::CfExecute();
  if (!f) return f.error();
  return CheckHRESULT((*f)(&op, &params));
}

}  // namespace

CallbackKeys Keys(const CallbackInfo& info) {
  CallbackKeys k;
  k.ConnectionKey = info.ConnectionKey;
  k.TransferKey = info.TransferKey;
  k.RequestKey = info.RequestKey;
  // The identity is copied by length, not up to a terminator, so it may hold zero bytes.
  if (info.FileIdentity && info.FileIdentityLength > 0) {
    k.FileIdentity.assign(static_cast<const char*>(info.FileIdentity), info.FileIdentityLength);
  }
  return k;
}

std::optional<Process> ProcessOf(const CallbackInfo* info) {
  // The size is tested before ProcessInfo is read, because a shorter record does not contain that
  // field.
  if (!info || info->StructSize < kInfoWithProcess || !info->ProcessInfo) return std::nullopt;
  const CF_PROCESS_INFO* p = info->ProcessInfo;
  if (p->StructSize < kProcessWithImage) return std::nullopt;
  return Process{p->ProcessId, base::FromUTF16Z(p->ImagePath, 32767)};
}

std::string PathOf(const CallbackInfo& info) {
  if (!info.VolumeDosName || !info.NormalizedPath) return {};
  return base::FromUTF16Z(info.VolumeDosName, 32767) + base::FromUTF16Z(info.NormalizedPath, 32767);
}

FetchDataParams FetchData(const CallbackParameters& p) {
  return {p.FetchData.RequiredFileOffset, p.FetchData.RequiredLength, p.FetchData.OptionalFileOffset,
          p.FetchData.OptionalLength};
}

DeleteParams Delete(const CallbackParameters& p) { return {p.Delete.Flags}; }

RenameParams Rename(const CallbackParameters& p) {
  RenameParams r{p.Rename.Flags, std::nullopt};
  if (p.Rename.TargetPath) r.TargetPath = base::FromUTF16Z(p.Rename.TargetPath, 32767);
  return r;
}

base::Result<int64_t> Connect(std::string_view folder, std::span<const CallbackRegistration> table, uint32_t flags) {
  // A table that starts with its end row holds no callbacks, so it counts as empty too.
  if (table.empty() || table[0].Type == CF_CALLBACK_TYPE_NONE) return base::Fail(ErrEmptyTable);
  auto path = base::ToUTF16Path(folder);
  if (!path) return base::Fail(path.error());
  // The platform reads up to the NONE row: make sure there is one.
  std::vector<CallbackRegistration> rows(table.begin(), table.end());
  // The row is added to the copy, so the caller's table keeps its size.
  if (rows.back().Type != CF_CALLBACK_TYPE_NONE) rows.push_back({CF_CALLBACK_TYPE_NONE, 0, nullptr});
  auto f = procs::CfConnectSyncRoot();
  if (!f) return base::Fail(f.error());
  CF_CONNECTION_KEY key = 0;
  if (auto err = CheckHRESULT((*f)(path->c_str(), rows.data(), nullptr, flags, &key))) return base::Fail(err);
  return key;
}

base::Error Disconnect(int64_t key) {
  auto f = procs::CfDisconnectSyncRoot();
  if (!f) return f.error();
  return CheckHRESULT((*f)(key));
}

base::Error TransferData(const CallbackKeys& keys, int32_t status, int64_t offset, std::string_view bytes) {
  auto op = operation(keys, CF_OPERATION_TYPE_TRANSFER_DATA);
  CF_OPERATION_PARAMETERS p{};
  p.ParamSize = kTransferDataParamSize;
  p.TransferData.CompletionStatus = status;
  // An empty view may still carry a pointer; the platform gets null with length 0 instead.
  p.TransferData.Buffer = bytes.empty() ? nullptr : bytes.data();
  p.TransferData.Offset = offset;
  p.TransferData.Length = static_cast<int64_t>(bytes.size());
  return execute(op, p);
}

base::Error TransferFailure(const CallbackKeys& keys, int32_t status, int64_t offset, int64_t length) {
  auto op = operation(keys, CF_OPERATION_TYPE_TRANSFER_DATA);
  CF_OPERATION_PARAMETERS p{};
  p.ParamSize = kTransferDataParamSize;
  p.TransferData.CompletionStatus = status;
  p.TransferData.Offset = offset;
  // Buffer stays null from the zeroed record, while the length still names the range that fails.
  p.TransferData.Length = length;
  return execute(op, p);
}

base::Error Ack(const CallbackKeys& keys, uint32_t type, int32_t status) {
  auto op = operation(keys, type);
  CF_OPERATION_PARAMETERS p{};
  // The parameters are a union, so the size must be that of the member filled in.
  p.ParamSize = kAckParamSize;
  p.Ack.CompletionStatus = status;
  return execute(op, p);
}

base::Error AckDehydrate(const CallbackKeys& keys, int32_t status) {
  auto op = operation(keys, CF_OPERATION_TYPE_ACK_DEHYDRATE);
  CF_OPERATION_PARAMETERS p{};
  p.ParamSize = kAckDehydrateParamSize;
  p.AckDehydrate.CompletionStatus = status;
  // This points into the caller's keys without copying, which is enough because execute finishes
  // before they can go away.
  p.AckDehydrate.FileIdentity = keys.FileIdentity.empty() ? nullptr : keys.FileIdentity.data();
  p.AckDehydrate.FileIdentityLength = static_cast<uint32_t>(keys.FileIdentity.size());
  return execute(op, p);
}

}  // namespace velkor::cf
