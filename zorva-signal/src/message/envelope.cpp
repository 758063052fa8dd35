/*
 * Reads and writes the JSON envelope that wraps signaling messages, and words the errors of a
 * failed dial. An envelope has a required type and code and an optional role and payload; the
 * payload stays a plain JSON value here, for other parsers to read by type. The name tables serve
 * both directions: reading turns a word into its index and the index into an enum value, writing
 * goes back the same way.
 */
#include <zorva/signal/envelope.hpp>
#include <zorva/signal/texts.hpp>

#include <zorva/core/http_client.hpp>

namespace zorva::signal {

namespace {
// The position of a word is the numeric value of its EnvelopeKind, so the order here and in the
// enum must change together.
constexpr std::string_view kKinds[kEnvelopeKindCount] = {
    "join",  "peerJoined", "offer",  "answer", "candidate", "fingerprint", "bye",       "error",
    "relayData", "assign", "turn",   "limits", "stats",     "sasCommit",   "tagSub",    "tagEvent",
};
// Indexed by SignalRole in the same way: "sender" is 0, "receiver" is 1.
constexpr std::string_view kRoles[2] = {"sender", "receiver"};
}  // namespace

std::string_view kind_name(EnvelopeKind k) { return kKinds[static_cast<std::size_t>(k)]; }
std::string_view role_name(SignalRole r) { return kRoles[static_cast<std::size_t>(r)]; }

SignalRole read_role(json::Reader& r) { return static_cast<SignalRole>(r.read_variant(kRoles)); }

Result<Envelope> parse_envelope(std::string_view text, unsigned depth_limit) {
  return json::read_text<Envelope>(text, [](json::Reader& r) {
    Envelope e;
    // These flags tell a missing field from one that is present but empty: a code of "" is
    // accepted, no code at all is an error.
    bool have_type = false, have_code = false;
    auto form = r.read_struct("Envelope", {"type", "code", "role", "payload"},
                              [&](std::size_t f, json::Reader& r) {
                                switch (f) {
                                  case 0:
                                    e.type = static_cast<EnvelopeKind>(r.read_variant(kKinds));
                                    have_type = true;
                                    break;
                                  case 1:
                                    e.code = r.read_string();
                                    have_code = true;
                                    break;
                                  case 2:
                                    // An explicit null counts as absent, so role stays unset;
                                    // payload below is treated alike.
                                    if (!r.read_null()) e.role = read_role(r);
                                    break;
                                  case 3:
                                    if (!r.read_null()) e.payload = r.read_value();
                                    break;
                                }
                              });
    if (!have_type) r.missing_field(form, "Envelope", 4, "type");
    if (!have_code) r.missing_field(form, "Envelope", 4, "code");
    return e;
  }, depth_limit);
}

std::string envelope_to_json(const Envelope& e) {
  json::Writer w;
  w.begin_object();
  w.key("type").string(kind_name(e.type));
  w.key("code").string(e.code);
  // Absent optionals are left out rather than written as null.
  if (e.role) w.key("role").string(role_name(*e.role));
  if (e.payload) w.key("payload").value(*e.payload);
  w.end_object();
  return w.take();
}

std::string signal_dial_error(int http_status, std::string_view message) {
  // 401 has a text of its own and ignores the message; a status of 0 or less means no HTTP answer,
  // which leaves only the client's message to show.
  if (http_status == 401) return std::string(texts::kDial401);
  // What the server answered instead of switching protocols says more than
  // the WebSocket client's "declined".
  if (http_status > 0)
    return std::string(texts::kDialPrefix) + std::string(texts::kDialAnswered) + core::http_status_text(http_status) +
           std::string(texts::kDialAnsweredTail);
  return std::string(texts::kDialPrefix) + std::string(message);
}

std::string signal_dial_error(int http_status, std::string_view message, std::string_view target) {
  std::string text = signal_dial_error(http_status, message);
  // The hub serves its WebSocket at "/ws": an address that names another
  // path most likely lacks it.
  const std::string_view path = target.substr(0, target.find('?'));
  // Only the part before "?" counts: "/signal?next=/ws" still gets the hint, "/ws?x=1" does not. A
  // 401 keeps its own text unextended.
  if (http_status > 0 && http_status != 401 && !path.ends_with("/ws") && !path.ends_with("/ws/"))
    text += std::string(texts::kDialPathHint);
  return text;
}

}  // namespace zorva::signal
