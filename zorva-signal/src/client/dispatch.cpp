/*
 * Turns one text message from the hub into at most one event for the reader of the connection. The
 * envelope is parsed once, and its kind selects the payload parser. Some kinds become events,
 * while relay, TURN and limits data is stored in the connection's slots, each of which may be
 * null. A message that does not parse is dropped without an error, so one bad message does not end
 * the conversation.
 */
#include "client/dispatch.hpp"

#include <zorva/core/base64.hpp>
#include <zorva/signal/server_state.hpp>
#include <zorva/signal/texts.hpp>

#include <algorithm>

namespace zorva::signal {

namespace {

// An error is reported even when its payload is missing or unreadable; the event then carries the
// message of a default SignalError.
std::optional<SignalEvent> on_error(const Envelope& e) {
  SignalError err;
  if (e.payload)
    if (auto r = parse_signal_error(*e.payload)) err = std::move(*r);
  if (err.code == texts::kUpgradeRequired) set_upgrade_advice(err);
  return ev::Error{std::move(err.message)};
}

void on_limits(const Envelope& e, const ConnSlots& slots) {
  if (!e.payload) return;
  auto l = parse_limits(*e.payload);
  if (!l) return;
  // One lock after the other: plan slot, limits cache, the handle's slot.
  store_limits(*l);
  // The move must stay last, since store_limits reads the same value.
  if (slots.limits) slots.limits->set(std::move(*l));
}

std::optional<SignalEvent> on_sas_commit(const Envelope& e) {
  if (!e.payload) return std::nullopt;
  auto c = parse_sas_commit(*e.payload);
  if (!c) return std::nullopt;
  auto bytes = core::base64_decode(c->commit);
  // The length must be exactly 32 bytes, because the copy below has no bound of its own on the
  // destination. In padded base64 that is 44 characters.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  ev::SasCommit out;
  std::copy(bytes->begin(), bytes->end(), out.commit.begin());
  out.phase = sas_commit_phase(c->phase, c->epoch, std::move(c->plan));
  return out;
}

}  // namespace

std::optional<SignalEvent> dispatch_text(std::string_view text, const ConnSlots& slots) {
  auto parsed = parse_envelope(text);
  if (!parsed) return std::nullopt;
  const Envelope& e = *parsed;
  switch (e.type) {
    case EnvelopeKind::Join:
    case EnvelopeKind::Stats:
    case EnvelopeKind::TagSub:
      return std::nullopt;
    case EnvelopeKind::PeerJoined:
      // The relays are stored before the event is returned, so whoever reacts to the event finds
      // them in place.
      if (slots.relays) slots.relays->set(hub_relays(e.payload));
      return ev::PeerJoined{};
    case EnvelopeKind::Offer:
    case EnvelopeKind::Answer:
      if (auto o = parse_offer(e)) return ev::PeerInfo{std::move(*o)};
      return std::nullopt;
    case EnvelopeKind::Candidate:
      if (e.payload)
        if (auto c = parse_candidate(*e.payload)) return ev::Candidate{std::move(c->candidate)};
      return std::nullopt;
    case EnvelopeKind::Fingerprint:
      if (e.payload)
        if (auto f = parse_fingerprint_payload(*e.payload)) return ev::Fingerprint{std::move(f->fingerprint)};
      return std::nullopt;
    case EnvelopeKind::Bye: {
      // A bye counts even without a payload; the two details then keep their defaults.
      ev::Bye bye;
      if (e.payload) {
        bye.finished = parse_farewell(*e.payload);
        bye.gave_up = parse_gave_up(*e.payload);
      }
      return bye;
    }
    case EnvelopeKind::Error:
      return on_error(e);
    case EnvelopeKind::RelayData: {
      if (!e.payload) return std::nullopt;
      auto d = parse_relay_data(*e.payload);
      if (!d) return std::nullopt;
      auto bytes = core::base64_decode(d->data);
      if (!bytes) return std::nullopt;
      return ev::RelayData{std::move(*bytes)};
    }
    case EnvelopeKind::Assign:
      if (e.payload)
        if (auto a = parse_assign(*e.payload)) return ev::Assign{std::move(a->room)};
      return std::nullopt;
    case EnvelopeKind::Turn:
      if (e.payload)
        if (auto t = parse_turn_config(*e.payload)) {
          // The process-wide cache takes its copy before the value is moved into this connection's
          // slot.
          set_cached_turn_config(*t);
          if (slots.turn) slots.turn->set(std::move(*t));
        }
      return std::nullopt;
    case EnvelopeKind::Limits:
      on_limits(e, slots);
      return std::nullopt;
    case EnvelopeKind::SasCommit:
      return on_sas_commit(e);
    case EnvelopeKind::TagEvent:
      if (auto t = parse_tag_event(e)) return ev::Tag{std::move(*t)};
      return std::nullopt;
  }
  // The switch has no default, which lets a compiler warn about a kind without a case; a value
  // outside the enumeration ends here.
  return std::nullopt;
}

}  // namespace zorva::signal
