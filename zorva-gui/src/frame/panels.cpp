// The status bar and the navigation column.
#include "format/format.hpp"
#include "format/text.hpp"
#include "account/account.hpp"
#include "cloud/cloud_model.hpp"
#include "cloud/cloud_texts.hpp"
#include "contacts_tab/contacts_tasks.hpp"
#include "frame/frame.hpp"
#include "main/app_services.hpp"
#include "i18n/i18n.hpp"
#include "i18n/net_failure_text.hpp"
#include "main/app_logic.hpp"
#include "pages/pages.hpp"
#include "request_tab/request_model.hpp"
#include "session/session_logic.hpp"
#include "tag_ui/tag_state.hpp"
#include "ui/ui.hpp"
#include "ui/widgets.hpp"

#include <zorva/core/service_url.hpp>

#include <imgui.h>

#include <algorithm>

namespace zorva::gui {
namespace {

constexpr Rgba kGreen = {60, 180, 75, 255};
constexpr Rgba kAmber = {220, 170, 30, 255};
constexpr Rgba kGrey = {160, 160, 160, 255};
constexpr Rgba kRed = {210, 70, 70, 255};
constexpr Rgba kNetGrey = {160, 160, 160, 255};

void bar_dot(Rgba colour) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(11, 11));
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(at.x + 5.5f, at.y + 5.5f), 4.5f, ui::col(colour));
}

