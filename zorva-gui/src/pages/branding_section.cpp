// The Branding section of the Settings page: the sign-in card, the fetch of
// the account's branding record once per visit, the locked card of plans
// without branding, and the three cards (brand name, logo with its crop
// dialog, header preview). Requests run as background tasks
// (branding/branding_tasks.hpp); the frame update applies their results.
#include "account/account.hpp"
#include "branding/branding_page.hpp"
#include "branding/branding_tasks.hpp"
#include "format/text.hpp"
#include "i18n/i18n.hpp"
#include "main/app_logic.hpp"
#include "main/app_services.hpp"
#include "platform/images.hpp"
#include "platform/runtime.hpp"
#include "speedtest/save_dialog.hpp"
#include "ui/theme.hpp"
#include "ui/ui.hpp"
#include "ui/widgets.hpp"

#include <fstream>
#include <iterator>

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstring>

namespace zorva::gui {
namespace {

constexpr auto kBusyRepaint = 0.12f;  // seconds
constexpr Rgba kErrorRed{200, 90, 90, 255};
constexpr float kCanvas = 320;

std::string tr(std::string_view key) { return translate(key); }

BrandTaskEnv task_env(const GuiApp& app) { return {app.runtime, app.signal_url, app.platform.repainter}; }

// Lends the GUI's texture store to apply_brand_msg through an interface. The pointer is not owned
// and may be null: make_logo then gives nothing and release does nothing, so messages can be
// applied without a renderer. Both users build one on the stack for a single call.
struct TextureMaker final : BrandTextures {
  explicit TextureMaker(Textures* t) : textures(t) {}
  std::optional<TextureId> make_logo(const std::string& bytes) override {
    if (!textures) return std::nullopt;
    auto img = decode_image({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    if (!img) return std::nullopt;
    return textures->create_rgba("brand-logo", img->width, img->height, img->rgba.data());
  }
  void release(TextureId id) override {
    if (textures) textures->destroy(id);
  }
  Textures* textures;
};

// A frame filled with the window colour, a thin border, radius 8 and a soft
// shadow, around what `body` draws.
template <class Body>
void card(float margin, Body body) {
  // The body's size is known only once it has been drawn, yet the background has to lie under it.
  // So the body goes to channel 1 first, the shadow, fill and border to channel 0 afterwards, and
  // the merge puts channel 0 below.
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const Palette& p = current_palette();
  // A splitter of its own: cards nest frames that split the list too.
  ImDrawListSplitter layers;
  layers.Split(dl, 2);
  layers.SetCurrentChannel(dl, 1);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(start.x + margin, start.y + margin));
  ImGui::BeginGroup();
  body();
  ImGui::EndGroup();
  const ImVec2 end = ImGui::GetItemRectMax();
  // The frame reaches at least to the right end of the available space, and further if the body
  // drew past it. With a start at 100, 500 available and a body ending at 620 with margin 14,
  // right is max(634, 600) = 634.
  const float right = std::max(end.x + margin, start.x + ImGui::GetContentRegionAvail().x);
  const ImVec2 max(right, end.y + margin);
  layers.SetCurrentChannel(dl, 0);
  dl->AddRectFilled(ImVec2(start.x, start.y + 1), ImVec2(max.x, max.y + 1), ui::col({0, 0, 0, 14}), 8);
  dl->AddRectFilled(start, max, ui::col(p.window_fill), 8);
  dl->AddRect(start, max, ui::col(p.noninteractive.bg_stroke.colour), 8, 0, p.noninteractive.bg_stroke.width);
  layers.Merge(dl);
  ImGui::SetCursorScreenPos(ImVec2(start.x, max.y));
  ImGui::Dummy(ImVec2(0, 0));
}

using ui::spinner;

// ---------------------------------------------------------------- name card

// The name field (at most 60 characters), Save name, and the counter; true
// when a save was asked for.
bool brand_name_row(BrandState& s, bool busy) {
  const std::string stored = s.brand_record ? s.brand_record->name : std::string();
  // UTF-8 takes up to four bytes a character, so 60 characters need 240 bytes and one for the
  // closing zero. A longer name_input is cut to the buffer for display, and itself stays as it is
  // until the field is edited.
  char buf[kBrandNameMaxChars * 4 + 1];
  const std::size_t n = std::min(s.name_input.size(), sizeof buf - 1);
  std::memcpy(buf, s.name_input.data(), n);
  buf[n] = 0;
  ImGui::SetNextItemWidth(280);
  if (busy) ImGui::BeginDisabled();
  const std::string hint = ui::field_hint(tr("brand.name_hint"));
  // InputText takes a plain function pointer, so this lambda captures nothing and reaches the text
  // through UserData, which is why buf is passed a second time at the end of the call. Returning 1
  // drops the character.
  auto limit = [](ImGuiInputTextCallbackData* d) -> int {
    // Refuse a character once the field holds 60 characters.
    if (d->EventFlag == ImGuiInputTextFlags_CallbackCharFilter) {
      const std::string_view text(static_cast<const char*>(d->UserData));
      return count_chars(text) >= kBrandNameMaxChars ? 1 : 0;
    }
    return 0;
  };
  const bool edited = ImGui::InputTextWithHint("##brand-name", hint.c_str(), buf, sizeof buf,
                                               ImGuiInputTextFlags_CallbackCharFilter, limit, buf);
  ui::field_hint_tip(tr("brand.name_hint"), hint);
  // Enter ends the edit, so the field is deactivated in the frame of the key press. Both tests
  // together tell that from leaving by Tab or a click, which must not save.
  const bool enter_out = ImGui::IsItemDeactivated() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false);
  if (busy) ImGui::EndDisabled();
  if (edited) s.name_input = buf;
  ui::log_drawn_text(s.name_input);
  // Both sides pass through trim_brand_name, so a difference it removes offers no save, neither by
  // Enter nor by the button. Without a record the stored name counts as empty.
  const bool changed = trim_brand_name(s.name_input) != trim_brand_name(stored);
  bool save = changed && enter_out;
  // Save name and the counter go under the field when the card is narrow.
  ui::ButtonStyle style;
  style.enabled = changed && !busy;
  ui::wrap_next(ui::button_width(tr("brand.save_name")));
  if (ui::button(tr("brand.save_name"), style)) save = true;
  const std::string count = std::to_string(count_chars(s.name_input)) + " / " + std::to_string(kBrandNameMaxChars);
  ui::wrap_next(ui::text_size(count, 15).x);
  ui::weak(count);
  return save;
}

// ---------------------------------------------------------------- logo card

void start_logo_pick(GuiApp& app, BrandState& s) {
  // One dialog at a time: the flag is set here and cleared in logo_block when the answer is taken,
  // so a second click meanwhile does nothing. Without a runtime the flag must stay unset, as no
  // answer would come to clear it.
  if (s.pick_running || !app.runtime) return;
  s.pick_running = true;
  // The task gets copies of the pick handle and the repainter, not references to app or s, since
  // reset_branding may drop the BrandState while the dialog is still open.
  app.runtime->spawn([pick = s.pick, repainter = app.platform.repainter] {
    auto r = run_open_dialog("PNG / JPEG / WebP", {"png", "jpg", "jpeg", "webp"});
    {
      std::lock_guard lk(pick->mutex);
      pick->answer = std::move(r);
    }
    if (repainter) repainter->request_repaint();
  });
}

// Destroys the texture before the reset, because its id goes with the dialog.
void release_crop(GuiApp& app, BrandState& s) {
  if (s.crop_dialog && s.crop_dialog->texture && app.platform.textures)
    app.platform.textures->destroy(*s.crop_dialog->texture);
  s.crop_dialog.reset();
}

// Reads and decodes a picked picture and opens the crop dialog over it; an
// unreadable file sets the error line and leaves an open dialog as it was.
void open_logo_crop(GuiApp& app, BrandState& s, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that cannot be opened leaves the stream in its fail state, so neither test below holds,
  // img stays empty and the user sees the same message as for a picture that does not decode.
  std::optional<StoredImage> img;
  if (in.good() || in.eof())
    img = decode_stored_image({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  if (!img || img->width < 16 || img->height < 16) {
    s.error_text = tr("brand.unreadable");
    return;
  }
  s.error_text.reset();
  s.status_text.reset();
  // The encoder works on the picture in its stored layout: whether it has
  // alpha (PNG only, never JPEG) is the layout's, not the pixels'.
  const RgbaImage rgba = rgba8_of(*img);
  LogoImage source;
  source.width = static_cast<std::uint32_t>(img->width);
  source.height = static_cast<std::uint32_t>(img->height);
  source.channels = static_cast<std::uint8_t>(img->channels);
  source.bits = static_cast<std::uint8_t>(img->bits);
  // The move empties the decoded picture's samples, so the rgba copy for the screen has to be made
  // before it. source then holds the full picture that encode_logo crops from.
  source.samples = std::move(img->samples);
  const auto [dw, dh] = crop_display_size(source.width, source.height);
  // Only the shown picture is scaled; one already at its display size is used without a second
  // pass. The crop itself works on source, so the small canvas costs the saved logo no detail.
  const RgbaImage shown = dw == source.width && dh == source.height ? rgba : scale_rgba(rgba, dw, dh);
  release_crop(app, s);
  s.crop_dialog = new_logo_crop(std::move(source), app.env.now);
  if (app.platform.textures)
    s.crop_dialog->texture =
        app.platform.textures->create_rgba("brand-logo-source", shown.width, shown.height, shown.rgba.data());
}

// Picks the first that applies: the texture, then a picture glyph while the record names a logo
// for which there is no texture, then the text for no logo. The texture is drawn with an inset of
// 8, so on 112 of the 128 pixels a side.
void logo_box(const BrandState& s, bool has_logo) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(128, 128));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const Palette& p = current_palette();
  const ImVec2 end(at.x + 128, at.y + 128);
  dl->AddRectFilled(at, end, ui::col(p.extreme_bg), 8);
  dl->AddRect(at, end, ui::col(p.inactive.bg_stroke.colour), 8, 0, 1);
  const ImVec2 c(at.x + 64, at.y + 64);
  if (s.logo_texture) {
    dl->AddImage(reinterpret_cast<ImTextureID>(*s.logo_texture), ImVec2(at.x + 8, at.y + 8),
                 ImVec2(end.x - 8, end.y - 8));
  } else if (has_logo) {
    ui::paint_text_centred(dl, c, "\U0001F5BC", 40, ui::col(p.weak_text()));
  } else {
    const std::string none = ui::shown_text(tr("brand.no_logo"));
    ui::paint_text_centred(dl, c, none, 13, ui::col(p.weak_text()));
  }
}

// The square's new output once its changes have settled.
void encode_settled(LogoCrop& c, SteadyTime now) {
  // encode_logo runs inside the frame, so doing it for each pointer move would slow the drag;
  // crop_encode_due decides when it is time.
  if (!crop_encode_due(c, now)) return;
  auto out = encode_logo(c.source, c.center_x, c.center_y, c.side);
  if (out) c.output = std::move(*out);
  else c.output.reset();
  // Cleared after a failure as well, otherwise the same failing encoding would run again in the
  // next due frame. The output is then empty, which keeps Save disabled until the square changes.
  c.changed_at.reset();
  ui::want_repaint_after(0);
}

struct CropPointer {
  bool over_square = false, dragged = false;
};

// The square's own drag (it moves) and its four corner handles (they
// resize it), by the layout drawn before this frame's changes. Where a
// handle overlaps the square the handle takes the press: of the grips only
// the one under the pointer (and the one being dragged) senses it.
CropPointer crop_pointer(LogoCrop& c, const CropLayout& l, SteadyTime now) {
  CropPointer out;
  const float k = l.scale;
  const ImVec2 mouse = ImGui::GetIO().MousePos;
  const std::optional<int> under = crop_grip_at(l, mouse.x, mouse.y);
  for (int g = 0; g <= kCropSquareGrip; ++g) {
    const bool square = g == kCropSquareGrip;
    ImGui::PushID(square ? "square" : "handle");
    ImGui::PushID(g);
    const ImGuiID id = ImGui::GetID("##crop-grip");
    // An active grip goes on being submitted after the pointer has left it; dropping it would end
    // a drag as soon as the pointer outran the square.
    if (under == g || ImGui::GetActiveID() == id) {
      const CropRect r = crop_grip_rect(l, g);
      ImGui::SetCursorScreenPos(ImVec2(r.x0, r.y0));
      // ImGui refuses an invisible button of zero size, so a collapsed grip still gets one pixel a
      // side.
      ImGui::InvisibleButton("##crop-grip", ImVec2(std::max(r.x1 - r.x0, 1.0f), std::max(r.y1 - r.y0, 1.0f)));
      // Over the square also where a handle lies on it.
      const CropRect sq = crop_grip_rect(l, kCropSquareGrip);
      if (ImGui::IsItemHovered() && mouse.x >= sq.x0 && mouse.x < sq.x1 && mouse.y >= sq.y0 && mouse.y < sq.y1)
        out.over_square = true;
      if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 0)) {
        const ImVec2 d = ImGui::GetIO().MouseDelta;
        if (square && (d.x != 0 || d.y != 0)) {
          // The mouse moves in screen pixels and the square in picture pixels, hence the division
          // by the scale: at scale 0.5 a move of 10 on screen shifts the centre by 20.
          c.center_x += d.x / k;
          c.center_y += d.y / k;
          crop_view_clamp(c, now);
        } else if (d.x != 0 || d.y != 0) {
          crop_drag_handle(c, g, d.x / k, d.y / k, now);
        }
        // Set even when the pointer stands still with the button down, so crop_canvas keeps the
        // cursor shape and goes on taking arrow keys outside the canvas.
        out.dragged = true;
      }
    }
    ImGui::PopID();
    ImGui::PopID();
  }
  return out;
}

