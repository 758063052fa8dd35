// The address of a service that the signalling server also serves (cloud
// storage, tags), from the signalling address the user gave.
#pragma once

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

}  // namespace zorva::core
