#include <zorva/agent/error_code.hpp>
#include <zorva/agent/host_session.hpp>
#include <zorva/agent/session_env.hpp>
#include <zorva/agent/send_session.hpp>
#include <zorva/agent/session_texts.hpp>
#include <zorva/core/aligned_buffer.hpp>
#include <zorva/core/blake3.hpp>
#include <zorva/core/console_lines.hpp>
#include <zorva/core/integrity.hpp>
#include <zorva/core/terminal_text.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace zorva::agent {

namespace {

bool bool_setting(const char* value) { return fec_setting(value); }  // same boolean rule

std::optional<std::int64_t> parse_i64(const char* value) {
  if (!value) return std::nullopt;
  std::string_view s(value);
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (v > limit) return std::nullopt;
  return neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

unsigned processors() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 4 : n;
}

std::string errno_text(int e) { return std::strerror(e); }

// Reads exactly `len` bytes at `off`; "unexpected end of file" when the file
// is shorter.
Status pread_exact(int fd, std::uint8_t* buf, std::size_t len, std::uint64_t off) {
  std::size_t got = 0;
  while (got < len) {
    const ssize_t n = ::pread(fd, buf + got, len - got, static_cast<off_t>(off + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno), errno);
    }
    if (n == 0) return fail("unexpected end of file");
    got += static_cast<std::size_t>(n);
  }
  return {};
}

struct Shared {
  Shared(const std::vector<OfferEntry>& e, const ChunkPlan& p, HashProgress* given)
      : entries(e), plan(p), progress(given ? *given : own), hashed_bytes(progress.bytes_done),
        files_done(progress.files_done) {}
  const std::vector<OfferEntry>& entries;
  const ChunkPlan& plan;
  std::mutex queue_m;
  std::size_t next = 0;
  std::vector<std::optional<Result<HashedFile>>> slots;
  std::mutex slots_m;
  HashProgress own;
  HashProgress& progress;  // the caller's, else own
  std::atomic<std::uint64_t>& hashed_bytes;
  std::atomic<std::uint64_t>& files_done;
  unsigned inner_threads = 1;
  // Wakes the progress printer when the last file is done.
  std::mutex done_m;
  std::condition_variable done_cv;
};

// The chaining value of every chunk, spread over `threads` readers. A chunk
// of c bytes (a power of two) is read and hashed in pieces (ChunkPieceHasher):
// a piece stays in the core's own cache between the copy out of the page
// cache and the hash, where a whole chunk per thread would be fetched back
// from memory.
Result<std::vector<core::Hash>> chunk_cvs(int fd, std::uint64_t size, std::uint64_t c, std::uint64_t count,
                                          unsigned threads, std::atomic<std::uint64_t>& hashed) {
  std::vector<core::Hash> cvs(count);
  std::atomic<std::uint64_t> next{0};
  std::mutex err_m;
  std::optional<Error> err;
  auto body = [&] {
    core::AlignedBuffer buf(static_cast<std::size_t>(std::min<std::uint64_t>(c, core::kChunkPieceLen)));
    for (;;) {
      {
        std::lock_guard lk(err_m);
        if (err) return;
      }
      const std::uint64_t i = next.fetch_add(1);
      if (i >= count) return;
      const std::uint64_t off = i * c;
      const std::uint64_t len = std::min(c, size - off);
      core::ChunkPieceHasher hasher(true, off, len);
      for (std::uint64_t at = 0; at < len; at += core::kChunkPieceLen) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(core::kChunkPieceLen, len - at));
        if (auto r = pread_exact(fd, buf.data(), n, off + at); !r) {
          std::lock_guard lk(err_m);
          if (!err) err = r.error();
          return;
        }
        hasher.update(std::span<const std::uint8_t>(buf.data(), n));
      }
      cvs[i] = *hasher.value();
      hashed.fetch_add(len);
    }
  };
  const unsigned n = static_cast<unsigned>(std::min<std::uint64_t>(threads, count));
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < n; ++t) pool.emplace_back(body);
  body();
  for (auto& t : pool) t.join();
  if (err) return unexpected(std::move(*err));
  return cvs;
}

