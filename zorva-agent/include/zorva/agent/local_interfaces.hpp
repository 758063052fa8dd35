// Ranked views of the machine's interface addresses, built on the interface
// enumeration of session_env.hpp: the addresses worth advertising to a peer
// on the local network, and every address with its usable and virtual marks.
// Both read the system's table afresh on every call and keep no state; a
// failure to read it gives an empty list. Callable from any thread.
#pragma once

#include <zorva/agent/session_env.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace zorva::agent {

inline constexpr std::size_t MAX_ADVERTISED_ADDRS = 8;

// One entry of `list_interfaces`.
struct InterfaceAddr {
  std::string name;
  IpAddress address;
  bool usable = false;    // not loopback, not link-local (unspecified counts as usable)
  bool virtual_ = false;  // `is_virtual_adapter` of the name
  friend bool operator==(const InterfaceAddr&, const InterfaceAddr&) = default;
};

// Rank of an address, best first: 0 IPv4 192.168/16, 1 IPv4 10/8, 2 IPv4
// 172.16/12, 3 IPv6 2000::/3, 4 other IPv4, 5 other IPv6.
int advertise_class(const IpAddress& a);

// At most MAX_ADVERTISED_ADDRS addresses, best class first and in natural
// order within a class; loopback, link-local and unspecified addresses are
// left out, and so are virtual adapters unless nothing else remains.
std::vector<IpAddress> advertisable_addrs();
std::vector<IpAddress> advertisable_addrs_from(const std::optional<std::vector<InterfaceAddress>>& ifs);

// Every address: usable ones first, within each half physical before
// virtual, otherwise in the system's order.
std::vector<InterfaceAddr> list_interfaces();
std::vector<InterfaceAddr> list_interfaces_from(const std::optional<std::vector<InterfaceAddress>>& ifs);

}  // namespace zorva::agent
