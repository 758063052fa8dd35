// What the Send, Receive, Activity and Start views show of the transfer
// session: the live status block (relay warning, progress, rates, the likely
// bottleneck, the paths of a multipath send, the receivers of a fan-out
// send, the failure), the session card of the activity view, the activity
// view's cards, the running-transfer banner and the conflict card and strip
// of the other transfer page. Each draws from copies taken under the locks,
// never holding one while drawing.
#include "format/format.hpp"
#include "i18n/i18n.hpp"
#include "main/app_logic.hpp"
#include "pages/pages.hpp"
#include "request_tab/request_model.hpp"
#include "session/session.hpp"
#include "session/session_logic.hpp"
#include "tag_ui/tag_frame.hpp"
#include "ui/ui.hpp"
#include "ui/widgets.hpp"

#include <zorva/agent/hosted_files.hpp>
#include <zorva/agent/transfer_hints.hpp>
#include <zorva/agent/transfer_progress.hpp>

#include <imgui.h>

#include <algorithm>
#include <cmath>

namespace zorva::gui {

std::string_view bottleneck_key(std::uint8_t kind) {
  switch (static_cast<agent::Bottleneck>(kind)) {
    case agent::Bottleneck::SenderCpuHash:
    case agent::Bottleneck::SenderCpuCompress:
    case agent::Bottleneck::SenderCpuBoth: return "bn.sender-cpu";
    case agent::Bottleneck::SourceDisk: return "bn.source-disk";
    case agent::Bottleneck::Network: return "bn.network";
    case agent::Bottleneck::ReceiverCpu: return "bn.receiver-cpu";
    case agent::Bottleneck::DestDisk: return "bn.dest-disk";
    case agent::Bottleneck::ReceiverSide: return "bn.receiver-side";
    case agent::Bottleneck::SenderOrNetwork: return "bn.sender-or-network";
    default: return {};
  }
}

std::string receiver_label(std::string_view id) { return "#" + std::string(id.substr(0, id.find('#'))); }

namespace {

std::string tr(std::string_view key) { return translate(key); }

std::int64_t clamp64(std::uint64_t v) { return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX)); }

constexpr Rgba kGreen = {0x3C, 0xB4, 0x4B, 255};
constexpr Rgba kAmber = {220, 160, 60, 255};
constexpr Rgba kFailed = {220, 80, 80, 255};
constexpr Rgba kSavedGreen = {0x50, 0xC8, 0x50, 255};
constexpr Rgba kWarning = {0xDC, 0xA0, 0x28, 255};

template <class F>
void card(float margin, F&& body) {
  ui::card_frame(margin, std::function<void()>(std::forward<F>(body)));
}

void status_dot(Rgba colour) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(11, 11));
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(at.x + 5.5f, at.y + 5.5f), 4.5f, ui::col(colour));
}

// ---------------------------------------------------------------- status block rows

void link_rate_row(const TransferLink& l) {
  ui::weak("  " + l.name);
  ImGui::SameLine();
  ui::label(format_speed(l.rate));
}

void receiver_row(const ReceiverRow& r) {
  ui::weak(receiver_label(r.tag));
  ImGui::SameLine();
  ui::label(tr("status.sas_short"));
  ImGui::SameLine();
  ui::label(r.sas, {15, ui::Role::Strong, {}, ui::Family::Monospace});
  if (r.relayed) {
    ImGui::SameLine();
    ui::weak(tr("status.via_relay"));
  }
  const std::uint64_t total = r.counters ? r.counters->total_bytes.load() : 0;
  const std::uint64_t done = r.counters ? r.counters->done_bytes.load() : 0;
  ImGui::SameLine();
  // A receiver that took every file stays listed as done; one whose
  // session ended before says how, instead of a bar that no longer moves.
  if (receiver_finished(r)) {
    ui::label(tr("status.receiver_done"), {15, ui::Role::Normal, kSavedGreen});
    return;
  }
  if (r.end != ReceiverEnd::None) {
    ui::label(tr(r.end == ReceiverEnd::Stopped ? "status.receiver_row_stopped" : "status.disconnected_msg"),
              {15, ui::Role::Normal, kWarning});
    return;
  }
  if (total < 1) {
    ui::weak(tr("status.idle_lower"));
    return;
  }
  const float frac = std::clamp(static_cast<float>(done) / static_cast<float>(total), 0.0f, 1.0f);
  ImGui::ProgressBar(frac, ImVec2(140, 0), "");
  // The rate once its window holds one.
  if (r.rate_known) {
    ImGui::SameLine();
    ui::label(format_speed(r.rate));
  }
}

}  // namespace

