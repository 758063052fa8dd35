// The disk, hash and cipher measurements. Disk I/O bypasses the page cache
// with O_DIRECT (and O_DSYNC while writing, so each write reaches the
// device); a filesystem that refuses O_DIRECT (tmpfs answers EINVAL) gets a
// buffered run closed by fdatasync, marked in the result.
#include <zorva/agent/hw_bench.hpp>
#include <zorva/core/blake3.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <random>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace zorva::agent {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double secs_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string errno_text(int e) { return std::strerror(e); }

// Closes the descriptor on scope exit.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The benchmark's file in the folder the user chose, which it alone made
// and alone removes: an unnamed file (O_TMPFILE) that goes with its last
// descriptor, so that nothing can stay behind; where the file system has
// none (FUSE), a new name made with O_EXCL, removed at the end only while
// that name still holds the very file made (another's file of that name is
// never touched). Workers reopen it through /proc/self/fd.
class BenchFile {
 public:
  BenchFile() = default;
  BenchFile(const BenchFile&) = delete;
  BenchFile& operator=(const BenchFile&) = delete;
  ~BenchFile() {
    if (fd_ < 0) return;
    if (dir_ >= 0) {
      struct stat mine {}, there {};
      if (::fstat(fd_, &mine) == 0 && ::fstatat(dir_, name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
          mine.st_dev == there.st_dev && mine.st_ino == there.st_ino)
        ::unlinkat(dir_, name_.c_str(), 0);
      ::close(dir_);
    }
    ::close(fd_);
  }

  // Makes the file in `dir`, open for reading and writing: with
  // O_DIRECT|O_DSYNC, or buffered where the file system refuses O_DIRECT
  // (tmpfs answers EINVAL; `buffered` is set then). -1 with errno.
  int make(const fs::path& dir, bool& buffered) {
    if (!buffered) {
      if (make_with(dir, O_DIRECT | O_DSYNC) >= 0) return fd_;
      if (errno != EINVAL) return -1;
      buffered = true;
    }
    return make_with(dir, 0);  // the caller syncs at the end
  }

  int fd() const { return fd_; }
  // A path that opens this very file again, with flags of the opener's own.
  fs::path reopen_path() const { return fs::path("/proc/self/fd") / std::to_string(fd_); }
  // The folder and name it has, for a message; the folder alone when unnamed.
  fs::path shown(const fs::path& dir) const { return name_.empty() ? dir : dir / name_; }

 private:
  // Unnamed where the file system has such files, else a name of its own.
  int make_with(const fs::path& dir, int extra) {
    fd_ = ::open(dir.c_str(), O_RDWR | O_CLOEXEC | O_TMPFILE | extra, 0600);
    if (fd_ >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) return fd_;
    if (dir_ < 0) dir_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_ < 0) return -1;
    std::random_device rd;
    for (int attempt = 0; attempt < 16; ++attempt) {
      name_ = fmt::format("zorva-bench-{}-{:08x}.tmp", ::getpid(), rd());
      fd_ = ::openat(dir_, name_.c_str(), O_RDWR | O_CLOEXEC | O_CREAT | O_EXCL | O_NOFOLLOW | extra, 0600);
      if (fd_ >= 0 || errno != EEXIST) break;
    }
    if (fd_ < 0) name_.clear();
    return fd_;
  }

  int fd_ = -1, dir_ = -1;
  std::string name_;
};

