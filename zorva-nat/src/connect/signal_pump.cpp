#include <zorva/core/console_lines.hpp>
#include "connect/signal_pump.hpp"

#include <chrono>

#include <boost/asio/this_coro.hpp>
#include <cstdio>

namespace zorva::nat::detail {

namespace ev = signal::ev;

bool default_is_rate_limit(std::string_view text) {
  std::string t(text);
  for (auto& c : t)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return t.find("rate limit") != std::string::npos;
}

namespace {
constexpr const char* kThrottleNotice =
    "[relay] throttled by the signaling relay's byte cap (the public relay defaults to 1 MiB/s) "
    "\xE2\x80\x94 progress will be slow. For full-speed relayed transfers, run your own signaling "
    "server with a higher `--relay-bytes-per-sec` (0 = unlimited).\n";
}

namespace {
rt::Awaitable<void> pump_loop(signal::SignalClient* session, PumpSlots s);
}  // namespace

rt::Awaitable<void> signal_pump(std::shared_ptr<signal::SignalClient> session, PumpSlots s) {
  // The session lives as long as this frame, which outlasts the loop.
  co_await pump_loop(session.get(), std::move(s));
}

namespace {

rt::Awaitable<void> pump_loop(signal::SignalClient* session, PumpSlots s) {
  bool relay_data_seen = false;
  bool notice_printed = false;
  const auto rate_limit = s.is_rate_limit ? s.is_rate_limit : default_is_rate_limit;
  for (;;) {
    if (s.stop->load()) break;
    // Short rounds so that a fired or dropped stop signal is seen promptly;
    // no event is lost to the deadline.
    auto r = co_await signal::signal_recv_until(
        *session, rt::SteadyClock::now() + std::chrono::milliseconds(100));
    if (r.status == rt::RecvStatus::Timeout) continue;
    if (r.status == rt::RecvStatus::Closed) break;
    bool end = false;
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, ev::PeerInfo>) {
            s.desc->set(std::move(e.info));  // later copies are dropped
          } else if constexpr (std::is_same_v<E, ev::SasCommit>) {
            s.commit->set(e.commit);
          } else if constexpr (std::is_same_v<E, ev::Candidate>) {
            if (s.candidates) s.candidates->try_send(std::move(e.candidate));
          } else if constexpr (std::is_same_v<E, ev::RelayData>) {
            relay_data_seen = true;
            s.relay->push(std::move(e.data));
          } else if constexpr (std::is_same_v<E, ev::Bye>) {
            s.peer_left->store(true);
            // Relay data that reached the link's queue past this pump
            // counts too: otherwise the peer's leaving went unseen once the
            // link routed its datagrams, and this side waited for a peer
            // that had gone until the connection's idle time-out.
            end = !e.finished && (relay_data_seen || s.relay->received.load(std::memory_order_relaxed));
            // A peer that gave up is gone for good: every wait ends now.
            if (e.gave_up) {
              s.gave_up->set(*e.gave_up);
              end = true;
            }
          } else if constexpr (std::is_same_v<E, ev::Error>) {
            if (rate_limit(e.message)) {
              s.throttled->store(true);
              if (s.print_notice && !notice_printed) {
                notice_printed = true;
                core::console_write(stderr, kThrottleNotice);
              }
            } else {
              end = true;
            }
          }
        },
        *r.value);
    if (end) break;
  }
  s.desc->close();
  s.commit->close();
  s.gave_up->close();
  if (s.candidates) s.candidates->close();
  s.relay->close();
}

}  // namespace

}  // namespace zorva::nat::detail
