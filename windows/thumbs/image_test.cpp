/*
 * Checks the pure helpers of the thumbnail code: fitting into a box, the swap to blue-first rows,
 * WebP decoding and refusal, and the rules on size words and extensions. Each test calls the
 * functions directly on small pictures from the shared WebP helpers and compares sizes, single
 * bytes or the kind of failure. No state passes from one test to another.
 */
#include "windows/thumbs/image.h"

#include <gtest/gtest.h>

#include "windows/thumbs/webp_test.h"

namespace velkor::thumbs {
namespace {

TEST(Fit, SizesNeverEnlarged) {
  struct Case {
    int w, h, box, ww, wh;
  };
  // The longer side becomes the box and the other keeps the ratio: 1000×500 in 256 gives 500 × 256
  // / 1000 = 128. A side never falls below 1 (1000×1 gives 256×1), 257×256 gives 255, and a box of
  // 0 or less leaves the size alone.
  const Case cases[] = {{1000, 500, 256, 256, 128}, {500, 1000, 256, 128, 256}, {3, 1, 2, 2, 1},
                        {200, 100, 256, 200, 100},  {1000, 1, 256, 256, 1},    {1, 1000, 10, 1, 10},
                        {300, 300, 0, 300, 300},    {300, 300, -5, 300, 300},  {257, 256, 256, 256, 255}};
  for (auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{} in {}", c.w, c.h, c.box));
    Image out = Fit(Picture(c.w, c.h), c.box);
    EXPECT_EQ(out.W, c.ww);
    EXPECT_EQ(out.H, c.wh);
    EXPECT_EQ(out.Pix.size(), size_t(c.ww) * c.wh * 4);
  }
}

TEST(Fit, KeepsFlatColourAndTransparency) {
  Image img;
  img.W = 64;
  img.H = 64;
  img.Pix.resize(64 * 64 * 4);
  for (size_t i = 0; i < img.Pix.size(); i += 4) {
    // Both halves carry the same colour and differ in alpha alone, so a wrong colour in the output
    // can come only from the resampling.
    bool left = (i / 4) % 64 < 32;
    img.Pix[i] = 200, img.Pix[i + 1] = 100, img.Pix[i + 2] = 50, img.Pix[i + 3] = left ? 0 : 255;
  }
  Image out = Fit(img, 16);
  // Far from the edge the colour is exact; transparent pixels lend no colour.
  const uint8_t* opaque = &out.Pix[(8 * 16 + 13) * 4];
  // Output column 13 of 16 stands for source columns 52 to 55, well inside the opaque half that
  // starts at 32.
  EXPECT_EQ(opaque[0], 200);
  EXPECT_EQ(opaque[1], 100);
  EXPECT_EQ(opaque[2], 50);
  EXPECT_EQ(opaque[3], 255);
  EXPECT_EQ(out.Pix[(8 * 16 + 2) * 4 + 3], 0);
  const uint8_t* edge = &out.Pix[(8 * 16 + 8) * 4];
  if (edge[3] > 0) EXPECT_NEAR(edge[0], 200, 2);
}

TEST(BGRA, OrderAndAlpha) {
  Image img = Picture(3, 2);
  auto b = BGRA(img);
  EXPECT_EQ(b.W, 3);
  EXPECT_EQ(b.H, 2);
  EXPECT_FALSE(b.HasAlpha);
  EXPECT_EQ(b.Bytes[4 * 2 + 0], img.Pix[4 * 2 + 2]);
  EXPECT_EQ(b.Bytes[4 * 2 + 2], img.Pix[4 * 2 + 0]);
  // Pixel 4 of a 3×2 image is row 1, column 1; 254 is the least departure from opaque.
  img.Pix[4 * 4 + 3] = 254;
  EXPECT_TRUE(BGRA(img).HasAlpha);
}

TEST(Decode, LossyLosslessAlphaAndRefusals) {
  auto lossless = DecodeWebP(WebP(33, 17, true));
  ASSERT_TRUE(lossless.has_value());
  EXPECT_EQ(lossless->W, 33);
  EXPECT_EQ(lossless->Pix[3], 128);
  EXPECT_EQ(lossless->Pix, Picture(33, 17, true).Pix);
  auto lossy = DecodeWebP(LossyWebP(40, 30));
  ASSERT_TRUE(lossy.has_value());
  EXPECT_EQ(lossy->H, 30);
  // An error tests true when it holds a failure, so false here means the header was accepted.
  EXPECT_FALSE(Decodable(WebP(8, 8)));
  for (Damage d : {Damage::CutHeader, Damage::Oversized, Damage::NotWebP}) {
    SCOPED_TRACE(NameOf(d));
    EXPECT_TRUE(base::Is(Decodable(Damaged(d)), ErrNotWebP));
    EXPECT_FALSE(DecodeWebP(Damaged(d)).has_value());
  }
  EXPECT_TRUE(base::Is(Decodable(""), ErrNotWebP));
  for (Damage d : {Damage::Truncated, Damage::Corrupt}) {
    SCOPED_TRACE(NameOf(d));
    EXPECT_FALSE(Decodable(Damaged(d)));  // the header is whole
    EXPECT_FALSE(DecodeWebP(Damaged(d)).has_value());
  }
}

TEST(Rules, SizeWordsExtensionsAndTheNodeList) {
  EXPECT_EQ(SizeFor(320), "tile");
  EXPECT_EQ(SizeFor(321), "preview");
  EXPECT_EQ(SizeFor(0), "tile");
  const std::vector<std::string> list{".JPG", "png"};
  EXPECT_TRUE(Wanted("photo.jpg", list));
  EXPECT_TRUE(Wanted("a/b.c/PHOTO.Jpg", list));
  EXPECT_TRUE(Wanted("x.PNG", list));
  // The dot belongs to a folder, so the name has no extension.
  EXPECT_FALSE(Wanted("a.jpg/photo", list));
  EXPECT_FALSE(Wanted("photo", list));
  EXPECT_FALSE(Wanted("photo.", list));
  EXPECT_FALSE(Wanted("photo.gif", list));
  EXPECT_FALSE(Wanted("photo.jpg", {}));
  EXPECT_TRUE(Wanted("x.jpg", {"jpg"}));
  EXPECT_TRUE(Wanted("x.jpg", {"Jpg"}));
  api::ServerConfig none;
  EXPECT_EQ(NodeExtensions(none), (std::vector<std::string>{"jpg", "jpeg", "png", "webp", "gif"}));
  api::ServerConfig some;
  some.ThumbnailExtensions = {"heic"};
  EXPECT_EQ(NodeExtensions(some), std::vector<std::string>{"heic"});
}

}  // namespace
}  // namespace velkor::thumbs
