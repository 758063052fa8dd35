// The Request files page: upload portals and the packages delivered through
// them. Each frame applies the tasks' results, starts the loads that are
// missing, draws the body (every control writes the frame's one
// `RequestAction`), hosts the dialogs, then applies the action. The frame
// update keeps the lists fresh in the background and announces new
// packages (`update_requests`). Nothing here waits: requests run as tasks
// (request_tab/request_tasks.hpp).
#include "cloud/cloud_jobs.hpp"
#include "cloud/cloud_model.hpp"
#include "format/format.hpp"
#include "i18n/i18n.hpp"
#include "main/app_logic.hpp"
#include "main/app_services.hpp"
#include "pages/pages.hpp"
#include "request_tab/request_model.hpp"
#include "request_tab/request_tasks.hpp"
#include "request_tab/request_texts.hpp"
#include "ui/theme.hpp"
#include "ui/ui.hpp"
#include "ui/widgets.hpp"

#include <zorva/core/utf8.hpp>

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <ctime>
#include <functional>

namespace zorva::gui {

namespace {

using namespace std::chrono_literals;

// Page timers (the page's own automatic load and its repaints).
constexpr auto kRetryRejected = 2s;
// Used in show_requests_page as the pause between automatic loads while an error stands. A
// rejected session takes precedence there and uses kRetryRejected, and with neither of them the
// pause is zero, so a missing load starts on the next frame.
constexpr auto kRetryAfterError = 5s;
constexpr float kBusyRepaint = 0.12f;
constexpr float kRejectedRepaint = 2.0f;
constexpr std::size_t kActivityPackages = 5;
constexpr Rgba kSuccess{70, 165, 95, 255};

std::string tr(const rtext::Text& t) { return t_or(t.key, t.text); }
std::string trf(const rtext::Text& t, const std::vector<std::pair<std::string_view, std::string>>& pairs) {
  return t_fmt(t.key, t.text, pairs);
}
// Text made only of white space counts as no text: a sender name of three blanks makes
// sender_block treat the name as absent instead of drawing an empty line.
bool has_text(const std::optional<std::string>& s) {
  return s && !core::trim_unicode_whitespace(*s).empty();
}
// std::time reports failure as -1. That becomes 0 here, so the portal checks that take this value
// are not handed a negative time.
std::int64_t unix_now() {
  const std::time_t t = std::time(nullptr);
  return t < 0 ? 0 : static_cast<std::int64_t>(t);
}
// Refers to a string held by the app rather than to a copy. show_requests_page and apply_action
// keep the reference while they work, so neither string may be replaced while one of them runs.
const std::string& server_key(const GuiApp& app) { return app.signal_url.empty() ? app.prefs.signal : app.signal_url; }
// A default-constructed env.now means that no time was set, and the real clock is read. Any other
// value is taken as the current time, so all pauses of the page can be driven by a chosen time.
ReqTime now_of(const GuiApp& app) { return app.env.now == SteadyTime{} ? ReqClock::now() : app.env.now; }

// Makes the page's state on first use, so the reference can be used without a null check. Code
// that must not create the state, such as reset_requests_page and activity_requests_section, tests
// app.requests itself.
RequestPageState& state_of(GuiApp& app) {
  if (!app.requests) app.requests = std::make_shared<RequestPageState>();
  return *app.requests;
}

// The frame's action slot: the later write wins.
struct Slot {
  std::optional<RequestAction> action;
  // Order of drawing is therefore order of precedence: host_dialogs runs after page_body, so an
  // action raised in a dialog replaces one raised in the page during the same frame.
  void set(RequestAction a) { action = std::move(a); }
};

// Push and pop hang on the same condition, so the colour stack stays balanced whether or not a
// colour was given.
bool item(std::string_view text, const ui::LabelStyle& style = {}) {
  if (style.colour) ImGui::PushStyleColor(ImGuiCol_Text, ui::col4(*style.colour));
  const bool clicked = ui::selectable(text, false);
  if (style.colour) ImGui::PopStyleColor();
  return clicked;
}

bool tab(bool selected, const std::string& caption) {
  const bool clicked = ui::tab_button(current_palette().selection_fill, selected, caption);
  ui::log_clickable(caption);
  return clicked;
}

// Counts UTF-8 code points by passing over the continuation bytes, which have the form 10xxxxxx.
// "é" is stored as C3 A9: C3 counts and A9 does not, so the result is 1 where size() gives 2.
std::size_t chars(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}
// Cuts `s` after `max` characters.
void cut_to(std::string& s, std::size_t max) {
  // Only lead bytes raise `n`, and the cut is made at the lead byte of the first character too
  // many, so no character is split. For "aéb" with max 2 the bytes are a, C3, A9, b: `n` is 2 on
  // reaching b at index 3, and the resize to 3 leaves "aé". A string within the limit is not
  // touched.
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (n++ == max) {
      s.resize(i);
      return;
    }
  }
}

// Refuses typed or pasted characters past the limit.
struct Limit {
  // Characters that may still be added in this frame's call. It is worked out afresh from the text
  // before each InputText call, and limit_filter counts it down for each character it lets
  // through.
  std::size_t room = 0;
};
// ImGui calls this once for each character that is typed or pasted; a return of 1 drops the
// character and 0 keeps it. A paste of ten characters with room for three therefore keeps the
// first three.
int limit_filter(ImGuiInputTextCallbackData* d) {
  auto* l = static_cast<Limit*>(d->UserData);
  if (l->room == 0) return 1;
  --l->room;
  return 0;
}

// A text field, logged for the test seam; `max` characters (0: no limit).
void text_field(const char* id, std::string& value, float width, std::string_view hint = {}, std::size_t max = 0,
                ImGuiInputTextFlags flags = 0) {
  ImGui::SetNextItemWidth(width);
  // The comparison comes before the subtraction because both are unsigned: with max 80 and a value
  // of 90 characters, a plain difference would wrap to a huge number, while this gives 0. The
  // callback runs inside the InputText call below, so a pointer to this local is enough.
  Limit limit{max > chars(value) ? max - chars(value) : 0};
  ImGuiInputTextCallback cb = nullptr;
  if (max) {
    flags |= ImGuiInputTextFlags_CallbackCharFilter;
    cb = limit_filter;
  }
  if (hint.empty())
    ImGui::InputText(id, &value, flags, cb, &limit);
  else {
    const std::string drawn_hint = ui::field_hint(hint);
    ImGui::InputTextWithHint(id, drawn_hint.c_str(), &value, flags, cb, &limit);
    ui::field_hint_tip(hint, drawn_hint);
  }
  // The filter only sees characters being entered. A value that code put into the field, for
  // instance from an existing portal, can already be too long, and is shortened here.
  if (max) cut_to(value, max);
  // The text of a password field is kept out of the log of drawn text.
  if (!(flags & ImGuiInputTextFlags_Password)) ui::log_drawn_text(value);
}

// Uses the same count as limit_filter and cut_to, so the figure reaches the maximum exactly when
// the field stops taking characters, also for text outside ASCII.
void counter(std::string_view text, std::size_t max) {
  ui::weak(std::to_string(chars(text)) + " / " + std::to_string(max), 12);
}

// Centres the window only when it appears, so the user can move it afterwards. The caller must
// call ImGui::End whatever this returns; the result only says whether the contents need drawing.
// `open` turns false when the title bar's close button is clicked.
bool begin_window(const std::string& title, const char* id, float width, bool* open) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x / 2, vp->Pos.y + vp->Size.y / 2), ImGuiCond_Appearing,
                          ImVec2(0.5f, 0.5f));
  // A height of 0 lets ImGui fit the window to its contents, so the editor grows when an error
  // text wraps. The width is set again on every frame and stays fixed.
  ImGui::SetNextWindowSize(ImVec2(width, 0));
  // ImGui takes the window's identity from "###" and what follows it. The title may then change
  // with the language or hold a portal's name without ImGui seeing a different window and losing
  // its position.
  const std::string label = ui::shown_text(title) + "###" + id;
  return ImGui::Begin(label.c_str(), open, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings);
}

