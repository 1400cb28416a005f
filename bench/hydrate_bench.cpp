// On-demand hydration against the plain download in the same run: a program
// reading a dehydrated 512 MiB placeholder through the substitute (FETCH_DATA,
// the hydrator's download into its partial file and the 1 MiB transfers to the
// platform) beside DownloadPart of the same file from the same node into a
// plain file, both over TLS on loopback. The figures read as a ratio.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "base/utf16.h"
#include "core/api/download.h"
#include "core/arkel/sha256.h"
#include "platform/winapi/kernel.h"
#include "platform/winsim/actors.h"
#include "platform/winsim/testing.h"
#include "testnode/content.h"
#include "windows/cf/files.h"
#include "windows/cf/placeholders.h"
#include "windows/hydrate/hydrator.h"
#include "windows/paths/paths.h"

using namespace velkor;

namespace {

// Shared by the stored content, the index entry, the placeholder and the throughput figures, which
// must all agree: 512 << 20 is 536,870,912 bytes.
constexpr int64_t kSize = 512ll << 20;
constexpr const char* kRoot = winsim::TestWorld::kRoot;

// Declared ahead because the constructor of Setup calls it before its definition.
template <typename T>
T must(base::Result<T> r, const char* what);

struct Setup {
  std::unique_ptr<winsim::TestWorld> world;
  std::unique_ptr<testnode::Node> node;
  std::shared_ptr<testnode::Content> store;
  std::shared_ptr<api::Client> client;
  std::unique_ptr<index::Index> idx;
  std::shared_ptr<hydrate::Hydrator> h;
  int64_t conn = 0;
  std::string sha, out;

  Setup() {
    setenv("USERPROFILE", "C:\\Users\\test", 1);
    setenv("LOCALAPPDATA", "C:\\Users\\test\\AppData\\Local", 1);
    world = std::make_unique<winsim::TestWorld>();
    if (auto err = world->MakeSyncRoot(kRoot)) {
      fprintf(stderr, "sync root: %s\n", err.Message().c_str());
      std::abort();
    }
    // A linear congruential generator with a fixed seed fills the file, so each run serves the
    // same bytes. The unsigned arithmetic wraps modulo 2^32, and the top byte is taken because the
    // low bits of such a generator repeat quickly. The first step gives x = 87,628,868, whose top
    // byte is 5.
    std::string bytes(kSize, '\0');
    uint32_t x = 12345;
    for (auto& c : bytes) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
    // Hashed before the next statement moves the bytes away.
    sha = arkel::Sha256Hex(bytes);
    auto data = std::make_shared<const std::string>(std::move(bytes));
    node = must(testnode::Node::Start({.tls = true, .keepAlive = 5}), "node");
    store = testnode::Content::New();
    store->Attach(*node);
    store->PutShared("big", data, sha);
    auto hc = std::make_shared<api::HTTPClient>(api::HTTPClient::Options{.caPEM = node->CertPEM()});
    client = api::NewClient(must(api::NewNodes({node->Address()}, false, hc), "nodes"), "tok", hc);
    idx = must(paths::OpenIndexAt(paths::Index(), nullptr), "index");
    api::Entry e;
    // The ID matches the key of the stored content, the placeholder's file identity and the plain
    // download's target; a change to one must be made to all.
    e.ID = "big", e.Name = "big.bin", e.Type = "file", e.UserID = "u1", e.Size = kSize, e.SHA256 = sha;
    (void)idx->AcceptChanges(std::span(&e, 1));
    h = hydrate::Hydrator::New(client, idx->Reader(), nullptr);
    conn = must(cf::Connect(kRoot, h->Callbacks(), winapi::CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO), "connect");
    out = world->Dir() + "/plain.bin";
  }
  // Teardown runs from the platform side inwards: the sync root is disconnected before the
  // hydrator behind its callbacks is closed, and the index, client and node that the hydrator was
  // built on go after it.
  ~Setup() {
    (void)cf::Disconnect(conn);
    h->Close();
    (void)idx->Close();
    client.reset();
    node->Close();
  }

  // A fresh dehydrated placeholder of the file.
  bool place() {
    // The previous iteration left the file hydrated, so it is removed and created anew; on the
    // first iteration there is nothing to remove, which is no error.
    std::filesystem::remove(world->Host(std::string(kRoot) + "\\big.bin"));
    auto n = base::ToUTF16("big.bin");
    std::string id = "big";
    cf::PlaceholderCreateInfo info{};
    info.RelativeFileName = n.c_str();
    info.FsMetadata.BasicInfo.FileAttributes = winapi::FILE_ATTRIBUTE_NORMAL;
    info.FsMetadata.FileSize = kSize;
    // The structure holds bare pointers into n and id, so both locals must outlive the
    // CreatePlaceholders call.
    info.FileIdentity = id.data();
    info.FileIdentityLength = static_cast<uint32_t>(id.size());
    info.Flags = winapi::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
    return !cf::CreatePlaceholders(cf::LongPath(kRoot), std::span(&info, 1));
  }
};

// Unwraps a result or prints the error and aborts, since no figure makes sense after a failed
// setup.
template <typename T>
T must(base::Result<T> r, const char* what) {
  if (!r) {
    fprintf(stderr, "%s: %s\n", what, r.error().Message().c_str());
    std::abort();
  }
  return std::move(*r);
}

// Built on the first call, ahead of the timed loop, then reused by both benchmarks and destroyed
// at exit.
Setup& setup() {
  static Setup s;
  return s;
}

void ReadDehydratedPlaceholder(benchmark::State& state) {
  auto& s = setup();
  winsim::SimProcess p(4321, "C:\\Program Files\\app.exe");
  for (auto _ : state) {
    state.PauseTiming();
    if (!s.place()) state.SkipWithError("placeholder");
    state.ResumeTiming();
    // The substitute fetches the whole file before the first byte is read.
    auto h = p.Open(std::string(kRoot) + "\\big.bin", winapi::GENERIC_READ, winapi::FILE_SHARE_READ);
    if (!h) {
      state.SkipWithError("open");
      break;
    }
    // One byte at the last offset, 536,870,911, keeps copying to the program out of the figure.
    auto r = p.Read(*h, kSize - 1, 1);
    (void)p.Close(*h);
    if (!r || r->size() != 1) state.SkipWithError("read");
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void DownloadIntoPlainFile(benchmark::State& state) {
  auto& s = setup();
  auto ctx = base::Context::Background();
  const api::DownloadTarget target{"big", kSize, s.sha, false};
  for (auto _ : state) {
    auto f = *api::OpenFile(s.out, true);
    auto r = api::DownloadPart(*s.client, ctx, *f, false, s.sha, nullptr, target);
    // The returned hash must equal that of the generated bytes, so a corrupt download is reported
    // as an error.
    if (!r || *r != s.sha) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

}  // namespace

// Wall-clock time is used because other threads share the work, which the benchmark thread's CPU
// time would miss.
BENCHMARK(DownloadIntoPlainFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(ReadDehydratedPlaceholder)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_MAIN();
