// The binding against the platform substitute: a test provides the callback
// table and answers through the binding, as the hydrator and verdicts will.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <fmt/format.h>

#include "base/chan.h"
#include "base/group.h"
#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winsim/actors.h"
#include "platform/winsim/inspect.h"
#include "platform/winsim/testing.h"
#include "windows/cf/callbacks.h"
#include "windows/cf/files.h"
#include "windows/cf/hresult.h"
#include "windows/cf/placeholders.h"

namespace velkor::cf {
namespace {

using namespace winapi;
using namespace std::chrono_literals;
using winsim::SimExplorer;
using winsim::SimProcess;
using winsim::SimSystem;
using winsim::TestWorld;

const std::string kRoot = TestWorld::kRoot;

// One request the test provider saw, copied out of its callback.
struct Request {
  // Plain values and copied strings, with no pointer into the platform's records, so a request can
  // be answered after its callback has returned.
  uint32_t type;
  CallbackKeys keys;
  std::optional<Process> process;
  int64_t fileSize = 0;
  std::string path;
  FetchDataParams fetch{};
  uint32_t flags = 0;
  std::optional<std::string> target;
};

// The test's provider: its callbacks copy what they need and return at once; the
// test answers from its own thread through the binding.
base::Chan<Request>* requests = nullptr;

// The platform's records do not say which kind of callback they belong to, so each table row gets
// its own instance with the type built in. A plain function pointer has no room for a test object
// either, which is why the queue is reached through a global.
template <uint32_t Type>
void onCallback(const CallbackInfo* info, const CallbackParameters* params) {
  Request r{Type, Keys(*info), ProcessOf(info), info->FileSize,
            base::FromUTF16Z(info->VolumeDosName) + base::FromUTF16Z(info->NormalizedPath)};
  // The parameters are a union: just the member that belongs to this type may be read, so the
  // other types leave these fields at their defaults.
  if (Type == CF_CALLBACK_TYPE_FETCH_DATA) r.fetch = FetchData(*params);
  if (Type == CF_CALLBACK_TYPE_NOTIFY_DELETE) r.flags = Delete(*params).Flags;
  if (Type == CF_CALLBACK_TYPE_NOTIFY_RENAME) {
    auto rn = Rename(*params);
    r.flags = rn.Flags;
    r.target = rn.TargetPath;
  }
  // Does not wait for room in the queue, so a callback can't hang the platform's thread when a
  // test has stopped reading.
  requests->TrySend(std::move(r));
}

const std::vector<CallbackRegistration> kTable = {
    {CF_CALLBACK_TYPE_FETCH_DATA, 0, &onCallback<CF_CALLBACK_TYPE_FETCH_DATA>},
    {CF_CALLBACK_TYPE_CANCEL_FETCH_DATA, 0, &onCallback<CF_CALLBACK_TYPE_CANCEL_FETCH_DATA>},
    {CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE, 0, &onCallback<CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE>},
    {CF_CALLBACK_TYPE_NOTIFY_DELETE, 0, &onCallback<CF_CALLBACK_TYPE_NOTIFY_DELETE>},
    {CF_CALLBACK_TYPE_NOTIFY_RENAME, 0, &onCallback<CF_CALLBACK_TYPE_NOTIFY_RENAME>},
    {CF_CALLBACK_TYPE_NONE, 0, nullptr},
};

class Binding : public ::testing::Test {
 protected:
  // The queue is set before any test can connect, so no callback finds a null pointer.
  void SetUp() override {
    requests = &queue;
    ASSERT_FALSE(w.MakeSyncRoot());
  }
  void TearDown() override {
    // Disconnects first and clears the queue pointer after, so callbacks are cut off before their
    // target goes. A key of 0 means that the test never connected.
    if (key) {
      EXPECT_FALSE(Disconnect(key));
    }
    requests = nullptr;
  }
  void ConnectTable() {
    // Without this flag the platform need not name the calling process, which the hydration and
    // acknowledgement tests check.
    auto k = Connect(kRoot, kTable, CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO);
    ASSERT_TRUE(k) << k.error().Message();
    key = *k;
  }
  // The time limit turns a missing callback into a failure instead of a hang. The empty request
  // returned then lets the answering thread go on to its end, so that the group's Wait can return.
  Request Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    auto r = queue.Recv(ctx);
    EXPECT_TRUE(r) << "no callback came";
    return r ? *r : Request{};
  }
  // The record points into name and id without copying them, so both must stay alive and unmoved
  // until the placeholder has been created. Place keeps the converted name in a local for this
  // reason.
  PlaceholderCreateInfo Info(const std::u16string& name, const std::string& id, int64_t size, bool dir = false) {
    PlaceholderCreateInfo e{};
    e.RelativeFileName = name.c_str();
    e.FsMetadata.FileSize = size;
    e.FsMetadata.BasicInfo.FileAttributes = dir ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    e.FsMetadata.BasicInfo.LastWriteTime = Filetime(base::Time(std::chrono::seconds(1'650'000'000)));
    e.FileIdentity = id.data();
    e.FileIdentityLength = static_cast<uint32_t>(id.size());
    e.Flags = dir ? 3 : 2;
    return e;
  }
  void Place(const std::string& name, const std::string& id, int64_t size, bool dir = false) {
    auto n = base::ToUTF16(name);
    auto e = Info(n, id, size, dir);
    ASSERT_FALSE(CreatePlaceholders(LongPath(kRoot), std::span(&e, 1)));
  }
  std::string At(const std::string& name) { return LongPath(kRoot + "\\" + name); }
  // Counts the calls the substitute has recorded under one procedure name since the recording was
  // last cleared.
  int Calls(const std::string& proc) {
    int n = 0;
    for (auto& c : winsim::Calls()) n += c.proc == proc;
    return n;
  }

  TestWorld w;
  base::Chan<Request> queue{64};
  int64_t key = 0;
};

TEST_F(Binding, ConnectWithAnEmptyTableMakesNoCall) {
  EXPECT_EQ(Connect(kRoot, {}, 2).error(), ErrEmptyTable);
  std::vector<CallbackRegistration> onlyEnd = {{CF_CALLBACK_TYPE_NONE, 0, nullptr}};
  EXPECT_EQ(Connect(kRoot, onlyEnd, 2).error(), ErrEmptyTable);
  // Checked before the next Connect, which does reach the platform and would be counted.
  EXPECT_EQ(Calls("CfConnectSyncRoot"), 0);
  // A folder that is no sync root: the platform's refusal as an HRESULTError.
  auto k = Connect("C:\\Users\\test", kTable, 2);
  ASSERT_FALSE(k);
  // The low 16 bits of 0x8007xxxx hold a Win32 code: 0x186 is 390. The other 0x8007 values in
  // these tests read the same way.
  EXPECT_TRUE(IsHRESULT(k.error(), 0x80070186));
}

TEST_F(Binding, CreatePlaceholdersReportsEachOutcomeOfABatch) {
  // An empty batch is a success and does not reach the platform.
  EXPECT_FALSE(CreatePlaceholders(kRoot, {}));
  EXPECT_EQ(Calls("CfCreatePlaceholders"), 0);

  std::vector<std::u16string> names = {u"a", u"b", u"c", u"d", u"e"};
  std::vector<std::string> ids;  // the identities must outlive the call
  // Makes new records for each call, because the platform writes each entry's result into them.
  auto batch = [&] {
    ids.clear();
    // Each record points at the bytes of a string in this vector. Short strings keep their bytes
    // inside the object, so growth without the reserve would move them and leave the earlier
    // records pointing at freed memory.
    ids.reserve(names.size());
    std::vector<PlaceholderCreateInfo> list;
    for (auto& n : names) {
      ids.push_back("id" + base::FromUTF16(n));
      list.push_back(Info(n, ids.back(), 1));
    }
    return list;
  };
  SimSystem sys;
  // Cut short with success: the first entry not processed is named.
  sys.StopAfter(3);
  auto list = batch();
  EXPECT_EQ(CreatePlaceholders(kRoot, list).Message(), "заглушки не созданы: начиная с \"d\" (обработано 3 из 5)");
  // An entry failed among the processed ones (the call failing too): that entry.
  list = batch();
  // "a" exists since the batch before, so it fails with 0xb7, which is 183, "already exists". The
  // entry's own error is reported, with its name.
  auto err = CreatePlaceholders(kRoot, list);
  EXPECT_TRUE(err.Message().starts_with("заглушка \"a\": HRESULT 0x800700b7")) << err.Message();
  EXPECT_TRUE(IsHRESULT(err, 0x800700B7));
  // The call failed with no entry failed: entry 0 and the call's error.
  sys.FailNextCreate(static_cast<HRESULT>(0x80070005));
  list = batch();
  err = CreatePlaceholders(kRoot, list);
  EXPECT_EQ(err.Message(), "заглушка \"a\": HRESULT 0x80070005: Access is denied.");
  EXPECT_TRUE(IsHRESULT(err, 0x80070005));
  // All done.
  names = {u"x", u"Ёлка"};
  list = batch();
  EXPECT_FALSE(CreatePlaceholders(kRoot, list));
  auto v = winsim::PlaceholderOf(kRoot + "\\Ёлка");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->identity, "idЁлка");
}

TEST_F(Binding, IdentityOfPlaceholdersAndPlainFiles) {
  Place("p.txt", "entry-42", 3);
  auto id = IdentityAndSync(kRoot + "\\p.txt");
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->ID, "entry-42");
  EXPECT_TRUE(id->InSync);
  EXPECT_FALSE(id->NotCloudFile);
  // The name is in another letter case and must still find the same placeholder.
  id = IdentityAt(kRoot + "\\P.TXT");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->ID, "entry-42");

