// The order in which a dial tries the resolved addresses: IPv6 and IPv4
// alternate, IPv6 first, each family in the resolver's order (the resolver
// order IPv4 a, IPv4 b, IPv6 c gives c, a, b).
#pragma once

#include <algorithm>
#include <vector>

namespace zorva::signal {

template <class Address, class IsV6>
std::vector<Address> interleave_families(const std::vector<Address>& resolved, IsV6 is_v6) {
  std::vector<Address> v6, v4, out;
  for (const auto& a : resolved) (is_v6(a) ? v6 : v4).push_back(a);
  for (std::size_t i = 0; i < std::max(v6.size(), v4.size()); ++i) {
    if (i < v6.size()) out.push_back(v6[i]);
    if (i < v4.size()) out.push_back(v4[i]);
  }
  return out;
}

}  // namespace zorva::signal
