// The cloud page: the account's files in the server's cloud storage. Each
// frame drains the page's result channel, retries the status while the
// service is unreachable, draws the body (tabs, the state's card, the
// message card, the transfers and the chosen tab), the dialogs and the drag
// hint (every control writes one `CloudAction`), then applies the frame's
// action. Nothing here waits: requests run as jobs (cloud/cloud_jobs.hpp).
// The Shared links tab and the share windows are cloud_shares.cpp.
#include "account/account.hpp"
#include "cloud/cloud_jobs.hpp"
#include "cloud/cloud_model.hpp"
#include "cloud/cloud_texts.hpp"
#include "format/format.hpp"
#include "format/text.hpp"
#include "frame/frame.hpp"
#include "i18n/i18n.hpp"
#include "main/app_logic.hpp"
#include "main/app_services.hpp"
#include "pages/cloud_parts.hpp"
#include "pages/pages.hpp"
#include "platform/runtime.hpp"
#include "session/session_logic.hpp"
#include "storage/storage_state.hpp"
#include "tag_ui/tag_state.hpp"
#include "ui/card.hpp"
#include "ui/speed_gauge.hpp"
#include "ui/theme.hpp"
#include "ui/ui.hpp"
#include "ui/widgets.hpp"

#include <zorva/cloud/journal.hpp>
#include <zorva/core/native_picker.hpp>
#include <zorva/core/service_url.hpp>
#include <zorva/core/utf8.hpp>

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <ctime>

namespace zorva::gui {

namespace fs = std::filesystem;

namespace {

using namespace cloud_ui;

// The type name that ties the drag source, the drop targets and dragged_items together. The
// payload itself holds just a row index that is not read back; the dragged items travel in
// page.drag_items. ImGui allows at most 32 characters here.
constexpr const char* kDragPayload = "ZORVA_CLOUD_ITEMS";
constexpr int kKeyF2 = 291;  // the window layer's (GLFW) key code, this toolkit build's index

bool item(std::string_view text, bool selected = false) { return ui::selectable(text, selected); }

// A tab of the page's strip, clickable through the test seam too.
bool tab(bool selected, const std::string& caption) {
  const bool clicked = ui::tab_button(current_palette().selection_fill, selected, caption);
  ui::log_clickable(caption);
  return clicked;
}

// The transport switches as the preferences hold them.
void take_transport_prefs(const GuiApp& app, CloudPage& page) {
  page.quic_uploads = app.prefs.cloud_quic;
  // 0 to 2 are the modes a user can choose; 3 means no stored choice. A missing value or one above
  // 2 becomes 3, and show_cloud_page writes anything above 2 back as an empty preference: a stored
  // 7 is read as 3 and saved as none.
  page.http_mode = app.prefs.cloud_http_mode && *app.prefs.cloud_http_mode <= 2 ? *app.prefs.cloud_http_mode : 3;
}

// The first call makes the page and reads the transport preferences into it. After that the page
// holds the valid values and show_cloud_page copies them back to the preferences in each frame, so
// a preference changed elsewhere has to go through take_transport_prefs to last.
CloudPage& page_of(GuiApp& app) {
  if (!app.cloud_page) {
    app.cloud_page = std::make_shared<CloudPage>();
    take_transport_prefs(app, *app.cloud_page);
  }
  return *app.cloud_page;
}

// Decides three things at once: the body is disabled, the files shortcuts are off and dropped
// files are refused while one of these is set. A new dialog needs its field here. The speed test
// window is not among them, so callers that care test it separately.
bool any_dialog_open(const CloudPage& page) {
  return page.pending_delete || page.share_target || page.editing_share || page.revoke_token || page.upload_conflict ||
         page.pending_download || page.pending_rename || page.paste_conflict || page.picker;
}

// ---------------------------------------------------------------- state cards

void signin_panel(Slot& slot) {
  ui::space(24);
  const std::string text = tr(ctext::kSigninNeeded);
  centre_next(std::min(ui::text_size(text, 20, ui::Family::Bold).x, ImGui::GetContentRegionAvail().x));
  ui::label(text, {.size = 20, .role = ui::Role::Strong, .wrap = true});
  ui::space(12);
  const std::string button = tr(ctext::kSigninButton);
  centre_next(ui::text_size(button, 15).x + ImGui::GetStyle().FramePadding.x * 2);
  if (ui::button(button + "##cloud-signin")) slot.set(act::SignIn{});
}

void connecting_card(const CloudPage& page, Slot& slot) {
  ui::begin_card();
  // A connect that failed and is not asked again says so, without the
  // spinner and the word of a connect still under way.
  const bool failed = page.error && !page.status_busy;
  if (!failed) {
    ui::spinner(18);
    ImGui::SameLine();
    ui::label(tr(ctext::kConnecting), {.size = 20, .role = ui::Role::Strong});
  }
  // Whom the page waits for while it asks.
  if (page.status_busy && page.client) ui::waiting_for_line(page.client->base_url, false);
  if (page.error) {
    if (!failed) ImGui::SameLine(0, 8);
    ui::label("\u2715 " + page.error->shown(), {.colour = kErrorRed, .wrap = true});
    // Beside a text that fits the line, else under it: never past the card.
    const std::string retry = tr(ctext::kRetry);
    ui::wrap_next(ui::button_width(retry));
    if (ui::button(retry + "##connecting")) slot.set(act::Retry{});
  }
  ui::end_card();
}

void message_card(CloudPage& page, Slot& slot) {
  // One line, error, notice or none, is as high as the error card with its
  // buttons, however long its text: a message that comes or goes (an upload
  // done, a change refused) does not move the toolbar and the list under the
  // pointer.
  const float line = ImGui::GetFrameHeight() + 2 * ui::CardStyle{}.margin;
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  // Width left for the text between the cursor and the card's inner right edge, after the buttons
  // and the gap before them. With no buttons the gap is left out too: at 400 remaining, buttons of
  // 150 and a gap of 8 leave 242.
  const auto room_before = [&](float right_part) {
    return ui::card_body_right() - ImGui::GetCursorPosX() - right_part - (right_part > 0 ? gap : 0.0f);
  };
  if (page.error) {
    ui::begin_card({.fill = ui::error_card_fill(), .min_height = line});
    const std::string retry = tr(ctext::kRetry), dismiss = translate("s3.dismiss");
    const float buttons =
        ui::button_width(dismiss) + (page.error_reloads ? ui::button_width(retry) + gap : 0.0f);
    // The text sits on the buttons' line, centred as they are.
    ImGui::AlignTextToFramePadding();
    ui::one_line_label("\u2715 " + page.error->shown(), room_before(buttons), {.colour = kErrorRed});
    // Retry appears under the same condition as in the width above; if the two differed, the text
    // would run under the buttons or stop short.
    if (page.error_reloads) {
      ImGui::SameLine(0, gap);
      if (ui::button(retry + "##cloud-error")) slot.set(act::Retry{});
    }
    ImGui::SameLine(0, gap);
    if (ui::button(dismiss + "##cloud-error")) slot.set(act::DismissError{});
    ui::end_card();
  } else if (page.notice) {
    // A change made is told in the green card with its mark; an end that is
    // no success (a transfer cancelled) in the plain one.
    const bool done = page.notice_tone == NoticeTone::Done;
    ui::begin_card({.fill = done ? std::optional<Rgba>(ui::notice_card_fill()) : std::nullopt, .min_height = line});
    ImGui::AlignTextToFramePadding();
    if (done)
      ui::one_line_label("\u2713 " + page.notice->shown(), room_before(0), {.colour = kNoticeGreen});
    else
      ui::one_line_label(page.notice->shown(), room_before(0), {});
    ui::end_card();
  } else {
    ImGui::Dummy(ImVec2(1, line));
  }
  ui::space(8);
}

// ---------------------------------------------------------------- transfers

void job_rows(CloudPage& page, Slot& slot, CloudTime now) {
  // Draws the same rows for the page's card and for activity_cloud_section. The loop only reads
  // the jobs and writes a CancelJob into the slot, so the list does not change while it is walked.
  for (CloudJob& job : page.jobs) {
    // A paste counts items and a transfer counts bytes, so view.bytes may only be mixed into the
    // latter. The larger of the two counts wins, which keeps a bar from lagging behind what its
    // requests have already carried.
    auto [done, total] = job.progress->get();
    // A transfer's bytes that moved, those its requests carry included.
    if (job.kind != JobKind::Paste) done = std::max(done, job.view.bytes);
    const double secs = std::chrono::duration<double>(now - job.started).count();
    const char* glyph = job.kind == JobKind::Upload ? "\u2B06 " : job.kind == JobKind::Download ? "\u2B07 " : "\u21C4 ";
    // The Cancel buttons share one caption, so the job's id tells them apart. An index would hand
    // a pressed button to the next job when a row above it ends.
    ImGui::PushID(static_cast<int>(job.id));
    ui::label(glyph + job.label.shown());
    ImGui::SameLine();
    // An unknown total gives an empty bar instead of a division by zero, and done can exceed total
    // once request bytes count, hence the cap at 1.
    const float frac = total ? std::min(1.0f, static_cast<float>(done) / static_cast<float>(total)) : 0.0f;
    ImGui::ProgressBar(frac, ImVec2(180, 0), "");
    ImGui::SameLine();
    std::string line;
    if (job.kind == JobKind::Paste) {
      // Cancelling a paste raises its flag; the job stays listed until the item in hand is
      // finished, and the line says so meanwhile.
      line = job.cancel_flag && job.cancel_flag->load() ? t_or("cloud.paste_stopping", "Stopping after the current item\u2026")
                                                        : std::to_string(done) + " / " + std::to_string(total);
    } else if (total && done >= total) {
      // The bytes have all moved, yet the job is still listed because its end has not been taken
      // in. An unknown total skips this, since 0 would count as reached.
      line = tr(ctext::kFinishing);
    } else {
      // After the size at most one note follows, by rank: the stall, then an upload waiting for
      // the network, then the rate. A stalled job therefore shows no speed, and a rate that would
      // print as zero is left out.
      line = size_text(done) + (total ? " / " + size_text(total) : std::string());
      // A job whose bytes stand still, or an upload held up by the network,
      // says whom it waits for.
      if (job.view.stalled && page.client)
        line += " · " + stalled_for_line(core::server_label(page.client->base_url), *job.view.stalled, job.stalled_held,
                                         translate);
      else if (job.waiting->load() == cl::UploadWait::Network && page.client)
        line += " · " + waiting_for_text(page.client->base_url);
      else if (job.view.rate && !speed_shows_zero(*job.view.rate))
        line += " · " + format_speed(*job.view.rate);
    }
    line += " · " + format_seconds(static_cast<std::int64_t>(secs));
    // Cut to leave Cancel its room at the row's end (a wait's words are
    // long); the whole line on hover.
    const std::string cancel = tr(ctext::kCancel);
    const ImGuiStyle& style = ImGui::GetStyle();
    // Cancel's width with its padding and one gap is kept free at the end of the row. The text is
    // allowed 60 pixels even if that is more than remains, so a very narrow window cuts the line
    // but still shows its start.
    const float cancel_w = ui::text_size(cancel, 15).x + style.FramePadding.x * 2 + style.ItemSpacing.x;
    const std::string shown = ui::fit_to_width(line, std::max(ImGui::GetContentRegionAvail().x - cancel_w, 60.0f));
    ui::weak(shown);
    if (shown != line) ui::hover_text(line);
    ImGui::SameLine();
    if (ui::button(cancel)) slot.set(act::CancelJob{job.id});
    ImGui::PopID();
  }
}

// The height of the Transfers card's rows: up to five, scrolled beyond.
float transfer_rows_height(const CloudPage& page) {
  const float row = ImGui::GetFrameHeightWithSpacing();
  // The card and transfers_card_room both ask here, so they agree on the height. With rows 29
  // high, three jobs give 91 and six would give 178, which is capped at 150 and scrolls.
  return std::min(150.0f, row * static_cast<float>(page.jobs.size()) + 4);
}

constexpr float kTransfersGap = 8;

// The room the Transfers card takes below the page's list, the gap above
// it included, or 0 while there is no transfer. The list ends above it, so
// that a card that comes or goes moves nothing a click may aim at.
float transfers_card_room(const CloudPage& page) {
  if (page.jobs.empty()) return 0;
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  const ui::CardStyle card;
  const float title = ui::text_size("Transfers", 15, ui::Family::Bold).y;
  // Has to add up what transfers_card draws: the gap, both margins, the title, the rows and the
  // item spacing between them. Whatever is added to that card needs its height here, or the card
  // outgrows the room the list left.
  return kTransfersGap + 2 * card.margin + title + transfer_rows_height(page) + 4 * spacing;
}

void transfers_card(CloudPage& page, Slot& slot, CloudTime now) {
  ui::space(kTransfersGap);
  ui::begin_card();
  ui::strong(t_fmt("s3.transfers_n", "Transfers ({n})", {{"n", std::to_string(page.jobs.size())}}));
  ImGui::BeginChild("##cloud-transfers", ImVec2(0, transfer_rows_height(page)));
  job_rows(page, slot, now);
  ImGui::EndChild();
  ui::end_card();
}

// ---------------------------------------------------------------- files tab

void item_menu(CloudPage& page, Slot& slot, std::size_t i) {
  // Serves the row's context menu and the popup of its button alike; which entries there are and
  // what they do comes from item_menu_entries. An entry without an action does nothing on a click
  // and leaves the menu open.
  for (const MenuEntry& m : item_menu_entries(page, i)) {
    if (m.kind == MenuEntry::Kind::Separator) {
      ImGui::Separator();
      continue;
    }
    if (m.danger) ImGui::PushStyleColor(ImGuiCol_Text, ui::col4(current_palette().error_text));
    const bool clicked = item(m.text);
    if (m.danger) ImGui::PopStyleColor();
    if (!m.tip.empty()) ui::hover_text(m.tip);
    if (clicked && m.action) {
      slot.set(*m.action);
      ImGui::CloseCurrentPopup();
    }
  }
}

std::string modified_text(const cl::Entry& e) { return e.modified ? format_datetime_utc(*e.modified) : "—"; }

// The page's dragged items, while a drag of the file table runs.
const std::vector<ClipItem>* dragged_items(const CloudPage& page) {
  // Null unless a drag of this page's own type runs and has items, so callers need no other test.
  // The pointer leads into page.drag_items, which the table refills while a row is dragged: use it
  // at once and copy the items into the action.
  const ImGuiPayload* p = ImGui::GetDragDropPayload();
  if (!p || !p->IsDataType(kDragPayload) || page.drag_items.empty()) return nullptr;
  return &page.drag_items;
}

// A crumb button as a drop target for `path`: highlighted while allowed
// items hover it, `DropOnFolder` on release (a copy with Ctrl held).
void crumb_drop_target(const CloudPage& page, const std::string& path, Slot& slot) {
  const std::vector<ClipItem>* items = dragged_items(page);
  if (!items || !move_target_allowed(*items, path, true)) return;
  // During a drag the dragged row is the active item and would block hovering elsewhere; the flag
  // lifts that.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem)) {
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    ImGui::GetWindowDrawList()->AddRect(ImVec2(a.x - 3, a.y - 3), ImVec2(b.x + 3, b.y + 3),
                                        ui::col(current_palette().selection_fill), 4, 0, 1.5f);
  }
  if (ImGui::BeginDragDropTarget()) {
    // Gives a payload only in the frame of the release, so Ctrl is read at that moment and not at
    // the start of the drag. ImGui's own frame is switched off because one is drawn above.
    if (ImGui::AcceptDragDropPayload(kDragPayload, ImGuiDragDropFlags_AcceptNoDrawDefaultRect))
      slot.set(act::DropOnFolder{*items, path, ImGui::GetIO().KeyCtrl});
    ImGui::EndDragDropTarget();
  }
}

void breadcrumbs(CloudPage& page, Slot& slot, bool busy) {
  const std::vector<Crumb> crumbs = breadcrumbs_of(page.path);
  for (std::size_t i = 0; i < crumbs.size(); ++i) {
    const Crumb& c = crumbs[i];
    // A path can hold the same folder name twice, such as a/b/a, so the index keeps the crumb
    // buttons' ids apart.
    ImGui::PushID(static_cast<int>(i));
    if (i) {
      ImGui::SameLine();
      ui::weak("/");
      ImGui::SameLine();
    }
    if (c.current) {
      ImGui::AlignTextToFramePadding();
      ui::label(i == 0 ? c.text + "/" : c.text);
    } else {
      if (ui::button(c.text + "##crumb", {.enabled = !busy})) slot.set(act::GoTo{c.path});
      // Works on the item drawn last, so it has to follow the crumb button directly.
      crumb_drop_target(page, c.path, slot);
    }
    ImGui::PopID();
  }
  if (!page.path.empty()) {
    ImGui::SameLine();
    if (ui::button(translate("s3.nav_up") + "##cloud-up", {.enabled = !busy})) slot.set(act::GoUp{});
  }
}

// The right end of the toolbar: the speed test, the QUIC switch with its
// label and the refresh button, right-most.
void top_toolbar(CloudPage& page, Slot& slot, bool busy) {
  const ImGuiStyle& st = ImGui::GetStyle();
  const std::string speed = translate("cloud.speedtest"), quic = translate("cloud.quic_toggle");
  const float speed_w = ui::text_size(speed, 15).x + st.FramePadding.x * 2;
  const float quic_w = ui::text_size(quic, 15).x;
  // Adds up the items drawn below in their order: button, gap 10, switch 40, spacing, label, gap
  // 10, refresh 32. A change to one of them has to be made here as well, or the group misses the
  // right edge.
  const float total = speed_w + 10 + 40 + st.ItemSpacing.x + quic_w + 10 + 32;
  // At the row's right end; under the buttons when they leave no room.
  ui::right_align_next(total);
  if (ui::button(speed + "##cloud-speedtest", {.enabled = !busy})) slot.set(act::StartSpeedTest{});
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ui::hover_text(translate("cloud.speedtest_tip"));
  ImGui::SameLine(0, 10);
  {
    // The switch turns a copy, and the page's own flag flips when ToggleQuic is applied after
    // drawing, so the value holds for the whole frame.
    bool on = page.quic_uploads;
    if (busy) ImGui::BeginDisabled();
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 7);
    if (ui::toggle_switch(on)) slot.set(act::ToggleQuic{});
    ui::log_clickable(quic);
    if (busy) ImGui::EndDisabled();
  }
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  ui::label(quic);
  if (ImGui::IsItemHovered()) ui::hover_text(translate("cloud.quic_tip"));
  ImGui::SameLine(0, 10);
  {
    ui::FontScope glyph(16);
    if (ui::button("\u27F3##cloud-refresh", {.min_size = ImVec2(32, 32), .enabled = !busy})) slot.set(act::Refresh{});
  }
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ui::hover_text(tr(ctext::kCommonRefresh));
}

