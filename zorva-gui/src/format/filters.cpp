/*
 * Finds the rows of a list that match a search text by putting each row into one searchable
 * string, lower-casing it and looking for the query inside. The query is compared as passed in, so
 * it needs normalize_query first: one still holding "A" would miss an "a". An empty query skips
 * the text work.
 */
#include "format/filters.hpp"

#include "format/format.hpp"
#include "format/text.hpp"

#include <zorva/core/utf8.hpp>

#include <algorithm>

namespace zorva::gui {

std::string normalize_query(std::string_view typed) {
  return to_lower_unicode(core::trim_unicode_whitespace(typed));
}

std::string speedtest_search_line(const SpeedtestHistoryEntry& e) {
  const char* transport = e.https ? "HTTPS" : "QUIC";
  std::string summary;
  if (e.multiconnect) {
    const std::uint64_t links = std::max<std::uint64_t>(1, e.links.size());
    // The remainder is dropped: 8 streams over 3 links read as 3×2. The floor on links prevents a
    // division by zero for an empty list, the one here a shown 0.
    const std::uint64_t per_link = std::max<std::uint64_t>(1, e.streams / links);
    summary = std::string(transport) + " \u00b7 " + std::to_string(links) + "\u00d7" +
              std::to_string(per_link);
  } else {
    summary = std::string(transport) + " \u00d7" + std::to_string(e.streams);
  }
  std::string names;
  for (const auto& link : e.links) {
    if (!names.empty()) names += "+";
    names += link.name;
  }
  return format_local_time_ms(e.date_time) + " " + summary + " " + names + " " + e.my_ip.value_or("");
}

std::vector<std::pair<std::size_t, const SpeedtestHistoryEntry*>> speedtest_history_filter(
    const std::vector<SpeedtestHistoryEntry>& history, std::uint8_t transport_filter,
    std::string_view query) {
  std::vector<std::pair<std::size_t, const SpeedtestHistoryEntry*>> out;
  for (std::size_t i = 0; i < history.size(); ++i) {
    const auto& e = history[i];
    if (transport_filter == 1 && e.https) continue;
    if (transport_filter == 2 && !e.https) continue;
    if (!query.empty() && to_lower_unicode(speedtest_search_line(e)).find(query) == std::string::npos)
      continue;
    // The pointer refers into `history`, so the result must not outlive that vector or any change
    // that moves its elements.
    out.emplace_back(i, &e);
  }
  return out;
}

std::vector<StorageListEntry> storage_list_filter(const std::vector<StorageListEntry>& listing,
                                                  std::string_view query) {
  std::vector<StorageListEntry> out;
  for (const auto& e : listing) {
    if (query.empty() || to_lower_unicode(e.name).find(query) != std::string::npos) out.push_back(e);
  }
  return out;
}

}  // namespace zorva::gui
