// Moving whole files between the local disk and a connected backend: uploads
// (one put, an object-store multipart upload, or the S3 multipart upload with
// its resume journal whose parts are spread over the selected local
// addresses), downloads (one stream, ranges from the object store, or S3
// ranges spread over the addresses), folder uploads, the speed probe and
// presigned GET URLs.
//
// All operations are coroutines that may run on any executor; file reads
// and writes run on the blocking pool (pread/pwrite), HTTP on libcurl multi
// threads. Progress callbacks are called one call at a time, with (bytes
// done, bytes in total), from the operation's own task or from the tasks
// of its ranges (for a folder, from the tasks of its files), until the
// operation returns; the total comes first, before the first byte moves. A transfer on a backend with
// `in_flight` set adds the bytes its ranges and parts carry there as they
// move and settles them as its progress counts them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <zorva/core/download_target.hpp>
#include <zorva/core/result.hpp>
#include <zorva/s3/backend.hpp>

namespace zorva::s3 {

using TransferProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// ---------------------------------------------------------------- sizes

// Parts of the S3 multipart upload: 16 MiB, grown (in whole MiB) so that no
// file needs more than 10,000 parts, the most S3 accepts.
inline constexpr std::uint64_t kPartSize = 16ull << 20;
// Object-store uploads: one put up to 8 MiB, else parts of 5 MiB (grown the
// same way).
inline constexpr std::uint64_t kSinglePutLimit = 8ull << 20;
inline constexpr std::uint64_t kStorePartSize = 5ull << 20;
inline constexpr std::uint64_t kMaxParts = 10000;
// Ranges of downloads.
inline constexpr std::uint64_t kDownloadRangeSize = 16ull << 20;

// The part size for a file of `size` bytes: `base`, or the smallest whole
// number of MiB that cuts the file into at most 10,000 parts.
std::uint64_t part_size_for(std::uint64_t size, std::uint64_t base);

// ---------------------------------------------------------------- transfers

// Budget for the bytes that parts in flight may hold: ZORVA_INFLIGHT_BUDGET_MB
// MiB when set to a number, none otherwise (0 also means none).
std::optional<std::uint64_t> inflight_budget_from_env();

// One local file to one object. An S3 backend with selected local addresses
// takes the S3 multipart upload (the key unchanged; resumable through the
// journal in the account's "s3_multipart" folder); every other backend the
// object store (the key through `normalize_key`). Errors: "open <path>:
// <error>", "read <path>: <error>", the store's texts and those of the S3
// requests ("upload part <n>: <status> <body>", ...).
boost::asio::awaitable<Status> upload_object(const StorageBackend& backend, std::string path, std::string key,
                                             TransferProgress progress);
// The name the mirror of `zorva send` uses.
inline boost::asio::awaitable<Status> upload_file_to_object(const StorageBackend& backend, std::string path,
                                                            std::string key, TransferProgress progress) {
  return upload_object(backend, std::move(path), std::move(key), std::move(progress));
}

// Every file below `folder` (symbolic links skipped) under the key
// prefix + dest + `name` (the folder's own name when none) + its inner path;
// at most 8 files at once (1 when bonded). Returns the number of files.
// Errors: "read <folder>: <error>", "<folder> has no files to upload", the
// upload's texts.
boost::asio::awaitable<Result<std::uint64_t>> upload_folder(const StorageBackend& backend, std::string folder,
                                                            std::string dest, TransferProgress progress,
                                                            std::optional<std::string> name = std::nullopt);

// What a failed download keeps for its retry: of one object, its partial
// file (the temporary file beside the destination, held open) and the byte
// spans that file still misses (the rest of each range it did not finish,
// as its bytes were written); of a folder, the files it saved and its objects'
// partials. Empty until a download given it fails; a download given it
// again takes what it holds. A partial goes with the handle's last owner,
// or with the retry that used it.
class DownloadResume {
 public:
  DownloadResume();
  ~DownloadResume();
  DownloadResume(const DownloadResume&) = delete;
  DownloadResume& operator=(const DownloadResume&) = delete;
  // The bytes the kept partial holds (0 while nothing is kept). Any thread.
  std::uint64_t held() const { return held_.load(); }

