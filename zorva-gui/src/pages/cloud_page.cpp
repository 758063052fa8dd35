// The cloud page: the account's files in the server's cloud storage. Each
// frame drains the page's result channel, retries the status while the
// service is unreachable, draws the body, tabs and dialogs (every control
// writes one `CloudAction`), then applies the frame's action. Nothing here
// waits: requests run as jobs (cloud/cloud_jobs.hpp).
#include "account/account.hpp"
#include "cloud/cloud_jobs.hpp"
#include "cloud/cloud_model.hpp"
#include "cloud/cloud_texts.hpp"
#include "format/format.hpp"
#include "format/text.hpp"
#include "i18n/i18n.hpp"
#include "main/app_logic.hpp"
#include "main/app_services.hpp"
#include "pages/pages.hpp"
#include "platform/runtime.hpp"
#include "tag_ui/tag_state.hpp"
#include "ui/speed_gauge.hpp"
#include "ui/theme.hpp"
#include "ui/ui.hpp"
#include "ui/widgets.hpp"

#include <zorva/cloud/journal.hpp>
#include <zorva/core/native_picker.hpp>
#include <zorva/core/utf8.hpp>

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <ctime>

namespace zorva::gui {

namespace fs = std::filesystem;

namespace {

constexpr Rgba kErrorRed{220, 80, 80, 255};
constexpr Rgba kNoticeGreen{70, 165, 95, 255};

std::string tr(const ctext::Text& t) { return t_or(t.key, t.text); }
std::string trf(const ctext::Text& t, const std::vector<std::pair<std::string_view, std::string>>& pairs) {
  return t_fmt(t.key, t.text, pairs);
}

bool item(std::string_view text, bool selected = false) { return ui::selectable(text, selected); }

// A tab of the page's strip, clickable through the test seam too.
bool tab(bool selected, const std::string& caption) {
  const bool clicked = ui::tab_button(current_palette().selection_fill, selected, caption);
  ui::log_clickable(caption);
  return clicked;
}

// The frame's action slot: the later write wins.
struct Slot {
  std::optional<CloudAction> action;
  void set(CloudAction a) { action = std::move(a); }
};

CloudPage& page_of(GuiApp& app) {
  if (!app.cloud_page) {
    app.cloud_page = std::make_shared<CloudPage>();
    app.cloud_page->quic_uploads = app.prefs.cloud_quic;
    if (app.prefs.cloud_http_mode && *app.prefs.cloud_http_mode <= 2) app.cloud_page->http_mode = *app.prefs.cloud_http_mode;
  }
  return *app.cloud_page;
}

void focus_once(CloudPage& page, std::uint8_t target) {
  if (page.focus_target != target) return;
  ImGui::SetKeyboardFocusHere();
  page.focus_target = kFocusNone;
}

// A text field, logged for the test seam; true when Enter ended the edit.
// The value follows every keystroke, so a button clicked after typing sees
// the typed text.
bool text_field(const char* id, std::string& value, float width, std::string_view hint = {}) {
  ImGui::SetNextItemWidth(width);
  if (hint.empty())
    ImGui::InputText(id, &value);
  else
    ImGui::InputTextWithHint(id, ui::shown_text(hint).c_str(), &value);
  ui::log_drawn_text(value);
  return ImGui::IsItemDeactivated() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter));
}

bool begin_window(const std::string& title, float width, bool* open) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x / 2, vp->Pos.y + vp->Size.y / 2), ImGuiCond_Appearing,
                          ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(width, 0));
  const std::string id = ui::shown_text(title) + "##cloud-" + title;
  return ImGui::Begin(id.c_str(), open, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings);
}

// Enter and Escape of a dialog: Enter only when no text field holds the focus.
DialogKeys keys_of_dialog() {
  DialogKeys k;
  if (ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows)) {
    k.confirm = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)) && !ImGui::GetIO().WantTextInput;
    k.cancel = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape));
  }
  return k;
}

// ---------------------------------------------------------------- status lines

void error_line(CloudPage& page, Slot& slot) {
  if (page.error) {
    ui::label("\u2715 " + *page.error, {.colour = kErrorRed, .wrap = true});
    ImGui::SameLine();
    if (ui::button(t_or("common.dismiss", "Dismiss") + "##cloud-error")) slot.set(act::DismissError{});
  } else if (page.notice) {
    ui::label("\u2713 " + *page.notice, {.colour = kNoticeGreen, .wrap = true});
  }
}

void connecting_row(CloudPage& page, Slot& slot) {
  ui::weak(tr(ctext::kConnecting));
  if (page.error) {
    ui::space(8);
    ui::label("\u2715 " + *page.error, {.colour = kErrorRed, .wrap = true});
    if (ui::button(tr(ctext::kRetry))) slot.set(act::Retry{});
  }
}

// ---------------------------------------------------------------- transfers

void job_rows(CloudPage& page, Slot& slot, CloudTime now) {
  for (CloudJob& job : page.jobs) {
    auto [done, total] = job.progress->get();
    const double secs = std::chrono::duration<double>(now - job.started).count();
    const char* glyph = job.kind == JobKind::Upload ? "\u2B06 " : job.kind == JobKind::Download ? "\u2B07 " : "\u21C4 ";
    ImGui::PushID(static_cast<int>(job.id));
    ui::label(glyph + job.label);
    ImGui::SameLine();
    const float frac = total ? std::min(1.0f, static_cast<float>(done) / static_cast<float>(total)) : 0.0f;
    ImGui::ProgressBar(frac, ImVec2(180, 0), "");
    ImGui::SameLine();
    std::string line;
    if (job.kind == JobKind::Paste) {
      line = std::to_string(done) + " / " + std::to_string(total);
    } else if (total && done >= total) {
      line = tr(ctext::kFinishing);
    } else {
      line = size_text(done) + (total ? " / " + size_text(total) : std::string());
      if (secs > 0.05 && done) line += " · " + format_speed(static_cast<double>(done) / secs);
    }
    line += " · " + std::to_string(static_cast<long>(secs)) + " s";
    ui::weak(line);
    ImGui::SameLine();
    if (ui::button(tr(ctext::kCancel))) slot.set(act::CancelJob{job.id});
    ImGui::PopID();
  }
}

// ---------------------------------------------------------------- files tab

std::vector<std::size_t> selected_or(const CloudPage& page, std::size_t index) {
  if (page.selection.count(index)) return {page.selection.begin(), page.selection.end()};
  return {index};
}

