#include <zorva/nat/ice_candidate.hpp>

#include <zorva/core/service_url.hpp>
#include <zorva/nat/texts.hpp>

#include <charconv>
#include <vector>

namespace zorva::nat {
namespace {

std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    std::size_t j = i;
    while (j < s.size() && !(s[j] == ' ' || s[j] == '\t' || s[j] == '\r' || s[j] == '\n')) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

template <class T>
std::optional<T> to_num(std::string_view s) {
  T v{};
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string_view kind_name(CandidateKind k) {
  switch (k) {
    case CandidateKind::Host: return "host";
    case CandidateKind::ServerReflexive: return "srflx";
    case CandidateKind::PeerReflexive: return "prflx";
    case CandidateKind::Relayed: return "relay";
  }
  return "host";
}

std::uint32_t type_preference(CandidateKind k) {
  switch (k) {
    case CandidateKind::Host: return 126;
    case CandidateKind::PeerReflexive: return 110;
    case CandidateKind::ServerReflexive: return 100;
    case CandidateKind::Relayed: return 0;
  }
  return 0;
}

std::uint32_t candidate_priority(CandidateKind k, std::uint16_t local_preference) {
  return (type_preference(k) << 24) + (std::uint32_t(local_preference) << 8) + (256 - 1);
}

std::string Candidate::to_text() const {
  std::string s = "candidate:" + foundation + " " + std::to_string(component) + " udp " +
                  std::to_string(priority) + " " + addr.ip_string() + " " +
                  std::to_string(addr.port) + " typ " + std::string(kind_name(kind));
  if (related)
    s += " raddr " + related->ip_string() + " rport " + std::to_string(related->port);
  return s;
}

Result<Candidate> Candidate::parse(std::string_view text) {
  const auto bad = [] { return fail(std::string(texts::kBadCandidate)); };
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (text.starts_with("candidate:")) text.remove_prefix(10);
  auto f = split_ws(text);
  if (f.size() < 8) return bad();
  Candidate c;
  c.foundation = std::string(f[0]);
  auto comp = to_num<std::uint16_t>(f[1]);
  auto prio = to_num<std::uint32_t>(f[3]);
  auto port = to_num<std::uint16_t>(f[5]);
  if (!comp || !prio || !port || c.foundation.empty()) return bad();
  if (!ieq(f[2], "udp")) {
    if (ieq(f[2], "tcp")) return fail(std::string(texts::kUnsupportedTransport));
    return bad();
  }
  c.component = *comp;
  c.priority = *prio;
  auto ip = turn::Address::parse_ip(f[4]);
  if (!ip) return bad();
  c.addr = *ip;
  c.addr.port = *port;
  if (f[6] != "typ") return bad();
  if (f[7] == "host") c.kind = CandidateKind::Host;
  else if (f[7] == "srflx") c.kind = CandidateKind::ServerReflexive;
  else if (f[7] == "prflx") c.kind = CandidateKind::PeerReflexive;
  else if (f[7] == "relay") c.kind = CandidateKind::Relayed;
  else return bad();
  std::optional<turn::Address> raddr;
  std::optional<std::uint16_t> rport;
  for (std::size_t i = 8; i + 1 < f.size(); i += 2) {
    if (f[i] == "raddr") {
      auto a = turn::Address::parse_ip(f[i + 1]);
      if (!a) return bad();
      raddr = *a;
    } else if (f[i] == "rport") {
      rport = to_num<std::uint16_t>(f[i + 1]);
      if (!rport) return bad();
    }
  }
  if (raddr) {
    raddr->port = rport.value_or(0);
    c.related = raddr;
  }
  return c;
}

std::string IceUrl::host_port() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Result<IceUrl> parse_ice_url(std::string_view url) {
  IceUrl u;
  if (url.starts_with("stun:")) {
    u.scheme = IceUrl::Scheme::Stun;
    url.remove_prefix(5);
  } else if (url.starts_with("turn:")) {
    u.scheme = IceUrl::Scheme::Turn;
    url.remove_prefix(5);
  } else {
    return fail(std::string(texts::kBadUrlScheme));
  }
  if (auto q = url.find('?'); q != std::string_view::npos) {
    auto query = url.substr(q + 1);
    url = url.substr(0, q);
    if (u.scheme == IceUrl::Scheme::Stun || query != "transport=udp")
      return fail(std::string(texts::kBadUrlTransport));
  }
  std::string_view port_text;
  if (url.starts_with("[")) {
    auto e = url.find(']');
    if (e == std::string_view::npos) return fail(std::string(texts::kBadUrlHost));
    u.host = std::string(url.substr(1, e - 1));
    auto rest = url.substr(e + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return fail(std::string(texts::kBadUrlPort));
      port_text = rest.substr(1);
      if (port_text.empty()) return fail(std::string(texts::kBadUrlPort));
    }
  } else {
    auto c = url.rfind(':');
    if (c != std::string_view::npos) {
      const auto first = url.find(':');
      if (first != c) {
        // Two port texts ("h:1:2") are one bad port; other colons are an
        // IPv6 address without its brackets.
        const auto after = url.substr(first + 1);
        if (first == 0 || after.find_first_not_of("0123456789:") != std::string_view::npos)
          return fail(std::string(texts::kBadUrlHost));
        return fail(std::string(texts::kBadUrlPort) + ": " + core::bad_port_text(after));
      }
      port_text = url.substr(c + 1);
      if (port_text.empty()) return fail(std::string(texts::kBadUrlPort));
      url = url.substr(0, c);
    }
    u.host = std::string(url);
  }
  // A bracket inside a host ("127.0.0[x]1") is no name to look up either.
  if (u.host.empty() || u.host.find_first_of("/@[]") != std::string::npos)
    return fail(std::string(texts::kBadUrlHost));
  if (!port_text.empty()) {
    auto p = core::read_port(port_text);
    if (!p) return fail(std::string(texts::kBadUrlPort) + ": " + core::bad_port_text(port_text));
    u.port = *p;
  }
  return u;
}

}  // namespace zorva::nat
