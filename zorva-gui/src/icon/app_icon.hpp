// The program's icon, drawn in code: a yellow-to-orange lightning bolt on a
// blue rounded square, 64 x 64 RGBA, the same bytes on every build.
#pragma once

#include <cstdint>
#include <vector>

namespace zorva::gui {

struct IconImage {
  std::vector<std::uint8_t> rgba;  // 64 rows of 64 pixels, RGBA, top row first, not premultiplied
  std::uint32_t width = 64;
  std::uint32_t height = 64;
};

// Pure; single-precision arithmetic rounded at every step.
IconImage make_app_icon();

}  // namespace zorva::gui
