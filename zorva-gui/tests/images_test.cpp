#include "icon/app_icon.hpp"
#include "platform/images.hpp"
#include "platform/running_marker.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace zorva::gui {
namespace {

TEST(ImagesTest, PngRoundTripAndSniffing) {
  const IconImage icon = make_app_icon();
  ASSERT_EQ(icon.rgba.size(), 64u * 64 * 4);
  const RgbaImage src{64, 64, icon.rgba};
  const auto png = encode_png(src);
  EXPECT_EQ(sniff_image(png), ImageKind::Png);
  const auto back = decode_image(png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 64);
  EXPECT_EQ(back->rgba, icon.rgba);
  EXPECT_FALSE(decode_image(png, 63 * 63));  // above the pixel limit
  std::vector<std::uint8_t> cut(png.begin(), png.begin() + 40);
  EXPECT_FALSE(decode_image(cut));
  const std::uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xE0};
  EXPECT_EQ(sniff_image(jpeg), ImageKind::Jpeg);
  const std::uint8_t webp[] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
  EXPECT_EQ(sniff_image(webp), ImageKind::Webp);
  EXPECT_FALSE(decode_image(webp));
  const std::uint8_t text[] = {'h', 'i'};
  EXPECT_EQ(sniff_image(text), ImageKind::Unknown);
}

TEST(RunningMarkerTest, HeldMarkerIsSeenAndNeverRefusesASecond) {
  const auto file = std::filesystem::temp_directory_path() / ("zgui_marker_" + std::to_string(::getpid()));
  EXPECT_FALSE(desktop_program_running(file));
  {
    RunningMarker first(file);
    ASSERT_TRUE(first.held());
    RunningMarker second(file);  // a second instance starts as well
    EXPECT_TRUE(second.held());
    EXPECT_TRUE(desktop_program_running(file));
  }
  EXPECT_FALSE(desktop_program_running(file));
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace zorva::gui
