/*
 * Decides whether uploaded bytes are an acceptable logo, using the declared type, the leading
 * signature and the size fields of the image header. validate_logo drives the rest: logo_kind
 * reads the declared type, sniff_logo must agree with it, and probe_image picks the parser for
 * that kind. Each parser tests the length of the data before it reads at an offset, because the
 * byte readers below do no bounds checks of their own.
 */
#include "branding/logo.hpp"

#include <nlohmann/json.hpp>

#include <zorva/server/branding_texts.hpp>

#include "cloud/shares.hpp"

namespace zorva::server::branding {

namespace {

// The caller guarantees that at + 1 is inside `d`. The casts keep bytes from 0x80 up from being
// sign-extended into the result.
std::uint32_t be16(std::string_view d, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) << 8) |
         static_cast<unsigned char>(d[at + 1]);
}
std::uint32_t be32(std::string_view d, std::size_t at) { return (be16(d, at) << 16) | be16(d, at + 2); }
// Starts at the last byte, the most significant one: the bytes 00 04 give 0x0400, or 1024. The
// result holds at most 4 bytes.
std::uint32_t le(std::string_view d, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(d[at + static_cast<std::size_t>(i)]);
  return v;
}
unsigned char byte(std::string_view d, std::size_t at) { return static_cast<unsigned char>(d[at]); }

// PNG (RFC 2083 section 3): the 8-byte signature, then IHDR as the first
// chunk with a 13-byte body whose first fields are width and height.
std::optional<ImageSize> probe_png(std::string_view d) {
  // 24 bytes cover the signature (8), chunk length (4), chunk type (4), width (4) and height (4).
  if (d.size() < 24 || d.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) return std::nullopt;
  if (be32(d, 8) != 13 || d.substr(12, 4) != "IHDR") return std::nullopt;
  return ImageSize{be32(d, 16), be32(d, 20)};
}

// JPEG (ITU T.81 annex B): markers after SOI up to the first SOFn segment,
// whose body is precision, height, width.
std::optional<ImageSize> probe_jpeg(std::string_view d) {
  if (d.size() < 4 || byte(d, 0) != 0xFF || byte(d, 1) != 0xD8) return std::nullopt;
  std::size_t at = 2;
  while (at < d.size()) {
    // Each round must begin on the 0xFF of a marker; anything else means the segment lengths do
    // not add up.
    if (byte(d, at) != 0xFF) return std::nullopt;
    while (at < d.size() && byte(d, at) == 0xFF) ++at;  // fill bytes (B.1.1.2)
    if (at >= d.size()) return std::nullopt;
    const unsigned char m = byte(d, at++);
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) continue;  // markers without a length
    if (m == 0xD9 || m == 0xDA) return std::nullopt;      // end of image or scan before any frame
    if (at + 2 > d.size()) return std::nullopt;
    const std::uint32_t len = be16(d, at);
    if (len < 2) return std::nullopt;
    // C4, C8 and CC lie inside the range but do not start a frame, so their segments are skipped
    // like any other.
    const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (sof) {
      if (len < 7 || at + 7 > d.size()) return std::nullopt;
      // `at` points to the length field: 2 bytes of length, 1 of precision, then height at +3 and
      // width at +5. The file has height first, ImageSize width first.
      return ImageSize{be16(d, at + 5), be16(d, at + 3)};
    }
    // The length includes its own two bytes, so a value of 2 or more moves forward. A jump past
    // the end ends the loop without a size.
    at += len;
  }
  return std::nullopt;
}

