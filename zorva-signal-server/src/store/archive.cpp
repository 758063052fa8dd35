/*
 * Keeps session rows as JSON lines in gzip files, each file a chain of gzip members. Appending
 * adds one member per file and first checks that the file ends in a complete one: a torn end is
 * cut off, but a file with complete members behind the damage is set aside and a new one begun.
 * Rewriting passes the rows of the archive files through a filter and replaces a file by way of a
 * temporary copy and a rename. Both hold archive_lock, because a member appended between a
 * rewrite's read and its rename would be lost.
 */
#include "store/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <csignal>
#include <cstdlib>

#include <zlib.h>

#include <zorva/core/civil_date.hpp>
#include <zorva/server/env.hpp>
#include <zorva/server/log.hpp>
#include <zorva/server/store_texts.hpp>

namespace zorva::server::archive {

namespace {

// file_name_for spells the same two parts in its format string. A change on one side only would
// make the rewrite pass over the files.
constexpr std::string_view kPrefix = "sessions-";
constexpr std::string_view kSuffix = ".jsonl.gz";

// The error number is a parameter, so a caller can save errno before its clean-up calls overwrite
// it.
std::string sys_error(const char* op, const fs::path& p, int err) {
  return std::string(op) + " " + p.string() + ": " + std::strerror(err);
}

// Sole owner of one descriptor, with -1 for none. Copying is off because two owners would close
// the same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes and reports the error of the close.
  int close() {
    // The number is given up even when close fails, since Linux has released it by then; closing
    // it again could hit a descriptor that another thread has opened meanwhile.
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

// write may take fewer bytes than asked, so the rest is offered again. On false, errno holds the
// reason and part of the data may already be in the file; callers have to clean that up.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads with pread from `off` on, retrying interrupted reads.
std::function<long(char*, std::size_t)> pread_from(int fd, off_t off) {
  // The closure carries its own offset and leaves the descriptor's file position alone. It returns
  // the byte count, 0 at the end of the file, or a negative value with errno set, and the
  // descriptor must stay open as long as it is used.
  return [fd, off](char* buf, std::size_t n) mutable -> long {
    for (;;) {
      ssize_t r = ::pread(fd, buf, n, off);
      if (r < 0 && errno == EINTR) continue;
      if (r > 0) off += r;
      return static_cast<long>(r);
    }
  };
}

// A new name or a replaced file survives a crash only once its folder is
// flushed too.
void sync_dir(const fs::path& dir) {
  // Best effort: a failure is not reported, as the file's own contents have been flushed before
  // this is called.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// A name that is not valid UTF-8 becomes "archive". That is the reason remove_stale_temp_files
// accepts this base beside real archive names.
std::string display_name(const fs::path& p) {
  std::string n = p.filename().string();
  return valid_utf8(n) ? n : std::string("archive");
}

}  // namespace

// One mutex for the whole process, built on first use; it does not hold back other processes.
std::mutex& archive_lock() {
  static std::mutex m;
  return m;
}

std::string file_name_for(std::int64_t unix_secs) {
  // Division truncates toward zero, so a negative time with a remainder needs one day less. For -1
  // the quotient is 0 and the remainder -1, giving day -1, which is the last day of 1969 and not
  // the first of 1970.
  const std::int64_t days = unix_secs / 86400 - (unix_secs % 86400 < 0 ? 1 : 0);
  const core::CivilDate c = core::civil_from_days(days);
  char buf[64];
  std::snprintf(buf, sizeof buf, "sessions-%04lld-%02u.jsonl.gz", static_cast<long long>(c.year), c.month);
  return buf;
}

// Whatever stands between prefix and suffix is accepted, so files renamed by set_aside still count
// as archives. Temporary files begin with a dot and do not.
bool is_archive_name(std::string_view name) {
  return name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) && name.ends_with(kSuffix);
}

std::string gzip_member(std::string_view data) {
  z_stream z{};
  // 16 + 15: a gzip wrapper around a 32 KiB window (RFC 1952).
  deflateInit2(&z, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
  // A zero time and system 255 (unknown) keep the clock and the platform out of the header. It
  // must be set after deflateInit2 and before the first deflate call.
  gz_header h{};
  h.time = 0;
  h.os = 255;
  deflateSetHeader(&z, &h);
  std::string out;
  // Usually enough for a single deflate call; if not, the loop doubles the buffer and goes on from
  // done. Empty data gives a valid member too.
  out.resize(deflateBound(&z, static_cast<uLong>(data.size())) + 64);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::size_t done = 0;
  for (;;) {
    if (done == out.size()) out.resize(out.size() * 2);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + done);
    z.avail_out = static_cast<uInt>(out.size() - done);
    int r = deflate(&z, Z_FINISH);
    done = out.size() - z.avail_out;
    if (r == Z_STREAM_END) break;
  }
  deflateEnd(&z);
  out.resize(done);
  return out;
}

// Walks the members in order and stops at the first that does not decode. good moves only when a
// member has ended and zlib has checked its CRC-32 and length. Members of 100 and 80 bytes
// followed by 30 bytes of a torn third give members 2, good 180 and damaged set.
MemberScan scan_members(const std::function<long(char*, std::size_t)>& read,
                        const std::function<void(std::string_view)>& sink) {
  MemberScan res;
  z_stream z{};
  inflateInit2(&z, 16 + 15);
  char in[8192];
  char out[8192];
  std::uint64_t pos = 0;  // offset of z.next_in in the stream
  bool in_member = false;
  for (;;) {
    if (z.avail_in == 0) {
      long n = read(in, sizeof in);
      if (n < 0) {
        res.error = std::strerror(errno);
        (in_member ? res.damaged : res.read_failed) = true;
        break;
      }
      // Running out of bytes between two members is the normal end, and an empty file ends here
      // with good at 0. Only inside a member does it mean a torn file.
      if (n == 0) {
        if (in_member) {
          res.damaged = true;
          res.error = "unexpected end of file";
        }
        break;
      }
      z.next_in = reinterpret_cast<Bytef*>(in);
      z.avail_in = static_cast<uInt>(n);
    }
    in_member = true;
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = sizeof out;
    uInt before = z.avail_in;
    int r = inflate(&z, Z_NO_FLUSH);
    // Counts the bytes zlib consumed, not those read. If a member ends 100 bytes into a block of
    // 8192, pos is 100 and the other 8092 stay in the buffer for the next member.
    pos += before - z.avail_in;
    // The sink gets output as it is decoded, so it may already have seen bytes of a member that
    // later turns out to be damaged.
    if (sink && z.avail_out < sizeof out) sink(std::string_view(out, sizeof out - z.avail_out));
    if (r == Z_STREAM_END) {
      res.good = pos;
      ++res.members;
      // Resets the decoder but leaves next_in and avail_in alone, so the next member continues
      // from the same buffer.
      inflateReset(&z);
      in_member = false;
      continue;
    }
    // Z_BUF_ERROR with no input left is only a call for more bytes and not damage.
    if (r == Z_OK || (r == Z_BUF_ERROR && z.avail_in == 0)) continue;
    res.damaged = true;
    res.error = z.msg ? z.msg : "invalid gzip data";
    break;
  }
  inflateEnd(&z);
  return res;
}

// Starts at 1 because offset 0 is the member already known to be bad. The three header bytes can
// turn up by chance inside compressed data, so each hit counts only if a whole member decodes from
// there. A tail shorter than four bytes never enters the loop.
bool complete_member_follows(std::string_view tail) {
  for (std::size_t i = 1; i + 3 <= tail.size(); ++i) {
    if (static_cast<unsigned char>(tail[i]) != 0x1f || static_cast<unsigned char>(tail[i + 1]) != 0x8b ||
        tail[i + 2] != 0x08)
      continue;
    std::string_view rest = tail.substr(i);
    auto read = [&rest](char* buf, std::size_t n) -> long {
      std::size_t k = std::min(n, rest.size());
      std::memcpy(buf, rest.data(), k);
      rest.remove_prefix(k);
      return static_cast<long>(k);
    };
    if (scan_members(read).good > 0) return true;
  }
  return false;
}

namespace {

// A file name beside `path` that no append will choose and the rewrite
// still reads: "sessions-YYYY-MM.damaged-<unix>[-<n>].jsonl.gz".
Result<fs::path> set_aside(const fs::path& path) {
  // The name has to end in kSuffix, as its length is cut off without a test.
  std::string name = path.filename().string();
  std::string stem = name.substr(0, name.size() - kSuffix.size());
  std::string base = stem + ".damaged-" + std::to_string(static_cast<long long>(std::time(nullptr)));
  for (int n = 0; n < 1000; ++n) {
    fs::path target = path.parent_path() / (base + (n ? "-" + std::to_string(n) : "") + std::string(kSuffix));
    // RENAME_NOREPLACE makes the test for a free name and the rename one step, so an earlier
    // set-aside file is never overwritten. EEXIST moves on to the next number, up to 999.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno != EEXIST) return fail(sys_error("rename", path, errno));
  }
  return fail(sys_error("rename", path, EEXIST));
}

// The caller holds archive_lock. The steps are: find the end of the last complete member, repair
// or set aside what follows it, then write the new member and flush it.
Status append_one(const fs::path& path, const std::string& member) {
  struct stat st {};
  // Asked before open, since O_CREAT would hide whether the file is new. lstat also reports a
  // symbolic link as existing, and O_NOFOLLOW then makes the open fail.
  const bool existed = ::lstat(path.c_str(), &st) == 0;
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(sys_error("open", path, errno));
  bool new_name = !existed;
  if (existed) {
    if (::fstat(fd.get(), &st) != 0) return fail(sys_error("stat", path, errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The whole file is decoded before each append: a member written behind a torn one would be
    // out of reach for a reader that stops at the tear.
    MemberScan scan = scan_members(pread_from(fd.get(), 0));
    if (scan.read_failed) return fail("read " + path.string() + ": " + scan.error);
    if (scan.good < size) {
      std::string tail(size - scan.good, '\0');
      auto read = pread_from(fd.get(), static_cast<off_t>(scan.good));
      std::size_t got = 0;
      while (got < tail.size()) {
        long n = read(tail.data() + got, tail.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      tail.resize(got);
      if (complete_member_follows(tail)) {
        // Cutting here would drop complete members of rows that are already
        // gone from PostgreSQL; the file is kept whole instead.
        auto aside = set_aside(path);
        if (!aside) return fail(aside.error().text);
        eprint_line(std::string(store_texts::kArchivePrefix) + path.string() + store_texts::kSetAside1 +
                    std::to_string(scan.good) + store_texts::kSetAside2 + aside->string() +
                    store_texts::kSetAside3);
        // The old descriptor still refers to the renamed file, so it has to be replaced, or the
        // member would go into the file set aside. O_EXCL insists that the path is a new file.
        fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) return fail(sys_error("open", path, errno));
        new_name = true;
      } else {
        eprint_line(std::string(store_texts::kArchivePrefix) + path.string() + store_texts::kTornCut1 +
                    std::to_string(size - scan.good) + store_texts::kTornCut2);
        // With 210 bytes and good at 180, the last 30 are cut. The cut is flushed before anything
        // is added, so the file ends in a complete member even if the append then fails.
        if (::ftruncate(fd.get(), static_cast<off_t>(scan.good)) != 0 || ::fsync(fd.get()) != 0)
          return fail(sys_error("truncate", path, errno));
      }
    }
  }
  // pread has not moved the file position, so this seek places the write at the end. The same
  // offset is the length to return to when the write fails.
  off_t end = ::lseek(fd.get(), 0, SEEK_END);
  if (end < 0) return fail(sys_error("seek", path, errno));
  if (!write_all(fd.get(), member) || ::fsync(fd.get()) != 0) {
    int err = errno;
    // Leave no partial member behind: the rows stay in PostgreSQL and come
    // back in the next pass.
    if (::ftruncate(fd.get(), end) == 0) ::fsync(fd.get());
    return fail(sys_error("write", path, err));
  }
  if (fd.close() != 0) return fail(sys_error("close", path, errno));
  if (new_name) sync_dir(path.parent_path());
  return {};
}

}  // namespace

// The lock is taken anew for each file, so a rewrite may run between two of them. The first
// failure ends the batch, and files handled before it keep their new member.
Status append_archive_batch(const fs::path& dir, const Groups& groups) {
  for (const auto& [name, lines] : groups) {
    std::lock_guard lk(archive_lock());
    auto st = append_one(dir / name, gzip_member(lines));
    if (!st) return st;
  }
  return {};
}

// ---------------------------------------------------------------- rewrite

namespace {

// An empty line counts as blank. The rewrite leaves blank lines out without counting them as
// changes.
bool blank(std::string_view line) {
  for (char c : line)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f') return false;
  return true;
}

// Together with the process id this gives each temporary file its own name.
std::atomic<std::uint64_t> g_tmp_counter{0};

// The copy lies in the same folder because a rename is atomic only within one file system. It is
// flushed before the rename; otherwise a crash could leave the archive's name on incomplete data.
// Until the rename, the old file stays untouched.
Status replace_file(const fs::path& path, const std::string& member, mode_t mode) {
  fs::path tmp = path.parent_path() / ("." + display_name(path) + ".tmp-" + std::to_string(::getpid()) + "-" +
                                       std::to_string(g_tmp_counter.fetch_add(1)));
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(sys_error("create", tmp, errno));
  // Saves errno first, as closing and unlinking may change it. After a failed close or rename the
  // descriptor is already given up, and reset does nothing.
  auto undo = [&](const char* op) {
    int err = errno;
    fd.reset();
    ::unlink(tmp.c_str());
    return fail(sys_error(op, tmp, err));
  };
  if (!write_all(fd.get(), member)) return undo("write");
  if (::fsync(fd.get()) != 0) return undo("fsync");
  if (fd.close() != 0) return undo("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return undo("rename");
  sync_dir(path.parent_path());
  return {};
}

}  // namespace

namespace {

// One gzip member decoded from `at` on.
struct MemberRead {
  bool complete = false;  // ended with a good CRC-32 and length
  bool hit_end = false;   // the bytes ran out inside it (a torn end)
  std::size_t end = 0;    // offset just past it, when complete
  std::string out;        // what it decoded to (untrustworthy unless complete)
  std::string error;
};

// Decodes a single member from memory and keeps its output, even when the member turns out to be
// broken; hit_end then tells a torn end from bad data.
MemberRead decode_member(std::string_view data, std::size_t at) {
  MemberRead m;
  z_stream z{};
  inflateInit2(&z, 16 + 15);
  std::size_t pos = at;
  char out[65536];
  for (;;) {
    if (z.avail_in == 0) {
      if (pos == data.size()) {
        m.hit_end = true;
        m.error = "unexpected end of file";
        break;
      }
      // zlib counts its input in an unsigned int, so large data goes in by pieces of at most 1
      // GiB.
      const std::size_t n = std::min<std::size_t>(data.size() - pos, 1u << 30);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + pos));
      z.avail_in = static_cast<uInt>(n);
      pos += n;
    }
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = sizeof out;
    int r = inflate(&z, Z_NO_FLUSH);
    m.out.append(out, sizeof out - z.avail_out);
    if (r == Z_STREAM_END) {
      m.complete = true;
      // pos already includes the whole piece given to zlib, so the unused part is taken off. A
      // member of 100 bytes at the start of 250 leaves pos 250 and avail_in 150, hence end 100.
      m.end = pos - z.avail_in;
      break;
    }
    if (r == Z_OK || (r == Z_BUF_ERROR && z.avail_in == 0)) continue;
    m.error = z.msg ? z.msg : "invalid gzip data";
    break;
  }
  inflateEnd(&z);
  return m;
}

// The offset of the next member at or after `from` that decodes completely.
std::optional<std::size_t> next_complete_member(std::string_view data, std::size_t from) {
  static constexpr std::string_view kMagic("\x1f\x8b\x08", 3);
  for (std::size_t i = data.find(kMagic, from); i != std::string_view::npos; i = data.find(kMagic, i + 1))
    if (decode_member(data, i).complete) return i;
  return std::nullopt;
}

// What a rewrite can read of one file: the lines of every member that
// decodes completely, and of a torn last member the lines before the tear.
// A damaged member is skipped up to the next member that decodes; nothing
// it decoded to is trusted (bad deflate data yields wrong bytes before the
// decoder notices).
struct Damage {
  std::size_t at = 0;
  std::size_t bytes = 0;
  std::string error;
  bool tail = false;  // nothing readable follows
  // Where in the readable text the damage stands: the text before it is
  // what the members before it hold (for a torn tail, without the lines
  // read from the torn member itself).
  std::size_t text_at = 0;
};
struct ReadableContent {
  std::string text;
  std::vector<Damage> damage;
};

// With a good member at 0 to 100, a damaged one at 100 to 180 and a good one at 180 to 250, text
// holds the first and the third, and damage has one entry with at 100, bytes 80 and text_at at the
// length of the first one's text. Each turn moves pos forward or ends the loop.
ReadableContent readable_content(std::string_view data) {
  ReadableContent r;
  std::size_t pos = 0;
  while (pos < data.size()) {
    MemberRead m = decode_member(data, pos);
    if (m.complete) {
      r.text += m.out;
      pos = m.end;
      continue;
    }
    auto next = next_complete_member(data, pos + 1);
    if (!next) {
      const std::size_t text_at = r.text.size();
      if (m.hit_end) {
        // The last line before a tear may be cut, so only text up to the last newline is taken:
        // "a\nb\nc" yields "a\nb\n", and output without a newline yields nothing.
        auto nl = m.out.rfind('\n');
        if (nl != std::string::npos) r.text.append(m.out, 0, nl + 1);
      }
      r.damage.push_back(Damage{pos, data.size() - pos, m.error, true, text_at});
      break;
    }
    r.damage.push_back(Damage{pos, *next - pos, m.error, false, r.text.size()});
    pos = *next;
  }
  return r;
}

Result<std::string> read_whole(int fd, const fs::path& path) {
  std::string data;
  auto read = pread_from(fd, 0);
  char buf[65536];
  for (;;) {
    long n = read(buf, sizeof buf);
    if (n < 0) return fail(sys_error("read", path, errno));
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

// ".<archive name>.tmp-<pid>-<n>" (or ".archive.tmp-...") of a rewrite that
// ended between writing and renaming, in this process or one that is gone:
// a copy of rows that the rename never published. Called under the lock, so
// no rewrite of this process is using one.
void remove_stale_temp_files(const fs::path& dir) {
  std::error_code ec;
  // Names are collected first and unlinked after the walk, so the folder does not change under the
  // iterator.
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The last ".tmp-" splits the name: ".archive.tmp-4711-3" gives the base "archive" and the
    // rest "4711-3", hence process 4711.
    const auto tmp = name.rfind(".tmp-");
    if (name.size() < 2 || name[0] != '.' || tmp == std::string::npos || tmp < 2) continue;
    const std::string base = name.substr(1, tmp - 1);
    if (base != "archive" && !is_archive_name(base)) continue;
    const std::string rest = name.substr(tmp + 5);
    const auto dash = rest.find('-');
    // The rest must be digits, one dash and digits; any other file is left alone.
    if (dash == std::string::npos || dash == 0 || dash + 1 == rest.size() ||
        rest.find_first_not_of("0123456789-") != std::string::npos || rest.find('-', dash + 1) != std::string::npos)
      continue;
    const long long pid = std::strtoll(rest.substr(0, dash).c_str(), nullptr, 10);
    // Signal 0 sends nothing and only asks whether the process exists. ESRCH alone proves it gone;
    // a refusal for lack of rights means that it lives, and its file stays. Numbers at or below 0
    // would address process groups and are never passed to kill.
    const bool gone = pid == ::getpid() || pid <= 0 || pid > INT32_MAX ||
                      (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
    if (gone && it->is_regular_file(ec)) stale.push_back(it->path());
  }
  for (const auto& p : stale)
    if (::unlink(p.c_str()) == 0)
      eprint_line(std::string(store_texts::kArchivePrefix) + p.string() + store_texts::kStaleTemp);
}

}  // namespace

// Returns the number of rows replaced or dropped; a missing folder gives 0. The lock is held from
// the listing to the last rename. The first failure ends the pass, and files already replaced stay
// replaced.
Result<std::uint64_t> rewrite_archive_rows(const fs::path& dir, const RowFilter& filter, Unreadable unreadable) {
  const bool keep = unreadable == Unreadable::Keep;
  std::lock_guard lk(archive_lock());
  // The paths are listed before any file is touched, because the temporary files and renames below
  // change the folder.
  std::vector<fs::path> files;
  {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory) return std::uint64_t{0};
      return fail("read dir " + dir.string() + ": " + ec.message());
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail("read dir " + dir.string() + ": " + ec.message());
      if (is_archive_name(it->path().filename().string())) files.push_back(it->path());
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops without
    // reaching its own test. Without this check a partly read folder would pass for a complete
    // one.
    if (ec) return fail("read dir " + dir.string() + ": " + ec.message());
  }
  remove_stale_temp_files(dir);

  std::uint64_t total = 0;
  for (const auto& path : files) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(sys_error("open", path, errno));
    struct stat st {};
    // The old permission bits are passed on to the new file; if they cannot be read, only the
    // owner gets access.
    mode_t mode = ::fstat(fd.get(), &st) == 0 ? (st.st_mode & 07777) : 0600;
    auto data = read_whole(fd.get(), path);
    fd.reset();
    if (!data) return fail(data.error().text);
    ReadableContent content = readable_content(*data);
    // The raw bytes are needed again only to copy damaged stretches, so without keeping their
    // memory is released before the new file is built.
    if (!keep) {
      data->clear();
      data->shrink_to_fit();
    }

    // The file as written anew: the rows of each run of readable members
    // filtered into one member, and (when kept) each damaged stretch after
    // it byte for byte, where it stood.
    std::string written, out;
    std::uint64_t changed = 0, unparseable = 0;
    std::string first_parse_error;
    const std::string& text = content.text;
    // Filters the lines of text from i up to end into out. A range may end without a newline, when
    // a member's text does; the line is then cut at end and gets a newline on output, so it cannot
    // run into the next row.
    auto filter_text = [&](std::size_t i, std::size_t end) {
      while (i < end) {
        std::size_t j = text.find('\n', i);
        if (j == std::string::npos || j > end) j = end;
        std::string_view line = std::string_view(text).substr(i, j - i);
        i = j < end ? j + 1 : end;
        if (blank(line)) continue;
        auto row = json::parse(line);
        if (!row) {
          if (unparseable++ == 0) first_parse_error = row.error().text;
          // Dropped unless kept: a line nobody can read cannot be shown to
          // hold no row the filter is after.
          if (keep) {
            out.append(line);
            out += '\n';
          }
          continue;
        }
        RowVerdict v = filter(*row);
        switch (v.verdict) {
          // A kept row is copied as it stood and not serialized anew, so its bytes stay the same.
          // A replacement text must be a single line, as the newline is added here.
          case Verdict::Keep:
            out.append(line);
            out += '\n';
            break;
          case Verdict::Replace:
            out += v.text;
            out += '\n';
            ++changed;
            break;
          case Verdict::Drop:
            ++changed;
            break;
        }
      }
    };
    auto flush = [&] {
      // An empty member is written only if nothing else has been, so a file that lost all its rows
      // is still valid gzip and not zero bytes long.
      if (!out.empty() || written.empty()) written += gzip_member(out);
      out.clear();
    };
    std::size_t at = 0;
    // For a good, a damaged and a good member this writes the first one's filtered rows as a
    // member, then the damaged bytes as they are; the rows of the third follow after the loop.
    if (keep)
      for (const auto& d : content.damage) {
        filter_text(at, d.text_at);
        // Lines read from a torn last member are skipped, since its raw bytes are copied next and
        // the rows would otherwise stand in the file twice.
        at = d.tail ? text.size() : d.text_at;
        if (!out.empty()) flush();
        written.append(*data, d.at, d.bytes);
      }
    // Without keeping, at is still 0 here, and the whole readable text becomes one member.
    filter_text(at, text.size());
    flush();

    // Without keeping, a file with damage is written anew from what could be
    // read even when no readable row changed: its unreadable bytes may hold
    // rows the filter would have taken. What is kept is left as it is.
    const bool damaged = !content.damage.empty() || unparseable > 0;
    if (changed == 0 && (keep || !damaged)) continue;
    const std::string head = std::string(store_texts::kArchivePrefix) + path.string();
    for (const auto& d : content.damage) {
      if (d.tail)
        eprint_line(head + store_texts::kTornRead1 + d.error + (keep ? store_texts::kTornKept2 : store_texts::kTornRead2));
      else
        eprint_line(head + store_texts::kDamagedRead1 + std::to_string(d.at) + " (" + d.error +
                    store_texts::kDamagedRead2 + std::to_string(d.bytes) +
                    (keep ? store_texts::kDamagedKept3 : store_texts::kDamagedRead3));
    }
    if (unparseable > 0)
      eprint_line(head + ": " + std::to_string(unparseable) +
                  (keep ? store_texts::kUnparseableKept1 : store_texts::kUnparseableDropped1) + first_parse_error +
                  store_texts::kUnparseableDropped2);
    auto st2 = replace_file(path, written, mode);
    if (!st2) return fail(st2.error().text);
    // Unparseable lines that were dropped are reported above but are not part of this count.
    total += changed;
  }
  return total;
}

// A hard forget drops the user's rows; a soft one blanks the identifying fields and leaves the
// rest. Rows that are no objects, or whose user_sub is not a string, are kept. After a soft pass
// user_sub is null, so a second pass for the same user no longer finds those rows.
RowFilter forget_row_filter(std::string user, bool hard) {
  return [user = std::move(user), hard](const json::Value& row) -> RowVerdict {
    if (!row.is_object()) return RowVerdict::keep();
    auto it = row.find("user_sub");
    if (it == row.end() || !it->is_string() || it->get_ref<const std::string&>() != user) return RowVerdict::keep();
    if (hard) return RowVerdict::drop();
    json::Value copy = row;
    // The assignment also creates a key that the row did not have, so each replaced row carries
    // all five as null.
    for (const char* k : {"user_sub", "username", "ip", "city", "rungs"}) copy[k] = nullptr;
    return RowVerdict::replace(json::to_compact(copy));
  };
}

// The window includes from and excludes to: with 100 and 200, a row at 100 or 199 is in and one at
// 200 is not. Without a user, all rows in the window are dropped.
RowFilter wipe_row_filter(std::int64_t from, std::int64_t to, std::optional<std::string> user) {
  return [from, to, user = std::move(user)](const json::Value& row) -> RowVerdict {
    if (!row.is_object()) return RowVerdict::keep();
    auto it = row.find("connected_at");
    bool in_window = false;
    if (it != row.end()) {
      std::optional<std::int64_t> at;
      // A value above INT64_MAX would turn negative in the cast and might land in the window, so
      // it leaves at empty. Such a row is kept, as is one whose connected_at is missing, a string
      // or a fraction.
      if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) at = static_cast<std::int64_t>(u);
      } else if (it->is_number_integer()) {
        at = it->get<std::int64_t>();
      }
      in_window = at && *at >= from && *at < to;
    }
    if (!in_window) return RowVerdict::keep();
    if (!user) return RowVerdict::drop();
    auto u = row.find("user_sub");
    if (u != row.end() && u->is_string() && u->get_ref<const std::string&>() == *user) return RowVerdict::drop();
    return RowVerdict::keep();
  };
}

}  // namespace zorva::server::archive
