#include <zorva/agent/dest_paths.hpp>
#include <zorva/agent/resume_journal.hpp>

#include <zorva/core/atomic_file.hpp>
#include <zorva/core/base64.hpp>
#include <zorva/core/console_lines.hpp>
#include <zorva/core/json.hpp>
#include <zorva/core/proto.hpp>
#include <zorva/core/random_batch.hpp>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorva::agent {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t k64MiB = 67'108'864;

std::size_t bitmap_len(std::int64_t chunk_count) {
  return chunk_count <= 0 ? 0 : static_cast<std::size_t>((chunk_count + 7) / 8);
}

std::uint64_t count_done(const std::vector<std::uint8_t>& bm, std::int64_t chunk_count) {
  std::uint64_t n = 0;
  for (std::int64_t i = 0; i < chunk_count; ++i)
    if (signal::bitmap_get(bm, i)) ++n;
  return n;
}

// A journal's key is used once; a folder of small files opens a journal per
// file, so keys are drawn in batches.
core::Blake3Key random_key() {
  struct JournalKeys;
  return core::next_batched_random<core::Blake3Key, JournalKeys>();
}

// The record's `transfer`: the code hashed together with the record's key
// and its two names, so that the code is not kept in the clear and a name
// damaged since the write proves nothing.
core::Hash owner_hash(const core::Blake3Key& key, const JournalOwner& owner) {
  std::string material(key.begin(), key.end());
  for (std::string_view part : {std::string_view(owner.transfer), std::string_view(owner.rel_path),
                                std::string_view(owner.dest_name)}) {
    const auto n = static_cast<std::uint32_t>(part.size());
    for (int shift = 24; shift >= 0; shift -= 8) material += static_cast<char>((n >> shift) & 0xffu);
    material += part;
  }
  return core::blake3_derive_key("zorva resume journal transfer v1", core::as_bytes(material));
}

struct StoredSidecar {
  std::string name;
  std::uint64_t size = 0, chunk_size = 0, chunk_count = 0;
  core::Hash root{};
  std::vector<std::uint8_t> bitmap, mac_key;
  core::Hash mac{};
  // The owner's members, written since records say whose they are.
  std::optional<std::string> rel_path, dest_name, transfer;
  // "{inode}:{birth ns}:{generation}" of the partial file, written since
  // records name it.
  std::optional<std::string> partial;
};

// The partial file a record's "partial" member names; nothing unless it is
// three decimal numbers joined by ':'.
std::optional<FileIdentity> parse_partial(std::string_view text) {
  std::uint64_t n[3]{};
  const char* at = text.data();
  const char* const end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    if (i > 0 && (at == end || *at++ != ':')) return std::nullopt;
    const auto [next, ec] = std::from_chars(at, end, n[i]);
    if (ec != std::errc() || next == at) return std::nullopt;
    at = next;
  }
  if (at != end || n[1] > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return FileIdentity{0, n[0], static_cast<std::int64_t>(n[1]), n[2]};
}

Result<StoredSidecar> parse_sidecar(std::string_view text) {
  static constexpr std::string_view kFields[] = {"name",       "size",   "chunkSize", "chunkCount", "rootHash",
                                                 "haveBitmap", "macKey", "mac",       "relPath",    "destName",
                                                 "transfer",   "partial"};
  return json::read_text<StoredSidecar>(text, [](json::Reader& r) {
    StoredSidecar s;
    std::string root, bitmap, key, mac;
    unsigned seen = 0;
    r.read_struct("Sidecar", kFields, [&](std::size_t field, json::Reader& f) {
      seen |= 1u << field;
      switch (field) {
        case 0: s.name = f.read_string(); break;
        case 1: s.size = f.read_u64(); break;
        case 2: s.chunk_size = f.read_u64(); break;
        case 3: s.chunk_count = f.read_u64(); break;
        case 4: root = f.read_string(); break;
        case 5: bitmap = f.read_string(); break;
        case 6: key = f.read_string(); break;
        case 7: mac = f.read_string(); break;
        case 8: s.rel_path = f.read_string(); break;
        case 9: s.dest_name = f.read_string(); break;
        case 10: s.transfer = f.read_string(); break;
        case 11: s.partial = f.read_string(); break;
      }
    });
    if ((seen & 0xffu) != 0xffu) r.fail("missing sidecar field");
    auto rh = core::parse_hash_hex(root);
    auto mh = core::parse_hash_hex(mac);
    auto bm = core::base64_decode(bitmap);
    auto mk = core::base64_decode(key);
    if (!rh || !mh || !bm || !mk) r.fail("invalid sidecar field");
    s.root = *rh;
    s.mac = *mh;
    s.bitmap = std::move(*bm);
    s.mac_key = std::move(*mk);
    return s;
  });
}

