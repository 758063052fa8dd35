// The Branding section's state: the account's branding record as the cloud
// service last answered it, the logo texture, the open crop dialog, and the
// results the background tasks send back. Only the user-interface thread
// touches `BrandState`; a task holds a clone of the sending end and nothing
// else of it.
//
// Names. Where the descriptions of the section call one field by different
// names, the record keeps these:
//   brand_record  = info, Branding record
//   name_input    = name_edit, brand name text
//   logo_texture  = brand_logo_texture
//   crop_dialog   = crop, brand_crop (a `LogoCrop`)
//   error_text    = error, brand_error
//   status_text   = status, notice_text, brand_info
//   toast_text    = toast
//   auto_fetched  = requested, brand_fetch_started
//   fetching      = loading, brand_loading
//   saving        = writing, brand_busy
//   msg_tx/msg_rx = results_tx, brand_results, results
#pragma once

#include "logo/logo_encoder.hpp"
#include "main/platform_api.hpp"
#include "platform/images.hpp"

#include <zorva/cloud/records.hpp>
#include <zorva/core/result.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zorva::gui {

// One result of a branding task: the updated record, or the cloud client's
// error text.
using BrandResult = std::variant<cloud::Branding, std::string>;

struct BrandLoaded {
  BrandResult result;
  std::optional<std::string> logo;  // the stored logo file, when it was fetched
};
struct BrandNameSaved {
  BrandResult result;
};
struct BrandLogoSaved {
  BrandResult result;
  std::string bytes;  // what was uploaded, also on failure
};
struct BrandLogoRemoved {
  BrandResult result;
};
using BrandMsg = std::variant<BrandLoaded, BrandNameSaved, BrandLogoSaved, BrandLogoRemoved>;

// An unbounded multi-producer queue. A sender whose receiving record is gone
// (a profile reload made a new one) drops its message.
struct BrandChannel {
  std::mutex mutex;
  std::deque<BrandMsg> queue;
  bool open = true;
};
class BrandSender {
 public:
  explicit BrandSender(std::shared_ptr<BrandChannel> ch) : ch_(std::move(ch)) {}
  // False when the receiving end is gone.
  bool send(BrandMsg msg) const;

 private:
  std::shared_ptr<BrandChannel> ch_;
};

// ---------------------------------------------------------------- crop dialog

// The open crop dialog. The square is kept in pixels of the full-resolution
// picture, so the screen scale never changes what is uploaded.
struct LogoCrop {
  std::optional<TextureId> texture;  // "brand-logo-source", at most 1024 px a side
  LogoImage source;
  std::optional<EncodedLogo> output;  // empty while a change is pending or after a failure
  std::optional<SteadyTime> changed_at;
  std::uint32_t width = 0, height = 0;
  float center_x = 0, center_y = 0, side = 0, zoom = 1;
};

