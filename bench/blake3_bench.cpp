// Throughput of the hashing paths a transfer runs: the one-shot hash, chunk
// CVs of each transfer chunk size, folding a CV layer, and whole-file hashing
// with pread on all cores (file in the page cache).
//
//   blake3_bench [file size in MiB, default 1024]
#include <zorva/core/blake3.hpp>
#include <zorva/core/integrity.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace zorva::core;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Runs `fn` (which processes `bytes` bytes) until at least 0.5 s have passed;
// returns MB/s (10^6 bytes).
template <class F>
double rate(std::uint64_t bytes, F fn) {
  fn();  // warm up
  // Counting starts after the warm-up call, so that pass adds neither bytes nor time.
  std::uint64_t done = 0;
  const auto t = Clock::now();
  do {
    fn();
    done += bytes;
  } while (seconds_since(t) < 0.5);
  // The clock is read again because the last pass may run well past the half second. Three passes
  // over 256 MiB in 0.6 s give 805,306,368 / 0.6 / 1e6, about 1342 MB/s.
  return done / seconds_since(t) / 1e6;
}

// A store to a volatile must really happen, so the compiler cannot drop the hash work whose result
// ends up here.
volatile std::uint8_t sink;

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t file_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  std::vector<std::uint8_t> buf(256u << 20);
  // The fixed seed fills the buffer with the same bytes on every run, which keeps runs comparable.
  std::mt19937_64 rng(1);
  for (std::size_t i = 0; i + 8 <= buf.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(&buf[i], &v, 8);
  }

  std::printf("%-44s %10.0f MB/s\n", "blake3_hash, 256 MiB, one thread",
              rate(buf.size(), [&] { sink = blake3_hash(buf)[0]; }));

  // These sizes all divide 256 MiB exactly, so n chunks cover the whole buffer and rate() may
  // count buf.size() bytes per pass: 262,144 chunks at 1 KiB, 4 at 64 MiB.
  for (std::uint64_t chunk : {1024ull, 65536ull, 1ull << 20, 4ull << 20, 64ull << 20}) {
    const std::uint64_t n = buf.size() / chunk;
    const std::string label = "chunk_cv, " + std::to_string(chunk / 1024) + " KiB chunks, one thread";
    std::printf("%-44s %10.0f MB/s\n", label.c_str(), rate(buf.size(), [&] {
                  for (std::uint64_t i = 0; i < n; ++i)
                    sink = chunk_cv(std::span(buf).subspan(i * chunk, chunk), i * chunk)[0];
                }));
  }

  {
    std::vector<Hash> cvs(kMaxCvChunkCount);
    // The index is cut to its low byte, so the values repeat after 256 entries.
    for (std::size_t i = 0; i < cvs.size(); ++i) cvs[i][0] = static_cast<std::uint8_t>(i);
    const auto t = Clock::now();
    sink = (*root_from_cvs(cvs))[0];
    std::printf("%-44s %10.1f ms\n", "root_from_cvs, 4194304 CVs", seconds_since(t) * 1e3);
  }

  const auto path = std::filesystem::temp_directory_path() / "zorva-blake3-bench.bin";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // The last write is cut to what is left: 600 MiB goes out as 256, 256 and 88. The enclosing
    // block closes the stream, and so flushes it, before the file is hashed.
    for (std::uint64_t i = 0; i < file_mib; i += 256)
      out.write(reinterpret_cast<const char*>(buf.data()),
                static_cast<std::streamsize>(std::min<std::uint64_t>(256, file_mib - i) << 20));
  }
  const std::uint64_t file_bytes = file_mib << 20;
  Hash h{};
  const std::string label = "hash_file, " + std::to_string(file_mib) + " MiB, all cores";
  std::printf("%-44s %10.0f MB/s\n", label.c_str(), rate(file_bytes, [&] {
                auto r = hash_file(path);
                if (!r) {
                  std::fprintf(stderr, "hash_file: %s\n", r.error().text.c_str());
                  std::exit(1);
                }
                h = *r;
              }));
  // This row appears only if the shell finds b3sum. Its time includes starting the process.
  if (std::system("command -v b3sum >/dev/null 2>&1") == 0) {
    const auto t = Clock::now();
    const std::string cmd = "b3sum --no-names '" + path.string() + "' >/dev/null";
    if (std::system(cmd.c_str()) == 0)
      std::printf("%-44s %10.0f MB/s\n", "b3sum (mmap, all cores), one run",
                  file_bytes / seconds_since(t) / 1e6);
  }
  // The file has to stay until here because b3sum reads it too.
  std::filesystem::remove(path);
  return 0;
}
