// `zorva egress-check` and `zorva speed-check`: per-interface probes that show
// whether several local links leave through different networks and what each
// one can pull.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zorva/cli/parser.hpp>
#include <zorva/core/result.hpp>

namespace zorva::cli {

// The public address in an IP-echo reply: the first non-blank body line,
// trimmed; nothing when there is no body or only blank lines.
std::optional<std::string> echo_reply_address(std::string_view reply);

// The summary after probing `probed` (2 or more) targets with `distinct`
// different answers.
std::string egress_summary(std::size_t distinct, const std::string& host);

// One probe's outcome as speed-check prints it.
struct ProbeOutcome {
  std::string label;
  bool ok = false;
  std::uint64_t bytes = 0;
  double seconds = 0;
  std::string error;
};
std::string speed_row(const ProbeOutcome& o);

// The cap of one link in bytes (saturating).
std::uint64_t speed_cap_bytes(std::uint64_t mb);

Status egress_check(const std::vector<IpAddress>& interfaces, const std::string& host);
Status speed_check(const std::vector<IpAddress>& interfaces, const std::string& host, const std::string& path,
                   std::uint64_t mb);

}  // namespace zorva::cli