// The row wraps where the window is narrow or the words long: each button
// goes on the line while it still fits, the right group last.
void files_toolbar(CloudPage& page, Slot& slot, bool busy) {
  const std::string upload = translate("s3.upload_file"), folder = translate("s3.upload_folder"),
                    make = translate("s3.new_folder"), paste = tr(ctext::kPaste);
  // Only one native file dialog may be open, for files or folders alike; pick_running is the flag
  // that spawn_pick tests too.
  if (ui::button(upload + "##cloud", {.enabled = !busy && !page.pick_running})) slot.set(act::UploadFiles{});
  ui::wrap_next(ui::button_width(folder));
  if (ui::button(folder + "##cloud", {.enabled = !busy && !page.pick_running})) slot.set(act::UploadFolder{});
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ui::hover_text(translate("s3.upload_folder_tip"));
  ui::wrap_next(ui::button_width(make));
  if (ui::button(make + "##cloud", {.enabled = !busy})) slot.set(act::StartNewFolder{});
  ui::wrap_next(ui::button_width(paste));
  if (ui::button(paste, {.enabled = !busy && !page.clipboard.empty()})) slot.set(act::Paste{});
  if (!page.clipboard.empty() && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    const std::string n = std::to_string(page.clipboard.size());
    std::string tip = page.clipboard_cut ? t_fmt("cloud.paste_tip_move", "Move {n} item(s) here:", {{"n", n}})
                                         : t_fmt("cloud.paste_tip_copy", "Copy {n} item(s) here:", {{"n", n}});
    for (std::size_t i = 0; i < page.clipboard.size() && i < 12; ++i) tip += "\n" + page.clipboard[i].name;
    if (page.clipboard.size() > 12) tip += "\n\u2026";
    ui::hover_text(tip);
  }
  if (!page.selection.empty()) {
    const std::string n = t_fmt("cloud.selected_n", "{n} selected", {{"n", std::to_string(page.selection.size())}});
    ui::wrap_next(ui::text_size(n, 15).x);
    ImGui::AlignTextToFramePadding();
    ui::weak(n);
  }
  top_toolbar(page, slot, busy);
}

