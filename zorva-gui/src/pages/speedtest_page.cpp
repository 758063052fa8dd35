// The speed-test page: the Network tab (controls, live view, results,
// history with its exports) and the Hardware tab (benchmark run and rows).
// Runs and exports work on the runtime; the frame copies the shared records
// under their locks and draws from the copies.
#include "format/format.hpp"
#include "i18n/i18n.hpp"
#include "main/app_logic.hpp"
#include "main/settings_map.hpp"
#include "pages/pages.hpp"
#include "platform/runtime.hpp"
#include "session/peer_speedtest.hpp"
#include "speedtest/save_dialog.hpp"
#include "speedtest/speedtest_state.hpp"
#include "ui/speed_gauge.hpp"
#include "ui/theme.hpp"
#include "ui/ui.hpp"
#include "ui/widgets.hpp"

#include <zorva/core/json.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/core/user_dirs.hpp>

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>

namespace zorva::gui {
namespace {

// Draws the speed-test page each frame and starts the background tasks behind its buttons. A click
// copies the preferences and shared handles into a task. The task publishes its outcome through a
// locked record or a done flag and then requests a repaint, and a later frame picks the outcome
// up. On the Network tab one snapshot of the progress and one copy of the history decide
// everything a frame shows: the live dial, a failure, or a finished run beside the list. The
// Hardware tab rebuilds its bars from the record kept in the preferences. Cancelling is a shared
// flag, raised by Stop for a speed test and by the exit hook for both kinds of task.
constexpr Rgba kWarning{200, 90, 90, 255};
// Both tabs ask for another frame after this delay while their task runs, since the live values
// change without any input.
constexpr float kLiveRepaint = 0.12f;
constexpr float kRunningGauge = 240;

// A clock set before 1970 gives 0 instead of a negative count, which matters where the benchmark
// casts the value to an unsigned field.
std::int64_t unix_ms_now() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return std::max<std::int64_t>(ms, 0);
}

// Text of nothing but whitespace gives an empty string. Otherwise the length is last - first + 1:
// for "  ab " the ends are 2 and 3, so two characters are kept. The second search cannot fail once
// the first has found something.
std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

// The page state is made on the first draw and then kept in the app, so selection, filter and
// running tasks survive leaving the page. The exit hook relies on a null state meaning that
// nothing was started from here.
SpeedTestPage& page_of(GuiApp& app) {
  if (!app.speedtest_state) app.speedtest_state = std::make_shared<SpeedTestPage>();
  return *app.speedtest_state;
}

// Tasks call this last, after publishing their outcome, so that the frame it causes finds the
// outcome in place. A null repainter is allowed.
void request_repaint(const std::shared_ptr<Repainter>& r) {
  if (r) r->request_repaint();
}

// ---------------------------------------------------------------- run task

void spawn_speedtest(GuiApp& app, SpeedTestPage& page) {
  // Everything the run needs is copied here, on the frame's side. The task holds no reference to
  // the app or the page, so later edits to the preferences do not reach a run under way.
  agent::SpeedtestOptions o;
  o.server = trimmed(app.prefs.speedtest_server);
  // With multiconnect off the list is empty, even if interfaces are still ticked in mc_links from
  // earlier.
  o.interfaces = app.prefs.speedtest_multiconnect ? multiconnect_addresses(page.mc_links) : std::vector<agent::IpAddress>{};
  o.streams = app.prefs.speedtest_streams;
  o.secs = app.prefs.speedtest_secs;
  o.transport = app.prefs.speedtest_https ? agent::SpeedtestTransport::Https : agent::SpeedtestTransport::Quic;
  o.multiconnect = app.prefs.speedtest_multiconnect;
  agent::SpeedtestSettings st;
  st.ip_echo_url = public_ip_service();
  // The fresh record at "connecting" with the cancel flag lowered, written
  // before the worker picks the task up: the page shows the new run at once,
  // and a Stop pressed meanwhile is not undone by the task.
  agent::begin_speedtest(*page.shared);
  auto done = std::make_shared<std::atomic<bool>>(false);
  page.task = done;
  // The lambda is mutable because the options are moved out of its capture into the run.
  app.runtime->spawn([o = std::move(o), st, shared = page.shared, history = page.history,
                      repainter = app.platform.repainter, done]() mutable {
    Result<agent::SpeedtestResult> outcome = fail("cancelled");
    try {
      // The test gets an engine of its own, and block_on keeps this worker occupied until the run
      // ends. Both sit inside the try so that an exception from either becomes a failed outcome,
      // and the steps below still take the page out of its running state.
      rt::Runtime engine(2, 2);
      outcome = engine.block_on(agent::speedtest_run(std::move(o), shared, st));
    } catch (const std::exception& e) {
      outcome = fail(e.what());
    }
    agent::finish_speedtest(*shared, outcome);
    if (outcome) {
      std::lock_guard lk(history->lock);
      // Newest first: the page takes front() as the run that has just finished and highlights row
      // 0 for it. Appending instead would show an old run after each test.
      history->runs.insert(history->runs.begin(), *outcome);
    }
    // Raised after the history is updated, because the frame drops its task handle once it sees
    // this flag.
    done->store(true);
    request_repaint(repainter);
  });
}

// ---------------------------------------------------------------- network tab

// The built-in server: its address and its caption (host, an em dash, the
// provider).
struct BuiltInServer {
  std::string address;
  std::string caption;
};
BuiltInServer built_in_server() {
  BuiltInServer b;
  b.address = std::string(kDefaultSpeedtestServer);
  std::string host = b.address;
  if (const auto at = host.find("://"); at != std::string::npos) host = host.substr(at + 3);
  host = host.substr(0, host.find('/'));
  const std::string provider = kDefaultSpeedtestProvider.empty() ? t_or("speedtest.local_server", "local zorva server")
                                                                 : std::string(kDefaultSpeedtestProvider);
  b.caption = host + " \u2014 " + provider;
  return b;
}

// The option rows wrap at the card's right edge: the controls column is at
// most 430 points wide, less than the options need on one line. A part
// that no longer fits starts the next line; the vertical rule before it is
// drawn only between parts on one line.
constexpr float kRuleGap = 8;
constexpr float kServerMenuWidth = 190, kServerFieldWidth = 180, kNumberWidth = 60;

void rule_here() {
  // The position is read before the Dummy moves the cursor. The Dummy then reserves one point of
  // width for the line, since draw-list calls take no room in the layout.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float h = ImGui::GetFrameHeight();
  ImGui::Dummy(ImVec2(1, h));
  ImGui::GetWindowDrawList()->AddLine(at, ImVec2(at.x, at.y + h),
                                      ui::col(current_palette().noninteractive.bg_stroke.colour), 1);
  ImGui::SameLine(0, kRuleGap);
}

// The next part of a row, `width` points wide, after a vertical rule.
void next_ruled_part(float width) {
  // The rule and its gap count towards the fit: a field of 60 points asks for 1 + 8 + 60 = 69. If
  // the part has moved to a new line, no rule is drawn.
  if (ui::wrap_next(1 + kRuleGap + width, kRuleGap)) rule_here();
}

// These widths are computed before the widgets are drawn, to decide whether a part still fits on
// the line. They have to follow the real layout: text at size 15, a square box of frame height,
// and the style's current spacing.
float text_width(std::string_view text) { return ui::text_size(text, 15).x; }
float checkbox_width(std::string_view text) {
  return ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x + text_width(text);
}
// A label followed by a field `field` points wide.
float labelled_width(std::string_view text, float field) {
  return text_width(text) + ImGui::GetStyle().ItemSpacing.x + field;
}
// A label on the line of the fields beside it, centred on their height.
void row_label(std::string_view text) {
  ImGui::AlignTextToFramePadding();
  ui::label(text);
}

// One of two exclusive choices, a selectable label: a click on the one
// not chosen chooses it.
bool choice_label(std::string_view text, bool chosen) {
  // Only the part before "##" is drawn, so only that part is measured; the rest serves as the
  // widget's ID. Text without "##" is measured whole.
  const ImVec2 size(text_width(text.substr(0, text.find("##"))), 0);
  return ui::selectable(text, chosen, size) && !chosen;
}

// Server label, server menu, custom address, transport choice.
void speedtest_server_row(GuiApp& app, SpeedTestPage& page) {
  // The menu edits the preference in place, while custom_server only records that the user asked
  // for the address field.
  const BuiltInServer b = built_in_server();
  std::string& server = app.prefs.speedtest_server;
  row_label(translate("speedtest.server"));
  ImGui::SameLine();
  const bool is_default = server == b.address;
  const std::string whole = is_default ? b.caption : server;
  const std::string closed = ui::shown_text(whole);
  // As wide as its text and the arrow need, within the row; a text longer
  // than the row is cut there and shows whole on hover.
  const float need = text_width(closed) + 2 * ImGui::GetStyle().FramePadding.x + ImGui::GetFrameHeight();
  // The room from the cursor, which already stands after the label, to the card's right edge.
  const float row = ui::card_body_right() - ImGui::GetCursorPosX();
  // With 300 points left in the row, a need of 260 gives 260, a need of 400 is cut to 300, and a
  // need of 120 is raised to the minimum of 190.
  ImGui::SetNextItemWidth(std::max(std::min(need, row), kServerMenuWidth));
  if (need <= row) ui::check_combo_preview(closed);
  if (ImGui::BeginCombo("##st-server", closed.c_str())) {
    // Choosing the built-in server also lowers custom_server; otherwise the address field would
    // stay open beside it.
    if (ui::selectable(b.caption, server == b.address)) {
      server = b.address;
      page.custom_server = false;
    }
    // Choosing the custom entry leaves the address alone, so the field opens holding the current
    // one, ready to be edited.
    if (ui::selectable(translate("speedtest.custom_url"), page.custom_server)) page.custom_server = true;
    ImGui::EndCombo();
  } else {
    ui::log_clickable(closed);
    if (need > row) ui::hover_text(whole);
  }
  // The flag is needed because right after "custom" is chosen the address still equals the
  // built-in one. The comparison covers a different address that was already in the preferences
  // when the page opened.
  if (!is_default || page.custom_server) {
    ui::wrap_next(kServerFieldWidth);
    ImGui::SetNextItemWidth(kServerFieldWidth);
    ImGui::InputTextWithHint("##st-server-url", "https://\u2026", &server);
    ui::log_drawn_text(server);
  }
  next_ruled_part(text_width("QUIC") + ImGui::GetStyle().ItemSpacing.x + text_width("HTTPS"));
  if (choice_label("QUIC##st-quic", !app.prefs.speedtest_https)) app.prefs.speedtest_https = false;
  ImGui::SameLine();
  if (choice_label("HTTPS##st-https", app.prefs.speedtest_https)) app.prefs.speedtest_https = true;
}

// A numeric drag field on `value`, held in lo ..= hi.
void number_field(const char* id, std::uint64_t& value, std::uint64_t lo, std::uint64_t hi, const std::string& format) {
  ImGui::SetNextItemWidth(kNumberWidth);
  // Clamped before drawing as well as after, so an out-of-range preference is corrected on the
  // first frame without a touch: 0 streams becomes 1, and 40 seconds becomes 20. The caller must
  // pass lo no greater than hi.
  std::uint64_t v = std::clamp(value, lo, hi);
  ImGui::DragScalar(id, ImGuiDataType_U64, &v, 0.25f, &lo, &hi, format.c_str(), ImGuiSliderFlags_AlwaysClamp);
  value = std::clamp(v, lo, hi);
}

// Streams (HTTPS only), seconds per direction, multiconnect.
void speedtest_params_row(GuiApp& app) {
  const std::string streams = translate("speedtest.streams"), secs = translate("speedtest.seconds");
  const std::string mc = translate("settings.multiconnect");
  // Hiding the field keeps its value: the streams preference returns when HTTPS is chosen again,
  // and it is copied into the options for QUIC as well.
  if (app.prefs.speedtest_https) {
    row_label(streams);
    ImGui::SameLine();
    number_field("##st-streams", app.prefs.speedtest_streams, 1, 16, "%llu");
    next_ruled_part(labelled_width(secs, kNumberWidth));
  }
  row_label(secs);
  ImGui::SameLine();
  // The unit in the window's language; a "%" of its own would be read as a format.
  std::string in_seconds = replace_placeholder(translate("units.seconds"), "n", "%llu");
  // Exactly one "%" means the placeholder was replaced and the translation adds none. A
  // translation without the placeholder counts 0 and one with a literal percent sign counts 2;
  // both fall back to the plain form, so the drag field gets one conversion to match its one
  // value.
  if (std::count(in_seconds.begin(), in_seconds.end(), '%') != 1) in_seconds = "%llu s";
  number_field("##st-secs", app.prefs.speedtest_secs, 1, 20, in_seconds);
  next_ruled_part(checkbox_width(mc));
  ui::checkbox(mc + "##st-multiconnect", &app.prefs.speedtest_multiconnect);
  ui::hover_text(translate("speedtest.mc_hint"));
}

void speedtest_options(GuiApp& app, SpeedTestPage& page, bool running) {
  // The run works on copies taken at the start, so the options are locked while it lasts rather
  // than seeming to change it.
  ImGui::BeginDisabled(running);
  speedtest_server_row(app, page);
  ui::space(4);
  speedtest_params_row(app);
  if (app.prefs.speedtest_multiconnect) {
    ImGui::Indent();
    // The ticks are written to page.mc_links, which spawn_speedtest turns into addresses when
    // Start is pressed.
    ui::bondable_iface_list(app.local_addrs, page.mc_links, "st-ifaces");
    ImGui::Unindent();
  }
  ImGui::EndDisabled();
}

void speedtest_run_controls(GuiApp& app, SpeedTestPage& page, bool running) {
  ui::space(6);
  if (!running) {
    ui::ButtonStyle s;
    s.fill = current_palette().selection_fill;
    s.text = Rgba{255, 255, 255, 255};
    s.rounding = 6;
    // This is what guards spawn_speedtest, which uses app.runtime without a check of its own.
    s.enabled = static_cast<bool>(app.runtime);
    if (ui::button(translate("speedtest.start"), s)) {
      // An older row left selected would take precedence over the new run in the results card.
      // With no selection, network_tab falls back to the newest run once the stage is done.
      page.selected.reset();
      spawn_speedtest(app, page);
    }
    ui::hover_text(translate("speedtest.subtitle"));
  } else if (ui::button(translate("speedtest.stop"))) {
    // Only raises the flag. The page goes on showing the live view and this button until the
    // record's stage leaves the running ones.
    page.shared->cancel.store(true);
  }
  ui::weak(translate("speedtest.data_note"), 12);
}

// One dial column: the caption, the dial (highlighted, no rate under the
// hub) and the rate, each centred in the column.
void speed_gauge_column(std::string_view key, double bps, float size, double full_scale) {
  centred_label(translate(key), {12, ui::Role::Strong});
  centred_gauge(bps, size, full_scale);
  centred_label(format_speed(bps), {16, ui::Role::Strong});
}

// The two dials side by side in equal columns, download first.
void speed_gauge_columns(const std::array<std::pair<std::string_view, double>, 2>& dials, float size,
                         double full_scale) {
  // Tightens the vertical gap only; the horizontal spacing keeps its current value.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 2));
  if (ImGui::BeginTable("##run-gauges", 2, ImGuiTableFlags_SizingStretchSame)) {
    for (const auto& [key, bps] : dials) {
      ImGui::TableNextColumn();
      speed_gauge_column(key, bps, size, full_scale);
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

void run_failed_message(const std::string& err) {
  ui::label(replace_placeholder(translate("speedtest.failed"), "err", err), {15, ui::Role::Normal, kWarning, {}, true});
}

void run_details(const SpeedTestRun& r) {
  // The ping, the places and the links are optional parts of a run, and a missing one leaves no
  // empty line.
  if (r.ping_ms) {
    centred_label(translate("speedtest.rtt") + " " + format_milliseconds(*r.ping_ms, 1), {13, ui::Role::Weak});
  }
  // One known place is enough for the line: an unknown own place shows as a dash, and an unknown
  // server place as the server's name.
  if (r.my_geo || r.server_geo)
    centred_label(r.my_geo.value_or("\u2014") + " \u2192 " + r.server_geo.value_or(r.server_name), {13, ui::Role::Weak});
  for (const auto& l : r.links)
    centred_label(l.label + "   \u2193 " + format_speed(l.down_bps) + "   \u2191 " + format_speed(l.up_bps), {10.5f});
}

// The results block, each line centred in the card.
void run_results(const SpeedTestRun& r, float width) {
  std::string header = r.server_name + " \u00B7 " + transport_cell(r) + " \u00B7 " +
                       format_seconds(static_cast<std::int64_t>(r.secs)) + " \u00B7 " + format_local_time_ms(static_cast<std::int64_t>(r.when_ms));
  if (r.my_ip) header += " \u00B7 IP " + *r.my_ip;
  centred_label(header, {10.5f, ui::Role::Weak});
  // Both dials share one full scale, worked out from the two rates together, so the needle
  // positions can be compared directly.
  const double full = dial_full_scale(r.down_bps, r.up_bps, speed_units_choice().load() == 1);
  speed_gauge_columns({{{"speedtest.download", r.down_bps}, {"speedtest.upload", r.up_bps}}}, dial_side(width), full);
  run_details(r);
}

void live_view(const agent::SpeedtestProgress& p) {
  // The last branch takes every stage not named before it, so this relies on being called only
  // while a run is in progress. A new running stage would read as uploading until it gets a case
  // here.
  const char* key = p.stage == agent::kStageConnecting ? "speedtest.connecting"
                    : p.stage == agent::kStagePing     ? "speedtest.pinging"
                    : p.stage == agent::kStageDown     ? "speedtest.downloading"
                                                       : "speedtest.uploading";
  // Centred in the card.
  const float w = ImGui::GetContentRegionAvail().x;
  // In a card 400 points wide the dial starts (400 - 240) / 2 = 80 points in. A card narrower than
  // the dial gives 0 rather than a negative offset.
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (w - kRunningGauge) / 2));
  // The group makes its left edge the start of the next line too, so the phase text below is
  // centred against the dial's 240 points and not against the card.
  ImGui::BeginGroup();
  speed_gauge(p.live_bps, false, kRunningGauge, dial_scale_for(dial_units(p.live_bps)), true);
  const std::string phase = translate(key);
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (kRunningGauge - ui::text_size(phase, 15).x) / 2));
  ui::weak(phase);
  ImGui::EndGroup();
}

