#include "ui/ui.hpp"

#include <zorva/core/utf8.hpp>

#include <imgui_internal.h>
#include <stb/stb_truetype.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

namespace zorva::gui::ui {
namespace {

bool g_log_on = false;
std::vector<std::string> g_log;
std::vector<LoggedButton> g_buttons;
std::vector<LoggedLabel> g_labels;

struct Split {
  std::string_view visible;
  std::string_view id;  // "##..." or empty
};
Split split_label(std::string_view text) {
  const auto at = text.find("##");
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at)};
}

// BMP stand-ins of the pictographs the interface uses outside the BMP.
std::string_view bmp_stand_in(char32_t cp) {
  switch (cp) {
    case 0x1F4C1: return "\u25A4";  // 📁 folder
    case 0x1F4C4: return "\uE000";  // 📄 page: the page glyph the atlas carries (kPageGlyph)
    case 0x1F4CB: return "\u2398";  // 📋 clipboard
    case 0x1F517: return "\u26D3";  // 🔗 link
    case 0x1F465: return "\u263A";  // 👥 contacts
    case 0x1F4E5: return "\u21E9";  // 📥 inbox
    case 0x1F4E6: return "\u25A6";  // 📦 package
    case 0x1F512: return "\u26BF";  // 🔒 lock (a squared key)
    case 0x1F511: return "\u26BF";  // 🔑 key
    case 0x1F4CC: return "\u26B2";  // 📌 pin
    case 0x1F507: return "\u2298";  // 🔇 muted
    case 0x1F5BC: return "\u25A3";  // 🖼 picture
    default: return {};
  }
}

// Logs the item just drawn as a clickable one (no layout check).
void log_button(std::string_view text);

// The symbol font's document (U+1F5CE) lies outside the plane this toolkit build
// draws; the atlas carries it under a private-use code point of the BMP,
// which the emoji policy draws for 📄 (a plain rectangle there reads as a
// character the font lacks).
constexpr ImWchar kPageGlyph = 0xE000;
constexpr int kPageSource = 0x1F5CE;

std::string label_id(std::string_view text) {
  const auto parts = split_label(text);
  std::string out = shown_text(parts.visible);
  if (!parts.id.empty()) {
    out += parts.id;
  } else {
    // Keep the identity of the original text even when the drawn form differs.
    out += "##";
    out += text;
  }
  return out;
}

}  // namespace

std::string display_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t cp = core::next_code_point(text, i);
    if (cp == 0xFF0B) {
      out.append("+");  // the full-width plus of the catalogue: no font here carries it
    } else if (cp < 0x10000) {
      out.append(text.substr(start, i - start));
    } else {
      out.append(bmp_stand_in(cp));
    }
  }
  return out;
}

void set_text_log(bool on) { g_log_on = on; }
bool text_log_on() { return g_log_on; }
std::vector<std::string> take_text_log() { return std::exchange(g_log, {}); }
std::vector<LoggedButton> take_button_log() { return std::exchange(g_buttons, {}); }
std::vector<LoggedLabel> take_label_log() { return std::exchange(g_labels, {}); }
void log_drawn_text(std::string_view text) {
  if (!g_log_on || text.empty()) return;
  g_log.emplace_back(text);
  // The field just drawn shows the text.
  check_item_fits("field:" + std::string(text));
}

std::string shown_text(std::string_view text) {
  std::string drawn = display_text(split_label(text).visible);
  if (g_log_on && !drawn.empty()) g_log.push_back(drawn);
  return drawn;
}

// ---------------------------------------------------------------- layout check

namespace {
std::vector<CutItem> g_cuts;
// The cards being drawn: their window and right edge (a pop-up opened
// inside a card is a window of its own, not bound by it).
std::vector<std::pair<ImGuiWindow*, float>> g_container_edges;
// The multi-line fields of the frame (their items' ids).
std::vector<ImGuiID> g_multiline_fields;
// Half a point of rounding is no cut.
constexpr float kSlack = 1.0f;

void record_cut(std::string text, ImVec2 a, ImVec2 b, float edge) {
  std::replace(text.begin(), text.end(), '\n', ' ');  // one line a cut
  const ImVec2 o = ImGui::GetMainViewport()->Pos;
  g_cuts.push_back({std::move(text), a.x - o.x, a.y - o.y, b.x - o.x, b.y - o.y, edge - o.x});
}
}  // namespace

