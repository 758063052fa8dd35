/*
 * Turns endpoint text, object keys and query pairs into the pieces of S3 URLs, and S3's XML
 * replies into plain values. XML is read by literal tag search: xml_elements cuts out the raw text
 * between tags, xml_value decodes the first match, and parse_list_page and reply_error build on
 * both. Decoding comes last, so an escaped "<" inside a key cannot be taken for a tag. The
 * functions keep no state between calls.
 */
#include "s3/s3_wire.hpp"

#include <arpa/inet.h>

#include <ctime>

#include <zorva/core/service_url.hpp>
#include <zorva/core/sigv4.hpp>
#include <zorva/core/utf8.hpp>

namespace zorva::s3 {

namespace {

bool is_ip_literal(const std::string& host) {
  if (!host.empty() && host.front() == '[') return true;
  in_addr a{};
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1;
}

}  // namespace

namespace {

// The code point of a character reference's digits ("#123", "#x7B"), or
// nothing when they are no number.
std::optional<char32_t> char_ref(std::string_view ent) {
  const bool hex = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X');
  // The caller ensures that ent starts with '#'. For "#x7B" the digits are "7B"; for "#x" they are
  // empty and the reference is rejected.
  std::string_view digits = ent.substr(hex ? 2 : 1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t cp = 0;
  for (char c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
    // Checked after each digit, so cp is at most 0x10FFFF before the next multiplication and
    // cannot overflow 32 bits, however many digits follow.
    if (cp > 0x10FFFF) return std::nullopt;
  }
  // No character of XML: the replacement character stands in.
  if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  return static_cast<char32_t>(cp);
}

}  // namespace

// Replaces the five named XML entities and the numeric references. Output is never scanned again,
// so "&amp;lt;" becomes "&lt;" and not "<". Unknown references such as "&nbsp;" stay as they are.
std::string xml_decode(std::string_view s) {
  // One pass: a reference is looked for only in the few characters after
  // its '&' (the longest XML needs is "&#x10FFFF;"; a little more allows
  // leading zeros), so a text full of '&' costs no more than any other.
  constexpr std::size_t kMaxReference = 16;
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    const std::string_view after = s.substr(amp + 1, kMaxReference);
    const std::size_t semi = after.find(';');
    std::optional<std::string> decoded;
    if (semi != std::string_view::npos) {
      const std::string_view ent = after.substr(0, semi);
      if (ent == "amp") decoded = "&";
      else if (ent == "lt") decoded = "<";
      else if (ent == "gt") decoded = ">";
      else if (ent == "quot") decoded = "\"";
      else if (ent == "apos") decoded = "'";
      else if (!ent.empty() && ent[0] == '#') {
        if (auto cp = char_ref(ent)) {
          decoded.emplace();
          core::append_utf8(*decoded, *cp);
        }
      }
    }
    if (decoded) {
      out += *decoded;
      // Goes on behind the ';', as semi counts from the character after '&'. In "a&lt;b" amp is 1
      // and semi is 2, so i becomes 5, the "b".
      i = amp + 1 + semi + 1;
    } else {
      // Not a reference: the '&' is text, and the scan goes on after it.
      out += '&';
      i = amp + 1;
    }
  }
  return out;
}

// For text placed between tags. Apostrophes pass unchanged, which XML allows there.
std::string xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Finds elements written exactly as <name>, without attributes, at any depth. The views point into
// doc, which must outlive them. An element ends at the first closing tag, so one nested in another
// of the same name is not told apart.
std::vector<std::string_view> xml_elements(std::string_view doc, std::string_view name) {
  std::vector<std::string_view> out;
  std::string open = "<" + std::string(name) + ">", close = "</" + std::string(name) + ">";
  std::size_t pos = 0;
  for (;;) {
    auto a = doc.find(open, pos);
    if (a == std::string_view::npos) break;
    auto b = doc.find(close, a + open.size());
    // An unclosed element ends the search; those found before it are still returned.
    if (b == std::string_view::npos) break;
    out.push_back(doc.substr(a + open.size(), b - a - open.size()));
    pos = b + close.size();
  }
  return out;
}

Result<Endpoint> parse_endpoint(std::string_view text) {
  Endpoint ep;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return fail("bad endpoint: no scheme");
  ep.scheme = std::string(text.substr(0, sep));
  if (ep.scheme != "http" && ep.scheme != "https") return fail("bad endpoint: scheme must be http or https");
  std::string_view rest = text.substr(sep + 3);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    // request_target puts its own '/' after the base, so trailing ones are dropped; a lone "/"
    // leaves the base empty.
    std::string_view base = rest.substr(slash);
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    ep.base = std::string(base);
  }
  if (authority.empty()) return fail("bad endpoint: no host");
  if (authority.find('@') != std::string_view::npos) return fail("bad endpoint: user information is not allowed");
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("bad endpoint: unclosed IPv6 address");
    // The brackets stay part of the host, since URLs and the Host header need them around an IPv6
    // address.
    ep.host = std::string(authority.substr(0, close + 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("bad endpoint: junk after the address");
      ep.port = std::string(after.substr(1));
    }
  } else {
    // A host holds no colon: two port texts ("h:1:2") are one bad port.
    auto colon = authority.find(':');
    ep.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) ep.port = std::string(authority.substr(colon + 1));
  }
  if (ep.host.empty()) return fail("bad endpoint: no host");
  if (!ep.port.empty() && !core::read_port(ep.port)) return fail("bad endpoint: " + core::bad_port_text(ep.port));
  ep.force_path_style = ep.scheme == "http" || is_ip_literal(ep.host);
  return ep;
}

