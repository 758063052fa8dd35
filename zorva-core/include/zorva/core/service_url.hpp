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

}  // namespace zorva::core
