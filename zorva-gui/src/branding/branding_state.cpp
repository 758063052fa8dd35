/*
 * Does the Branding section's work that needs no window: the crop square's geometry, the display
 * texts and the applying of task results. Crop edits change the square in source pixels and end in
 * crop_view_clamp, which drops the encoded output and restarts the wait that crop_encode_due
 * measures; crop_layout maps the square to the screen for drawing and hit tests. Task results are
 * queued by BrandSender on a worker, taken out by take_messages and applied by apply_brand_msg.
 * The channel's mutex guards the queue and its open flag, not the record.
 */
#include "branding/branding_state.hpp"

#include "format/format.hpp"
#include "format/text.hpp"

#include <zorva/core/utf8.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace zorva::gui {

// The open flag is tested and the message queued under one lock, so nothing can slip in after
// ~BrandState has cleared the queue.
bool BrandSender::send(BrandMsg msg) const {
  std::lock_guard lk(ch_->mutex);
  if (!ch_->open) return false;
  ch_->queue.push_back(std::move(msg));
  return true;
}

// Senders share ownership of the channel and keep it alive after the record, so it has to be
// closed explicitly. Clearing also frees logo bytes still waiting.
BrandState::~BrandState() {
  std::lock_guard lk(channel->mutex);
  channel->open = false;
  channel->queue.clear();
}

// Empties the queue oldest first. The messages are moved out so that the caller applies them
// without holding the lock that workers need for sending.
std::vector<BrandMsg> BrandState::take_messages() {
  std::vector<BrandMsg> out;
  std::lock_guard lk(channel->mutex);
  while (!channel->queue.empty()) {
    out.push_back(std::move(channel->queue.front()));
    channel->queue.pop_front();
  }
  return out;
}

// ---------------------------------------------------------------- crop dialog

float crop_m16(const LogoCrop& c) {
  // The floor of 16 also keeps the bounds of the std::clamp in crop_view_clamp in order, as a
  // lower bound above the upper one is undefined.
  return std::max(static_cast<float>(std::min(c.width, c.height)), 16.0f);
}

// The side is settled first because the centre's range depends on it. In a 400 x 300 picture a
// side of 500 becomes 300, which leaves center_x 150 to 250 and center_y exactly 150.
void crop_view_clamp(LogoCrop& c, SteadyTime now) {
  const float m16 = crop_m16(c);
  c.side = std::clamp(c.side, 16.0f, m16);
  const float half = c.side / 2;
  // A picture narrower than the square (never after opening, which refuses
  // pictures under 16 pixels) pins the centre to the middle.
  const float w = static_cast<float>(c.width), h = static_cast<float>(c.height);
  c.center_x = w - half >= half ? std::clamp(c.center_x, half, w - half) : w / 2;
  c.center_y = h - half >= half ? std::clamp(c.center_y, half, h - half) : h / 2;
  c.zoom = m16 / c.side;
  // The encoded logo shows the earlier square, and the new stamp makes the wait start again with
  // every change.
  c.output.reset();
  c.changed_at = now;
}

// The sign of g makes an outward drag grow the square, by the mean of both movements. With side
// 100 centred at (200, 150) in a 400 x 300 picture, handle 3 dragged by (20, 10) gives g = 15:
// corner (150, 100) stays, the side becomes 115 and the centre (207.5, 157.5).
void crop_drag_handle(LogoCrop& c, int handle, float dx, float dy, SteadyTime now) {
  const bool left = handle == 0 || handle == 2;
  const bool top = handle == 0 || handle == 1;
  float g = 0;
  switch (handle) {
    case 0: g = -(dx + dy) / 2; break;
    case 1: g = (dx - dy) / 2; break;
    case 2: g = (dy - dx) / 2; break;
    default: g = (dx + dy) / 2; break;
  }
  // The corner opposite the handle stays where it is.
  const float ox = left ? c.center_x + c.side / 2 : c.center_x - c.side / 2;
  const float oy = top ? c.center_y + c.side / 2 : c.center_y - c.side / 2;
  const float room_x = left ? ox : static_cast<float>(c.width) - ox;
  const float room_y = top ? oy : static_cast<float>(c.height) - oy;
  // The square may grow only until it meets the nearer picture edge, measured from the fixed
  // corner; beyond that the final clamp would shift the corner.
  const float room = std::min(room_x, room_y);
  const float side = std::clamp(c.side + g, 16.0f, std::max(16.0f, room));
  c.side = side;
  c.center_x = left ? ox - side / 2 : ox + side / 2;
  c.center_y = top ? oy - side / 2 : oy + side / 2;
  crop_view_clamp(c, now);
}

