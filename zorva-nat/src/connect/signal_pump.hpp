// The signalling pumps of ICE connect and of the relay-only variant: the
// only reader of the session's inbound events while they run.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <zorva/core/rt.hpp>
#include <zorva/nat/relay_link.hpp>
#include <zorva/signal/client.hpp>

namespace zorva::nat::detail {

using Key32 = std::array<std::uint8_t, 32>;

struct PumpSlots {
  std::shared_ptr<rt::OneShot<signal::Offer>> desc = std::make_shared<rt::OneShot<signal::Offer>>();
  std::shared_ptr<rt::OneShot<Key32>> commit = std::make_shared<rt::OneShot<Key32>>();
  // Null in the relay-only variant (candidates are dropped).
  std::shared_ptr<rt::Channel<std::string>> candidates;
  std::shared_ptr<RelayQueue> relay = std::make_shared<RelayQueue>();
  std::shared_ptr<const std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> throttled = std::make_shared<std::atomic<bool>>(false);
  // The peer's word that it gave the transfer up (its bye says why); closed
  // without one when the pump ends.
  std::shared_ptr<rt::OneShot<signal::GaveUp>> gave_up = std::make_shared<rt::OneShot<signal::GaveUp>>();
  // Set when the hub said that the peer left the room (any bye).
  std::shared_ptr<std::atomic<bool>> peer_left = std::make_shared<std::atomic<bool>>(false);
  std::function<bool(std::string_view)> is_rate_limit;
  // ICE variant: the throttle notice on standard error, once.
  bool print_notice = false;
};

// Runs until the stop signal, the end of the inbound queue, a bye after
// relay data or one that says why the peer gave up (kept in `gave_up`), or
// a hub error that is not a rate-limit report; then closes the slots and
// both queues and drops its share of the session. The
// connection itself lives on while the link holds its share: later sends
// (trickled candidates, relay datagrams) still go out.
rt::Awaitable<void> signal_pump(std::shared_ptr<signal::SignalClient> session, PumpSlots slots);

bool default_is_rate_limit(std::string_view text);

}  // namespace zorva::nat::detail