// Enter and Escape of the focused dialog window; Enter not while
// `suppress_enter` (a multi-line field that takes it as a line break). A
// single-line field ends its edit on Enter, so Enter there confirms.
DialogKeys window_keys(bool suppress_enter) {
  DialogKeys k;
  // With two dialogs on screen, only the one that has the focus, or whose child has it, reacts.
  // One Escape then does not close both the folder picker and the editor below it.
  if (!ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows)) return k;
  k.cancel = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape));
  k.confirm = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)) && !suppress_enter;
  return k;
}

// A framed box sized to its contents.
void framed(float margin, const std::function<void()>& body) {
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(margin, margin));
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(0, margin / 2));
  ImGui::Indent(margin);
  body();
  ImGui::Unindent(margin);
  ImGui::Dummy(ImVec2(0, margin / 2));
  ImGui::EndGroup();
  ImGui::PopStyleVar();
  // EndGroup made the whole group the last item, so its rectangle gives the top, the left edge and
  // the bottom. The right edge is that of the window's content instead, so a box with short text
  // still spans the page. GetContentRegionMax is window-local, hence the added window position.
  ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImVec2(ImGui::GetContentRegionMax().x + ImGui::GetWindowPos().x, ImGui::GetItemRectMax().y),
                                      ui::col(current_palette().faint_bg), 8, 0, 1.5f);
}

// Whom the page's requests go to ("" before its client is made).
std::string server_of(const RequestPageState& s) { return s.client ? s.client->base_url : std::string(); }

void busy_line(std::string_view text) {
  ui::spinner(14);
  ImGui::SameLine();
  ui::weak(text);
}

// ---------------------------------------------------------------- body

// The message line above the tabs: one line as high as a button row with
// its margins, kept when there is no message, so that a notice or an error
// that comes or goes moves neither the toolbar nor the table under the
// pointer. The line is tinted with `tint` (rounding 8); a text longer than
// the room its buttons leave ends in "…" and shows whole under the pointer.
// `buttons`: (caption with its id, action) drawn at the text's right.
struct LineButton {
  std::string caption;
  RequestAction action;
};
void message_line(std::optional<Rgba> tint, const std::string& text, const ui::LabelStyle& style,
                  const std::vector<LineButton>& buttons, Slot& slot) {
  // Six pixels above and six below a button row. The branch without a message uses the same
  // height, which is what keeps the toolbar below in place.
  const float h = ImGui::GetFrameHeight() + 12;
  const ImVec2 top = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  if (!tint) {
    ImGui::Dummy(ImVec2(width, h));
    return;
  }
  ImGui::GetWindowDrawList()->AddRectFilled(top, ImVec2(top.x + width, top.y + h),
                                            ui::col(ui::with_alpha(*tint, 20.0f / 255)), 8);
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  float right = 0;
  // The room taken by the buttons, each with the gap before it. With a width of 600, a gap of 8
  // and buttons of 60 and 70, `right` is 146, and the text gets 600 - 12 - 146 = 442; the 12
  // stands for the margins at both ends.
  for (const auto& b : buttons) right += ui::button_width(b.caption) + gap;
  ImGui::SetCursorScreenPos(ImVec2(top.x + 6, top.y + (h - ImGui::GetFrameHeight()) / 2));
  ImGui::AlignTextToFramePadding();
  ui::one_line_label(text, width - 12 - right, style);
  for (const auto& b : buttons) {
    ImGui::SameLine(0, gap);
    if (ui::button(b.caption)) slot.set(b.action);
  }
  // Goes back to the corner and claims the full area with one Dummy, so the layout moves on by the
  // height `h`, whatever the label and the buttons did to the cursor.
  ImGui::SetCursorScreenPos(top);
  ImGui::Dummy(ImVec2(width, h));
}

// Shows one message at a time: an error hides a warning, and a warning hides a notice. Dismiss
// clears both error and warning, after which a notice still held comes into view. A notice has no
// button of its own; it goes when a later action, such as opening the editor or switching a
// portal, resets it.
void message_box(const RequestPageState& s, Slot& slot) {
  const Palette& p = current_palette();
  if (s.error) {
    message_line(p.error_text, "\u2715 " + s.error->shown(), {.colour = p.error_text},
                 {{tr(rtext::kRetry) + "##err-retry", ract::Retry{}},
                  {tr(rtext::kDismiss) + "##err-dismiss", ract::DismissMessages{}}},
                 slot);
  } else if (s.warning) {
    message_line(p.warn_text, "\u26A0 " + s.warning->shown(), {.colour = p.warn_text},
                 {{tr(rtext::kDismiss) + "##warn-dismiss", ract::DismissMessages{}}}, slot);
  } else if (s.notice) {
    message_line(kSuccess, "\u2713 " + s.notice->shown(), {}, {}, slot);
  } else {
    message_line(std::nullopt, "", {}, {}, slot);
  }
  ui::space(6);
}

void refresh_button(bool busy, Slot& slot, const char* id) {
  if (ui::button(std::string("\u27F3##") + id, {.enabled = !busy})) slot.set(ract::Refresh{});
  ui::hover_text(tr(rtext::kRefresh));
}

// The columns of a table that must fit the page: each fixed column as wide
// as its own width, its header's words and its widest cell need; the one
// flexible column takes the rest, at least its minimum. Where the page is too
// narrow for all of them, the columns marked droppable give way, the
// highest `drop` first, until the rest fits; what they held is then shown by
// the flexible column's hover text.
struct FitColumn {
  std::string head;  // "" for none
  float width = 0;   // the content width it wants (no cell padding)
  int drop = 0;      // 0: always shown; else the order in which it gives way, highest first
  bool shown = true;
};
float cell_need(std::string_view text) { return ui::text_size(text, 15).x; }
// `flex`: index of the flexible column; `min_flex`: its least width. Sets
// `shown` and the flexible column's width.
void fit_columns(std::vector<FitColumn>& cols, std::size_t flex, float min_flex) {
  const ImGuiStyle& st = ImGui::GetStyle();
  // The scrollbar's width is set aside even while the table has none, so the columns do not change
  // when the list grows long enough to scroll.
  const float avail = ImGui::GetContentRegionAvail().x - st.ScrollbarSize - 2;
  for (auto& c : cols) {
    c.shown = true;
    if (!c.head.empty()) c.width = std::max(c.width, cell_need(c.head));
  }
  // The flexible column's minimum must also cover its header, which the loop above has just worked
  // into its width.
  min_flex = std::max(min_flex, cols[flex].width);
  const auto used = [&] {
    float w = 0;
    for (std::size_t i = 0; i < cols.size(); ++i)
      if (cols[i].shown) w += (i == flex ? min_flex : cols[i].width) + 2 * st.CellPadding.x;
    return w;
  };
  // Each turn hides one column or leaves the loop, so it ends. With cell padding of 4, fixed
  // columns of 44, 100 (drop 3) and 100 (drop 1), and a minimum of 160, the need is 404 + 4 * 8 =
  // 436. If 400 are available, the column with drop 3 goes and 328 remain. When nothing droppable
  // is left, the table stays wider than the room.
  while (used() > avail) {
    FitColumn* next = nullptr;
    for (auto& c : cols)
      if (c.shown && c.drop > 0 && (!next || c.drop > next->drop)) next = &c;
    if (!next) break;
    next->shown = false;
  }
  // The flexible column receives what is left over: in a room of 400 with 328 used, its 160 become
  // 232. `used` reads min_flex for this column, so writing its width here does not disturb the
  // sum. When the columns do not fit, the surplus counts as 0 and the column keeps its minimum.
  cols[flex].width = min_flex + std::max(avail - used(), 0.0f);
}
void setup_columns(const std::vector<FitColumn>& cols) {
  for (std::size_t i = 0; i < cols.size(); ++i) {
    // A column without a header still needs a label for its id. "##" keeps that label off the
    // screen, and the index makes it differ from the others.
    const std::string head = cols[i].head.empty() ? "##col" + std::to_string(i) : ui::shown_text(cols[i].head);
    // Hidden columns are declared too, only disabled. The column indices in the row code thus stay
    // the same whatever fits, and the number of entries must equal the count given to BeginTable.
    ImGui::TableSetupColumn(head.c_str(), ImGuiTableColumnFlags_WidthFixed | (cols[i].shown ? 0 : ImGuiTableColumnFlags_Disabled),
                            cols[i].width);
  }
}
// "Header: value" lines of the hidden columns for the flexible cell's hover,
// after `first` (a text the cell showed cut, or "").
void hidden_columns_tip(const std::vector<FitColumn>& cols, const std::vector<std::string>& values,
                        const std::string& first = {}) {
  // `values` runs parallel to `cols` and may be shorter; columns past its end have nothing to
  // tell. Empty values are left out, so a hidden tag column adds no line for a package without a
  // tag. Callers close the cell's group first, so that the hover belongs to the whole cell and not
  // to its last label.
  std::string tip = first;
  for (std::size_t i = 0; i < cols.size() && i < values.size(); ++i)
    if (!cols[i].shown && !values[i].empty()) tip += (tip.empty() ? "" : "\n") + cols[i].head + ": " + values[i];
  if (!tip.empty()) ui::hover_text(tip);
}
// A date cell's width: "YYYY-MM-DD HH:MM" in the body font.
float date_width() { return cell_need("0000-00-00 00:00"); }

