// QUIC endpoints and connections (ngtcp2 underneath, never seen here).
//
// Threading: every object here may be used from any thread and executor.
// An endpoint runs on one QUIC engine thread of its own (a small pool that
// belongs to the io_context given at creation): its socket, its timer and
// its connections' protocol state live there. Stream reads and writes meet
// it in small per-connection records and hand over at most once per call
// and per received batch, never per packet. Waiters resume on their own
// executors.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <zorva/core/result.hpp>
#include <zorva/transport/datagram_socket.hpp>
#include <zorva/transport/peer_stream.hpp>
#include <zorva/transport/quic_config.hpp>

namespace zorva::transport {

namespace detail {
struct QuicConnState;
struct QuicStreamState;
struct QuicEndpointImpl;
struct QuicEndpointGuard;
}  // namespace detail

class QuicConnection;

// Send half of a QUIC stream. `write` copies what it accepts into the
// stream's send buffer (bounded; it waits for acknowledgements when full).
class QuicSendStream final : public PeerSend {
 public:
  QuicSendStream(std::shared_ptr<QuicConnection> conn,
                 std::shared_ptr<detail::QuicStreamState> st);
  // Dropping an unfinished send half finishes it (the buffered bytes still go out).
  ~QuicSendStream() override;
  asio::awaitable<Result<std::size_t>> write(ByteSpan buf) override;
  asio::awaitable<Status> flush() override;
  asio::awaitable<Status> shutdown() override;
  asio::awaitable<Result<std::size_t>> write_vectored(std::span<const ByteSpan> bufs) override;
  bool is_write_vectored() const override { return false; }
  // Lends a send buffer of the stream (up to 256 KiB per call).
  bool takes_in_place() const override { return true; }
  asio::awaitable<Result<std::size_t>> write_in_place(std::size_t max, const Fill& fill) override;
  // Marks the end at once; "closed stream" when already finished or reset.
  asio::awaitable<Status> finish() override;
  // Waits until every byte written was acknowledged by the peer (or the stream ended).
  asio::awaitable<Status> wait_acked();
  // Waits until the stream closed: every byte and the FIN acknowledged and,
  // on a stream of both directions, the peer's end received; fails when the
  // connection ends first or the peer stopped the stream.
  asio::awaitable<Status> end_taken() override;
  std::int64_t id() const;

 private:
  std::shared_ptr<QuicConnection> conn_;
  std::shared_ptr<detail::QuicStreamState> st_;
};

// Receive half of a QUIC stream.
class QuicRecvStream final : public PeerRecv {
 public:
  QuicRecvStream(std::shared_ptr<QuicConnection> conn,
                 std::shared_ptr<detail::QuicStreamState> st);
  // Dropping it before the end asks the peer to stop sending (code 0).
  ~QuicRecvStream() override;
  asio::awaitable<Result<std::size_t>> read(MutByteSpan buf) override;
  // Wakes once per large part (up to 1 MiB) instead of per received batch.
  asio::awaitable<Status> read_exact(MutByteSpan buf) override;
  // Lends the received bytes where they lie (the stream's receive chunks of
  // 64 KiB, at most 80 of them at once); waits for all `max` (up to a
  // quarter of the stream's window), less only when the connection wants
  // its buffers read or the stream ended.
  bool lends() const override { return true; }
  asio::awaitable<Result<std::size_t>> borrow(std::size_t max, std::vector<ByteSpan>& parts) override;
  void consume(std::size_t n) override;
  std::int64_t id() const;