// The arrow keys of this frame nudge the square.
void crop_keys(LogoCrop& c, SteadyTime now) {
  auto pressed = [](ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), true); };
  const auto [mx, my] = crop_nudge(pressed(ImGuiKey_LeftArrow), pressed(ImGuiKey_RightArrow),
                                   pressed(ImGuiKey_UpArrow), pressed(ImGuiKey_DownArrow), ImGui::GetIO().KeyShift);
  if (mx != 0 || my != 0) {
    c.center_x += mx;
    c.center_y += my;
    crop_view_clamp(c, now);
  }
}

// The canvas, the picture, the shade outside the square, its outline and
// its corner handles.
void paint_crop(const LogoCrop& c, const CropLayout& l, ImVec2 origin) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const Palette& p = current_palette();
  const ImU32 accent = ui::col(p.selection_fill);
  dl->AddRectFilled(origin, ImVec2(origin.x + kCanvas, origin.y + kCanvas), ui::col(p.extreme_bg), 6);
  const ImVec2 pic(l.pic_x, l.pic_y);
  const ImVec2 pic1(pic.x + l.pic_w, pic.y + l.pic_h);
  if (c.texture) dl->AddImage(reinterpret_cast<ImTextureID>(*c.texture), pic, pic1);
  const ImVec2 a(l.sq_x0, l.sq_y0), b(l.sq_x1, l.sq_y1);
  const ImU32 shade = ui::col({0, 0, 0, 140});
  // Four bands that do not overlap: top and bottom over the full picture width, left and right
  // only between them. The shade is translucent, so an overlap would show as a darker patch.
  dl->AddRectFilled(pic, ImVec2(pic1.x, a.y), shade);
  dl->AddRectFilled(ImVec2(pic.x, b.y), pic1, shade);
  dl->AddRectFilled(ImVec2(pic.x, a.y), ImVec2(a.x, b.y), shade);
  dl->AddRectFilled(ImVec2(b.x, a.y), ImVec2(pic1.x, b.y), shade);
  dl->AddRect(a, b, accent, 0, 0, 1.5f);
  for (const ImVec2& h : {a, ImVec2(b.x, a.y), ImVec2(a.x, b.y), b}) {
    dl->AddRectFilled(ImVec2(h.x - 4.5f, h.y - 4.5f), ImVec2(h.x + 4.5f, h.y + 4.5f), IM_COL32_WHITE, 1.5f);
    dl->AddRect(ImVec2(h.x - 4.5f, h.y - 4.5f), ImVec2(h.x + 4.5f, h.y + 4.5f), accent, 1.5f, 0, 1);
  }
}