// The record's key when it is one and the record's MAC over its bitmap
// verifies with it; nothing otherwise.
std::optional<core::Blake3Key> verified_key(const StoredSidecar& s) {
  if (s.mac_key.size() != 32) return std::nullopt;
  core::Blake3Key key{};
  std::memcpy(key.data(), s.mac_key.data(), 32);
  if (!core::verify_keyed(key, s.bitmap, s.mac)) return std::nullopt;
  return key;
}

std::string errno_text(int e) { return std::strerror(e); }

// The journals of this process, for write_open_journals.
std::mutex& open_journals_m() {
  static std::mutex m;
  return m;
}
std::set<ResumeJournal*>& open_journals() {
  static std::set<ResumeJournal*> set;
  return set;
}

// The text of the file at `path`, where a look just found a regular file:
// only a regular file is read (EINVAL otherwise), and the open does not
// wait on a pipe put there since the look (O_NONBLOCK). `read`, when given,
// gets the identity of the file read.
std::optional<std::string> read_looked_text(const fs::path& path, int& err, FileIdentity* read) {
  err = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return std::nullopt;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // What was opened is a regular file (told with its identity).
  const auto id = identity_of(fd);
  if (!id) {
    err = EINVAL;
    return std::nullopt;
  }
  if (read) *read = *id;
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The sidecar's text, read only from a regular file: a named pipe, socket or
// device at its name is never opened (EINVAL). `read`, when given, gets the
// identity of the file read.
std::optional<std::string> read_sidecar_text(const fs::path& path, int& err, FileIdentity* read = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    err = errno;
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
    return std::nullopt;
  }
  return read_looked_text(path, err, read);
}

}  // namespace

Status write_all_at(core::RandomAccessFile& f, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = f.write_at(bytes.subspan(done), offset + done);
    if (!n) return unexpected(std::move(n).error());
    if (*n == 0) return fail("write zero");
    done += *n;
  }
  return {};
}

std::string sidecar_json(const signal::FileManifest& m, std::span<const std::uint8_t> bitmap,
                         const core::Blake3Key& mac_key, const core::Hash& mac,
                         const std::optional<JournalOwner>& owner) {
  std::string out = "{\"name\":";
  json::append_string(out, m.name);
  out += ",\"size\":" + std::to_string(static_cast<std::uint64_t>(m.size));
  out += ",\"chunkSize\":" + std::to_string(static_cast<std::uint64_t>(m.chunk_size));
  out += ",\"chunkCount\":" + std::to_string(static_cast<std::uint64_t>(m.chunk_count));
  out += ",\"rootHash\":\"" + core::hash_hex(m.root_hash) + "\"";
  out += ",\"haveBitmap\":\"" + core::base64_encode(bitmap) + "\"";
  out += ",\"macKey\":\"" + core::base64_encode(std::span<const std::uint8_t>(mac_key)) + "\"";
  out += ",\"mac\":\"" + core::hash_hex(mac) + "\"";
  if (owner && !owner->transfer.empty()) {
    out += ",\"relPath\":";
    json::append_string(out, owner->rel_path);
    out += ",\"destName\":";
    json::append_string(out, owner->dest_name);
    out += ",\"transfer\":\"" + core::hash_hex(owner_hash(mac_key, *owner)) + "\"";
    if (owner->partial)
      out += ",\"partial\":\"" + std::to_string(owner->partial->ino) + ":" + std::to_string(owner->partial->born_ns) +
             ":" + std::to_string(owner->partial->generation) + "\"";
  }
  out += '}';
  return out;
}

