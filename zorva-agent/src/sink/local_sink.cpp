#include <zorva/agent/dest_paths.hpp>
#include <zorva/agent/hosted_files.hpp>
#include <zorva/agent/local_sink.hpp>
#include <zorva/agent/names.hpp>

#include <zorva/core/console_lines.hpp>
#include <zorva/core/download_target.hpp>
#include <zorva/core/proto.hpp>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

namespace zorva::agent {
namespace fs = std::filesystem;

namespace {

std::string join(const RelPath& rel) {
  std::string out;
  for (std::size_t i = 0; i < rel.size(); ++i) {
    if (i) out += '/';
    out += rel[i];
  }
  return out;
}

// The side files a receiver keeps beside a destination, longest first.
constexpr std::string_view kSideSuffixes[] = {".zorva-resume.tmp", ".zorva-resume", ".zorva"};
// The journal and its draft: the records that may prove a leftover.
constexpr std::string_view kRecordSuffixes[] = {".zorva-resume.tmp", ".zorva-resume"};

// The partial file, journal and journal draft of a destination keep to the
// folder's name limit however long the destination's name is.
std::string with_suffix(const std::string& p, std::string_view suffix) {
  if (suffix.empty()) return p;
  return side_name(p, suffix);
}

const std::optional<fs::path>& program_folder() {
  static const std::optional<fs::path> folder = []() -> std::optional<fs::path> {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty() || !exe.has_parent_path()) return std::nullopt;
    fs::path dir = exe.parent_path();
    fs::path canon = fs::canonical(dir, ec);
    return ec ? dir : canon;
  }();
  return folder;
}

// The lock that keeps a second receiver out of a partial file this sink
// chose: an exclusive flock on P + ".zorva", held while the reservation
// lives. The locked descriptor is the partial file's own.
enum class LockTry { Locked, Busy, Unlockable };

struct PartialLock {
  // The partial file, open (also where it could not be locked: a file
  // system without flock).
  std::shared_ptr<core::OsFile> file;
  bool made = false;  // this open created the partial file
  std::optional<FileIdentity> id;  // of `file`
  // `file` has no name yet (open_unnamed): it gets the partial file's name
  // once its journal names it, or, as a `whole` file, its final name once
  // it holds every byte.
  bool unnamed = false;
  bool whole = false;
};

// A file of no name in `folder`. As the partial file of several chunks
// (`partial`) it is locked and its identity read as a journal records it; a
// whole file needs neither (no other program can open it before it has its
// final name, and nothing records it). EOPNOTSUPP where the folder's file
// system makes no such files. 0 or the errno.
int make_unnamed(const fs::path& folder, PartialLock& out, std::optional<bool> in_memory, bool partial) {
  auto f = core::OsFile::open_unnamed(folder, 0644, in_memory);
  if (!f) return f.error().code ? f.error().code : EIO;
  if (partial) {
    // No one else can open it before it has a name: the lock is taken at
    // once, and holds the name from the moment it has one.
    (void)(*f)->try_lock_exclusive();
    out.id = identity_of((*f)->native_handle(), true);
    if (!out.id) return EIO;
  }
  out.file = std::move(*f);
  out.made = true;
  out.unnamed = true;
  return 0;
}

LockTry try_lock_partial(const std::string& final_path, PartialLock& out, std::optional<bool> in_memory = {}) {
  std::string partial = with_suffix(final_path, ".zorva");
  bool made = false;
  auto f = core::OsFile::open_write_noting(partial, 0644, made, in_memory);
  if (!f) return LockTry::Unlockable;  // e.g. a planted link: create_partial refuses it
  const int e = (*f)->try_lock_exclusive();
  if (e == EWOULDBLOCK) return LockTry::Busy;
  out.id = identity_of((*f)->native_handle(), true);
  out.file = std::move(*f);
  out.made = made;
  return e == 0 ? LockTry::Locked : LockTry::Unlockable;
}

// A record (journal or draft) of this sink's transfer at a side name of a
// destination, as it was read: the file read, and the partial file it
// names (none in a record of an older build).
struct ProvenRecord {
  std::string path;
  FileIdentity seen;
  std::optional<FileIdentity> partial;
};

// Removes what the records of destination `p` prove: the partial file at
// its name when a record names that very file and no receiver holds it
// (an exclusive lock on it), then the records themselves. A partial file
// they do not name stays, and so do the records that name none (an older
// build's) beside it; a record that names another partial file proves
// nothing and goes. Nothing goes while a receiver holds the partial file.
// The partial file goes first: a record that stays when a removal fails
// proves the rest to the next receive, a partial file alone never would.
// True when anything went. Blocks.
bool remove_proven(const std::string& p, const std::vector<ProvenRecord>& records) {
  const std::string partial = with_suffix(p, ".zorva");
  bool removed = false;
  bool unnamed_stay = false;
  struct stat st {};
  if (::lstat(partial.c_str(), &st) == 0) {
    unnamed_stay = true;
    if (S_ISREG(st.st_mode)) {
      const int fd = ::open(partial.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return false;
      struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
      } closer{fd};
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
      const auto id = identity_of(fd, true);
      const bool named = id && std::any_of(records.begin(), records.end(), [&](const ProvenRecord& r) {
                           return r.partial && is_recorded_partial(*r.partial, *id);
                         });
      if (named) {
        // The name still leads to the file locked, not to one put there since.
        if (!unlink_if_same(partial, *id)) return false;
        removed = true;
        unnamed_stay = false;
      }
    }
  }
  for (const auto& r : records) {
    if (!r.partial && unnamed_stay) continue;
    if (unlink_if_same(r.path, r.seen)) removed = true;
  }
  return removed;
}

constexpr int kMaxNumberedName = 999999;
constexpr std::string_view kTooManyCollisions = "too many name collisions in the destination folder";

// "stem (n).ext" beside `f`: the name a receiver uses when `f` is taken.
std::string numbered_name(const fs::path& f, int n) {
  return (f.parent_path() / core::numbered_file_name(f.filename().string(), static_cast<std::uint64_t>(n))).string();
}

// The name `numbered` numbers ("stem (n).ext" -> "stem.ext", n), when it is
// of that form exactly as numbered_name makes it.
std::optional<std::string> numbered_base(std::string_view numbered, int& n) {
  for (auto open = numbered.rfind(" ("); open != std::string_view::npos && open > 0;
       open = numbered.rfind(" (", open - 1)) {
    const auto close = numbered.find(')', open);
    if (close == std::string_view::npos) continue;
    const std::string_view digits = numbered.substr(open + 2, close - open - 2);
    if (digits.empty() || digits.size() > 6 || digits.front() == '0' ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const std::string base = std::string(numbered.substr(0, open)) + std::string(numbered.substr(close + 1));
    const int k = std::stoi(std::string(digits));
    if (k < 1 || k > kMaxNumberedName || core::numbered_file_name(base, static_cast<std::uint64_t>(k)) != numbered)
      continue;
    n = k;
    return base;
  }
  return std::nullopt;
}

// The chunks a copy at the destination is hashed in (a power of two, so
// that their chaining values fold into the file's BLAKE3 hash), and the most
// of them that way.
constexpr std::uint64_t kHeldChunk = 4'194'304;
constexpr std::uint64_t kMaxHeldChunks = 524'287;

// Whether the regular file at `path` (not a link, and still the file `st`
// describes) holds exactly `size` bytes whose BLAKE3 hash is `root`.
bool holds_bytes(const std::string& path, const struct stat& st, std::int64_t size, const core::Hash& root,
                 const std::function<void(std::uint64_t)>& hashed) {
  // O_NONBLOCK: a pipe put at the name since the look does not hold the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat now {};
  if (::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != st.st_dev || now.st_ino != st.st_ino ||
      now.st_size != size)
    return false;
  // A file of several chunks is hashed a chunk at a time by a few threads,
  // as an offer is.
  const std::uint64_t len = static_cast<std::uint64_t>(size);
  const std::uint64_t count = chunk_count_for(len, kHeldChunk);
  if (count >= 2 && count <= kMaxHeldChunks) {
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    std::uint64_t told = 0;
    std::function<void(std::uint64_t)> progress;
    if (hashed)
      progress = [&](std::uint64_t total) {
        if (total > told) hashed(total - told);
        told = std::max(told, total);
      };
    auto h = hash_open_file_chunks(fd, path, len, kHeldChunk, progress, threads);
    if (!h) return false;
    if (::fstat(fd, &now) != 0 || now.st_size != size) return false;
    return core::hash_equal(h->root, root);
  }
  core::Blake3Hasher h;
  std::vector<std::uint8_t> buf(std::min<std::int64_t>(std::max<std::int64_t>(size, 1), 1 << 20));
  for (std::int64_t at = 0; at < size;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    h.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    at += n;
    if (hashed) hashed(static_cast<std::uint64_t>(n));
  }
  // Cut or grown while it was read: not the content offered.
  if (::fstat(fd, &now) != 0 || now.st_size != size) return false;
  return core::hash_equal(h.finalize(), root);
}

// Moves `from` to `to` unless something exists at `to`: EEXIST then, so a
// file that appeared at the name while the transfer ran is never replaced.
int rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int e = errno;
  if (e != EINVAL && e != ENOSYS) return e;
  // A file system without the flag: link(2) fails with EEXIST just the same.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  const int l = errno;
  if (l != EPERM && l != ENOSYS && l != EOPNOTSUPP) return l;
  // Nor hard links (exFAT, FAT through FUSE): the name is taken first by a
  // file this call makes (never anyone else's: the open is exclusive), and
  // only that very file is replaced by the rename.
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  const auto made = identity_of(fd, false);
  ::close(fd);
  const auto now = identity_at(to);
  if (!made || !now || !same_inode(*made, *now)) return EEXIST;
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  const int r = errno;
  (void)unlink_if_same(to, *made);
  return r;
}

}  // namespace