 private:
  static constexpr std::size_t kMaxLent = 80;
  // What is there (at least one byte), or waits until `wake` bytes are.
  asio::awaitable<Result<std::size_t>> read_some(MutByteSpan buf, std::size_t wake);
  // The same, lending up to `max` bytes in place as up to kMaxLent parts
  // (the count lent; 0 at the end of the stream); consume() drops them.
  // With `whole`, fewer than `wake` bytes are lent only after a wait (the
  // connection then wants its buffers read) or at the end of the stream.
  asio::awaitable<Result<std::size_t>> lend(std::size_t max, std::size_t wake,
                                            std::array<ByteSpan, kMaxLent>& parts, bool whole = false);
  std::shared_ptr<QuicConnection> conn_;
  std::shared_ptr<detail::QuicStreamState> st_;
};

struct QuicBiStream {
  std::unique_ptr<QuicSendStream> send;
  std::unique_ptr<QuicRecvStream> recv;
};

struct QuicStats {
  std::uint64_t cwnd = 0;
  std::uint64_t bytes_in_flight = 0;
  std::uint64_t smoothed_rtt_ns = 0;
  std::uint64_t min_rtt_ns = 0;
  std::uint64_t delivery_rate = 0;  // bytes per second
  std::uint64_t max_udp_payload = 0;
  std::uint64_t send_credit = 0;     // bytes the peer's flow control lets us send still
  std::uint64_t receive_window = 0;  // bytes the peer may send beyond what was read
  // The congestion controller the connection runs (its settings' choice).
  CongestionControl controller = CongestionControl::Cubic;
};

// A shared handle of one established connection. When the last handle
// (streams hold one each) goes away, the connection is closed with code 0.
class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
 public:
  ~QuicConnection();

  // Opens a stream; waits while the peer's stream limit is reached.
  asio::awaitable<Result<QuicBiStream>> open_bi();
  asio::awaitable<Result<std::unique_ptr<QuicSendStream>>> open_uni();
  // Streams the peer opened, in stream-ID order.
  asio::awaitable<Result<QuicBiStream>> accept_bi();
  asio::awaitable<Result<std::unique_ptr<QuicRecvStream>>> accept_uni();

  // Completes once the connection has ended (at once when it already has).
  asio::awaitable<void> closed();
  // The recorded close reason, once the connection has ended.
  std::optional<std::string> close_reason() const;
  // The reason phrase of the peer's application close (the reason of its
  // `close`), once the connection has ended so; none otherwise.
  std::optional<std::string> peer_close_reason() const;
  // The application error code of that close (0 when it named none), once
  // the connection has ended so; none otherwise, and for a code that does
  // not fit 32 bits.
  std::optional<std::uint32_t> peer_close_code() const;
  // Whether the connection ended timed out: its idle or handshake timeout
  // passed, or end_timed_out ended it (close_reason() then reads "timed out").
  bool timed_out() const;
  // Whether the connection ended itself as lost datagrams wedged its
  // congestion window (QuicTransportSettings::wedged_close_code; the peer
  // was told with that code).
  bool datagrams_wedged() const;
  // Closes at once with an application error code and reason.
  void close(std::uint32_t code, ByteSpan reason);
  // Ends at once as a connection whose idle timeout passed does
  // (close_reason() reads "timed out"): for a path under it that stopped
  // answering. The peer is told so, should it still hear.
  void end_timed_out();

  std::optional<std::string> peer_fingerprint() const;
  // RFC 8446 exporter on the connection's TLS session (empty context, 32 bytes).
  Result<std::array<std::uint8_t, 32>> export_keying_material(std::string_view label) const;

  // Unreliable datagrams (RFC 9221). Sending queues without waiting; the
  // queue keeps at most the datagram send buffer (oldest dropped).
  Status send_datagram(ByteSpan data);
  // The same, but waits while the queue has no room for `data` instead of
  // dropping older datagrams (an empty queue always takes one).
  asio::awaitable<Status> send_datagram_wait(ByteSpan data);
  // The same, waiting while the queue holds more than `queued_at_most` bytes
  // (at most the send buffer): a sender that keeps its bulk to a short
  // queue leaves room for its urgent datagrams near the front.
  asio::awaitable<Status> send_datagram_wait(ByteSpan data, std::uint64_t queued_at_most);
  asio::awaitable<Result<Bytes>> read_datagram();
  // Largest datagram payload that fits one packet right now (0 if unsupported).
  std::size_t max_datagram_size() const;

