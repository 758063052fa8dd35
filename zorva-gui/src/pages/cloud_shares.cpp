// The cloud page's Shared links tab (the header row, the table of links
// and its empty state) and the create, edit and revoke windows of a link.
// Every control writes one `CloudAction` into the frame's slot; the page
// carries it out after drawing (cloud_page.cpp).
#include "format/format.hpp"
#include "i18n/i18n.hpp"
#include "main/app_services.hpp"
#include "pages/cloud_parts.hpp"
#include "ui/card.hpp"
#include "ui/theme.hpp"
#include "ui/widgets.hpp"

#include <zorva/core/utf8.hpp>

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

namespace zorva::gui::cloud_ui {

std::string tr(const ctext::Text& t) { return t_or(t.key, t.text); }
std::string trf(const ctext::Text& t, const std::vector<std::pair<std::string_view, std::string>>& pairs) {
  return t_fmt(t.key, t.text, pairs);
}

bool begin_window(const std::string& title, float width, bool* open) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x / 2, vp->Pos.y + vp->Size.y / 2), ImGuiCond_Appearing,
                          ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(width, 0));
  const std::string id = ui::shown_text(title) + "##cloud-" + title;
  return ImGui::Begin(id.c_str(), open, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings);
}

DialogKeys keys_of_dialog(bool enter_blocked) {
  DialogKeys k;
  if (!ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows)) return k;
  const bool enter = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter));
  k.cancel = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape));
  // Enter that ends the edit of a single-line field counts; a field still
  // being edited (typing goes on) keeps it.
  k.confirm = enter && !enter_blocked && ImGui::GetActiveID() == 0;
  return k;
}

void focus_once(CloudPage& page, std::uint8_t target) {
  if (page.focus_target != target) return;
  ImGui::SetKeyboardFocusHere();
  page.focus_target = kFocusNone;
}

namespace {
// The field just drawn, for the test seam: "field:" and its id without "##".
void field_logged(std::string_view id) {
  if (id.starts_with("##")) id.remove_prefix(2);
  ui::log_clickable("field:" + std::string(id));
}
}  // namespace

bool text_field(const char* id, std::string& value, float width, std::string_view hint, bool password) {
  ImGui::SetNextItemWidth(width);
  const ImGuiInputTextFlags flags = password ? ImGuiInputTextFlags_Password : 0;
  const std::string drawn_hint = hint.empty() ? std::string() : ui::field_hint(hint);
  const bool changed = hint.empty() ? ImGui::InputText(id, &value, flags)
                                    : ImGui::InputTextWithHint(id, drawn_hint.c_str(), &value, flags);
  if (!hint.empty()) ui::field_hint_tip(hint, drawn_hint);
  if (!password) ui::log_drawn_text(value);
  field_logged(id);
  return changed;
}

bool text_area(const char* id, std::string& value, float width, int rows, std::string_view hint, bool& active) {
  const float h = ImGui::GetTextLineHeight() * static_cast<float>(rows) + ImGui::GetStyle().FramePadding.y * 2;
  const bool changed = ImGui::InputTextMultiline(id, &value, ImVec2(width, h));
  ui::note_multiline_field();
  active = ImGui::IsItemActive();
  ui::log_drawn_text(value);
  field_logged(id);
  if (value.empty() && !active && !hint.empty()) {
    const std::string drawn = ui::shown_text(hint);
    const ImVec2 at(ImGui::GetItemRectMin().x + ImGui::GetStyle().FramePadding.x,
                    ImGui::GetItemRectMin().y + ImGui::GetStyle().FramePadding.y);
    ImGui::GetWindowDrawList()->AddText(at, ImGui::GetColorU32(ImGuiCol_TextDisabled), drawn.c_str());
  }
  return changed;
}

