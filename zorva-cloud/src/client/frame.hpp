// What the operations of the cloud client share below the public frame.
#pragma once

#include <zorva/cloud/client.hpp>

#include "http/http_driver.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zorva::cloud {

// The variable as valid UTF-8 text, or nothing.
std::optional<std::string> env_text(std::string_view name);

namespace detail {

// A diagnostic line of the upload paths on standard error, written only
// while ZORVA_CLOUD_QUIC_DEBUG is on (read now unless `switch_read` says the
// caller already read it as on).
void debug_line(std::string_view line, bool switch_read = false);

void add_bearer(CloudRequest& request, std::string_view token);
// A request of `method` to base + route with a JSON body.
CloudRequest json_request(const CloudClient& client, std::string method, std::string route, std::string body);
// POST base + route with a JSON body.
CloudRequest json_post(const CloudClient& client, std::string route, std::string body);
// A request of `method` to base + route, without a body.
CloudRequest owner_request(const CloudClient& client, std::string method, std::string route);
// The request sent through the frame; a 2xx reply must be JSON, its content
// is not used.
rt::Awaitable<CloudStatusResult> send_ignoring_reply(const CloudClient& client, CloudRequest request);
// "bad response: <reader text>".
CloudClientError bad_response(const Error& reader_error);
CloudReply reply_of(HttpOutcome&& outcome);
// Records the reply's HTTP version in the shared label (when a head came).
void record_protocol(const CloudClient& client, const HttpOutcome& outcome);
// Runs one exchange on the client's driver (kept alive for the call).
rt::Awaitable<HttpOutcome> perform(const CloudClient& client, HttpExchange exchange);

}  // namespace detail
}  // namespace zorva::cloud
