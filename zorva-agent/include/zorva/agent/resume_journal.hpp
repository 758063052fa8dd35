// The resume journal of one received file: an in-memory bitmap of the chunks
// verified and written to the partial file, persisted next to it as a small
// JSON sidecar authenticated by a keyed BLAKE3 MAC.
//
// Shared (std::shared_ptr) by the receive loop, every chunk writer and job of
// the file; every member function may be called from any thread. The bitmap
// lock is held only for tests, updates and copies; sidecar writes run outside
// it under a separate writer lock (the two are never held together). Functions
// that may write the sidecar block: call them from the blocking pool.
#pragma once

#include <zorva/agent/dest_paths.hpp>

#include <zorva/core/blake3.hpp>
#include <zorva/core/integrity.hpp>
#include <zorva/core/result.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/signal/peer_messages.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zorva::agent {

// The open partial file of a received file with the manifest of the current
// attempt. Chunk i starts at byte i * manifest.chunk_size.
struct PartialFile {
  std::shared_ptr<core::RandomAccessFile> file;
  signal::FileManifest manifest;
  // Whether the file lives on a file system held in memory (no write waits
  // for a device).
  bool in_memory() const { return file && file->in_memory(); }
};

// Writes all of `bytes` at `offset`, repeating positioned writes; a write of
// zero bytes fails with "write zero". Blocks.
Status write_all_at(core::RandomAccessFile& f, std::span<const std::uint8_t> bytes, std::uint64_t offset);

// Whose a journal is, written into it so that a receive can tell the
// leftovers of its own transfer from everything else at the destination:
// the transfer (the code both sides join with, the one name of a transfer
// that outlives the restarts of either side; the record holds only a hash
// of it), the file's relative path in that transfer, the destination name
// it is received under (the last component of its reserved path, a
// numbered name too), and which file its partial file is (its inode
// number, birth time and generation; the device is not kept, as the
// partial file stands in the journal's own folder). Records of older
// builds name no partial file: they prove no file at the partial file's
// name.
struct JournalOwner {
  std::string transfer;
  std::string rel_path;
  std::string dest_name;
  std::optional<FileIdentity> partial;
};

// Whether the file `now` (open at a partial file's name, its identity read
// with its generation) is the partial file `recorded` names: the same inode
// number, birth time and generation.
bool is_recorded_partial(const FileIdentity& recorded, const FileIdentity& now);

// The sidecar record's text: compact JSON with the members name, size,
// chunkSize, chunkCount, rootHash, haveBitmap, macKey, mac in that order,
// then, for a journal whose owner is known, relPath, destName and transfer,
// and "partial" ("{inode}:{birth ns}:{generation}") when its partial file
// is known
// (readers that know only the first eight skip them).
std::string sidecar_json(const signal::FileManifest& m, std::span<const std::uint8_t> bitmap,
                         const core::Blake3Key& mac_key, const core::Hash& mac,
                         const std::optional<JournalOwner>& owner = std::nullopt);

// Marks between sidecar writes for a chunk size: 1 above 64 MiB, else
// 64 MiB / max(chunk_size, 1) capped at 8192.
std::int64_t journal_flush_every(std::int64_t chunk_size);

class ResumeJournal {
 public:
  using Hook = std::function<Status()>;

  // Reads and checks the sidecar at `sidecar_path` against `manifest`: an
  // accepted record gives its bitmap and key, anything else (missing,
  // unreadable, unparsable, other size/root/count, bad bitmap, bad key or MAC)
  // a fresh journal with a random key. A record that differs only in chunk
  // count prints the "[receiver] stale resume journal for ..." line. Nothing is
  // written. `clock` must outlive the journal. Blocks.
  // `owner`, when given, is written into every sidecar. With `older_record`
  // (the partial file stood beside an older build's record) the journal is
  // unproven() until proven(), and a record of the owner's transfer,
  // relative path and destination name that names no partial file gives
  // its chunks too.
  static std::shared_ptr<ResumeJournal> open(std::filesystem::path sidecar_path,
                                             const signal::FileManifest& manifest,
                                             const rt::Clock& clock = rt::SystemClock::instance(),
                                             std::optional<JournalOwner> owner = std::nullopt,
                                             bool older_record = false);

  // The journal open gives when no sidecar is found, for a file whose
  // sidecar is known to be absent: nothing is read. `clock` must outlive the
  // journal. Nothing is written until create_record or a write.
  static std::shared_ptr<ResumeJournal> fresh(std::filesystem::path sidecar_path,
                                              const signal::FileManifest& manifest,
                                              const rt::Clock& clock = rt::SystemClock::instance(),
                                              std::optional<JournalOwner> owner = std::nullopt);