// Spacing 6, a vertical separator, spacing 6.
void bar_separator() {
  ImGui::SameLine(0, 6);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float h = ImGui::GetTextLineHeight();
  ImGui::Dummy(ImVec2(1, h));
  ImGui::GetWindowDrawList()->AddLine(ImVec2(at.x, at.y), ImVec2(at.x, at.y + h),
                                      ui::col(current_palette().noninteractive.bg_stroke.colour), 1);
  ImGui::SameLine(0, 6);
}
// The network line of a connected transfer: LAN before relay before the
// transport kind.
struct NetLabel {
  std::string_view key;
  Rgba dot;
};
NetLabel network_label(const TransferState& s) {
  if (s.lan) return {"statusbar.net_lan", kGreen};
  if (s.relayed) return {"statusbar.net_relay", kRed};
  if (s.transport == 0) return {"statusbar.net_pending", kNetGrey};
  if (s.transport == 1) return {"statusbar.net_quic", kGreen};
  return {"statusbar.net_https", kAmber};
}
bool is_ipv6(const TransferState& s) { return s.ipv6 != 2 && (s.ipv6 & 1) != 0; }
// The text of the connection window: the network label while connected
// (with " · IPv6"), else the idle dash.
std::string network_text(const TransferState& s) {
  if (s.phase != Phase::Transferring) return translate("statusbar.net_idle");
  std::string t = translate(network_label(s).key);
  if (is_ipv6(s)) t += " \u00B7 IPv6";
  return t;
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

// The rate chip's texts (`format_status_rate`), made once a frame for its
// width and its drawing.
struct RateTexts {
  std::string down, up;
};

// The rate chip's width in points.
float rate_chip_width(const RateTexts& rates) {
  return 10 + ui::text_size(rates.down, 15).x + 8 + 10 + ui::text_size(rates.up, 15).x + 6 + 16 + 4 + 22;
}

// Receive rate, send rate and the bonded-link badge.
void rate_chip(const RateTexts& rates, std::size_t links) {
  triangle(true);
  ImGui::SameLine(0, 0);
  ui::label(rates.down);
  ImGui::SameLine(0, 8);
  triangle(false);
  ImGui::SameLine(0, 0);
  ui::label(rates.up);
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

// The navigation buttons in their order; 8 points of space before the
// entries that begin a group.
enum class NavTarget : std::uint8_t { Start, Contacts, Send, Receive, Requests, Cloud, Connections, Activity, Speedtest };
struct NavEntry {
  std::string_view icon;  // the symbol (this platform has no system icon font)
  std::string_view key;
  NavTarget target;
  bool group_start;
};
constexpr NavEntry kNavEntries[] = {
    {"\u2302", "nav.start", NavTarget::Start, false},
    {"\U0001F465", "nav.contacts", NavTarget::Contacts, false},
    {"\u2B06", "lan.send", NavTarget::Send, true},
    {"\u2B07", "lan.receive", NavTarget::Receive, false},
    {"\U0001F4E5", "request.title", NavTarget::Requests, false},
    {"\u2601", "cloud.title", NavTarget::Cloud, true},
    {"\U0001F4E6", "nav.connections", NavTarget::Connections, false},
    {"\u2195", "nav.activity", NavTarget::Activity, true},
    {"\u26A1", "nav.speedtest", NavTarget::Speedtest, false},
};

std::optional<Page> target_page(NavTarget t) {
  switch (t) {
    case NavTarget::Send: return Page::Send;
    case NavTarget::Receive: return Page::Receive;
    case NavTarget::Requests: return Page::Requests;
    case NavTarget::Cloud: return Page::Cloud;
    case NavTarget::Connections: return Page::Connections;
    default: return std::nullopt;
  }
}

bool entry_selected(const GuiApp& app, NavTarget t) {
  switch (t) {
    case NavTarget::Start: return app.show_start;
    case NavTarget::Contacts: return app.show_contacts;
    case NavTarget::Activity: return app.show_activity;
    case NavTarget::Speedtest: return app.show_speedtest;
    default: return !any_view_open(app) && app.page == *target_page(t);
  }
}

void activate_entry(GuiApp& app, NavTarget t) {
  switch (t) {
    case NavTarget::Start: open_view(app, View::Start); break;
    case NavTarget::Contacts: open_view(app, View::Contacts); break;
    case NavTarget::Activity: open_view(app, View::Activity); break;
    case NavTarget::Speedtest: open_view(app, View::Speedtest); break;
    default: set_transfer_mode(app, *target_page(t)); break;
  }
}

// The badge count of an entry (0: none).
std::uint64_t entry_badge(const GuiApp& app, NavTarget t) {
  switch (t) {
    case NavTarget::Contacts: return app.contacts_tab ? unread_chat_count(app.contacts_tab->chat) : 0;
    case NavTarget::Receive: return app.tag_ui ? app.tag_ui->pending_offer_count : 0;
    case NavTarget::Requests: return app.requests ? app.requests->new_package_ids.size() : 0;
    default: return 0;
  }
}

// The green dot of the side a running transfer was started on.
bool entry_dot(const GuiApp& app, NavTarget t, bool running) {
  if (!running || !app.transfer_page) return false;
  return (t == NavTarget::Send && *app.transfer_page == Page::Send) ||
         (t == NavTarget::Receive && *app.transfer_page == Page::Receive);
}

// The menu's head, signed in: the 34-point avatar beside the claimed @tag
// (strong) over the name and e-mail of "Name <mail>" (weak), or without a
// tag the name strong and the e-mail weak.
void signed_in_header(const std::string& label, std::optional<TextureId> picture,
                      const std::optional<std::string>& tag) {
  ui::glyph_icon(34, avatar_initials(label), avatar_colour(label), picture);
  ImGui::SameLine(0, 8);
  ImGui::BeginGroup();
  const auto cut = label.find(" <");
  const std::string name = cut == std::string::npos ? label : label.substr(0, cut);
  std::string mail = cut == std::string::npos ? std::string() : label.substr(cut + 2);
  while (!mail.empty() && mail.back() == '>') mail.pop_back();
  if (tag) {
    ui::strong("@" + *tag);
    ui::weak(name);
  } else {
    ui::strong(name);
  }
  if (cut != std::string::npos) ui::weak(mail);
  ImGui::EndGroup();
}

// The menu's head, signed out: the grey "?" avatar beside the reason to
// sign in.
void signed_out_header() {
  ui::glyph_icon(34, "?", hex(0x787878), std::nullopt);
  ImGui::SameLine(0, 8);
  ImGui::BeginGroup();
  ui::strong(translate("settings.not_signed_in"));
  ui::weak(translate("settings.sign_in_hint"));
  ImGui::EndGroup();
}

// The account menu behind the chip: who is signed in and the account's
// actions, or the sign-in. True when it signed the account out.
bool account_menu(GuiApp& app) {
  bool signed_out = false;
  const AccountRecord a = read_shared(app.account);
  const auto picture = read_shared(app.avatar);
  const AppServices* services = app.services.get();
  ImGui::Dummy(ImVec2(260, 0));
  switch (account_view(a)) {
    case AccountView::SigningIn:
      ui::spinner(16);
      ImGui::SameLine();
      ui::label(translate("settings.signing_in"));
      if (!a.asking.empty()) ui::waiting_for_line(a.asking, false);
      break;
    case AccountView::SignedOut:
      signed_out_header();
      ui::space(4);
      ImGui::Separator();
      if (ui::menu_row(translate("settings.sign_in") + "##menu-sign-in") && services)
        start_sign_in(app, services->account);
      break;
    case AccountView::SignedIn: {
      const tag_ui::TagUiState* tags = app.tag_ui.get();
      signed_in_header(*a.display, picture, tags ? tags->claimed_tag : std::nullopt);
      if (const auto plan = plan_line_texts(a.plan)) {
        ui::space(4);
        ui::weak(fill(fill(translate("plan.line"), "{plan}", plan->first), "{limit}", plan->second));
      }
      if (services && !services->website.empty()) {
        if (ui::link(translate("plan.manage"))) services->open_url(services->website + "/account");
        if (ui::link(translate("settings.signin_methods")))
          services->open_url(services->website + "/account#sign-in");
      }
      ui::space(4);
      ImGui::Separator();
      // The claimed tag, a click copies it; else, once the tag service has
      // answered, the way to the claim dialog.
      if (tags && tags->claimed_tag) {
        const std::string tag = "@" + *tags->claimed_tag;
        const bool copy = ui::menu_row(tag + "##menu-tag");
        ui::hover_text(translate("tag.copy_tooltip"));
        if (copy) {
          ImGui::SetClipboardText(tag.c_str());
          set_status_message(app, LocalText::of("tag.copy_toast"));
        }
      } else if (tags && tags->profile_loaded && !tags->tag_unsupported &&
                 ui::menu_row(translate("tag.choose_menu") + "##menu-claim")) {
        app.tag_ui->claim_requested = true;
      }
      if (ui::menu_row(translate("settings.twofa") + "##menu-2fa") && services) start_two_factor(app, services->account);
      if (profile_key_gone(app) && ui::menu_row(translate("account.reset_profile") + "##menu-reset"))
        app.show_reset_profile = true;
      // The menu's sign-out keeps the plan the server announced.
      if (ui::menu_row(translate("settings.sign_out") + "##menu-sign-out") && services) {
        sign_out(app, services->account, false);
        signed_out = true;
      }
      break;
    }
  }
  if (a.error) {
    ui::space(2);
    ui::label(a.error->shown(), {15, ui::Role::Normal, Rgba{200, 90, 90, 255}, {}, true});
  }
  if (a.notice) {
    ui::space(2);
    ui::weak(*a.notice);
  }
  return signed_out;
}

// The chip's small down-pointing triangle in a 10 x 10 point box.
void chip_triangle() {
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(10, 10));
  const float cx = min.x + 5, cy = min.y + 5;
  ImGui::GetWindowDrawList()->AddTriangleFilled(ImVec2(cx - 3.5f, cy - 2), ImVec2(cx + 3.5f, cy - 2), ImVec2(cx, cy + 3),
                                                ui::col(current_palette().weak_text()));
}

// The account chip above the Settings row: the avatar, who is signed in
// and the menu triangle; a click opens or closes the account menu, which
// opens above the chip (the chip sits at the foot of the column).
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
    text = app.tag_ui && app.tag_ui->claimed_tag ? "@" + *app.tag_ui->claimed_tag : *account.display;
    picture = avatar;
  } else if (account.signing_in) {
    initials = "\u2026";
    text = translate("settings.signing_in");
  }
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  std::string shown = text;
  if (collapsed) {
    ImGui::SetCursorScreenPos(ImVec2(at.x + std::max((width - 28) / 2, 0.0f), at.y + 3));
    ui::glyph_icon(28, initials, disc, picture);
  } else {
    ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + 5));
    ui::glyph_icon(24, initials, disc, picture);
    ImGui::SameLine(0, 6);
    const float text_h = ui::text_size(text, 15).y;
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, at.y + (34 - text_h) / 2));
    // The text whole where the chip has room for it (the triangle's 3 + 10
    // points after it), else cut there; the whole on hover.
    const float room = at.x + width - ImGui::GetCursorScreenPos().x - 3 - 10;
    shown = ui::fit_to_width(text, std::max(room, 10.0f));
    ui::label(shown);
    ImGui::SameLine(0, 3);
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, at.y + 12));
    chip_triangle();
  }
  const ImVec2 size(width, 34);
  ImGui::SetCursorScreenPos(at);
  const bool clicked = ImGui::InvisibleButton("##account-chip", size);
  ui::log_clickable("account-chip##");
  if (collapsed || shown != text) ui::hover_text(text);
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  constexpr const char* kMenu = "##account-menu";
  // A sign-in that completes while the menu is open closes it: the
  // signed-in rows would take the place of "Sign in", "Sign out" under the
  // pointer that clicked it. One that failed leaves the menu with its error.
  // Its Sign out closes it too, so that the next click on the chip opens it.
  ImGuiStorage* store = ImGui::GetStateStorage();
  const ImGuiID signing_id = ImGui::GetID("##account-menu-signing-in");
  const ImGuiID signed_out_id = ImGui::GetID("##account-menu-signed-out");
  const bool sign_in_ended = store->GetBool(signing_id) && !account.signing_in && account.display;
  const bool signed_out = store->GetBool(signed_out_id);
  store->SetBool(signing_id, account.signing_in);
  store->SetBool(signed_out_id, false);
  const bool toggle = clicked != ((sign_in_ended || signed_out) && ui::toggle_popup_is_open(kMenu));
  bool signing_out = false;
  if (ui::begin_toggle_popup(kMenu, toggle, min, max, ImVec2(min.x, min.y - 2), ImVec2(0, 1),
                             std::max(260.0f, max.x - min.x))) {
    signing_out = account_menu(app);
    ui::end_toggle_popup(kMenu, min, max);
  }
  if (signing_out) store->SetBool(signed_out_id, true);
  ui::space(6);
  if (ui::nav_button(collapsed, app.show_settings, "\u2699", translate("settings.title"))) {
    open_view(app, View::Settings);
  }
}

