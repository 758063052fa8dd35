// CPU and memory per request of the bodies a hostile client (or a broken
// storage endpoint) sends: the server's router on its JSON routes (a 2 MiB
// body of about 700,000 `{}`, with and without a bearer token), and the
// XML decoding of S3 and Azure replies (1 Mi and 4 Mi `&`). One row per
// case: CPU milliseconds per request and the resident memory the process
// holds after the requests, above what it held before them.
// Usage: hostile_bodies_bench [requests]
#include <zorva/server/app_state.hpp>
#include <zorva/server/http.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "s3/s3_wire.hpp"

using namespace zorva;
using namespace zorva::server;

namespace {

double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double rss_mib() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

void row(const char* name, int n, double ms, double before, double after, int status) {
  std::printf("%-44s %6d %12.2f %14.1f %8d\n", name, n, ms / n, after - before, status);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 22;
  ::unsetenv("ZORVA_REQUIRE_AUTH");
  const BuiltRouter built = build_router(ServerConfig{});
  std::string braces = "[";
  while (braces.size() + 6 < kBodyLimit) braces += "{},";
  braces += "{}]";
  std::printf("%-44s %6s %12s %14s %8s\n", "case", "reqs", "cpu ms/req", "rss kept MiB", "status");
  for (const char* path : {"/tag/claim", "/admin/forget", "/storage/send", "/storage/dl-ticket", "/storage/portals",
                           "/storage/p/tok/package"}) {
    for (bool token : {false, true}) {
      const double before = rss_mib(), t0 = cpu_ms();
      int status = 0;
      // Requests from several threads at once, as the server's I/O threads
      // take them.
      std::vector<std::thread> threads;
      std::atomic<int> next{0};
      for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
          while (next.fetch_add(1) < n) {
            Request req;
            req.method = "POST";
            req.path = path;
            req.headers.add("content-type", "application/json");
            if (token) req.headers.add("authorization", "Bearer not.a.valid-token");
            req.body = braces;
            boost::asio::io_context ctx;
            auto f = boost::asio::co_spawn(
                ctx, [&]() -> boost::asio::awaitable<Response> { co_return co_await built.router->handle(req); },
                boost::asio::use_future);
            ctx.run();
            status = f.get().status;
          }
        });
      for (auto& t : threads) t.join();
      const std::string name = std::string(path) + (token ? " (bad token)" : " (no token)") + ", 2 MiB of {}";
      row(name.c_str(), n, cpu_ms() - t0, before, rss_mib(), status);
    }
  }
  for (std::size_t mi : {1u, 4u}) {
    const std::string amps(mi << 20, '&');
    const double before = rss_mib(), t0 = cpu_ms();
    const int calls = 5;
    std::size_t out = 0;
    for (int i = 0; i < calls; ++i) out += s3::xml_decode(amps).size();
    const std::string name = "xml_decode, " + std::to_string(mi) + " Mi '&'";
    row(name.c_str(), calls, cpu_ms() - t0, before, rss_mib(), out == calls * amps.size() ? 200 : 500);
  }
  return 0;
}
