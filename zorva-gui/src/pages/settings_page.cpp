// The Settings page: the section list and the bodies of its seven sections.
// No control saves anything: each writes the preferences in `GuiApp` (and,
// where a switch of the engine follows it, that switch) in the frame of the
// click; the frame update's settings saver writes gui_settings.json.
//
// Names. The page's sections, and the record fields their controls write
// (the `AppSettings` key in brackets):
//   General     theme [theme], language [language], units [speed_units,
//               storage_units], resume_on_start, show_start_page
//   Profile     sign in / out (the stored sign-in), tag_enabled
//   Branding    nothing stored here: the name and logo live on the cloud service
//   Connection  route policy [relay, no_fallback, force_turn], transport,
//               cipher, signal, allow_fanout, web_seed_s3, multiconnect
//               [selected_ifaces], bandwidth_mbps, compress_codec,
//               compress_level
//   Security    security_profile, enforce_verification, share_usage,
//               share_diagnostics, diagnostics_enabled
//   Update      auto_update
//   Help        nothing stored
//
// Start at login and the file manager's "Send with Zorva" entry are the
// desktop's entries (platform/desktop_entries.hpp), not settings: they are
// written at the click and looked up once per run.
#include "account/account.hpp"
#include "branding/branding_page.hpp"
#include "format/format.hpp"
#include "format/text.hpp"
#include "i18n/i18n.hpp"
#include "main/app_logic.hpp"
#include "main/app_services.hpp"
#include "main/settings_map.hpp"
#include "pages/pages.hpp"
#include "platform/desktop_entries.hpp"
#include "tag_ui/tag_state.hpp"
#include "ui/theme.hpp"
#include "ui/ui.hpp"
#include "ui/widgets.hpp"

#include <zorva/agent/diagnostics_ledger.hpp>
#include <zorva/agent/route_choice.hpp>
#include <zorva/agent/sas_gate.hpp>
#include <zorva/agent/signal_session.hpp>
#include <zorva/agent/usage_session.hpp>
#include <zorva/core/firewall.hpp>
#include <zorva/core/service_url.hpp>
#include <zorva/core/utf8.hpp>
#include <zorva/core/version.hpp>
#include <zorva/transport/quic_config.hpp>

#include <imgui.h>

