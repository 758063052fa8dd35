// Place names of IP addresses, asked of the signalling server's `/geo` route,
// and the HTTP base of the server that a signalling URL names.
//
// `/geo` wants the account's bearer token: callers derive the base with
// `trusted_signal_http_base`, which gives one only for a URL the token may go
// to (`is_trusted_signal_url`, bearer.hpp).
//
// Threading: every function may be called from any thread; `fetch_signal_geo`
// blocks (run it on a blocking pool).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zorva::signal {

// The base of the signalling server's HTTP routes: trimmed, trailing "/"
// removed, one final "/ws" removed, "wss://" to "https://", "ws://" to
// "http://" (exact, case-sensitive).
std::string signal_http_base(std::string_view signal_url);

// `signal_http_base` of a URL the bearer token may be sent to, when that
// base is an "http://" or "https://" address; nothing otherwise.
std::optional<std::string> trusted_signal_http_base(std::string_view signal_url);

// The place name of a `/geo` reply: "<city>, <country>", "<country>", or
// nothing without a string "country" (the status is not looked at).
std::optional<std::string> place_of_geo_reply(std::string_view body);

// GET base + "/geo?ip=" + ip with "Authorization: Bearer <token>", limited to
// `timeout` for the whole request; the place of the reply, or nothing on any
// failure. An `ip` that is not an IPv4 or IPv6 address sends nothing.
std::optional<std::string> fetch_signal_geo(const std::string& base, std::string_view ip, const std::string& token,
                                            std::chrono::milliseconds timeout = std::chrono::milliseconds{6000});

}  // namespace zorva::signal
