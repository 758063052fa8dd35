// The peer link of one transfer: the result of every path phase and of the
// route choice, owned by the transfer driver once returned. The sending and
// receiving modules use its `transport` (bonded QUIC subflows, one QUIC
// connection or TLS lanes) for all streams and datagrams.
#pragma once

#include <zorva/agent/error_code.hpp>
#include <zorva/transport/peer_conn.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorva::agent {

class DatagramLink;

inline constexpr std::uint8_t kPathQuic = 1;
inline constexpr std::uint8_t kPathHttps = 2;
inline constexpr std::uint8_t kFamilyV4 = 0;
inline constexpr std::uint8_t kFamilyV6 = 1;
inline constexpr std::uint8_t kFamilyUnknown = 2;

struct PeerLink {
  std::string peer_fingerprint;
  std::string sas;                      // the committed 8-digit SAS
  std::vector<RungOutcome> rungs;       // filled only by the phase ladder
  std::optional<std::string> peer_identity;
  std::shared_ptr<transport::PeerConn> transport;
  // The link's unreliable datagrams (QUIC paths), for FEC; null without them.
  std::shared_ptr<DatagramLink> datagrams;
  std::shared_ptr<std::atomic<bool>> relay_throttled = std::make_shared<std::atomic<bool>>(false);
  bool role = false;  // false: sender or dialer; true: receiver or listener
  bool relayed = false;
  bool multiconnect = false;
  bool peer_require_verify = false;
  bool peer_mobile = false;
  bool turn = false;
  std::uint8_t path_kind = kPathQuic;  // below 2 counts as QUIC
  std::uint8_t path_family = kFamilyUnknown;
  // The peer's address on the selected path (no port), on a direct QUIC
  // path only: the QUIC connection itself may see a placeholder address
  // when it runs over the ICE agent's link.
  std::optional<std::string> peer_ip;
  // The network fingerprint of this machine when the link was made (with
  // diagnostics on; empty otherwise), kept for the transfer's ledger row.
  std::string network;
};

// The path of the previous connection of a transfer, for a reconnect.
struct PreviousPath {
  std::uint8_t path_kind = kPathQuic;
  bool relayed = false;
};

}  // namespace zorva::agent
