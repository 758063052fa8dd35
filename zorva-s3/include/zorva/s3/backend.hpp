// A connected profile: `connect_backend` turns a saved profile and its
// secret into the object store of its provider's kind (S3-compatible, Azure
// Blob Storage, Google Cloud Storage, a local folder) without sending a
// request; the connection test, bucket creation, the key helpers and the
// storage client's own S3 request addresses.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <zorva/core/in_flight_bytes.hpp>
#include <zorva/core/result.hpp>
#include <zorva/s3/drive.hpp>
#include <zorva/s3/object_store.hpp>
#include <zorva/s3/profiles.hpp>

namespace zorva::s3 {

// Byte counts of one multipath transfer, one per local address.
struct MultipathStats {
  std::vector<std::string> addresses;
  std::vector<std::shared_ptr<std::atomic<std::uint64_t>>> counters;
  std::chrono::steady_clock::time_point started;
};
struct MultipathSlot {
  std::mutex m;
  std::optional<MultipathStats> stats;
};

struct StorageBackend {
  // The profile's prefix without white space around it and without leading
  // or trailing "/".
  std::string prefix;
  Profile profile;
  std::string secret;  // empty for a local folder
  std::vector<std::string> local_addrs;
  // The object store, or for Google Drive the Drive client (exactly one).
  std::shared_ptr<ObjectStore> store;
  std::shared_ptr<DriveClient> drive;
  std::shared_ptr<MultipathSlot> multipath_stats;
  // Set on a transfer's own copy: the bytes its requests carry before the
  // transfer's progress counts them (an upload's a whole part at a time; a
  // download's ranges count each chunk as it is written), for a row that
  // moves with its bytes. Transfers of a store that cannot count them leave
  // it as it is.
  std::shared_ptr<core::InFlightBytes> in_flight;
  std::size_t parallelism = 8;
  ProviderKind kind = ProviderKind::S3;
};

// Addresses and time limits that are settings. Defaults: Google's
// addresses, the emulator's published development account, core's storage
// HTTP times (30 s to connect, 60 s stall guard, 30 s for metadata requests
// only) and the retry policy of `storage_retry_policy`.
struct ConnectSettings {
  std::string gcs_api_endpoint = kGcsApiEndpoint;
  std::string gcs_token_uri = kGoogleTokenUri;
  std::string azurite_endpoint = kAzuriteBlobEndpoint;
  std::string azurite_account = kAzuriteAccount;
  std::string azurite_key = kAzuriteKey;
  std::chrono::milliseconds metadata_timeout{30000};
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::seconds stall_timeout{60};
  RetryPolicy retry = storage_retry_policy();
  DriveSettings drive;
};
// The defaults with ZORVA_GCS_API_URL and ZORVA_GCS_TOKEN_URI applied when
// set and not blank, the time limits as settings in whole seconds
// (ZORVA_STORAGE_STALL_SECS the stall guard, ZORVA_STORAGE_METADATA_SECS the
// limit of a metadata request, ZORVA_STORAGE_RETRY_SECS the retries' budget;
// see `core::seconds_setting`), and the Drive addresses of
// `drive_settings_from_env`.
ConnectSettings connect_settings_from_env();

// Errors, checked in this order: "unknown provider '<id>'"; for Other "the
// Other backend is not implemented yet — ..."; for a local folder "set a
// folder path", "create folder <folder>: <error>" (the folder and its parents
// are created), the store's text; for Google Drive the not-configured text,
// "this integration has no Google sign-in yet — edit it and sign in" (the
// secret is the refresh token), "libcurl: <text>"; for the network kinds the
// store's own text. Blocks (folder creation).
Result<StorageBackend> connect_backend(const Profile& profile, const std::string& secret,
                                       const ConnectSettings& settings = connect_settings_from_env());

// Starts the byte counts of one multipath transfer: one zeroed counter per
// address, stored in the slot (replacing what was there) and returned.
std::vector<std::shared_ptr<std::atomic<std::uint64_t>>> interface_clients(MultipathSlot& slot,
                                                                            const std::vector<std::string>& addresses);

// The object-store path of a key: "" and "/" give ""; one leading and one
// trailing "/" go; a text whose segments are all valid is kept, otherwise it
// is rebuilt from its non-empty segments, each with control bytes escaped as
// "%XX" and "." / ".." as "%2E" / "%2E%2E".
std::string normalize_key(std::string_view key);
// base "/" rel, with rel trimmed of white space and then of "/" at both ends;
// the base alone when rel is empty, rel alone when the base is empty.
std::string join_object_key(std::string_view base, std::string_view rel);
// join_object_key(prefix, folder), then "/" name (or the name alone).
std::string join_prefix(std::string_view prefix, std::string_view folder, std::string_view name);
// Every non-empty "/"-separated segment of every text, joined with "/".
std::string join_key_segments(const std::vector<std::string_view>& parts);
// The text before the last "/" and the text after it ("", key without one).
std::pair<std::string, std::string> split_parent(std::string_view key);

// One cheap authenticated call: the first object under the prefix (the whole
// bucket, container or folder when the prefix is empty). Success for an
// object or an empty listing; the store's error text otherwise. Google
// Drive: the account check (about.get).
boost::asio::awaitable<Status> test_connection(const StorageBackend& backend);

// The server ("host:port") a failure of the connection's requests names:
// the store's, or for Google Drive that of `drive_failure_server`; empty
// for a store with none (a local folder).
std::string backend_server(const StorageBackend& backend, const Error& error);

// True when the text speaks of a missing bucket ("nosuchbucket" or "bucket
// does not exist" in any letter case).
bool is_missing_bucket(std::string_view error_text);

// The profile's region trimmed, or "us-east-1" when nothing is left.
std::string default_region(std::string_view region);

// An S3 endpoint: scheme, host and a port other than the scheme's default.
struct S3Endpoint {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
};
// The profile's endpoint, or Amazon's regional host over https when it is
// empty. Errors: "bad endpoint URL: <why>", "endpoint uses http:// but
// allow_http is not enabled for this profile", "endpoint has no host".
Result<S3Endpoint> resolve_endpoint(const Profile& profile);

struct S3Target {
  std::string host;           // the Host value, ":port" included
  std::string canonical_uri;  // encoded, beginning with "/"
  std::string url;            // scheme "://" host canonical_uri
};
// Path-style (bucket in the path) when the profile asks for it, and for IP
// addresses and http:// endpoints (virtual hosts need DNS names); the
// bucket in front of the host otherwise. The key is encoded keeping "/".
S3Target s3_request_target(const Profile& profile, const S3Endpoint& endpoint,
                           const std::optional<std::string>& key);

// Creates the profile's bucket: a local folder's folder; for S3 one signed
// PUT of the bucket (with a location constraint when the profile names no
// endpoint and the region is not us-east-1), 2xx and 409 counting as done.
// Errors: "bucket name is empty", "create folder: <error>", "creating a
// <kind> container/bucket isn't supported here — ...", "create bucket
// failed: <status> <reason> <reply text>", "create-bucket request failed:
// <error>", and the texts of `resolve_endpoint`.
boost::asio::awaitable<Status> create_bucket(const Profile& profile, const std::string& secret);

}  // namespace zorva::s3