  // The journal of a file that has no partial file at any name (it is
  // written as a file of no name and given its final name whole): its
  // bitmap lives in memory only, and nothing is ever read, written or
  // removed at any name. `clock` must outlive the journal.
  static std::shared_ptr<ResumeJournal> unrecorded(const signal::FileManifest& manifest,
                                                   const rt::Clock& clock = rt::SystemClock::instance());

  ResumeJournal(std::filesystem::path sidecar_path, const signal::FileManifest& manifest,
                core::Blake3Key mac_key, std::vector<std::uint8_t> bitmap, const rt::Clock& clock,
                std::optional<JournalOwner> owner = std::nullopt);
  ~ResumeJournal();
  ResumeJournal(const ResumeJournal&) = delete;
  ResumeJournal& operator=(const ResumeJournal&) = delete;

  const std::filesystem::path& sidecar_path() const { return sidecar_path_; }
  const signal::FileManifest& manifest() const { return manifest_; }
  const core::Blake3Key& mac_key() const { return mac_key_; }
  std::int64_t flush_every() const { return flush_every_; }

  // False for any index outside 0..chunkCount-1.
  bool chunk_is_done(std::int64_t i) const;
  // Sets bit i (after the chunk's bytes are written) and writes the sidecar
  // when flush_every new marks have gathered or 5 s passed since the last
  // write. Errors: "resume: mark index out of range" (EINVAL), or the
  // sidecar write's error (the bit stays set). Blocks when it writes.
  Status mark_chunk_done(std::int64_t i);
  // Nothing while no chunk is done, else a copy of the bitmap.
  std::optional<std::vector<std::uint8_t>> have_bitmap_snapshot() const;
  // Run before every sidecar write (the receive loop flushes the partial file).
  void set_durability_hook(Hook hook);
  // From now on a write that finds something this journal may not replace
  // at the sidecar's or the draft's name (the user's file put there while
  // the file arrives, a link, a pipe) does not fail: the journal writes no
  // more (the file goes on without one, and starts again from zero if it
  // is stopped), and `said` gets, once, the words that say so, which name
  // the file and end with the refusal's text (its path last). Without it
  // such a write fails (EEXIST). Called before the journal is shared.
  void go_on_when_refused(std::function<void(const std::string&)> said);
  // Whether the journal writes its sidecar: false for an unrecorded one, and
  // once a refused write stopped it (go_on_when_refused).
  bool recording() const { return !unrecorded_ && !refused_.load(); }
  // Whether its chunks come from a record that names no partial file (an
  // older build's): the partial file's bytes must show them (each hashed
  // against the offer's) before they count.
  bool unproven() const { return unproven_.load(); }
  // The chunks were found in the partial file: the record is written again
  // as this build keeps it, naming the partial file. Blocks.
  Status proven();
  // Writes the first record of a partial file made just now, at the
  // sidecar's own name (no draft), so that the file is known as this
  // receiver's from its first byte. Fails with EEXIST, writing nothing,
  // when anything stands at that name; with `durable` the record is synced
  // (a torn or lost one after a crash proves nothing, which leaves the
  // partial file where it is, never anyone else's file taken for it).
  // Blocks.
  Status create_record(bool durable);
  // Unconditional sidecar write. Blocks.
  //
  // Every write goes through the draft (the sidecar's name + ".tmp") and
  // replaces only what this journal may replace: nothing, the record it
  // read or wrote itself, or a record kept for its owner's file
  // (is_record_for). Anything else at either name
  // stays, and the write fails with "refusing to replace a file this
  // receiver did not make in the destination: {path}" (EEXIST).
  Status flush();
  // Writes the sidecar when chunks were marked since the last write began
  // and the sidecar was not removed since (remove_sidecar); nothing
  // otherwise. Blocks.
  Status flush_if_behind();
  // Deletes the sidecar of a file that needs it no more (saved, or dropped
  // with its partial), after any write under way: flush_if_behind leaves it
  // deleted, a later flush writes it again. A missing sidecar is success,
  // and so is a file at its name that this journal may not replace (see
  // flush), which stays. Blocks.
  Status remove_sidecar();
  std::uint64_t done_count() const;
  bool all_done() const;
  // Whether a sidecar may be on disk: false only while open found none and
  // no write of one has begun since (its file's end then has none to
  // delete).
  bool sidecar_may_exist() const { return sidecar_may_exist_.load(); }

