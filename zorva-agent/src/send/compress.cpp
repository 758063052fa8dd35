/*
 * Decides whether a chunk is worth compressing, does the work, and tunes the zstd level while data
 * flows. init_compress_gate sets up the shared gate from the file name; compress_chunk then
 * consults it, runs compress_raw and feeds the outcome back, so that repeated losses stop most
 * further tries. Its timings go to the progress counters. zstd_autolevel samples those counters,
 * lets ZstdAutoLevel work out which stage holds the transfer back, and stores the new level in an
 * atomic. decompress_raw is the reverse of compress_raw.
 */
#include <zorva/agent/compress.hpp>
#include <zorva/core/console_lines.hpp>
#include <zorva/core/utf8.hpp>
#include <zorva/agent/transfer_progress.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <lz4.h>
#include <zstd.h>

namespace zorva::agent {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t ns_since(Clock::time_point t0) {
  const auto d = Clock::now() - t0;
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

std::string_view trim_unicode(std::string_view s) { return core::trim_unicode_whitespace(s); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Data too short to hold the signature is no match, so callers need no length check for it.
bool at(std::span<const std::uint8_t> d, std::size_t off, std::initializer_list<std::uint8_t> sig) {
  if (d.size() < off + sig.size()) return false;
  std::size_t i = off;
  for (auto b : sig)
    if (d[i++] != b) return false;
  return true;
}

// Stops at UINT32_MAX, where a plain increment would wrap to 0 and make a hopeless file look
// promising again. A failed exchange reloads m.
void count_miss(CompressGate& g) {
  std::uint32_t m = g.misses.load();
  while (m != UINT32_MAX && !g.misses.compare_exchange_weak(m, m + 1)) {
  }
}

}  // namespace

std::string_view codec_name(Codec c) {
  switch (c) {
    case Codec::Zstd: return "zstd";
    case Codec::Lz4: return "lz4";
    default: return "";
  }
}

Codec parse_codec(std::string_view text) {
  const auto s = ascii_lower(trim_unicode(text));
  if (s == "zstd") return Codec::Zstd;
  if (s == "lz4") return Codec::Lz4;
  return Codec::None;
}

// Settings 0, 1 and 2 give levels 1, 3 and 19; 3 and above share the last entry, 0, and stay
// inside the table.
int zstd_level_for(std::uint8_t setting) {
  static constexpr int kTable[] = {1, 3, 19, 0};
  return kTable[std::min<std::uint8_t>(setting, 3)];
}

// On unless the trimmed value is exactly "0": " 0 " turns it off, while an unset variable, an
// empty one or "false" leaves it on.
bool env_switch_default_on(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return true;
  std::string_view s(v);
  while (!s.empty() && (s.front() == ' ' || (s.front() >= 0x09 && s.front() <= 0x0D))) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || (s.back() >= 0x09 && s.back() <= 0x0D))) s.remove_suffix(1);
  return s != "0";
}

bool has_compressed_extension(std::string_view name) {
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A leading dot starts a hidden file's name, not an extension: ".zip" is no match, "a.tar.GZ"
  // is.
  if (dot == std::string_view::npos || dot == 0) return false;
  static constexpr std::string_view kExt[] = {"mp4", "mkv", "mov",  "avi", "webm", "mp3", "aac", "flac",
                                              "ogg", "jpg", "jpeg", "png", "gif",  "webp", "heic", "zip",
                                              "7z",  "rar", "gz",   "bz2", "xz",   "zst", "br",  "tgz",
                                              "docx", "xlsx", "pptx", "apk", "jar"};
  const auto ext = ascii_lower(name.substr(dot + 1));
  return std::find(std::begin(kExt), std::end(kExt), ext) != std::end(kExt);
}

