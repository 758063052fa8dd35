// The loopback QUIC throughput test of `zorva benchmark hardware`: eight
// streams between two endpoints of this program's own QUIC stack on
// 127.0.0.1, with the transfer's certificates and pinning, measured for
// 3 seconds after a 300 ms warm-up. A diagnostic of the local UDP stack, not
// a transfer ceiling.
#pragma once

#include <zorva/core/result.hpp>
#include <zorva/core/rt.hpp>

#include <chrono>

namespace zorva::agent {

struct LoopbackBenchOptions {
  std::chrono::milliseconds warmup{300};
  std::chrono::milliseconds window{3000};
};

// Received bytes per second over the window, or an error text ("connect:
// timeout", "connect: ...", "accept: timeout", "accept task: ...", "closed",
// "accept: ...", "open_bi: ...", "local addr: ...", or the certificate and
// configuration builders' texts). The endpoints run on `io`; its tasks on
// the calling coroutine's executor.
rt::Awaitable<Result<double>> loopback_bench(rt::asio::io_context& io, LoopbackBenchOptions opts = {});

}  // namespace zorva::agent
