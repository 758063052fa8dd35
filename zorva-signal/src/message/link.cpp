/*
 * Builds envelopes that carry a link's code and role, and queues them as JSON on its outgoing
 * channel; a missing channel and a refused send both report a closed connection.
 */
#include <zorva/signal/link.hpp>
#include <zorva/signal/texts.hpp>

namespace zorva::signal {

Status send_envelope(const SignalLink& link, const Envelope& e) {
  if (!link.out || !link.out->try_send(OutMessage{false, envelope_to_json(e)}))
    return fail(std::string(texts::kConnectionClosed));
  return {};
}

Envelope link_envelope(const SignalLink& link, EnvelopeKind kind, std::optional<json::Value> payload) {
  Envelope e;
  e.type = kind;
  e.code = link.code;
  e.role = link.role;
  e.payload = std::move(payload);
  return e;
}

}  // namespace zorva::signal
