// The signalling envelope: every text message on the hub's WebSocket, in both
// directions, is one Envelope {type, code, role, payload}.
#pragma once

#include <zorva/core/json.hpp>
#include <zorva/core/result.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorva::signal {

// The 16 kinds, in wire order.
enum class EnvelopeKind : std::uint8_t {
  Join, PeerJoined, Offer, Answer, Candidate, Fingerprint, Bye, Error,
  RelayData, Assign, Turn, Limits, Stats, SasCommit, TagSub, TagEvent,
};
inline constexpr std::size_t kEnvelopeKindCount = 16;

// JSON spellings: "join", "peerJoined", ..., "tagEvent".
std::string_view kind_name(EnvelopeKind k);

enum class SignalRole : std::uint8_t { Sender, Receiver };
std::string_view role_name(SignalRole r);  // "sender" / "receiver"

struct Envelope {
  EnvelopeKind type = EnvelopeKind::Join;
  std::string code;
  std::optional<SignalRole> role;
  // Objects keep their keys sorted, so the payload is written in byte order.
  std::optional<json::Value> payload;

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// Reads one WebSocket text message. Errors are the JSON reader's texts with
// their position, e.g. "missing field `code` at line 1 column 15". At most
// `depth_limit` arrays and objects may be open at once.
Result<Envelope> parse_envelope(std::string_view text, unsigned depth_limit = json::Reader::kDepthLimit);

// Compact JSON: type, code, then role and payload when present.
std::string envelope_to_json(const Envelope& e);

// Used inside the readers of the other records: reads a role value.
SignalRole read_role(json::Reader& r);

// The text reported for a failed dial of the signalling WebSocket. `http_status`
// is the status of the server's refusal of the upgrade, 0 when the dial failed
// before an HTTP answer; `message` the dial error's own text. 401: the
// sign-in text; another status: "signal dial: the server answered <status
// text> instead of a WebSocket upgrade"; none: "signal dial: <message>".
std::string signal_dial_error(int http_status, std::string_view message);
// The same for a dial of `target` (the URL's path and query): a refusal of
// an address whose path does not end in "/ws" adds " — the address may be
// missing its /ws path".
std::string signal_dial_error(int http_status, std::string_view message, std::string_view target);

}  // namespace zorva::signal
