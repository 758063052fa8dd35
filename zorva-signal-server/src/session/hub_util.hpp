// Small helpers of the hub: client addresses, log hashes, bearer tokens and
// plan names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zorva/server/http.hpp>
#include <zorva/server/ip.hpp>
#include <zorva/server/trusted_proxies.hpp>

namespace zorva::server {

// The client address of a request: the peer (IPv4-mapped as IPv4), or, when
// the peer is a trusted proxy (or every peer is trusted: trust-proxy on and
// no list), the last x-forwarded-for entry, else x-real-ip, else the peer.
IpAddr resolve_client_ip(const IpAddr& peer, const HeaderMap& headers, bool trust_proxy,
                         const std::vector<ProxyNet>& proxies);

// The masked network under which an address appears in log lines:
// "a.b.c.0/24" or "g1:g2:g3::/48".
std::string peer_ip_text(const IpAddr& ip);

// The key of an address in the per-address tables: IPv4 as is, IPv6 by its /64.
IpAddr limit_key(const IpAddr& ip);

// 8 lowercase hex digits: the first 4 bytes of a keyed BLAKE3 hash under a
// key drawn once per process. Stands for user ids and room codes in logs.
std::string log_user_hash(std::string_view text);

// The token of an "Authorization: Bearer <t>" (or "bearer <t>") header,
// trimmed; nothing when absent, empty, or holding bytes other than visible
// ASCII and tab.
std::optional<std::string> bearer_token(const HeaderMap& headers);

// "free" | "basic" | "premium" | "max" of a plan claim (trimmed, ASCII case
// ignored); anything else is "free".
std::string parse_plan(std::string_view claim);

}  // namespace zorva::server
