// The modal dialogs the frame serves: the SAS confirmation (the oldest
// waiting request of the session queue) and the stop-transfer question.
#include "frame/frame.hpp"

#include "i18n/i18n.hpp"
#include "session/session.hpp"
#include "session/session_logic.hpp"
#include "ui/ui.hpp"

#include <imgui.h>

namespace zorva::gui {
namespace {

constexpr Rgba kStopRed{0xB9, 0x2D, 0x37, 255};

std::string tr(std::string_view key) { return translate(key); }

// Dims the window in front of the panels; the dim layer takes the clicks,
// so only the dialog drawn after it can be used.
void dim(std::uint8_t alpha) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(vp->Size);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 0, 0, alpha / 255.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::Begin("##dim", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoFocusOnAppearing);
  ImGui::End();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
}

// A dialog `width` points wide whose height follows its content: a fixed
// width keeps wrapped text from changing the window's size (and place) from
// frame to frame.
bool begin_dialog(const std::string& title, float width) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x / 2, vp->Pos.y + vp->Size.y / 2), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(width, 0));
  ImGui::SetNextWindowFocus();
  const std::string id = ui::shown_text(title) + "##dialog";
  return ImGui::Begin(id.c_str(), nullptr,
                      ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings |
                          ImGuiWindowFlags_NoMove);
}

std::string with(std::string text, std::string_view key, std::string_view value) {
  if (auto at = text.find(key); at != std::string::npos) text.replace(at, key.size(), value);
  return text;
}

// The dialog body: 2 no answer yet, 1 accept, 0 reject.
int sas_dialog_body(const SasView& v) {
  const Palette& p = current_palette();
  ImGui::PushTextWrapPos(0);
  if (v.flag == SasFlag::KeyChanged || v.flag == SasFlag::KeyMissing) {
    const bool changed = v.flag == SasFlag::KeyChanged;
    ui::label(tr(changed ? "sas.key_changed_title" : "sas.key_missing_title"), {16, ui::Role::Strong, hex(0xE0A030)});
    ui::label(tr(changed ? "sas.key_changed_body" : "sas.key_missing_body"), {14, ui::Role::Normal, {}, {}, true});
    ui::space(8);
  }
  ui::label(tr(v.sending ? "sas.you_are_sending" : "sas.you_are_receiving"));
  if (v.peer_label) ui::weak(with(tr("sas.with_peer"), "{tag}", *v.peer_label));
  if (v.relayed) ui::label(tr("sas.relayed_note"), {14, ui::Role::Weak, {}, {}, true});
  ui::space(10);
  ui::label(v.code, {34, ui::Role::Strong, p.selection_fill, ui::Family::Monospace});
  ui::space(6);
  ui::label(tr("sas.compare_hint"), {14, ui::Role::Weak, {}, {}, true});
  if (v.flag == SasFlag::FirstContact && v.peer_label)
    ui::label(with(tr("sas.first_time_note"), "{tag}", *v.peer_label), {14, ui::Role::Weak, {}, {}, true});
  ImGui::PopTextWrapPos();
  ui::space(12);
  const auto [reject, accept] = sas_button_keys(v.flag);
  int answer = 2;
  if (ui::button(tr(reject) + "##sas-reject", {.min_size = {0, 32}})) answer = 0;
  ImGui::SameLine(0, 12);
  if (ui::primary_button(tr(accept) + "##sas-accept")) answer = 1;
  return answer;
}

}  // namespace

void sas_dialog(GuiApp& app) {
  PendingSas front;
  {
    std::lock_guard lk(app.session_shared->mutex);
    auto& q = app.session_shared->value.sas_queue;
    while (!q.empty() && (!q.front().reply || q.front().reply->closed())) q.pop_front();
    if (q.empty()) return;
    front = q.front();
  }
  dim(180);
  int answer = 2;
  if (begin_dialog(tr("sas.title"), 480)) answer = sas_dialog_body(sas_view(front));
  ImGui::End();
  if (answer == 2) return;
  {
    std::lock_guard lk(app.session_shared->mutex);
    auto& q = app.session_shared->value.sas_queue;
    if (!q.empty() && q.front().reply == front.reply) q.pop_front();
    // No tag pins are kept by this program yet: nothing to record for a
    // first contact or a changed key.
    front.reply->answer(answer == 1);
  }
  if (app.platform.repainter) app.platform.repainter->request_repaint();
}

void stop_dialog(GuiApp& app, bool escape) {
  if (!app.show_stop_dialog) return;
  bool cancelled = escape, confirmed = false;
  dim(170);
  if (begin_dialog(tr("activity.stop_title"), 460)) {
    ImGui::PushTextWrapPos(0);
    ui::label(stop_dialog_body(0, tr), {15, ui::Role::Normal, {}, {}, true});
    ImGui::PopTextWrapPos();
    ui::space(12);
    if (ui::button(tr("common.cancel") + "##stop-cancel", {.min_size = {0, 32}})) cancelled = true;
    ImGui::SameLine(0, 12);
    if (ui::button(tr("activity.stop_confirm") + "##stop-confirm",
                   {.fill = kStopRed, .text = std::nullopt, .rounding = 6, .min_size = {0, 32}}))
      confirmed = true;
  }
  ImGui::End();
  if (confirmed) {
    disconnect_session(app);
    app.show_stop_dialog = false;
  } else if (cancelled) {
    app.show_stop_dialog = false;
  }
}

}  // namespace zorva::gui