  std::ofstream(w.Host(kRoot + "\\plain.txt")) << "x";
  std::filesystem::create_directory(w.Host(kRoot + "\\plain"));
  for (auto p : {"plain.txt", "plain"}) {
    // Both lookups must agree: a plain file or folder is a successful answer with NotCloudFile set
    // and no identity, not an error.
    for (auto* fn : {&IdentityAt, &IdentityAndSync}) {
      auto r = (*fn)(kRoot + "\\" + p);
      ASSERT_TRUE(r) << p << ": " << r.error().Message();
      EXPECT_TRUE(r->NotCloudFile) << p;
      EXPECT_TRUE(r->ID.empty());
    }
  }
  // The folder itself is missing, so the code is "path not found" rather than "file not found".
  auto missing = IdentityAt(kRoot + "\\none\\x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(ErrnoOf(missing.error()), ERROR_PATH_NOT_FOUND);
  // The length 6 keeps the zero byte inside the string; without it the path would end there and
  // name C:\a. Such a path is refused.
  EXPECT_FALSE(IdentityAt(std::string("C:\\a\0b", 6)));

  // An identity too long for the buffer must be an error, because a shortened one could pass for
  // the identity of another entry.
  ASSERT_FALSE(SimSystem().OversizeIdentity(kRoot + "\\p.txt"));
  for (auto* fn : {&IdentityAt, &IdentityAndSync}) {
    auto r = (*fn)(kRoot + "\\p.txt");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "идентификатор заглушки длиннее буфера");
  }
}

TEST_F(Binding, StateOperationsOnHandles) {
  Place("s.bin", "id-s", 8192);
  auto h = OpenForMeta(At("s.bin"));
  ASSERT_TRUE(h);
  auto info = GetStandardInfo(h->Get());
  ASSERT_TRUE(info);
  // A new placeholder has none of its 8192 bytes on disk and is in sync all the same. The identity
  // "id-s" makes the length 4.
  EXPECT_EQ(info->OnDiskDataSize, 0);
  EXPECT_EQ(info->InSyncState, 1u);
  EXPECT_EQ(info->FileIdentityLength, 4u);
  EXPECT_NE(info->SyncRootFileId, 0);

  ASSERT_FALSE(SetPin(h->Get(), CF_PIN_STATE_PINNED, 0));
  EXPECT_EQ(GetBasicInfo(h->Get())->PinState, CF_PIN_STATE_PINNED);
  EXPECT_TRUE(winsim::PlaceholderOf(kRoot + "\\s.bin")->attributes & FILE_ATTRIBUTE_PINNED);
  // The last argument asks for dehydration, which a pinned file refuses. The pin is lifted before
  // the next attempt, so that the refusal there comes from the sync state alone.
  EXPECT_TRUE(IsHRESULT(Update(h->Get(), nullptr, "", true), 0x80070188));
  ASSERT_FALSE(SetPin(h->Get(), CF_PIN_STATE_UNSPECIFIED, 0));
  ASSERT_FALSE(SetInSync(h->Get(), false));
  auto err = Update(h->Get(), nullptr, "", true);
  EXPECT_TRUE(IsHRESULT(err, 0x80070179));
  EXPECT_EQ(err.Message(), "HRESULT 0x80070179: " + SystemMessage(377));
  // Without dehydrating: marked in sync, the identity replaced.
  FsMetadata md{};
  md.FileSize = 100;
  md.BasicInfo.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  ASSERT_FALSE(Update(h->Get(), &md, "id-s2", false));
  auto b = GetBasicInfo(h->Get());
  EXPECT_EQ(b->Identity, "id-s2");
  EXPECT_EQ(b->InSyncState, 1u);
  h->Close();

  // A plain file: conversion keeps its content; reversion makes it plain again.
  std::ofstream(w.Host(kRoot + "\\plain.txt")) << "content";
  auto p = OpenForMeta(At("plain.txt"));
  ASSERT_TRUE(p);
  // 0x178 is 376, the code for a file that is not a placeholder; the lookups above turn the same
  // state into NotCloudFile.
  EXPECT_TRUE(IsHRESULT(GetBasicInfo(p->Get()).error(), 0x80070178));
  ASSERT_FALSE(ConvertFlags(p->Get(), "", 0));
  auto s = GetStandardInfo(p->Get());
  // Flags 0 convert without marking in sync, and the 7 bytes of "content" stay on disk. Convert,
  // used after the reversion, does mark the file, as the last check shows.
  EXPECT_EQ(s->InSyncState, 0u);
  EXPECT_EQ(s->OnDiskDataSize, 7);
  ASSERT_FALSE(Revert(p->Get()));
  ASSERT_FALSE(Convert(p->Get(), "id-p"));
  EXPECT_EQ(*IdentityAndSync(kRoot + "\\plain.txt"), (Identity{"id-p", true, false}));
}

TEST_F(Binding, UpdateFlagsSixDropsTheContentAndMarksInSyncWithoutVerifying) {
  // 7 is 6 plus bit 0, which asks the platform to check the sync state first. The file is not in
  // sync, so 7 is refused, while 6 drops the content.
  struct Case {
    uint32_t flags;
    int64_t hresult;  // 0: success
  } cases[] = {{7, 0x80070179}, {6, 0}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.flags);
    // A converted plain file: its content on disk, not in sync.
    std::string name = fmt::format("u{}.txt", c.flags);
    std::ofstream(w.Host(kRoot + "\\" + name)) << "local content";
    auto h = OpenForMeta(At(name));
    ASSERT_TRUE(h);
    ASSERT_FALSE(ConvertFlags(h->Get(), "id-old", 0));
    ASSERT_EQ(GetStandardInfo(h->Get())->InSyncState, 0u);
    FsMetadata md{};
    md.FileSize = 20;
    md.BasicInfo.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    // Cleared so that the count below covers this update alone. The last call is also read before
    // the state queries that follow, which would add calls of their own.
    winsim::ClearCalls();
    auto err = UpdateFlags(h->Get(), &md, "id-new", c.flags);
    ASSERT_EQ(Calls("CfUpdatePlaceholder"), 1);
    EXPECT_EQ(winsim::Calls().back().detail.substr(0, 7), fmt::format("flags {}", c.flags));
    auto s = GetStandardInfo(h->Get());
    auto b = GetBasicInfo(h->Get());
    if (c.hresult) {
      EXPECT_TRUE(IsHRESULT(err, c.hresult)) << err.Message();
      // The refused update changes nothing: the 13 bytes of "local content" and the old identity
      // remain.
      EXPECT_EQ(s->OnDiskDataSize, 13);
      EXPECT_EQ(b->Identity, "id-old");
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(s->OnDiskDataSize, 0);
    EXPECT_EQ(s->InSyncState, 1u);
    EXPECT_EQ(b->Identity, "id-new");
    auto view = winsim::PlaceholderOf(kRoot + "\\" + name);
    // The size now comes from the metadata, 20 instead of 13, with nothing allocated until the
    // file is hydrated.
    EXPECT_EQ(view->size, 20);
    EXPECT_EQ(view->allocated, 0);
  }
}

TEST_F(Binding, ATableWithoutItsEndRowGetsOne) {
  // Drops the last row of kTable, leaving the five callbacks.
  std::vector<CallbackRegistration> open(kTable.begin(), kTable.end() - 1);  // no NONE row
  ASSERT_NE(open.back().Type, CF_CALLBACK_TYPE_NONE);
  auto k = Connect(kRoot, open, CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO);
  ASSERT_TRUE(k) << k.error().Message();
  key = *k;
  EXPECT_EQ(open.size(), kTable.size() - 1);  // the caller's table is left as it was
  Place("t.bin", "id-t", 10);
  base::Group g;
  // Hydrate blocks until its request is answered, so the answer must come from another thread that
  // is started first.
  g.Go([&] {
    Request r = Next();
    EXPECT_EQ(r.type, CF_CALLBACK_TYPE_FETCH_DATA);
    EXPECT_FALSE(TransferData(r.keys, 0, 0, "0123456789"));
  });
  auto h = OpenForMeta(At("t.bin"));
  ASSERT_FALSE(Hydrate(h->Get()));
  g.Wait();
  EXPECT_EQ(*SimExplorer().OpenAndRead(kRoot + "\\t.bin"), "0123456789");
}

TEST_F(Binding, HydrationThroughTheConnectedTable) {
  ConnectTable();
  // The odd 777 bytes make the last piece shorter than the others.
  std::string content(3 * (1 << 20) + 777, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  Place("big.bin", "id-big", static_cast<int64_t>(content.size()));
  Place("net.bin", "id-net", 5000);
  base::Group g;
  // The test's hydrator: pieces of 1 MiB from offset 0, from another thread.
  g.Go([&] {
    // Two requests come, one for each Hydrate below, and are told apart by their identity.
    for (int n = 0; n < 2; ++n) {
      Request r = Next();
      EXPECT_EQ(r.type, CF_CALLBACK_TYPE_FETCH_DATA);
      if (r.keys.FileIdentity == "id-net") {
        EXPECT_FALSE(TransferFailure(r.keys, STATUS_CLOUD_FILE_NETWORK_UNAVAILABLE, 0, r.fileSize));
        continue;
      }
      EXPECT_TRUE(r.process);
      // The test hydrates through its own handle, so the process named in the callback is the test
      // itself.
      EXPECT_EQ(r.process->PID, GetCurrentProcessId());
      EXPECT_EQ(r.fetch.RequiredFileOffset, 0);
      EXPECT_EQ(r.fetch.RequiredLength, r.fileSize);
      // The offsets are 0, 1048576, 2097152 and 3145728. At the last one substr returns the
      // remaining 777 bytes, so the pieces add up to the whole file with no gap.
      for (int64_t off = 0; off < r.fileSize; off += 1 << 20) {
        auto piece = std::string_view(content).substr(off, 1 << 20);
        EXPECT_FALSE(TransferData(r.keys, 0, off, piece));
      }
    }
  });
  auto h = OpenForMeta(At("big.bin"));
  ASSERT_FALSE(Hydrate(h->Get()));
  EXPECT_EQ(GetStandardInfo(h->Get())->OnDiskDataSize, static_cast<int64_t>(content.size()));
  auto n = OpenForMeta(At("net.bin"));
  auto err = Hydrate(n->Get());
  // The provider failed the request with an NTSTATUS; the waiting caller sees it as Win32 code
  // 0x184, which is 388.
  EXPECT_TRUE(IsHRESULT(err, 0x80070184)) << err.Message();
  g.Wait();
  EXPECT_TRUE(*SimExplorer().OpenAndRead(kRoot + "\\big.bin") == content);
  // A late answer to a finished request fails.
  CallbackKeys stale{key, 1, 2, ""};
  EXPECT_TRUE(IsHRESULT(TransferFailure(stale, STATUS_UNSUCCESSFUL, 0, 1), 0x8007017C));
}

TEST_F(Binding, AcknowledgementsDecideExplorersDeletesRenamesAndDehydrations) {
  ConnectTable();
  Place("keep.txt", "id-k", 0);
  Place("dir", "id-d", 0, true);
  std::string bytes(10000, 'b');
  Place("big.bin", "id-b", 10000);
  base::Group g;
  // The answers must come in the order of the explorer's actions below. Each action waits for its
  // own answer, so the requests can't overtake one another.
  g.Go([&] {
    // Refuse the delete, allow the rename, refuse then allow the dehydration.
    Request r = Next();
    EXPECT_EQ(r.type, CF_CALLBACK_TYPE_NOTIFY_DELETE);
    EXPECT_EQ(r.process->Image, "C:\\Windows\\explorer.exe");
    EXPECT_FALSE(Ack(r.keys, CF_OPERATION_TYPE_ACK_DELETE, STATUS_CLOUD_FILE_ACCESS_DENIED));
    r = Next();
    EXPECT_EQ(r.type, CF_CALLBACK_TYPE_NOTIFY_RENAME);
    EXPECT_EQ(r.flags, 7u);  // a folder, both ends in scope
    // The target lacks the drive "C:", because the platform gives it relative to the volume.
    EXPECT_EQ(r.target, "\\Users\\test\\Velkor\\Renamed");
    EXPECT_FALSE(Ack(r.keys, CF_OPERATION_TYPE_ACK_RENAME, 0));
    r = Next();
    EXPECT_EQ(r.type, CF_CALLBACK_TYPE_FETCH_DATA);
    // The read brings the content to disk, which gives the dehydration below something to drop.
    EXPECT_FALSE(TransferData(r.keys, 0, 0, bytes));
    r = Next();
    EXPECT_EQ(r.type, CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE);
    EXPECT_EQ(r.keys.FileIdentity, "id-b");
    EXPECT_FALSE(AckDehydrate(r.keys, static_cast<int32_t>(0xC000CF08)));
    r = Next();
    EXPECT_FALSE(AckDehydrate(r.keys, 0));
  });
  SimExplorer ex;
  // The status sent with the refusal reaches the explorer as its Win32 equivalent.
  EXPECT_EQ(ErrnoOf(ex.Delete(kRoot + "\\keep.txt")), ERROR_CLOUD_FILE_ACCESS_DENIED);
  EXPECT_FALSE(ex.Rename(kRoot + "\\dir", kRoot + "\\Renamed"));
  EXPECT_TRUE(*ex.OpenAndRead(kRoot + "\\big.bin") == bytes);
  // Reclaim returns an error when the provider refuses, and all 10000 bytes stay allocated. The
  // second try is allowed and frees them.
  EXPECT_TRUE(SimSystem().Reclaim(kRoot + "\\big.bin"));
  EXPECT_EQ(winsim::PlaceholderOf(kRoot + "\\big.bin")->allocated, 10000);
  EXPECT_FALSE(SimSystem().Reclaim(kRoot + "\\big.bin"));
  EXPECT_EQ(winsim::PlaceholderOf(kRoot + "\\big.bin")->allocated, 0);
  g.Wait();
}

TEST_F(Binding, AnOplockBreakInvalidatesTheProtectedHandle) {
  Place("o.txt", "id-o", 0);
  auto p = OpenExclusive(At("o.txt"));
  ASSERT_TRUE(p) << p.error().Message();
  // Works while nobody else has the file open; the same call fails after the other program's open.
  // That program is let in, and the protected handle is what gives way.
  EXPECT_FALSE(SetInSync(p->Win32(), true));
  SimProcess word(7001, "C:\\Program Files\\Word\\winword.exe");
  auto h = word.Open(kRoot + "\\o.txt", GENERIC_READ, FILE_SHARE_READ);
  ASSERT_TRUE(h);
  EXPECT_TRUE(IsHRESULT(SetInSync(p->Win32(), true), 0x80070006));
  auto usn = ReadUSN(p->Win32());
  EXPECT_EQ(ErrnoOf(usn.error()), ERROR_INVALID_HANDLE);
  p->Close();
  // While a program holds it, no exclusive open.
  auto again = OpenExclusive(At("o.txt"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsHRESULT(again.error(), 0x80070020));
  word.Close(*h);
  // OpenForMetaShut: no other writer may hold the file.
  auto writer = word.Open(kRoot + "\\o.txt", GENERIC_WRITE, 7);
  ASSERT_TRUE(writer);
  EXPECT_EQ(ErrnoOf(OpenForMetaShut(At("o.txt")).error()), ERROR_SHARING_VIOLATION);
  word.Close(*writer);
  EXPECT_TRUE(OpenForMetaShut(At("o.txt")));
}

TEST_F(Binding, ReadUSNReadsEachRecordVersion) {
  Place("u.txt", "id-u", 0);
  auto h = OpenForInfo(At("u.txt"));
  auto v = winsim::PlaceholderOf(kRoot + "\\u.txt")->usn;
  SimSystem sys;
  EXPECT_EQ(*ReadUSN(h->Get()), v);
  // The record also names the file by its last name, in both layouts.
  auto rec = ReadUSNRecord(h->Get());
  ASSERT_TRUE(rec) << rec.error();
  EXPECT_EQ(rec->USN, v);
  EXPECT_EQ(rec->Name, "u.txt");
  // Version 3 records hold wider file identifiers, which moves the USN and the name. A reader with
  // fixed version 2 offsets would return wrong values here.
  sys.UsnVersion(3);
  EXPECT_EQ(*ReadUSN(h->Get()), v);
  rec = ReadUSNRecord(h->Get());
  ASSERT_TRUE(rec) << rec.error();
  EXPECT_EQ(rec->USN, v);
  EXPECT_EQ(rec->Name, "u.txt");
  // An unknown version is refused, because its field offsets can't be assumed.
  sys.UsnVersion(4);
  EXPECT_EQ(ReadUSN(h->Get()).error().Message(), "неизвестная версия записи USN 4");
  // A record of 6 bytes ends before the header does, so no field may be read from it.
  sys.UsnVersion(winsim::kUsnShort);
  EXPECT_EQ(ReadUSN(h->Get()).error().Message(), "запись USN короче заголовка (6 байт)");
  sys.UsnVersion(winsim::kUsnNone);
  EXPECT_EQ(ErrnoOf(ReadUSN(h->Get()).error()), ERROR_JOURNAL_NOT_ACTIVE);
}

TEST(HRESULTText, LongFormWhenTheSystemHasAMessage) {
  // The low part 0x179 is 377, whose system text is appended.
  EXPECT_EQ(NewHRESULTError(0x80070179).Message(), "HRESULT 0x80070179: " + SystemMessage(377));
  // This value is an NTSTATUS, so its text is found by translating it to a Win32 code first.
  EXPECT_EQ(NewHRESULTError(0xC000CF18).Message(),
            "HRESULT 0xc000cf18: " + SystemMessage(RtlNtStatusToDosError(static_cast<NTSTATUS>(0xC000CF18))));
  EXPECT_EQ(NewHRESULTError(0x8004D000).Message(), "HRESULT 0x8004d000");  // another facility, not both top bits
  EXPECT_EQ(NewHRESULTError(0xC0001234).Message(), "HRESULT 0xc0001234");  // no Win32 equivalent (317)
  auto wrapped = base::Errorf("заглушка {}: {}", "\"x\"", NewHRESULTError(0x80070178));
  // The code must be found through two layers of wrapping, because callers add their own context
  // to errors.
  EXPECT_TRUE(IsHRESULT(base::Wrap(wrapped, "зеркало"), 0x80070178));
  EXPECT_FALSE(IsHRESULT(wrapped, 0x80070179));
  // No error matches no code, not even 0.
  EXPECT_FALSE(IsHRESULT({}, 0));
  // Positive HRESULTs are successes, so 1 gives no error.
  EXPECT_FALSE(CheckHRESULT(1));
}

TEST(Records, ProcessNeedsARecordReachingPastProcessInfo) {
  // 0xD800 is half of a surrogate pair with no partner. It becomes U+FFFD, the bytes EF BF BD,
  // instead of making the conversion fail.
  std::u16string image = {u'C', u':', u'\\', 0xD800, u'.', u'e', u'x', u'e', 0};
  CF_PROCESS_INFO pi{};
  pi.StructSize = sizeof pi;
  pi.ProcessId = 77;
  pi.ImagePath = image.c_str();
  CF_CALLBACK_INFO info{};
  info.StructSize = sizeof info;
  info.ProcessInfo = &pi;
  auto p = ProcessOf(&info);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->PID, 77u);
  EXPECT_EQ(p->Image, "C:\\\xEF\xBF\xBD.exe");
  // ProcessInfo ends at byte 144, so 143 is one byte short and the field must not be read.
  info.StructSize = 143;
  EXPECT_FALSE(ProcessOf(&info));
  info.StructSize = 144;
  EXPECT_TRUE(ProcessOf(&info));
  pi.StructSize = 15;
  EXPECT_FALSE(ProcessOf(&info));
  // The size is made valid again, so that the refusal below is due to the null pointer alone.
  pi.StructSize = 16;
  info.ProcessInfo = nullptr;
  EXPECT_FALSE(ProcessOf(&info));
  EXPECT_FALSE(ProcessOf(nullptr));

  info.FileIdentity = "abc";
  // The pointer is set but the length is 0: the length decides, and the identity is empty.
  info.FileIdentityLength = 0;
  EXPECT_EQ(Keys(info).FileIdentity, "");
  info.FileIdentityLength = 3;
  info.TransferKey = 5;
  EXPECT_EQ(Keys(info).FileIdentity, "abc");
  EXPECT_EQ(Keys(info).TransferKey, 5);
  CallbackParameters params{};
  params.Rename.TargetPath = nullptr;
  EXPECT_FALSE(Rename(params).TargetPath);
}

TEST(LongPath, Forms) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"C:\\Users\\ivan\\Velkor\\a.txt", "\\\\?\\C:\\Users\\ivan\\Velkor\\a.txt"},
      {"\\\\?\\C:\\x", "\\\\?\\C:\\x"},
      {"\\\\?\\UNC\\srv\\share\\x", "\\\\?\\UNC\\srv\\share\\x"},
      {"\\\\srv\\share\\x", "\\\\?\\UNC\\srv\\share\\x"},
  };
  // A path that already has the prefix is left alone, so LongPath may be applied twice. For a
  // network share the prefix takes the place of the two leading backslashes.
  for (const auto& c : cases) EXPECT_EQ(LongPath(c.in), c.out);
  // File times count 100ns steps from 1601. The Unix epoch lies 11644473600 seconds later, and
  // times 10000000 that gives this number.
  EXPECT_EQ(Filetime(base::Time(std::chrono::seconds(0))), 116444736000000000);
}

TEST(Availability, AMissingLibraryFailsTheCallNotTheProcess) {
  // In this style the test program is started afresh for each child, so the child does not inherit
  // procedures that earlier tests have loaded. The result comes back as an exit code, 0 for
  // success, because failed expectations inside the child would not reach the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a child process: procedures stay loaded once found.
  EXPECT_EXIT(
      {
        TestWorld w;
        SimSystem().Absent("cldapi.dll");
        auto k = Connect(kRoot, kTable, 2);
        bool ok = !k && k.error().Message().starts_with("библиотека cldapi.dll недоступна");
        SimSystem().Absent("ntdll.dll");
        ok = ok && NewHRESULTError(0xC000CF18).Message() == "HRESULT 0xc000cf18";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Here the library is present and one procedure is missing, so the message must name the
  // procedure as well as the library.
  EXPECT_EXIT(
      {
        TestWorld w;
        SimSystem().Absent("cldapi.dll!CfExecute");
        auto err = Ack(CallbackKeys{}, CF_OPERATION_TYPE_ACK_DELETE, 0);
        std::exit(err && err.Message().starts_with("процедура CfExecute из cldapi.dll недоступна") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velkor::cf
