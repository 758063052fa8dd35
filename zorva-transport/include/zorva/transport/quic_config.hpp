// Transport settings shared by every peer QUIC connection, and the client and
// server configurations that wrap the pinned TLS configurations.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <zorva/core/result.hpp>
#include <zorva/transport/tls_identity.hpp>
#include <zorva/transport/udp_socket.hpp>

namespace zorva::transport {

// The congestion controller of a connection, as ZORVA_CC names it
// (congestion_from): Cubic (the default) and Bbr are ngtcp2's, Bbr3 is the
// program's own BBRv3-style controller, over ngtcp2's BBR.
enum class CongestionControl : std::uint8_t { Cubic, Bbr, Bbr3 };

// The controller's name as ZORVA_CC spells it: "cubic", "bbr" or "bbr3".
const char* congestion_name(CongestionControl cc);
// The controller's name as the programs show it: "CUBIC", "BBR" or "BBRv3".
const char* congestion_label(CongestionControl cc);

// The extra subflows of one peer link that carry data now, and what their
// receive windows may hold together. The link's budget is split by the
// subflows offered when their settings are made (share_link_budget); those
// that carry data are often fewer (the dialer adds subflows only while
// each raises the rate, and a file's streams stay on the subflows they
// were opened on: of 7 subflows on loopback or on a 100 ms path, 4
// carried the file), and those may then hold what the others would have:
// each one's receive window may grow to its part of `budget` among the
// subflows that carry data (live_share), as far as its path asks for
// (the QUIC core's buffer_rules.hpp). A connection joins once stream data
// has gone through it and leaves when it closes.
class LinkShares {
 public:
  explicit LinkShares(std::uint64_t budget) : budget_(budget) {}
  std::uint64_t budget() const { return budget_; }
  std::size_t open() const { return open_.load(std::memory_order_relaxed); }
  void join() { open_.fetch_add(1, std::memory_order_relaxed); }
  void leave() { open_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  const std::uint64_t budget_;
  std::atomic<std::size_t> open_{0};
};

struct QuicTransportSettings {
  std::uint64_t max_bidi_streams = 36;
  std::uint64_t max_uni_streams = 16;
  std::chrono::milliseconds idle_timeout{60'000};
  std::chrono::milliseconds keep_alive{10'000};
  std::uint64_t stream_receive_window = 16'777'216;
  std::uint64_t receive_window = 67'108'864;
  std::uint64_t send_window = 67'108'864;
  std::uint64_t datagram_receive_buffer = 16'777'216;
  std::uint64_t datagram_send_buffer = 8'388'608;
  std::uint64_t crypto_buffer = 16'384;
  std::uint32_t ack_eliciting_threshold = 10;
  std::uint32_t ack_reordering_threshold = 2;
  std::chrono::milliseconds initial_rtt{333};
  std::uint16_t initial_mtu = 1200;
  std::uint16_t min_mtu = 1200;
  std::uint32_t packet_threshold = 3;
  double time_threshold = 1.125;
  std::uint32_t persistent_congestion_threshold = 3;
  bool send_fairness = true;
  bool pad_to_mtu = false;
  bool allow_spin = true;
  bool segmentation_offload = true;
  CongestionControl congestion = CongestionControl::Cubic;
  // The window the connection starts with (initial_window_for). ngtcp2
  // 0.12 takes no initial window and no controller of a program's own: its
  // CUBIC and BBR start at min(10, max(2, 14,720 / packet)) packets of the
  // largest packet the connection may send (its maximum UDP payload, before
  // path-MTU discovery has confirmed any): 14,520 bytes up to the usual
  // ceiling of 1,452, 12,000 with discovery off (1,200), 32,500 with
  // packets of kLargePacket. With Bbr3 the program's own controller
  // (bbr3_controller.hpp) starts here and gates the stream data and
  // datagrams handed to ngtcp2 (the QUIC core's Bbr3Gate), over ngtcp2's
  // BBR, whose window runs above it (twice the path's bandwidth-delay
  // product against the controller's one to 1.25): the controller's window
  // bounds what is in flight, ngtcp2 paces.
  std::uint64_t initial_window = 12'000;
  // Each burst of the pacing clock carries at least this long at the pacing
  // rate (more than the controller's send quantum when the rate is high).
  // 0: the send quantum alone.
  std::chrono::microseconds burst_interval{0};
  // Path-MTU discovery (off in the base settings).
  bool mtu_discovery = false;
  std::chrono::seconds mtu_probe_interval{600};
  std::uint16_t mtu_upper_bound = 1452;
  std::chrono::seconds mtu_black_hole_cooldown{60};
  std::uint16_t mtu_minimum_change = 20;
  // A path that carries datagrams of any size (the hub's WebSocket relay,
  // where each datagram is one message over TCP): packets of this many bytes
  // from the start, without path-MTU discovery. 0: off.
  std::uint16_t fixed_packet_size = 0;
  // With fixed packets: an acknowledgement after this many ack-eliciting
  // packets, or at the latest after `fixed_packet_ack_delay`; 0: after about
  // as many bytes as `ack_eliciting_threshold` packets of the usual size,
  // and the QUIC library's own delay.
  std::uint32_t fixed_packet_ack_threshold = 0;
  std::chrono::microseconds fixed_packet_ack_delay{0};
  // Stream data and datagrams wait while this many bytes are in flight,
  // whatever the congestion window allows (acknowledgements and probes do
  // not); 0: the congestion window alone. A relay that queues a fixed
  // number of datagrams per flow drops every packet beyond them.
  std::uint64_t max_in_flight = 0;
  // A connection whose congestion window stays full of lost datagrams,
  // which the QUIC library never probes, can send nothing again: it ends
  // (datagrams_wedged) with this application error code, for the
  // application to go on without datagrams.
  std::uint32_t wedged_close_code = 0;
  // Handshake deadline; the QUIC library's own default is too short for
  // paths through relays, so the handshake gets the idle timeout.
  std::chrono::milliseconds handshake_timeout{60'000};
  // The subflows of one link that share what their receive windows may hold
  // (copies of these settings share it); null: receive_window alone.
  std::shared_ptr<LinkShares> link_shares;
};

// What the QUIC connections of one peer link (a bonded connection's
// subflows, or one connection alone) may hold together in each direction:
// bytes received and not yet read (their receive windows) and bytes written
// and not yet acknowledged (their send buffers). Each connection grows its
// own window and buffer to what its path needs (buffer_rules.hpp in the
// QUIC core) up to its share, so that a link of many subflows holds no more
// than a link of one.
inline constexpr std::uint64_t kLinkBufferBudget = 32u << 20;
// The least share of one connection: a window of a few round trips of a
// slow path, and room for one chunk record in pieces.
inline constexpr std::uint64_t kMinConnectionShare = 2u << 20;
// One connection's share of `budget` among `connections` (0 counts as 1),
// at least kMinConnectionShare, at most `most` (the settings' own window).
// Pure.
std::uint64_t link_share(std::uint64_t budget, std::size_t connections, std::uint64_t most);
// Caps the receive window and the send buffer of `s` at its share of
// kLinkBufferBudget among `connections`.
void share_link_budget(QuicTransportSettings& s, std::size_t connections);
// Settings of the extra subflows of a link of `connections` (the primary
// and the offered subflows): each has its link share (share_link_budget)
// as its own; its receive window grows beyond it only as its path's
// bandwidth-delay product asks (the QUIC core's buffer_rules.hpp), up to
// its part of what the offered subflows' shares add up to among those
// that carry data (`link_shares`, made here; copies of the settings share
// it). The send buffer is the link share as before.
void share_subflow_budget(QuicTransportSettings& s, std::size_t connections);
// The subflows' part of the link budget, when `connections` were counted
// for it and `subflows` of them are extra subflows: what their shares add
// up to (the primary keeps its own). Pure.
std::uint64_t subflows_budget(std::size_t connections, std::size_t subflows);
// The receive window a connection may grow to: its own setting
// `own` (its share among the subflows offered), or more, its part of
// `budget` among the `open` subflows of its link that carry data (0
// counts as 1), when fewer carry data than were offered. Pure.
std::uint64_t live_share(std::uint64_t own, std::uint64_t budget, std::size_t open);
// What the subflows of one link that carry data hold at most together in
// each direction before each is held below its own share: a little over
// what four of eight offered subflows' shares add up to. On a short path a
// subflow's congestion window, not its buffers, bounds what it carries (on
// a busy loopback 0.6-2.2 MB per round trip of a few milliseconds), so a
// link of more subflows carries more in flight while each holds less.
inline constexpr std::uint64_t kCarryingBudget = 29u << 19;  // 14.5 MiB
// Paths whose least round trip is this or more (or not known yet) keep
// each subflow's own share: there a subflow is not bound by its window the
// way it is on a busy short path, and its send buffer also holds what
// losses keep unacknowledged for round trips (at 100 ms and 1 % loss,
// with more than four subflows carrying, a smaller one cost about a
// sixteenth of the rate).
inline constexpr std::uint64_t kCarryingShortRtt = 5'000'000;  // 5 ms, in ns
// A subflow's own receive window and send buffer ceiling while `carrying`
// subflows of its link carry data over a path whose least round trip is
// `min_rtt_ns` (0 or UINT64_MAX: not known): `own`, or on a short path its
// part of kCarryingBudget when that is less (at least kMinConnectionShare,
// never more than `own`). Its receive window may still grow past it as
// far as its path asks (live_share and the QUIC core's path_ceiling). Pure.
std::uint64_t carrying_share(std::uint64_t own, std::size_t carrying, std::uint64_t min_rtt_ns);

// The initial congestion window of each controller. Pure.
std::uint64_t initial_window_for(CongestionControl cc);

// Base settings from ZORVA_NO_GSO and ZORVA_CC (path-MTU discovery off).
QuicTransportSettings congestion_from_env();
// Full settings: base plus path-MTU discovery up to ZORVA_MTU_CEIL.
QuicTransportSettings quic_transport_config();

// Packets of a direct path whose route takes datagrams far larger than an
// Ethernet frame (loopback: 64 KiB): four of them fill one send-offload
// batch (quic::kMaxBatchBytes). Each packet costs the same decryption,
// acknowledgement and wake-up work whatever its size, so ten times fewer
// packets per byte take most of the per-byte work and delay off the path;
// ngtcp2 0.12 probes no packet above 1,444 bytes by itself.
inline constexpr std::uint16_t kLargePacket = 16'250;
// The fixed packet size (`QuicTransportSettings::fixed_packet_size`) for a
// direct path whose route MTU, as the kernel knows it for the peer
// (route_mtu in udp_socket.hpp), is `route_mtu` bytes: kLargePacket when a
// packet of that size and its IP and UDP headers (IPv6's 40 + 8 bytes, the
// larger) fit, else 0 (path-MTU discovery as usual). A route MTU that large
// is the local machine's (loopback) or a virtual link configured for it: an
// Ethernet route, even with 9,000-byte jumbo frames, keeps path-MTU
// discovery, because a smaller hop behind it would drop every packet.
// Pure.
std::uint16_t large_packet_for_route(std::size_t route_mtu);

// The burst interval (QuicTransportSettings::burst_interval) of a sender on
// such a route: nothing between the two sockets queues a burst there, so a
// burst may carry this long at the pacing rate (still at most one send
// batch of 64 packets, and the congestion window), which spares the engine
// most of its wake-ups by the pacing clock.
inline constexpr std::chrono::microseconds kLargeRouteBurst{10'000};

// Fits the settings of the dialing side (the sender of the data) of a
// direct path to its route MTU toward the peer, as the kernel knows it
// (route_mtu): on a route that takes large packets (large_packet_for_route),
// packets of kLargePacket bytes in bursts of up to kLargeRouteBurst.
// Elsewhere the settings stay as they are. Pure.
void fit_route(QuicTransportSettings& s, std::size_t route_mtu);

// Through a TURN server whose every hop is on this machine: every datagram,
// an acknowledgement as much as a packet of data, costs the server a read, a
// send and a wake-up of its other side, and its relay sockets' fixed
// receive buffers (seven large packets) overflow when it falls behind. So
// the receiver acknowledges every kTurnAckPackets packets instead of every
// read batch (a third of the datagrams were acknowledgements), and fewer
// within kTurnAckDelay at most (the library's default is 25 ms); the
// peer's loss timers count on that shorter delay too (it is the transport
// parameter). A peer that acknowledges as before interoperates as it did.
inline constexpr std::uint32_t kTurnAckPackets = 8;
inline constexpr std::chrono::microseconds kTurnAckDelay{1'000};

// Fits the settings of either side of a QUIC link through a TURN server to
// the route MTU of the relayed path (nat::IceLink::turn_route_mtu, 0 when a
// hop may leave this machine): on a route of large packets, packets of
// kLargePacket bytes acknowledged as above; elsewhere the settings stay as
// they are. Pure.
void fit_turn_route(QuicTransportSettings& s, std::size_t route_mtu);

// A TURN server relays each allocation's datagrams through a receive queue
// of its own (coturn: a 64 KiB socket buffer, which the kernel doubles),
// which holds kTurnQueuePackets packets of kLargePacket bytes; a packet
// that arrives while it is full is dropped, and the controller then takes
// the server's late wake-ups for congestion. The lanes of a link (one
// allocation pair each, ZORVA_TURN_LANES) therefore keep at most that many
// packets in flight each: together they still carry the path's
// bandwidth-delay product, and no queue at the server overflows. Their
// receivers acknowledge every kTurnLaneAckPackets packets, so that a
// window of a few packets never waits for the ack delay.
inline constexpr std::uint32_t kTurnQueuePackets = 7;
inline constexpr std::uint32_t kTurnLaneAckPackets = 2;
// A lane's send buffer there: about four and a half times what it may have
// in flight, so that acknowledgements always find bytes to send, while nine
// connections' buffers (and the send buffers kept for them) stay a small
// part of the sender's memory.
inline constexpr std::uint64_t kTurnLaneSendWindow = 512u << 10;

// Fits the settings of a lane's connection (either side), made from the
// primary's: on a route of large packets (fit_turn_route), the in-flight
// cap and the acknowledgements above, and a send buffer of at most
// kTurnLaneSendWindow (more would only queue the sender's chunks in memory,
// a lane's worth each); elsewhere they stay as they are. The
// primary keeps the congestion window alone: without lanes it carries the
// transfer, and a cap of a few packets would bound it to a few packets per
// round trip; with lanes it carries the control stream only. A peer that
// acknowledges as before interoperates, its lanes waiting for the ack
// delay. Pure.
void fit_turn_lane(QuicTransportSettings& s, std::size_t route_mtu);

// Pure parsers of the variables (nullptr = unset).
bool gso_from(const char* no_gso);
CongestionControl congestion_from(const char* cc);
std::uint16_t mtu_ceiling_from(const char* value);

struct QuicClientConfig {
  std::shared_ptr<const TlsConfig> tls;
  QuicTransportSettings transport;
  // The TLS server name (SNI) sent; peers and planes check the certificate
  // pin, not the name.
  std::string server_name = "zorva";
};
struct QuicServerConfig {
  std::shared_ptr<const TlsConfig> tls;
  QuicTransportSettings transport;
  // Connection attempts held at once, from the first packet until accept()
  // takes them; further attempts are refused with CONNECTION_REFUSED.
  // 0 = no limit.
  std::size_t max_pending = 0;
  // Admission of a new attempt (after the pending limit), asked once at its
  // first Initial packet with that packet's source address. Runs on the
  // endpoint's own thread with its state locked: it must not block or call
  // into the endpoint. A null result refuses the attempt with
  // CONNECTION_REFUSED (RFC 9000 section 20.1) and keeps nothing of it; any
  // other handle is held until the connection has ended, however it ends
  // (also when its handshake fails). Unset: every attempt is admitted.
  std::function<std::shared_ptr<void>(const SocketAddress& from)> admit;
  // Told of an admitted attempt that ended before its handshake completed
  // (the TLS handshake failed, the client offered another protocol name,
  // the idle timeout passed), with its address and the reason. Same thread
  // and rules as `admit`. Unset: such attempts leave no trace.
  std::function<void(const SocketAddress& from, std::string_view reason)> on_handshake_failed;
};

// Fail with the TLS builder's text, or "no initial cipher suite found" when
// the provider lacks TLS 1.3 AES-128-GCM (cipher forced to AES-256 or ChaCha20).
Result<std::shared_ptr<const QuicClientConfig>> quic_client_config(const TlsIdentity& id,
                                                                   std::string_view peer_fp);
Result<std::shared_ptr<const QuicServerConfig>> quic_server_config(const TlsIdentity& id,
                                                                   std::string_view peer_fp);

// A public listener's configuration (tls_server_config_no_auth: no client
// certificate, the protocol name `alpn` required, no session tickets) with
// the caller's transport settings and pending-attempt limit.
Result<std::shared_ptr<const QuicServerConfig>> quic_server_config_no_auth(
    const TlsIdentity& id, std::string_view alpn, const QuicTransportSettings& transport,
    std::size_t max_pending);
// Its client side: no client certificate, the server pinned to `peer_fp`,
// offering only `alpn`, with quic_transport_config() settings.
Result<std::shared_ptr<const QuicClientConfig>> quic_client_config_no_auth(std::string_view peer_fp,
                                                                           std::string_view alpn);

}  // namespace zorva::transport
