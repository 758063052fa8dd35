#include <zorva/core/service_url.hpp>
#include <zorva/core/texts.hpp>

namespace zorva::core {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_url(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string service_base_url(std::string_view signal_url, std::optional<std::string_view> override_url,
                             std::string_view path) {
  if (override_url) {
    std::string_view t = trim_url(*override_url);
    if (!t.empty()) return std::string(t);
  }
  std::string_view s = trim_url(signal_url);
  if (s.size() > 2 && s.ends_with("/ws")) s.remove_suffix(3);
  std::string out;
  if (s.starts_with("wss://")) {
    out = "https://" + std::string(s.substr(6));
  } else if (s.starts_with("ws://")) {
    out = "http://" + std::string(s.substr(5));
  } else {
    out = std::string(s);
  }
  return out + std::string(path);
}

std::string server_label(std::string_view url) {
  std::string_view s = url;
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  std::string_view rest = s;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // A user name and password come before the last "@".
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.empty()) return std::string(s);
  return std::string(rest);
}

std::optional<std::string_view> written_port(std::string_view address) {
  std::string_view rest = address;
  const auto scheme = rest.find("://");
  if (scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(close + 1);
    if (!rest.starts_with(':')) return std::nullopt;
    return rest.substr(1);
  }
  // A host name or IPv4 address holds no colon: after "://" everything from
  // the first one on is the port text ("22999:22001" is no port, where a
  // URL parser may dial 22999). Without it a scheme may lead ("stun:h:3478").
  const auto colon = scheme != std::string_view::npos ? rest.find(':') : rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return rest.substr(colon + 1);
}

std::optional<std::uint16_t> read_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string bad_port_text(std::string_view text) {
  const bool number_like =
      !text.empty() && text.find_first_not_of("0123456789+-:") == std::string_view::npos;
  return (number_like ? "port " + std::string(text) : std::string("the port")) + " is not a number from 1 to 65535";
}

std::optional<std::string> url_port_refusal(std::string_view url) {
  // Without "://" no host is written (and so no port after one).
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.find('@'); at != std::string_view::npos && authority.find('@', at + 1) != std::string_view::npos)
    return std::string(texts::kTwoAtSigns);
  const auto port = written_port(url);
  if (!port || read_port(*port)) return std::nullopt;
  return bad_port_text(*port);
}

std::optional<std::string_view> socket_port_text(std::string_view address) {
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return std::nullopt;
    return address.substr(close + 2);
  }
  const auto colon = address.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return address.substr(colon + 1);
}

std::optional<std::string> socket_host_refusal(std::string_view address) {
  if (!address.starts_with('[')) {
    if (address.substr(0, address.find(':')).find_first_of("[]") != std::string_view::npos)
      return std::string(texts::kBracketInHost);
    return std::nullopt;
  }
  const auto close = address.find(']');
  if (close == std::string_view::npos) return std::string(texts::kUnclosedBracket);
  if (close + 1 < address.size() && address[close + 1] != ':') return std::string(texts::kAfterBracket);
  if (address.substr(1, close - 1).find('[') != std::string_view::npos) return std::string(texts::kBracketInHost);
  return std::nullopt;
}

std::string_view socket_host_text(std::string_view address) {
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    return close == std::string_view::npos ? address.substr(1) : address.substr(1, close - 1);
  }
  return address.substr(0, address.find(':'));
}

std::optional<std::string> resolver_port_refusal(std::string_view text) {
  if (text.empty() || read_port(text)) return std::nullopt;
  if (text.find_first_of("0123456789") == std::string_view::npos ||
      text.find_first_not_of("0123456789+- \t\n\v\f\r") != std::string_view::npos)
    return std::nullopt;
  return bad_port_text(text);
}

}  // namespace zorva::core