std::string file_identity(const RelPath& rel, const core::Hash& root_hash) {
  core::Blake3Hasher h;
  for (const auto& c : rel) {
    h.update(core::as_bytes(c));
    const std::uint8_t zero = 0;
    h.update(std::span<const std::uint8_t>(&zero, 1));
  }
  h.update(std::span<const std::uint8_t>(root_hash));
  return core::hash_hex(h.finalize());
}

LocalSink::LocalSink(fs::path dest, std::string transfer) : dest_(std::move(dest)), transfer_(std::move(transfer)) {}

void LocalSink::reset_reservations() {
  // A partial file this sink made whose journal stopped (the user's file
  // took the journal's names) has no record to prove it by: the sink
  // keeps knowing it, as the very file it made, for the next attempt.
  std::map<std::string, FileIdentity> unrecorded;
  {
    std::lock_guard lk(reservations_m_);
    for (const auto& [key, r] : reservations_)
      if (r.partial && r.journal && !r.unnamed && !r.journal->recording())
        unrecorded.emplace(r.final_path, *r.partial);
    reservations_.clear();
  }
  std::lock_guard lk(claimed_m_);
  claimed_.clear();
  checked_folders_.clear();
  not_held_.clear();
  numbered_.clear();
  unrecorded_partials_.merge(unrecorded);
}

std::optional<std::string> LocalSink::claimed_at(const std::string& candidate) const {
  if (claimed_.empty()) return std::nullopt;
  if (claimed_.count(candidate)) return candidate;
  for (std::string_view s : kSideSuffixes)
    if (std::string side = with_suffix(candidate, s); claimed_.count(side)) return side;
  return std::nullopt;
}

