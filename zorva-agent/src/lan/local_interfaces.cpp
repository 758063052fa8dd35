#include <zorva/agent/local_interfaces.hpp>

#include <algorithm>

namespace zorva::agent {

namespace {

bool unusable(const IpAddress& a) {
  if (!a.v6) return a.bytes[0] == 127 || (a.bytes[0] == 169 && a.bytes[1] == 254);
  static const std::array<std::uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.bytes == loopback || (a.bytes[0] == 0xFE && (a.bytes[1] & 0xC0) == 0x80);
}

}  // namespace

int advertise_class(const IpAddress& a) {
  if (!a.v6) {
    if (a.bytes[0] == 192 && a.bytes[1] == 168) return 0;
    if (a.bytes[0] == 10) return 1;
    if (a.bytes[0] == 172 && (a.bytes[1] & 0xF0) == 16) return 2;
    return 4;
  }
  if ((a.bytes[0] & 0xE0) == 0x20) return 3;
  return 5;
}

std::vector<IpAddress> advertisable_addrs_from(const std::optional<std::vector<InterfaceAddress>>& ifs) {
  // The usable-address rule (with its virtual-adapter fallback, natural order
  // and duplicates removed) is the session's own; only the ranking is added.
  auto out = usable_local_addresses_from(ifs);
  std::stable_sort(out.begin(), out.end(),
                   [](const IpAddress& a, const IpAddress& b) { return advertise_class(a) < advertise_class(b); });
  if (out.size() > MAX_ADVERTISED_ADDRS) out.resize(MAX_ADVERTISED_ADDRS);
  return out;
}

std::vector<IpAddress> advertisable_addrs() { return advertisable_addrs_from(enumerate_interfaces()); }

std::vector<InterfaceAddr> list_interfaces_from(const std::optional<std::vector<InterfaceAddress>>& ifs) {
  if (!ifs) return {};
  std::vector<InterfaceAddr> out;
  out.reserve(ifs->size());
  for (const auto& e : *ifs) out.push_back({e.name, e.address, !unusable(e.address), is_virtual_adapter(e.name)});
  std::stable_sort(out.begin(), out.end(), [](const InterfaceAddr& a, const InterfaceAddr& b) {
    return std::pair(!a.usable, a.virtual_) < std::pair(!b.usable, b.virtual_);
  });
  return out;
}

std::vector<InterfaceAddr> list_interfaces() { return list_interfaces_from(enumerate_interfaces()); }

}  // namespace zorva::agent
