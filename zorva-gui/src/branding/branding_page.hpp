// The Branding section of the Settings page and its per-frame update.
#pragma once

#include "main/gui_app.hpp"

namespace zorva::gui {

struct BrandState;

// The section's record, made on first use.
BrandState& brand_state(GuiApp& app);
// Draws the section (Settings page, Branding selected).
void branding_section(GuiApp& app);
// Frame update: moves a confirmation into the status line, applies the
// tasks' results, and forgets the visit's fetch once Settings is closed.
void update_branding(GuiApp& app);
// A profile change: the record goes with its textures; running tasks' results
// are dropped.
void reset_branding(GuiApp& app);

}  // namespace zorva::gui
