// The status bar and the navigation column.
#include "format/format.hpp"
#include "format/text.hpp"
#include "account/account.hpp"
#include "cloud/cloud_model.hpp"
#include "cloud/cloud_texts.hpp"
#include "frame/frame.hpp"
#include "main/app_services.hpp"
#include "i18n/i18n.hpp"
#include "main/app_logic.hpp"
#include "ui/ui.hpp"
#include "ui/widgets.hpp"

#include <imgui.h>

#include <algorithm>

namespace zorva::gui {
namespace {

constexpr Rgba kGreen = {60, 180, 75, 255};
constexpr Rgba kAmber = {220, 170, 30, 255};
constexpr Rgba kGrey = {140, 140, 140, 255};
constexpr Rgba kRed = {210, 70, 70, 255};

// The connection state and network labels of the status bar.
struct StateLabel {
  std::string_view key;
  Rgba dot;
};
StateLabel state_label(Phase phase) {
  switch (phase) {
    case Phase::Connecting: return {"statusbar.connecting", kAmber};
    case Phase::Transferring: return {"statusbar.connected", kGreen};
    case Phase::Failed: return {"status.error", kRed};
    default: return {"statusbar.idle", kGrey};
  }
}
std::string_view network_key(const TransferState& s) {
  if (s.phase != Phase::Connecting && s.phase != Phase::Transferring) return "statusbar.net_idle";
  if (s.transport == 0) return "statusbar.net_pending";
  if (s.transport == 1) return s.lan ? "statusbar.net_lan" : "statusbar.net_quic";
  return s.relayed ? "statusbar.net_relay" : "statusbar.net_https";
}

void triangle(bool down) {
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(10, 13));
  const float cx = min.x + 5, cy = min.y + 6.5f;
  const ImU32 c = ui::col(current_palette().text);
  if (down) {
    ImGui::GetWindowDrawList()->AddTriangleFilled(ImVec2(cx - 3.5f, cy - 3), ImVec2(cx + 3.5f, cy - 3),
                                                  ImVec2(cx, cy + 4), c);
  } else {
    ImGui::GetWindowDrawList()->AddTriangleFilled(ImVec2(cx - 3.5f, cy + 3), ImVec2(cx + 3.5f, cy + 3),
                                                  ImVec2(cx, cy - 4), c);
  }
}

// Receive rate, send rate and the bonded-link badge.
void rate_chip(double down, double up, std::size_t links) {
  triangle(true);
  ImGui::SameLine(0, 0);
  ui::label(format_speed(down));
  ImGui::SameLine(0, 8);
  triangle(false);
  ImGui::SameLine(0, 0);
  ui::label(format_speed(up));
  ImGui::SameLine(0, 6);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(16, 16));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 c(min.x + 8, min.y + 8);
  dl->AddCircleFilled(c, 8, IM_COL32(0x3C, 0xB4, 0x4B, 255));
  ui::paint_text_centred(dl, c, std::to_string(links), 11, IM_COL32_WHITE);
  ImGui::SameLine(0, 4);
  const ImVec2 g = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(22, 14));
  const ImU32 weak = ui::col(current_palette().weak_text());
  const float cy = g.y + 7;
  dl->AddCircle(ImVec2(g.x + 6, cy), 4.3f, weak, 0, 1.7f);
  dl->AddCircle(ImVec2(g.x + 16, cy), 4.3f, weak, 0, 1.7f);
  dl->AddLine(ImVec2(g.x + 6 + 4.3f, cy), ImVec2(g.x + 16 - 4.3f, cy), weak, 1.7f);
}

struct NavEntry {
  std::string_view icon;
  std::string_view key;
  int shortcut;  // Ctrl+N
};
// In the order of the shortcuts.
constexpr NavEntry kNavEntries[] = {
    {"\u2B06", "lan.send", 1},          {"\u2B07", "lan.receive", 2},   {"\u2601", "cloud.title", 3},
    {"\u25A4", "nav.connections", 4},   {"\u21C5", "nav.activity", 5},  {"\u23F1", "nav.speedtest", 6},
    {"\u263A", "nav.contacts", 7},      {"\u21E9", "request.title", 8},
};

bool entry_selected(const GuiApp& app, int shortcut) {
  const bool view = any_view_open(app);
  switch (shortcut) {
    case 1: return !view && app.page == Page::Send;
    case 2: return !view && app.page == Page::Receive;
    case 3: return !view && app.page == Page::Cloud;
    case 4: return !view && app.page == Page::Connections;
    case 5: return app.show_activity;
    case 6: return app.show_speedtest;
    case 7: return app.show_contacts;
    case 8: return !view && app.page == Page::Requests;
  }
  return false;
}

void activate_entry(GuiApp& app, int shortcut) {
  ShortcutKeys k;
  k.ctrl = true;
  k.digit = shortcut;
  apply_shortcuts(app, k);
}