// The canvas with the picture and the square: the pointer and the keys
// change the square, then it is painted as they left it.
void crop_canvas(LogoCrop& c, SteadyTime now) {
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  // This layout matches what was on screen when the user pressed and serves the hit tests; the
  // second one, made after the changes, is what gets painted. With one layout for both, the square
  // would trail the pointer by a frame.
  const CropLayout before = crop_layout(c, kCanvas, origin.x, origin.y);
  ImGui::Dummy(ImVec2(kCanvas, kCanvas));
  const bool hovered = ImGui::IsItemHovered();
  const ImVec2 after = ImGui::GetCursorScreenPos();
  const CropPointer pointer = crop_pointer(c, before, now);
  if (hovered || pointer.dragged) crop_keys(c, now);
  paint_crop(c, crop_layout(c, kCanvas, origin.x, origin.y), origin);
  if (pointer.over_square || pointer.dragged) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeAll);
  ImGui::SetCursorScreenPos(after);
}

// Returns a save request of the crop dialog (bytes, media type), if any.
std::optional<std::pair<std::string, std::string>> logo_crop_dialog(GuiApp& app, BrandState& s, bool busy) {
  // This reference dies with release_crop, so the cancel branch below returns at once and nothing
  // after it may touch c.
  LogoCrop& c = *s.crop_dialog;
  const SteadyTime now = app.env.now;
  ui::space(10);
  ImGui::Separator();
  ui::space(6);
  ui::strong(tr("brand.crop_title"));
  ui::label(tr("brand.crop_hint"), {15, ui::Role::Weak, {}, {}, true});
  ui::space(6);
  encode_settled(c, now);
  crop_canvas(c, now);

  ui::space(6);
  ImGui::AlignTextToFramePadding();
  ui::label(tr("brand.zoom"));
  ImGui::SameLine();
  float zoom = c.zoom;
  ImGui::SetNextItemWidth(220);
  if (ImGui::SliderFloat("##crop-zoom", &zoom, 1.0f, crop_zoom_max(c), "%.2f")) crop_set_zoom(c, zoom, now);

  ui::space(6);
  std::optional<std::pair<std::string, std::string>> request;
  ui::ButtonStyle save;
  save.fill = current_palette().selection_fill;
  save.text = Rgba{255, 255, 255, 255};
  save.rounding = 6;
  save.enabled = c.output.has_value() && !busy;
  if (ui::button(tr("brand.save_logo"), save))
    request = std::make_pair(std::string(c.output->bytes.begin(), c.output->bytes.end()), c.output->mime);
  if (busy) {
    ImGui::SameLine();
    spinner(14);
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    ui::weak(tr("brand.uploading"));
  }
  // What Save would upload; pending while a change waits for its encoding
  // and after an encoding failed, until the next change.
  ImGui::SameLine();
  if (c.output) {
    ImGui::AlignTextToFramePadding();
    ui::label(logo_output_text(*c.output));
  } else {
    spinner(12);
  }
  ImGui::SameLine();
  bool cancel = ui::button(tr("common.cancel") + "##crop-cancel");
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) cancel = true;
  if (cancel) {
    release_crop(app, s);
    return std::nullopt;
  }
  return request;
}

