// The window of a speed test with the session's peer: the dial with the
// run's rate (its average once finished), the state line, the two ends'
// addresses and places (host first), the round-trip time and the closing
// button.
#include "frame/frame.hpp"

#include "i18n/i18n.hpp"
#include "session/peer_speedtest.hpp"
#include "ui/speed_gauge.hpp"
#include "ui/theme.hpp"
#include "ui/ui.hpp"
#include "ui/widgets.hpp"

#include <imgui.h>

#include <algorithm>

namespace zorva::gui {
namespace {

constexpr float kDialWidth = 300;
constexpr Millis kWindowRepaint{100};

std::string tr(std::string_view key) { return translate(key); }

// A finished run takes precedence over `slow_start`: the average caption shows even if both are
// set, and the spinner only while neither is.
void peer_test_gauge(const PeerTestShown& s) {
  speed_gauge(s.figure, s.finished, kDialWidth, dial_scale_for(dial_units(s.figure)), true);
  if (s.finished) {
    ui::weak(tr("speedtest.avg"));
  } else if (!s.slow_start) {
    // The offset puts the spinner 60 points left of the middle of the remaining width, clamped at
    // zero: 300 points left give 90, 100 give 0.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(ImGui::GetContentRegionAvail().x * 0.5f - 60, 0.0f));
    ui::spinner(14);
    ImGui::SameLine();
    ui::label(tr("speedtest.running"));
  } else {
    ui::label(tr("speedtest.peer_old"), {.role = ui::Role::Weak, .wrap = true});
  }
}

void peer_test_grid(const PeerTestShown& s) {
  // The first pair is always the host's.
  std::string host = peer_pair_text(s.own_ip, s.own_location), client = peer_pair_text(s.peer_ip, s.peer_location);
  // The pairs start out as if this end were the host, which holds on the sending side; on the
  // other side the peer is the host, so they trade places.
  if (!s.sending_side) std::swap(host, client);
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8, 3));
  if (ImGui::BeginTable("##peer-test-grid", 2, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit)) {
    const std::pair<std::string, std::string> rows[] = {
        {tr("speedtest.host"), host}, {tr("speedtest.client"), client}, {tr("speedtest.rtt"), rtt_text(s.rtt_ms)}};
    for (const auto& [name, value] : rows) {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      ui::label(name);
      ImGui::TableNextColumn();
      ui::label(value);
    }
    ImGui::EndTable();
  }
  // Outside the `if` because the padding was pushed whether or not the table began, whereas
  // `EndTable` may only follow a `BeginTable` that returned true.
  ImGui::PopStyleVar();
}

// "OK" once finished, else "Cancel"; true when clicked.
bool dialog_close_button(bool finished) {
  const std::string caption = tr(finished ? "common.ok" : "common.cancel");
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max((ImGui::GetContentRegionAvail().x - 140) / 2, 0.0f));
  return ui::button(caption + "##peer-test-close", {.fill = current_palette().selection_fill,
                                                    .text = Rgba{255, 255, 255, 255},
                                                    .rounding = 6,
                                                    .min_size = ImVec2(140, 32)});
}

}  // namespace

void peer_speedtest_dialog(GuiApp& app, bool escape) {
  if (!app.speedtest_window) return;
  // One snapshot serves the whole frame, so the dial, the grid and the button's caption agree on
  // whether the run has finished.
  const PeerTestShown s = peer_test_shown(app, PeerTestSettings{}.slow_start);
  bool close = escape, open = true;
  dim(170);
  if (begin_dialog(tr("speedtest.title"), 420, &open)) {
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max((ImGui::GetContentRegionAvail().x - kDialWidth) / 2, 0.0f));
    // The group keeps the lines under the dial starting at the dial's left edge instead of the
    // window's.
    ImGui::BeginGroup();
    peer_test_gauge(s);
    ImGui::EndGroup();
    ui::space(8);
    ImGui::Separator();
    peer_test_grid(s);
    ui::space(10);
    if (dialog_close_button(s.finished)) close = true;
    ui::space(2);
  }
  ImGui::End();
  // Escape, the button and the window's own close control all end here, after `End` has completed
  // the window; returning early also skips the repaint request.
  if (close || !open) {
    close_peer_speedtest(app);
    return;
  }
  // Requests the next frame while the window stays open, so the figures advance without user
  // input.
  if (app.platform.repainter) app.platform.repainter->request_repaint_after(kWindowRepaint);
}

}  // namespace zorva::gui