// The account menu behind the chip: who is signed in and the account's
// actions, or the sign-in.
void account_menu(GuiApp& app) {
  const AccountRecord a = read_shared(app.account);
  const AppServices* services = app.services.get();
  ImGui::Dummy(ImVec2(260, 0));
  switch (account_view(a)) {
    case AccountView::SigningIn:
      ui::label(translate("settings.signing_in"));
      break;
    case AccountView::SignedOut:
      ui::weak(translate("settings.not_signed_in"));
      ui::space(4);
      ImGui::Separator();
      if (ui::menu_row(translate("settings.sign_in") + "##menu-sign-in") && services)
        start_sign_in(app, services->account);
      break;
    case AccountView::SignedIn: {
      ui::strong(*a.display);
      if (const auto plan = plan_line_texts(a.plan))
        ui::weak(fill(fill(translate("plan.line"), "{plan}", plan->first), "{limit}", plan->second));
      if (services && !services->website.empty()) {
        if (ui::link(translate("plan.manage"))) services->open_url(services->website + "/account");
        if (ui::link(translate("settings.signin_methods")))
          services->open_url(services->website + "/account#sign-in");
      }
      ui::space(4);
      ImGui::Separator();
      if (ui::menu_row(translate("settings.twofa") + "##menu-2fa") && services) start_two_factor(app, services->account);
      if (app.profile_locked && ui::menu_row(translate("account.reset_profile") + "##menu-reset"))
        app.show_reset_profile = true;
      // The menu's sign-out keeps the plan the server announced.
      if (ui::menu_row(translate("settings.sign_out") + "##menu-sign-out") && services)
        sign_out(app, services->account, false);
      break;
    }
  }
  if (a.error) {
    ui::space(2);
    ui::label(*a.error, {15, ui::Role::Normal, Rgba{200, 90, 90, 255}, {}, true});
  }
  if (a.notice) {
    ui::space(2);
    ui::weak(*a.notice);
  }
}

// The account chip above the Settings row: the avatar and who is signed in;
// a click opens or closes the account menu below it.
void nav_footer(GuiApp& app, bool collapsed) {
  const AccountRecord account = read_shared(app.account);
  const auto avatar = read_shared(app.avatar);
  ImGui::Separator();
  ui::space(4);
  std::string initials = "?", text = translate("settings.not_signed_in");
  Rgba disc = hex(0x787878);
  std::optional<TextureId> picture;
  if (account.display) {
    initials = avatar_initials(*account.display);
    disc = avatar_colour(*account.display);
    text = *account.display;
    picture = avatar;
  } else if (account.signing_in) {
    initials = "\u2026";
    text = translate("settings.signing_in");
  }
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::BeginGroup();
  ui::glyph_icon(collapsed ? 28 : 24, initials, disc, picture);
  if (!collapsed) {
    ImGui::SameLine(0, 6);
    ui::label(truncate_label_chars(text, 15), {13});
  }
  ImGui::EndGroup();
  const ImVec2 size(std::max(ImGui::GetContentRegionAvail().x, 1.0f), std::max(ImGui::GetItemRectSize().y, 34.0f));
  ImGui::SetCursorScreenPos(at);
  if (ImGui::InvisibleButton("##account-chip", size)) ImGui::OpenPopup("##account-menu");
  ui::log_clickable("account-chip##");
  if (collapsed) ui::hover_text(text);
  // The chip sits at the foot of the column: the menu opens above it.
  ImGui::SetNextWindowPos(at, ImGuiCond_Always, ImVec2(0, 1));
  if (ImGui::BeginPopup("##account-menu")) {
    account_menu(app);
    ImGui::EndPopup();
  }
  ui::space(6);
  if (ui::nav_button(collapsed, app.show_settings, "\u2699", translate("settings.title"))) {
    open_view(app, View::Settings);
  }
}

// The account summary, cut to `max_width` points; a click opens the
// "Account & usage" window.
void account_summary_label(const std::string& summary, float max_width, bool& window_open) {
  std::string shown = summary;
  for (std::size_t n = summary.size(); n > 1 && ImGui::CalcTextSize(shown.c_str()).x > max_width; --n)
    shown = truncate_label_chars(summary, n - 1);
  if (ui::clickable_label(shown, {15, ui::Role::Weak})) window_open = true;
  ui::log_clickable(shown);
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  ui::hover_text(t_or(ctext::kAccountTitle.key, ctext::kAccountTitle.text));
}

}  // namespace

