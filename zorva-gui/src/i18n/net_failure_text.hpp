// The text of a request to one of the account's servers that failed: a
// network failure of a known kind in the window's language with the words it
// came in after it ("Cannot connect to hub:443 (network: …)"); any other
// failure in its own words.
#pragma once

#include <zorva/core/net_failure.hpp>
#include <zorva/core/result.hpp>

#include <string>

#include "i18n/i18n.hpp"

namespace zorva::cloud {
struct CloudClientError;
}
namespace zorva::tag {
struct TagError;
}

namespace zorva::gui {

// A failure of a known kind in the window's words with the words it came in
// after it: "neterr.with_detail" "{failure} ({detail})".
LocalText failure_with_detail(LocalText failure, LocalText detail);

LocalText net_failure_text(core::NetFailure kind, const std::string& server, std::string words);
// The same of an error whose code carries the kind (`core::net_failure_code`).
LocalText net_failure_text(const Error& error, const std::string& server);
// The same of a cloud or tag client's failure, which carries its kind and
// server, in the client's words (`cloud_limit_text`, `tag_error_message`).
LocalText net_failure_text(const cloud::CloudClientError& error);
LocalText net_failure_text(const tag::TagError& error);

}  // namespace zorva::gui