void item_menu(CloudPage& page, Slot& slot, std::size_t i) {
  const cl::Entry& e = page.entries[i];
  const auto targets = selected_or(page, i);
  if (targets.size() > 1) {
    if (item(tr(ctext::kCut))) slot.set(act::Cut{targets});
    if (item(tr(ctext::kCopy))) slot.set(act::Copy{targets});
    if (item(t_or("cloud.move_to", "Move to…"))) slot.set(act::MoveTo{targets});
    if (item(t_or("cloud.copy_to", "Copy to…"))) slot.set(act::CopyTo{targets});
    if (item(trf(ctext::kDeleteN, {{"n", std::to_string(targets.size())}}))) slot.set(act::AskDelete{targets});
    return;
  }
  if (e.is_dir) {
    if (item(tr(ctext::kDownloadZip))) slot.set(act::DownloadZip{i});
    if (item(tr(ctext::kDownloadEach))) slot.set(act::Download{i});
  } else {
    if (item(tr(ctext::kDownload))) slot.set(act::Download{i});
    if (item(tr(ctext::kRename))) slot.set(act::StartRename{i});
  }
  if (item(tr(ctext::kShare))) slot.set(act::OpenShareDialog{i});
  if (item(tr(ctext::kCut))) slot.set(act::Cut{{i}});
  if (item(tr(ctext::kCopy))) slot.set(act::Copy{{i}});
  if (item(t_or("cloud.move_to", "Move to…"))) slot.set(act::MoveTo{{i}});
  if (item(t_or("cloud.copy_to", "Copy to…"))) slot.set(act::CopyTo{{i}});
  ImGui::PushStyleColor(ImGuiCol_Text, ui::col4(kErrorRed));
  if (item(tr(ctext::kDelete))) slot.set(act::AskDelete{{i}});
  ImGui::PopStyleColor();
}

std::string modified_text(const cl::Entry& e) { return e.modified ? format_datetime_utc(*e.modified) : "—"; }

void breadcrumbs(CloudPage& page, Slot& slot, bool busy) {
  if (ui::button(tr(ctext::kUp), {.enabled = !busy && !page.path.empty()})) slot.set(act::GoUp{});
  ImGui::SameLine();
  if (ui::button(tr(ctext::kRoot) + "##crumb-root", {.enabled = !busy})) slot.set(act::GoTo{""});
  std::string so_far;
  std::size_t start = 0;
  const std::string& p = page.path;
  int n = 0;
  while (start < p.size()) {
    std::size_t end = std::min(p.find('/', start), p.size());
    if (end > start) {
      so_far = join_remote_path(so_far, p.substr(start, end - start));
      ImGui::SameLine();
      ui::weak("\u203A");
      ImGui::SameLine();
      if (ui::button(p.substr(start, end - start) + "##crumb" + std::to_string(n++), {.enabled = !busy}))
        slot.set(act::GoTo{so_far});
    }
    start = end + 1;
  }
}

void files_toolbar(CloudPage& page, Slot& slot, bool busy) {
  if (ui::button(tr(ctext::kUploadFiles), {.enabled = !busy && !page.pick_running})) slot.set(act::UploadFiles{});
  ImGui::SameLine();
  if (ui::button(tr(ctext::kUploadFolder), {.enabled = !busy && !page.pick_running})) slot.set(act::UploadFolder{});
  ImGui::SameLine();
  if (ui::button(tr(ctext::kNewFolder), {.enabled = !busy})) slot.set(act::StartNewFolder{});
  ImGui::SameLine();
  if (ui::button(tr(ctext::kPaste), {.enabled = !busy && !page.clipboard.empty()})) slot.set(act::Paste{});
}

void new_folder_row(CloudPage& page, Slot& slot) {
  ui::label(tr(ctext::kNewFolderLabel));
  ImGui::SameLine();
  if (page.focus_target == 0) ImGui::SetKeyboardFocusHere();
  if (page.focus_target == 0) page.focus_target = kFocusNone;
  if (text_field("##cloud-new-folder", page.new_folder_name, 260)) slot.set(act::ConfirmNewFolder{});
  ImGui::SameLine();
  if (ui::button(t_or("common.create", "Create"))) slot.set(act::ConfirmNewFolder{});
  ImGui::SameLine();
  if (ui::button(tr(ctext::kCancel) + "##new-folder")) slot.set(act::CancelNewFolder{});
}

void file_table(CloudPage& page, Slot& slot, bool busy) {
  const float name_w = std::max(200.0f, ImGui::GetContentRegionAvail().x - 90 - 150 - 100 - 24);
  const ImGuiTableFlags flags = ImGuiTableFlags_RowBg | ImGuiTableFlags_ScrollY | ImGuiTableFlags_SizingFixedFit;
  const float height = std::max(160.0f, ImGui::GetContentRegionAvail().y - 12);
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
    if (page.rename_index == i) {
      if (page.focus_target == 9) {
        ImGui::SetKeyboardFocusHere();
        page.focus_target = kFocusNone;
      }
      if (text_field("##rename", page.rename_text, name_w - 8)) slot.set(act::ConfirmRename{});
    } else {
      const std::string text = (e.is_dir ? "\U0001F4C1 " : "\U0001F4C4 ") + e.name;
      const bool cut = page.clipboard_cut && std::any_of(page.clipboard.begin(), page.clipboard.end(), [&](const ClipItem& c) {
                         return c.path == join_remote_path(page.path, e.name);
                       });
      if (cut) ImGui::PushStyleVar(ImGuiStyleVar_Alpha, 0.5f);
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
      if (ImGui::IsItemClicked(1)) slot.set(act::SelectForMenu{i});
      if (ImGui::BeginPopupContextItem("##row-menu")) {
        item_menu(page, slot, i);
        ImGui::EndPopup();
      }
      if (e.is_dir && ImGui::BeginDragDropTarget()) {
        if (const ImGuiPayload* p = ImGui::AcceptDragDropPayload("ZORVA_CLOUD_ITEMS")) {
          (void)p;
          std::vector<std::size_t> dragged(page.selection.begin(), page.selection.end());
          auto items = clip_items(page, dragged);
          const std::string dest = join_remote_path(page.path, e.name);
          if (move_target_allowed(items, dest, !io.KeyCtrl)) slot.set(act::DropOnFolder{items, dest, io.KeyCtrl});
        }
        ImGui::EndDragDropTarget();
      }
      if (ImGui::BeginDragDropSource()) {
        if (!page.selection.count(i)) slot.set(act::SelectEntry{i, false, false});
        ImGui::SetDragDropPayload("ZORVA_CLOUD_ITEMS", &i, sizeof(i));
        ui::label(e.name);
        ui::weak(t_or("cloud.drag_ctrl_copy", "Hold Ctrl to copy"));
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

void files_keys(CloudPage& page, Slot& slot) {
  if (ImGui::GetIO().WantTextInput || ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId)) return;
  const ImGuiIO& io = ImGui::GetIO();
  std::vector<std::size_t> sel(page.selection.begin(), page.selection.end());
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Delete)) && !sel.empty()) slot.set(act::AskDelete{sel});
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape))) {
    if (page.rename_index)
      slot.set(act::CancelRename{});
    else
      slot.set(act::ClearSelection{});
  }
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)) && page.focus && *page.focus < page.entries.size() &&
      page.entries[*page.focus].is_dir)
    slot.set(act::OpenFolder{page.entries[*page.focus].name});
  if (io.KeyCtrl && ImGui::IsKeyPressed('C') && !sel.empty()) slot.set(act::Copy{sel});
  if (io.KeyCtrl && ImGui::IsKeyPressed('X') && !sel.empty()) slot.set(act::Cut{sel});
  if (io.KeyCtrl && ImGui::IsKeyPressed('V')) slot.set(act::Paste{});
}