std::vector<CutItem> take_cut_log() { return std::exchange(g_cuts, {}); }

void record_cut_item(std::string_view text, ImVec2 min, ImVec2 max, float edge) {
  if (g_log_on) record_cut(std::string(text), min, max, edge);
}

void push_container_edge(float screen_right) { g_container_edges.emplace_back(ImGui::GetCurrentWindow(), screen_right); }
void pop_container_edge() {
  if (!g_container_edges.empty()) g_container_edges.pop_back();
}

namespace {
// `overshoot`: how far the item's rectangle may reach past its layout width
// (a selectable's frame takes half the item spacing on each side).
void check_fits(std::string_view text, float overshoot);

// The texts of this frame shown shortened (`fit_to_width`), each with the
// item that shows it once one was drawn with it, and whether a hover text
// of that item (or of a group around it) shows the whole.
struct Shortened {
  std::string shown, whole;
  ImGuiWindow* window = nullptr;  // none until an item shows it
  ImRect rect;
  bool hover = false;
};
std::vector<Shortened> g_shortened;
int g_shortened_frame = -1;

std::vector<Shortened>& shortened_of_frame() {
  if (g_shortened_frame != ImGui::GetFrameCount()) {
    g_shortened.clear();
    g_shortened_frame = ImGui::GetFrameCount();
  }
  return g_shortened;
}
// The item just drawn under `text` shows a shortened text noted before it.
void bind_shortened(std::string_view text) {
  if (!g_log_on || g_shortened_frame != ImGui::GetFrameCount()) return;
  for (Shortened& s : g_shortened)
    if (!s.window && s.shown == text) {
      s.window = ImGui::GetCurrentWindow();
      s.rect = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
      return;
    }
}
// A hover text given for the item just drawn: it shows the whole of the
// shortened texts inside the item's rectangle that it holds.
void hover_shows(std::string_view hover) {
  if (!g_log_on || g_shortened_frame != ImGui::GetFrameCount()) return;
  const ImRect item(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  const std::string drawn = display_text(hover);
  for (Shortened& s : g_shortened)
    if (s.window == ImGui::GetCurrentWindow() && item.Min.x <= s.rect.Min.x + kSlack &&
        item.Min.y <= s.rect.Min.y + kSlack && item.Max.x + kSlack >= s.rect.Max.x &&
        item.Max.y + kSlack >= s.rect.Max.y && drawn.find(s.whole) != std::string::npos)
      s.hover = true;
}
}  // namespace

void note_shortened(std::string_view shown, std::string_view whole) {
  if (!g_log_on || shown == whole) return;
  shortened_of_frame().push_back({display_text(shown), display_text(whole)});
}

void check_item_fits(std::string_view text) {
  check_fits(text, 0);
  bind_shortened(text);
}

namespace {
// The buttons and labels drawn so far in this frame: two buttons of one
// window never share points (a row laid out too tightly draws one over the
// other), and no label runs under a button of its window.
struct DrawnRect {
  ImGuiWindow* window;
  ImRect rect;
};
struct DrawnLabel {
  ImGuiWindow* window;
  ImRect rect;
  std::string text;
};
std::vector<DrawnRect> g_button_rects;
std::vector<DrawnLabel> g_label_rects;
int g_rects_frame = -1;

void start_rects_of_frame() {
  if (g_rects_frame == ImGui::GetFrameCount()) return;
  g_button_rects.clear();
  g_label_rects.clear();
  g_rects_frame = ImGui::GetFrameCount();
}

// A label that begins left of a button and reaches into it on a line they
// share: its words run under the button (a text laid out without room for
// the button at its end). A label drawn inside a button (its caption's
// place) begins at or right of its left edge and is not one.
bool runs_under(const ImRect& label, const ImRect& button) {
  const float dy = std::min(label.Max.y, button.Max.y) - std::max(label.Min.y, button.Min.y);
  return dy > kSlack && label.Min.x < button.Min.x - kSlack && label.Max.x > button.Min.x + kSlack;
}
void record_under(const DrawnLabel& l, const ImRect& button) {
  record_cut("under:" + l.text, l.rect.Min, l.rect.Max, button.Min.x);
}

void check_button_overlap(std::string_view text) {
  if (!g_log_on) return;
  start_rects_of_frame();
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  if (w->SkipItems) return;
  const ImRect r(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  for (const DrawnRect& d : g_button_rects) {
    if (d.window != w) continue;
    const float dx = std::min(r.Max.x, d.rect.Max.x) - std::max(r.Min.x, d.rect.Min.x);
    const float dy = std::min(r.Max.y, d.rect.Max.y) - std::max(r.Min.y, d.rect.Min.y);
    if (dx > kSlack && dy > kSlack) {
      record_cut("overlap:" + display_text(split_label(text).visible), r.Min, r.Max, d.rect.Max.x);
      break;
    }
  }
  for (const DrawnLabel& l : g_label_rects)
    if (l.window == w && runs_under(l.rect, r)) record_under(l, r);
  g_button_rects.push_back({w, r});
}

// The label just drawn as `text`, against the buttons drawn before it.
void check_label_under_buttons(std::string_view text) {
  if (!g_log_on) return;
  start_rects_of_frame();
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  if (w->SkipItems) return;
  DrawnLabel l{w, ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()), std::string(text)};
  for (const DrawnRect& d : g_button_rects)
    if (d.window == w && runs_under(l.rect, d.rect)) record_under(l, d.rect);
  g_label_rects.push_back(std::move(l));
}
}  // namespace

namespace {
void check_fits(std::string_view text, float overshoot) {
  if (!g_log_on) return;
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  if (w->SkipItems) return;
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  const ImRect clip = w->ClipRect;

  // Rows scrolled out of view count too: they are cut when scrolled in.
  if (b.x <= a.x) return;
  float edge = clip.Max.x;
  for (auto it = g_container_edges.rbegin(); it != g_container_edges.rend(); ++it)
    if (it->first == w) {
      edge = std::min(edge, it->second);
      break;
    }
  if (b.x - overshoot > edge + kSlack) record_cut(display_text(split_label(text).visible), a, b, edge);
  // A pane scrolled sideways (the toolkit brings a focused field into view)
  // cuts its items at the left.
  else if (a.x + overshoot < clip.Min.x - kSlack && w->Scroll.x > 0)
    record_cut(display_text(split_label(text).visible), a, b, clip.Min.x);
}
}  // namespace

void note_multiline_field() {
  if (g_log_on) g_multiline_fields.push_back(ImGui::GetItemID());
}

void check_frame_fits() {
  if (!g_log_on) return;
  // A text shown shortened whose whole no hover text shows.
  if (g_shortened_frame == ImGui::GetFrameCount())
    for (const Shortened& s : std::exchange(g_shortened, {}))
      if (s.window && !s.hover) record_cut("cut:" + s.shown, s.rect.Min, s.rect.Max, s.rect.Max.x);
  const std::vector<ImGuiID> fields = std::exchange(g_multiline_fields, {});
  ImGuiContext& g = *ImGui::GetCurrentContext();
  for (ImGuiWindow* w : g.Windows) {
    if (!w->Active || w->Hidden || w->SkipItems || w->ScrollbarX) continue;
    if (w->Flags & (ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_Tooltip | ImGuiWindowFlags_HorizontalScrollbar))
      continue;
    if (w->AutoFitFramesX > 0 || w->HiddenFramesCannotSkipItems > 0) continue;
    // The toolkit's own scroll area of a multi-line field is the field's.
    if ((w->Flags & ImGuiWindowFlags_ChildWindow) &&
        std::find(fields.begin(), fields.end(), w->ChildId) != fields.end())
      continue;
    const float edge = w->InnerClipRect.Max.x;
    if (w->DC.CursorMaxPos.x > edge + kSlack || w->Scroll.x > kSlack)
      record_cut(std::string("window:") + w->Name, w->InnerRect.Min, ImVec2(w->DC.CursorMaxPos.x, w->InnerRect.Max.y), edge);
  }
  // A header's text (what the toolkit measured when it drew it) must end
  // in its cell; past it the toolkit shortens it with an ellipsis.
  for (int i = 0; i < g.Tables.GetMapSize(); ++i) {
    ImGuiTable* t = g.Tables.TryGetMapData(i);
    if (!t || t->LastFrameActive != g.FrameCount) continue;
    for (int c = 0; c < t->ColumnsCount; ++c) {
      const ImGuiTableColumn& col = t->Columns[c];
      if (col.NameOffset < 0 || !col.IsVisibleX || !col.IsEnabled) continue;
      if (col.ContentMaxXHeadersIdeal <= col.MaxX + kSlack) continue;
      const char* name = t->ColumnsNames.Buf.Data + col.NameOffset;
      record_cut(std::string("header:") + std::string(name, ImGui::FindRenderedTextEnd(name)),
                 ImVec2(col.MinX, t->OuterRect.Min.y), ImVec2(col.ContentMaxXHeadersIdeal, t->OuterRect.Min.y + ImGui::GetFrameHeight()),
                 col.MaxX);
    }
  }
}

// ---------------------------------------------------------------- repaint requests

namespace {
std::optional<float> g_repaint;
}
void want_repaint_after(float seconds) {
  if (!g_repaint || seconds < *g_repaint) g_repaint = std::max(seconds, 0.0f);
}
std::optional<float> take_repaint_request() { return std::exchange(g_repaint, std::nullopt); }

// ---------------------------------------------------------------- fonts

FontSet& fonts() {
  static FontSet f;
  return f;
}

const ImWchar* text_glyph_ranges() {
  static const ImWchar ranges[] = {
      0x0020, 0x00FF,  // Basic Latin, Latin-1
      0x0100, 0x017F,  // Latin Extended-A (Polish and the other Latin languages)
      0x0300, 0x036F,  // combining marks (the stress accent of the Russian texts)
      0x0400, 0x052F,  // Cyrillic and its supplement (Ukrainian, Russian)
      0x2000, 0x206F,  // general punctuation: dashes, quotes, bullet, ellipsis
      0x20A0, 0x20CF,  // currency
      0x2100, 0x214F,  // letter-like symbols
      0x2190, 0x21FF,  // arrows
      0x2200, 0x22FF,  // mathematical operators
      0x2300, 0x23FF,  // technical symbols
      0x2500, 0x25FF,  // box drawing, blocks, geometric shapes
      0x2600, 0x27BF,  // miscellaneous symbols, dingbats
      0x27C0, 0x27FF,  // mathematical brackets and arrows (collapse brackets, refresh)
      0x2B00, 0x2BFF,  // miscellaneous symbols and arrows
      0xFF00, 0xFFEF,  // full-width forms
      0xFFFD, 0xFFFD,  // replacement character
      0,
  };
  return ranges;
}

namespace {

std::optional<std::string> find_font(const std::vector<std::string>& dirs, const char* file) {
  for (const auto& d : dirs) {
    const auto p = std::filesystem::path(d) / file;
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec)) return p.string();
  }
  return std::nullopt;
}

