// What the Send, Receive, Activity and Start views show of the transfer
// session: the start buttons, the received file list with its download and
// pause controls, the status block (phase, SAS, route, progress, rate) and
// the running-transfer banner. Each frame copies the shared state once and
// draws from the copy.
#include "format/format.hpp"
#include "i18n/i18n.hpp"
#include "main/app_logic.hpp"
#include "pages/pages.hpp"
#include "session/peer_speedtest.hpp"
#include "session/session.hpp"
#include "session/session_logic.hpp"
#include "tag_ui/tag_frame.hpp"
#include "ui/ui.hpp"
#include "ui/widgets.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

namespace zorva::gui {
namespace {

std::string tr(std::string_view key) { return translate(key); }

std::string with(std::string text, std::string_view key, std::string_view value) {
  if (auto at = text.find(key); at != std::string::npos) text.replace(at, key.size(), value);
  return text;
}

std::int64_t clamp64(std::uint64_t v) { return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX)); }

std::string_view phase_key(Phase p) {
  switch (p) {
    case Phase::Idle: return "status.idle";
    case Phase::Connecting: return "status.connecting";
    case Phase::Transferring: return "status.connected";
    case Phase::Done: return "status.disconnected";
    case Phase::Failed: return "status.error";
  }
  return "status.idle";
}

}  // namespace

void session_status_block(GuiApp& app, const TransferState& s) {
  const Palette& p = current_palette();
  ui::label(tr("status.label") + " " + tr(phase_key(s.phase)), {15, ui::Role::Strong});
  if (!s.status.empty()) ui::label(s.status, {14, ui::Role::Weak, {}, {}, true});
  if (!s.sas.empty()) {
    ui::weak(tr("status.sas_label"));
    ImGui::SameLine();
    ui::label(s.sas, {20, ui::Role::Strong, p.selection_fill, ui::Family::Monospace});
  }
  if (const auto key = route_tag_key(s.transport, s.relayed, s.lan); !key.empty() && s.phase == Phase::Transferring)
    ui::weak(tr(key));
  if (const auto v = progress_view(app); v && s.phase == Phase::Transferring && v->total_bytes > 0) {
    if (!v->file_name.empty()) ui::label(tr("activity.current_file") + " " + v->file_name);
    ImGui::ProgressBar(static_cast<float>(static_cast<double>(v->done_bytes) / static_cast<double>(v->total_bytes)),
                       ImVec2(std::min(ImGui::GetContentRegionAvail().x, 480.0f), 0), "");
    ui::weak(progress_line(v->done_bytes, v->total_bytes, v->done_chunks, v->total_chunks, tr));
    if (app.rate_smoothed > 0) {
      std::string line = with(tr("status.rate_line"), "{speed}", format_speed(app.rate_smoothed));
      line = with(std::move(line), "{eta}", eta_clock(remaining_ms(v->done_bytes, v->total_bytes, app.rate_smoothed)));
      ui::weak(line);
    }
  }
  if (const auto paths = shown_paths(s.links); !paths.empty() && s.phase == Phase::Transferring) {
    ui::space(2);
    for (const auto& l : paths) {
      ui::weak("  " + l.name);
      ImGui::SameLine();
      ui::label(format_speed(l.rate));
    }
  }
  if (s.connected_at && s.phase == Phase::Transferring)
    ui::weak(with(tr("web.elapsed"), "{elapsed}", elapsed_text(*s.connected_at, app.env.now)));
}

