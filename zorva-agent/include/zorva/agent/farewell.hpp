// A side's farewell after it ended a transfer whose end its peer may not
// have seen (the link went away at the end): one bye through the hub (see
// signal::Farewell), kept there for the peer's return. Its MAC is keyed from
// the keying material of the last link the two shared, so the peer that
// comes back in the same run knows it for this transfer's; the hub, or a
// restarted program without that link, can only take it as a hint.
#pragma once

#include <zorva/core/blake3.hpp>
#include <zorva/signal/payloads.hpp>
#include <zorva/transport/peer_conn.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace zorva::agent {

// The farewell key of a link (nothing when it exports no keying material).
std::optional<core::Blake3Key> farewell_key(transport::PeerConn& conn);

// The farewell of the side `from_receiver` for the transfer `transfer_id` in
// the room `code`.
signal::Farewell make_farewell(const core::Blake3Key& key, bool from_receiver, std::string_view code,
                               std::string_view transfer_id);
// Whether `f` is that farewell (MAC compared in constant time).
bool farewell_proven(const core::Blake3Key& key, bool from_receiver, std::string_view code,
                     std::string_view transfer_id, const signal::Farewell& f);

}  // namespace zorva::agent