ImFont* add_family(ImGuiIO& io, const std::vector<std::string>& dirs, float size,
                   const std::vector<const char*>& files, const ImWchar* ranges) {
  ImFont* font = nullptr;
  for (const char* file : files) {
    auto path = find_font(dirs, file);
    if (!path) continue;
    ImFontConfig cfg;
    cfg.MergeMode = font != nullptr;
    cfg.OversampleH = 2;
    cfg.OversampleV = 1;
    cfg.PixelSnapH = false;
    ImFont* f = io.Fonts->AddFontFromFileTTF(path->c_str(), size, &cfg, ranges);
    if (!font) font = f;
  }
  return font;
}

// The page a little larger than the symbol font's em at `size`, as tall as
// the folder's stand-in beside it.
float page_scale(const stbtt_fontinfo& info, float size) { return stbtt_ScaleForPixelHeight(&info, size) * 1.2f; }

// Builds the atlas with the page glyph in every baked font of the text
// ranges: a rectangle of the atlas a font, filled from the symbol font once
// the atlas is packed, and the glyph set on the font's baseline.
void add_page_glyphs(ImGuiIO& io, const std::vector<std::string>& dirs, const FontSet& set) {
  const auto path = find_font(dirs, "NotoSansSymbols2-Regular.ttf");
  std::string bytes;
  if (path) {
    std::ifstream in(*path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  stbtt_fontinfo info{};
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const bool usable = !bytes.empty() && stbtt_InitFont(&info, data, stbtt_GetFontOffsetForIndex(data, 0)) != 0 &&
                      stbtt_FindGlyphIndex(&info, kPageSource) != 0;
  struct Placed {
    ImFont* font;
    float size;
    int rect;
    int x0, y0, w, h;
  };
  std::vector<Placed> placed;
  if (usable) {
    std::vector<FontSet::Baked> baked = set.proportional;
    baked.insert(baked.end(), set.bold.begin(), set.bold.end());
    baked.insert(baked.end(), set.italic.begin(), set.italic.end());
    if (!set.monospace.empty()) baked.push_back(set.monospace.front());
    for (const auto& b : baked) {
      const float scale = page_scale(info, b.size);
      int x0 = 0, y0 = 0, x1 = 0, y1 = 0, advance = 0, bearing = 0;
      stbtt_GetCodepointBitmapBox(&info, kPageSource, scale, scale, &x0, &y0, &x1, &y1);
      stbtt_GetCodepointHMetrics(&info, kPageSource, &advance, &bearing);
      if (x1 <= x0 || y1 <= y0) continue;
      const int rect = io.Fonts->AddCustomRectFontGlyph(b.font, kPageGlyph, x1 - x0, y1 - y0,
                                                        std::round(advance * scale), ImVec2(float(x0), 0));
      placed.push_back({b.font, b.size, rect, x0, y0, x1 - x0, y1 - y0});
    }
  }
  io.Fonts->Build();
  if (placed.empty()) return;
  unsigned char* pixels = nullptr;
  int tex_w = 0, tex_h = 0;
  io.Fonts->GetTexDataAsAlpha8(&pixels, &tex_w, &tex_h);
  std::vector<unsigned char> glyph;
  for (const Placed& p : placed) {
    const ImFontAtlasCustomRect* r = io.Fonts->GetCustomRectByIndex(p.rect);
    if (!r || !r->IsPacked()) continue;
    glyph.assign(static_cast<std::size_t>(p.w) * p.h, 0);
    const float scale = page_scale(info, p.size);
    stbtt_MakeCodepointBitmap(&info, glyph.data(), p.w, p.h, p.w, scale, scale, kPageSource);
    // Its strokes are hairlines at text sizes: their coverage is raised
    // (square root) so that the page reads as boldly as the other symbols.
    for (auto& a : glyph) a = static_cast<unsigned char>(std::lround(std::sqrt(a / 255.0) * 255.0));
    for (int y = 0; y < p.h; ++y)
      std::memcpy(pixels + static_cast<std::size_t>(r->Y + y) * tex_w + r->X, glyph.data() + y * p.w, p.w);
    // On the baseline, as the font's own glyphs: the ascent is known once built.
    if (ImFontGlyph* g = const_cast<ImFontGlyph*>(p.font->FindGlyphNoFallback(kPageGlyph))) {
      g->Y0 = p.font->Ascent + static_cast<float>(p.y0);
      g->Y1 = g->Y0 + static_cast<float>(p.h);
    }
  }
}

}  // namespace

void build_fonts(ImGuiIO& io, const std::vector<std::string>& dirs) {
  FontSet& set = fonts();
  set = FontSet{};
  io.Fonts->Clear();
  // Earlier fonts win a code point; the symbol fonts fill what Noto Sans lacks.
  const std::vector<const char*> regular = {"NotoSans-Regular.ttf", "DejaVuSans.ttf",
                                            "NotoSansSymbols-Regular.ttf",
                                            "NotoSansSymbols2-Regular.ttf"};
  const std::vector<const char*> bold = {"NotoSans-Bold.ttf", "DejaVuSans-Bold.ttf",
                                         "NotoSansSymbols-Bold.ttf", "NotoSansSymbols2-Regular.ttf"};
  const std::vector<const char*> italic = {"NotoSans-Italic.ttf", "DejaVuSans-Oblique.ttf",
                                           "NotoSansSymbols-Regular.ttf", "NotoSansSymbols2-Regular.ttf"};
  const std::vector<const char*> mono = {"DejaVuSansMono.ttf", "DejaVuSans.ttf"};
  static const ImWchar ascii[] = {0x0020, 0x007E, 0};
  for (float size : {13.0f, 15.0f, 20.0f, 26.0f}) {
    if (ImFont* f = add_family(io, dirs, size, regular, text_glyph_ranges()))
      set.proportional.push_back({f, size});
  }
  for (float size : {15.0f, 26.0f}) {
    if (ImFont* f = add_family(io, dirs, size, bold, text_glyph_ranges())) set.bold.push_back({f, size});
  }
  // Quoted lines of a chat message.
  if (ImFont* f = add_family(io, dirs, 13.0f, italic, text_glyph_ranges())) set.italic.push_back({f, 13});
  if (ImFont* f = add_family(io, dirs, 15.0f, mono, text_glyph_ranges())) set.monospace.push_back({f, 15});
  if (ImFont* f = add_family(io, dirs, 34.0f, mono, ascii)) set.monospace.push_back({f, 34});
  set.loaded_system_fonts = !set.proportional.empty();
  if (!set.loaded_system_fonts) {
    ImFont* f = io.Fonts->AddFontDefault();
    set.proportional.push_back({f, 13});
  }
  // The 15-point body font is the default.
  for (const auto& b : set.proportional) {
    if (b.size == 15.0f) io.FontDefault = b.font;
  }
  add_page_glyphs(io, dirs, set);
}

FontScope::FontScope(float size, Family family) {
  FontSet& set = fonts();
  const auto* list = &set.proportional;
  if (family == Family::Bold && !set.bold.empty()) list = &set.bold;
  if (family == Family::Monospace && !set.monospace.empty()) list = &set.monospace;
  if (family == Family::Italic && !set.italic.empty()) list = &set.italic;
  if (list->empty()) return;
  const FontSet::Baked* pick = &list->back();
  for (const auto& b : *list) {
    if (b.size >= size) {
      pick = &b;
      break;
    }
  }
  font_ = pick->font;
  old_scale_ = font_->Scale;
  font_->Scale = size / pick->size;
  ImGui::PushFont(font_);
}

FontScope::~FontScope() {
  if (!font_) return;
  ImGui::PopFont();
  font_->Scale = old_scale_;
}

// ---------------------------------------------------------------- colours

ImU32 col(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }
ImVec4 col4(Rgba c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f); }
Rgba with_alpha(Rgba c, float f) {
  auto m = [f](std::uint8_t v) {
    return static_cast<std::uint8_t>(std::clamp(static_cast<int>(v * f + 0.5f), 0, 255));
  };
  return {m(c.r), m(c.g), m(c.b), m(c.a)};
}