bool LocalSink::is_name_taken(const std::string& candidate, bool look) const {
  if (claimed_at(candidate)) return true;
  if (!look) return false;
  // Anything at the name or beside it: a name taken at the commit's end
  // goes where nothing stands.
  struct stat st {};
  if (::lstat(candidate.c_str(), &st) == 0) return true;
  for (std::string_view s : kSideSuffixes)
    if (::lstat(with_suffix(candidate, s).c_str(), &st) == 0) return true;
  return false;
}

LocalSink::SideLook LocalSink::look_at(const std::string& candidate, const std::string& key,
                                       const signal::FileManifest& m) const {
  SideLook look;
  if (auto kept = unrecorded_partials_.find(candidate); kept != unrecorded_partials_.end()) {
    // This sink's own partial file, whose journal had stopped: ours while it
    // is the very file (the partial file's open checks it again).
    const auto now = identity_at(with_suffix(candidate, ".zorva"));
    if (now && same_inode(*now, kept->second)) {
      look.use = SideLook::Use::Ours;
      look.partial_there = true;
      look.named.push_back(kept->second);
      return look;
    }
  }
  // A link, folder, pipe, socket or device where a side file would go is
  // never opened (nor followed, nor replaced): the name is taken.
  bool partial_there = false;
  std::vector<std::string> records;
  for (std::string_view sfx : kSideSuffixes) {
    const std::string at = with_suffix(candidate, sfx);
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) {
      look.use = SideLook::Use::Taken;
      look.blocker = at;
      return look;
    }
    if (sfx == ".zorva")
      partial_there = true;
    else
      records.push_back(at);
  }
  if (!partial_there && records.empty()) return look;
  look.use = SideLook::Use::Taken;
  // What takes the name, unless a record proves it this sink's: the partial
  // file when one stands there (the file a user knows), else a record.
  look.blocker = partial_there ? with_suffix(candidate, ".zorva") : records.front();
  // Nothing is proven without a transfer to prove it with.
  if (transfer_.empty()) return look;
  // Each record there must be kept for this file under this name (by this
  // transfer, or by another for the same bytes: see is_record_for): anything
  // else at a record's name is someone else's.
  const JournalOwner owner{transfer_, key, fs::path(candidate).filename().string(), std::nullopt};
  struct Read {
    std::string path;
    FileIdentity seen;
    JournalRecord record;
  };
  std::vector<Read> read;
  for (const auto& at : records) {
    FileIdentity seen{};
    auto record = read_journal_record(at, transfer_, &seen);
    if (!record || !is_record_for(*record, owner, m)) {
      if (!partial_there) look.blocker = at;
      return look;
    }
    read.push_back(Read{at, seen, std::move(*record)});
  }
  // The partial file is this sink's only as the file a record names, which
  // its open tells (see reserve); one of an older build names none.
  for (const auto& r : read) {
    if (!r.record.partial) continue;
    look.named.push_back(*r.record.partial);
    if (r.record.of_transfer) look.naming.emplace_back(r.path, r.seen);
  }
  if (partial_there && look.named.empty()) {
    // Only the offer's very bytes may be what it holds (its chunks are
    // hashed before they count); an older build's record of other bytes
    // leaves its partial file where it is.
    const bool same_bytes = !read.empty() && std::all_of(read.begin(), read.end(), [&](const Read& r) {
      return m.size >= 0 && r.record.size == static_cast<std::uint64_t>(m.size) &&
             core::hash_equal(r.record.root, m.root_hash);
    });
    for (const auto& r : read) {
      if (r.record.partial) continue;
      look.old_build = true;
      if (r.record.of_transfer && same_bytes) look.older = true;
    }
    return look;
  }
  look.use = SideLook::Use::Ours;
  look.partial_there = partial_there;
  look.records = !read.empty();
  return look;
}

void LocalSink::claim_name(const std::string& winner) {
  claimed_.insert(winner);
  for (std::string_view s : kSideSuffixes) claimed_.insert(with_suffix(winner, s));
}

