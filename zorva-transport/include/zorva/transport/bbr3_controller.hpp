// A BBRv3-style congestion controller as a pure state machine: fed with
// sends, acknowledgements, loss events and the time, it estimates the
// bottleneck bandwidth and the minimum RTT and sizes the congestion window.
// It sets only the window; pacing stays with the QUIC implementation.
//
// Times are nanoseconds since any fixed origin (the caller's clock); byte
// counts are unsigned 64-bit; bandwidths are bytes per second.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace zorva::transport {

using Bbr3Time = std::chrono::nanoseconds;

enum class Bbr3Phase : std::uint8_t {
  Startup = 0,
  Drain = 1,
  ProbeBwDown = 2,
  ProbeBwCruise = 3,
  ProbeBwRefill = 4,
  ProbeBwUp = 5,
  ProbeRtt = 6,
};

double bbr3_window_gain(Bbr3Phase p);

struct Bbr3State {
  Bbr3Phase phase = Bbr3Phase::Startup;
  std::uint64_t cwnd = 38'400;
  std::optional<std::uint64_t> inflight_hi;
  std::uint64_t bw_previous = 0;
  std::uint64_t bw_current = 0;
  std::optional<Bbr3Time> min_rtt;
  std::optional<Bbr3Time> min_rtt_stamp;
  std::optional<Bbr3Time> probe_rtt_end;
  std::optional<Bbr3Time> next_probe;
  std::uint64_t mtu = 1200;
  std::uint64_t full_bw = 0;
  std::uint32_t full_bw_count = 0;
  std::uint32_t up_rounds = 0;
  std::uint64_t round_end_pn = 0;
  std::uint64_t last_sent_pn = 0;
  bool loss_in_round = false;
  std::uint64_t acked_in_round = 0;
  std::uint64_t lost_in_round = 0;
  // Bytes sent so far, and the count before the latest send.
  std::uint64_t total_sent = 0;
  std::uint64_t prev_total_sent = 0;
  // Times of the latest and the previous send, and of the latest and the
  // previous acknowledgement: each acknowledgement's bandwidth sample is the
  // lower of the latest send's rate and its own rate (bbr3_bandwidth_sample).
  std::optional<Bbr3Time> last_sent;
  std::optional<Bbr3Time> prev_sent;
  std::optional<Bbr3Time> last_ack;
  std::optional<Bbr3Time> prev_ack;
};

struct Bbr3Metrics {
  std::uint64_t congestion_window = 0;
  std::optional<std::uint64_t> ssthresh;
  std::uint64_t pacing_rate_bps = 0;  // bits per second
};

// The bandwidth sample of an acknowledgement of `acked` bytes at `now`, in
// bytes per second, from the state with that acknowledgement recorded
// (prev_ack is the one before it): the lower of the send rate (the latest
// send's bytes over the time since the send before it; unbounded, the
// largest 64-bit value, unless both times are known and in order) and the
// acknowledgement rate (`acked` over the time since prev_ack; 0 unless
// prev_ack is known and earlier than `now`). Pure.
std::uint64_t bbr3_bandwidth_sample(const Bbr3State& s, Bbr3Time now, std::uint64_t acked);

class Bbr3Controller {
 public:
  static constexpr std::uint64_t kInitialWindow = 38'400;

  explicit Bbr3Controller(std::uint64_t mtu);

  void on_sent(Bbr3Time now, std::uint64_t bytes, std::uint64_t pn);
  // `min_rtt` is the connection's RTT estimator's minimum (absent before the
  // first sample).
  void on_ack(Bbr3Time now, std::uint64_t bytes, bool app_limited, std::optional<Bbr3Time> min_rtt);
  void on_end_acks(Bbr3Time now, std::uint64_t in_flight, std::optional<std::uint64_t> largest_acked);
  void on_congestion_event(Bbr3Time now, bool persistent, std::uint64_t lost);
  void on_mtu_update(std::uint64_t mtu) { s_.mtu = mtu; }

  // min(cwnd, inflight_hi), at least 4 × MTU.
  std::uint64_t window() const;
  Bbr3Metrics metrics() const;
  std::uint64_t initial_window() const { return kInitialWindow; }
  // bw: the larger of the two cycle maxima.
  std::uint64_t bandwidth() const;
  std::optional<std::uint64_t> bdp() const;

  const Bbr3State& state() const { return s_; }
  // For tests that start from a given phase.
  Bbr3State& mutable_state() { return s_; }

 private:
  void start_cycle(Bbr3Time now);

  Bbr3State s_;
};

// Makes one controller per connection, sized to the connection's current MTU.
struct Bbr3Factory {
  Bbr3Controller build(std::uint64_t mtu) const { return Bbr3Controller(mtu); }
};

}  // namespace zorva::transport