// The account summary, cut to `max_width` points (whole on hover); a click
// opens the "Account & usage" window.
void account_summary_label(const std::string& summary, float max_width, bool& window_open) {
  const std::string shown = ui::fit_to_width(summary, max_width);
  if (ui::clickable_label(shown, {15, ui::Role::Weak})) window_open = true;
  ui::log_clickable(shown);
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  const std::string title = t_or(ctext::kAccountTitle.key, ctext::kAccountTitle.text);
  ui::hover_text(shown == summary ? title : summary + "\n" + title);
}

}  // namespace

namespace {

// The firewall shield after its separator; a click opens the firewall window.
void firewall_shield(GuiApp& app) {
  const auto look = firewall_shield_look(read_shared(app.firewall));
  if (!look) return;
  bar_separator();
  const bool clicked = ui::shield_icon(look->colour);
  ui::log_clickable(look->tip.substr(0, look->tip.find('\n')));
  ui::hover_text(look->tip);
  if (clicked) app.show_firewall = true;
}

// The network line: a connected transfer's path with its dot (and "IPv6"),
// else the cloud's transport on the Cloud and Requests pages, else "—". A
// click opens the transport quick switch.
void network_line(GuiApp& app, const TransferState& state) {
  ImGui::BeginGroup();
  if (state.phase == Phase::Transferring) {
    const NetLabel net = network_label(state);
    const float line = ImGui::GetTextLineHeight();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(11, line));
    ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(at.x + 5.5f, at.y + line / 2), 4.5f, ui::col(net.dot));
    ImGui::SameLine(0, 4);
    ui::label(translate(net.key), {15, ui::Role::Weak});
    if (is_ipv6(state)) {
      ImGui::SameLine();
      ui::label("IPv6", {15, ui::Role::Weak});
    }
    ImGui::EndGroup();
  } else {
    const bool cloud_view = (app.page == Page::Cloud || app.page == Page::Requests) && !app.show_settings &&
                            !app.show_activity && !app.show_speedtest;
    const std::optional<std::string> cloud_line =
        cloud_view && app.cloud_page ? transport_line(*app.cloud_page) : std::nullopt;
    ui::label(cloud_line ? *cloud_line : translate("statusbar.net_idle"), {15, ui::Role::Weak});
    ImGui::EndGroup();
    if (cloud_line) ui::hover_text(t_or(ctext::kProtocolTip.key, ctext::kProtocolTip.text));
  }
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  if (ImGui::IsItemHovered() && ImGui::IsMouseReleased(ImGuiMouseButton_Left)) app.show_connection = true;
}

