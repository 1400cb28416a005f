// The service client against raw libcurl, both talking to the same substitute
// node over TLS on loopback in the same run, so the figures read as ratios:
// a 256 MiB streamed GET through Send, and a small JSON request through Send
// (and through JSON, which also decodes it).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>

#include "core/api/client.h"
#include "testnode/node.h"

using namespace velkor;

namespace {

constexpr uint64_t kBig = 256ull << 20;

struct Setup {
  std::unique_ptr<testnode::Node> node;
  std::shared_ptr<api::Client> client;
  CURL* raw = nullptr;

  Setup() {
    node = *testnode::Node::Start({.tls = true, .keepAlive = 5});
    node->Route("GET", "/big", [](const testnode::Request&) {
      testnode::Answer a;
      a.generated = kBig;
      a.contentType = "application/octet-stream";
      return a;
    });
    node->Route("GET", "/api/small", [](const testnode::Request&) {
      return testnode::JSONAnswer(200, {{"id", "abc"}, {"name", "файл.txt"}, {"size", 12345}});
    });
    auto hc = std::make_shared<api::HTTPClient>(api::HTTPClient::Options{.caPEM = node->CertPEM()});
    client = api::NewClient(*api::NewNodes({node->Address()}, false, hc), "tok", hc);
    raw = curl_easy_init();
  }
  ~Setup() {
    curl_easy_cleanup(raw);
    client.reset();  // its connections close before the node stops
    node->Close();
  }

  // One plain curl GET on a kept handle (so its connection is reused).
  uint64_t curlGet(const std::string& path) {
    static thread_local uint64_t got;
    got = 0;
    curl_easy_reset(raw);
    std::string url = node->Address() + path;
    curl_blob ca{const_cast<char*>(node->CertPEM().data()), node->CertPEM().size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(raw, CURLOPT_URL, url.c_str());
    curl_easy_setopt(raw, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(raw, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(raw, CURLOPT_HTTPHEADER, nullptr);
    curl_slist* h = curl_slist_append(nullptr, "Authorization: Bearer tok");
    curl_easy_setopt(raw, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(raw, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) {
      got += s * n;
      return s * n;
    });
    curl_easy_perform(raw);
    curl_slist_free_all(h);
    return got;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void RawCurlStream(benchmark::State& state) {
  for (auto _ : state) {
    if (setup().curlGet("/big") != kBig) state.SkipWithError("short");
  }
  state.SetBytesProcessed(state.iterations() * kBig);
}

void SendStream(benchmark::State& state) {
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    uint64_t total = 0;
    auto count = [&](std::string_view piece) {
      total += piece.size();
      return base::Error{};
    };
    auto r = setup().client->Send(
        ctx, api::Call{.Path = "big", .Stream = [&](const api::Response&, api::Exchange& body) {
                         return body.ReadEach(count);
                       }});
    if (!r || total != kBig) state.SkipWithError("stream failed");
  }
  state.SetBytesProcessed(state.iterations() * kBig);
}

void RawCurlSmallJSON(benchmark::State& state) {
  for (auto _ : state) {
    if (setup().curlGet("/api/small") == 0) state.SkipWithError("empty");
  }
}

void SendSmall(benchmark::State& state) {
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto r = setup().client->Send(ctx, api::Call{.Path = "api/small"});
    if (!r || r->Body.empty()) state.SkipWithError("failed");
  }
}

void SendSmallJSON(benchmark::State& state) {
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    nlohmann::json doc;
    if (setup().client->JSON(ctx, api::Call{.Path = "api/small"}, api::Into(doc))) state.SkipWithError("failed");
  }
}

}  // namespace

BENCHMARK(RawCurlStream)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(SendStream)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(RawCurlSmallJSON)->Unit(benchmark::kMicrosecond)->MinTime(2)->UseRealTime();
BENCHMARK(SendSmall)->Unit(benchmark::kMicrosecond)->MinTime(2)->UseRealTime();
BENCHMARK(SendSmallJSON)->Unit(benchmark::kMicrosecond)->MinTime(2)->UseRealTime();

BENCHMARK_MAIN();