#include <algorithm>
#include <span>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace zorva::gui {
namespace {

constexpr Rgba kLockAmber{205, 145, 35, 255};
constexpr Rgba kNotSignedAmber{220, 160, 40, 255};
constexpr Rgba kErrorRed{200, 90, 90, 255};

std::string tr(std::string_view key) { return translate(key); }


void heading(std::string_view key) {
  ui::strong(tr(key), 20);
  ui::space(6);
}

void small_weak(std::string_view text) { ui::label(text, {13, ui::Role::Weak, {}, {}, true}); }

using ui::wrapped_checkbox;

constexpr float kConnectionWidth = 620;

// A horizontal separator of at most `width` points from the cursor (the
// toolkit's own runs to the window's edge).
void section_separator(float width) {
  const float w = std::min(ImGui::GetContentRegionAvail().x, width);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddLine(at, ImVec2(at.x + w, at.y), ImGui::GetColorU32(ImGuiCol_Separator));
  ImGui::Dummy(ImVec2(w, 1));
}

// A combo box over catalogue keys that stores the index of the chosen entry.
// The box logs itself under `id` (its visible part) for the input seam.
// `width` is the least: a box grows (within the row) to its longest entry,
// so that the closed text of any choice fits beside the arrow.
template <std::size_t N>
bool combo_of(const char* id, std::uint8_t& value, const std::array<std::string, N>& texts, float width) {
  auto text = [&](std::size_t i) { return texts[i]; };
  float needed = width;
  for (const auto& t : texts)
    needed = std::max(needed, ui::text_size(ui::display_text(t), 15).x + ImGui::GetFrameHeight() +
                                  2 * ImGui::GetStyle().FramePadding.x);
  ImGui::SetNextItemWidth(std::max(width, std::min(needed, ImGui::GetContentRegionAvail().x)));
  const std::string preview = ui::shown_text(text(value < N ? value : 0));
  const std::string combo_id = std::string("##") + id;
  ui::check_combo_preview(preview);
  bool changed = false;
  const bool open = ImGui::BeginCombo(combo_id.c_str(), preview.c_str());
  ui::log_clickable(std::string(id) + "##");
  if (open) {
    for (std::size_t i = 0; i < N; ++i) {
      if (ui::selectable(text(i) + "##" + id + std::to_string(i), value == i)) {
        changed = value != i;
        value = static_cast<std::uint8_t>(i);
      }
    }
    ImGui::EndCombo();
  }
  return changed;
}
template <std::size_t N>
bool combo(const char* id, std::uint8_t& value, const std::array<std::string_view, N>& keys, float width,
           bool translated = true) {
  std::array<std::string, N> texts;
  for (std::size_t i = 0; i < N; ++i) texts[i] = translated ? tr(keys[i]) : std::string(keys[i]);
  return combo_of(id, value, texts, width);
}

// A text field bound to `value`, 420 points wide.
void text_field(const char* id, std::string& value, std::string_view hint = {}) {
  char buf[1024];
  const std::size_t n = std::min(value.size(), sizeof buf - 1);
  std::memcpy(buf, value.data(), n);
  buf[n] = 0;
  ImGui::SetNextItemWidth(420);
  const std::string field_id = std::string("##") + id;
  const std::string hint_text = hint.empty() ? std::string() : ui::field_hint(hint);
  if (ImGui::InputTextWithHint(field_id.c_str(), hint_text.c_str(), buf, sizeof buf)) value = buf;
  if (!hint.empty()) ui::field_hint_tip(hint, hint_text);
  ui::log_drawn_text(value);
}

// ---------------------------------------------------------------- General

// Start at login: the autostart entry of the session, written or removed
// at the click; a failure leaves the box as it was and says why.
void autostart_row(GuiApp& app, const DesktopDirs& dirs) {
  if (!app.autostart_state) app.autostart_state = autostart_enabled(dirs);
  bool on = *app.autostart_state;
  if (!wrapped_checkbox(tr("settings.autostart"), "##autostart", &on)) return;
  if (on) {
    const auto program = core::current_program_path();
    if (!program) return append_notices(app, {LocalText::of("settings.program_path_unknown")});
    if (auto done = enable_autostart(dirs, *program); !done) return append_notices(app, {done.error().text});
    app.autostart_state = true;
  } else {
    if (auto done = disable_autostart(dirs); !done) return append_notices(app, {done.error().text});
    app.autostart_state = false;
  }
}

// "Send with Zorva" in the file manager: the user's application entry. An
// entry installed for the whole machine stays when the box is cleared, and
// the note says so.
void shell_menu_row(GuiApp& app, const DesktopDirs& dirs) {
  if (!app.shell_menu_state) app.shell_menu_state = send_entry_installed(dirs);
  bool on = *app.shell_menu_state;
  if (!wrapped_checkbox(tr("settings.shell_menu"), "##shell-menu", &on)) return;
  if (on) {
    const auto program = core::current_program_path();
    if (!program) return append_notices(app, {LocalText::of("settings.program_path_unknown")});
    if (auto done = install_send_entry(dirs, *program); !done) return append_notices(app, {done.error().text});
  } else {
    (void)remove_send_entry(dirs);
  }
  app.shell_menu_state = send_entry_installed(dirs);
  if (!on && *app.shell_menu_state && send_entry_machine_wide(dirs))
    append_notices(app, {LocalText::of("settings.shell_menu_machine")});
}

void general_section(GuiApp& app) {
  heading("settings.sec_general");
  ui::label(tr("settings.theme"));
  struct Choice {
    std::string_view value, key;
  };
  static constexpr Choice kThemes[] = {
      {"auto", "settings.theme_auto_opt"}, {"light", "settings.theme_light_opt"}, {"dark", "settings.theme_dark_opt"}};
  for (const auto& c : kThemes) {
    // Each choice as wide as its text: long translations do not overlap.
    const float w = std::max(ui::text_size(tr(c.key), 15).x + 16, 96.0f);
    if (ui::selectable(tr(c.key) + "##theme-" + std::string(c.value), app.prefs.theme == c.value, {w, 0}))
      app.prefs.theme = std::string(c.value);
    ImGui::SameLine();
  }
  ImGui::NewLine();
  ui::space(10);

  // The language: a combo box 280 points wide.
  ui::label(tr("settings.language"));
  std::string closed = "English";
  if (app.prefs.language == "auto") closed = tr("settings.language_auto");
  for (const auto& l : kLanguages)
    if (app.prefs.language == l.code) closed = std::string(l.native_name);
  ImGui::SetNextItemWidth(280);
  closed = ui::shown_text(closed);
  ui::check_combo_preview(closed);
  const bool open = ImGui::BeginCombo("##language", closed.c_str());
  ui::log_clickable("language##");
  if (open) {
    std::optional<std::string> chosen;
    if (ui::selectable(tr("settings.language_auto") + "##lang-auto", app.prefs.language == "auto")) chosen = "auto";
    for (const auto& l : kLanguages) {
      if (ui::selectable(std::string(l.native_name) + "##lang-" + std::string(l.code), app.prefs.language == l.code))
        chosen = std::string(l.code);
    }
    ImGui::EndCombo();
    if (chosen) {
      app.prefs.language = *chosen;
      set_language(*chosen);
    }
  }
  ui::space(12);

  // The units: speed units, storage units, their choices in a column after
  // the longer label; a choice that no longer fits on the line goes under
  // the one before it (the longer German and Russian words at 900 points).
  {
    const ImGuiStyle& st = ImGui::GetStyle();
    const std::string speed_label = tr("settings.speed_units"), storage_label = tr("settings.storage_units");
    const float column = std::max(ui::text_size(speed_label, 15).x, ui::text_size(storage_label, 15).x) + 16;
    const auto radio_w = [&](const std::string& t) {
      return ImGui::GetFrameHeight() + st.ItemInnerSpacing.x + ui::text_size(t, 15).x;
    };
    const auto row = [&](const std::string& label, std::span<const std::string_view> keys, std::uint8_t current,
                         const char* id) -> std::optional<std::uint8_t> {
      std::optional<std::uint8_t> chosen;
      const float x0 = ImGui::GetCursorScreenPos().x;
      ImGui::AlignTextToFramePadding();
      ui::label(label);
      ImGui::SameLine();
      ImGui::SetCursorScreenPos(ImVec2(x0 + column, ImGui::GetCursorScreenPos().y));
      ImGui::BeginGroup();
      for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string t = ui::shown_text(tr(keys[i]));
        if (i > 0) ui::wrap_next(radio_w(t), 16);
        if (ImGui::RadioButton((t + id).c_str(), current == i)) chosen = static_cast<std::uint8_t>(i);
        ui::log_clickable(t);
      }
      ImGui::EndGroup();
      return chosen;
    };
    static constexpr std::string_view kSpeed[] = {"settings.speed_mbps", "settings.speed_mbs"};
    static constexpr std::string_view kStorage[] = {"settings.storage_mb", "settings.storage_gb", "settings.storage_mib"};
    if (const auto c = row(speed_label, kSpeed, speed_units_choice().load(std::memory_order_relaxed), "##speed-unit"))
      speed_units_choice().store(*c, std::memory_order_relaxed);
    ui::space(4);
    if (const auto c = row(storage_label, kStorage, storage_units_choice().load(std::memory_order_relaxed), "##storage-unit"))
      storage_units_choice().store(*c, std::memory_order_relaxed);
  }
  ui::space(12);