// max(min(width, height), 16).
float crop_m16(const LogoCrop& c);
// Keeps 16 <= side <= m16, the square inside the picture and zoom = m16 /
// side; drops the output and stamps the change at `now`.
void crop_view_clamp(LogoCrop& c, SteadyTime now);
// Corner handles: 0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right.
// A drag of (dx, dy) source pixels grows or shrinks the square about the
// opposite corner, which stays put.
void crop_drag_handle(LogoCrop& c, int handle, float dx, float dy, SteadyTime now);
// The zoom slider's upper end: min(8, max(1, m16 / 16)).
float crop_zoom_max(const LogoCrop& c);
void crop_set_zoom(LogoCrop& c, float zoom, SteadyTime now);
// A new dialog over a decoded picture (both sides at least 16): the square
// as large as the shorter side, centred, pending since `now`.
LogoCrop new_logo_crop(LogoImage source, SteadyTime now);
// Changes are encoded once the square has rested this long.
inline constexpr auto kLogoEncodeDelay = std::chrono::milliseconds(250);
// A change is pending and has rested `kLogoEncodeDelay` at `now`.
bool crop_encode_due(const LogoCrop& c, SteadyTime now);
// The arrow keys pressed in one frame as a move of the square in source
// pixels (x, y): one a key, ten with Shift; opposite keys cancel.
std::pair<float, float> crop_nudge(bool left, bool right, bool up, bool down, bool shift);
// Where the dialog draws, in screen points: the picture fitted into the
// square canvas `canvas` points wide at (x, y), centred, and the crop
// square on it.
struct CropLayout {
  float scale = 0;  // points per source pixel
  float pic_x = 0, pic_y = 0, pic_w = 0, pic_h = 0;
  float sq_x0 = 0, sq_y0 = 0, sq_x1 = 0, sq_y1 = 0;
};
CropLayout crop_layout(const LogoCrop& c, float canvas, float x, float y);
// What the pointer takes on the canvas: a corner handle (0 top-left, 1
// top-right, 2 bottom-left, 3 bottom-right) resizes the square, the square
// itself moves it.
inline constexpr int kCropSquareGrip = 4;
// A handle senses a `kCropHandleArea`-point square centred on its corner.
inline constexpr float kCropHandleArea = 14;
// The screen area of a grip, [x0, x1) x [y0, y1).
struct CropRect {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
CropRect crop_grip_rect(const CropLayout& l, int grip);
// The grip a press at screen point (x, y) takes, none outside them. The
// handles come first, in their order, also over the square: the whole
// drawn handle resizes.
std::optional<int> crop_grip_at(const CropLayout& l, float x, float y);
// The display copy's size: the picture itself up to 1024 on its longer side,
// else scaled to fit 1024 x 1024 keeping its aspect (each side at least 1).
std::pair<std::uint32_t, std::uint32_t> crop_display_size(std::uint32_t width, std::uint32_t height);

// A picture resampled to width x height (bilinear; for the display copy).
RgbaImage scale_rgba(const RgbaImage& image, std::uint32_t width, std::uint32_t height);

// The logo picker's answer, left by its task: the chosen path, nothing when
// cancelled, or the dialog's failure.
struct LogoPickSlot {
  std::mutex mutex;
  std::optional<Result<std::optional<std::string>>> answer;
};

// ---------------------------------------------------------------- the record

struct BrandState {
  std::optional<std::int64_t> logo_stamp;  // updatedAt of the record whose logo is shown
  std::optional<cloud::Branding> brand_record;
  std::optional<TextureId> logo_texture;
  std::optional<LogoCrop> crop_dialog;
  std::shared_ptr<BrandChannel> channel = std::make_shared<BrandChannel>();
  std::string name_input;
  std::optional<std::string> error_text;
  std::optional<std::string> status_text;
  std::optional<std::string> toast_text;
  bool auto_fetched = false;
  bool fetching = false;
  bool saving = false;
  std::shared_ptr<LogoPickSlot> pick = std::make_shared<LogoPickSlot>();
  bool pick_running = false;

  BrandState() = default;
  BrandState(const BrandState&) = delete;
  BrandState& operator=(const BrandState&) = delete;
  // The receiving end goes with the record: later sends are dropped.
  ~BrandState();

  BrandSender sender() const { return BrandSender(channel); }
  std::vector<BrandMsg> take_messages();
};

// What applying a message needs of the toolkit: a texture made from logo
// bytes (none when they do not decode), and releasing one.
struct BrandTextures {
  virtual ~BrandTextures() = default;
  virtual std::optional<TextureId> make_logo(const std::string& bytes) = 0;
  virtual void release(TextureId id) = 0;
};

// Applies one task result to the record. `translate` gives the confirmation
// texts of the current language.
void apply_brand_msg(BrandState& s, BrandMsg msg, BrandTextures& textures,
                     std::string (*translate)(std::string_view key));

// Whether a fetch downloads the logo: a logo is stored and the one on screen
// is not known to be that record's.
bool logo_download_needed(const cloud::Branding& record, std::optional<std::int64_t> shown_stamp);

// "Stored logo: {mime}, {size}" filled: the type without its leading
// "image/" in capitals, the size by `format_size` (absent: 0).
std::string logo_stored_text(std::string_view pattern, const std::optional<std::string>& mime,
                             std::optional<std::uint64_t> bytes);

// The crop dialog's encoded logo in its save row: "{size} · {MIME} {n}×{n}",
// the size by `format_size`, the type as in `logo_stored_text`.
std::string logo_output_text(const EncodedLogo& logo);

// The brand name field's limit, in characters.
inline constexpr std::size_t kBrandNameMaxChars = 60;
// Unicode white space removed at both ends.
std::string trim_brand_name(std::string_view name);

}  // namespace zorva::gui
