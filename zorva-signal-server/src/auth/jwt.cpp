/*
 * Checks a signed token against one published key and extracts its claims. read_header comes
 * first, since its key id tells the caller which key to pass to verify, and verify relies on the
 * token shape that read_header has established. verify goes through key, algorithm, signature,
 * payload and claims, and returns at the first failure. JSON reader exceptions are caught here and
 * turned into error texts.
 */
#include "auth/jwt.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

#include <zorva/core/base64.hpp>
#include <zorva/core/utf8.hpp>
#include <zorva/server/auth_texts.hpp>

namespace zorva::server::auth {

namespace t = auth_texts;

namespace {

// The index that read_variant returns selects from this table. A name listed here only gets
// through read_header: an HS256 token is parsed there and then refused by verify.
constexpr std::string_view kAlgorithms[] = {"HS256", "HS384", "HS512", "ES256", "ES384", "RS256",
                                            "RS384", "RS512", "PS256", "PS384", "PS512", "EdDSA"};

// A segment decoded as base64url and then as UTF-8 JSON text; the error is
// the description with its kind prefix.
Result<std::string> segment_text(std::string_view seg) {
  auto raw = base64url_decode(seg);
  if (!raw) return fail(t::kBase64Error + raw.error().text);
  if (!core::valid_utf8(*raw)) return fail(std::string(t::kUtf8Error) + "invalid utf-8 sequence");
  return std::move(*raw);
}

// Reports the oldest queued error and empties the thread's queue, so that leftovers don't show up
// as the cause of a later failure.
std::string openssl_error() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The RSA public key of a JWK's `n` and `e` (RFC 7518 section 6.3.1).
Result<Pkey> rsa_key(const Jwk& jwk) {
  auto n = base64url_decode(jwk["n"].get<std::string>());
  if (!n) return fail(t::kBase64Error + n.error().text);
  auto e = base64url_decode(jwk["e"].get<std::string>());
  if (!e) return fail(t::kBase64Error + e.error().text);
  // The decoded bytes are a big-endian number, which is the order BN_bin2bn reads: the usual
  // exponent "AQAB" decodes to 01 00 01, or 65537.
  BIGNUM* bn_n = BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()), nullptr);
  BIGNUM* bn_e = BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), static_cast<int>(e->size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* key = nullptr;
  // The chain stops at the first failure, and whatever wasn't created stays null. OpenSSL's free
  // functions accept null, so one cleanup sequence serves success and every failure.
  bool ok = bn_n && bn_e && bld && !BN_is_zero(bn_n) && !BN_is_zero(bn_e) &&
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n) &&
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e) && (params = OSSL_PARAM_BLD_to_param(bld)) &&
            (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) && EVP_PKEY_fromdata_init(ctx) > 0 &&
            EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) > 0;
  // The text is fetched before the cleanup calls, which could touch the error queue. A zero
  // modulus or exponent is not an OpenSSL failure, so it may read "unknown error".
  std::string err = ok ? std::string() : openssl_error();
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_n);
  BN_free(bn_e);
  if (!ok) {
    EVP_PKEY_free(key);
    return fail(t::kRsaInvalid + err);
  }
  return Pkey(key);
}

bool is_string(const json::Value& v, const char* k) {
  auto it = v.find(k);
  return it != v.end() && it->is_string();
}

// An empty list passes here, but names then finds no match in it.
bool string_or_list(const json::Value& v) {
  if (v.is_string()) return true;
  if (!v.is_array()) return false;
  for (const auto& x : v)
    if (!x.is_string()) return false;
  return true;
}

// The value must have passed string_or_list, because get_ref on an element that isn't a string
// throws. Matching is exact, and one equal element is enough.
bool names(const json::Value& v, const std::string& want) {
  if (v.is_string()) return v.get_ref<const std::string&>() == want;
  for (const auto& x : v)
    if (x.get_ref<const std::string&>() == want) return true;
  return false;
}

}  // namespace

