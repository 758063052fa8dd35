// The peer link as the layers above the transport see it: one `PeerConn` per
// link, whatever carries it (one QUIC connection, bonded QUIC connections, or
// the HTTPS transport's TLS lanes).
#pragma once

#include <zorva/transport/peer_stream.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorva::transport {

// The QUIC wrapper's shared connection handle (defined by the QUIC layer).
class QuicConnection;

// A bidirectional stream as its two halves.
struct BiStream {
  std::unique_ptr<PeerSend> send;
  std::unique_ptr<PeerRecv> recv;
};

// A bidirectional stream and the bonded-interface slot it was opened on.
struct SlotStream {
  std::unique_ptr<PeerSend> send;
  std::unique_ptr<PeerRecv> recv;
  std::size_t slot = 0;
};

// Per-link bytes written, in the order of the links.
using LinkCounts = std::vector<std::pair<std::string, std::uint64_t>>;

// One object per peer link, shared (std::shared_ptr) by every task of a
// transfer; every operation may run concurrently with any other, from any
// executor. Fallible operations fail with texts that are contract (the
// transfer session classifies them); stream halves fail with I/O errors.
class PeerConn {
 public:
  virtual ~PeerConn() = default;

  // 1. A new bidirectional stream.
  virtual asio::awaitable<Result<BiStream>> open_bi() = 0;
  // 2. The next bidirectional stream the peer opened.
  virtual asio::awaitable<Result<BiStream>> accept_bi() = 0;
  // 3. A new unidirectional stream (send half only).
  virtual asio::awaitable<Result<std::unique_ptr<PeerSend>>> open_uni() = 0;
  // 4. The next unidirectional stream the peer opened (receive half only).
  virtual asio::awaitable<Result<std::unique_ptr<PeerRecv>>> accept_uni() = 0;
  // 5. Completes once the connection has ended (as each implementation
  // defines it); completes at once when it already has.
  virtual asio::awaitable<void> closed() = 0;
  // 6. Closes the connection at once with an application error code and
  // reason, both of which the peer is told (peer_close_code,
  // peer_close_reason). The code says why to a program; the reason is its
  // words for people (and for older peers, which read no code).
  virtual void close(std::uint32_t code, ByteSpan reason) = 0;
  // 7. Fingerprint (64 lowercase hex digits) of the peer's certificate.
  virtual std::optional<std::string> peer_fingerprint() const = 0;
  // 8. 32 bytes of keying material for the SAS exchange.
  virtual Result<std::array<std::uint8_t, 32>> export_keying_material() = 0;
  // 9. (link label, bytes written) per link.
  virtual LinkCounts link_counters() const { return {}; }
  // 10. Number of subflows or lanes.
  virtual std::size_t subflow_count() const { return 1; }
  // 11. Prepares up to `wanted` lanes ahead of need (returns at once).
  virtual void warm_lanes(std::size_t wanted) { (void)wanted; }
  // 12. The underlying QUIC connection, where there is one.
  virtual std::shared_ptr<QuicConnection> quic_connection() const { return nullptr; }
  // 13. A new bidirectional stream with its slot index (default: open_bi, slot 0).
  virtual asio::awaitable<Result<SlotStream>> open_bi_with_slot() {
    auto bi = co_await open_bi();
    if (!bi) co_return unexpected(std::move(bi).error());
    co_return SlotStream{std::move(bi->send), std::move(bi->recv), 0};
  }
  // 14. A new bidirectional stream on a given slot (default: ignores the slot).
  virtual asio::awaitable<Result<SlotStream>> open_bi_on(std::size_t slot) {
    (void)slot;
    co_return co_await open_bi_with_slot();
  }
  // 15. The reason the peer gave when it closed the link (the reason of its
  // `close`), once that end has arrived; none while the link stands, or
  // when it ended otherwise. Any thread.
  virtual std::optional<std::string> peer_close_reason() const { return std::nullopt; }
  // 16. The application error code of the peer's `close`, once that end has
  // arrived (0 when it named none, as older peers do); none while the link
  // stands, or when it ended otherwise. Any thread.
  virtual std::optional<std::uint32_t> peer_close_code() const { return std::nullopt; }
  // 17. Whether the link ended because the peer stopped answering on it (a
  // socket of the HTTPS transport timed out) rather than being closed or
  // reset; a QUIC link says so through its connection (quic_connection).
  // Any thread.
  virtual bool timed_out() const { return false; }
};

}  // namespace zorva::transport