// ---------------------------------------------------------------- history

void start_export(GuiApp& app, SpeedTestPage& page, bool html, std::vector<SpeedTestRun> runs) {
  // One export at a time: a pending outcome blocks the next until take_export_outcome clears it.
  if (page.export_outcome || !app.runtime) return;
  auto outcome = std::make_shared<ExportOutcome>();
  page.export_outcome = outcome;
  // The task owns its copy of the runs, so tests finishing while the save dialog is open do not
  // alter what is written.
  app.runtime->spawn([outcome, lock = page.export_lock, html, runs = std::move(runs),
                      repainter = app.platform.repainter] {
    // The result is built in a local and the lock taken only to hand it over. Holding the lock
    // from here on would stall the frame, which takes it on every draw while an export is pending.
    ExportOutcome out;
    auto chosen = html ? run_save_dialog("HTML", "html", "zorva-speedtest.html")
                       : run_save_dialog("CSV", "csv", "zorva-speedtest.csv");
    if (!chosen) {
      // Three endings: a dialog error shows its text, a chosen path shows success or the write
      // error, and a dialog closed without a path leaves the toast empty, so nothing is reported.
      out.toast = chosen.error().text;
    } else if (*chosen) {
      const std::string text = html ? history_html(runs, unix_ms_now()) : history_csv(runs);
      // An empty string means the file was written; otherwise the string is the message to show.
      const std::string err = write_whole_file(**chosen, text);
      out.toast = err.empty() ? translate("speedtest.exported") : err;
    }
    out.done = true;
    {
      std::lock_guard lk(*lock);
      *outcome = std::move(out);
    }
    request_repaint(repainter);
  });
}

