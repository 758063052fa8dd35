// The per-transfer TLS identity, certificate pinning by fingerprint, and the
// GnuTLS client and server configurations built on them. One code path serves
// QUIC (through the QUIC wrapper) and TLS over TCP (through `TlsSession`).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gnutls/gnutls.h>

#include <zorva/core/result.hpp>

namespace zorva::transport {

// A self-signed certificate made fresh for one transfer session.
struct TlsIdentity {
  std::vector<std::uint8_t> certificate;  // X.509 DER
  std::vector<std::uint8_t> private_key;  // PKCS#8 DER (unencrypted)
  std::string fingerprint;                // 64 lowercase hex digits of SHA-256(certificate)
};

// ECDSA P-256 certificate, CN "zorva", SAN DNS "zorva" + IP 127.0.0.1,
// valid 1975-01-01 .. 4096-01-01. Fails with "keygen: ...", "cert params: ...",
// "san dns" or "self-sign: ..." (texts in quic_texts.hpp).
Result<TlsIdentity> self_signed_cert();

// Lowercase hex SHA-256 of a certificate's DER.
std::string certificate_fingerprint(const std::uint8_t* der, std::size_t len);

enum class CipherChoice : std::uint8_t { Auto = 0, Aes128 = 1, Aes256 = 2, ChaCha20 = 3, Unrecognised = 4 };

// Trims, lower-cases ASCII and maps the accepted spellings; anything else is
// Unrecognised (callers store that as Auto).
CipherChoice parse_cipher(std::string_view text);

// Process-wide cipher preference (last writer wins; Unrecognised reads as Auto).
void set_cipher_preference(CipherChoice choice);
CipherChoice cipher_preference();
// Measured AES-256-GCM and ChaCha20-Poly1305 speeds; a figure that is not a
// finite positive number is stored as 0.
void set_cipher_speeds(double aes_gcm, double chacha20);

// TLS 1.3 suites the provider can offer.
enum class CipherSuite : std::uint8_t { Aes256GcmSha384, Aes128GcmSha256, ChaCha20Poly1305Sha256 };

// The cryptographic provider: the ordered suite list of the configurations
// built from it. Immutable, shared by the configuration and its verifier.
struct CryptoProvider {
  std::vector<CipherSuite> suites;
  bool chacha_first = false;  // automatic choice put ChaCha20 first

  bool has(CipherSuite s) const;
  std::string debug_text() const;
};

// The automatic rule: ChaCha20 goes first when the automatic choice is on and
// either the processor lacks AES instructions or both speeds are known and
// ChaCha20 beats AES by more than 15 %.
bool auto_prefers_chacha(bool auto_hw, bool hw_aes, double aes_speed, double chacha_speed);
// `ZORVA_CIPHER_AUTO_HW` is off only when set to "0" (trimmed).
bool parse_auto_hw(const char* value);
// Detected once per process.
bool hardware_aes();

std::shared_ptr<const CryptoProvider> build_crypto_provider(CipherChoice choice);

// The only certificate verifier of peer connections: accepts exactly the
// certificate whose fingerprint is `peer_fp` (constant-time comparison).
struct PinnedVerifier {
  std::string peer_fp;
  std::shared_ptr<const CryptoProvider> provider;

