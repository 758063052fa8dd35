// The Receive page's list of the files the host offers: the header with
// "Download all" and one row per file with its state (hashing, download,
// downloading with the transfer's percentage and Pause, paused with Resume,
// saved with its average rate, or why it did not arrive). The rows raise
// requests; the page asks the session after the list is drawn.
#include "format/format.hpp"
#include "i18n/i18n.hpp"
#include "pages/pages.hpp"
#include "session/session.hpp"
#include "session/session_logic.hpp"
#include "ui/ui.hpp"
#include "ui/widgets.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>

namespace zorva::gui {

int overall_percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  const double pct = static_cast<double>(done) / static_cast<double>(total) * 100.0;
  if (!std::isfinite(pct)) return 0;
  return static_cast<int>(std::clamp(pct, 0.0, 100.0));
}

bool download_all_enabled(const std::vector<FileRow>& rows) {
  return std::any_of(rows.begin(), rows.end(), [](const FileRow& r) {
    return !r.hashing && !r.gone && (r.state == RowState::Listed || r.state == RowState::Paused);
  });
}

std::uint64_t saved_rate_bytes(double rate) {
  if (!std::isfinite(rate) || rate <= 0) return 0;
  if (rate >= 9.2233720368547758e18) return static_cast<std::uint64_t>(INT64_MAX);
  return static_cast<std::uint64_t>(rate);
}

namespace {

std::string tr(std::string_view key) { return translate(key); }

constexpr Rgba kSaved = {0x50, 0xC8, 0x50, 255};
constexpr Rgba kNotReceived = {220, 80, 80, 255};

std::int64_t clamp64(std::uint64_t v) { return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX)); }

struct RowRequests {
  std::optional<std::size_t> pause, download;
};

constexpr Rgba kWaiting = {0xDC, 0xA0, 0x28, 255};

// Under the pointer on a Download that cannot act (drawn disabled), why.
void why_it_cannot_act(const std::string& why) {
  if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(360.0f);
  ui::label(why);
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

// Where the parts of every row begin, the same for all rows of the list, so
// that a row whose state changes (a download that starts, stalls or waits
// for the link) keeps its button and its file where they were: the status
// (or a row's Download), Pause or Resume, then the file. A status longer than
// its place (a saved file's average, why a file did not arrive) pushes only
// its own row's file on.
struct RowPlaces {
  float status_w = 0;  // the status part: Download, the percentage, "paused", the wait
  float button_x = 0;  // Pause and Resume, window-local
  float file_x = 0;    // the file's cells, window-local
};
RowPlaces row_places(float x0) {
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  RowPlaces p;
  p.status_w = std::max({ui::button_width(tr("client.download")), 14 + gap + ui::text_size("100%", 15).x,
                         ui::text_size(tr("reconnect.file_waiting"), 15).x, ui::text_size(tr("client.paused"), 15).x});
  p.button_x = x0 + p.status_w + gap;
  p.file_x = p.button_x + std::max(ui::button_width(tr("client.pause")), ui::button_width(tr("client.resume"))) + gap;
  return p;
}

// One row at its place. `buttons`: Live, drawn and taking clicks; Waiting,
// drawn disabled (no link carries the receive: `waiting`); None, once the
// receive ended. `stalled`: the bytes stand still (the row waits for the
// host, and may still be paused). `taken`: the host has its one selection,
// so a Download cannot reach it (drawn disabled, saying why).
void receive_file_row(const FileRow& r, std::size_t index, int pct, ListButtons buttons, bool can_pause,
                      bool waiting, bool stalled, bool taken, const RowPlaces& at, const ProgressView& current,
                      RowRequests& req) {
  ImGui::PushID(static_cast<int>(index));
  const bool live = buttons == ListButtons::Live;
  // The row's button, also while it waits for the link, at the place of its
  // kind; `x` 0: where the row begins.
  const auto row_button = [&](float x, const std::string& caption, bool enabled = true) {
    if (buttons == ListButtons::None) return false;
    if (x > 0) ImGui::SameLine(x);
    return ui::button(caption, {.enabled = live && enabled});
  };
  // Every part on the buttons' line, whether the row has one or not. The
  // row's line begins here, before any of its parts: a row that draws no
  // status (a file never asked for, once the receive ended) would else put
  // its cells on the line of the row before.
  ImGui::AlignTextToFramePadding();
  ImGui::Dummy(ImVec2(0, ImGui::GetFrameHeight()));
  ImGui::SameLine(0, 0);
  if (r.hashing) {
    ui::spinner(14);
    ImGui::SameLine();
    ui::weak(tr("host.hashing") + format_eta(r.hash_eta_ms));
  } else if (r.not_received) {
    ui::label(tr("client.not_received"), {15, ui::Role::Normal, kNotReceived});
    ui::hover_text(r.not_received->shown());
  } else {
    switch (r.state) {
      case RowState::Listed:
        if (row_button(0, tr("client.download") + "##row-download", !taken)) req.download = index;
        if (taken && live) why_it_cannot_act(tr("client.one_selection_taken"));
        break;
      case RowState::Requested:
        // No link: nothing comes, whatever the counters of the last one say.
        if (waiting || stalled) {
          ui::label(tr("reconnect.file_waiting"), {15, ui::Role::Normal, kWaiting});
        } else {
          ui::spinner(14);
          ImGui::SameLine();
          ui::label(std::to_string(pct) + "%");
        }
        // While the link is away (or its list is still to come) the Pause
        // waits with it.
        if (can_pause && row_button(at.button_x, tr("client.pause") + "##row-pause", !waiting)) req.pause = index;
        break;
      case RowState::Paused:
        ui::weak(tr("client.paused"));
        if (row_button(at.button_x, tr("client.resume") + "##row-resume")) req.download = index;
        break;
      case RowState::Saved:
        if (r.rate > 0) {
          std::string t = replace_placeholder(tr("client.saved_avg"), "size", format_size(clamp64(r.size)));
          ui::label(replace_placeholder(std::move(t), "rate", format_size(clamp64(saved_rate_bytes(r.rate)))),
                    {15, ui::Role::Normal, kSaved});
        } else {
          ui::label(tr("client.saved"), {15, ui::Role::Normal, kSaved});
        }
        break;
    }
  }
  if (r.changed) {
    ImGui::SameLine();
    ui::weak(tr("client.changed_at_host"));
    ui::hover_text(replace_placeholder(tr("client.source_changed"), "name", r.rel_path.empty() ? r.name : r.rel_path));
  }
  ImGui::SameLine();
  if (ImGui::GetCursorPosX() < at.file_x) ImGui::SameLine(at.file_x);
  ui::file_cells(r.rel_path, r.name, r.size);
  // The name to look for on disk, when the receiver chose another one: of
  // the file saved (why, on hover), or of the one arriving now.
  std::string other;
  if (r.state == RowState::Saved && !r.saved_as.empty())
    other = replace_placeholder(tr("client.saved_as"), "name", r.saved_as);
  else if (r.state == RowState::Requested && !current.saved_as.empty() && row_path(r) == current.file_name)
    other = replace_placeholder(tr("client.arrives_as"), "name", current.saved_as);
  if (!other.empty()) {
    ImGui::SameLine();
    ui::weak(other);
    if (r.state == RowState::Saved && r.saved_why) ui::hover_text(r.saved_why->shown());
  }
  ImGui::PopID();
}

}  // namespace