// ---------------------------------------------------------------- status block

void show_transfer_status(GuiApp& app) {
  TransferState s;
  bool relay_limited = false;
  {
    std::lock_guard lk(app.progress->mutex);
    s.phase = app.progress->value.phase;
    s.status = app.progress->value.status;
    s.links = app.progress->value.links;
    s.receivers = app.progress->value.receivers;
    s.connected_at = app.progress->value.connected_at;
    s.files = app.progress->value.files;
    s.receive_end = app.progress->value.receive_end;
    relay_limited = app.progress->value.relay_limited && app.progress->value.relay_limited->load();
  }
  // Each file the host no longer offers is named, while the receive runs
  // and after its end.
  // So is each file saved under another name than offered: where it is,
  // and why.
  const auto name_told_files = [&] {
    for (const auto& f : s.files)
      if (f.gone && f.not_received)
        ui::label(f.not_received->shown(), {15, ui::Role::Normal, kWarning, ui::Family::Proportional, true});
    for (const auto& f : s.files)
      if (const auto line = saved_as_notice(f)) ui::label(line->shown(), {15, ui::Role::Weak, {}, ui::Family::Proportional, true});
  };
  // An ended receive: how it went, with the files and bytes saved.
  if (const auto r = receive_summary(s)) {
    using Kind = ReceiveSummary::Kind;
    const Rgba colour = r->kind == Kind::Complete                                     ? kSavedGreen
                        : r->kind == Kind::Stopped || r->kind == Kind::HostStopped ? kWarning
                                                                                   : kFailed;
    ui::label(receive_summary_text(*r, tr), {15, ui::Role::Strong, colour, ui::Family::Proportional, true});
    if (s.phase == Phase::Failed && !s.status.empty())
      ui::label(s.status.shown(), {15, ui::Role::Normal, kFailed, ui::Family::Proportional, true});
    name_told_files();
    return;
  }
  // An ended session says how it ended, where that is more than its state.
  if (const auto ended = ended_status(s, tr("status.disconnected_msg"))) {
    ui::label(*ended, {15, ui::Role::Normal, {}, ui::Family::Proportional, true});
    return;
  }
  if (s.phase != Phase::Transferring && s.phase != Phase::Failed) return;
  name_told_files();
  const bool sending = app.transfer_page.value_or(app.page) == Page::Send;
  if (s.phase == Phase::Transferring) {
    const auto p = session_progress(app);
    // The bytes the file row's ring shows: a receive's chunks on their way
    // count as their bytes come.
    const auto v = progress_view(app);
    const std::uint64_t total = p ? p->total_bytes.load() : 0, done = v ? v->done_bytes : 0;
    const auto relay_line = [&] {
      ui::label(tr("status.relay_limited"), {15, ui::Role::Normal, kAmber});
      ui::hover_text(tr("status.relay_limited_tip"));
    };
    if (total > 0) {
      // The line above the bar comes and goes in a place kept for it, so
      // that the bar and its counters stay: nothing came for a while (whom
      // the receive waits for, and how long, with no rate and no time left
      // until bytes come again), else the relay that throttles.
      if (app.receive_stalled && !sending)
        ui::kept_line(stalled_host_line(*app.receive_stalled, tr), {15, ui::Role::Normal, kAmber});
      else if (relay_limited)
        relay_line();
      else
        ui::kept_line(std::nullopt);
      const float frac = std::clamp(static_cast<float>(done) / static_cast<float>(total), 0.0f, 1.0f);
      ImGui::ProgressBar(frac, ImVec2(420, 0), "");
      ui::label(progress_line(done, total, p->done_chunks.load(), p->total_chunks.load(), tr));
      // "—" until the meter knows a rate, not "0 Mbps" while bytes come.
      const auto rate = app.rate_known ? std::optional<double>(app.rate_smoothed) : std::nullopt;
      std::string line = replace_placeholder(tr("status.rate_line2"), "speed", format_known_speed(rate));
      line = replace_placeholder(std::move(line), "eta", eta_text(done, total, app.rate_smoothed));
      // One clock with the session card's "Started … ago": the connection's.
      const double elapsed =
          s.connected_at ? std::chrono::duration<double>(app.env.now - *s.connected_at).count() : 0.0;
      line = replace_placeholder(std::move(line), "elapsed", clock_text(elapsed));
      ui::label(line);
      // The likely bottleneck, once 64 MiB moved in this attempt.
      if (done - std::min(done, p->resumed_bytes.load()) >= agent::kHintMinBytes && app.rate_smoothed > 1.0) {
        const auto counters = agent::StageCounters::of(*p);
        const double ceiling = static_cast<double>(p->receiver_write_bps.load());
        const auto kind = agent::classify_bottleneck_cli(counters, app.rate_smoothed, ceiling > 0, ceiling, sending);
        if (const auto key = bottleneck_key(static_cast<std::uint8_t>(kind)); !key.empty())
          ui::weak(replace_placeholder(tr("bn.line"), "what", tr(key)));
      }
    } else if (relay_limited) {
      relay_line();
    }
    if (!s.links.empty()) {
      ui::space(2);
      for (const auto& l : shown_paths(s.links)) link_rate_row(l);
    }
    if (sending && app.prefs.allow_fanout) {
      ui::space(6);
      ImGui::Separator();
      // How many are connected now, as the engine's links say: a receiver
      // that stopped or left keeps its row, and counts no more.
      ui::strong(tr("web.receivers_head"));
      if (const std::size_t n = connected_receivers(s.receivers); n > 0)
        ui::weak(replace_placeholder(tr("web.receivers_connected"), "n", std::to_string(n)));
      else
        ui::weak(tr("status.waiting_receivers_join"));
      for (std::size_t i = 0; i < s.receivers.size(); ++i) {
        ImGui::PushID(static_cast<int>(i));
        receiver_row(s.receivers[i]);
        ImGui::PopID();
      }
    }
  }
  if (s.phase == Phase::Failed && !s.status.empty())
    ui::label(s.status.shown(), {15, ui::Role::Normal, kFailed, ui::Family::Proportional, true});
}

