/*
 * Decides which web-seed URLs are acceptable and at which addresses. libcurl splits a URL into
 * scheme, host and port, the host is resolved, and a single address in a loopback, private,
 * link-local, multicast or similar range refuses the whole host. check_seed_url answers yes or no,
 * while resolve_seed repeats the checks and hands back the very addresses it tested. EjectedSeeds
 * keeps ejected origins under a mutex, keyed through the same parser.
 */
#include <zorva/agent/webseed_rules.hpp>

#include "webseed/seed_url.hpp"

#include <curl/curl.h>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

namespace zorva::agent {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct PartDeleter {
  void operator()(char* p) const { curl_free(p); }
};

// Empty both when libcurl reports an error and when it gives no string. `owned` takes libcurl's
// buffer before the copy, which may throw.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, PartDeleter> owned(raw);
  return std::string(raw);
}

bool v4_disallowed(const std::uint8_t* b) {
  const bool all_zero = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
  const bool all_ones = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
  return all_zero || all_ones || b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] >= 224 && b[0] <= 239) ||
         (b[0] == 100 && (b[1] & 0xC0) == 64) || b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
         (b[0] == 192 && b[1] == 168);
}

// Any family but AF_INET is read as IPv6, which holds because resolve_host drops the others. An
// IPv4 address fills just the first four bytes.
IpAddress from_sockaddr(const sockaddr* sa) {
  IpAddress a;
  if (sa->sa_family == AF_INET) {
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  } else {
    a.v6 = true;
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
  }
  return a;
}

// All addresses of `host` (an address literal resolves to itself), or the
// resolver's error text.
Expected<std::vector<transport::SocketAddress>, std::string> resolve_host(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return unexpected(std::string(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)));
  }
  std::vector<transport::SocketAddress> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
    transport::SocketAddress s;
    std::memcpy(&s.storage, p->ai_addr, p->ai_addrlen);
    s.len = static_cast<socklen_t>(p->ai_addrlen);
    out.push_back(s);
  }
  freeaddrinfo(res);
  return out;
}

bool any_disallowed(const std::vector<transport::SocketAddress>& list) {
  for (const auto& s : list)
    if (is_disallowed_addr(from_sockaddr(s.sa()))) return true;
  return false;
}

}  // namespace

std::optional<SeedUrl> parse_seed_url(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  const std::string s(text);
  // The flag lets schemes libcurl does not support parse, so callers can refuse them as a scheme
  // rather than as an unparseable URL.
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  SeedUrl out;
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  out.scheme = *scheme;
  out.host = url_part(u.get(), CURLUPART_HOST).value_or("");
  if (auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
    unsigned long n = 0;
    for (char c : *port) n = n * 10 + static_cast<unsigned long>(c - '0');
    if (n <= 65535) out.port = static_cast<std::uint16_t>(n);
  }
  return out;
}

