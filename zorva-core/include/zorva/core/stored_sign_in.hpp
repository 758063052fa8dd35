// The saved sign-in (`Stored`) as the credential store keeps it: one compact
// JSON object in item "tokens" of service "zorva.auth".
#pragma once

#include <zorva/core/result.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace zorva::core {

struct Stored {
  std::string refresh_token;
  std::string subject;
  std::string username;
  std::optional<std::string> email;
  std::optional<std::string> picture;
  std::optional<std::string> plan;
  std::string issuer;
  std::string client_id;
};

// Reads the record: the five texts required, the three optional ones absent,
// null or a text; other keys ignored; a repeated key, another JSON type or
// trailing text is an error. The error is the JSON reader's text.
Result<Stored> parse_stored_sign_in(std::string_view json);

// The compact stored form, keys in record order, absent optionals as null.
std::string write_stored_sign_in(const Stored& stored);

// Reads item "tokens": the record, nothing when no sign-in is stored, the
// token store's error, or "stored token parse: <reader error>". Blocking.
Result<std::optional<Stored>> load_stored_sign_in();

}  // namespace zorva::core
