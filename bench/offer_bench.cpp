// What a send does with its offer before the catalog leaves, for a folder of
// many small files: the check before any connection (walk and open), a walk
// of the catalog alone and the hashing of the offer. Prints the median and
// the fastest of several rounds of each.
//
//   offer_bench [files=4000] [rounds=15]
#include <zorva/agent/hosted_files.hpp>
#include <zorva/agent/send_session.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

using namespace zorva;
using namespace zorva::agent;
namespace fs = std::filesystem;

namespace {

void timed(const char* what, int rounds, const std::function<bool()>& step) {
  std::vector<double> ms;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!step()) {
      std::fprintf(stderr, "%s failed\n", what);
      std::exit(1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-28s median %7.2f ms  fastest %7.2f ms\n", what, ms[ms.size() / 2], ms.front());
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 4000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  const fs::path root = fs::path("/dev/shm") / ("zorva-offer-bench-" + std::to_string(::getpid())) / "tree";
  std::mt19937 gen(7);
  std::string body(4096, '\0');
  for (int i = 0; i < files; ++i) {
    const fs::path dir = root / ("d" + std::to_string(i % 10));
    fs::create_directories(dir);
    for (auto& c : body) c = static_cast<char>(gen());
    std::ofstream(dir / ("f" + std::to_string(i) + ".bin"), std::ios::binary) << body;
  }
  const std::vector<std::string> paths{root.string()};
  std::printf("%d files of 4 KiB in 10 folders, %d rounds\n", files, rounds);
  timed("check_offer_walk", rounds, [&] { return check_offer_walk(paths).has_value(); });
  timed("build_catalog", rounds, [&] { return HostedFiles::create()->build_catalog(root.string()).has_value(); });
  std::vector<OfferEntry> entries;
  auto built = HostedFiles::create()->build_catalog(root.string());
  for (const auto& item : built->to_hash) entries.push_back(OfferEntry{item.path, "", item.stamp});
  timed("hash_offer", rounds, [&] {
    auto r = hash_offer(entries, ChunkPlan{});
    return std::all_of(r.begin(), r.end(), [](const auto& h) { return h.has_value(); });
  });
  fs::remove_all(root.parent_path());
}