  ui::label(tr("settings.startup"));
  const DesktopDirs dirs = desktop_dirs_from_env();
  autostart_row(app, dirs);
  shell_menu_row(app, dirs);
  small_weak(tr("settings.shell_menu_note"));
  wrapped_checkbox(tr("settings.resume_on_start"), "##resume", &app.prefs.resume_on_start);
  small_weak(tr("settings.resume_on_start_note"));
  wrapped_checkbox(tr("start.show_startup_page"), "##settings-start", &app.prefs.show_start_page);
}

// ---------------------------------------------------------------- Profile

void profile_section(GuiApp& app) {
  heading("settings.sec_profile");
  const AccountServices* services = app.services ? &app.services->account : nullptr;
  bool start = false, stop = false;
  AccountRecord a = read_shared(app.account);
  switch (account_view(a)) {
    case AccountView::SignedIn:
      ui::label(fill(tr("settings.signed_in_as"), "{user}", *a.display));
      ui::hover_text(tr("settings.account"));
      stop = ui::button(tr("settings.sign_out") + "##profile-sign-out");
      break;
    case AccountView::SigningIn:
      ui::label(tr("settings.signing_in"));
      // Whom the sign-in waits for while it asks the provider.
      if (!a.asking.empty()) ui::waiting_for_line(a.asking);
      break;
    case AccountView::SignedOut:
      ui::label("\u26A0 " + tr("settings.not_signed_in"), {15, ui::Role::Normal, kNotSignedAmber});
      ui::hover_text(tr("settings.sign_in_hint"));
      start = ui::button(tr("settings.sign_in") + "##profile-sign-in");
      ui::hover_text(tr("settings.account"));
      break;
  }
  if (a.error) {
    ui::label("\u2715 " + a.error->shown(), {15, ui::Role::Normal, kErrorRed, {}, true});
    // A sign-in that failed is asked again as it was.
    if (account_view(a) == AccountView::SignedOut && ui::button(tr("common.retry") + "##profile-sign-in-retry"))
      start = true;
  }
  if (services && start) start_sign_in(app, *services);
  if (services && stop) sign_out(app, *services, true);

  const auto plan = plan_line_texts(a.plan);
  if (plan) {
    ui::space(10);
    ui::label(fill(fill(tr("plan.line"), "{plan}", plan->first), "{limit}", plan->second));
  }
  if (a.display && app.services && !app.services->website.empty()) {
    if (!plan) ui::space(10);
    const std::string account_page = app.services->website + "/account";
    if (ui::link(tr("plan.manage"))) app.services->open_url(account_page);
    if (ui::link(tr("settings.signin_methods"))) app.services->open_url(account_page + "#sign-in");
  }

  ui::space(16);
  ui::strong(tr("tag.settings_group"));
  ui::space(4);
  // The claimed tag, or the way to the claim dialog once signed in.
  const tag_ui::TagUiState* tags = app.tag_ui.get();
  if (tags && tags->claimed_tag) {
    ui::label(fill(tr("tag.settings_current"), "{tag}", "@" + *tags->claimed_tag));
  } else if (a.display && tags && tags->profile_loaded && !tags->tag_unsupported) {
    ui::weak(tr("tag.settings_unclaimed"));
    ImGui::SameLine();
    if (ui::button(tr("tag.choose_menu") + "##settings-claim")) app.tag_ui->claim_requested = true;
  } else {
    ui::weak(tr("tag.settings_unclaimed"));
  }
  ui::space(4);
  // Without a claimed tag only the setting changes; with one, the frame
  // sends the change to the tag service.
  ui::toggle_switch(app.prefs.tag_enabled);
  ui::log_clickable("tag-enabled##");
  ImGui::SameLine();
  ui::label(tr("tag.settings_enable"));
  small_weak(tr("tag.settings_enable_hint"));
  if (tags && tags->claimed_tag && app.prefs.tag_enabled && !tags->inbox_online)
    ui::label(tags->inbox_error.empty() ? tr("tag.inbox_offline")
                                        : t_fmt("tag.inbox_offline_reason", "Inbox offline \u2014 reconnecting\u2026 ({reason})",
                                                {{"reason", tags->inbox_error}}),
              {.role = ui::Role::Weak, .wrap = true});
}