std::int64_t journal_flush_every(std::int64_t chunk_size) {
  if (chunk_size > k64MiB) return 1;
  return std::min<std::int64_t>(k64MiB / std::max<std::int64_t>(chunk_size, 1), 8192);
}

bool is_recorded_partial(const FileIdentity& recorded, const FileIdentity& now) {
  return recorded.ino == now.ino && recorded.born_ns == now.born_ns && recorded.generation == now.generation;
}

namespace {

// What a parsed record says of itself, once its MAC verifies.
struct Facts {
  core::Blake3Key key{};
  JournalRecord record;
};

std::optional<Facts> facts_of(const StoredSidecar& s, std::string_view transfer) {
  const auto key = verified_key(s);
  if (!key) return std::nullopt;
  Facts f;
  f.key = *key;
  f.record.size = s.size;
  f.record.root = s.root;
  f.record.rel_path = s.rel_path;
  f.record.dest_name = s.dest_name;
  if (s.partial) f.record.partial = parse_partial(*s.partial);
  if (!transfer.empty() && s.rel_path && s.dest_name && s.transfer) {
    if (const auto said = core::parse_hash_hex(*s.transfer)) {
      const JournalOwner owner{std::string(transfer), *s.rel_path, *s.dest_name, std::nullopt};
      f.record.of_transfer = core::hash_equal(owner_hash(*key, owner), *said);
    }
  }
  return f;
}

}  // namespace