void cut_label(std::string_view text, float width, const ui::LabelStyle& style) {
  const std::string drawn = ui::shown_text(text);
  ui::FontScope font(style.size, style.family);
  const ImVec2 size = ImGui::CalcTextSize(drawn.c_str());
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float h = ImGui::GetTextLineHeight();
  ImGui::Dummy(ImVec2(width, h));
  Rgba colour = style.colour ? *style.colour : style.role == ui::Role::Weak ? current_palette().weak_text()
                                             : style.role == ui::Role::Strong ? current_palette().strong_text()
                                                                             : current_palette().text;
  ImGui::PushStyleColor(ImGuiCol_Text, ui::col4(colour));
  ImGui::RenderTextEllipsis(ImGui::GetWindowDrawList(), at, ImVec2(at.x + width, at.y + h), at.x + width, at.x + width,
                            drawn.c_str(), nullptr, &size);
  ImGui::PopStyleColor();
  if (size.x > width && ImGui::IsItemHovered()) ui::hover_text(text);
}

void centre_next(float width) {
  const float avail = ImGui::GetContentRegionAvail().x;
  if (avail > width) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - width) / 2);
}

std::string_view server_of(const CloudPage& page) {
  return page.client ? std::string_view(page.client->base_url) : std::string_view();
}

void listing_centred(const CloudPage& page) {
  ui::space(28);
  centre_next(22);
  ui::spinner(22);
  ui::space(8);
  const std::string listing = tr(ctext::kListing);
  centre_next(ui::text_size(listing, 15).x);
  ui::label(listing);
  if (!page.client) return;
  const std::string waiting = waiting_for_text(server_of(page));
  centre_next(std::min(ui::text_size(waiting, 14).x, ImGui::GetContentRegionAvail().x));
  ui::label(waiting, {.size = 14, .role = ui::Role::Weak, .wrap = true});
}

namespace {

bool item(std::string_view text) { return ui::selectable(text, false); }

std::int64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::max<std::int64_t>(0, s.count());
}

// Least widths of the table's columns after the first, and the gap between
// cells.
constexpr float kColWidths[] = {120, 120, 130, 44, 85};
constexpr float kCellGap = 4;
// The name column's least width where the other columns give way to it.
constexpr float kLeastNameWidth = 140;

std::string expiry_text(const cl::ShareInfo& s, std::int64_t now);

// The height of `text` wrapped at `width` points.
float wrapped_height(const std::string& text, float width) {
  const std::string drawn = ui::display_text(text);
  return ImGui::CalcTextSize(drawn.c_str(), nullptr, false, std::max(width, 1.0f)).y;
}

// The widest word of `text` at 15 points.
float widest_word(const std::string& text) {
  float w = 0;
  const std::string drawn = ui::display_text(text);
  for (std::size_t at = 0; at < drawn.size();) {
    const std::size_t end = std::min(drawn.find(' ', at), drawn.size());
    w = std::max(w, ui::text_size(std::string_view(drawn).substr(at, end - at), 15).x);
    at = end + 1;
  }
  return w;
}

// A cell of the window's own words (access, downloads, expiry, a title),
// wrapped at its column's width: a word wider than the column is a layout
// fault, recorded for the layout checks.
void word_cell(const std::string& text, float width) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  ui::label(text, {.wrap = true});
  ImGui::PopTextWrapPos();
  if (const float word = widest_word(text); word > width + 1)
    ui::record_cut_item(text, at, ImVec2(at.x + word, ImGui::GetItemRectMax().y), at.x + width);
}

// The columns after the first in the window's language: `whole`, each as
// wide as its title and the texts it shows (the access texts, the longest
// time left in each unit) on one line, at least its least width; `least`,
// as wide as their widest word (narrower, a word would break).
struct ColumnWidths {
  std::array<float, 5> whole{}, least{};
};
ColumnWidths column_widths() {
  ColumnWidths c;
  std::copy(std::begin(kColWidths), std::end(kColWidths), c.whole.begin());
  c.least = c.whole;
  for (int i : {0, 1, 2}) c.least[static_cast<std::size_t>(i)] = 0;
  const auto fit = [&](int column, const std::string& text) {
    const auto i = static_cast<std::size_t>(column);
    c.whole[i] = std::max(c.whole[i], ui::text_size(ui::display_text(text), 15).x + 8);
    c.least[i] = std::max(c.least[i], widest_word(text) + 8);
  };
  fit(0, tr(ctext::kColAccess));
  fit(0, tr(ctext::kAccessAnyone));
  fit(0, "\U0001F512 " + tr(ctext::kAccessPassword));
  fit(1, tr(ctext::kColDownloads));
  fit(1, trf(ctext::kShareDownloadsMax, {{"n", "888"}, {"max", "888"}}));
  fit(2, tr(ctext::kColExpiry));
  cl::ShareInfo probe;
  fit(2, expiry_text(probe, 0));
  for (const std::int64_t left : {std::int64_t{59}, std::int64_t{3599}, std::int64_t{86399}, std::int64_t{86400} * 88}) {
    probe.expires_at = left;
    fit(2, expiry_text(probe, 0));
  }
  fit(4, tr(ctext::kColActions));
  return c;
}

