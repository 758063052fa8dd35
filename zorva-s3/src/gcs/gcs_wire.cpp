#include "gcs/gcs_wire.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include <zorva/core/base64.hpp>
#include <zorva/core/json.hpp>
#include <zorva/core/sigv4.hpp>

#include "s3/s3_wire.hpp"

namespace zorva::s3 {

namespace {

const json::Value* member(const json::Value& v, const char* name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const json::Value& v, const char* name) {
  const json::Value* m = member(v, name);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// GCS sends 64-bit numbers (size, generation) as JSON strings.
std::uint64_t number_member(const json::Value& v, const char* name) {
  const json::Value* m = member(v, name);
  if (!m) return 0;
  if (m->is_string()) return std::strtoull(m->get<std::string>().c_str(), nullptr, 10);
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  return 0;
}

ObjectEntry entry_of(const json::Value& item) {
  ObjectEntry e;
  e.key = text_member(item, "name").value_or("");
  e.size = number_member(item, "size");
  e.last_modified = parse_http_date(text_member(item, "updated").value_or(""));
  return e;
}

bool is_part_object(std::string_view key) { return key.rfind(kGcsPartsPrefix, 0) == 0; }

}  // namespace

Result<ServiceAccount> parse_service_account(std::string_view json_text) {
  auto v = json::parse(json_text);
  if (!v || !v->is_object()) return fail("service account: not JSON");
  ServiceAccount sa;
  auto email = text_member(*v, "client_email");
  if (!email || email->empty()) return fail("service account: missing client_email");
  auto key = text_member(*v, "private_key");
  if (!key || key->empty()) return fail("service account: missing private_key");
  sa.client_email = *email;
  sa.private_key_pem = *key;
  sa.private_key_id = text_member(*v, "private_key_id").value_or("");
  sa.project_id = text_member(*v, "project_id").value_or("");
  return sa;
}

std::string base64url(std::string_view bytes) {
  std::string s = core::base64_encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

Result<std::string> jwt_assertion(const ServiceAccount& sa, std::string_view token_uri, std::string_view scope,
                                  std::int64_t now_unix) {
  json::Writer header;
  header.begin_object().key("alg").string("RS256").key("typ").string("JWT");
  if (!sa.private_key_id.empty()) header.key("kid").string(sa.private_key_id);
  header.end_object();
  json::Writer claims;
  claims.begin_object()
      .key("iss").string(sa.client_email)
      .key("scope").string(scope)
      .key("aud").string(token_uri)
      .key("exp").i64(now_unix + 3600)
      .key("iat").i64(now_unix)
      .end_object();
  std::string input = base64url(header.str()) + "." + base64url(claims.str());

  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(sa.private_key_pem.data(),
                                                               static_cast<int>(sa.private_key_pem.size())),
                                                &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
    return fail("service account: the private key is not a PEM RSA key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  // RS256 is RSASSA-PKCS1-v1_5 with SHA-256, OpenSSL's default RSA padding.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, in, input.size()) != 1)
    return fail("service account: signing failed");
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, input.size()) != 1)
    return fail("service account: signing failed");
  sig.resize(len);
  return input + "." + base64url(sig);
}

std::string token_request_body(std::string_view assertion) {
  return "grant_type=" + core::sigv4_uri_encode(kJwtBearerGrant, false) +
         "&assertion=" + core::sigv4_uri_encode(assertion, false);
}

Result<AccessToken> parse_token_reply(std::string_view body) {
  auto v = json::parse(body);
  if (!v) return fail("unreadable token reply");
  auto token = text_member(*v, "access_token");
  if (!token || token->empty()) return fail("unreadable token reply");
  AccessToken t;
  t.token = *token;
  t.expires_in = static_cast<std::int64_t>(number_member(*v, "expires_in"));
  return t;
}

std::string gcs_object_path(std::string_view name) { return core::sigv4_uri_encode(name, false); }

Result<ObjectMeta> parse_object(std::string_view body) {
  auto v = json::parse(body);
  if (!v || !v->is_object() || !text_member(*v, "name")) return fail("unreadable object");
  ObjectMeta m;
  m.size = number_member(*v, "size");
  m.last_modified = parse_http_date(text_member(*v, "updated").value_or(""));
  if (const json::Value* meta = member(*v, "metadata")) m.writer = text_member(*meta, "zorva-writer");
  return m;
}

Result<GcsPage> parse_object_list(std::string_view body, bool hide_parts) {
  auto v = json::parse(body);
  if (!v || !v->is_object()) return fail("unreadable listing");
  GcsPage page;
  if (const json::Value* items = member(*v, "items")) {
    if (!items->is_array()) return fail("unreadable listing");
    for (const auto& item : *items) {
      ObjectEntry e = entry_of(item);
      if (e.key.empty()) return fail("unreadable listing");
      if (!hide_parts || !is_part_object(e.key)) page.objects.push_back(std::move(e));
    }
  }
  if (const json::Value* prefixes = member(*v, "prefixes")) {
    if (!prefixes->is_array()) return fail("unreadable listing");
    for (const auto& p : *prefixes)
      if (p.is_string() && (!hide_parts || !is_part_object(p.get<std::string>()))) page.folders.push_back(p.get<std::string>());
  }
  if (auto t = text_member(*v, "nextPageToken"); t && !t->empty()) page.next_token = *t;
  return page;
}

namespace {
void write_writer_metadata(json::Writer& w, const std::optional<std::string>& writer) {
  if (!writer) return;
  w.key("metadata").begin_object().key("zorva-writer").string(*writer).end_object();
}
}  // namespace

std::string upload_body(std::string_view boundary, std::string_view name, const std::optional<std::string>& writer,
                        std::string_view bytes) {
  json::Writer meta;
  meta.begin_object().key("name").string(name);
  write_writer_metadata(meta, writer);
  meta.end_object();
  std::string out;
  out.reserve(bytes.size() + 512);
  out.append("--").append(boundary).append("\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n");
  out.append(meta.str()).append("\r\n--").append(boundary);
  out.append("\r\nContent-Type: application/octet-stream\r\n\r\n");
  out.append(bytes).append("\r\n--").append(boundary).append("--\r\n");
  return out;
}

std::string compose_body(const std::vector<std::string>& sources, const std::optional<std::string>& writer) {
  json::Writer w;
  w.begin_object().key("sourceObjects").begin_array();
  for (const auto& s : sources) w.begin_object().key("name").string(s).end_object();
  w.end_array().key("destination").begin_object().key("contentType").string("application/octet-stream");
  write_writer_metadata(w, writer);
  w.end_object().end_object();
  return w.take();
}

std::string bucket_body(std::string_view bucket) {
  json::Writer w;
  w.begin_object().key("name").string(bucket).end_object();
  return w.take();
}

Result<RewriteState> parse_rewrite(std::string_view body) {
  auto v = json::parse(body);
  if (!v || !v->is_object()) return fail("unreadable rewrite reply");
  RewriteState s;
  const json::Value* done = member(*v, "done");
  s.done = done && done->is_boolean() && done->get<bool>();
  s.token = text_member(*v, "rewriteToken").value_or("");
  if (!s.done && s.token.empty()) return fail("unreadable rewrite reply");
  return s;
}

std::string token_error(const HttpReply& r) {
  std::string text = "gcs token: " + std::to_string(r.status);
  auto v = json::parse(r.body);
  std::optional<std::string> error = v ? text_member(*v, "error") : std::nullopt;
  if (error) {
    text += " " + *error;
    if (auto d = text_member(*v, "error_description")) text += ": " + *d;
  } else if (!r.body.empty()) {
    text += " " + r.body.substr(0, 200);
  }
  return text;
}

StoreError gcs_error(std::string_view op, const std::string& key, const HttpReply& r, bool maybe_applied) {
  StoreError e;
  std::optional<std::string> message;
  if (auto v = json::parse(r.body))
    if (const json::Value* err = member(*v, "error")) message = text_member(*err, "message");
  if (!message && !r.body.empty()) message = r.body.substr(0, 200);
  e.text = "gcs " + std::string(op) + " " + key + ": " + std::to_string(r.status);
  if (message) e.text += ": " + *message;
  e.kind = core::http_status_kind(r.status);
  e.not_found = r.status == 404;
  e.maybe_applied = maybe_applied;
  return e;
}

}  // namespace zorva::s3
