// The destination of received files. `Sink` is the interface the receive loop
// writes through; `LocalSink` stores files below one destination folder: it
// picks each file's final name (never overwriting: "name (1).ext"), keeps the
// file as P + ".zorva" while chunks arrive, the resume journal as
// P + ".zorva-resume", and renames the partial file to P once verified. A
// file that is already at its name with the offered bytes (an earlier run
// received it) counts as received there: it is neither fetched nor renamed.
//
// The partial file, journal and journal draft of P are this sink's only
// when it can prove it made them for that file: a journal for the same
// relative path and name, of this sink's transfer or of another for the
// same bytes (a new offer of the same file), which names the partial file
// it was kept for (JournalOwner, is_record_for). Whatever else stands at one of those
// names (the user's own file, a file saved whole under such a name, a
// partial file with no journal, another transfer's) makes P taken, and
// stays as it is; the file goes to the next numbered name whose own side
// names are free. A partial file made by this sink has its journal from the
// start, so that a receiver stopped at once still knows it as its own.
//
// Shared (std::shared_ptr) by the receive loop and its jobs; every operation
// may be called from any thread. Operations that touch the disk block.
// A relative path is the list of name components from split_rel_path.
#pragma once

#include <zorva/agent/resume_journal.hpp>
#include <zorva/agent/saved_file.hpp>

#include <zorva/core/blake3.hpp>
#include <zorva/core/integrity.hpp>
#include <zorva/core/result.hpp>
#include <zorva/core/rt/brief_mutex.hpp>
#include <zorva/signal/peer_messages.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zorva::agent {

using RelPath = std::vector<std::string>;

class Sink {
 public:
  virtual ~Sink() = default;
  // Forgets every claimed name and reservation (start of a session).
  virtual void reset_reservations() = 0;
  // Chooses and remembers the final path of a file, making its partial file
  // (and the journal that proves it) or taking the one an earlier session
  // of the transfer left there; error texts are returned unchanged by the
  // receive loop.
  virtual Status reserve(const RelPath& rel, const signal::FileManifest& m) = 0;
  // Open (creating, never truncating) the partial file of a reserved path.
  virtual Result<std::shared_ptr<core::RandomAccessFile>> create_partial(const RelPath& rel, std::uint64_t size) = 0;
  virtual Result<std::shared_ptr<core::RandomAccessFile>> open_partial(const RelPath& rel) = 0;
  // Whether the reservation of `rel` made its partial file (so it held
  // nothing before this session). False when the sink cannot tell.
  virtual bool made_partial(const RelPath& rel) const {
    (void)rel;
    return false;
  }
  // Moves the partial file to its final path and returns that path.
  virtual Result<std::string> commit_partial(const RelPath& rel) = 0;
  // The path the reservation of `rel` chose (the one its commit moved the
  // file to, once it did), and why when that is not the name offered: what
  // stood in the way when the name was chosen, or, when the commit found the
  // chosen name taken, at that name. Nothing when `rel` has no reservation.
  struct ChosenName {
    std::string path;
    std::optional<NameInTheWay> why;
  };
  virtual std::optional<ChosenName> chosen_name(const RelPath& rel) const {
    (void)rel;
    return std::nullopt;
  }
  // Deletes the partial file and the journal this reservation keeps beside
  // it (a missing one is success; a file put at their names since stays).
  virtual Status discard_partial(const RelPath& rel) = 0;
  // Deletes the partial file and resume journal that an earlier session of
  // this transfer left for `rel`, when no receiver holds them now (the file
  // changed at the sender: they are of no use), each only as the journal
  // proves it (see clear_unoffered). Nothing when no session of this sink
  // reserved `rel`.
  virtual Status forget_partial(const RelPath& rel) {
    (void)rel;
    return {};
  }
  // Lets go of the reservation of `rel` and of what it took at its names
  // (an older build's partial file whose chunks are not the ones offered),
  // which stay as they are, said among the notes; its names stay claimed,
  // so that the next reserve picks another. Blocks.
  virtual void give_up(const RelPath& rel) { (void)rel; }
  // What the sink has to say since it was last asked (leftovers of an older
  // build it left where they are, and where), each once.
  virtual std::vector<std::string> take_notes() { return {}; }
  virtual std::optional<std::string> query() { return std::nullopt; }
  // The path of a file already at the destination name of `rel`, or at any
  // of its numbered names (the folder is listed once a session for them),
  // that holds the bytes `m` offers (its size and root hash), claimed for
  // this session; nothing when
  // there is none, or `m` is still being hashed. Blocks (it hashes what it
  // finds of the right size, a chunk at a time on a few threads, and calls
  // `hashed(n)` on its own thread as each n more bytes are hashed).
  virtual std::optional<std::string> held_copy(const RelPath& rel, const signal::FileManifest& m,
                                               const std::function<void(std::uint64_t)>& hashed = {}) {
    (void)rel;
    (void)m;
    (void)hashed;
    return std::nullopt;
  }
  // The file's resume journal; only error: "destination was not reserved".
  virtual Result<std::shared_ptr<ResumeJournal>> load_resume(const RelPath& rel, const signal::FileManifest& m) = 0;
  // The destination folder joined with the components (ignores numbering).
  virtual std::filesystem::path final_path(const RelPath& rel) const = 0;
  // Creates the catalog's empty folders; returns one text per failure.
  virtual std::vector<std::string> create_empty_dirs(const std::vector<std::string>& dirs) = 0;
  // Removes what earlier receives of this sink's transfer left, below the
  // folders the sender offers (the first components of its files' and empty
  // folders' relative paths), of files it no longer offers: the journal, its
  // draft and the partial file of a destination name, each only as a journal
  // (or draft) that reads proves it (journal_owner: this transfer's record,
  // naming that file and the destination name it stands at; the partial
  // file only as the one the record names), and only while no receiver
  // holds the partial file (an exclusive lock on it) and this sink did not
  // choose the name. Nothing else is ever removed, whatever its name: the
  // user's files (one put at the partial file's name too), files saved
  // whole, a partial file with no journal that proves it, and the journals
  // of other transfers (another sender's paused transfer); a journal of an
  // older build, which names no partial file, goes only when no partial
  // file stands beside it. Files offered on their own
  // leave the destination folder itself as it is. Returns the relative paths
  // ('/'-joined) of the files whose leftovers were removed, sorted, each
  // once. Blocks.
  virtual std::vector<std::string> clear_unoffered(const std::vector<signal::FileManifest>& offered,
                                                   const std::vector<std::string>& empty_dirs) {
    (void)offered;
    (void)empty_dirs;
    return {};
  }
  // BLAKE3 hash of the whole partial file, read through `open`, the handle
  // the chunks were written through.
  virtual Result<core::Hash> hash_partial(const RelPath& rel, const signal::FileManifest& m,
                                          core::RandomAccessFile& open) = 0;
};