  struct Kept;
  std::unique_ptr<Kept> kept;  // the download's own
  std::atomic<std::uint64_t> held_{0};
};

// One object to one local file. The bytes go to a temporary file beside the
// destination (".<name>.zorva-part-<random>") that replaces the destination
// only once every byte has arrived; a failed or cancelled download removes
// it and leaves an existing destination as it was, except that a failed
// download with a `resume` keeps its partial there: the bytes of every
// range and of the stream are written into it as they arrive, so it keeps
// each byte the download brought, with the record of how much of each
// range it holds. Given the same `resume` again, the download asks each
// range only for the bytes the partial misses of it, when the object is
// still the same version (its size and time of change, its tag on bonded
// S3, its id on Drive); else it starts anew. Every range must come
// back as 206 with exactly its bytes and the object's size as total. An S3
// backend with selected addresses takes S3 ranges spread over them; others
// the object store (ranges of 16 MiB when the object is larger and the
// parallelism is at least 2, else one stream). No symbolic link below the
// destination's chosen folder is written through, its own name included:
// "refusing to follow a symlink in the destination: <path>"
// (core::DownloadTarget; a plain path guards its last name).
//
// It writes over at most the file that stood at the destination's name
// when it began (looked at first, held open), and only while that is still
// the very same file, as the destination's overwrite rule allows
// (core::Overwrite; a plain path allows it); a file found there at the end
// that is not it (another download's, one the user made meanwhile) stays,
// and the download takes the next free "stem (n).ext" beside it. Returns
// where the file went.
boost::asio::awaitable<Result<core::SavedName>> download_object(const StorageBackend& backend, std::string key,
                                                                core::DownloadTarget destination,
                                                                TransferProgress progress,
                                                                std::shared_ptr<DownloadResume> resume = nullptr);

// Several objects to several local files, at most `width` at once (0 counts
// as 1), started in order; progress gets (bytes of all files, `total`) as
// the files' counts grow. The first failure ends the rest; files already saved
// stay. Returns the number of files.
struct DownloadJob {
  std::string key;            // the full key, as listed
  core::DownloadTarget path;  // local file
};
boost::asio::awaitable<Result<std::uint64_t>> download_objects(const StorageBackend& backend,
                                                               std::vector<DownloadJob> jobs, std::uint64_t total,
                                                               std::size_t width, TransferProgress progress);

// A local file name made from a text: the part after the last "/" or "\\",
// white space and "." trimmed at both ends, each NUL, '"', "*", ":", "<",
// ">", "?" and "|" replaced by "_"; "download.bin" when nothing remains. No
// result can name a parent folder or leave the folder it is joined to.
std::string base_name(std::string_view name);

// The local path, below the download's folder, of each listed key of a
// folder download whose list prefix is `prefix` (the folder's key and "/",
// or "" for the whole store), in listing order: each segment of the key
// below the prefix that is not empty becomes one component through
// `base_name`. Nothing for a key that is no file to write: outside the
// prefix, the prefix itself, a key ending in "/" (a folder marker), a
// ".keep" placeholder. No two keys get one path, nor a path that is a folder
// of another (`core::distinct_download_paths`, with `folds_case` when the
// local disk folds case): the first in listing order keeps the name, a later
// one takes "stem (n).ext" beside it. Pure.
std::vector<std::optional<std::filesystem::path>> folder_download_paths(const std::vector<std::string>& keys,
                                                                       std::string_view prefix, bool folds_case);

// Every object below the folder `sub` (joined with the backend's prefix; ""
// is the whole store) into the local folder `folder` (its `below` part,
// the folder's own name included, is walked without following a link, as
// each object's path below it), keeping the layout:
// each segment of an object's path below the folder becomes one local
// component through `base_name` (empty segments vanish), so no object lands
// outside `folder`; ".keep" placeholders and a marker at the folder itself
// are skipped. Two objects never go to one local file: a key whose local
// name an earlier object of the download (or a folder of it) takes is saved
// as "stem (n).ext" (`folder_download_paths`; names that differ only in case
// are one name where the local disk folds case). Drive folders are walked to any depth. At most 8 objects at
// once (the parallelism, at least 1; one at a time when bonded); progress
// gets (bytes of all objects, the listed total) as the objects' counts
// grow. Each file goes through `download_object` (temporary name, then
// renamed). A download that fails does not stop the others: every object is
// tried. Returns the number of objects saved. Errors: the listing's text,
// "no objects under '<sub>'", or, when objects failed, "could not download
// <n> of <m> object(s) (the others were saved): '<key>': <error>; ..." (the
// first five named, control characters of a key written as "\xHH"; "(none
// was saved)" in place of the parenthesis when every object failed).
//
// A failed folder download with a `resume` keeps there the files it saved
// and the partials of the objects it did not finish; given the same
// `resume` again, it passes over each saved file that is still as it was
// saved, of an object still listed with the same size and time of change,
// and goes on from each partial (download_object).
//
// Each file goes by download_object's rule of what it may write over, with
// the folder's overwrite rule; the result names the files saved under a
// numbered name because their own was taken when they ended.
struct FolderDownload {
  std::uint64_t files = 0;
  std::vector<core::SavedName> numbered;
};
boost::asio::awaitable<Result<FolderDownload>> download_folder(const StorageBackend& backend, std::string sub,
                                                              core::DownloadTarget folder, TransferProgress progress,
                                                              std::shared_ptr<DownloadResume> resume = nullptr);

// ---------------------------------------------------------------- speed probe

struct ProbeSample {
  std::uint64_t parallel = 0;
  double bps = 0;
};
struct SpeedProbeResult {
  std::vector<ProbeSample> samples;  // parallelism 1, 2, 4, 8
  std::uint64_t recommended = 8;
};
struct SpeedProbeSettings {
  // On Google Drive every level's reads must end within this long.
  std::chrono::milliseconds drive_level_limit{600000};
};
// Writes ".zorva-autotune-<ns in hex>.tmp" under the prefix (`size` bytes of
// `probe_payload`), reads it with 1, 2, 4 and 8 ranged reads of 4 MiB in
// flight, removes it. The object stays when a step fails. A Drive level
// that takes longer than its limit fails with "autotune probe timed out"
// (its reads are cancelled); the object-store levels have no limit.
boost::asio::awaitable<Result<SpeedProbeResult>> speed_probe(std::uint64_t size, const StorageBackend& backend,
                                                             SpeedProbeSettings settings = {});
// The first parallelism whose rate is at least 0.9 of the best; 8 if none.
std::uint64_t recommend_parallelism(const std::vector<ProbeSample>& samples);
// `size` bytes of the fixed generator (state 0x9E3779B9, x 1664525 +
// 1013904223, the top byte of each state).
std::string probe_payload(std::uint64_t size);

// Puts a whole payload at `path` (an object path): one put up to 8 MiB, else
// a multipart upload of 5 MiB parts with at most `parallel` in flight.
boost::asio::awaitable<StoreStatus> put_payload(ObjectStore& store, std::string path, const std::string& payload,
                                                std::size_t parallel);

// ---------------------------------------------------------------- presigned URLs

// A GET URL of `key` signed with SigV4 query parameters at `unix_secs`,
// valid for `expires_secs` (clamped to 1..604800). Errors: "presign needs an
// access key", and the endpoint texts of `resolve_endpoint`.
Result<std::string> presign_get_url(const Profile& profile, const std::string& secret, const std::string& key,
                                    std::uint64_t expires_secs, std::int64_t unix_secs);
Result<std::string> presign_get_url(const StorageBackend& backend, const std::string& key, std::uint64_t expires_secs);

}  // namespace zorva::s3
