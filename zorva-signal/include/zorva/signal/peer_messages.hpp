// JSON control records of the peer protocol. Each travels as the body of a
// frame whose kind names the record; the JSON holds no type tag. Readers take
// the frame body (text; object or array form, errors with position); writers
// give compact text with keys in record order.
#pragma once

#include <zorva/core/blake3.hpp>
#include <zorva/core/result.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorva::signal {

// Frame kinds of the peer protocol that carry the records below.
enum class PeerFrame : std::uint8_t {
  Hello = 1, ResumeState = 2, Ack = 3, Done = 4, ProtoError = 5, Catalog = 6, Select = 7,
  SpeedTest = 8, FecNack = 9, SpeedInvite = 11, PeerInfo = 12,
};

// One file's description (catalog entry and per-file hello).
struct FileManifest {
  std::string name;
  std::int64_t size = 0;
  std::int64_t chunk_size = 0;
  std::int64_t chunk_count = 0;
  core::Hash root_hash{};
  bool pending = false;
  std::int64_t hash_eta_ms = 0;
  std::string rel_path;
  friend bool operator==(const FileManifest&, const FileManifest&) = default;
};

struct Catalog {
  std::string transfer_id;
  std::vector<FileManifest> files;
  std::vector<std::string> features;
  std::vector<std::string> empty_dirs;
  std::vector<std::string> web_seeds;  // parallel to files; "" = none
  friend bool operator==(const Catalog&, const Catalog&) = default;
};

struct Select {
  std::vector<std::int64_t> indices;
  bool all = false;
  std::vector<std::string> features;
  friend bool operator==(const Select&, const Select&) = default;
};

struct Done {
  bool ok = false;
  core::Hash root_hash{};
  std::string message;
  friend bool operator==(const Done&, const Done&) = default;
};

struct Ack {
  std::int64_t index = 0;
  std::int64_t high_water = 0;
  std::optional<std::int64_t> dw_bps;
  friend bool operator==(const Ack&, const Ack&) = default;
};

struct ProtoError {
  std::string code;
  std::string message;
  friend bool operator==(const ProtoError&, const ProtoError&) = default;
};

struct PeerInfo {
  std::string pub_ip;
};

struct SpeedTest {
  std::int64_t size = 0;
  std::int64_t streams = 0;
  friend bool operator==(const SpeedTest&, const SpeedTest&) = default;
};

struct Hello {
  std::uint32_t version = 1;
  std::string transfer_id;
  FileManifest manifest;
  std::int64_t streams = 0;
  std::string file_nonce;  // lowercase hex of 128 bits, or empty
  std::string codec;       // "zstd", "lz4" or empty
  bool cv = false;
  bool cv_layer = false;
  bool fec = false;
  friend bool operator==(const Hello&, const Hello&) = default;
};

struct ResumeState {
  std::optional<std::vector<std::uint8_t>> have_bitmap;  // none = nothing held
  friend bool operator==(const ResumeState&, const ResumeState&) = default;
};

struct FecNack {
  std::vector<std::pair<std::int64_t, std::uint32_t>> chunks;
  friend bool operator==(const FecNack&, const FecNack&) = default;
};

// ---- readers (frame body → record)
Result<Catalog> parse_catalog(std::string_view body);
Result<Select> parse_select(std::string_view body);
Result<Done> parse_done(std::string_view body);
Result<Ack> parse_ack(std::string_view body);
Result<ProtoError> parse_proto_error(std::string_view body);
Result<PeerInfo> parse_pub_ip(std::string_view body);
Result<SpeedTest> parse_speed_test(std::string_view body);
Result<Hello> parse_hello(std::string_view body);
Result<ResumeState> parse_resume_state(std::string_view body);
Result<FecNack> parse_fec_nack(std::string_view body);
Result<FileManifest> parse_file_manifest(std::string_view body);

// ---- writers
// The catalog with this host's features ("redial", "st-invite" less the
// server's disabled capabilities) and the web-seed list from the web-seed
// table.
std::string serialize_catalog(const std::string& transfer_id, const std::vector<FileManifest>& files,
                              const std::vector<std::string>& empty_dirs);
// The same with the web seeds of `web_seeds` (keyed by `web_seed_key`) in
// place of the process-wide table.
std::string serialize_catalog(const std::string& transfer_id, const std::vector<FileManifest>& files,
                              const std::vector<std::string>& empty_dirs,
                              const std::map<std::string, std::string>& web_seeds);
// The catalog exactly as given.
std::string catalog_to_json(const Catalog& c);
std::string select_to_json(const Select& s);
std::string done_to_json(const Done& d);
std::string ack_to_json(const Ack& a);
std::string proto_error_to_json(std::string_view code, std::string_view message);
std::string pub_ip_to_json(std::string_view address);
std::string speed_test_to_json(std::int64_t size, std::int64_t streams);
std::string hello_to_json(const Hello& h);
std::string resume_state_to_json(const ResumeState& r);
std::string fec_nack_to_json(const FecNack& n);
std::string file_manifest_to_json(const FileManifest& m);

// The receiver's capability list: "redial", "zstd", "lz4", "cv", "cvlayer",
// "fec", "st-invite" less the server's disabled capabilities.
std::vector<std::string> receiver_capabilities();

// Resume bitmaps: chunk i is bit (7 - i % 8) of byte i / 8.
std::vector<std::uint8_t> make_bitmap(std::int64_t chunk_count);
void bitmap_set(std::vector<std::uint8_t>& bm, std::int64_t chunk);
bool bitmap_get(const std::vector<std::uint8_t>& bm, std::int64_t chunk);
// The sender's check of a received bitmap: empty means nothing held; otherwise
// exactly ceil(chunk_count/8) bytes with no bit at or above chunk_count.
// Error: "receiver sent an invalid resume bitmap".
Status check_resume_bitmap(const std::vector<std::uint8_t>& bm, std::int64_t chunk_count);

// ---- the web-seed table of a hosting session
// Keyed by the file's relative path (which ends with its name), or by its
// name for a file offered on its own, so equal names in two folders differ.
std::string web_seed_key(std::string_view rel_path, std::string_view name);
void set_web_seed_table(std::map<std::string, std::string> table);
void clear_web_seed_table();
std::map<std::string, std::string> web_seed_table();

}  // namespace zorva::signal