Result<JoseHeader> read_header(std::string_view token) {
  auto last = token.rfind('.');
  // For "a.b.c" last is 3 and second is 1, so the header is "a". The test for last == 0 keeps last
  // - 1 from wrapping round to the end of the string.
  auto second = last == std::string_view::npos || last == 0 ? std::string_view::npos : token.rfind('.', last - 1);
  if (second == std::string_view::npos) return fail(std::string(t::kBadHeader) + t::kInvalidToken);
  auto text = segment_text(token.substr(0, second));
  if (!text) return fail(t::kBadHeader + text.error().text);
  JoseHeader h;
  bool have_alg = false;
  try {
    json::Reader r(*text);
    auto form = r.read_struct("Header", {"alg", "kid"}, [&](std::size_t i, json::Reader& f) {
      if (i == 0) {
        h.alg = kAlgorithms[f.read_variant(std::span<const std::string_view>(kAlgorithms))];
        have_alg = true;
      } else if (!f.read_null()) {
        h.kid = f.read_string();
      }
    });
    if (!have_alg) r.missing_field(form, "Header", 2, "alg");
    r.finish();
  } catch (const json::Error& e) {
    return fail(std::string(t::kBadHeader) + t::kJsonError + e.text());
  }
  return h;
}

// The token must already have passed read_header: the positions of its two dots are used below
// without another check.
Result<Claims> verify(std::string_view token, const JoseHeader& header, const Jwk& key, const Expectations& e) {
  // The verification key. RSA keys are built from n and e; keys of the other
  // published kinds are kept only to be refused below.
  const std::string kty = is_string(key, "kty") ? key["kty"].get<std::string>() : std::string();
  Pkey pkey;
  // The key's shape is judged before the token's algorithm, so an unusable JWK is reported as a
  // key error even if the token would be refused anyway.
  if (kty == "RSA" && is_string(key, "n") && is_string(key, "e")) {
    auto k = rsa_key(key);
    if (!k) return fail(t::kDecodingKey + k.error().text);
    pkey = std::move(*k);
  } else if (!((kty == "EC" && is_string(key, "crv") && is_string(key, "x") && is_string(key, "y")) ||
               (kty == "oct" && is_string(key, "k")) || (kty == "OKP" && is_string(key, "crv") && is_string(key, "x")))) {
    return fail(std::string(t::kDecodingKey) + t::kUnsupportedAlgorithm);
  }
  auto reject = [](std::string d) { return fail(t::kRejected + d); };

  // The algorithm is fixed here and not taken from the token, so a sender can't choose a weaker or
  // symmetric one. Well-formed EC, oct and OKP keys reach this point with pkey null and fail at
  // the next check.
  if (header.alg != "RS256") return reject(t::kInvalidAlgorithm);
  if (!pkey) return reject(t::kInvalidKeyFormat);

  // RFC 7515 section 5.2: the signature covers the two first segments as sent.
  const auto last = token.rfind('.');
  // The signature is decoded and checked before the payload is parsed, so claims from an unsigned
  // token are never read.
  auto sig = base64url_decode(token.substr(last + 1));
  if (!sig) return reject(t::kBase64Error + sig.error().text);
  {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Passing last as the length covers the bytes before the final dot, which is the header, its
    // dot and the payload. The encoded text is signed, so it must not be decoded and encoded
    // again.
    bool good = md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) == 1 &&
                EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                                 reinterpret_cast<const unsigned char*>(token.data()), last) == 1;
    // A failed verification leaves entries in the thread's queue, which openssl_error could later
    // report for an unrelated key.
    ERR_clear_error();
    if (!good) return reject(t::kInvalidSignature);
  }

  const auto second = token.rfind('.', last - 1);
  auto payload = segment_text(token.substr(second + 1, last - second - 1));
  if (!payload) return reject(payload.error().text);
  Claims c;
  try {
    json::Reader r(*payload);
    r.read_struct("Claims", {"sub", "preferred_username", "plan"}, [&](std::size_t i, json::Reader& f) {
      if (i == 0) {
        c.sub = f.read_string();
      } else if (i == 1) {
        if (!f.read_null()) c.preferred_username = f.read_string();
      } else {
        // A plan of the wrong type becomes an empty string and doesn't invalidate the token.
        c.plan = plan_claim(f.read_value()).value_or("");
      }
    });
    r.finish();
  } catch (const json::Error& err) {
    return reject(t::kJsonError + err.text());
  }

  // The payload is parsed a second time into a tree, because the struct reader above keeps just
  // three members and the checks below need others. If this fails, all is null and each lookup
  // finds nothing.
  json::Value all = json::parse(*payload).value_or(json::Value());
  auto claim = [&](const char* name) -> const json::Value* {
    if (!all.is_object()) return nullptr;
    auto it = all.find(name);
    return it == all.end() ? nullptr : &*it;
  };
  const json::Value* exp = claim("exp");
  // A negative, fractional or quoted exp isn't an unsigned number and is reported as missing.
  if (!exp || !exp->is_number_unsigned()) return reject(std::string(t::kMissingClaim) + "exp");
  const json::Value* iss = claim("iss");
  if (!iss || !string_or_list(*iss)) return reject(std::string(t::kMissingClaim) + "iss");
  const json::Value* aud = claim("aud");
  if (e.audience && (!aud || !string_or_list(*aud))) return reject(std::string(t::kMissingClaim) + "aud");

  // Expired when exp lies more than the leeway in the past (RFC 7519 section 4.1.4).
  const auto exp_at = exp->get<std::uint64_t>();
  // With now 1000 and leeway 60, an exp of 940 still passes and 939 is expired. The test for a
  // positive difference keeps a negative one from turning into a huge unsigned number in the cast.
  if (e.now - e.leeway > 0 && exp_at < static_cast<std::uint64_t>(e.now - e.leeway)) return reject(t::kExpired);
  if (!names(*iss, e.issuer)) return reject(t::kInvalidIssuer);
  if (e.audience && !names(*aud, *e.audience)) return reject(t::kInvalidAudience);
  // The subject names the account in every table, folder and log field: a
  // NUL cannot be stored as text, and other controls would be stored and
  // shown as they are.
  for (std::size_t i = 0; i < c.sub.size();) {
    // Works on code points because a C1 control takes two bytes in UTF-8: U+0085 is C2 85. The
    // call also advances i, which is why the loop has no step of its own.
    const char32_t cp = core::next_code_point(c.sub, i);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return reject(t::kControlInSubject);
  }
  return c;
}