Status write_full(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail(errno_text(errno));
    if (w == 0) return fail("failed to write whole buffer");
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

Result<std::uint64_t> random_worker(const fs::path& path, std::uint64_t blocks, bool write,
                                    const std::atomic<bool>* stop, bool buffered, Clock::time_point start,
                                    std::chrono::duration<double> duration) {
  Fd f;
  const int flags = write ? (O_WRONLY | (buffered ? 0 : O_DSYNC)) : O_RDONLY;
  f.fd = ::open(path.c_str(), flags | (buffered ? 0 : O_DIRECT) | O_CLOEXEC);
  if (f.fd < 0) return fail("open: " + errno_text(errno));
  AlignedBuffer buf = bench_payload(kRandomBlock);
  std::mt19937_64 rng(std::random_device{}());
  std::uniform_int_distribution<std::uint64_t> pick(0, blocks == 0 ? 0 : blocks - 1);
  std::uint64_t count = 0;
  for (;;) {
    if (Clock::now() - start >= duration || (stop && stop->load())) break;
    // A file without a whole block has no offset to draw; a stop raised
    // before the start still ends the worker with no operation.
    if (blocks == 0) throw std::runtime_error("no block to draw");
    const auto off = static_cast<off_t>(pick(rng) * kRandomBlock);
    ssize_t n = write ? ::pwrite(f.fd, buf.data(), kRandomBlock, off) : ::pread(f.fd, buf.data(), kRandomBlock, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail((write ? "rand write: " : "rand read: ") + errno_text(errno));
    ++count;  // a short transfer counts like a full one
  }
  return count;
}

}  // namespace

Result<RandomIo> run_random_io(const fs::path& path, std::uint64_t size, bool write, const std::atomic<bool>* stop,
                               bool buffered, std::chrono::duration<double> duration) {
  const auto start = Clock::now();
  const std::uint64_t blocks = size / kRandomBlock;
  constexpr int kWorkers = 4;
  std::vector<std::optional<Result<std::uint64_t>>> out(kWorkers);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kWorkers; ++i)
      threads.emplace_back([&, i] {
        try {
          out[i] = random_worker(path, blocks, write, stop, buffered, start, duration);
        } catch (...) {
          out[i] = fail("worker panicked");
        }
      });
  }
  std::uint64_t total = 0;
  for (auto& r : out) {
    if (!*r) return unexpected(r->error());
    total += **r;
  }
  const double elapsed = std::max(secs_since(start), 0.001);
  return RandomIo{static_cast<double>(total) * kRandomBlock / elapsed, static_cast<double>(total) / elapsed};
}