  // Empty on success, else the pin-failed text.
  Status verify(const std::uint8_t* der, std::size_t len) const;
  std::string debug_text() const;
};

enum class TlsRole : std::uint8_t { Client, Server };
// Stream: TLS over a byte stream (TCP). Quic: the session is driven by QUIC
// (no middlebox compatibility mode, no EndOfEarlyData).
enum class TlsTransport : std::uint8_t { Stream, Quic };

class TlsConfig;

// One GnuTLS session built from a `TlsConfig`. Owns the session and keeps the
// configuration (credentials) alive. The session's database pointer
// (gnutls_db_set_ptr) belongs to this object; do not set it elsewhere.
// Not thread-safe: one owner drives the handshake and the records.
class TlsSession {
 public:
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  gnutls_session_t get() const { return session_; }
  TlsRole role() const;
  // True once the peer presented a certificate with another fingerprint.
  bool pin_mismatch() const { return pin_mismatch_; }
  // The text for a failed GnuTLS call: the pin-failed text when the pin check
  // refused the peer, otherwise GnuTLS's own text for `rc`.
  std::string error_text(int rc) const;
  // Fingerprint of the peer's end-entity certificate, if it presented one.
  std::optional<std::string> peer_fingerprint() const;
  // RFC 8446 section 7.5 exporter with an empty context.
  Result<std::array<std::uint8_t, 32>> export_keying_material(std::string_view label) const;

 private:
  friend class TlsConfig;
  friend int pin_verify_callback(gnutls_session_t);
  TlsSession() = default;

  gnutls_session_t session_ = nullptr;
  std::shared_ptr<const TlsConfig> config_;
  bool pin_mismatch_ = false;
};

// An immutable client or server configuration; shared by reference between
// connections and tasks.
class TlsConfig : public std::enable_shared_from_this<TlsConfig> {
 public:
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  TlsRole role() const { return role_; }
  const PinnedVerifier& verifier() const { return verifier_; }
  const CryptoProvider& provider() const { return *verifier_.provider; }
  const std::string& alpn() const { return alpn_; }
  bool has_client_certificate() const { return has_cert_; }
  // Servers: whether clients must present a (pinned) certificate.
  bool requires_client_certificate() const { return client_auth_; }
  // The GnuTLS priority string used for sessions of this configuration.
  std::string priority(TlsTransport transport) const;

  // A fresh session: priorities, credentials, pin check, ALPN and (servers)
  // mandatory client certificate are set (for configurations without client
  // authentication: no certificate request, the protocol name required, no
  // session tickets). For Stream transports the caller
  // sets the transport functions and the server name (clients).
  Result<std::unique_ptr<TlsSession>> new_session(TlsTransport transport) const;

 private:
  friend Result<std::shared_ptr<const TlsConfig>> make_tls_config(
      TlsRole, const TlsIdentity*, std::string_view, std::string_view);
  friend Result<std::shared_ptr<const TlsConfig>> tls_server_config_no_auth(const TlsIdentity&,
                                                                            std::string_view);
  TlsConfig() = default;

  TlsRole role_ = TlsRole::Client;
  PinnedVerifier verifier_;
  std::string alpn_;
  bool has_cert_ = false;
  bool client_auth_ = true;     // servers ask for and pin a client certificate
  bool alpn_required_ = false;  // a client must offer our protocol name
  bool tickets_ = true;         // servers may issue TLS 1.3 session tickets
  gnutls_certificate_credentials_t creds_ = nullptr;
};

// TLS 1.3 only, pinned server certificate, client certificate = identity, ALPN "zorva/1".
Result<std::shared_ptr<const TlsConfig>> tls_client_config(const TlsIdentity& id,
                                                           std::string_view peer_fp);
// As above without a client certificate and with the caller's protocol name.
Result<std::shared_ptr<const TlsConfig>> tls_client_config_no_auth(std::string_view peer_fp,
                                                                   std::string_view alpn);
// TLS 1.3 only, mandatory client certificate pinned to `peer_fp`, ALPN "zorva/1".
Result<std::shared_ptr<const TlsConfig>> tls_server_config(const TlsIdentity& id,
                                                           std::string_view peer_fp);
// TLS 1.3 only, for a public listener whose clients pin its certificate: the
// identity's certificate, no client certificate asked for, exactly one
// protocol name `alpn` that a client must offer (otherwise the handshake
// fails with no_application_protocol), no session tickets and no early data.
Result<std::shared_ptr<const TlsConfig>> tls_server_config_no_auth(const TlsIdentity& id,
                                                                   std::string_view alpn);

}  // namespace zorva::transport
