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

// PNG bytes of an RGBA picture (the screenshot hook writes these).
std::vector<std::uint8_t> encode_png(const RgbaImage& image);

}  // namespace zorva::gui
