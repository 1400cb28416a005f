// Content transfer against raw libcurl and OpenSSL in the same run, so the
// figures read as ratios. Three substitute nodes over TLS on loopback hold the
// same 512 MiB file:
// - download from one node (DownloadPart, written to a file and hashed) against
//   raw curl downloading the same bytes into a file;
// - the pieced download from three nodes against the one-node download;
// - upload in 8 MiB parts (Upload) against raw curl posting the same multipart
//   parts to the same endpoint, and against SHA-256 hashing of the file.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "core/api/download.h"
#include "core/api/upload.h"
#include "core/arkel/chunks.h"
#include "core/arkel/sha256.h"
#include "testnode/content.h"
#include "testnode/uploads.h"

using namespace velkor;

namespace {

// Keep this an exact multiple of kPart: the loops that read the source demand a full kPart from
// each pread, so a shorter last part would count as a failure.
constexpr uint64_t kSize = 512ull << 20;
constexpr int64_t kPart = 8 << 20;

// Everything the benchmarks share: the nodes, the clients, the raw curl handle and the two scratch
// files. The three stores serve downloads, while uploads go to the separate sink, so removing an
// upload leaves the download source alone.
struct Setup {
  std::vector<std::unique_ptr<testnode::Node>> nodes;
  std::vector<std::shared_ptr<testnode::Content>> stores;
  std::shared_ptr<testnode::Content> sink;  // where uploads land
  std::shared_ptr<testnode::Uploads> uploads;
  std::shared_ptr<const std::string> data;
  std::string sha, ca;
  std::shared_ptr<api::Client> one, three;
  std::string src, out;
  CURL* raw = nullptr;

