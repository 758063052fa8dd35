// A toolkit context without a window for frames of the real update: the
// font atlas is built, input is written into the toolkit's state as the
// window layer does, and the drawn texts are read back.
#pragma once

#include "frame/frame.hpp"
#include "i18n/i18n.hpp"
#include "main/app_logic.hpp"
#include "ui/ui.hpp"

#include <imgui.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

namespace zorva::gui {

using namespace std::chrono_literals;

struct CountingRepainter final : Repainter {
  int now = 0, later = 0;
  void request_repaint() override { ++now; }
  void request_repaint_after(Millis) override { ++later; }
};

class HeadlessFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    set_language("en");
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1280, 900);
    io.KeyMap[ImGuiKey_Escape] = 256;
    io.KeyMap[ImGuiKey_Enter] = 257;
    ui::build_fonts(io, {"/usr/share/fonts/truetype/noto", "/usr/share/fonts/truetype/dejavu"});
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(1));
    app.platform.repainter = repainter;
    app.prefs.security_profile_choice = 1;
    {
      std::lock_guard lk(app.firewall->mutex);
      app.firewall->value.probed = true;
    }
    services.save.active_account = [] { return std::optional<std::string>(); };
    services.save.profile_key_version = [] { return std::optional<std::uint32_t>(); };
    services.save.update = [this](const core::SettingsChange&, const core::AppSettings& whole) -> Result<core::AppSettings> {
      ++saves;
      return whole;
    };
    services.list_addrs = [] { return std::vector<LocalAddr>{}; };
    app.last_settings_json = settings_snapshot(app);
    ui::set_text_log(true);
  }
  void TearDown() override {
    ui::set_text_log(false);
    ImGui::DestroyContext();
  }

  // One frame; `keys` are held down during it (GLFW codes), with Ctrl.
  std::vector<std::string> frame(std::vector<int> keys = {}, bool ctrl = false) {
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = 1.0f / 60;
    for (auto& k : io.KeysDown) k = false;
    for (int k : keys) io.KeysDown[k] = true;
    io.KeyCtrl = ctrl;
    app.env.now = clock_;
    clock_ += 16ms;
    // A profile read afresh (a sign-in, say) holds no security level: the
    // first-run dialog would own the frame. Tests of other things answer it
    // as a user who chose Standard before.
    if (answer_security_dialog && security_dialog_due(app)) commit_security_level(app, 1);
    ImGui::NewFrame();
    update(app, services);
    ui::check_frame_fits();
    ImGui::Render();
    buttons = ui::take_button_log();
    texts = ui::take_text_log();
    cuts = ui::take_cut_log();
    (void)ui::take_label_log();
    return texts;
  }
  // A primary click on the last drawn button labelled `text` (dialogs are
  // drawn last): a settling frame, the press frame and the release frame.
  // False when no such button is drawn.
  // `max_x`: only items left of it (the navigation column's, say).
  bool press(std::string_view text, float max_x = 1e9f) {
    // One more frame first: a window that just appeared (the dialogs) is
    // laid out in its second frame.
    frame();
    auto it = std::find_if(buttons.rbegin(), buttons.rend(),
                           [&](const ui::LoggedButton& b) { return b.text == text && b.x < max_x && b.enabled; });
    if (it == buttons.rend()) return false;
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(it->x, it->y);
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
    return true;
  }
  // Frames, 10 ms apart, until `done` holds (pages poll their jobs).
  template <class F>
  bool wait_until(F done, int tries = 2000) {
    for (int i = 0; i < tries && !done(); ++i) {
      frame();
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }
  // Frames until a text drawn by one of them contains `part` (at least one
  // new frame: the texts of the frame before may be stale).
  bool wait_text(std::string_view part, int tries = 2000) {
    for (int i = 0; i < tries; ++i) {
      frame();
      for (const auto& t : texts)
        if (t.find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Settings → Profile → "Sign in", then frames until the sign-in task has
  // ended (the test's browser answers the provider's pages meanwhile).
  bool sign_in_from_profile() {
    open_view(app, View::Settings);
    app.settings_section = 1;
    if (!press(translate("settings.sign_in"))) return false;
    return wait_until([&] { return !read_shared(app.account).signing_in; }, 3000);
  }
  std::vector<std::string> idle_frames(int n) {
    std::vector<std::string> last;
    for (int i = 0; i < n; ++i) last = frame();
    return last;
  }

  // Off in the tests of the first-run dialog itself.
  bool answer_security_dialog = true;
  std::shared_ptr<CountingRepainter> repainter = std::make_shared<CountingRepainter>();
  GuiApp app;
  FrameServices services;
  int saves = 0;
  std::vector<ui::LoggedButton> buttons;  // of the last frame
  std::vector<std::string> texts;         // of the last frame
  std::vector<ui::CutItem> cuts;          // of the last frame: what reaches past its container
  SteadyTime clock_ = SteadyTime{} + 100s;
};

inline bool contains(const std::vector<std::string>& texts, std::string_view s) {
  return std::find(texts.begin(), texts.end(), s) != texts.end();
}

}  // namespace zorva::gui