// The widths of the columns after the first for a table `avail` points
// wide: whole while the name keeps its least width beside them; otherwise
// the columns of words give way together, down to their widest words (their
// texts wrap), so that the table keeps to its card.
std::array<float, 5> fitted_widths(const ColumnWidths& c, float avail) {
  float whole = 0, least = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    whole += c.whole[i] + kCellGap;
    least += c.least[i] + kCellGap;
  }
  const float room = avail - kLeastNameWidth;
  if (room >= whole || whole <= least) return c.whole;
  const float f = std::clamp((room - least) / (whole - least), 0.0f, 1.0f);
  std::array<float, 5> w{};
  for (std::size_t i = 0; i < 5; ++i) w[i] = c.least[i] + (c.whole[i] - c.least[i]) * f;
  return w;
}

// The cells of one line: `draw(i, width)` for each, side by side at
// `widths`, each `height` high with its content (`content[i]` high) centred
// vertically.
template <class F>
void cells(float name_w, const std::array<float, 5>& widths, float height, const std::array<float, 6>& content, F&& draw) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  float x = start.x;
  for (int i = 0; i < 6; ++i) {
    const float w = i == 0 ? name_w : widths[static_cast<std::size_t>(i - 1)];
    ImGui::SetCursorScreenPos(ImVec2(x, start.y));
    ImGui::BeginGroup();
    const float content_h = content[static_cast<std::size_t>(i)];
    ImGui::SetCursorScreenPos(ImVec2(x, start.y + std::max(0.0f, (height - content_h) / 2)));
    draw(i, w);
    ImGui::EndGroup();
    x += w + kCellGap;
  }
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(x - start.x - kCellGap, height));
}

void shares_header(CloudPage& page, Slot& slot) {
  ui::label(tr(ctext::kMyShares), {.size = 20, .role = ui::Role::Strong});
  if (page.shares_busy) {
    ImGui::SameLine();
    ui::listing_line(server_of(page));
  }
  // Right to left: the refresh button at the end, the checkbox before it.
  const std::string show = tr(ctext::kShowRevoked);
  const float box = ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x + ui::text_size(show, 15).x;
  const float right = ImGui::GetWindowContentRegionMax().x;
  ImGui::SameLine(std::max(right - 32 - ImGui::GetStyle().ItemSpacing.x - box, ImGui::GetCursorPosX()));
  ui::checkbox(show + "##show-revoked", &page.show_revoked);
  ImGui::SameLine(std::max(right - 32, ImGui::GetCursorPosX()));
  {
    ui::FontScope glyph(16);
    if (ui::button("\u27F3##shares-refresh", {.min_size = ImVec2(32, 32), .enabled = !page.shares_busy}))
      slot.set(act::ShowShares{});
  }
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ui::hover_text(tr(ctext::kCommonRefresh));
}

std::string expiry_text(const cl::ShareInfo& s, std::int64_t now) {
  if (!s.expires_at) return tr(ctext::kExpiryNever);
  const std::int64_t left = *s.expires_at - now;
  if (left < 1) return tr(ctext::kShareExpired);
  return trf(ctext::kShareExpiresIn, {{"d", format_time_left(left)}});
}

void share_row_menu(const cl::ShareInfo& s, Slot& slot, const GuiApp& app) {
  if (!s.revoked && item(tr(ctext::kShareOpen) + "##open")) {
    if (app.services && app.services->open_url) app.services->open_url(s.url);
  }
  if (item(tr(ctext::kCopy) + "##link")) ImGui::SetClipboardText(s.url.c_str());
  if (!s.revoked) {
    if (item(tr(ctext::kEditShare))) slot.set(act::EditShare{s.token});
    ImGui::Separator();
    ImGui::PushStyleColor(ImGuiCol_Text, ui::col4(current_palette().error_text));
    if (item(tr(ctext::kRevoke))) slot.set(act::AskRevoke{s.token});
    ImGui::PopStyleColor();
  }
}

