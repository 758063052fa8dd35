// The modal dialogs the frame serves: the SAS confirmation (the oldest
// waiting request of the session queue) and the stop-transfer question.
#include "frame/frame.hpp"

#include "account/account.hpp"
#include "format/format.hpp"
#include "format/text.hpp"
#include "i18n/i18n.hpp"
#include "main/app_services.hpp"
#include "pages/pages.hpp"
#include "session/session.hpp"
#include "session/session_logic.hpp"
#include "ui/ui.hpp"
#include "ui/widgets.hpp"

#include <zorva/agent/diagnostics_ledger.hpp>
#include <zorva/core/firewall.hpp>

#include <imgui.h>

namespace zorva::gui {
namespace {

constexpr Rgba kStopRed{0xB9, 0x2D, 0x37, 255};

std::string tr(std::string_view key) { return translate(key); }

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
  if (v.peer_label) ui::weak(fill(tr("sas.with_peer"), "{tag}", *v.peer_label));
  if (v.relayed) ui::label(tr("sas.relayed_note"), {14, ui::Role::Weak, {}, {}, true});
  ui::space(10);
  ui::label(v.code, {34, ui::Role::Strong, p.selection_fill, ui::Family::Monospace});
  ui::space(6);
  ui::label(tr("sas.compare_hint"), {14, ui::Role::Weak, {}, {}, true});
  if (v.flag == SasFlag::FirstContact && v.peer_label)
    ui::label(fill(tr("sas.first_time_note"), "{tag}", *v.peer_label), {14, ui::Role::Weak, {}, {}, true});
  ImGui::PopTextWrapPos();
  ui::space(12);
  const auto [reject, accept] = sas_button_keys(v.flag);
  int answer = 2;
  if (ui::button(tr(reject) + "##sas-reject", {.min_size = {0, 32}})) answer = 0;
  ImGui::SameLine(0, 12);
  if (ui::primary_button(tr(accept) + "##sas-accept")) answer = 1;
  return answer;
}

// A dimmed question with Cancel and a red confirming button: 0 no answer
// yet, 1 cancelled (or Escape), 2 confirmed.
int confirm_dialog(const std::string& title, const std::string& body, float width, std::string_view id,
                   const std::string& confirm, bool escape) {
  int answer = escape ? 1 : 0;
  dim(170);
  if (begin_dialog(title, width)) {
    ImGui::PushTextWrapPos(0);
    ui::label(body, {15, ui::Role::Normal, {}, {}, true});
    ImGui::PopTextWrapPos();
    ui::space(12);
    if (ui::button(tr("common.cancel") + "##" + std::string(id) + "-cancel", {.min_size = {0, 32}})) answer = 1;
    ImGui::SameLine(0, 12);
    if (ui::button(confirm + "##" + std::string(id) + "-confirm",
                   {.fill = kStopRed, .text = std::nullopt, .rounding = 6, .min_size = {0, 32}}))
      answer = 2;
  }
  ImGui::End();
  return answer;
}

}  // namespace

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
bool begin_dialog(const std::string& title, float width, bool* open) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x / 2, vp->Pos.y + vp->Size.y / 2), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(width, 0));
  ImGui::SetNextWindowFocus();
  const std::string id = ui::shown_text(title) + "##dialog";
  return ImGui::Begin(id.c_str(), open,
                      ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings |
                          ImGuiWindowFlags_NoMove);
}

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

void reset_profile_dialog(GuiApp& app, bool escape) {
  if (!app.show_reset_profile) return;
  const int answer = confirm_dialog(tr("account.reset_profile_title"), tr("account.reset_profile_body"), 480, "reset",
                                    tr("account.reset_profile_confirm"), escape);
  if (answer == 0) return;
  app.show_reset_profile = false;
  if (answer == 2 && app.services) start_over(app, app.services->profile);
}

void diagnostics_clear_dialog(GuiApp& app, bool escape) {
  if (!app.show_diagnostics_clear) return;
  const auto status = agent::ledger_status();
  const std::uint64_t n = status.rows + status.buffered;
  const auto bytes = static_cast<std::int64_t>(std::min<std::uint64_t>(status.bytes, INT64_MAX));
  const int answer = confirm_dialog(
      tr("settings.diagnostics_clear_title"),
      fill(fill(tr("settings.diagnostics_clear_body"), "{n}", std::to_string(n)), "{size}", format_size(bytes)), 460,
      "diag", tr("settings.diagnostics_clear"), escape);
  if (answer == 0) return;
  app.show_diagnostics_clear = false;
  if (answer == 1) return;
  if (auto cleared = agent::clear_ledger(); cleared)
    set_status_message(app, tr("settings.diagnostics_cleared"));
  else
    append_notices(app, {cleared.error().text});
  reset_diagnostics_summary();
}

// The host firewall's state and this program's allow rule; on this system
// adding the rule answers that the host tools keep no per-program rules.
void firewall_dialog(GuiApp& app, bool escape) {
  if (!app.show_firewall) return;
  const FirewallStatus fw = read_shared(app.firewall);
  bool close = escape;
  dim(150);
  if (begin_dialog(tr("firewall.modal_title"), 460)) {
    const Rgba green{60, 180, 75, 255}, grey{140, 140, 140, 255}, amber{220, 170, 30, 255};
    ui::status_dot_line(tr(fw.enabled ? "firewall.enabled_line" : "firewall.disabled_line"), fw.enabled ? green : grey);
    ui::status_dot_line(tr(fw.rule_present ? "firewall.rule_line_present" : "firewall.rule_line_absent"),
                        fw.rule_present ? green : amber);
    if (const auto program = core::current_program_path()) ui::weak(*program);
    ui::space(6);
    ImGui::PushTextWrapPos(0);
    ui::label(tr("firewall.ports_note"), {14, ui::Role::Weak, {}, {}, true});
    if (fw.status_text) {
      ui::space(4);
      ui::label(*fw.status_text, {15, ui::Role::Normal, {}, {}, true});
    }
    ImGui::PopTextWrapPos();
    ui::space(8);
    if (fw.fixing) {
      ui::label(tr("firewall.adding"));
    } else if (fw.rule_present) {
      if (ui::button(tr("firewall.remove_button") + "##fw-remove")) start_firewall_fix(app, false);
    } else {
      if (ui::button(tr("firewall.add_button") + "##fw-add")) start_firewall_fix(app, true);
    }
    ImGui::SameLine(0, 12);
    if (ui::button(tr("common.close") + "##fw-close")) close = true;
  }
  ImGui::End();
  if (close) app.show_firewall = false;
}

void stop_dialog(GuiApp& app, bool escape) {
  if (!app.show_stop_dialog) return;
  const int answer =
      confirm_dialog(tr("activity.stop_title"), stop_dialog_body(0, tr), 460, "stop", tr("activity.stop_confirm"), escape);
  if (answer == 0) return;
  if (answer == 2) disconnect_session(app);
  app.show_stop_dialog = false;
}

}  // namespace zorva::gui
