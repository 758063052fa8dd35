/*
 * Asks an echo URL for the machine's public address and stores it in the transfer's progress,
 * provided the reply is nothing but an IP address.
 */
#include <zorva/agent/public_ip.hpp>

#include <zorva/core/http_client.hpp>
#include <zorva/core/utf8.hpp>

#include <arpa/inet.h>

namespace zorva::agent {

bool is_ip_address(const std::string& text) {
  // Sixteen bytes hold an IPv6 address, the larger of the two forms.
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

std::optional<std::string> echoed_address(std::string_view body) {
  // Trimmed first, because inet_pton refuses a trailing newline.
  std::string text(core::trim_unicode_whitespace(body));
  if (is_ip_address(text)) return text;
  return std::nullopt;
}

std::optional<std::string> fetch_public_ip(const std::string& url, std::chrono::milliseconds timeout) {
  core::HttpClientSettings s;
  s.total_timeout = timeout;
  core::HttpClient client(s);
  core::HttpRequest req;
  req.url = url;
  auto r = client.send(req);
  if (!r) return std::nullopt;
  return echoed_address(r->body);
}

rt::Awaitable<void> lookup_own_public_ip(std::shared_ptr<TransferProgress> progress,
                                         std::optional<std::string> echo_url, std::chrono::milliseconds timeout) {
  // No request is made when the address is already known or no URL is set.
  if (progress->public_ip() || !echo_url || echo_url->empty()) co_return;
  // Named, not a temporary of the co_await expression: GCC 12 destroys such
  // temporaries twice.
  auto fetch = [url = *echo_url, timeout] { return fetch_public_ip(url, timeout); };
  auto ip = co_await rt::run_blocking(std::move(fetch));
  // A failed lookup leaves the progress unchanged and reports nothing to the caller.
  if (ip) progress->set_public_ip(std::move(*ip));
}

}  // namespace zorva::agent