void logo_block(GuiApp& app, BrandState& s, bool busy) {
  const cloud::Branding& rec = *s.brand_record;
  const bool has_logo = rec.has_logo;
  ui::strong(tr("brand.logo"));
  ui::space(6);
  logo_box(s, has_logo);
  ImGui::SameLine(0, 12);
  ImGui::BeginGroup();
  if (has_logo) ui::weak(logo_stored_text(tr("brand.logo_stored"), rec.logo_mime, rec.logo_bytes));
  ui::ButtonStyle style;
  style.enabled = !busy;
  const bool choose = ui::button(tr(has_logo ? "brand.replace_logo" : "brand.choose_logo"), style);
  bool remove = false;
  if (has_logo) {
    ImGui::SameLine();
    remove = ui::button(tr("brand.remove_logo"), style);
  }
  ImGui::EndGroup();

  if (choose) start_logo_pick(app, s);
  {
    // Three levels: the outer optional is empty while the dialog is open, the Result carries a
    // failure of the dialog, and the inner optional is empty when it closed without a file. In
    // that last case only the running flag changes.
    std::optional<Result<std::optional<std::string>>> answer;
    {
      std::lock_guard lk(s.pick->mutex);
      // Taken out under the lock, so an answer is handled once, and used after the lock is gone,
      // as decoding a picture may take a while.
      answer = std::exchange(s.pick->answer, std::nullopt);
    }
    if (answer) {
      s.pick_running = false;
      if (!*answer) s.error_text = answer->error().text;
      else if (**answer) open_logo_crop(app, s, ***answer);
    }
  }
  if (remove) start_remove_brand_logo(s, task_env(app));
  // Stands after the answer is taken, so a freshly picked picture shows its dialog in the same
  // frame. Starting the upload does not close it here; while busy it shows the spinner and a
  // disabled Save.
  if (s.crop_dialog) {
    if (auto request = logo_crop_dialog(app, s, busy))
      start_upload_brand_logo(s, task_env(app), std::move(request->first), std::move(request->second));
  }
}

