// Runs the BBRv3-style controller on a live connection as a send gate.
//
// ngtcp2 0.12 cannot host a controller of the program's own (its settings
// name one of its four, and the controller interface is private to it), so
// the wrapper feeds this gate with what ngtcp2 exposes (bytes in flight
// before and after each burst and each batch of received packets, the
// minimum RTT, the start of a recovery period) and stops handing stream
// data and datagrams to ngtcp2 while the bytes in flight reach the
// controller's window; acknowledgements and probes still go. ngtcp2's BBR
// runs underneath with a window above the controller's (its gain is 2 on
// the bandwidth-delay product, the controller's at most 1.25 once out of
// Startup), and paces; the tighter of the two windows applies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <zorva/transport/bbr3_controller.hpp>

namespace zorva::transport::detail {

class Bbr3Gate {
 public:
  // `initial_window`: the controller's window before its first
  // acknowledgement (the connection settings' initial_window).
  Bbr3Gate(std::uint64_t mtu, std::uint64_t initial_window) : ctl_(mtu), mtu_hint_(mtu) {
    if (initial_window != 0) ctl_.mutable_state().cwnd = initial_window;
  }

  // May the write pass hand out stream data now?
  bool open(std::uint64_t in_flight) const { return in_flight < ctl_.window(); }

  // A burst left: `in_flight_before`/`after` are ngtcp2's bytes in flight.
  void on_burst(std::uint64_t now_ns, std::uint64_t in_flight_before, std::uint64_t in_flight_after) {
    if (in_flight_after > in_flight_before) {
      sent_ += in_flight_after - in_flight_before;
      ctl_.on_sent(Bbr3Time(now_ns), in_flight_after - in_flight_before, sent_);
    }
    in_flight_ = in_flight_after;
  }

  // Received packets were processed. `recovery_start` changes when ngtcp2
  // declares a loss; a window at its minimum after that means persistent
  // congestion.
  void on_acks(std::uint64_t now_ns, std::uint64_t in_flight_after, std::optional<std::uint64_t> min_rtt_ns,
               std::uint64_t recovery_start, bool persistent, bool app_limited) {
    std::uint64_t gone = in_flight_ > in_flight_after ? in_flight_ - in_flight_after : 0;
    in_flight_ = in_flight_after;
    Bbr3Time now(now_ns);
    if (recovery_start != recovery_start_) {
      recovery_start_ = recovery_start;
      // The lost bytes are not reported separately; count one packet per event.
      ctl_.on_congestion_event(now, persistent, mtu_hint_);
    }
    if (gone == 0) return;
    delivered_ += gone;
    std::optional<Bbr3Time> rtt;
    if (min_rtt_ns) rtt = Bbr3Time(*min_rtt_ns);
    ctl_.on_ack(now, gone, app_limited, rtt);
    ctl_.on_end_acks(now, in_flight_after, delivered_);
  }

  void on_mtu(std::uint64_t mtu) {
    if (mtu != mtu_hint_) {
      mtu_hint_ = mtu;
      ctl_.on_mtu_update(mtu);
    }
  }

  std::uint64_t window() const { return ctl_.window(); }
  const Bbr3Controller& controller() const { return ctl_; }

 private:
  Bbr3Controller ctl_;
  std::uint64_t sent_ = 0;
  std::uint64_t delivered_ = 0;
  std::uint64_t in_flight_ = 0;
  std::uint64_t recovery_start_ = UINT64_MAX;
  std::uint64_t mtu_hint_;
};

}  // namespace zorva::transport::detail
