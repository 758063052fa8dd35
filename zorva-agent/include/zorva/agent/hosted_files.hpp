// The files a host session offers: the shared hosted list, the folder walk
// that fills it, the chunk layout and root hash of a file, and the background
// hashing that turns pending entries into ready ones.
//
// `HostedFiles` is shared (std::shared_ptr) by the program that hosts the
// files, the host session, the catalog publisher and the hashing workers; all
// of its operations are thread-safe. The files list and the empty-folder list
// have separate locks, never held together and never across file access.
#pragma once

#include <zorva/agent/notice.hpp>
#include <zorva/core/integrity.hpp>
#include <zorva/core/result.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/signal/peer_messages.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <sys/stat.h>

namespace zorva::transport {
class PeerConn;
}

namespace zorva::agent {

using signal::FileManifest;

// Most entries (files plus empty folders) one picked path may add.
inline constexpr std::size_t kMaxCatalogEntries = 4096;
// Longest relative path in bytes.
inline constexpr std::size_t kMaxRelPath = 4096;
// Files larger than this are not offered (16 TiB).
inline constexpr std::uint64_t kMaxOfferedFileSize = 17'592'186'044'416;

// 4 MiB up to 16 TiB, 8 MiB up to 32 TiB, 16 MiB above.
std::uint64_t chunk_size_for(std::uint64_t size);
// ceil(size / chunk_size); 0 for an empty file.
std::uint64_t chunk_count_for(std::uint64_t size, std::uint64_t chunk_size);

// What tells that a file is still the one the walk saw: its identity,
// length and change times.
struct FileStamp {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// A ready file: its manifest and the file its chunks are read from (by
// offset, so many lanes may read it at once). The descriptor is opened when
// chunks are read and shared with at most 63 other sources in a process-wide
// pool that closes the least recently read first, so that many offered files
// do not hold a descriptor each; it closes at the latest with the last
// reference.
struct FileSource {
  FileManifest manifest;
  core::ChunkSource chunks;
  // The chaining value of every chunk, when the file was hashed chunk by
  // chunk (null otherwise): what a receiver checks web-seed chunks against.
  std::shared_ptr<const std::vector<core::Hash>> cv_layer;
  // The file the chunks are read from and, when it is watched, its stamp as
  // it was hashed: a file whose stamp has moved no longer holds the bytes
  // offered.
  std::string path;
  std::optional<FileStamp> hashed;
};

// Opens `path` for reading and ties it to `manifest` (and its chunks'
// chaining values, when known). Blocks.
//
// chunk_source_of: the same without opening it now (for a file the caller
// has just read whole): the first read opens it. Never blocks. With
// `hashed`, the file as it was when it was hashed: an open that finds it
// changed since (written again in place, replaced, cut or grown, removed)
// fails ("{path}: changed since it was offered"), as a file that cannot be
// read does, so that what goes out is never other bytes than those offered.
// The same look follows the read of each chunk's last bytes, so a file
// written while it is sent fails that read instead of sending a chunk with
// bytes newer than its hash.
//
// With `hashed`, open_chunk_source watches the file as chunk_source_of does
// and fails at once when it has changed already.
Result<std::shared_ptr<const FileSource>> open_chunk_source(const std::string& path, FileManifest manifest,
                                                            std::shared_ptr<const std::vector<core::Hash>> cv_layer = {},
                                                            std::optional<FileStamp> hashed = std::nullopt);
std::shared_ptr<const FileSource> chunk_source_of(const std::string& path, FileManifest manifest,
                                                  std::shared_ptr<const std::vector<core::Hash>> cv_layer = {},
                                                  std::optional<FileStamp> hashed = std::nullopt);
// The stamp of a file from its stat.
FileStamp stamp_of(const struct stat& st);

// Whether the file of a watched source is still the one it was hashed as:
// there, a regular file, its stamp unmoved (one stat; blocks). An unwatched
// source (no `hashed`) always is.
bool source_unmoved(const FileSource& src);
// The same look, made by opening the file for reading when it is not open
// (the open looks at what it opened, and the first read needs no open),
// else at its name. An error when it moved: "<path>: changed since it was
// offered" (ESTALE), or the open's (ENOENT for a file gone, EACCES, ...).
// Blocks.
Status look_at_source(const FileSource& src);

// Root hash of exactly `size` bytes of `path`, read in 64 MiB blocks;
// `on_progress(total)` after each block. "file changed while it was hashed"
// when the file's length is not `size` when opened or at the end. Blocks.
Result<core::Hash> hash_file_root(const std::string& path, std::uint64_t size,
                                  const std::function<void(std::uint64_t)>& on_progress);

// The root hash of exactly `size` bytes of `path` and, when its chunks of
// `chunk_size` bytes can carry one (a power of two of at least 1 KiB, 2 to
// 524,287 chunks), the chaining value of every chunk, which the root is
// folded from; otherwise as `hash_file_root`, with no chaining values.
// The chunks are spread over up to `threads` threads (the caller's among
// them); `on_progress(total)` on the caller's thread, after each chunk it
// hashed and once at the end. Errors: those of `hash_file_root`,
// "read <path>: <error>". Blocks.
struct FileHashes {
  core::Hash root{};
  std::shared_ptr<const std::vector<core::Hash>> cv_layer;
};
Result<FileHashes> hash_file_chunks(const std::string& path, std::uint64_t size, std::uint64_t chunk_size,
                                    const std::function<void(std::uint64_t)>& on_progress, unsigned threads = 1);
// hash_file_chunks of a file already open for reading (`fd`, which stays
// open; `path` names it in errors), which it requires to be layered: a
// chunk size that is a power of two of at least 1 KiB and 2 to 524,287
// chunks. Blocks.
Result<FileHashes> hash_open_file_chunks(int fd, const std::string& path, std::uint64_t size, std::uint64_t chunk_size,
                                         const std::function<void(std::uint64_t)>& on_progress, unsigned threads);

// The threads a pass over `files` files of an offer runs on (the walk's look
// at each file, the offer's check that each opens): one per 512 files, at
// least one, at most 8 and no more than the processors (0: unknown, one).
unsigned file_pass_threads(std::size_t files, unsigned processors);

// One pass over `files` files on file_pass_threads threads (the caller's
// among them): `look(i)` runs once for each index it reaches, the indexes
// taken in rising order; a thread whose `look` returns false takes no more.
void file_pass(std::size_t files, const std::function<bool(std::size_t)>& look);

// The text after the last "/" or "\".
std::string file_name_of(std::string_view full_path);

// `name` in the folder `dir` as the walk names it: one "/" between them
// unless `dir` is empty or already ends with one (std::filesystem's
// `dir / name` for a plain name).
std::string child_path(std::string_view dir, std::string_view name);

struct HostedFileInfo {
  std::string name;
  std::string rel_path;
  std::uint64_t id = 0;
  std::uint64_t size = 0;
  std::uint64_t hash_eta_ms = 0;
  bool pending = true;
};

struct HashItem {
  std::uint64_t id = 0;
  std::string path;
  FileStamp stamp;  // from the walk's own look at the file
  // With FileLookKind::OpenEach: the system error of opening the file for
  // reading (0: it opens).
  int open_error = 0;
};

// How the walk looks at each file it lists: a stat, or (an offer's check)
// an open for reading whose descriptor gives the stat, so that one pass
// finds both the stamps and the files that cannot be read.
enum class FileLookKind { Stat, OpenEach };

struct CatalogBuild {
  std::vector<HashItem> to_hash;
  // Each entry left out (Notice::Kind::LeftOut), in walk order.
  std::vector<Notice> skipped;
};

class HostedFiles;

// Waits for the hosted list's generation to move past the last value seen.
class GenerationWaiter {
 public:
  GenerationWaiter(std::shared_ptr<HostedFiles> hosted, std::uint64_t seen)
      : hosted_(std::move(hosted)), seen_(seen) {}
  // True once the generation has moved (and marks it seen); false when
  // `timeout` passed first.
  rt::Awaitable<bool> changed_for(rt::Duration timeout);
  rt::Awaitable<void> changed();
  void mark_seen();
  std::uint64_t seen() const { return seen_; }

