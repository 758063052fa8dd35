// LAN mode: the two peers of a transfer find each other on the local network
// by authenticated IPv4 multicast beacons (239.255.42.99:48999, time-to-live
// 1, keyed with the transfer code) and connect by one direct QUIC connection
// whose certificates are pinned to the fingerprints in the beacons. The
// receiver advertises the addresses of its QUIC socket and accepts; the
// sender listens, answers and dials.
//
// `lan_connect` runs in the caller's task and starts no task that outlives
// it; dropping it closes its sockets. Its error texts are in lan_texts.hpp.
#pragma once

#include <zorva/agent/lan_beacon.hpp>
#include <zorva/agent/peer_link.hpp>
#include <zorva/core/result.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/transport/quic_endpoint.hpp>
#include <zorva/transport/tls_identity.hpp>
#include <zorva/transport/udp_socket.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace zorva::agent {

inline constexpr std::chrono::seconds kLanDefaultTimeout{30};
inline constexpr std::chrono::seconds kLanAcceptLimit{15};
inline constexpr std::chrono::seconds kLanDialLimit{5};

// Discovery within `timeout` (30 s when the route settings give none), then
// the QUIC connection; `receiving` is true on the side that receives the
// files. The link carries the LAN SAS; its role is true on the receiver.
rt::Awaitable<Result<PeerLink>> lan_connect(std::chrono::milliseconds timeout, std::string code,
                                            std::shared_ptr<const transport::TlsIdentity> identity, bool receiving);

// The multicast socket on one interface: address reuse, bound to
// 0.0.0.0:48999, group joined on `iface`, loopback on, outgoing interface
// `iface`, time-to-live 1, non-blocking. Error: "bind LAN multicast: {}".
Result<transport::UdpFd> bind_lan_multicast(const IpAddress& iface);

// The LAN SAS of an established connection (exported keying material, the
// code and both fingerprints). Error: "export keying material failed".
Result<std::string> derive_lan_sas(const transport::QuicConnection& conn, std::string_view code,
                                   std::string_view own_fp, std::string_view peer_fp);

}  // namespace zorva::agent