void new_folder_row(CloudPage& page, Slot& slot) {
  ImGui::AlignTextToFramePadding();
  ui::label(tr(ctext::kNewFolderLabel));
  ImGui::SameLine();
  // The number names the widget that should take the keyboard. StartNewFolder stores the same 0 in
  // focus_target; a new field needs a number that matches on both sides.
  focus_once(page, 0);
  text_field("##cloud-new-folder", page.new_folder_name, 260);
  // Enter ends the edit, so deactivation and the key fall in one frame. The key alone would also
  // react to Enter pressed elsewhere, and deactivation alone to a click beside the field.
  const bool enter = ImGui::IsItemDeactivated() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter));
  if (enter) slot.set(act::ConfirmNewFolder{});
  ImGui::SameLine();
  if (ui::button(t_or("common.create", "Create") + "##new-folder")) slot.set(act::ConfirmNewFolder{});
  ImGui::SameLine();
  if (ui::button(tr(ctext::kCancel) + "##new-folder")) slot.set(act::CancelNewFolder{});
}

// The row being renamed, in place of its name: the label, the field (Enter
// saves), Save and Cancel, on one line `width` wide.
void rename_row(CloudPage& page, Slot& slot, const std::string& name, float width) {
  const std::string label = trf(ctext::kRenameTo, {{"name", name}});
  const std::string save = tr(ctext::kSave), cancel = tr(ctext::kCancel);
  const ImGuiStyle& style = ImGui::GetStyle();
  const float buttons = ui::text_size(save, 15).x + ui::text_size(cancel, 15).x + 4 * style.FramePadding.x +
                        3 * style.ItemSpacing.x;
  ImGui::AlignTextToFramePadding();
  ui::label(label);
  ImGui::SameLine();
  focus_once(page, 9);
  // The field takes what the label and the buttons leave: in a width of 500 with a label of 80 and
  // buttons of 130 it gets 282. It stays at 120 or more, even if the row then grows past its
  // column.
  text_field("##rename", page.rename_text, std::max(120.0f, width - 8 - ui::text_size(label, 15).x - buttons));
  if (ImGui::IsItemDeactivated() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)))
    slot.set(act::ConfirmRename{});
  ImGui::SameLine();
  if (ui::button(save + "##rename")) slot.set(act::ConfirmRename{});
  ImGui::SameLine();
  if (ui::button(cancel + "##rename")) slot.set(act::CancelRename{});
}

void empty_folder(Slot& slot) {
  ui::space(18);
  const std::string title = tr(ctext::kEmptyTitle), body = tr(ctext::kEmptyBody);
  centre_next(ui::text_size(title, 20, ui::Family::Bold).x);
  ui::label(title, {.size = 20, .role = ui::Role::Strong});
  centre_next(ui::text_size(body, 15).x);
  ui::weak(body);
  ui::space(10);
  const std::string up = translate("s3.upload_file"), mk = translate("s3.new_folder");
  const float pad = ImGui::GetStyle().FramePadding.x * 2;
  centre_next(ui::text_size(up, 15).x + ui::text_size(mk, 15).x + 2 * pad + ImGui::GetStyle().ItemSpacing.x);
  if (ui::button(up + "##empty")) slot.set(act::UploadFiles{});
  ImGui::SameLine();
  if (ui::button(mk + "##empty")) slot.set(act::StartNewFolder{});
}

void file_table(CloudPage& page, Slot& slot, bool busy) {
  // The three other columns take 90, 150 and 100, and 50 more are kept free. At 800 available the
  // names get 410; below 570 they stay at 180.
  const float name_w = std::max(180.0f, ImGui::GetContentRegionAvail().x - 390);
  const ImGuiTableFlags flags = ImGuiTableFlags_RowBg | ImGuiTableFlags_ScrollY | ImGuiTableFlags_SizingFixedFit;
  // Leaves the Transfers card its room below, which is 0 without jobs, so the list gets shorter
  // from the bottom and its rows stay put. It keeps 160 even where that is more than is left.
  const float height = std::max(160.0f, ImGui::GetContentRegionAvail().y - 12 - transfers_card_room(page));
  // EndTable may be called only after a BeginTable that returned true, so a clipped table leaves
  // here.
  if (!ImGui::BeginTable("##cloud-files", 4, flags, ImVec2(0, height))) return;
  ImGui::TableSetupColumn(ui::shown_text(tr(ctext::kColName)).c_str(), ImGuiTableColumnFlags_WidthFixed, name_w);
  ImGui::TableSetupColumn(ui::shown_text(tr(ctext::kColSize)).c_str(), ImGuiTableColumnFlags_WidthFixed, 90);
  ImGui::TableSetupColumn(ui::shown_text(tr(ctext::kColModified)).c_str(), ImGuiTableColumnFlags_WidthFixed, 150);
  ImGui::TableSetupColumn(ui::shown_text(tr(ctext::kColActions)).c_str(), ImGuiTableColumnFlags_WidthFixed, 100);
  ImGui::TableSetupScrollFreeze(0, 1);
  ImGui::TableHeadersRow();
  const ImGuiIO& io = ImGui::GetIO();
  for (std::size_t i = 0; i < page.entries.size(); ++i) {
    const cl::Entry& e = page.entries[i];
    ImGui::PushID(static_cast<int>(i));
    ImGui::TableNextRow(0, 28);
    ImGui::TableSetColumnIndex(0);
    // rename_index is an optional, and an empty one equals no row. The row under rename has no
    // selectable, so it can be neither dragged nor dropped on and has no context menu; its button
    // at the right remains.
    if (page.rename_index == i) {
      rename_row(page, slot, e.name, name_w);
    } else {
      const std::string text = (e.is_dir ? "\U0001F4C1 " : "\U0001F4C4 ") + e.name;
      const std::string here = join_remote_path(page.path, e.name);
      // Matched by full remote path, so only entries in the folder they were cut from are dimmed,
      // not files of the same name elsewhere.
      const bool cut = page.clipboard_cut && std::any_of(page.clipboard.begin(), page.clipboard.end(),
                                                         [&](const ClipItem& c) { return c.path == here; });
      if (cut) ImGui::PushStyleVar(ImGuiStyleVar_Alpha, 0.5f);
      // The calls from here to the drag source (hover, click, context menu, drop target) ask about
      // the item drawn last, which is this selectable. A widget put between them in the row would
      // take over those roles.
      if (ui::selectable(text, page.selection.count(i) > 0, ImVec2(0, 22))) {
        slot.set(act::SelectEntry{i, io.KeyCtrl || io.KeySuper, io.KeyShift});
      }
      if (cut) ImGui::PopStyleVar();
      if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(0) && !busy) {
        if (e.is_dir)
          slot.set(act::OpenFolder{e.name});
        else
          slot.set(act::Download{i});
      }
      // The right click also selects the row, so that what is marked and what the menu was opened
      // on agree.
      if (ImGui::IsItemClicked(1)) slot.set(act::SelectForMenu{i});
      if (ImGui::BeginPopupContextItem("##row-menu")) {
        item_menu(page, slot, i);
        ImGui::EndPopup();
      }
      if (e.is_dir) {
        const std::vector<ClipItem>* items = dragged_items(page);
        // A folder that may not take the items is no target at all. The items are copied into the
        // action, as page.drag_items is emptied when the drag is over.
        if (items && move_target_allowed(*items, here, true) && ImGui::BeginDragDropTarget()) {
          if (ImGui::AcceptDragDropPayload(kDragPayload)) slot.set(act::DropOnFolder{*items, here, io.KeyCtrl});
          ImGui::EndDragDropTarget();
        }
      }
      if (ImGui::BeginDragDropSource(ImGuiDragDropFlags_SourceNoPreviewTooltip)) {
        // The dragged items: the selection when the row is part of it, else the row.
        std::vector<std::size_t> which;
        if (page.selection.count(i))
          which.assign(page.selection.begin(), page.selection.end());
        else
          which = {i};
        // The drop works with these copies of path and name, not with row numbers, which belong to
        // the listing of this frame.
        page.drag_items = clip_items(page, which);
        ImGui::SetDragDropPayload(kDragPayload, &i, sizeof(i));
        ImGui::EndDragDropSource();
      }
    }
    ImGui::TableSetColumnIndex(1);
    ui::weak(e.is_dir ? "—" : size_text(e.size));
    ImGui::TableSetColumnIndex(2);
    ui::weak(modified_text(e));
    ImGui::TableSetColumnIndex(3);
    if (e.is_dir) {
      if (ui::button("\u203A##open", {.enabled = !busy})) slot.set(act::OpenFolder{e.name});
      ui::hover_text(tr(ctext::kOpen));
      ImGui::SameLine();
    }
    if (ui::button("\u2022\u2022\u2022")) ImGui::OpenPopup("##row-actions");
    if (ImGui::BeginPopup("##row-actions")) {
      item_menu(page, slot, i);
      ImGui::EndPopup();
    }
    ImGui::PopID();
  }
  ImGui::EndTable();
}

// The drag hint beside the pointer: what is dragged and how to copy.
void drag_hint(const CloudPage& page) {
  const std::vector<ClipItem>* items = dragged_items(page);
  if (!items) return;
  const ImVec2 m = ImGui::GetIO().MousePos;
  // Set off from the pointer and closed to input, so the hint window does not itself become the
  // hovered thing and hide the drop target below.
  ImGui::SetNextWindowPos(ImVec2(m.x + 14, m.y + 10));
  ImGui::Begin("##cloud-drag-hint", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoInputs |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav |
                   ImGuiWindowFlags_Tooltip);
  if (items->size() == 1)
    ui::label(std::string(items->front().is_dir ? "\U0001F4C1" : "\U0001F4C4") + " " + items->front().name);
  else
    ui::label(items_label(items->size()));
  ui::weak(t_or("cloud.drag_ctrl_copy", "hold Ctrl to copy"));
  ImGui::End();
}

FilesKeys keys_of_frame() {
  FilesKeys k;
  const ImGuiIO& io = ImGui::GetIO();
  const bool ctrl = io.KeyCtrl || io.KeySuper;
  k.copy = ctrl && ImGui::IsKeyPressed('C');
  k.cut = ctrl && ImGui::IsKeyPressed('X');
  k.paste = ctrl && ImGui::IsKeyPressed('V');
  k.escape = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape));
  k.enter = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)) ||
            ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter));
  k.del = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Delete));
  k.f2 = ImGui::IsKeyPressed(kKeyF2);
  return k;
}

