/*
 * Tests adapter names and clipboard text against fixed patterns, and works out how many cards fit
 * a given width. The three public functions are independent of each other. They hold no state, so
 * each result follows from the arguments and the constants here alone.
 */
#include "main/start_logic.hpp"

#include "format/text.hpp"

#include <algorithm>
#include <cmath>

namespace zorva::gui {
namespace {

constexpr float kGap = 20, kMaxCard = 260, kThreeInARow = 640, kCardStep = 220;

// A bare stem is refused first, because all_of is true on an empty range: "wg0" passes, "wg" and
// "wg0a" do not.
bool numbered(std::string_view name, std::string_view stem) {
  if (!name.starts_with(stem) || name.size() == stem.size()) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(stem.size()), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> find_vpn_adapter(const std::vector<std::string>& adapter_names) {
  for (const auto& name : adapter_names) {
    const std::string lower = to_lower_unicode(name);
    const bool word = std::any_of(std::begin(kVpnNameWords), std::end(kVpnNameWords),
                                  [&](std::string_view w) { return lower.find(w) != std::string::npos; });
    if (word || numbered(lower, "wg") || numbered(lower, "utun") || numbered(lower, "tun") || numbered(lower, "tap"))
      return name;
  }
  return std::nullopt;
}

bool looks_like_transfer_code(std::string_view t) {
  if (t.size() < 26 || t.size() > 120) return false;
  const bool base32 =
      std::all_of(t.begin(), t.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); });
  if (base32) return true;
  const auto dashes = std::count(t.begin(), t.end(), '-');
  const bool letters = std::all_of(t.begin(), t.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
  return dashes >= 11 && letters && t.find("--") == std::string_view::npos && t.front() != '-' && t.back() != '-';
}

CardGrid card_grid(float w) {
  CardGrid g;
  if (w >= kThreeInARow) {
    g.per_row = 3;
    g.card_width = (w - 2 * kGap) / 3;
  } else {
    // n cards have n - 1 gaps, so one gap is added before dividing. At 420 this gives 440 / 220 =
    // 2 cards of 200; at 100 it gives 0, raised to 1.
    const float n = std::floor((w + kGap) / kCardStep);
    g.per_row = static_cast<std::size_t>(std::clamp(n, 1.0f, 3.0f));
    g.card_width = (w - static_cast<float>(g.per_row - 1) * kGap) / static_cast<float>(g.per_row);
  }
  g.card_width = std::min(g.card_width, kMaxCard);
  return g;
}

}  // namespace zorva::gui