// Elements that are empty or not strings are skipped: ["", 3, "x"] gives "x".
std::optional<std::string> plan_claim(const json::Value& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    return s.empty() ? std::nullopt : std::optional<std::string>(s);
  }
  if (v.is_array())
    for (const auto& x : v)
      if (x.is_string() && !x.get_ref<const std::string&>().empty()) return x.get<std::string>();
  return std::nullopt;
}

// One malformed key fails the whole set, so the caller gets either a complete list or an error.
// Members with unknown names are ignored, and key types aren't judged until verify.
Result<std::vector<Jwk>> parse_jwk_set(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return fail(doc.error().text);
  if (!doc->is_object()) return fail("invalid type: expected struct JwkSet");
  auto keys = doc->find("keys");
  if (keys == doc->end()) return fail("missing field `keys`");
  if (!keys->is_array()) return fail("invalid type: `keys` is not a sequence");
  static const char* const kText[] = {"kid", "use", "alg", "kty", "x5u", "x5t", "x5t#S256",
                                      "n",   "e",   "crv", "x",   "y",   "k"};
  std::vector<Jwk> out;
  for (const auto& k : *keys) {
    if (!k.is_object()) return fail("invalid type: a key is not a map");
    for (const char* name : kText) {
      auto it = k.find(name);
      // An absent member is fine, but an explicit null isn't a string and fails.
      if (it != k.end() && !it->is_string()) return fail(std::string("invalid type: `") + name + "` is not a string");
    }
    for (const char* name : {"key_ops", "x5c"}) {
      auto it = k.find(name);
      if (it != k.end() && !string_or_list(*it)) return fail(std::string("invalid type: `") + name + "` is not a sequence");
    }
    out.push_back(k);
  }
  return out;
}

}  // namespace zorva::server::auth
