// The chunk integrity tree of a transferred file, and the hashing services
// beside it.
//
// A file of `size` bytes is cut into transfer chunks of `chunk_size` bytes
// (only the last may be shorter). Each chunk is checked on arrival, alone and
// in any order, either against its plain BLAKE3 hash or, in chaining-value
// (CV) mode, against its chunk CV: the CV of the chunk as the subtree of the
// whole file's BLAKE3 tree that starts at the chunk's offset. Folding the CV
// layer (all chunk CVs in order) gives the file's root hash, which equals the
// ordinary BLAKE3 hash of the whole file (what `b3sum` prints).
//
// Pure functions may run on any thread. Functions marked "blocks" do file I/O
// and belong on the blocking pool (the *_async forms put them there).
// Hash comparisons are constant-time.
//
// Errors: OS failures carry the system's error text and the errno value as
// `Error::code`; the other texts are listed below and are contract.
#pragma once

#include <zorva/core/blake3.hpp>
#include <zorva/core/result.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

namespace zorva::core {

namespace integrity_texts {
inline constexpr std::string_view kShortChunkRead = "short chunk read";
// "cv read {index}: {error}"
inline constexpr std::string_view kCvReadPrefix = "cv read ";
inline constexpr std::string_view kFileChanged = "file changed while it was hashed";
}  // namespace integrity_texts

// Largest chunk size a manifest may announce (64 MiB).
inline constexpr std::uint64_t kMaxChunkSize = 67'108'864;
// CV mode is accepted for 2 to this many chunks.
inline constexpr std::uint64_t kMaxCvChunkCount = 4'194'304;

// ---- Chunk hashes (pure) ----

// Chunk CV of `bytes` at file offset `offset`. Meaningful for a non-empty chunk
// at an offset that is a multiple of 1,024 and of the chunk size (a power of
// two); `chunk_cv_fits` says whether a chunk of that length and offset is such
// a subtree. Other inputs give a well-defined value that matches no file.
Hash chunk_cv(std::span<const std::uint8_t> bytes, std::uint64_t offset);
bool chunk_cv_fits(std::uint64_t length, std::uint64_t offset);

// The BLAKE3 root hash of `bytes` alone, whatever their offset.
Hash plain_chunk_hash(std::span<const std::uint8_t> bytes);

// True when `bytes` at `offset` have chunk CV `expected`. False also for a
// chunk that cannot be a subtree at that offset (empty, misaligned).
bool verify_chunk_cv(std::span<const std::uint8_t> bytes, std::uint64_t offset,
                     const Hash& expected);

// CV of the subtree formed by one or more consecutive chunk CVs (error for
// none: "cv list is empty").
Result<Hash> subtree_cv(std::span<const Hash> cvs);

// Root hash of a file from its whole CV layer of two or more CVs (error for
// fewer: "cv layer needs at least two chunks"; a one-chunk file's root is the
// plain hash of its content).
Result<Hash> root_from_cvs(std::span<const Hash> cvs);

// Constant-time equality of two hashes.
bool hash_equal(const Hash& a, const Hash& b);

// Length of the pieces a chunk is hashed in by ChunkPieceHasher (256 KiB: a
// power of two of BLAKE3 chunks, small enough to stay in a core's cache
// between arriving, being hashed and being written).
inline constexpr std::size_t kChunkPieceLen = 262'144;

// The hash of one chunk of `len` bytes at file offset `offset`, fed in order
// in pieces of kChunkPieceLen bytes (the last one the rest, possibly
// shorter): its chunk CV in CV mode, else its plain hash; the same values
// chunk_cv and plain_chunk_hash give for the whole chunk. Pure.
class ChunkPieceHasher {
 public:
  ChunkPieceHasher(bool cv_mode, std::uint64_t offset, std::uint64_t len);
  // The next piece; false (nothing fed) when it is not the length the next
  // piece must have, or would go past `len`.
  bool update(std::span<const std::uint8_t> piece);
  // The same for a piece given as consecutive parts (hashed where they lie).
  bool update(std::span<const std::span<const std::uint8_t>> parts);
  // Bytes fed so far.
  std::uint64_t fed() const { return fed_; }
  // The chunk's CV (CV mode) or plain hash once all `len` bytes are fed;
  // nullopt before.
  std::optional<Hash> value() const;
  // True once all `len` bytes are fed and their hash is `expected`; false
  // before, and in CV mode for a chunk that cannot be a subtree at its offset
  // (see verify_chunk_cv).
  bool matches(const Hash& expected) const;

