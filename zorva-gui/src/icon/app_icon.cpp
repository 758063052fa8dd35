#include "icon/app_icon.hpp"

namespace zorva::gui {
namespace {

std::uint8_t convert(float v) {
  if (!(v > 0.0f)) return 0;
  if (v > 255.0f) return 255;
  return static_cast<std::uint8_t>(v);
}

// Even-odd test against the bolt's four slanted edges, each active on a
// half-open band of v; every operation is rounded to float in written order.
bool in_bolt(float u, float v) {
  int crossings = 0;
  if (v >= 0.14f && v < 0.52f) {
    const float x = (v - 0.52f) * -0.22f / 0.38f + 0.34f;
    crossings += x > u;
  }
  if (v >= 0.14f && v < 0.455f) {
    const float dx = 0.51f - 0.56f;
    const float x = (v - 0.14f) * dx / 0.315f + 0.56f;
    crossings += x > u;
  }
  if (v >= 0.52f && v < 0.87f) {
    const float dx = 0.49f - 0.44f;
    const float dy = 0.52f - 0.87f;
    const float x = (v - 0.87f) * dx / dy + 0.44f;
    crossings += x > u;
  }
  if (v >= 0.455f && v < 0.87f) {
    const float dx = 0.44f - 0.665f;
    const float x = (v - 0.455f) * dx / 0.415f + 0.665f;
    crossings += x > u;
  }
  return (crossings & 1) != 0;
}

float corner_distance(float p) {
  if (p < 14.0f) return 14.0f - p;
  if (p > 50.0f) return p - 50.0f;
  return 0.0f;
}

}  // namespace

IconImage make_app_icon() {
  IconImage img;
  img.rgba.assign(64 * 64 * 4, 0);
  for (int y = 0; y < 64; ++y) {
    const float t = static_cast<float>(y) / 63.0f;
    const std::uint8_t bolt[3] = {255, convert(226.0f - 58.0f * t), convert(92.0f - 92.0f * t)};
    const std::uint8_t square[3] = {convert(88.0f - 65.0f * t), convert(166.0f - 74.0f * t),
                                    convert(255.0f - 41.0f * t)};
    for (int x = 0; x < 64; ++x) {
      const float u = (static_cast<float>(x) + 0.5f) * 0.015625f;
      const float v = (static_cast<float>(y) + 0.5f) * 0.015625f;
      std::uint8_t* px = &img.rgba[(static_cast<std::size_t>(y) * 64 + x) * 4];
      const float dx = corner_distance(static_cast<float>(x) + 0.5f);
      const float dy = corner_distance(static_cast<float>(y) + 0.5f);
      const std::uint8_t* colour = nullptr;
      if (in_bolt(u, v))
        colour = bolt;
      else if (dx * dx + dy * dy <= 196.0f)
        colour = square;
      if (colour) {
        px[0] = colour[0];
        px[1] = colour[1];
        px[2] = colour[2];
        px[3] = 255;
      }
    }
  }
  return img;
}

}  // namespace zorva::gui
