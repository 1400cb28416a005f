// Test support: WebP files made with libwebp at test time (whole, cut, damaged
// and claiming more pixels than we take); nothing of the platform, so the
// decoder's tests run on every build.
#pragma once

#include <webp/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "windows/thumbs/image.h"

namespace velkor::thumbs {

// A w × h picture; with alpha, the left column is half transparent.
inline Image Picture(int w, int h, bool alpha = false) {
  Image img;
  img.W = w;
  img.H = h;
  img.Pix.resize(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.Pix.data() + (size_t(y) * w + x) * 4;
      p[0] = uint8_t(x * 255 / std::max(w - 1, 1));
      p[1] = uint8_t(y * 255 / std::max(h - 1, 1));
      p[2] = uint8_t((x + y) & 0xFF);
      p[3] = alpha && x == 0 ? 128 : 255;
    }
  }
  return img;
}

// The picture as a lossless WebP file.
inline std::string WebP(int w, int h, bool alpha = false) {
  Image img = Picture(w, h, alpha);
  uint8_t* out = nullptr;
  size_t n = WebPEncodeLosslessRGBA(img.Pix.data(), w, h, w * 4, &out);
  std::string s(reinterpret_cast<char*>(out), n);
  WebPFree(out);
  return s;
}

// The same file as lossy WebP (quality 80).
inline std::string LossyWebP(int w, int h) {
  Image img = Picture(w, h);
  uint8_t* out = nullptr;
  size_t n = WebPEncodeRGBA(img.Pix.data(), w, h, w * 4, 80, &out);
  std::string s(reinterpret_cast<char*>(out), n);
  WebPFree(out);
  return s;
}

// Damaged forms of a good file.
enum class Damage { Truncated, CutHeader, Corrupt, Oversized, NotWebP };
inline const char* NameOf(Damage d) {
  switch (d) {
    case Damage::Truncated: return "truncated";
    case Damage::CutHeader: return "cut header";
    case Damage::Corrupt: return "corrupt";
    case Damage::Oversized: return "oversized";
    default: return "not webp";
  }
}
inline std::string Damaged(Damage d) {
  std::string s = WebP(64, 48);
  switch (d) {
    case Damage::Truncated: return s.substr(0, s.size() / 2);
    case Damage::CutHeader: return s.substr(0, 16);
    case Damage::Corrupt:
      for (size_t i = 30; i < s.size(); ++i) s[i] = char(0xA5 ^ i);
      return s;
    case Damage::Oversized: {
      // A lossless header that claims 16383 × 16383 pixels (the bits after the
      // 0x2f signature at offset 20: width - 1 and height - 1 in 14 bits each).
      uint32_t bits = 16382u | (16382u << 14);
      std::memcpy(s.data() + 21, &bits, 4);
      return s;
    }
    default: return "<html>нет</html>";
  }
}

}  // namespace velkor::thumbs