// ---------------------------------------------------------------- preview card

void preview_card(const BrandState& s, bool has_logo) {
  ui::strong(tr("brand.preview"));
  ui::space(6);
  const Palette& p = current_palette();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImDrawListSplitter layers;
  layers.Split(dl, 2);
  layers.SetCurrentChannel(dl, 1);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = std::max(ImGui::GetContentRegionAvail().x, 300.0f);
  ImGui::SetCursorScreenPos(ImVec2(start.x + 14, start.y + 10));
  ImGui::BeginGroup();
  if (s.logo_texture) {
    ImGui::Image(reinterpret_cast<ImTextureID>(*s.logo_texture), ImVec2(28, 28));
    ImGui::SameLine();
  } else if (has_logo) {
    ui::label("\U0001F5BC", {22});
    ImGui::SameLine();
  }
  const std::string name = trim_brand_name(s.name_input);
  if (!name.empty()) ui::strong(name);
  else ui::weak(tr("brand.name_hint"));
  ImGui::SameLine();
  ui::weak("\u00B7 " + tr("brand.uses_zorva"));
  const std::string mark = "zorva";
  const float mark_w = ui::text_size(mark, 15, ui::Family::Bold).x;
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetCursorPosX() + width - 28 - mark_w -
                                                       (ImGui::GetCursorScreenPos().x - start.x)));
  ui::strong(mark);
  ImGui::EndGroup();
  const float bottom = ImGui::GetItemRectMax().y + 10;
  layers.SetCurrentChannel(dl, 0);
  dl->AddRectFilled(start, ImVec2(start.x + width, bottom), ui::col(p.extreme_bg), 6);
  layers.Merge(dl);
  ImGui::SetCursorScreenPos(ImVec2(start.x, bottom));
  ImGui::Dummy(ImVec2(0, 0));
}

}  // namespace

