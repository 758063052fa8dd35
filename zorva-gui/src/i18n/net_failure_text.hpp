// The text of a request to one of the account's servers that failed: a
// network failure of a known kind in the window's language alone ("Cannot
// connect to hub:443"; the network library's words would say the same in
// English), a failure of a local file or folder by its fault
// (`local_failure_text`); any other failure in its own words.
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
// The failure alone of a `failure_with_detail` text, for a line too short
// for both; any other text as it is.
const LocalText& failure_head(const LocalText& text);

// A local file's or folder's failure in the window's words: its step
// ("localerr.create" "Cannot create {path}: {reason}", "localerr.read",
// "localerr.write", "localerr.save") with the reason of its system error
// number ("localerr.not_a_folder", "localerr.denied", "localerr.disk_full",
// …), the system's English text for a number no text says.
LocalText local_failure_text(const LocalFault& fault);

LocalText net_failure_text(core::NetFailure kind, const std::string& server, std::string words);
// The same of an error whose code carries the kind (`core::net_failure_code`);
// a server's refusal of a known kind (`core::server_refusal_code`) in the
// window's words with the server's own after them (`failure_with_detail`).
LocalText net_failure_text(const Error& error, const std::string& server);
// The same of a cloud or tag client's failure, which carries its kind and
// server, in the client's words (`cloud_limit_text`, `tag_error_message`).
LocalText net_failure_text(const cloud::CloudClientError& error);
LocalText net_failure_text(const tag::TagError& error);

}  // namespace zorva::gui