// ---------------------------------------------------------------- Connection

std::uint8_t route_policy(const Prefs& p) {
  if (p.force_turn) return 3;
  if (p.relay) return 2;
  if (p.no_fallback) return 1;
  return 0;
}

// The server field. Every request of the account follows `prefs.signal`, so
// what is typed waits as a draft until Enter or the field's loss of focus: no
// half-typed address is ever dialled. An address the hub dial would refuse
// is not taken; the text under the field says so (naming the port when that
// is what no dial could use) and names the server still in use.
void signal_field(GuiApp& app) {
  Prefs& p = app.prefs;
  if (app.signal_draft_of != p.signal) {  // loaded anew (another account, say)
    app.signal_draft = app.signal_draft_of = p.signal;
    app.signal_refused.reset();
  }
  text_field("signal", app.signal_draft);
  const bool done = ImGui::IsItemDeactivated();
  ui::log_clickable("field:signal");
  if (done) {
    const std::string typed(core::trim_unicode_whitespace(app.signal_draft));
    if (typed == p.signal) {
      app.signal_draft = p.signal;
      app.signal_refused.reset();
    } else if (agent::check_signal_url(typed)) {
      p.signal = app.signal_url = app.signal_draft = app.signal_draft_of = typed;
      app.signal_refused.reset();
    } else if (auto port = core::written_port(typed); port && !port->empty() && !core::read_port(*port)) {
      app.signal_refused =
          t_fmt("settings.signal_port_invalid", "", {{"port", std::string(*port)}, {"url", p.signal}});
    } else {
      app.signal_refused = t_fmt("settings.signal_url_invalid", "", {{"url", p.signal}});
    }
  }
  if (app.signal_refused) ui::label(*app.signal_refused, {13, ui::Role::Normal, kErrorRed, {}, true});
}