bool sniff_compressed(std::span<const std::uint8_t> d) {
  const std::size_t n = d.size();
  if (at(d, 0, {0x1F, 0x8B, 0x08}) || at(d, 0, {0xFF, 0xD8, 0xFF})) return true;
  if (at(d, 0, {0x50, 0x4B, 0x03, 0x04}) || at(d, 0, {0x28, 0xB5, 0x2F, 0xFD}) || at(d, 0, {0x66, 0x4C, 0x61, 0x43}) ||
      at(d, 0, {0x4F, 0x67, 0x67, 0x53}) || at(d, 0, {0x1A, 0x45, 0xDF, 0xA3}))
    return true;
  if (at(d, 0, {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C}) || at(d, 0, {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07}) ||
      at(d, 0, {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00}) || at(d, 0, {0x47, 0x49, 0x46, 0x38, 0x37, 0x61}) ||
      at(d, 0, {0x47, 0x49, 0x46, 0x38, 0x39, 0x61}))
    return true;
  if (at(d, 0, {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A})) return true;
  // This signature sits at offset 4; the four bytes before it are not compared.
  if (n >= 8 && at(d, 4, {0x66, 0x74, 0x79, 0x70})) return true;
  // Three bytes alone could match by chance, so the fields after them must be in range as well.
  if (n >= 10 && at(d, 0, {0x49, 0x44, 0x33}) && d[3] >= 2 && d[3] <= 4 && d[6] < 0x80 && d[7] < 0x80 &&
      d[8] < 0x80 && d[9] < 0x80)
    return true;
  if (n >= 10 && at(d, 0, {0x42, 0x5A, 0x68}) && d[3] >= 0x31 && d[3] <= 0x39 &&
      at(d, 4, {0x31, 0x41, 0x59, 0x26, 0x53, 0x59}))
    return true;
  // The opening bytes are not enough here: the type at offset 8 decides, and other types with the
  // same opening do not match.
  if (n >= 12 && at(d, 0, {0x52, 0x49, 0x46, 0x46}) &&
      (at(d, 8, {0x41, 0x56, 0x49, 0x20}) || at(d, 8, {0x57, 0x45, 0x42, 0x50})))
    return true;
  return false;
}

// With the gate off, force makes compress_chunk try each chunk it is given, and the extension is
// not looked at.
void init_compress_gate(CompressGate& g, std::string_view file_name, bool gate) {
  g.force = !gate;
  g.incompressible = gate && has_compressed_extension(file_name);
}

// Nothing returned means "send it raw", whether the codec failed or the result was no smaller. The
// level matters to zstd alone.
std::optional<std::vector<std::uint8_t>> compress_raw(Codec codec, std::span<const std::uint8_t> data, int level) {
  if (codec == Codec::None || data.empty()) return std::nullopt;
  std::vector<std::uint8_t> out;
  if (codec == Codec::Lz4) {
    if (data.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) return std::nullopt;
    // LZ4 can enlarge data it cannot shrink: 1000 bytes may become 1019, and this leaves room for
    // 1120.
    out.resize(data.size() * 110 / 100 + 20);
    const int r = LZ4_compress_default(reinterpret_cast<const char*>(data.data()), reinterpret_cast<char*>(out.data()),
                                       static_cast<int>(data.size()), static_cast<int>(out.size()));
    if (r <= 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(r));
  } else {
    ZSTD_CCtx* ctx = ZSTD_createCCtx();
    if (!ctx) return std::nullopt;
    out.resize(ZSTD_compressBound(data.size()));
    const std::size_t r = ZSTD_compressCCtx(ctx, out.data(), out.size(), data.data(), data.size(), level);
    // Freed before the result is checked, so the error return does not leak it.
    ZSTD_freeCCtx(ctx);
    if (ZSTD_isError(r)) return std::nullopt;
    out.resize(r);
  }
  // An equal size is a loss too: it saves nothing and would cost the other side a decompression.
  if (out.size() >= data.size()) return std::nullopt;
  return out;
}

// expected_len sizes the output and must be met exactly; a shorter result is an error as well as a
// malformed one.
Result<std::vector<std::uint8_t>> decompress_raw(Codec codec, std::span<const std::uint8_t> data,
                                                 std::size_t expected_len) {
  std::vector<std::uint8_t> out(expected_len);
  if (codec == Codec::Lz4) {
    if (expected_len > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) return fail("lz4: chunk too large");
    const int r = LZ4_decompress_safe(reinterpret_cast<const char*>(data.data()), reinterpret_cast<char*>(out.data()),
                                      static_cast<int>(data.size()), static_cast<int>(out.size()));
    if (r < 0) return fail("lz4: malformed block");
    if (static_cast<std::size_t>(r) != expected_len) return fail("lz4: wrong decompressed length");
    return out;
  }
  if (codec == Codec::Zstd) {
    const std::size_t r = ZSTD_decompress(out.data(), out.size(), data.data(), data.size());
    if (ZSTD_isError(r)) return fail(fmt::format("zstd: {}", ZSTD_getErrorName(r)));
    if (r != expected_len) return fail("zstd: wrong decompressed length");
    return out;
  }
  return fail("no codec");
}

