// `zorva interfaces`: every local address with its adapter, marking the ones
// not fit for bonding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zorva/cli/parser.hpp>

namespace zorva::cli {

struct LocalInterface {
  std::string name;
  std::optional<std::uint32_t> index;
  IpAddress address;
  bool usable = true;    // not loopback or link-local
  bool virtual_ = false; // a bridge, container or VM adapter
};

// False for 127.0.0.0/8, 169.254.0.0/16, ::1 and fe80::/10.
bool is_usable_address(const IpAddress& a);
// The lower-cased name contains a known virtual-adapter word.
bool is_virtual_adapter(std::string_view name);

// A row with `usable` and `virtual_` filled from name and address.
LocalInterface make_interface(std::string name, std::optional<std::uint32_t> index, IpAddress address);

// Stable sort: usable physical, usable virtual, then loopback/link-local.
void sort_interfaces(std::vector<LocalInterface>& rows);

// The header and the rows as the command prints them.
std::string interfaces_table(const std::vector<LocalInterface>& rows);

// The addresses of this machine (empty when enumeration fails).
std::vector<LocalInterface> local_interfaces();

void list_interfaces();

}  // namespace zorva::cli