// The actions carry the token or the link, never a pointer to the portal. They are applied after
// all drawing is done, when find_portal looks the token up again or finds that the portal is gone.
void portal_menu(const cl::Portal& p, Slot& slot) {
  if (item(tr(rtext::kCopyLink))) slot.set(ract::CopyLink{p.url});
  if (item(tr(rtext::kOpenPage))) slot.set(ract::OpenPage{p.url});
  if (item(tr(rtext::kSendRequest))) slot.set(ract::SendRequest{p.token});
  ImGui::Separator();
  if (item(tr(rtext::kCommonEdit))) slot.set(ract::EditPortal{p.token});
  if (item(tr(rtext::kDuplicate))) slot.set(ract::Duplicate{p.token});
  if (item(tr(p.enabled ? rtext::kDisable : rtext::kEnable))) slot.set(ract::SetEnabled{p.token, !p.enabled});
  ImGui::Separator();
  if (item(tr(rtext::kCommonDelete), {.colour = current_palette().error_text}))
    slot.set(ract::AskDeletePortal{p.token});
}

// A cell's text, cut with "…" to the cell; the whole text on hover.
void weak_cell(const std::string& text, bool tooltip) {
  ui::weak(ui::fit_to_width(text, ImGui::GetContentRegionAvail().x));
  if (tooltip && !text.empty()) ui::hover_text(text);
}

void portal_table(const RequestPageState& s, std::int64_t now, bool busy, Slot& slot) {
  const float button = ui::button_width("\u2022\u2022\u2022");
  // The order here is the one that the column indices and the list given to hidden_columns_tip
  // below rely on. As the page narrows, recipients go first, then destination, creation date,
  // package count and expiry; the switch, the name and the two button columns stay.
  std::vector<FitColumn> cols = {
      {tr(rtext::kColEnabled), 44},
      {tr(rtext::kColName), 0},
      {tr(rtext::kColCreated), std::max(100.0f, date_width()), 3},
      {tr(rtext::kColExpires), std::max(100.0f, date_width()), 1},
      {tr(rtext::kColDest), 150, 4},
      {tr(rtext::kColRecipients), 140, 5},
      {tr(rtext::kColPackages), 80, 2},
      {"", std::max(40.0f, ui::button_width(ui::display_text("\U0001F4CB")))},
      {tr(rtext::kColActions), std::max(60.0f, button)},
  };
  fit_columns(cols, 1, 160);
  // Fills the rest of the page but never falls under 180, so in a low window the table reaches
  // past the visible area instead of shrinking to nothing.
  const float list_h = std::max(ImGui::GetContentRegionAvail().y - 12, 180.0f);
  if (!ImGui::BeginTable("##portals", 9, ImGuiTableFlags_RowBg | ImGuiTableFlags_ScrollY | ImGuiTableFlags_SizingFixedFit,
                         ImVec2(0, list_h)))
    return;
  setup_columns(cols);
  ImGui::TableSetupScrollFreeze(0, 1);
  ImGui::TableHeadersRow();
  for (const cl::Portal& p : s.portals) {
    // Deleted portals stay in the list and are only skipped here. If all portals are deleted and
    // hidden, the table shows its header alone, because portals_tab judges emptiness by the
    // unfiltered list.
    if (p.revoked && !s.show_deleted) continue;
    ImGui::TableNextRow(0, 28);
    // The widgets of every row use the same ids, such as "##copy"; the token sets them apart. The
    // row's popup is opened and begun inside this scope, so its id matches only its own row.
    ImGui::PushID(p.token.c_str());
    const std::string created = format_datetime_utc(p.created_at);
    const std::string expires = p.expires_at ? format_datetime_utc(*p.expires_at) : tr(rtext::kExpiryNever);
    if (ImGui::TableSetColumnIndex(0)) {
      // The switch works on a local copy, whose new value goes into the action. The portal itself
      // is not changed here, so the next frame draws the switch from the list again.
      bool on = p.enabled && !p.revoked;
      ImGui::BeginDisabled(busy || p.revoked);
      if (ui::toggle_switch(on)) slot.set(ract::SetEnabled{p.token, on});
      ImGui::EndDisabled();
    }
    ImGui::TableSetColumnIndex(1);
    {
      // The name keeps to its cell, with room for the state tag after it.
      const auto tag = portal_state_tag(p, now);
      const std::string tag_text = tag ? translate(*tag) : std::string();
      const float tag_w = tag ? ui::text_size(tag_text, 12).x + ImGui::GetStyle().ItemSpacing.x : 0;
      // The tag's width comes off first: in a cell of 200 with a tag of 40 and a spacing of 8, the
      // name gets 152. In a very narrow cell the name still gets 24.
      const std::string name = ui::fit_to_width(p.name, std::max(ImGui::GetContentRegionAvail().x - tag_w, 24.0f));
      ImGui::BeginGroup();
      ui::label(name);
      if (tag) {
        ImGui::SameLine();
        ui::weak(tag_text, 12);
      }
      ImGui::EndGroup();
      // The first two entries are empty because those columns cannot be hidden, and the last two
      // columns have no entry at all. The full name is passed only if the cell had to cut it.
      hidden_columns_tip(cols, {"", "", created, expires, p.dest_path, p.notify_emails,
                                std::to_string(p.packages) + " (" + size_text(p.bytes) + ")"},
                         name != p.name ? p.name : std::string());
    }
    // TableSetColumnIndex returns false for a column that fit_columns disabled, so its cell is
    // skipped. The index itself does not move.
    if (ImGui::TableSetColumnIndex(2)) ui::weak(created);
    if (ImGui::TableSetColumnIndex(3)) ui::weak(expires);
    if (ImGui::TableSetColumnIndex(4)) weak_cell(p.dest_path, true);
    if (ImGui::TableSetColumnIndex(5)) weak_cell(p.notify_emails, true);
    if (ImGui::TableSetColumnIndex(6)) {
      ui::weak(std::to_string(p.packages));
      ui::hover_text(size_text(p.bytes));
    }
    if (ImGui::TableSetColumnIndex(7) && !p.revoked) {
      if (ui::button("\U0001F4CB##copy")) slot.set(ract::CopyLink{p.url});
      ui::hover_text(tr(rtext::kCopyLink));
    }
    ImGui::TableSetColumnIndex(8);
    // Disabled for a deleted portal, so the menu can assume a portal that is still there: its
    // Enable or Disable entry looks at `enabled` alone.
    if (ui::button("\u2022\u2022\u2022##portal-menu", {.enabled = !busy && !p.revoked}))
      ImGui::OpenPopup("##portal-actions");
    if (ImGui::BeginPopup("##portal-actions")) {
      portal_menu(p, slot);
      ImGui::EndPopup();
    }
    ImGui::PopID();
  }
  ImGui::EndTable();
}

