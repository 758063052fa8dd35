// Server-certificate pinning for TLS clients that trust exactly one
// certificate announced out of band (the cloud QUIC plane): the pin is the
// whole trust decision — no chain, host name or validity period is checked.
// The handshake signatures (TLS 1.2 ServerKeyExchange, TLS 1.3
// CertificateVerify) are still checked by GnuTLS with the pinned
// certificate's key and the session's signature algorithms.
#pragma once

#include <zorva/core/result.hpp>

#include <cstdint>
#include <span>
#include <vector>

struct gnutls_session_int;  // gnutls_session_t

namespace zorva::core {

struct PinServer {
  // Expected SHA-256 digest of the server's end-entity certificate (32 bytes
  // when it comes from the server's announcement). Empty refuses everything.
  std::vector<std::uint8_t> fp;

  // Accepts the end-entity certificate (DER) whose digest equals `fp`, else
  // "cloud QUIC: cert pin mismatch". Keeps no state; any thread.
  Status verify_server_cert(std::span<const std::uint8_t> der) const;

  // Makes this pin the certificate check of a client session
  // (gnutls_session_set_verify_function). It takes the session's database
  // pointer (gnutls_db_set_ptr), which must stay unused otherwise, and the
  // pin must outlive the session. Several sessions may share one pin.
  void attach(gnutls_session_int* session) const;

  // After a failed handshake: the pin's refusal when it refused the server's
  // certificate, else success (the failure was something else).
  Status check_session(gnutls_session_int* session) const;
};

}  // namespace zorva::core
