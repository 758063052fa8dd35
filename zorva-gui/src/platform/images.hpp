// Decoding pictures (avatars, logos) into RGBA for textures: PNG and JPEG by
// stb_image, WebP by libwebp, chosen by the bytes' signature. Pure; any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zorva::gui {

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4, top row first
};

enum class ImageKind { Unknown, Png, Jpeg, Webp };
ImageKind sniff_image(std::span<const std::uint8_t> bytes);

// None for an unknown or damaged picture, or one above `max_pixels`.
std::optional<RgbaImage> decode_image(std::span<const std::uint8_t> bytes, std::size_t max_pixels = 4096 * 4096);

// A picture in the layout it is stored with: `channels` 1 grey, 2 grey and
// alpha, 3 RGB, 4 RGBA; `bits` 8, or 16 for 16-bit PNG (native-endian
// uint16 samples); rows top first, no padding. JPEG gives grey or RGB, WebP
// RGB or RGBA, PNG its colour type (a palette as RGB, or as RGBA when it
// carries transparency). None as for `decode_image`.
struct StoredImage {
  int width = 0;
  int height = 0;
  int channels = 4;
  int bits = 8;
  std::vector<std::uint8_t> samples;
};
std::optional<StoredImage> decode_stored_image(std::span<const std::uint8_t> bytes,
                                               std::size_t max_pixels = 4096 * 4096);
// 8-bit RGBA of a stored picture: 16-bit samples keep their high byte, grey
// fills red, green and blue, a picture without alpha is opaque.
RgbaImage rgba8_of(const StoredImage& image);

// PNG bytes of an RGBA picture (the screenshot hook writes these).
std::vector<std::uint8_t> encode_png(const RgbaImage& image);

}  // namespace zorva::gui