// Each line keeps to the cell (cut with "…"; the cell's hover shows the rest).
void sender_block(const cl::Package& p) {
  // Name and email give the name above the email, and either one alone leads the cell. An email is
  // marked as unverified in both cases where it appears. With neither, the sender is called
  // anonymous. The line with the portal's name closes all four cases.
  const bool name = has_text(p.sender_name), mail = has_text(p.sender_email);
  const std::string n = name ? std::string(core::trim_unicode_whitespace(*p.sender_name)) : "";
  const std::string e = mail ? std::string(core::trim_unicode_whitespace(*p.sender_email)) : "";
  const float w = ImGui::GetContentRegionAvail().x;
  const auto line = [&](const std::string& text) { ui::label(ui::fit_to_width(text, w)); };
  const auto small = [&](const std::string& text) { ui::weak(ui::fit_to_width(text, w, 12), 12); };
  if (name && mail) {
    line(n);
    small(e + " \u00B7 " + tr(rtext::kPkgUnverified));
  } else if (name) {
    line(n);
  } else if (mail) {
    line(e);
    small(tr(rtext::kPkgUnverified));
  } else {
    line(tr(rtext::kAnonymous));
  }
  small(trf(rtext::kPkgVia, {{"portal", p.portal_name}}));
}

void status_word(const cl::Package& p) {
  const Palette& pal = current_palette();
  switch (p.status) {
    case cl::PackageStatus::Uploading: ui::label(tr(rtext::kPkgUploading), {.colour = pal.warn_text}); break;
    case cl::PackageStatus::Complete: ui::label(tr(rtext::kPkgComplete)); break;
    case cl::PackageStatus::Abandoned: ui::label(tr(rtext::kPkgAbandoned), {.colour = pal.error_text}); break;
    case cl::PackageStatus::Other: ui::weak("other"); break;
  }
  // Attached to the word whatever the status is, so a package that carries an error tells it on
  // hover.
  if (p.error) ui::hover_text(*p.error);
}

void package_table(const RequestPageState& s, bool busy, Slot& slot) {
  // The status column never gives way, so it is made wide enough for the longest of these words in
  // the current language, and at least 90.
  float status_w = 90;
  for (const rtext::Text* t : {&rtext::kPkgUploading, &rtext::kPkgComplete, &rtext::kPkgAbandoned})
    status_w = std::max(status_w, cell_need(tr(*t)));
  // The tag gives way first, then the time received, the number of files and the package title.
  // Sender, status, size and actions remain. The indices used in the rows below follow this order.
  std::vector<FitColumn> cols = {
      {tr(rtext::kPkgColSender), 0},
      {tr(rtext::kPkgColPackage), 150, 1},
      {tr(rtext::kPkgColTag), 80, 4},
      {tr(rtext::kPkgColStatus), status_w},
      {tr(rtext::kPkgColReceived), std::max(110.0f, date_width()), 3},
      {tr(rtext::kPkgColFiles), 50, 2},
      {tr(rtext::kPkgColSize), 80},
      {tr(rtext::kColActions), std::max(60.0f, ui::button_width("\u2022\u2022\u2022"))},
  };
  fit_columns(cols, 0, 150);
  const float list_h = std::max(ImGui::GetContentRegionAvail().y - 12, 180.0f);
  if (!ImGui::BeginTable("##packages", 8, ImGuiTableFlags_RowBg | ImGuiTableFlags_ScrollY | ImGuiTableFlags_SizingFixedFit,
                         ImVec2(0, list_h)))
    return;
  setup_columns(cols);
  ImGui::TableSetupScrollFreeze(0, 1);
  ImGui::TableHeadersRow();
  for (const cl::Package& p : s.packages) {
    ImGui::TableNextRow(0, 34);
    ImGui::PushID(p.id.c_str());
    const std::string received = format_datetime_utc(package_activity_time(p));
    ImGui::TableSetColumnIndex(0);
    ImGui::BeginGroup();
    sender_block(p);
    ImGui::EndGroup();
    // An empty entry stands for the status column, which is never hidden. Size and actions lie
    // past the end of the list, as they are never hidden either.
    hidden_columns_tip(cols, {"", package_title(p), p.tag.value_or(""), "", received, std::to_string(p.files)});
    if (ImGui::TableSetColumnIndex(1)) {
      const std::string title = package_title(p);
      ui::label(ui::fit_to_width(title, ImGui::GetContentRegionAvail().x));
      // The sender's message takes the hover if there is one. Otherwise the hover shows the full
      // title, which the cell may have cut.
      if (has_text(p.message))
        ui::hover_text(*p.message);
      else if (ImGui::IsItemHovered())
        ui::hover_text(title);
    }
    if (ImGui::TableSetColumnIndex(2)) weak_cell(p.tag.value_or(""), true);
    if (ImGui::TableSetColumnIndex(3)) status_word(p);
    if (ImGui::TableSetColumnIndex(4)) ui::weak(received);
    if (ImGui::TableSetColumnIndex(5)) {
      ui::weak(std::to_string(p.files));
      ui::hover_text(trf(rtext::kPkgDeclared,
                         {{"files", std::to_string(p.declared_files)}, {"size", size_text(p.declared_bytes)}}));
    }
    if (ImGui::TableSetColumnIndex(6)) ui::weak(size_text(p.bytes));
    ImGui::TableSetColumnIndex(7);
    if (ui::button("\u2022\u2022\u2022##package-menu", {.enabled = !busy})) ImGui::OpenPopup("##package-actions");
    if (ImGui::BeginPopup("##package-actions")) {
      if (p.path && !p.path->empty() && item(tr(rtext::kPkgOpen))) slot.set(ract::OpenInCloud{*p.path});
      // Delete is offered only for packages that are abandoned or of another status, not for those
      // uploading or complete. The status test stands before item(), since calling item() is what
      // draws the entry.
      if ((p.status == cl::PackageStatus::Abandoned || p.status == cl::PackageStatus::Other) &&
          item(tr(rtext::kCommonDelete), {.colour = current_palette().error_text}))
        slot.set(ract::AskDeletePackage{p.id});
      ImGui::EndPopup();
    }
    ImGui::PopID();
  }
  ImGui::EndTable();
}

void portals_tab(const RequestPageState& s, std::int64_t now, bool busy, Slot& slot) {
  // Token and name of the portals that portal_live accepts at `now`. They fill the send menu, and
  // the button that opens it is disabled while there are none.
  std::vector<std::pair<std::string, std::string>> live;
  for (const auto& p : s.portals)
    if (portal_live(p, now)) live.emplace_back(p.token, p.name);
  // The row wraps in a narrow window or with long words.
  if (ui::button(tr(rtext::kNewPortal) + "##new", {.enabled = !busy})) slot.set(ract::NewPortal{});
  ui::wrap_next(ui::button_width(tr(rtext::kSendRequest) + " \u25BE"));
  if (ui::button(tr(rtext::kSendRequest) + " \u25BE##send", {.enabled = !busy && !live.empty()}))
    ImGui::OpenPopup("##send-request");
  ui::hover_text(tr(rtext::kSendRequestNote));
  if (ImGui::BeginPopup("##send-request")) {
    for (std::size_t i = 0; i < live.size(); ++i) {
      // The buttons are labelled with portal names, and two portals may have the same name. The
      // index keeps their ids apart.
      ImGui::PushID(static_cast<int>(i));
      if (ui::button(live[i].second)) {
        slot.set(ract::SendRequest{live[i].first});
        // Unlike a selectable, a button does not close the popup it sits in, so this has to be
        // done by hand.
        ImGui::CloseCurrentPopup();
      }
      ImGui::PopID();
    }
    ImGui::EndPopup();
  }
  ui::wrap_next(ui::button_width("\u27F3"));
  refresh_button(busy, slot, "portals-refresh");
  const std::string show_deleted = tr(rtext::kShowDeleted);
  ui::wrap_next(ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x + ui::text_size(show_deleted, 15).x);
  // The checkbox writes into a copy because the state is read-only while drawing;
  // ToggleShowDeleted then flips the real value.
  bool shown = s.show_deleted;
  if (ui::checkbox(show_deleted, &shown)) slot.set(ract::ToggleShowDeleted{});
  if (s.portals_loading) {
    ui::wrap_next(ui::listing_line_width(server_of(s)));
    ui::listing_line(server_of(s));
  }
  ui::label(tr(rtext::kSendRequestNote), {.role = ui::Role::Weak, .wrap = true});
  if (ImGui::CollapsingHeader(ui::shown_text(tr(rtext::kNotYetTitle)).c_str())) {
    ui::label(tr(rtext::kNotYetBody), {.wrap = true});
  }
  // Until the first load has succeeded, the table is drawn without rows. The invitation to create
  // a portal appears only once the list is known to be empty, so it does not flash up while
  // loading.
  if (!s.portals_loaded || !s.portals.empty()) {
    portal_table(s, now, busy, slot);
    return;
  }
  framed(24, [&] {
    ui::strong(tr(rtext::kEmptyTitle), 18);
    ui::label(tr(rtext::kEmptyBody), {.wrap = true});
    ui::space(8);
    if (ui::button(tr(rtext::kNewPortal) + "##empty-new")) slot.set(ract::NewPortal{});
  });
}