// ---------------------------------------------------------------- the session card

namespace {

std::string_view session_title_key(const GuiApp& app) {
  const Page side = app.transfer_page.value_or(app.page);
  return side == Page::Send ? "activity.sending" : side == Page::Receive ? "activity.receiving" : "nav.activity";
}

void session_route_line(bool lan, std::optional<SteadyTime> started, Phase phase, SteadyTime now) {
  ui::label(tr("nav.route"));
  ImGui::SameLine();
  ui::weak(tr(lan ? "nav.route_lan" : "nav.route_internet"));
  if (started && phase == Phase::Transferring) {
    ImGui::SameLine(0, 12);
    ui::weak(replace_placeholder(tr("activity.started_ago"), "ago", elapsed_text(*started, now)));
  }
}

// The session's files, each with its state: the host's list on a receive,
// the send list on a send.
void session_file_list(GuiApp& app, const TransferState& s, Page side) {
  const auto v = progress_view(app).value_or(ProgressView{});
  const int pct = overall_percent(v.done_bytes, v.total_bytes);
  std::vector<std::pair<std::string, std::string>> rows;
  if (side == Page::Receive) {
    for (const auto& f : s.files) {
      std::string status;
      if (f.hashing) status = tr("host.hashing");
      else if (f.not_received) status = tr("client.not_received");
      else if (f.state == RowState::Listed) status = format_size(clamp64(f.size));
      else if (f.state == RowState::Requested) {
        status = app.receive_stalled ? tr("reconnect.file_waiting") : std::to_string(pct) + "%";
        if (!v.saved_as.empty() && row_path(f) == v.file_name)
          status += "  " + replace_placeholder(tr("client.arrives_as"), "name", v.saved_as);
      }
      else if (f.state == RowState::Paused) status = tr("client.paused");
      else status = tr("client.saved");
      if (f.state == RowState::Saved && !f.saved_as.empty())
        status += "  " + replace_placeholder(tr("client.saved_as"), "name", f.saved_as);
      rows.emplace_back(f.name, std::move(status));
    }
  } else if (side == Page::Send && app.send_list) {
    for (const auto& f : app.send_list->snapshot()) {
      rows.emplace_back(f.name, f.pending ? tr("host.hashing") + format_eta(static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                                   f.hash_eta_ms, INT64_MAX)))
                                          : format_size(clamp64(f.size)));
    }
  }
  if (rows.empty()) return;
  ui::space(8);
  const float h = std::min(180.0f, ImGui::GetTextLineHeightWithSpacing() * static_cast<float>(rows.size()) + 8);
  ImGui::BeginChild("##session-files", ImVec2(0, h), false);
  for (const auto& [name, status] : rows) {
    ui::label(name);
    ImGui::SameLine();
    ui::weak(status);
  }
  ImGui::EndChild();
}

}  // namespace