// The rate chip as the multiconnect button: its hover text, and a click
// toggles the adapter pop-up, which opens over the status bar.
void multiconnect_button(GuiApp& app, const RateTexts& rates, std::size_t links) {
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::BeginGroup();
  rate_chip(rates, links);
  ImGui::EndGroup();
  const ImVec2 max = ImGui::GetItemRectMax();
  const bool hovered = ImGui::IsItemHovered();
  constexpr const char* kPopup = "##multiconnect-popup";
  // The hint would cover the open pop-up.
  if (!ui::toggle_popup_is_open(kPopup)) ui::hover_text(translate("statusbar.mc_tip"));
  ui::log_clickable("multiconnect##");
  const bool clicked = hovered && ImGui::IsMouseReleased(ImGuiMouseButton_Left);
  if (!ui::begin_toggle_popup(kPopup, clicked, min, max, ImVec2(max.x, min.y - 4), ImVec2(1, 1),
                              std::max(max.x - min.x, 260.0f)))
    return;
  ui::strong(translate("statusbar.mc_panel_title"));
  ui::space(4);
  // The adapters of a connecting or connected transfer are fixed: the list
  // shows them greyed, for the next transfer.
  const bool editable = !transfer_running(app.progress);
  if (!editable) ui::weak(translate("settings.applies_next_transfer"));
  ImGui::BeginDisabled(!editable);
  ui::multiconnect_setting(app);
  ImGui::EndDisabled();
  ui::end_toggle_popup(kPopup, min, max);
}

