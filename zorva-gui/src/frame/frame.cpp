#include "frame/frame.hpp"

#include "format/format.hpp"
#include "account/account.hpp"
#include "branding/branding_page.hpp"
#include "cloud/cloud_model.hpp"
#include "contacts_tab/contacts_tasks.hpp"
#include "i18n/i18n.hpp"
#include "main/app_services.hpp"
#include "main/app_logic.hpp"
#include "pages/pages.hpp"
#include "session/add_files.hpp"
#include "session/session.hpp"
#include "session/session_logic.hpp"
#include "tag_ui/tag_frame.hpp"
#include "ui/ui.hpp"
#include "ui/widgets.hpp"

#include <zorva/agent/transfer_progress.hpp>

#include <imgui.h>

#include <algorithm>

namespace zorva::gui {
namespace {

constexpr auto kPacing = std::chrono::milliseconds(150);
constexpr auto kCardRepaint = std::chrono::milliseconds(250);
constexpr auto kStatusRepaint = std::chrono::milliseconds(50);

void repaint_after(GuiApp& app, Millis delay) {
  if (app.platform.repainter) app.platform.repainter->request_repaint_after(delay);
}

// One panel window of the frame at a fixed rectangle, without decoration.
bool begin_panel(const char* id, ImVec2 pos, ImVec2 size, ImVec2 padding, Rgba fill) {
  ImGui::SetNextWindowPos(pos);
  ImGui::SetNextWindowSize(size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ui::col4(fill));
  const bool open = ImGui::Begin(id, nullptr,
                                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
  return open;
}

void layout(GuiApp& app, bool running) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const Palette& pal = current_palette();

  // 1. Status bar values.
  const TransferState state = read_shared(app.progress);
  // Nothing moves without a session; while one runs, its direction's rate
  // is unknown until the meter has one.
  const std::optional<double> rate =
      state.phase == Phase::Transferring
          ? session_rate(state, app.rate_known ? std::optional<double>(app.rate_smoothed) : std::nullopt)
          : std::optional<double>(0.0);
  const Page direction = app.transfer_page.value_or(app.page);
  const std::optional<double> down = direction == Page::Receive ? rate : 0.0;
  const std::optional<double> up = direction == Page::Receive ? 0.0 : rate;
  const std::size_t links = status_link_count(app, state);

  // 2. Status bar along the bottom: margins 8/2, at least 20 high.
  const float bar_h = std::max(20.0f, ImGui::GetFrameHeight() + 4 + 6);
  const ImVec2 origin = vp->WorkPos, full = vp->WorkSize;
  if (begin_panel("##status-bar", ImVec2(origin.x, origin.y + full.y - bar_h), ImVec2(full.x, bar_h), ImVec2(8, 2),
                  pal.panel_fill)) {
    ui::space(3);
    status_bar_content(app, state, down, up, links);
    ui::space(3);
  }
  ImGui::End();

  // 3. Navigation column: 210 points (58 collapsed), margins 14 (6) / 16.
  const bool collapsed = app.nav_collapsed;
  const float nav_w = collapsed ? 58 : 210;
  const float body_h = std::max(full.y - bar_h, 1.0f);
  if (begin_panel("##nav", origin, ImVec2(nav_w, body_h), ImVec2(collapsed ? 6 : 14, 16), pal.panel_fill)) {
    nav_panel_frame(app, collapsed);
  }
  ImGui::End();

  // 4. Keyboard shortcuts, after the navigation and before the page.
  apply_shortcuts(app, read_shortcut_keys());

  // 5. Central page.
  if (begin_panel("##central", ImVec2(origin.x + nav_w, origin.y), ImVec2(std::max(full.x - nav_w, 1.0f), body_h),
                  ImGui::GetStyle().WindowPadding, pal.window_fill)) {
    show_current_page(app, running);
  }
  ImGui::End();
}

// One frame's look at the running receive's bytes (GuiApp::receive_stalled).
void watch_receive_stall(GuiApp& app, bool running) {
  Phase phase;
  bool lost;
  {
    std::lock_guard lk(app.progress->mutex);
    phase = app.progress->value.phase;
    lost = app.progress->value.link_lost;
  }
  const auto p = session_progress(app);
  const std::uint64_t total = p ? p->total_bytes.load() : 0;
  if (running && p && app.transfer_page == Page::Receive && phase == Phase::Transferring && !lost && total > 0) {
    app.receive_stall.sample(app.env.now, p->moved_bytes.load() + p->arrived_bytes.load(), p->done_bytes.load() < total);
    // Chunks on their way show as their bytes come.
    app.receive_shown = app.receive_arriving.sample(p->ended_files.load(), p->done_bytes.load(), total,
                                                    p->arrived_bytes.load(), p->moved_bytes.load());
  } else {
    app.receive_stall.reset();
    app.receive_arriving.link_lost();
    app.receive_shown.reset();
  }
  app.receive_stalled = app.receive_stall.stalled_for(app.env.now);
}

// Whether the frame before drew a pop-up: the pop-ups close on Escape while
// they are drawn, some before the shortcuts are read, so the shortcuts look
// at the frame before to leave that Escape to the pop-up.
bool g_popup_drawn = false;

}  // namespace

ShortcutKeys read_shortcut_keys() {
  const ImGuiIO& io = ImGui::GetIO();
  ShortcutKeys k;
  k.popup_open = g_popup_drawn;
  k.ctrl = io.KeyCtrl;
  for (int d = 1; d <= 8; ++d) {
    if (ImGui::IsKeyPressed('0' + d, false)) k.digit = d;
  }
  k.comma = ImGui::IsKeyPressed(',', false);
  k.escape = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
  return k;
}

void draw_status_message(GuiApp& app) {
  const auto alpha = status_message_alpha(app, app.env.now);
  if (!alpha) return;
  repaint_after(app, kStatusRepaint);
  const Palette& p = current_palette();
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->WorkPos.x + vp->WorkSize.x / 2, vp->WorkPos.y + vp->WorkSize.y - 64),
                          ImGuiCond_Always, ImVec2(0.5f, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ui::col4(ui::with_alpha(p.extreme_bg, *alpha)));
  ImGui::Begin("##toast", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoInputs);
  ui::label(app.status_message->text.shown(), {15, ui::Role::Normal, ui::with_alpha(p.strong_text(), *alpha)});
  ImGui::End();
  ImGui::PopStyleColor();
}