void take_export_outcome(GuiApp& app, SpeedTestPage& page) {
  if (!page.export_outcome) return;
  ExportOutcome out;
  {
    std::lock_guard lk(*page.export_lock);
    out = *page.export_outcome;
  }
  // Until the task sets done, the handle stays in place, and with it the block on a second export.
  // Clearing it also enables both buttons again after a closed dialog.
  if (!out.done) return;
  page.export_outcome.reset();
  if (out.toast) set_status_message(app, *out.toast);
}

// "Previous runs", and the two exports at the right end of its line (HTML
// rightmost), the line's items centred vertically.
void history_heading(GuiApp& app, SpeedTestPage& page, const std::vector<SpeedTestRun>& runs) {
  ImGui::AlignTextToFramePadding();
  ui::strong(translate("speedtest.history"), 15);
  const std::string csv = translate("speedtest.export"), html = translate("speedtest.export_html");
  const ImGuiStyle& style = ImGui::GetStyle();
  // The width of both buttons: two texts, padding on both sides of each (hence 4) and the gap
  // between them. Texts of 60 and 70 with padding 4 and spacing 8 make 154.
  const float w =
      ui::text_size(csv, 15).x + ui::text_size(html, 15).x + 4 * style.FramePadding.x + style.ItemSpacing.x;
  ImGui::SameLine();
  // The larger of the two positions, so that on a narrow card the buttons follow the heading
  // instead of covering it.
  ImGui::SetCursorPosX(std::max(ui::card_body_right() - w, ImGui::GetCursorPosX()));
  ui::ButtonStyle s;
  s.enabled = !runs.empty() && !page.export_outcome;
  // Exports take the whole list; the filter and sort order below affect the table alone.
  if (ui::button(csv, s)) start_export(app, page, false, runs);
  ImGui::SameLine();
  if (ui::button(html, s)) start_export(app, page, true, runs);
}