  Setup() {
    std::string bytes(kSize, '\0');
    uint32_t x = 12345;
    for (auto& c : bytes) {
      // A fixed start value makes the file the same on each run. The byte is taken from the top of
      // x because the low bits of such a generator repeat in short cycles.
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
    // The hash has to be taken before the next line moves bytes away.
    sha = arkel::Sha256Hex(bytes);
    data = std::make_shared<const std::string>(std::move(bytes));
    sink = testnode::Content::New();
    uploads = testnode::Uploads::New({sink});
    for (int i = 0; i < 3; i++) {
      nodes.push_back(*testnode::Node::Start({.tls = true, .keepAlive = 5}));
      stores.push_back(testnode::Content::New());
      stores.back()->Attach(*nodes.back());
      // Each store is handed the same shared pointer under the name "big", the name that target()
      // and the raw download URL ask for.
      stores.back()->PutShared("big", data, sha);
      // The certificates are joined into one PEM bundle, which the client options and raw curl
      // both use. The bundle must be complete before the HTTP client below is made from it.
      ca += nodes.back()->CertPEM();
    }
    // Uploads are attached to the first node alone, so both upload benchmarks address that node:
    // one through its client, the other through its URL.
    uploads->Attach(*nodes[0]);
    auto hc = std::make_shared<api::HTTPClient>(api::HTTPClient::Options{.caPEM = ca});
    one = api::NewClient(*api::NewNodes({nodes[0]->Address()}, false, hc), "tok", hc);
    three = api::NewClient(
        *api::NewNodes({nodes[0]->Address(), nodes[1]->Address(), nodes[2]->Address()}, false, hc), "tok", hc);
    auto dir = std::filesystem::temp_directory_path();
    src = (dir / "velkor-bench-src").string();
    out = (dir / "velkor-bench-out").string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a benchmark opens it.
    std::ofstream(src, std::ios::binary).write(data->data(), static_cast<std::streamsize>(data->size()));
    raw = curl_easy_init();
  }
  // Runs at process exit, since setup() holds the object in a static. The curl handle and both
  // clients are released before the nodes they talk to are closed.
  ~Setup() {
    curl_easy_cleanup(raw);
    one.reset();
    three.reset();
    for (auto& n : nodes) n->Close();
    std::filesystem::remove(src);
    std::filesystem::remove(out);
  }

  api::DownloadTarget target() const { return api::DownloadTarget{"big", static_cast<int64_t>(kSize), sha, false}; }

  // Puts the handle into a known state for one request. The reset drops the options of the
  // previous request but keeps live connections, so later requests can reuse them. Callers set
  // their body and write callback after this call, or the reset would erase them.
  void rawOptions(const std::string& url, curl_slist* h) {
    curl_easy_reset(raw);
    // With NOCOPY curl keeps a pointer into ca, which therefore must stay unchanged during the
    // transfer; it is a member that is not altered after construction.
    curl_blob blob{ca.data(), ca.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(raw, CURLOPT_URL, url.c_str());
    curl_easy_setopt(raw, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(raw, CURLOPT_BUFFERSIZE, 256L * 1024);
    // curl does not copy the header list, so the caller frees it only after the last transfer that
    // uses it.
    curl_easy_setopt(raw, CURLOPT_HTTPHEADER, h);
  }

  // Raw curl: the whole file into a file.
  uint64_t curlDownload() {
    int fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    struct Sink {
      int fd;
      uint64_t n;
    } s{fd, 0};
    curl_slist* h = curl_slist_append(nullptr, "Authorization: Bearer tok");
    rawOptions(nodes[0]->Address() + "/api/files/big/download", h);
    curl_easy_setopt(raw, CURLOPT_WRITEDATA, &s);
    // The plus sign turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs; a lambda object passed there would not work.
    curl_easy_setopt(raw, CURLOPT_WRITEFUNCTION, +[](char* p, size_t sz, size_t n, void* ud) {
      auto* s = static_cast<Sink*>(ud);
      // Returning fewer bytes than were offered makes curl abort the transfer. The count then
      // stays below kSize, which RawCurlDownload reports as "short".
      if (::write(s->fd, p, sz * n) != static_cast<ssize_t>(sz * n)) return size_t{0};
      s->n += sz * n;
      return sz * n;
    });
    curl_easy_perform(raw);
    curl_slist_free_all(h);
    ::close(fd);
    return s.n;
  }

  // Raw curl: the same multipart parts posted to the same endpoint.
  bool curlUpload() {
    // A new ID for each call makes each pass an upload of its own.
    std::string id = *arkel::NewUploadID();
    // Division rounded up: 512 MiB in parts of 8 MiB gives 64, so the indexes run from 0 to 63.
    const int64_t total = (kSize + kPart - 1) / kPart;
    curl_slist* h = curl_slist_append(nullptr, "Authorization: Bearer tok");
    h = curl_slist_append(h, "Content-Type: multipart/form-data; boundary=BENCHBOUNDARY");
    // An empty Expect header stops curl from announcing a large body with "100-continue" and
    // waiting for the go-ahead, which would add delay to the parts.
    h = curl_slist_append(h, "Expect:");
    std::string answer;
    std::string part(kPart, '\0');
    int fd = ::open(src.c_str(), O_RDONLY);
    for (int64_t i = 0; i < total; i++) {
      if (::pread(fd, part.data(), kPart, i * kPart) != kPart) return false;
      arkel::Chunk c;
      c.UploadID = id;
      c.Index = i;
      c.Total = total;
      c.FileSize = kSize;
      c.Name = "big.bin";
      c.MimeType = "application/octet-stream";
      c.Data = part;
      std::string form = arkel::BuildForm(c, "BENCHBOUNDARY");
      rawOptions(nodes[0]->Address() + "/api/files/upload-chunk", h);
      // curl keeps only the pointer, so form has to live until curl_easy_perform returns. The size
      // is given explicitly because the body is binary and may hold zero bytes.
      curl_easy_setopt(raw, CURLOPT_POSTFIELDS, form.data());
      curl_easy_setopt(raw, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
      // Cleared for each part, so after the loop it holds the response to the last part, the one
      // parsed below.
      answer.clear();
      curl_easy_setopt(raw, CURLOPT_WRITEDATA, &answer);
      curl_easy_setopt(raw, CURLOPT_WRITEFUNCTION, +[](char* p, size_t sz, size_t n, void* ud) {
        static_cast<std::string*>(ud)->append(p, sz * n);
        return sz * n;
      });
      if (curl_easy_perform(raw) != CURLE_OK) return false;
    }
    ::close(fd);
    curl_slist_free_all(h);
    // With exceptions turned off, malformed JSON gives a discarded value, which fails the
    // is_object test instead of throwing.
    auto j = nlohmann::json::parse(answer, nullptr, false);
    bool ok = j.is_object() && j.value("sha256", "") == sha;
    // Removes the stored copy so that repeated passes do not each leave another 512 MiB in the
    // sink.
    if (ok) sink->Remove(j["id"]);
    return ok;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void RawCurlDownload(benchmark::State& state) {
  for (auto _ : state) {
    if (setup().curlDownload() != kSize) state.SkipWithError("short");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// The timed body shared by both download benchmarks; only the client differs, so their ratio shows
// the effect of having three nodes. The result is compared with the known hash, so a wrong file
// counts as a failure.
void download(benchmark::State& state, api::Client& c) {
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto f = *api::OpenFile(setup().out, true);
    auto r = api::DownloadPart(c, ctx, *f, false, "", nullptr, setup().target());
    if (!r || *r != setup().sha) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void DownloadOneNode(benchmark::State& state) { download(state, *setup().one); }
void DownloadPiecedThreeNodes(benchmark::State& state) { download(state, *setup().three); }

// Reads the source in kPart steps and hashes it, so the figure includes the file reads as well as
// the hashing.
void Sha256Hashing(benchmark::State& state) {
  std::string part(kPart, '\0');
  for (auto _ : state) {
    int fd = ::open(setup().src.c_str(), O_RDONLY);
    arkel::Sha256 h;
    for (uint64_t off = 0; off < kSize; off += kPart) {
      if (::pread(fd, part.data(), kPart, static_cast<off_t>(off)) != kPart) state.SkipWithError("read");
      h.Update(part);
    }
    ::close(fd);
    if (h.Hex() != setup().sha) state.SkipWithError("hash");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void RawCurlUpload(benchmark::State& state) {
  for (auto _ : state) {
    if (!setup().curlUpload()) state.SkipWithError("raw upload failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void UploadParts(benchmark::State& state) {
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto f = *api::OpenFile(setup().src, false);
    api::UploadArgs a;
    // A borrowed pointer: f must stay alive until Upload returns.
    a.OpenFile = f.get();
    a.Size = kSize;
    a.Name = "big.bin";
    a.MimeType = "application/octet-stream";
    a.UploadID = *arkel::NewUploadID();
    auto r = api::Upload(*setup().one, ctx, a);
    if (!r || r->SHA256 != setup().sha) {
      state.SkipWithError("upload failed");
      continue;
    }
    // Done inside the timed loop, as curlUpload does with its own copy, so both upload figures
    // carry the same cost.
    setup().sink->Remove(r->ID);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

}  // namespace

// Wall-clock time is used because a transfer spends much of its time waiting on the network, which
// the CPU time of this thread would leave out.
BENCHMARK(RawCurlDownload)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(DownloadOneNode)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(DownloadPiecedThreeNodes)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(Sha256Hashing)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(RawCurlUpload)->Unit(benchmark::kMillisecond)->MinTime(10)->UseRealTime();
BENCHMARK(UploadParts)->Unit(benchmark::kMillisecond)->MinTime(10)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Bad arguments end the program here, before the costly set-up.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  setup();  // the 512 MiB file and the nodes, outside every timed loop
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