void packages_tab(const RequestPageState& s, bool busy, Slot& slot) {
  ui::strong(tr(rtext::kTabPackages), 17);
  if (s.packages_loading) {
    ImGui::SameLine();
    ui::listing_line(server_of(s));
  }
  ImGui::SameLine();
  refresh_button(busy, slot, "packages-refresh");
  // As in portals_tab, the "none" box waits until a load has answered; before that, an empty table
  // stands in its place.
  if (!s.packages_loaded || !s.packages.empty()) {
    package_table(s, busy, slot);
    return;
  }
  framed(24, [&] { ui::weak(tr(rtext::kPkgNone)); });
}

// The page passes its gates in order: signed in with an accepted session, a known status, then a
// plan that has portals. The first that fails draws its own box and returns, so the message line
// and the lists below can rely on all three. The tabs above stay usable in each case.
void page_body(GuiApp& app, const RequestPageState& s, bool signed_in, Slot& slot) {
  const bool busy = s.busy();
  if (tab(!s.show_packages, tr(rtext::kTabPortals))) slot.set(ract::ShowPortals{});
  ImGui::SameLine();
  const std::string pkg_caption = s.new_package_ids.empty()
                                      ? tr(rtext::kTabPackages)
                                      : trf(rtext::kTabPackagesNew, {{"n", std::to_string(s.new_package_ids.size())}});
  if (tab(s.show_packages, pkg_caption)) slot.set(ract::ShowPackages{});
  ImGui::Separator();
  ui::space(6);
  // Two cases share the box. Signed out, it has only the sign-in button; with a rejected session
  // it also says so and offers a retry, whose action clears session_rejected and thereby lets the
  // page past this gate.
  if (!signed_in || s.session_rejected) {
    framed(18, [&] {
      ImGui::Dummy(ImVec2(0, 0));
      ui::strong(tr(rtext::kSigninNeeded), 17);
      if (signed_in) ui::label(tr(rtext::kSessionRejected), {.wrap = true});
      ui::space(8);
      if (signed_in) {
        if (ui::button(tr(rtext::kRetry) + "##signin-retry")) slot.set(ract::Retry{});
        ImGui::SameLine();
      }
      if (ui::button(tr(rtext::kSigninButton) + "##signin")) slot.set(ract::SignIn{});
    });
    return;
  }
  // The plan is part of the status, so nothing can be said about portals before it arrives.
  // message_box is not reached on this path, which is why an error is drawn here with its own
  // retry button.
  if (!s.status) {
    framed(18, [&] {
      // A connect that failed and is not asked again shows no busy line.
      if (!s.error || s.status_loading) busy_line(tr(rtext::kConnecting));
      // Whom the page waits for while it asks.
      if (s.status_loading && s.client) ui::waiting_for_line(s.client->base_url, false);
      if (s.error) {
        ui::space(8);
        ui::label("\u2715 " + s.error->shown(), {.colour = current_palette().error_text, .wrap = true});
        if (ui::button(tr(rtext::kRetry) + "##connect-retry")) slot.set(ract::Retry{});
      }
    });
    return;
  }
  if (!plan_has_portals(s.status->plan)) {
    framed(18, [&] {
      ui::strong(tr(rtext::kLockedTitle), 18);
      ui::label(tr(rtext::kLockedBody), {.wrap = true});
      if (ui::link(tr(rtext::kPricingLink)) && app.services && app.services->open_url)
        app.services->open_url(app.services->website + "/pricing");
    });
    return;
  }
  message_box(s, slot);
  if (s.show_packages)
    packages_tab(s, busy, slot);
  else
    portals_tab(s, unix_now(), busy, slot);
}

// ---------------------------------------------------------------- dialogs