std::string unbracketed(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool is_disallowed_addr(const IpAddress& a) {
  if (!a.v6) return v4_disallowed(a.bytes.data());
  const auto& b = a.bytes;
  static const std::array<std::uint8_t, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static const std::array<std::uint8_t, 12> nat64{0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::equal(mapped.begin(), mapped.end(), b.begin()) || std::equal(nat64.begin(), nat64.end(), b.begin()))
    return v4_disallowed(b.data() + 12);
  bool zero_head = true;
  for (int i = 0; i < 15; ++i) zero_head = zero_head && b[i] == 0;
  if (zero_head && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  if (b[0] == 0xFF) return true;                             // multicast
  if (b[0] == 0xFE && (b[1] & 0x80) == 0x80) return true;    // fe80::/10 link-local, fec0::/10 site-local
  if ((b[0] & 0xFE) == 0xFC) return true;                    // fc00::/7 unique local
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && b[4] == 0x00 && b[5] == 0x01)
    return true;  // 64:ff9b:1::/48, local-use NAT64
  return false;
}

// Path and query are left out and a missing port becomes the scheme's default, so https URLs for
// host h with path /a, or with port 443 and path /b, share one key: ejecting either ejects both.
// Text that does not parse is its own key.
std::string seed_key(std::string_view url) {
  auto u = parse_seed_url(url);
  if (!u) return std::string(url);
  return u->scheme + "://" + u->host + ":" + std::to_string(u->port);
}

bool EjectedSeeds::contains(const std::string& url) const {
  const std::string key = seed_key(url);
  std::lock_guard lk(m_);
  return urls_.count(key) > 0;
}

void EjectedSeeds::eject(const std::string& url) {
  std::string key = seed_key(url);
  std::lock_guard lk(m_);
  urls_.insert(std::move(key));
}

bool is_seed_ejected(const EjectedSeeds* set, std::string_view url) {
  return set != nullptr && set->contains(std::string(url));
}

void eject_seed(EjectedSeeds* set, std::string_view url) {
  if (set != nullptr) set->eject(std::string(url));
}

bool check_seed_url(const std::string& url) {
  // With local seeds allowed nothing is parsed or resolved here, so even a malformed URL passes.
  if (webseed_allow_local()) return true;
  auto u = parse_seed_url(url);
  if (!u || u->scheme != "https" || u->host.empty()) return false;
  auto addrs = resolve_host(unbracketed(u->host), u->port);
  if (!addrs || addrs->empty()) return false;
  return !any_disallowed(*addrs);
}

// Name resolution blocks, so the check runs through run_blocking on its own copy of the URL. An
// exception counts as a refusal.
rt::Awaitable<bool> seed_allowed(std::string url) {
  auto job = [url] { return check_seed_url(url); };
  try {
    co_return co_await rt::run_blocking(std::move(job));
  } catch (const std::exception&) {
    co_return false;
  }
}

// Unlike resolve_seed this also takes http, and it neither resolves the host nor judges its
// address.
Status check_local_seed_url(const std::string& url) {
  auto u = parse_seed_url(url);
  if (!u) return fail("web-seed: unparseable url");
  if (u->scheme != "https" && u->scheme != "http") return fail("web-seed: scheme not allowed");
  if (u->host.empty()) return fail("web-seed: url has no host");
  return {};
}

Result<std::optional<SeedPins>> resolve_seed(const std::string& url) {
  auto u = parse_seed_url(url);
  if (!u) return fail("web-seed: unparseable url");
  if (u->scheme != "https") return fail("web-seed: scheme not allowed");
  if (u->host.empty()) return fail("web-seed: url has no host");
  const std::string host = unbracketed(u->host);
  if (auto literal = IpAddress::parse(host)) {
    // Connected to as written; judged here too in case the catalog check was skipped.
    if (is_disallowed_addr(*literal)) return fail("web-seed: " + host + " resolves to a disallowed address");
    // Success without pins: a literal leaves no name to resolve, so there is nothing to pin.
    return std::optional<SeedPins>{};
  }
  auto addrs = resolve_host(host, u->port);
  if (!addrs) return fail("web-seed: cannot resolve " + host + ": " + addrs.error());
  if (addrs->empty()) return fail("web-seed: cannot resolve " + host + ": no addresses");
  if (any_disallowed(*addrs)) return fail("web-seed: " + host + " resolves to a disallowed address");
  return std::optional<SeedPins>{SeedPins{host, u->port, std::move(*addrs)}};
}

void set_result_once(WebSeedShared& shared, WebSeedOutcome outcome) {
  {
    std::lock_guard lk(shared.outcome_m);
    // The first outcome that is not None stays; later ones are dropped. `stop` is raised either
    // way, and only after the outcome is stored.
    if (shared.outcome.kind == WebSeedOutcome::Kind::None) shared.outcome = std::move(outcome);
  }
  shared.stop = true;
}

}  // namespace zorva::agent
