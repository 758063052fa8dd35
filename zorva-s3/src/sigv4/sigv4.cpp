/*
 * Turns the parts of one request into a canonical text, hashes that into a string to sign, and
 * signs it with a key derived from the secret. Two routes lead there: the `SignInput` functions
 * work out the canonical headers and query themselves, while `sigv4_sign` takes those pieces
 * ready-made with a fixed header set. Both meet in `canonical_text`, `credential_scope` and
 * `signature`, so a change there alters the output of both. Nothing is kept between calls; the
 * result depends on the arguments alone.
 */
#include "sigv4/sigv4.hpp"

#include <algorithm>
#include <ctime>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <zorva/core/sigv4.hpp>

namespace zorva::s3 {

namespace {

// High nibble first, lower-case digits: byte 0x4F becomes "4f". The case matters, since the
// payload hash and signature are compared as text.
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
  // Built with an explicit length because the raw digest may contain zero bytes.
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
    // A run of blanks is written only once a later character follows and something precedes it,
    // which drops both ends: "  a \t b " gives "a b".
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
  // Stable, so that repeated names keep their given order, which decides the order of the joined
  // values.
  std::stable_sort(h.begin(), h.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [n, v] : h) {
    // Comparing with the last entry alone is enough because equal names are adjacent after the
    // sort: "X-A: 1" and "x-a: 2" become "x-a" with "1,2".
    if (!out.empty() && out.back().first == n) out.back().second += "," + v;
    else out.emplace_back(std::move(n), std::move(v));
  }
  return out;
}

std::string credential_scope(std::string_view date_stamp, const SigV4Key& key) {
  return std::string(date_stamp) + "/" + key.region + "/" + key.service + "/aws4_request";
}

std::string credential_scope(const SignInput& in, const SigV4Key& key) {
  // "20130524T000000Z" gives "20130524".
  return credential_scope(std::string_view(in.amz_date).substr(0, 8), key);
}

// The canonical request of the AWS SigV4 documentation: method, URI, query,
// header lines, signed header list and payload hash, one per line.
std::string canonical_text(std::string_view method, std::string_view path, std::string_view query,
                           std::string_view header_lines, std::string_view signed_list,
                           std::string_view payload_hash) {
  std::string out;
  out.append(method).append("\n").append(path.empty() ? std::string_view("/") : path).append("\n");
  // `header_lines` already ends in a newline, so the one added here makes the blank line the
  // format requires before the signed list.
  out.append(query).append("\n").append(header_lines).append("\n").append(signed_list).append("\n");
  out.append(payload_hash);
  return out;
}

// Each raw digest keys the next HMAC, in the order date, region, service, terminator. These must
// be the same values as in the credential scope, or the server derives another key.
std::string signature(const SigV4Key& key, std::string_view date_stamp, std::string_view to_sign) {
  std::string k = hmac("AWS4" + key.secret_key, date_stamp);
  k = hmac(k, key.region);
  k = hmac(k, key.service);
  k = hmac(k, "aws4_request");
  std::string sig = hmac(k, to_sign);
  return hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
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

std::string hmac_sha256(std::string_view key, std::string_view message) { return hmac(key, message); }

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return hex(md, len);
}

// Uses the same canonical list as the header lines, so names, order and merged duplicates agree.
std::string signed_headers(const SignInput& in) {
  std::string out;
  for (const auto& [n, v] : canonical_headers(in)) {
    if (!out.empty()) out += ';';
    out += n;
  }
  return out;
}

std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::pair<std::string, std::string>> q;
  for (const auto& [n, v] : pairs)
    q.emplace_back(core::sigv4_uri_encode(n, false), core::sigv4_uri_encode(v, false));
  // Sorting follows encoding because the order can differ: raw "a-" precedes "a/", but "a%2F"
  // precedes "a-".
  std::sort(q.begin(), q.end());
  std::string query;
  for (const auto& [n, v] : q) {
    if (!query.empty()) query += '&';
    query += n + "=" + v;
  }
  return query;
}

std::string canonical_request(const SignInput& in) {
  std::string headers;
  for (const auto& [n, v] : canonical_headers(in)) headers += n + ":" + v + "\n";
  return canonical_text(in.method, in.path, canonical_query(in.query), headers, signed_headers(in), in.payload_hash);
}

std::string sigv4_sign(const SigV4Request& r) {
  // Must name exactly the headers written below, in the same sorted order.
  constexpr std::string_view kSigned = "host;x-amz-content-sha256;x-amz-date";
  SigV4Key key{r.access_key, r.secret_key, r.region, "s3"};
  std::string headers = "host:" + r.host + "\nx-amz-content-sha256:" + r.payload_hash + "\nx-amz-date:" + r.amz_date + "\n";
  std::string canonical = canonical_text(r.method, r.canonical_uri, r.canonical_query, headers, kSigned, r.payload_hash);
  // `date_stamp` has to be the day of `amz_date`: the scope and the key use the former, the signed
  // text carries both.
  std::string scope = credential_scope(r.date_stamp, key);
  std::string to_sign = "AWS4-HMAC-SHA256\n" + r.amz_date + "\n" + scope + "\n" + sha256_hex(canonical);
  return "AWS4-HMAC-SHA256 Credential=" + r.access_key + "/" + scope + ", SignedHeaders=" + std::string(kSigned) +
         ", Signature=" + signature(key, r.date_stamp, to_sign);
}

std::string string_to_sign(const SignInput& in, const SigV4Key& key) {
  return "AWS4-HMAC-SHA256\n" + in.amz_date + "\n" + credential_scope(in, key) + "\n" +
         sha256_hex(canonical_request(in));
}

std::string authorization(const SignInput& in, const SigV4Key& key) {
  return "AWS4-HMAC-SHA256 Credential=" + key.access_key + "/" + credential_scope(in, key) +
         ", SignedHeaders=" + signed_headers(in) +
         ", Signature=" + signature(key, std::string_view(in.amz_date).substr(0, 8), string_to_sign(in, key));
}

std::string signature_hex(const SignInput& in, const SigV4Key& key) {
  return signature(key, std::string_view(in.amz_date).substr(0, 8), string_to_sign(in, key));
}

// Both headers are added before `authorization` runs, so the signature covers them; the
// authorization header joins only the returned copy and is not signed itself.
std::vector<std::pair<std::string, std::string>> sign(SignInput in, const SigV4Key& key) {
  in.headers.emplace_back("x-amz-content-sha256", in.payload_hash);
  in.headers.emplace_back("x-amz-date", in.amz_date);
  auto out = in.headers;
  out.emplace_back("authorization", authorization(in, key));
  return out;
}

}  // namespace zorva::s3