void draw_cards(GuiApp& app) {
  expire_cards(app, app.env.now);
  if (app.cards.empty()) return;
  repaint_after(app, kCardRepaint);
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->WorkPos.x + vp->WorkSize.x - 322, vp->WorkPos.y + 46));
  ImGui::SetNextWindowSize(ImVec2(306, 0));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 0, 0, 0));
  ImGui::Begin("##cards", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav);
  ImGui::PopStyleColor();
  std::optional<std::size_t> dismiss, clicked;
  const Palette& p = current_palette();
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  const std::string close = "\u2715##card-close";
  ImDrawList* dl = ImGui::GetWindowDrawList();
  for (std::size_t i = 0; i < app.cards.size(); ++i) {
    const auto& card = app.cards[i];
    ImGui::PushID(static_cast<int>(i));
    // The texts wrap before the close button at the card's top right, and
    // the card grows with them: no word runs under the button.
    constexpr float kPad = 9;
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    const float close_w = ui::button_width(close);
    dl->ChannelsSplit(2);
    dl->ChannelsSetCurrent(1);
    ImGui::SetCursorScreenPos(ImVec2(top.x + kPad, top.y + kPad));
    ImGui::BeginGroup();
    const float text_w = std::max(width - 2 * kPad - close_w - gap, 40.0f);
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + text_w);
    ui::push_container_edge(top.x + kPad + text_w);
    ui::strong(card.title.shown());
    if (!card.body.empty()) ui::weak(card.body.shown());
    ui::pop_container_edge();
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    if (ImGui::IsItemClicked()) clicked = i;
    const float bottom = std::max(ImGui::GetItemRectMax().y, top.y + ImGui::GetFrameHeight()) + kPad;
    ImGui::SetCursorScreenPos(ImVec2(top.x + width - kPad - close_w, top.y + kPad - ImGui::GetStyle().FramePadding.y));
    if (ui::button(close)) dismiss = i;
    dl->ChannelsSetCurrent(0);
    dl->AddRectFilled(top, ImVec2(top.x + width, bottom), ui::col(p.extreme_bg), 8);
    dl->AddRect(top, ImVec2(top.x + width, bottom), ImGui::GetColorU32(ImGuiCol_Border), 8);
    dl->ChannelsMerge();
    ImGui::SetCursorScreenPos(top);
    ImGui::Dummy(ImVec2(width, bottom - top.y));
    ImGui::PopID();
  }
  ImGui::End();
  if (dismiss) {
    app.cards.erase(app.cards.begin() + static_cast<std::ptrdiff_t>(*dismiss));
  } else if (clicked) {
    click_card(app, *clicked);
  }
}

namespace {

// The queue run: when the current transfer has moved its data, its session
// ends and the next queued transfer starts under its own code; after the
// last one the status line says the queue is complete.
void advance_transfer_queue(GuiApp& app) {
  if (!app.queue_active) return;
  const Phase phase = read_shared(app.progress).phase;
  const auto view = progress_view(app);
  const bool moved = view && view->finished_transfers > 0;
  switch (queue_step(app.queue_active, phase, moved, app.code_queue.empty())) {
    case QueueStep::None: return;
    case QueueStep::StartNext: {
      disconnect_session(app);
      QueuedTransfer next = std::move(app.code_queue.front());
      app.code_queue.pop_front();
      replace_send_list(app);
      if (!next.send_list.empty()) spawn_add_files(app, std::move(next.send_list));
      {
        std::lock_guard lk(app.progress->mutex);
        app.progress->value.files.clear();
      }
      app.code = std::move(next.code);
      start_session(app);
      return;
    }
    case QueueStep::Complete: {
      disconnect_session(app);
      app.queue_active = false;
      std::lock_guard lk(app.progress->mutex);
      app.progress->value.phase = Phase::Done;
      app.progress->value.status = LocalText::of("status.queue_complete");
      return;
    }
  }
}

// While files are dragged over the window: the whole screen dimmed and what
// a drop would do, in front of everything the frame draws.
void paint_drop_hint(const GuiApp& app) {
  if (!app.env.files_hovered) return;
  const auto text = drop_hint_text(app);
  if (!text) return;
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  dl->AddRectFilled(ImVec2(0, 0), size, IM_COL32(0, 0, 0, 160));
  ui::paint_text_centred(dl, ImVec2(size.x / 2, size.y / 2), *text, 22, IM_COL32(255, 255, 255, 255));
}

}  // namespace

