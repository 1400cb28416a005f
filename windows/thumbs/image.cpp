/*
 * Decodes WebP thumbnails, shrinks them to a box and reorders their bytes, and decides which names
 * and sizes get a thumbnail. Pixels travel as 8-bit RGBA rows without padding: DecodeWebP fills
 * them, Fit resamples them first across and then down, and BGRA swaps the channels. A header check
 * with a pixel limit comes before any decoding. The functions keep no state between calls.
 */
#include "windows/thumbs/image.h"

#include <webp/decode.h>

#include <algorithm>
#include <cmath>

#include "base/text.h"

namespace velkor::thumbs {

namespace {

// The header's dimensions; false when the bytes are not WebP.
bool header(std::string_view bytes, WebPBitstreamFeatures& f) {
  if (bytes.empty()) return false;
  // The product is taken in 64 bits so that it cannot overflow, and the limit is applied before a
  // pixel buffer is allocated.
  return WebPGetFeatures(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &f) == VP8_STATUS_OK &&
         f.width > 0 && f.height > 0 && int64_t{f.width} * f.height <= kMaxPixels;
}

// Catmull-Rom: the cubic with B = 0, C = 1/2.
float catmullRom(float x) {
  // The curve is 1 at 0, passes 0 at 1 and dips below zero before 2, for example -0.0625 at 1.5.
  // Results can therefore overshoot the byte range.
  x = std::fabs(x);
  if (x < 1) return (1.5f * x - 2.5f) * x * x + 1;
  if (x < 2) return ((-0.5f * x + 2.5f) * x - 4) * x + 2;
  return 0;
}

// For each destination position, the first source position and the weights.
struct Taps {
  std::vector<int> first;
  std::vector<int> count;
  std::vector<float> w;  // count[i] weights from offset[i]
  std::vector<size_t> offset;
};

Taps taps(int src, int dst) {
  Taps t;
  double scale = double(src) / dst;
  // When shrinking, the kernel is stretched by the scale so that every source pixel contributes.
  // From 4 to 2 pixels the scale is 2 and the support 4, so position 0, centred at 1, takes all
  // four source pixels.
  double widen = std::max(scale, 1.0);
  double support = 2 * widen;
  t.first.resize(dst);
  t.count.resize(dst);
  t.offset.resize(dst);
  for (int i = 0; i < dst; ++i) {
    double center = (i + 0.5) * scale;
    int lo = std::max(0, int(std::ceil(center - 0.5 - support)));
    int hi = std::min(src - 1, int(std::floor(center - 0.5 + support)));
    t.first[i] = lo;
    t.offset[i] = t.w.size();
    float sum = 0;
    for (int s = lo; s <= hi; ++s) {
      float k = catmullRom(float((s + 0.5 - center) / widen));
      t.w.push_back(k);
      sum += k;
    }
    int n = hi - lo + 1;
    if (n <= 0) {  // cannot happen for src ≥ 1, but a weight of 1 on the edge is the safe answer
      t.first[i] = std::clamp(int(center), 0, src - 1);
      t.w.push_back(1);
      n = 1;
      sum = 1;
    }
    t.count[i] = n;
    // Dividing by the sum keeps a flat colour unchanged, also at the edges, where part of the
    // kernel is cut off.
    if (sum != 0) {
      for (int k = 0; k < n; ++k) t.w[t.offset[i] + k] /= sum;
    }
  }
  return t;
}

// Adding a half after the clamp rounds to nearest; 255.5 still truncates to 255.
uint8_t byteOf(float v) { return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f); }

}  // namespace

// Reads the header alone, so DecodeWebP can still fail on bytes that pass here.
base::Error Decodable(std::string_view bytes) {
  WebPBitstreamFeatures f;
  return header(bytes, f) ? base::Error() : ErrNotWebP;
}

base::Result<Image> DecodeWebP(std::string_view bytes) {
  WebPBitstreamFeatures f;
  if (!header(bytes, f)) return base::Fail(ErrNotWebP);
  Image img;
  img.W = f.width;
  img.H = f.height;
  img.Pix.resize(size_t(img.W) * img.H * 4);
  if (!WebPDecodeRGBAInto(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), img.Pix.data(),
                          img.Pix.size(), img.W * 4)) {
    return base::Fail(ErrNotWebP);
  }
  return img;
}

