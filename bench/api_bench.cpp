// The service client against raw libcurl, both talking to the same substitute
// node over TLS on loopback in the same run, so the figures read as ratios:
// a 256 MiB streamed GET through Send, and a small JSON request through Send
// (and through JSON, which also decodes it); and both against raw curl taking
// turns within one run.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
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

// One streamed GET of the big body through Send; false when it failed.
bool sendStream(const base::Context& ctx) {
  uint64_t total = 0;
  auto count = [&](std::string_view piece) {
    total += piece.size();
    return base::Error{};
  };
  auto r = setup().client->Send(ctx, api::Call{.Path = "big", .Stream = [&](const api::Response&, api::Exchange& body) {
                                                 return body.ReadEach(count);
                                               }});
  return r && total == kBig;
}

// Raw curl and Send taking turns within one run, so a shared machine's
// changing load falls on both alike: the time of each and Send's share of
// raw curl's speed (above 1: faster).
template <class Raw, class Ours>
void alternating(benchmark::State& state, int batch, Raw raw, Ours ours) {
  using clock = std::chrono::steady_clock;
  clock::duration rawTime{}, ourTime{};
  for (auto _ : state) {
    auto t0 = clock::now();
    for (int i = 0; i < batch; ++i) {
      if (!raw()) state.SkipWithError("raw curl failed");
    }
    auto t1 = clock::now();
    for (int i = 0; i < batch; ++i) {
      if (!ours()) state.SkipWithError("Send failed");
    }
    auto t2 = clock::now();
    rawTime += t1 - t0;
    ourTime += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations()) * batch;
  state.counters["raw_us"] = std::chrono::duration<double, std::micro>(rawTime).count() / n;
  state.counters["send_us"] = std::chrono::duration<double, std::micro>(ourTime).count() / n;
  state.counters["speed_ratio"] = std::chrono::duration<double>(rawTime) / std::chrono::duration<double>(ourTime);
}

void AlternatingStream(benchmark::State& state) {
  auto ctx = base::Context::Background();
  alternating(
      state, 1, [] { return setup().curlGet("/big") == kBig; }, [&] { return sendStream(ctx); });
}

void AlternatingSmall(benchmark::State& state) {
  auto ctx = base::Context::Background();
  alternating(
      state, 100, [] { return setup().curlGet("/api/small") != 0; },
      [&] {
        auto r = setup().client->Send(ctx, api::Call{.Path = "api/small"});
        return r && !r->Body.empty();
      });
}

void SendStream(benchmark::State& state) {
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    if (!sendStream(ctx)) state.SkipWithError("stream failed");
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
BENCHMARK(AlternatingStream)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();
BENCHMARK(AlternatingSmall)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();

BENCHMARK_MAIN();