void shares_table(const GuiApp& app, CloudPage& page, Slot& slot, float name_w, const std::array<float, 5>& widths,
                  std::int64_t now) {
  // Head: six cells at least 24 high, the titles of the narrowed columns
  // wrapped.
  static const ctext::Text* kTitles[] = {&ctext::kColSharedItem, &ctext::kColAccess, &ctext::kColDownloads,
                                         &ctext::kColExpiry, nullptr, &ctext::kColActions};
  std::array<float, 6> head{};
  float head_h = 24;
  for (std::size_t i = 0; i < 6; ++i) {
    head[i] = ImGui::GetTextLineHeight();
    if (i > 0 && kTitles[i]) head[i] = wrapped_height(tr(*kTitles[i]), widths[i - 1]);
    head_h = std::max(head_h, head[i] + 6);
  }
  cells(name_w, widths, head_h, head, [&](int i, float w) {
    if (!kTitles[i]) return;
    if (i == 0)
      cut_label(tr(*kTitles[i]), w);
    else
      word_cell(tr(*kTitles[i]), w);
  });
  // The separator across the card, with the toolkit's spacing around it.
  {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float w = ImGui::GetContentRegionAvail().x;
    ImGui::GetWindowDrawList()->AddLine(ImVec2(at.x, at.y + 2), ImVec2(at.x + w, at.y + 2),
                                        ImGui::GetColorU32(ImGuiCol_Separator));
    ImGui::Dummy(ImVec2(w, 4));
  }
  // The rows in a scroll area no taller than its rows, at most the height
  // left (but never below 180 points).
  const float max_h = std::max(ImGui::GetContentRegionAvail().y - 12, 180.0f);
  ImGuiStorage* store = ImGui::GetStateStorage();
  const ImGuiID hid = ImGui::GetID("##shares-rows-height");
  const float last_h = store->GetFloat(hid, max_h);
  ImGui::BeginChild("##shares-rows", ImVec2(0, std::min(max_h, std::max(last_h, 1.0f))), false);
  const Palette& pal = current_palette();
  int drawn = 0;
  for (std::size_t k = 0; k < page.shares.size(); ++k) {
    const cl::ShareInfo& s = page.shares[k];
    if (s.revoked && !page.show_revoked) continue;
    ImGui::PushID(static_cast<int>(k));
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float full = ImGui::GetContentRegionAvail().x;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->ChannelsSplit(2);
    dl->ChannelsSetCurrent(1);
    ImGui::SetCursorScreenPos(ImVec2(top.x + 4, top.y + 5));
    ImGui::BeginGroup();
    const std::string access =
        s.has_password ? "\U0001F512 " + tr(ctext::kAccessPassword) : tr(ctext::kAccessAnyone);
    const std::string downloads =
        s.max_downloads
            ? trf(ctext::kShareDownloadsMax, {{"n", std::to_string(s.downloads)}, {"max", std::to_string(*s.max_downloads)}})
            : trf(ctext::kShareDownloads, {{"n", std::to_string(s.downloads)}});
    const std::string expiry = expiry_text(s, now);
    // The line is as high as its tallest cell: the buttons, or the words
    // of a narrowed column wrapped.
    const float line = ImGui::GetTextLineHeight(), button = ImGui::GetFrameHeight();
    const std::array<float, 6> content = {line, wrapped_height(access, widths[0]), wrapped_height(downloads, widths[1]),
                                          wrapped_height(expiry, widths[2]), button, button};
    const float row_h = std::max(28.0f, *std::max_element(content.begin(), content.end()) + 4);
    cells(name_w - 8, widths, row_h, content, [&](int i, float w) {
      switch (i) {
        case 0: {
          const std::string suffix = s.revoked ? " \u00B7 " + tr(ctext::kRevoked) : std::string();
          cut_label(std::string(s.is_dir ? "\U0001F4C1 " : "\U0001F4C4 ") + share_display_name(s) + suffix, w);
          break;
        }
        case 1: word_cell(access, w); break;
        case 2: word_cell(downloads, w); break;
        case 3: word_cell(expiry, w); break;
        case 4:
          if (ui::button("\U0001F4CB##copy-link", {.min_size = ImVec2(std::min(w, 40.0f), 0)}))
            ImGui::SetClipboardText(s.url.c_str());
          ui::hover_text(tr(ctext::kCopy));
          break;
        case 5:
          if (ui::button("\u2022\u2022\u2022##share")) ImGui::OpenPopup("##share-menu");
          if (ImGui::BeginPopup("##share-menu")) {
            share_row_menu(s, slot, app);
            ImGui::EndPopup();
          }
          break;
        default: break;
      }
    });
    cut_label(s.path + " \u00B7 " + trf(ctext::kShareCreatedOn, {{"date", format_datetime_utc(s.created_at)}}),
              full - 8, {.size = 11.5f, .role = ui::Role::Weak});
    ImGui::EndGroup();
    const float bottom = ImGui::GetItemRectMax().y + 5;
    dl->ChannelsSetCurrent(0);
    if (drawn % 2 == 0) dl->AddRectFilled(top, ImVec2(top.x + full, bottom), ui::col(pal.faint_bg));
    dl->ChannelsMerge();
    ImGui::SetCursorScreenPos(top);
    ImGui::Dummy(ImVec2(full, bottom - top.y));
    ++drawn;
    ImGui::PopID();
  }
  store->SetFloat(hid, ImGui::GetCursorPosY());
  ImGui::EndChild();
}