Status LocalSink::reserve(const RelPath& rel, const signal::FileManifest& m) {
  const std::string key = join(rel);
  const std::string identity = file_identity(rel, m.root_hash);
  {
    std::lock_guard lk(reservations_m_);
    auto it = reservations_.find(key);
    if (it != reservations_.end() && it->second.identity == identity) {
      // The file of no name it holds is the partial file still (a link
      // that reconnects goes on with it), under the name it reserved.
      if (it->second.unnamed && it->second.lock) return {};
      struct stat st {};
      const std::string& p = it->second.final_path;
      if (::stat(with_suffix(p, ".zorva").c_str(), &st) == 0 && ::lstat(p.c_str(), &st) != 0) return {};
    }
  }
  RelPath comps;
  if (key.find('/') != std::string::npos) {
    auto parts = split_rel_path(key);
    if (!parts) return fail("bad_manifest: invalid relative path");
    comps = std::move(*parts);
  } else {
    if (!is_safe_file_name(key)) return fail("bad_manifest: invalid file name");
    comps = {key};
  }
  // A name whose partial file this sink made but could not prove as its
  // own (its journal's name was taken meanwhile) is given up, and the next
  // one tried: the given-up name stays claimed.
  //
  // What took the offered name is kept from the first look at it: a name
  // given up stays claimed, which is no reason a user could act on.
  std::optional<NameInTheWay> why;
  auto name_of = [](const std::string& p) { return fs::path(p).filename().string(); };
  auto side_in_the_way = [&](const std::string& p) { return NameInTheWay{NameInTheWay::Kind::SideName, name_of(p)}; };
  for (;;) {
    std::string first, winner;
    PartialLock lock;
    std::optional<SideLook> chosen;
    std::vector<std::pair<std::string, FileIdentity>> stale;
    std::vector<std::string> older_left;  // names passed for an older build's leftovers
    {
      std::lock_guard lk(claimed_m_);
      auto chain = ZORVA_TRY(ensure_dir_chain_noting(dest_, comps, false));
      const fs::path& f = chain.path;
      // Once per folder: its components below the destination were just
      // checked to be folders, not links, so it stays what it resolved to.
      const std::string folder = f.parent_path().string();
      auto checked = checked_folders_.find(folder);
      if (checked == checked_folders_.end()) {
        std::error_code ec;
        if (const auto& prog = program_folder()) {
          fs::path canon = fs::canonical(f.parent_path(), ec);
          if (!ec && canon == *prog)
            return fail(
                "refusing to save into the folder zorva itself runs from \xE2\x80\x94 choose a different destination "
                "folder");
        }
        if (!ec) checked = checked_folders_.emplace(folder, Folder{std::nullopt, chain.made_last}).first;
      }
      Folder* known = checked != checked_folders_.end() ? &checked->second : nullptr;
      const bool made_here = known && known->made_here;
      // A candidate is free when no claim, no object at its name and
      // nothing at its side names but what this sink proves its own stands
      // in the way, and no other receiver holds its partial file. In a
      // folder this session made, only its claims can stand there: what the
      // partial file's open finds there since is judged then.
      //
      // Where nothing stands at the partial file's name, the partial file is
      // made with no name: it is given that name only once its journal
      // names it (below), so that no stop at any moment leaves a partial
      // file that no record proves. A file of one chunk, where nothing
      // stands beside its name, never needs a partial file nor a journal:
      // it is written with no name and given its final name once it holds
      // every byte (commit_partial), which never replaces anything.
      // `in_the_way`, when given, is told what took a candidate refused.
      auto take = [&](const std::string& cand, std::optional<NameInTheWay>* in_the_way) {
        auto refuse = [&](NameInTheWay w) {
          if (in_the_way) *in_the_way = std::move(w);
          return false;
        };
        if (auto claimed = claimed_at(cand))
          return refuse(NameInTheWay{NameInTheWay::Kind::NameTaken, name_of(*claimed)});
        std::optional<SideLook> look;
        if (!made_here) {
          struct stat st {};
          if (::lstat(cand.c_str(), &st) == 0) return refuse(NameInTheWay{NameInTheWay::Kind::NameTaken, name_of(cand)});
          look = look_at(cand, key, m);
          if (look->use == SideLook::Use::Taken && !look->older) {
            if (look->old_build) older_left.push_back(cand);
            return refuse(side_in_the_way(look->blocker));
          }
        }
        const std::optional<bool> in_memory = known ? known->in_memory : std::nullopt;
        if ((!look || (!look->partial_there && !look->older)) && !(known && known->unnamed == false)) {
          PartialLock l;
          const bool whole = m.chunk_count <= 1 && (!look || look->use == SideLook::Use::Free);
          const int e = make_unnamed(f.parent_path(), l, in_memory, !whole);
          if (e == 0) {
            if (known && !known->in_memory) known->in_memory = l.file->in_memory();
            if (known) known->unnamed = true;
            l.whole = whole;
            winner = cand;
            lock = std::move(l);
            chosen = std::move(look);
            return true;
          }
          if (e == EOPNOTSUPP && known) known->unnamed = false;
        }
        PartialLock l;
        if (try_lock_partial(cand, l, in_memory) == LockTry::Busy)
          return refuse(side_in_the_way(with_suffix(cand, ".zorva")));
        if (!l.made) {
          // Something stood at the partial file's name (or could not be
          // opened there): only the partial file a record of this sink's
          // proves is taken, and only as the very file that was opened.
          if (!look) look = look_at(cand, key, m);
          if (look->use == SideLook::Use::Taken && l.file && look->older) {
            // An older build's partial file of this transfer, its record
            // naming none: taken as unproven, its chunks hashed before
            // they count (see give_up).
            if (known && !known->in_memory) known->in_memory = l.file->in_memory();
            winner = cand;
            lock = std::move(l);
            chosen = std::move(look);
            return true;
          }
          if (look->use == SideLook::Use::Taken) {
            if (look->old_build) older_left.push_back(cand);
            return refuse(side_in_the_way(look->blocker));
          }
          const bool proven = l.id && std::any_of(look->named.begin(), look->named.end(), [&](const FileIdentity& n) {
                                return is_recorded_partial(n, *l.id);
                              });
          const bool renumbered =
              !look->naming.empty() && std::all_of(look->named.begin(), look->named.end(), [](const FileIdentity& n) {
                return n.born_ns == 0 && n.generation == 0;
              });
          if (l.file && !proven && renumbered) {
            // A file system that tells neither birth times nor generations
            // (exFAT through FUSE) may number a file anew once no one holds
            // it: this transfer's partial file is taken as unproven, its
            // chunks hashed against the offer's before they count (else it
            // stays, with its journal).
            look->older = true;
            if (known && !known->in_memory) known->in_memory = l.file->in_memory();
            winner = cand;
            lock = std::move(l);
            chosen = std::move(look);
            return true;
          }
          if (l.file && !proven) {
            // Records that name a partial file no longer at the name prove
            // nothing now, and go.
            if (look->partial_there) stale.insert(stale.end(), look->naming.begin(), look->naming.end());
            return refuse(side_in_the_way(with_suffix(cand, ".zorva")));
          }
        }
        if (l.file && known && !known->in_memory) known->in_memory = l.file->in_memory();
        winner = cand;
        lock = std::move(l);
        chosen = std::move(look);
        return true;
      };
      first = f.string();
      std::optional<NameInTheWay> first_refused;
      if (!take(first, &first_refused)) {
        if (!why) why = std::move(first_refused);
        bool found = false;
        for (int n = 1; n <= kMaxNumberedName && !found; ++n) found = take(numbered_name(f, n), nullptr);
        if (!found) return fail(std::string(kTooManyCollisions));
      }
      claim_name(winner);
    }
    for (const auto& [path, seen] : stale) (void)unlink_if_same(path, seen);
    for (const auto& at : older_left)
      note(key + ": the partial file and resume journal an older build left stay as they are, at " +
           with_suffix(at, ".zorva") + " and " + with_suffix(at, ".zorva-resume"));
    // A partial file made now gets its journal at once: from its first
    // byte it is known as this transfer's, and as this very file.
    std::shared_ptr<ResumeJournal> journal;
    const std::string partial_name = with_suffix(winner, ".zorva");
    if (lock.whole) {
      journal = ResumeJournal::unrecorded(m);
    } else if (lock.file && lock.made) {
      std::optional<JournalOwner> owner;
      if (!transfer_.empty()) owner = JournalOwner{transfer_, key, fs::path(winner).filename().string(), lock.id};
      journal = ResumeJournal::fresh(core::side_path(winner, ".zorva-resume"), m, rt::SystemClock::instance(),
                                     owner);
      if (owner) {
        // Over this transfer's own records of the name, when there are
        // some; else at a name where nothing stands. A file of one chunk is
        // written in one go: its record is not synced (lost in a crash, it
        // leaves the partial file where it is, as no one's).
        auto written = chosen && chosen->records ? journal->flush() : journal->create_record(m.chunk_count > 1);
        if (!written && written.error().code == EEXIST) {
          // Something took the journal's name since the look: the name is
          // given up, with the partial file made for it (which has none
          // yet when it was made with no name).
          if (lock.id && !lock.unnamed) (void)unlink_if_same(partial_name, *lock.id);
          if (!why) why = side_in_the_way(core::side_path(winner, ".zorva-resume").string());
          continue;
        }
        if (!written)
          core::console_printf(stderr,
                               "[recv] journal flush (start) failed \xE2\x80\x94 resume may lose progress: %s\n",
                               written.error().text.c_str());
      }
      if (lock.unnamed) {
        // Recorded: now the partial file takes its name, where nothing may
        // have come since the look (else the name is given up, and the
        // record made for it goes).
        if (const int e = lock.file->link_to(partial_name); e != 0) {
          (void)journal->remove_sidecar();
          if (e == EEXIST) {
            if (!why) why = side_in_the_way(partial_name);
            continue;
          }
          return fail("create partial " + partial_name + ": " + std::system_category().message(e), e);
        }
        lock.unnamed = false;
      }
    }
    std::lock_guard lk(reservations_m_);
    reserved_before_[key] = winner;
    Reservation r{winner, identity, std::move(lock.file), lock.made, false, lock.id, std::move(journal), false,
                  lock.whole, chosen && chosen->older && !lock.made, winner == first ? std::nullopt : why};
    reservations_[key] = std::move(r);
    return {};
  }
}

