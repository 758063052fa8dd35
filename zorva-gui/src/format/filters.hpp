// Search filters of two lists: the speed-test history and the storage
// listing. The page trims the query and lower-cases it (full Unicode); the
// filters match it as a substring of a lower-cased line, keep the list order
// and run every frame over the whole list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorva::gui {

struct SpeedtestLink {
  std::string name;
};

// The fields of one speed-test run that the search looks at.
struct SpeedtestHistoryEntry {
  std::int64_t date_time = 0;  // start, ms since the Unix epoch
  bool https = false;          // transport: HTTPS when set, else QUIC
  std::uint64_t streams = 0;
  bool multiconnect = false;
  std::vector<SpeedtestLink> links;
  std::optional<std::string> my_ip;
};

struct StorageListEntry {
  std::string name;
};

// The page's own form of a typed query.
std::string normalize_query(std::string_view typed);

// The text a run is searched in: local date and time, transport summary
// ("QUIC ×8", or "HTTPS · 2×4" with multiconnect), link names joined with
// "+", the public address.
std::string speedtest_search_line(const SpeedtestHistoryEntry& entry);

// (position in the full history, entry) of every run that passes the
// transport filter (0 all, 1 QUIC only, 2 HTTPS only, other values all) and
// the query.
std::vector<std::pair<std::size_t, const SpeedtestHistoryEntry*>> speedtest_history_filter(
    const std::vector<SpeedtestHistoryEntry>& history, std::uint8_t transport_filter,
    std::string_view query);

// Copies of the entries whose lower-cased name contains the query.
std::vector<StorageListEntry> storage_list_filter(const std::vector<StorageListEntry>& listing,
                                                  std::string_view query);

}  // namespace zorva::gui