// Keeps the slider from asking for a side under 16: a shorter side of 80 allows zoom 5, one of 300
// stops at 8.
float crop_zoom_max(const LogoCrop& c) { return std::min(8.0f, std::max(1.0f, crop_m16(c) / 16)); }

void crop_set_zoom(LogoCrop& c, float zoom, SteadyTime now) {
  // A shorter side of 300 at zoom 4 gives side 75. A zoom below 1 counts as 1; one that is too
  // large is corrected by the clamp, which also rewrites c.zoom.
  c.side = crop_m16(c) / std::max(1.0f, zoom);
  crop_view_clamp(c, now);
}

bool crop_encode_due(const LogoCrop& c, SteadyTime now) {
  return c.changed_at && now - *c.changed_at >= kLogoEncodeDelay;
}

std::pair<float, float> crop_nudge(bool left, bool right, bool up, bool down, bool shift) {
  const float step = shift ? 10.0f : 1.0f;
  // Screen y grows downwards, so Shift with Right and Up gives (10, -10).
  return {(right ? step : 0) - (left ? step : 0), (down ? step : 0) - (up ? step : 0)};
}

CropLayout crop_layout(const LogoCrop& c, float canvas, float x, float y) {
  CropLayout l;
  // The longer side fills the canvas. A 400 x 300 picture on a 200-point canvas gets scale 0.5, is
  // drawn 200 x 150 and starts 25 points below y.
  const float k = canvas / static_cast<float>(std::max(c.width, c.height));
  l.scale = k;
  l.pic_w = c.width * k;
  l.pic_h = c.height * k;
  l.pic_x = x + (canvas - l.pic_w) / 2;
  l.pic_y = y + (canvas - l.pic_h) / 2;
  l.sq_x0 = l.pic_x + k * (c.center_x - c.side / 2);
  l.sq_y0 = l.pic_y + k * (c.center_y - c.side / 2);
  l.sq_x1 = l.pic_x + k * (c.center_x + c.side / 2);
  l.sq_y1 = l.pic_y + k * (c.center_y + c.side / 2);
  return l;
}

CropRect crop_grip_rect(const CropLayout& l, int grip) {
  if (grip == kCropSquareGrip) return {l.sq_x0, l.sq_y0, l.sq_x1, l.sq_y1};
  const float x = (grip == 1 || grip == 3) ? l.sq_x1 : l.sq_x0;
  const float y = grip >= 2 ? l.sq_y1 : l.sq_y0;
  const float h = kCropHandleArea / 2;
  return {x - h, y - h, x + h, y + h};
}

// The square has the highest number and is tested last, so its corners go to the handles. Where
// handles overlap on a small square, the lowest number wins.
std::optional<int> crop_grip_at(const CropLayout& l, float x, float y) {
  for (int g = 0; g <= kCropSquareGrip; ++g) {
    const CropRect r = crop_grip_rect(l, g);
    if (x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1) return g;
  }
  return std::nullopt;
}

// The size is read before the source is moved. Stamping changed_at lets the first encoding fall
// due without any edit; the texture is left empty here.
LogoCrop new_logo_crop(LogoImage source, SteadyTime now) {
  LogoCrop c;
  c.width = source.width;
  c.height = source.height;
  c.source = std::move(source);
  c.center_x = static_cast<float>(c.width) / 2;
  c.center_y = static_cast<float>(c.height) / 2;
  c.side = crop_m16(c);
  c.zoom = 1;
  c.changed_at = now;
  return c;
}

