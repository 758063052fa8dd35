// The start page's pure rules: the VPN adapter search, the clipboard's
// transfer-code test and the card grid. No drawing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::gui {

// Words whose presence in a lower-cased adapter name marks a VPN, in order.
inline constexpr std::string_view kVpnNameWords[] = {"vpn",       "warp",      "cloudflare", "wintun",
                                                     "wireguard", "tailscale", "nordlynx",   "mullvad",
                                                     "zerotier",  "hamachi",   "hotspotshield"};

// The first adapter name (as listed) that names a VPN: it contains one of
// the words after full Unicode lower-casing, or it is "wg", "utun", "tun" or
// "tap" followed by ASCII digits only.
std::optional<std::string> find_vpn_adapter(const std::vector<std::string>& adapter_names);

// A clipboard text that may be joined as a transfer code: 26 to 120 bytes,
// and either only base32 capitals and digits 2-7, or a word code (at least
// 11 "-", only a-z and "-", no "--", neither starting nor ending with "-").
bool looks_like_transfer_code(std::string_view text);

// The card grid at available width `w`: cards per row and card width.
struct CardGrid {
  std::size_t per_row = 3;
  float card_width = 260;
};
CardGrid card_grid(float available_width);

}  // namespace zorva::gui