void editor_body(RequestPageState& s, bool take_focus, bool& choose_folder, Slot& slot) {
  PortalForm& f = s.editor;
  const bool picker_open = s.picker.has_value();
  const bool editing = f.mode == EditorMode::Edit;
  // The fields are locked while a save runs and while the folder picker is open, so the form
  // cannot change beneath either of them.
  const bool enabled = !picker_open && !f.saving;
  bool message_focused = false;
  ImGui::BeginDisabled(!enabled);
  if (ImGui::BeginTable("##portal-form", 2, ImGuiTableFlags_SizingFixedFit)) {
    const auto row = [](const rtext::Text& label) {
      ImGui::TableNextRow(0, 10);
      ImGui::TableSetColumnIndex(0);
      if (!label.key.empty()) ui::label(tr(label));
      ImGui::TableSetColumnIndex(1);
    };
    row(rtext::kFieldName);
    // Sends the keyboard focus to the next widget drawn, so it must stand directly before the name
    // field.
    if (take_focus) ImGui::SetKeyboardFocusHere();
    text_field("##pf-name", f.name, 320, {}, kNameMax);
    counter(f.name, kNameMax);
    row(rtext::kFieldDest);
    text_field("##pf-dest", f.dest, 284, tr(rtext::kFieldDestHint));
    ImGui::SameLine();
    if (ui::button("\u2026##pf-pick")) choose_folder = true;
    ui::hover_text(tr(rtext::kPickFolder));
    row(rtext::kFieldMessage);
    {
      // Same limit as in text_field, written out because the multi-line field has its own ImGui
      // call: the filter holds back new characters, and cut_to shortens a message that was already
      // too long.
      Limit limit{kMessageMax > chars(f.message) ? kMessageMax - chars(f.message) : 0};
      ImGui::InputTextMultiline("##pf-message", &f.message, ImVec2(320, ImGui::GetTextLineHeight() * 3 + 8),
                                ImGuiInputTextFlags_CallbackCharFilter, limit_filter, &limit);
      ui::note_multiline_field();
      cut_to(f.message, kMessageMax);
      message_focused = ImGui::IsItemActive();
      ui::log_drawn_text(f.message);
      counter(f.message, kMessageMax);
    }
    row({});
    ui::checkbox(tr(rtext::kFieldRequireEmail), &f.require_email);
    row(rtext::kFieldPassword);
    // A new password and the removal of the old one exclude each other, so ticking the removal
    // locks this field.
    ImGui::BeginDisabled(f.remove_password);
    text_field("##pf-password", f.password, 220, tr(editing ? rtext::kKeepCurrent : rtext::kOptional), 0,
               ImGuiInputTextFlags_Password);
    ImGui::EndDisabled();
    if (editing && f.editing && f.editing->has_password) ui::checkbox(tr(rtext::kRemovePassword), &f.remove_password);
    row(rtext::kFieldExpiry);
    {
      const auto choices = expiry_choices(editing);
      // The list of choices depends on the mode, so the index is held within it before it is used.
      // The list needs at least one entry, or size() - 1 would wrap. f.expiry itself changes only
      // on a click in the list.
      const std::size_t shown = std::min(f.expiry, choices.size() - 1);
      ImGui::SetNextItemWidth(220);
      const std::string closed = ui::shown_text(t_or(choices[shown].key, choices[shown].text));
      ui::check_combo_preview(closed);
      if (ImGui::BeginCombo("##pf-expiry", closed.c_str())) {
        for (std::size_t i = 0; i < choices.size(); ++i)
          if (ui::selectable(t_or(choices[i].key, choices[i].text), i == f.expiry)) f.expiry = i;
        ImGui::EndCombo();
      }
    }
    // The two limit fields as wide as their hint needs ("blank = default"
    // runs longer in some languages).
    const std::string default_hint = tr(rtext::kDefaultHint);
    const float limit_width =
        std::max(100.0f, ImGui::CalcTextSize(default_hint.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x + 4);
    row(rtext::kFieldMaxPackage);
    text_field("##pf-max", f.max_package, limit_width, default_hint);
    row(rtext::kFieldDailyCap);
    text_field("##pf-daily", f.daily_cap, limit_width, default_hint);
    row(rtext::kFieldRecipients);
    text_field("##pf-recipients", f.recipients, 320, tr(rtext::kFieldRecipientsHint), kRecipientsMax);
    ui::label(tr(rtext::kRecipientsNote), {.size = 12, .role = ui::Role::Weak, .wrap = true});
    ImGui::EndTable();
  }
  ImGui::EndDisabled();
  // Checked again on each frame, so the message and the Save button follow the typing at once. An
  // error stored in the form is shown ahead of this result, and the general help only appears when
  // there is neither.
  const std::optional<std::string> problem = validate_portal_form(f);
  const Palette& pal = current_palette();
  if (f.error)
    ui::label(*f.error, {.colour = pal.error_text, .wrap = true});
  else if (problem)
    ui::label(*problem, {.colour = pal.error_text, .wrap = true});
  else
    ui::label(tr(rtext::kFormHelp), {.wrap = true});
  ui::space(8);
  const bool can_save = !problem && !f.saving && !picker_open;
  if (ui::primary_button(tr(editing ? rtext::kCommonSave : rtext::kCreate) + "##pf-save", can_save))
    slot.set(ract::SaveEditor{});
  if (f.saving) {
    ImGui::SameLine();
    ui::spinner(14);
  }
  ImGui::SameLine();
  // Stays clickable during a save, but apply_action ignores the cancel until the save has ended.
  if (ui::button(tr(rtext::kCommonCancel) + "##pf-cancel")) slot.set(ract::CancelEditor{});
  // While the picker is open the keys belong to it; without this test an Escape could discard the
  // form as well.
  if (!picker_open) {
    const DialogKeys k = window_keys(message_focused);
    if (k.cancel)
      slot.set(ract::CancelEditor{});
    else if (k.confirm && !f.saving && !problem)
      slot.set(ract::SaveEditor{});
  }
}

void picker_body(const RequestFolderPicker& p, Slot& slot) {
  ImGui::Dummy(ImVec2(360, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(2, ImGui::GetStyle().ItemSpacing.y));
  std::vector<std::string> pieces;
  // Splits the path at "/" and drops empty pieces, so "a//b/" gives "a" and "b". Where no further
  // slash is found, the end of the path stands in for it. An empty path yields no pieces and is
  // shown as the root alone.
  for (std::size_t start = 0; start <= p.path.size();) {
    const std::size_t slash = std::min(p.path.find('/', start), p.path.size());
    if (slash > start) pieces.push_back(p.path.substr(start, slash - start));
    start = slash + 1;
  }
  // The root by its name in the window's language, as the cloud page names it.
  const std::string root = tr(ctext::kRoot) + "/";
  if (pieces.empty()) {
    ui::strong(root);
  } else {
    if (ui::clickable_label(root, {.colour = current_palette().hyperlink})) slot.set(ract::PickerOpenFolder{""});
    std::string acc;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      // Grows to the path of the piece being drawn: for "a/b/c", a click on "b" opens "a/b". The
      // last piece is the folder already open, so it is drawn as plain strong text.
      if (!acc.empty()) acc += "/";
      acc += pieces[i];
      ImGui::SameLine();
      if (i + 1 == pieces.size()) {
        ui::strong(pieces[i]);
      } else {
        ImGui::PushID(static_cast<int>(i));
        if (ui::clickable_label(pieces[i], {.colour = current_palette().hyperlink}))
          slot.set(ract::PickerOpenFolder{acc});
        ImGui::PopID();
        ImGui::SameLine();
        ui::weak("/");
      }
    }
  }
  ImGui::PopStyleVar();
  ImGui::Separator();
  const float row_h = ImGui::GetFrameHeightWithSpacing();
  // Room for at least one row, for the line that says loading or empty, and at most 220, beyond
  // which the child window scrolls.
  const float h = std::min(220.0f, row_h * static_cast<float>(std::max<std::size_t>(p.folders.size(), 1)) + 8);
  ImGui::BeginChild("##picker-folders", ImVec2(0, h), false);
  if (p.loading) {
    busy_line(tr(rtext::kListing));
  } else {
    if (p.error)
      ui::label(*p.error, {.colour = current_palette().error_text, .wrap = true});
    else if (p.folders.empty())
      ui::weak(tr(rtext::kPickEmpty));
    for (std::size_t i = 0; i < p.folders.size(); ++i) {
      ImGui::PushID(static_cast<int>(i));
      // The root's path is empty, so a folder in it is opened by its name alone and no path begins
      // with a slash. Deeper down, "docs" and "2024" give "docs/2024".
      if (ui::button("\U0001F4C1 " + p.folders[i]))
        slot.set(ract::PickerOpenFolder{p.path.empty() ? p.folders[i] : p.path + "/" + p.folders[i]});
      ImGui::PopID();
    }
  }
  ImGui::EndChild();
  ui::space(8);
  if (ui::primary_button(tr(rtext::kPickThis) + "##pick-this")) slot.set(ract::PickerChoose{});
  ImGui::SameLine();
  if (ui::button(tr(rtext::kCommonCancel) + "##pick-cancel")) slot.set(ract::PickerClose{});
  const DialogKeys k = window_keys(false);
  if (k.cancel)
    slot.set(ract::PickerClose{});
  else if (k.confirm)
    slot.set(ract::PickerChoose{});
}

void confirm_body(RequestPageState& s, const rtext::Text& body, DialogFocus focus, RequestAction yes,
                  RequestAction no, Slot& slot) {
  ui::label(tr(body), {.wrap = true});
  ui::space(8);
  // The request for the focus is met once and then cleared. If it stayed set, the focus would jump
  // back to the Delete button on every frame and the keyboard could not reach Cancel.
  if (s.focus_dialog == focus) {
    ImGui::SetKeyboardFocusHere();
    s.focus_dialog = DialogFocus::None;
  }
  if (ui::button(tr(rtext::kCommonDelete) + "##confirm-yes", {.text = current_palette().error_text})) slot.set(yes);
  ImGui::SameLine();
  if (ui::button(tr(rtext::kCommonCancel) + "##confirm-no")) slot.set(no);
  const DialogKeys k = window_keys(false);
  if (k.cancel)
    slot.set(no);
  else if (k.confirm)
    slot.set(yes);
}

// Runs after the page body and turns what happens in the dialogs into actions, including a click
// on a window's close button, which counts as cancel. The dialogs exist as long as their state
// does: nothing is closed here, apply_action clears the state and the window is absent from the
// next frame.
void host_dialogs(RequestPageState& s, Slot& slot) {
  if (s.editor.open()) {
    bool open = true;
    const bool take_focus = s.focus_dialog == DialogFocus::Editor;
    bool choose_folder = false;
    const std::string title = tr(s.editor.mode == EditorMode::New ? rtext::kDialogNewTitle : rtext::kDialogEditTitle);
    if (begin_window(title, "request-editor", 560, &open)) editor_body(s, take_focus, choose_folder, slot);
    ImGui::End();
    if (take_focus) s.focus_dialog = DialogFocus::None;
    // Written after the editor's body has been drawn, so the wish to pick a folder replaces an
    // action the editor set in the same frame.
    if (choose_folder) slot.set(ract::OpenPicker{});
    if (!open) slot.set(ract::CancelEditor{});
  }
  if (s.picker) {
    bool open = true;
    if (begin_window(tr(rtext::kPickFolder), "request-picker", 400, &open)) picker_body(*s.picker, slot);
    ImGui::End();
    if (!open) slot.set(ract::PickerClose{});
  }
  if (s.confirm_delete_portal) {
    bool open = true;
    const std::string title = replace_placeholder(tr(rtext::kDeleteTitle), "name", s.confirm_delete_portal->name);
    if (begin_window(title, "request-delete-portal", 420, &open))
      confirm_body(s, rtext::kDeleteBody, DialogFocus::DeletePortal, ract::ConfirmDeletePortal{},
                   ract::CancelDeletePortal{}, slot);
    ImGui::End();
    if (!open) slot.set(ract::CancelDeletePortal{});
  }
  if (s.confirm_delete_package) {
    bool open = true;
    const std::string title =
        replace_placeholder(tr(rtext::kPkgDeleteTitle), "name", package_display_name(*s.confirm_delete_package));
    if (begin_window(title, "request-delete-package", 420, &open))
      confirm_body(s, rtext::kPkgDeleteBody, DialogFocus::DeletePackage, ract::ConfirmDeletePackage{},
                   ract::CancelDeletePackage{}, slot);
    ImGui::End();
    if (!open) slot.set(ract::CancelDeletePackage{});
  }
}

// ---------------------------------------------------------------- actions

const cl::Portal* find_portal(const RequestPageState& s, const std::string& token) {
  // The pointer leads into s.portals and holds only until that list changes, so callers use it at
  // once. It is null when the portal has left the list since the button was drawn.
  const auto it = std::find_if(s.portals.begin(), s.portals.end(), [&](const cl::Portal& p) { return p.token == token; });
  return it == s.portals.end() ? nullptr : &*it;
}

void open_url(GuiApp& app, const std::string& url) {
  if (app.services && app.services->open_url) app.services->open_url(url);
}

// Carries out the one action of the frame, after all drawing. A `return` in a branch leaves only
// the visitor, so the caller still shows the toast and follows the navigation. Branches that lead
// to another page only add to `nav`, which the caller applies last.
void apply_action(GuiApp& app, RequestPageState& s, RequestAction action, std::vector<NavRequest>& nav) {
  const std::string& key = server_key(app);
  std::visit(
      [&](auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, ract::ShowPortals>) {
          s.show_packages = false;
        } else if constexpr (std::is_same_v<T, ract::ShowPackages>) {
          s.show_packages = true;
          clear_new_packages(s);
          start_packages_load(s, key);
        } else if constexpr (std::is_same_v<T, ract::Refresh>) {
          // Clears the error only; a warning or a rejected session outlasts a refresh, and Retry
          // is the action that clears those.
          s.error.reset();
          start_status_load(s, key);
          start_portals_load(s, key);
          if (s.show_packages) start_packages_load(s, key);
        } else if constexpr (std::is_same_v<T, ract::Retry>) {
          s.error.reset();
          s.warning.reset();
          s.session_rejected = false;
          // Without a last refresh the automatic load in show_requests_page does not wait out its
          // pause, so whatever is still missing may be asked for again on the next frame.
          s.last_refresh.reset();
          if (!s.status) start_status_load(s, key);
          start_portals_load(s, key);
          if (s.show_packages) start_packages_load(s, key);
        } else if constexpr (std::is_same_v<T, ract::DismissMessages>) {
          s.error.reset();
          s.warning.reset();
        } else if constexpr (std::is_same_v<T, ract::ToggleShowDeleted>) {
          s.show_deleted = !s.show_deleted;
        } else if constexpr (std::is_same_v<T, ract::NewPortal>) {
          s.notice.reset();
          s.editor = new_portal_form();
          s.focus_dialog = DialogFocus::Editor;
        } else if constexpr (std::is_same_v<T, ract::EditPortal>) {
          if (const cl::Portal* p = find_portal(s, a.token)) {
            s.notice.reset();
            s.editor = portal_form_from(*p);
            s.focus_dialog = DialogFocus::Editor;
          }
        } else if constexpr (std::is_same_v<T, ract::SaveEditor>) {
          // The confirm button and Enter are refused while the form fails its
          // check; a stray save of a failing form is refused here too.
          if (validate_portal_form(s.editor) || s.editor.saving || s.picker) return;
          if (s.editor.mode == EditorMode::Edit)
            start_portal_update(s, key);
          else
            start_portal_create(s, key);
        } else if constexpr (std::is_same_v<T, ract::CancelEditor>) {
          // A running save keeps its form open, so Escape, Cancel and the close button all have no
          // effect until it ends.
          if (!s.editor.open() || s.editor.saving) return;
          s.editor = PortalForm{};
          // The picker only serves the editor's destination field, so it goes together with the
          // form.
          s.picker.reset();
        } else if constexpr (std::is_same_v<T, ract::SetEnabled>) {
          s.notice.reset();
          start_portal_toggle(s, key, a.token, a.enabled);
        } else if constexpr (std::is_same_v<T, ract::Duplicate>) {
          s.notice.reset();
          start_portal_duplicate(s, key, a.token);
        } else if constexpr (std::is_same_v<T, ract::CopyLink>) {
          ImGui::SetClipboardText(a.url.c_str());
          s.toast = LocalText::of(rtext::kLinkCopied.key);
        } else if constexpr (std::is_same_v<T, ract::OpenPage>) {
          open_url(app, a.url);
        } else if constexpr (std::is_same_v<T, ract::SendRequest>) {
          if (const cl::Portal* p = find_portal(s, a.token)) {
            open_url(app, mailto_link(*p));
            ImGui::SetClipboardText(p->url.c_str());
            s.toast = LocalText::of(rtext::kLinkCopied.key);
          }
        } else if constexpr (std::is_same_v<T, ract::AskDeletePortal>) {
          if (const cl::Portal* p = find_portal(s, a.token)) {
            // A copy, not a pointer: the dialog keeps the name and the token even if the list is
            // reloaded while the question is on screen.
            s.confirm_delete_portal = *p;
            s.focus_dialog = DialogFocus::DeletePortal;
          }
        } else if constexpr (std::is_same_v<T, ract::ConfirmDeletePortal>) {
          // Takes the portal out of the state and so closes the dialog in the same step. A second
          // confirmation finds nothing and starts no second delete.
          if (auto p = std::exchange(s.confirm_delete_portal, std::nullopt)) {
            s.notice.reset();
            start_portal_delete(s, key, p->token);
          }
        } else if constexpr (std::is_same_v<T, ract::CancelDeletePortal>) {
          s.confirm_delete_portal.reset();
        } else if constexpr (std::is_same_v<T, ract::AskDeletePackage>) {
          const auto it = std::find_if(s.packages.begin(), s.packages.end(),
                                       [&](const cl::Package& p) { return p.id == a.id; });
          if (it != s.packages.end()) {
            s.confirm_delete_package = *it;
            s.focus_dialog = DialogFocus::DeletePackage;
          }
        } else if constexpr (std::is_same_v<T, ract::ConfirmDeletePackage>) {
          if (auto p = std::exchange(s.confirm_delete_package, std::nullopt)) {
            s.notice.reset();
            start_package_delete(s, key, *p);
          }
        } else if constexpr (std::is_same_v<T, ract::CancelDeletePackage>) {
          s.confirm_delete_package.reset();
        } else if constexpr (std::is_same_v<T, ract::OpenPicker>) {
          const std::string start = s.editor.open() ? normalize_folder_path(s.editor.dest) : "";
          s.picker = RequestFolderPicker{};
          start_folder_listing(s, key, start);
        } else if constexpr (std::is_same_v<T, ract::PickerOpenFolder>) {
          start_folder_listing(s, key, a.path);
        } else if constexpr (std::is_same_v<T, ract::PickerChoose>) {
          // Closes the picker in any case, but the chosen path is stored only if the form is still
          // open to receive it.
          if (auto p = std::exchange(s.picker, std::nullopt); p && s.editor.open()) s.editor.dest = p->path;
        } else if constexpr (std::is_same_v<T, ract::PickerClose>) {
          s.picker.reset();
        } else if constexpr (std::is_same_v<T, ract::OpenInCloud>) {
          nav.push_back(NavOpenCloudFolder{a.path});
        } else if constexpr (std::is_same_v<T, ract::SignIn>) {
          nav.push_back(NavSignIn{});
        }
      },
      action);
}

