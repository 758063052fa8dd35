// The Send, Receive and Storages pages: the transfer code, the send list and
// the file pickers. The session itself is started by the transfer pages that
// fill this frame.
#include "i18n/i18n.hpp"
#include "main/app_logic.hpp"
#include "pages/pages.hpp"
#include "platform/runtime.hpp"
#include "tag_ui/tag_frame.hpp"
#include "ui/ui.hpp"
#include "ui/widgets.hpp"

#include <zorva/core/native_picker.hpp>

#include <imgui.h>
#include <imgui_stdlib.h>

#include <filesystem>

namespace zorva::gui {
namespace {

}  // namespace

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
    for (auto& p : d.paths) {
      if (std::find(app.send_list.begin(), app.send_list.end(), p) == app.send_list.end())
        app.send_list.push_back(std::move(p));
    }
    tag_ui::take_chat_pick(app, picked);
  }
}

namespace {

void send_page(GuiApp& app, bool running) {
  // With a claimed tag the files go either with a code or by offer to a @tag.
  if (tag_ui::offer_target_row(app, running) && !running) {
    ui::space(8);
    tag_ui::show_target_tag_entry(app, ImGui::GetContentRegionAvail().x);
  } else {
    transfer_code_row(app, true, running);
  }
  ui::space(12);
  if (ui::button(translate("web.add_files"), {.enabled = !app.pick_running})) start_pick(app, false, false);
  ImGui::SameLine();
  if (ui::button(translate("web.add_folder"), {.enabled = !app.pick_running})) start_pick(app, true, false);
  ui::space(8);
  std::optional<std::size_t> remove;
  for (std::size_t i = 0; i < app.send_list.size(); ++i) {
    ImGui::PushID(static_cast<int>(i));
    const std::filesystem::path p(app.send_list[i]);
    ui::folder_prefix_label(p.parent_path().string() + "/");
    ImGui::SameLine(0, 0);
    ui::label(p.filename().string());
    ImGui::SameLine();
    if (ui::button("\u2715##remove")) remove = i;
    ImGui::PopID();
  }
  if (remove) app.send_list.erase(app.send_list.begin() + static_cast<std::ptrdiff_t>(*remove));
  send_session_controls(app, running);
}

void receive_page(GuiApp& app, bool running) {
  transfer_code_row(app, false, running);
  receive_session_controls(app, running);
}

}  // namespace

void page_header(GuiApp& app, bool running) {
  (void)running;
  ui::space(4);
  ui::label(page_title_key(app), {26, ui::Role::Strong});
  ui::space(10);
}

void show_transfers_page(GuiApp& app, bool running) {
  show_update_notice(app);
  ui::show_notices(app.notices);
  if (session_conflict(app, running)) return;
  switch (app.page) {
    case Page::Send: send_page(app, running); break;
    case Page::Receive: receive_page(app, running); break;
    case Page::Connections: show_storage_page(app); break;
    default: ui::weak(kPageNotAvailable); break;
  }
}

}  // namespace zorva::gui
