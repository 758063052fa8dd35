// The upload journal: the per-account file `cloud_uploads.json` in the
// active account's user directory, which remembers unfinished multipart
// uploads (so that a later upload of the same unchanged file resumes) and
// the last lane measurement against each server. Read and written whole
// through core's protected-file routines (sealed while a profile key is
// held, replaced in one step); every update holds `cloud_uploads.json.lock`.
// Nothing here reports an error: a journal that cannot be read is empty, one
// that cannot be written is not updated. Blocking (one small file).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zorva::cloud {

struct ResumeEntry {
  std::string upload_id;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // Unix seconds, 0: unknown
  std::uint64_t part_size = 0;
  std::uint32_t part_count = 0;
  friend bool operator==(const ResumeEntry&, const ResumeEntry&) = default;
};

// Rates in bytes per second.
struct SpeedtestRecord {
  std::uint64_t mb = 0;
  std::uint64_t parallel = 0;
  double single_up_bps = 0, parallel_up_bps = 0, single_down_bps = 0, parallel_down_bps = 0;
  std::optional<std::string> protocol;
  std::optional<double> quic_up_bps;
  std::int64_t at = 0;  // Unix seconds when stored
  friend bool operator==(const SpeedtestRecord&, const SpeedtestRecord&) = default;
};

struct ResumeStore {
  std::map<std::string, ResumeEntry> uploads;         // by cloud destination path
  std::map<std::string, SpeedtestRecord> speedtests;  // by storage base URL
  friend bool operator==(const ResumeStore&, const ResumeStore&) = default;
};

// The store from its file text; nothing when the text is not a journal.
std::optional<ResumeStore> parse_cloud_journal(std::string_view text);
// Indented (two spaces), "uploads" before "speedtests".
std::string cloud_journal_text(const ResumeStore& store);

// user_dir/cloud_uploads.json, or nothing without a user directory.
std::optional<std::filesystem::path> cloud_journal_path();
ResumeStore load_cloud_journal();
void save_cloud_journal(const ResumeStore& store);

void journal_put_upload(const std::string& path, const ResumeEntry& entry);
void journal_remove_upload(const std::string& path);
std::optional<SpeedtestRecord> saved_speedtest(const std::string& base_url);
// Sets `at` to now.
void store_speedtest(const std::string& base_url, SpeedtestRecord record);
void forget_speedtest(const std::string& base_url);
// None when ZORVA_CLOUD_SPEEDTEST_TUNE is "0", "no", "off" or "false"
// (trimmed, any case); otherwise `saved_speedtest`.
std::optional<SpeedtestRecord> tuned_speedtest(const std::string& base_url);

}  // namespace zorva::cloud
