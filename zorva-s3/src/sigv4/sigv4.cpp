#include "sigv4/sigv4.hpp"

#include <algorithm>
#include <ctime>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <zorva/core/sigv4.hpp>

namespace zorva::s3 {

namespace {

std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 0xF];
  }
  return out;
}

std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Trims and folds runs of spaces to one (the canonical header value).
std::string fold_spaces(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Sorted (lower-case name, value) pairs, values of one name joined by ",".
std::vector<std::pair<std::string, std::string>> canonical_headers(const SignInput& in) {
  std::vector<std::pair<std::string, std::string>> h;
  for (const auto& [n, v] : in.headers) h.emplace_back(lower(n), fold_spaces(v));
  std::stable_sort(h.begin(), h.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [n, v] : h) {
    if (!out.empty() && out.back().first == n) out.back().second += "," + v;
    else out.emplace_back(std::move(n), std::move(v));
  }
  return out;
}

std::string credential_scope(const SignInput& in, const SigV4Key& key) {
  return in.amz_date.substr(0, 8) + "/" + key.region + "/" + key.service + "/aws4_request";
}

}  // namespace

std::string amz_date(std::int64_t unix_secs) {
  std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return hex(md, len);
}

std::string signed_headers(const SignInput& in) {
  std::string out;
  for (const auto& [n, v] : canonical_headers(in)) {
    if (!out.empty()) out += ';';
    out += n;
  }
  return out;
}

std::string canonical_request(const SignInput& in) {
  // RFC-style canonical form of the AWS SigV4 documentation: method, URI,
  // sorted encoded query, headers, signed header list, payload hash.
  std::vector<std::pair<std::string, std::string>> q;
  for (const auto& [n, v] : in.query)
    q.emplace_back(core::sigv4_uri_encode(n, false), core::sigv4_uri_encode(v, false));
  std::sort(q.begin(), q.end());
  std::string query;
  for (const auto& [n, v] : q) {
    if (!query.empty()) query += '&';
    query += n + "=" + v;
  }
  std::string headers;
  for (const auto& [n, v] : canonical_headers(in)) headers += n + ":" + v + "\n";
  return in.method + "\n" + (in.path.empty() ? std::string("/") : in.path) + "\n" + query + "\n" + headers +
         "\n" + signed_headers(in) + "\n" + in.payload_hash;
}

std::string string_to_sign(const SignInput& in, const SigV4Key& key) {
  return "AWS4-HMAC-SHA256\n" + in.amz_date + "\n" + credential_scope(in, key) + "\n" +
         sha256_hex(canonical_request(in));
}

std::string authorization(const SignInput& in, const SigV4Key& key) {
  std::string k = hmac("AWS4" + key.secret_key, in.amz_date.substr(0, 8));
  k = hmac(k, key.region);
  k = hmac(k, key.service);
  k = hmac(k, "aws4_request");
  std::string sig = hmac(k, string_to_sign(in, key));
  return "AWS4-HMAC-SHA256 Credential=" + key.access_key + "/" + credential_scope(in, key) +
         ", SignedHeaders=" + signed_headers(in) +
         ", Signature=" + hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
}

std::vector<std::pair<std::string, std::string>> sign(SignInput in, const SigV4Key& key) {
  in.headers.emplace_back("x-amz-content-sha256", in.payload_hash);
  in.headers.emplace_back("x-amz-date", in.amz_date);
  auto out = in.headers;
  out.emplace_back("authorization", authorization(in, key));
  return out;
}

}  // namespace zorva::s3
