// The Branding section's pure parts: the crop square's rules, which fetch
// downloads the logo, the stored-logo line, and how task results change the
// section's record.
#include "branding/branding_state.hpp"

#include <gtest/gtest.h>

#include <map>

namespace zorva::gui {
namespace {

const SteadyTime t0{};
const SteadyTime t1 = t0 + std::chrono::seconds(1);

LogoCrop crop_of(std::uint32_t w, std::uint32_t h) {
  LogoImage img;
  img.width = w;
  img.height = h;
  img.channels = 3;
  return new_logo_crop(std::move(img), t0);
}

TEST(LogoCrop, OpensCentredAtTheShorterSideWithItsZoomRange) {
  LogoCrop big = crop_of(4000, 3000);
  EXPECT_EQ(big.side, 3000);
  EXPECT_EQ(big.center_x, 2000);
  EXPECT_EQ(big.center_y, 1500);
  EXPECT_EQ(crop_zoom_max(big), 8);
  crop_set_zoom(big, 8, t1);
  EXPECT_EQ(big.side, 375);
  EXPECT_EQ(big.zoom, 8);
  EXPECT_EQ(big.changed_at, t1);
  EXPECT_EQ(crop_display_size(4000, 3000), std::make_pair(1024u, 768u));
  EXPECT_EQ(crop_display_size(800, 20), std::make_pair(800u, 20u));
  EXPECT_EQ(crop_display_size(5000, 2), std::make_pair(1024u, 1u));

  // The smallest picture: a square that can neither move nor change size.
  LogoCrop tiny = crop_of(16, 16);
  EXPECT_EQ(crop_zoom_max(tiny), 1);
  tiny.center_x += 5;
  crop_view_clamp(tiny, t1);
  EXPECT_EQ(tiny.center_x, 8);
  crop_drag_handle(tiny, 3, 10, 10, t1);
  EXPECT_EQ(tiny.side, 16);
  crop_drag_handle(tiny, 0, 10, 10, t1);
  EXPECT_EQ(tiny.side, 16);
}

TEST(LogoCrop, HandlesResizeAboutTheOppositeCorner) {
  struct Case {
    int handle;
    float dx, dy;
    float side, cx, cy;  // expected
  };
  // A 1000 x 600 picture with a 200-pixel square centred at (300, 300):
  // corners (200, 200) and (400, 400).
  const Case cases[] = {
      {3, 50, 50, 250, 325, 325},    // bottom-right out: top-left stays at (200, 200)
      {3, 1000, 1000, 400, 400, 400},  // stops where the bottom edge is (600 - 200)
      {0, -50, -50, 250, 275, 275},  // top-left out: bottom-right stays at (400, 400)
      {0, 1000, 1000, 16, 392, 392},  // inwards: stops at 16
      {1, 40, -40, 240, 320, 280},   // top-right out: bottom-left stays at (200, 400)
      {2, -40, 40, 240, 280, 320},   // bottom-left out: top-right stays at (400, 200)
      {2, 40, -40, 160, 320, 280},   // bottom-left in
  };
  for (const auto& c : cases) {
    LogoCrop crop = crop_of(1000, 600);
    crop.side = 200;
    crop.center_x = crop.center_y = 300;
    crop_drag_handle(crop, c.handle, c.dx, c.dy, t1);
    EXPECT_FLOAT_EQ(crop.side, c.side) << c.handle << " " << c.dx;
    EXPECT_FLOAT_EQ(crop.center_x, c.cx) << c.handle << " " << c.dx;
    EXPECT_FLOAT_EQ(crop.center_y, c.cy) << c.handle << " " << c.dx;
    EXPECT_FALSE(crop.output);
    EXPECT_EQ(crop.changed_at, t1);
  }
}

TEST(LogoCrop, TheSquareNeverLeavesThePicture) {
  LogoCrop crop = crop_of(1000, 600);
  crop.side = 100;
  crop.center_x = 990;
  crop.center_y = -40;
  crop.output = EncodedLogo{};
  crop_view_clamp(crop, t1);
  EXPECT_EQ(crop.center_x, 950);
  EXPECT_EQ(crop.center_y, 50);
  EXPECT_EQ(crop.zoom, 6);
  EXPECT_FALSE(crop.output);
}

TEST(LogoCrop, KeysNudgeByOneOrTenPixelsAndChangesEncodeOnceSettled) {
  const struct {
    bool left, right, up, down, shift;
    float x, y;
  } keys[] = {
      {false, false, false, false, false, 0, 0}, {false, true, false, false, false, 1, 0},
      {true, false, false, false, false, -1, 0}, {false, false, true, false, true, 0, -10},
      {false, true, false, true, true, 10, 10},  {true, true, false, false, false, 0, 0},
      {true, false, true, true, true, -10, 0},
  };
  for (const auto& k : keys)
    EXPECT_EQ(crop_nudge(k.left, k.right, k.up, k.down, k.shift), std::pair(k.x, k.y))
        << k.left << k.right << k.up << k.down << k.shift;

  using std::chrono::milliseconds;
  const struct {
    std::optional<milliseconds> changed_ago;
    bool due;
  } encodes[] = {{std::nullopt, false}, {milliseconds(0), false}, {milliseconds(249), false},
                 {milliseconds(250), true}, {milliseconds(4000), true}};
  for (const auto& e : encodes) {
    LogoCrop c = crop_of(100, 100);
    c.changed_at.reset();
    if (e.changed_ago) c.changed_at = t1 - *e.changed_ago;
    EXPECT_EQ(crop_encode_due(c, t1), e.due) << (e.changed_ago ? e.changed_ago->count() : -1);
  }
}

// The picture fills the canvas along its longer side, centred along the
// other; the square sits on it at the picture's scale.
TEST(LogoCrop, LayoutFitsThePictureAndPlacesTheSquare) {
  const struct {
    std::uint32_t w, h;
    float cx, cy, side;
    CropLayout want;
  } cases[] = {
      {96, 64, 48, 32, 64, {320.0f / 96, 10, 20 + 320.0f / 6, 320, 640.0f / 3, 10 + 160.0f / 3, 20 + 320.0f / 6,
                            10 + 160.0f / 3 + 640.0f / 3, 20 + 320.0f / 6 + 640.0f / 3}},
      {64, 128, 32, 96, 32, {2.5f, 10 + 80, 20, 160, 320, 10 + 80 + 40, 20 + 200, 10 + 80 + 120, 20 + 280}},
      {320, 320, 100, 200, 20, {1, 10, 20, 320, 320, 10 + 90, 20 + 190, 10 + 110, 20 + 210}},
  };
  for (const auto& c : cases) {
    LogoCrop crop = crop_of(c.w, c.h);
    crop.center_x = c.cx;
    crop.center_y = c.cy;
    crop.side = c.side;
    const CropLayout l = crop_layout(crop, 320, 10, 20);
    const float got[] = {l.scale, l.pic_x, l.pic_y, l.pic_w, l.pic_h, l.sq_x0, l.sq_y0, l.sq_x1, l.sq_y1};
    const float want[] = {c.want.scale, c.want.pic_x, c.want.pic_y, c.want.pic_w, c.want.pic_h,
                          c.want.sq_x0, c.want.sq_y0, c.want.sq_x1, c.want.sq_y1};
    for (std::size_t i = 0; i < std::size(got); ++i) EXPECT_NEAR(got[i], want[i], 1e-3) << c.w << "x" << c.h << " #" << i;
  }
}

// A press takes the handle wherever its 14-point area lies, the half over
// the square included; the square elsewhere inside; nothing outside both.
// Where the handles of a tiny square overlap, the first in order wins.
TEST(LogoCrop, HandlesTakeThePressBeforeTheSquare) {
  const std::optional<int> none;
  const int sq = kCropSquareGrip;
  // The square's screen corners: (100, 50) and (300, 250).
  const CropLayout l{1, 0, 0, 400, 300, 100, 50, 300, 250};
  const struct {
    float x, y;
    std::optional<int> grip;
  } presses[] = {
      {100, 50, 0},  {106, 56, 0},  {94, 44, 0},  {92.5f, 50, none},  {107, 56, sq},  // top-left: centre, inner, outer half
      {294, 56, 1},  {306, 44, 1},  {106, 244, 2}, {94, 256, 2},  {294, 244, 3},
      {306, 256, 3}, {300, 250, 3}, {307, 250, none}, {300, 257, none},
      {200, 150, sq}, {200, 51, sq}, {200, 46, none}, {299, 150, sq}, {300, 150, none}, {50, 20, none},
  };
  for (const auto& p : presses) EXPECT_EQ(crop_grip_at(l, p.x, p.y), p.grip) << p.x << ", " << p.y;

  // A 16-pixel square of a 4000-pixel picture: 1.28 points on screen.
  LogoCrop big = crop_of(4000, 3000);
  big.side = 16;
  crop_view_clamp(big, t1);
  const CropLayout t = crop_layout(big, 320, 0, 0);
  const float mx = (t.sq_x0 + t.sq_x1) / 2, my = (t.sq_y0 + t.sq_y1) / 2;
  EXPECT_EQ(crop_grip_at(t, mx, my), 0);
  EXPECT_EQ(crop_grip_at(t, t.sq_x1 + 6, t.sq_y0 - 6), 1);
  EXPECT_EQ(crop_grip_at(t, t.sq_x0 - 6, t.sq_y1 + 6), 2);
  EXPECT_EQ(crop_grip_at(t, t.sq_x1 + 6, t.sq_y1 + 6), 3);
}

TEST(BrandFetch, DownloadsTheLogoOnlyWhenTheShownOneIsNotTheRecords) {
  struct Case {
    bool has_logo;
    std::optional<std::int64_t> stamp, updated;
    bool download;
  };
  const Case cases[] = {
      {false, std::nullopt, 5, false}, {false, 5, 5, false},       {true, std::nullopt, 5, true},
      {true, 5, std::nullopt, true},   {true, 5, 6, true},         {true, 5, 5, false},
  };
  for (const auto& c : cases) {
    cloud::Branding b;
    b.has_logo = c.has_logo;
    b.updated_at = c.updated;
    EXPECT_EQ(logo_download_needed(b, c.stamp), c.download) << c.has_logo << " " << c.stamp.value_or(-1);
  }
}

TEST(BrandText, StoredLogoLine) {
  const std::string pattern = "Stored logo: {mime}, {size}";
  EXPECT_EQ(logo_stored_text(pattern, "image/png", 2048), "Stored logo: PNG, 2.0 KB");
  EXPECT_EQ(logo_stored_text(pattern, "image/svg+xml", 5), "Stored logo: SVG+XML, 5 B");
  EXPECT_EQ(logo_stored_text(pattern, "webp", std::nullopt), "Stored logo: WEBP, 0 B");
  EXPECT_EQ(logo_stored_text(pattern, std::nullopt, 1), "Stored logo: , 1 B");
  EXPECT_EQ(logo_stored_text("{mime}/{mime}", "image/jpeg", 1), "JPEG/JPEG");
  EXPECT_EQ(logo_output_text({std::vector<std::uint8_t>(2048), "image/png", 512}), "2.0 KB \u00B7 PNG 512\u00D7512");
  EXPECT_EQ(logo_output_text({std::vector<std::uint8_t>(5), "image/jpeg", 16}), "5 B \u00B7 JPEG 16\u00D716");
  EXPECT_EQ(trim_brand_name("\u00A0 Acme \u3000"), "Acme");
}

// Textures the results make and release, by name of the bytes.
struct FakeTextures final : BrandTextures {
  std::optional<TextureId> make_logo(const std::string& bytes) override {
    if (bytes == "bad") return std::nullopt;
    live[++next] = bytes;
    return next;
  }
  void release(TextureId id) override { live.erase(id); }
  std::map<TextureId, std::string> live;
  TextureId next = 0;
};

std::string english(std::string_view key) { return "[" + std::string(key) + "]"; }

cloud::Branding record(std::string name, bool has_logo, std::optional<std::int64_t> updated) {
  cloud::Branding b;
  b.allowed = true;
  b.name = std::move(name);
  b.has_logo = has_logo;
  b.updated_at = updated;
  return b;
}

TEST(BrandResults, FetchesKeepOrDropTheLogoAndReplaceTheTypedName) {
  BrandState s;
  FakeTextures tex;
  s.fetching = true;
  s.name_input = "typed, not saved";
  s.status_text = "Logo saved.";
  apply_brand_msg(s, BrandLoaded{record("Acme", true, 7), "png-1"}, tex, english);
  EXPECT_FALSE(s.fetching);
  EXPECT_EQ(s.name_input, "Acme");
  ASSERT_TRUE(s.logo_texture);
  EXPECT_EQ(tex.live.at(*s.logo_texture), "png-1");
  EXPECT_EQ(s.logo_stamp, 7);
  EXPECT_EQ(s.status_text, "Logo saved.");

  // A logo without bytes, or bytes that do not decode, keep what is shown.
  apply_brand_msg(s, BrandLoaded{record("Acme", true, 9), std::nullopt}, tex, english);
  apply_brand_msg(s, BrandLoaded{record("Acme", true, 9), "bad"}, tex, english);
  EXPECT_EQ(tex.live.size(), 1u);
  EXPECT_EQ(s.logo_stamp, 7);

  // An error changes nothing but the error line.
  s.fetching = true;
  apply_brand_msg(s, BrandLoaded{std::string("network: refused"), std::nullopt}, tex, english);
  EXPECT_FALSE(s.fetching);
  EXPECT_EQ(s.error_text, "network: refused");
  EXPECT_EQ(s.brand_record->updated_at, 9);
  EXPECT_TRUE(s.logo_texture);

  apply_brand_msg(s, BrandLoaded{record("Acme", false, 10), std::nullopt}, tex, english);
  EXPECT_FALSE(s.logo_texture);
  EXPECT_FALSE(s.logo_stamp);
  EXPECT_TRUE(tex.live.empty());
  EXPECT_FALSE(s.error_text);
}

TEST(BrandResults, EditsConfirmCloseTheDialogAndKeepItOnFailure) {
  BrandState s;
  FakeTextures tex;
  // A name save: the stamp follows only while a logo is shown.
  s.saving = true;
  apply_brand_msg(s, BrandNameSaved{record("Acme Ltd", false, 3)}, tex, english);
  EXPECT_FALSE(s.saving);
  EXPECT_EQ(s.name_input, "Acme Ltd");
  EXPECT_FALSE(s.logo_stamp);
  EXPECT_EQ(s.status_text, "[brand.name_saved]");
  EXPECT_EQ(s.toast_text, "[brand.name_saved]");

  // A failed upload keeps the dialog (Save can be pressed again).
  s.crop_dialog = LogoCrop{};
  s.toast_text.reset();
  s.saving = true;
  apply_brand_msg(s, BrandLogoSaved{std::string("logo too large (600.0 KB; max 512.0 KB)"), "x"}, tex, english);
  EXPECT_FALSE(s.saving);
  EXPECT_TRUE(s.crop_dialog);
  EXPECT_EQ(s.error_text, "logo too large (600.0 KB; max 512.0 KB)");
  EXPECT_FALSE(s.toast_text);

  // Saved with bytes that do not decode: still closes and confirms.
  apply_brand_msg(s, BrandLogoSaved{record("Acme Ltd", true, 4), "bad"}, tex, english);
  EXPECT_FALSE(s.crop_dialog);
  EXPECT_FALSE(s.logo_texture);
  EXPECT_FALSE(s.error_text);
  EXPECT_EQ(s.status_text, "[brand.logo_saved]");
  apply_brand_msg(s, BrandLogoSaved{record("Acme Ltd", true, 5), "png-2"}, tex, english);
  EXPECT_EQ(s.logo_stamp, 5);
  apply_brand_msg(s, BrandNameSaved{record("Acme", true, 6)}, tex, english);
  EXPECT_EQ(s.logo_stamp, 6);

  apply_brand_msg(s, BrandLogoRemoved{record("Acme", false, 8)}, tex, english);
  EXPECT_FALSE(s.logo_texture);
  EXPECT_FALSE(s.logo_stamp);
  EXPECT_TRUE(tex.live.empty());
  EXPECT_EQ(s.status_text, "[brand.logo_removed]");
}

TEST(BrandResults, SendsAfterTheRecordWentAreDropped) {
  auto s = std::make_unique<BrandState>();
  BrandSender tx = s->sender();
  EXPECT_TRUE(tx.send(BrandNameSaved{std::string("x")}));
  EXPECT_EQ(s->take_messages().size(), 1u);
  s.reset();
  EXPECT_FALSE(tx.send(BrandNameSaved{std::string("y")}));
}

}  // namespace
}  // namespace zorva::gui