 private:
  bool cv_mode_;
  std::uint64_t offset_;
  std::uint64_t len_;
  std::uint64_t fed_ = 0;
  std::vector<Hash> cvs_;  // one per piece; the whole chunk's plain hash when it is one piece
};

// True when the keyed BLAKE3 hash of `bytes` under `key` is `expected`.
bool verify_keyed(const Blake3Key& key, std::span<const std::uint8_t> bytes,
                  const Hash& expected);

// 8 lowercase hex digits standing for `text` in log lines: the first 4 bytes
// of its keyed hash under a key drawn at random once per process. Thread-safe.
std::string log_user_hash(std::string_view text);

// ---- Chunk layout checks (values from a peer's manifest) ----

// chunk_size >= 1 and at most kMaxChunkSize, and chunk_count == ceil(size /
// chunk_size). Errors name the values, e.g.
// "chunk count 3 does not match size 1000 and chunk size 512".
Status check_chunk_layout(std::uint64_t size, std::uint64_t chunk_size, std::uint64_t chunk_count);

// check_chunk_layout, plus what CV mode needs: a power-of-two chunk size of at
// least 1,024 bytes and 2 to kMaxCvChunkCount chunks.
Status check_cv_layout(std::uint64_t size, std::uint64_t chunk_size, std::uint64_t chunk_count);

// ---- Files ----

// An open file used only at explicit offsets, so that many tasks can share one
// handle. Implementations are thread-safe.
class RandomAccessFile {
 public:
  virtual ~RandomAccessFile() = default;
  // Reads up to buf.size() bytes at `offset`; 0 at or past the end of file.
  virtual Result<std::size_t> read_at(std::span<std::uint8_t> buf, std::uint64_t offset) = 0;
  // Writes up to bytes.size() bytes at `offset`; returns how many were written.
  virtual Result<std::size_t> write_at(std::span<const std::uint8_t> bytes,
                                       std::uint64_t offset) = 0;
  virtual Status set_len(std::uint64_t len) = 0;
  // Both force written data to stable storage.
  virtual Status sync_all() = 0;
  virtual Status sync_data() = 0;
  // Current length of the file.
  virtual Result<std::uint64_t> len() = 0;
  // Starts writing the bytes [offset, offset + len) to storage without
  // waiting for them, so that a later sync finds little left to write. A
  // hint: nothing fails; may block while the device's queue is full.
  virtual void start_writeback(std::uint64_t offset, std::uint64_t len) {
    (void)offset;
    (void)len;
  }
  // read_at, but only when the read cannot wait for a device: the bytes are
  // in memory already (the page cache, or a file system held in memory), so
  // that an I/O thread may call it. nullopt when the read would have to wait,
  // or the file cannot tell; read_at on the blocking pool is then the way.
  virtual std::optional<Result<std::size_t>> read_at_if_cached(std::span<std::uint8_t> buf,
                                                               std::uint64_t offset) {
    (void)buf;
    (void)offset;
    return std::nullopt;
  }
  // Asks the system to start reading [offset, offset + len) into memory. A
  // hint: nothing fails; may block.
  virtual void will_need(std::uint64_t offset, std::uint64_t len) {
    (void)offset;
    (void)len;
  }
  // write_at, but only when it can be made at once: the file lives in memory
  // (a write never waits for a device) and no other write into it is under
  // way, so that an I/O thread may make it. nullopt when it would wait, or
  // the file cannot tell; write_at on the blocking pool is then the way.
  virtual std::optional<Result<std::size_t>> write_at_if_free(std::span<const std::uint8_t> bytes,
                                                              std::uint64_t offset) {
    (void)bytes;
    (void)offset;
    return std::nullopt;
  }
  // write_at_if_free of consecutive parts in one call (the count written
  // from their start); nullopt as there.
  virtual std::optional<Result<std::size_t>> write_parts_at_if_free(
      std::span<const std::span<const std::uint8_t>> parts, std::uint64_t offset) {
    (void)parts;
    (void)offset;
    return std::nullopt;
  }
  // Whether the file lives on a file system held in memory (tmpfs, ramfs),
  // where no read, write or sync waits for a device. False when the file
  // cannot tell.
  virtual bool in_memory() const { return false; }
  // Whether write_at's callers that find another write_at under way queue
  // their writes behind it, for the caller writing to make them back to
  // back (see OsFile). Off until asked for; a file that cannot ignores it.
  virtual void take_queued_writes(bool on) { (void)on; }
};

// The ordinary file (pread/pwrite on a descriptor, closed with the object).
class OsFile final : public RandomAccessFile {
 public:
  // Opens an existing file for reading. Blocks.
  static Result<std::unique_ptr<OsFile>> open_read(const std::filesystem::path& path);
  // open_read of a regular file only: a named pipe, socket or device at
  // `path` is refused ("not a regular file", EINVAL) without waiting on it,
  // and `seen` gets the status of what was opened (for the caller's own
  // look at it, with no second system call). Blocks.
  static Result<std::unique_ptr<OsFile>> open_read_regular(const std::filesystem::path& path, struct stat& seen);
  // Opens a file for reading and writing, creating it when absent; a symlink
  // at `path` is not followed. Blocks.
  static Result<std::unique_ptr<OsFile>> open_write(const std::filesystem::path& path);
  // open_write, made with `mode` (before the umask) when absent. `created` is
  // set when this call made the file (it is empty then). With `in_memory`
  // given (the file system of the folder, which a file made in it shares),
  // the file system is not asked again. Blocks.
  static Result<std::unique_ptr<OsFile>> open_write_noting(const std::filesystem::path& path, mode_t mode,
                                                           bool& created, std::optional<bool> in_memory);
  // A new file of no name in the folder `folder` (O_TMPFILE), for reading
  // and writing, made with `mode` (before the umask): no other program can
  // open it, and it leaves nothing behind when it is closed, until link_to
  // gives it a name. `in_memory` as for open_write_noting. Fails with
  // EOPNOTSUPP where the folder's file system makes no such files (FUSE,
  // exFAT, older kernels: EISDIR and EINVAL are said so too). Blocks.
  static Result<std::unique_ptr<OsFile>> open_unnamed(const std::filesystem::path& folder, mode_t mode,
                                                      std::optional<bool> in_memory);
  ~OsFile() override;
  OsFile(const OsFile&) = delete;
  OsFile& operator=(const OsFile&) = delete;