void history_filter_row(SpeedTestPage& page) {
  // The transport labels repeat the options' ones: their own ID scope.
  ImGui::PushID("history-filter");
  ImGui::SetNextItemWidth(180);
  const std::string hint = ui::field_hint(translate("speedtest.filter"));
  ImGui::InputTextWithHint("##speedtest-filter", hint.c_str(), &page.filter);
  ui::field_hint_tip(translate("speedtest.filter"), hint);
  ImGui::SameLine();
  // A click on the active label sets the filter back to 0, with neither label chosen; a click on
  // the other label switches over directly, so the two are never active together.
  if (ui::selectable("QUIC", page.transport_filter == 1)) page.transport_filter = page.transport_filter == 1 ? 0 : 1;
  ImGui::SameLine();
  if (ui::selectable("HTTPS", page.transport_filter == 2)) page.transport_filter = page.transport_filter == 2 ? 0 : 2;
  ImGui::PopID();
}

void history_rows(SpeedTestPage& page, const std::vector<SpeedTestRun>& runs, bool displayed) {
  // The list holds indices into runs, already filtered and sorted. Selection is therefore stored
  // as a position in the unfiltered list, and changing the filter or the order keeps the same run
  // selected.
  const auto rows = history_row_list(runs, page.filter, page.transport_filter, page.sort_column, page.sort_descending);
  ui::SortState sort{page.sort_column, page.sort_descending, std::nullopt};
  std::optional<std::size_t> row_click;
  if (!ImGui::BeginTable("##speedtest-history", 6, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingStretchProp)) return;
  const std::string titles[5] = {translate("speedtest.when"), translate("speedtest.transport"),
                                 "\u2193 " + translate("speedtest.download"), "\u2191 " + translate("speedtest.upload"),
                                 translate("speedtest.rtt")};
  ImGui::TableNextRow();
  // The column number is the sort key handed to history_row_list, so the order of the titles is
  // part of that contract. The IP column has a plain heading and cannot be sorted by.
  for (std::uint8_t c = 0; c < 5; ++c) {
    ImGui::TableNextColumn();
    ui::sort_header(sort, c, titles[c]);
  }
  ImGui::TableNextColumn();
  ui::strong("IP", 13);
  for (std::size_t i : rows) {
    const auto& r = runs[i];
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    // An explicit selection wins. Without one, row 0 is marked only while its results are on
    // display, so the highlight matches the card above.
    const bool sel = page.selected ? *page.selected == i : (i == 0 && displayed);
    // Two runs can show the same time text, which would give their rows the same ID; the index
    // tells them apart.
    ImGui::PushID(static_cast<int>(i));
    {
      ui::FontScope f(13);
      if (ui::selectable(format_local_time_ms(static_cast<std::int64_t>(r.when_ms)), sel)) row_click = i;
    }
    ImGui::PopID();
    ImGui::TableNextColumn();
    ui::label(history_transport_text(r), {13});
    ImGui::TableNextColumn();
    ui::label(format_speed(r.down_bps), {13});
    ImGui::TableNextColumn();
    ui::label(format_speed(r.up_bps), {13});
    ImGui::TableNextColumn();
    // The cell is entered even when there is no ping, which keeps the address after it in its own
    // column.
    if (r.ping_ms) {
      ui::label(format_milliseconds(*r.ping_ms), {13});
    }
    ImGui::TableNextColumn();
    if (r.my_ip) ui::label(*r.my_ip, {13});
  }
  ImGui::EndTable();
  // Sort and selection changes are applied after the table is closed, so all rows of a frame are
  // drawn from one order and one selection.
  if (sort.request) history_header_click(*sort.request, page.sort_column, page.sort_descending);
  if (row_click) page.selected = *row_click;
}

