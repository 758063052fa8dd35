// The start view: the running-transfer card and the VPN banner when they
// apply, the welcome title, the three action cards in a grid, the drop hint,
// how a transfer works beside the tips, and the bottom row with the
// start-up choice and the firewall chip.
#include "frame/frame.hpp"
#include "i18n/i18n.hpp"
#include "main/app_logic.hpp"
#include "main/app_services.hpp"
#include "main/start_logic.hpp"
#include "pages/pages.hpp"
#include "session/session.hpp"
#include "ui/ui.hpp"
#include "ui/widgets.hpp"

#include <zorva/core/utf8.hpp>

#include <imgui.h>

#include <algorithm>
#include <cmath>

namespace zorva::gui {
namespace {

constexpr float kCardHeight = 160, kGap = 20;
constexpr float kSideBySide = 720, kColumnGap = 28, kStackGap = 12;
constexpr Rgba kVpnAmber{230, 170, 0, 255};

std::string tr(std::string_view key) { return translate(key); }

// A page of the maker's web site, or "" when no site is configured (the
// link is then left out).
std::string site_page(const GuiApp& app, std::string_view path) {
  if (!app.services || app.services->website.empty()) return {};
  return app.services->website + std::string(path);
}

void open_link(const GuiApp& app, const std::string& url) {
  if (app.services && app.services->open_url && !url.empty()) app.services->open_url(url);
}

// The adapter names of the machine in list order, each once.
std::vector<std::string> adapter_names(const GuiApp& app) {
  std::vector<std::string> out;
  for (const auto& a : app.local_addrs)
    if (std::find(out.begin(), out.end(), a.name) == out.end()) out.push_back(a.name);
  return out;
}

void vpn_banner(GuiApp& app, const std::string& adapter) {
  ui::FrameBox box(ui::card_frame_style());
  ui::label("\u26A0", {15, ui::Role::Normal, kVpnAmber});
  ImGui::SameLine();
  ui::label(replace_placeholder(tr("start.vpn_detected"), "name", adapter), {15, ui::Role::Strong});
  const std::string dismiss = tr("common.dismiss");
  ImGui::SameLine(box.right_aligned(ui::text_size(dismiss, 15).x + ImGui::GetStyle().FramePadding.x * 2));
  if (ui::button(dismiss + "##vpn-dismiss")) app.vpn_banner_dismissed = true;
  ui::label(tr("start.vpn_detected_body"), {13, ui::Role::Weak, {}, {}, true});
}

// Icon, gap and title as one centred row.
void title_row(const GuiApp& app) {
  const std::string title = tr("start.title");
  const float title_w = ui::text_size(title, 28, ui::Family::Bold).x;
  const float content = 36 + 12 + title_w;
  const float avail = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max((avail - content) * 0.5f, 0.0f));
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  if (app.app_icon) {
    ImGui::Image(reinterpret_cast<ImTextureID>(*app.app_icon), ImVec2(36, 36));
  } else {
    ImGui::Dummy(ImVec2(36, 36));
  }
  ImGui::SameLine(0, std::max(12 - spacing, 0.0f) + spacing);
  // The title centred on the icon's line.
  const float title_h = ui::text_size(title, 28, ui::Family::Bold).y;
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max((36 - title_h) / 2, 0.0f));
  ui::label(title, {28, ui::Role::Strong});
}

// One line of weak text centred on the page.
void centred_line(std::string_view text, float size) {
  const float avail = ImGui::GetContentRegionAvail().x;
  const auto lines = ui::wrap_lines(text, size, avail);
  for (const auto& l : lines) {
    const float w = ui::text_size(l, size).x;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max((avail - w) / 2, 0.0f));
    ui::label(l, {size, ui::Role::Weak});
  }
}

struct StartCard {
  std::string glyph, title, caption;
  Page target;
};

// One row of cards, centred; a click writes the card's page to `clicked`.
void card_row(const std::vector<StartCard>& cards, std::size_t from, std::size_t count, float w,
              std::optional<Page>& clicked) {
  const Palette& p = current_palette();
  const float avail = ImGui::GetContentRegionAvail().x;
  const float row_w = static_cast<float>(count - 1) * kGap + static_cast<float>(count) * w;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - row_w) * 0.5f));
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  for (std::size_t i = from; i < from + count; ++i) {
    if (i > from) ImGui::SameLine(0, std::max(0.0f, kGap - spacing) + spacing);
    const StartCard& c = cards[i];
    const ImVec2 min = ImGui::GetCursorScreenPos();
    ImGui::PushID(static_cast<int>(i));
    if (ImGui::InvisibleButton("start-card", ImVec2(std::max(w, 1.0f), kCardHeight))) clicked = c.target;
    ImGui::PopID();
    ui::log_clickable(c.title);
    const bool hovered = ImGui::IsItemHovered();
    const ImVec2 max(min.x + w, min.y + kCardHeight);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(min, max, ui::col(hovered ? p.hovered.weak_fill : p.faint_bg), 8);
    dl->AddRect(min, max, ui::col(hovered ? p.selection_fill : p.inactive.bg_stroke.colour), 8, 0, 1.4f);
    const float cx = (min.x + max.x) / 2;
    ui::paint_text_centred(dl, ImVec2(cx, min.y + 46), c.glyph, 34, ui::col(p.selection_fill));
    ui::paint_text_centred(dl, ImVec2(cx, min.y + 86), c.title, 19, ui::col(p.text));
    ImGui::PushClipRect(min, max, true);
    ui::paint_wrapped_centred(dl, ImVec2(cx, min.y + 104), c.caption, 13, w - 28, ui::col(p.weak_text()));
    ImGui::PopClipRect();
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
}

