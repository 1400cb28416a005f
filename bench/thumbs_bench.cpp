// A thumbnail of a cached 1024 × 1024 WebP fitted into 256 × 256 through the
// provider (the cache file read through the platform's file calls, decoded and
// fitted), beside libwebp's own decode of the same bytes in memory followed by
// the same scaling.
#include <benchmark/benchmark.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <random>

#include "platform/winsim/testing.h"
#include "windows/thumbs/provider.h"

namespace {

using namespace velkor;

// A photograph-like 1024 × 1024 picture (gradients and noise) as lossy WebP.
std::string photo() {
  const int n = 1024;
  std::vector<uint8_t> px(size_t(n) * n * 4);
  // The fixed seed gives the same noise, and so the same pixels, on each run, which keeps figures
  // from separate runs comparable.
  std::mt19937 rng(7);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      uint8_t* p = &px[(size_t(y) * n + x) * 4];
      int noise = int(rng() % 24);
      // At the far edge the gradient reaches 1023 / 4 = 255, so noise of 23 makes 278, which the
      // mask wraps to 22 instead of clamping it.
      p[0] = uint8_t((x / 4 + noise) & 0xFF);
      p[1] = uint8_t((y / 4 + noise) & 0xFF);
      p[2] = uint8_t(((x + y) / 8 + noise) & 0xFF);
      p[3] = 255;
    }
  }
  uint8_t* out = nullptr;
  // Rows are packed, hence a stride of n * 4 bytes. libwebp allocates out, so the bytes are copied
  // into a string and the buffer goes back through WebPFree.
  size_t len = WebPEncodeRGBA(px.data(), n, n, n * 4, 80, &out);
  std::string s(reinterpret_cast<char*>(out), len);
  WebPFree(out);
  return s;
}

// The picture is encoded once, on the first call. Both benchmarks make that call ahead of their
// timed loops, so the encoding stays out of the figures.
const std::string& bytes() {
  static const std::string b = photo();
  return b;
}

// Answers each request with an error, so a picture absent from the cache cannot be supplied from
// here and timed as if it had been cached.
class Never : public thumbs::Source {
 public:
  base::Result<std::optional<std::string>> Thumbnail(const base::Context&, const std::string&,
                                                     const std::string&) override {
    return base::Fail(base::Error::New("the node is not asked in this benchmark"));
  }
};

void BM_ProviderFromCache(benchmark::State& state) {
  // Declared first and therefore destroyed last, after the cache and the provider.
  winsim::TestWorld world;
  auto cache = std::make_shared<thumbs::Cache>(thumbs::NewCache("C:\\Users\\test\\AppData\\Local\\Velkor"));
  const std::string sha = "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12";
  if (auto err = cache->Put(sha, "tile", bytes())) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  auto p = thumbs::NewProvider(std::make_shared<Never>(), cache, [] { return thumbs::BuiltInExtensions(); }, nullptr);
  thumbs::Item item{.ID = "e1", .Name = "photo.jpg", .SHA = sha};
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto img = p->Image(ctx, 256, item);
    // A square picture fitted into 256 × 256 has to come out 256 wide; another width, or an error,
    // ends the benchmark.
    if (!img || img->W != 256) {
      state.SkipWithError("no thumbnail");
      return;
    }
    benchmark::DoNotOptimize(img->Pix.data());
  }
}
BENCHMARK(BM_ProviderFromCache)->Unit(benchmark::kMillisecond);

void BM_LibWebPDecodeAndScale(benchmark::State& state) {
  const std::string& b = bytes();
  for (auto _ : state) {
    int w = 0, h = 0;
    uint8_t* rgba = WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &w, &h);
    thumbs::Image img;
    img.W = w;
    img.H = h;
    // Copies 1024 * 1024 * 4 bytes, 4 MiB, into the image that Fit takes, after which libwebp's
    // buffer can be freed. The copy is part of the timed work.
    img.Pix.assign(rgba, rgba + size_t(w) * h * 4);
    WebPFree(rgba);
    auto out = thumbs::Fit(img, 256);
    benchmark::DoNotOptimize(out.Pix.data());
  }
}
BENCHMARK(BM_LibWebPDecodeAndScale)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