void network_tab(GuiApp& app, SpeedTestPage& page) {
  // Both copies are taken once, at the top, and passed down, so the controls, the result card and
  // the history agree on the state within a frame.
  const agent::SpeedtestProgress progress = page.shared->snapshot();
  const std::vector<SpeedTestRun> runs = page.history->copy();
  const bool running = stage_running(progress.stage);
  if (running) ui::want_repaint_after(kLiveRepaint);
  if (!running && page.task && page.task->load()) page.task.reset();
  std::optional<SpeedTestRun> shown;
  // The index is checked against this frame's list before use. A finished stage shows the newest
  // run, while a page opened with old history and no test yet shows none until a row is clicked.
  if (page.selected && *page.selected < runs.size()) shown = runs[*page.selected];
  else if (progress.stage == agent::kStageDone && !runs.empty()) shown = runs.front();

  // The controls column (at most 430 points) and the result column beside it.
  const float avail = ImGui::GetContentRegionAvail().x;
  const float controls_w = std::min(430.0f, avail);
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(3, 0));
  if (ImGui::BeginTable("##speedtest-row", 2, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::TableSetupColumn("controls", ImGuiTableColumnFlags_WidthFixed, controls_w);
    ImGui::TableSetupColumn("results", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableNextColumn();
    ui::card_frame(
        12,
        [&] {
          ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 4));
          speedtest_options(app, page, running);
          ui::space(6);
          speedtest_run_controls(app, page, running);
          ImGui::PopStyleVar();
        },
        208);
    ImGui::TableNextColumn();
    // Some 60 points are held back from the column, and a narrow window still yields at least 240;
    // dial_side sizes the two dials from this.
    const float w = std::max(ImGui::GetContentRegionAvail().x - 60, 240.0f);
    if (running) {
      ui::card_frame(12, [&] { live_view(progress); }, 208);
    } else if (progress.stage == agent::kStageFailed && progress.error) {
      ui::card_frame(12, [&] { run_failed_message(*progress.error); });
    } else if (shown) {
      ui::card_frame(12, [&] { run_results(*shown, w); });
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  ui::space(8);
  // Taken before the heading is drawn, so the export buttons are enabled again in the same frame
  // that reports the outcome.
  take_export_outcome(app, page);
  ui::card_frame(12, [&] {
    history_heading(app, page, runs);
    ui::space(4);
    if (runs.empty()) {
      ui::weak(translate("speedtest.history_empty"));
      // Leaves only the card's lambda; with no runs there is nothing to filter or list.
      return;
    }
    history_filter_row(page);
    ui::space(2);
    history_rows(page, runs, shown.has_value() && !running);
  });
}

// ---------------------------------------------------------------- hardware tab

void spawn_bench(GuiApp& app, BenchState& bench) {
  app.hardware_error.reset();
  // Lowered before the task is spawned, not inside it, so an exit that raises the flag in between
  // is not undone.
  bench.cancel->store(false);
  const std::string dir = app.prefs.out_dir.empty() ? core::default_download_dir() : app.prefs.out_dir;
  auto done = std::make_shared<std::atomic<bool>>(false);
  bench.task = done;
  app.runtime->spawn([dir, lock = bench.phase_lock, phase = bench.phase, cancel = bench.cancel,
                      result = app.hardware_result, repainter = app.platform.repainter, done] {
    const auto set_phase = [&](const char* p) {
      std::lock_guard lk(*lock);
      *phase = p;
    };
    HardwareResult out;
    try {
      agent::BenchReport r;
      r.mib = 1024;
      r.dir = dir;
      // Holds the first error. Each later stage runs only while this is empty, so a failure ends
      // the benchmark with that one message and no partial report.
      std::optional<std::string> err;
      set_phase("disk");
      if (auto d = agent::disk_bench_blocking(dir, r.mib, cancel.get())) r.disk = *d;
      else err = d.error().text;
      if (!err) {
        set_phase("hash");
        if (auto h = agent::hash_bench_blocking(r.mib)) r.hash_bps = *h;
        else err = h.error().text;
      }
      if (!err) {
        set_phase("crypto");
        if (auto a = agent::cipher_bench_blocking(agent::BenchCipher::Aes256Gcm, r.mib)) r.crypto_bps = *a;
        else err = a.error().text;
      }
      if (!err) {
        // The second cipher runs under the "crypto" phase set above, so the label stays the same
        // for both.
        if (auto c = agent::cipher_bench_blocking(agent::BenchCipher::ChaCha20Poly1305, r.mib)) r.crypto_chacha_bps = *c;
        else err = c.error().text;
      }
      if (err) {
        out = *err;
      } else {
        r.when_ms = static_cast<std::uint64_t>(unix_ms_now());
        HardwareBench b;
        // The report is stored as parsed JSON, and hardware_tab reads it back with
        // bench_report_from_json, so the two formats must stay in step. Text that does not parse
        // leaves a null value here.
        b.record = json::parse(agent::bench_report_json(r, false)).value_or(json::Value());
        b.crypto_bps = r.crypto_bps;
        b.crypto_chacha_bps = r.crypto_chacha_bps;
        out = std::move(b);
      }
    } catch (const std::exception& e) {
      out = std::string("benchmark task: ") + e.what();
    }
    {
      // Published before done is raised: once the tab sees the flag and offers the button again,
      // this outcome is already in place.
      std::lock_guard lk(result->mutex);
      result->value = std::move(out);
    }
    done->store(true);
    request_repaint(repainter);
  });
}

void hardware_bar_row(const HardwareRow& row, double scale) {
  const Palette& p = current_palette();
  const ImVec2 box(210, 14);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(box);
  if (ImGui::IsItemHovered()) ui::hover_text(row.tip);
  ui::paint_text_centred(ImGui::GetWindowDrawList(), ImVec2(at.x + box.x / 2, at.y + box.y / 2), row.label, 11,
                         ui::col(p.weak_text()));
  ui::log_drawn_text(row.label);
  ImGui::SameLine();
  const float w = std::max(ImGui::GetContentRegionAvail().x - 160, 60.0f);
  const ImVec2 b = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(w, 8));
  auto* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(b, ImVec2(b.x + w, b.y + 8), ui::col(p.faint_bg), 4);
  // The filled share of the bar. A value of 500 on a scale of 2000 fills 0.25, or 75 points of a
  // bar 300 wide. Not-a-number counts as 0, and a value beyond the scale fills the bar without
  // overrunning it.
  const float frac = static_cast<float>(std::clamp(std::isnan(row.value) ? 0.0 : row.value / scale, 0.0, 1.0));
  Rgba fill = p.selection_fill;
  if (row.is_ceiling) {
    // Ceiling rows use the accent at 45 percent in all four channels, alpha included: 200 becomes
    // 90, and 255 becomes 115 after rounding.
    const auto dim = [](std::uint8_t c) { return static_cast<std::uint8_t>(std::clamp(std::lround(c * 0.45), 0L, 255L)); };
    fill = {dim(fill.r), dim(fill.g), dim(fill.b), dim(fill.a)};
  }
  if (frac > 0) dl->AddRectFilled(b, ImVec2(b.x + w * frac, b.y + 8), ui::col(fill), 4);
  ImGui::SameLine();
  ui::label(row.value_text, {11});
}

