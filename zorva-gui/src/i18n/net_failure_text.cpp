#include "i18n/net_failure_text.hpp"

#include <zorva/cloud/client.hpp>
#include <zorva/tag/client.hpp>

namespace zorva::gui {

LocalText failure_with_detail(LocalText failure, LocalText detail) {
  return LocalText::of("neterr.with_detail", {{"failure", std::move(failure)}, {"detail", std::move(detail)}});
}

LocalText net_failure_text(core::NetFailure kind, const std::string& server, std::string words) {
  const std::string_view key = core::net_failure_key(kind);
  if (key.empty()) return LocalText(std::move(words));
  return failure_with_detail(LocalText::of(key, {{"server", LocalText(server)}}), LocalText(std::move(words)));
}

LocalText net_failure_text(const Error& error, const std::string& server) {
  return net_failure_text(core::net_failure_of_code(error.code), server, error.text);
}

LocalText net_failure_text(const cloud::CloudClientError& error) {
  return net_failure_text(error.net, error.server, cloud::cloud_limit_text(error));
}

LocalText net_failure_text(const tag::TagError& error) {
  return net_failure_text(error.net, error.server, tag::tag_error_message(error));
}

}  // namespace zorva::gui
