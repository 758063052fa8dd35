// The SAS confirmation gate: after the route choice, decides whether the user
// must confirm the short authentication string before any file moves, asks
// the program's handler when needed and remembers confirmed peers for the life
// of the process (a reconnect of the same transfer does not ask again).
// Without a handler the gate answers no (fails closed).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zorva::agent {

struct SasConfirmRequest {
  std::string sas;
  std::string peer_fingerprint;
  std::string code;
  std::optional<std::string> peer_identity;
  bool role = false;  // false: "sending", true: "receiving"
  bool relayed = false;
  bool peer_require_verify = false;
  std::uint8_t path_kind = 1;
};

struct PeerLink;
// The question about a link's SAS, asked for the side that sends
// (`receiving` false) or receives in the room of `code`.
SasConfirmRequest sas_request_for(const PeerLink& link, std::string code, bool receiving);

// The program's question to the user; answers true when the user confirmed.
using SasConfirmHandler = std::function<boost::asio::awaitable<bool>(SasConfirmRequest)>;

// Process-wide security settings, set by each program at start-up and on every
// settings change; safe to call from any thread.
enum class SecurityLevel : std::uint8_t { Simple = 0, Standard = 1, Paranoid = 2 };
void set_enforce_verification(bool on);
bool verification_enforced();
void set_security_level(SecurityLevel level);
// "simple", "standard" or "paranoid"; any other text leaves the level alone
// and returns false.
bool set_security_profile(std::string_view name);
SecurityLevel security_level();
void set_sas_confirm_handler(SasConfirmHandler handler);  // empty function: none
bool sas_confirm_handler_installed();

// This side's wish that the peer verifies too (the `require_verify` of its
// descriptions): the enforcement switch, or the "paranoid" level.
bool sas_verification_required();

// Whether the user must confirm, from the settings, the peer's wish and the
// room kind (codes that begin with "t#" are tag rooms).
bool sas_verification_needed(bool enforce, SecurityLevel level, bool peer_require_verify, std::string_view code);

// True: the transfer may go on. Runs on the caller's task; any number of
// sessions may wait in it at once. Never holds a lock while awaiting.
boost::asio::awaitable<bool> await_sas_confirmation(SasConfirmRequest req);

}  // namespace zorva::agent