// `text` cut with "…" to at most `width` points.
std::string fit_text(const std::string& text, float width) {
  if (ui::text_size(text, 15).x <= width) return text;
  std::size_t n = count_chars(text);
  std::string shown = text;
  while (n > 1 && ui::text_size(shown, 15).x > width) shown = truncate_label_chars(text, --n);
  return n > 1 ? shown : std::string();
}

}  // namespace

std::optional<FirewallShieldLook> firewall_shield_look(const FirewallStatus& fw) {
  if (!fw.enabled || !fw.needs_rule) return std::nullopt;
  if (fw.fixing) return FirewallShieldLook{kAmber, translate("firewall.adding")};
  if (fw.rule_present) return FirewallShieldLook{kGreen, fw.status_text ? fw.status_text->shown() : translate("firewall.added")};
  return FirewallShieldLook{kRed, translate("firewall.prompt") + "\n" + translate("firewall.add_button")};
}

std::optional<std::string> background_wait_line(const GuiApp& app) {
  if (app.cloud_page && app.cloud_page->client)
    for (const CloudJob& job : app.cloud_page->jobs)
      if (job.view.stalled)
        return stalled_for_line(core::server_label(app.cloud_page->client->base_url), *job.view.stalled, job.stalled_held,
                                translate);
  return storage_wait_line(app);
}

StatusStateLabel status_state_label(Phase phase, Page side, bool host_waits) {
  switch (phase) {
    case Phase::Idle: return {"statusbar.idle", kGrey};
    case Phase::Connecting:
      // A host that waits for a receiver connects to nobody: it still hosts.
      if (host_waits && side == Page::Send) return {"status.hosting", kAmber};
      return {"statusbar.connecting", kAmber};
    case Phase::Transferring: return {side == Page::Send ? "status.hosting" : "status.connected", kGreen};
    case Phase::Done: return {"status.disconnected", kGrey};
    case Phase::Failed: return {"status.error", kRed};
  }
  return {"statusbar.idle", kGrey};
}