void session_panel(GuiApp& app, const TransferState& s, bool running) {
  const Page side = app.transfer_page.value_or(app.page);
  const bool send_panel = side == Page::Send;
  // Header: the title, and at the right end the stop button while running.
  ui::label(tr(session_title_key(app)), {15, ui::Role::Weak});
  if (running) {
    const std::string stop = tr(send_panel ? "host.stop" : "client.disconnect");
    const float w = ui::text_size(stop, 15).x + ImGui::GetStyle().FramePadding.x * 2;
    ImGui::SameLine(0, 8);
    ImGui::SetCursorPosX(std::max(ui::card_body_right() - w, ImGui::GetCursorPosX()));
    if (ui::button(stop + "##session-stop")) app.show_stop_dialog = true;
  }
  std::optional<std::string> tag;
  {
    std::lock_guard lk(app.session_peer->mutex);
    if (app.session_peer->value) tag = app.session_peer->value->tag;
  }
  if (tag) {
    ui::label(replace_placeholder(tr(send_panel ? "status.sending_to" : "status.receiving_from"), "tag", "@" + *tag),
              {15, ui::Role::Strong});
  } else if (!app.code.empty()) {
    ui::label(tr("form.code"));
    ImGui::SameLine();
    ui::label(app.code, {15, ui::Role::Normal, {}, ui::Family::Monospace, true});
    ImGui::SameLine();
    if (ui::button(tr("form.copy") + "##session-code-copy")) ImGui::SetClipboardText(app.code.c_str());
  }
  session_route_line(app.session_lan, s.connected_at, s.phase, app.env.now);
  if (!s.status.empty() && s.phase != Phase::Failed) ui::weak(s.status.shown());
  if (const auto v = progress_view(app); v && !v->file_name.empty()) {
    ui::label(tr("activity.current_file"));
    ImGui::SameLine();
    ui::strong(v->file_name);
    if (!v->saved_as.empty()) {
      ImGui::SameLine();
      ui::weak(replace_placeholder(tr("client.arrives_as"), "name", v->saved_as));
    }
  }
  ui::space(8);
  show_transfer_status(app);
  session_file_list(app, s, side);
}

// ---------------------------------------------------------------- the activity view