void files_tab(GuiApp& app, CloudPage& page, Slot& slot, bool busy) {
  breadcrumbs(page, slot, busy);
  files_toolbar(page, slot, busy);
  ui::label(tr(ctext::kSaveTo));
  ImGui::SameLine();
  ImGui::SetNextItemWidth(360);
  ImGui::InputText("##cloud-save-to", &app.prefs.cloud_dest_dir);
  if (page.new_folder_open) new_folder_row(page, slot);
  job_rows(page, slot, app.env.now);
  if (page.entries.empty() && !page.listing_busy) {
    ui::space(24);
    ui::strong(tr(ctext::kEmptyTitle));
    ui::weak(tr(ctext::kEmptyBody));
    if (ui::button(tr(ctext::kUploadFiles) + "##empty")) slot.set(act::UploadFiles{});
    ImGui::SameLine();
    if (ui::button(tr(ctext::kNewFolder) + "##empty")) slot.set(act::StartNewFolder{});
    return;
  }
  file_table(page, slot, busy);
  files_keys(page, slot);
}

// ---------------------------------------------------------------- shares tab

std::string expiry_text(const cl::ShareInfo& s, std::int64_t now) {
  if (s.revoked) return tr(ctext::kRevoked);
  if (!s.expires_at) return tr(ctext::kExpiryNever);
  if (*s.expires_at <= now) return tr(ctext::kShareExpired);
  return trf(ctext::kShareExpiresIn, {{"d", format_time_left(*s.expires_at - now)}});
}

void shares_tab(CloudPage& page, Slot& slot, bool busy) {
  if (ui::button(tr(ctext::kRefresh) + "##shares", {.enabled = !busy})) slot.set(act::ShowShares{});
  ImGui::SameLine();
  ui::checkbox(tr(ctext::kShowRevoked), &page.show_revoked);
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  const bool any = std::any_of(page.shares.begin(), page.shares.end(),
                               [&](const cl::ShareInfo& s) { return page.show_revoked || !s.revoked; });
  if (!any) {
    ui::space(24);
    ui::weak(tr(ctext::kSharesNone));
    if (ui::button(tr(ctext::kFilesTab) + "##browse")) slot.set(act::ShowFiles{});
    return;
  }
  const ImGuiTableFlags flags = ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_ScrollY;
  if (!ImGui::BeginTable("##cloud-shares", 5, flags, ImVec2(0, std::max(180.0f, ImGui::GetContentRegionAvail().y - 12))))
    return;
  const float name_w = std::max(200.0f, ImGui::GetContentRegionAvail().x - 120 - 120 - 130 - 85 - 24);
  ImGui::TableSetupColumn(ui::shown_text(tr(ctext::kColSharedItem)).c_str(), ImGuiTableColumnFlags_WidthFixed, name_w);
  ImGui::TableSetupColumn(ui::shown_text(tr(ctext::kColAccess)).c_str(), ImGuiTableColumnFlags_WidthFixed, 120);
  ImGui::TableSetupColumn(ui::shown_text(tr(ctext::kColDownloads)).c_str(), ImGuiTableColumnFlags_WidthFixed, 120);
  ImGui::TableSetupColumn(ui::shown_text(tr(ctext::kColExpiry)).c_str(), ImGuiTableColumnFlags_WidthFixed, 130);
  ImGui::TableSetupColumn(ui::shown_text(tr(ctext::kColActions)).c_str(), ImGuiTableColumnFlags_WidthFixed, 85);
  ImGui::TableHeadersRow();
  int row = 0;
  for (const cl::ShareInfo& s : page.shares) {
    if (s.revoked && !page.show_revoked) continue;
    ImGui::PushID(row++);
    ImGui::TableNextRow(0, 28);
    ImGui::TableSetColumnIndex(0);
    ui::label((s.is_dir ? "\U0001F4C1 " : "\U0001F4C4 ") + share_display_name(s));
    ImGui::TableSetColumnIndex(1);
    ui::weak(s.has_password ? "\U0001F512 " + tr(ctext::kAccessPassword) : tr(ctext::kAccessAnyone));
    ImGui::TableSetColumnIndex(2);
    ui::weak(s.max_downloads ? trf(ctext::kShareDownloadsMax, {{"n", std::to_string(s.downloads)},
                                                              {"max", std::to_string(*s.max_downloads)}})
                             : trf(ctext::kShareDownloads, {{"n", std::to_string(s.downloads)}}));
    ImGui::TableSetColumnIndex(3);
    ui::weak(expiry_text(s, now));
    ImGui::TableSetColumnIndex(4);
    if (ui::button("\u2022\u2022\u2022##share")) ImGui::OpenPopup("##share-menu");
    if (ImGui::BeginPopup("##share-menu")) {
      if (item(tr(ctext::kCopy) + "##link")) ImGui::SetClipboardText(s.url.c_str());
      if (!s.revoked) {
        if (item(tr(ctext::kEditShare))) slot.set(act::EditShare{s.token});
        ImGui::PushStyleColor(ImGuiCol_Text, ui::col4(kErrorRed));
        if (item(tr(ctext::kRevoke))) slot.set(act::AskRevoke{s.token});
        ImGui::PopStyleColor();
      }
      ImGui::EndPopup();
    }
    ImGui::PopID();
  }
  ImGui::EndTable();
}

// ---------------------------------------------------------------- dialogs