void shares_empty(Slot& slot) {
  ui::space(20);
  const std::string none = tr(ctext::kSharesNone);
  centre_next(ui::text_size(none, 20, ui::Family::Bold).x);
  ui::label(none, {.size = 20, .role = ui::Role::Strong});
  const std::string body = tr(ctext::kSharesEmptyBody);
  centre_next(ui::text_size(body, 15).x);
  ui::weak(body);
  ui::space(10);
  const std::string browse = tr(ctext::kBrowseFiles);
  centre_next(ui::text_size(browse, 15).x + ImGui::GetStyle().FramePadding.x * 2);
  if (ui::button(browse + "##browse")) slot.set(act::ShowFiles{});
}

}  // namespace

void shares_tab(const GuiApp& app, CloudPage& page, Slot& slot) {
  shares_header(page, slot);
  ui::weak(tr(ctext::kSharesHelp));
  ui::space(8);
  if (page.shares.empty() && page.shares_busy) {
    listing_centred(page);
    return;
  }
  if (!page.shares.empty()) {
    const std::int64_t now = unix_now();
    ui::begin_card();
    // The name takes what the other columns leave of the card's width.
    const float avail = ImGui::GetContentRegionAvail().x;
    const std::array<float, 5> widths = fitted_widths(column_widths(), avail);
    float rest = 0;
    for (const float w : widths) rest += w + kCellGap;
    const float name_w = std::max(avail - rest, 60.0f);
    shares_table(app, page, slot, name_w, widths, now);
    ui::end_card();
    return;
  }
  ui::begin_card({.min_height = 130});
  shares_empty(slot);
  ui::end_card();
}

// ---------------------------------------------------------------- create

namespace {

// The grid of a share form: the label on the left, the field on the right,
// column spacing 16 and row spacing 10.
bool begin_grid(const char* id) {
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8, 5));
  const bool open = ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingFixedFit);
  if (!open) ImGui::PopStyleVar();
  return open;
}
void end_grid() {
  ImGui::EndTable();
  ImGui::PopStyleVar();
}
void grid_label(const std::string& text) {
  ImGui::TableNextRow();
  ImGui::TableSetColumnIndex(0);
  ImGui::AlignTextToFramePadding();
  ui::label(text);
  ImGui::TableSetColumnIndex(1);
}

void expiry_combo(const char* id, std::uint8_t& choice, const std::string_view* keys, std::uint8_t count) {
  ImGui::SetNextItemWidth(220);
  const std::uint8_t shown = std::min<std::uint8_t>(choice, count - 1);
  const std::string closed = ui::shown_text(translate(keys[shown]));
  ui::check_combo_preview(closed);
  if (ImGui::BeginCombo(id, closed.c_str())) {
    for (std::uint8_t i = 0; i < count; ++i)
      if (ui::selectable(translate(keys[i]), choice == i)) choice = i;
    ImGui::EndCombo();
  }
}