  SocketAddress remote_address() const;
  QuicStats stats() const;
  bool is_server() const;

  // Internal: made by the endpoint.
  QuicConnection(std::shared_ptr<detail::QuicConnState> st,
                 std::shared_ptr<detail::QuicEndpointGuard> guard);
  const std::shared_ptr<detail::QuicConnState>& state() const { return st_; }

 private:
  std::shared_ptr<detail::QuicConnState> st_;
  std::shared_ptr<detail::QuicEndpointGuard> guard_;
};

// An endpoint: one datagram socket, any number of connections. The endpoint
// keeps running while this handle or any connection handle exists.
class QuicEndpoint {
 public:
  // Dials `to`; completes after the handshake (pin check included).
  asio::awaitable<Result<std::shared_ptr<QuicConnection>>> connect(
      const SocketAddress& to, std::shared_ptr<const QuicClientConfig> config);
  // The next connection whose handshake completed (server endpoints only).
  asio::awaitable<Result<std::shared_ptr<QuicConnection>>> accept();
  // Sets or replaces the server configuration (accepting starts).
  void set_server_config(std::shared_ptr<const QuicServerConfig> config);
  SocketAddress local_address() const;
  // Ends every connection and the socket tasks.
  void close();

  // Internal.
  explicit QuicEndpoint(std::shared_ptr<detail::QuicEndpointGuard> g) : guard_(std::move(g)) {}
  const std::shared_ptr<detail::QuicEndpointGuard>& guard() const { return guard_; }

 private:
  std::shared_ptr<detail::QuicEndpointGuard> guard_;
};

// Where an endpoint's engine runs: on an engine thread of its own
// (rt/engine_threads.hpp), or on `io`'s thread when exactly one thread runs
// `io` (rt::runs_on_one_thread; else an engine thread all the same), so that
// the tasks on that thread meet the endpoint without a hand-off.
enum class EngineHome { engine_thread, context_thread };

// An endpoint on any datagram socket (a real UDP socket, an ICE path, a relay link).
std::shared_ptr<QuicEndpoint> quic_endpoint_over(boost::asio::io_context& io,
                                                 std::unique_ptr<DatagramSocket> socket,
                                                 std::shared_ptr<const QuicServerConfig> server,
                                                 EngineHome home = EngineHome::engine_thread);
// A client endpoint on a fresh UDP socket (pinned or dual-stack, tuned).
// With `steer`, its connections' first destination IDs start with a byte
// equal to it modulo 16: the i-th of several connections to one peer
// endpoint over bind_udp_shards sockets then reaches the peer's i-th socket
// (for up to as many sockets as it has, a power of two up to 16).
// With `beside`, it runs on that endpoint's engine thread instead of one of
// its own: endpoints whose wake-ups (pacing steps, ticks) cost more than
// their packets then share each wake-up of one thread.
Result<std::shared_ptr<QuicEndpoint>> quic_endpoint(boost::asio::io_context& io,
                                                    const std::optional<EgressPin>& pin,
                                                    std::optional<std::uint8_t> steer = std::nullopt,
                                                    const QuicEndpoint* beside = nullptr);
// An endpoint on an existing UDP socket; accepts connections when `server` is given.
Result<std::shared_ptr<QuicEndpoint>> quic_endpoint_on(
    boost::asio::io_context& io, UdpFd socket, std::shared_ptr<const QuicServerConfig> server);
// One endpoint over the sockets of bind_udp_shards (in their order): each
// socket gets an engine thread of its own, accept() takes connections from
// all, connect() dials from the first.
Result<std::shared_ptr<QuicEndpoint>> quic_endpoint_on_shards(
    boost::asio::io_context& io, std::vector<UdpFd> sockets, std::shared_ptr<const QuicServerConfig> server);

}  // namespace zorva::transport