 private:
  Status write_sidecar(const std::vector<std::uint8_t>& snapshot);
  // write_sidecar with the writer lock held by the caller.
  Status write_sidecar_locked(const std::vector<std::uint8_t>& snapshot);
  // One write of the sidecar; `refused` tells a failure that is a refusal of
  // what stands at one of its names. Writer lock held.
  Status write_sidecar_once(const std::vector<std::uint8_t>& snapshot, bool& refused);
  // Whether the regular file `at` (as `seen`) may be replaced or removed by
  // this journal: the record it read or wrote last, or one of its owner's.
  // Writer lock held.
  bool may_replace(const std::filesystem::path& at, const FileIdentity& seen) const;

  const std::filesystem::path sidecar_path_;
  const signal::FileManifest manifest_;
  const core::Blake3Key mac_key_;
  const std::optional<JournalOwner> owner_;
  const rt::Clock& clock_;
  const std::int64_t flush_every_;

  mutable std::mutex bitmap_m_;
  std::vector<std::uint8_t> bitmap_;
  std::uint64_t done_count_ = 0;
  rt::TimePoint last_flush_;
  // Marks that no sidecar write begun since holds, none after a removal of
  // the sidecar (flush_if_behind).
  std::int64_t marks_since_flush_ = 0;

  std::mutex writer_m_;
  Hook hook_;
  bool unrecorded_ = false;
  std::atomic<bool> unproven_{false};
  std::atomic<bool> refused_{false};
  // go_on_when_refused's hook (guarded by writer_m_).
  std::function<void(const std::string&)> said_;
  // The record at the sidecar's name that this journal read (and took for
  // its own) or wrote last (guarded by writer_m_).
  std::optional<FileIdentity> sidecar_id_;
  std::atomic<bool> sidecar_may_exist_{true};
};

// The owner a journal on disk names, when the regular file `sidecar` holds a
// journal record that reads, whose MAC verifies and whose `transfer` is that
// of `transfer` (the code) with the record's own relPath and destName;
// nothing otherwise: a record of an older build (no owner), of another
// transfer, or damaged, and a link, pipe or device there (not opened). The
// owner's `partial` is the record's, when it names one. `read`, when
// given, gets the identity of the file read. Blocks.
std::optional<JournalOwner> journal_owner(const std::filesystem::path& sidecar, std::string_view transfer,
                                          FileIdentity* read = nullptr);

// What a journal record on disk says of the file it was kept for: its size
// and root hash, and (in records that say whose they are) its relative
// path, destination name and partial file, and whether its transfer is the
// one asked about.
struct JournalRecord {
  std::uint64_t size = 0;
  core::Hash root{};
  std::optional<std::string> rel_path;
  std::optional<std::string> dest_name;
  std::optional<FileIdentity> partial;
  bool of_transfer = false;
};

// The record in the regular file `sidecar`, when one reads there and its MAC
// verifies; `of_transfer` tells whether its transfer is `transfer` (never for
// an empty one). Nothing for anything else (not read when larger than any
// journal, never opened when not a regular file). `read`, when given, gets
// the identity of the file read. Blocks.
std::optional<JournalRecord> read_journal_record(const std::filesystem::path& sidecar, std::string_view transfer,
                                                 FileIdentity* read = nullptr);

// Whether record `r` was kept for the file `owner` receives (its relative
// path and destination name) as `m` offers it: by the owner's transfer, or
// by another for the same bytes (size and root hash: a new offer of the
// same file, which goes on from it).
bool is_record_for(const JournalRecord& r, const JournalOwner& owner, const signal::FileManifest& m);

// Writes the journal of every file still being received in this process
// whose sidecar lags behind its chunks (ResumeJournal::flush_if_behind), for
// a program told to end that exits before its receive loops end their files:
// the next run goes on from every chunk written by now. A failed write is
// printed ("[recv] journal flush (stop) failed ..."). True when every write
// succeeded. Blocks: any thread but the runtime's.
bool write_open_journals();

// write_open_journals on a thread of its own, waited for at most `most`
// (a disk that does not answer leaves the program free to end). True when
// it ended in time with every write done.
rt::Awaitable<bool> write_open_journals_within(std::chrono::milliseconds most);

// Copies into the partial file every chunk not yet done whose bytes in the
// local copy at `local` match `expected_cvs`, marks them and returns their
// indices (ascending). Never fails: anything wrong only skips chunks. Blocks.
std::vector<std::uint64_t> seed_from_local_copy(const std::filesystem::path& local,
                                                const signal::FileManifest& manifest,
                                                const std::vector<core::Hash>& expected_cvs,
                                                PartialFile& partial, ResumeJournal& journal);

// Writes a chunk pulled from a web seed and marks it. Errors: "web-seed write
// chunk {i}: {e}", "web-seed journal mark {i}: {e}". Blocks.
Status commit_webseed_chunk(PartialFile& partial, std::int64_t i, std::span<const std::uint8_t> bytes,
                            ResumeJournal& journal);

}  // namespace zorva::agent
