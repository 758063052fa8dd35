/*
 * Turns a list of proxy addresses and networks into ProxyNet entries, skipping malformed items and
 * reporting each of them through the optional warnings list.
 */
#include <zorva/server/trusted_proxies.hpp>

#include <zorva/server/env.hpp>
#include <zorva/server/texts.hpp>

namespace zorva::server {

std::vector<ProxyNet> parse_trusted_proxies(std::string_view value,
                                            std::vector<std::string>* warnings) {
  std::vector<ProxyNet> out;
  std::size_t start = 0;
  // Runs one step past the end so that the last item is closed like the others; neighbouring
  // separators give empty pieces, which are skipped.
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size() && value[i] != ',' && value[i] != ' ' && value[i] != '\t') continue;
    std::string_view raw = value.substr(start, i - start);
    start = i + 1;
    std::string_view piece = trim_unicode(raw);
    if (piece.empty()) continue;
    std::string_view addr_part = piece, prefix_part;
    bool has_prefix = false;
    if (auto slash = piece.find('/'); slash != std::string_view::npos) {
      addr_part = piece.substr(0, slash);
      prefix_part = piece.substr(slash + 1);
      has_prefix = true;
    }
    auto addr = IpAddr::parse(trim_unicode(addr_part));
    bool ok = addr.has_value();
    unsigned prefix = 0;
    if (ok) {
      prefix = addr->v6 ? 128 : 32;
      if (has_prefix) {
        auto p = parse_unsigned(trim_unicode(prefix_part));
        if (!p || *p > (addr->v6 ? 128u : 32u)) ok = false;
        else prefix = static_cast<unsigned>(*p);
      }
    }
    if (!ok) {
      if (warnings) warnings->push_back(std::string(texts::kProxyMalformed) + std::string(raw));
      continue;
    }
    out.push_back(ProxyNet{*addr, static_cast<std::uint8_t>(prefix)});
  }
  return out;
}

}  // namespace zorva::server