std::pair<std::uint32_t, std::uint32_t> crop_display_size(std::uint32_t width, std::uint32_t height) {
  if (std::max(width, height) <= 1024) return {width, height};
  // One factor for both sides keeps the aspect: 4000 x 1000 becomes 1024 x 256. For 5000 x 2 the
  // height rounds to 0 and is raised to 1.
  const double f = std::min(1024.0 / width, 1024.0 / height);
  auto side = [f](std::uint32_t v) {
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(v * f)));
  };
  return {side(width), side(height)};
}

RgbaImage scale_rgba(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
  RgbaImage out;
  out.width = static_cast<int>(width);
  out.height = static_cast<int>(height);
  out.rgba.resize(std::size_t{width} * height * 4);
  const double sx = static_cast<double>(image.width) / width, sy = static_cast<double>(image.height) / height;
  for (std::uint32_t y = 0; y < height; ++y) {
    // Pixel centres are mapped, hence the halves: shrinking 4 rows to 2 samples at 0.5 and 2.5,
    // the middle of each pair. The clamp holds samples within the picture at the borders, where
    // enlarging would give -0.25.
    const double fy = std::clamp((y + 0.5) * sy - 0.5, 0.0, image.height - 1.0);
    const int y0 = static_cast<int>(fy), y1 = std::min(y0 + 1, image.height - 1);
    const double wy = fy - y0;
    for (std::uint32_t x = 0; x < width; ++x) {
      const double fx = std::clamp((x + 0.5) * sx - 0.5, 0.0, image.width - 1.0);
      const int x0 = static_cast<int>(fx), x1 = std::min(x0 + 1, image.width - 1);
      const double wx = fx - x0;
      for (int ch = 0; ch < 4; ++ch) {
        auto at = [&](int px, int py) { return image.rgba[(std::size_t(py) * image.width + px) * 4 + ch]; };
        const double top = at(x0, y0) * (1 - wx) + at(x1, y0) * wx;
        const double bottom = at(x0, y1) * (1 - wx) + at(x1, y1) * wx;
        out.rgba[(std::size_t(y) * width + x) * 4 + ch] =
            static_cast<std::uint8_t>(std::lround(top * (1 - wy) + bottom * wy));
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------- results

namespace {

// Releases the shown texture before storing the new one, so `made` must not be the id already
// held.
void replace_texture(BrandState& s, BrandTextures& textures, std::optional<TextureId> made) {
  if (s.logo_texture) textures.release(*s.logo_texture);
  s.logo_texture = made;
}

void drop_texture(BrandState& s, BrandTextures& textures) {
  replace_texture(s, textures, std::nullopt);
  // Without a stamp, logo_download_needed asks for the next stored logo whatever its time.
  s.logo_stamp.reset();
}

void confirm(BrandState& s, std::string text) {
  s.status_text = text;
  s.toast_text = std::move(text);
}

}  // namespace

// Each branch clears its busy flag first, so a failure also allows another try; it then sets only
// the error and leaves record, texture and dialog alone. `rec` points into the message, so it is
// moved from only after its last use.
void apply_brand_msg(BrandState& s, BrandMsg msg, BrandTextures& textures,
                     std::string (*translate)(std::string_view key)) {
  if (auto* m = std::get_if<BrandLoaded>(&msg)) {
    s.fetching = false;
    if (auto* err = std::get_if<std::string>(&m->result)) {
      s.error_text = *err;
      return;
    }
    auto& rec = std::get<cloud::Branding>(m->result);
    s.name_input = rec.name;
    // When the logo was not downloaded or does not decode, texture and stamp both stay. With stamp
    // 100 and a record of 200, the next refresh therefore downloads again.
    if (rec.has_logo && m->logo) {
      if (auto made = textures.make_logo(*m->logo)) {
        replace_texture(s, textures, made);
        s.logo_stamp = rec.updated_at;
      }
    } else if (!rec.has_logo) {
      drop_texture(s, textures);
    }
    s.brand_record = std::move(rec);
    s.error_text.reset();
    return;
  }
  if (auto* m = std::get_if<BrandNameSaved>(&msg)) {
    s.saving = false;
    if (auto* err = std::get_if<std::string>(&m->result)) {
      s.error_text = *err;
      return;
    }
    auto& rec = std::get<cloud::Branding>(m->result);
    s.name_input = rec.name;
    // The texture on screen now counts as this record's logo, so a refresh that finds the same
    // updated_at skips the download. With no texture the stamp is left as it was.
    if (s.logo_texture) s.logo_stamp = rec.updated_at;
    s.brand_record = std::move(rec);
    s.error_text.reset();
    confirm(s, translate("brand.name_saved"));
    return;
  }
  if (auto* m = std::get_if<BrandLogoSaved>(&msg)) {
    s.saving = false;
    if (auto* err = std::get_if<std::string>(&m->result)) {
      s.error_text = *err;
      return;
    }
    auto& rec = std::get<cloud::Branding>(m->result);
    // The uploaded bytes become the texture directly, without a download. name_input is left
    // alone, so a name still being typed survives.
    if (auto made = textures.make_logo(m->bytes)) {
      replace_texture(s, textures, made);
      s.logo_stamp = rec.updated_at;
    }
    s.brand_record = std::move(rec);
    // The dialog holds the only id of its texture here, so the release comes before the reset.
    if (s.crop_dialog && s.crop_dialog->texture) textures.release(*s.crop_dialog->texture);
    s.crop_dialog.reset();
    s.error_text.reset();
    confirm(s, translate("brand.logo_saved"));
    return;
  }
  // Only the last alternative is left. A new kind of BrandMsg needs its own branch above, or
  // std::get throws here.
  auto& m = std::get<BrandLogoRemoved>(msg);
  s.saving = false;
  if (auto* err = std::get_if<std::string>(&m.result)) {
    s.error_text = *err;
    return;
  }
  s.brand_record = std::move(std::get<cloud::Branding>(m.result));
  drop_texture(s, textures);
  s.error_text.reset();
  confirm(s, translate("brand.logo_removed"));
}

bool logo_download_needed(const cloud::Branding& record, std::optional<std::int64_t> shown_stamp) {
  if (!record.has_logo) return false;
  // A time missing on either side counts as a mismatch: stamps 100 and 100 skip the download, none
  // and 100 do not.
  return !(shown_stamp && record.updated_at && *shown_stamp == *record.updated_at);
}

namespace {
// A media type without its leading "image/"s, in capitals: PNG, JPEG.
std::string mime_caption(std::string type) {
  while (type.starts_with("image/")) type.erase(0, 6);
  // Only ASCII letters change, whatever the locale: "image/svg+xml" gives "SVG+XML".
  for (char& ch : type)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return type;
}
}  // namespace

std::string logo_stored_text(std::string_view pattern, const std::optional<std::string>& mime,
                             std::optional<std::uint64_t> bytes) {
  const std::string type = mime_caption(mime.value_or(""));
  // Capped so that the cast to a signed size cannot turn negative.
  const std::uint64_t n = std::min<std::uint64_t>(bytes.value_or(0), std::numeric_limits<std::int64_t>::max());
  const std::string size = format_size(static_cast<std::int64_t>(n));
  auto replace_all = [](std::string text, std::string_view key, const std::string& value) {
    // The search resumes behind the inserted value, so a value containing the key cannot loop
    // forever.
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
      text.replace(at, key.size(), value);
    return text;
  };
  return replace_all(replace_all(std::string(pattern), "{mime}", type), "{size}", size);
}

std::string logo_output_text(const EncodedLogo& logo) {
  const std::string n = std::to_string(logo.side);
  return format_size(static_cast<std::int64_t>(logo.bytes.size())) + " \u00B7 " + mime_caption(logo.mime) + " " + n +
         "\u00D7" + n;
}

// The trimmed view points into `name`, so it is copied. Inner spaces stay, and the length limit is
// not applied here.
std::string trim_brand_name(std::string_view name) { return std::string(core::trim_unicode_whitespace(name)); }

}  // namespace zorva::gui
