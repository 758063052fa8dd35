// The organisation logo's encoder: the framed square of a picture, at most
// 512 × 512 pixels and at most 524,288 bytes, as PNG (kept when it fits),
// else for pictures without alpha as baseline JPEG at quality 85, else the
// square halved and tried again. Pure: reads its input, owns its buffers.
#pragma once

#include <zorva/core/result.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace zorva::gui {

inline constexpr std::uint32_t kLogoMaxSide = 512;
inline constexpr std::size_t kLogoMaxBytes = 524'288;  // inclusive
inline constexpr std::uint32_t kLogoMinHalvedSide = 33;
inline constexpr int kLogoJpegQuality = 85;
inline constexpr char kLogoTooLarge[] = "logo cannot be made small enough";

// A decoded picture in its own layout: 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
// channels of 8 or 16 bits (native-endian uint16) or 32-bit floats; rows of
// width × channels samples, no padding.
struct LogoImage {
  std::uint32_t width = 0, height = 0;
  std::uint8_t channels = 4;
  std::uint8_t bits = 8;  // 8, 16, or 32 (float)
  std::vector<std::uint8_t> samples;
  bool has_alpha() const { return channels == 2 || channels == 4; }
};

struct LogoRect {
  std::uint32_t x0 = 0, y0 = 0, n = 0;
  friend bool operator==(const LogoRect&, const LogoRect&) = default;
};
// The framed square in source pixels (rounding halves away from zero; the
// half side uses the unrounded `side`).
LogoRect logo_crop_rect(std::uint32_t width, std::uint32_t height, float center_x, float center_y, float side);

struct EncodedLogo {
  std::vector<std::uint8_t> bytes;
  std::string mime;  // "image/png" or "image/jpeg"
  std::uint32_t side = 0;
};
// Errors: kLogoTooLarge, or the codec's text ("png: ...", "jpeg: ...").
// `max_bytes` is a parameter for tests of the boundary; callers use the default.
Result<EncodedLogo> encode_logo(const LogoImage& source, float center_x, float center_y, float side,
                                std::size_t max_bytes = kLogoMaxBytes);

// The pieces, for tests and the crop dialog's preview.
LogoImage crop_square(const LogoImage& source, LogoRect rect);
// Lanczos3 resampling to side × side in the picture's own layout.
LogoImage scale_square(const LogoImage& square, std::uint32_t side);
Result<std::vector<std::uint8_t>> encode_png(const LogoImage& picture);
Result<std::vector<std::uint8_t>> encode_jpeg(const LogoImage& picture, int quality = kLogoJpegQuality);

}  // namespace zorva::gui
