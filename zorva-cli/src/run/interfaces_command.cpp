/*
 * Prints the machine's IPv4 and IPv6 addresses as a table, usable physical adapters first.
 * Enumeration yields one row per address, so an interface with several addresses appears several
 * times. Each row is classified as it is built, and sorting and rendering work from those flags.
 */
#include <zorva/cli/interfaces_command.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

namespace zorva::cli {

bool is_usable_address(const IpAddress& a) {
  const auto& b = a.bytes;
  if (!a.v6) return !(b[0] == 127 || (b[0] == 169 && b[1] == 254));
  bool loopback = std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; }) && b[15] == 1;
  // The mask keeps the top two bits of the second byte, so fe80 through febf match and fec0 does
  // not.
  bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  return !(loopback || link_local);
}

// Matches a word anywhere in the lowercased name, so entries in the list must be lowercase;
// "br-lan" counts as virtual.
bool is_virtual_adapter(std::string_view name) {
  std::string lower;
  for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  static const char* words[] = {"docker", "br-", "veth", "virbr", "vmnet", "vboxnet", "vethernet", "hyper-v", "wsl"};
  for (const char* w : words)
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

LocalInterface make_interface(std::string name, std::optional<std::uint32_t> index, IpAddress address) {
  LocalInterface r;
  r.usable = is_usable_address(address);
  // Must read the name before the move below empties it.
  r.virtual_ = is_virtual_adapter(name);
  r.name = std::move(name);
  r.index = index;
  r.address = address;
  return r;
}

void sort_interfaces(std::vector<LocalInterface>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const LocalInterface& a, const LocalInterface& b) {
    // Usability outweighs the adapter kind: a usable virtual row precedes an unusable physical
    // one. Ties keep the system's order.
    return std::pair(!a.usable, a.virtual_) < std::pair(!b.usable, b.virtual_);
  });
}

std::string interfaces_table(const std::vector<LocalInterface>& rows) {
  std::string out = fmt::format("{:<26} {:<39} {:>6}\n", "INTERFACE", "ADDRESS", "INDEX");
  for (const LocalInterface& r : rows) {
    std::string index = r.index ? std::to_string(*r.index) : "-";
    // A row that is both virtual and unusable shows only the virtual note.
    const char* suffix = r.virtual_ ? "  (virtual — not for bonding)" : !r.usable ? "  (loopback/link-local)" : "";
    out += fmt::format("{:<26} {:<39} {:>6}{}\n", r.name, r.address.to_string(), index, suffix);
  }
  return out;
}

std::vector<LocalInterface> local_interfaces() {
  std::vector<LocalInterface> rows;
  ifaddrs* list = nullptr;
  // On failure the list is empty and the table is just its header.
  if (getifaddrs(&list) != 0) return rows;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    IpAddress a;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      // Copied in network order, so bytes[0] is the first octet, as is_usable_address expects.
      std::memcpy(a.bytes.data(), &sin->sin_addr, 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      a.v6 = true;
      std::memcpy(a.bytes.data(), &sin6->sin6_addr, 16);
    } else {
      continue;
    }
    // Zero means no index was found; the table then shows "-".
    unsigned idx = if_nametoindex(it->ifa_name);
    rows.push_back(make_interface(it->ifa_name, idx ? std::optional<std::uint32_t>(idx) : std::nullopt, a));
  }
  freeifaddrs(list);
  return rows;
}

void list_interfaces() {
  auto rows = local_interfaces();
  sort_interfaces(rows);
  std::string t = interfaces_table(rows);
  std::fwrite(t.data(), 1, t.size(), stdout);
}

}  // namespace zorva::cli