void update(GuiApp& app, const FrameServices& services) {
  // Frame start: window fit, hardware result, modal test.
  if (!app.window_fitted) {
    if (auto cmd = fit_window(app.env)) {
      app.window_fitted = true;
      if (app.platform.window) {
        if (cmd->inner_size) app.platform.window->set_inner_size(cmd->inner_size->first, cmd->inner_size->second);
        if (cmd->outer_pos) app.platform.window->set_outer_position(cmd->outer_pos->first, cmd->outer_pos->second);
      }
    }
  }
  take_hardware_result(app);
  app.modal_active = compute_modal_active(app) || tag_ui::tag_modal_open(app);

  // A sign-in, sign-out or key change made here or by another program: the
  // profile's state is read again before anything is saved.
  if (app.services) follow_profile(app, app.services->profile);
  follow_avatar(app);
  update_notice(app);
  update_requests(app);

  // End of the frame: settings, running flag, notices, cards, addresses.
  save_gui_settings(app, services.save);
  const bool running = transfer_running(app.progress);
  connection_notice(app);
  reset_stale_tag_code(app, running);
  tag_ui::tag_frame_steps(app, running);
  if (services.list_addrs) {
    refresh_local_addrs(app, app.env.now, services.list_addrs);
  } else {
    refresh_local_addrs(app, app.env.now);
  }
  {
    std::vector<LocalText> more;
    {
      std::lock_guard lk(app.engine_progress->mutex);
      more = std::exchange(app.engine_progress->value.notices, {});
    }
    append_notices(app, std::move(more));
  }
  take_pick_results(app);
  update_branding(app);
  contacts_frame_update(app);
  advance_transfer_queue(app);
  take_dropped_paths(app, std::exchange(app.env.dropped, {}));
  // A receive's bytes that stand still: the pages say that it waits for
  // the host, with no rate; the meter starts again once bytes come. The
  // cloud's and the storages' transfers are watched on every page.
  watch_receive_stall(app, running);
  if (app.cloud_page) sample_cloud_stalls(*app.cloud_page, app.env.now);
  watch_storage_transfers(app);
  // The meter counts while a batch runs: the wait for the peer, the code
  // and the choice of files is no part of the rate, and neither is what
  // the batch resumed from (held already, it counts as done at once).
  if (const auto v = progress_view(app); v && running && v->total_bytes > 0) {
    if (app.receive_stalled) restart_meter(app.rate_meter);
    const auto rate = rate_step(app.rate_meter, app.env.now, v->done_bytes - std::min(v->done_bytes, v->resumed_bytes));
    app.rate_smoothed = rate.value_or(0);
    app.rate_known = rate.has_value();
  } else {
    restart_meter(app.rate_meter);
    app.rate_smoothed = 0;
    app.rate_known = false;
  }

  // Theme and visuals.
  app.prefs.dark_mode = resolve_dark_mode(app.prefs.theme, services.system_theme, app.prefs.dark_mode);
  apply_palette(app.prefs.dark_mode ? dark_palette() : light_palette(), ImGui::GetStyle());
  paint_drop_hint(app);

  // Panels, shortcuts, page; then the floating toast and cards over them.
  layout(app, running);
  cloud_account_window(app);
  ui::close_menus_on_escape();
  const bool escape = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
  const bool enter = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false);
  // At most one of the first-run, SAS and tag dialogs asks at a time: the
  // tag dialogs wait for the other two.
  const bool first_run = security_dialog_due(app);
  security_level_dialog(app, enter);
  bool sas_waiting;
  {
    std::lock_guard lk(app.session_shared->mutex);
    sas_waiting = !app.session_shared->value.sas_queue.empty();
  }
  sas_dialog(app);
  if (!first_run && !sas_waiting) tag_ui::tag_dialogs(app, escape);
  stop_dialog(app, escape);
  reset_profile_dialog(app, escape);
  diagnostics_clear_dialog(app, escape);
  firewall_dialog(app, escape);
  connection_dialog(app, escape);
  peer_speedtest_dialog(app, escape);
  draw_status_message(app);
  draw_cards(app);
  g_popup_drawn = ui::any_popup_drawn();

  // Repaint pacing (also while a cloud or storage transfer runs: its wait
  // is said in the status bar whatever the page).
  const bool background = (app.cloud_page && !app.cloud_page->jobs.empty()) || storage_transfers_running(app);
  if (needs_pacing_repaint(app, running || background, false)) repaint_after(app, kPacing);
}

}  // namespace zorva::gui
