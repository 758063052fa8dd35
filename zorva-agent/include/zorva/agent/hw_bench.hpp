// The hardware benchmark: unbuffered sequential and random disk I/O, BLAKE3
// hashing and the two AEAD ciphers of the wire, with the report record kept
// in the settings under `hw_bench` (the machine's hardware ceilings), and the
// generated payloads shared with the speed test.
//
// Rates are unrounded bytes per second (IOPS in operations per second).
// The measurements run their body on the blocking pool; the other functions
// are pure or block the calling thread as noted.
#pragma once

#include <zorva/agent/diagnostics_ledger.hpp>
#include <zorva/core/json.hpp>
#include <zorva/core/result.hpp>
#include <zorva/core/rt.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zorva::agent {

inline constexpr std::uint64_t kBenchMinMib = 64;
inline constexpr std::uint64_t kBenchMaxMib = 65'536;
inline constexpr std::size_t kDiskBlock = 4 * 1024 * 1024;
inline constexpr std::size_t kBenchAlign = 4096;
inline constexpr std::size_t kRandomBlock = 65'536;
inline constexpr std::size_t kSpeedtestPayloadBytes = 1'048'576;

// The per-stage size raised to 64 and lowered to 65,536 MiB.
std::uint64_t clamp_bench_mib(std::uint64_t mib);

struct DiskBench {
  double write_bps = 0;
  double read_bps = 0;
  double write_head_bps = 0;
  double write_tail_bps = 0;
  double rand_read_bps = 0;
  double rand_read_iops = 0;
  double rand_write_bps = 0;
  double rand_write_iops = 0;
  // Not stored: the filesystem refused direct I/O and the test ran buffered
  // with fdatasync (tmpfs); the figures then include the page cache.
  bool buffered = false;
  friend bool operator==(const DiskBench& a, const DiskBench& b) {
    return a.write_bps == b.write_bps && a.read_bps == b.read_bps && a.write_head_bps == b.write_head_bps &&
           a.write_tail_bps == b.write_tail_bps && a.rand_read_bps == b.rand_read_bps &&
           a.rand_read_iops == b.rand_read_iops && a.rand_write_bps == b.rand_write_bps &&
           a.rand_write_iops == b.rand_write_iops;
  }
};

struct BenchReport {
  std::uint64_t when_ms = 0;
  std::uint64_t mib = 0;
  std::string dir;
  DiskBench disk;
  double hash_bps = 0;
  double crypto_bps = 0;
  std::optional<double> loopback_bps;
  std::optional<double> crypto_chacha_bps;
  friend bool operator==(const BenchReport&, const BenchReport&) = default;
};

// The JSON form: keys in record order, `loopback_bps` and `crypto_chacha_bps`
// left out when absent, a rate that is not finite written as null.
std::string bench_report_json(const BenchReport& r, bool pretty);
// Reads a stored value: an object (unknown keys ignored, a repeated key
// fails) or an array of the members in order (the two optional ones may be
// missing at its end). Errors are the JSON reader's texts.
Result<BenchReport> bench_report_from_json(const json::Value& v);
Result<DiskBench> disk_bench_from_json(const json::Value& v);
// The ledger's ceilings of a report.
HwCeilings hw_ceilings_of(const BenchReport& r);

// The write figures of the sequential disk test: timestamps[j] is the seconds since the start after
// block j + 1; `written` bytes in all, `elapsed` seconds with the final sync.
struct WriteFigures {
  double write_bps = 0, head_bps = 0, tail_bps = 0;
};
WriteFigures disk_write_figures(std::span<const double> timestamps, std::uint64_t written, double elapsed);

// A benchmark buffer: `size()` bytes of the BLAKE3 output of
// "zorva-bench-garbage", starting on a 4,096-byte boundary.
class AlignedBuffer {
 public:
  std::uint8_t* data() { return storage_.data() + offset_; }
  const std::uint8_t* data() const { return storage_.data() + offset_; }
  std::size_t size() const { return length_; }
  std::size_t offset() const { return offset_; }
  std::size_t storage_size() const { return storage_.size(); }

 private:
  friend AlignedBuffer bench_payload(std::size_t n);
  std::vector<std::uint8_t> storage_;
  std::size_t offset_ = 0;
  std::size_t length_ = 0;
};
AlignedBuffer bench_payload(std::size_t n);

// The process-wide 1 MiB speed-test payload: the BLAKE3 output of
// "zorva-speedtest-garbage", made on the first call (thread-safe), read-only.
std::span<const std::uint8_t> speedtest_payload();

// Random 64 KiB positioned reads or writes by four threads for `duration`
// (default 2 s) on an existing file of `size` bytes: (bytes/s, ops/s), or
// "open: ...", "rand read: ...", "rand write: ...", "worker panicked".
// Blocks the calling thread. `buffered` opens without O_DIRECT.
struct RandomIo {
  double bps = 0;
  double iops = 0;
};
Result<RandomIo> run_random_io(const std::filesystem::path& path, std::uint64_t size, bool write,
                               const std::atomic<bool>* stop, bool buffered,
                               std::chrono::duration<double> duration = std::chrono::seconds(2));

// The three measurements (on the blocking pool; "benchmark task: <what>"
// when the job itself throws). Disk texts: "create <path>: <error>
// (unbuffered I/O — ...)", "write: ...", "sync: ...", "open <path>: ...",
// "read: ...", "cancelled", the random test's texts. Cipher texts: "aead key",
// "aead seal".
enum class BenchCipher { Aes256Gcm, ChaCha20Poly1305 };
rt::Awaitable<Result<DiskBench>> disk_bench(std::filesystem::path dir, std::uint64_t mib,
                                            std::shared_ptr<std::atomic<bool>> cancel = nullptr);
rt::Awaitable<Result<double>> hash_bench(std::uint64_t mib);
rt::Awaitable<Result<double>> cipher_bench(BenchCipher cipher, std::uint64_t mib);

// The blocking bodies of the measurements, for callers already on a thread
// of their own.
Result<DiskBench> disk_bench_blocking(const std::filesystem::path& dir, std::uint64_t mib,
                                      const std::atomic<bool>* cancel);
Result<double> hash_bench_blocking(std::uint64_t mib);
Result<double> cipher_bench_blocking(BenchCipher cipher, std::uint64_t mib);

// Whether the processor has AES instructions (detected once).
bool aes_instructions();

}  // namespace zorva::agent