  Result<std::size_t> read_at(std::span<std::uint8_t> buf, std::uint64_t offset) override;
  Result<std::size_t> write_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) override;
  Status set_len(std::uint64_t len) override;
  Status sync_all() override;
  Status sync_data() override;
  Result<std::uint64_t> len() override;
  // sync_file_range(SYNC_FILE_RANGE_WRITE).
  void start_writeback(std::uint64_t offset, std::uint64_t len) override;
  // pread on a file system held in memory (tmpfs, ramfs), else preadv2 with
  // RWF_NOWAIT where the file system supports it.
  std::optional<Result<std::size_t>> read_at_if_cached(std::span<std::uint8_t> buf,
                                                       std::uint64_t offset) override;
  // posix_fadvise(POSIX_FADV_WILLNEED).
  void will_need(std::uint64_t offset, std::uint64_t len) override;
  // pwrite on a file system held in memory, when the file's write lock is
  // free.
  std::optional<Result<std::size_t>> write_at_if_free(std::span<const std::uint8_t> bytes,
                                                      std::uint64_t offset) override;
  // The same with pwritev.
  std::optional<Result<std::size_t>> write_parts_at_if_free(std::span<const std::span<const std::uint8_t>> parts,
                                                            std::uint64_t offset) override;
  bool in_memory() const override { return in_memory_; }
  // flock(LOCK_EX | LOCK_NB) on the descriptor: 0, or the errno
  // (EWOULDBLOCK while another descriptor holds it). The lock lasts until the
  // file is closed.
  int try_lock_exclusive();
  // The descriptor, for a look at the file it is open on (fstat, statx);
  // it stays the object's, and is closed with it.
  int native_handle() const { return fd_; }
  // Whether no folder holds a name of the file any more (its link count is
  // 0): it was deleted, or another file was moved over its name, since it
  // was opened. False when the file system cannot be asked.
  bool unlinked() const;
  // Gives the file of no name that open_unnamed made the name `path`,
  // never replacing anything: 0 once it has that name, EEXIST when
  // anything stands there (a link too), else the errno. Blocks.
  int link_to(const std::string& path) const;
  // On a file held in memory, a write_at caller that finds another one
  // writing queues its write and sleeps; the caller writing makes the
  // queued ones after its own (kQueuedWritesPerTurn at most, then the next
  // one in the queue takes over), so the file goes from one write to the
  // next without waiting for a woken thread to run. Pays while the
  // machine has processors free for the woken callers; on a busy one a
  // caller woken to take over waits for a processor while the file stands
  // idle, and the mutex (whose next holder may be any thread running)
  // does better.
  void take_queued_writes(bool on) override { queued_.store(on, std::memory_order_relaxed); }
  static constexpr std::size_t kQueuedWritesPerTurn = 4;

