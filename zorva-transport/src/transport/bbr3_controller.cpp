// BBRv3-style controller (draft-ietf-ccwg-bbr phases, simplified).
#include <zorva/transport/bbr3_controller.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace zorva::transport {

namespace {

// Estimates a path's bandwidth and minimum round-trip time from send and acknowledgement times,
// and derives from them a congestion window and a pacing rate. Sends leave timestamps and byte
// totals that the next acknowledgement turns into a bandwidth sample. on_ack moves the window
// toward the bandwidth-delay product times the phase's gain, while on_end_acks closes a round and
// steps the phases from Startup through Drain into the repeating ProbeBw cycle. For one
// acknowledgement on_ack has to run before on_end_acks, because the round's totals are judged and
// then cleared there.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr double kLossCap = 0.7;
constexpr double kLossRate = 0.02;
constexpr Bbr3Time kCruise = std::chrono::milliseconds(2500);
constexpr Bbr3Time kProbeRttAfter = std::chrono::seconds(5);
constexpr Bbr3Time kProbeRttMin = std::chrono::milliseconds(200);

std::uint64_t to_u64(double v) {
  if (!(v > 0)) return 0;  // negative and NaN
  // The literal rounds to 2^64 as a double, the first value whose cast to uint64 would be
  // undefined, so it saturates here.
  if (v >= 18446744073709551615.0) return kMax;
  return static_cast<std::uint64_t>(v);
}

double seconds(Bbr3Time d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

double bbr3_window_gain(Bbr3Phase p) {
  switch (p) {
    case Bbr3Phase::Startup: return 2.77;
    case Bbr3Phase::Drain: return 1.0;
    case Bbr3Phase::ProbeBwDown: return 0.9;
    case Bbr3Phase::ProbeBwCruise: return 1.0;
    case Bbr3Phase::ProbeBwRefill: return 1.0;
    case Bbr3Phase::ProbeBwUp: return 1.25;
    case Bbr3Phase::ProbeRtt: return 0.5;
  }
  return 1.0;
}

Bbr3Controller::Bbr3Controller(std::uint64_t mtu) { s_.mtu = mtu; }

std::uint64_t Bbr3Controller::bandwidth() const { return std::max(s_.bw_previous, s_.bw_current); }

std::optional<std::uint64_t> Bbr3Controller::bdp() const {
  std::uint64_t bw = bandwidth();
  if (!s_.min_rtt || bw == 0) return std::nullopt;
  return to_u64(seconds(*s_.min_rtt) * static_cast<double>(bw));
}

// The floor of four packets is applied last and so beats inflight_hi: with an MTU of 1200 the
// window is at least 4800 bytes.
std::uint64_t Bbr3Controller::window() const {
  std::uint64_t w = s_.cwnd;
  if (s_.inflight_hi) w = std::min(w, *s_.inflight_hi);
  return std::max(w, 4 * s_.mtu);
}

Bbr3Metrics Bbr3Controller::metrics() const {
  Bbr3Metrics m;
  m.congestion_window = window();
  m.ssthresh = s_.inflight_hi;
  std::uint64_t bw = bandwidth();
  m.pacing_rate_bps = bw > kMax / 8 ? kMax : bw * 8;
  return m;
}

void Bbr3Controller::on_sent(Bbr3Time now, std::uint64_t bytes, std::uint64_t pn) {
  s_.last_sent_pn = pn;
  // Saved before the addition, so total_sent - prev_total_sent is exactly the size of the latest
  // send.
  s_.prev_total_sent = s_.total_sent;
  s_.total_sent += bytes;
  s_.prev_sent = s_.last_sent;
  s_.last_sent = now;
}

// Takes the slower of the send and acknowledgement rates, in bytes per second: 12000 bytes sent
// over 10 ms and 6000 acknowledged over 10 ms give about 600000. If the last two sends share a
// timestamp, the send rate is unbounded and the acknowledgement rate decides.
std::uint64_t bbr3_bandwidth_sample(const Bbr3State& s, Bbr3Time now, std::uint64_t acked) {
  std::uint64_t send_rate = kMax;
  if (s.last_sent && s.prev_sent && *s.last_sent > *s.prev_sent)
    send_rate = to_u64(static_cast<double>(s.total_sent - s.prev_total_sent) / seconds(*s.last_sent - *s.prev_sent));
  std::uint64_t ack_rate = 0;
  if (s.prev_ack && *s.prev_ack < now) ack_rate = to_u64(static_cast<double>(acked) / seconds(now - *s.prev_ack));
  return std::min(send_rate, ack_rate);
}

void Bbr3Controller::on_ack(Bbr3Time now, std::uint64_t bytes, bool app_limited,
                            std::optional<Bbr3Time> rtt_min) {
  s_.acked_in_round += bytes;
  s_.prev_ack = s_.last_ack;
  s_.last_ack = now;

  // Bandwidth: each acknowledgement's own sample, once a send before the
  // latest one is known.
  if (s_.prev_sent) {
    const std::uint64_t sample = bbr3_bandwidth_sample(s_, now, bytes);
    if (!app_limited && sample != 0 && sample != kMax) s_.bw_current = std::max(s_.bw_current, sample);
  }

  // Window: gain × BDP (or the initial window before there is one).
  const Bbr3Phase phase = s_.phase;
  std::uint64_t base = bdp().value_or(kInitialWindow);
  std::uint64_t target = std::max(to_u64(static_cast<double>(base) * bbr3_window_gain(phase)),
                                  4 * s_.mtu);
  // Shrinking takes effect at once; growth is limited to the bytes just acknowledged.
  if (target < s_.cwnd)
    s_.cwnd = target;
  else
    s_.cwnd = std::min(target, s_.cwnd > kMax - bytes ? kMax : s_.cwnd + bytes);

  if (rtt_min && (!s_.min_rtt || *rtt_min < *s_.min_rtt)) {
    s_.min_rtt = rtt_min;
    s_.min_rtt_stamp = now;
  }

  if (phase != Bbr3Phase::ProbeRtt && s_.min_rtt_stamp) {
    Bbr3Time since = now > *s_.min_rtt_stamp ? now - *s_.min_rtt_stamp : Bbr3Time::zero();
    if (since > kProbeRttAfter) {
      s_.phase = Bbr3Phase::ProbeRtt;
      s_.probe_rtt_end = now + std::max(s_.min_rtt.value_or(Bbr3Time::zero()), kProbeRttMin);
    }
  }
}

// Shifting the maxima lets a sample count for the rest of its cycle and one more, after which a
// slower path shows in bandwidth().
void Bbr3Controller::start_cycle(Bbr3Time now) {
  s_.next_probe = now + kCruise;
  s_.bw_previous = s_.bw_current;
  s_.bw_current = 0;
}

void Bbr3Controller::on_end_acks(Bbr3Time now, std::uint64_t in_flight,
                                 std::optional<std::uint64_t> largest_acked) {
  if (!largest_acked || *largest_acked < s_.round_end_pn) return;

  const auto bdp_now = bdp();
  const std::uint64_t floor = 4 * s_.mtu;
  if (s_.loss_in_round) {
    // Without an earlier cap the cut starts from twice the BDP: a BDP of 100000 gives about
    // 140000. The result does not fall below the BDP itself.
    std::uint64_t base = s_.inflight_hi ? *s_.inflight_hi
                                        : 2 * bdp_now.value_or(floor);
    s_.inflight_hi = std::max({to_u64(static_cast<double>(base) * kLossCap),
                               bdp_now.value_or(floor), floor});
  }
  // One 1200-byte packet lost beside 50000 acknowledged bytes is about 2.3 %, over the limit;
  // beside 60000 bytes it is just under 2 %.
  const bool high_loss =
      s_.acked_in_round > 0 &&
      static_cast<double>(s_.lost_in_round) /
              static_cast<double>(s_.acked_in_round + s_.lost_in_round) >
          kLossRate;

  switch (s_.phase) {
    case Bbr3Phase::Startup: {
      std::uint64_t bw = bandwidth();
      // Growth means more than 25 % above the last mark; the third round in a row without it ends
      // Startup.
      if (bw > s_.full_bw + s_.full_bw / 4) {
        s_.full_bw = bw;
        s_.full_bw_count = 0;
      } else if (++s_.full_bw_count > 2) {
        s_.phase = Bbr3Phase::Drain;
      }
      if (high_loss && (s_.bw_previous != 0 || s_.bw_current != 0) && s_.min_rtt)
        s_.phase = Bbr3Phase::Drain;
      break;
    }
    case Bbr3Phase::Drain:
      if (bdp_now && in_flight <= *bdp_now) {
        s_.phase = Bbr3Phase::ProbeBwDown;
        start_cycle(now);
      }
      break;
    case Bbr3Phase::ProbeBwDown:
      if (bdp_now && in_flight <= to_u64(static_cast<double>(*bdp_now) * 0.9))
        s_.phase = Bbr3Phase::ProbeBwCruise;
      break;
    case Bbr3Phase::ProbeBwCruise:
      if (s_.next_probe && now >= *s_.next_probe) {
        s_.phase = Bbr3Phase::ProbeBwRefill;
        s_.up_rounds = 0;
      }
      break;
    case Bbr3Phase::ProbeBwRefill:
      s_.phase = Bbr3Phase::ProbeBwUp;
      s_.up_rounds = 0;
      break;
    case Bbr3Phase::ProbeBwUp:
      ++s_.up_rounds;
      if (s_.up_rounds >= 4 || high_loss) {
        if (!high_loss && bdp_now && s_.inflight_hi)
          s_.inflight_hi =
              std::max(*s_.inflight_hi, to_u64(static_cast<double>(*bdp_now) * 1.25));
        s_.phase = Bbr3Phase::ProbeBwDown;
        start_cycle(now);
      }
      break;
    case Bbr3Phase::ProbeRtt:
      if (s_.probe_rtt_end && now >= *s_.probe_rtt_end) {
        s_.probe_rtt_end.reset();
        // Restamping restarts the five-second wait; otherwise the next acknowledgement could enter
        // ProbeRtt again.
        s_.min_rtt_stamp = now;
        s_.phase = Bbr3Phase::ProbeBwDown;
        start_cycle(now);
      }
      break;
  }

  s_.loss_in_round = false;
  s_.acked_in_round = 0;
  s_.lost_in_round = 0;
  s_.round_end_pn = s_.last_sent_pn;
}

// Records the loss for on_end_acks to act on at the end of the round. Persistent congestion does
// not wait: the window drops to its floor and Startup begins anew.
void Bbr3Controller::on_congestion_event(Bbr3Time, bool persistent, std::uint64_t lost) {
  s_.lost_in_round += lost;
  s_.loss_in_round = true;
  if (persistent) {
    s_.cwnd = 4 * s_.mtu;
    s_.inflight_hi.reset();
    s_.full_bw = 0;
    s_.full_bw_count = 0;
    s_.phase = Bbr3Phase::Startup;
  }
}

}  // namespace zorva::transport