Result<HashedFile> hash_one(Shared& sh, std::size_t index) {
  const OfferEntry& e = sh.entries[index];
  // A file of this machine that cannot be read as offered: its class is Io
  // whatever its path holds.
  const auto unreadable = [&e](std::string_view why) {
    return core::fail_as(ErrorCode::Io, fmt::format("manifest {}: {}", core::escape_for_terminal(e.path), why));
  };
  // The length of the file as opened (not a look-up of the path of its own).
  const int fd = ::open(e.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unreadable(errno_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unreadable(errno_text(errno));
  const std::uint64_t s = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t c = plan_chunk_size(sh.plan, s);
  const std::uint64_t count = s == 0 ? 0 : (s + c - 1) / c;
  HashedFile out;
  core::Hash root{};
  if (s > 0 && (c & (c - 1)) == 0 && count >= 2) {
    auto cvs = chunk_cvs(fd, s, c, count, sh.inner_threads, sh.hashed_bytes);
    if (!cvs) return unreadable(cvs.error().text);
    auto r = core::root_from_cvs(*cvs);
    if (!r) return unreadable(r.error().text);
    root = *r;
    out.cv_layer = std::make_shared<const std::vector<core::Hash>>(std::move(*cvs));
  } else {
    // Read and hashed a piece at a time, as the chunks above: the piece is
    // still in the core's cache when the hash reads it.
    core::AlignedBuffer buf(
        static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(s, 1), core::kChunkPieceLen)));
    core::Blake3Hasher h;
    std::uint64_t off = 0;
    for (;;) {
      const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(off));
      if (n < 0) {
        if (errno == EINTR) continue;
        return unreadable(errno_text(errno));
      }
      if (n == 0) break;
      h.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
      off += static_cast<std::uint64_t>(n);
      sh.hashed_bytes.fetch_add(static_cast<std::uint64_t>(n));
    }
    if (off != s) return unreadable("file changed while it was hashed");
    root = h.finalize();
  }
  FileManifest m;
  m.name = file_name_of(e.path);
  m.rel_path = e.rel_path;
  m.size = static_cast<std::int64_t>(s);
  m.chunk_size = static_cast<std::int64_t>(c);
  m.chunk_count = static_cast<std::int64_t>(count);
  m.root_hash = root;
  m.pending = false;
  m.hash_eta_ms = 0;
  // Read whole just now: the source opens it again when its chunks are
  // read, not here (a descriptor kept in the sources' pool now would only
  // be closed again by the next files' hashing, each under the pool's lock).
  // That open refuses the file if it changed since this look at it: the
  // root offered would not be that of the bytes sent.
  out.source = chunk_source_of(e.path, m, nullptr, stamp_of(st));
  out.manifest = std::move(m);
  return out;
}

void worker(Shared& sh) {
  for (;;) {
    std::size_t i;
    {
      std::lock_guard lk(sh.queue_m);
      if (sh.next >= sh.entries.size()) return;
      i = sh.next++;
    }
    auto r = hash_one(sh, i);
    {
      std::lock_guard lk(sh.slots_m);
      sh.slots[i] = std::move(r);
    }
    if (sh.files_done.fetch_add(1) + 1 == sh.entries.size()) {
      std::lock_guard lk(sh.done_m);
      sh.done_cv.notify_all();
    }
  }
}

double gbps(std::uint64_t bytes, std::chrono::steady_clock::time_point start) {
  const double secs =
      std::max(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.001);
  return static_cast<double>(bytes) / secs / 1e9;
}

