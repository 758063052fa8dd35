// The request records of the storage API and the small rules shared by its
// handlers.
#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <chrono>
#include <vector>

#include <zorva/core/json.hpp>
#include <zorva/core/utf8.hpp>
#include <zorva/s3/backend.hpp>

#include "http/json_body.hpp"
#include "http/net_failure_parts.hpp"
#include "storage/storage_api.hpp"

#include <zorva/core/net_failure.hpp>

namespace zorva::webd {

using nlohmann::json;

namespace {

// Looks up the body rules of one request record. The table is built on the first call and shared
// by later ones, and the enumerator's numeric value is the index, so the rows must stand in the
// same order as the enumerators of Record.
const BodySpec& spec_of(Record r) {
  // The array's size is fixed at 9: a tenth row would not compile, but a row left out would
  // compile and leave a blank spec at the end.
  static const std::array<BodySpec, 9> specs{{
      {"IdReq", {{"id", BodyType::Text, true}}},
      {"SaveReq",
       {{"id", BodyType::Text},
        {"name", BodyType::Text, true},
        {"provider", BodyType::Text, true},
        {"endpoint", BodyType::Text},
        {"region", BodyType::Text},
        {"bucket", BodyType::Text, true},
        {"accessKey", BodyType::Text},
        {"secret", BodyType::Text},
        {"pathStyle", BodyType::Bool},
        {"allowHttp", BodyType::Bool},
        {"checksum", BodyType::Bool},
        {"prefix", BodyType::Text}}},
      {"ListReq", {{"prefix", BodyType::Text}}},
      {"RmReq", {{"key", BodyType::Text}, {"recursive", BodyType::Bool}, {"sub", BodyType::Text}}},
      {"RenameReq", {{"from", BodyType::Text, true}, {"to", BodyType::Text, true}, {"overwrite", BodyType::Bool}}},
      {"MkdirReq", {{"sub", BodyType::Text, true}}},
      {"UploadReq",
       {{"sub", BodyType::Text},
        {"localPath", BodyType::Text},
        {"parallelism", BodyType::U64},
        {"interfaces", BodyType::Texts},
        {"folder", BodyType::Bool}}},
      {"DownloadReq",
       {{"key", BodyType::Text},
        {"name", BodyType::Text, true},
        {"destDir", BodyType::Text},
        {"parallelism", BodyType::U64},
        {"interfaces", BodyType::Texts},
        {"recursive", BodyType::Bool},
        {"sub", BodyType::Text}}},
      {"CancelReq", {{"id", BodyType::Text}}},
  }};
  // The index is not checked here, so a Record value must stay below 9.
  return specs[static_cast<std::size_t>(r)];
}

std::atomic<std::uint64_t> g_profile_counter{0};

}  // namespace

// The result is inverted: an empty optional means the body passed and `out` can be read, while a
// Response is the finished refusal for the handler to return.
std::optional<Response> read_storage_body(const Request& req, Record record, json& out) {
  if (auto why = read_strict_body(req.body, spec_of(record), out)) return body_refusal(*why);
  return std::nullopt;
}

// The fallback covers an absent key alone. A key that is there must hold a number, since get
// throws a type_error for anything else, null included.
std::uint64_t u64_of(const json& body, std::string_view name, std::uint64_t fallback) {
  auto it = body.find(name);
  return it == body.end() ? fallback : it->get<std::uint64_t>();
}

// For a failure known by its text alone: no code is given to the Error and the server stays empty.
Response storage_error_reply(const std::string& text) { return storage_error_reply(Error(text), std::string()); }

// A failed storage call still answers with status 200, so the page must read "ok" and "error"
// rather than the status. Whether the bucket is missing is judged from the error's text, so
// rewording that text can change the reply.
Response storage_error_reply(const Error& error, const std::string& server) {
  json out{{"error", error.text}, {"missing", s3::is_missing_bucket(error.text)}, {"ok", false}};
  add_failure_kind(out, error.code, server);
  return Response::json(200, out);
}

Response storage_error_reply(const Error& error, const s3::StorageBackend& backend) {
  return storage_error_reply(error, s3::backend_server(backend, error));
}

std::string trim_unicode(std::string_view s) { return std::string(core::trim_unicode_whitespace(s)); }

// Builds a profile from a checked SaveReq body. The body's "secret" is not copied into the
// profile, and a name or bucket made of blanks comes out empty without being refused here.
s3::Profile profile_from_request(const json& req) {
  s3::Profile p;
  p.id = trim_unicode(text_of(req, "id"));
  // Every call takes a number, used or not, so no two ids of a process meet.
  const std::uint64_t n = g_profile_counter.fetch_add(1);
  // An id of blanks was trimmed to nothing and counts as absent. The fourth such call at
  // 1700000000 s gives "s3-1700000000000000000-3" if the earlier three took 0 to 2.
  if (p.id.empty()) {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 counts as 0, which keeps a minus sign out of the id.
    const long long ns = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    p.id = "s3-" + std::to_string(ns) + "-" + std::to_string(n);
  }
  p.name = trim_unicode(text_of(req, "name"));
  p.provider_id = trim_unicode(text_of(req, "provider"));
  p.endpoint = trim_unicode(text_of(req, "endpoint"));
  p.region = trim_unicode(text_of(req, "region"));
  p.bucket = trim_unicode(text_of(req, "bucket"));
  p.access_key = trim_unicode(text_of(req, "accessKey"));
  p.path_style = flag_of(req, "pathStyle");
  p.allow_http = flag_of(req, "allowHttp");
  // Blanks go first so that the outer slashes are exposed: " //a/b/ " becomes "a/b" and "/"
  // becomes empty. Inner slashes stay.
  std::string prefix = trim_unicode(text_of(req, "prefix"));
  while (!prefix.empty() && prefix.front() == '/') prefix.erase(0, 1);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  p.prefix = std::move(prefix);
  p.checksum = flag_of(req, "checksum");
  return p;
}

// Rewrites each address in its standard form, so "FE80:0:0:0:0:0:0:1" becomes "fe80::1". Text that
// is neither IPv4 nor IPv6 is dropped without an error, so the result can be shorter than the
// input; order and duplicates are kept.
std::vector<std::string> parse_interface_addrs(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    // Sixteen bytes hold an IPv6 address; an IPv4 address fills the first four.
    unsigned char buf[16];
    char norm[INET6_ADDRSTRLEN];
    if (::inet_pton(AF_INET, t.c_str(), buf) == 1) {
      ::inet_ntop(AF_INET, buf, norm, sizeof norm);
      out.emplace_back(norm);
    } else if (::inet_pton(AF_INET6, t.c_str(), buf) == 1) {
      ::inet_ntop(AF_INET6, buf, norm, sizeof norm);
      out.emplace_back(norm);
    }
  }
  return out;
}

}  // namespace zorva::webd
