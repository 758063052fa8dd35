/*
 * Converts the payloads of the signaling messages between JSON and structs, and sends two of them,
 * stats and the SAS commitment, over a link. Parsers that return a Result track their required
 * fields with flags or an optional and report the missing ones; the bye parsers return an empty
 * optional instead, since a plain bye is normal. Writers mostly leave out empty or zero optional
 * fields, so a missing key and a default value look the same to the receiver.
 */
#include <zorva/core/base64.hpp>
#include <zorva/signal/payloads.hpp>

#include <array>

namespace zorva::signal {

namespace {

std::vector<std::string> read_string_list(json::Reader& r) {
  std::vector<std::string> out;
  r.read_seq([&](json::Reader& r) { out.push_back(r.read_string()); });
  return out;
}

// The leader's plan when it is a list of names; anything else (another
// build's form of it) is read as no plan, so that the commitment itself
// still counts.
std::vector<std::string> plan_or_none(const json::Value& v) {
  // A single entry that is not a string discards the whole list: ["a", 3] gives no plan, not
  // ["a"].
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Lets callers name T and pass a bare lambda, which converts to std::function; T could not be
// deduced from the lambda itself.
template <class T>
Result<T> from_payload(const json::Value& v, const std::function<T(json::Reader&)>& read) {
  return json::read_from_value<T>(v, read);
}

// Reads a record with one required string field.
Result<std::string> single_string(const json::Value& v, std::string_view name, std::string_view key) {
  return from_payload<std::string>(v, [&](json::Reader& r) {
    // The optional separates a missing key from an empty string: {"room": ""} is a valid value, {}
    // is an error.
    std::optional<std::string> s;
    std::string_view keys[] = {key};
    // The field index is ignored because there is only one key it could stand for.
    auto form = r.read_struct(name, keys, [&](std::size_t, json::Reader& r) { s = r.read_string(); });
    if (!s) r.missing_field(form, name, 1, key);
    return *s;
  });
}

}  // namespace

Result<Join> parse_join(const json::Value& payload) {
  return from_payload<Join>(payload, [](json::Reader& r) {
    Join j;
    // code and role are required; the other five keys may be missing, which leaves their fields at
    // the defaults.
    bool code = false, role = false;
    auto form = r.read_struct(
        "Join", {"code", "role", "allowFanout", "appVersion", "platform", "sigRev", "wireRev"},
        [&](std::size_t f, json::Reader& r) {
          switch (f) {
            case 0: j.code = r.read_string(); code = true; break;
            case 1: j.role = read_role(r); role = true; break;
            case 2: j.allow_fanout = r.read_bool(); break;
            case 3: j.app_version = r.read_string(); break;
            case 4: j.platform = r.read_string(); break;
            case 5: j.sig_rev = r.read_u32(); break;
            case 6: j.wire_rev = r.read_u32(); break;
          }
        });
    // The number passed along is the length of the field list above, so it has to change when a
    // field is added.
    if (!code) r.missing_field(form, "Join", 7, "code");
    if (!role) r.missing_field(form, "Join", 7, "role");
    return j;
  });
}

json::Value join_to_value(const Join& j) {
  // All seven keys are written, defaults included, unlike most writers here that skip them.
  return json::Value{{"code", j.code},           {"role", std::string(role_name(j.role))},
                     {"allowFanout", j.allow_fanout}, {"appVersion", j.app_version},
                     {"platform", j.platform},   {"sigRev", j.sig_rev},
                     {"wireRev", j.wire_rev}};
}

Result<Candidate> parse_candidate(const json::Value& payload) {
  // The shared reader does the checking; this and its siblings below only wrap the string in their
  // own type and pass an error on unchanged.
  auto s = single_string(payload, "Candidate", "candidate");
  if (!s) return unexpected(s.error());
  return Candidate{*s};
}
json::Value candidate_to_value(const Candidate& c) { return json::Value{{"candidate", c.candidate}}; }

Result<Fingerprint> parse_fingerprint_payload(const json::Value& payload) {
  auto s = single_string(payload, "Fingerprint", "fingerprint");
  if (!s) return unexpected(s.error());
  return Fingerprint{*s};
}

Result<RelayData> parse_relay_data(const json::Value& payload) {
  auto s = single_string(payload, "RelayData", "data");
  if (!s) return unexpected(s.error());
  return RelayData{*s};
}
json::Value relay_data_to_value(const RelayData& d) { return json::Value{{"data", d.data}}; }

Result<Assign> parse_assign(const json::Value& payload) {
  auto s = single_string(payload, "Assign", "room");
  if (!s) return unexpected(s.error());
  return Assign{*s};
}
json::Value assign_to_value(const Assign& a) { return json::Value{{"room", a.room}}; }

Result<SignalError> parse_signal_error(const json::Value& payload) {
  return from_payload<SignalError>(payload, [](json::Reader& r) {
    SignalError e;
    // Only message is required. An error without code, minApp or updateUrl parses, and
    // signal_error_to_value leaves those keys out again when they are empty.
    bool message = false;
    auto form = r.read_struct("SignalError", {"message", "code", "minApp", "updateUrl"},
                              [&](std::size_t f, json::Reader& r) {
                                switch (f) {
                                  case 0: e.message = r.read_string(); message = true; break;
                                  case 1: e.code = r.read_string(); break;
                                  case 2: e.min_app = r.read_string(); break;
                                  case 3: e.update_url = r.read_string(); break;
                                }
                              });
    if (!message) r.missing_field(form, "SignalError", 4, "message");
    return e;
  });
}

json::Value signal_error_to_value(const SignalError& e) {
  json::Value v{{"message", e.message}};
  if (!e.code.empty()) v["code"] = e.code;
  if (!e.min_app.empty()) v["minApp"] = e.min_app;
  if (!e.update_url.empty()) v["updateUrl"] = e.update_url;
  return v;
}

Result<TurnConfig> parse_turn_config(const json::Value& payload) {
  return from_payload<TurnConfig>(payload, [](json::Reader& r) {
    TurnConfig t;
    // All three keys must be present, though an empty urls list or an empty username is accepted.
    bool urls = false, user = false, cred = false;
    auto form = r.read_struct("TurnConfig", {"urls", "username", "credential"},
                              [&](std::size_t f, json::Reader& r) {
                                switch (f) {
                                  case 0: t.urls = read_string_list(r); urls = true; break;
                                  case 1: t.username = r.read_string(); user = true; break;
                                  case 2: t.credential = r.read_string(); cred = true; break;
                                }
                              });
    if (!urls) r.missing_field(form, "TurnConfig", 3, "urls");
    if (!user) r.missing_field(form, "TurnConfig", 3, "username");
    if (!cred) r.missing_field(form, "TurnConfig", 3, "credential");
    return t;
  });
}

json::Value turn_config_to_value(const TurnConfig& t) {
  // Nothing is skipped when empty: parse_turn_config would reject the result if a key were
  // missing.
  return json::Value{{"urls", t.urls}, {"username", t.username}, {"credential", t.credential}};
}

Result<SasCommit> parse_sas_commit(const json::Value& payload) {
  return from_payload<SasCommit>(payload, [](json::Reader& r) {
    SasCommit c;
    bool commit = false;
    auto form = r.read_struct("SasCommit", {"commit", "phase", "epoch", "plan"},
                              [&](std::size_t f, json::Reader& r) {
                                switch (f) {
                                  case 0: c.commit = r.read_string(); commit = true; break;
                                  case 1: c.phase = r.read_string(); break;
                                  case 2: c.epoch = r.read_u32(); break;
                                  // The value is read whole before its shape is looked at, so a
                                  // plan of another form is consumed and dropped instead of
                                  // failing the message.
                                  case 3: c.plan = plan_or_none(r.read_value()); break;
                                }
                              });
    if (!commit) r.missing_field(form, "SasCommit", 4, "commit");
    return c;
  });
}

json::Value sas_commit_to_value(const SasCommit& c) {
  json::Value v{{"commit", c.commit}};
  if (!c.phase.empty()) v["phase"] = c.phase;
  // An epoch of 0 is not written, so on the wire it looks the same as no epoch.
  if (c.epoch != 0) v["epoch"] = c.epoch;
  if (!c.plan.empty()) v["plan"] = c.plan;
  return v;
}

// No field is required: {} gives an outcome with the defaults. A value of the wrong type still
// fails the whole stats message, because the same reader is in use.
RungOutcome read_rung_outcome(json::Reader& r) {
  RungOutcome o;
  r.read_struct("RungOutcome", {"rung", "ms", "err"}, [&](std::size_t f, json::Reader& r) {
    switch (f) {
      case 0: o.rung = r.read_string(); break;
      case 1: o.ms = r.read_u64(); break;
      case 2: o.err = r.read_string(); break;
    }
  });
  return o;
}

Result<Stats> parse_stats(const json::Value& payload) {
  return from_payload<Stats>(payload, [](json::Reader& r) {
    Stats s;
    // Here too every key is optional, so there are no flags to keep and nothing to check
    // afterwards.
    r.read_struct("Stats", {"transport", "bytes", "files", "rungs"}, [&](std::size_t f, json::Reader& r) {
      switch (f) {
        case 0: s.transport = r.read_string(); break;
        case 1: s.bytes = r.read_u64(); break;
        case 2: s.files = r.read_u32(); break;
        case 3: r.read_seq([&](json::Reader& r) { s.rungs.push_back(read_rung_outcome(r)); }); break;
      }
    });
    return s;
  });
}

json::Value stats_to_value(const Stats& s) {
  json::Value v = json::Value::object();
  if (!s.transport.empty()) v["transport"] = s.transport;
  // bytes is written even when zero, so the object always has at least this key.
  v["bytes"] = s.bytes;
  if (s.files != 0) v["files"] = s.files;
  if (!s.rungs.empty()) {
    json::Value rungs = json::Value::array();
    for (const auto& o : s.rungs) {
      // Starts as an explicit object because a default JSON value is null; an outcome with nothing
      // set must come out as {}, which read_rung_outcome can read, and keep its place in the list.
      json::Value e = json::Value::object();
      if (!o.rung.empty()) e["rung"] = o.rung;
      if (o.ms != 0) e["ms"] = o.ms;
      if (!o.err.empty()) e["err"] = o.err;
      rungs.push_back(std::move(e));
    }
    v["rungs"] = std::move(rungs);
  }
  return v;
}

// Carries neither "finished" nor "gaveUp", so both parse_farewell and parse_gave_up return nothing
// for it.
json::Value bye_payload() { return json::Value{{"message", ""}}; }

// A bye with proof of completion: the empty message stays, and the transfer id and mac sit in a
// nested "finished" object, where parse_farewell looks for them.
json::Value farewell_payload(const Farewell& f) {
  return json::Value{{"message", ""}, {"finished", json::Value{{"transferId", f.transfer_id}, {"mac", f.mac}}}};
}

std::optional<Farewell> parse_farewell(const json::Value& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find("finished");
  if (it == payload.end() || !it->is_object()) return std::nullopt;
  auto id = it->find("transferId");
  auto mac = it->find("mac");
  // The types are checked before get, which would throw on a value that is not a string.
  if (id == it->end() || mac == it->end() || !id->is_string() || !mac->is_string()) return std::nullopt;
  Farewell f{id->get<std::string>(), mac->get<std::string>()};
  // The id must have 1 to 64 bytes and the mac exactly 64 characters, the length of 32 bytes in
  // hex.
  if (f.transfer_id.empty() || f.transfer_id.size() > 64 || f.mac.size() != 64) return std::nullopt;
  for (char c : f.mac)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return f;
}

namespace {
// Each reason to give up and its word in a bye's "gaveUp"; the first is
// also written for a value that is none of them.
struct GaveUpWord {
  GaveUp why;
  std::string_view word;
};
// Searched in both directions, by reason when writing and by word when reading. The array's size
// follows from its entries, so a new reason needs only a new line; the first entry must stay the
// one meant as fallback.
constexpr std::array kGaveUpWords{
    GaveUpWord{GaveUp::TurnUnusable, "turnUnusable"},
    GaveUpWord{GaveUp::TurnNoPath, "turnNoPath"},
    GaveUpWord{GaveUp::TransportMismatch, "transportMismatch"},
};
}  // namespace

json::Value gave_up_payload(GaveUp why) {
  // Starts from the fallback word and overwrites it on a match, so a reason outside the table goes
  // out as "turnUnusable".
  std::string_view word = kGaveUpWords.front().word;
  for (const auto& w : kGaveUpWords)
    if (w.why == why) word = w.word;
  return json::Value{{"message", ""}, {"gaveUp", std::string(word)}};
}

std::optional<GaveUp> parse_gave_up(const json::Value& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find("gaveUp");
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  const auto& word = it->get_ref<const std::string&>();
  for (const auto& w : kGaveUpWords)
    if (w.word == word) return w.why;
  // Reading has no fallback: an unknown word gives nothing instead of being taken for the first
  // reason.
  return std::nullopt;
}

// Relaying is assumed unless the hub denies it with a boolean false. No payload, no "relay" key,
// or a value of another type such as 0 or "false" all give true. The order of the tests matters,
// since get<bool> is reached only for a boolean.
bool hub_relays(const std::optional<json::Value>& peer_joined_payload) {
  if (!peer_joined_payload || !peer_joined_payload->is_object()) return true;
  auto it = peer_joined_payload->find("relay");
  return it == peer_joined_payload->end() || !it->is_boolean() || it->get<bool>();
}

Status stats_envelope(const SignalLink& link, const Stats& stats) {
  return send_envelope(link, link_envelope(link, EnvelopeKind::Stats, stats_to_value(stats)));
}

Status sas_commit_envelope(const SignalLink& link, const std::array<std::uint8_t, 32>& commit,
                           const std::optional<SasPhase>& phase) {
  SasCommit c;
  // The raw 32 bytes travel as base64 text, because JSON has no binary type.
  c.commit = core::base64_encode(std::span<const std::uint8_t>(commit.data(), commit.size()));
  // Without a phase these fields keep their defaults, and sas_commit_to_value skips the ones that
  // are empty or zero.
  if (phase) {
    c.phase = phase->phase;
    c.epoch = phase->epoch;
    c.plan = phase->plan;
  }
  return send_envelope(link, link_envelope(link, EnvelopeKind::SasCommit, sas_commit_to_value(c)));
}

}  // namespace zorva::signal
