// The Google Drive client: access tokens from a profile's refresh token, the
// one request sender every Drive call goes through (bearer token, a token
// refresh after a first 401, back-off after 429, 5xx and transport
// failures), the account check, listings, paths resolved to ids through a
// per-connection cache, resumable uploads, ranged downloads and deletion.
//
// Every operation is a coroutine that may run on any executor; HTTP runs on
// the client's libcurl multi thread, file reads and writes on the blocking
// pool. Copies of a `DriveClient` share its HTTP client, token cache, id
// cache and folder lock. Failures are English texts that begin with the
// operation's label ("files.list: HTTP 403 Forbidden <body>"); a reply body
// quoted in a text is cut to its first 600 characters. A request's network
// failure carries its kind as the error's code (`core::net_failure_code`),
// and `drive_failure_server` names the server it was sent to.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <zorva/core/download_target.hpp>
#include <zorva/core/result.hpp>

namespace zorva::rt {
class Semaphore;
}

namespace zorva::core {
class CurlMulti;
}

namespace zorva::s3 {

class DownloadResume;

using core::CurlMulti;

// Google's published addresses (defaults of `DriveSettings`).
inline constexpr const char* kGoogleAuthEndpoint = "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr const char* kGoogleOAuthTokenEndpoint = "https://oauth2.googleapis.com/token";
inline constexpr const char* kDriveApiBase = "https://www.googleapis.com/drive/v3";
inline constexpr const char* kDriveUploadBase = "https://www.googleapis.com/upload/drive/v3/files";
// The per-file access scope: the files this program made or was handed.
inline constexpr const char* kDriveFileScope = "https://www.googleapis.com/auth/drive.file";
inline constexpr const char* kDriveFolderType = "application/vnd.google-apps.folder";

// Addresses and waits of the Drive client; tests point the addresses at a
// loopback test server and shorten the waits.
struct DriveSettings {
  std::string auth_endpoint = kGoogleAuthEndpoint;
  std::string token_endpoint = kGoogleOAuthTokenEndpoint;
  std::string api_base = kDriveApiBase;        // "/about", "/files", "/files/<id>" are appended
  std::string upload_base = kDriveUploadBase;  // names the files collection already
  std::chrono::milliseconds connect_timeout{30000};
  // Per attempt of a metadata request and of the upload's status probe.
  std::chrono::milliseconds request_timeout{60000};
  // The token endpoint's requests and the sign-in's account look-up end once
  // nothing arrives for this long (a reply that moves is never cut).
  std::chrono::seconds stall_timeout{60};
  // The request sender's first back-off (doubled once: 1 s, then 2 s).
  std::chrono::milliseconds backoff{1000};
  // The whole wait for the browser's return of a sign-in.
  std::chrono::milliseconds sign_in_wait{300000};
  // Upload: progress tick, the stall that abandons an attempt, and the unit
  // of the back-off before retry n (unit × 2^n: 2, 4, 8, 16 s).
  std::chrono::milliseconds upload_tick{200};
  std::chrono::milliseconds upload_stall{120000};
  std::chrono::milliseconds upload_retry_unit{1000};
  // Download: the wait for a reply head or the next bytes, and the progress
  // tick of parallel downloads.
  std::chrono::milliseconds download_stall{120000};
  std::chrono::milliseconds download_tick{200};
  // The whole single-request upload of `drive_probe_upload`.
  std::chrono::milliseconds probe_upload_limit{600000};
};

// The defaults with ZORVA_GDRIVE_AUTH_URL, ZORVA_GDRIVE_TOKEN_URL,
// ZORVA_GDRIVE_API_URL and ZORVA_GDRIVE_UPLOAD_URL applied when set and not
// blank (trailing "/" removed), and the stall guard of the storage services,
// ZORVA_STORAGE_STALL_SECS (see `core::seconds_setting`).
DriveSettings drive_settings_from_env();

struct DriveTokenCache;
struct DriveIdCache;

// The Drive variant of a connected backend. Build it with
// `make_drive_client`; copies share everything behind the pointers.
struct DriveClient {
  std::string client_id;
  std::string client_secret;
  std::string refresh_token;
  DriveSettings settings;
  std::shared_ptr<CurlMulti> http;
  std::shared_ptr<DriveTokenCache> token_cache;
  std::shared_ptr<DriveIdCache> id_cache;
  // Serialises the folder-creating resolutions of one connection.
  std::shared_ptr<rt::Semaphore> folder_lock;
};

// Fails with "libcurl: <text>" when the HTTP client cannot be made.
Result<std::shared_ptr<DriveClient>> make_drive_client(std::string client_id, std::string client_secret,
                                                       std::string refresh_token, DriveSettings settings);

// ---------------------------------------------------------------- small rules

// The first 600 characters (code points) of a text; never splits a UTF-8
// sequence.
std::string truncate_chars(std::string_view text);
// Backslashes doubled, then apostrophes escaped: safe inside '...' of `q`.
std::string escape_query_literal(std::string_view text);
// An optional "+" and decimal digits that fit 64 bits; none otherwise.
std::optional<std::uint64_t> parse_drive_size(std::string_view text);
// The seconds an access token is handed out: expires_in − 120, at least 60;
// 3480 without expires_in.
std::uint64_t token_lifetime_secs(std::optional<std::uint64_t> expires_in);
// The byte count a status probe's `Range` header confirms ("bytes=0-n" gives
// n + 1; no header 0). Error: "unparseable Range header on the status probe:
// <value>".
Result<std::uint64_t> parse_range_header(const std::optional<std::string>& value);

// ---------------------------------------------------------------- tokens and account

// A usable access token, refreshed when missing, expired or `force`d; one
// refresh at a time per client (the others wait and take its token).
// Errors the token endpoint answered end in "\nIf the grant was revoked, edit
// the integration and sign in again."; a network failure keeps its words.
boost::asio::awaitable<Result<std::string>> drive_access_token(const DriveClient& drive, bool force);
// The e-mail address of the account (about.get).
boost::asio::awaitable<Result<std::string>> drive_account_email(const DriveClient& drive);
// The server ("host:port") a failure of the client's requests or of a
// sign-in was sent to, for a page that names a network failure: the token
// endpoint's for the failures of a token request (their texts begin with
// its labels, "Google token refresh" and "Google token exchange"), the
// Drive API's for every other.
std::string drive_failure_server(const DriveSettings& settings, const Error& error);

// ---------------------------------------------------------------- metadata

struct FileMeta {
  std::string id;
  std::string name;
  std::optional<std::string> mime_type;
  std::optional<std::string> size;
  std::optional<std::string> modified_time;
  bool is_folder() const { return mime_type && *mime_type == kDriveFolderType; }
};
std::optional<std::uint64_t> file_size_bytes(const FileMeta& meta);

enum class DriveKind { Any, Folder, File };

// The first item called `name` directly in `parent_id` ("root" for the
// Drive root) passing `kind`, none, or an error ("files.list: ...").
boost::asio::awaitable<Result<std::optional<FileMeta>>> find_drive_child(const DriveClient& drive,
                                                                         std::string parent_id, std::string name,
                                                                         DriveKind kind);
// Every item directly in the folder, page after page, in reply order.
boost::asio::awaitable<Result<std::vector<FileMeta>>> list_drive_folder(const DriveClient& drive,
                                                                        std::string folder_id);

// ---------------------------------------------------------------- paths

// Cache operations (each one short critical section).
std::optional<std::string> cached_drive_id(const DriveClient& drive, std::string_view path, DriveKind kind);
void remember_drive_id(const DriveClient& drive, std::string path, std::string id, bool is_folder);
// Forgets `path` and everything below it ("path/...").
void forget_drive_path(const DriveClient& drive, std::string_view path);

// The folder id of a "/"-separated path ("root" for ""); none when a folder
// is missing and `create` is clear; with `create` every missing folder is
// made ("files.create (folder): ...").
boost::asio::awaitable<Result<std::optional<std::string>>> resolve_drive_folder(const DriveClient& drive,
                                                                                std::string path, bool create);
// The id of the existing item at `path` passing `kind` (none for "").
boost::asio::awaitable<Result<std::optional<std::string>>> resolve_drive_path(const DriveClient& drive,
                                                                              std::string path, DriveKind kind);
// (path, size) of every file below the folder at any depth; empty when the
// folder does not exist.
boost::asio::awaitable<Result<std::vector<std::pair<std::string, std::uint64_t>>>> walk_drive_folder(
    const DriveClient& drive, std::string path);

// ---------------------------------------------------------------- changes

// Deletes the item (a folder with everything in it). Any 2xx is success;
// "files.delete: HTTP <status> <body>" otherwise, 404 included.
boost::asio::awaitable<Status> delete_drive_file(const DriveClient& drive, std::string id);
// Renames and/or moves the item at `from` to `to` (paths from the Drive root,
// "/" trimmed), creating the destination's missing folders; updates the id
// cache. Errors: "no such file in Drive: <from>", "could not create the
// destination folder", "rename: HTTP <status> <body>", "files.update
// (rename): <error>".
boost::asio::awaitable<Status> move_drive_item(const DriveClient& drive, std::string from, std::string to);

// ---------------------------------------------------------------- content

using DriveProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Opens a resumable session (PATCH of `existing_id`, or POST of a new file
// `name` in `parent_id`) and returns its URI. Errors: "initiate resumable
// upload: no session URI", "initiate resumable upload: HTTP <status> <body>".
boost::asio::awaitable<Result<std::string>> initiate_resumable_upload(const DriveClient& drive,
                                                                      std::optional<std::string> existing_id,
                                                                      std::string parent_id, std::string name,
                                                                      std::uint64_t size);
// A zero-byte file, new or over `existing`; its id.
boost::asio::awaitable<Result<std::string>> upload_empty_drive_file(const DriveClient& drive, std::string parent_id,
                                                                    std::string name,
                                                                    std::optional<FileMeta> existing);
// A local file to the Drive path `key`: the folders are made, a file of the
// same name is replaced under its id; one streaming request per attempt,
// resumed from the session's `Range` after a failure (5 attempts). Progress
// from the watchdog tick.
boost::asio::awaitable<Status> drive_resumable_upload(const DriveClient& drive, std::string local_path,
                                                      std::string key, DriveProgress progress);
// A whole payload in one request to the Drive path `key`; the file's id.
boost::asio::awaitable<Result<std::string>> drive_probe_upload(const DriveClient& drive, std::string key,
                                                               const std::string& payload);
// The Drive file at `key` to the local file `dest`: written under a
// temporary name beside it and renamed once exactly the file's size has
// arrived (a failed download removes it and leaves `dest` as it was), never
// through a link below its chosen folder (core::DownloadTarget). Files
// above 16 MiB go in 16 MiB ranges with `parallel` in flight when `parallel`
// is at least 2.
// A failure with a `resume` keeps the partial there, and the same `resume`
// given again asks only for the ranges it misses while the file keeps its
// id, size and time of change (see download_object).
boost::asio::awaitable<Result<core::SavedName>> drive_download(const DriveClient& drive, std::string key, core::DownloadTarget dest,
                                              std::size_t parallel, DriveProgress progress,
                                              std::shared_ptr<DownloadResume> resume = nullptr);
// Reads the whole content of the file `id` as one stream and counts it
// (the speed test). Errors: "download stalled waiting for Drive's response",
// "download stalled (no bytes for 2 minutes)", "download: HTTP <status>
// <body>", "download: <error>".
boost::asio::awaitable<Result<std::uint64_t>> drive_read_content(const DriveClient& drive, std::string id);
// Bytes [start, end) of a file; exactly end − start bytes or an error.
boost::asio::awaitable<Result<std::string>> drive_get_range(const DriveClient& drive, std::string id,
                                                            std::uint64_t start, std::uint64_t end);

}  // namespace zorva::s3
