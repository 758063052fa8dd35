/*
 * Converts offers between JSON and the Offer struct and sends them as offer or answer envelopes.
 * On the way out, build_offer_payload fills in the wire revision and capabilities, offer_to_value
 * makes the JSON, and link_envelope and send_envelope do the rest. Offer and answer share one
 * payload form and differ only in the envelope's kind.
 */
#include <zorva/signal/limits.hpp>
#include <zorva/signal/offer.hpp>

#include <algorithm>

namespace zorva::signal {

std::optional<Offer> parse_offer_value(const json::Value& payload) {
  // The switch below works on positions in this list, so a new name goes at the end or the case
  // numbers must move with it.
  static constexpr std::string_view fields[] = {
      "ufrag", "pwd", "fingerprint", "direct", "transport", "tcp", "token", "relay_tcp", "mc_udp_port",
      "mc_paths", "epk", "require_verify", "mobile", "wire_rev", "wire_min", "caps", "idk", "idsig"};
  auto r = json::read_from_value<Offer>(payload, [](json::Reader& r) {
    Offer o;
    // One flag for each required field, in the order of req; an empty string still counts as
    // present.
    bool have[3] = {false, false, false};
    auto form = r.read_struct("Offer", fields, [&](std::size_t f, json::Reader& r) {
      switch (f) {
        case 0: o.ufrag = r.read_string(); have[0] = true; break;
        case 1: o.pwd = r.read_string(); have[1] = true; break;
        case 2: o.fingerprint = r.read_string(); have[2] = true; break;
        case 3: o.direct = r.read_string(); break;
        case 4: o.transport = r.read_string(); break;
        case 5: o.tcp = r.read_string(); break;
        case 6: o.token = r.read_string(); break;
        case 7: o.relay_tcp = r.read_string(); break;
        // The bound passed to the reader, 65535 here and 255 for mc_paths, is the largest value
        // the cast can hold, so nothing is cut off.
        case 8: o.mc_udp_port = static_cast<std::uint16_t>(r.read_u64("u16", 0xFFFF)); break;
        case 9: o.mc_paths = static_cast<std::uint8_t>(r.read_u64("u8", 0xFF)); break;
        case 10: o.epk = r.read_string(); break;
        case 11: o.require_verify = r.read_bool(); break;
        case 12: o.mobile = r.read_bool(); break;
        case 13: o.wire_rev = r.read_u32(); break;
        case 14: o.wire_min = r.read_u32(); break;
        case 15: r.read_seq([&](json::Reader& r) { o.caps.push_back(r.read_string()); }); break;
        case 16: o.idk = r.read_string(); break;
        case 17: o.idsig = r.read_string(); break;
      }
    });
    static constexpr std::string_view req[] = {"ufrag", "pwd", "fingerprint"};
    for (int k = 0; k < 3; ++k)
      if (!have[k]) r.missing_field(form, "Offer", 18, req[k]);
    return o;
  });
  // The parse error is dropped: callers learn only that there is no usable offer.
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<Offer> parse_offer(const Envelope& e) {
  if (!e.payload) return std::nullopt;
  return parse_offer_value(*e.payload);
}

json::Value offer_to_value(const Offer& o) {
  // The three required fields are written even when empty, because parse_offer_value insists on
  // them. Empty texts, zeros and false flags are left out.
  json::Value v{{"ufrag", o.ufrag}, {"pwd", o.pwd}, {"fingerprint", o.fingerprint}};
  auto text = [&](const char* k, const std::string& s) {
    if (!s.empty()) v[k] = s;
  };
  text("direct", o.direct);
  text("transport", o.transport);
  text("tcp", o.tcp);
  text("token", o.token);
  text("relay_tcp", o.relay_tcp);
  if (o.mc_udp_port) v["mc_udp_port"] = o.mc_udp_port;
  if (o.mc_paths) v["mc_paths"] = o.mc_paths;
  text("epk", o.epk);
  if (o.require_verify) v["require_verify"] = true;
  if (o.mobile) v["mobile"] = true;
  if (o.wire_rev) v["wire_rev"] = o.wire_rev;
  if (o.wire_min) v["wire_min"] = o.wire_min;
  if (!o.caps.empty()) v["caps"] = o.caps;
  text("idk", o.idk);
  text("idsig", o.idsig);
  return v;
}

Status offer_envelope(const SignalLink& link, EnvelopeKind kind, const Offer& o) {
  return send_envelope(link, link_envelope(link, kind, offer_to_value(o)));
}

Offer build_offer_payload(const Offer& o) {
  Offer out = o;
  // A nonzero wire_rev marks an offer whose revision fields and capabilities are already chosen,
  // so it goes out unchanged. With zero, both revisions become kWireRev and any caps the caller
  // set are replaced by the names not disabled at this moment.
  if (out.wire_rev != 0) return out;
  out.wire_rev = kWireRev;
  out.wire_min = kWireRev;
  out.caps = without_disabled({"redial", "fec", "cv", "cvlayer", "st-invite", kSubflowGrowCap, kRelayLanesCap});
  return out;
}

Status send_offer(const SignalLink& link, const Offer& o) {
  return offer_envelope(link, EnvelopeKind::Offer, build_offer_payload(o));
}

Status send_answer(const SignalLink& link, const Offer& o) {
  return offer_envelope(link, EnvelopeKind::Answer, build_offer_payload(o));
}

}  // namespace zorva::signal
