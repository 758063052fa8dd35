// `PeerConn` over one QUIC connection (the ICE path and the LAN path).
#pragma once

#include <chrono>
#include <memory>

#include <zorva/transport/peer_conn.hpp>
#include <zorva/transport/quic_endpoint.hpp>

namespace zorva::transport {

// Holds the connection and the endpoint it runs on (so the endpoint lives at
// least as long). No lock of its own: the QUIC layer serialises access.
class QuicConn final : public PeerConn {
 public:
  QuicConn(std::shared_ptr<QuicConnection> conn, std::shared_ptr<QuicEndpoint> endpoint)
      : conn_(std::move(conn)), endpoint_(std::move(endpoint)) {}

  asio::awaitable<Result<BiStream>> open_bi() override;
  asio::awaitable<Result<BiStream>> accept_bi() override;
  asio::awaitable<Result<std::unique_ptr<PeerSend>>> open_uni() override;
  asio::awaitable<Result<std::unique_ptr<PeerRecv>>> accept_uni() override;
  asio::awaitable<void> closed() override;
  void close(std::uint32_t code, ByteSpan reason) override;
  std::optional<std::string> peer_fingerprint() const override;
  // "export keying material failed" when the TLS layer refuses.
  Result<std::array<std::uint8_t, 32>> export_keying_material() override;
  std::shared_ptr<QuicConnection> quic_connection() const override { return conn_; }
  std::optional<std::string> peer_close_reason() const override { return conn_->peer_close_reason(); }
  std::optional<std::uint32_t> peer_close_code() const override { return conn_->peer_close_code(); }

  const std::shared_ptr<QuicEndpoint>& endpoint() const { return endpoint_; }

 private:
  std::shared_ptr<QuicConnection> conn_;
  std::shared_ptr<QuicEndpoint> endpoint_;
};

// Both halves of a QUIC stream as peer-stream halves.
BiStream to_bi_stream(QuicBiStream s);

// Waits up to `within` until every QUIC connection of this process that the
// application has released or closed (either side, any path) has handed its
// closing packet (RFC 9000 section 10.2) to its socket, or its endpoint has
// stopped: once its close is out a connection owes its peer nothing more,
// not even the acknowledgements it was holding back. Connections still held
// are not waited for. True at once when none is owed; false when a close
// still waits for its engine. Any thread but an engine's.
bool quic_ends_sent(std::chrono::milliseconds within);

// Closes every QUIC connection of this process still open (as
// QuicConnection::close does, with `code` and `reason`): for a program
// about to end, whose handles may still be held by tasks that would only
// let go in its teardown. What each then owes its peer is its closing
// packet (quic_ends_sent).
void close_open_quic_connections(std::uint32_t code = 0, ByteSpan reason = {});

}  // namespace zorva::transport