void delete_dialog(CloudPage& page, Slot& slot) {
  if (!page.pending_delete) return;
  const auto& items = *page.pending_delete;
  const std::string title = items.size() == 1 ? trf(ctext::kDeleteTitle, {{"name", items.front().name}})
                                              : trf(ctext::kDeleteNTitle, {{"n", std::to_string(items.size())}});
  bool open = true;
  if (begin_window(title, 440, &open)) {
    ui::label(items.size() == 1 ? tr(items.front().is_dir ? ctext::kDeleteFolderBody : ctext::kDeleteFileBody)
                                : tr(ctext::kDeleteNBody),
              {.wrap = true});
    if (items.size() > 1)
      for (const cl::Entry& e : items) ui::weak("• " + e.name);
    ui::space(8);
    if (page.focus_target == 4) {
      ImGui::SetKeyboardFocusHere();
      page.focus_target = kFocusNone;
    }
    if (ui::button(tr(ctext::kDelete) + "##confirm", {.fill = kErrorRed, .text = Rgba{255, 255, 255, 255}}))
      slot.set(act::ConfirmDelete{});
    ImGui::SameLine();
    if (ui::button(tr(ctext::kCancel) + "##delete")) slot.set(act::CancelDelete{});
    const auto k = keys_of_dialog();
    if (k.confirm) slot.set(act::ConfirmDelete{});
    else if (k.cancel) slot.set(act::CancelDelete{});
  }
  ImGui::End();
  if (!open) slot.set(act::CancelDelete{});
}

void overwrite_dialog(CloudPage& page, Slot& slot) {
  if (!page.upload_conflict) return;
  bool open = true;
  if (begin_window(tr(ctext::kOverwriteTitle), 480, &open)) {
    ui::label(tr(ctext::kOverwriteBody));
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
    ui::label(trf(ctext::kDlConflictBody, {{"name", local_name(page.pending_download->dest, "download")}}), {.wrap = true});
    ui::weak(tr(ctext::kDlConflictQuestion));
    ui::space(8);
    if (ui::button(tr(ctext::kDlReplace))) slot.set(act::DownloadReplace{});
    ImGui::SameLine();
    if (ui::button(tr(ctext::kDlKeepBoth))) slot.set(act::DownloadKeepBoth{});
    ImGui::SameLine();
    if (ui::button(tr(ctext::kCancel) + "##dlconflict")) slot.set(act::DownloadConflictCancel{});
    if (keys_of_dialog().cancel) slot.set(act::DownloadConflictCancel{});
  }
  ImGui::End();
  if (!open) slot.set(act::DownloadConflictCancel{});
}

void paste_conflict_dialog(CloudPage& page, Slot& slot) {
  if (!page.paste_conflict || page.paste_conflict->items.empty()) return;
  const ClipItem& item = page.paste_conflict->items.front();
  const bool dir = page.paste_conflict_is_dir;
  bool open = true;
  if (begin_window(trf(dir ? ctext::kConflictFolderTitle : ctext::kConflictFileTitle, {{"name", item.name}}), 480, &open)) {
    const std::string folder = page.paste_conflict->dest.empty() ? tr(ctext::kRoot) : page.paste_conflict->dest;
    ui::label(dir ? tr(ctext::kConflictFolderBody) : trf(ctext::kConflictFileBody, {{"folder", folder}}), {.wrap = true});
    if (page.paste_conflict->items.size() > 1)
      ui::weak(t_fmt("cloud.conflict_remaining", "{n} more item(s) after this one",
                     {{"n", std::to_string(page.paste_conflict->items.size() - 1)}}));
    ui::space(8);
    if (ui::button(dir ? tr(ctext::kMerge) : tr(ctext::kDlReplace) + "##paste")) slot.set(act::ConflictConfirm{});
    ImGui::SameLine();
    if (ui::button(tr(ctext::kSkip))) slot.set(act::ConflictSkip{});
    ImGui::SameLine();
    if (ui::button(tr(ctext::kCancel) + "##pasteconflict")) slot.set(act::ConflictCancel{});
    if (keys_of_dialog().cancel) slot.set(act::ConflictCancel{});
  }
  ImGui::End();
  if (!open) slot.set(act::ConflictCancel{});
}

void share_dialog(GuiApp& app, CloudPage& page, Slot& slot) {
  if (!page.share_target) return;
  bool open = true;
  if (begin_window(trf(ctext::kShareTitle, {{"name", page.share_target->name}}), 520, &open)) {
    if (page.share_created) {
      ui::label(tr(ctext::kShareCreated));
      ui::label(page.share_created->url, {.family = ui::Family::Monospace});
      if (ui::button(tr(ctext::kCopy) + "##created")) ImGui::SetClipboardText(page.share_created->url.c_str());
      ImGui::SameLine();
      if (ui::button(tr(ctext::kEmail)) && app.services && app.services->open_url)
        app.services->open_url(share_mailto(page.share_target->name, page.share_created->url));
      ImGui::SameLine();
      if (ui::button(tr(ctext::kClose) + "##share")) slot.set(act::CloseShareDialog{});
    } else {
      ui::label(tr(ctext::kPackageName));
      focus_once(page, 0);
      text_field("##share-name", page.share_name, 260, page.share_target->name);
      ui::char_counter_label(page.share_name, kMaxShareName);
      ui::label(tr(ctext::kShareMessage));
      text_field("##share-message", page.share_message, 400, tr(ctext::kOptional));
      ui::char_counter_label(page.share_message, kMaxShareMessage);
      ui::label(tr(ctext::kSharePassword));
      ImGui::SetNextItemWidth(260);
      ImGui::InputTextWithHint("##share-password", ui::shown_text(tr(ctext::kOptional)).c_str(), &page.share_password,
                               ImGuiInputTextFlags_Password);
      ui::label(tr(ctext::kShareExpiry));
      static constexpr std::string_view kKeys[] = {"cloud.expiry_never", "cloud.expiry_1h", "cloud.expiry_24h",
                                                   "cloud.expiry_7d", "cloud.expiry_30d"};
      ImGui::SetNextItemWidth(200);
      if (ImGui::BeginCombo("##share-expiry", ui::shown_text(translate(kKeys[std::min<int>(page.share_expiry, 4)])).c_str())) {
        for (std::uint8_t i = 0; i < 5; ++i)
          if (item(translate(kKeys[i]), page.share_expiry == i)) page.share_expiry = i;
        ImGui::EndCombo();
      }
      ui::label(tr(ctext::kShareMaxDl));
      text_field("##share-limit", page.share_limit, 120, tr(ctext::kOptional));
      if (page.share_error) ui::label("\u2715 " + *page.share_error, {.colour = kErrorRed, .wrap = true});
      ui::space(8);
      if (ui::button(tr(ctext::kShareCreate), {.enabled = !page.share_create_busy})) slot.set(act::CreateShare{});
      ImGui::SameLine();
      if (ui::button(tr(ctext::kCancel) + "##share")) slot.set(act::CloseShareDialog{});
      const auto k = keys_of_dialog();
      if (k.confirm && !page.share_create_busy) slot.set(act::CreateShare{});
      else if (k.cancel) slot.set(act::CloseShareDialog{});
    }
  }
  ImGui::End();
  if (!open) slot.set(act::CloseShareDialog{});
}

