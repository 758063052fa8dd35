// The handle of one joined signalling connection, as the senders of envelopes
// use it: the room code, the own role and the connection's outgoing queue.
#pragma once

#include <zorva/core/result.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/signal/envelope.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace zorva::signal {

// One WebSocket message waiting to be written: text (an envelope) or binary
// (relayed data).
struct OutMessage {
  bool binary = false;
  std::string data;
};

using OutQueue = rt::Channel<OutMessage>;

// Bytes of relayed data (binary messages) queued but not yet written. The
// writer lowers it after each binary message and closes it when it ends, so a
// relay link can wait for room instead of buffering without bound.
using RelayBacklog = rt::Watch<std::uint64_t>;

struct SignalLink {
  std::string code;
  SignalRole role = SignalRole::Sender;
  // Unbounded, many producers; one writer task sends in queue order and
  // closes it when it ends.
  std::shared_ptr<OutQueue> out;
  // Present on links of a live connection; none on a bare queue.
  std::shared_ptr<RelayBacklog> backlog = {};
};

// Queues `e` as one text message. Error: "signal: connection closed" once the
// writer has ended (the message is dropped).
Status send_envelope(const SignalLink& link, const Envelope& e);

// An envelope of `kind` with the link's code and role around `payload`.
Envelope link_envelope(const SignalLink& link, EnvelopeKind kind, std::optional<json::Value> payload);

}  // namespace zorva::signal
