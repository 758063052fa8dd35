// Error replies on the control stream as the user sees them, and the texts
// with which a transfer is refused when the SAS was not confirmed.
#pragma once

#include <zorva/core/result.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace zorva::agent {

// "peer error: " + cleaned code (64 characters) + " " + cleaned message (256
// characters), or "peer error" when the body is not a readable ProtoError.
std::string read_control_ack(std::string_view body);
// The failure that ProtoError body makes: read_control_ack's text, marked
// as the peer's own (`kPeerSaid`).
Error peer_said_error(std::string_view body);
Unexpected<Error> fail_peer_said(std::string_view body);

// Drops control characters (C0, DEL, C1), U+061C, U+200B..U+200F, U+202A..U+202E,
// U+2066..U+2069 and U+FEFF; keeps at most `max_chars` characters.
std::string sanitize_peer_text(std::string_view text, std::size_t max_chars);

// Whether a ProtoError body parses and its code is exactly "paused".
bool is_pause_reply(std::string_view body);

// The refusal text for role 0 ("send") or 1 ("receive"); `handler_installed`
// says whether the program has a SAS confirmation handler.
std::string sas_abort_message(std::uint8_t role, bool handler_installed);
// This side's end when its SAS was not confirmed: that text, of kind
// SasRejected.
Error sas_abort_error(std::uint8_t role, bool handler_installed);

}  // namespace zorva::agent
