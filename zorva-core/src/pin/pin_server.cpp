/*
 * Checks a TLS server by comparing the SHA-256 digest of its end-entity certificate with a stored
 * fingerprint. attach ties this object and verify_callback to a session and has to run before the
 * handshake, during which GnuTLS makes the call. check_session applies the same comparison to the
 * certificate a session holds.
 */
#include <zorva/core/pin_server.hpp>

#include <zorva/core/texts.hpp>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <sodium.h>

namespace zorva::core {
namespace {

// GnuTLS calls this once the server's certificate arrived; a non-zero return
// ends the handshake with a certificate error.
int verify_callback(gnutls_session_t session) {
  auto* pin = static_cast<const PinServer*>(gnutls_db_get_ptr(session));
  if (pin == nullptr) return GNUTLS_E_CERTIFICATE_ERROR;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (certs == nullptr || n == 0) return GNUTLS_E_NO_CERTIFICATE_FOUND;
  // Only the end-entity certificate counts; intermediates are ignored.
  if (!pin->verify_server_cert({certs[0].data, certs[0].size})) return GNUTLS_E_CERTIFICATE_ERROR;
  return 0;
}

}  // namespace

Status PinServer::verify_server_cert(std::span<const std::uint8_t> der) const {
  std::uint8_t digest[32];
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(), digest) < 0)
    return fail(std::string(texts::kCertPinMismatch));
  // The length test comes first because the comparison reads 32 bytes from both sides; it takes
  // the same time wherever they differ.
  if (fp.size() == sizeof digest && sodium_memcmp(fp.data(), digest, sizeof digest) == 0) return {};
  return fail(std::string(texts::kCertPinMismatch));
}

void PinServer::attach(gnutls_session_int* session) const {
  // The session keeps a bare pointer, so this object must outlive its use there. The callback
  // reads it back from the same slot.
  gnutls_db_set_ptr(session, const_cast<PinServer*>(this));
  gnutls_session_set_verify_function(session, verify_callback);
}

Status PinServer::check_session(gnutls_session_int* session) const {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (certs == nullptr || n == 0) return {};
  return verify_server_cert({certs[0].data, certs[0].size});
}

}  // namespace zorva::core
