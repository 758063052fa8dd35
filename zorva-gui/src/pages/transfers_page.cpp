// The Send, Receive and Storages pages: the header row that starts and stops
// a transfer (with the route switch and the peer speed test), the sections
// of the page in their order, and the transfer form (code row, send list or
// destination folder). What the rows ask for is carried out after they are
// drawn, in the same frame; the file pickers answer in a later frame.
#include "format/format.hpp"
#include "i18n/i18n.hpp"
#include "main/app_logic.hpp"
#include "pages/pages.hpp"
#include "platform/runtime.hpp"
#include "session/add_files.hpp"
#include "session/peer_speedtest.hpp"
#include "session/session.hpp"
#include "session/session_logic.hpp"
#include "tag_ui/tag_frame.hpp"
#include "ui/ui.hpp"
#include "ui/widgets.hpp"

#include <zorva/agent/hosted_files.hpp>
#include <zorva/core/native_picker.hpp>
#include <zorva/signal/limits.hpp>

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>

namespace zorva::gui {
namespace {

std::string tr(std::string_view key) { return translate(key); }

constexpr Rgba kStopFill = {0xB9, 0x2D, 0x37, 255};
constexpr Rgba kCodeHint = {200, 140, 0, 255};

// The user has a tag the service delivers to: the Send page may offer to a
// @tag.
bool tag_target_offered(const GuiApp& app) {
  return app.tag_ui && app.tag_ui->claimed_tag && app.tag_ui->service_enabled;
}

// The Send page offers to a @tag: the target is offered and chosen.
bool tag_target_active(const GuiApp& app) {
  return app.page == Page::Send && tag_target_offered(app) && app.tag_ui->send_to_tag;
}

// An incoming @tag offer the user accepted, waiting for Receive.
const tag_ui::OfferHandoff* incoming_offer_ready(const GuiApp& app) {
  if (!app.tag_ui || !app.tag_ui->offer_handoff || app.tag_ui->offer_handoff->role != 1) return nullptr;
  return &*app.tag_ui->offer_handoff;
}

}  // namespace

bool header_can_start(const GuiApp& app, bool tag_target) {
  if (app.page == Page::Send) {
    if (tag_target) return false;  // the tag panel's own button starts it
    return app.code.size() > 25 && send_list_count(app) > 0;
  }
  if (app.page != Page::Receive || app.prefs.out_dir.empty()) return false;
  return app.code.size() > 25 || (incoming_offer_ready(app) && (app.code.empty() || app.code.starts_with("t#")));
}

void start_pick(GuiApp& app, bool folder, bool save_to) {
  if (app.pick_running || !app.runtime) return;
  app.pick_running = true;
  app.runtime->spawn([picks = app.picks, repainter = app.platform.repainter, folder, save_to] {
    auto r = core::run_native_picker(folder);
    PickOutcome out;
    out.folder = folder;
    out.save_to = save_to;
    if (r) {
      for (auto& entry : *r) out.paths.push_back(std::move(entry.path));
    } else {
      out.error = r.error().text;
    }
    {
      std::lock_guard lk(picks->mutex);
      picks->value.push_back(std::move(out));
    }
    if (repainter) repainter->request_repaint();
  });
}

void take_pick_results(GuiApp& app) {
  std::deque<PickOutcome> done;
  {
    std::lock_guard lk(app.picks->mutex);
    done = std::exchange(app.picks->value, {});
  }
  for (auto& d : done) {
    app.pick_running = false;
    if (d.error) {
      append_notices(app, {*d.error});
      tag_ui::take_chat_pick(app, false);
      continue;
    }
    if (d.save_to) {
      // A cancelled picker changes nothing.
      if (!d.paths.empty()) app.prefs.out_dir = std::move(d.paths.front());
      continue;
    }
    const bool picked = !d.paths.empty();
    // A chat's "Send files" offers exactly the files picked there: they go
    // into a new, empty send list.
    if (picked && app.tag_ui && app.tag_ui->chat_offer_peer) replace_send_list(app);
    if (picked) spawn_add_files(app, std::move(d.paths));
    tag_ui::take_chat_pick(app, picked);
  }
}

// ---------------------------------------------------------------- header row

namespace {

// The LAN / Internet switch, greyed and inert while a transfer runs.
void route_toggle(GuiApp& app, bool running) {
  const Palette& p = current_palette();
  ImGui::BeginGroup();
  ImGui::BeginDisabled(running);
  ui::label(tr("nav.route_internet"), {15, app.lan_mode ? ui::Role::Weak : ui::Role::Normal,
                                       app.lan_mode ? std::nullopt : std::optional<Rgba>(p.selection_fill)});
  ImGui::SameLine(0, 8);
  ImGui::PushID("route-toggle");
  ui::toggle_switch(app.lan_mode);
  ImGui::PopID();
  ImGui::SameLine(0, 8);
  ui::label(tr("tabs.lan"), {15, app.lan_mode ? ui::Role::Normal : ui::Role::Weak,
                             app.lan_mode ? std::optional<Rgba>(p.selection_fill) : std::nullopt});
  ImGui::EndDisabled();
  ImGui::EndGroup();
}

float route_toggle_width() {
  return ui::text_size(tr("nav.route_internet"), 15).x + 8 + 40 + 8 + ui::text_size(tr("tabs.lan"), 15).x;
}

void route_hover(bool running) {
  if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
  std::string tip;
  if (running) tip = tr("settings.applies_next_transfer") + "\n\n";
  tip += tr("web.route_hint") + "\n\n" + tr("lan.hint");
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(380.0f);
  ui::label(tip);
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

void peer_speedtest_button(GuiApp& app) {
  const PeerTestButton b = peer_test_button(app);
  if (ui::button(tr("client.speedtest") + "##peer-speedtest", {.min_size = {0, 40}, .enabled = b.enabled})) {
    start_peer_speedtest(app);
  }
  if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(360.0f);
  ui::label(tr("client.speedtest_tip"));
  // A receiver starts the test itself: its host simply has none to offer.
  // A host asks its receiver to start one, which an older receiver cannot.
  if (b.peer_too_old)
    ui::weak(tr(app.transfer_page.value_or(app.page) == Page::Receive ? "speedtest.peer_no_test" : "speedtest.peer_old"));
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

// The route panel at the row's right end: (while running) the speed-test
// button, 16 points, then the route switch at the edge.
void route_panel(GuiApp& app, bool running) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const float toggle_w = route_toggle_width();
  float total = toggle_w;
  const float speed_w = ui::text_size(tr("client.speedtest"), 15).x + style.FramePadding.x * 2;
  if (running) total += speed_w + 16;
  const float right = ImGui::GetWindowContentRegionMax().x;
  ImGui::SameLine(std::max(right - total, ImGui::GetCursorPosX() + 8));
  if (running) {
    peer_speedtest_button(app);
    ImGui::SameLine(0, 16);
  }
  // Centred on the row's 40-point buttons.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, (40 - 22) / 2.0f));
  route_toggle(app, running);
  route_hover(running);
}

}  // namespace

void transfer_header_row(GuiApp& app, bool running) {
  const bool tag_target = tag_target_active(app);
  const bool can_start = !running && header_can_start(app, tag_target);
  const Page side = app.transfer_page.value_or(app.page);
  ImGui::BeginGroup();
  if (!running) {
    if (tag_target) {
      // The @tag target's own button: offers the list, or starts the
      // session of an accepted offer.
      (void)tag_ui::send_offer_button(app, running);
    } else {
      const std::string start = tr(app.page == Page::Send ? "lan.send" : "lan.receive");
      if (ui::button(start + "##header-start", {.fill = current_palette().selection_fill,
                                                .text = hex(0xFFFFFF),
                                                .rounding = 6,
                                                .min_size = {200, 40},
                                                .enabled = can_start}))
        start_session(app);
      if (app.page == Page::Send) {
        ImGui::SameLine();
        if (ui::button(tr("host.send_copy") + "##header-send-copy", {.min_size = {0, 40}, .enabled = can_start})) {
          start_session(app);
          ImGui::SetClipboardText(app.code.c_str());
          set_status_message(app, LocalText::of("common.copied"));
        }
      }
    }
    if (app.page == Page::Receive) {
      ImGui::SameLine();
      if (ui::button(tr("client.paste_receive") + "##header-paste-receive", {.min_size = {0, 40}})) {
        if (const char* clip = ImGui::GetClipboardText()) app.code = trim_pasted_code(clip);
        if (app.code.size() > 25 && !app.prefs.out_dir.empty()) start_session(app);
      }
    }
  } else {
    const std::string stop = tr(side == Page::Receive ? "client.disconnect" : "host.stop");
    if (ui::button(stop + "##header-stop", {.fill = kStopFill, .min_size = {140, 40}})) app.show_stop_dialog = true;
  }
  ImGui::EndGroup();
  route_panel(app, running);
}

void page_header(GuiApp& app, bool running) {
  // The Send page always holds a code before a start (it stays hidden until
  // then): a dismissed session's empty one would keep Send disabled.
  if (app.page == Page::Send && !running && app.code.empty()) app.code = fresh_code(app.prefs.gen_words);
  ui::space(4);
  const bool elsewhere = running && app.transfer_page && *app.transfer_page != app.page;
  if (elsewhere) {
    ui::label(page_title_key(app), {26, ui::Role::Strong});
  } else {
    transfer_header_row(app, running);
  }
  ui::space(10);
}

// ---------------------------------------------------------------- the code row

namespace {
// Width of a text in the current font (the code row's measure of a line).
float text_width(std::string_view t) { return ImGui::CalcTextSize(t.data(), t.data() + t.size()).x; }
}  // namespace

void transfer_code_row(GuiApp& app, bool is_send, bool running, float field_width) {
  if (is_send && !running) {
    ui::weak(tr("form.code_after_start"));
  } else {
    const float line = ui::text_size("M", 15, ui::Family::Monospace).y;
    const float rows = static_cast<float>(code_field_rows(app.code, field_width));
    const ImVec2 size(field_width, rows * line + ImGui::GetStyle().FramePadding.y * 2);
    ui::FontScope mono(15, ui::Family::Monospace);
    if (running) {
      // Shown, not edited: the code wraps at the field's width, a list of
      // twelve words included.
      ImGui::PushStyleColor(ImGuiCol_ChildBg, ImGui::GetStyleColorVec4(ImGuiCol_FrameBg));
      const float inner = field_width - ImGui::GetStyle().FramePadding.x * 2;
      const auto lines = wrap_code_lines(app.code, inner, text_width);
      const float shown_rows = std::max(rows, static_cast<float>(lines.size()));
      const ImVec2 box(field_width, shown_rows * line + ImGui::GetStyle().FramePadding.y * 2);
      ImGui::BeginChild("##code-shown", box, false, ImGuiWindowFlags_NoScrollbar);
      ImGui::SetCursorPos(ImGui::GetStyle().FramePadding);
      // The lines follow each other without the toolkit's item spacing:
      // the box is as high as the rows it holds.
      ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
      ImGui::BeginGroup();
      for (const auto& l : lines) ImGui::TextUnformatted(l.c_str());
      ImGui::EndGroup();
      ImGui::PopStyleVar();
      ImGui::EndChild();
      ImGui::PopStyleColor();
      ui::log_drawn_text(app.code);
    } else {
      // The toolkit's field does not wrap: it holds the code broken into
      // lines of the field's width, and every edit breaks it anew (the
      // breaks are blanks, which an edit drops anyway).
      const ImVec2 at = ImGui::GetCursorScreenPos();
      const ImGuiStyle& style = ImGui::GetStyle();
      float inner = field_width - style.FramePadding.x * 2;
      std::string shown = code_field_text(app.code, inner, text_width);
      if (static_cast<float>(std::count(shown.begin(), shown.end(), '\n') + 1) > rows) {
        inner -= style.ScrollbarSize;  // the field scrolls: its bar takes a part of the width
        shown = code_field_text(app.code, inner, text_width);
      }
      auto rebreak = [](ImGuiInputTextCallbackData* d) {
        const float width = *static_cast<const float*>(d->UserData);
        const auto edit = rebreak_code_field({d->Buf, static_cast<std::size_t>(d->BufTextLen)},
                                             static_cast<std::size_t>(d->CursorPos), width, text_width);
        if (std::string_view(d->Buf, static_cast<std::size_t>(d->BufTextLen)) != edit.text) {
          d->DeleteChars(0, d->BufTextLen);
          d->InsertChars(0, edit.text.c_str(), edit.text.c_str() + edit.text.size());
        }
        d->CursorPos = d->SelectionStart = d->SelectionEnd = static_cast<int>(edit.cursor);
        return 0;
      };
      const bool edited = ImGui::InputTextMultiline("##code-edit", &shown, size, ImGuiInputTextFlags_CallbackEdit, rebreak, &inner);
      ui::note_multiline_field();
      if (edited) app.code = strip_code_blanks(shown);
      ui::log_clickable("field:code");
      if (!ImGui::IsItemActive() && app.code.empty()) {
        const Rgba weak = current_palette().weak_text();
        auto dim = [](std::uint8_t v) { return static_cast<std::uint8_t>(v * 0.6 + 0.5); };
        const ImVec2 pad = ImGui::GetStyle().FramePadding;
        // The hint is a sentence, not a code: a translation too long for the
        // field's monospace line is set in the body font, where it fits.
        const std::string text = replace_placeholder(tr("form.code_min"), "n", "26");
        const float room = inner + pad.x / 2;
        const bool mono_fits = ui::text_size(ui::display_text(text), 15, ui::Family::Monospace).x <= room;
        ui::FontScope face(15, mono_fits ? ui::Family::Monospace : ui::Family::Proportional);
        const std::string hint = ui::shown_text(text);
        const float hint_w = text_width(hint);
        if (hint_w > room + 1.0f)
          ui::record_cut_item("hint:" + hint, at, ImVec2(at.x + pad.x + hint_w, at.y + size.y), at.x + pad.x + room);
        ImGui::GetWindowDrawList()->PushClipRect(at, ImVec2(at.x + field_width, at.y + size.y), true);
        ImGui::GetWindowDrawList()->AddText(ImVec2(at.x + pad.x, at.y + pad.y),
                                            ui::col(Rgba{dim(weak.r), dim(weak.g), dim(weak.b), dim(weak.a)}),
                                            hint.c_str());
        ImGui::GetWindowDrawList()->PopClipRect();
      } else {
        ui::log_drawn_text(app.code);
        // Each line the field holds, once the code takes more than one.
        if (shown.find('\n') != std::string::npos)
          for (std::size_t from = 0; from <= shown.size();) {
            const std::size_t to = std::min(shown.find('\n', from), shown.size());
            ui::log_drawn_text(std::string_view(shown).substr(from, to - from));
            from = to + 1;
          }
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
  ImGui::SameLine(0, 8);
  ui::label(tr("form.code_style"));
  ImGui::SameLine();
  const std::string closed = ui::shown_text(tr(app.prefs.gen_words ? "form.code_words" : "form.code_random"));
  ImGui::SetNextItemWidth(120);
  ImGui::BeginDisabled(running);
  ui::check_combo_preview(closed);
  if (ImGui::BeginCombo("##code-style", closed.c_str())) {
    if (ui::selectable(tr("form.code_random"), !app.prefs.gen_words)) app.prefs.gen_words = false;
    if (ui::selectable(tr("form.code_words"), app.prefs.gen_words)) app.prefs.gen_words = true;
    ImGui::EndCombo();
  } else {
    ui::log_clickable(closed);
  }
  ImGui::EndDisabled();
}

// ---------------------------------------------------------------- the transfer view

namespace {

// The file-size limit of the Files row: the server's announced maximum, or
// for a free plan without an announcement the fixed "500 MB".
std::optional<std::string> size_note(const GuiApp& app) {
  std::optional<std::string> limit;
  if (const auto plan = signal::plan_slot()) {
    if (plan->max_bytes > 0)
      limit = format_size(static_cast<std::int64_t>(std::min<std::uint64_t>(plan->max_bytes, INT64_MAX)));
  } else {
    const auto account_plan = read_shared(app.account).plan;
    if (account_plan && (*account_plan == "free" || *account_plan == "Free")) limit = free_plan_limit_text();
  }
  if (!limit) return std::nullopt;
  return replace_placeholder(tr("host.max_file_size"), "limit", *limit);
}

void save_to_row(GuiApp& app) {
  const float row = std::clamp(ImGui::GetContentRegionAvail().x - 20, 300.0f, 560.0f);
  if (ui::button("\u2026##save-to-choose", {.min_size = {36, 30}, .enabled = !app.pick_running}))
    start_pick(app, true, true);
  ui::hover_text(tr("common.choose"));
  ImGui::SameLine();
  ImGui::SetNextItemWidth(std::max(row - 36 - ImGui::GetStyle().ItemSpacing.x, 1.0f));
  ImGui::InputText("##receive-out-dir", &app.prefs.out_dir);
  ui::log_drawn_text(app.prefs.out_dir);
}

}  // namespace

void show_transfer_view(GuiApp& app, bool running, bool to_tag, float column_width, float list_height) {
  std::optional<std::string> peer_tag;
  {
    std::lock_guard lk(app.session_peer->mutex);
    if (app.session_peer->value) peer_tag = app.session_peer->value->tag;
  }
  const Page side = app.transfer_page.value_or(app.page);
  if (running && peer_tag) {
    ui::label("");
    ImGui::TableNextColumn();
    ui::label(replace_placeholder(tr(side == Page::Send ? "status.sending_to" : "status.receiving_from"), "tag",
                                  "@" + *peer_tag));
  } else if (!running && to_tag) {
    ui::label(tr("offer.target_tag"));
    ImGui::TableNextColumn();
    tag_ui::show_target_tag_entry(app, column_width);
  } else {
    ui::label(tr("form.code"));
    ImGui::TableNextColumn();
    transfer_code_row(app, app.page == Page::Send, running, column_width);
  }
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  if (app.page == Page::Receive) {
    ui::label(tr("client.save_to"));
    ImGui::TableNextColumn();
    save_to_row(app);
    return;
  }
  if (app.page != Page::Send) return;
  ui::label(tr("form.files"));
  ImGui::TableNextColumn();
  const auto list = send_list_of(app);
  SendPanelRequests req;
  const auto entries = list->snapshot();
  ImGui::BeginGroup();
  send_files_panel(app, entries, column_width, running, size_note(app), list_height, req);
  ImGui::EndGroup();
  if (req.pick_files) start_pick(app, false, false);
  if (req.pick_folder) start_pick(app, true, false);
  if (req.clear_files) clear_send_list(app);
  if (req.remove) list->remove(*req.remove);
}

// ---------------------------------------------------------------- the page

void show_transfers_page(GuiApp& app, bool running) {
  show_update_notice(app);
  ui::show_notices(app.notices);
  if (app.page == Page::Connections) {
    show_storage_page(app);
    return;
  }
  if (session_conflict(app, running)) return;
  if (app.page != Page::Send && app.page != Page::Receive) {
    ui::weak(kPageNotAvailable);
    return;
  }
  bool to_tag = false;
  if (app.page == Page::Send) {
    // With a claimed tag the files go either with a code or by offer to a @tag.
    to_tag = tag_ui::offer_target_row(app, running);
    if (tag_target_offered(app)) ui::space(6);
  }
  // The Receive page: the offers still pending, also those put off with
  // "Later" in the offer dialog.
  if (app.page == Page::Receive) tag_ui::pending_offers_section(app);
  // An accepted incoming offer waits for Receive.
  if (app.page == Page::Receive && !running) {
    if (const auto* ready = incoming_offer_ready(app)) {
      ui::label(replace_placeholder(tr("offer.accepted_ready"), "tag", "@" + ready->peer), {15, ui::Role::Strong});
      ui::space(8);
    }
  }
  const std::string code_hint = replace_placeholder(tr("form.code_min"), "n", "26");
  if (!to_tag && !app.code.empty() && app.code.size() <= 25)
    ui::label(code_hint, {15, ui::Role::Normal, kCodeHint});
  else if (app.page == Page::Receive && !to_tag)
    // The hint's line stays while the code is typed on the Receive page:
    // the hint that comes with the first character, and goes at the 26th,
    // does not move the field under the pointer.
    ImGui::Dummy(ImVec2(1, ui::text_size(code_hint, 15).y));
  ui::space(10);
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const float column_width = std::max(avail.x - 470, 280.0f);
  const float list_height = std::min(std::max(avail.y - 150, 120.0f), 520.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(4, 4));
  if (ImGui::BeginTable("##transfer-view", 2, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed);
    ImGui::TableSetupColumn("content", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    show_transfer_view(app, running, to_tag, column_width, list_height);
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  const TransferState s = read_shared(app.progress);
  const bool mine = app.transfer_page == app.page;
  if (!mine) return;
  if (s.phase == Phase::Transferring && app.page == Page::Receive) {
    ImGui::Separator();
    ui::space(6);
    receive_list_section(app, s, running ? ListButtons::Live : ListButtons::None);
  } else if (s.phase == Phase::Connecting && app.page == Page::Receive && !s.files.empty()) {
    // A receive that reconnects keeps the host's list, each file with its
    // state; its buttons wait for the link. Why it reconnects stands above.
    ImGui::Separator();
    ui::space(6);
    receive_list_section(app, s, ListButtons::Waiting);
    return;
  } else if (app.page == Page::Receive && receive_summary(s)) {
    // An ended receive keeps the host's list: each file saved, or not
    // received and why; the status block below says how it went.
    ImGui::Separator();
    ui::space(6);
    receive_list_section(app, s, ListButtons::None);
  } else if (s.phase != Phase::Transferring && s.phase != Phase::Failed &&
             !ended_status(s, tr("status.disconnected_msg"))) {
    return;
  }
  ImGui::Separator();
  ui::space(6);
  show_transfer_status(app);
}

}  // namespace zorva::gui
