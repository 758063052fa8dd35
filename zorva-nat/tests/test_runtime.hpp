// The runtime of the NAT tests, and their stream reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include <zorva/core/rt.hpp>
#include <zorva/transport/peer_stream.hpp>

namespace zorva::nat::test_support {

// Runs on for a moment before it goes: the cancellations and pump ends that
// dropping agents, sockets and links started must run, or their suspended
// tasks would be left behind (and reported as leaks).
struct TestRuntime : rt::Runtime {
  TestRuntime() : rt::Runtime(2) {}
  ~TestRuntime() { block_on(rt::sleep_for(std::chrono::milliseconds(500))); }
};

// Every byte a stream carries up to its end (or up to its first error).
inline rt::Awaitable<std::vector<std::uint8_t>> read_to_end(transport::PeerRecv& in) {
  std::vector<std::uint8_t> all;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto n = co_await in.read(buf);
    if (!n || *n == 0) co_return all;
    all.insert(all.end(), buf.begin(), buf.begin() + *n);
  }
}

}  // namespace zorva::nat::test_support
