// The logo check of branding: the three accepted image kinds, the header
// probe that reads an image's width and height without decoding its pixels,
// and the refusals with their replies. Pure functions of bytes; no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <zorva/core/result.hpp>
#include <zorva/server/http.hpp>

namespace zorva::server::branding {

// Limits of an accepted logo: bytes of the file, pixels per side.
inline constexpr std::uint64_t kMaxLogoBytes = 524288;
inline constexpr std::uint64_t kMaxLogoSide = 1024;

enum class LogoKind { Png, Jpeg, Webp };
// "image/png", "image/jpeg", "image/webp".
std::string_view logo_mime(LogoKind k);
// "png", "jpg", "webp".
std::string_view logo_extension(LogoKind k);

// The kind of a Content-Type value or a stored MIME text: the text before
// the first ';', trimmed, ASCII lower-cased, equal to one of the three MIME
// texts. Anything else (image/jpg, image/gif) has none.
std::optional<LogoKind> logo_kind(std::string_view text);

// The kind whose leading-byte signature `data` starts with (12 bytes are
// looked at): PNG 89 50 4E 47, JPEG FF D8 FF, WebP "RIFF" ???? "WEBP".
std::optional<LogoKind> sniff_logo(std::string_view data);

struct ImageSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};
// Width and height from the header of an image of kind `k`: PNG from its
// IHDR chunk, JPEG from the first start-of-frame segment, WebP from its
// VP8, VP8L or VP8X header. Nothing for a header that is cut short or
// malformed. Only header bytes are read.
std::optional<ImageSize> probe_image(LogoKind k, std::string_view data);

struct LogoError {
  enum class Kind { UnsupportedType, TooLarge, TypeMismatch, Unreadable, TooManyPixels } kind;
  std::uint64_t width = 0;   // TooManyPixels
  std::uint64_t height = 0;  // TooManyPixels
};

// In this order: no content type or one without a kind (UnsupportedType);
// more than kMaxLogoBytes (TooLarge); fewer than 12 bytes (Unreadable); a
// signature other than the declared kind's (TypeMismatch); the probe fails
// or a side is 0 (Unreadable); a side over kMaxLogoSide (TooManyPixels).
// `content_type` is the header as received; one that is not visible ASCII
// counts as absent.
Expected<LogoKind, LogoError> validate_logo(std::optional<std::string_view> content_type, std::string_view data);

// 415, 413, 400, or 400 {"error", "height", "width"} for TooManyPixels.
Response logo_error_response(const LogoError& e);

}  // namespace zorva::server::branding
