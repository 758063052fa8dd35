// The benchmark report record: its JSON form, its reader, the ceilings it
// gives the ledger, and the generated payloads.
#include <zorva/agent/hw_bench.hpp>
#include <zorva/core/blake3.hpp>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace zorva::agent {



// Turns a benchmark report into JSON and back, derives write rates from time stamps, and fills
// buffers with repeatable bytes. Writer and reader share one table of disk keys, and a key's index
// there also selects the field, so the tables and the code indexed by them must change together.
// The readers note which keys they met and report the required ones that are absent. The payload
// functions stretch a fixed seed with BLAKE3, so the same length gives the same bytes on every
// run.
std::uint64_t clamp_bench_mib(std::uint64_t mib) { return std::clamp(mib, kBenchMinMib, kBenchMaxMib); }

namespace {

// JSON has no infinity or NaN, so such a rate is written as null.
void rate(json::Writer& w, std::string_view key, double v) {
  w.key(key);
  if (std::isfinite(v))
    w.f64(v);
  else
    w.null();
}

constexpr std::string_view kDiskKeys[] = {"write_bps",     "read_bps",       "write_head_bps", "write_tail_bps",
                                          "rand_read_bps", "rand_read_iops", "rand_write_bps", "rand_write_iops"};
constexpr std::string_view kReportKeys[] = {"when_ms",    "mib",          "dir",         "disk",
                                            "hash_bps",   "crypto_bps",   "loopback_bps", "crypto_chacha_bps"};

// The order here must match kDiskKeys entry for entry, or values are written and read under
// another field's name. The index is not checked; callers stay within 0 to 7.
double* disk_field(DiskBench& d, std::size_t i) {
  double* f[] = {&d.write_bps,     &d.read_bps,       &d.write_head_bps, &d.write_tail_bps,
                 &d.rand_read_bps, &d.rand_read_iops, &d.rand_write_bps, &d.rand_write_iops};
  return f[i];
}

DiskBench read_disk(json::Reader& r) {
  DiskBench d;
  bool seen[8] = {};
  auto form = r.read_struct("DiskBench", std::span<const std::string_view>(kDiskKeys), [&](std::size_t i, json::Reader& rr) {
    *disk_field(d, i) = rr.read_f64("f64");
    seen[i] = true;
  });
  for (std::size_t i = 0; i < 8; ++i)
    if (!seen[i]) r.missing_field(form, "DiskBench", 8, kDiskKeys[i]);
  return d;
}

BenchReport read_report(json::Reader& r) {
  BenchReport b;
  bool seen[8] = {};
  auto form = r.read_struct("BenchReport", std::span<const std::string_view>(kReportKeys), [&](std::size_t i, json::Reader& rr) {
    seen[i] = true;
    // The case numbers are positions in kReportKeys, so reordering that table means renumbering
    // these.
    switch (i) {
      case 0: b.when_ms = rr.read_u64(); break;
      case 1: b.mib = rr.read_u64(); break;
      case 2: b.dir = rr.read_string(); break;
      case 3: b.disk = read_disk(rr); break;
      case 4: b.hash_bps = rr.read_f64("f64"); break;
      case 5: b.crypto_bps = rr.read_f64("f64"); break;
      case 6:
        if (!rr.read_null()) b.loopback_bps = rr.read_f64("f64");
        break;
      default:
        if (!rr.read_null()) b.crypto_chacha_bps = rr.read_f64("f64");
        break;
    }
  });
  // Only the first six keys are required. The last two may be absent or null, and their fields
  // then stay unset.
  for (std::size_t i = 0; i < 6; ++i)
    if (!seen[i]) r.missing_field(form, "BenchReport", 8, kReportKeys[i]);
  return b;
}

}  // namespace

