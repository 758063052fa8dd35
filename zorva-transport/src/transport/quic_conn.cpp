// PeerConn over one QUIC connection.
#include <zorva/transport/quic_conn.hpp>

#include <zorva/transport/sas.hpp>
#include <zorva/transport/texts.hpp>

namespace zorva::transport {

// Adapts a QUIC connection to the PeerConn interface by forwarding each call to conn_. The stream
// calls suspend until the connection answers, pass its error on, and otherwise move the stream
// halves to the caller as the generic peer types. No state is kept or locked here.
BiStream to_bi_stream(QuicBiStream s) { return BiStream{std::move(s.send), std::move(s.recv)}; }

asio::awaitable<Result<BiStream>> QuicConn::open_bi() {
  auto s = co_await conn_->open_bi();
  if (!s) co_return unexpected(std::move(s).error());
  co_return to_bi_stream(std::move(*s));
}

asio::awaitable<Result<BiStream>> QuicConn::accept_bi() {
  auto s = co_await conn_->accept_bi();
  if (!s) co_return unexpected(std::move(s).error());
  co_return to_bi_stream(std::move(*s));
}

asio::awaitable<Result<std::unique_ptr<PeerSend>>> QuicConn::open_uni() {
  auto s = co_await conn_->open_uni();
  if (!s) co_return unexpected(std::move(s).error());
  // Ownership moves into a pointer to the generic interface, leaving s empty.
  co_return std::unique_ptr<PeerSend>(std::move(*s));
}

asio::awaitable<Result<std::unique_ptr<PeerRecv>>> QuicConn::accept_uni() {
  auto s = co_await conn_->accept_uni();
  if (!s) co_return unexpected(std::move(s).error());
  co_return std::unique_ptr<PeerRecv>(std::move(*s));
}

asio::awaitable<void> QuicConn::closed() { co_await conn_->closed(); }

void QuicConn::close(std::uint32_t code, ByteSpan reason) { conn_->close(code, reason); }

std::optional<std::string> QuicConn::peer_fingerprint() const { return conn_->peer_fingerprint(); }

Result<std::array<std::uint8_t, 32>> QuicConn::export_keying_material() {
  auto k = conn_->export_keying_material(SAS_EXPORTER_LABEL);
  // Unlike the stream calls, this drops the connection's own error and reports one fixed text.
  if (!k) return fail(std::string(texts::kExportFailed));
  return *k;
}

}  // namespace zorva::transport