void status_bar_content(GuiApp& app, const TransferState& state, std::optional<double> down, std::optional<double> up,
                        std::size_t links) {
  // The connection state: a dot, then its text (amber while the receive's
  // bytes stand still).
  const StatusStateLabel s =
      status_state_label(state.phase, app.transfer_page.value_or(app.page), host_waits_for_receiver(state));
  const bool waits = app.receive_stalled && state.phase == Phase::Transferring;
  bar_dot(waits ? kAmber : s.dot);
  ui::hover_text(translate("statusbar.state_tip"));
  ImGui::SameLine(0, 6);
  ui::label(translate(s.key));
  bar_separator();
  // The code both users compare, or the verified peer, while connecting or
  // connected.
  if (!state.sas.empty() && (state.phase == Phase::Connecting || state.phase == Phase::Transferring)) {
    std::optional<std::string> verified;
    {
      std::lock_guard lk(app.session_peer->mutex);
      if (app.session_peer->value && app.session_peer->value->verified) verified = app.session_peer->value->tag;
    }
    if (verified) {
      bar_dot(kGreen);
      ImGui::SameLine(0, 6);
      ui::label(fill(translate("status.verified_peer"), "{tag}", "@" + *verified));
    } else {
      ui::label(translate("status.verify"));
      ImGui::SameLine();
      if (ui::clickable_label(state.sas, {16, ui::Role::Strong, std::nullopt, ui::Family::Monospace})) {
        ImGui::SetClipboardText(state.sas.c_str());
        set_status_message(app, LocalText::of("common.copied"));
      }
      ui::log_clickable(state.sas);
      if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
      ui::hover_text(translate("sas.compare_hint") + "\n\n" + translate("sas.click_copy"));
    }
    bar_separator();
  }
  network_line(app, state);
  firewall_shield(app);
  // The rate chip at the right end; the status text and the account summary
  // take what room is left before it, and are cut to fit.
  const RateTexts rates{format_status_rate(down), format_status_rate(up)};
  const float chip_w = rate_chip_width(rates);
  const float chip_x = std::max(ImGui::GetWindowContentRegionMax().x - chip_w, 0.0f);
  auto room = [&] { return chip_x - 16 - (ImGui::GetItemRectMax().x - ImGui::GetWindowPos().x) - 16; };
  // An ended receive says how it went; another ended session its status
  // only where that says more than the state.
  const auto received = state.phase == Phase::Done ? receive_summary(state) : std::nullopt;
  // A receive whose bytes stand still says whom it waits for; else a cloud
  // or storage transfer that waits says it.
  std::optional<std::string> status =
      received                     ? receive_summary_text(*received, translate)
      : state.phase == Phase::Done ? ended_status(state, translate("status.disconnected_msg"))
      : waits                      ? stalled_host_line(*app.receive_stalled, translate)
      : state.status.empty()       ? std::nullopt
                                   : std::optional<std::string>(state.status.shown());
  // A failure with its reason says the failure here, the reason on hover
  // (the page shows both).
  const bool own_status = !received && state.phase != Phase::Done && !waits && !state.status.empty();
  if (!status) status = background_wait_line(app);
  const std::optional<std::string> head =
      own_status ? std::optional<std::string>(failure_head(state.status).shown()) : status;
  if (head && room() >= 40) {
    const std::string shown = fit_text(truncate_label_chars(*head, 80), room());
    if (!shown.empty()) {
      ImGui::SameLine(0, 16);
      ui::label(shown);
      if (shown != *status) ui::hover_text(*status);
    }
  }
  if (app.cloud_page && app.cloud_page->status && room() >= 60) {
    ImGui::SameLine(0, 16);
    account_summary_label(account_summary_text(*app.cloud_page->status), room(), app.show_cloud_account);
  }
  ImGui::SameLine(std::max(chip_x, ImGui::GetItemRectMax().x - ImGui::GetWindowPos().x + 8));
  multiconnect_button(app, rates, links);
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
  const bool running = transfer_running(app.progress);
  for (const auto& e : kNavEntries) {
    // The Start entry exists while the start page is enabled.
    if (e.target == NavTarget::Start && !app.prefs.show_start_page) continue;
    if (e.group_start) ui::space(8 - ImGui::GetStyle().ItemSpacing.y);
    const bool clicked = ui::nav_button(collapsed, entry_selected(app, e.target), e.icon, translate(e.key));
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    const ImVec2 mark(collapsed ? (min.x + max.x) / 2 + 10 : min.x + 26, (min.y + max.y) / 2 - 9);
    if (entry_dot(app, e.target, running))
      ImGui::GetWindowDrawList()->AddCircleFilled(mark, 4, ui::col(kGreen));
    if (const auto count = entry_badge(app, e.target); count > 0) ui::draw_count_badge(min, max, count, collapsed);
    if (clicked) activate_entry(app, e.target);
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
    ui::label(fill(translate("net.current"), "{path}", network_text(state)));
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
