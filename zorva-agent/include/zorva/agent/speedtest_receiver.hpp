// The receiving side of a peer speed test: accepts the streams the peer opens
// for the plan it was sent, drains and counts their bytes, and stores the
// measured rate (peak of a short sliding window, else the average) in the
// progress record's speed_test_bps. Setting speed_test_cancel ends it within
// about 300 ms without storing a rate.
#pragma once

#include <zorva/agent/transfer_progress.hpp>

#include <zorva/core/rt.hpp>
#include <zorva/transport/peer_conn.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace zorva::agent {

struct SpeedTestTimes {
  std::chrono::milliseconds accept_limit{10'000};  // per stream
  std::chrono::milliseconds read_poll{300};
  std::chrono::milliseconds sample_period{100};
};

// Never fails: accept and read failures only end the measurement early.
rt::Awaitable<void> receive_speedtest(std::int64_t size, std::uint64_t streams,
                                      std::shared_ptr<transport::PeerConn> link,
                                      std::shared_ptr<TransferProgress> progress, SpeedTestTimes times = {});

}  // namespace zorva::agent
