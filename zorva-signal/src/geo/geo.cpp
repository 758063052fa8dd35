/*
 * Turns a signal server's WebSocket address into its HTTP base and asks that base's /geo endpoint
 * where an IP address is. trusted_signal_http_base checks and rewrites the address;
 * fetch_signal_geo takes a base, sends one request with a bearer token and passes the body to
 * place_of_geo_reply. A refused address, a failed request and an unreadable reply all come back as
 * an empty optional, without a reason.
 */
#include <zorva/signal/bearer.hpp>
#include <zorva/signal/geo.hpp>

#include <zorva/core/http_client.hpp>
#include <zorva/core/json.hpp>
#include <zorva/core/utf8.hpp>

#include <arpa/inet.h>

namespace zorva::signal {

namespace {

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement is not scanned again. An empty
  // from would match forever.
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

bool is_ip_text(std::string_view text) {
  const std::string s(text);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

std::string signal_http_base(std::string_view signal_url) {
  std::string s(core::trim_unicode_whitespace(signal_url));
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.size() >= 3 && s.compare(s.size() - 3, 3, "/ws") == 0) s.resize(s.size() - 3);
  s = replace_all(std::move(s), "wss://", "https://");
  return replace_all(std::move(s), "ws://", "http://");
}

std::optional<std::string> trusted_signal_http_base(std::string_view signal_url) {
  const std::string_view url = core::trim_unicode_whitespace(signal_url);
  if (!is_trusted_signal_url(url)) return std::nullopt;
  std::string base = signal_http_base(url);
  // The rewrite leaves an address without a scheme as it is; such an address stops here.
  if (!base.starts_with("http://") && !base.starts_with("https://")) return std::nullopt;
  return base;
}

std::optional<std::string> place_of_geo_reply(std::string_view body) {
  // With exceptions switched off, bad JSON gives a discarded value instead of a throw.
  auto v = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto country = v.find("country");
  if (country == v.end() || !country->is_string()) return std::nullopt;
  // The city is optional: "Oslo, Norway" with one, "Norway" without, or when it is not a string.
  auto city = v.find("city");
  if (city != v.end() && city->is_string()) return city->get<std::string>() + ", " + country->get<std::string>();
  return country->get<std::string>();
}

std::optional<std::string> fetch_signal_geo(const std::string& base, std::string_view ip, const std::string& token,
                                            std::chrono::milliseconds timeout) {
  // Only an address goes into the query: no other text can reshape the URL.
  if (!is_ip_text(ip)) return std::nullopt;
  core::HttpClientSettings s;
  s.total_timeout = timeout;
  core::HttpClient client(s);
  core::HttpRequest req;
  req.url = base + "/geo?ip=" + std::string(ip);
  req.headers.emplace_back("Authorization", "Bearer " + token);
  auto r = client.send(req);
  if (!r) return std::nullopt;
  return place_of_geo_reply(r->body);
}

}  // namespace zorva::signal