 private:
  std::shared_ptr<HostedFiles> hosted_;
  std::uint64_t seen_;
};

struct ManifestReady {
  FileManifest manifest;
  std::shared_ptr<const FileSource> source;
};
struct ManifestPending {};
struct ManifestAbsent {};
using ManifestLookup = std::variant<ManifestReady, ManifestPending, ManifestAbsent>;

class HostedFiles : public std::enable_shared_from_this<HostedFiles> {
 public:
  static std::shared_ptr<HostedFiles> create();

  // Adds one picked path (a file or a folder). Errors: "<path>: <system
  // error>", "<path>: unusable folder name", "too many entries (<n>) — the
  // catalog max is 4096", "stat <full path>: <system error>".
  Result<CatalogBuild> build_catalog(const std::string& path, FileLookKind look = FileLookKind::Stat);

  // The catalog's files in list order (pending entries with a zero root,
  // `pending` true and their estimate).
  std::vector<FileManifest> catalog_entries() const;
  // Size and chunk count of each catalog file, in list order: what a batch
  // needs to total its work, without copying every name (a folder of small
  // files is sent one file per batch).
  struct EntrySize {
    std::int64_t size = 0;
    std::int64_t chunk_count = 0;
  };
  std::vector<EntrySize> catalog_sizes() const;
  std::vector<std::string> catalog_list_snapshot() const;
  std::vector<HostedFileInfo> snapshot() const;
  ManifestLookup manifest_at(std::size_t index) const;
  GenerationWaiter watch_generation();
  // The Catalog message of the current list, with this host's web seeds:
  // those set here for this session, else the process-wide table. The
  // session's own features (`more_features`) follow the hosted list's.
  std::string serialize_catalog(const std::string& transfer_id,
                                const std::vector<std::string>& more_features = {}) const;
  // Web seeds of this hosted set alone (keyed by `signal::web_seed_key`).
  void set_web_seeds(std::map<std::string, std::string> seeds);
  std::uint64_t generation() const { return generation_.get(); }

