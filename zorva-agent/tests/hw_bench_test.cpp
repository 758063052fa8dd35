// The random-access disk test: its outcomes for a stop flag set before the
// start, a file without a whole block, a missing file and reads past the end
// of a file shorter than the size given.
#include <zorva/agent/hw_bench.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

namespace zorva::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(RandomIo, StopFlagShortFilesAndMissingFiles) {
  const fs::path dir = fs::temp_directory_path() / ("zrio_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path block = dir / "block.bin";
  std::ofstream(block, std::ios::binary) << std::string(65536, 'x');
  struct Case {
    const char* name;
    fs::path path;
    std::uint64_t size;
    bool write, stopped;
    const char* error;  // nullptr: rates
    bool some_ops;
  } cases[] = {
      {"stopped before the start", block, 65536, false, true, nullptr, false},
      {"stopped, no whole block", block, 65535, true, true, nullptr, false},
      {"no whole block", block, 65535, false, false, "worker panicked", false},
      {"missing file", dir / "none.bin", 65536, false, false, "open: No such file or directory", false},
      {"reads past the end count", block, 16 * 65536, false, false, nullptr, true},
      {"writes into the blocks", block, 65536, true, false, nullptr, true},
  };
  for (const auto& c : cases) {
    std::atomic<bool> stop{c.stopped};
    const auto r = run_random_io(c.path, c.size, c.write, &stop, true, 100ms);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text, c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().text;
    EXPECT_EQ(r->iops > 0, c.some_ops) << c.name;
    EXPECT_EQ(r->bps > 0, c.some_ops) << c.name;
    if (c.some_ops) EXPECT_DOUBLE_EQ(r->bps, r->iops * 65536) << c.name;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zorva::agent
