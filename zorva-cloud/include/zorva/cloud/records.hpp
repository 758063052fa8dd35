// The records in which the storage API's JSON replies arrive, and their
// strict readers: unknown members are skipped, a known key given twice, a
// missing required key, a value of the wrong type or an integer outside its
// field fails (the reader's text, which callers show after "bad response: ").
#pragma once

#include <zorva/core/json.hpp>
#include <zorva/core/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::cloud {

struct CloudLimits {
  std::uint64_t storage_bytes = 0, ingress_bytes = 0, egress_bytes = 0;  // 0: unlimited
  friend bool operator==(const CloudLimits&, const CloudLimits&) = default;
};
struct Usage {
  std::uint64_t bytes = 0, objects = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};
struct Traffic {
  std::string month;  // "YYYY-MM" as sent
  std::uint64_t ingress = 0, egress = 0;
  friend bool operator==(const Traffic&, const Traffic&) = default;
};
// GET /status.
struct CloudStatus {
  std::string plan;
  CloudLimits limits;
  Usage usage;
  Traffic traffic;
  friend bool operator==(const CloudStatus&, const CloudStatus&) = default;
};

// One name of a listed folder.
struct Entry {
  std::string name;
  std::uint64_t size = 0;
  bool is_dir = false;
  std::optional<std::int64_t> modified;  // Unix seconds; folders have none
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct ShareInfo {
  std::string token, url, path;
  bool is_dir = false, has_password = false;
  std::optional<std::int64_t> expires_at, max_downloads;
  std::int64_t downloads = 0, created_at = 0;
  bool revoked = false;
  std::optional<std::string> name, message;
  friend bool operator==(const ShareInfo&, const ShareInfo&) = default;
};
struct ShareCreated {
  std::string token, url;
  friend bool operator==(const ShareCreated&, const ShareCreated&) = default;
};
struct Branding {
  bool allowed = false;
  std::string name;
  bool has_logo = false;
  std::optional<std::string> logo_mime;
  std::optional<std::uint64_t> logo_bytes;
  std::optional<std::int64_t> updated_at;
  friend bool operator==(const Branding&, const Branding&) = default;
};
enum class PackageStatus { Uploading, Complete, Abandoned, Other };

// The plan of a multipart upload (init and status replies).
struct UploadPlan {
  std::string upload_id;
  std::uint64_t part_size = 0;
  std::uint32_t part_count = 0;
  std::vector<std::uint32_t> have;  // as received, duplicates included
  friend bool operator==(const UploadPlan&, const UploadPlan&) = default;
};

// The totals of a server-side copy or move.
struct CopyMoveResult {
  std::uint64_t count = 0, bytes = 0;
  friend bool operator==(const CopyMoveResult&, const CopyMoveResult&) = default;
};

// Readers over the reply body (the whole text); the error is the reader's.
Result<CloudStatus> read_cloud_status(std::string_view body);
Result<std::vector<Entry>> read_listing(std::string_view body);
Result<std::vector<ShareInfo>> read_shares(std::string_view body);
Result<Branding> read_branding(std::string_view body);
Result<Branding> read_branding(const json::Value& value);
Result<ShareCreated> read_share_created(const json::Value& value);
Result<UploadPlan> read_upload_plan(std::string_view body);
Result<CopyMoveResult> read_copy_move_result(const json::Value& value);

// The readers as record functions, for `get_cloud_json` and nested use.
CloudStatus read_cloud_status_record(json::Reader& r);
std::vector<Entry> read_listing_record(json::Reader& r);
PackageStatus read_package_status(json::Reader& r);

// {"storageBytes":…,"ingressBytes":…,"egressBytes":…}, compact, in that order.
std::string cloud_limits_to_json(const CloudLimits& limits);

}  // namespace zorva::cloud