std::optional<JournalRecord> read_journal_record(const fs::path& sidecar, std::string_view transfer,
                                                 FileIdentity* read) {
  struct stat st {};
  if (::lstat(sidecar.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The largest journal this system writes: a 16 TiB file in 64 KiB chunks
  // has a 32 MiB bitmap, about 45 MB in base64. A larger file of that name
  // is someone else's and is not read into memory.
  constexpr off_t kLargestJournal = 48ll << 20;
  if (st.st_size > kLargestJournal) return std::nullopt;
  int err = 0;
  auto text = read_looked_text(sidecar, err, read);
  if (!text) return std::nullopt;
  auto s = parse_sidecar(*text);
  if (!s) return std::nullopt;
  auto f = facts_of(*s, transfer);
  if (!f) return std::nullopt;
  return std::move(f->record);
}

bool is_record_for(const JournalRecord& r, const JournalOwner& owner, const signal::FileManifest& m) {
  return r.rel_path == owner.rel_path && r.dest_name == owner.dest_name &&
         (r.of_transfer || (m.size >= 0 && r.size == static_cast<std::uint64_t>(m.size) &&
                            core::hash_equal(r.root, m.root_hash)));
}

std::optional<JournalOwner> journal_owner(const fs::path& sidecar, std::string_view transfer, FileIdentity* read) {
  if (transfer.empty()) return std::nullopt;
  auto r = read_journal_record(sidecar, transfer, read);
  if (!r || !r->of_transfer || !r->rel_path || !r->dest_name) return std::nullopt;
  return JournalOwner{std::string(transfer), std::move(*r->rel_path), std::move(*r->dest_name), r->partial};
}

std::shared_ptr<ResumeJournal> ResumeJournal::open(fs::path sidecar_path, const signal::FileManifest& m,
                                                   const rt::Clock& clock, std::optional<JournalOwner> owner,
                                                   bool older_record) {
  const std::size_t len = bitmap_len(m.chunk_count);
  int err = 0;
  FileIdentity read{};
  auto text = read_sidecar_text(sidecar_path, err, &read);
  const bool none = !text && err == ENOENT;
  auto s = text ? parse_sidecar(*text) : Result<StoredSidecar>(fail(""));
  const auto facts = s ? facts_of(*s, owner ? std::string_view(owner->transfer) : std::string_view()) : std::nullopt;
  // A record kept for the owner's file (see is_record_for) is this
  // journal's to replace, whatever it holds; so is one that is taken for
  // its chunks below.
  const bool for_owner = owner && facts && is_record_for(facts->record, *owner, m);
  // Whether its chunks are in the partial file this journal is kept for:
  // when that file is known, only such a record that names it says so.
  // An older build's record of the owner's own transfer names none: its
  // chunks are taken as unproven.
  const bool older = older_record && for_owner && facts->record.of_transfer;
  const bool same_partial = older || !owner || !owner->partial ||
                            (for_owner && facts->record.partial &&
                             is_recorded_partial(*facts->record.partial, *owner->partial));
  auto fresh = [&] {
    auto j = std::make_shared<ResumeJournal>(sidecar_path, m, random_key(), std::vector<std::uint8_t>(len), clock,
                                             owner);
    if (none) j->sidecar_may_exist_ = false;
    if (for_owner) j->sidecar_id_ = read;
    // A partial file taken beside an older build's record stays unproven
    // (and is given up) when that record gives no chunks to prove.
    j->unproven_ = older_record;
    return j;
  };
  if (!s || !same_partial) return fresh();
  if (s->size != static_cast<std::uint64_t>(m.size) || !core::hash_equal(s->root, m.root_hash)) return fresh();
  if (s->chunk_count != static_cast<std::uint64_t>(m.chunk_count)) {
    core::console_printf(
        stderr,
        "[receiver] stale resume journal for %s: journaled at %llu chunks, this attempt's manifest has "
        "%lld (%lld-byte chunks) \xE2\x80\x94 restarting the file from zero\n",
        m.name.c_str(), static_cast<unsigned long long>(s->chunk_count), static_cast<long long>(m.chunk_count),
        static_cast<long long>(m.chunk_size));
    return fresh();
  }
  if (!s->bitmap.empty()) {
    if (s->bitmap.size() != len) return fresh();
    for (std::int64_t i = m.chunk_count; i < static_cast<std::int64_t>(len * 8); ++i)
      if (signal::bitmap_get(s->bitmap, i)) return fresh();
  }
  if (!facts) return fresh();
  const core::Blake3Key key = facts->key;
  std::vector<std::uint8_t> bm(len);
  std::copy(s->bitmap.begin(), s->bitmap.end(), bm.begin());
  auto j = std::make_shared<ResumeJournal>(std::move(sidecar_path), m, key, std::move(bm), clock, std::move(owner));
  j->sidecar_id_ = read;
  j->unproven_ = older_record;
  return j;
}

Status ResumeJournal::proven() {
  unproven_ = false;
  return flush();
}

std::shared_ptr<ResumeJournal> ResumeJournal::fresh(fs::path sidecar_path, const signal::FileManifest& m,
                                                    const rt::Clock& clock, std::optional<JournalOwner> owner) {
  auto j = std::make_shared<ResumeJournal>(std::move(sidecar_path), m, random_key(),
                                           std::vector<std::uint8_t>(bitmap_len(m.chunk_count)), clock,
                                           std::move(owner));
  j->sidecar_may_exist_ = false;
  return j;
}

std::shared_ptr<ResumeJournal> ResumeJournal::unrecorded(const signal::FileManifest& m, const rt::Clock& clock) {
  auto j = std::make_shared<ResumeJournal>(fs::path(), m, core::Blake3Key{},
                                           std::vector<std::uint8_t>(bitmap_len(m.chunk_count)), clock);
  j->unrecorded_ = true;
  j->sidecar_may_exist_ = false;
  return j;
}

ResumeJournal::ResumeJournal(fs::path sidecar_path, const signal::FileManifest& manifest, core::Blake3Key mac_key,
                             std::vector<std::uint8_t> bitmap, const rt::Clock& clock,
                             std::optional<JournalOwner> owner)
    : sidecar_path_(std::move(sidecar_path)),
      manifest_(manifest),
      mac_key_(mac_key),
      owner_(std::move(owner)),
      clock_(clock),
      flush_every_(journal_flush_every(manifest.chunk_size)),
      bitmap_(std::move(bitmap)),
      done_count_(count_done(bitmap_, manifest.chunk_count)),
      last_flush_(clock.now()) {
  std::lock_guard lk(open_journals_m());
  open_journals().insert(this);
}

ResumeJournal::~ResumeJournal() {
  std::lock_guard lk(open_journals_m());
  open_journals().erase(this);
}

bool ResumeJournal::chunk_is_done(std::int64_t i) const {
  if (i < 0 || i >= manifest_.chunk_count) return false;
  std::lock_guard lk(bitmap_m_);
  return signal::bitmap_get(bitmap_, i);
}

Status ResumeJournal::mark_chunk_done(std::int64_t i) {
  std::vector<std::uint8_t> snapshot;
  {
    std::lock_guard lk(bitmap_m_);
    if (i < 0 || i >= manifest_.chunk_count) return fail("resume: mark index out of range", EINVAL);
    if (signal::bitmap_get(bitmap_, i)) return {};
    signal::bitmap_set(bitmap_, i);
    ++done_count_;
    ++marks_since_flush_;
    auto now = clock_.now();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - last_flush_).count();
    if (marks_since_flush_ < flush_every_ && secs < 5) return {};
    marks_since_flush_ = 0;
    last_flush_ = now;
    snapshot = bitmap_;
  }
  return write_sidecar(snapshot);
}

std::optional<std::vector<std::uint8_t>> ResumeJournal::have_bitmap_snapshot() const {
  std::lock_guard lk(bitmap_m_);
  if (done_count_ == 0) return std::nullopt;
  return bitmap_;
}

void ResumeJournal::set_durability_hook(Hook hook) {
  std::lock_guard lk(writer_m_);
  hook_ = std::move(hook);
}

void ResumeJournal::go_on_when_refused(std::function<void(const std::string&)> said) {
  std::lock_guard lk(writer_m_);
  said_ = std::move(said);
}

Status ResumeJournal::flush() {
  std::vector<std::uint8_t> snapshot;
  {
    std::lock_guard lk(bitmap_m_);
    marks_since_flush_ = 0;
    last_flush_ = clock_.now();
    snapshot = bitmap_;
  }
  return write_sidecar(snapshot);
}

Status ResumeJournal::flush_if_behind() {
  // The look and the write under the writer lock: a removal of the sidecar
  // comes wholly before (and nothing is written) or wholly after.
  std::lock_guard w(writer_m_);
  std::vector<std::uint8_t> snapshot;
  {
    std::lock_guard lk(bitmap_m_);
    if (marks_since_flush_ == 0) return {};
    marks_since_flush_ = 0;
    last_flush_ = clock_.now();
    snapshot = bitmap_;
  }
  return write_sidecar_locked(snapshot);
}

Status ResumeJournal::remove_sidecar() {
  std::lock_guard w(writer_m_);
  {
    std::lock_guard lk(bitmap_m_);
    marks_since_flush_ = 0;
  }
  if (unrecorded_ || !sidecar_may_exist_) return {};
  // Only a record this journal may replace goes; a missing one, or
  // anything else at its name, is left as it is.
  const auto seen = identity_at(sidecar_path_.string());
  if (!seen || !may_replace(sidecar_path_, *seen)) return {};
  ZORVA_TRY(remove_if_exists(sidecar_path_));
  sidecar_id_.reset();
  return {};
}

std::uint64_t ResumeJournal::done_count() const {
  std::lock_guard lk(bitmap_m_);
  return done_count_;
}

bool ResumeJournal::all_done() const {
  std::lock_guard lk(bitmap_m_);
  return done_count_ == static_cast<std::uint64_t>(std::max<std::int64_t>(manifest_.chunk_count, 0));
}

Status ResumeJournal::write_sidecar(const std::vector<std::uint8_t>& snapshot) {
  std::lock_guard lk(writer_m_);
  return write_sidecar_locked(snapshot);
}

namespace {

// Writes all of `text` to `fd`; 0 or the errno (-1 for a write of zero).
int write_text(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return -1;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

Status write_failure(int e) {
  if (e == -1) return fail("write zero");
  return fail(errno_text(e), e);
}

// Makes a file holding `text` at `at`, where nothing may stand (EEXIST
// then, and nothing is written there). The file appears at its name whole
// or not at all: it is written as a file of no name in `at`'s folder
// (O_TMPFILE), synced when `durable`, and then given the name, so that a
// program ended at any moment leaves no empty or torn file there, which
// nothing could prove its own. A file system without such files has it
// made at its name (O_EXCL) and written there. `made` gets the file's
// identity. 0 or the errno (-1: a write of zero). Blocks.
int make_file_whole(const fs::path& at, const std::string& text, bool durable, std::optional<FileIdentity>& made) {
  made.reset();
  const fs::path folder = at.has_parent_path() ? at.parent_path() : fs::path(".");
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    int e = write_text(fd, text);
    if (e == 0 && durable && ::fsync(fd) != 0) e = errno;
    made = identity_of(fd);
    if (e == 0 && !made) e = EIO;
    bool unnamed = false;
    if (e == 0) {
      // The descriptor's own name in /proc: linkat with AT_EMPTY_PATH
      // needs a privilege that this way does not.
      const std::string self = "/proc/self/fd/" + std::to_string(fd);
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, at.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        e = errno;
        unnamed = e != EEXIST;
      }
    }
    ::close(fd);
    // Written, but not to be named so (no /proc, a file system that does
    // not link such files): made at its name instead, below.
    if (!unnamed) return e;
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
    return errno;
  }
  made.reset();
  // O_EXCL: made by this open, or not opened at all (a link there too);
  // O_NONBLOCK keeps a pipe put there since from holding it.
  fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  made = identity_of(fd);
  int e = write_text(fd, text);
  if (e == 0 && durable && ::fsync(fd) != 0) e = errno;
  ::close(fd);
  if (e == 0 && !made) e = EIO;
  if (e != 0) {
    // What this open made goes again (a torn file would prove nothing).
    if (made) (void)unlink_if_same(at.string(), *made);
    made.reset();
  }
  return e;
}

Status refused_replace(const fs::path& at) {
  return fail("refusing to replace a file this receiver did not make" + std::string(texts::kInTheDestination) +
                  at.string(),
              EEXIST);
}

}  // namespace