void files_keys(CloudPage& page, Slot& slot, bool disabled, bool busy) {
  // Keys must not act behind a dialog or the speed test window: those read Enter or Escape for
  // themselves, and one press would be used twice.
  if (disabled || any_dialog_open(page) || page.speedtest_window) return;
  // No widget holds the keyboard (a text field, an open menu).
  if (ImGui::GetIO().WantTextInput || ImGui::GetActiveID() != 0 ||
      ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId))
    return;
  // Shares the slot with the widgets, so a shortcut is applied at the end of the frame like a
  // click. busy is passed on, since which keys remain allowed is decided there.
  if (auto a = files_shortcut(page, keys_of_frame(), busy)) slot.set(std::move(*a));
}

void speedtest_window(CloudPage& page);

void transport_block(CloudPage& page, Slot& slot, bool busy);

// The collapsing "Advanced" section of the transport settings, named by its
// translated title. With the Advanced switch set it is open in every frame:
// a click on its header closes it in no frame, not even the one of the
// click. Otherwise it starts closed and the toolkit keeps the user's choice.
void advanced_section(CloudPage& page, Slot& slot, bool busy) {
  const std::string title = ui::shown_text(t_or("settings.advanced", "Advanced"));
  const bool held_open = advanced_mode();
  if (held_open) ImGui::SetNextItemOpen(true, ImGuiCond_Always);
  bool open = false;
  {
    ui::FontScope small(12.5f);
    ImGui::PushStyleColor(ImGuiCol_Text, ui::col4(current_palette().weak_text()));
    // TreeNodeEx pushes an id only when it reports open, while held_open can show the body in a
    // frame in which it reports closed. So the automatic push is off and the body does its own,
    // which keeps push and pop paired.
    open = ImGui::TreeNodeEx(title.c_str(), ImGuiTreeNodeFlags_NoTreePushOnOpen) || held_open;
    ImGui::PopStyleColor();
  }
  ui::log_clickable(title);
  if (!open) return;
  // The body's identities and indent as the header's own push gives them.
  ImGui::TreePush(title.c_str());
  transport_block(page, slot, busy);
  ImGui::TreePop();
}

void files_tab(GuiApp& app, CloudPage& page, Slot& slot, bool disabled, bool busy) {
  files_keys(page, slot, disabled, busy);
  files_toolbar(page, slot, busy);
  ui::begin_card();
  ImGui::AlignTextToFramePadding();
  ui::label(tr(ctext::kSaveTo));
  ImGui::SameLine();
  ImGui::SetNextItemWidth(360);
  // Edits the preference directly, not through the slot; a download reads cloud_dest_dir when its
  // action is applied.
  ImGui::InputText("##cloud-save-to", &app.prefs.cloud_dest_dir);
  ui::space(2);
  advanced_section(page, slot, busy);
  ui::end_card();
  if (page.speedtest_window) speedtest_window(page);
  ui::space(8);
  breadcrumbs(page, slot, busy);
  // A reload of a listed folder says so on the crumbs' line: the rows below
  // stay where they were drawn.
  if (page.listing_busy && !page.entries.empty()) {
    ui::wrap_next(ui::listing_line_width(server_of(page)), 16);
    ui::listing_line(server_of(page));
  }
  ui::space(4);
  if (page.new_folder_open) {
    ui::begin_card();
    new_folder_row(page, slot);
    ui::end_card();
  }
  // An empty list means two things: still loading, which gets the waiting text, or loaded and
  // empty, which gets the invitation further down. A reload with rows keeps the table, as rows
  // that vanish for a moment would take a click away from the user.
  if (page.listing_busy && page.entries.empty()) {
    listing_centred(page);
    return;
  }
  if (!page.listing_busy && page.entries.empty()) {
    ui::space(24);
    ui::begin_card({.min_height = 130});
    empty_folder(slot);
    ui::end_card();
    return;
  }
  ui::begin_card();
  file_table(page, slot, busy);
  ui::end_card();
}

void draw_cloud_tabs(CloudPage& page, Slot& slot) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(22, ImGui::GetStyle().ItemSpacing.y));
  if (tab(!page.shares_tab, t_or("cloud.files", "Files"))) slot.set(act::ShowFiles{});
  ImGui::SameLine();
  if (tab(page.shares_tab, trf(ctext::kSharedLinksCount, {{"n", std::to_string(page.shares.size())}})))
    slot.set(act::ShowShares{});
  ImGui::PopStyleVar();
}

// Chooses one of three contents in order: sign in, connecting, the connected page. Each rules out
// the later ones, so the code of the two tabs may assume a connected page.
void draw_cloud_body(GuiApp& app, CloudPage& page, Slot& slot, bool disabled, bool signed_in, CloudTime now) {
  // Only the body is disabled; the dialogs are drawn after it by show_cloud_page and stay usable.
  // The matching EndDisabled at the end relies on there being no early return in between.
  if (disabled) ImGui::BeginDisabled();
  draw_cloud_tabs(page, slot);
  ui::space(6);
  ImGui::Separator();
  if (!signed_in || page.signin_needed) {
    ui::space(32);
    ui::begin_card({.min_height = 150});
    signin_panel(slot);
    ui::end_card();
  } else if (!page.connected) {
    ui::space(24);
    connecting_card(page, slot);
  } else {
    message_card(page, slot);
    if (page.shares_tab)
      shares_tab(app, page, slot);
    else
      files_tab(app, page, slot, disabled, page.any_busy());
    // Below the list, in the room the list left for it.
    if (!page.jobs.empty()) transfers_card(page, slot, now);
  }
  if (disabled) ImGui::EndDisabled();
}

// ---------------------------------------------------------------- dialogs

void delete_dialog(CloudPage& page, Slot& slot) {
  if (!page.pending_delete) return;
  // These are copies of the entries, made when the deletion was asked for, so a listing that
  // arrives while the dialog is open does not change what gets deleted.
  const auto& items = *page.pending_delete;
  const std::string title = items.size() == 1 ? trf(ctext::kDeleteTitle, {{"name", items.front().name}})
                                              : trf(ctext::kDeleteNTitle, {{"n", std::to_string(items.size())}});
  bool open = true;
  if (begin_window(title, 440, &open)) {
    ui::label(items.size() == 1 ? tr(items.front().is_dir ? ctext::kDeleteFolderBody : ctext::kDeleteFileBody)
                                : tr(ctext::kDeleteNBody),
              {.wrap = true});
    if (items.size() > 1) {
      for (std::size_t i = 0; i < items.size() && i < 8; ++i)
        ui::weak(std::string(items[i].is_dir ? "\U0001F4C1" : "\U0001F4C4") + " " + items[i].name);
      if (items.size() > 8) ui::weak("\u2026");
    }
    ui::space(8);
    focus_once(page, 4);
    if (ui::button(tr(ctext::kDelete) + "##confirm", {.text = current_palette().error_text}))
      slot.set(act::ConfirmDelete{});
    ImGui::SameLine();
    if (ui::button(tr(ctext::kCancel) + "##delete")) slot.set(act::CancelDelete{});
    const auto k = keys_of_dialog();
    if (k.confirm) slot.set(act::ConfirmDelete{});
    else if (k.cancel) slot.set(act::CancelDelete{});
  }
  // End pairs with begin_window in each case, also when that returned false and the content was
  // skipped, which is ImGui's rule for windows. open turns false when the window's own close
  // button is used and then counts as Cancel, here as in the dialogs below.
  ImGui::End();
  if (!open) slot.set(act::CancelDelete{});
}

void overwrite_dialog(CloudPage& page, Slot& slot) {
  if (!page.upload_conflict) return;
  bool open = true;
  if (begin_window(tr(ctext::kOverwriteTitle), 480, &open)) {
    ui::label(tr(ctext::kOverwriteBody));
    // Only the files already there are listed, but the confirmation sends the whole upload, the
    // files without a conflict included.
    for (const ConflictEntry& e : page.upload_conflict->existing)
      ui::weak(trf(ctext::kOverwriteItem,
                   {{"name", e.name}, {"size", size_text(e.size)}, {"date", e.modified ? format_datetime_utc(*e.modified) : "—"}}));
    ui::space(8);
    if (ui::button(tr(ctext::kOverwriteConfirm))) slot.set(act::OverwriteConfirm{});
    ImGui::SameLine();
    if (ui::button(tr(ctext::kCancel) + "##overwrite")) slot.set(act::OverwriteCancel{});
    const auto k = keys_of_dialog();
    if (k.confirm) slot.set(act::OverwriteConfirm{});
    else if (k.cancel) slot.set(act::OverwriteCancel{});
  }
  ImGui::End();
  if (!open) slot.set(act::OverwriteCancel{});
}

void download_conflict_dialog(CloudPage& page, Slot& slot) {
  if (!page.pending_download) return;
  bool open = true;
  if (begin_window(tr(ctext::kDlConflictTitle), 460, &open)) {
    // The cloud item's own name (a folder fetched as a ZIP without ".zip"),
    // then the full local path that is taken.
    ui::label(trf(ctext::kDlConflictBody, {{"name", page.pending_download->entry.name}}), {.wrap = true});
    ui::label(page.pending_download->dest, {.role = ui::Role::Weak, .wrap = true});
    ui::space(6);
    ui::label(tr(ctext::kDlConflictQuestion));
    ui::space(8);
    if (ui::button(tr(ctext::kDlReplace))) slot.set(act::DownloadReplace{});
    ImGui::SameLine();
    focus_once(page, 2);
    if (ui::button(tr(ctext::kDlKeepBoth))) slot.set(act::DownloadKeepBoth{});
    ImGui::SameLine();
    if (ui::button(tr(ctext::kCancel) + "##dlconflict")) slot.set(act::DownloadConflictCancel{});
    // Enter keeps both, the safe choice; Escape cancels.
    const auto k = keys_of_dialog();
    if (k.confirm) slot.set(act::DownloadKeepBoth{});
    else if (k.cancel) slot.set(act::DownloadConflictCancel{});
  }
  ImGui::End();
  if (!open) slot.set(act::DownloadConflictCancel{});
}

// A rename onto another file's name: Replace or Cancel; Enter and Escape
// both keep the file (the focus starts on Cancel).
void rename_conflict_dialog(CloudPage& page, Slot& slot) {
  if (!page.pending_rename) return;
  bool open = true;
  if (begin_window(trf(ctext::kConflictFileTitle, {{"name", page.pending_rename->to}}), 460, &open)) {
    const std::string last = remote_folder_name(page.path);
    ui::label(trf(ctext::kConflictFileBody, {{"folder", last.empty() ? tr(ctext::kRoot) : last}}), {.wrap = true});
    ui::space(8);
    if (ui::button(tr(ctext::kDlReplace) + "##rename-conflict")) slot.set(act::RenameReplace{});
    ImGui::SameLine();
    focus_once(page, 11);
    if (ui::button(tr(ctext::kCancel) + "##rename-conflict")) slot.set(act::RenameConflictCancel{});
    const auto k = keys_of_dialog();
    if (k.confirm || k.cancel) slot.set(act::RenameConflictCancel{});
  }
  ImGui::End();
  if (!open) slot.set(act::RenameConflictCancel{});
}