// WebP (RFC 9649): the RIFF header, then the first chunk: a lossy VP8
// frame header (RFC 6386 section 9.1), a lossless VP8L header, or the
// extended VP8X header with the canvas size.
std::optional<ImageSize> probe_webp(std::string_view d) {
  if (d.size() < 20 || d.substr(0, 4) != "RIFF" || d.substr(8, 4) != "WEBP") return std::nullopt;
  const std::string_view chunk = d.substr(12, 4);
  if (chunk == "VP8 ") {
    if (d.size() < 30 || byte(d, 23) != 0x9D || byte(d, 24) != 0x01 || byte(d, 25) != 0x2A) return std::nullopt;
    // Each side uses the low 14 bits; the top two hold a scaling hint and must be masked off.
    return ImageSize{le(d, 26, 2) & 0x3FFF, le(d, 28, 2) & 0x3FFF};
  }
  if (chunk == "VP8L") {
    if (d.size() < 25 || byte(d, 20) != 0x2F) return std::nullopt;
    const std::uint32_t bits = le(d, 21, 4);
    // Both sides are stored less one, 14 bits each: 1023 in the low bits means a width of 1024.
    return ImageSize{(bits & 0x3FFF) + 1u, ((bits >> 14) & 0x3FFF) + 1u};
  }
  if (chunk == "VP8X") {
    if (d.size() < 30) return std::nullopt;
    // The canvas sides are 24-bit values, also stored less one.
    return ImageSize{le(d, 24, 3) + 1u, le(d, 27, 3) + 1u};
  }
  return std::nullopt;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view logo_mime(LogoKind k) {
  switch (k) {
    case LogoKind::Png: return "image/png";
    case LogoKind::Jpeg: return "image/jpeg";
    case LogoKind::Webp: return "image/webp";
  }
  return "";
}

std::string_view logo_extension(LogoKind k) {
  switch (k) {
    case LogoKind::Png: return "png";
    case LogoKind::Jpeg: return "jpg";
    case LogoKind::Webp: return "webp";
  }
  return "img";
}

std::optional<LogoKind> logo_kind(std::string_view text) {
  // Without a ';' find gives npos and the whole text is kept. "Image/PNG; x=1" becomes "image/png"
  // and matches Png.
  text = text.substr(0, text.find(';'));
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  std::string t(text);
  for (char& c : t) c = lower(c);
  for (LogoKind k : {LogoKind::Png, LogoKind::Jpeg, LogoKind::Webp})
    if (t == logo_mime(k)) return k;
  return std::nullopt;
}

std::optional<LogoKind> sniff_logo(std::string_view d) {
  // Four bytes suffice here, while probe_png wants all eight; a file damaged in the last four is
  // therefore Unreadable and not TypeMismatch.
  if (d.size() >= 4 && d.substr(0, 4) == "\x89PNG") return LogoKind::Png;
  if (d.size() >= 3 && d.substr(0, 3) == "\xFF\xD8\xFF") return LogoKind::Jpeg;
  if (d.size() >= 12 && d.substr(0, 4) == "RIFF" && d.substr(8, 4) == "WEBP") return LogoKind::Webp;
  return std::nullopt;
}

std::optional<ImageSize> probe_image(LogoKind k, std::string_view data) {
  switch (k) {
    case LogoKind::Png: return probe_png(data);
    case LogoKind::Jpeg: return probe_jpeg(data);
    case LogoKind::Webp: return probe_webp(data);
  }
  return std::nullopt;
}

Expected<LogoKind, LogoError> validate_logo(std::optional<std::string_view> content_type, std::string_view data) {
  using K = LogoError::Kind;
  std::optional<LogoKind> declared;
  if (content_type && cloud::header_text(*content_type)) declared = logo_kind(*content_type);
  if (!declared) return unexpected(LogoError{K::UnsupportedType});
  if (data.size() > kMaxLogoBytes) return unexpected(LogoError{K::TooLarge});
  if (data.size() < 12) return unexpected(LogoError{K::Unreadable});
  // Unknown bytes give an empty optional, which differs from the declared kind and so is a
  // mismatch too.
  if (sniff_logo(data.substr(0, 12)) != declared) return unexpected(LogoError{K::TypeMismatch});
  const auto size = probe_image(*declared, data);
  if (!size || size->width == 0 || size->height == 0) return unexpected(LogoError{K::Unreadable});
  // A side of 1024 passes and 1025 is refused; the measured size goes along for the reply.
  if (size->width > kMaxLogoSide || size->height > kMaxLogoSide)
    return unexpected(LogoError{K::TooManyPixels, size->width, size->height});
  return *declared;
}

Response logo_error_response(const LogoError& e) {
  switch (e.kind) {
    case LogoError::Kind::UnsupportedType: return Response::json_error(415, texts::kUnsupportedType);
    case LogoError::Kind::TooLarge: return Response::json_error(413, texts::kLogoTooLarge);
    case LogoError::Kind::TypeMismatch: return Response::json_error(400, texts::kTypeMismatch);
    case LogoError::Kind::Unreadable: return Response::json_error(400, texts::kUnreadable);
    case LogoError::Kind::TooManyPixels:
      return Response::json(400, nlohmann::json{{"error", texts::kTooManyPixels}, {"height", e.height}, {"width", e.width}});
  }
  return Response::json_error(400, texts::kUnreadable);
}

}  // namespace zorva::server::branding
