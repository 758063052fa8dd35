// The request records of the storage API and the small rules shared by its
// handlers.
#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <chrono>
#include <vector>

#include <zorva/core/json.hpp>
#include <zorva/s3/backend.hpp>

#include "storage/storage_api.hpp"

namespace zorva::webd {

using nlohmann::json;

namespace {

enum class Kind { Text, Bool, U64, Texts };

struct Field {
  std::string_view name;
  Kind kind;
  bool required = false;
};

struct RecordSpec {
  std::string_view name;
  std::vector<Field> fields;
};

const RecordSpec& spec_of(Record r) {
  static const std::array<RecordSpec, 9> specs{{
      {"IdReq", {{"id", Kind::Text, true}}},
      {"SaveReq",
       {{"id", Kind::Text},
        {"name", Kind::Text, true},
        {"provider", Kind::Text, true},
        {"endpoint", Kind::Text},
        {"region", Kind::Text},
        {"bucket", Kind::Text, true},
        {"accessKey", Kind::Text},
        {"secret", Kind::Text},
        {"pathStyle", Kind::Bool},
        {"allowHttp", Kind::Bool},
        {"checksum", Kind::Bool},
        {"prefix", Kind::Text}}},
      {"ListReq", {{"prefix", Kind::Text}}},
      {"RmReq", {{"key", Kind::Text}, {"recursive", Kind::Bool}, {"sub", Kind::Text}}},
      {"RenameReq", {{"from", Kind::Text, true}, {"to", Kind::Text, true}}},
      {"MkdirReq", {{"sub", Kind::Text, true}}},
      {"UploadReq",
       {{"sub", Kind::Text},
        {"localPath", Kind::Text},
        {"parallelism", Kind::U64},
        {"interfaces", Kind::Texts},
        {"folder", Kind::Bool}}},
      {"DownloadReq",
       {{"key", Kind::Text},
        {"name", Kind::Text, true},
        {"destDir", Kind::Text},
        {"parallelism", Kind::U64},
        {"interfaces", Kind::Texts},
        {"recursive", Kind::Bool},
        {"sub", Kind::Text}}},
      {"CancelReq", {{"id", Kind::Text}}},
  }};
  return specs[static_cast<std::size_t>(r)];
}

json read_field(zorva::json::Reader& r, Kind kind) {
  switch (kind) {
    case Kind::Text:
      return r.read_string();
    case Kind::Bool:
      return r.read_bool();
    case Kind::U64:
      return r.read_u64();
    case Kind::Texts: {
      json list = json::array();
      r.read_seq([&](zorva::json::Reader& e) { list.push_back(e.read_string()); });
      return list;
    }
  }
  return nullptr;
}

// Unicode White_Space, as code points.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point that starts at `at` and its length; a stray byte counts as
// one byte that is no space.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t at) {
  const auto b = static_cast<unsigned char>(s[at]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || at + n > s.size()) return {0xFFFD, 1};
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
  return {c, n};
}

std::atomic<std::uint64_t> g_profile_counter{0};

}  // namespace

std::optional<Response> read_storage_body(const Request& req, Record record, json& out) {
  const RecordSpec& spec = spec_of(record);
  std::vector<std::string_view> names;
  for (const auto& f : spec.fields) names.push_back(f.name);
  out = json::object();
  try {
    zorva::json::Reader r(req.body);
    auto form = r.read_struct(spec.name, names, [&](std::size_t i, zorva::json::Reader& fr) {
      const Field& f = spec.fields[i];
      if (!f.required && fr.read_null()) return;
      out[std::string(f.name)] = read_field(fr, f.kind);
    });
    if (form.array && form.elements == 0) r.invalid_length(0, "struct " + std::string(spec.name));
    for (std::size_t i = 0; i < spec.fields.size(); ++i)
      if (spec.fields[i].required && !out.contains(std::string(spec.fields[i].name)))
        r.missing_field(form, spec.name, spec.fields.size(), spec.fields[i].name);
    r.finish();
  } catch (const zorva::json::Error& e) {
    return Response::text(422, std::string("Failed to deserialize the JSON body into the target type: ") + e.text());
  }
  return std::nullopt;
}

std::uint64_t u64_of(const json& body, std::string_view name, std::uint64_t fallback) {
  auto it = body.find(name);
  return it == body.end() ? fallback : it->get<std::uint64_t>();
}

Response storage_error_reply(const std::string& text) {
  return Response::json(200, {{"error", text}, {"missing", s3::is_missing_bucket(text)}, {"ok", false}});
}

std::string trim_unicode(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    auto [c, n] = decode_at(s, start);
    if (!is_space(c)) break;
    start += n;
  }
  std::size_t end = start, keep = start;
  while (end < s.size()) {
    auto [c, n] = decode_at(s, end);
    end += n;
    if (!is_space(c)) keep = end;
  }
  return std::string(s.substr(start, keep - start));
}

s3::Profile profile_from_request(const json& req) {
  s3::Profile p;
  p.id = trim_unicode(text_of(req, "id"));
  // Every call takes a number, used or not, so no two ids of a process meet.
  const std::uint64_t n = g_profile_counter.fetch_add(1);
  if (p.id.empty()) {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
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
  std::string prefix = trim_unicode(text_of(req, "prefix"));
  while (!prefix.empty() && prefix.front() == '/') prefix.erase(0, 1);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  p.prefix = std::move(prefix);
  p.checksum = flag_of(req, "checksum");
  return p;
}

std::vector<std::string> parse_interface_addrs(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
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