// ---------------------------------------------------------------- labels

namespace {
Rgba role_colour(const LabelStyle& s) {
  if (s.colour) return *s.colour;
  const Palette& p = current_palette();
  switch (s.role) {
    case Role::Strong: return p.strong_text();
    case Role::Weak: return p.weak_text();
    default: return p.text;
  }
}
Family role_family(const LabelStyle& s) {
  if (s.family == Family::Proportional && s.role == Role::Strong) return Family::Bold;
  return s.family;
}
}  // namespace

void label(std::string_view text, const LabelStyle& style) {
  const std::string drawn = shown_text(text);
  FontScope font(style.size, role_family(style));
  ImGui::PushStyleColor(ImGuiCol_Text, col4(role_colour(style)));
  // A wrapping label wraps at the enclosing wrap position (a column, a
  // framed box), else at the window's edge.
  const bool push = style.wrap && ImGui::GetCurrentWindow()->DC.TextWrapPos < 0;
  if (push) ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(drawn.c_str(), drawn.c_str() + drawn.size());
  check_item_fits(drawn);
  check_label_under_buttons(drawn);
  if (g_log_on && !drawn.empty()) {
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax(), o = ImGui::GetMainViewport()->Pos;
    g_labels.push_back({drawn, a.x - o.x, a.y - o.y, b.x - o.x, b.y - o.y});
  }
  if (push) ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

bool clickable_label(std::string_view text, const LabelStyle& style) {
  label(text, style);
  return ImGui::IsItemClicked(ImGuiMouseButton_Left);
}

bool link(std::string_view text) {
  const bool clicked = clickable_label(text, {15, Role::Normal, current_palette().hyperlink});
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return clicked;
}

ImVec2 text_size(std::string_view text, float size, Family family) {
  const std::string drawn = display_text(text);
  FontScope font(size, family);
  return ImGui::CalcTextSize(drawn.c_str(), drawn.c_str() + drawn.size());
}

void paint_text_centred(ImDrawList* dl, ImVec2 centre, std::string_view text, float size, ImU32 colour,
                        Family family) {
  const std::string drawn = shown_text(text);
  FontScope font(size, family);
  const ImVec2 ts = ImGui::CalcTextSize(drawn.c_str(), drawn.c_str() + drawn.size());
  dl->AddText(ImGui::GetFont(), ImGui::GetFontSize(), ImVec2(centre.x - ts.x / 2, centre.y - ts.y / 2),
              colour, drawn.c_str(), drawn.c_str() + drawn.size());
}

std::vector<std::string> wrap_lines(std::string_view text, float size, float wrap_width) {
  const std::string drawn = display_text(text);
  FontScope font(size);
  ImFont* f = ImGui::GetFont();
  const float scale = ImGui::GetFontSize() / f->FontSize;
  std::vector<std::string> lines;
  const char* s = drawn.c_str();
  const char* end = s + drawn.size();
  while (s < end) {
    const char* e = f->CalcWordWrapPositionA(scale, s, end, std::max(wrap_width, 1.0f));
    if (e == s) {
      // Not even one character fits: take one anyway.
      unsigned int c = 0;
      e = s + std::max(ImTextCharFromUtf8(&c, s, end), 1);
    }
    const char* line_end = e;
    while (line_end > s && (line_end[-1] == ' ' || line_end[-1] == '\n')) --line_end;
    const char* nl = static_cast<const char*>(std::memchr(s, '\n', static_cast<std::size_t>(e - s)));
    if (nl) {
      line_end = nl;
      e = nl + 1;
    }
    lines.emplace_back(s, line_end);
    s = e;
    while (s < end && *s == ' ') ++s;
  }
  return lines;
}

float paint_wrapped_centred(ImDrawList* dl, ImVec2 top_centre, std::string_view text, float size, float wrap_width,
                            ImU32 colour) {
  const auto lines = wrap_lines(text, size, wrap_width);
  if (text_log_on() && !text.empty()) log_drawn_text(display_text(text));
  FontScope font(size);
  const float line_h = ImGui::GetTextLineHeight();
  float y = top_centre.y;
  for (const auto& l : lines) {
    const ImVec2 ts = ImGui::CalcTextSize(l.c_str(), l.c_str() + l.size());
    dl->AddText(ImGui::GetFont(), ImGui::GetFontSize(), ImVec2(top_centre.x - ts.x / 2, y), colour, l.c_str(),
                l.c_str() + l.size());
    y += line_h;
  }
  return y - top_centre.y;
}

// ---------------------------------------------------------------- buttons

bool button(std::string_view text, const ButtonStyle& style) {
  const std::string id = label_id(text);
  int colours = 0;
  if (style.fill) {
    ImGui::PushStyleColor(ImGuiCol_Button, col4(*style.fill));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, col4(with_alpha(*style.fill, 0.9f)));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, col4(with_alpha(*style.fill, 0.8f)));
    colours += 3;
  }
  if (style.text) {
    ImGui::PushStyleColor(ImGuiCol_Text, col4(*style.text));
    ++colours;
  }
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, style.rounding);
  // Inside a scope that is disabled already (the page under a dialog) the
  // toolkit draws a disabled button as its neighbours: it is faded once more,
  // so that what is unavailable on its own still looks it.
  const bool scope_disabled = (ImGui::GetCurrentContext()->CurrentItemFlags & ImGuiItemFlags_Disabled) != 0;
  if (!style.enabled && scope_disabled)
    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * ImGui::GetStyle().DisabledAlpha);
  if (!style.enabled) ImGui::BeginDisabled();
  const bool clicked = ImGui::Button(id.c_str(), style.min_size);
  log_clickable(text);
  check_button_overlap(text);
  if (!style.enabled) ImGui::EndDisabled();
  if (!style.enabled && scope_disabled) ImGui::PopStyleVar();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(colours);
  return clicked && style.enabled;
}

