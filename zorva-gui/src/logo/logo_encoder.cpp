#include "logo/logo_encoder.hpp"

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>

namespace zorva::gui {
namespace {

std::uint32_t saturate_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4'294'967'295.0) return 4'294'967'295u;
  return static_cast<std::uint32_t>(v);
}

std::size_t sample_bytes(const LogoImage& p) { return p.bits == 8 ? 1 : (p.bits == 16 ? 2 : 4); }

double read_sample(const LogoImage& p, std::size_t index) {
  const std::uint8_t* at = p.samples.data() + index * sample_bytes(p);
  if (p.bits == 8) return *at;
  if (p.bits == 16) {
    std::uint16_t v;
    std::memcpy(&v, at, 2);
    return v;
  }
  float f;
  std::memcpy(&f, at, 4);
  return f;
}

void write_sample(LogoImage& p, std::size_t index, double v) {
  std::uint8_t* at = p.samples.data() + index * sample_bytes(p);
  if (p.bits == 32) {
    const float f = static_cast<float>(v);
    std::memcpy(at, &f, 4);
    return;
  }
  const double hi = p.bits == 8 ? 255.0 : 65535.0;
  const double r = std::clamp(std::round(v), 0.0, hi);
  if (p.bits == 8) {
    *at = static_cast<std::uint8_t>(r);
  } else {
    const auto u = static_cast<std::uint16_t>(r);
    std::memcpy(at, &u, 2);
  }
}

double lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-9) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = M_PI * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// Weights of one output position along one axis.
struct Taps {
  std::size_t first = 0;
  std::vector<double> w;
};
std::vector<Taps> axis_taps(std::uint32_t in, std::uint32_t out) {
  const double scale = static_cast<double>(in) / out;
  const double support = 3.0 * std::max(scale, 1.0);
  const double filter_scale = std::max(scale, 1.0);
  std::vector<Taps> taps(out);
  for (std::uint32_t o = 0; o < out; ++o) {
    const double centre = (o + 0.5) * scale;
    const auto lo = static_cast<long>(std::max(0.0, std::floor(centre - support)));
    const auto hi = static_cast<long>(std::min<double>(in, std::ceil(centre + support)));
    Taps& t = taps[o];
    t.first = static_cast<std::size_t>(lo);
    double sum = 0;
    for (long i = lo; i < hi; ++i) {
      const double w = lanczos3((i + 0.5 - centre) / filter_scale);
      t.w.push_back(w);
      sum += w;
    }
    if (sum != 0) {
      for (auto& w : t.w) w /= sum;
    }
  }
  return taps;
}

struct PngSink {
  std::vector<std::uint8_t> bytes;
  char error[200] = {};
  std::jmp_buf jump;
};

void png_write_to(png_structp png, png_bytep data, png_size_t n) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->bytes.insert(sink->bytes.end(), data, data + n);
}
void png_flush_none(png_structp) {}
[[noreturn]] void png_error_to(png_structp png, png_const_charp msg) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  std::snprintf(sink->error, sizeof sink->error, "%s", msg);
  std::longjmp(sink->jump, 1);
}
void png_warning_none(png_structp, png_const_charp) {}

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX] = {};
};
[[noreturn]] void jpeg_error_to(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegError*>(c->err);
  (*c->err->format_message)(c, e->text);
  std::longjmp(e->jump, 1);
}

}  // namespace

LogoRect logo_crop_rect(std::uint32_t width, std::uint32_t height, float center_x, float center_y, float side) {
  const std::uint32_t m = std::min(width, height);
  std::uint32_t n = saturate_u32(std::round(static_cast<double>(side)));
  n = std::clamp<std::uint32_t>(n, 1, std::max<std::uint32_t>(m, 1));
  const double half = static_cast<double>(side) / 2;
  std::uint32_t x0 = saturate_u32(std::max(0.0, std::round(static_cast<double>(center_x) - half)));
  std::uint32_t y0 = saturate_u32(std::max(0.0, std::round(static_cast<double>(center_y) - half)));
  x0 = std::min(x0, width - std::min(width, n));
  y0 = std::min(y0, height - std::min(height, n));
  return {x0, y0, n};
}

LogoImage crop_square(const LogoImage& source, LogoRect rect) {
  LogoImage out{rect.n, rect.n, source.channels, source.bits, {}};
  const std::size_t px = source.channels * sample_bytes(source);
  out.samples.resize(static_cast<std::size_t>(rect.n) * rect.n * px);
  for (std::uint32_t y = 0; y < rect.n; ++y) {
    const std::uint8_t* from = source.samples.data() + ((static_cast<std::size_t>(rect.y0) + y) * source.width + rect.x0) * px;
    std::memcpy(out.samples.data() + static_cast<std::size_t>(y) * rect.n * px, from, rect.n * px);
  }
  return out;
}