bool ResumeJournal::may_replace(const fs::path& at, const FileIdentity& seen) const {
  if (sidecar_id_ && same_inode(*sidecar_id_, seen)) return true;
  if (!owner_ || owner_->transfer.empty()) return false;
  FileIdentity read{};
  const auto r = read_journal_record(at, owner_->transfer, &read);
  return r && same_inode(read, seen) && is_record_for(*r, *owner_, manifest_);
}

Status ResumeJournal::create_record(bool durable) {
  std::lock_guard w(writer_m_);
  if (unrecorded_) return {};
  std::vector<std::uint8_t> snapshot;
  {
    std::lock_guard lk(bitmap_m_);
    marks_since_flush_ = 0;
    last_flush_ = clock_.now();
    snapshot = bitmap_;
  }
  const std::string text =
      sidecar_json(manifest_, snapshot, mac_key_, core::blake3_keyed_hash(mac_key_, snapshot), owner_);
  sidecar_may_exist_ = true;
  std::optional<FileIdentity> made;
  if (const int e = make_file_whole(sidecar_path_, text, durable, made); e != 0) return write_failure(e);
  sidecar_id_ = made;
  return {};
}

Status ResumeJournal::write_sidecar_locked(const std::vector<std::uint8_t>& snapshot) {
  if (unrecorded_ || refused_) return {};
  bool refused = false;
  auto s = write_sidecar_once(snapshot, refused);
  if (s || !refused || !said_) return s;
  // What stands at the journal's or the draft's name is not this
  // receiver's, and stays: the file goes on, with no journal from here on.
  refused_ = true;
  const std::string& name = manifest_.rel_path.empty() ? manifest_.name : manifest_.rel_path;
  said_(name + " goes on without a resume journal (stopped, it starts again from zero): " + s.error().text);
  return {};
}