void edit_share_dialog(CloudPage& page, Slot& slot) {
  if (!page.editing_share) return;
  bool open = true;
  if (begin_window(tr(ctext::kEditShare), 520, &open)) {
    ui::weak(page.editing_share->url);
    ui::label(tr(ctext::kPackageName));
    focus_once(page, 1);
    text_field("##edit-name", page.edit_name, 260);
    ui::char_counter_label(page.edit_name, kMaxShareName);
    ui::label(tr(ctext::kShareMessage));
    text_field("##edit-message", page.edit_message, 400);
    ui::char_counter_label(page.edit_message, kMaxShareMessage);
    ui::label(tr(ctext::kShareExpiry));
    static constexpr std::string_view kKeys[] = {"cloud.keep_current", "cloud.expiry_never", "cloud.expiry_1h",
                                                 "cloud.expiry_24h", "cloud.expiry_7d", "cloud.expiry_30d"};
    ImGui::SetNextItemWidth(200);
    if (ImGui::BeginCombo("##edit-expiry", ui::shown_text(translate(kKeys[std::min<int>(page.edit_expiry, 5)])).c_str())) {
      for (std::uint8_t i = 0; i < 6; ++i)
        if (item(translate(kKeys[i]), page.edit_expiry == i)) page.edit_expiry = i;
      ImGui::EndCombo();
    }
    ui::label(tr(ctext::kShareMaxDl));
    text_field("##edit-limit", page.edit_limit, 120, tr(ctext::kKeepCurrent));
    ui::weak(t_or(ctext::kEditLimitHelp.key, ctext::kEditLimitHelp.text));
    ui::label(tr(ctext::kSharePassword));
    ImGui::SetNextItemWidth(260);
    ImGui::InputTextWithHint("##edit-password", ui::shown_text(tr(ctext::kKeepCurrent)).c_str(), &page.edit_password,
                             ImGuiInputTextFlags_Password);
    if (page.editing_share->has_password) ui::checkbox(tr(ctext::kRemovePassword), &page.edit_remove_password);
    if (page.edit_error) ui::label("\u2715 " + *page.edit_error, {.colour = kErrorRed, .wrap = true});
    ui::space(8);
    if (ui::button(tr(ctext::kSave), {.enabled = !page.share_update_busy})) slot.set(act::SaveShareEdit{});
    ImGui::SameLine();
    if (ui::button(tr(ctext::kCancel) + "##edit")) slot.set(act::CloseShareEdit{});
    const auto k = keys_of_dialog();
    if (k.confirm && !page.share_update_busy) slot.set(act::SaveShareEdit{});
    else if (k.cancel) slot.set(act::CloseShareEdit{});
  }
  ImGui::End();
  if (!open) slot.set(act::CloseShareEdit{});
}

void revoke_dialog(CloudPage& page, Slot& slot) {
  if (!page.revoke_token) return;
  std::string what = tr(ctext::kThisItem);
  for (const cl::ShareInfo& s : page.shares)
    if (s.token == *page.revoke_token) what = s.path;
  bool open = true;
  if (begin_window(tr(ctext::kRevokeTitle), 440, &open)) {
    ui::label(trf(ctext::kRevokeBody, {{"path", what}}), {.wrap = true});
    ui::space(8);
    if (page.focus_target == 5) {
      ImGui::SetKeyboardFocusHere();
      page.focus_target = kFocusNone;
    }
    if (ui::button(tr(ctext::kRevoke) + "##confirm", {.fill = kErrorRed, .text = Rgba{255, 255, 255, 255}}))
      slot.set(act::ConfirmRevoke{});
    ImGui::SameLine();
    if (ui::button(tr(ctext::kCancel) + "##revoke")) slot.set(act::CancelRevoke{});
    const auto k = keys_of_dialog();
    if (k.confirm) slot.set(act::ConfirmRevoke{});
    else if (k.cancel) slot.set(act::CancelRevoke{});
  }
  ImGui::End();
  if (!open) slot.set(act::CancelRevoke{});
}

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
  ImGui::PopID();
  if (!open) return;
  auto it = pk.picker_tree.find(path);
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
    if (pk.picker_new_name) {
      if (page.focus_target == 8) {
        ImGui::SetKeyboardFocusHere();
        page.focus_target = kFocusNone;
      }
      if (text_field("##picker-new", *pk.picker_new_name, 240)) slot.set(act::PickerCreateFolder{});
      ImGui::SameLine();
      if (ui::button(t_or("common.create", "Create") + "##picker", {.enabled = !pk.picker_mkdir_busy}))
        slot.set(act::PickerCreateFolder{});
      ImGui::SameLine();
      if (ui::button(tr(ctext::kCancel) + "##picker-new")) slot.set(act::PickerCancelNewFolder{});
    } else if (ui::button(tr(ctext::kNewFolder) + "##picker")) {
      slot.set(act::PickerNewFolder{});
    }
    if (pk.picker_error) ui::label("✕ " + *pk.picker_error, {.colour = kErrorRed, .wrap = true});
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
  centred_label(rate(c.speed), {.size = 20, .role = ui::Role::Strong});
  centred_label(c.detail, {.size = 11.5f, .role = ui::Role::Weak});
}

// Upload, QUIC upload and Download in three equal columns on one scale.
void speedtest_result_columns(const cl::SpeedtestRecord& r) {
  const double full = speed_result_scale(r, speed_units_choice().load(std::memory_order_relaxed) == 1);
  if (!ImGui::BeginTable("##st-results", 3, ImGuiTableFlags_SizingStretchSame)) return;
  for (const auto& card : speed_result_cards(r)) {
    ImGui::TableNextColumn();
    speed_result_card(card, full);
  }
  ImGui::EndTable();
}

