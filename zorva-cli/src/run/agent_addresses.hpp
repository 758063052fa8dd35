// The command line's addresses as the engine's.
#pragma once

#include <zorva/agent/session_env.hpp>
#include <zorva/cli/parser.hpp>

#include <vector>

namespace zorva::cli {

inline std::vector<agent::IpAddress> to_agent(const std::vector<IpAddress>& in) {
  std::vector<agent::IpAddress> out;
  for (const auto& a : in) {
    agent::IpAddress b;
    b.v6 = a.v6;
    b.bytes = a.bytes;
    out.push_back(b);
  }
  return out;
}

}  // namespace zorva::cli
