// Images of thumbnails: decoding the node's WebP bytes, fitting an image into
// Explorer's square box with a Catmull-Rom resampler, and the blue-green-red-
// alpha rows a bitmap takes. Also the small rules of which thumbnail to ask
// for: the size word of a box and whether a file's extension has thumbnails.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/api/account.h"

namespace velkor::thumbs {

// 8-bit red, green, blue and alpha per pixel, straight (non-premultiplied)
// alpha, rows top to bottom.
struct Image {
  int W = 0, H = 0;
  std::vector<uint8_t> Pix;  // W × H × 4 bytes
};

// The largest image decoded or kept: 4096 × 4096 pixels.
inline constexpr int64_t kMaxPixels = 16'777'216;

// The failure of bytes that are not a WebP image we take.
inline const base::Error ErrNotWebP = base::Error::New("ответ сервера не читается как WebP");

// Whether the bytes have a WebP container and frame header with dimensions of
// at most kMaxPixels; reads only the header. The failure is ErrNotWebP.
base::Error Decodable(std::string_view bytes);
// The full decoder (lossy, lossless, with alpha); refuses what Decodable refuses
// before decoding anything.
base::Result<Image> DecodeWebP(std::string_view bytes);

// The image fitted into a box × box square (never enlarged).
Image Fit(const Image& img, int box);

// The pixels as blue, green, red, alpha, row by row; has-alpha when some alpha is below 255.
struct BGRAPixels {
  std::vector<uint8_t> Bytes;
  int W = 0, H = 0;
  bool HasAlpha = false;
};
BGRAPixels BGRA(const Image& img);

// "tile" for a box of at most 320 pixels, else "preview".
std::string SizeFor(int box);
// Whether the name's extension is in the list (case and one leading "." ignored).
bool Wanted(std::string_view name, const std::vector<std::string>& list);
// The node's extension list when it names at least one, else the built-in one.
std::vector<std::string> NodeExtensions(const api::ServerConfig& config);
// jpg, jpeg, png, webp, gif.
const std::vector<std::string>& BuiltInExtensions();

}  // namespace velkor::thumbs
