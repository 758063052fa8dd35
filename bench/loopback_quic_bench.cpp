// The program's own loopback QUIC diagnostic: a server and a client in this
// process push data on eight streams through 127.0.0.1 for a window and the
// rate is printed.
//
//   loopback_quic_bench [SECONDS]   (default 3; 0 counts as 1, at most 20)
#include <zorva/agent/loopback_bench.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  long secs = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 3;
  secs = std::clamp<long>(secs == 0 ? 1 : secs, 1, 20);
  zorva::rt::Runtime runtime;
  zorva::agent::LoopbackBenchOptions opts;
  opts.window = std::chrono::seconds(secs);
  auto rate = runtime.block_on(zorva::agent::loopback_bench(runtime.context(), opts));
  if (!rate) {
    std::fprintf(stderr, "loopback QUIC: %s\n", rate.error().text.c_str());
    return 1;
  }
  std::printf("loopback QUIC: %.1f MiB/s over %ld s (8 streams on 127.0.0.1)\n", *rate / 1048576.0, secs);
  return 0;
}
