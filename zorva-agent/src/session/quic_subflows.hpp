// Extra QUIC subflows of a bonded connection over real UDP sockets, next to
// the connection over the ICE path: one direct subflow (the direct upgrade)
// or one per selected local interface (multiconnect). Each task works for at
// most about 3 s, stops early when the primary connection closes, and never
// fails the session: what comes up is bonded, what does not is dropped.
#pragma once

#include <zorva/agent/session_env.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/nat/ice_connect.hpp>
#include <zorva/transport/bonded_quic_conn.hpp>
#include <zorva/transport/quic_config.hpp>
#include <zorva/transport/quic_endpoint.hpp>
#include <zorva/transport/tls_identity.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::agent::detail {

inline constexpr std::chrono::milliseconds kSubflowWindow{3000};
inline constexpr std::size_t kMaxListenerSubflows = 16;
// Sockets of the listener's multiconnect port (bind_udp_shards): each
// carries its subflows on an engine thread of its own. A dialer that opens
// more subflows than that (or a listener with fewer sockets) still works:
// the extra ones share sockets.
inline constexpr std::size_t kListenerShards = 8;
// Direct-upgrade subflows a dialer opens unless ZORVA_QUIC_SUBFLOWS says.
inline constexpr std::size_t kDefaultUpgradeSubflows = 8;
// How long the dialer's session start waits for its direct-upgrade
// subflows: a peer whose real-UDP port does not answer delays the start by
// that much.
inline constexpr std::chrono::milliseconds kUpgradeStartWait{250};
// Once one of them is bonded, the start waits for the others at most this
// long after it: subflows dialled together over one path bond within a few
// milliseconds of each other unless a handshake packet of one was lost, and
// that one comes a retransmission timeout later (several round trips) and
// joins the later files instead of holding up the first.
inline constexpr std::chrono::milliseconds kUpgradeStragglerWait{25};

// Whether the dialer's session start goes on waiting for its upgrade
// subflows: `bonded` of `wanted` are bonded, `waited` since the primary came
// up, `since_first` since the first of them was bonded (none yet: nullopt).
bool upgrade_start_waits(std::size_t bonded, std::size_t wanted, std::chrono::nanoseconds waited,
                         std::optional<std::chrono::nanoseconds> since_first);

// ZORVA_QUIC_DIRECT_UPGRADE: off only for "false", "off" or "0" (trimmed,
// any ASCII case); unset or empty leaves it on.
bool direct_upgrade_from(const char* value);
// ZORVA_MC_UDP_PORT: an unsigned 16-bit decimal with one optional "+"
// (trimmed); anything else is 0.
std::uint16_t mc_udp_port_from(const char* value);
// ZORVA_QUIC_SUBFLOWS: how many real-UDP subflows the direct upgrade dials,
// each with a socket and (except on a long path, subflows_share_engine) an
// engine thread of its own, so that one transfer uses as many cores on each
// side: 1..kListenerShards (trimmed decimal);
// unset or anything else is kDefaultUpgradeSubflows.
std::size_t upgrade_subflows_from(const char* value);

// Whether ZORVA_QUIC_SUBFLOWS fixes the count (a valid value, as
// upgrade_subflows_from reads it). Unset, the dialer opens as many as pay
// (SubflowGrowth) when the listener takes more later, and all it offered
// at once when it does not.
bool upgrade_subflows_fixed(const char* value);

