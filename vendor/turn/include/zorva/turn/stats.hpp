// Diagnostics counters of one TURN client.
#pragma once

#include <cstdint>

namespace zorva::turn {

struct TurnClientStats {
  std::uint64_t send_indications = 0;   // datagrams sent as Send indications
  std::uint64_t channel_data_sent = 0;  // datagrams sent as ChannelData
  std::uint64_t data_indications_received = 0;
  std::uint64_t channel_data_received = 0;
  std::uint64_t allocation_refreshes = 0;  // answered with success
  std::uint64_t permission_refreshes = 0;  // answered with success
  std::uint64_t allocations_released = 0;  // Refreshes with LIFETIME 0 answered
  std::uint64_t stale_nonces = 0;          // 438 answers taken over for a retry
  std::uint64_t dropped_datagrams = 0;     // stray, malformed or unexpected
  std::uint64_t unanswered_requests = 0;   // given up after every retransmission
  // The ERROR-CODE number of the server's answer that refused the
  // authenticated Allocate (401 for credentials it does not take); 0 when
  // none did.
  int allocate_refusal = 0;
};

}  // namespace zorva::turn
