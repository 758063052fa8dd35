/*
 * Recognizes PNG, JPEG and WebP by their leading bytes and decodes them, either to 8-bit RGBA or
 * with their own channel count and, for PNG, 16-bit depth. Both decoders first check the kind, the
 * input size and the dimensions in the header against max_pixels, so a picture that is too large
 * is refused before its pixels are decoded. libwebp handles WebP and stb_image the rest; each
 * buffer is copied into a vector and freed by the library that made it. rgba8_of reduces a stored
 * image to the form encode_png takes.
 */
#include "platform/images.hpp"

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <webp/decode.h>

#include <cstring>

namespace zorva::gui {

ImageKind sniff_image(std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (b.size() >= 8 && std::memcmp(b.data(), kPng, 8) == 0) return ImageKind::Png;
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return ImageKind::Jpeg;
  // Bytes 4 to 7 hold the RIFF length, which differs per file, so they are left out of the
  // comparison.
  if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0)
    return ImageKind::Webp;
  return ImageKind::Unknown;
}

std::optional<RgbaImage> decode_image(std::span<const std::uint8_t> bytes, std::size_t max_pixels) {
  const ImageKind kind = sniff_image(bytes);
  // The 64 MiB limit also keeps the size within the int that stb_image takes as length.
  if (kind == ImageKind::Unknown || bytes.size() > 64u * 1024 * 1024) return std::nullopt;
  RgbaImage out;
  if (kind == ImageKind::Webp) {
    int w = 0, h = 0;
    // The signs are tested before the casts, which would turn a negative number into a huge one.
    // The product is formed in size_t because 50000 x 50000 would overflow an int.
    if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h) || w <= 0 || h <= 0 ||
        static_cast<std::size_t>(w) * static_cast<std::size_t>(h) > max_pixels)
      return std::nullopt;
    std::uint8_t* px = WebPDecodeRGBA(bytes.data(), bytes.size(), &w, &h);
    if (!px) return std::nullopt;
    out.width = w;
    out.height = h;
    out.rgba.assign(px, px + static_cast<std::size_t>(w) * h * 4);
    WebPFree(px);
    return out;
  }
  const int len = static_cast<int>(bytes.size());
  int w = 0, h = 0, n = 0;
  if (!stbi_info_from_memory(bytes.data(), len, &w, &h, &n) || w <= 0 || h <= 0 ||
      static_cast<std::size_t>(w) * static_cast<std::size_t>(h) > max_pixels)
    return std::nullopt;
  // The final 4 makes stb_image expand any file to RGBA; `n` only receives the file's own channel
  // count.
  stbi_uc* px = stbi_load_from_memory(bytes.data(), len, &w, &h, &n, 4);
  if (!px) return std::nullopt;
  out.width = w;
  out.height = h;
  out.rgba.assign(px, px + static_cast<std::size_t>(w) * h * 4);
  stbi_image_free(px);
  return out;
}

