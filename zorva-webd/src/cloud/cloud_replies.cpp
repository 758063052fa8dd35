/*
 * Builds the JSON replies of the cloud endpoints, turns request bodies into complete records, and
 * cleans up names and paths. The replies made here have HTTP status 200, and the `ok` field tells
 * success from failure. A `RecordShape` drives both steps of reading a body: `body_spec_of` makes
 * the check from it, and `record_of` then fills the fields without checking types again, so the
 * check has to come first.
 */
#include "cloud/cloud_replies.hpp"

#include <chrono>
#include <system_error>

#include <zorva/core/json.hpp>
#include <zorva/core/utf8.hpp>

#include "cloud/cloud_texts.hpp"
#include "http/net_failure_parts.hpp"

namespace zorva::webd {

namespace fs = std::filesystem;
using nlohmann::json;
using Kind = cloud::CloudClientError::Kind;

// Reads a status from the front of the error's text: "409: taken" gives 409 and "+404 : x" gives
// 404, while "network: x", "99: x" and a text without a colon give none.
std::optional<std::uint16_t> cloud_error_detail(const cloud::CloudClientError& error) {
  if (error.kind != Kind::Other) return std::nullopt;
  const auto colon = error.text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string_view head = core::trim_unicode_whitespace(std::string_view(error.text).substr(0, colon));
  if (!head.empty() && head.front() == '+') head.remove_prefix(1);
  // At most five digits, so `n` stays at or below 99999 and cannot overflow; "00404" still reads
  // as 404.
  if (head.empty() || head.size() > 5) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : head) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (n < 100 || n > 599) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

json cloud_error_json(const cloud::CloudClientError& error) {
  json out{{"ok", false}, {"error", cloud::cloud_limit_text(error)}};
  add_net_failure(out, error.net, error.server);
  if (auto status = cloud_error_detail(error)) {
    out["status"] = *status;
    if (*status == 409) out["conflict"] = true;
  }
  switch (error.kind) {
    case Kind::Quota:
      out["quota"] = {{"used", error.used}, {"limit", error.limit}};
      break;
    case Kind::MonthlyLimit:
      // For this kind `error.text` holds which limit was hit, not a message; the readable text is
      // already in `error`.
      out["traffic"] = {{"kind", error.text}, {"used", error.used}, {"limit", error.limit}};
      break;
    case Kind::NotSignedIn:
      out["signedOut"] = true;
      break;
    case Kind::Other:
      break;
  }
  return out;
}

server::Response cloud_error_reply(const cloud::CloudClientError& error) {
  return server::Response::json(200, cloud_error_json(error));
}

server::Response cloud_ok_message(std::string_view text) {
  return server::Response::json(200, {{"error", text}, {"ok", false}});
}

server::Response cloud_ok(json extra) {
  // Set last, so an `ok` inside `extra` cannot override it.
  extra["ok"] = true;
  return server::Response::json(200, extra);
}

// Slashes inside stay: "/a/b/" gives "a/b" and "//" gives "". The result is a view into the
// argument and must not outlive it.
std::string_view strip_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string base_name(std::string_view name) {
  // Both separators count, so "C:\tmp\a?.txt" ends as "a_.txt". "dir/" and ".." leave nothing and
  // get the fallback name.
  if (auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
  // White space and dots at both ends, repeatedly (" . x . " → "x").
  for (std::string_view before; before != name;) {
    before = name;
    name = core::trim_unicode_whitespace(name);
    while (!name.empty() && name.front() == '.') name.remove_prefix(1);
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  }
  if (name.empty()) return std::string(cloud_texts::kDownloadFallbackName);
  std::string out(name);
  for (char& c : out)
    if (c == '\0' || c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|') c = '_';
  return out;
}

fs::path keep_both_target(const fs::path& target) {
  // A leading dot starts no extension; "name." has the empty one.
  const std::string name = target.filename().string();
  for (std::uint64_t n = 1; n <= 999; ++n) {
    fs::path cand = target.parent_path() / core::numbered_file_name(name, n);
    // Links are not followed, so a dangling link counts as a taken name too. The first lookup that
    // reports an error ends the search.
    std::error_code ec;
    (void)fs::symlink_status(cand, ec);
    if (ec) return cand;
  }
  // With 1 to 999 all taken, the current Unix time in seconds becomes the number; a clock set
  // before 1970 gives 0, since a negative value would wrap to a huge one.
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return target.parent_path() / core::numbered_file_name(name, secs < 0 ? 0 : static_cast<std::uint64_t>(secs));
}

BodySpec body_spec_of(const RecordShape& shape) {
  BodySpec spec{shape.name, {}, true, true};
  for (const auto& f : shape.fields) {
    spec.fields.push_back({f.name, f.type == FieldType::Bool ? BodyType::Bool : BodyType::Text, f.required,
                           f.type == FieldType::TextOrNull});
    // A record without a required field reads [] as all defaults.
    if (f.required) spec.empty_array = false;
  }
  return spec;
}

std::optional<std::string> record_refusal(std::string_view body, const RecordShape& shape) {
  return body_fault(body, body_spec_of(shape));
}

// An array is read by position and an object by name. Absent and null fields both become "" or
// false, so callers cannot tell them apart; under `kRmReq`, {"path": "a"} gives path "a" and dir
// false. Unknown fields are dropped.
json record_of(const json& body, const RecordShape& shape) {
  json out = json::object();
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    const Field& f = shape.fields[i];
    const json* v = nullptr;
    if (body.is_array() && i < body.size()) v = &body[i];
    if (body.is_object())
      if (auto it = body.find(f.name); it != body.end()) v = &*it;
    if (v && !v->is_null())
      out[std::string(f.name)] = *v;
    else
      out[std::string(f.name)] = f.type == FieldType::Bool ? json(false) : json("");
  }
  return out;
}

std::optional<std::string> non_empty_owned(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  const std::string_view t = core::trim_unicode_whitespace(*text);
  if (t.empty()) return std::nullopt;
  // A copy, because `t` views the parameter, which is gone after the return. "  a " gives "a";
  // blank text counts as absent.
  return std::string(t);
}

}  // namespace zorva::webd
