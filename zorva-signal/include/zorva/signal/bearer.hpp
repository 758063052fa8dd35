// When the account's bearer token may travel with a signalling upgrade
// request, and where it comes from: the process-wide token slot (published by
// the programs' sign-in code) and an optional token provider (installed once
// by the daemon).
//
// Threading: every function may be called from any thread; the slots are
// behind reader-writer locks held only to copy or replace a value.
#pragma once

#include <zorva/core/rt.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::signal {

// May the bearer token be attached to a connection to `url`? True for a
// loopback host ("localhost", 127.0.0.0/8, ::1) whatever the scheme; otherwise
// only for scheme "wss" (exactly) and a host equal to the host of a built-in
// signalling URL or to an entry of ZORVA_SIGNAL_TRUSTED_HOSTS. Hosts compare
// without case, port and path; no suffix matching. A text that does not parse
// as a URL, or has no host, is not trusted. Reads the environment afresh.
bool is_trusted_signal_url(std::string_view url);

// May the bearer token go with a request to `url`, an "http://" or
// "https://" address of the signalling server's own HTTP API (the tag
// directory, the storage API)? The rule above with "https" in the place of
// "wss" and "http" in the place of "ws": a loopback host whatever the scheme,
// else only "https" to a built-in host or a ZORVA_SIGNAL_TRUSTED_HOSTS entry.
// A "ws" or "wss" text is judged as it is.
bool is_trusted_bearer_url(std::string_view url);

// The entries of ZORVA_SIGNAL_TRUSTED_HOSTS: split at ",", trimmed of white
// space, empty pieces dropped, ASCII letters lower-cased, in order.
std::vector<std::string> extra_trusted_signal_hosts();

// The built-in signalling URLs whose hosts are trusted over wss. There is no
// public service: the default is the embedded server's address
// ("ws://127.0.0.1:8080/ws"); a program whose configured default hub differs
// registers it here at start.
std::vector<std::string> builtin_signal_urls();
void set_builtin_signal_urls(std::vector<std::string> urls);

// The lower-cased host of a URL text, or nothing when it does not parse or
// has no host.
std::optional<std::string> signal_url_host(std::string_view url);

// Stores (or, with nothing, clears) the account's access token.
void set_signal_bearer_token(std::optional<std::string> token);
bool has_signal_bearer_token();

// "Bearer <token>" from the slot, or nothing when the slot is empty or the
// value holds a byte below 0x20 other than tab, or 0x7F.
std::optional<std::string> bearer_header_from_slot();

// True when every byte of `value` is a tab, 0x20..0x7E or 0x80 and above.
bool valid_header_value(std::string_view value);

// A callable (any thread) giving a fresh asynchronous token lookup; it yields
// nothing when no usable token exists. Awaited once per dial of a trusted URL
// before the TCP connection is made, without a time limit of its own.
using SignalTokenProvider = std::function<rt::Awaitable<std::optional<std::string>>()>;
// Replaces the installed provider (nullptr removes it; tests only).
void set_signal_token_provider(SignalTokenProvider provider);
bool has_signal_token_provider();

// The authorization header value for a dial of `url`, applying the policy
// above: for a trusted URL, the provider's token (stored into the slot first)
// or the slot's; for an untrusted one nothing, after writing the one-line
// "[signal] refusing to attach bearer token ..." warning to standard error
// when a token or a provider exists. Never fails.
rt::Awaitable<std::optional<std::string>> resolve_bearer_header(std::string url);

}  // namespace zorva::signal