void paste_conflict_dialog(CloudPage& page, Slot& slot) {
  // The front item is the one that met a taken name; the answers act on it and then go on with the
  // rest. The count below leaves it out: with four items left it says three more.
  if (!page.paste_conflict || page.paste_conflict->items.empty()) return;
  const ClipItem& item = page.paste_conflict->items.front();
  const bool dir = page.paste_conflict_is_dir;
  bool open = true;
  if (begin_window(trf(dir ? ctext::kConflictFolderTitle : ctext::kConflictFileTitle, {{"name", item.name}}), 480, &open)) {
    const std::string last = remote_folder_name(page.paste_conflict->dest);
    const std::string folder = last.empty() ? tr(ctext::kRoot) : last;
    ui::label(dir ? tr(ctext::kConflictFolderBody) : trf(ctext::kConflictFileBody, {{"folder", folder}}), {.wrap = true});
    if (page.paste_conflict->items.size() > 1)
      ui::weak(t_fmt("cloud.conflict_remaining", "{n} more item(s) after this one",
                     {{"n", std::to_string(page.paste_conflict->items.size() - 1)}}));
    ui::space(8);
    // The confirm button takes the focus once per stored conflict (the page
    // asks for it with 6), so Enter right after the dialog opens confirms.
    focus_once(page, 6);
    if (ui::button(dir ? tr(ctext::kMerge) : tr(ctext::kDlReplace) + "##paste")) slot.set(act::ConflictConfirm{});
    ImGui::SameLine();
    if (ui::button(tr(ctext::kSkip))) slot.set(act::ConflictSkip{});
    ImGui::SameLine();
    if (ui::button(tr(ctext::kCancel) + "##pasteconflict")) slot.set(act::ConflictCancel{});
    const auto k = keys_of_dialog();
    if (k.confirm) slot.set(act::ConflictConfirm{});
    else if (k.cancel) slot.set(act::ConflictCancel{});
  }
  ImGui::End();
  if (!open) slot.set(act::ConflictCancel{});
}


// Draws a folder's line and then, if expanded, its subfolders by calling itself. The root is the
// empty path at depth 0, and each level moves 16 pixels right, so depth 2 starts at 32.
void draw_picker_node(FolderPicker& pk, Slot& slot, const std::string& path, const std::string& label, int depth) {
  ImGui::PushID(path.c_str());
  const bool open = pk.picker_expanded.count(path) > 0;
  if (depth) {
    ImGui::Dummy(ImVec2(16.0f * static_cast<float>(depth), 0));
    ImGui::SameLine(0, 0);
  }
  if (ui::button(open ? "▾##toggle" : "▸##toggle")) slot.set(act::PickerToggle{path});
  ImGui::SameLine();
  if (item("📁 " + label, pk.picker_path == path)) slot.set(act::PickerSelect{path});
  // Popped before the children are drawn, so each node's id comes from its own full path and not
  // from the chain of its parents.
  ImGui::PopID();
  if (!open) return;
  auto it = pk.picker_tree.find(path);
  // Expanded, but no list of children has been stored yet; the dots hold their place. A list that
  // is present but empty is different and draws nothing.
  if (it == pk.picker_tree.end() || !it->second) {
    ImGui::Dummy(ImVec2(16.0f * static_cast<float>(depth + 1), 0));
    ImGui::SameLine(0, 0);
    ui::weak("…");
    return;
  }
  for (const std::string& name : *it->second)
    draw_picker_node(pk, slot, join_remote_path(path, name), name, depth + 1);
}

void picker_window(CloudPage& page, Slot& slot) {
  if (!page.picker) return;
  FolderPicker& pk = *page.picker;
  const std::string what = pk.items.size() == 1 ? "“" + pk.items.front().name + "”" : items_label(pk.items.size());
  const std::string title = pk.move ? t_fmt("cloud.picker_move_title", "Move {what} to…", {{"what", what}})
                                    : t_fmt("cloud.picker_copy_title", "Copy {what} to…", {{"what", what}});
  bool open = true;
  if (begin_window(title, 460, &open)) {
    ImGui::BeginChild("##picker-tree", ImVec2(0, 260), true);
    draw_picker_node(pk, slot, "", tr(ctext::kRoot), 0);
    ImGui::EndChild();
    // An engaged picker_new_name means that the name row is open, even with an empty text; without
    // one the New folder button stands there.
    if (pk.picker_new_name) {
      focus_once(page, 8);
      text_field("##picker-new", *pk.picker_new_name, 240);
      if (ImGui::IsItemDeactivated() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)))
        slot.set(act::PickerCreateFolder{});
      ImGui::SameLine();
      if (ui::button(t_or("common.create", "Create") + "##picker", {.enabled = !pk.picker_mkdir_busy}))
        slot.set(act::PickerCreateFolder{});
      ImGui::SameLine();
      if (ui::button(tr(ctext::kCancel) + "##picker-new")) slot.set(act::PickerCancelNewFolder{});
    } else if (ui::button(tr(ctext::kNewFolder) + "##picker")) {
      slot.set(act::PickerNewFolder{});
    }
    if (pk.picker_error) ui::label("✕ " + *pk.picker_error, {.colour = kErrorRed, .wrap = true});
    // One reason governs three places: it is shown, it disables the button and it blocks Enter.
    // PickerConfirm asks once more before it starts the paste.
    const auto refusal = picker_refusal(pk);
    if (refusal) ui::weak(*refusal);
    ui::space(8);
    const std::string here = pk.move ? t_or("cloud.picker_move_here", "Move here") : t_or("cloud.picker_copy_here", "Copy here");
    if (ui::button(here, {.enabled = !refusal})) slot.set(act::PickerConfirm{});
    ImGui::SameLine();
    if (ui::button(tr(ctext::kCancel) + "##picker")) slot.set(act::PickerClose{});
    const auto k = keys_of_dialog();
    if (k.confirm && !refusal) slot.set(act::PickerConfirm{});
    else if (k.cancel) slot.set(act::PickerClose{});
  }
  ImGui::End();
  if (!open) slot.set(act::PickerClose{});
}


std::string rate(double bps) { return format_speed(bps); }

// One result card: title, what was measured, the dial, the rate, the breakdown.
void speed_result_card(const SpeedResultCard& c, double full_scale) {
  centred_label(c.title, {.role = ui::Role::Strong});
  centred_label(c.subtitle, {.size = 11, .role = ui::Role::Weak});
  centred_gauge(c.speed, 168, full_scale);
  if (c.no_rate)
    centred_label(*c.no_rate, {.size = 20, .role = ui::Role::Weak});
  else
    centred_label(rate(c.speed), {.size = 20, .role = ui::Role::Strong});
  centred_label(c.detail, {.size = 11.5f, .role = ui::Role::Weak});
}

// Upload, QUIC upload and Download in three equal columns on one scale.
void speedtest_result_columns(const cl::SpeedtestRecord& r, bool quic_tried) {
  const double full = speed_result_scale(r, speed_units_choice().load(std::memory_order_relaxed) == 1);
  if (!ImGui::BeginTable("##st-results", 3, ImGuiTableFlags_SizingStretchSame)) return;
  for (const auto& card : speed_result_cards(r, quic_tried)) {
    ImGui::TableNextColumn();
    speed_result_card(card, full);
  }
  ImGui::EndTable();
}

// "Cancel" while the test runs, "OK" after; a click closes the window.
void speedtest_close_button(bool running, bool& open) {
  const std::string label = (running ? tr(ctext::kCancel) : tr(ctext::kOk)) + "##st";
  // Measured on the caption up to ##, as the rest is id and not drawn. The minimum of 140 repeats
  // the button's min_size, so both have to change together or the button sits off centre.
  const float w = std::max(140.0f, ui::text_size(label.substr(0, label.find("##")), 15).x + 24);
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max((ImGui::GetContentRegionAvail().x - w) / 2, 0.0f));
  if (ui::button(label, {.fill = current_palette().selection_fill, .text = Rgba{255, 255, 255, 255}, .rounding = 6,
                         .min_size = ImVec2(140, 32)}))
    open = false;
}

void speedtest_window(CloudPage& page) {
  bool close = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape));
  // The layer behind takes the pointer: nothing under the window is used.
  dim(170);
  bool open = true;
  ImGui::SetNextWindowFocus();
  if (begin_window(translate("speedtest.title"), 600, &open)) {
    if (!page.speedtest_result) {
      std::string phase;
      {
        // The running test's phase is shared with its task, so the text is copied under the lock
        // and drawn after it is released.
        std::lock_guard lk(*page.speedtest_phase_lock);
        phase = *page.speedtest_phase;
      }
      ui::label(phase);
    } else {
      speedtest_result_columns(*page.speedtest_result, page.speedtest_quic);
    }
    ui::space(8);
    bool keep = true;
    speedtest_close_button(page.speedtest_busy, keep);
    if (!keep) close = true;
    ui::space(2);
  }
  ImGui::End();
  if (close || !open) {
    // Closing stops a running test; its scratch objects are the client's to remove.
    if (page.speedtest_busy) {
      page.speedtest_task.reset();
      page.speedtest_busy = false;
    }
    page.speedtest_window = false;
  } else if (page.speedtest_busy) {
    // The phase changes without any input, so frames are asked for until the test is over.
    ui::want_repaint_after(0.1f);
  }
}

}  // namespace