Result<fs::path> LocalSink::reserved_path(const RelPath& rel) const {
  std::lock_guard lk(reservations_m_);
  auto it = reservations_.find(join(rel));
  if (it == reservations_.end()) return fail("destination was not reserved");
  return fs::path(it->second.final_path);
}

Result<std::shared_ptr<core::RandomAccessFile>> LocalSink::create_partial(const RelPath& rel, std::uint64_t) {
  {
    // The descriptor the reservation locked is the partial file opened with
    // open_write's flags: the first file made for it needs no second open.
    std::lock_guard lk(reservations_m_);
    if (auto it = reservations_.find(join(rel)); it != reservations_.end() && it->second.lock && !it->second.handed) {
      it->second.handed = true;
      return std::shared_ptr<core::RandomAccessFile>(it->second.lock);
    } else if (it != reservations_.end() && it->second.unnamed && it->second.lock) {
      // A file of no name is only ever the one open.
      it->second.made = false;
      return std::shared_ptr<core::RandomAccessFile>(it->second.lock);
    } else if (it != reservations_.end()) {
      it->second.made = false;  // opened again: it may hold what was written through the first
    }
  }
  return open_partial(rel);
}

bool LocalSink::made_partial(const RelPath& rel) const {
  std::lock_guard lk(reservations_m_);
  auto it = reservations_.find(join(rel));
  return it != reservations_.end() && it->second.made;
}