LogoImage scale_square(const LogoImage& square, std::uint32_t side) {
  if (square.width == side && square.height == side) return square;
  const std::size_t ch = square.channels;
  const auto hx = axis_taps(square.width, side);
  const auto vy = axis_taps(square.height, side);
  // Horizontal pass into doubles, then vertical pass into the layout.
  std::vector<double> mid(static_cast<std::size_t>(square.height) * side * ch);
  for (std::uint32_t y = 0; y < square.height; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      for (std::size_t c = 0; c < ch; ++c) {
        double acc = 0;
        for (std::size_t k = 0; k < hx[x].w.size(); ++k)
          acc += hx[x].w[k] * read_sample(square, (static_cast<std::size_t>(y) * square.width + hx[x].first + k) * ch + c);
        mid[(static_cast<std::size_t>(y) * side + x) * ch + c] = acc;
      }
    }
  }
  LogoImage out{side, side, square.channels, square.bits, {}};
  out.samples.resize(static_cast<std::size_t>(side) * side * ch * sample_bytes(square));
  for (std::uint32_t y = 0; y < side; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      for (std::size_t c = 0; c < ch; ++c) {
        double acc = 0;
        for (std::size_t k = 0; k < vy[y].w.size(); ++k)
          acc += vy[y].w[k] * mid[((vy[y].first + k) * side + x) * ch + c];
        write_sample(out, (static_cast<std::size_t>(y) * side + x) * ch + c, acc);
      }
    }
  }
  return out;
}

Result<std::vector<std::uint8_t>> encode_png(const LogoImage& picture) {
  if (picture.bits != 8 && picture.bits != 16)
    return fail("png: 32-bit float samples cannot be written as PNG");
  static constexpr int kColour[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                    PNG_COLOR_TYPE_RGB_ALPHA};
  if (picture.channels < 1 || picture.channels > 4) return fail("png: unsupported channel count");
  PngSink sink;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, png_error_to, png_warning_none);
  if (!png) return fail("png: out of memory");
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(sink.jump)) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return fail(std::string("png: ") + (sink.error[0] ? sink.error : "out of memory"));
  }
  png_set_write_fn(png, &sink, png_write_to, png_flush_none);
  png_set_IHDR(png, info, picture.width, picture.height, picture.bits, kColour[picture.channels], PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // PNG stores 16-bit samples big-endian; ours are the host's.
  if (picture.bits == 16 && std::endian::native == std::endian::little) png_set_swap(png);
  const std::size_t stride = static_cast<std::size_t>(picture.width) * picture.channels * sample_bytes(picture);
  for (std::uint32_t y = 0; y < picture.height; ++y)
    png_write_row(png, const_cast<png_bytep>(picture.samples.data() + y * stride));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::move(sink.bytes);
}

Result<std::vector<std::uint8_t>> encode_jpeg(const LogoImage& picture, int quality) {
  // 8-bit RGB of the picture (grey spread to three channels, alpha dropped).
  const std::size_t n = static_cast<std::size_t>(picture.width) * picture.height;
  std::vector<std::uint8_t> rgb(n * 3);
  const bool grey = picture.channels <= 2;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      const double v = read_sample(picture, i * picture.channels + (grey ? 0 : c));
      const double scaled = picture.bits == 8 ? v : (picture.bits == 16 ? v / 257.0 : v * 255.0);
      rgb[i * 3 + c] = static_cast<std::uint8_t>(std::clamp(std::round(scaled), 0.0, 255.0));
    }
  }
  jpeg_compress_struct cinfo{};
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_error_to;
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return fail(std::string("jpeg: ") + err.text);
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &out, &out_size);
  cinfo.image_width = picture.width;
  cinfo.image_height = picture.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  // Quality 85 scales the Annex K tables by 30 %, kept within baseline's 1..255.
  jpeg_set_quality(&cinfo, quality, TRUE);
  for (int c = 0; c < cinfo.num_components; ++c) {
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  cinfo.write_JFIF_header = TRUE;
  cinfo.JFIF_major_version = 1;
  cinfo.JFIF_minor_version = 2;
  cinfo.density_unit = 0;
  cinfo.X_density = 1;
  cinfo.Y_density = 1;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = rgb.data() + static_cast<std::size_t>(cinfo.next_scanline) * picture.width * 3;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::vector<std::uint8_t> bytes(out, out + out_size);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  return bytes;
}

Result<EncodedLogo> encode_logo(const LogoImage& source, float center_x, float center_y, float side,
                                std::size_t max_bytes) {
  const LogoRect rect = logo_crop_rect(source.width, source.height, center_x, center_y, side);
  const LogoImage square = crop_square(source, rect);
  std::uint32_t t = std::min(rect.n, kLogoMaxSide);
  for (;;) {
    const LogoImage picture = scale_square(square, t);
    auto png = encode_png(picture);
    if (!png) return unexpected(png.error());
    if (png->size() <= max_bytes) return EncodedLogo{std::move(*png), "image/png", t};
    if (source.has_alpha()) {
      if (t > 256) {
        t = 256;
        continue;
      }
    } else {
      auto jpeg = encode_jpeg(picture);
      if (!jpeg) return unexpected(jpeg.error());
      if (jpeg->size() <= max_bytes) return EncodedLogo{std::move(*jpeg), "image/jpeg", t};
    }
    if (t < kLogoMinHalvedSide) return fail(kLogoTooLarge);
    t /= 2;
  }
}

}  // namespace zorva::gui