void activity_page_body(GuiApp& app) {
  TransferState s;
  {
    std::lock_guard lk(app.progress->mutex);
    s = app.progress->value;
  }
  const bool active = s.phase == Phase::Connecting || s.phase == Phase::Transferring;
  const bool cloud_busy = cloud_transfers_running(app);
  const bool storage_busy = storage_transfers_running(app);
  const bool packages = app.requests && read_shared(app.account).account_id &&
                        !recent_complete_packages(app.requests->packages, 1).empty();
  if (active || cloud_busy || storage_busy) ui::want_repaint_after(0.15f);
  bool drew_pending = false;
  // The outgoing @tag offer while it waits for its recipient.
  if (app.tag_ui && app.tag_ui->sent_offer && !app.tag_ui->sent_offer_accepted) {
    const std::string to = app.tag_ui->sent_offer->to;
    bool cancel = false;
    card(14, [&] {
      ui::spinner(15);
      ImGui::SameLine();
      ui::strong(replace_placeholder(tr("offer.waiting_for"), "tag", "@" + to));
      ui::weak(tr("offer.keep_open_note"));
      if (ui::button(tr("offer.cancel") + "##activity-cancel-offer")) cancel = true;
    });
    ui::space(8);
    drew_pending = true;
    if (cancel) tag_ui::cancel_tag_offer(app);
  }
  const bool ended = !active && s.phase != Phase::Idle && app.transfer_page.has_value();
  if (!active && !packages && !cloud_busy && !storage_busy && !ended) {
    if (!drew_pending) {
      card(24, [&] {
        const float w = ImGui::GetContentRegionAvail().x;
        auto centred = [&](float item_w) {
          ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (w - item_w) / 2));
        };
        const std::string title = tr("activity.empty_title"), body = tr("activity.empty_body"),
                          button = tr("page.send_title");
        centred(ui::text_size(title, 19).x);
        ui::label(title, {19, ui::Role::Strong});
        ui::space(6);
        centred(ui::text_size(body, 15).x);
        ui::weak(body);
        ui::space(14);
        centred(ui::text_size(button, 15).x + ImGui::GetStyle().FramePadding.x * 2);
        if (ui::button(button + "##activity-send")) set_transfer_mode(app, Page::Send);
      });
    }
    return;
  }
  if (active) card(18, [&] { session_panel(app, s, true); });
  if (packages) {
    ui::space(8);
    card(14, [&] { activity_requests_section(app); });
  }
  if (cloud_busy) {
    ui::space(8);
    card(14, [&] { activity_cloud_section(app); });
  }
  if (storage_busy) {
    ui::space(8);
    card(14, [&] { activity_storage_section(app); });
  }
  if (ended) {
    ui::space(8);
    bool dismiss = false;
    card(14, [&] {
      ui::label(tr(session_title_key(app)), {15, ui::Role::Weak});
      const std::string d = tr("common.dismiss");
      const float w = ui::text_size(d, 15).x + ImGui::GetStyle().FramePadding.x * 2;
      ImGui::SameLine(0, 8);
      ImGui::SetCursorPosX(std::max(ui::card_body_right() - w, ImGui::GetCursorPosX()));
      if (ui::button(d + "##activity-dismiss")) dismiss = true;
      show_transfer_status(app);
      // An ended receive keeps its files, each with its state.
      if (app.transfer_page == Page::Receive) session_file_list(app, s, Page::Receive);
    });
    if (dismiss) {
      // The last session's result is put away: the view is empty again.
      app.transfer_page.reset();
      {
        std::lock_guard lk(app.session_peer->mutex);
        app.session_peer->value.reset();
      }
      std::lock_guard lk(app.progress->mutex);
      app.progress->value.phase = Phase::Idle;
      app.code.clear();
    }
  }
}

// ---------------------------------------------------------------- start page banner

void start_page_banner(GuiApp& app) {
  if (!transfer_running(app.progress)) return;
  card(12, [&] {
    status_dot(kGreen);
    ImGui::SameLine();
    ui::label(tr("start.session_running"));
    ImGui::SameLine();
    if (ui::button(tr("activity.open") + "##banner-open-activity")) open_view(app, View::Activity);
    const Page side = app.transfer_page.value_or(app.page);
    const char* key = side == Page::Send ? "host.stop" : side == Page::Receive ? "client.disconnect" : nullptr;
    if (key && !tr(key).empty()) {
      ImGui::SameLine();
      if (ui::button(tr(key) + "##banner-stop")) app.show_stop_dialog = true;
    }
  });
  ui::space(10);
}

// ---------------------------------------------------------------- the other page's session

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
    card(12, [&] {
      status_dot(kGreen);
      ImGui::SameLine();
      ui::strong(tr(receiving ? "conflict.strip_receive" : "conflict.strip_send"));
      if (const auto v = progress_view(app); v && v->total_bytes > 0) {
        ImGui::SameLine();
        ui::weak(std::to_string(overall_percent(v->done_bytes, v->total_bytes)) + " %  \u00B7  " +
                 format_known_speed(app.rate_known ? std::optional<double>(app.rate_smoothed) : std::nullopt));
      }
      ImGui::SameLine();
      if (ui::button(tr("activity.open") + "##conflict-open-activity")) open_view(app, View::Activity);
    });
    ui::space(8);
    return true;
  }
  bool disconnect = false;
  card(18, [&] {
    ui::label(tr(receiving ? "conflict.receive_active_title" : "conflict.send_active_title"), {19, ui::Role::Strong});
    ui::label(tr("conflict.body"), {15, ui::Role::Normal, {}, ui::Family::Proportional, true});
    ui::space(8);
    if (ui::button(tr("conflict.disconnect") + "##conflict-disconnect",
                   {.fill = hex(0xC42B1C), .text = hex(0xFFFFFF)}))
      disconnect = true;
    ImGui::SameLine();
    if (ui::button(tr("conflict.keep") + "##conflict-keep")) app.kept_session_page = app.transfer_page;
    ImGui::SameLine();
    if (ui::button(tr("activity.open") + "##conflict-open-activity")) open_view(app, View::Activity);
  });
  if (disconnect) disconnect_session(app);
  return true;
}

}  // namespace zorva::gui