 private:
  OsFile(int fd, bool in_memory) : fd_(fd), in_memory_(in_memory) {}
  static Result<std::unique_ptr<OsFile>> open_flags(const std::filesystem::path& path, int flags, mode_t mode = 0666,
                                                     std::optional<bool> in_memory = std::nullopt);
  int fd_;
  bool in_memory_;  // on tmpfs or ramfs: a read never waits for a device
  std::atomic<bool> nowait_{true};  // cleared when RWF_NOWAIT is refused
  // Writes into one file take its inode lock in the kernel one at a time
  // anyway; callers that wait here sleep instead of spinning on that lock.
  std::mutex write_m_;
  struct QueuedWrite;
  Result<std::size_t> write_queued(std::span<const std::uint8_t> bytes, std::uint64_t offset);
  std::atomic<bool> queued_{false};
  std::mutex queue_m_;
  bool writing_ = false;  // a write_at caller is making the queued writes
  std::deque<QueuedWrite*> queue_;
};

// What chunks are re-read from: the file (absent when there is none to read),
// its size, chunk size and chunk count.
struct ChunkSource {
  std::shared_ptr<RandomAccessFile> file;
  std::uint64_t size = 0;
  std::uint64_t chunk_size = 0;
  std::uint64_t chunk_count = 0;
};

// Where chunk `index` lies in the source's file: its offset and length (0 for
// an index outside 0..chunk_count-1). Errors: "chunk size is above the
// limit", "chunk offset is out of range".
struct ChunkExtent {
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
};
Result<ChunkExtent> chunk_extent(const ChunkSource& source, std::uint64_t index);

// Fills `buf` from `file` at `offset`; "short chunk read" when the file ends
// first, read errors as they are. Blocks.
Status read_exact_at(RandomAccessFile& file, std::span<std::uint8_t> buf, std::uint64_t offset);

// The bytes of chunk `index`: empty for an index outside 0..chunk_count-1 or a
// chunk of length 0; "short chunk read" when the file ends before the chunk
// does; read errors as they are. Blocks.
Result<std::vector<std::uint8_t>> read_chunk(const ChunkSource& source, std::int64_t index);
// read_chunk into `buf`: its memory is reused and its old bytes overwritten
// (not cleared first); empty on the same conditions, and on an error its
// content is unspecified.
Status read_chunk_into(const ChunkSource& source, std::int64_t index, std::vector<std::uint8_t>& buf);

// Recomputes the CVs of the chunks listed in `indices` from the source's file
// (when it has one) into `layer`, then folds the complete layer into the root
// hash. Errors: the layout checks of check_cv_layout; "cv layer has {n}
// entries for {m} chunks"; "cv index {i} is out of range for {m} chunks";
// "cv read {index}: {error}" (no CV after the failing index is changed);
// "cv missing for chunk {i}". Blocks.
Result<Hash> root_from_cvs_blocking(const ChunkSource& source, std::span<const std::uint64_t> indices,
                                    std::vector<std::optional<Hash>>& layer);

// Root hash of the file's whole content, its length taken when it is opened;
// "file changed while it was hashed" when it ends earlier or has grown by the
// end. Read with pread on all cores. Blocks.
Result<Hash> hash_file(const std::filesystem::path& path);
// hash_file of a file open already, read through its handle: no second open
// by name. Blocks.
Result<Hash> hash_open_file(RandomAccessFile& file);
// hash_open_file of a file expected to hold `expected_size` bytes: when it
// does, those bytes are hashed and the length looked at once, after them;
// otherwise the result is hash_open_file's. Blocks.
Result<Hash> hash_open_file(RandomAccessFile& file, std::uint64_t expected_size);

// hash_file that calls `progress` with the running total of bytes hashed after
// each 64 MiB block (on the calling thread). With `expected_size`, the file
// must be exactly that long when opened, else "file changed while it was
// hashed". Blocks.
Result<Hash> hash_file_with_progress(const std::filesystem::path& path,
                                     const std::function<void(std::uint64_t)>& progress,
                                     std::optional<std::uint64_t> expected_size = std::nullopt);

// Longest file name a destination folder takes (bytes), and the longest
// suffix a receiver puts after a destination's name (".zorva-resume.tmp").
inline constexpr std::size_t kMaxFileNameBytes = 255;
inline constexpr std::size_t kLongestSideSuffix = 17;

// A file beside a destination: its path + `suffix`. A destination name so
// long that the longest side suffix would not fit is shortened first, the
// same way for every suffix: its first bytes (cut at a UTF-8 character
// boundary), "~" and 16 hexadecimal digits of the BLAKE3 hash of the whole
// name, 238 bytes at most. The destination itself keeps its name.
std::filesystem::path side_path(const std::filesystem::path& destination, std::string_view suffix);

// The partial file of a destination: side_path(destination, ".zorva").
std::filesystem::path partial_path(const std::filesystem::path& destination);
// hash_file of the destination's partial file. Blocks.
Result<Hash> partial_hash(const std::filesystem::path& destination);
// Renames the partial file to the destination, replacing a file of that name.
// Blocks.
Status commit_partial(const std::filesystem::path& destination);

}  // namespace zorva::core