// A field's width: at least `least`, and as wide as its hint needs.
float hinted_width(const std::string& hint, float least) {
  return std::max(least, ui::text_size(hint, 15).x + 2 * ImGui::GetStyle().FramePadding.x);
}

void message_line(const ShareFormLine& line) {
  if (line.error)
    ui::label(line.text, {.colour = current_palette().error_text, .wrap = true});
  else
    ui::label(line.text, {.role = ui::Role::Weak, .wrap = true});
}

}  // namespace

void share_dialog(GuiApp& app, CloudPage& page, Slot& slot) {
  if (!page.share_target) return;
  bool open = true;
  if (begin_window(trf(ctext::kShareTitle, {{"name", page.share_target->name}}), 560, &open)) {
    if (page.share_created) {
      ui::label(tr(ctext::kShareCreated));
      ui::space(4);
      // The link whole: it wraps instead of being cut.
      ui::label(page.share_created->url, {.family = ui::Family::Monospace, .wrap = true});
      ui::space(8);
      if (ui::button(tr(ctext::kCopy) + "##created")) ImGui::SetClipboardText(page.share_created->url.c_str());
      ImGui::SameLine();
      const std::string_view name = core::trim_unicode_whitespace(page.share_name);
      const std::string display = name.empty() ? page.share_target->name : std::string(name);
      ImGui::AlignTextToFramePadding();
      if (ui::link(tr(ctext::kEmail)) && app.services && app.services->open_url)
        app.services->open_url(share_mailto(display, page.share_message, page.share_created->url));
      ui::log_clickable(tr(ctext::kEmail));
      ImGui::SameLine();
      if (ui::button(tr(ctext::kClose) + "##share")) slot.set(act::CloseShareDialog{});
      const auto k = keys_of_dialog();
      if (k.confirm || k.cancel) slot.set(act::CloseShareDialog{});
    } else {
      bool message_active = false;
      if (begin_grid("##share-grid")) {
        grid_label(tr(ctext::kPackageName));
        ImGui::BeginGroup();
        focus_once(page, 0);
        text_field("##share-name", page.share_name, 260, page.share_target->name);
        ui::char_counter_label(page.share_name, kMaxShareName);
        ImGui::EndGroup();
        grid_label(tr(ctext::kShareMessage));
        ImGui::BeginGroup();
        text_area("##share-message", page.share_message, 260, 3, tr(ctext::kShareMessageHint), message_active);
        ui::char_counter_label(page.share_message, kMaxShareMessage);
        ImGui::EndGroup();
        grid_label(tr(ctext::kSharePassword));
        text_field("##share-password", page.share_password, 220, tr(ctext::kOptional), true);
        grid_label(tr(ctext::kShareExpiry));
        static constexpr std::string_view kKeys[] = {"cloud.expiry_never", "cloud.expiry_1h", "cloud.expiry_24h",
                                                     "cloud.expiry_7d", "cloud.expiry_30d"};
        expiry_combo("##share-expiry", page.share_expiry, kKeys, 5);
        grid_label(tr(ctext::kShareMaxDl));
        if (text_field("##share-limit", page.share_limit, hinted_width(tr(ctext::kUnlimited), 100), tr(ctext::kUnlimited)))
          share_limit_edited(page);
        end_grid();
      }
      const ShareFormLine line = create_share_line(page);
      message_line(line);
      ui::space(8);
      if (ui::button(tr(ctext::kShareCreate), {.enabled = line.valid && !page.share_create_busy}))
        slot.set(act::CreateShare{});
      if (page.share_create_busy) {
        ImGui::SameLine();
        ui::spinner(14);
      }
      ImGui::SameLine();
      if (ui::button(tr(ctext::kCancel) + "##share")) slot.set(act::CloseShareDialog{});
      const auto k = keys_of_dialog(message_active);
      if (k.confirm && line.valid && !page.share_create_busy)
        slot.set(act::CreateShare{});
      else if (k.cancel)
        slot.set(act::CloseShareDialog{});
    }
  }
  ImGui::End();
  if (!open) slot.set(act::CloseShareDialog{});
}

// ---------------------------------------------------------------- edit

