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

// `waiting`: no link carries the receive; `stalled`: its bytes stand still
// (the row waits for the host, and may still be paused).
void receive_file_row(const FileRow& r, std::size_t index, int pct, bool live, bool can_pause, bool waiting,
                      bool stalled, RowRequests& req) {
  ImGui::PushID(static_cast<int>(index));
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
        if (live && ui::button(tr("client.download") + "##row-download")) req.download = index;
        break;
      case RowState::Requested:
        // No link: nothing comes, whatever the counters of the last one say.
        if (waiting) {
          ui::label(tr("reconnect.file_waiting"), {15, ui::Role::Normal, kWaiting});
          break;
        }
        if (stalled) {
          ui::label(tr("reconnect.file_waiting"), {15, ui::Role::Normal, kWaiting});
        } else {
          ui::spinner(14);
          ImGui::SameLine();
          ui::label(std::to_string(pct) + "%");
        }
        if (live && can_pause) {
          ImGui::SameLine();
          if (ui::button(tr("client.pause") + "##row-pause")) req.pause = index;
        }
        break;
      case RowState::Paused:
        ui::weak(tr("client.paused"));
        if (live) {
          ImGui::SameLine();
          if (ui::button(tr("client.resume") + "##row-resume")) req.download = index;
        }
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
  ui::file_cells(r.rel_path, r.name, r.size);
  ImGui::PopID();
}

}  // namespace

void receive_list_section(GuiApp& app, const TransferState& s, bool live) {
  if (s.files.empty()) {
    ui::weak(tr("client.waiting_catalog"));
    return;
  }
  const auto v = progress_view(app).value_or(ProgressView{});
  const int pct = overall_percent(v.done_bytes, v.total_bytes);
  bool download_all = false;
  ui::label(tr("client.files_header"));
  ImGui::SameLine();
  if (ui::button(tr("client.download_all") + "##download-all", {.enabled = live && download_all_enabled(s.files)}))
    download_all = true;
  ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 6);
  ImGui::PushStyleVar(ImGuiStyleVar_GrabMinSize, 12);
  const float row_h = ImGui::GetFrameHeightWithSpacing();
  const float h = std::clamp(row_h * static_cast<float>(s.files.size()) + 8, 64.0f, 260.0f);
  ImGui::BeginChild("##receive-list", ImVec2(0, h), false);
  RowRequests req;
  const bool can_pause = !host_takes_one_selection(app);
  for (std::size_t i = 0; i < s.files.size(); ++i)
    receive_file_row(s.files[i], i, pct, live, can_pause, s.link_lost || s.list_due, app.receive_stalled.has_value(), req);
  ImGui::EndChild();
  ImGui::PopStyleVar(2);
  if (req.pause) pause_download(app, *req.pause);
  if (req.download) request_download(app, *req.download);
  // Every file that can be fetched, asked for at once: a host that takes
  // one selection then sends them all.
  if (download_all) request_download(app, std::nullopt);
}

}  // namespace zorva::gui