Result<std::shared_ptr<core::RandomAccessFile>> LocalSink::open_partial(const RelPath& rel) {
  {
    std::lock_guard lk(reservations_m_);
    if (auto it = reservations_.find(join(rel)); it != reservations_.end() && it->second.unnamed && it->second.lock)
      return std::shared_ptr<core::RandomAccessFile>(it->second.lock);
  }
  fs::path p = ZORVA_TRY(reserved_path(rel));
  fs::path partial = core::partial_path(p);
  // open_write does not follow a link at the partial's name (O_NOFOLLOW):
  // a link planted there is refused by the open itself, with no lstat
  // before it (which could not close the gap to the open anyway). Nor does
  // it open a pipe, socket or device there, which is named here.
  bool created = false;
  auto f = core::OsFile::open_write_noting(partial, 0644, created, std::nullopt);
  if (!f) {
    if (f.error().code == ELOOP)
      return fail(std::string(texts::kRefusedLink) + partial.string(), EINVAL);
    ZORVA_TRY(refuse_special_entry(partial));
    if (struct stat st {}; ::lstat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return fail("refusing to open a folder" + std::string(texts::kInTheDestination) + partial.string(), EINVAL);
    return unexpected(std::move(f).error());
  }
  // What was opened must be the reservation's partial file: the one it
  // holds open, or a file this open made where it holds none (its first was
  // dropped, or could not be opened when the name was chosen), whose
  // identity the reservation then keeps with its generation, as a journal
  // records it. A file this open did not make is only compared.
  const auto id = identity_of((*f)->native_handle(), created);
  {
    std::lock_guard lk(reservations_m_);
    auto it = reservations_.find(join(rel));
    if (it == reservations_.end()) return fail("destination was not reserved");
    Reservation& r = it->second;
    const bool same = id && r.partial && same_inode(*id, *r.partial);
    if (r.lock && !same) return fail(std::string(texts::kPartialDeleted) + partial.string(), ENOENT);
    if (!r.lock && created) {
      r.partial = id;
    } else if (!same) {
      return fail("refusing to write into a file this receiver did not make" + std::string(texts::kInTheDestination) +
                      partial.string(),
                  EEXIST);
    }
  }
  return std::shared_ptr<core::RandomAccessFile>(std::move(*f));
}

Result<std::string> LocalSink::commit_partial(const RelPath& rel) {
  const fs::path p = ZORVA_TRY(reserved_path(rel));
  const std::string partial = core::partial_path(p).string();
  auto committed = [&](std::string final_name) -> Result<std::string> {
    // No partial file is left to guard: the lock's descriptor and the
    // journal go now, not with the session (a folder of thousands of files
    // would hold one each).
    std::shared_ptr<core::OsFile> lock;
    std::shared_ptr<ResumeJournal> journal;
    {
      std::lock_guard lk(reservations_m_);
      if (auto it = reservations_.find(join(rel)); it != reservations_.end()) {
        lock = std::move(it->second.lock);
        journal = std::move(it->second.journal);
        it->second.made = false;
        it->second.unnamed = false;
        // Moved past the name chosen, which something took meanwhile: that
        // is why, unless the chosen name was a numbered one already.
        if (final_name != it->second.final_path && !it->second.why)
          it->second.why = NameInTheWay{NameInTheWay::Kind::NameTaken, p.filename().string()};
        it->second.final_path = final_name;
      }
    }
    return final_name;
  };
  std::shared_ptr<core::OsFile> unnamed;
  {
    std::lock_guard lk(reservations_m_);
    if (auto it = reservations_.find(join(rel)); it != reservations_.end() && it->second.unnamed)
      unnamed = it->second.lock;
  }
  // Something that took the reserved name while the file arrived stays:
  // the file goes to the first free numbered name of the name it was
  // offered under instead (as the reservation numbers it, and a later
  // receive looks for it).
  const fs::path offered = p.parent_path() / rel.back();
  if (unnamed) {
    // A file of no name is given its name whole; the link never replaces
    // what appeared at that name meanwhile.
    int e = unnamed->link_to(p.string());
    if (e == 0) return committed(p.string());
    for (int n = 1; n <= kMaxNumberedName && e == EEXIST; ++n) {
      std::string cand = numbered_name(offered, n);
      {
        std::lock_guard lk(claimed_m_);
        if (is_name_taken(cand)) continue;
        claim_name(cand);
      }
      e = unnamed->link_to(cand);
      if (e == 0) return committed(cand);
    }
    if (e == EEXIST) return fail(std::string(kTooManyCollisions));
    return fail(std::system_category().message(e), e);
  }
  {
    // The name is moved, not the file this session wrote and checked: when
    // that file was deleted meanwhile, or another put at its name, what now
    // stands there is someone else's (or nothing), and stays where it is.
    std::shared_ptr<core::OsFile> lock;
    std::optional<FileIdentity> id;
    {
      std::lock_guard lk(reservations_m_);
      if (auto it = reservations_.find(join(rel)); it != reservations_.end()) {
        lock = it->second.lock;
        id = it->second.partial;
      }
    }
    const auto now = id ? identity_at(partial) : std::nullopt;
    if (id ? !now || !same_inode(*now, *id) : lock && lock->unlinked())
      return fail(std::string(texts::kPartialDeleted) + partial, ENOENT);
  }
  int e = rename_no_replace(partial, p.string());
  if (e == 0) return committed(p.string());
  for (int n = 1; n <= kMaxNumberedName && e == EEXIST; ++n) {
    std::string cand = numbered_name(offered, n);
    {
      std::lock_guard lk(claimed_m_);
      if (is_name_taken(cand)) continue;
      claim_name(cand);
    }
    e = rename_no_replace(partial, cand);
    if (e == 0) return committed(cand);
  }
  if (e == EEXIST) return fail(std::string(kTooManyCollisions));
  return fail(std::system_category().message(e), e);
}

std::optional<Sink::ChosenName> LocalSink::chosen_name(const RelPath& rel) const {
  std::lock_guard lk(reservations_m_);
  auto it = reservations_.find(join(rel));
  if (it == reservations_.end()) return std::nullopt;
  return ChosenName{it->second.final_path, it->second.why};
}

Status LocalSink::discard_partial(const RelPath& rel) {
  fs::path p = ZORVA_TRY(reserved_path(rel));
  std::shared_ptr<core::OsFile> lock;
  std::shared_ptr<ResumeJournal> journal;
  std::optional<FileIdentity> id;
  {
    // The locked file goes with its name: a partial made again for the
    // reservation is a new file, which commit_partial must not take for a
    // deleted one.
    std::lock_guard lk(reservations_m_);
    if (auto it = reservations_.find(join(rel)); it != reservations_.end()) {
      // A file of no name goes with its descriptor: nothing stands for it
      // at any name.
      if (std::exchange(it->second.unnamed, false)) {
        it->second.lock.reset();
        it->second.journal.reset();
        return {};
      }
      lock = std::move(it->second.lock);
      journal = std::move(it->second.journal);
      id = std::exchange(it->second.partial, std::nullopt);
    }
  }
  // Only the reservation's own partial file: anything put at its name
  // since stays. It goes before its journal: a journal left when a removal
  // fails proves nothing more, a partial file left alone would be no one's.
  const std::string partial = core::partial_path(p).string();
  if (const auto now = identity_at(partial); id && now && same_inode(*now, *id)) ZORVA_TRY(remove_if_exists(partial));
  if (journal) ZORVA_TRY(journal->remove_sidecar());
  return {};
}

Status LocalSink::forget_partial(const RelPath& rel) {
  std::string p;
  const std::string key = join(rel);
  {
    std::lock_guard lk(reservations_m_);
    auto it = reserved_before_.find(key);
    if (it == reserved_before_.end()) return {};
    p = it->second;
    reservations_.erase(it->first);
    reserved_before_.erase(it);
  }
  // Only what this transfer's records prove of the name, as clear_unoffered
  // removes it; another receiver that took the name since keeps what it
  // holds.
  std::vector<ProvenRecord> records;
  for (std::string_view sfx : kRecordSuffixes) {
    const std::string at = with_suffix(p, sfx);
    FileIdentity seen{};
    const auto owner = journal_owner(at, transfer_, &seen);
    if (owner && owner->rel_path == key && owner->dest_name == fs::path(p).filename().string())
      records.push_back(ProvenRecord{at, seen, owner->partial});
  }
  if (!records.empty()) (void)remove_proven(p, records);
  return {};
}

void LocalSink::give_up(const RelPath& rel) {
  const std::string key = join(rel);
  std::string p;
  Reservation gone;
  {
    std::lock_guard lk(reservations_m_);
    auto it = reservations_.find(key);
    if (it == reservations_.end()) return;
    p = it->second.final_path;
    gone = std::move(it->second);
    reservations_.erase(it);
    reserved_before_.erase(key);
  }
  gone = Reservation{};  // its descriptors closed: nothing at its names is touched
  note(key + ": the partial file and resume journal an older build left stay as they are, at " +
       with_suffix(p, ".zorva") + " and " + with_suffix(p, ".zorva-resume") +
       ": the chunks they hold are not the ones offered");
}

void LocalSink::note(std::string words) {
  std::lock_guard lk(notes_m_);
  if (!noted_.insert(words).second) return;
  notes_.push_back(std::move(words));
  has_notes_ = true;
}

std::vector<std::string> LocalSink::take_notes() {
  if (!has_notes_.load(std::memory_order_relaxed)) return {};
  std::lock_guard lk(notes_m_);
  has_notes_ = false;
  return std::exchange(notes_, {});
}

std::optional<std::string> LocalSink::held_copy(const RelPath& rel, const signal::FileManifest& m,
                                                const std::function<void(std::uint64_t)>& hashed) {
  if (m.pending || m.size < 0 || rel.empty()) return std::nullopt;
  const std::string identity = file_identity(rel, m.root_hash);
  fs::path f = dest_;
  for (const auto& comp : rel) f /= comp;
  {
    std::lock_guard lk(claimed_m_);
    if (not_held_.count(identity)) return std::nullopt;
    // A folder this session made held nothing before it.
    if (auto it = checked_folders_.find(f.parent_path().string()); it != checked_folders_.end() && it->second.made_here)
      return std::nullopt;
  }
  auto none = [&]() -> std::optional<std::string> {
    std::lock_guard lk(claimed_m_);
    not_held_.insert(identity);
    return std::nullopt;
  };
  // The folders below the destination, each a folder and not a link (as
  // reserve makes them): nothing found through a link counts.
  fs::path dir = dest_;
  for (std::size_t i = 0; i + 1 < rel.size(); ++i) {
    dir /= rel[i];
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return none();
  }
  // The name itself, then every numbered name of it in the folder: an
  // earlier run that found the name taken saved the file under one of
  // those, whatever is free before it now.
  auto look = [&](const std::string& cand) -> std::optional<std::string> {
    struct stat st {};
    if (::lstat(cand.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode) || st.st_size != m.size) return std::nullopt;
    {
      std::lock_guard lk(claimed_m_);
      if (is_name_taken(cand, false)) return std::nullopt;
    }
    if (!holds_bytes(cand, st, m.size, m.root_hash, hashed)) return std::nullopt;
    std::lock_guard lk(claimed_m_);
    // Another file of this session that holds the same bytes may have
    // claimed it meanwhile.
    if (is_name_taken(cand, false)) return std::nullopt;
    claim_name(cand);
    return cand;
  };
  if (auto held = look(f.string())) return held;
  for (const int n : numbered_in(f)) {
    if (auto held = look(numbered_name(f, n))) return held;
  }
  return none();
}

std::vector<int> LocalSink::numbered_in(const fs::path& f) {
  const std::string folder = f.parent_path().string();
  const std::string name = f.filename().string();
  {
    std::lock_guard lk(claimed_m_);
    if (auto it = numbered_.find(folder); it != numbered_.end()) {
      auto found = it->second.find(name);
      return found == it->second.end() ? std::vector<int>{} : found->second;
    }
  }
  // Once per folder a session: its names read, those of the numbered form
  // kept by the name they number.
  std::map<std::string, std::vector<int>> index;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      int n = 0;
      if (auto base = numbered_base(e->d_name, n)) index[*base].push_back(n);
    }
    ::closedir(dir);
  }
  for (auto& [base, ns] : index) std::sort(ns.begin(), ns.end());
  std::lock_guard lk(claimed_m_);
  auto& kept = numbered_.emplace(folder, std::move(index)).first->second;
  auto found = kept.find(name);
  return found == kept.end() ? std::vector<int>{} : found->second;
}