void transfer_code_row(GuiApp& app, bool is_send, bool running) {
  ui::weak(tr("form.code"));
  const float width = std::max(ImGui::GetContentRegionAvail().x - 470, 280.0f);
  if (is_send && !running) {
    ui::weak(tr("form.code_after_start"));
  } else {
    const float line = ImGui::GetTextLineHeight();
    const float rows = static_cast<float>(code_field_rows(app.code, width));
    const ImVec2 size(width, rows * line + ImGui::GetStyle().FramePadding.y * 2);
    ui::FontScope mono(15, ui::Family::Monospace);
    if (running) {
      std::string shown = app.code;
      ImGui::InputTextMultiline("##code-shown", &shown, size, ImGuiInputTextFlags_ReadOnly);
      ui::log_drawn_text(app.code);
    } else {
      const ImVec2 at = ImGui::GetCursorScreenPos();
      if (ImGui::InputTextMultiline("##code-edit", &app.code, size)) app.code = strip_code_blanks(app.code);
      if (!ImGui::IsItemActive() && app.code.empty()) {
        const std::string hint = ui::shown_text(with(tr("form.code_min"), "{n}", "26"));
        const Rgba weak = current_palette().weak_text();
        auto dim = [](std::uint8_t v) { return static_cast<std::uint8_t>(v * 0.6 + 0.5); };
        const ImVec2 pad = ImGui::GetStyle().FramePadding;
        ImGui::GetWindowDrawList()->AddText(ImVec2(at.x + pad.x, at.y + pad.y),
                                            ui::col(Rgba{dim(weak.r), dim(weak.g), dim(weak.b), dim(weak.a)}),
                                            hint.c_str());
      } else {
        ui::log_drawn_text(app.code);
      }
    }
  }
  if (is_send && running) {
    ImGui::SameLine();
    if (ui::button(tr("form.copy") + "##code-copy")) ImGui::SetClipboardText(app.code.c_str());
  } else if (!is_send) {
    ImGui::SameLine();
    if (ui::button(tr("form.paste") + "##code-paste", {.enabled = !running})) {
      if (const char* clip = ImGui::GetClipboardText()) app.code = trim_pasted_code(clip);
    }
  }
  if (!is_send) return;
  ui::space(8);
  ui::label(tr("form.code_style"));
  ImGui::SameLine();
  const std::string closed = ui::shown_text(tr(app.prefs.gen_words ? "form.code_words" : "form.code_random"));
  ImGui::SetNextItemWidth(140);
  if (running) ImGui::BeginDisabled();
  if (ImGui::BeginCombo("##code-style", closed.c_str())) {
    if (ui::selectable(tr("form.code_random"), !app.prefs.gen_words)) app.prefs.gen_words = false;
    if (ui::selectable(tr("form.code_words"), app.prefs.gen_words)) app.prefs.gen_words = true;
    ImGui::EndCombo();
  }
  if (running) ImGui::EndDisabled();
}