// The cloud page at `path` (leading and trailing "/" removed).
void open_cloud_folder(GuiApp& app, const std::string& path) {
  if (!app.cloud_page) app.cloud_page = std::make_shared<CloudPage>();
  CloudPage& cloud = *app.cloud_page;
  std::string_view p = path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // Without the outer slashes, "/inbox/a/" becomes "inbox/a", and "/" becomes the empty path of
  // the root.
  cloud.path = std::string(p);
  // The selection was made in the folder shown before and would not fit the new one.
  cloud.selection.clear();
  cloud.shares_tab = false;
  // A connected page lists now; one not yet connected lists its path once it is.
  if (cloud.connected) start_folder_listing(cloud, server_key(app));
  set_transfer_mode(app, Page::Cloud);
}

void apply_nav(GuiApp& app, const std::vector<NavRequest>& nav) {
  for (const auto& n : nav) {
    // Any request that is not for a cloud folder falls through to the sign-in branch, so a further
    // kind of NavRequest needs a test of its own here.
    if (const auto* open = std::get_if<NavOpenCloudFolder>(&n)) {
      open_cloud_folder(app, open->path);
    } else {
      // The account's sign-in lives in the Profile section of the settings.
      app.show_settings = true;
      app.settings_section = 1;
    }
  }
}

}  // namespace