// Drawn by the frame update over whatever page shows: the status bar's
// summary opens it from every page.
void cloud_account_window(GuiApp& app) {
  if (!app.show_cloud_account) return;
  // Without a status there is nothing to show: the flag goes, so no empty
  // window (and no modal state without a window) stays behind.
  if (!app.cloud_page || !app.cloud_page->status) {
    app.show_cloud_account = false;
    return;
  }
  CloudPage& page = *app.cloud_page;
  bool open = true;
  if (begin_window(tr(ctext::kAccountTitle), 480, &open)) {
    // The page behind waits while the window is open: Escape is its own.
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) open = false;
    const cl::CloudStatus& s = *page.status;
    ImGui::Dummy(ImVec2(400, 0));
    const AccountRecord account = read_shared(app.account);
    if (account.display) {
      // Who is signed in, the claimed @tag (a click copies it) or the way
      // to the claim dialog.
      ui::strong(*account.display);
      const tag_ui::TagUiState* tags = app.tag_ui.get();
      if (tags && tags->claimed_tag) {
        ImGui::SameLine();
        std::string copied;
        ui::tag_copy_button(*tags->claimed_tag, copied);
        if (!copied.empty()) {
          ImGui::SetClipboardText(copied.c_str());
          set_status_message(app, LocalText::of("tag.copy_toast"));
        }
      } else if (tags && tags->profile_loaded && !tags->tag_unsupported) {
        ui::space(4);
        if (ui::button(translate("tag.choose_menu") + "##account-claim")) {
          app.tag_ui->claim_requested = true;
          open = false;
        }
      }
      ui::space(8);
      ImGui::Separator();
      ui::space(4);
    }
    // The plan and, when the account's plan names one, its file size limit.
    ui::label(plan_text(s.plan));
    if (const auto plan = plan_line_texts(account.plan)) {
      ImGui::SameLine();
      ui::weak("\u00B7 " + fill(translate("host.max_file_size"), "{limit}", plan->second));
    }
    ui::space(6);
    // The lines wrap in the window's width: the longer translations need two.
    ui::label(trf(ctext::kStorageLine, {{"used", size_text(s.usage.bytes)}, {"cap", cap_text(s.limits.storage_bytes)}}),
              {.wrap = true});
    // A limit of 0 gets no bar, here and for the traffic below, as there is nothing to measure the
    // use against.
    if (s.limits.storage_bytes) ui::usage_bar(s.usage.bytes, s.limits.storage_bytes, "");
    ui::space(8);
    ui::label(trf(ctext::kTrafficLine, {{"month", s.traffic.month},
                                        {"up", size_text(s.traffic.ingress)},
                                        {"up_cap", cap_text(s.limits.ingress_bytes)},
                                        {"down", size_text(s.traffic.egress)},
                                        {"down_cap", cap_text(s.limits.egress_bytes)}}),
              {.wrap = true});
    if (s.limits.ingress_bytes) ui::usage_bar(s.traffic.ingress, s.limits.ingress_bytes, "\u2B06");
    if (s.limits.egress_bytes) ui::usage_bar(s.traffic.egress, s.limits.egress_bytes, "\u2B07");
    ui::space(8);
    ui::weak(trf(ctext::kSharedLinksCount, {{"n", std::to_string(page.shares.size())}}));
    ui::space(4);
    if (ui::button(tr(ctext::kClose) + "##account")) open = false;
  }
  ImGui::End();
  if (!open) app.show_cloud_account = false;
}

namespace {

// The transport block: QUIC switch, HTTP mode, the stored steering record.

// The body of the Advanced card: the HTTPS lane, its hint and the stored
// steering record (the QUIC switch is in the toolbar).
void transport_block(CloudPage& page, Slot& slot, bool busy) {
  ImGui::AlignTextToFramePadding();
  ui::label(tr(ctext::kHttpMode));
  ImGui::SameLine();
  static constexpr const ctext::Text* kModes[] = {&ctext::kHttpAuto, &ctext::kHttpH2, &ctext::kHttpHttp1};
  // kModes has three entries, and http_mode is 3 while nothing was chosen; the clamp keeps the
  // index inside the array and shows the last entry then.
  const std::uint8_t mode = page.http_mode > 2 ? 2 : page.http_mode;
  std::uint8_t chosen = mode;
  ImGui::SetNextItemWidth(220);
  if (busy) ImGui::BeginDisabled();
  const std::string closed = ui::shown_text(tr(*kModes[mode]));
  ui::check_combo_preview(closed);
  if (ImGui::BeginCombo("##cloud-http-mode", closed.c_str())) {
    for (std::uint8_t i = 0; i < 3; ++i)
      if (item(tr(*kModes[i]), mode == i)) chosen = i;
    ImGui::EndCombo();
  }
  if (busy) ImGui::EndDisabled();
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ui::hover_text(translate("cloud.http_mode_hint"));
  if (chosen != mode) slot.set(act::SetHttpMode{chosen});
  ui::label(translate("cloud.http_mode_hint"), {.size = 11.5f, .role = ui::Role::Weak, .wrap = true});
  if (!page.speedtest_record) {
    ui::weak(tr(ctext::kStRecordNone));
    return;
  }
  const cl::SpeedtestRecord& r = *page.speedtest_record;
  // The record's time comes from an earlier clock reading; after the clock was set back it may lie
  // ahead, and the age is then 0 rather than negative.
  const std::int64_t ago = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::time(nullptr)) - r.at);
  ui::weak(t_fmt("cloud.st_record", "Measured {ago} over {proto}: 1× {one}, {n}× {many}, QUIC {quic}",
                 {{"ago", format_time_left(ago)},
                  {"proto", r.protocol.value_or("HTTPS")},
                  {"one", rate(r.single_up_bps)},
                  {"n", std::to_string(r.parallel)},
                  {"many", rate(r.parallel_up_bps)},
                  {"quic", r.quic_up_bps ? rate(*r.quic_up_bps) : tr(ctext::kStNotMeasured)}}));
  ImGui::SameLine();
  if (ui::button(tr(ctext::kStForget), {.enabled = !busy})) slot.set(act::ForgetSpeedtestRecord{});
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ui::hover_text(translate("cloud.st_forget_tip"));
}

// ---------------------------------------------------------------- applying

void leave_folder(CloudPage& page, std::string to, const std::string& key) {
  // start_folder_listing gets no path, so page.path has to be set before it is called.
  // notify_pending_cancelled comes first, while the page still stands on the old folder.
  notify_pending_cancelled(page);
  page.path = std::move(to);
  page.new_folder_open = false;
  start_folder_listing(page, key);
}

void spawn_pick(GuiApp& app, CloudPage& page, bool folder) {
  // The guard keeps a second native dialog from opening. Without a runtime it returns before the
  // flag is set, as no result would come to clear it.
  if (page.pick_running || !app.runtime) return;
  page.pick_running = true;
  // The task holds copies of the handles it needs and touches neither app nor page, which belong
  // to the frame.
  app.runtime->spawn([lock = page.picks_lock, picks = page.picks, repainter = app.platform.repainter, folder] {
    auto r = core::run_native_picker(folder);
    // A cancelled or failed pick still pushes its empty list: take_upload_sources clears
    // pick_running on it, and without it the upload buttons would stay disabled.
    std::vector<UploadItem> items;
    if (r)
      for (auto& e : *r) items.push_back({std::move(e.path), folder});
    {
      std::lock_guard lk(*lock);
      picks->push_back(std::move(items));
    }
    if (repainter) repainter->request_repaint();
  });
}

// What an action's handler works on.
struct ActionScope {
  GuiApp& app;
  CloudPage& page;
  const std::string& key;
  // Asks for the listing and the status together, because a change to the files also changes the
  // storage use the status carries.
  void reload() const {
    start_folder_listing(page, key);
    start_status_refresh(page, key);
  }
};

PasteRequest paste_of(std::vector<ClipItem> items, std::string dest, bool move) {
  PasteRequest rq;
  // Read before the move below, after which items is empty and the count would be 0. total keeps
  // the original number while items shrinks as conflicts are answered.
  rq.total = items.size();
  rq.items = std::move(items);
  rq.dest = std::move(dest);
  rq.move = move;
  return rq;
}

// Each group below applies its own actions and returns false for the others.

// Tabs, folders, reloads, uploads and downloads, the transport settings.
template <class T>
bool apply_browse_action(const ActionScope& s, [[maybe_unused]] T& v) {
  // The chain is resolved at compile time for each action type. That is needed because v.index,
  // v.path and the like exist only in some of them. An action that matches no branch reaches the
  // final false and goes on to the next group.
  CloudPage& page = s.page;
  const std::string& key = s.key;
  if constexpr (std::is_same_v<T, act::ShowFiles>) page.shares_tab = false;
  else if constexpr (std::is_same_v<T, act::ShowShares>) {
    page.shares_tab = true;
    start_list_shares(page, key);
  } else if constexpr (std::is_same_v<T, act::Retry>) {
    page.error.reset();
    // Reloads what the user is looking at. While the page is not connected the tab does not
    // matter: the status has to come first, and reload asks for it.
    if (page.connected && page.shares_tab)
      start_list_shares(page, key);
    else
      s.reload();
  } else if constexpr (std::is_same_v<T, act::Refresh>) s.reload();
  else if constexpr (std::is_same_v<T, act::GoUp>) leave_folder(page, parent_path(page.path), key);
  else if constexpr (std::is_same_v<T, act::OpenFolder>) leave_folder(page, join_remote_path(page.path, v.name), key);
  else if constexpr (std::is_same_v<T, act::GoTo>) leave_folder(page, v.path, key);
  else if constexpr (std::is_same_v<T, act::UploadFiles>) spawn_pick(s.app, page, false);
  else if constexpr (std::is_same_v<T, act::UploadFolder>) spawn_pick(s.app, page, true);
  else if constexpr (std::is_same_v<T, act::Download>)
    download_cloud_item(page, key, s.app.prefs.cloud_dest_dir, v.index, false);
  else if constexpr (std::is_same_v<T, act::DownloadZip>)
    download_cloud_item(page, key, s.app.prefs.cloud_dest_dir, v.index, true);
  else if constexpr (std::is_same_v<T, act::CancelJob>) {
    if (cancel_cloud_job(page, v.id)) s.reload();
  } else if constexpr (std::is_same_v<T, act::StartSpeedTest>) start_speed_test(page, key);
  else if constexpr (std::is_same_v<T, act::ToggleQuic>) page.quic_uploads = !page.quic_uploads;
  else if constexpr (std::is_same_v<T, act::SetHttpMode>) page.http_mode = v.mode;
  else if constexpr (std::is_same_v<T, act::ForgetSpeedtestRecord>) {
    // Only the stored record goes here; the page's copy is read again by drain_cloud_messages at
    // its next call, when it sees the flag.
    cl::forget_speedtest(cloud_client(page, key).base_url);
    page.transport_refresh = true;
  } else if constexpr (std::is_same_v<T, act::DismissError>) page.error.reset();
  else return false;
  return true;
}