// The running session's "⚡ Speedtest" button beside its stop button: a run
// against the peer, watched in the speed-test window.
static void peer_speedtest_button(GuiApp& app) {
  const PeerTestButton b = peer_test_button(app);
  ImGui::SameLine(0, 16);
  if (ui::button(tr("client.speedtest") + "##peer-speedtest", {.min_size = {0, 32}, .enabled = b.enabled}))
    start_peer_speedtest(app);
  if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(360.0f);
  ui::label(tr("client.speedtest_tip"));
  if (b.peer_too_old) ui::weak(tr("speedtest.peer_old"));
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

void send_session_controls(GuiApp& app, bool running) {
  ui::space(10);
  const TransferState s = read_shared(app.progress);
  const bool mine = app.transfer_page == Page::Send;
  if (!running || !mine) {
    if (!tag_ui::send_offer_button(app, running) &&
        ui::primary_button(tr("web.btn_start_hosting") + "##send-start", !running && !app.send_list.empty()))
      start_session(app);
  } else {
    if (ui::button(tr("web.btn_stop_hosting") + "##send-stop", {.min_size = {0, 32}})) app.show_stop_dialog = true;
    peer_speedtest_button(app);
  }
  if (mine && s.phase != Phase::Idle) {
    ui::space(10);
    session_status_block(app, s);
  }
}

void receive_session_controls(GuiApp& app, bool running) {
  ui::space(8);
  ui::weak(tr("client.save_to"));
  // The folder field: "…" opens the folder picker (its answer arrives in a
  // later frame; the frame does not wait), the field edits the path.
  const float row = std::clamp(ImGui::GetContentRegionAvail().x - 20, 300.0f, 560.0f);
  if (ui::button("\u2026##save-to-choose", {.min_size = {36, 30}, .enabled = !app.pick_running})) start_pick(app, true, true);
  ui::hover_text(tr("common.choose"));
  ImGui::SameLine();
  ImGui::SetNextItemWidth(std::max(row - 36 - ImGui::GetStyle().ItemSpacing.x, 1.0f));
  ImGui::InputText("##receive-out-dir", &app.prefs.out_dir);
  ui::log_drawn_text(app.prefs.out_dir);
  ui::space(10);
  const TransferState s = read_shared(app.progress);
  const bool mine = app.transfer_page == Page::Receive;
  const bool ready = app.code.size() >= 26 && !app.prefs.out_dir.empty();
  if (!running || !mine) {
    if (ui::primary_button(tr("client.connect") + "##receive-start", !running && ready)) start_session(app);
    if (!ready && !running) ui::weak(tr("web.err_code_dest_required"));
  } else {
    if (ui::button(tr("client.disconnect") + "##receive-stop", {.min_size = {0, 32}})) app.show_stop_dialog = true;
    peer_speedtest_button(app);
  }
  if (!mine || s.phase == Phase::Idle) return;
  ui::space(10);
  session_status_block(app, s);
  ui::space(10);
  if (s.files.empty()) {
    if (s.phase == Phase::Transferring) ui::weak(tr("client.waiting_catalog"));
    return;
  }
  // After the session the list stays, without its controls.
  ui::strong(tr("client.files_header"));
  const bool any_requested =
      std::any_of(s.files.begin(), s.files.end(), [](const FileRow& r) { return r.state == RowState::Requested; });
  const bool any_paused =
      std::any_of(s.files.begin(), s.files.end(), [](const FileRow& r) { return r.state == RowState::Paused; });
  if (running) {
    if (ui::button(tr("client.download_all") + "##download-all")) request_download(app, std::nullopt);
    if (any_requested) {
      ImGui::SameLine();
      if (ui::button(tr("client.pause") + "##pause")) pause_download(app);
    } else if (any_paused) {
      ImGui::SameLine();
      if (ui::button(tr("client.resume") + "##resume")) request_download(app, std::nullopt);
    }
  }
  std::optional<std::size_t> wanted;
  for (std::size_t i = 0; i < s.files.size(); ++i) {
    const FileRow& r = s.files[i];
    ImGui::PushID(static_cast<int>(i));
    ui::label(r.rel_path.empty() ? r.name : r.rel_path);
    ImGui::SameLine();
    ui::weak(format_size(clamp64(r.size)));
    ImGui::SameLine();
    switch (r.state) {
      case RowState::Listed:
        if (r.hashing) {
          ui::weak(tr("web.hashing"));
        } else if (running && ui::button(tr("client.download") + "##row-download")) {
          wanted = i;
        }
        break;
      case RowState::Requested: ui::weak(tr("web.downloading")); break;
      case RowState::Paused:
        ui::weak(tr("client.paused"));
        ImGui::SameLine();
        if (running && ui::button(tr("client.resume") + "##row-resume")) wanted = i;
        break;
      case RowState::Saved: {
        std::string t = with(tr("client.saved_avg"), "{size}", format_size(clamp64(r.size)));
        // The text adds "/s" to a byte size.
        const std::string rate = format_size(static_cast<std::int64_t>(std::min(r.rate, 9.0e18)));
        ui::label(with(std::move(t), "{rate}", rate), {15, ui::Role::Normal, hex(0x4CAF50)});
        break;
      }
    }
    ImGui::PopID();
  }
  if (wanted) request_download(app, wanted);
}

namespace {

// One card of the activity view: a framed box `margin` points around its
// content (the card's fill is the window's own colour).
template <class F>
void activity_card(float margin, F&& body) {
  const Palette& p = current_palette();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(start.x + margin, start.y + margin));
  ImGui::BeginGroup();
  body();
  ImGui::EndGroup();
  const ImVec2 max = ImGui::GetItemRectMax();
  const float right = std::max(max.x + margin, start.x + std::min(ImGui::GetContentRegionAvail().x, 640.0f));
  ImGui::GetWindowDrawList()->AddRect(start, ImVec2(right, max.y + margin),
                                      ui::col(p.inactive.bg_stroke.colour), 8, 0, p.inactive.bg_stroke.width);
  ImGui::SetCursorScreenPos(ImVec2(start.x, max.y + margin));
  ImGui::Dummy(ImVec2(0, 8));
}

}  // namespace