void show_requests_page(GuiApp& app, bool signed_in) {
  RequestPageState& s = state_of(app);
  const std::string& key = server_key(app);
  const ReqTime now = now_of(app);

  // 1-2. Results, then the loads that are missing. The pause after a
  // failure counts from its answer: a server that kept the request waiting
  // is not asked again at once.
  const bool was_busy = s.busy();
  drain_request_results(s);
  // Busy is read before the drain and again after it, so only a change from busy to idle in this
  // call counts. If a request fails after 30 seconds, the pause of 5 seconds starts at its failure
  // and not at its start, when it would long have passed.
  if (was_busy && !s.busy() && (s.error || s.session_rejected)) s.last_refresh = now;
  if (signed_in) {
    const bool missing = !s.status || !s.portals_loaded || (s.show_packages && !s.packages_loaded);
    // A rejected session is looked at before an error, so the shorter pause wins if both are set.
    // The comparison below uses whole seconds cut downwards: 4.9 seconds count as 4 and do not yet
    // satisfy a pause of 5.
    const auto interval = s.session_rejected ? kRetryRejected : s.error ? kRetryAfterError : 0s;
    if (missing && (!s.last_refresh ||
                    std::chrono::duration_cast<std::chrono::seconds>(now - *s.last_refresh) >= interval)) {
      s.last_refresh = now;
      if (!s.status) start_status_load(s, key);
      if (!s.portals_loaded) start_portals_load(s, key);
      if (s.show_packages && !s.packages_loaded) start_packages_load(s, key);
    }
  }
  // 3. Repaints while a task runs, or while the sign-in is rejected.
  if (s.busy())
    ui::want_repaint_after(kBusyRepaint);
  else if (signed_in && s.session_rejected)
    ui::want_repaint_after(kRejectedRepaint);
  // 4. The packages tab on screen: its new packages count as seen.
  if (s.show_packages && !s.new_package_ids.empty()) clear_new_packages(s);

  // 5-7. Body, then the dialogs over it.
  Slot slot;
  std::vector<NavRequest> nav;
  // While a dialog is open the page is drawn but takes no input. The disabled scope ends before
  // host_dialogs, so the dialogs themselves stay usable.
  ImGui::BeginDisabled(s.dialog_open());
  page_body(app, s, signed_in, slot);
  ImGui::EndDisabled();
  host_dialogs(s, slot);

  // 8-9. The frame's action, then the requests to the rest of the application.
  if (slot.action) apply_action(app, s, std::move(*slot.action), nav);
  // Shown after the action because a copied link sets its toast there. The exchange empties the
  // slot, so a toast is shown once.
  if (s.toast) set_status_message(app, *std::exchange(s.toast, std::nullopt));
  apply_nav(app, nav);
}

void reset_requests_page(GuiApp& app) {
  if (app.requests) reset_requests_account(*app.requests);
}

// Keeps the state moving when the page is not on screen: it applies finished tasks, lets
// background_step choose at most one load, and hands over new packages as notifications. It
// creates the state if needed, so the activity section can have packages to show before the page
// was ever opened.
void update_requests(GuiApp& app) {
  RequestPageState& s = state_of(app);
  drain_request_results(s);
  if (s.toast) set_status_message(app, *std::exchange(s.toast, std::nullopt));
  const bool in = read_shared(app.account).account_id.has_value();
  if (in) {
    // The page counts as away also when it is the current one but the settings or another view has
    // been opened in its place.
    const bool away = app.page != Page::Requests || app.show_settings || app.show_activity || app.show_start ||
                      app.show_speedtest || app.show_contacts;
    switch (background_step(s, away, now_of(app), s.background_times)) {
      case BackgroundStep::PollPackages: start_packages_poll(s, server_key(app)); break;
      case BackgroundStep::LoadPortals: start_portals_load(s, server_key(app)); break;
      case BackgroundStep::Nothing: break;
    }
  } else {
    // Signed out: the page loads afresh when it shows next.
    s.last_refresh.reset();
  }
  if (s.busy() || s.poll_busy) ui::want_repaint_after(kBusyRepaint);
  // Taking the whole list out of the state means that each entry is announced once, and that the
  // loop runs over its own copy whatever notify does.
  for (const cl::Package& p : std::exchange(s.package_notifications, {})) {
    notify(app, LocalText::of(rtext::kNotifTitle.key, {{"sender", package_sender(p)}}),
           LocalText::of(rtext::kNotifBody.key, {{"n", std::to_string(p.files)}, {"size", size_text(p.bytes)}}),
           CardRequestsPage{});
  }
}

void activity_requests_section(GuiApp& app) {
  if (!app.requests) return;
  const auto recent = recent_complete_packages(app.requests->packages, kActivityPackages);
  bool open_page = false;
  // Clicks are only noted while the list is drawn and acted on after it. Opening the page or a
  // folder switches the application's view, which should not happen between the parts of this
  // section.
  std::vector<std::string> folders;
  ui::strong(tr(rtext::kActivityTitle), 17);
  ImGui::SameLine();
  if (ui::button(tr(rtext::kTitle) + "##activity-requests")) open_page = true;
  for (std::size_t i = 0; i < recent.size(); ++i) {
    const cl::Package& p = recent[i];
    ImGui::PushID(static_cast<int>(i));
    ImGui::BeginGroup();
    ui::label(package_sender(p) + " \u2014 " + package_title(p));
    ui::weak(trf(rtext::kNotifBody, {{"n", std::to_string(p.files)}, {"size", size_text(p.bytes)}}));
    ui::weak(format_datetime_utc(package_activity_time(p)), 12);
    if (p.path && !p.path->empty() && ui::button(tr(rtext::kPkgOpen) + "##activity-open")) folders.push_back(*p.path);
    ImGui::EndGroup();
    ui::space(6);
    ImGui::PopID();
  }
  ui::space(10);
  if (open_page) {
    app.show_activity = false;
    set_transfer_mode(app, Page::Requests);
  }
  for (const auto& f : folders) {
    app.show_activity = false;
    open_cloud_folder(app, f);
  }
}

}  // namespace zorva::gui
