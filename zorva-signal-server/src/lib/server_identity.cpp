/*
 * Creates a fresh P-256 key and a self-signed certificate in memory and returns both as DER, with
 * the certificate's SHA-256 fingerprint in hex. make_server_identity() fills the certificate in
 * stages, signs it, then encodes and hashes it, so a change to a certificate field belongs before
 * the signing step. The smart pointers release the key and the certificate on each return.
 */
#include <zorva/server/server_identity.hpp>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace zorva::server {

namespace {

// Takes the oldest queued OpenSSL error and clears the rest, so that a later failure does not
// report a stale one.
std::string ssl_error() {
  unsigned long e = ERR_get_error();
  if (!e) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;

}  // namespace

Result<ServerIdentity> make_server_identity() {
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return fail("keygen: " + ssl_error());

  Cert cert(X509_new());
  if (!cert) return fail("params: " + ssl_error());
  // Version numbers are encoded from zero: 2 means X.509 v3, which extensions require.
  bool ok = X509_set_version(cert.get(), 2) == 1;
  // A random positive 63-bit serial number.
  unsigned char serial[8];
  ok = ok && RAND_bytes(serial, sizeof serial) == 1;
  // Clearing the top bit keeps the number below 2^63 and its DER integer free of a leading zero
  // byte: 0xFF becomes 0x7F.
  serial[0] &= 0x7F;
  BIGNUM* bn = ok ? BN_bin2bn(serial, sizeof serial, nullptr) : nullptr;
  ok = ok && bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  ok = ok && ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") == 1;
  ok = ok && ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z") == 1;
  if (ok) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:zorva-cloud");
    X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:FALSE");
    ok = san && bc && X509_add_ext(cert.get(), san, -1) == 1 && X509_add_ext(cert.get(), bc, -1) == 1;
    // X509_add_ext stores a copy, so both originals are freed here; freeing null does nothing.
    X509_EXTENSION_free(san);
    X509_EXTENSION_free(bc);
  }
  if (!ok) return fail("params: " + ssl_error());

  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>("zorva-cloud"), -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1)
    return fail("params: " + ssl_error());

  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return fail("sign: " + ssl_error());

  ServerIdentity id;
  // The call with null only returns the length. The second call writes the bytes and moves p past
  // them, so p no longer marks the start afterwards.
  int n = i2d_X509(cert.get(), nullptr);
  if (n <= 0) return fail("sign: " + ssl_error());
  id.certificate_der.resize(static_cast<std::size_t>(n));
  auto* p = reinterpret_cast<unsigned char*>(id.certificate_der.data());
  i2d_X509(cert.get(), &p);

  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key.get());
  if (!p8) return fail("sign: " + ssl_error());
  n = i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr);
  id.private_key_der.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  p = reinterpret_cast<unsigned char*>(id.private_key_der.data());
  i2d_PKCS8_PRIV_KEY_INFO(p8, &p);
  PKCS8_PRIV_KEY_INFO_free(p8);

  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(id.certificate_der.data()), id.certificate_der.size(), digest);
  static const char* kHex = "0123456789abcdef";
  // High half first: byte 0xA7 gives "a7", and the 32 digest bytes give 64 lowercase digits.
  for (unsigned char b : digest) {
    id.fingerprint += kHex[b >> 4];
    id.fingerprint += kHex[b & 15];
  }
  return id;
}

}  // namespace zorva::server