// ---- subflows that pay ------------------------------------------------------
// A dialer whose listener takes extra subflows as they come
// (signal::kSubflowGrowCap) starts with as many of the ones it offered as
// the cores that are free carry (initial_grow_subflows) and adds one at a
// time while the one added last raised the link's rate by at least
// kGrowthGain, up to one per two cores of the machine (each subflow is an
// engine thread at each end of a path on this machine). Beyond what the
// path and the cores carry, one more only adds memory and wake-ups; on a
// busy machine one more may still win the transfer a larger share of the
// cores, and the rate it brings says so.
inline constexpr std::size_t kInitialGrowSubflows = 2;
inline constexpr std::size_t kMostInitialGrowSubflows = 4;
// Fewer free cores than this: the machine has more runnable threads than
// cores, and the scheduler shares them out thread by thread.
inline constexpr double kSaturatedBelow = 1.0;
// The subflows dialled at the start: one per two cores free now, at least
// kInitialGrowSubflows, at most kMostInitialGrowSubflows and `most`; on a
// saturated machine (or when the load cannot be read) kBusyInitialGrowSubflows
// (at most `most`). There each subflow's engine threads are a share of the
// cores, not cores of their own, and every acknowledgement waits for a core
// at both ends: the round trip of a loopback path stretches from a tenth of
// a millisecond to several, while each subflow's congestion window stays
// near 1-2 MB. What a link carries is then its subflows times that window
// per stretched round trip, not what the cores could seal. Subflows added
// during a file carry little of it (its streams are opened at its start),
// so growth does not get there in time; the start has to. The subflows of
// such a link each hold less (transport::carrying_share), so six hold about
// what four did. Measured on a 2 GiB loopback transfer against a start of
// four: beside a CPU load on every core in the same session, six ran 3-10 %
// faster and eight 1-15 %; with the load in other sessions only, six ran
// as fast (0-10 %) and eight 4-7 % slower, each for 2-6 % more CPU per
// byte. Pure.
inline constexpr std::size_t kBusyInitialGrowSubflows = 6;
std::size_t initial_grow_subflows(double free_cores, std::size_t most);
// The same for a link whose subflows share one engine thread at each end
// (`one_engine`: a long path, subflows_share_engine): there they take no
// cores of their own, so the free cores do not bound the start, which is
// the most (kMostInitialGrowSubflows, at most `most`). Measured at 100 ms
// and 1 % loss at load 11-18 (7-4 cores free: two at the start), a start
// from two ran 25-28 MB/s and one from four 30-37. Otherwise as
// initial_grow_subflows. Pure.
std::size_t initial_upgrade_dials(double free_cores, std::size_t most, bool one_engine);
// The most a link grows to: what it offered, at most one per two cores of
// the machine, at least kInitialGrowSubflows (and never more than offered).
// Pure.
std::size_t most_grow_subflows(std::size_t offered, unsigned ncpu);
// Cores free now by the one-minute load average (ncpu - load, at least 0);
// 0 when it cannot be read.
double free_cores_by_load();
// Cores free on `ncpu` by /proc/loadavg's `text` ("1.02 0.80 0.61 3/812
// 4711"): ncpu less the larger of the one-minute load and the threads
// running at this moment other than the reader, at least 0; 0 when the
// text does not read. A load that began less than a minute ago shows in
// the running threads at once, while the average still lags it by most of
// itself. Pure.
double free_cores_of_loadavg(std::string_view text, unsigned ncpu);
// free_cores_of_loadavg on this machine's /proc/loadavg now.
double free_cores_now();
// Cores free on `ncpu` for the relayed lanes and the direct upgrade's first
// dials by /proc/loadavg's `text`, with `own_running` of the threads running
// at that moment this process's own (the reader among them; 0 counts as the
// reader alone): ncpu less the threads running that belong to other
// processes, at least 0; 0 when the text does not read. A sender's offer
// hashing keeps a thread per core running while the QUIC phase starts (16 of
// a sender's 40 threads on a quiet machine), which free_cores_of_loadavg
// reads as no core free; and the one-minute load still counts a load that
// ended up to a minute ago (at the relay row of the benchmark it read 16-29
// while the rest of the machine kept 1-12 CPUs busy). Either opened the
// lanes on a machine with cores free, for about a sixth more CPU per byte,
// and started a direct link there on kBusyInitialGrowSubflows. A load that
// holds the cores for the whole transfer, the one the lanes pay against,
// holds them at this moment too. Pure.
double free_cores_of_others(std::string_view text, unsigned ncpu, unsigned long own_running);
// free_cores_of_others on this machine's /proc/loadavg now and this
// process's running threads, the fewer of a count just before and one just
// after it (counted only when the cores free without them are fewer than
// kSaturatedBelow: they can only add to them).
double free_cores_beside_own();
// After a subflow is bonded, the link's lanes take it up (the sender looks
// at the subflow count every 200 ms) and its congestion window opens: the
// rate is measured only after this.
inline constexpr std::chrono::milliseconds kGrowthSettle{250};
// The rate is measured over windows of this length.
inline constexpr std::chrono::milliseconds kGrowthWindow{200};
// A subflow pays when the rate with it is at least this much higher.
inline constexpr double kGrowthGain = 0.15;
// Bytes per second below which no bulk data flows (a link between files,
// or one of small files that travel on the control subflow): nothing to
// measure.
inline constexpr double kGrowthFlowing = 1'000'000;

