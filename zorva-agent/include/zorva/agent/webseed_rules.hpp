// The rules for a web seed named in a peer's catalog: which URLs and hosts the
// receiver may pull from, the key under which a seed is ejected, and the
// first-report-wins outcome slot of one pull. The seed URL comes from the
// peer, so it is used only after these checks: https only, a host that
// resolves, and no address of the local machine, its local networks or a
// reserved class (`is_disallowed_addr`), unless ZORVA_WEBSEED_ALLOW_LOCAL is
// on ("1" or "true" in any letter case, `webseed_allow_local`).
//
// `check_seed_url` and `resolve_seed` block on name resolution: run them on the
// blocking pool (`seed_allowed` does).
#pragma once

#include <zorva/agent/session_env.hpp>
#include <zorva/agent/webseed_phase.hpp>
#include <zorva/core/result.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/transport/udp_socket.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::agent {

// Refused targets: IPv4 0.0.0.0, 255.255.255.255, 127/8, 169.254/16, 224/4,
// 100.64/10 and the private ranges 10/8, 172.16/12, 192.168/16; IPv6 ::, ::1,
// ff00::/8, fe80::/10, fc00::/7 (unique local), fec0::/10 (site-local) and the
// local-use NAT64 prefix 64:ff9b:1::/48; IPv4-mapped (::ffff:a.b.c.d) and
// NAT64 (64:ff9b::a.b.c.d) forms are judged by their IPv4 address.
bool is_disallowed_addr(const IpAddress& a);

// "{scheme}://{host}:{port}" (the explicit port, else the scheme's default, else
// 0), so that every URL of one origin shares one entry; a text that does not
// parse as a URL is its own key.
std::string seed_key(std::string_view url);

// Whether the set holds the URL's seed key; a null set holds nothing.
bool is_seed_ejected(const EjectedSeeds* set, std::string_view url);
// Adds the URL's seed key; a null set remembers nothing.
void eject_seed(EjectedSeeds* set, std::string_view url);

// The catalog-time check (blocking): true at once when local seeds are
// allowed; otherwise an https URL with a host whose every resolved address is
// allowed.
bool check_seed_url(const std::string& url);
// `check_seed_url` on the blocking pool; a job that fails counts as false.
rt::Awaitable<bool> seed_allowed(std::string url);

// The addresses a pull connects to for its host name, so the name cannot be
// pointed elsewhere between the check and the connection.
struct SeedPins {
  std::string host;  // as written in the URL (brackets of an IPv6 literal removed)
  std::uint16_t port = 0;
  std::vector<transport::SocketAddress> addresses;  // resolver order
};

// The pre-pull check (blocking). Success without pins for a host written as an
// address literal. Errors: "web-seed: unparseable url", "web-seed: scheme not
// allowed", "web-seed: url has no host", "web-seed: cannot resolve {host}:
// {resolver error}", "web-seed: {host} resolves to a disallowed address".
Result<std::optional<SeedPins>> resolve_seed(const std::string& url);

// The check while ZORVA_WEBSEED_ALLOW_LOCAL is on: an http or https URL with
// a host, any address. Errors: "web-seed: unparseable url", "web-seed: scheme
// not allowed", "web-seed: url has no host". Does not resolve.
Status check_local_seed_url(const std::string& url);

// Stores the outcome when the slot is still empty (the first report of a pull
// wins) and raises the stop flag in both cases.
void set_result_once(WebSeedShared& shared, WebSeedOutcome outcome);

}  // namespace zorva::agent
