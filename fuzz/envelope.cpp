// Signalling envelopes and their payloads: whatever reads writes back to text
// that reads to the same record, and the writers' texts are fixed points.
#include <zorva/signal/envelope.hpp>
#include <zorva/signal/limits.hpp>
#include <zorva/signal/offer.hpp>
#include <zorva/signal/payloads.hpp>
#include <zorva/signal/tag_event.hpp>

#include <concepts>

#include "fuzz_support.hpp"

using namespace zorva;
using namespace zorva::signal;

namespace {

// parse(value) -> write -> parse gives the same record, and writing that
// record again gives the same value.
template <class T, class Parse, class Write>
void round_trip(const json::Value& payload, Parse parse, Write write) {
  Result<T> first = parse(payload);
  if (!first) return;
  const json::Value written = write(*first);
  Result<T> second = parse(written);
  FUZZ_CHECK(second.has_value());
  if constexpr (std::equality_comparable<T>) FUZZ_CHECK(*second == *first);
  FUZZ_CHECK(write(*second) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto env = parse_envelope(text);
  // The hub's shallower limit refuses a subset of what the client reads.
  if (parse_envelope(text, 127)) FUZZ_CHECK(env.has_value());
  if (!env) return 0;

  const std::string out = envelope_to_json(*env);
  auto again = parse_envelope(out);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *env);
  FUZZ_CHECK(envelope_to_json(*again) == out);

  if (!env->payload) return 0;
  const json::Value& p = *env->payload;
  round_trip<Join>(p, parse_join, join_to_value);
  round_trip<Candidate>(p, parse_candidate, candidate_to_value);
  round_trip<RelayData>(p, parse_relay_data, relay_data_to_value);
  round_trip<Assign>(p, parse_assign, assign_to_value);
  round_trip<SignalError>(p, parse_signal_error, signal_error_to_value);
  round_trip<TurnConfig>(p, parse_turn_config, turn_config_to_value);
  round_trip<SasCommit>(p, parse_sas_commit, sas_commit_to_value);
  round_trip<Stats>(p, parse_stats, stats_to_value);
  round_trip<Limits>(p, parse_limits, limits_to_value);
  (void)parse_fingerprint_payload(p);

  if (auto offer = parse_offer_value(p)) {
    const json::Value written = offer_to_value(*offer);
    auto back = parse_offer_value(written);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == *offer);
  }
  if (auto ev = parse_tag_event(*env)) {
    Envelope e2 = tag_event_envelope(*ev);
    auto back = parse_tag_event(e2);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == *ev);
  }
  return 0;
}
