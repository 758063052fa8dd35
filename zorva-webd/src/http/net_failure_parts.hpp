// The catalogue form of a network failure (or of a profile key the server
// does not hold) in a JSON reply, beside the words it came in: the page says
// it in its own language.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include <zorva/core/net_failure.hpp>
#include <zorva/webd/texts.hpp>

namespace zorva::webd {

// Sets "<field>Key" and "<field>Values" ({server}) in `body` when `kind`
// has a text of its own; the "<field>" member keeps the words.
inline void add_net_failure(nlohmann::json& body, core::NetFailure kind, const std::string& server,
                            const std::string& field = "error") {
  const auto key = core::net_failure_key(kind);
  if (key.empty()) return;
  body[field + "Key"] = std::string(key);
  body[field + "Values"] = nlohmann::json{{"server", server}};
}

// The same of an error whose code carries its kind: a network failure
// (`core::net_failure_code`) or a server's refusal (`core::server_refusal_code`).
inline void add_failure_kind(nlohmann::json& body, int code, const std::string& server,
                             const std::string& field = "error") {
  const auto refusal = core::server_refusal_key(core::server_refusal_of_code(code));
  if (refusal.empty()) return add_net_failure(body, core::net_failure_of_code(code), server, field);
  body[field + "Key"] = std::string(refusal);
  body[field + "Values"] = nlohmann::json{{"server", server}};
}

// A profile-key fetch's failure: the server's answer that it holds no key
// ("<field>Key" alone: its text takes no value), else a network failure of
// a known kind.
inline void add_key_fetch_failure(nlohmann::json& body, bool key_gone, core::NetFailure kind,
                                  const std::string& server, const std::string& field = "error") {
  if (key_gone)
    body[field + "Key"] = std::string(texts::kKeyNotFoundKey);
  else
    add_net_failure(body, kind, server, field);
}

}  // namespace zorva::webd
