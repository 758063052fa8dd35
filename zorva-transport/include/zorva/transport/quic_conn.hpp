// `PeerConn` over one QUIC connection (the ICE path and the LAN path).
#pragma once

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

  const std::shared_ptr<QuicEndpoint>& endpoint() const { return endpoint_; }

 private:
  std::shared_ptr<QuicConnection> conn_;
  std::shared_ptr<QuicEndpoint> endpoint_;
};

// Both halves of a QUIC stream as peer-stream halves.
BiStream to_bi_stream(QuicBiStream s);

// Whether this process has made a QUIC connection (either side, any path).
// A released connection still ends on its engine: its closing packet and the
// acknowledgements it owes (held up to the acknowledgement delay) go out
// from there, so a program that made one lets its engines run to its end.
bool quic_connection_made();

}  // namespace zorva::transport
