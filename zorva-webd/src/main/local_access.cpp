/*
 * Guards the daemon's local HTTP interface and manages the access token it asks for. guarded()
 * runs each request through the host and origin check, then the token gate, and only a pass
 * reaches the route; the security headers go on whichever response results. A browser opening the
 * page with the token in its query is redirected with a cookie that satisfies the gate from then
 * on. The token is also written to a file under the config root, from which known_access_token()
 * can read it back.
 */
#include "main/local_access.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <zorva/core/proto.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/core/utf8.hpp>
#include <zorva/webd/texts.hpp>

#include "main/options.hpp"

namespace zorva::webd {

namespace fs = std::filesystem;
using server::HeaderMap;
using server::Response;

namespace {

// Changes only A to Z, whatever the locale; bytes outside ASCII pass through as they are.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Treats an unreadable value like a missing header. The pointer refers into `headers` and is valid
// only as long as they are.
const std::string* readable_first(const HeaderMap& headers, std::string_view name) {
  const std::string* v = headers.get(name);
  return v && readable_header(*v) ? v : nullptr;
}

bool acceptable_host(std::string_view host_part, const std::vector<std::string>& allowed, bool remote) {
  const std::string candidate = lower_ascii(host_part);
  for (const auto& a : allowed)
    if (a == candidate) return true;
  if (remote) return false;
  if (candidate == "localhost" || candidate == "127.0.0.1" || candidate == "::1") return true;
  auto ip = server::IpAddr::parse(candidate);
  return ip && is_loopback_peer(*ip);
}

}  // namespace

std::string random_hex_token() {
  core::Hash bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::string out = core::hash_hex(bytes);
  // Clears the raw bytes with a call the optimizer may not drop, unlike a plain memset; the hex
  // text returned still holds the secret.
  sodium_memzero(bytes.data(), bytes.size());
  return out;
}

// Does not return an empty token: a value of blanks only trims to nothing and falls through to a
// random one. same_secret() relies on this, since two empty strings compare equal.
std::string choose_access_token(const std::optional<std::string>& env) {
  if (env && core::valid_utf8(*env)) {
    std::string_view t = core::trim_unicode_whitespace(*env);
    if (!t.empty()) return std::string(t);
  }
  return random_hex_token();
}

bool same_secret(std::string_view candidate, std::string_view secret) {
  if (candidate.size() != secret.size()) return false;
  // Collects the differing bits of all pairs: 'a' against 'b' leaves 3, and no later pair can
  // clear it. Only a length mismatch returns early.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < secret.size(); ++i)
    diff |= static_cast<unsigned char>(candidate[i] ^ secret[i]);
  return diff == 0;
}

bool readable_header(std::string_view value) {
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
  return true;
}

bool check_csrf(const HeaderMap& headers, std::string_view csrf_token) {
  const std::string* v = readable_first(headers, "x-zorva-csrf");
  return v && same_secret(*v, csrf_token);
}

bool is_loopback_peer(const server::IpAddr& ip) {
  if (!ip.v6) return ip.bytes[0] == 127;
  static const server::IpAddr kLoopback6 = *server::IpAddr::parse_v6("::1");
  return ip == kLoopback6;
}

bool is_allowed_host(const HeaderMap& headers, const std::vector<std::string>& allowed_hosts,
                     const std::optional<server::IpAddr>& peer) {
  // A request without a known peer address counts as local and gets the wider loopback rules.
  const bool remote = peer && !is_loopback_peer(*peer);
  const std::string* host = readable_first(headers, "host");
  if (!host || !acceptable_host(split_host_port(*host), allowed_hosts, remote)) return false;
  const std::string* origin = readable_first(headers, "origin");
  if (!origin) return true;
  auto scheme_end = origin->find("://");
  // An Origin of "null", which browsers send for opaque origins, has no scheme separator and is
  // refused here.
  if (scheme_end == std::string::npos) return false;
  std::string_view authority = std::string_view(*origin).substr(scheme_end + 3);
  authority = authority.substr(0, authority.find('/'));
  return acceptable_host(split_host_port(authority), allowed_hosts, remote);
}

GateDecision gate_decision(std::string_view method, std::string_view path, std::string_view query,
                           const HeaderMap& headers, std::string_view access_token) {
  std::optional<std::string_view> candidate;
  // A readable token header decides alone: if it is wrong, a correct cookie does not help.
  if (const std::string* h = readable_first(headers, "x-zorva-token")) {
    candidate = *h;
  } else if (const std::string* cookies = readable_first(headers, "cookie")) {
    std::string_view rest = *cookies;
    // Stops at the first cookie of that name even if its value is wrong. In "a=1; zorva_local=xyz"
    // the second piece starts with a blank, which the trimming removes before the name is
    // compared.
    while (!candidate) {
      auto semi = rest.find(';');
      std::string_view piece = rest.substr(0, semi);
      auto eq = piece.find('=');
      if (eq != std::string_view::npos && trim_blanks(piece.substr(0, eq)) == "zorva_local")
        candidate = trim_blanks(piece.substr(eq + 1));
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  // The views in `candidate` point into the request headers, so the comparison is done here and
  // nothing of them is kept.
  if (candidate && same_secret(*candidate, access_token)) return {GateDecision::Kind::Pass, {}};
  // The query token counts for the page itself only; other paths and methods need the header or
  // the cookie.
  if (method == "GET" && (path == "/" || path == "/index.html")) {
    std::string_view rest = query;
    while (true) {
      auto amp = rest.find('&');
      std::string_view piece = rest.substr(0, amp);
      auto eq = piece.find('=');
      if (eq != std::string_view::npos && piece.substr(0, eq) == "token") {
        if (same_secret(piece.substr(eq + 1), access_token))
          return {GateDecision::Kind::Redirect, std::string(path)};
        // Only the first `token` piece is tried; after a mismatch the answer is the token page.
        break;
      }
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  return {GateDecision::Kind::TokenPage, {}};
}

Response token_redirect(std::string_view location, std::string_view access_token) {
  // A 303 makes the browser load the location with GET. The location carries no query, so the
  // token leaves the address, and the cookie set here lets that next request pass.
  Response r = Response::empty(303);
  r.header("location", std::string(location));
  r.header("set-cookie", "zorva_local=" + std::string(access_token) + "; Path=/; SameSite=Strict; HttpOnly");
  return r;
}

Response token_page(const Result<fs::path>& config_root) {
  const std::string location =
      config_root ? (*config_root / texts::kTokenFileName).string() : std::string(texts::kConfigFolderFallback);
  // The path goes into HTML text, where a folder name holding "&" or "<" would otherwise be read
  // as markup.
  std::string escaped;
  for (char c : location) {
    if (c == '&')
      escaped += "&amp;";
    else if (c == '<')
      escaped += "&lt;";
    else
      escaped += c;
  }
  Response r;
  r.status = 401;
  r.header("content-type", "text/html; charset=utf-8");
  // Keeps this 401 out of caches, so a reload after signing in reaches the daemon.
  r.header("cache-control", "no-store");
  r.body = std::string(texts::kTokenPageHead) + escaped + std::string(texts::kTokenPageMiddle) + "x-zorva-token" +
           std::string(texts::kTokenPageTail);
  return r;
}

void add_security_headers(Response& res) {
  static const std::pair<std::string_view, std::string_view> kHeaders[] = {
      {"x-frame-options", "DENY"},
      {"content-security-policy", texts::kContentSecurityPolicy},
      {"x-content-type-options", "nosniff"},
      {"referrer-policy", "no-referrer"},
  };
  for (const auto& field : kHeaders) {
    const auto& name = field.first;  // a plain reference: clang 14 cannot capture bindings
    // Erasing first leaves one field per name, with the value from this table, even if the route
    // had set its own.
    std::erase_if(res.headers, [&](const server::HeaderField& h) { return h.name == name; });
    res.headers.push_back({std::string(name), std::string(field.second)});
  }
}

// The result of unlink is not checked: a missing file is the normal first run, and a file that
// could not be removed makes the exclusive open below fail with its own error.
Result<fs::path> publish_access_token(std::string_view token) {
  auto root = core::config_root();
  if (!root) return unexpected(root.error());
  const fs::path path = *root / texts::kTokenFileName;
  ::unlink(path.c_str());
  // Takes the error number as an argument, so each caller picks the errno that belongs to its own
  // failure. Backslashes in the path are doubled inside the quotes.
  auto failed = [&](int err) {
    std::string quoted;
    for (char c : path.string()) {
      if (c == '\\') quoted += '\\';
      quoted += c;
    }
    return fail("write \"" + quoted + "\": " + std::strerror(err));
  };
  // Anything still there (a link planted between the removal and here, a
  // file another program holds) makes the creation fail: the token goes
  // into a new file of ours only, readable by nobody else.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failed(errno);
  std::size_t done = 0;
  // write() may accept only part of the bytes, so the loop continues from `done`; an interrupted
  // call is repeated.
  while (done < token.size()) {
    ssize_t n = ::write(fd, token.data() + done, token.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved before close(), which may overwrite errno. A write of 0 bytes sets no errno, so it
      // is reported as EIO.
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return failed(err);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so the path is returned only after this
  // succeeds.
  if (::close(fd) != 0) return failed(errno);
  return path;
}

std::optional<std::string> known_access_token() {
  auto root = core::config_root();
  if (!root) return std::nullopt;
  std::ifstream in(*root / texts::kTokenFileName, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  if (!core::valid_utf8(text)) return std::nullopt;
  // Trimming means a line end added by an editor does not become part of the token.
  std::string_view t = core::trim_unicode_whitespace(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// `guard` and `req` are held by reference across the await, so the caller must keep both alive
// until the response is ready.
boost::asio::awaitable<Response> guarded(const GuardState& guard, server::Request& req, Next inner) {
  Response res;
  std::optional<server::IpAddr> peer;
  if (req.peer) peer = req.peer->ip;
  // Checked before the token: a foreign host gets 403 even with the right token, and does not see
  // the token page with its file location.
  if (!is_allowed_host(req.headers, guard.allowed_hosts, peer)) {
    res = Response::text(403, std::string(texts::kOriginRejected));
  } else {
    auto gate = gate_decision(req.method, req.path, req.query, req.headers, guard.access_token);
    switch (gate.kind) {
      case GateDecision::Kind::Pass:
        // The only place the route runs; the other outcomes answer without calling it.
        res = co_await inner();
        break;
      case GateDecision::Kind::Redirect:
        res = token_redirect(gate.location, guard.access_token);
        break;
      case GateDecision::Kind::TokenPage:
        res = token_page(core::config_root());
        break;
    }
  }
  add_security_headers(res);
  co_return res;
}

}  // namespace zorva::webd
