// The logo encoder: the framed square, the PNG/JPEG choice, and the sizes it
// steps through, read back from the encoded headers.
#include "logo/logo_encoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace zorva::gui {
namespace {

LogoImage picture(std::uint32_t w, std::uint32_t h, std::uint8_t channels, std::uint8_t bits, bool noisy) {
  LogoImage p{w, h, channels, bits, {}};
  const std::size_t bytes = bits == 8 ? 1 : (bits == 16 ? 2 : 4);
  p.samples.resize(static_cast<std::size_t>(w) * h * channels * bytes);
  std::mt19937 rng(7);
  for (std::size_t i = 0; i < p.samples.size(); ++i) {
    // A gradient, with noise of 64 levels for a picture that compresses like a photograph.
    const int base = static_cast<int>((i / channels) % 251);
    p.samples[i] = static_cast<std::uint8_t>(noisy ? std::clamp(base + static_cast<int>(rng() % 64) - 32, 0, 255) : base);
  }
  return p;
}

std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// Side of a PNG (IHDR) or of a baseline JPEG (SOF0).
std::uint32_t encoded_side(const EncodedLogo& e) {
  if (e.mime == "image/png") return be32(e.bytes, 16);
  for (std::size_t i = 2; i + 8 < e.bytes.size(); ++i) {
    if (e.bytes[i] == 0xFF && e.bytes[i + 1] == 0xC0) return (e.bytes[i + 7] << 8) | e.bytes[i + 8];
  }
  return 0;
}

TEST(LogoEncoder, CropRect) {
  struct Case {
    std::uint32_t w, h;
    float cx, cy, s;
    LogoRect want;
  } cases[] = {
      {3000, 2000, 1500, 1000, 2000, {500, 0, 2000}},
      {3000, 2000, 1500, 1000, 2500, {250, 0, 2000}},    // side cut to the shorter side; x0 uses the unrounded side
      {100, 100, 95, 5, 20, {80, 0, 20}},                // pushed past two edges: moved back inside
      {100, 100, 50, 50, -3, {52, 52, 1}},               // a negative side becomes 1 (x0 from the unrounded side)
      {100, 80, 50.5f, 40, 10.5f, {45, 35, 11}},         // halves away from zero
      {16, 16, 8, 8, 16, {0, 0, 16}},
  };
  for (const auto& c : cases) EXPECT_EQ(logo_crop_rect(c.w, c.h, c.cx, c.cy, c.s), c.want) << c.w << " " << c.s;
}

TEST(LogoEncoder, SmallPicturesStayPngOfTheirSide) {
  auto small = encode_logo(picture(16, 16, 4, 8, false), 8, 8, 16);
  ASSERT_TRUE(small) << small.error().text;
  EXPECT_EQ(small->mime, "image/png");
  EXPECT_EQ(small->side, 16u);
  EXPECT_EQ(encoded_side(*small), 16u);

  // A 16-bit RGBA source stays 16-bit RGBA (IHDR bit depth 16, colour type 6).
  auto deep = encode_logo(picture(40, 40, 4, 16, false), 20, 20, 40);
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->bytes[24], 16);
  EXPECT_EQ(deep->bytes[25], 6);

  auto wide = encode_logo(picture(3000, 2000, 3, 8, false), 1500, 1000, 2000);
  ASSERT_TRUE(wide) << wide.error().text;
  EXPECT_EQ(wide->side, 512u);
  EXPECT_EQ(encoded_side(*wide), 512u);
}

TEST(LogoEncoder, StepsThroughFormatsAndSides) {
  // Noise does not compress: the PNG and JPEG sizes at each side are known
  // first, then limits placed between them choose the outcome.
  const LogoImage photo = picture(600, 600, 3, 8, true);
  const LogoImage alpha = picture(600, 600, 4, 8, true);
  const auto png_size = [](const LogoImage& p, std::uint32_t side) {
    return encode_png(scale_square(crop_square(p, {0, 0, 600}), side))->size();
  };
  const auto jpeg_size = [&](std::uint32_t side) {
    return encode_jpeg(scale_square(crop_square(photo, {0, 0, 600}), side))->size();
  };
  const std::size_t jpeg512 = jpeg_size(512), png256 = png_size(photo, 256), jpeg256 = jpeg_size(256);
  ASSERT_GT(png_size(photo, 512), kLogoMaxBytes);
  ASSERT_LE(jpeg512, kLogoMaxBytes);
  ASSERT_LT(jpeg256, jpeg512);

  struct Case {
    const LogoImage* source;
    std::size_t limit;
    const char* mime;
    std::uint32_t side;  // 0: failure
  } cases[] = {
      {&photo, kLogoMaxBytes, "image/jpeg", 512},  // the photograph: its PNG is too large, its JPEG fits
      {&photo, jpeg512, "image/jpeg", 512},        // the limit is inclusive
      // One byte less: 256 pixels, PNG first.
      {&photo, jpeg512 - 1, png256 <= jpeg512 - 1 ? "image/png" : "image/jpeg", 256},
      {&alpha, png_size(alpha, 256), "image/png", 256},  // alpha: never JPEG, next side 256
      {&alpha, png_size(alpha, 64), "image/png", 64},
      {&alpha, 1, nullptr, 0},
      {&photo, 1, nullptr, 0},
  };
  for (const auto& c : cases) {
    auto r = encode_logo(*c.source, 300, 300, 600, c.limit);
    if (!c.mime) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, kLogoTooLarge);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->mime, c.mime) << c.limit;
    EXPECT_EQ(r->side, c.side) << c.limit;
    EXPECT_EQ(encoded_side(*r), c.side);
    EXPECT_LE(r->bytes.size(), c.limit);
  }
}

TEST(LogoEncoder, JpegIsBaselineJfif102WithoutSubsampling) {
  auto j = encode_jpeg(picture(64, 64, 3, 8, true));
  ASSERT_TRUE(j);
  const auto& b = *j;
  ASSERT_GT(b.size(), 20u);
  EXPECT_EQ(std::memcmp(b.data() + 6, "JFIF\0", 5), 0);
  EXPECT_EQ(b[11], 1);
  EXPECT_EQ(b[12], 2);
  EXPECT_EQ(b[13], 0);  // no density unit
  for (std::size_t i = 2; i + 19 < b.size(); ++i) {
    if (b[i] == 0xFF && b[i + 1] == 0xDB) {
      // The first luminance entry of Annex K is 16: scaled by 30 % it is 5.
      EXPECT_EQ(b[i + 5], 5);
      break;
    }
  }
  for (std::size_t i = 2; i + 18 < b.size(); ++i) {
    if (b[i] == 0xFF && b[i + 1] == 0xC0) {
      EXPECT_EQ(b[i + 9], 3);
      for (int c = 0; c < 3; ++c) EXPECT_EQ(b[i + 11 + 3 * c], 0x11);
      return;
    }
  }
  FAIL() << "no baseline frame header";
}

TEST(LogoEncoder, FloatPicturesAreRefusedByPng) {
  auto r = encode_logo(picture(20, 20, 4, 32, false), 10, 10, 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind("png: ", 0), 0u);
}

}  // namespace
}  // namespace zorva::gui
