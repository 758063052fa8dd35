// The self-signed certificate that the optional speed-test and cloud QUIC
// listeners present; clients pin it by its SHA-256 fingerprint.
#pragma once

#include <string>

#include <zorva/core/result.hpp>

namespace zorva::server {

struct ServerIdentity {
  std::string certificate_der;  // X.509, DER
  std::string private_key_der;  // PKCS#8, DER
  std::string fingerprint;      // SHA-256 of certificate_der, 64 lowercase hex characters
};

// A new ECDSA P-256 key and a self-signed certificate for "zorva-cloud"
// (commonName and DNS name), valid 1975-01-01 to 4096-01-01, not a CA.
// Errors begin with the failing step: "keygen: ", "params: " or "sign: ".
Result<ServerIdentity> make_server_identity();

}  // namespace zorva::server