void activity_page_body(GuiApp& app) {
  activity_storage_section(app);
  if (read_shared(app.account).account_id) activity_requests_section(app);
  const TransferState s = read_shared(app.progress);
  const bool active = s.phase == Phase::Connecting || s.phase == Phase::Transferring;
  const bool ended = !active && s.phase != Phase::Idle && app.transfer_page.has_value();
  if (active) ui::want_repaint_after(0.15f);
  if (!active && !ended) {
    activity_card(24, [&] {
      if (ui::empty_state(translate("activity.empty_title"), translate("page.send_title")))
        set_transfer_mode(app, Page::Send);
      ui::weak(translate("activity.empty_body"));
    });
    return;
  }
  const bool receiving = app.transfer_page == Page::Receive;
  bool dismiss = false;
  activity_card(active ? 18 : 14, [&] {
    ui::label(tr(receiving ? "activity.receiving" : "activity.sending"), {19, ui::Role::Strong});
    ui::weak(app.code);
    ui::space(8);
    session_status_block(app, s);
    ui::space(12);
    if (active) {
      if (ui::button(tr("activity.stop_confirm") + "##activity-stop",
                     {.fill = hex(0xB92D37), .text = std::nullopt, .rounding = 6, .min_size = {0, 32}}))
        app.show_stop_dialog = true;
    } else if (ui::button(tr("web.dismiss") + "##activity-dismiss")) {
      dismiss = true;
    }
  });
  if (dismiss) {
    // The last session's result is put away: the view is empty again.
    {
      std::lock_guard lk(app.progress->mutex);
      app.progress->value = TransferState{};
    }
    std::lock_guard lk(app.session_peer->mutex);
    app.session_peer->value.reset();
  }
}

namespace {

void green_dot() {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(11, 11));
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(at.x + 5.5f, at.y + 5.5f), 4.5f, ui::col(hex(0x3CB44B)));
  ImGui::SameLine();
}

void open_activity_button(GuiApp& app) {
  if (ui::button(tr("activity.open") + "##open-activity")) open_view(app, View::Activity);
}

// The stop button of the session's own side: "Stop hosting" or
// "Disconnect"; none for the other pages.
void stop_button(GuiApp& app) {
  const Page side = app.transfer_page.value_or(app.page);
  const char* key = side == Page::Send ? "host.stop" : side == Page::Receive ? "client.disconnect" : nullptr;
  if (!key) return;
  const std::string text = tr(key);
  if (text.empty()) return;
  ImGui::SameLine();
  if (ui::button(text + "##banner-stop")) app.show_stop_dialog = true;
}

}  // namespace

void start_page_banner(GuiApp& app) {
  if (!transfer_running(app.progress)) return;
  ImGui::BeginGroup();
  green_dot();
  ui::label(tr("start.session_running"));
  ImGui::SameLine();
  open_activity_button(app);
  stop_button(app);
  ImGui::EndGroup();
  ui::space(10);
}

bool session_conflict(GuiApp& app, bool running) {
  if (!running) {
    app.kept_session_page.reset();
    return false;
  }
  if (!app.transfer_page || app.page == *app.transfer_page) return false;
  if (app.page != Page::Send && app.page != Page::Receive) return false;
  const bool receiving = *app.transfer_page == Page::Receive;
  if (app.kept_session_page == app.transfer_page) {
    // The strip: where the kept session lives and how far it is.
    green_dot();
    ui::label(tr(receiving ? "conflict.strip_receive" : "conflict.strip_send"));
    if (const auto v = progress_view(app); v && v->total_bytes > 0) {
      ImGui::SameLine();
      ui::weak(format_size(clamp64(v->done_bytes)) + " / " + format_size(clamp64(v->total_bytes)) +
               (app.rate_smoothed > 0 ? " \u00b7 " + format_speed(app.rate_smoothed) : std::string()));
    }
    ImGui::SameLine();
    open_activity_button(app);
    ui::space(8);
    return false;
  }
  ui::label(tr(receiving ? "conflict.receive_active_title" : "conflict.send_active_title"), {17, ui::Role::Strong});
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 520);
  ui::label(tr("conflict.body"), {14, ui::Role::Weak, {}, {}, true});
  ImGui::PopTextWrapPos();
  ui::space(8);
  if (ui::button(tr("conflict.disconnect") + "##conflict-disconnect")) disconnect_session(app);
  ImGui::SameLine();
  if (ui::button(tr("conflict.keep") + "##conflict-keep")) app.kept_session_page = app.transfer_page;
  ImGui::SameLine();
  open_activity_button(app);
  return true;
}

}  // namespace zorva::gui