void hardware_tab(GuiApp& app, SpeedTestPage& page) {
  BenchState& bench = page.bench;
  // Read once for the frame, so the phase text appears from the frame after the click that starts
  // a benchmark.
  const bool running = bench.task && !bench.task->load();
  if (bench.task && !running) bench.task.reset();
  if (running) ui::want_repaint_after(kLiveRepaint);
  std::optional<agent::BenchReport> report;
  if (app.prefs.hw_bench) {
    // A stored record that cannot be read back counts as none: the time, the sort menu and the
    // bars are left out.
    if (auto r = agent::bench_report_from_json(app.prefs.hw_bench->record)) report = *r;
  }
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 2));
  ui::strong(translate("bench.title"));
  ImGui::SameLine();
  ui::ButtonStyle s;
  s.fill = current_palette().selection_fill;
  s.text = Rgba{255, 255, 255, 255};
  s.rounding = 6;
  // Disabled during a run because a second task would share the same phase, cancel flag and result
  // slot. It also covers the missing runtime, which spawn_bench does not check.
  s.enabled = !running && static_cast<bool>(app.runtime);
  if (ui::button(translate("bench.run"), s)) spawn_bench(app, bench);
  if (running) {
    std::string phase;
    {
      std::lock_guard lk(*bench.phase_lock);
      phase = *bench.phase;
    }
    ImGui::SameLine();
    ui::weak(translate("bench.stage." + phase));
  }
  if (report) {
    ImGui::SameLine();
    ui::label(format_local_time_ms(static_cast<std::int64_t>(report->when_ms)));
    ImGui::SameLine();
    ImGui::SetNextItemWidth(150);
    const std::string face = ui::shown_text(translate(bench_sort_key(bench.sort)));
    ui::check_combo_preview(face);
    if (ImGui::BeginCombo("##bench-sort", face.c_str())) {
      for (std::uint8_t v = 0; v < 3; ++v) {
        if (ui::selectable(translate(bench_sort_key(v)), bench.sort == v)) bench.sort = v;
      }
      ImGui::EndCombo();
    }
  }
  if (app.hardware_error) ui::label(*app.hardware_error, {15, ui::Role::Normal, kWarning});
  if (report) {
    // At most the room above the hint (never under 150 points), and no
    // higher than the rows: the warning and the hint follow the last row.
    const auto rows = hardware_rows(*report, bench.sort);
    // Reading front() needs at least one row from hardware_rows. The 14 is the height of the label
    // box in hardware_bar_row, so the two must change together.
    const float row_h = std::max(14.0f, ui::text_size(rows.front().value_text, 11).y);
    // The last row has no gap after it: five rows of 14 with spacing 2 need 5 * 16 - 2 = 78
    // points.
    const float rows_h = static_cast<float>(rows.size()) * (row_h + ImGui::GetStyle().ItemSpacing.y) -
                         ImGui::GetStyle().ItemSpacing.y;
    const float h = std::min(std::max(ImGui::GetContentRegionAvail().y - 90, 150.0f), rows_h);
    if (ImGui::BeginChild("##bench-rows", ImVec2(0, h))) {
      const double scale = hardware_scale(*report);
      for (const auto& row : rows) hardware_bar_row(row, scale);
    }
    // ImGui requires EndChild even when BeginChild returns false, so it stays outside the if;
    // EndTable and EndCombo are called only after a true result.
    ImGui::EndChild();
    if (auto pct = write_droop_percent(report->disk.write_head_bps, report->disk.write_tail_bps))
      ui::label(replace_placeholder(translate("bench.droop"), "pct", std::to_string(*pct)), {15, ui::Role::Normal, kWarning});
  }
  ui::weak(translate("bench.hint"), 12);
  ImGui::PopStyleVar();
}

}  // namespace