// "Cancel" while the test runs, "OK" after; a click closes the window.
void speedtest_close_button(bool running, bool& open) {
  const std::string label = (running ? tr(ctext::kCancel) : tr(ctext::kOk)) + "##st";
  const float w = std::max(140.0f, ui::text_size(label.substr(0, label.find("##")), 15).x + 24);
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max((ImGui::GetContentRegionAvail().x - w) / 2, 0.0f));
  if (ui::button(label, {.fill = current_palette().selection_fill, .text = Rgba{255, 255, 255, 255}, .rounding = 6,
                         .min_size = ImVec2(140, 32)}))
    open = false;
}

void speedtest_window(CloudPage& page) {
  if (!page.speedtest_window) return;
  bool open = true;
  if (page.speedtest_busy) ui::want_repaint_after(0.1f);
  if (begin_window(tr(ctext::kSpeedtest), 600, &open)) {
    if (!page.speedtest_result) {
      std::string phase;
      {
        std::lock_guard lk(*page.speedtest_phase_lock);
        phase = *page.speedtest_phase;
      }
      ui::label(phase);
    } else {
      speedtest_result_columns(*page.speedtest_result);
    }
    ui::space(8);
    speedtest_close_button(page.speedtest_busy, open);
    ui::space(2);
  }
  ImGui::End();
  if (!open) {
    // Closing stops a running test; its scratch objects are the client's to remove.
    page.speedtest_window = false;
    if (page.speedtest_busy) {
      page.speedtest_task.reset();
      page.speedtest_busy = false;
    }
  }
}

void account_window(GuiApp& app, CloudPage& page) {
  if (!app.show_cloud_account) return;
  bool open = true;
  if (begin_window(tr(ctext::kAccountTitle), 480, &open)) {
    if (!page.status) {
      ui::weak(tr(ctext::kConnecting));
    } else {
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
            set_status_message(app, translate("tag.copy_toast"));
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
      ui::label(trf(ctext::kStorageLine, {{"used", size_text(s.usage.bytes)}, {"cap", cap_text(s.limits.storage_bytes)}}));
      if (s.limits.storage_bytes) ui::usage_bar(s.usage.bytes, s.limits.storage_bytes, "");
      ui::label(trf(ctext::kTrafficLine, {{"month", s.traffic.month},
                                          {"up", size_text(s.traffic.ingress)},
                                          {"up_cap", cap_text(s.limits.ingress_bytes)},
                                          {"down", size_text(s.traffic.egress)},
                                          {"down_cap", cap_text(s.limits.egress_bytes)}}));
      if (s.limits.ingress_bytes) ui::usage_bar(s.traffic.ingress, s.limits.ingress_bytes, "\u2B06");
      if (s.limits.egress_bytes) ui::usage_bar(s.traffic.egress, s.limits.egress_bytes, "\u2B07");
      ui::space(8);
      ui::weak(trf(ctext::kSharedLinksCount, {{"n", std::to_string(page.shares.size())}}));
    }
    ui::space(4);
    if (ui::button(tr(ctext::kClose) + "##account")) open = false;
  }
  ImGui::End();
  if (!open) app.show_cloud_account = false;
}

// The transport block: QUIC switch, HTTP mode, the stored steering record.
void transport_block(CloudPage& page, Slot& slot, bool busy) {
  bool quic = page.quic_uploads;
  if (ui::checkbox(tr(ctext::kQuicToggle), &quic)) slot.set(act::ToggleQuic{});
  ImGui::SameLine();
  ui::label(tr(ctext::kHttpMode));
  ImGui::SameLine();
  static constexpr const ctext::Text* kModes[] = {&ctext::kHttpAuto, &ctext::kHttpH2, &ctext::kHttpHttp1};
  const std::uint8_t mode = page.http_mode > 2 ? 2 : page.http_mode;
  ImGui::SetNextItemWidth(220);
  if (ImGui::BeginCombo("##cloud-http-mode", ui::shown_text(tr(*kModes[mode])).c_str())) {
    for (std::uint8_t i = 0; i < 3; ++i)
      if (item(tr(*kModes[i]), mode == i)) slot.set(act::SetHttpMode{i});
    ImGui::EndCombo();
  }
  if (!page.speedtest_record) {
    ui::weak(tr(ctext::kStRecordNone));
    return;
  }
  const cl::SpeedtestRecord& r = *page.speedtest_record;
  const std::int64_t ago = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::time(nullptr)) - r.at);
  ui::weak(t_fmt("cloud.st_record", "Measured {ago} over {proto}: 1× {one}, {n}× {many}, QUIC {quic}",
                 {{"ago", format_time_left(ago)},
                  {"proto", r.protocol.value_or("HTTPS")},
                  {"one", rate(r.single_up_bps)},
                  {"n", std::to_string(r.parallel)},
                  {"many", rate(r.parallel_up_bps)},
                  {"quic", r.quic_up_bps ? rate(*r.quic_up_bps) : t_or("cloud.st_not_measured", "not measured")}}));
  ImGui::SameLine();
  if (ui::button(tr(ctext::kStForget), {.enabled = !busy})) slot.set(act::ForgetSpeedtestRecord{});
}

// ---------------------------------------------------------------- applying

void leave_folder(CloudPage& page, std::string to, const std::string& key) {
  notify_pending_cancelled(page);
  page.path = std::move(to);
  page.new_folder_open = false;
  start_folder_listing(page, key);
}