Image Fit(const Image& img, int box) {
  int w = img.W, h = img.H;
  // Never enlarges: an image that already fits, or a box without a size, gives a copy.
  if (box <= 0 || w <= 0 || h <= 0 || (box >= w && box >= h)) return img;
  int dw, dh;
  if (w >= h) {
    dw = box;
    // Rounded to nearest: 4000 by 3000 in a box of 256 gives 770000 / 4000 = 192. A very thin
    // image could round to 0, hence the minimum of 1 below.
    dh = int((int64_t{h} * box + w / 2) / w);
  } else {
    dh = box;
    dw = int((int64_t{w} * box + h / 2) / h);
  }
  dw = std::max(dw, 1);
  dh = std::max(dh, 1);

  // Resampled with premultiplied alpha, so transparent pixels lend no colour.
  Taps tx = taps(w, dw), ty = taps(h, dh);
  std::vector<float> row(size_t(w) * 4);
  // Already at the new width but still at the old height; the second pass shrinks it downwards.
  std::vector<float> mid(size_t(dw) * h * 4);
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = img.Pix.data() + size_t(y) * w * 4;
    for (int x = 0; x < w; ++x) {
      float a = s[4 * x + 3] / 255.0f;
      row[4 * x] = s[4 * x] * a;
      row[4 * x + 1] = s[4 * x + 1] * a;
      row[4 * x + 2] = s[4 * x + 2] * a;
      row[4 * x + 3] = s[4 * x + 3];
    }
    float* d = mid.data() + size_t(y) * dw * 4;
    for (int x = 0; x < dw; ++x) {
      const float* wt = tx.w.data() + tx.offset[x];
      const float* p = row.data() + size_t(tx.first[x]) * 4;
      float r = 0, g = 0, b = 0, al = 0;
      for (int k = 0; k < tx.count[x]; ++k, p += 4) {
        r += wt[k] * p[0];
        g += wt[k] * p[1];
        b += wt[k] * p[2];
        al += wt[k] * p[3];
      }
      d[4 * x] = r;
      d[4 * x + 1] = g;
      d[4 * x + 2] = b;
      d[4 * x + 3] = al;
    }
  }
  Image out;
  out.W = dw;
  out.H = dh;
  out.Pix.resize(size_t(dw) * dh * 4);
  std::vector<float> acc(size_t(dw) * 4);
  for (int y = 0; y < dh; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* wt = ty.w.data() + ty.offset[y];
    for (int k = 0; k < ty.count[y]; ++k) {
      const float* s = mid.data() + size_t(ty.first[y] + k) * dw * 4;
      float c = wt[k];
      for (size_t i = 0; i < acc.size(); ++i) acc[i] += c * s[i];
    }
    uint8_t* d = out.Pix.data() + size_t(y) * dw * 4;
    for (int x = 0; x < dw; ++x) {
      float a = std::clamp(acc[4 * x + 3], 0.0f, 255.0f);
      uint8_t ab = byteOf(a);
      d[4 * x + 3] = ab;
      // Alpha below one half ends here, which also keeps the division below away from zero.
      if (ab == 0) {
        d[4 * x] = d[4 * x + 1] = d[4 * x + 2] = 0;
        continue;
      }
      // Undoes the premultiplying: red 200 at alpha 51 was carried as 40, and 40 * 255 / 51 is 200
      // again.
      float un = 255.0f / a;
      d[4 * x] = byteOf(acc[4 * x] * un);
      d[4 * x + 1] = byteOf(acc[4 * x + 1] * un);
      d[4 * x + 2] = byteOf(acc[4 * x + 2] * un);
    }
  }
  return out;
}

// Alpha is copied as it is and the colours are not multiplied by it. One pixel below 255 is enough
// to set HasAlpha.
BGRAPixels BGRA(const Image& img) {
  BGRAPixels b;
  b.W = img.W;
  b.H = img.H;
  b.Bytes.resize(img.Pix.size());
  for (size_t i = 0; i + 3 < img.Pix.size(); i += 4) {
    b.Bytes[i] = img.Pix[i + 2];
    b.Bytes[i + 1] = img.Pix[i + 1];
    b.Bytes[i + 2] = img.Pix[i];
    b.Bytes[i + 3] = img.Pix[i + 3];
    if (img.Pix[i + 3] < 255) b.HasAlpha = true;
  }
  return b;
}

// The limit belongs to the smaller size: 320 gives "tile", 321 "preview", the two words ValidKey
// accepts.
std::string SizeFor(int box) { return box <= 320 ? "tile" : "preview"; }

namespace {
std::string extOf(std::string_view s) {
  // Makes "jpg", ".jpg" and ".JPG" compare equal, whichever way a list spells them.
  if (s.starts_with('.')) s.remove_prefix(1);
  return base::AsciiLower(s);
}
}  // namespace

bool Wanted(std::string_view name, const std::vector<std::string>& list) {
  // Folders are cut off first, so the dot in "a.b/readme" is not taken for an extension. A name
  // ending in a dot is refused as well.
  auto slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = extOf(base.substr(dot));
  if (ext.empty()) return false;
  return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return extOf(e) == ext; });
}

const std::vector<std::string>& BuiltInExtensions() {
  static const std::vector<std::string> list{"jpg", "jpeg", "png", "webp", "gif"};
  return list;
}

std::vector<std::string> NodeExtensions(const api::ServerConfig& config) {
  // A list from the server replaces the built-in one and is not merged with it.
  if (!config.ThumbnailExtensions.empty()) return config.ThumbnailExtensions;
  return BuiltInExtensions();
}

}  // namespace velkor::thumbs