// Raises both flags and returns without waiting for the tasks. It tests the state directly instead
// of calling page_of, which would create one just to cancel nothing.
void speedtest_page_on_exit(GuiApp& app) {
  if (!app.speedtest_state) return;
  app.speedtest_state->shared->cancel.store(true);
  app.speedtest_state->bench.cancel->store(true);
}

void speedtest_view(GuiApp& app) {
  SpeedTestPage& page = page_of(app);
  const Rgba accent = current_palette().selection_fill;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(22, 8));
  // A click takes effect within the same frame, as the flag is read again below to choose the tab
  // to draw.
  if (ui::tab_button(accent, !app.show_hardware_tab, translate("speedtest.tab_network"))) app.show_hardware_tab = false;
  ImGui::SameLine();
  if (ui::tab_button(accent, app.show_hardware_tab, translate("speedtest.tab_hardware"))) app.show_hardware_tab = true;
  ImGui::PopStyleVar();
  ui::space(6);
  ImGui::Separator();
  // The content scrolls in a child window of its own, which keeps the tab buttons and the
  // separator in place above it.
  ImGui::BeginChild("##speedtest-scroll", ImVec2(0, 0), false);
  if (app.show_hardware_tab) {
    ui::space(8);
    ui::card_frame(12, [&] { hardware_tab(app, page); });
  } else {
    network_tab(app, page);
  }
  ImGui::EndChild();
}

}  // namespace zorva::gui