std::string bench_report_json(const BenchReport& b, bool pretty) {
  json::Writer w(pretty);
  w.begin_object();
  w.key("when_ms").u64(b.when_ms);
  w.key("mib").u64(b.mib);
  w.key("dir").string(b.dir);
  w.key("disk").begin_object();
  // disk_field needs a mutable object, so the loop walks a copy of the const report.
  DiskBench d = b.disk;
  for (std::size_t i = 0; i < 8; ++i) rate(w, kDiskKeys[i], *disk_field(d, i));
  w.end_object();
  rate(w, "hash_bps", b.hash_bps);
  rate(w, "crypto_bps", b.crypto_bps);
  if (b.loopback_bps) rate(w, "loopback_bps", *b.loopback_bps);
  if (b.crypto_chacha_bps) rate(w, "crypto_chacha_bps", *b.crypto_chacha_bps);
  w.end_object();
  return w.take();
}

Result<BenchReport> bench_report_from_json(const json::Value& v) {
  return json::read_from_value<BenchReport>(v, read_report);
}

Result<DiskBench> disk_bench_from_json(const json::Value& v) {
  return json::read_from_value<DiskBench>(v, read_disk);
}

HwCeilings hw_ceilings_of(const BenchReport& r) {
  return HwCeilings{r.disk.read_bps, r.disk.write_bps, r.hash_bps, r.crypto_bps, r.crypto_chacha_bps};
}

// Each stamp is the time in seconds from the start to the end of one block, in ascending order.
// The overall rate uses elapsed, which may also cover a final sync that the stamps do not. The
// 0.001 floors keep a very short run from dividing by zero.
WriteFigures disk_write_figures(std::span<const double> ts, std::uint64_t written, double elapsed) {
  WriteFigures f;
  const std::size_t n = ts.size();
  f.write_bps = static_cast<double>(written) / std::max(elapsed, 0.001);
  if (n == 0) return f;
  // The window is a tenth of the blocks, at least one. With 100 stamps w is 10: the head rate
  // divides ten blocks by ts[9], the tail rate divides ten blocks by ts[99] - ts[89].
  const std::size_t w = std::max<std::size_t>(n / 10, 1);
  const double head = static_cast<double>(w) * static_cast<double>(kDiskBlock);
  f.head_bps = head / std::max(ts[std::min(w, n) - 1], 0.001);
  if (n < 2) {
    f.tail_bps = f.write_bps;
  } else {
    // The tail window runs from the end of block n - w to the end of the last
    // block; with fewer blocks than the window it starts at the first stamp.
    const std::size_t k = n - 1 < w ? 0 : n - w - 1;
    f.tail_bps = head / std::max(ts[n - 1] - ts[k], 0.001);
  }
  return f;
}

AlignedBuffer bench_payload(std::size_t n) {
  AlignedBuffer b;
  b.storage_.assign(n + kBenchAlign, 0);
  const auto addr = reinterpret_cast<std::uintptr_t>(b.storage_.data());
  // The outer remainder gives 0 for an address already aligned. The offset is always below
  // kBenchAlign, so the extra bytes allocated above leave room for n after it.
  b.offset_ = (kBenchAlign - addr % kBenchAlign) % kBenchAlign;
  b.length_ = n;
  core::Blake3Hasher h;
  h.update(std::string_view("zorva-bench-garbage"));
  h.finalize(std::span<std::uint8_t>(b.data(), n));
  return b;
}

std::span<const std::uint8_t> speedtest_payload() {
  static std::once_flag once;
  static std::vector<std::uint8_t>* payload = nullptr;
  // Concurrent first callers wait here until the bytes are filled in; later calls only read the
  // pointer, so the returned span stays valid until the process ends.
  std::call_once(once, [] {
    payload = new std::vector<std::uint8_t>(kSpeedtestPayloadBytes);  // process-wide, never freed
    core::Blake3Hasher h;
    h.update(std::string_view("zorva-speedtest-garbage"));
    h.finalize(std::span<std::uint8_t>(*payload));
  });
  return *payload;
}

}  // namespace zorva::agent