Result<std::shared_ptr<ResumeJournal>> LocalSink::load_resume(const RelPath& rel, const signal::FileManifest& m) {
  std::string p;
  std::optional<FileIdentity> partial;
  const std::string key = join(rel);
  {
    std::lock_guard lk(reservations_m_);
    auto it = reservations_.find(key);
    if (it == reservations_.end()) return fail("destination was not reserved");
    p = it->second.final_path;
    // The journal made with the partial file, the first time: nothing to
    // read. A file paused and resumed in this session finds what its
    // journal wrote since. A file of no name keeps its journal in memory.
    if (it->second.unnamed) {
      if (!it->second.journal) it->second.journal = ResumeJournal::unrecorded(m);
      it->second.journal_handed = true;
      return it->second.journal;
    }
    if (it->second.journal && !std::exchange(it->second.journal_handed, true)) return it->second.journal;
    partial = it->second.partial;
  }
  bool older = false;
  {
    std::lock_guard lk(reservations_m_);
    if (auto it = reservations_.find(key); it != reservations_.end()) older = it->second.older;
  }
  fs::path sidecar = core::side_path(p, ".zorva-resume");
  std::optional<JournalOwner> owner;
  if (!transfer_.empty()) owner = JournalOwner{transfer_, key, fs::path(p).filename().string(), partial};
  // The journal is read and written at these names; a link, pipe, socket
  // or device there (put since the name was chosen) is refused, never
  // followed or opened.
  const fs::path draft = core::side_path(p, ".zorva-resume.tmp");
  for (const fs::path* at : {&std::as_const(sidecar), &draft}) ZORVA_TRY(refuse_link_or_special_entry(*at));
  auto journal = ResumeJournal::open(std::move(sidecar), m, rt::SystemClock::instance(), std::move(owner), older);
  std::lock_guard lk(reservations_m_);
  if (auto it = reservations_.find(key); it != reservations_.end() && it->second.final_path == p) {
    it->second.journal = journal;
    it->second.journal_handed = true;
  }
  return journal;
}