// Selection, deletion, the clipboard and pasting.
template <class T>
bool apply_selection_action(const ActionScope& s, [[maybe_unused]] T& v) {
  CloudPage& page = s.page;
  const std::string& key = s.key;
  if constexpr (std::is_same_v<T, act::AskDelete>) {
    // The indices are checked against the present list; those past its end are skipped, and if
    // none is left no dialog opens.
    std::vector<cl::Entry> list;
    for (std::size_t i : v.indices)
      if (i < page.entries.size()) list.push_back(page.entries[i]);
    if (!list.empty()) {
      page.pending_delete = std::move(list);
      page.focus_target = 4;
    }
  } else if constexpr (std::is_same_v<T, act::ConfirmDelete>) {
    // exchange empties the pending state before the work starts: the dialog closes and a second
    // confirmation finds nothing to do. The confirmations of the conflicts and of a revoke follow
    // the same pattern.
    if (auto d = std::exchange(page.pending_delete, std::nullopt)) start_delete(page, key, std::move(*d));
  } else if constexpr (std::is_same_v<T, act::CancelDelete>) page.pending_delete.reset();
  else if constexpr (std::is_same_v<T, act::SelectEntry>) select_entry(page, v.index, v.toggle, v.range);
  else if constexpr (std::is_same_v<T, act::SelectForMenu>) {
    // Only a row outside the selection replaces it. With rows 2, 3 and 4 selected, a right click
    // on 3 keeps all three and one on 7 leaves just 7.
    if (v.index < page.entries.size() && !page.selection.count(v.index)) {
      page.selection = {v.index};
      page.focus = v.index;
    }
  } else if constexpr (std::is_same_v<T, act::ClearSelection>) {
    page.selection.clear();
    page.focus.reset();
  } else if constexpr (std::is_same_v<T, act::Copy> || std::is_same_v<T, act::Cut>) {
    // front may be used only after set_clipboard has returned true, as it is invalid on an empty
    // list. The system clipboard gets the first path as plain text; pasting works from the page's
    // own list.
    if (set_clipboard(page, v.indices, std::is_same_v<T, act::Cut>))
      ImGui::SetClipboardText(page.clipboard.front().path.c_str());
  } else if constexpr (std::is_same_v<T, act::Paste>) {
    if (!page.clipboard.empty()) start_paste(page, key, paste_of(page.clipboard, page.path, page.clipboard_cut));
  } else if constexpr (std::is_same_v<T, act::DropOnFolder>)
    start_paste(page, key, paste_of(std::move(v.items), std::move(v.dest), !v.copy));
  else return false;
  return true;
}

// The answers to a paste that met a name already taken.
template <class T>
bool apply_paste_conflict_action(const ActionScope& s, T&) {
  CloudPage& page = s.page;
  if constexpr (std::is_same_v<T, act::ConflictConfirm>) {
    // The request goes out again with the item in question still at the front, so its counters
    // carry on. replace tells start_paste that the taken name has been agreed to.
    if (auto rq = std::exchange(page.paste_conflict, std::nullopt)) {
      rq->replace = true;
      start_paste(page, s.key, std::move(*rq));
    }
  } else if constexpr (std::is_same_v<T, act::ConflictSkip>) {
    if (auto rq = std::exchange(page.paste_conflict, std::nullopt)) {
      // The skipped item counts as done but not as pasted. Of five items with two pasted, skipping
      // the third gives done 3 and pasted 2, and two remain.
      rq->items.erase(rq->items.begin());
      ++rq->done;
      if (!rq->items.empty()) {
        start_paste(page, s.key, std::move(*rq));
      } else {
        // The last item was skipped, so no job will run that could report the end; the outcome is
        // put together here and applied like any other.
        PasteOutcome o;
        o.move = rq->move;
        o.pasted = rq->pasted;
        o.total = rq->total;
        apply_paste_outcome(page, std::move(o));
        s.reload();
      }
    }
  } else if constexpr (std::is_same_v<T, act::ConflictCancel>) {
    if (auto rq = std::exchange(page.paste_conflict, std::nullopt)) {
      PasteOutcome o;
      o.stopped = true;
      o.pasted = rq->pasted;
      o.total = rq->total;
      apply_paste_outcome(page, std::move(o));
      // Cancelling undoes nothing: items pasted before the conflict stay, and only then does the
      // listing need a reload.
      if (rq->pasted) s.reload();
    }
  } else return false;
  return true;
}

// Renaming and new folders.
template <class T>
bool apply_naming_action(const ActionScope& s, [[maybe_unused]] T& v) {
  CloudPage& page = s.page;
  if constexpr (std::is_same_v<T, act::StartRename>) {
    if (v.index < page.entries.size()) {
      page.rename_index = v.index;
      page.rename_text = page.entries[v.index].name;
      page.focus_target = 9;
    }
  } else if constexpr (std::is_same_v<T, act::ConfirmRename>) {
    if (!page.rename_index) return true;
    // One name, as on the Storages page: a "/" would make folders of it.
    if (auto bad = check_object_name(page.rename_text); bad && !core::trim_unicode_whitespace(page.rename_text).empty()) {
      // The row stays, with the keyboard in its field for the next name.
      show_error(page, *bad);
      page.focus_target = 9;
      return true;
    }
    // Rename mode ends here, whatever comes after, and both fields are emptied. The row number may
    // be stale if the list was replaced while the field was open, so it is checked before use.
    const std::size_t i = *std::exchange(page.rename_index, std::nullopt);
    const std::string to(core::trim_unicode_whitespace(std::exchange(page.rename_text, {})));
    if (i >= page.entries.size() || page.entries[i].is_dir) return true;
    const std::string from = page.entries[i].name;
    // Only another file counts: keeping the same name is no conflict, nor is a folder of that name
    // caught here.
    const bool taken = to != from && std::any_of(page.entries.begin(), page.entries.end(), [&](const cl::Entry& e) {
                         return e.name == to && !e.is_dir;
                       });
    if (taken) {
      // The server's rename would replace that file: asked first.
      page.pending_rename = PendingRename{from, to};
      page.focus_target = 11;
    } else {
      start_rename(page, s.key, from, to);
    }
  } else if constexpr (std::is_same_v<T, act::RenameReplace>) {
    if (auto r = std::exchange(page.pending_rename, std::nullopt)) start_rename(page, s.key, r->from, r->to);
  } else if constexpr (std::is_same_v<T, act::RenameConflictCancel>) {
    page.pending_rename.reset();
  } else if constexpr (std::is_same_v<T, act::CancelRename>) {
    page.rename_index.reset();
    page.rename_text.clear();
  } else if constexpr (std::is_same_v<T, act::StartNewFolder>) {
    page.new_folder_open = true;
    page.new_folder_name.clear();
    page.focus_target = 0;
  } else if constexpr (std::is_same_v<T, act::ConfirmNewFolder>) {
    // One name, as on the Storages page: a "/" would make nested folders.
    if (page.new_folder_open) {
      if (auto bad = check_object_name(page.new_folder_name);
          bad && !core::trim_unicode_whitespace(page.new_folder_name).empty()) {
        // The row stays open with its text and gets the keyboard back. A blank name does not stop
        // here and goes on to start_create_folder.
        show_error(page, *bad);
        page.focus_target = 0;
        return true;
      }
      page.new_folder_open = false;
      start_create_folder(page, s.key, std::exchange(page.new_folder_name, {}));
    }
  } else if constexpr (std::is_same_v<T, act::CancelNewFolder>) {
    page.new_folder_open = false;
    page.new_folder_name.clear();
  } else return false;
  return true;
}

void open_share_dialog(CloudPage& page, std::size_t index) {
  // An index past the end opens nothing. Otherwise the target is stored by path, so a later reload
  // of the listing does not move it to another entry.
  if (index >= page.entries.size()) return;
  const cl::Entry& e = page.entries[index];
  page.share_target = ShareTarget{join_remote_path(page.path, e.name), e.name, e.is_dir};
  // The fields outlive the dialog in the page, so the last share's message and password would show
  // up in the next one without this.
  page.share_name.clear();
  page.share_message.clear();
  page.share_password.clear();
  page.share_limit.clear();
  page.share_expiry = 3;
  page.share_error.reset();
  page.share_created.reset();
  page.focus_target = 0;
}

void open_share_edit(CloudPage& page, const std::string& token) {
  // Looked up by token, since positions can change when the shares are reloaded; a token that is
  // gone opens nothing.
  for (const cl::ShareInfo& s : page.shares) {
    if (s.token != token) continue;
    page.editing_share = s;
    page.edit_name = s.name.value_or("");
    page.edit_message = s.message.value_or("");
    page.edit_limit.clear();
    page.edit_password.clear();
    page.edit_expiry = 0;
    page.edit_remove_password = false;
    page.edit_error.reset();
    page.focus_target = 1;
    break;
  }
}

// Shared links: making, editing and revoking them.
template <class T>
bool apply_share_action(const ActionScope& s, [[maybe_unused]] T& v) {
  CloudPage& page = s.page;
  const std::string& key = s.key;
  if constexpr (std::is_same_v<T, act::OpenShareDialog>) open_share_dialog(page, v.index);
  else if constexpr (std::is_same_v<T, act::CreateShare>) start_create_share(page, key);
  else if constexpr (std::is_same_v<T, act::CloseShareDialog>) {
    page.share_target.reset();
    page.share_error.reset();
    page.share_created.reset();
  } else if constexpr (std::is_same_v<T, act::AskRevoke>) {
    page.revoke_token = v.token;
    page.focus_target = 5;
  } else if constexpr (std::is_same_v<T, act::ConfirmRevoke>) {
    if (auto t = std::exchange(page.revoke_token, std::nullopt)) start_revoke_share(page, key, std::move(*t));
  } else if constexpr (std::is_same_v<T, act::CancelRevoke>) page.revoke_token.reset();
  else if constexpr (std::is_same_v<T, act::EditShare>) open_share_edit(page, v.token);
  else if constexpr (std::is_same_v<T, act::SaveShareEdit>) start_update_share(page, key);
  else if constexpr (std::is_same_v<T, act::CloseShareEdit>) {
    page.editing_share.reset();
    page.edit_error.reset();
    page.edit_password.clear();
  } else return false;
  return true;
}

// The answers to an upload or a download that met a name already taken.
template <class T>
bool apply_transfer_conflict_action(const ActionScope& s, T&) {
  CloudPage& page = s.page;
  const std::string& key = s.key;
  if constexpr (std::is_same_v<T, act::OverwriteConfirm>) {
    if (auto c = std::exchange(page.upload_conflict, std::nullopt)) start_cloud_upload(page, key, std::move(c->items));
  } else if constexpr (std::is_same_v<T, act::OverwriteCancel>) page.upload_conflict.reset();
  else if constexpr (std::is_same_v<T, act::DownloadReplace>) {
    if (auto d = std::exchange(page.pending_download, std::nullopt))
      start_cloud_download(page, key, d->entry, d->dest, true, d->zip);
  } else if constexpr (std::is_same_v<T, act::DownloadKeepBoth>) {
    // keep_both_path is told whether the target is a folder. A folder fetched as a ZIP is saved as
    // one file, so it counts as a file. Replacing stays off, unlike in the branch above.
    if (auto d = std::exchange(page.pending_download, std::nullopt))
      start_cloud_download(page, key, d->entry, keep_both_path(d->dest, d->entry.is_dir && !d->zip), false, d->zip);
  } else if constexpr (std::is_same_v<T, act::DownloadConflictCancel>) page.pending_download.reset();
  else return false;
  return true;
}