Result<DiskBench> disk_bench_blocking(const fs::path& dir, std::uint64_t mib, const std::atomic<bool>* cancel) {
  AlignedBuffer buf = bench_payload(kDiskBlock);
  DiskBench d;
  BenchFile made;
  if (made.make(dir, d.buffered) < 0)
    return fail(fmt::format("create {}: {} (unbuffered I/O — a filesystem without O_DIRECT support, e.g. tmpfs, "
                            "cannot give honest numbers; pick another --path)",
                            made.shown(dir).string(), errno_text(errno)));
  const fs::path file = made.reopen_path();
  Fd f;
  f.fd = ::dup(made.fd());
  if (f.fd < 0) return fail(fmt::format("create {}: {}", made.shown(dir).string(), errno_text(errno)));
  const auto t0 = Clock::now();
  const std::uint64_t total = clamp_bench_mib(mib) * 1'048'576;
  std::vector<double> stamps;
  stamps.reserve(total / kDiskBlock + 1);
  std::uint64_t written = 0;
  while (written < total && !(cancel && cancel->load())) {
    if (auto s = write_full(f.fd, buf.data(), kDiskBlock); !s) return fail("write: " + s.error().text);
    stamps.push_back(secs_since(t0));
    written += kDiskBlock;
  }
  if (written < total) return fail("cancelled");
  if (::fdatasync(f.fd) != 0) return fail("sync: " + errno_text(errno));
  const double elapsed = secs_since(t0);
  auto w = disk_write_figures(stamps, written, elapsed);
  d.write_bps = w.write_bps;
  d.write_head_bps = w.head_bps;
  d.write_tail_bps = w.tail_bps;
  ::close(f.fd);
  f.fd = d.buffered ? ::open(file.c_str(), O_RDONLY | O_CLOEXEC) : ::open(file.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (f.fd < 0) return fail(fmt::format("open {}: {}", made.shown(dir).string(), errno_text(errno)));
  const auto t1 = Clock::now();
  std::uint64_t got = 0;
  for (;;) {
    if (cancel && cancel->load()) return fail("cancelled");
    ssize_t n = ::read(f.fd, buf.data(), kDiskBlock);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read: " + errno_text(errno));
    if (n == 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  d.read_bps = static_cast<double>(got) / std::max(secs_since(t1), 0.001);
  ::close(f.fd);
  f.fd = -1;
  auto rr = ZORVA_TRY(run_random_io(file, written, false, cancel, d.buffered));
  auto rw = ZORVA_TRY(run_random_io(file, written, true, cancel, d.buffered));
  d.rand_read_bps = rr.bps;
  d.rand_read_iops = rr.iops;
  d.rand_write_bps = rw.bps;
  d.rand_write_iops = rw.iops;
  return d;
}

Result<double> hash_bench_blocking(std::uint64_t mib) {
  constexpr std::size_t kBuffer = 64 * 1024 * 1024;
  constexpr std::size_t kSlice = 4 * 1024 * 1024;
  std::vector<std::uint8_t> buf(kBuffer);
  core::Blake3Hasher h;
  h.update(std::string_view("zorva-hash-bench"));
  h.finalize(std::span<std::uint8_t>(buf));
  const auto t0 = Clock::now();
  const std::uint64_t target = clamp_bench_mib(mib) * 1'048'576;
  std::uint64_t hashed = 0;
  volatile std::uint8_t sink = 0;
  while (hashed < target) {
    for (std::size_t off = 0; off < kBuffer; off += kSlice) {
      sink = sink ^ core::blake3_hash(std::span<const std::uint8_t>(buf.data() + off, kSlice))[0];
      hashed += kSlice;
    }
  }
  return static_cast<double>(hashed) / std::max(secs_since(t0), 0.001);
}

Result<double> cipher_bench_blocking(BenchCipher cipher, std::uint64_t mib) {
  static constexpr std::uint8_t kKey[32] = {0x7a, 0x6f, 0x72, 0x76, 0x61, 0x2d, 0x62, 0x65, 0x6e, 0x63, 0x68,
                                            0x2d, 0x6b, 0x65, 0x79, 0x2d, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35,
                                            0x36, 0x37, 0x38, 0x39, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66};
  constexpr std::size_t kPacket = 1350;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const EVP_CIPHER* algo = cipher == BenchCipher::Aes256Gcm ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), algo, nullptr, kKey, nullptr) != 1) return fail("aead key");
  std::vector<std::uint8_t> packet(kPacket);
  core::Blake3Hasher h;
  h.update(std::string_view("zorva-cipher-bench"));
  h.finalize(std::span<std::uint8_t>(packet));
  const auto t0 = Clock::now();
  const std::uint64_t packets = (clamp_bench_mib(mib) * 1'048'576 - 1) / kPacket + 1;
  std::uint8_t nonce[12] = {};
  std::uint8_t tag[16];
  for (std::uint64_t i = 0; i < packets; ++i) {
    for (int b = 0; b < 8; ++b) nonce[b] = static_cast<std::uint8_t>(i >> (8 * b));
    int len = 0;
    // Each round seals the previous round's ciphertext in place.
    if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), packet.data(), &len, packet.data(), static_cast<int>(kPacket)) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), packet.data() + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, tag) != 1)
      return fail("aead seal");
  }
  return static_cast<double>(packets * kPacket) / std::max(secs_since(t0), 0.001);
}

namespace {

template <class F>
rt::Awaitable<std::invoke_result_t<F>> bench_job(F f) {
  try {
    co_return co_await rt::run_blocking(std::move(f));
  } catch (const std::exception& e) {
    co_return fail(fmt::format("benchmark task: {}", e.what()));
  }
}

}  // namespace

rt::Awaitable<Result<DiskBench>> disk_bench(fs::path dir, std::uint64_t mib, std::shared_ptr<std::atomic<bool>> cancel) {
  co_return co_await bench_job([&] { return disk_bench_blocking(dir, mib, cancel.get()); });
}

rt::Awaitable<Result<double>> hash_bench(std::uint64_t mib) {
  co_return co_await bench_job([&] { return hash_bench_blocking(mib); });
}

rt::Awaitable<Result<double>> cipher_bench(BenchCipher cipher, std::uint64_t mib) {
  co_return co_await bench_job([&] { return cipher_bench_blocking(cipher, mib); });
}

bool aes_instructions() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool has = __builtin_cpu_supports("aes");
  return has;
#else
  return false;
#endif
}

}  // namespace zorva::agent
