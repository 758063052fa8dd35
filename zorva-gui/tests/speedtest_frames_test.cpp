// The speed-test page in frames of the real update without a window: the
// Hardware tab's result rows take the height they need.
#include "headless_frames.hpp"

#include <zorva/agent/hw_bench.hpp>
#include <zorva/core/json.hpp>

#include <imgui_internal.h>

namespace zorva::gui {
namespace {

ImGuiWindow* child_named(std::string_view id) {
  for (ImGuiWindow* w : GImGui->Windows)
    if (std::string_view(w->Name).find(id) != std::string_view::npos && w->Active) return w;
  return nullptr;
}

// The rows' scroll area is at most as high as the room left above the hint
// (never under 150 points), and no higher than its rows: the hint and a
// droop warning follow the last row, whatever the window's height.
TEST_F(HeadlessFrames, HardwareRowsTakeTheHeightTheyNeed) {
  agent::BenchReport r;
  r.when_ms = 1'766'000'000'000;
  r.mib = 1024;
  r.dir = "/tmp";
  r.disk = {1.5e9, 2e9, 2e9, 1.3e9, 3e8, 4577, 2e8, 3051};
  r.hash_bps = 3e9;
  r.crypto_bps = 1.5e9;
  r.crypto_chacha_bps = 1.2e9;
  HardwareBench b;
  b.record = json::parse(agent::bench_report_json(r, false)).value();
  b.crypto_bps = r.crypto_bps;
  b.crypto_chacha_bps = r.crypto_chacha_bps;
  app.prefs.hw_bench = b;
  app.show_start = false;
  app.show_speedtest = true;
  app.show_hardware_tab = true;
  for (float height : {900.0f, 2000.0f}) {
    ImGui::GetIO().DisplaySize = ImVec2(1280, height);
    frame();
    frame();
    ASSERT_TRUE(contains(texts, "Receive ceiling"));
    ASSERT_TRUE(contains(texts, "Write rate sank 35% during the run \u2014 SLC cache exhaustion or thermal throttling"));
    const ImGuiWindow* rows = child_named("##bench-rows");
    ASSERT_TRUE(rows);
    EXPECT_LE(rows->Size.y, rows->ContentSize.y + 2 * rows->WindowPadding.y + 1) << height;
    EXPECT_GE(rows->Size.y, rows->ContentSize.y) << height;
  }
}

}  // namespace
}  // namespace zorva::gui