// The folder picker of "Move to" and "Copy to".
template <class T>
bool apply_picker_action(const ActionScope& s, [[maybe_unused]] T& v) {
  CloudPage& page = s.page;
  const std::string& key = s.key;
  if constexpr (std::is_same_v<T, act::MoveTo> || std::is_same_v<T, act::CopyTo>) {
    for (std::string& f : open_picker(page, v.indices, std::is_same_v<T, act::MoveTo>))
      start_picker_listing(page, key, std::move(f));
  } else if constexpr (std::is_same_v<T, act::PickerToggle>) {
    // erase returns how many it removed: 1 means that the folder was open and is now closed, 0
    // that it was closed and has to be opened. Each opening asks for the list again, so it can
    // pick up changes.
    if (page.picker && page.picker->picker_expanded.erase(v.path) == 0) {
      page.picker->picker_expanded.insert(v.path);
      start_picker_listing(page, key, v.path);
    }
  } else if constexpr (std::is_same_v<T, act::PickerSelect>) {
    if (page.picker) {
      page.picker->picker_path = v.path;
      page.picker->picker_error.reset();
      start_picker_listing(page, key, v.path);
    }
  } else if constexpr (std::is_same_v<T, act::PickerNewFolder>) {
    if (page.picker) {
      page.picker->picker_new_name = std::string();
      page.focus_target = 8;
    }
  } else if constexpr (std::is_same_v<T, act::PickerCreateFolder>) start_picker_create_folder(page, key);
  else if constexpr (std::is_same_v<T, act::PickerCancelNewFolder>) {
    if (page.picker) page.picker->picker_new_name.reset();
  } else if constexpr (std::is_same_v<T, act::PickerConfirm>) {
    if (auto pk = std::exchange(page.picker, std::nullopt); pk && !picker_refusal(*pk))
      start_paste(page, key, paste_of(std::move(pk->items), pk->picker_path, pk->move));
  } else if constexpr (std::is_same_v<T, act::PickerClose>) page.picker.reset();
  else return false;
  return true;
}

// True for a sign-in request.
bool apply_action(GuiApp& app, CloudPage& page, CloudAction a, const std::string& key) {
  // Signing in is left to the caller. show_cloud_page takes that action out before it calls this,
  // so from there the result is false.
  if (std::holds_alternative<act::SignIn>(a)) return true;
  const ActionScope scope{app, page, key};
  // The groups are tried in order and || stops at the first that applies the action. A new action
  // type has to be added to one of them; one that none knows is dropped without a message.
  std::visit(
      [&](auto& v) {
        (void)(apply_browse_action(scope, v) || apply_selection_action(scope, v) ||
               apply_paste_conflict_action(scope, v) || apply_naming_action(scope, v) ||
               apply_share_action(scope, v) || apply_transfer_conflict_action(scope, v) ||
               apply_picker_action(scope, v));
      },
      a);
  return false;
}

// Drains the channel and applies each message; then the follow-up requests.
void drain_cloud_messages(CloudPage& page, const std::string& key, CloudTime now) {
  // The stored record is read only when something asked for it and not in each frame; the base URL
  // chooses whose record it is.
  if (page.transport_refresh) {
    const std::string base = cloud_client(page, key).base_url;
    page.speedtest_record = cl::saved_speedtest(base);
    page.transport_refresh = false;
  }
  // take_all hands over what the channel holds. Applying a message changes the page and may ask
  // for follow-ups, which start right after it, before the next message is looked at.
  for (CloudMsg& m : page.channel->take_all()) {
    FollowUps f = apply_cloud_message(page, std::move(m), now);
    if (f.listing) start_folder_listing(page, key);
    if (f.status) start_status_refresh(page, key);
    if (f.shares) start_list_shares(page, key);
  }
}

void take_upload_sources(GuiApp& app, CloudPage& page, const std::string& key) {
  std::vector<std::vector<UploadItem>> picked;
  {
    std::lock_guard lk(*page.picks_lock);
    // Swapped out under the lock and worked through afterwards, so a picker that finishes
    // meanwhile does not wait on the uploads.
    picked = std::exchange(*page.picks, {});
  }
  for (auto& items : picked) {
    page.pick_running = false;
    if (!items.empty()) cloud_upload_paths(page, key, std::move(items));
  }
  // Dropped paths are uploaded only on the connected files tab. Otherwise the clear below discards
  // them; kept, they could go into whatever folder is open later.
  if (!page.dropped.empty() && page.connected && !page.shares_tab) {
    std::vector<UploadItem> items;
    for (auto& p : std::exchange(page.dropped, {})) {
      std::error_code ec;
      // With the error code the test does not throw; a path that cannot be examined counts as a
      // file.
      const bool dir = fs::is_directory(p, ec);
      items.push_back({std::move(p), dir});
    }
    cloud_upload_paths(page, key, std::move(items));
  }
  page.dropped.clear();
  (void)app;
}

}  // namespace

// Empty means that a drop is refused now. The root folder is the empty string, which is a valid
// answer, so callers have to test the optional and not the text.
std::optional<std::string> cloud_drop_folder(const GuiApp& app) {
  const CloudPage* page = app.cloud_page.get();
  if (!page || !page->connected || page->status_busy || page->listing_busy || page->shares_tab ||
      any_dialog_open(*page) || page->speedtest_window)
    return std::nullopt;
  return page->path;
}

void take_cloud_drops(GuiApp& app, std::vector<std::string> paths) {
  // Tests the page's state again at the moment of the drop. The paths are only queued;
  // show_cloud_page uploads them the next time it runs.
  if (!cloud_drop_folder(app)) return;
  auto& page = page_of(app);
  for (auto& p : paths)
    if (!p.empty()) page.dropped.push_back(std::move(p));
}

namespace {

// signal_url goes before the preference, which steps in when it is empty. The functions below that
// start requests for the page take the key from here, so they agree on the server.
std::string page_key(const GuiApp& app) { return app.signal_url.empty() ? app.prefs.signal : app.signal_url; }
// A time still at its default value means that none has been set for the frame, so the real clock
// is read instead.
CloudTime page_now(const GuiApp& app) { return app.env.now == SteadyTime{} ? CloudClock::now() : app.env.now; }

}  // namespace

void reset_cloud_page(GuiApp& app) {
  // The account window shows the status of the account that went.
  app.show_cloud_account = false;
  if (!app.cloud_page) return;
  reset_cloud_account(*app.cloud_page);
  // Comes after the reset: the transport choices belong to the preferences and not to the account,
  // and show_cloud_page would otherwise save whatever the reset left over them.
  take_transport_prefs(app, *app.cloud_page);
}

std::vector<std::shared_ptr<rt::Task>> stop_cloud_transfers(GuiApp& app) {
  if (!app.cloud_page) return {};
  return end_cloud_jobs(*app.cloud_page);
}

bool cloud_transfers_running(GuiApp& app) {
  if (!app.cloud_page) return false;
  // The results that ended jobs while the page was not drawn are taken
  // first, so that a finished transfer no longer counts.
  drain_cloud_messages(*app.cloud_page, page_key(app), page_now(app));
  return !app.cloud_page->jobs.empty();
}

void activity_cloud_section(GuiApp& app) {
  if (!app.cloud_page || app.cloud_page->jobs.empty()) return;
  CloudPage& page = *app.cloud_page;
  ui::label(t_or("cloud.title", "zorvaCloud"), {17, ui::Role::Strong});
  // A slot of its own, as the cloud page need not be drawn here and its slot lives only in
  // show_cloud_page.
  Slot slot;
  job_rows(page, slot, page_now(app));
  ui::space(12);
  // The rows offer only their Cancel buttons.
  if (slot.action) (void)apply_action(app, page, std::move(*slot.action), page_key(app));
}

bool show_cloud_page(GuiApp& app, bool signed_in) {
  CloudPage& page = page_of(app);
  const std::string key = page_key(app);
  const CloudTime now = page_now(app);
  // First, so that the frame draws the state after the newest results and the retry below judges
  // by it.
  drain_cloud_messages(page, key, now);
  if (signed_in) {
    page.signin_needed = false;
    // Tries at once the first time and then at most every five seconds while no answer is awaited:
    // an attempt at 10 s that failed is repeated at 15 s at the earliest. The status and the
    // listing are asked for together, so the folder need not wait for the status first.
    if (!page.connected && !page.status_busy &&
        (!page.last_status_attempt || now - *page.last_status_attempt >= std::chrono::seconds(5))) {
      page.last_status_attempt = now;
      start_status_refresh(page, key);
      start_folder_listing(page, key);
    }
  } else {
    // Files dropped before a sign-out must not be uploaded under the account that signs in next.
    page.dropped.clear();
  }
  if (page.any_busy() || !page.jobs.empty()) ui::want_repaint_after(0.12f);
  // The shell keeps the transport choices in the settings file.
  app.prefs.cloud_quic = page.quic_uploads;
  app.prefs.cloud_http_mode = page.http_mode <= 2 ? std::optional<std::uint8_t>(page.http_mode) : std::nullopt;

  if (signed_in) take_upload_sources(app, page, key);
  Slot slot;
  // The dialogs are tested before drawing, so the body is disabled or enabled for a whole frame; a
  // dialog opened by this frame's action shows from the next one.
  draw_cloud_body(app, page, slot, any_dialog_open(page), signed_in, now);
  drag_hint(page);
  // Comes after the body, where a drop of this frame has already copied the items into its action.
  // No payload means the drag is over.
  if (!ImGui::GetDragDropPayload()) page.drag_items.clear();
  delete_dialog(page, slot);
  overwrite_dialog(page, slot);
  download_conflict_dialog(page, slot);
  rename_conflict_dialog(page, slot);
  paste_conflict_dialog(page, slot);
  share_dialog(app, page, slot);
  edit_share_dialog(page, slot);
  revoke_dialog(page, slot);
  picker_window(page, slot);
  // The action is applied after all drawing, because it may empty a dialog's state or change the
  // path while the code above still holds references and row numbers.
  if (!slot.action) return false;
  if (std::holds_alternative<act::SignIn>(*slot.action)) {
    // The account's sign-in starts here; the caller refreshes the account.
    if (app.services)
      start_sign_in(app, app.services->account);
    else {
      app.show_settings = true;
      app.settings_section = 1;
    }
    return true;
  }
  return apply_action(app, page, std::move(*slot.action), key);
}

}  // namespace zorva::gui
