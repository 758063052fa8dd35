// The local interface's guards: the access token (its choice, its file and
// the gate that asks for it), the origin guard, the CSRF check and the four
// security headers. The decisions are pure functions over the request's
// parts; the layers at the end apply them to the router's requests.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <zorva/core/result.hpp>
#include <zorva/server/http.hpp>

namespace zorva::webd {

// 64 lower-case hexadecimal characters: two independent 128-bit numbers from
// the system's secure random source, each written as 32 digits.
std::string random_hex_token();

// The access token: ZORVA_WEBD_TOKEN's value trimmed when it is set, valid
// UTF-8 and not empty then (`env` is that value, nothing when unset), else a
// new `random_hex_token`.
std::string choose_access_token(const std::optional<std::string>& env);

// True when `candidate` equals `secret`: equal lengths, and every byte pair
// compared without stopping at the first difference.
bool same_secret(std::string_view candidate, std::string_view secret);

// Visible ASCII (0x20 to 0x7E) or tab only.
bool readable_header(std::string_view value);

// The CSRF check of every POST and DELETE handler: the first `x-zorva-csrf`
// header, readable, compared with `same_secret`.
bool check_csrf(const server::HeaderMap& headers, std::string_view csrf_token);

// The origin guard's rule: a readable Host whose host part is acceptable,
// and an Origin (when present and readable) that holds "://" and whose
// authority's host part is acceptable. Acceptable, after lower-casing ASCII
// letters: from a remote peer only an entry of `allowed_hosts`; from a local
// peer (127/8, ::1 or none given) also "localhost", "127.0.0.1", "::1" and
// any loopback IP text. IPv4-mapped IPv6 peers and names are remote.
bool is_allowed_host(const server::HeaderMap& headers, const std::vector<std::string>& allowed_hosts,
                     const std::optional<server::IpAddr>& peer);
bool is_loopback_peer(const server::IpAddr& ip);

// What the access-token gate does with a request.
struct GateDecision {
  enum class Kind { Pass, Redirect, TokenPage } kind = Kind::TokenPage;
  std::string location;  // Redirect: the path to load again, without the query
};
// The header `x-zorva-token` (when readable; the cookie is then not looked
// at), else the first `zorva_local` cookie, must match. Otherwise a GET of
// "/" or "/index.html" whose first `token` query piece matches (verbatim, no
// decoding) is redirected; everything else gets the token page.
GateDecision gate_decision(std::string_view method, std::string_view path, std::string_view query,
                           const server::HeaderMap& headers, std::string_view access_token);

// The gate's answers.
server::Response token_redirect(std::string_view location, std::string_view access_token);
// `token_file` is where the token file lives (config_root's answer); its
// display form is HTML-escaped ("&" and "<" only).
server::Response token_page(const Result<std::filesystem::path>& config_root);

// Sets (replacing) x-frame-options, content-security-policy,
// x-content-type-options and referrer-policy.
void add_security_headers(server::Response& res);

// Replaces the token file `<root>/webd-token` with the token's bytes (no
// line end): whatever is there is removed first, then the file is created
// new with O_EXCL|O_NOFOLLOW and mode 0600. Returns the path, or the reason:
// "write \"<path>\": <system error>", or `config_root`'s own text.
Result<std::filesystem::path> publish_access_token(std::string_view token);

// The token of the file a running daemon wrote, trimmed: nothing when there
// is no root, no file, unreadable or non-UTF-8 content, or an empty text.
std::optional<std::string> known_access_token();

// ---------------------------------------------------------------- the request layers

using Next = std::function<boost::asio::awaitable<server::Response>()>;

struct GuardState {
  std::string access_token;
  std::vector<std::string> allowed_hosts;
};

// From the outside in: security headers, origin guard, access-token gate;
// `inner` is matching and the route (or the router's 404/405).
boost::asio::awaitable<server::Response> guarded(const GuardState& guard, server::Request& req, Next inner);

}  // namespace zorva::webd