class LocalSink final : public Sink {
 public:
  // `transfer`: the code of the transfer received, written into every
  // journal this sink keeps (JournalOwner), and the one transfer whose
  // leftovers clear_unoffered removes (none when it is empty).
  explicit LocalSink(std::filesystem::path dest, std::string transfer = {});

  const std::filesystem::path& destination() const { return dest_; }

  void reset_reservations() override;
  Status reserve(const RelPath& rel, const signal::FileManifest& m) override;
  Result<std::shared_ptr<core::RandomAccessFile>> create_partial(const RelPath& rel, std::uint64_t size) override;
  Result<std::shared_ptr<core::RandomAccessFile>> open_partial(const RelPath& rel) override;
  bool made_partial(const RelPath& rel) const override;
  Result<std::string> commit_partial(const RelPath& rel) override;
  std::optional<ChosenName> chosen_name(const RelPath& rel) const override;
  Status discard_partial(const RelPath& rel) override;
  Status forget_partial(const RelPath& rel) override;
  void give_up(const RelPath& rel) override;
  std::vector<std::string> take_notes() override;
  std::optional<std::string> held_copy(const RelPath& rel, const signal::FileManifest& m,
                                       const std::function<void(std::uint64_t)>& hashed = {}) override;
  Result<std::shared_ptr<ResumeJournal>> load_resume(const RelPath& rel, const signal::FileManifest& m) override;
  std::filesystem::path final_path(const RelPath& rel) const override;
  std::vector<std::string> create_empty_dirs(const std::vector<std::string>& dirs) override;
  std::vector<std::string> clear_unoffered(const std::vector<signal::FileManifest>& offered,
                                           const std::vector<std::string>& empty_dirs) override;
  Result<core::Hash> hash_partial(const RelPath& rel, const signal::FileManifest& m,
                                  core::RandomAccessFile& open) override;

  // The reserved final path; "destination was not reserved" otherwise.
  Result<std::filesystem::path> reserved_path(const RelPath& rel) const;