enum class GrowStep : std::uint8_t { Wait, Add, Stop };
struct GrowthSample {
  std::chrono::nanoseconds at{0};  // monotonic
  std::uint64_t bytes = 0;         // written on the data subflows so far
};
// The measurement and the decisions of one link, fed with samples at about
// a sixth of kGrowthWindow. Pure.
class SubflowGrowth {
 public:
  SubflowGrowth(std::size_t subflows, std::size_t most) : subflows_(subflows), most_(most) {}
  // Add: dial one more now (then `bonded` or `failed`, and no further Add
  // until then); Stop: never again on this link.
  GrowStep next(const GrowthSample& s);
  void bonded();
  void failed() { state_ = State::Stopped; }
  std::size_t subflows() const { return subflows_; }

 private:
  enum class State : std::uint8_t { Settling, Measuring, Dialling, Stopped };
  std::size_t subflows_, most_;
  State state_ = State::Settling;
  bool started_ = false;
  std::chrono::nanoseconds since_{0};  // start of the settling time or of the window
  std::uint64_t bytes_at_ = 0;        // bytes at the window's start
  std::chrono::nanoseconds last_at_{0};
  double rate_before_ = 0;  // the rate measured before the last subflow was added (0: none)
};

// Round trips from which a path counts as long, as the QUIC connection's
// minimum RTT sees it.
inline constexpr std::chrono::nanoseconds kLongPathRtt{std::chrono::milliseconds(10)};

// The initial round trip of a QUIC connection over a path whose round trip
// was measured: an extra direct subflow takes the primary connection's
// smoothed one (the subflow runs between the same two hosts), the primary
// connection the connectivity checks' least one. Three times it (in whole
// milliseconds, plus one), at least kMinInitialRtt; `fallback` (the usual
// initial RTT) when it is not known (0 or UINT64_MAX) or three times it is
// longer. ngtcp2 paces from the first packet on by the estimate it has: with
// the large packets of a loopback route, the usual 333 ms held each
// subflow's handshake about 125 ms. Pure.
inline constexpr std::chrono::milliseconds kMinInitialRtt{10};
std::chrono::milliseconds initial_rtt_from(std::uint64_t measured_rtt_ns, std::chrono::milliseconds fallback);

// Which extra subflows a QUIC phase prepares: the direct upgrade (one
// subflow; `upgrade_setting` is ZORVA_QUIC_DIRECT_UPGRADE as
// direct_upgrade_from reads it) unless multiconnect asks for one per
// selected interface; neither when the path is to be a relay's
// (`relay_only`: the hub's relay link, or a forced TURN relay). Pure.
struct SubflowPlan {
  bool upgrade = false;
  bool dialer_mc = false;
  bool listener_mc = false;
};
SubflowPlan subflow_plan(bool multiconnect, bool relay_only, bool listener, bool upgrade_setting);

// Whether this side bonds extra subflows to the primary connection, once
// ICE has settled the path: only on a path that is not relayed and whose
// peer address is known; the dialer when the peer listens on a subflow
// port, the listener when the peer offers paths and its own sockets are
// bound. Pure.
struct BondSides {
  bool dialer = false;
  bool listener = false;
};
BondSides bond_sides(const SubflowPlan& plan, bool listener, const nat::IceLink& link, bool have_sockets);

// `addr` with its port replaced.
transport::SocketAddress with_port(transport::SocketAddress addr, std::uint16_t port);