std::optional<std::vector<std::uint8_t>> compress_chunk(Codec codec, std::uint64_t index,
                                                        std::span<const std::uint8_t> data, CompressGate& gate,
                                                        const std::atomic<std::uint8_t>& zstd_level,
                                                        TransferProgress* progress) {
  const auto t0 = Clock::now();
  std::optional<std::vector<std::uint8_t>> result;
  bool ran = false;
  // Time is counted even for a skipped chunk, bytes only when the codec ran. It moves the result
  // out, so it may run once per call.
  auto finish = [&] {
    if (progress) {
      progress->compress_ns += ns_since(t0);
      if (ran) progress->compress_bytes += data.size();
    }
    return std::move(result);
  };
  if (codec == Codec::None) return finish();
  bool compress = gate.force.load();
  if (!compress) {
    if (index == 0) {
      bool expected = false;
      // The first chunk is sniffed once per gate. A win already recorded by another chunk
      // outweighs what the signature suggests.
      if (gate.sniffed.compare_exchange_strong(expected, true) && !gate.won.load() && sniff_compressed(data))
        gate.incompressible = true;
    }
    const std::uint64_t c = gate.probe_count.fetch_add(1);
    // Calls 0, 64, 128 and so on try regardless, so a file that turns compressible later is
    // noticed. The others are skipped once the file is marked or has missed 8 times in a row.
    compress = c % 64 == 0 || !(gate.incompressible.load() || gate.misses.load() > 7);
  }
  if (!compress) return finish();
  ran = true;
  result = compress_raw(codec, data, zstd_level.load());
  // One win clears both the mark and the misses, and the following chunks are compressed again.
  if (result) {
    gate.won = true;
    gate.incompressible = false;
    gate.misses = 0;
  } else {
    count_miss(gate);
  }
  return finish();
}

// ---- automatic level

StageSample sample_stages(const TransferProgress& p) {
  // The counters are loaded one after another while others may add to them, so a sample is not a
  // single instant.
  return StageSample{p.read_ns.load(),  p.read_bytes.load(), p.compress_ns.load(), p.compress_bytes.load(),
                     p.net_ns.load(), p.net_bytes.load()};
}

ZstdAutoLevel::ZstdAutoLevel(int ceiling, int level_now, StageSample start)
    : ceiling_(ceiling), current_(std::min(ceiling, level_now)), last_(start) {}

