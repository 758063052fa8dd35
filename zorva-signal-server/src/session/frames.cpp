/*
 * Builds the JSON text of the hub's outgoing frames and returns it to the caller, which does the
 * sending. The short frames are joined from string pieces with each inserted text quoted as JSON;
 * those with richer payloads fill a JSON object, wrap it in an envelope and serialise that.
 * Nothing is kept between calls, and the one outside input is the environment, which TurnEnv::read
 * copies out for turn_frame.
 */
#include "session/frames.hpp"

#include <cstdlib>

#include <zorva/core/turn_credentials.hpp>
#include <zorva/server/env.hpp>
#include <zorva/server/hub_texts.hpp>
#include <zorva/signal/envelope.hpp>

namespace zorva::server {

std::string json_string_literal(std::string_view s) { return json::quote(s); }

// Needs no JSON object, which is why version_reject_frame can fall back on it when building its
// own payload throws.
std::string error_frame(std::string_view code, std::string_view message) {
  return "{\"type\":\"error\",\"code\":" + json_string_literal(code) + ",\"payload\":{\"message\":" +
         json_string_literal(message) + "}}";
}

// The relaying case closes the object at once, so a missing payload means that the relay is
// available.
std::string peer_joined_frame(std::string_view code, bool relays) {
  return "{\"type\":\"peerJoined\",\"code\":" + json_string_literal(code) +
         (relays ? "}" : ",\"payload\":{\"relay\":false}}");
}

std::string bye_frame(std::string_view code) {
  return "{\"type\":\"bye\",\"code\":" + json_string_literal(code) + "}";
}

std::string assign_frame(std::string_view code, std::string_view room) {
  return "{\"type\":\"assign\",\"code\":" + json_string_literal(code) + ",\"payload\":{\"room\":" +
         json_string_literal(room) + "}}";
}

// Two codes travel in this frame: the envelope's is the room code, the payload's is the reason for
// the refusal.
std::string version_reject_frame(std::string_view code, std::string_view message,
                                 std::string_view min_app, std::string_view update_url) {
  try {
    json::Value p = json::Value::object();
    p["code"] = hub_texts::kUpgradeRequired;
    p["message"] = std::string(message);
    if (!min_app.empty()) p["minApp"] = std::string(min_app);
    if (!update_url.empty()) p["updateUrl"] = std::string(update_url);
    signal::Envelope e;
    e.type = signal::EnvelopeKind::Error;
    e.code = std::string(code);
    e.payload = std::move(p);
    return signal::envelope_to_json(e);
  } catch (const std::exception&) {
    // The fallback loses the reason code, the minimum version and the address as separate members,
    // but the client still gets the message.
    return error_frame(code, message);
  }
}

// Version "1.2.0" with verdict "belowFloor" and minimum "1.3.0" gives "version mismatch: zorva
// 1.2.0 is below the supported minimum 1.3.0", then the tail. A verdict that is neither "blocked"
// nor "belowFloor" gets the baseline text.
VersionRefusal version_refusal_message(std::string_view update_url, std::string_view verdict,
                                       std::string_view version, std::string_view min_app) {
  std::string shown = version.empty() ? std::string("(unversioned)") : "zorva " + std::string(version);
  std::string tail = update_url.empty() ? std::string(" \u2014 ") + hub_texts::kNoUpdateAddress
                                        : " \u2014 update at " + std::string(update_url);
  VersionRefusal r;
  r.update_url = std::string(update_url);
  if (verdict == "blocked") {
    r.message = "version mismatch: " + shown + " has a known critical defect and is refused" + tail;
  } else if (verdict == "belowFloor") {
    // Set in this branch alone, so version_reject_frame leaves "minApp" out for the other
    // verdicts.
    r.min_app = std::string(min_app);
    r.message = "version mismatch: " + shown + " is below the supported minimum " + r.min_app + tail;
  } else {
    r.message = "version mismatch: " + shown + " predates the supported baseline" + tail;
  }
  return r;
}

// Empty texts and lists are left out, while "maxBytes" and "plan" are present even when they are 0
// or empty.
json::Value limits_payload(const LimitsInfo& l) {
  // nlohmann objects keep their members in ascending byte order.
  json::Value p = json::Value::object();
  if (!l.disabled_caps.empty()) p["disabledCaps"] = l.disabled_caps;
  if (!l.hard_after.empty()) p["hardAfter"] = l.hard_after;
  if (!l.latest_app.empty()) p["latestApp"] = l.latest_app;
  p["maxBytes"] = l.max_bytes;
  if (!l.min_app.empty()) p["minApp"] = l.min_app;
  if (!l.notice.empty()) p["notice"] = l.notice;
  p["plan"] = l.plan;
  if (!l.server_caps.empty()) p["serverCaps"] = l.server_caps;
  if (!l.update_url.empty()) p["updateUrl"] = l.update_url;
  return p;
}

std::string limits_frame(std::string_view code, const LimitsInfo& l) {
  signal::Envelope e;
  e.type = signal::EnvelopeKind::Limits;
  e.code = std::string(code);
  e.payload = limits_payload(l);
  return signal::envelope_to_json(e);
}

// The empty list makes limits_payload drop "serverCaps" altogether.
std::vector<std::string> server_caps(bool tag_service) {
  if (!tag_service) return {};
  return {"tag", "chat"};
}

// 524288000 is 500 * 1024 * 1024. An empty or unknown plan name also gives 0.
std::uint64_t plan_max_bytes(std::string_view plan) { return plan == "free" ? 524288000ull : 0; }

namespace {
// A value that is not valid UTF-8 counts as unset, since these texts may end up in a JSON frame.
// The result is a copy, independent of the environment's own storage.
std::optional<std::string> raw_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string_view trim_ws(std::string_view s) { return trim_unicode(s); }
}  // namespace

TurnEnv TurnEnv::read() {
  // The values are matched to the members by position: urls, secret, ttl.
  return TurnEnv{raw_env("ZORVA_TURN_URL"), raw_env("ZORVA_TURN_SECRET"), raw_env("ZORVA_TURN_TTL")};
}

// Needs at least one non-blank URL and a non-blank secret. The URLs are a comma list with blanks
// trimmed and empty pieces skipped: "turn:a, ,turn:b" gives two entries.
std::optional<std::string> turn_frame(const TurnEnv& env, std::string_view code, std::uint64_t now) {
  if (!env.urls) return std::nullopt;
  std::vector<std::string> urls;
  std::string_view rest = *env.urls;
  for (;;) {
    auto comma = rest.find(',');
    // With no comma left, substr(0, npos) takes the whole rest, so the last piece is handled
    // before the loop ends.
    auto piece = trim_ws(rest.substr(0, comma));
    if (!piece.empty()) urls.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (urls.empty() || !env.secret) return std::nullopt;
  std::string secret(trim_ws(*env.secret));
  if (secret.empty()) return std::nullopt;
  // Stays in force when the lifetime is unset or does not parse as a number.
  std::uint64_t ttl = 3600;
  if (env.ttl)
    if (auto v = parse_unsigned(trim_ws(*env.ttl))) ttl = *v;
  auto cred = core::turn_rest_credential(secret, ttl, now);
  json::Value p = json::Value::object();
  // The payload carries the username and password derived from the secret, not the configured
  // secret text.
  p["credential"] = cred.password;
  p["urls"] = urls;
  p["username"] = cred.username;
  signal::Envelope e;
  e.type = signal::EnvelopeKind::Turn;
  e.code = std::string(code);
  e.payload = std::move(p);
  return signal::envelope_to_json(e);
}

}  // namespace zorva::server