BrandState& brand_state(GuiApp& app) {
  // Creates the state on first use. update_branding and reset_branding test the pointer instead
  // and return without creating one.
  if (!app.brand) app.brand = std::make_shared<BrandState>();
  return *app.brand;
}

void branding_section(GuiApp& app) {
  ui::strong(tr("settings.sec_branding"), 20);
  ui::space(6);
  ui::label(tr("brand.intro"), {15, ui::Role::Normal, {}, {}, true});
  ui::space(10);
  BrandState& s = brand_state(app);
  const AccountRecord account = read_shared(app.account);
  if (account_view(account) != AccountView::SignedIn) {
    card(14, [&] {
      ui::label(tr("brand.signin"));
      if (ui::button(tr("settings.sign_in") + "##brand-sign-in") && app.services)
        start_sign_in(app, app.services->account);
    });
    return;
  }
  // The flag is set before the request, so a failed fetch is not repeated in each frame; after a
  // failure the Retry button asks again. update_branding clears it once the settings are closed,
  // which makes the next visit fetch anew.
  if (!s.auto_fetched) {
    s.auto_fetched = true;
    refresh_branding(s, task_env(app));
  }
  const bool busy = s.fetching || s.saving;
  // Without input no frame need be drawn, so the spinner would freeze and a changed crop would not
  // reach its encoding.
  if (busy || (s.crop_dialog && s.crop_dialog->changed_at)) ui::want_repaint_after(kBusyRepaint);
  if (!s.brand_record) {
    if (s.fetching) {
      spinner(16);
      ImGui::SameLine();
      ui::weak(tr("cloud.connecting"));
    } else if (s.error_text) {
      ui::label(*s.error_text, {15, ui::Role::Normal, kErrorRed});
      ImGui::SameLine();
      if (ui::button(tr("request.retry") + "##brand-retry")) refresh_branding(s, task_env(app));
    }
    return;
  }
  const bool has_logo = s.brand_record->has_logo;
  if (!s.brand_record->allowed) {
    card(18, [&] {
      ui::strong(tr("brand.locked_title"));
      ui::space(4);
      ui::label(tr("brand.locked_body"), {15, ui::Role::Normal, {}, {}, true});
      ui::space(8);
      if (ui::link(tr("brand.pricing_link")) && app.services && !app.services->website.empty())
        app.services->open_url(app.services->website + "/pricing");
    });
    return;
  }
  card(14, [&] {
    ui::strong(tr("brand.name"));
    ui::space(4);
    if (brand_name_row(s, busy) && !s.saving) start_save_brand_name(s, task_env(app));
  });
  ui::space(10);
  card(14, [&] { logo_block(app, s, busy); });
  ui::space(10);
  card(14, [&] { preview_card(s, has_logo); });
  if (s.error_text) {
    ui::space(6);
    ui::label(*s.error_text, {15, ui::Role::Normal, kErrorRed, {}, true});
  } else if (s.status_text) {
    ui::space(6);
    ui::label(*s.status_text);
  }
}

void update_branding(GuiApp& app) {
  if (!app.brand) return;
  BrandState& s = *app.brand;
  // Handed over before the messages are applied, so a toast_text set by one of them waits for the
  // next call; the exchange makes each text show once.
  if (s.toast_text) set_status_message(app, *std::exchange(s.toast_text, std::nullopt));
  TextureMaker textures(app.platform.textures);
  for (auto& msg : s.take_messages()) {
    apply_brand_msg(s, std::move(msg), textures, &translate);
    if (app.platform.repainter) app.platform.repainter->request_repaint();
  }
  if (!app.show_settings) s.auto_fetched = false;
}

// Frees the textures first, as their ids are lost with the state. A later brand_state call starts
// from a new one.
void reset_branding(GuiApp& app) {
  if (!app.brand) return;
  TextureMaker textures(app.platform.textures);
  if (app.brand->logo_texture) textures.release(*app.brand->logo_texture);
  release_crop(app, *app.brand);
  app.brand.reset();
}

}  // namespace zorva::gui
