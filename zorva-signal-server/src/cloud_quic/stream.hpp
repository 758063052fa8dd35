// The stream protocol of the cloud QUIC plane: every bidirectional stream
// carries one request, a 4-byte big-endian length (1..65536) and a JSON
// `StreamHeader`. A header with "op" is a speed test (status byte, then the
// operation; see speedtest/ops.hpp); without it the stream uploads "size"
// bytes of file into the caller's cloud storage and is answered with one
// JSON object ({"ok":true,"size":n} or {"error","ok":false,"status"}).
//
// Runs as a task of its own per stream on any runtime thread; it uses only
// its own stream and never closes the connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <zorva/core/result.hpp>
#include <zorva/server/app_state.hpp>
#include <zorva/transport/peer_stream.hpp>

namespace zorva::server::cloud_quic {

// One stream request; logs a failure as the debug event
// "cloud_quic_stream_err" with its reason.
boost::asio::awaitable<void> cloud_stream_task(std::shared_ptr<AppState> s, std::unique_ptr<transport::PeerSend> send,
                                               std::unique_ptr<transport::PeerRecv> recv, IpAddr client);

// The request; the error is the log reason ("header len: timeout",
// "header: <error>", "header json: <error>", "reply: <error>", ...).
// Whatever the client is told was written before it returns.
boost::asio::awaitable<Status> handle_cloud_stream(std::shared_ptr<AppState> s, transport::PeerSend& send,
                                                   std::unique_ptr<transport::PeerRecv> recv, IpAddr client);

// Status of an upload failure by its text: "quota…" 507; "ingress…" or
// "egress…" 429; containing "path", "reserved" or "size" 400; else 500.
std::uint16_t status_for_upload_error(std::string_view text);

}  // namespace zorva::server::cloud_quic
