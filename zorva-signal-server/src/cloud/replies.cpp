// Replies, gates and the busy answer of the storage routes.
#include "cloud/cloud.hpp"

#include <zorva/server/cloud_texts.hpp>
#include <zorva/server/env.hpp>
#include <zorva/server/log.hpp>

#include "session/hub_util.hpp"

namespace zorva::server::cloud {

// Copies `text` but replaces the folder name after each "users/" by "#" and its hash, so "head
// users/ann/a.txt" keeps "head users/" and "/a.txt" with only "ann" hashed. The name ends at a
// slash, space, colon or quote, or at the end of the text. Whatever follows it, such as the rest
// of an object path, is kept as it is.
std::string log_safe_text(std::string_view text) {
  static constexpr std::string_view kUsers = "users/";
  std::string out;
  std::size_t i = 0;
  for (;;) {
    const std::size_t at = text.find(kUsers, i);
    if (at == std::string_view::npos) break;
    std::size_t end = at + kUsers.size();
    out.append(text.substr(i, end - i));
    const std::size_t seg = end;
    while (end < text.size() && std::string_view("/ :\"'").find(text[end]) == std::string_view::npos) ++end;
    // An empty name, as in "users//a" or a text that ends in "users/", gets no "#" at all.
    if (end > seg) out += "#" + log_user_hash(text.substr(seg, end - seg));
    // The delimiter is not consumed here: the next round, or the final append, copies it.
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

// Quota, monthly limit and bad request are answered from the error's own fields and are not logged
// here. A backend error leaves the switch: its text goes to the log with the user folders hashed,
// and the client gets only a fixed text.
Response cloud_error_response(CloudError e) {
  switch (e.kind) {
    case CloudError::Kind::QuotaExceeded:
      return Response::json(507, nlohmann::json{{"error", texts::kQuotaExceeded}, {"used", e.used}, {"limit", e.limit}});
    case CloudError::Kind::MonthlyLimit:
      return Response::json(429, nlohmann::json{{"error", texts::kMonthlyPrefix + e.what + texts::kMonthlySuffix},
                                                {"kind", e.what},
                                                {"used", e.used},
                                                {"limit", e.limit}});
    case CloudError::Kind::BadRequest:
      return Response::json_error(400, e.text);
    case CloudError::Kind::Backend:
      break;
  }
  log_event(Level::Warn, texts::kLogTarget, {{"event", texts::kEvCloudError}, {"reason", log_safe_text(e.text)}});
  // The 503 depends on the error text starting with exactly "pg pool: ". A caller that puts its
  // own prefix in front turns the answer into the plain 500 below.
  if (e.text.rfind("pg pool: ", 0) == 0) {
    // The database cannot be reached: nothing is wrong with the request,
    // and it goes through once the database is back.
    Response r = Response::json(503, nlohmann::json{{"busy", true}, {"error", texts::kDatabaseUnavailable},
                                                    {"retryAfterMs", 5000}});
    r.header("x-zorva-busy", "1");
    r.header("retry-after", "5");
    return r;
  }
  return Response::json_error(500, texts::kBackendError);
}

// A portal's uploader is not the owner of the space, so the two limit errors keep their status
// (507, 429) but lose the `used` and `limit` numbers that cloud_error_response would show.
Response recipient_error_response(const UploadActor& a, CloudError e) {
  if (is_portal(a)) {
    if (e.kind == CloudError::Kind::QuotaExceeded) return Response::json_error(507, texts::kRecipientFull);
    if (e.kind == CloudError::Kind::MonthlyLimit) return Response::json_error(429, texts::kRecipientFull);
  }
  return cloud_error_response(std::move(e));
}

// One line of text for an error: a quota error with 120 used of 100 reads "quota 120/100", and a
// monthly one starts with its `what` instead.
std::string cloud_error_text(const CloudError& e) {
  switch (e.kind) {
    case CloudError::Kind::QuotaExceeded:
      return "quota " + std::to_string(e.used) + "/" + std::to_string(e.limit);
    case CloudError::Kind::MonthlyLimit:
      return e.what + " " + std::to_string(e.used) + "/" + std::to_string(e.limit);
    default:
      return e.text;
  }
}

// Nothing means the request may go on. The portal test has to stay ahead of the path test:
// otherwise a portal upload to a free account would pass whenever its path is a send-file path.
std::optional<Response> free_plan_gate(const UploadActor& a, Plan plan, std::string_view path) {
  if (plan != Plan::Free) return std::nullopt;
  if (is_portal(a)) return Response::json_error(403, texts::kRecipientFull);
  if (is_send_file_path(path)) return std::nullopt;
  return Response::json_error(403, texts::kFreePlan);
}

std::optional<Response> check_send_file_size(bool is_free, std::string_view path, std::uint64_t size) {
  // 524,288,000 bytes is 500 MiB; a file of exactly that size still passes.
  if (is_free && is_send_file_path(path) && size > 524288000ull)
    return Response::json_error(413, texts::kSendFileTooLarge);
  return std::nullopt;
}

namespace {
// A missing header, a byte outside tab and printable ASCII, or a text that parse_unsigned refuses
// all give nothing, so callers cannot tell these cases apart.
std::optional<std::uint64_t> read_size(const std::string* v) {
  if (!v) return std::nullopt;
  for (unsigned char ch : *v)
    if (ch != '\t' && (ch < 0x20 || ch > 0x7E)) return std::nullopt;
  std::string_view t = *v;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  auto n = parse_unsigned(t);
  if (!n) return std::nullopt;
  return static_cast<std::uint64_t>(*n);
}
}  // namespace

// An unreadable x-zorva-size counts as absent here: with "abc" there and a content-length of 10
// the answer is 10.
std::optional<std::uint64_t> declared_size(const HeaderMap& headers) {
  if (auto n = read_size(headers.get("x-zorva-size"))) return n;
  return read_size(headers.get("content-length"));
}

// Here x-zorva-size decides alone once it is present: "abc" gives nothing, even beside a readable
// content-length.
std::optional<std::uint64_t> declared_size_strict(const HeaderMap& headers) {
  if (const std::string* v = headers.get("x-zorva-size")) return read_size(v);
  return read_size(headers.get("content-length"));
}

Response busy_reply(BusyScope scope) {
  int status = scope == BusyScope::ServerLimit ? 503 : 429;
  const char* text = scope == BusyScope::AccountLimit  ? texts::kBusyAccount
                     : scope == BusyScope::PortalLimit ? texts::kBusyPortal
                                                       : texts::kBusyServer;
  Response r = Response::json(status, nlohmann::json{{"busy", true}, {"error", text}, {"retryAfterMs", 500}});
  r.header("x-zorva-busy", "1");
  // This header counts whole seconds, so the 500 ms of the body are rounded up to 1.
  r.header("retry-after", "1");
  return r;
}

// All uploads through one portal share a key, whoever sends them; a signed-in user's key is the
// bare subject.
std::string inflight_key(const UploadActor& a) {
  if (auto* p = std::get_if<PortalActor>(&a)) return "portal:" + p->portal_token;
  return std::get<UserActor>(a).sub;
}

}  // namespace zorva::server::cloud