// Estimates what each stage could carry, in uncompressed bytes per second, and compares that with
// what was achieved. Returns a level only when it changes.
std::optional<int> ZstdAutoLevel::tick(const StageSample& now, double elapsed, std::uint64_t alive_lanes) {
  // The unsigned difference is read as signed, so a counter that went back from 8 to 5 gives -3
  // and fails the check below.
  auto delta = [](std::uint64_t a, std::uint64_t b) { return static_cast<double>(static_cast<std::int64_t>(a - b)); };
  const double d_read_ns = delta(now.read_ns, last_.read_ns), d_read_bytes = delta(now.read_bytes, last_.read_bytes);
  const double d_comp_ns = delta(now.compress_ns, last_.compress_ns);
  const double d_comp_bytes = delta(now.compress_bytes, last_.compress_bytes);
  const double d_net_ns = delta(now.net_ns, last_.net_ns), d_net_bytes = delta(now.net_bytes, last_.net_bytes);
  // Moved on even when the interval is rejected, so a tick judges just the time since the one
  // before.
  last_ = now;
  const std::uint32_t settle_before = settle_;
  if (settle_ != UINT32_MAX) ++settle_;
  // Short or nearly idle intervals give wild rates, so a verdict needs 1 s, 20 ms each of network
  // and compression time, 512 KiB sent and 2 MiB compressed.
  const bool valid = d_read_ns >= 0 && d_read_bytes > 0 && d_comp_ns >= 0 && d_comp_bytes >= 0 && d_net_ns >= 0 &&
                     d_net_bytes >= 0 && d_net_ns >= 20'000'000 && d_net_bytes >= 524'288 && elapsed >= 1.0 &&
                     d_comp_bytes >= 2'097'152 && d_comp_ns >= 20'000'000;
  if (!valid) return std::nullopt;
  const double w = static_cast<double>(std::max<std::uint64_t>(alive_lanes, 1));
  const double ratio = std::clamp(d_net_bytes / d_read_bytes, 0.02, 1.0);
  // Dividing by the ratio turns sent bytes back into source bytes: 50 MB sent for 100 MB read in 2
  // s is 25 MB/s on the wire and 50 MB/s achieved.
  const double achieved = d_net_bytes / elapsed / ratio;
  // Bytes over summed busy time give the speed of one lane, hence the factor w: 100 MB/s with 4
  // lanes is 400 MB/s.
  const double compress_cap = d_comp_bytes / (d_comp_ns / 1e9) * w;
  const double net_cap = d_net_bytes / (d_net_ns / 1e9) * w / ratio;
  const bool have_read = d_read_ns > 19'999'999;
  const double read_cap = have_read ? d_read_bytes / (d_read_ns / 1e9) * w : 0;
  // The first interval after a change still mixes chunks of the old level, so it is measured but
  // not judged.
  if (settle_before == 0) return std::nullopt;
  std::optional<int> next;
  // Compression is the brake: it has under 1.3 times the achieved rate to give while network and
  // reading have over twice. At 100 achieved, 120 and 250 bring level 9 down to 6. Levels 1 and
  // below stay.
  if (compress_cap < 1.3 * achieved && net_cap > 2 * achieved && (!have_read || read_cap > 2 * achieved)) {
    const int c = current_;
    if (c > 19) next = 19;
    else if (c >= 16) next = 15;
    else if (c >= 13) next = 12;
    else if (c >= 10) next = 9;
    else if (c >= 7) next = 6;
    else if (c >= 4) next = 3;
    else if (c >= 2) next = 1;
  } else {
    const double cap = std::isnan(net_cap) ? achieved : std::max(achieved, net_cap);
    // Going up needs data that shrinks by over a tenth and compression with more than three times
    // the needed speed, since a higher level is slower.
    if (ratio < 0.9 && compress_cap > 3 * cap && current_ <= 18) {
      const int c = current_;
      int up;
      if (c <= 0) up = 1;
      else if (c <= 2) up = 3;
      else if (c <= 5) up = 6;
      else if (c <= 8) up = 9;
      else if (c <= 11) up = 12;
      else if (c <= 14) up = 15;
      else up = 19;
      // A step past the ceiling is dropped, not shortened: with ceiling 3, level 3 stays.
      if (up <= ceiling_) next = up;
    }
  }
  if (!next) return std::nullopt;
  current_ = *next;
  settle_ = 0;
  return next;
}

// Loops without an exit of its own, so its owner has to cancel it.
rt::Awaitable<void> zstd_autolevel(std::shared_ptr<TransferProgress> progress,
                                   std::shared_ptr<std::atomic<std::uint8_t>> zstd_level,
                                   std::shared_ptr<std::atomic<std::uint64_t>> alive_lanes, std::uint8_t setting) {
  const bool debug = std::getenv("ZORVA_DEBUG_COMPRESS") != nullptr;
  const int ceiling = zstd_level_for(setting);
  ZstdAutoLevel core(ceiling, zstd_level->load(), sample_stages(*progress));
  auto last = Clock::now();
  for (;;) {
    co_await rt::sleep_for(std::chrono::seconds(2));
    const auto now = Clock::now();
    // Measured, because the sleep may run longer than 2 s and the rates depend on it.
    const double elapsed = std::chrono::duration<double>(now - last).count();
    last = now;
    if (auto level = core.tick(sample_stages(*progress), elapsed, alive_lanes->load())) {
      zstd_level->store(static_cast<std::uint8_t>(std::clamp(*level, 1, 255)));
      if (debug) core::console_printf(stderr, "[compress] zstd level -> %d (ceiling %d)\n", *level, ceiling);
    }
  }
}

}  // namespace zorva::agent
