// The address of a service that the signalling server also serves (cloud
// storage, tags), from the signalling address the user gave.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorva::core {

// `override_url` when it has text once ASCII white space and trailing slashes
// are taken off (it is then used as it stands); otherwise the signalling
// address, trimmed alike, without its "/ws", with ws:// and wss:// as http://
// and https://, followed by `path` ("/storage", "/tag").
std::string service_base_url(std::string_view signal_url, std::optional<std::string_view> override_url,
                             std::string_view path);

// The server a URL names, as a page shows it while it waits for an answer:
// "host:port" ("[::1]:8080" for an IPv6 address), the host alone when the URL
// gives no port; the scheme, any user name and password, the path, the query
// and the fragment are left out. A text without "://" is taken as what
// follows it would be; an empty host gives the text trimmed.
std::string server_label(std::string_view url);

// The port text an address writes after its host ("ws://h:8080/ws",
// "http://user@[::1]:9000", "h:3478"): what follows the host's colon, up to
// the path, query or fragment; two port texts ("ws://h:1:2/ws") give both
// ("1:2"). Without "://" the text after the last colon. Nothing when no
// colon follows the host.
std::optional<std::string_view> written_port(std::string_view address);

// A port text read as a number: decimal digits alone (leading zeros allowed)
// whose value lies from 1 to 65535. Nothing for anything else: no digit, a
// sign, another character, 0, a larger value (never taken modulo 65536).
std::optional<std::uint16_t> read_port(std::string_view text);

// Why `text` is no port: "port 86537 is not a number from 1 to 65535". A text
// holding more than digits, signs and colons is not repeated ("the port is
// not ...").
std::string bad_port_text(std::string_view text);

// Why a URL's server cannot be dialled as written, in the port check's words:
// a colon after the host with no port after it, a port text that read_port
// refuses (0, past 65535, two ports: bad_port_text), or user information
// that holds a second "@" (a URL parser reads its host and port at the first
// "@", the port check at the last). Nothing when the URL writes no port or a
// port that is one, or no "://" (then it names no host).
std::optional<std::string> url_port_refusal(std::string_view url);

// The port text of a socket address "host:port" as a dial would read it:
// after "]" for a bracketed IPv6 host, else everything after the first colon
// ("127.0.0.1:1:2" gives "1:2", two ports and never a host "127.0.0.1:1" to
// look up). Nothing without a colon after the host.
std::optional<std::string_view> socket_port_text(std::string_view address);

// Why the host of a socket address ("host:port", "[v6]:port") cannot be
// handed to a resolver as it is written: a "[" that no "]" closes ("[::1:80"
// would look up "[::1" as a name), a "]" that anything but ":" follows, or a
// "[" or "]" anywhere else in the host ("127.0.0[x]1:30", "[a[b]:1"): only a
// whole IPv6 host stands in brackets. Nothing for any other text (its port
// is the caller's to check).
std::optional<std::string> socket_host_refusal(std::string_view address);

// The host of a socket address as a resolver takes it, the way
// socket_port_text reads its port: the text inside the brackets of "[v6]"
// or "[v6]:port" ("::1" of "[::1]", never "[:" before its last colon), else
// everything before the first colon. For an address that
// socket_host_refusal refuses it is no host to look up.
std::string_view socket_host_text(std::string_view address);

// For a port text handed to the system resolver, which takes a service name
// too but reads a number (signs and spaces around it allowed) modulo 65536:
// `bad_port_text` of a number that is no port; nothing for a port or a name.
std::optional<std::string> resolver_port_refusal(std::string_view text);

}  // namespace zorva::core