void card_grid_rows(const std::vector<StartCard>& cards, std::optional<Page>& clicked) {
  const CardGrid g = card_grid(ImGui::GetContentRegionAvail().x);
  for (std::size_t from = 0; from < cards.size(); from += g.per_row) {
    if (from > 0) ui::space(kGap - ImGui::GetStyle().ItemSpacing.y);
    card_row(cards, from, std::min(g.per_row, cards.size() - from), g.card_width, clicked);
  }
}

// A strong heading and, beside it (or under it when the column of `w`
// points is too narrow), the link to a page of the web site.
void heading_with_link(GuiApp& app, std::string_view title_key, std::string_view link_key, const std::string& url,
                       float w) {
  const std::string title = tr(title_key);
  ui::strong(title);
  if (!url.empty()) {
    const std::string link = tr(link_key);
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    if (ui::text_size(title, 15, ui::Family::Bold).x + spacing + ui::text_size(link, 15).x <= w) ImGui::SameLine();
    if (ui::link(link)) open_link(app, url);
  }
  ui::space(2);
}

// The third step: the bullet text and the link to the security page, on
// one row when both fit in the column.
void how_step3(GuiApp& app, float w) {
  const std::string text = "\u2022 " + tr("start.step3");
  const std::string url = site_page(app, "/security");
  ui::label(text, {14, ui::Role::Weak, {}, {}, true});
  if (url.empty()) return;
  const std::string more = tr("start.more_link");
  if (ui::text_size(text, 14).x + 4 + ui::text_size(more, 15).x <= w) ImGui::SameLine(0, 4);
  if (ui::link(more)) open_link(app, url);
}

void how_it_works(GuiApp& app, float w) {
  heading_with_link(app, "start.how_title", "start.how_link", site_page(app, "/tutorial"), w);
  ui::start_bullet("start.step1");
  ui::start_bullet("start.step2");
  how_step3(app, w);
}

void start_tips(GuiApp& app, float w) {
  heading_with_link(app, "start.tips_title", "start.tips_link", site_page(app, "/tips"), w);
  for (const char* key : {"start.vpn_note", "start.tip_transport", "start.tip_multiconnect", "start.tip_tests",
                          "start.tip_firewall", "start.tip_compress"})
    ui::start_bullet(key);
}

// A block exactly `w` points wide whose texts wrap inside it.
template <class F>
void column(float w, F&& body) {
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(w, 0));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + w);
  body();
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
}

void steps_and_tips(GuiApp& app) {
  const float avail = ImGui::GetContentRegionAvail().x;
  if (avail >= kSideBySide) {
    const float w = (avail - kColumnGap) / 2;
    column(w, [&] { how_it_works(app, w); });
    ImGui::SameLine(0, kColumnGap);
    column(w, [&] { start_tips(app, w); });
  } else {
    column(avail, [&] { how_it_works(app, avail); });
    ui::space(kStackGap);
    column(avail, [&] { start_tips(app, avail); });
  }
}

// Receive from the start page: the page switch, then a transfer code on the
// clipboard starts receiving at once (only with a receive folder set and no
// transfer running).
void receive_with_clipboard(GuiApp& app, bool running) {
  set_transfer_mode(app, Page::Receive);
  if (running || app.prefs.out_dir.empty()) return;
  const char* clip = ImGui::GetClipboardText();
  if (!clip) return;
  const std::string code(core::trim_unicode_whitespace(clip));
  if (!looks_like_transfer_code(code)) return;
  app.code = code;
  start_session(app);
}

}  // namespace

void show_start_page(GuiApp& app, bool running, float page_height) {
  if (running) {
    {
      ui::FrameBox box(ui::card_frame_style());
      start_page_banner(app);
    }
    ui::space(10);
  }
  if (!app.vpn_banner_dismissed) {
    if (const auto vpn = find_vpn_adapter(adapter_names(app))) {
      vpn_banner(app, *vpn);
      ui::space(10);
    }
  }
  ui::space(std::max(page_height * 0.05f, 6.0f));
  title_row(app);
  centred_line(tr("start.tagline"), 15);
  ui::space(20);

  // This platform has no system icon font: the cards show their symbols.
  const std::vector<StartCard> cards = {
      {"\u2B06", tr("lan.send"), tr("start.send_caption"), Page::Send},
      {"\u2B07", tr("lan.receive"), tr("start.receive_caption"), Page::Receive},
      {"\U0001F4E5", tr("request.title"), tr("request.caption"), Page::Requests},
  };
  std::optional<Page> clicked;
  card_grid_rows(cards, clicked);

  ui::space(10);
  centred_line(tr("start.drop_hint"), 13);
  ui::space(16);
  steps_and_tips(app);

  if (!clicked) return;
  if (*clicked == Page::Receive) {
    receive_with_clipboard(app, running);
  } else {
    set_transfer_mode(app, *clicked);
  }
}

void start_page_footer(GuiApp& app) {
  ui::checkbox(translate("start.show_at_startup") + "##start-show", &app.prefs.show_start_page);
  // The firewall chip at the row's right end.
  ImGui::SameLine();
  const float right = ImGui::GetWindowContentRegionMax().x;
  FirewallStatus fw = read_shared(app.firewall);
  if (!fw.probed || !fw.enabled) return;
  const std::string_view key = fw.fixing ? "firewall.adding" : fw.rule_present ? "start.fw_ready" : "start.fw_action";
  const float w = ui::text_size(translate(key), 15).x + 6 + 11;
  ImGui::SameLine(std::max(right - w, ImGui::GetCursorPosX()));
  firewall_chip(app);
}

}  // namespace zorva::gui
