// The modal dialogs the frame serves: the SAS confirmation (the oldest
// waiting request of the session queue) and the stop-transfer question.
#include "frame/frame.hpp"

#include "account/account.hpp"
#include "contacts_tab/contacts_tasks.hpp"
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
#include <zorva/tag/pins.hpp>

#include <imgui.h>

namespace zorva::gui {
namespace {

constexpr Rgba kStopRed{0xB9, 0x2D, 0x37, 255};

std::string tr(std::string_view key) { return translate(key); }

// The dialog body: 2 no answer yet, 1 accept, 0 reject.
int sas_dialog_body(const SasView& v) {
  const Palette& p = current_palette();
  ImGui::PushTextWrapPos(0);
  const bool warning = v.flag == SasFlag::KeyChanged || v.flag == SasFlag::KeyMissing;
  if (warning) {
    const bool changed = v.flag == SasFlag::KeyChanged;
    ui::label(tr(changed ? "sas.key_changed_title" : "sas.key_missing_title"), {16, ui::Role::Strong, hex(0xD24646)});
    ui::label(tr(changed ? "sas.key_changed_body" : "sas.key_missing_body"), {14, ui::Role::Normal, {}, {}, true});
    ui::space(6);
  }
  ui::label(tr(v.sending ? "sas.you_are_sending" : "sas.you_are_receiving"));
  // Under a key warning the tag is not named as the peer: the key does not
  // prove it.
  if (v.peer_label && !warning) ui::weak(fill(tr("sas.with_peer"), "{tag}", *v.peer_label));
  if (v.relayed) ui::label(tr("sas.relayed_note"), {14, ui::Role::Weak, {}, {}, true});
  ui::space(10);
  ui::label(v.code, {34, ui::Role::Strong, p.selection_fill, ui::Family::Monospace});
  ui::space(6);
  ui::label(tr("sas.compare_hint"), {14, ui::Role::Weak, {}, {}, true});
  if (v.flag == SasFlag::FirstContact && v.peer_label) {
    ui::space(4);
    ui::label(fill(tr("sas.first_time_note"), "{tag}", *v.peer_label), {14, ui::Role::Weak, {}, {}, true});
  }
  ImGui::PopTextWrapPos();
  ui::space(12);
  const auto [reject, accept] = sas_button_keys(v.flag);
  int answer = 2;
  // With a key warning the way out is the red button.
  const ui::ButtonStyle reject_style =
      warning ? ui::ButtonStyle{.fill = hex(0xB92D37), .text = hex(0xFFFFFF), .min_size = {0, 32}}
              : ui::ButtonStyle{.min_size = {0, 32}};
  // Both buttons on one row while they end inside the dialog's padding,
  // else Accept under the other.
  // A button is as wide as its caption in the font it is drawn with.
  const auto width = [](const std::string& caption) {
    const std::string drawn = ui::display_text(caption);
    return std::max(ui::text_size(caption, 15).x, ImGui::CalcTextSize(drawn.c_str()).x) +
           ImGui::GetStyle().FramePadding.x * 2;
  };
  const float row = width(tr(reject)) + 12 + std::max(110.0f, width(tr(accept)));
  const bool one_row = row <= ImGui::GetContentRegionAvail().x;
  if (ui::button(tr(reject) + "##sas-reject", reject_style)) answer = 0;
  if (one_row) ImGui::SameLine(0, 12);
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

// The body of the first-run dialog: the introduction, the three levels with
// their hints, the note that the code is always shown, and Continue. True
// once Continue was clicked.
bool security_dialog_body(std::uint8_t& pending) {
  const float width = 460;
  ImGui::Dummy(ImVec2(width, 0));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  ui::label(tr("security.intro"), {15, ui::Role::Normal, {}, {}, true});
  ui::space(12);
  for (const auto& choice : security_level_options()) {
    const std::string title = ui::shown_text(choice.label);
    if (ImGui::RadioButton((title + "##first-run-level" + std::to_string(choice.level)).c_str(),
                           pending == choice.level))
      pending = static_cast<std::uint8_t>(choice.level);
    ui::log_clickable(title);
    ui::label(choice.hint, {13, ui::Role::Weak, {}, {}, true});
    ui::space(8);
  }
  ui::label(tr("security.sas_always"), {13, ui::Role::Weak, {}, {}, true});
  ImGui::PopTextWrapPos();
  ui::space(12);
  const std::string caption = tr("security.continue");
  const float button_w = ui::text_size(caption, 15).x + ImGui::GetStyle().FramePadding.x * 2;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max((width - button_w) / 2, 0.0f));
  return ui::button(caption + "##security-continue");
}

void security_level_dialog(GuiApp& app, bool enter) {
  if (!security_dialog_due(app)) return;
  dim(180);
  bool confirmed = false;
  if (begin_dialog(tr("security.title"), 460 + ImGui::GetStyle().WindowPadding.x * 2))
    confirmed = security_dialog_body(app.pending_security_level);
  ImGui::End();
  if (!confirmed && !enter) return;
  commit_security_level(app, app.pending_security_level);
  if (app.platform.repainter) app.platform.repainter->request_repaint();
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
    // A confirmed first contact or new key becomes the tag's verified pin.
    if (answer == 1 && (front.first_contact || front.key_changed) && front.peer_tag && front.peer_key) {
      (void)tag::pin_tag_key(*front.peer_tag, *front.peer_key, true);
      if (app.contacts_tab) {
        if (auto pins = tag::load_pins()) app.contacts_tab->pinned_keys = tag::ordered_pins(*pins);
      }
    }
    front.reply->answer(answer == 1);
  }
  if (app.platform.repainter) app.platform.repainter->request_repaint();
}

void reset_profile_dialog(GuiApp& app, bool escape) {
  if (!app.show_reset_profile) return;
  const int answer = confirm_dialog(tr("account.reset_profile_title"), start_over_body(app).shown(), 480, "reset",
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
    set_status_message(app, LocalText::of("settings.diagnostics_cleared"));
  else
    append_notices(app, {cleared.error().text});
  reset_diagnostics_summary();
}

namespace {

constexpr Rgba kFwGreen{60, 180, 75, 255}, kFwRed{210, 70, 70, 255}, kFwAmber{220, 170, 30, 255},
    kFwGrey{160, 160, 160, 255};

// A label in `colour` followed by an 11 x 11 point cell with a dot of
// radius 4.5 in the same colour, centred on the label's line (where the
// label sits: a row of framed items puts text lower than its top).
void dot_after(std::string_view text, Rgba colour, float size) {
  ImGui::BeginGroup();
  ui::label(text, {size, ui::Role::Normal, colour});
  const ImVec2 text_min = ImGui::GetItemRectMin(), text_max = ImGui::GetItemRectMax();
  ImGui::SameLine(0, 6);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(11, std::max(text_max.y - at.y, 11.0f)));
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(at.x + 5.5f, (text_min.y + text_max.y) / 2), 4.5f,
                                              ui::col(colour));
  ImGui::EndGroup();
}

// The same with the dot first (the window's state rows).
void dot_before(std::string_view text, Rgba colour) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float line = ImGui::GetTextLineHeight();
  ImGui::Dummy(ImVec2(11, line));
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(at.x + 5.5f, at.y + line / 2), 4.5f, ui::col(colour));
  ImGui::SameLine(0, 6);
  ui::label(text);
}

}  // namespace