// QUIC packets on the hub's WebSocket relay link, one message each (the hub
// and the clients take messages up to 64 KiB): one fills a send batch of
// the endpoint (65,000 bytes). Every message costs both clients and the
// hub a read, a hand-over, a write and the wake-ups between them whatever
// its size, so packets twice the size carry the same bytes in half the
// messages: packets of 32,500 bytes took a third of the CPU per byte off
// all three against 16 KiB, and these took another seventh (a quarter of
// the hub's).
inline constexpr std::uint16_t kRelayLinkPacket = 65'000;
// The receiver on that link acknowledges every kRelayAckPackets packets
// (about 130 KB), within kRelayAckDelay at most, instead of every packet:
// an acknowledgement is a message like any other, and one per data message
// doubled the messages the clients and the hub read, hand over and write.
// A peer that acknowledges as before interoperates as it did.
inline constexpr std::uint32_t kRelayAckPackets = 2;
inline constexpr std::chrono::microseconds kRelayAckDelay{1'000};

// The connectivity checks' round trip as the direct path's initial round
// trip and its subflows' start read it: on a route that takes datagrams far
// larger than any link's frame (transport::large_packet_for_route:
// loopback, the peer is on this machine), a round trip the checks read as
// long is the two hosts' wake-ups on a loaded machine, not distance: it
// counts as just short of kLongPathRtt. A 2 GiB transfer on a busy loopback
// whose checks read 59 ms otherwise ran with four subflows sharing engines
// as on a long path. Elsewhere (and 0 or UINT64_MAX: not measured) as
// measured. Pure.
std::uint64_t path_check_rtt(std::uint64_t check_rtt_ns, std::size_t route_mtu);

// The primary connection's settings on this path: path-MTU discovery where
// it is direct (up to the ceiling) and through TURN (its probes cross the
// server, so what they find fits every hop; fewer packets are fewer for the
// server to relay and take less of its receive buffers per byte); fixed
// large packets over the hub's WebSocket relay, whose messages ride TCP and
// have no MTU. The initial round trip follows the round trip the
// connectivity checks saw, direct and through TURN (the checks crossed the
// same path): ngtcp2 paces the handshake by it until the first sample, and
// the usual 333 ms held the second flight 25 ms on a direct loopback path
// and 130 ms with the large packets through a TURN server of this machine.
// The controller is the one `cc` (ZORVA_CC) names, as congestion_from reads
// it, on every path, with its initial window. `debug` (ZORVA_DEBUG_MC)
// writes the controller and the path to standard error. The relay link's
// settings are congestion_from_env's. `route_mtu` is the route
// MTU toward the peer's address on a direct pair, as the kernel knows it (0:
// not known): a route that takes large datagrams (loopback) gets large
// packets, as the extra subflows do (transport::fit_route). Small files
// travel on this connection, one packet each instead of three or four, and
// each packet costs both ends the same sealing, system calls and
// acknowledgement work whatever its size.
transport::QuicTransportSettings primary_path_settings(const nat::IceLink& link, const char* cc, const char* debug,
                                                       std::size_t route_mtu = 0);

// The controller named for the primary connection: ZORVA_CC's value (`cc`)
// when set; else "bbr" for a sender whose forward error correction is on
// (`fec`: ZORVA_FEC) over a direct path, whose datagrams travel on this
// connection: coding makes up for the loss, and CUBIC, which takes every
// loss for congestion, held them to a fifth of what streams got through a
// path losing 3 % of its bursts; otherwise null (the default).
const char* primary_congestion(const char* cc, bool sender, bool relayed, const char* fec);

// How long the dialer's primary handshake may take: no longer than the
// listener waits for it (its accept wait), nor than the handshake's own
// deadline. A listener that stopped waiting has left the room and comes back
// with a new session and a new endpoint that the old handshake never
// reaches; a dialer still in that handshake would neither see it nor rejoin,
// so both ends sat out the rest of the handshake deadline (60 s over the
// hub's relay, where nothing else tells the dialer the listener has gone).
// An accept wait of zero leaves the handshake's own deadline. Pure.
std::chrono::milliseconds dialer_handshake_limit(std::chrono::milliseconds handshake,
                                                 std::chrono::milliseconds accept_wait);

// The primary connection and the bond it heads, set once the primary
// connection is up; closed without a value when it did not come up. The
// extra subflows may start before it: their handshakes then run beside the
// primary's instead of after it (two round trips less before the first
// byte on a long path), and they are bonded once it is set.
struct Bond {
  std::shared_ptr<transport::BondedQuicConn> bonded;
  std::shared_ptr<transport::QuicConnection> primary;
  // The dialer's: set to the bond's subflow count each time its work bonds
  // one (null when nobody waits for them).
  std::shared_ptr<rt::Watch<std::size_t>> bonded_count = nullptr;
};
using BondSlot = rt::OneShot<Bond>;

// How the extra subflows start: their controller (ZORVA_CC's) and
// their initial round trip (initial_rtt_from; the usual one for
// multiconnect's subflows, which leave by other interfaces whose round trips
// may be far longer).
struct SubflowStart {
  transport::CongestionControl cc = transport::CongestionControl::Cubic;
  std::chrono::milliseconds initial_rtt{0};
  // A path long enough for upgrade subflows to share engine threads
  // (subflows_share_engine); how many share one is per_engine and
  // per_listener_engine (subflows_per_engine, by the load).
  bool one_engine = false;
  // Subflows per engine thread at the dialer, and per socket (so per
  // engine) at the listener, as the dials run them (subflows_per_engine);
  // 1: each its own.
  std::size_t per_engine = 1;
  std::size_t per_listener_engine = 1;
  friend bool operator==(const SubflowStart&, const SubflowStart&) = default;
};
// Round trips from which the upgrade subflows share one engine thread at
// each end (subflows_share_engine).
inline constexpr std::chrono::nanoseconds kOneEngineRtt{std::chrono::milliseconds(50)};
// Whether the extra subflows of a direct upgrade over a path of `rtt_ns`
// (0 or UINT64_MAX: not known) run on one engine thread at each end: the
// dialer's endpoints on the engine of the first, and each dial steered to
// the same socket of the listener, whose engine then serves all of them
// with one tick. On a long path each subflow carries a few megabytes a
// second in bursts of a few packets, so most of an engine's CPU goes to
// its wake-ups (pacing steps at the dialer, ticks at the listener) rather
// than to packets: measured at 100 ms and 1 % loss, the subflows on one
// thread at each end took about a twentieth off the CPU per byte (the
// listener's a tenth) at the same rate. On a short path the subflows are
// there for the cores: each keeps its own. Multiconnect's subflows leave by interfaces of their own and
// keep theirs too. Pure.
bool subflows_share_engine(std::uint64_t rtt_ns, bool upgrade);
// How many subflows of a link share one engine thread now: at the dialer
// (`dialer`: its endpoints on the engine of the group's first) and at the
// listener (`listener`: the dials of a group steered to one socket of it).
// Each its own (1) unless the path is long (`long_path`:
// subflows_share_engine); there all of them at both ends (kListenerShards,
// more than a link dials) while the machine has a core free (at least
// kSaturatedBelow; fewer is saturated). On a saturated machine each engine
// thread is a share of the cores, and a subflow's engine waits for a CPU
// before each wake-up; there each dialer's endpoint keeps its own engine,
// while the listener still serves all of them on one socket. In the runs
// below the dialer sent and the listener received: with all of the
// sender's subflows on one thread, each wait of that thread for a CPU
// stalled every subflow at once, while the receiver's engine mostly
// acknowledges and one tick serves them all.
// Measured at 100 ms and 1 % loss, 256 MiB, in paired runs against two
// subflows per listener socket (and the dialer's own engines): beside
// stress-ng --cpu 15 (load 19-73, 15 runs), all on one at the listener took
// a twentieth off the CPU per byte of both programs (lower in 11 of 15
// runs; medians 12.0 against 12.9 CPU-s/GiB), all of it the listener's
// (lower in 14 of 15, mostly by 6-18 %), the rate higher in 9 of 15 (the
// median of the runs' ratios 1.05, though the medians of the rates read
// 27.0 against 28.7 MB/s); with the other processes alone (load 36-41,
// still no core free, 5 runs) 9 % off, the rate lower in 3 of 5 (0.95).
// All on one at the dialer as well, or at the dialer alone, took up to a
// fifth off in the runs that went well, but 5 of 10 runs fell to 2-12 MB/s with
// the sender's memory at 100-160 MiB, against none of the 10 they were
// paired with. Pure.
struct EngineShare {
  std::size_t dialer = 1;
  std::size_t listener = 1;
  friend bool operator==(const EngineShare&, const EngineShare&) = default;
};
EngineShare subflows_per_engine(bool long_path, double free_cores);
// The listener socket the `k`-th upgrade dial is steered to: the same for
// the subflows of one listener engine (`per_listener_engine`), so that one
// tick of the listener serves them.
inline std::uint8_t subflow_steer(const SubflowStart& how, std::size_t k) {
  return static_cast<std::uint8_t>(k / std::max<std::size_t>(how.per_listener_engine, 1));
}
// From the primary connection's round trips. `cc`: ZORVA_CC. Pure.
SubflowStart subflow_start_from_primary(const char* cc, const transport::QuicStats& primary, bool upgrade);
// From the connectivity checks' least round trip alone, once it was
// measured; not measured (0 or UINT64_MAX): nothing, and the subflows wait
// for the primary connection. Pure.
std::optional<SubflowStart> subflow_start_from_checks(const char* cc, std::uint64_t check_rtt_ns, bool upgrade);

// The listener: accepts up to `expected` connections on the real-UDP endpoint
// within the window (for as long as the primary lives when `grow`: the
// dialer adds subflows while each pays) and adds each (empty label) as it
// comes once the primary is up.
rt::Awaitable<void> accept_extra_subflows(std::shared_ptr<transport::QuicEndpoint> endpoint,
                                          std::shared_ptr<BondSlot> bond, std::size_t expected, bool upgrade,
                                          bool grow);

// The dialer: `initial` upgrade dials from sockets of their own (then, with
// `grow`, one more at a time while each pays, SubflowGrowth, up to
// `path_count` in all), or one dial per interface of the peer address's
// family (at most `path_count`), each added as it comes up once the primary
// is. Without a `start` the dials wait for the primary and start from its
// round trips.
rt::Awaitable<void> dial_extra_subflows(std::shared_ptr<BondSlot> bond, std::optional<SubflowStart> start,
                                        std::shared_ptr<const transport::TlsIdentity> identity,
                                        std::string peer_fingerprint, bool upgrade,
                                        std::vector<SelectedInterface> interfaces, transport::SocketAddress peer_udp,
                                        std::size_t path_count, std::size_t initial, bool grow);

// ZORVA_TURN_LANES: TURN allocations per TURN server, so that a relayed
// transfer runs one QUIC subflow per allocation pair, each through receive
// buffers of its own at the TURN server: 1..kMaxTurnLanes (trimmed
// decimal); unset or anything else is `fallback` (default_turn_lanes). The
// further allocations are made only once the peer has one (its first
// relayed candidate), and go back to the server when a direct pair wins or
// when they end up in no lane; while held they count against the server's
// quotas.
inline constexpr std::size_t kDefaultTurnLanes = 1;
inline constexpr std::size_t kMaxTurnLanes = 16;
std::size_t turn_lanes_from(const char* value, std::size_t fallback = kDefaultTurnLanes);
// ZORVA_RELAY_LANES: the connections a dialer carries over the hub's
// WebSocket relay link when the peer takes lanes (nat::relay_link_lanes),
// 1..nat::kMostRelayLanes (trimmed decimal digits); unset or anything
// else is `fallback` (default_relay_lanes).
std::size_t relay_lanes_from(const char* value, std::size_t fallback);
// The connections when the setting leaves them open, by the cores the
// machine has free beside this process (free_cores_beside_own):
// kBusyRelayLanes with fewer than kSaturatedBelow, else one. A bond keeps
// its first connection for the control stream and small files, so a
// file's data runs on the lanes: four connections carry it on three.
// Beside a CPU load on every core 1 GiB ran a fifth faster on three
// connections than over the one (each connection's sealing, opening and
// acknowledging waits for its own endpoint thread to get a core), and
// faster again on four (eight ran no faster than four, with 40 MiB more
// memory at the sender); on a quiet machine they ran no faster, for a
// tenth more CPU and 20 MiB more memory at the receiver. Pure.
inline constexpr std::size_t kBusyRelayLanes = 4;
std::size_t default_relay_lanes(double free_cores);

// The lanes when the setting leaves them open, from the route MTU toward
// each TURN server the link may use (0 for one whose address is a name, or
// not on this machine) and the cores the machine has free beside this
// process (free_cores_beside_own): when there is one server at least and
// every one takes large packets (transport::large_packet_for_route: a TURN server of
// this machine), kLocalTurnLanes, or kBusyTurnLanes on a machine with fewer
// free cores than kSaturatedBelow; else kDefaultTurnLanes. There each lane
// keeps its packets within what the server's queue for its allocation
// holds (transport::fit_turn_lane), and the lanes together carry what one
// connection loses to that queue's overflows when the server wakes late.
// On a busy machine every hop of a lane's round trip (both ends and the
// server's two relay threads) waits for a core, so a lane's few packets
// take several times as long to come back: twice the lanes keep twice the
// bytes on the way, each lane still within its queue. On a quiet machine
// they carry no more and hold more memory. Elsewhere a lane costs two more
// allocations for a gain not measured. Pure.
inline constexpr std::size_t kLocalTurnLanes = 8;
inline constexpr std::size_t kBusyTurnLanes = 16;
std::size_t default_turn_lanes(std::span<const std::size_t> turn_route_mtus, double free_cores);
// The route MTU toward each TURN server of `servers` as default_turn_lanes
// takes it (no name is looked up).
std::vector<std::size_t> turn_route_mtus(const std::vector<nat::IceServer>& servers);

// The subflows of a relayed connection's TURN lanes, one connection on an
// endpoint of its own per lane, within the subflow window; what comes up is
// bonded, the rest is dropped. The dialer dials one on each endpoint that
// `more_lanes` gives (over nat::IceConnection::lane_sockets: the lanes not
// given before), asking again for a while as the peer's candidates arrive
// until it has `most`, to `peer` (the address their sockets present the
// peer as); the listener accepts one on each lane the dialer opens
// (`next_lane` gives the lane's socket, nullptr once the deadline has
// passed) with `cfg`. `relay`: the lanes of the hub's WebSocket relay link
// (nat::RelayLink), not TURN's (only what they are called differs).
// `first` are the lanes known at the start.
inline constexpr std::chrono::milliseconds kLaneLookout{1500};
using MoreLanes = std::function<std::vector<std::shared_ptr<transport::QuicEndpoint>>()>;
rt::Awaitable<void> dial_lane_subflows(std::shared_ptr<transport::BondedQuicConn> bonded,
                                       std::shared_ptr<transport::QuicConnection> primary,
                                       std::shared_ptr<const transport::QuicClientConfig> cfg,
                                       std::vector<std::shared_ptr<transport::QuicEndpoint>> first,
                                       MoreLanes more_lanes, std::size_t most, transport::SocketAddress peer,
                                       bool relay = false);
// How long the dialer's session start waits for the lanes known at the
// start to come up: streams opened before they are bonded stay on the one
// connection.
inline constexpr std::chrono::milliseconds kLaneStartWait{1000};
// ... and, once a lane is known, for a further one the peer may be about to
// offer: its lanes' allocations follow its first one.
inline constexpr std::chrono::milliseconds kLaneSettle{250};
using NextLane = std::function<rt::Awaitable<std::unique_ptr<transport::DatagramSocket>>(rt::TimePoint deadline)>;
rt::Awaitable<void> accept_lane_subflows(std::shared_ptr<transport::BondedQuicConn> bonded,
                                         std::shared_ptr<transport::QuicConnection> primary,
                                         std::shared_ptr<const transport::QuicServerConfig> cfg, NextLane next_lane,
                                         bool relay = false);

}  // namespace zorva::agent::detail
