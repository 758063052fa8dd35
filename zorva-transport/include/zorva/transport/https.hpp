// The HTTPS transport: the peer protocol over TCP and TLS, one TLS connection
// ("lane") per stream, direct or through the rendezvous relay. The sending
// peer dials (`https_connect`); the receiving peer listens (bind, inbox,
// listener tasks, `https_accept_control`). Both ends become a `PeerConn`.
//
// Error texts are contract (texts.hpp): "https connect <addr>: <os error>",
// "https tls: ...", "https relay ...", "https: ...". Diagnostics of the
// listener go to standard error as single "[https] ..." lines.
#pragma once

#include <zorva/transport/peer_conn.hpp>
#include <zorva/transport/tls_identity.hpp>
#include <zorva/transport/udp_socket.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <chrono>

namespace zorva::transport {

// 32 bytes shared by the two peers of one transfer; carried in every preamble.
using TransportToken = std::array<std::uint8_t, 32>;

// ---- Preambles (pure) -------------------------------------------------------

inline constexpr std::size_t STREAM_PREAMBLE_LEN = 40;
inline constexpr std::size_t RELAY_PREAMBLE_LEN = 38;
inline constexpr std::uint8_t LANE_BI = 0;
inline constexpr std::uint8_t LANE_UNI = 1;

using StreamPreambleBytes = std::array<std::uint8_t, STREAM_PREAMBLE_LEN>;
using RelayPreambleBytes = std::array<std::uint8_t, RELAY_PREAMBLE_LEN>;

// "ZRVT", version 1, kind, stream id (big-endian), token.
StreamPreambleBytes encode_stream_preamble(std::uint8_t kind, std::uint16_t id,
                                           const TransportToken& token);
// "ZRVR", version 1, role (0 dialer, 1 listener), token. Sent in the clear.
RelayPreambleBytes encode_relay_preamble(std::uint8_t role, const TransportToken& token);

struct StreamPreamble {
  std::uint8_t kind = 0;
  std::uint16_t id = 0;
  bool control() const { return kind == LANE_BI && id == 0; }
  bool unidirectional() const { return kind != LANE_BI; }
};
// Checks magic, version and token in this order; fails with "bad preamble
// magic", "unsupported preamble version" or "preamble token mismatch".
Result<StreamPreamble> check_stream_preamble(std::span<const std::uint8_t, STREAM_PREAMBLE_LEN> p,
                                             const TransportToken& token);

// ---- Interface choice of the dialer (pure) ----------------------------------

// `ZORVA_LANE0_BOOST`: an unsigned decimal with an optional "+", 0..8; anything
// else (or nothing) is 0.
std::uint32_t parse_lane0_boost(const char* value);
// Read once per process.
std::uint32_t lane0_boost();

struct LaneChoice {
  std::optional<std::size_t> pin;  // index into the pins, or none (unpinned lane)
  std::size_t slot = 0;
  bool small_send_buffer = false;
};
// The choice for cursor value `n` with `pins` bonded interfaces and boost `b`.
LaneChoice choose_lane(std::size_t pins, bool relay, std::uint32_t boost, std::uint64_t n);

// ---- Dialer -----------------------------------------------------------------

// Tunable durations (defaults as in the protocol).
struct HttpsTimings {
  std::chrono::milliseconds relay_deadline{30000};
  std::chrono::milliseconds conn_deadline{20000};
  std::chrono::milliseconds park_retry{500};
  std::chrono::milliseconds accept_retry{50};
  std::chrono::milliseconds warm_max_age{10000};
};

// Opens the control connection (direct: pinned to the first interface; relay:
// through the rendezvous relay at `addr`), exports the SAS keying material and
// returns the dialer's connection object. Must run on an io_context executor.
asio::awaitable<Result<std::shared_ptr<PeerConn>>> https_connect(
    std::vector<EgressPin> pins, SocketAddress addr, bool relay, const TlsIdentity& identity,
    std::string peer_fingerprint, TransportToken token, HttpsTimings timings = {});

// Closes every HTTPS link of this process still open, as `close` closes one:
// for a program about to end (see https_ends_sent).
void close_open_https_links(std::uint32_t code, ByteSpan reason);

// Waits up to `within` until every HTTPS link this process closed has told
// its peer why (or given up) and ended its connections. True at once when
// none is on its way. Any thread but the runtime's own.
bool https_ends_sent(std::chrono::milliseconds within);

// ---- Listener ---------------------------------------------------------------

// A bound, listening TCP socket of the transport.
class HttpsListener {
 public:
  struct Impl;
  explicit HttpsListener(std::unique_ptr<Impl> impl);
  HttpsListener(HttpsListener&&) noexcept;
  HttpsListener& operator=(HttpsListener&&) noexcept;
  ~HttpsListener();
  std::uint16_t port() const;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// IPv6 (dual-stack) or IPv4 on the unspecified address; port 0 for any.
Result<HttpsListener> https_bind_listener(asio::any_io_executor ex, bool ipv6, std::uint16_t port);
// IPv6 dual-stack first, IPv4 when that fails.
Result<HttpsListener> https_bind_dual(asio::any_io_executor ex, std::uint16_t port);

// The queues through which accepted lanes reach the transfer.
class HttpsInbox;
class HttpsReceivers {
 public:
  struct Impl;
  explicit HttpsReceivers(std::unique_ptr<Impl> impl);
  HttpsReceivers(HttpsReceivers&&) noexcept;
  HttpsReceivers& operator=(HttpsReceivers&&) noexcept;
  ~HttpsReceivers();
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};
struct NewInbox {
  std::shared_ptr<HttpsInbox> inbox;
  HttpsReceivers receivers;
};
NewInbox https_new_inbox();

// A listener task; dropping the handle stops it.
class HttpsTask {
 public:
  struct Impl;
  explicit HttpsTask(std::unique_ptr<Impl> impl);
  HttpsTask(HttpsTask&&) noexcept;
  HttpsTask& operator=(HttpsTask&&) noexcept;
  ~HttpsTask();

 private:
  std::unique_ptr<Impl> impl_;
};

// What every listener task holds: the inbox, the expected token and the
// server configuration (pinned to the dialer's fingerprint).
struct HttpsListenerContext {
  std::shared_ptr<HttpsInbox> inbox;
  TransportToken token{};
  std::shared_ptr<const TlsConfig> tls;
  HttpsTimings timings{};
};

// Accepts TCP connections (at most 128 in their handshake at once) and runs
// each through the TLS handshake and the preamble check.
HttpsTask start_https_accept_loop(asio::any_io_executor ex, HttpsListener listener,
                                  HttpsListenerContext ctx);
// Keeps one connection parked at the rendezvous relay, over and over.
HttpsTask start_https_park_loop(asio::any_io_executor ex, SocketAddress relay,
                                HttpsListenerContext ctx);
inline constexpr std::size_t HTTPS_PARK_TASKS = 16;

// Waits for the control connection and returns the listener's connection
// object (which owns `tasks`). Fails with "https: control connection never
// arrived" when every holder of the inbox is gone. `peer_ip`, when given,
// receives the IP address the control connection came from (nothing through
// a relay that hides it, or when the socket no longer tells).
asio::awaitable<Result<std::shared_ptr<PeerConn>>> https_accept_control(
    HttpsReceivers receivers, std::string peer_fingerprint, std::vector<HttpsTask> tasks,
    bool keep_address, std::optional<std::string>* peer_ip = nullptr);

}  // namespace zorva::transport
