// The small payload records of the signalling envelope. Readers take the
// envelope's parsed payload (object or array form; null is refused for every
// field); writers give the JSON object value (written with sorted keys).
#pragma once

#include <zorva/core/json.hpp>
#include <zorva/core/result.hpp>
#include <zorva/signal/envelope.hpp>
#include <zorva/signal/link.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorva::signal {

struct Join {
  std::string code;
  SignalRole role = SignalRole::Sender;
  bool allow_fanout = false;
  std::string app_version;
  std::string platform;
  std::uint32_t sig_rev = 0;
  std::uint32_t wire_rev = 0;
  friend bool operator==(const Join&, const Join&) = default;
};
Result<Join> parse_join(const json::Value& payload);
json::Value join_to_value(const Join& j);

struct Candidate {
  std::string candidate;
};
Result<Candidate> parse_candidate(const json::Value& payload);
json::Value candidate_to_value(const Candidate& c);

struct Fingerprint {
  std::string fingerprint;
};
Result<Fingerprint> parse_fingerprint_payload(const json::Value& payload);

struct RelayData {
  std::string data;
};
Result<RelayData> parse_relay_data(const json::Value& payload);
json::Value relay_data_to_value(const RelayData& d);

struct Assign {
  std::string room;
};
Result<Assign> parse_assign(const json::Value& payload);
json::Value assign_to_value(const Assign& a);

struct SignalError {
  std::string message;
  std::string code;
  std::string min_app;
  std::string update_url;
  friend bool operator==(const SignalError&, const SignalError&) = default;
};
Result<SignalError> parse_signal_error(const json::Value& payload);
// `message` always; `code`, `minApp`, `updateUrl` when not empty.
json::Value signal_error_to_value(const SignalError& e);

struct TurnConfig {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  friend bool operator==(const TurnConfig&, const TurnConfig&) = default;
};
Result<TurnConfig> parse_turn_config(const json::Value& payload);
json::Value turn_config_to_value(const TurnConfig& t);

struct SasCommit {
  std::string commit;  // base64 of 32 bytes (44 characters)
  std::string phase;
  std::uint32_t epoch = 0;
  // The rung names of every phase the leader walks, in its order ("plan",
  // written only when not empty): a follower whose transport setting allows
  // none of them knows so from the first commitment. Readers of older
  // builds skip the member; a "plan" that is no list of strings is read as
  // none (the commitment stands without it).
  std::vector<std::string> plan;
  friend bool operator==(const SasCommit&, const SasCommit&) = default;
};
Result<SasCommit> parse_sas_commit(const json::Value& payload);
json::Value sas_commit_to_value(const SasCommit& c);

struct RungOutcome {
  std::string rung;
  std::uint64_t ms = 0;
  std::string err;
  friend bool operator==(const RungOutcome&, const RungOutcome&) = default;
};
// Reads a rung outcome (fields "rung", "ms" and "err", each optional), in the
// form stats payloads and the diagnostics ledger both carry it.
RungOutcome read_rung_outcome(json::Reader& r);

struct Stats {
  std::string transport;
  std::uint64_t bytes = 0;
  std::uint32_t files = 0;
  std::vector<RungOutcome> rungs;
  friend bool operator==(const Stats&, const Stats&) = default;
};
Result<Stats> parse_stats(const json::Value& payload);
json::Value stats_to_value(const Stats& s);

// The payload of a client's bye: {"message": ""}.
json::Value bye_payload();

// A side's farewell after it ended a transfer: the bye payload
// {"message": "", "finished": {"transferId": ..., "mac": ...}}, sent on a
// connection of its own that joins no room. The hub keeps it for a while for
// the room's other role and hands it to that role's next joiner. `mac` (64
// hex digits) proves it to a peer that shares the link's keys; the hub and
// anyone else can only forward it.
struct Farewell {
  std::string transfer_id;  // at most 64 bytes
  std::string mac;          // 64 lowercase hex digits
  friend bool operator==(const Farewell&, const Farewell&) = default;
};
json::Value farewell_payload(const Farewell& f);
// Absent unless the payload holds a well-formed "finished" member.
std::optional<Farewell> parse_farewell(const json::Value& payload);

// Why a side gave the transfer up in the room, before any link, for good:
// its forced TURN relay found no usable TURN server ("turnUnusable": none
// given, every one refused, silent or refusing the credentials), or found
// no path to the peer through it ("turnNoPath"), or the peer tried only
// paths that this side's transport setting does not allow
// ("transportMismatch"). It goes as the bye of the
// side's joined connection, {"message": "", "gaveUp": "turnUnusable"}: the
// hub forwards it to the paired peer and keeps it for the room's other role
// as it keeps a farewell. Nothing proves it (the side shares no keys with
// its peer yet); it comes from the side the hub paired with the peer.
enum class GaveUp : std::uint8_t { TurnUnusable, TurnNoPath, TransportMismatch };
json::Value gave_up_payload(GaveUp why);
// Absent unless the payload's "gaveUp" member is one of the words above (a
// word of a later build reads as a plain bye).
std::optional<GaveUp> parse_gave_up(const json::Value& payload);

// The hub's word on pairing that it relays no data (its WebSocket data relay
// is off): the peerJoined payload {"relay": false}. A peerJoined without it
// (an older hub, or one that relays) reads as relaying.
bool hub_relays(const std::optional<json::Value>& peer_joined_payload);

// Sends a stats envelope on the link. Error: "signal: connection closed".
Status stats_envelope(const SignalLink& link, const Stats& stats);

struct SasPhase {
  std::string phase;
  std::uint32_t epoch = 0;
  std::vector<std::string> plan;  // see SasCommit::plan; empty: not said
  friend bool operator==(const SasPhase&, const SasPhase&) = default;
};
// Sends a sasCommit envelope for the 32-byte commitment. Error: "signal:
// connection closed".
Status sas_commit_envelope(const SignalLink& link, const std::array<std::uint8_t, 32>& commit,
                           const std::optional<SasPhase>& phase);

}  // namespace zorva::signal