bool primary_button(std::string_view text, bool enabled) {
  ButtonStyle s;
  s.fill = current_palette().selection_fill;
  s.text = hex(0xFFFFFF);
  s.rounding = 6;
  // The caption's width, not the identity after "##".
  const ImVec2 ts = text_size(split_label(text).visible, 15);
  const ImVec2 pad = ImGui::GetStyle().FramePadding;
  s.min_size = ImVec2(std::max(110.0f, ts.x + pad.x * 2), std::max(32.0f, ts.y + pad.y * 2));
  s.enabled = enabled;
  return button(text, s);
}

bool checkbox(std::string_view text, bool* value) {
  const std::string id = label_id(text);
  const bool changed = ImGui::Checkbox(id.c_str(), value);
  log_clickable(text);
  return changed;
}

bool selectable(std::string_view text, bool selected, ImVec2 size) {
  const std::string id = label_id(text);
  const bool clicked = ImGui::Selectable(id.c_str(), selected, 0, size);
  log_button(text);
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  check_fits(text, spacing - std::floor(spacing * 0.5f));
  return clicked;
}

void log_clickable(std::string_view text) {
  log_button(text);
  check_item_fits(text);
}

namespace {
void log_button(std::string_view text) {
  if (!g_log_on) return;
  // Items in a disabled scope take no clicks: they are logged as such.
  const bool enabled = !(ImGui::GetCurrentContext()->CurrentItemFlags & ImGuiItemFlags_Disabled);
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  const ImVec2 origin = ImGui::GetMainViewport()->Pos;
  g_buttons.push_back(
      {display_text(split_label(text).visible), (a.x + b.x) / 2 - origin.x, (a.y + b.y) / 2 - origin.y, enabled});
}
}  // namespace

void hover_text(std::string_view text) {
  hover_shows(text);
  if (!ImGui::IsItemHovered()) return;
  const std::string drawn = shown_text(text);
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(360.0f);
  ImGui::TextUnformatted(drawn.c_str(), drawn.c_str() + drawn.size());
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

void space(float points) { ImGui::Dummy(ImVec2(0, points)); }

}  // namespace zorva::gui::ui