void status_bar_content(GuiApp& app, const TransferState& state, double down, double up, std::size_t links) {
  const StateLabel s = state_label(state.phase);
  ui::status_dot_line(translate(s.key), s.dot);
  ui::hover_text(translate("statusbar.state_tip"));
  ImGui::SameLine(0, 16);
  // The network path of a running transfer, else the cloud's transport once
  // a cloud request was answered; a click on the path opens the transport
  // quick switch.
  const std::string_view net = network_key(state);
  const std::optional<std::string> cloud_line =
      net == "statusbar.net_idle" && app.cloud_page ? transport_line(*app.cloud_page) : std::nullopt;
  if (cloud_line) {
    ui::label(*cloud_line, {15, ui::Role::Weak});
    ui::hover_text(t_or(ctext::kProtocolTip.key, ctext::kProtocolTip.text));
  } else {
    if (ui::clickable_label(translate(net), {15, ui::Role::Weak})) app.show_connection = true;
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
  if (!state.sas.empty()) {
    // The code both users compare, while the connection is up.
    ImGui::SameLine(0, 16);
    ui::weak(translate("status.sas_short"));
    ImGui::SameLine();
    ui::label(state.sas, {15, ui::Role::Strong, std::nullopt, ui::Family::Monospace});
  }
  if (!state.status.empty()) {
    ImGui::SameLine(0, 16);
    ui::label(truncate_label_chars(state.status, 80));
  }
  // The rate chip at the right end, the account summary before it while the
  // cloud page knows the account's status and the bar has room.
  const float chip_w = 250;
  if (app.cloud_page && app.cloud_page->status) {
    const float room = ImGui::GetWindowContentRegionMax().x - chip_w - 16 - (ImGui::GetCursorPosX() + 16);
    if (room >= 60) {
      ImGui::SameLine(0, 16);
      account_summary_label(account_summary_text(*app.cloud_page->status), room, app.show_cloud_account);
    }
  }
  ImGui::SameLine(std::max(ImGui::GetWindowContentRegionMax().x - chip_w, ImGui::GetCursorPosX() + 8));
  ImGui::BeginGroup();
  rate_chip(down, up, links);
  ImGui::EndGroup();
  ui::hover_text(translate("statusbar.mc_tip"));
  (void)app;
}

void nav_panel_frame(GuiApp& app, bool collapsed) {
  // Header.
  if (collapsed) {
    if (ui::nav_expand_button(app.app_icon)) app.nav_collapsed = false;
  } else {
    if (ui::clickable_label("Zorva", {22, ui::Role::Strong})) app.nav_collapsed = true;
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImGui::SameLine(std::max(ImGui::GetWindowContentRegionMax().x - 30, 0.0f));
    ui::nav_menu_button(app.nav_collapsed);
  }
  ui::space(14);
  // Page buttons in a scroll area that leaves 118 points for the footer.
  const float list_h = std::max(ImGui::GetContentRegionAvail().y - 118, 120.0f);
  ImGui::BeginChild("##nav-pages", ImVec2(0, list_h), false);
  for (const auto& e : kNavEntries) {
    if (ui::nav_button(collapsed, entry_selected(app, e.shortcut), e.icon, translate(e.key)))
      activate_entry(app, e.shortcut);
  }
  ImGui::EndChild();
  // Footer at the bottom of the column.
  const float footer_h = 34 + 28 + 8 + 12 + ImGui::GetStyle().ItemSpacing.y * 3;
  const float y = ImGui::GetWindowContentRegionMax().y - footer_h;
  if (y > ImGui::GetCursorPosY()) ImGui::SetCursorPosY(y);
  nav_footer(app, collapsed);
}

void connection_dialog(GuiApp& app, bool escape) {
  if (!app.show_connection) return;
  const TransferState state = read_shared(app.progress);
  const bool running = transfer_running(app.progress);
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(vp->Size);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 0, 0, 170 / 255.0f));
  ImGui::Begin("##connection-dim", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoNav);
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x / 2, vp->Pos.y + vp->Size.y / 2), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowFocus();
  bool open = true;
  const std::string title = ui::shown_text(translate("settings.sec_connection")) + "##connection-quick";
  if (ImGui::Begin(title.c_str(), &open,
                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings)) {
    ImGui::Dummy(ImVec2(400, 0));
    ui::label(fill(translate("net.current"), "{path}", translate(network_key(state))));
    ui::space(8);
    ui::label(translate("settings.transport"));
    // The transport of the next transfer; a running one keeps its own.
    ImGui::BeginDisabled(running);
    static constexpr std::string_view kKeys[] = {"settings.transport_auto", "settings.transport_quic",
                                                 "settings.transport_https"};
    for (std::uint8_t i = 0; i < 3; ++i) {
      const std::string text = ui::shown_text(translate(kKeys[i]));
      if (ImGui::RadioButton((text + "##quick-transport").c_str(), app.prefs.transport == i)) app.prefs.transport = i;
      ui::log_clickable(text);
    }
    ImGui::EndDisabled();
    if (running) ui::weak(translate("settings.applies_next_transfer"));
    ui::space(8);
    if (ui::button(translate("common.ok") + "##connection-ok", {.min_size = {120, 32}})) open = false;
  }
  ImGui::End();
  if (!open || escape) app.show_connection = false;
}

}  // namespace zorva::gui
