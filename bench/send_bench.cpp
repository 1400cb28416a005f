// The sender against raw libcurl in the same run, so the figures read as
// ratios: one large file (1 GiB; VELKOR_SEND_BENCH_MIB sets another size) and
// 1,000 files of 64 KiB, queued as new files under the substitute's sync root and
// sent by the sender's steps, beside raw curl posting the same multipart parts
// to the same node, and SHA-256 of the large file.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bench/support.h"
#include "core/api/upload.h"
#include "core/arkel/chunks.h"
#include "core/arkel/sha256.h"
#include "platform/winsim/testing.h"
#include "testnode/content.h"
#include "testnode/uploads.h"
#include "windows/send/send.h"

using namespace velkor;

namespace {

// 8 MiB, the part size of the raw upload and the read size of the hashing loop; 1 GiB makes 128
// such parts.
constexpr int64_t kPart = 8 << 20;
constexpr int kSmallCount = 1000;
constexpr int64_t kSmall = 64 << 10;
constexpr const char* kRoot = winsim::TestWorld::kRoot;

// The variable counts MiB, and the shift by 20 turns it into bytes: unset gives 1024 << 20 =
// 1,073,741,824.
int64_t largeSize() {
  const char* mib = std::getenv("VELKOR_SEND_BENCH_MIB");
  return (mib ? std::atoll(mib) : 1024) << 20;
}

// A linear congruential generator, so the same seed gives the same bytes in every run. The top
// byte of the state is taken because the low bits of a generator modulo 2^32 repeat after short
// periods.
std::string pattern(int64_t n, uint32_t seed) {
  std::string s(static_cast<size_t>(n), '\0');
  uint32_t x = seed;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// State shared by all the benchmarks: both sides send the same files to the same node, which keeps
// the figures comparable. The world is declared first and so destroyed last, after the index whose
// file lies in its directory.
struct Setup {
  winsim::TestWorld world;
  std::unique_ptr<testnode::Node> node;
  std::shared_ptr<testnode::Content> sink;
  std::shared_ptr<testnode::Uploads> uploads;
  std::shared_ptr<api::Client> client;
  std::unique_ptr<index::Index> x;
  std::string ca, largeSHA;
  int64_t large = largeSize();
  int round = 0;
  CURL* raw = nullptr;

  Setup() {
    bench::Check(!world.MakeSyncRoot(), "sync root");
    node = *testnode::Node::Start({.tls = true, .keepAlive = 5});
    ca = node->CertPEM();
    sink = testnode::Content::New();
    uploads = testnode::Uploads::New({sink});
    uploads->Attach(*node);
    // The node's own certificate is the CA here, as it is for the raw handle in curlUpload, so
    // both sides make verified TLS connections.
    auto hc = std::make_shared<api::HTTPClient>(api::HTTPClient::Options{.caPEM = ca});
    client = api::NewClient(*api::NewNodes({node->Address()}, false, hc), "tok", hc);
    auto xi = index::Open(world.Dir() + "/index.sqlite3", {index::WithNameRule(index::WindowsNameRule()),
                                                           queue::Schema()});
    bench::Check(xi.has_value(), "index");
    x = std::move(*xi);
    std::string big = pattern(large, 7);
    // Kept as the expected value for both the raw upload's answer and the plain hashing run.
    largeSHA = arkel::Sha256Hex(big);
    // The temporary stream closes at the end of the statement, so the whole file is written before
    // anything stats or reads it.
    std::ofstream(host("large.bin"), std::ios::binary).write(big.data(), static_cast<std::streamsize>(big.size()));
    for (int i = 0; i < kSmallCount; i++) {
      std::string b = pattern(kSmall, static_cast<uint32_t>(i + 1));
      std::ofstream(host(fmt::format("s{}.bin", i)), std::ios::binary).write(b.data(), kSmall);
    }
    raw = curl_easy_init();
  }
  ~Setup() {
    curl_easy_cleanup(raw);
    client.reset();
    node->Close();
  }

  std::string host(const std::string& rel) { return world.Host(std::string(kRoot) + "\\" + rel); }

  // Gives the file a fresh name (the last one stays in the index) and queues it.
  std::string queueNew(const std::string& from) {
    // The counter never goes back, so a file sent repeatedly becomes r1-large.bin, then
    // r2-large.bin, and no queued name meets a row left by an earlier round.
    std::string name = fmt::format("r{}-{}", ++round, from);
    std::filesystem::rename(host(from), host(name));
    // Stat comes after the rename, so the size, write time and USN queued are those of the file
    // under its queued name.
    auto d = send::Stat(std::string(kRoot) + "\\" + name);
    bench::Check(d.has_value() && d->exists, "stat");
    auto err = x->Update([&](index::Tx& tx) -> base::Error {
      auto r = queue::Enqueue(tx, {.Kind = queue::KindCreateFile, .Name = name, .Rel = name, .Size = d->size,
                                   .WriteTime = d->writeTime, .USN = d->usn});
      return r ? base::Error{} : r.error();
    });
    bench::Check(!err, "enqueue");
    return name;
  }
  // Undoes only the rename on disk; the index is not touched. Without it the next queueNew, or a
  // raw run, would not find the file under its original name.
  void putBack(const std::string& name, const std::string& to) { std::filesystem::rename(host(name), host(to)); }

  // The same multipart parts the client sends, posted with curl; the answer's sha256.
  std::string curlUpload(const std::string& path, int64_t size) {
    std::string id = *arkel::NewUploadID();
    // Rounds up, with at least one part: 64 KiB gives 1, 8 MiB plus one byte gives 2, and an empty
    // file still gives 1 with no data.
    const int64_t total = std::max<int64_t>(1, (size + kPart - 1) / kPart);
    curl_slist* h = curl_slist_append(nullptr, "Authorization: Bearer tok");
    h = curl_slist_append(h, "Content-Type: multipart/form-data; boundary=BENCHBOUNDARY");
    // A header with no value removes the Expect: 100-continue that libcurl may add to large posts,
    // which could add a wait before the body is sent.
    h = curl_slist_append(h, "Expect:");
    std::string answer, part;
    int fd = ::open(path.c_str(), O_RDONLY);
    for (int64_t i = 0; i < total; i++) {
      // The last part carries the remainder: a 10 MiB file goes as 8 MiB and then 2 MiB.
      int64_t n = std::min(kPart, size - i * kPart);
      part.resize(static_cast<size_t>(n));
      if (::pread(fd, part.data(), static_cast<size_t>(n), i * kPart) != n) break;
      arkel::Chunk c;
      c.UploadID = id;
      c.Index = i;
      c.Total = total;
      c.FileSize = size;
      c.Name = "raw.bin";
      c.MimeType = "application/octet-stream";
      c.Data = part;
      std::string form = arkel::BuildForm(c, "BENCHBOUNDARY");
      // Reset clears the options but keeps live connections, so every option is set again for each
      // part while the TLS connection can be reused.
      curl_easy_reset(raw);
      curl_blob blob{ca.data(), ca.size(), CURL_BLOB_NOCOPY};
      std::string url = node->Address() + "/api/files/upload-chunk";
      curl_easy_setopt(raw, CURLOPT_URL, url.c_str());
      curl_easy_setopt(raw, CURLOPT_CAINFO_BLOB, &blob);
      curl_easy_setopt(raw, CURLOPT_HTTPHEADER, h);
      // libcurl does not copy this body; form has to stay alive and unchanged until
      // curl_easy_perform returns.
      curl_easy_setopt(raw, CURLOPT_POSTFIELDS, form.data());
      curl_easy_setopt(raw, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
      // Cleared for each part, so that after the loop only the answer to the last part is left to
      // parse.
      answer.clear();
      curl_easy_setopt(raw, CURLOPT_WRITEDATA, &answer);
      // The plus turns the lambda into a plain function pointer, which the variadic setopt needs.
      // Returning any count other than the bytes received would make curl abort the transfer.
      curl_easy_setopt(raw, CURLOPT_WRITEFUNCTION, +[](char* p, size_t sz, size_t n, void* ud) {
        static_cast<std::string*>(ud)->append(p, sz * n);
        return sz * n;
      });
      if (curl_easy_perform(raw) != CURLE_OK) break;
    }
    ::close(fd);
    curl_slist_free_all(h);
    // With exceptions off, an empty or malformed answer parses to a discarded value, which is not
    // an object, and the caller gets an empty string.
    auto j = nlohmann::json::parse(answer, nullptr, false);
    if (!j.is_object()) return "";
    sink->Remove(j["id"]);
    return j.value("sha256", "");
  }

  // Steps a fresh sender until the queue is empty; the count sent.
  int sendAll() {
    send::Config cfg;
    cfg.Client = client.get();
    cfg.Index = x.get();
    cfg.Root = kRoot;
    send::Sender s(std::move(cfg));
    auto ctx = base::Context::Background();
    int n = 0;
    while (s.step(ctx).first) n++;
    // Runs within the caller's timed section, as the removal in curlUpload does on the raw side.
    for (const auto& e : uploads->Committed()) sink->Remove(e["id"]);
    return n;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// Queueing and the rename back are outside the timing; the count must be exactly one, since one
// file was queued.
void SenderLarge(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    state.PauseTiming();
    std::string name = s.queueNew("large.bin");
    state.ResumeTiming();
    if (s.sendAll() != 1) state.SkipWithError("not sent");
    state.PauseTiming();
    s.putBack(name, "large.bin");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * s.large);
}

void RawCurlLarge(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    if (s.curlUpload(s.host("large.bin"), s.large) != s.largeSHA) state.SkipWithError("raw upload failed");
  }
  state.SetBytesProcessed(state.iterations() * s.large);
}

// Reads the file again in each iteration, so the figure covers reading as well as hashing, with
// one reused buffer.
void Sha256Large(benchmark::State& state) {
  auto& s = setup();
  std::string part(kPart, '\0');
  for (auto _ : state) {
    int fd = ::open(s.host("large.bin").c_str(), O_RDONLY);
    arkel::Sha256 h;
    for (int64_t off = 0; off < s.large; off += kPart) {
      auto n = ::pread(fd, part.data(), kPart, off);
      // A failed read returns -1, which is clamped to 0 before the cast; the digest check below
      // then reports the missing bytes.
      h.Update(std::string_view(part.data(), static_cast<size_t>(std::max<ssize_t>(n, 0))));
    }
    ::close(fd);
    if (h.Hex() != s.largeSHA) state.SkipWithError("hash");
  }
  state.SetBytesProcessed(state.iterations() * s.large);
}

void SenderSmall(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    state.PauseTiming();
    // Pairs each queued name with its original, so that all the files can be renamed back after
    // the timed send.
    std::vector<std::pair<std::string, std::string>> names;
    for (int i = 0; i < kSmallCount; i++) {
      std::string from = fmt::format("s{}.bin", i);
      names.emplace_back(s.queueNew(from), from);
    }
    state.ResumeTiming();
    if (s.sendAll() != kSmallCount) state.SkipWithError("not all sent");
    state.PauseTiming();
    for (const auto& [name, from] : names) s.putBack(name, from);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kSmallCount);
}

void RawCurlSmall(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    for (int i = 0; i < kSmallCount; i++) {
      // No digests are kept for the small files, so the check is only that the answer carried one.
      if (s.curlUpload(s.host(fmt::format("s{}.bin", i)), kSmall).empty()) state.SkipWithError("raw upload failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kSmallCount);
}

}  // namespace

// Wall time is measured because much of an upload is waiting on the node, which CPU time would
// leave out. The fixed iteration counts bound the data sent: three passes over the large file, two
// over the thousand small ones.
BENCHMARK(RawCurlLarge)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(Sha256Large)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(SenderLarge)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(RawCurlSmall)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(SenderSmall)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  setup();  // the files and the node, outside every timed loop
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