  // Removes every entry larger than `max_bytes`; returns (name, size) of each.
  std::vector<std::pair<std::string, std::uint64_t>> remove_larger_than(std::uint64_t max_bytes);
  bool remove(std::uint64_t id);
  void clear();

  // Hashing worker steps (thread-safe).
  struct PendingInfo {
    std::shared_ptr<std::atomic<std::int64_t>> eta_ms;
    std::uint64_t size = 0;
    std::string rel_path;
  };
  std::optional<PendingInfo> pending_info(std::uint64_t id) const;
  // Replaces the pending entry `id` by a ready one; false when it is gone or
  // already ready.
  bool make_ready(std::uint64_t id, std::shared_ptr<const FileSource> source);
  // The ready entries, each with its id and its source, in list order.
  struct ReadySource {
    std::uint64_t id = 0;
    std::shared_ptr<const FileSource> source;
  };
  std::vector<ReadySource> ready_sources() const;
  // Puts `now` in place of the ready entry `id` while that entry still reads
  // from `was` (a null `now` removes the entry); false when the entry is
  // gone or holds another source by now.
  bool replace_ready(std::uint64_t id, const std::shared_ptr<const FileSource>& was,
                     std::shared_ptr<const FileSource> now);
  void raise_generation();

 private:
  friend class GenerationWaiter;
  HostedFiles() = default;

  struct Entry {
    std::uint64_t id = 0;
    std::string name;
    std::string rel_path;
    std::uint64_t size = 0;
    std::shared_ptr<std::atomic<std::int64_t>> eta_ms;
    std::shared_ptr<const FileSource> ready;  // null while pending
  };
  static FileManifest manifest_of(const Entry& e);

  rt::Watch<std::uint64_t> generation_{0};
  mutable std::mutex files_m_;
  std::vector<Entry> files_;
  mutable std::mutex dirs_m_;
  std::vector<std::string> empty_dirs_;
  mutable std::mutex seeds_m_;
  std::optional<std::map<std::string, std::string>> web_seeds_;
  std::atomic<std::uint64_t> next_id_{0};
};

// Hashes the items on min(items, processors) native threads and returns when
// all are handled (blocks: run it on a thread of its own or the blocking
// pool). Across all jobs of the process at most `processors` files are
// hashed at once (each holds a 64 MiB buffer). A file that cannot be read, or
// whose length is no longer the one it was offered with, stays pending; the
// reasons ("manifest <path>: <error>", "open <path>: <error>") are returned.
std::vector<std::string> hash_pending_files(const std::vector<HashItem>& items,
                                            const std::shared_ptr<HostedFiles>& hosted);

// A ready hosted file found changed since it was hashed: as it was offered,
// and as it is now (its new manifest; only its size when it is not offered
// any more; absent when no regular file is at its path).
struct MovedSource {
  std::uint64_t id = 0;
  FileManifest was;
  std::optional<FileManifest> now;
};
// Looks at the stamp of every watched ready file (one stat each) and hashes
// again each one that moved, so that what is offered from then on is the
// file as it is: its entry keeps its id and place with the new manifest. A
// file that is gone, is no longer a regular file, has grown past what is
// offered or cannot be hashed steadily is taken off the list. Returns the
// files that moved, in list order. Blocks.
std::vector<MovedSource> rehash_moved_sources(const std::shared_ptr<HostedFiles>& hosted);

// Sends the whole catalog again on a new one-way stream after every change of
// the hosted list, until the connection closes or opening a stream fails;
// `more_features` as in `HostedFiles::serialize_catalog`.
rt::Awaitable<void> publish_catalog(std::string transfer_id, std::shared_ptr<transport::PeerConn> conn,
                                    std::shared_ptr<HostedFiles> hosted, std::vector<std::string> more_features = {});

}  // namespace zorva::agent