Status ResumeJournal::write_sidecar_once(const std::vector<std::uint8_t>& snapshot, bool& refused) {
  sidecar_may_exist_ = true;
  // A refusal of what stands at either name (as against a failing disk).
  auto refusal = [&refused](Status st) {
    refused = !st;
    return st;
  };
  if (hook_) ZORVA_TRY(hook_());
  core::Hash mac = core::blake3_keyed_hash(mac_key_, snapshot);
  std::string text = sidecar_json(manifest_, snapshot, mac_key_, mac, owner_);
  fs::path tmp = sidecar_path_;
  tmp += ".tmp";
  // Neither name is ever a link, pipe, socket or device opened, followed or
  // replaced.
  ZORVA_TRY(refusal(refuse_link_or_special_entry(tmp)));
  ZORVA_TRY(refusal(refuse_link_or_special_entry(sidecar_path_)));
  // The draft is made by this write, whole. A file already at its name is
  // taken away only when it is a draft kept for this journal's file (a
  // write stopped before its rename); anyone else's stays.
  std::optional<FileIdentity> drafted;
  int e = make_file_whole(tmp, text, true, drafted);
  if (e == EEXIST) {
    const auto seen = identity_at(tmp.string());
    if (!seen || !may_replace(tmp, *seen) || ::unlink(tmp.c_str()) != 0) return refusal(refused_replace(tmp));
    e = make_file_whole(tmp, text, true, drafted);
  }
  if (e == ELOOP) return refusal(fail(std::string(texts::kRefusedLink) + tmp.string(), EINVAL));
  if (e == EEXIST) return refusal(refused_replace(tmp));
  if (e != 0) return write_failure(e);
  // The rename replaces what stands at the sidecar's name: only a record
  // this journal may replace, never anyone else's file (nor anything but a
  // regular file).
  const auto seen = identity_at(sidecar_path_.string());
  if (struct stat st {}; seen ? !may_replace(sidecar_path_, *seen) : ::lstat(sidecar_path_.c_str(), &st) == 0) {
    (void)unlink_if_same(tmp.string(), *drafted);
    return refusal(refused_replace(sidecar_path_));
  }
  if (::rename(tmp.c_str(), sidecar_path_.c_str()) != 0) {
    e = errno;
    (void)unlink_if_same(tmp.string(), *drafted);
    return fail(errno_text(e), e);
  }
  sidecar_id_ = drafted;
  return {};
}

