// The start page's rules: the VPN adapter search, the clipboard's code
// test, the card grid and the card captions, which wrap whole in every
// language at the card widths the grid gives.
#include "headless_frames.hpp"
#include "main/start_logic.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace zorva::gui {
namespace {

TEST(StartLogic, VpnAdapterSearch) {
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{"WireGuard Tunnel"}, "WireGuard Tunnel"},
      {{"Wi-Fi", "Ethernet"}, std::nullopt},
      {{"tun"}, std::nullopt},
      {{"tun7"}, "tun7"},
      {{"tun0a"}, std::nullopt},
      {{"wg"}, std::nullopt},
      {{"eth0", "wg0", "tailscale0"}, "wg0"},
      {{"lo", "utun3"}, "utun3"},
      {{"tap1"}, "tap1"},
      {{"TUN12"}, "TUN12"},
      {{"Mullvad"}, "Mullvad"},
      {{"ProtonVPN"}, "ProtonVPN"},
      {{"ЛокальнаяVPN"}, "ЛокальнаяVPN"},
      {{"docker0", "zt7nnig26"}, std::nullopt},
      {{"ZeroTier One"}, "ZeroTier One"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_vpn_adapter(c.names), c.want) << (c.names.empty() ? "" : c.names[0]);
}

TEST(StartLogic, ClipboardTransferCode) {
  const std::string caps = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const std::string ten_dashes = "alpha-bravo-charlie-delta-echo-fox-golf-hotel-india-juliet-kilo";
  const std::string eleven = ten_dashes + "-lima";
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {caps, true},
      {"abcdefghijklmnopqrstuvwxyz", false},
      {caps.substr(0, 25), false},
      {"ABCDEFGHIJKLMNOPQRSTUVWXY2", true},
      {"ABCDEFGHIJKLMNOPQRSTUVWXY1", false},
      {std::string(120, 'A'), true},
      {std::string(121, 'A'), false},
      {ten_dashes, false},
      {eleven, true},
      {"alpha--bravo-charlie-delta-echo-fox-golf-hotel-india-juliet-kilo", false},
      {"-" + eleven, false},
      {eleven + "-", false},
      {"Alpha" + eleven.substr(5), false},
      {" " + caps, false},  // the page trims first
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_transfer_code(c.text), c.want) << c.text;
}

TEST(StartLogic, CardGrid) {
  struct Case {
    float width;
    std::size_t per_row;
    float card;
  };
  const Case cases[] = {{900, 3, 260}, {640, 3, 200}, {639, 2, 260}, {600, 2, 260}, {440, 2, 210},
                        {300, 1, 260}, {150, 1, 150}, {0, 1, 0}};
  for (const auto& c : cases) {
    const CardGrid g = card_grid(c.width);
    EXPECT_EQ(g.per_row, c.per_row) << c.width;
    EXPECT_FLOAT_EQ(g.card_width, c.card) << c.width;
  }
}

// The three captions wrap at word boundaries inside the card in every
// language: no line is wider than the caption area, nothing is cut, and at
// the widths of a 1280 and a 600 point window the caption ends inside the
// 160-point card.
TEST_F(HeadlessFrames, CardCaptionsWrapWholeInEveryLanguage) {
  // Text is measured inside a frame, as the page does.
  ImGui::GetIO().DeltaTime = 1.0f / 60;
  ImGui::NewFrame();
  ImGui::Begin("measure");
  for (const auto& lang : kLanguages) {
    set_language(lang.code);
    for (const char* key : {"start.send_caption", "start.receive_caption", "request.caption"}) {
      const std::string caption = translate(key);
      for (const float card : {260.0f, 245.0f, 200.0f}) {
        const auto lines = ui::wrap_lines(caption, 13, card - 28);
        std::string joined;
        for (const auto& l : lines) {
          EXPECT_LE(ui::text_size(l, 13).x, card - 28 + 0.5f) << lang.code << " " << key << ": " << l;
          joined += (joined.empty() ? "" : " ") + l;
        }
        EXPECT_EQ(joined, caption) << lang.code << " " << key;
        const float height = ui::text_size("Ag", 13).y * static_cast<float>(lines.size());
        if (card >= 245) EXPECT_LE(104 + height, 160.0f) << lang.code << " " << key << " at " << card;
      }
    }
  }
  ImGui::End();
  ImGui::Render();
  set_language("en");
}

}  // namespace
}  // namespace zorva::gui
