#include <zorva/cloud/journal.hpp>
#include <zorva/cloud/texts.hpp>

#include <zorva/core/file_lock.hpp>
#include <zorva/core/json.hpp>
#include <zorva/core/sealed_file.hpp>
#include <zorva/core/user_dirs.hpp>

#include "client/frame.hpp"
#include "records/read_record.hpp"

#include <cctype>
#include <chrono>
#include <functional>
#include <span>

namespace zorva::cloud {

namespace {

using json::Reader;

// How long an update waits for another program's update of the journal.
constexpr std::chrono::milliseconds kLockWait{10'000};

constexpr auto read_fields = detail::read_record;

ResumeEntry read_entry(Reader& r) {
  ResumeEntry e;
  read_fields(r, "ResumeEntry", {"upload_id", "size", "mtime", "part_size", "part_count"}, 0b11111,
              [&](std::size_t i, Reader& v) {
                if (i == 0) e.upload_id = v.read_string();
                if (i == 1) e.size = v.read_u64();
                if (i == 2) e.mtime = v.read_i64();
                if (i == 3) e.part_size = v.read_u64();
                if (i == 4) e.part_count = v.read_u32();
              });
  return e;
}

SpeedtestRecord read_record(Reader& r) {
  SpeedtestRecord s;
  read_fields(r, "SpeedtestRecord",
              {"mb", "parallel", "single_up_bps", "parallel_up_bps", "single_down_bps", "parallel_down_bps",
               "protocol", "quic_up_bps", "at"},
              0b111111, [&](std::size_t i, Reader& v) {
                switch (i) {
                  case 0: s.mb = v.read_u64(); break;
                  case 1: s.parallel = v.read_u64(); break;
                  case 2: s.single_up_bps = v.read_f64(); break;
                  case 3: s.parallel_up_bps = v.read_f64(); break;
                  case 4: s.single_down_bps = v.read_f64(); break;
                  case 5: s.parallel_down_bps = v.read_f64(); break;
                  case 6: s.protocol = v.read_null() ? std::nullopt : std::optional<std::string>(v.read_string()); break;
                  case 7: s.quic_up_bps = v.read_null() ? std::nullopt : std::optional<double>(v.read_f64()); break;
                  case 8: s.at = v.read_i64(); break;
                  default: break;
                }
              });
  return s;
}

ResumeStore read_store(Reader& r) {
  ResumeStore st;
  read_fields(r, "ResumeStore", {"uploads", "speedtests"}, 0, [&](std::size_t i, Reader& v) {
    if (i == 0) v.read_map([&](std::string key, Reader& e) { st.uploads[std::move(key)] = read_entry(e); });
    if (i == 1) v.read_map([&](std::string key, Reader& e) { st.speedtests[std::move(key)] = read_record(e); });
  });
  return st;
}

std::int64_t now_unix() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : s.count();
}

// Runs load → change → save under the journal's lock; `change` says whether
// anything changed (nothing is written otherwise). Without a user directory
// or the lock, nothing happens.
void update(const std::function<bool(ResumeStore&)>& change) {
  auto path = cloud_journal_path();
  if (!path) return;
  auto lock = core::lock_file(path->parent_path() / texts::kJournalLockFile, kLockWait);
  if (!lock) return;
  ResumeStore st = load_cloud_journal();
  if (change(st)) save_cloud_journal(st);
}

}  // namespace

std::optional<ResumeStore> parse_cloud_journal(std::string_view text) {
  auto r = json::read_text<ResumeStore>(text, read_store);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::string cloud_journal_text(const ResumeStore& st) {
  json::Writer w(/*pretty=*/true);
  w.begin_object();
  w.key("uploads").begin_object();
  for (const auto& [path, e] : st.uploads) {
    w.key(path).begin_object();
    w.key("upload_id").string(e.upload_id);
    w.key("size").u64(e.size);
    w.key("mtime").i64(e.mtime);
    w.key("part_size").u64(e.part_size);
    w.key("part_count").u64(e.part_count);
    w.end_object();
  }
  w.end_object();
  w.key("speedtests").begin_object();
  for (const auto& [url, s] : st.speedtests) {
    w.key(url).begin_object();
    w.key("mb").u64(s.mb);
    w.key("parallel").u64(s.parallel);
    w.key("single_up_bps").f64(s.single_up_bps);
    w.key("parallel_up_bps").f64(s.parallel_up_bps);
    w.key("single_down_bps").f64(s.single_down_bps);
    w.key("parallel_down_bps").f64(s.parallel_down_bps);
    w.key("protocol");
    if (s.protocol) w.string(*s.protocol); else w.null();
    w.key("quic_up_bps");
    if (s.quic_up_bps) w.f64(*s.quic_up_bps); else w.null();
    w.key("at").i64(s.at);
    w.end_object();
  }
  w.end_object();
  w.end_object();
  return w.take();
}

std::optional<std::filesystem::path> cloud_journal_path() {
  auto dir = core::user_dir();
  if (!dir) return std::nullopt;
  return *dir / texts::kJournalFile;
}

ResumeStore load_cloud_journal() {
  auto path = cloud_journal_path();
  if (!path) return {};
  auto bytes = core::read_protected(*path);
  if (!bytes || !*bytes) return {};
  return parse_cloud_journal(**bytes).value_or(ResumeStore{});
}

void save_cloud_journal(const ResumeStore& st) {
  auto path = cloud_journal_path();
  if (!path) return;
  (void)core::write_protected(*path, cloud_journal_text(st));
}

void journal_put_upload(const std::string& path, const ResumeEntry& entry) {
  update([&](ResumeStore& st) {
    st.uploads[path] = entry;
    return true;
  });
}

void journal_remove_upload(const std::string& path) {
  update([&](ResumeStore& st) { return st.uploads.erase(path) > 0; });
}

std::optional<SpeedtestRecord> saved_speedtest(const std::string& base_url) {
  ResumeStore st = load_cloud_journal();
  auto it = st.speedtests.find(base_url);
  if (it == st.speedtests.end()) return std::nullopt;
  return it->second;
}

void store_speedtest(const std::string& base_url, SpeedtestRecord record) {
  record.at = now_unix();
  update([&](ResumeStore& st) {
    st.speedtests[base_url] = record;
    return true;
  });
}

void forget_speedtest(const std::string& base_url) {
  update([&](ResumeStore& st) { return st.speedtests.erase(base_url) > 0; });
}

std::optional<SpeedtestRecord> tuned_speedtest(const std::string& base_url) {
  if (auto v = env_text(texts::kSpeedtestTuneVariable)) {
    std::string_view t = *v;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    std::string low(t);
    for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (low == "0" || low == "no" || low == "off" || low == "false") return std::nullopt;
  }
  return saved_speedtest(base_url);
}

}  // namespace zorva::cloud