fs::path LocalSink::final_path(const RelPath& rel) const { return dest_ / join(rel); }

std::vector<std::string> LocalSink::create_empty_dirs(const std::vector<std::string>& dirs) {
  std::vector<std::string> failures;
  for (const auto& d : dirs) {
    auto parts = split_rel_path(d);
    if (!parts) {
      failures.push_back(d + ": invalid path");
      continue;
    }
    auto r = ensure_dir_chain(dest_, *parts, true);
    if (!r) failures.push_back(d + ": " + r.error().text);
  }
  return failures;
}

namespace {

// A destination name of this sink's transfer that a record proves: the
// file it was kept for, and the records found at that name's side names.
struct Proven {
  std::string rel_path;
  std::vector<ProvenRecord> records;
};

}  // namespace

std::vector<std::string> LocalSink::clear_unoffered(const std::vector<signal::FileManifest>& offered,
                                                    const std::vector<std::string>& empty_dirs) {
  if (transfer_.empty()) return {};
  std::set<std::string> offered_paths, tops;
  for (const auto& m : offered) {
    if (m.rel_path.find('/') == std::string::npos) continue;
    auto comps = split_rel_path(m.rel_path);
    if (!comps || comps->size() < 2) continue;
    offered_paths.insert(join(*comps));
    tops.insert(comps->front());
  }
  for (const auto& d : empty_dirs) {
    auto comps = split_rel_path(d);
    if (comps && !comps->empty()) tops.insert(comps->front());
  }
  // The records found, by the destination path they prove. A record proves
  // its destination only where it stands at that destination's side name,
  // below this destination folder: one copied or moved elsewhere, or kept
  // by a receive into another folder, proves nothing here.
  std::map<std::string, Proven> proven;
  for (const auto& top : tops) {
    const fs::path root = dest_ / top;
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Links are not followed: what they lead to is not below the folder.
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      const auto sfx = std::find_if(std::begin(kRecordSuffixes), std::end(kRecordSuffixes), [&](std::string_view x) {
        return name.size() > x.size() && name.compare(name.size() - x.size(), x.size(), x) == 0;
      });
      if (sfx == std::end(kRecordSuffixes)) continue;
      // What was read is the file judged (removed only while it is still
      // that file).
      FileIdentity seen{};
      auto owner = journal_owner(it->path(), transfer_, &seen);
      if (!owner) continue;
      auto comps = split_rel_path(owner->rel_path);
      if (!comps || comps->size() < 2 || !is_safe_file_name(owner->dest_name)) continue;
      // This system receives a file under its own name or a numbered one.
      int n = 0;
      if (owner->dest_name != comps->back() && numbered_base(owner->dest_name, n) != comps->back()) continue;
      fs::path p = dest_;
      for (std::size_t i = 0; i + 1 < comps->size(); ++i) p /= (*comps)[i];
      p /= owner->dest_name;
      if (core::side_path(p, *sfx).lexically_normal() != it->path().lexically_normal()) continue;
      auto& entry = proven[p.string()];
      entry.rel_path = join(*comps);
      entry.records.push_back(ProvenRecord{it->path().string(), seen, owner->partial});
    }
  }
  // A receive that leaves nothing behind (the common end) copies none of
  // this sink's own names.
  if (proven.empty()) return {};
  // This sink's own names (this run's reservations, current and earlier).
  std::set<std::string> own;
  {
    std::lock_guard lk(claimed_m_);
    own = claimed_;
  }
  {
    std::lock_guard lk(reservations_m_);
    for (const auto& [rel, p] : reserved_before_) {
      own.insert(p);
      for (std::string_view sfx : kSideSuffixes) own.insert(with_suffix(p, sfx));
    }
  }
  std::set<std::string> cleared;
  for (const auto& proven_entry : proven) {
    const std::string& p = proven_entry.first;
    const auto& entry = proven_entry.second;
    if (offered_paths.count(entry.rel_path) || own.count(p)) continue;
    if (std::any_of(std::begin(kSideSuffixes), std::end(kSideSuffixes),
                    [&](std::string_view sfx) { return own.count(with_suffix(p, sfx)) != 0; }))
      continue;
    const bool removed = remove_proven(p, entry.records);
    if (removed) cleared.insert(entry.rel_path);
  }
  return {cleared.begin(), cleared.end()};
}

Result<core::Hash> LocalSink::hash_partial(const RelPath& rel, const signal::FileManifest& m,
                                           core::RandomAccessFile& open) {
  // The handle the chunks went through: no second open of the partial file
  // by its name.
  (void)ZORVA_TRY(reserved_path(rel));
  // Nearly always it holds the manifest's bytes: then one look at its length.
  if (m.size >= 0) return core::hash_open_file(open, static_cast<std::uint64_t>(m.size));
  return core::hash_open_file(open);
}

}  // namespace zorva::agent
