/*
 * Decides whether a signalling URL may be given the bearer token, and builds the header value when
 * it may. The token, the provider that can fetch a fresh one and the built-in URLs sit in
 * process-wide slots that setters fill at any time and from any thread. resolve_bearer_header
 * passes the trust check first, then asks the provider, and falls back to the stored token. An
 * empty result means that there is no header value to send, be it for lack of trust, of a token or
 * of a valid value.
 */
#include <zorva/core/console_lines.hpp>
#include <zorva/signal/bearer.hpp>
#include <zorva/signal/texts.hpp>
#include <zorva/core/utf8.hpp>

#include <boost/url/parse.hpp>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace zorva::signal {

namespace {

// Each slot has its own lock: m for the token, pm for the provider, bm for the built-in URLs. The
// functions here hold one at a time, so there is no lock order to keep; nesting two would create
// one.
struct TokenSlots {
  std::shared_mutex m;
  std::optional<std::string> token;
  std::shared_mutex pm;
  SignalTokenProvider provider;
  std::shared_mutex bm;
  std::vector<std::string> builtin{"ws://127.0.0.1:8080/ws"};
};
TokenSlots& slots() {
  // Built on first use, which the language makes thread-safe, so static initialisers elsewhere can
  // call in too.
  static TokenSlots s;
  return s;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The comparison form of a host: brackets of an IPv6 literal removed, ASCII
// letters lower-cased.
std::string host_form(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return lower_ascii(host);
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") return true;
  unsigned char buf[16];
  if (::inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  if (::inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(buf, one, 16) == 0;
  }
  return false;
}

}  // namespace

std::optional<std::string> signal_url_host(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority() || u->encoded_host().empty()) return std::nullopt;
  return lower_ascii(std::string_view(u->encoded_host().data(), u->encoded_host().size()));
}

// Splits the variable at commas, dropping blank pieces: "Hub, ,b" gives "hub" and "b". A value
// that is not valid UTF-8 yields no hosts at all. The environment is read again on each call.
std::vector<std::string> extra_trusted_signal_hosts() {
  const char* v = std::getenv("ZORVA_SIGNAL_TRUSTED_HOSTS");
  if (!v || !core::valid_utf8(v)) return {};
  std::vector<std::string> out;
  std::string_view rest(v);
  for (;;) {
    auto comma = rest.find(',');
    auto piece = core::trim_unicode_whitespace(rest.substr(0, comma));
    if (!piece.empty()) out.push_back(lower_ascii(piece));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<std::string> builtin_signal_urls() {
  // The list is copied under the lock, so callers loop over their own copy while a setter may
  // replace the original.
  std::shared_lock lk(slots().bm);
  return slots().builtin;
}

void set_builtin_signal_urls(std::vector<std::string> urls) {
  std::unique_lock lk(slots().bm);
  slots().builtin = std::move(urls);
}

bool is_trusted_signal_url(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority()) return false;
  auto host = host_form(std::string_view(u->encoded_host().data(), u->encoded_host().size()));
  if (host.empty()) return false;
  if (is_loopback_host(host)) return true;
  if (std::string_view(u->scheme()) != "wss") return false;
  for (const auto& b : builtin_signal_urls()) {
    auto bh = signal_url_host(b);
    if (bh && host_form(*bh) == host) return true;
  }
  for (const auto& h : extra_trusted_signal_hosts())
    if (h == host) return true;
  return false;
}

bool is_trusted_bearer_url(std::string_view url) {
  // The HTTP schemes stand for the WebSocket ones over the same transport:
  // "https" has TLS as "wss" has, "http" is cleartext as "ws" is.
  if (url.starts_with("https://")) return is_trusted_signal_url("wss://" + std::string(url.substr(8)));
  if (url.starts_with("http://")) return is_trusted_signal_url("ws://" + std::string(url.substr(7)));
  return is_trusted_signal_url(url);
}

void set_signal_bearer_token(std::optional<std::string> token) {
  std::unique_lock lk(slots().m);
  slots().token = std::move(token);
}

bool has_signal_bearer_token() {
  std::shared_lock lk(slots().m);
  return slots().token.has_value();
}

// Refuses control bytes other than tab, and DEL. A carriage return or line feed in a token could
// otherwise end the header line early. The cast to unsigned keeps bytes from 0x80 up from
// comparing as negative.
bool valid_header_value(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::optional<std::string> bearer_header_from_slot() {
  std::string value;
  {
    std::shared_lock lk(slots().m);
    if (!slots().token) return std::nullopt;
    value = "Bearer " + *slots().token;
  }
  if (!valid_header_value(value)) return std::nullopt;
  return value;
}

void set_signal_token_provider(SignalTokenProvider provider) {
  std::unique_lock lk(slots().pm);
  slots().provider = std::move(provider);
}

bool has_signal_token_provider() {
  std::shared_lock lk(slots().pm);
  return static_cast<bool>(slots().provider);
}

// The URL is taken by value because the coroutine may still need it after the caller's string is
// gone.
rt::Awaitable<std::optional<std::string>> resolve_bearer_header(std::string url) {
  if (!is_trusted_signal_url(url)) {
    // The warning is printed only when there is a token or provider to hold back; without either,
    // nothing is lost by dialing plainly.
    if (has_signal_bearer_token() || has_signal_token_provider()) {
      auto parsed = boost::urls::parse_uri(url);
      std::string shown = parsed ? std::string(parsed->buffer()) : url;
      std::string line = std::string(texts::kUntrustedBearerHead) + shown +
                         std::string(texts::kUntrustedBearerTail) + "\n";
      core::console_write(stderr, line);
    }
    co_return std::nullopt;
  }
  std::optional<rt::Awaitable<std::optional<std::string>>> lookup;
  {
    // The provider only creates its operation under the lock; the lookup
    // itself is awaited after the lock is released.
    std::shared_lock lk(slots().pm);
    if (slots().provider) lookup.emplace(slots().provider());
  }
  if (lookup) {
    auto token = co_await std::move(*lookup);
    if (token) {
      // A fresh token replaces the stored one before it is checked. If it cannot go into a header
      // the result is empty, with no return to the previous token; only a provider that yields
      // nothing leads to the slot.
      set_signal_bearer_token(*token);
      std::string value = "Bearer " + *token;
      if (!valid_header_value(value)) co_return std::nullopt;
      co_return value;
    }
  }
  co_return bearer_header_from_slot();
}

}  // namespace zorva::signal