void spawn_pick(GuiApp& app, CloudPage& page, bool folder) {
  if (page.pick_running || !app.runtime) return;
  page.pick_running = true;
  app.runtime->spawn([lock = page.picks_lock, picks = page.picks, repainter = app.platform.repainter, folder] {
    auto r = core::run_native_picker(folder);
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

// True for a sign-in request.
bool apply_action(GuiApp& app, CloudPage& page, CloudAction a, const std::string& key) {
  bool sign_in = false;
  auto reload = [&] {
    start_folder_listing(page, key);
    start_status_refresh(page, key);
  };
  auto paste_of = [&](std::vector<ClipItem> items, std::string dest, bool move) {
    PasteRequest rq;
    rq.total = items.size();
    rq.items = std::move(items);
    rq.dest = std::move(dest);
    rq.move = move;
    return rq;
  };
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, act::ShowFiles>) page.shares_tab = false;
        else if constexpr (std::is_same_v<T, act::ShowShares>) {
          page.shares_tab = true;
          start_list_shares(page, key);
        } else if constexpr (std::is_same_v<T, act::Retry>) {
          page.error.reset();
          if (page.connected && page.shares_tab)
            start_list_shares(page, key);
          else
            reload();
        } else if constexpr (std::is_same_v<T, act::Refresh>) reload();
        else if constexpr (std::is_same_v<T, act::GoUp>) leave_folder(page, parent_path(page.path), key);
        else if constexpr (std::is_same_v<T, act::OpenFolder>) leave_folder(page, join_remote_path(page.path, v.name), key);
        else if constexpr (std::is_same_v<T, act::GoTo>) leave_folder(page, v.path, key);
        else if constexpr (std::is_same_v<T, act::UploadFiles>) spawn_pick(app, page, false);
        else if constexpr (std::is_same_v<T, act::UploadFolder>) spawn_pick(app, page, true);
        else if constexpr (std::is_same_v<T, act::Download>)
          download_cloud_item(page, key, app.prefs.cloud_dest_dir, v.index, false);
        else if constexpr (std::is_same_v<T, act::DownloadZip>)
          download_cloud_item(page, key, app.prefs.cloud_dest_dir, v.index, true);
        else if constexpr (std::is_same_v<T, act::CancelJob>) {
          if (cancel_cloud_job(page, v.id)) reload();
        } else if constexpr (std::is_same_v<T, act::AskDelete>) {
          std::vector<cl::Entry> list;
          for (std::size_t i : v.indices)
            if (i < page.entries.size()) list.push_back(page.entries[i]);
          if (!list.empty()) {
            page.pending_delete = std::move(list);
            page.focus_target = 4;
          }
        } else if constexpr (std::is_same_v<T, act::ConfirmDelete>) {
          if (auto d = std::exchange(page.pending_delete, std::nullopt)) start_delete(page, key, std::move(*d));
        } else if constexpr (std::is_same_v<T, act::CancelDelete>) page.pending_delete.reset();
        else if constexpr (std::is_same_v<T, act::SelectEntry>) select_entry(page, v.index, v.toggle, v.range);
        else if constexpr (std::is_same_v<T, act::SelectForMenu>) {
          if (v.index < page.entries.size() && !page.selection.count(v.index)) {
            page.selection = {v.index};
            page.focus = v.index;
          }
        } else if constexpr (std::is_same_v<T, act::ClearSelection>) {
          page.selection.clear();
          page.focus.reset();
        } else if constexpr (std::is_same_v<T, act::Copy>) {
          if (set_clipboard(page, v.indices, false)) ImGui::SetClipboardText(page.clipboard.front().path.c_str());
        } else if constexpr (std::is_same_v<T, act::Cut>) {
          if (set_clipboard(page, v.indices, true)) ImGui::SetClipboardText(page.clipboard.front().path.c_str());
        } else if constexpr (std::is_same_v<T, act::Paste>) {
          if (!page.clipboard.empty()) start_paste(page, key, paste_of(page.clipboard, page.path, page.clipboard_cut));
        } else if constexpr (std::is_same_v<T, act::DropOnFolder>)
          start_paste(page, key, paste_of(std::move(v.items), std::move(v.dest), !v.copy));
        else if constexpr (std::is_same_v<T, act::ConflictConfirm>) {
          if (auto rq = std::exchange(page.paste_conflict, std::nullopt)) {
            rq->replace = true;
            start_paste(page, key, std::move(*rq));
          }
        } else if constexpr (std::is_same_v<T, act::ConflictSkip>) {
          if (auto rq = std::exchange(page.paste_conflict, std::nullopt)) {
            rq->items.erase(rq->items.begin());
            ++rq->done;
            if (!rq->items.empty()) {
              start_paste(page, key, std::move(*rq));
            } else {
              PasteOutcome o;
              o.move = rq->move;
              o.pasted = rq->pasted;
              o.total = rq->total;
              apply_paste_outcome(page, std::move(o));
              reload();
            }
          }
        } else if constexpr (std::is_same_v<T, act::ConflictCancel>) {
          if (auto rq = std::exchange(page.paste_conflict, std::nullopt)) {
            PasteOutcome o;
            o.stopped = true;
            o.pasted = rq->pasted;
            o.total = rq->total;
            apply_paste_outcome(page, std::move(o));
            if (rq->pasted) reload();
          }
        } else if constexpr (std::is_same_v<T, act::StartRename>) {
          if (v.index < page.entries.size()) {
            page.rename_index = v.index;
            page.rename_text = page.entries[v.index].name;
            page.focus_target = 9;
          }
        } else if constexpr (std::is_same_v<T, act::ConfirmRename>) {
          if (auto i = std::exchange(page.rename_index, std::nullopt))
            start_rename(page, key, *i, std::exchange(page.rename_text, {}));
        } else if constexpr (std::is_same_v<T, act::CancelRename>) {
          page.rename_index.reset();
          page.rename_text.clear();
        } else if constexpr (std::is_same_v<T, act::StartNewFolder>) {
          page.new_folder_open = true;
          page.new_folder_name.clear();
          page.focus_target = 0;
        } else if constexpr (std::is_same_v<T, act::ConfirmNewFolder>) {
          if (page.new_folder_open) {
            page.new_folder_open = false;
            start_create_folder(page, key, std::exchange(page.new_folder_name, {}));
          }
        } else if constexpr (std::is_same_v<T, act::CancelNewFolder>) {
          page.new_folder_open = false;
          page.new_folder_name.clear();
        } else if constexpr (std::is_same_v<T, act::OpenShareDialog>) {
          if (v.index < page.entries.size()) {
            const cl::Entry& e = page.entries[v.index];
            page.share_target = ShareTarget{join_remote_path(page.path, e.name), e.name, e.is_dir};
            page.share_name.clear();
            page.share_message.clear();
            page.share_password.clear();
            page.share_limit.clear();
            page.share_expiry = 3;
            page.share_error.reset();
            page.share_created.reset();
            page.focus_target = 0;
          }
        } else if constexpr (std::is_same_v<T, act::CreateShare>) start_create_share(page, key);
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
        else if constexpr (std::is_same_v<T, act::EditShare>) {
          for (const cl::ShareInfo& s : page.shares) {
            if (s.token != v.token) continue;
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
        } else if constexpr (std::is_same_v<T, act::SaveShareEdit>) start_update_share(page, key);
        else if constexpr (std::is_same_v<T, act::CloseShareEdit>) {
          page.editing_share.reset();
          page.edit_error.reset();
          page.edit_password.clear();
        } else if constexpr (std::is_same_v<T, act::StartSpeedTest>) start_speed_test(page, key);
        else if constexpr (std::is_same_v<T, act::ToggleQuic>) page.quic_uploads = !page.quic_uploads;
        else if constexpr (std::is_same_v<T, act::SetHttpMode>) page.http_mode = v.mode;
        else if constexpr (std::is_same_v<T, act::ForgetSpeedtestRecord>) {
          cl::forget_speedtest(cloud_client(page, key).base_url);
          page.transport_refresh = true;
        } else if constexpr (std::is_same_v<T, act::OverwriteConfirm>) {
          if (auto c = std::exchange(page.upload_conflict, std::nullopt)) start_cloud_upload(page, key, std::move(c->items));
        } else if constexpr (std::is_same_v<T, act::OverwriteCancel>) page.upload_conflict.reset();
        else if constexpr (std::is_same_v<T, act::DownloadReplace>) {
          if (auto d = std::exchange(page.pending_download, std::nullopt))
            start_cloud_download(page, key, d->entry, d->dest, true, d->zip);
        } else if constexpr (std::is_same_v<T, act::DownloadKeepBoth>) {
          if (auto d = std::exchange(page.pending_download, std::nullopt))
            start_cloud_download(page, key, d->entry, keep_both_path(d->dest, d->entry.is_dir && !d->zip), false, d->zip);
        } else if constexpr (std::is_same_v<T, act::DownloadConflictCancel>) page.pending_download.reset();
        else if constexpr (std::is_same_v<T, act::DismissError>) page.error.reset();
        else if constexpr (std::is_same_v<T, act::SignIn>) sign_in = true;
        else if constexpr (std::is_same_v<T, act::MoveTo> || std::is_same_v<T, act::CopyTo>) {
          for (std::string& f : open_picker(page, v.indices, std::is_same_v<T, act::MoveTo>))
            start_picker_listing(page, key, std::move(f));
        } else if constexpr (std::is_same_v<T, act::PickerToggle>) {
          if (page.picker) {
            if (page.picker->picker_expanded.erase(v.path) == 0) {
              page.picker->picker_expanded.insert(v.path);
              start_picker_listing(page, key, v.path);
            }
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
      },
      a);
  return sign_in;
}

// Drains the channel and applies each message; then the follow-up requests.
void drain_cloud_messages(CloudPage& page, const std::string& key, CloudTime now) {
  if (page.transport_refresh) {
    const std::string base = cloud_client(page, key).base_url;
    page.speedtest_record = cl::saved_speedtest(base);
    page.transport_refresh = false;
  }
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
    picked = std::exchange(*page.picks, {});
  }
  for (auto& items : picked) {
    page.pick_running = false;
    if (!items.empty()) cloud_upload_paths(page, key, std::move(items));
  }
  if (!page.dropped.empty() && page.connected && !page.shares_tab) {
    std::vector<UploadItem> items;
    for (auto& p : std::exchange(page.dropped, {})) {
      std::error_code ec;
      const bool dir = fs::is_directory(p, ec);
      items.push_back({std::move(p), dir});
    }
    cloud_upload_paths(page, key, std::move(items));
  }
  page.dropped.clear();
  (void)app;
}

}  // namespace

void take_cloud_drops(GuiApp& app, std::vector<std::string> paths) {
  auto& page = page_of(app);
  for (auto& p : paths)
    if (!p.empty()) page.dropped.push_back(std::move(p));
}

bool show_cloud_page(GuiApp& app, bool signed_in) {
  CloudPage& page = page_of(app);
  const std::string key = app.signal_url.empty() ? app.prefs.signal : app.signal_url;
  const CloudTime now = app.env.now == SteadyTime{} ? CloudClock::now() : app.env.now;
  drain_cloud_messages(page, key, now);
  if (signed_in) {
    page.signin_needed = false;
    if (!page.connected && !page.status_busy &&
        (!page.last_status_attempt || now - *page.last_status_attempt >= std::chrono::seconds(5))) {
      page.last_status_attempt = now;
      start_status_refresh(page, key);
      start_folder_listing(page, key);
    }
  }
  if (page.any_busy() || !page.jobs.empty()) ui::want_repaint_after(0.12f);
  // The shell keeps the transport choices in the settings file.
  app.prefs.cloud_quic = page.quic_uploads;
  app.prefs.cloud_http_mode = page.http_mode <= 2 ? std::optional<std::uint8_t>(page.http_mode) : std::nullopt;

  Slot slot;
  if (!signed_in) {
    page.dropped.clear();
    if (ui::empty_state(tr(ctext::kSigninNeeded), tr(ctext::kSigninButton))) {
      app.show_settings = true;
      app.settings_section = 1;
    }
    return false;
  }
  take_upload_sources(app, page, key);
  const bool busy = page.any_busy();
  ui::weak(t_or("cloud.subtitle", "Your files in the cloud — upload, share and download from anywhere."));
  // Top toolbar: refresh and speed test.
  if (ui::button(tr(ctext::kRefresh), {.enabled = !busy})) slot.set(act::Refresh{});
  ImGui::SameLine();
  if (ui::button(page.speedtest_busy ? tr(ctext::kSpeedtesting) : tr(ctext::kSpeedtest),
                 {.enabled = !busy && page.connected}))
    slot.set(act::StartSpeedTest{});
  if (!page.connected) {
    connecting_row(page, slot);
  } else {
    if (tab(!page.shares_tab, tr(ctext::kFilesTab))) slot.set(act::ShowFiles{});
    ImGui::SameLine();
    if (tab(page.shares_tab,
                       trf(ctext::kSharedLinksCount, {{"n", std::to_string(std::count_if(
                                                                 page.shares.begin(), page.shares.end(),
                                                                 [](const cl::ShareInfo& s) { return !s.revoked; }))}})))
      slot.set(act::ShowShares{});
    error_line(page, slot);
    const std::string advanced = t_or("settings.advanced", "Advanced");
    const bool advanced_open = ImGui::TreeNode(ui::shown_text(advanced).c_str());
    ui::log_clickable(advanced);
    if (advanced_open) {
      transport_block(page, slot, busy);
      ImGui::TreePop();
    }
    ui::space(4);
    if (page.shares_tab)
      shares_tab(page, slot, busy);
    else
      files_tab(app, page, slot, busy);
  }
  delete_dialog(page, slot);
  overwrite_dialog(page, slot);
  download_conflict_dialog(page, slot);
  paste_conflict_dialog(page, slot);
  share_dialog(app, page, slot);
  edit_share_dialog(page, slot);
  revoke_dialog(page, slot);
  picker_window(page, slot);
  speedtest_window(page);
  account_window(app, page);
  if (!slot.action) return false;
  return apply_action(app, page, std::move(*slot.action), key);
}

}  // namespace zorva::gui
