// The command-line program's transfer drivers: one transfer from the first
// connection attempt to the end. Each attempt asks the route choice for a
// link, has the user confirm the SAS on the first connection, and runs the
// send or receive session; a transient failure waits a growing, randomised
// delay and tries again with the same code. After the first confirmed
// connection every later one must come from the same peer certificate.
#pragma once

#include <zorva/agent/compress.hpp>
#include <zorva/agent/link_end.hpp>
#include <zorva/agent/receive_session.hpp>
#include <zorva/agent/session.hpp>
#include <zorva/agent/transfer_progress.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zorva::agent {

struct CheckedOffer;  // send_session.hpp

struct ReconnectPolicy {
  std::chrono::milliseconds base_delay{1000};
  std::chrono::milliseconds max_delay{20000};
  std::chrono::seconds time_budget{0};  // 0: no limit
  std::uint32_t max_attempts = 12;      // 0: no limit
  friend bool operator==(const ReconnectPolicy&, const ReconnectPolicy&) = default;
};
inline constexpr ReconnectPolicy kDefaultReconnectPolicy{};
// For a peer that announced itself as a mobile device.
inline constexpr ReconnectPolicy kMobileReconnectPolicy{std::chrono::milliseconds(1000),
                                                        std::chrono::milliseconds(20000), std::chrono::seconds(900),
                                                        200};

// The back-off before the retry after attempt `attempt`: a uniform draw
// between half and all of min(max, base x 2^min(attempt-1, 20)).
std::chrono::milliseconds reconnect_delay(const ReconnectPolicy& policy, std::uint32_t attempt,
                                          std::uint64_t random);

// What the driver tells the user.
struct Connecting {
  std::uint32_t attempt = 1;
};
struct Connected {
  std::string sas;
  bool relayed = false;
  bool reconnected = false;
  std::string transport;  // "quic" or "https"
  std::optional<bool> ipv6;
  bool lan = false;  // the offline LAN mode's direct QUIC link
};
struct Retrying {
  std::string error;
  std::chrono::milliseconds delay{0};
  std::uint32_t attempt = 0;
  // This side closed the link on purpose (a file it offers changed while it
  // was sent, kClosedForSourceChange): not lost, and the peer dials again.
  bool closed_here = false;
};
using ConnectionEvent = std::variant<Connecting, Connected, Retrying>;
using Announcer = std::function<void(const ConnectionEvent&)>;

// The transport name and IPv6 flag of an established link.
std::string link_transport_name(const PeerLink& link);
std::optional<bool> link_ipv6(const PeerLink& link);

struct TransferJob {
  RouteOptions opts;  // opts.wait_timeout: the room wait (absent: the driver's default)
  ReconnectPolicy policy;
  std::string signal_url;
  std::string code;
  std::shared_ptr<const transport::TlsIdentity> identity;
  std::shared_ptr<TransferProgress> progress;
  std::uint64_t bandwidth_limit = 0;  // bytes per second; 0: none
  Announcer announce;
  // A hub dial made before the run (beside the offer's check): the first
  // attempt's first join takes it instead of dialling.
  std::shared_ptr<HubDialAhead> hub_dial;
  // How long the run waits for its peer to come into the room at all: until
  // the peer has joined once, no room wait goes past this bound from the
  // run's start, and a run past it ends with the failure of its last
  // attempt instead of trying again. Absent: only the room wait and the
  // policy bound the run.
  std::optional<std::chrono::milliseconds> arrival_wait;
  // How long the run waits for its first link with the peer: until a link
  // has stood once, no room wait goes past this bound from the run's start,
  // and a run past it ends, saying that no peer came (texts::kNoPeerCame:
  // class Timeout, never tried again), whether or not a peer was in the
  // room meanwhile. A peer that came and went leaves the run to its other
  // bounds. Absent: no such bound.
  std::optional<std::chrono::milliseconds> first_link_wait;
  // How long the run waits for its peer to come back once a link was lost:
  // no room wait of that outage goes past this bound from the loss, and the
  // run ends when it has passed (a peer that did not come back ends it as
  // `kPeerDidNotComeBack`, its text naming the bound). Absent: the room
  // wait and the policy bound the outage.
  std::optional<std::chrono::milliseconds> return_wait;
};

struct SendJob : TransferJob {
  std::vector<std::string> paths;
  // The check of these paths made before the run, when there was one: the
  // offer is hashed from its walk.
  std::shared_ptr<const CheckedOffer> checked;
  Codec codec = Codec::None;
  std::uint8_t level = 1;
};

// The link a run stands on now, for its owner to end from outside: the run
// puts each link's transport here while the link stands. Once `end` was
// called, the link standing then and every later one closes at once with
// that end, so that the peer hears why. Any thread.
class LiveLink {
 public:
  void set(std::shared_ptr<transport::PeerConn> conn);
  void clear();
  void end(LinkEnd why);

 private:
  std::mutex m_;
  std::shared_ptr<transport::PeerConn> conn_;
  std::optional<LinkEnd> ended_;
};

struct ReceiveJob : TransferJob {
  std::string out_dir;
  SelectMode selection = SelectAll{};
  std::function<std::optional<std::string>()> read_line;  // the pick prompt's answer
  WebSeedServices webseed;
  // Called with each attempt's catalog once it is checked, before any file
  // is chosen or named at the destination (see ReceiveSessionArgs).
  CatalogHook on_catalog;
  // Where the run puts its links (none: nobody ends them from outside).
  std::shared_ptr<LiveLink> live_link;
  // Each file saved, or found at the destination with the bytes offered, as
  // it is counted (ReceiveSessionArgs::on_saved).
  std::function<void(const SavedFile&)> on_file_saved;
};

rt::Awaitable<Status> run_transfer_with_reconnect(SendJob job);
// The saved paths (empty when nothing was selected).
rt::Awaitable<Result<std::vector<std::string>>> receive_with_reconnect(ReceiveJob job);

}  // namespace zorva::agent
