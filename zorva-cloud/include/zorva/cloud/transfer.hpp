// Moving file contents between the local disk and the storage API: the
// upload dispatcher and its HTTPS paths (parallel resumable parts, one
// streamed request), the file and archive downloads, and the positional file
// handle they share. Local file work runs on the blocking pool or on the
// HTTP driver's thread, never on the runtime's threads.
#pragma once

#include <zorva/cloud/client.hpp>
#include <zorva/cloud/journal.hpp>
#include <zorva/cloud/records.hpp>
#include <zorva/core/download_target.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorva::cloud {

// Progress of one transfer: (bytes done, bytes total; 0 when unknown). May
// be called from any thread, also from several parts at once.
using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;
// The bytes of a resumed upload that earlier runs had stored already, told
// once before the first progress, so that a rate counts only what this run
// moves.
using HeldFn = std::function<void(std::uint64_t bytes)>;

// A local file read and written at explicit offsets (no shared position), so
// several holders may use one handle at once. Closed with the last holder.
class PositionalFile {
 public:
  PositionalFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~PositionalFile();
  PositionalFile(const PositionalFile&) = delete;
  PositionalFile& operator=(const PositionalFile&) = delete;

  // Blocking. Bytes read (0 at or past the end), or the system's text.
  Result<std::size_t> read_at(char* buf, std::size_t len, std::uint64_t offset) const;
  // Blocking. Writes all of `len` (a write taking 0 bytes fails).
  Status write_all_at(const char* buf, std::size_t len, std::uint64_t offset) const;
  int fd() const { return fd_; }
  // The local path as displayed in error texts.
  const std::string& name() const { return name_; }

 private:
  int fd_;
  std::string name_;
};

// Exactly `length` bytes at `offset`, read on the blocking pool; a file that
// ends first gives "short read".
rt::Awaitable<Result<std::string>> read_upload_chunk(std::shared_ptr<PositionalFile> source, std::uint64_t offset,
                                                     std::uint64_t length);

// ---------------------------------------------------------------- uploads

// A regular file found below a folder chosen for upload.
struct LocalFile {
  std::filesystem::path path;
  std::string rel;  // below the chosen folder, names joined by "/"
  std::uint64_t size = 0;
};
// Every regular file below `dir`, depth first in listing order, appended to
// `out`; symbolic links are skipped, folders entered. Errors: the system's
// text of the first listing or metadata failure. Blocking.
Status collect_upload_files(const std::filesystem::path& dir, const std::string& prefix, std::vector<LocalFile>& out);

// Files from this size on are large: the QUIC plane or parallel parts.
inline constexpr std::uint64_t kLargeFileBytes = 16ull << 20;

// Stores the local file at `remote_path`: by one streamed PUT below 16 MiB
// (and for a client pinned below two lanes), else by the multipart upload
// (falling back to one PUT when the server answers the multipart start with
// 404). From 16 MiB on, with QUIC on and forced, unmeasured or measured
// at least as fast as parallel HTTPS, the QUIC plane is tried first
// (quic_upload.hpp); when it is unavailable the file goes on by HTTPS, a
// refusal on the plane is the result. Errors: "open <path>: <system text>", those of
// the paths below, "upload: <error>" for a failed single request.
rt::Awaitable<CloudStatusResult> upload_cloud_file(CloudClient client, std::filesystem::path local,
                                                   std::string remote_path, ProgressFn progress = {},
                                                   HeldFn held = {});

// The multipart upload with resume from the journal (see journal.hpp).
rt::Awaitable<CloudStatusResult> upload_https(CloudClient client, std::shared_ptr<PositionalFile> source,
                                              std::string path, std::uint64_t size,
                                              std::optional<std::int64_t> mtime, ProgressFn progress = {},
                                              HeldFn held = {});

// A plan fits a file of `size` bytes: part size within 1 MiB..64 MiB and
// exactly ceil(size / part size) (> 0) parts. The error texts are
// "bad upload plan: ...".
Result<void> validate_upload_plan(std::uint64_t size, std::uint64_t part_size, std::uint32_t part_count);

// The "maxPartSize" of the init body: budget / lanes (lanes 0 counts as 1)
// when the budget is set and that is below 16 MiB, at least 1 MiB.
std::optional<std::uint64_t> max_part_size(std::uint64_t lanes, std::uint64_t inflight_budget);
// {"path":…,"size":…[,"maxPartSize":…]}
std::string upload_init_body(std::string_view path, std::uint64_t size, std::optional<std::uint64_t> max_part);
// Parts kept in flight: the client's lanes, or what the measurement says
// (unless pinned), capped by the budget.
std::uint64_t upload_ways(const CloudClient& client, std::uint64_t part_size,
                          const std::optional<SpeedtestRecord>& record);

// ---------------------------------------------------------------- downloads

// GET /file?path=…, written to a temporary name of its own beside `local`
// (two downloads onto one file never share it) and renamed onto it when
// every byte arrived (missing folders below the chosen one are created; a
// failed download leaves an existing file as it was). It writes over at most
// the file that stood at the name when it began (looked at before the
// request), while that is still the very file, as `local.overwrite` allows;
// a name taken otherwise when it ends gives the next free "stem (n).ext"
// (core::DownloadFile::commit). Returns where the file went. No symbolic link below
// `local.folder` is written through, the file's own name included
// (core::DownloadTarget). Errors: "download: <error>", "create <path>:
// <error>", "write <path>: <error>", "rename <tmp> → <path>: <error>",
// "refusing to follow a symlink in the destination: <path>", those of
// `check_cloud_response`.
rt::Awaitable<CloudResult<core::SavedName>> download_cloud_file(CloudClient client, std::string remote_path,
                                                                core::DownloadTarget local, ProgressFn progress = {});

// GET /zip?path=…, busy replies retried within the busy window; the archive
// goes to a temporary name of its own beside `local` (`partial_path` and a
// random suffix, so two archives saved onto one name never share it), is
// checked against "x-zorva-total" and is renamed onto `local`, as a file of
// `download_cloud_file`. Returns the archive size and where it went.
struct SavedArchive {
  std::uint64_t size = 0;
  core::SavedName saved;
};
rt::Awaitable<CloudResult<SavedArchive>> download_cloud_zip(CloudClient client, std::string remote_path,
                                                            core::DownloadTarget local, ProgressFn progress = {});

// The temporary sibling: the file name (else "archive.zip") + ".partial".
std::filesystem::path partial_path(const std::filesystem::path& path);
// The declared archive size, or "download zip: the server sent no X-Zorva-Total".
Result<std::uint64_t> read_total_header(const Headers& headers);

}  // namespace zorva::cloud