std::optional<StoredImage> decode_stored_image(std::span<const std::uint8_t> bytes, std::size_t max_pixels) {
  const ImageKind kind = sniff_image(bytes);
  if (kind == ImageKind::Unknown || bytes.size() > 64u * 1024 * 1024) return std::nullopt;
  StoredImage out;
  if (kind == ImageKind::Webp) {
    // The features are needed here, not just the size, because has_alpha decides between three and
    // four channels.
    WebPBitstreamFeatures f;
    if (WebPGetFeatures(bytes.data(), bytes.size(), &f) != VP8_STATUS_OK || f.width <= 0 || f.height <= 0 ||
        static_cast<std::size_t>(f.width) * static_cast<std::size_t>(f.height) > max_pixels)
      return std::nullopt;
    int w = 0, h = 0;
    std::uint8_t* px = f.has_alpha ? WebPDecodeRGBA(bytes.data(), bytes.size(), &w, &h)
                                   : WebPDecodeRGB(bytes.data(), bytes.size(), &w, &h);
    if (!px) return std::nullopt;
    out.width = w;
    out.height = h;
    out.channels = f.has_alpha ? 4 : 3;
    out.samples.assign(px, px + static_cast<std::size_t>(w) * h * out.channels);
    WebPFree(px);
    return out;
  }
  const int len = static_cast<int>(bytes.size());
  int w = 0, h = 0, n = 0;
  // `n` is checked as well, since it is both the channel count requested below and a factor of the
  // buffer size.
  if (!stbi_info_from_memory(bytes.data(), len, &w, &h, &n) || w <= 0 || h <= 0 || n < 1 || n > 4 ||
      static_cast<std::size_t>(w) * static_cast<std::size_t>(h) > max_pixels)
    return std::nullopt;
  // Counts samples, not bytes: a 2 x 1 RGB image has 6, which take 12 bytes at 16 bits.
  const std::size_t count = static_cast<std::size_t>(w) * h * n;
  int got = 0;
  if (kind == ImageKind::Png && stbi_is_16_bit_from_memory(bytes.data(), len)) {
    // Asking for `n` channels keeps the file's layout and makes the buffer exactly `count` samples
    // long.
    stbi_us* px = stbi_load_16_from_memory(bytes.data(), len, &w, &h, &got, n);
    if (!px) return std::nullopt;
    out.bits = 16;
    out.samples.resize(count * 2);
    // The samples stay in the machine's byte order, which rgba8_of relies on when it reads them
    // back.
    std::memcpy(out.samples.data(), px, count * 2);
    stbi_image_free(px);
  } else {
    stbi_uc* px = stbi_load_from_memory(bytes.data(), len, &w, &h, &got, n);
    if (!px) return std::nullopt;
    out.samples.assign(px, px + count);
    stbi_image_free(px);
  }
  out.width = w;
  out.height = h;
  out.channels = n;
  return out;
}

// Expects `samples` to hold width x height x channels samples of the stated depth, as
// decode_stored_image leaves them. 16-bit values are cut, not rounded: 0x12FF becomes 0x12.
RgbaImage rgba8_of(const StoredImage& image) {
  RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
  out.rgba.resize(pixels * 4);
  const std::size_t step = image.bits == 16 ? 2 : 1;
  // The high byte of a native-endian uint16, or the byte itself.
  const auto sample = [&](std::size_t i) -> std::uint8_t {
    if (step == 1) return image.samples[i];
    std::uint16_t v;
    std::memcpy(&v, image.samples.data() + i * 2, 2);
    return static_cast<std::uint8_t>(v >> 8);
  };
  // One channel is grey, two are grey and alpha, three RGB, four RGBA; hence an even count means
  // the last sample is alpha.
  const bool grey = image.channels <= 2, alpha = image.channels % 2 == 0;
  for (std::size_t p = 0; p < pixels; ++p) {
    // An index in samples, which sample() turns into bytes. With two 16-bit channels, pixel 3
    // starts at sample 6, and its alpha is sample 7, bytes 14 and 15.
    const std::size_t at = p * static_cast<std::size_t>(image.channels);
    std::uint8_t* to = &out.rgba[p * 4];
    to[0] = sample(at);
    to[1] = grey ? to[0] : sample(at + 1);
    to[2] = grey ? to[0] : sample(at + 2);
    to[3] = alpha ? sample(at + image.channels - 1) : 0xFF;
  }
  return out;
}

std::vector<std::uint8_t> encode_png(const RgbaImage& image) {
  std::vector<std::uint8_t> out;
  // The lambda captures nothing so that it converts to the C callback type; the vector travels
  // through `ctx`. Data is appended, as the callback may be called more than once. If encoding
  // fails before any output, the result is empty.
  stbi_write_png_to_func(
      [](void* ctx, void* data, int size) {
        auto* v = static_cast<std::vector<std::uint8_t>*>(ctx);
        const auto* p = static_cast<const std::uint8_t*>(data);
        v->insert(v->end(), p, p + size);
      },
      &out, image.width, image.height, 4, image.rgba.data(), image.width * 4);
  return out;
}

}  // namespace zorva::gui
