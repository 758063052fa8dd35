// The framed box the cloud and storage pages set their sections in: an
// inner margin, rounded corners, the theme's non-interactive stroke as
// border, a soft shadow one point down and the window fill (or a tint).
// The card takes the available width; its height follows its content, at
// least `min_height`. Cards nest. User-interface thread only.
#pragma once

#include "ui/theme.hpp"

#include <optional>

namespace zorva::gui::ui {

struct CardStyle {
  std::optional<Rgba> fill{};  // none: the theme's window fill
  float min_height = 0;
  float margin = 6;
  float rounding = 8;
  bool group_frame = false;  // the toolkit's group frame: the border only, no fill or shadow
};

// Between the two calls the content is drawn inside the card.
void begin_card(const CardStyle& style = {});
void end_card();

// The error card's fill: the theme's error colour at 8 %.
Rgba error_card_fill();
// The notice card's fill: a faint green.
Rgba notice_card_fill();

}  // namespace zorva::gui::ui