void edit_share_dialog(CloudPage& page, Slot& slot) {
  if (!page.editing_share) return;
  bool open = true;
  if (begin_window(tr(ctext::kEditShare), 560, &open)) {
    const cl::ShareInfo& s = *page.editing_share;
    cut_label(s.path, ImGui::GetContentRegionAvail().x, {.role = ui::Role::Weak});
    ui::weak(s.has_password ? "\U0001F512 " + tr(ctext::kAccessPassword) : tr(ctext::kAccessAnyone));
    ui::space(6);
    bool message_active = false;
    if (begin_grid("##edit-grid")) {
      grid_label(tr(ctext::kPackageName));
      ImGui::BeginGroup();
      focus_once(page, 1);
      text_field("##edit-name", page.edit_name, 260, tr(ctext::kPackageNameHint));
      ui::char_counter_label(page.edit_name, kMaxShareName);
      ImGui::EndGroup();
      grid_label(tr(ctext::kShareMessage));
      ImGui::BeginGroup();
      text_area("##edit-message", page.edit_message, 260, 3, tr(ctext::kShareMessageHint), message_active);
      ui::char_counter_label(page.edit_message, kMaxShareMessage);
      ImGui::EndGroup();
      grid_label(tr(ctext::kSharePassword));
      if (page.edit_remove_password) ImGui::BeginDisabled();
      text_field("##edit-password", page.edit_password, 220, tr(ctext::kKeepCurrent), true);
      if (page.edit_remove_password) ImGui::EndDisabled();
      if (s.has_password) {
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(1);
        ui::checkbox(tr(ctext::kRemovePassword), &page.edit_remove_password);
      }
      grid_label(tr(ctext::kShareExpiry));
      static constexpr std::string_view kKeys[] = {"cloud.keep_current", "cloud.expiry_never", "cloud.expiry_1h",
                                                   "cloud.expiry_24h",  "cloud.expiry_7d",    "cloud.expiry_30d"};
      expiry_combo("##edit-expiry", page.edit_expiry, kKeys, 6);
      grid_label(tr(ctext::kShareMaxDl));
      if (text_field("##edit-limit", page.edit_limit, hinted_width(tr(ctext::kKeepCurrent), 100), tr(ctext::kKeepCurrent)))
        edit_limit_edited(page);
      end_grid();
    }
    const ShareFormLine line = edit_share_line(page);
    message_line(line);
    ui::space(8);
    if (ui::button(tr(ctext::kSave) + "##edit", {.enabled = line.valid && !page.share_update_busy}))
      slot.set(act::SaveShareEdit{});
    if (page.share_update_busy) {
      ImGui::SameLine();
      ui::spinner(14);
    }
    ImGui::SameLine();
    if (ui::button(tr(ctext::kCancel) + "##edit")) slot.set(act::CloseShareEdit{});
    const auto k = keys_of_dialog(message_active);
    if (k.confirm && line.valid && !page.share_update_busy)
      slot.set(act::SaveShareEdit{});
    else if (k.cancel)
      slot.set(act::CloseShareEdit{});
  }
  ImGui::End();
  if (!open) slot.set(act::CloseShareEdit{});
}

// ---------------------------------------------------------------- revoke

void revoke_dialog(CloudPage& page, Slot& slot) {
  if (!page.revoke_token) return;
  std::string what = tr(ctext::kThisItem);
  for (const cl::ShareInfo& s : page.shares)
    if (s.token == *page.revoke_token) what = s.path;
  bool open = true;
  if (begin_window(tr(ctext::kRevokeTitle), 460, &open)) {
    ui::label(trf(ctext::kRevokeBody, {{"path", what}}), {.wrap = true});
    ui::space(8);
    focus_once(page, 5);
    if (ui::button(tr(ctext::kRevoke) + "##confirm", {.text = current_palette().error_text}))
      slot.set(act::ConfirmRevoke{});
    ImGui::SameLine();
    if (ui::button(tr(ctext::kCancel) + "##revoke")) slot.set(act::CancelRevoke{});
    const auto k = keys_of_dialog();
    if (k.confirm)
      slot.set(act::ConfirmRevoke{});
    else if (k.cancel)
      slot.set(act::CancelRevoke{});
  }
  ImGui::End();
  if (!open) slot.set(act::CancelRevoke{});
}

}  // namespace zorva::gui::cloud_ui
