// The runtime of the NAT tests.
#pragma once

#include <chrono>

#include <zorva/core/rt.hpp>

namespace zorva::nat::test_support {

// Runs on for a moment before it goes: the cancellations and pump ends that
// dropping agents, sockets and links started must run, or their suspended
// tasks would be left behind (and reported as leaks).
struct TestRuntime : rt::Runtime {
  TestRuntime() : rt::Runtime(2) {}
  ~TestRuntime() { block_on(rt::sleep_for(std::chrono::milliseconds(500))); }
};

}  // namespace zorva::nat::test_support