void connection_body(GuiApp& app) {
  Prefs& p = app.prefs;
  ui::strong(tr("settings.route_policy"));
  ui::space(4);
  std::uint8_t route = route_policy(p);
  combo("route", route,
        std::array<std::string_view, 4>{"settings.route_auto", "settings.route_direct", "settings.route_relay",
                                        "settings.route_turn"},
        320);
  ui::hover_text(tr("settings.route_policy_tip"));
  p.relay = route == 2;
  p.no_fallback = route == 1;
  p.force_turn = route == 3;
  ui::space(8);
  ui::label(tr("settings.transport"));
  combo("transport", p.transport,
        std::array<std::string_view, 3>{"settings.transport_auto", "settings.transport_quic",
                                        "settings.transport_https"},
        320);
  ui::hover_text(tr("settings.transport_tip"));
  ui::space(8);
  ui::label(tr("settings.encryption"));
  // The cipher names are the same in every language; "Auto" is a word.
  combo_of("cipher", p.cipher,
           std::array<std::string, 4>{tr("settings.cipher_auto"), "AES-128-GCM", "AES-256-GCM", "ChaCha20-Poly1305"},
           320);
  ui::hover_text(tr("settings.encryption_tip"));
  ui::space(18);
  section_separator(kConnectionWidth);
  ui::space(14);
  ui::strong(tr("settings.advanced"));
  ui::space(6);
  ui::label(tr("settings.signal_url"));
  signal_field(app);
  ui::space(8);
  wrapped_checkbox(tr("settings.allow_fanout"), "##fanout", &p.allow_fanout);
  ui::hover_text(tr("settings.allow_fanout_tip"));
  ui::space(8);
  ui::label(tr("settings.mirror_s3"));
  text_field("web-seed", p.web_seed_s3, tr("settings.mirror_s3"));
  ui::hover_text(tr("settings.mirror_s3_tip"));
  ui::space(12);
  ui::multiconnect_setting(app);
  ui::space(12);
  ui::label(tr("settings.speed_limit"));
  ImGui::SameLine();
  ImGui::SetNextItemWidth(160);
  // The unit in the window's language; the number is the toolkit's format.
  std::string unit = ui::display_text(tr("settings.speed_limit_unit"));
  for (std::size_t at = 0; (at = unit.find('%', at)) != std::string::npos; at += 2) unit.insert(at, 1, '%');
  const std::string format = "%.0f " + unit;
  ImGui::DragScalar("##bandwidth", ImGuiDataType_Double, &p.bandwidth_mbps, 1.0f, nullptr, nullptr, format.c_str());
  ui::log_clickable("field:speed-limit");
  {
    char shown[64];
    std::snprintf(shown, sizeof shown, "%.0f", std::clamp(p.bandwidth_mbps, 0.0, 100000.0));
    ui::log_drawn_text(std::string(shown) + " " + ui::display_text(tr("settings.speed_limit_unit")));
  }
  ui::hover_text(tr("settings.speed_limit_tip"));
  p.bandwidth_mbps = std::clamp(p.bandwidth_mbps, 0.0, 100000.0);
  if (p.bandwidth_mbps == 0) {
    ImGui::SameLine();
    ui::weak(tr("settings.unlimited"));
  }
  ui::space(8);
  ui::compress_setting(p, false);
  ui::log_clickable("compress##");
  ImGui::SameLine();
  ImGui::BeginDisabled(p.compress_codec == 0);
  std::uint8_t codec = (p.compress_codec != 0 ? p.compress_codec : p.compress_remembered) == 2 ? 1 : 0;
  if (combo("codec", codec, std::array<std::string_view, 2>{"zstd", "lz4"}, 90, false)) p.compress_codec = codec + 1;
  if (p.compress_codec != 0) p.compress_remembered = p.compress_codec;
  ImGui::SameLine();
  // At least the toolkit's default width, wider where a translation needs it.
  combo_of("level", p.compress_level,
           std::array<std::string, 3>{tr("common.fast"), tr("common.default"), tr("common.max")}, 110);
  ImGui::EndDisabled();
}

