// Serving one receiver of a fan-out host: its own peer link and progress
// record, an announcement to the daemon, then the ordinary host session.
#pragma once

#include <zorva/agent/host_session.hpp>

namespace zorva::agent {

// What the route step hands back for one receiver's session code.
struct FanoutPeerSession {
  std::shared_ptr<transport::PeerConn> link;
  std::shared_ptr<DatagramLink> datagrams;
  std::vector<std::uint8_t> sas_peer_material;  // the second SAS byte string
  bool relayed = false;
  std::function<rt::Awaitable<bool>()> confirm_sas;
  std::string sas;  // the link's SAS digits, when known
};
using ChooseRoute = std::function<rt::Awaitable<Result<FanoutPeerSession>>(std::string code)>;

// One record per connected receiver, in this order.
struct FanoutAnnouncement {
  std::string code;
  std::vector<std::uint8_t> sas_peer_material;
  std::shared_ptr<TransferProgress> progress;
  std::shared_ptr<transport::PeerConn> link;
  bool relayed = false;
  std::string sas;
};
using FanoutAnnouncements = rt::Channel<FanoutAnnouncement>;

struct FanoutReceiverArgs {
  std::string code;
  ChooseRoute choose_route;
  std::shared_ptr<FanoutAnnouncements> announcements;
  std::shared_ptr<HostedFiles> hosted;
  std::uint64_t bandwidth_limit = 0;  // bytes per second, 0 = unlimited
  // The host's bucket, shared by every receiver (null: a bucket of this
  // receiver's own at bandwidth_limit). Its limit is the host's whole upload.
  std::shared_ptr<BandwidthBucket> bandwidth;
  std::uint8_t codec_preference = 0;
  std::uint8_t compress_level = 1;
  // Where the host's receivers found forward error correction stuck.
  std::shared_ptr<StalledPaths> stalled_paths;
};

// Runs until the receiver's host session ends; failures are printed on
// standard error ("[fanout] receiver session {digest} failed to connect: {}",
// "[fanout] receiver session {digest} ended: {}"), naming the receiver by the
// BLAKE3 digest of its code, never the code.
rt::Awaitable<void> fanout_receiver_session(FanoutReceiverArgs args);

}  // namespace zorva::agent