// Returns host and path with the key already encoded; base and bucket go in as given. For bucket
// "b", key "x y" and host "h", path style gives "h" and "/b/x%20y", the other form "b.h" and
// "/x%20y". An empty key gives "/b" or "/".
RequestTarget request_target(const Endpoint& ep, const std::string& bucket, const std::string& key,
                             bool path_style) {
  std::string port = ep.port.empty() ? "" : ":" + ep.port;
  std::string encoded = core::sigv4_uri_encode(key, true);
  if (path_style)
    return {ep.host + port, ep.base + "/" + bucket + (key.empty() ? "" : "/" + encoded)};
  return {bucket + "." + ep.host + port, ep.base + "/" + encoded};
}

std::string query_string(const std::vector<std::pair<std::string, std::string>>& q) {
  std::vector<std::pair<std::string, std::string>> enc;
  for (const auto& [n, v] : q) enc.emplace_back(core::sigv4_uri_encode(n, false), core::sigv4_uri_encode(v, false));
  // Sorted after encoding, because SigV4 orders the encoded names. uploadId=x and partNumber=2
  // become "?partNumber=2&uploadId=x".
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [n, v] : enc) out += (out.empty() ? "?" : "&") + n + "=" + v;
  return out;
}

// Reads the date of HTTP headers or the one in listings, as UTC seconds. Text after the seconds is
// ignored, so "1970-01-01T00:01:00.000Z" gives 60. An unreadable date or one before 1970 gives 0.
std::int64_t parse_http_date(std::string_view s) {
  std::tm tm{};
  std::string t(s);
  const char* end = ::strptime(t.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  if (!end) {
    // The failed first attempt may have filled some fields, so they are cleared before the second.
    tm = {};
    end = ::strptime(t.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  }
  if (!end) return 0;
  std::int64_t v = static_cast<std::int64_t>(::timegm(&tm));
  return v < 0 ? 0 : v;
}

// The first match at any depth wins, so callers pass a narrower slice where a name repeats. A
// missing element gives nothing, an empty one an empty string.
std::optional<std::string> xml_value(std::string_view doc, std::string_view name) {
  auto all = xml_elements(doc, name);
  if (all.empty()) return std::nullopt;
  return xml_decode(all.front());
}

Result<ListPage> parse_list_page(std::string_view doc) {
  // Searched without the closing '>', because the root element normally carries an xmlns
  // attribute.
  if (doc.find("<ListBucketResult") == std::string_view::npos) return fail("unreadable listing");
  ListPage page;
  for (auto c : xml_elements(doc, "Contents")) {
    auto key = xml_value(c, "Key");
    // An entry without a key spoils the whole page, while a missing size or date just leaves the
    // field's default.
    if (!key) return fail("unreadable listing");
    ObjectEntry e;
    e.key = *key;
    if (auto size = xml_value(c, "Size")) e.size = std::strtoull(size->c_str(), nullptr, 10);
    if (auto lm = xml_value(c, "LastModified")) e.last_modified = parse_http_date(*lm);
    page.objects.push_back(std::move(e));
  }
  for (auto c : xml_elements(doc, "CommonPrefixes"))
    if (auto p = xml_value(c, "Prefix")) page.folders.push_back(*p);
  auto truncated = xml_value(doc, "IsTruncated");
  if (truncated && *truncated == "true") {
    auto token = xml_value(doc, "NextContinuationToken");
    // Without a token the rest cannot be fetched, and returning the page would make a cut-off
    // listing look complete.
    if (!token || token->empty()) return fail("unreadable listing");
    page.next_token = *token;
  }
  return page;
}

// Keeps the order of `parts`. ETags usually include their quotes, which xml_escape writes as
// &quot;.
std::string complete_body(const std::vector<CompletedPart>& parts) {
  std::string out = "<CompleteMultipartUpload>";
  for (const auto& p : parts)
    out += "<Part><PartNumber>" + std::to_string(p.number) + "</PartNumber><ETag>" + xml_escape(p.etag) +
           "</ETag></Part>";
  out += "</CompleteMultipartUpload>";
  return out;
}

std::string create_bucket_body(std::string_view region) {
  // S3 takes us-east-1 as the default and does not accept it as a LocationConstraint, so the
  // request goes without a body.
  if (region == "us-east-1") return {};
  return "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LocationConstraint>" +
         xml_escape(region) + "</LocationConstraint></CreateBucketConfiguration>";
}

// Status and code must both match; a 403 with any other code gives None.
core::ServerRefusal s3_refusal(long status, std::string_view code) {
  using R = core::ServerRefusal;
  if (status == 403 && (code == "InvalidAccessKeyId" || code == "SignatureDoesNotMatch")) return R::WrongKeys;
  if (status == 403 && code == "AccessDenied") return R::AccessDenied;
  if (status == 404 && code == "NoSuchBucket") return R::NoSuchBucket;
  return R::None;
}

// Builds the error from a reply, with text such as "s3 GET k: 404 NoSuchKey: message". Code and
// message are left out when the body lacks them. The caller decides maybe_applied, as only it
// knows whether the request writes.
StoreError reply_error(std::string_view op, const std::string& key, const HttpReply& r, bool maybe_applied) {
  StoreError e;
  auto code = xml_value(r.body, "Code");
  auto message = xml_value(r.body, "Message");
  e.text = "s3 " + std::string(op) + " " + key + ": " + std::to_string(r.status);
  if (code) e.text += " " + *code;
  if (message) e.text += ": " + *message;
  e.kind = core::http_status_kind(r.status);
  e.refusal = s3_refusal(r.status, code.value_or(""));
  // The code is checked besides the status, because copy and multipart_complete can get an error
  // inside a 200 reply.
  e.not_found = r.status == 404 || (code && (*code == "NoSuchKey" || *code == "NoSuchUpload"));
  e.maybe_applied = maybe_applied;
  return e;
}

}  // namespace zorva::s3