void connection_section(GuiApp& app, bool running) {
  heading("settings.sec_connection");
  if (running) {
    ui::label(tr("settings.locked_during_transfer"), {15, ui::Role::Normal, kLockAmber, {}, true});
    ui::space(8);
  }
  ImGui::BeginDisabled(running);
  // The section keeps to 620 points, less in a narrower window: its wrapped
  // texts break there and its separator ends there.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::min(ImGui::GetContentRegionAvail().x, kConnectionWidth));
  connection_body(app);
  ImGui::PopTextWrapPos();
  ImGui::EndDisabled();
}

// ---------------------------------------------------------------- Security

struct DiagnosticsSummary {
  std::optional<SteadyTime> at;
  agent::LedgerStatus status;
};
DiagnosticsSummary g_diag;

std::string utc_date(std::uint64_t secs) {
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

void security_section(GuiApp& app) {
  heading("settings.sec_security");
  Prefs& p = app.prefs;
  ui::strong(tr("security.level"));
  ui::space(4);
  int shown = p.security_profile_choice.value_or(app.pending_security_level);
  for (const auto& choice : security_level_options()) {
    const std::string title = ui::shown_text(choice.label);
    ImGui::RadioButton((title + "##level" + std::to_string(choice.level)).c_str(), &shown, choice.level);
    ui::log_clickable(title);
    small_weak(choice.hint);
    ui::space(6);
  }
  // Drawing the section commits the preselected level when none was chosen.
  if (!p.security_profile_choice || *p.security_profile_choice != shown)
    commit_security_level(app, static_cast<std::uint8_t>(shown));
  small_weak(tr("security.sas_always"));
  ui::space(12);
  const bool paranoid = shown == 2;
  ImGui::BeginDisabled(paranoid);
  bool enforce = paranoid || enforce_verification_flag();
  if (wrapped_checkbox(tr("settings.enforce_verification"), "##enforce", &enforce) && !paranoid)
    set_enforce_verification_flag(enforce);
  ui::hover_text(tr("settings.enforce_verification_hint"));
  ImGui::EndDisabled();
  ui::space(4);
  small_weak(tr(paranoid ? "settings.enforce_verification_locked" : "settings.enforce_verification_note"));
  ui::space(12);
  ui::label(tr("settings.privacy"));
  if (wrapped_checkbox(tr("settings.share_usage"), "##share-usage", &p.share_usage))
    agent::set_usage_sharing(p.share_usage);
  ui::hover_text(tr("settings.share_usage_hint"));
  ImGui::BeginDisabled(!p.share_usage);
  if (wrapped_checkbox(tr("settings.share_diagnostics"), "##share-diag", &p.share_diagnostics))
    agent::set_diagnostics_sharing(p.share_diagnostics);
  ui::space(4);
  small_weak(tr("settings.share_diagnostics_hint"));
  ImGui::EndDisabled();
  ui::space(6);
  if (wrapped_checkbox(tr("settings.diagnostics"), "##diagnostics", &p.diagnostics_enabled))
    agent::set_diagnostics_enabled(p.diagnostics_enabled);
  ui::hover_text(tr("settings.diagnostics_hint"));

  // The ledger summary, at most 3 s old while the section is shown; the
  // ledger caches row counts of unchanged files.
  if (!g_diag.at || app.env.now - *g_diag.at >= std::chrono::seconds(3)) {
    g_diag.status = agent::ledger_status();
    g_diag.at = app.env.now;
  }
  ui::space(2);
  const auto& s = g_diag.status;
  const std::uint64_t n = s.rows + s.buffered;
  if (n == 0) {
    small_weak(tr("settings.diagnostics_empty"));
  } else {
    const std::uint64_t since =
        s.oldest.value_or(static_cast<std::uint64_t>(std::time(nullptr)));
    const auto size = static_cast<std::int64_t>(std::min<std::uint64_t>(s.bytes, INT64_MAX));
    small_weak(fill(fill(fill(tr("settings.diagnostics_summary"), "{n}", std::to_string(n)), "{size}",
                         format_size(size)),
                    "{date}", utc_date(since)));
  }
  ui::space(4);
  ImGui::BeginDisabled(n == 0);
  if (ui::button(tr("settings.diagnostics_clear") + "##diag-clear")) app.show_diagnostics_clear = true;
  ImGui::EndDisabled();
}

// ---------------------------------------------------------------- Update and Help

void update_section(GuiApp& app) {
  heading("settings.sec_update");
  wrapped_checkbox(tr("settings.auto_update"), "##auto-update", &app.prefs.auto_update);
  const UpdateState state = read_shared(app.update_state);
  const std::string version = fill(tr("settings.about_version"), "{version}", core::app_version());
  if (ui::button(tr("settings.check_now") + "##check-now", {.enabled = !update_busy(state)})) start_update_check(app);
  ImGui::SameLine();
  ui::weak(version);
  const bool running = transfer_running(app.progress);
  if (std::holds_alternative<UpdateChecking>(state)) {
    ui::weak(tr("update.checking"));
  } else if (std::holds_alternative<UpdateUpToDate>(state)) {
    ui::weak(tr("update.up_to_date"));
  } else if (auto* a = std::get_if<UpdateAvailable>(&state)) {
    ui::label(fill(tr("update.available"), "{version}", a->info.version));
    ui::weak(a->info.asset.file);
    if (ui::button(tr("update.install") + "##update-install", {.enabled = !running}))
      start_update_download(app, a->info);
    if (!a->info.notes_url.empty() && app.services) {
      ImGui::SameLine();
      if (ui::link(tr("update.whats_new"))) app.services->open_url(a->info.notes_url);
    }
    if (running) ui::weak(tr("update.busy"));
  } else if (std::holds_alternative<UpdateDownloading>(state)) {
    ui::weak(tr("update.downloading"));
  } else if (auto* r = std::get_if<UpdateReady>(&state)) {
    ui::label(fill(tr("update.ready"), "{version}", r->version));
    if (ui::button(tr("update.install_now") + "##update-now", {.enabled = !running})) install_update(app, r->path);
    if (running) ui::weak(tr("update.busy"));
  } else if (auto* f = std::get_if<UpdateFailed>(&state)) {
    ui::label(fill(tr("update.failed"), "{error}", f->error), {15, ui::Role::Normal, current_palette().warn_text, {}, true});
  }
}

// The congestion controller this program's QUIC connections run, as
// ZORVA_CC chooses it when each connection starts (CUBIC unless it names
// another).
const char* congestion_label() { return transport::congestion_label(transport::congestion_from(std::getenv("ZORVA_CC"))); }

void help_section(GuiApp& app) {
  heading("settings.sec_help");
  // The maker's site is a setting; without one there is no link to draw.
  if (app.services && !app.services->website.empty()) {
    if (ui::link(tr("settings.help_site"))) app.services->open_url(app.services->website + "/");
    ui::space(4);
  }
  ui::label(tr("settings.help_body"), {15, ui::Role::Normal, {}, {}, true});
  ui::space(18);
  ImGui::Separator();
  ui::space(18);
  heading("settings.about");
  ui::label(fill(tr("settings.about_version"), "{version}", core::app_version()));
  ui::label(tr("app.tagline"));
  ui::space(4);
  small_weak(fill(tr("settings.about_stack_cc"), "{cc}", congestion_label()));
}

}  // namespace

void settings_section_list(GuiApp& app) {
  for (std::size_t i = 0; i < std::size(kSettingsSections); ++i) {
    if (ui::selectable(tr(kSettingsSections[i]) + "##section", app.settings_section == i))
      app.settings_section = static_cast<std::uint8_t>(i);
  }
}

void settings_content(GuiApp& app, bool running) {
  switch (static_cast<SettingsSection>(app.settings_section)) {
    case SettingsSection::General: general_section(app); break;
    case SettingsSection::Profile: profile_section(app); break;
    case SettingsSection::Branding: branding_section(app); break;
    case SettingsSection::Connection: connection_section(app, running); break;
    case SettingsSection::Security: security_section(app); break;
    case SettingsSection::Update: update_section(app); break;
    case SettingsSection::Help: help_section(app); break;
    default: general_section(app); break;
  }
}

void settings_write_line(const GuiApp& app) {
  if (!app.settings_not_kept) return;
  ui::label(app.settings_not_kept->shown(), {15, ui::Role::Normal, current_palette().warn_text, {}, true});
  ui::space(8);
}

void reset_diagnostics_summary() { g_diag = {}; }

}  // namespace zorva::gui
