/*
 * Sends pictures through the encoders and back through two decoders, comparing bytes where the
 * format is lossless, and feeds the decoders truncated, oversized and unsupported input, which
 * must give an empty result. One decoder yields 8-bit RGBA; the other keeps the stored channel
 * count and depth, which rgba8_of then reduces to RGBA. The last test takes a marker file through
 * the states unheld, held twice and released.
 */
#include "icon/app_icon.hpp"
#include "logo/logo_encoder.hpp"
#include "platform/images.hpp"
#include "platform/running_marker.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>

namespace zorva::gui {
namespace {

TEST(ImagesTest, PngRoundTripAndSniffing) {
  const IconImage icon = make_app_icon();
  ASSERT_EQ(icon.rgba.size(), 64u * 64 * 4);
  const RgbaImage src{64, 64, icon.rgba};
  const auto png = encode_png(src);
  EXPECT_EQ(sniff_image(png), ImageKind::Png);
  const auto back = decode_image(png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 64);
  EXPECT_EQ(back->rgba, icon.rgba);
  EXPECT_FALSE(decode_image(png, 63 * 63));  // above the pixel limit
  // The 8-byte signature and the 25-byte header chunk fit in 40 bytes, so the start looks right
  // and the pixels are missing.
  std::vector<std::uint8_t> cut(png.begin(), png.begin() + 40);
  EXPECT_FALSE(decode_image(cut));
  const std::uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xE0};
  EXPECT_EQ(sniff_image(jpeg), ImageKind::Jpeg);
  // RIFF at 0 and WEBP at 8, around a 4-byte size, are enough for the kind to be named, though
  // decoding is refused.
  const std::uint8_t webp[] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
  EXPECT_EQ(sniff_image(webp), ImageKind::Webp);
  EXPECT_FALSE(decode_image(webp));
  const std::uint8_t text[] = {'h', 'i'};
  EXPECT_EQ(sniff_image(text), ImageKind::Unknown);
}

TEST(ImagesTest, StoredLayoutOfPngAndJpeg) {
  // A 2 x 1 picture in each layout; its first pixel as 8-bit RGBA.
  struct Case {
    std::uint8_t channels, bits;
    bool jpeg;
    int want_channels;
    std::array<std::uint8_t, 4> first;
  } cases[] = {
      {1, 8, false, 1, {200, 200, 200, 255}},
      {2, 8, false, 2, {200, 200, 200, 10}},
      {3, 8, false, 3, {200, 10, 90, 255}},
      {4, 16, false, 4, {200, 10, 90, 30}},
      {3, 8, true, 3, {0, 0, 0, 255}},  // lossy: only the layout is checked
  };
  for (const auto& c : cases) {
    LogoImage pic;
    pic.width = 2;
    pic.height = 1;
    pic.channels = c.channels;
    pic.bits = c.bits;
    const std::uint8_t px[4] = {200, 10, 90, 30};
    for (int p = 0; p < 2; ++p)
      for (int ch = 0; ch < c.channels; ++ch) {
        // Grey with alpha: the grey value, then the alpha.
        const std::uint8_t v = c.channels == 2 ? (ch == 0 ? 200 : 10) : px[ch];
        if (c.bits == 16) {
          // The low byte 0x55 differs from the high one, so losing the lower 8 bits shows in the
          // memcmp below, while 200 becomes 0xC855, which still reduces to 200.
          const std::uint16_t wide = static_cast<std::uint16_t>(v << 8 | 0x55);
          const auto* b = reinterpret_cast<const std::uint8_t*>(&wide);
          pic.samples.insert(pic.samples.end(), b, b + 2);
        } else {
          pic.samples.push_back(v);
        }
      }
    const auto bytes = c.jpeg ? encode_jpeg(pic) : encode_png(pic);
    ASSERT_TRUE(bytes);
    const auto img = decode_stored_image(*bytes);
    ASSERT_TRUE(img) << int(c.channels);
    EXPECT_EQ(img->channels, c.want_channels) << int(c.channels);
    EXPECT_EQ(img->bits, c.bits) << int(c.channels);
    // Two pixels of 16-bit RGBA take 2 * 4 * 2 = 16 bytes. A wrong size has to end the test here,
    // because the memcmp below relies on it.
    ASSERT_EQ(img->samples.size(), std::size_t{2} * c.want_channels * (c.bits / 8));
    if (!c.jpeg) {
      EXPECT_EQ(0, std::memcmp(img->samples.data(), pic.samples.data(), pic.samples.size())) << int(c.channels);
      const RgbaImage rgba = rgba8_of(*img);
      ASSERT_EQ(rgba.rgba.size(), 8u);
      EXPECT_EQ((std::array<std::uint8_t, 4>{rgba.rgba[0], rgba.rgba[1], rgba.rgba[2], rgba.rgba[3]}), c.first)
          << int(c.channels);
    }
  }
  const auto png = encode_png(RgbaImage{64, 64, std::vector<std::uint8_t>(64 * 64 * 4, 7)});
  EXPECT_FALSE(decode_stored_image(png, 63 * 63));
  const std::uint8_t webp[] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
  EXPECT_FALSE(decode_stored_image(webp));
}

TEST(RunningMarkerTest, HeldMarkerIsSeenAndNeverRefusesASecond) {
  // The process id keeps test processes running at the same time from seeing each other's marker.
  const auto file = std::filesystem::temp_directory_path() / ("zgui_marker_" + std::to_string(::getpid()));
  EXPECT_FALSE(desktop_program_running(file));
  {
    RunningMarker first(file);
    ASSERT_TRUE(first.held());
    RunningMarker second(file);  // a second instance starts as well
    EXPECT_TRUE(second.held());
    EXPECT_TRUE(desktop_program_running(file));
  }
  // Asked before the file is removed, so the answer rests on the holders being gone and not on
  // this test's own deletion.
  EXPECT_FALSE(desktop_program_running(file));
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace zorva::gui