void firewall_busy_row() {
  ui::spinner(16);
  ImGui::SameLine();
  ui::label(tr("firewall.adding"));
}

void firewall_chip(GuiApp& app, float text_size) {
  FirewallStatus fw;
  {
    std::lock_guard lk(app.firewall->mutex);
    fw = app.firewall->value;
  }
  if (!fw.probed || !fw.enabled) return;
  std::string_view key = "start.fw_action";
  Rgba colour = kFwRed;
  if (fw.fixing) {
    key = "firewall.adding";
    colour = kFwAmber;
  } else if (fw.rule_present) {
    key = "start.fw_ready";
    colour = kFwGreen;
  }
  const std::string text = tr(key);
  dot_after(text, colour, text_size);
  const bool hovered = ImGui::IsItemHovered();
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  ui::hover_text(tr("firewall.prompt"));
  ui::log_clickable(text);
  if (hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) app.show_firewall = true;
}

namespace {

// The name the window gives the host firewall's tool.
std::string tool_name(const std::string& tool) { return tool == "nft" ? "nftables" : tool; }

// The commands that open this program's ports with the tool that is on,
// one a line as typed into a terminal, and the button that copies them.
void allow_commands_block(const FirewallStatus& fw) {
  ui::label(fill(tr("firewall.ports_note"), "{tool}", tool_name(fw.tool)), {15, ui::Role::Normal, {}, {}, true});
  if (fw.allow_commands.empty()) return;
  ui::space(4);
  std::string all;
  for (const auto& c : fw.allow_commands) {
    ui::label(c, {14, ui::Role::Normal, {}, ui::Family::Monospace});
    all += c + "\n";
  }
  ui::space(2);
  if (ui::button(tr("form.copy") + "##fw-copy-commands")) ImGui::SetClipboardText(all.c_str());
}

}  // namespace

// The host firewall's state and this program's allow rule. The host tools
// of this system keep no per-program rules: the add and remove buttons
// answer that plainly (the outcome line), and the window offers what works
// here, the ports to allow with the tool that is on.
void firewall_dialog(GuiApp& app, bool escape) {
  if (!app.show_firewall) return;
  const FirewallStatus fw = read_shared(app.firewall);
  bool open = true;
  bool close = escape;
  dim(170);
  if (begin_dialog(tr("firewall.modal_title"), 420 + ImGui::GetStyle().WindowPadding.x * 2, &open)) {
    ImGui::Dummy(ImVec2(420, 0));
    dot_before(tr(fw.enabled ? "firewall.enabled_line" : "firewall.disabled_line"), fw.enabled ? kFwGreen : kFwGrey);
    dot_before(tr(fw.rule_present ? "firewall.rule_line_present" : "firewall.rule_line_absent"),
               fw.rule_present ? kFwGreen : kFwAmber);
    if (const auto program = core::current_program_path()) ui::weak(*program);
    ui::space(6);
    ImGui::PushTextWrapPos(0);
    allow_commands_block(fw);
    if (fw.status_text) {
      ui::space(4);
      ui::label(fw.status_text->shown(), {15, ui::Role::Normal, {}, {}, true});
    }
    ImGui::PopTextWrapPos();
    ui::space(8);
    if (fw.fixing) {
      firewall_busy_row();
    } else if (fw.rule_present) {
      if (ui::button(tr("firewall.remove_button") + "##fw-remove")) start_firewall_fix(app, false);
    } else {
      if (ui::button(tr("firewall.add_button") + "##fw-add")) start_firewall_fix(app, true);
    }
    const std::string close_text = tr("common.close");
    const float close_w = ui::text_size(close_text, 15).x + ImGui::GetStyle().FramePadding.x * 2;
    ImGui::SameLine(std::max(ImGui::GetWindowContentRegionMax().x - close_w, ImGui::GetCursorPosX()));
    if (ui::button(close_text + "##fw-close")) close = true;
  }
  ImGui::End();
  if (close || !open) app.show_firewall = false;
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
