// The parts of a web-seed URL that the rules and the puller read (libcurl's
// URL parser, the same one the requests use).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorva::agent {

struct SeedUrl {
  std::string scheme;      // lower case
  std::string host;        // empty when the URL has none; an IPv6 literal keeps its brackets
  std::uint16_t port = 0;  // explicit, else the scheme's default, else 0
};

std::optional<SeedUrl> parse_seed_url(std::string_view text);
std::string unbracketed(const std::string& host);

}  // namespace zorva::agent
