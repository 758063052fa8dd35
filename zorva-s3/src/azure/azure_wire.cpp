#include "azure/azure_wire.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>

#include <zorva/core/base64.hpp>

#include "s3/s3_wire.hpp"
#include "sigv4/sigv4.hpp"

namespace zorva::s3 {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string shared_key_string_to_sign(const SharedKeyInput& in) {
  std::string out = in.method + "\n";
  out += "\n";                        // Content-Encoding
  out += "\n";                        // Content-Language
  out += in.content_length + "\n";    // Content-Length
  out += "\n";                        // Content-MD5
  out += in.content_type + "\n";      // Content-Type
  out += "\n";                        // Date (x-ms-date is sent)
  out += "\n\n\n\n";                  // If-Modified-Since, If-Match, If-None-Match, If-Unmodified-Since
  out += "\n";                        // Range
  std::vector<std::pair<std::string, std::string>> h;
  for (const auto& [n, v] : in.ms_headers) h.emplace_back(lower(n), trim(v));
  std::sort(h.begin(), h.end());
  for (const auto& [n, v] : h) out += n + ":" + v + "\n";
  out += "/" + in.account + in.path;
  std::map<std::string, std::vector<std::string>> q;
  for (const auto& [n, v] : in.query) q[lower(n)].push_back(v);
  for (auto& [n, values] : q) {
    std::sort(values.begin(), values.end());
    out += "\n" + n + ":";
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + values[i];
  }
  return out;
}

std::string shared_key_authorization(const std::string& account, std::string_view key_bytes,
                                     std::string_view string_to_sign) {
  return "SharedKey " + account + ":" + core::base64_encode(hmac_sha256(key_bytes, string_to_sign));
}

std::string http_date(std::int64_t unix_secs) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string block_id(std::string_view upload_id, std::uint32_t number) {
  char n[16];
  std::snprintf(n, sizeof n, "-%05u", number);
  return core::base64_encode(std::string(upload_id.substr(0, 16)) + n);
}

std::string block_list_body(std::vector<CompletedPart> parts) {
  std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
  for (const auto& p : parts) out += "<Latest>" + xml_escape(p.etag) + "</Latest>";
  return out + "</BlockList>";
}

Result<AzurePage> parse_blob_list(std::string_view doc) {
  if (doc.find("<EnumerationResults") == std::string_view::npos) return fail("unreadable listing");
  AzurePage page;
  for (auto blob : xml_elements(doc, "Blob")) {
    auto name = xml_value(blob, "Name");
    if (!name) return fail("unreadable listing");
    ObjectEntry e;
    e.key = *name;
    if (auto n = xml_value(blob, "Content-Length")) e.size = std::strtoull(n->c_str(), nullptr, 10);
    if (auto t = xml_value(blob, "Last-Modified")) e.last_modified = parse_http_date(*t);
    page.objects.push_back(std::move(e));
  }
  for (auto prefix : xml_elements(doc, "BlobPrefix"))
    if (auto name = xml_value(prefix, "Name")) page.folders.push_back(*name);
  if (auto m = xml_value(doc, "NextMarker"); m && !m->empty()) page.next_token = *m;
  return page;
}

StoreError azure_error(std::string_view op, const std::string& key, const HttpReply& r, bool maybe_applied) {
  StoreError e;
  auto code = xml_value(r.body, "Code");
  if (!code)
    if (const auto* h = r.header("x-ms-error-code")) code = *h;
  auto message = xml_value(r.body, "Message");
  if (message) message = message->substr(0, message->find_first_of("\r\n"));
  e.text = "azure " + std::string(op) + " " + key + ": " + std::to_string(r.status);
  if (code) e.text += " " + *code;
  if (message) e.text += ": " + *message;
  e.kind = core::http_status_kind(r.status);
  e.refusal = azure_refusal(r.status, code.value_or(""));
  e.not_found = r.status == 404;
  e.maybe_applied = maybe_applied;
  return e;
}

core::ServerRefusal azure_refusal(long status, std::string_view code) {
  using R = core::ServerRefusal;
  if (status == 403 && code == "AuthenticationFailed") return R::WrongKeys;
  if (status == 403 && (code == "AuthorizationFailure" || code == "AuthorizationPermissionMismatch")) return R::AccessDenied;
  if (status == 404 && code == "ContainerNotFound") return R::NoSuchBucket;
  return R::None;
}

}  // namespace zorva::s3