bool write_open_journals() {
  bool all = true;
  std::lock_guard lk(open_journals_m());
  for (ResumeJournal* j : open_journals()) {
    if (auto s = j->flush_if_behind(); !s) {
      all = false;
      core::console_printf(stderr, "[recv] journal flush (stop) failed \xE2\x80\x94 resume may lose progress: %s\n",
                           s.error().text.c_str());
    }
  }
  return all;
}

rt::Awaitable<bool> write_open_journals_within(std::chrono::milliseconds most) {
  auto done = std::make_shared<rt::OneShot<bool>>();
  // Not the job pool: it may be busy for minutes (hashing a large offer).
  std::thread([done] { done->set(write_open_journals()); }).detach();
  auto r = co_await done->wait_for(most);
  co_return r.ok() && *r.value;
}

Status commit_webseed_chunk(PartialFile& partial, std::int64_t i, std::span<const std::uint8_t> bytes,
                            ResumeJournal& journal) {
  auto off = static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(partial.manifest.chunk_size);
  if (auto w = write_all_at(*partial.file, bytes, off); !w)
    return fail("web-seed write chunk " + std::to_string(i) + ": " + w.error().text);
  if (auto mk = journal.mark_chunk_done(i); !mk)
    return fail("web-seed journal mark " + std::to_string(i) + ": " + mk.error().text);
  return {};
}

}  // namespace zorva::agent