void receive_list_section(GuiApp& app, const TransferState& s, ListButtons buttons) {
  // Why the receive waits for its link, above the list, in a line kept for
  // it: the list stays where it was when the link goes and comes back.
  std::optional<std::string> lost;
  if (s.phase == Phase::Connecting && s.link_lost && !s.status.empty()) lost = s.status.shown();
  ui::kept_line(lost, {15, ui::Role::Normal, kWaiting});
  ui::space(4);
  if (s.files.empty()) {
    ui::weak(tr("client.waiting_catalog"));
    return;
  }
  const bool live = buttons == ListButtons::Live;
  const auto v = progress_view(app).value_or(ProgressView{});
  const int pct = overall_percent(v.done_bytes, v.total_bytes);
  bool download_all = false;
  // A host that takes one selection and has it sends nothing more in this
  // transfer: the buttons that would ask it say so instead of doing nothing.
  const bool taken = host_took_its_selection(app);
  ui::label(tr("client.files_header"));
  ImGui::SameLine();
  const bool any = download_all_enabled(s.files);
  if (ui::button(tr("client.download_all") + "##download-all", {.enabled = live && any && !taken}))
    download_all = true;
  if (live && any && taken) why_it_cannot_act(tr("client.one_selection_taken"));
  ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 6);
  ImGui::PushStyleVar(ImGuiStyleVar_GrabMinSize, 12);
  const float row_h = ImGui::GetFrameHeightWithSpacing();
  const float h = std::clamp(row_h * static_cast<float>(s.files.size()) + 8, 64.0f, 260.0f);
  ImGui::BeginChild("##receive-list", ImVec2(0, h), false);
  RowRequests req;
  const bool can_pause = !host_takes_one_selection(app);
  // Each row at its own height, whatever it holds now.
  const float top = ImGui::GetCursorPosY();
  const RowPlaces places = row_places(ImGui::GetCursorPosX());
  for (std::size_t i = 0; i < s.files.size(); ++i) {
    ImGui::SetCursorPosY(top + row_h * static_cast<float>(i));
    receive_file_row(s.files[i], i, pct, buttons, can_pause, s.link_lost || s.list_due,
                     app.receive_stalled.has_value(), taken, places, v, req);
  }
  ImGui::EndChild();
  ImGui::PopStyleVar(2);
  if (req.pause) pause_download(app, *req.pause);
  if (req.download) request_download(app, *req.download);
  // Every file that can be fetched, asked for at once: a host that takes
  // one selection then sends them all.
  if (download_all) request_download(app, std::nullopt);
}

}  // namespace zorva::gui