 private:
  struct Reservation {
    std::string final_path;
    std::string identity;
    // The partial file, opened once and locked (exclusive flock) while the
    // reservation lives, when the lock was taken; create_partial hands it
    // out rather than opening the file again.
    std::shared_ptr<core::OsFile> lock;
    bool made = false;    // the lock's open created the partial file
    bool handed = false;  // create_partial has handed `lock` out
    // The partial file this reservation writes (the file `lock` is open on,
    // or the one open_partial made).
    std::optional<FileIdentity> partial;
    // The journal of the partial file: made with it (its first record
    // written then) until load_resume first hands it out, or the one
    // load_resume gave last; dropped at the commit.
    std::shared_ptr<ResumeJournal> journal;
    bool journal_handed = false;
    // The file is written with no name (`lock` is open on it, its journal
    // unrecorded): it holds one chunk, and commit_partial gives it its
    // final name whole. Nothing stands for it at any side name.
    bool unnamed = false;
    // The partial file stood there beside an older build's record of this
    // transfer: its journal's chunks count once the file shows them.
    bool older = false;
    // Why final_path is not the name offered (see chosen_name).
    std::optional<NameInTheWay> why;
  };
  // What stands at a candidate name's side names, as far as this sink can
  // prove it (claimed-name lock held or not: it only reads the disk).
  struct SideLook {
    enum class Use { Free, Ours, Taken } use = Use::Free;
    // Ours: a file stands at the partial file's name; it is this sink's
    // only as one of the files `named` (which its open tells).
    bool partial_there = false;
    std::vector<FileIdentity> named;
    // The records of this transfer that name those files, with what was
    // read of each.
    std::vector<std::pair<std::string, FileIdentity>> naming;
    // Ours: a record of this sink's stands at the journal's or draft's name.
    bool records = false;
    // Taken: a partial file stands there beside records of an older build
    // that name none, of this transfer (`older`: its chunks may be taken
    // once the partial file shows them) or of any (`old_build`).
    bool older = false;
    bool old_build = false;
    // Taken: the side name whose entry makes it so.
    std::string blocker;
  };
  SideLook look_at(const std::string& candidate, const std::string& key, const signal::FileManifest& m) const;
  // What this session learnt of one folder that holds reserved files.
  struct Folder {
    // On a file system held in memory (which the files made in it share),
    // once a partial file was opened there.
    std::optional<bool> in_memory;
    // This session's reserve made the folder: every name in it that this
    // session did not claim was free when it was made. Such a name is taken
    // without a look-up; what another program puts there since meets the
    // partial file's exclusive open and the commit's no-replace rename, as a
    // name taken after the look-up does.
    bool made_here = false;
    // Whether files of no name can be made in it (OsFile::open_unnamed),
    // once that was tried.
    std::optional<bool> unnamed;
  };
  bool is_name_taken(const std::string& candidate, bool look = true) const;  // claimed-name lock held
  // The claimed name (the candidate or one of its side names) that takes
  // `candidate`, if any (claimed-name lock held).
  std::optional<std::string> claimed_at(const std::string& candidate) const;
  // The numbers of the numbered names of `f` in its folder, ascending
  // (numbered_; claimed-name lock not held). Blocks.
  std::vector<int> numbered_in(const std::filesystem::path& f);
  void claim_name(const std::string& winner);                                 // claimed-name lock held

  const std::filesystem::path dest_;
  const std::string transfer_;
  mutable std::mutex claimed_m_;
  std::set<std::string> claimed_;
  // Folders found not to be the program's own (guarded by claimed_m_).
  std::map<std::string, Folder> checked_folders_;
  // Files (file_identity) held_copy found no copy of in this session, so
  // that asking again costs no look at the disk (guarded by claimed_m_).
  std::set<std::string> not_held_;
  // The numbered names ("stem (n).ext") of each folder held_copy listed in
  // this session: folder -> the name they number -> the numbers, ascending
  // (guarded by claimed_m_).
  std::map<std::string, std::map<std::string, std::vector<int>>> numbered_;
  // Partial files this sink made whose journals stopped, by final path, as
  // the files they were (guarded by claimed_m_; kept across attempts).
  std::map<std::string, FileIdentity> unrecorded_partials_;
  // Notes for take_notes (guarded by notes_m_; `noted_` keeps each once).
  std::mutex notes_m_;
  std::vector<std::string> notes_;
  std::set<std::string> noted_;
  std::atomic<bool> has_notes_{false};
  void note(std::string words);
  mutable rt::BriefMutex reservations_m_;
  std::map<std::string, Reservation> reservations_;
  // Every final path a session reserved, by relative path; kept across
  // sessions (guarded by reservations_m_).
  std::map<std::string, std::string> reserved_before_;
};

// 64 hex digits: BLAKE3 of each component followed by a zero byte, then the
// root hash.
std::string file_identity(const RelPath& rel, const core::Hash& root_hash);

}  // namespace zorva::agent
