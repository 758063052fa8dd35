/*
 * Checks the searches over two lists: past speed tests, narrowed by transport and typed text, and
 * a storage listing, narrowed by name. Typed text goes through normalize_query first, so the
 * filters meet it trimmed and in lower case.
 */
#include "format/filters.hpp"

#include <gtest/gtest.h>

namespace zorva::gui {
namespace {

// Keeps the index half of each pair, which counts in the unfiltered history: a single hit on h[1]
// gives {1}, not {0}.
std::vector<std::size_t> positions(const std::vector<std::pair<std::size_t, const SpeedtestHistoryEntry*>>& r) {
  std::vector<std::size_t> out;
  for (const auto& [i, e] : r) out.push_back(i);
  return out;
}

TEST(FiltersTest, SpeedtestHistoryByTransportAndQuery) {
  std::vector<SpeedtestHistoryEntry> h(3);
  h[0] = {0, false, 8, false, {{"eth0"}}, "203.0.113.7"};
  h[1] = {0, true, 8, true, {{"eth0"}, {"Wi-Fi"}}, std::nullopt};
  h[2] = {0, true, 4, false, {}, "198.51.100.1"};
  EXPECT_NE(speedtest_search_line(h[0]).find("QUIC \u00D78 eth0 203.0.113.7"), std::string::npos);
  // The 8 of an entry with two interfaces is shown split between them, as 2×4.
  EXPECT_NE(speedtest_search_line(h[1]).find("HTTPS \u00B7 2\u00D74 eth0+Wi-Fi"), std::string::npos);
  struct Case {
    std::uint8_t transport;
    const char* typed;
    std::vector<std::size_t> want;
  };
  // Both conditions must hold: "eth0" is in h[0] and h[1], but transport 2 leaves only h[1]. An
  // unknown transport such as 9 filters nothing, like 0.
  const Case cases[] = {
      {0, "", {0, 1, 2}},     {1, "", {0}},           {2, "", {1, 2}},        {9, "", {0, 1, 2}},
      {0, "  WI-FI ", {1}},   {0, "198.51", {2}},     {2, "eth0", {1}},       {0, "nothing", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(positions(speedtest_history_filter(h, c.transport, normalize_query(c.typed))), c.want) << c.typed;
  }
}

TEST(FiltersTest, StorageListingKeepsOrderAndMatchesUnicodeCase) {
  const std::vector<StorageListEntry> listing = {{"Фото"}, {"Report.PDF"}, {"фотоальбом"}, {"notes.txt"}};
  auto names = [](const std::vector<StorageListEntry>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.name);
    return out;
  };
  // Lower-casing must reach beyond ASCII here, or the capital Cyrillic query would miss both
  // names.
  EXPECT_EQ(names(storage_list_filter(listing, normalize_query("ФОТО"))),
            (std::vector<std::string>{"Фото", "фотоальбом"}));
  EXPECT_EQ(names(storage_list_filter(listing, normalize_query(" pdf "))), (std::vector<std::string>{"Report.PDF"}));
  EXPECT_EQ(storage_list_filter(listing, "").size(), 4u);
}

}  // namespace
}  // namespace zorva::gui