void progress_printer(Shared& sh, std::uint64_t total, std::chrono::steady_clock::time_point start) {
  while (sh.files_done.load() < sh.entries.size()) {
    {
      // A line a second, but no waiting out the second once hashing is done.
      std::unique_lock lk(sh.done_m);
      if (sh.done_cv.wait_for(lk, std::chrono::seconds(1),
                              [&] { return sh.files_done.load() >= sh.entries.size(); }))
        break;
    }
    const std::uint64_t done = sh.hashed_bytes.load();
    const double pct = static_cast<double>(done) / static_cast<double>(std::max<std::uint64_t>(total, 1)) * 100.0;
    core::console_write(
        stderr,
        fmt::format("\r[send] hashing the offer\xe2\x80\xa6 {:>3.0f}%  ({} of {} file(s), {} of {}, {:.1f} GB/s)   ",
                    pct, sh.files_done.load(), sh.entries.size(), format_bytes(done), format_bytes(total),
                    gbps(done, start))
            .c_str());
    std::fflush(stderr);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  core::console_write(stderr, fmt::format("\r[send] hashed {} in {:.1f}s ({:.1f} GB/s)          \n",
                                          format_bytes(total), secs, gbps(sh.hashed_bytes.load(), start))
                                  .c_str());
  std::fflush(stderr);
}

}  // namespace

std::string still_hashing_line(const HashProgress& p) {
  return fmt::format(fmt::runtime(texts::kStillHashing), p.files_done.load(), p.files.load(),
                     format_bytes(p.bytes_done.load()), format_bytes(p.bytes.load()));
}

ChunkPlan chunk_plan_from_env(bool multiconnect) {
  ChunkPlan p;
  if (auto v = parse_i64(std::getenv("ZORVA_MC_CHUNK"))) {
    p.fixed = *v;
    return p;
  }
  p.multiconnect = multiconnect;
  p.cv_grain = bool_setting(std::getenv("ZORVA_CV_LAYER_GRAIN"));
  return p;
}

std::uint64_t plan_chunk_size(const ChunkPlan& plan, std::uint64_t size) {
  std::int64_t u;
  if (plan.fixed) {
    u = *plan.fixed == 0 ? 4'194'304 : *plan.fixed;
  } else {
    u = plan.multiconnect ? 1'048'576 : 4'194'304;
    if (size > 0) {
      auto count = [&] { return (size + static_cast<std::uint64_t>(u) - 1) / static_cast<std::uint64_t>(u); };
      auto too_many = [&] {
        const std::uint64_t n = count();
        if (n > 4'194'304) return true;
        return plan.cv_grain && 8 + n * 32 > 16'777'216;
      };
      while (too_many()) {
        if (u >= 8'388'608) {
          u *= 2;
          break;
        }
        u *= 2;
      }
    }
  }
  if (u == 0) return 4'194'304;
  if (u < 65'537) return 65'536;
  if (u >= 67'108'864) return 67'108'864;
  return static_cast<std::uint64_t>(u);
}

std::vector<Result<HashedFile>> hash_offer(const std::vector<OfferEntry>& entries, const ChunkPlan& plan,
                                           HashProgress* progress) {
  Shared sh(entries, plan, progress);
  // The offer's size as the walk saw it: whether a progress line is worth it.
  std::uint64_t total = 0;
  for (const auto& e : entries) total += static_cast<std::uint64_t>(std::max<std::int64_t>(e.stamp.size, 0));
  sh.progress.bytes.store(total);
  sh.progress.files.store(entries.size());
  if (entries.empty()) return {};
  sh.slots.resize(entries.size());
  const unsigned procs = processors();
  const unsigned n = static_cast<unsigned>(std::min<std::size_t>(entries.size(), procs));
  // Fewer files than processors: each file's chunks are read by several
  // threads, so one large file still uses the machine.
  sh.inner_threads = std::max(1u, procs / n);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < n; ++i) threads.emplace_back([&sh] { worker(sh); });
  std::optional<std::thread> printer;
  if (total > 1'073'741'823) printer.emplace([&sh, total, start] { progress_printer(sh, total, start); });
  for (auto& t : threads) t.join();
  if (printer) printer->join();
  std::vector<Result<HashedFile>> out;
  out.reserve(entries.size());
  for (auto& s : sh.slots) out.push_back(std::move(*s));
  return out;
}

}  // namespace zorva::agent
