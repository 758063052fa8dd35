// Self-signed identity, pin check and GnuTLS configurations.
#include <zorva/transport/tls_identity.hpp>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <sodium.h>

#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include <zorva/transport/quic_texts.hpp>

namespace zorva::transport {

namespace {

// The window is deliberately wide. pin_verify_callback compares only the fingerprint and never
// looks at these dates.
constexpr std::time_t kNotBefore = 157766400;     // 1975-01-01T00:00:00Z
// This is above 2^32, so std::time_t must be 64 bits wide to hold it.
constexpr std::time_t kNotAfter = 67090118400;    // 4096-01-01T00:00:00Z

std::string gnutls_text(int rc) { return gnutls_strerror(rc); }

// Frees whichever handles were made on every return path of self_signed_cert. A handle still null
// is skipped, so a failure between the two init calls is handled too.
struct CrtGuard {
  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_privkey_t key = nullptr;
  ~CrtGuard() {
    if (crt) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
  }
};

// Copies a buffer that GnuTLS allocated and frees the original. Clearing d.data lets the caller
// pass the same datum to a second export, as self_signed_cert does.
std::vector<std::uint8_t> take_datum(gnutls_datum_t& d) {
  std::vector<std::uint8_t> out(d.data, d.data + d.size);
  gnutls_free(d.data);
  d.data = nullptr;
  return out;
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  // An all-blank input must stop here, since substr with npos as its start would throw. Otherwise
  // " aes " gives b = 1 and e = 3, so 3 characters are kept. The result views the caller's bytes
  // and must not outlive them.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::atomic<std::uint8_t> g_preference{0};
// The speeds are doubles kept as their bit patterns. The initial 0 reads back as 0.0, which
// auto_prefers_chacha takes as "not measured". Relaxed order is enough because no other data is
// published through these atomics.
std::atomic<std::uint64_t> g_aes_speed{0};
std::atomic<std::uint64_t> g_chacha_speed{0};

double load_speed(const std::atomic<std::uint64_t>& a) {
  return std::bit_cast<double>(a.load(std::memory_order_relaxed));
}

bool auto_hw_setting() {
  // The environment is read once, at the first call; a later change to the variable has no effect
  // in this process.
  static const bool value = parse_auto_hw(std::getenv("ZORVA_CIPHER_AUTO_HW"));
  return value;
}

// These are GnuTLS priority-string keywords, which priority() puts after ":+". They must stay
// spelled as GnuTLS knows them, or make_tls_config fails when it tries the string.
const char* suite_priority_name(CipherSuite s) {
  switch (s) {
    case CipherSuite::Aes256GcmSha384: return "AES-256-GCM";
    case CipherSuite::Aes128GcmSha256: return "AES-128-GCM";
    case CipherSuite::ChaCha20Poly1305Sha256: return "CHACHA20-POLY1305";
  }
  return "";
}

const char* suite_debug_name(CipherSuite s) {
  switch (s) {
    case CipherSuite::Aes256GcmSha384: return "TLS13_AES_256_GCM_SHA384";
    case CipherSuite::Aes128GcmSha256: return "TLS13_AES_128_GCM_SHA256";
    case CipherSuite::ChaCha20Poly1305Sha256: return "TLS13_CHACHA20_POLY1305_SHA256";
  }
  return "";
}

}  // namespace

// SHA-256 of the DER bytes as 64 lowercase hex digits: byte 0xa7 becomes "a7". PinnedVerifier
// compares this text exactly, so a pin written in uppercase would not match.
std::string certificate_fingerprint(const std::uint8_t* der, std::size_t len) {
  unsigned char digest[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, der, len, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (int i = 0; i < 32; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

// Each setter runs only while rc is still 0, so the first error is the one reported. All fields
// have to be set before the signing step, because the signature covers them.
Result<TlsIdentity> self_signed_cert() {
  CrtGuard g;
  int rc = gnutls_x509_privkey_init(&g.key);
  // The macro packs the curve's identity into the bits argument, so this asks for a P-256 key and
  // not for a key size.
  if (rc == 0)
    rc = gnutls_x509_privkey_generate(g.key, GNUTLS_PK_ECDSA,
                                      GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rc < 0) return fail(std::string(texts::kKeygen) + gnutls_text(rc));

  rc = gnutls_x509_crt_init(&g.crt);
  if (rc == 0) rc = gnutls_x509_crt_set_version(g.crt, 3);
  if (rc == 0) {
    unsigned char serial[16];
    randombytes_buf(serial, sizeof serial);
    // DER integers are signed: a first byte of 0xff would read as negative, and the mask turns it
    // into 0x7f.
    serial[0] &= 0x7f;  // a positive INTEGER
    rc = gnutls_x509_crt_set_serial(g.crt, serial, sizeof serial);
  }
  if (rc == 0) rc = gnutls_x509_crt_set_key(g.crt, g.key);
  if (rc == 0) rc = gnutls_x509_crt_set_activation_time(g.crt, kNotBefore);
  if (rc == 0) rc = gnutls_x509_crt_set_expiration_time(g.crt, kNotAfter);
  if (rc < 0) return fail(std::string(texts::kCertParams) + gnutls_text(rc));

  static constexpr char kName[] = "zorva";
  // The length 5 leaves out the terminating zero of kName; it must change together with the name.
  rc = gnutls_x509_crt_set_dn_by_oid(g.crt, GNUTLS_OID_X520_COMMON_NAME, 0, kName, 5);
  if (rc < 0) return fail(std::string(texts::kCertParams) + gnutls_text(rc));
  // Subject alternative names, in this order: DNS "zorva", IP 127.0.0.1.
  rc = gnutls_x509_crt_set_subject_alt_name(g.crt, GNUTLS_SAN_DNSNAME, kName, 5,
                                            GNUTLS_FSAN_SET);
  if (rc < 0) return fail(texts::kSanDns);
  static constexpr unsigned char kLoopback[4] = {127, 0, 0, 1};
  // The address is given as four raw bytes, not as text. APPEND keeps the DNS name set just above,
  // where SET would replace it.
  rc = gnutls_x509_crt_set_subject_alt_name(g.crt, GNUTLS_SAN_IPADDRESS, kLoopback, 4,
                                            GNUTLS_FSAN_APPEND);
  if (rc < 0) return fail(std::string(texts::kCertParams) + gnutls_text(rc));
  rc = gnutls_x509_crt_set_key_usage(g.crt,
                                     GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_ENCIPHERMENT);
  // Both purposes are listed because the same identity is presented by tls_client_config and by
  // tls_server_config.
  if (rc == 0) rc = gnutls_x509_crt_set_key_purpose_oid(g.crt, GNUTLS_KP_TLS_WWW_SERVER, 0);
  if (rc == 0) rc = gnutls_x509_crt_set_key_purpose_oid(g.crt, GNUTLS_KP_TLS_WWW_CLIENT, 0);
  if (rc < 0) return fail(std::string(texts::kCertParams) + gnutls_text(rc));

  // Issuer and subject are the same certificate, which makes it self-signed. Nothing in the
  // certificate may be changed after this call.
  rc = gnutls_x509_crt_sign2(g.crt, g.crt, g.key, GNUTLS_DIG_SHA256, 0);
  if (rc < 0) return fail(std::string(texts::kSelfSign) + gnutls_text(rc));

  TlsIdentity id;
  gnutls_datum_t d{};
  rc = gnutls_x509_crt_export2(g.crt, GNUTLS_X509_FMT_DER, &d);
  if (rc < 0) return fail(std::string(texts::kSelfSign) + gnutls_text(rc));
  id.certificate = take_datum(d);
  // The key is exported as unencrypted PKCS#8 DER. make_tls_config loads it with the same format
  // and flag, so the two places must change together.
  rc = gnutls_x509_privkey_export2_pkcs8(g.key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN,
                                         &d);
  if (rc < 0) return fail(std::string(texts::kKeygen) + gnutls_text(rc));
  id.private_key = take_datum(d);
  // Hashed over the exported DER, the same bytes the peer receives in the handshake and hashes for
  // its own pin check.
  id.fingerprint = certificate_fingerprint(id.certificate.data(), id.certificate.size());
  return id;
}

// Blank text means Auto, while unknown text gives Unrecognised so that a caller can tell the two
// apart. For example " AES-128 " is trimmed and lowered to "aes-128" and gives Aes128.
CipherChoice parse_cipher(std::string_view text) {
  std::string t(trim(text));
  if (t.empty()) return CipherChoice::Auto;
  // Only ASCII letters are lowered, so the result does not depend on the locale.
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (t == "auto") return CipherChoice::Auto;
  if (t == "aes128" || t == "aes-128" || t == "aes128gcm" || t == "aes-128-gcm")
    return CipherChoice::Aes128;
  if (t == "aes256" || t == "aes-256" || t == "aes256gcm" || t == "aes-256-gcm")
    return CipherChoice::Aes256;
  if (t == "chacha" || t == "chacha20" || t == "chachapoly" || t == "chacha20-poly1305")
    return CipherChoice::ChaCha20;
  return CipherChoice::Unrecognised;
}

// Takes effect for configurations made afterwards; one that already exists keeps the suites chosen
// when it was built.
void set_cipher_preference(CipherChoice choice) {
  g_preference.store(static_cast<std::uint8_t>(choice), std::memory_order_relaxed);
}

CipherChoice cipher_preference() {
  auto v = g_preference.load(std::memory_order_relaxed);
  // A stored number of 4 or more is read back as Auto rather than cast.
  return v >= 4 ? CipherChoice::Auto : static_cast<CipherChoice>(v);
}

void set_cipher_speeds(double aes_gcm, double chacha20) {
  // NaN, infinities, zero and negative values all become 0.0, so a bad measurement counts as none
  // and cannot win the comparison.
  auto clean = [](double v) { return std::isfinite(v) && v > 0 ? v : 0.0; };
  g_aes_speed.store(std::bit_cast<std::uint64_t>(clean(aes_gcm)), std::memory_order_relaxed);
  g_chacha_speed.store(std::bit_cast<std::uint64_t>(clean(chacha20)), std::memory_order_relaxed);
}

bool parse_auto_hw(const char* value) {
  // This test has to come first, since building a string_view from a null pointer is undefined.
  if (value == nullptr) return true;
  // Only "0", with or without blanks around it, switches the setting off. An empty value or
  // "false" leaves it on.
  return trim(value) != "0";
}

bool hardware_aes() {
  static const bool value = [] {
#if defined(__x86_64__) || defined(__i386__)
    // Fills in the CPU data that the next call reads; needed in case this runs before static
    // constructors.
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") != 0;
#elif defined(__aarch64__)
    return (getauxval(AT_HWCAP) & HWCAP_AES) != 0;
#else
    // On other architectures the answer is false, so the automatic choice puts ChaCha20 first
    // unless ZORVA_CIPHER_AUTO_HW is "0".
    return false;
#endif
  }();
  return value;
}

// The order of the tests matters: with the setting off, AES stays first whatever the hardware, and
// without AES hardware the speeds are not consulted.
bool auto_prefers_chacha(bool auto_hw, bool hw_aes, double aes_speed, double chacha_speed) {
  if (!auto_hw) return false;
  if (!hw_aes) return true;
  // ChaCha20 must be more than 15% faster, and both speeds must be known. With AES at 2.0 the bar
  // is 2.3, so 2.2 keeps AES first and 2.4 puts ChaCha20 first.
  return aes_speed > 0 && chacha_speed > 0 && chacha_speed > aes_speed * 1.15;
}

bool CryptoProvider::has(CipherSuite s) const {
  for (auto x : suites)
    if (x == s) return true;
  return false;
}

std::string CryptoProvider::debug_text() const {
  std::string out = "CryptoProvider { cipher_suites: [";
  for (std::size_t i = 0; i < suites.size(); ++i) {
    if (i) out += ", ";
    out += suite_debug_name(suites[i]);
  }
  return out + "] }";
}

// A named cipher gives a list of one, so the handshake fails with a peer that lacks it. The order
// of the list is the order of preference, which priority() carries into the GnuTLS string.
std::shared_ptr<const CryptoProvider> build_crypto_provider(CipherChoice choice) {
  auto p = std::make_shared<CryptoProvider>();
  switch (choice) {
    case CipherChoice::Aes128: p->suites = {CipherSuite::Aes128GcmSha256}; break;
    case CipherChoice::Aes256: p->suites = {CipherSuite::Aes256GcmSha384}; break;
    case CipherChoice::ChaCha20: p->suites = {CipherSuite::ChaCha20Poly1305Sha256}; break;
    // Auto and Unrecognised both land here, so a misspelt cipher name behaves like the automatic
    // choice.
    default:
      if (auto_prefers_chacha(auto_hw_setting(), hardware_aes(), load_speed(g_aes_speed),
                              load_speed(g_chacha_speed))) {
        // Read by priority(), which then makes a server follow its own order instead of the
        // client's.
        p->chacha_first = true;
        p->suites = {CipherSuite::ChaCha20Poly1305Sha256, CipherSuite::Aes256GcmSha384,
                     CipherSuite::Aes128GcmSha256};
      } else {
        p->suites = {CipherSuite::Aes256GcmSha384, CipherSuite::Aes128GcmSha256,
                     CipherSuite::ChaCha20Poly1305Sha256};
      }
  }
  return p;
}

// The fingerprint is the whole check: names, dates and issuer play no part. An empty peer_fp has
// length 0 against 64, so it refuses every certificate.
Status PinnedVerifier::verify(const std::uint8_t* der, std::size_t len) const {
  std::string fp = certificate_fingerprint(der, len);
  // Constant time over the whole text; lengths are public.
  if (fp.size() == peer_fp.size() && sodium_memcmp(fp.data(), peer_fp.data(), fp.size()) == 0)
    return {};
  return fail(texts::kPinFailed);
}

std::string PinnedVerifier::debug_text() const {
  return "PinnedVerifier { peer_fp: \"" + peer_fp + "\", provider: " +
         (provider ? provider->debug_text() : std::string("None")) + " }";
}

// GnuTLS calls this for the peer's certificate in both roles. The owning
// TlsSession is reached through the session's database pointer (the QUIC
// backend already uses the session's user pointer).
int pin_verify_callback(gnutls_session_t session) {
  // new_session stores this pointer. It stays valid when the owning unique_ptr is moved, because
  // the TlsSession itself does not change address.
  auto* owner = static_cast<TlsSession*>(gnutls_db_get_ptr(session));
  if (owner == nullptr || owner->config_ == nullptr) return GNUTLS_E_CERTIFICATE_ERROR;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (certs == nullptr || n == 0) return GNUTLS_E_NO_CERTIFICATE_FOUND;
  // Only the first certificate, the peer's own, is compared; any others in the chain are ignored.
  if (!owner->config_->verifier().verify(certs[0].data, certs[0].size)) {
    // GnuTLS reports just a general certificate error, so this flag is what lets error_text give
    // the pin-failed text.
    owner->pin_mismatch_ = true;
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

namespace {

// A negative return from the hook ends the handshake. With no protocol agreed, the query fails or
// leaves an empty name, and both are refused.
int require_alpn_hook(gnutls_session_t session, unsigned, unsigned, unsigned,
                      const gnutls_datum_t*) {
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session, &selected) < 0 || selected.size == 0)
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  return 0;
}

}  // namespace

TlsSession::~TlsSession() {
  // config_ is released only after this body has run, so the credentials the session refers to are
  // still there during gnutls_deinit.
  if (session_) gnutls_deinit(session_);
}

TlsRole TlsSession::role() const { return config_->role(); }

std::string TlsSession::error_text(int rc) const {
  if (pin_mismatch_) return texts::kPinFailed;
  return gnutls_text(rc);
}

std::optional<std::string> TlsSession::peer_fingerprint() const {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session_, &n);
  // No certificate is known before the peer has sent one, or when it sends none at all, as a
  // client of tls_server_config_no_auth may do.
  if (certs == nullptr || n == 0) return std::nullopt;
  return certificate_fingerprint(certs[0].data, certs[0].size);
}

Result<std::array<std::uint8_t, 32>> TlsSession::export_keying_material(
    std::string_view label) const {
  std::array<std::uint8_t, 32> out{};
  // No context is mixed in, so both ends of a session get the same 32 bytes for the same label,
  // and different labels give unrelated keys.
  int rc = gnutls_prf_rfc5705(session_, label.size(), label.data(), 0, nullptr, out.size(),
                              reinterpret_cast<char*>(out.data()));
  if (rc < 0) return fail(gnutls_text(rc));
  return out;
}

TlsConfig::~TlsConfig() {
  if (creds_) gnutls_certificate_free_credentials(creds_);
}

std::string TlsConfig::priority(TlsTransport transport) const {
  // All versions and ciphers are removed first, then only TLS 1.3 and the provider's suites are
  // added. An Aes128 client on a stream ends up with
  // "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM".
  std::string p = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL";
  for (auto s : provider().suites) p += std::string(":+") + suite_priority_name(s);
  if (role_ == TlsRole::Server && provider().chacha_first) p += ":%SERVER_PRECEDENCE";
  // QUIC does not allow the TLS 1.3 middlebox compatibility mode, so it is turned off for that
  // transport only.
  if (transport == TlsTransport::Quic) p += ":%DISABLE_TLS13_COMPAT_MODE";
  return p;
}

// The configuration must already be owned by a shared_ptr, because the session takes a share of
// it. On any later error the unique_ptr destroys the half-made session.
Result<std::unique_ptr<TlsSession>> TlsConfig::new_session(TlsTransport transport) const {
  std::unique_ptr<TlsSession> s(new TlsSession());
  s->config_ = shared_from_this();
  unsigned flags = role_ == TlsRole::Client ? GNUTLS_CLIENT : GNUTLS_SERVER;
  if (transport == TlsTransport::Quic) {
    // QUIC has no EndOfEarlyData message. Early data depends on resuming with a ticket, so it is
    // enabled only when tickets are.
    flags |= GNUTLS_NO_END_OF_EARLY_DATA;
    if (tickets_) flags |= GNUTLS_ENABLE_EARLY_DATA;
  }
  if (!tickets_) flags |= GNUTLS_NO_TICKETS;
  int rc = gnutls_init(&s->session_, flags);
  if (rc < 0) {
    // Keeps the destructor from calling gnutls_deinit on a handle that was never set up.
    s->session_ = nullptr;
    return fail(gnutls_text(rc));
  }
  gnutls_db_set_ptr(s->session_, s.get());
  std::string prio = priority(transport);
  rc = gnutls_priority_set_direct(s->session_, prio.c_str(), nullptr);
  // GnuTLS keeps a pointer to creds_ and makes no copy; the session's share of the configuration
  // keeps them alive.
  if (rc == 0) rc = gnutls_credentials_set(s->session_, GNUTLS_CRD_CERTIFICATE, creds_);
  if (rc < 0) return fail(gnutls_text(rc));
  if (role_ == TlsRole::Server && client_auth_) {
    // REQUIRE makes the handshake fail for a client that sends no certificate; one that does send
    // it goes through pin_verify_callback.
    gnutls_certificate_server_set_request(s->session_, GNUTLS_CERT_REQUIRE);
    gnutls_certificate_send_x509_rdn_sequence(s->session_, 1);  // no issuer hints
  } else if (role_ == TlsRole::Server) {
    // The client is not asked for a certificate, so the pin is not consulted on this path.
    gnutls_certificate_server_set_request(s->session_, GNUTLS_CERT_IGNORE);
  }
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn_.data())),
                       static_cast<unsigned>(alpn_.size())};
  rc = gnutls_alpn_set_protocols(s->session_, &proto, 1,
                                 alpn_required_ ? GNUTLS_ALPN_MANDATORY : 0);
  if (rc < 0) return fail(gnutls_text(rc));
  // GnuTLS refuses a client that offers other protocols only; one that offers
  // none at all is caught before the server's EncryptedExtensions go out.
  if (role_ == TlsRole::Server && alpn_required_)
    gnutls_handshake_set_hook_function(s->session_, GNUTLS_HANDSHAKE_ENCRYPTED_EXTENSIONS,
                                       GNUTLS_HOOK_PRE, require_alpn_hook);
  return s;
}

Result<std::shared_ptr<const TlsConfig>> make_tls_config(TlsRole role, const TlsIdentity* id,
                                                         std::string_view peer_fp,
                                                         std::string_view alpn) {
  std::shared_ptr<TlsConfig> c(new TlsConfig());
  c->role_ = role;
  c->verifier_.peer_fp = std::string(peer_fp);
  // The cipher preference and speeds are read now and fixed for this configuration, so they must
  // be set before it is made.
  c->verifier_.provider = build_crypto_provider(cipher_preference());
  c->alpn_ = std::string(alpn);
  int rc = gnutls_certificate_allocate_credentials(&c->creds_);
  if (rc < 0) {
    c->creds_ = nullptr;
    return fail(gnutls_text(rc));
  }
  gnutls_certificate_set_verify_function(c->creds_, pin_verify_callback);
  // Without an identity this side has no certificate to present, which is the case for
  // tls_client_config_no_auth.
  if (id != nullptr) {
    gnutls_datum_t cert{const_cast<unsigned char*>(id->certificate.data()),
                        static_cast<unsigned>(id->certificate.size())};
    gnutls_datum_t key{const_cast<unsigned char*>(id->private_key.data()),
                       static_cast<unsigned>(id->private_key.size())};
    rc = gnutls_certificate_set_x509_key_mem2(c->creds_, &cert, &key, GNUTLS_X509_FMT_DER,
                                              nullptr, GNUTLS_PKCS_PLAIN);
    if (rc < 0) return fail(gnutls_text(rc));
    c->has_cert_ = true;
  }
  // The priority string must be accepted by GnuTLS before any session needs it.
  std::string prio = c->priority(TlsTransport::Stream);
  gnutls_priority_t cache = nullptr;
  // A trial parse whose result is thrown away. It turns a bad string into an error here instead of
  // in each later new_session; only the stream form of the string is tried.
  rc = gnutls_priority_init2(&cache, prio.c_str(), nullptr, 0);
  if (rc < 0) return fail(gnutls_text(rc));
  gnutls_priority_deinit(cache);
  return std::shared_ptr<const TlsConfig>(std::move(c));
}

Result<std::shared_ptr<const TlsConfig>> tls_client_config(const TlsIdentity& id,
                                                           std::string_view peer_fp) {
  return make_tls_config(TlsRole::Client, &id, peer_fp, texts::kAlpn);
}

// Only the client goes without a certificate here; the server's is still checked against peer_fp.
Result<std::shared_ptr<const TlsConfig>> tls_client_config_no_auth(std::string_view peer_fp,
                                                                   std::string_view alpn) {
  return make_tls_config(TlsRole::Client, nullptr, peer_fp, alpn);
}

Result<std::shared_ptr<const TlsConfig>> tls_server_config(const TlsIdentity& id,
                                                           std::string_view peer_fp) {
  return make_tls_config(TlsRole::Server, &id, peer_fp, texts::kAlpn);
}

Result<std::shared_ptr<const TlsConfig>> tls_server_config_no_auth(const TlsIdentity& id,
                                                                   std::string_view alpn) {
  // The pin is left empty because no client certificate will be requested. The fields changed
  // below do not enter the priority string, so the trial parse already done still holds.
  auto made = ZORVA_TRY(make_tls_config(TlsRole::Server, &id, {}, alpn));
  // Still being built: nothing else holds the configuration yet.
  auto& c = const_cast<TlsConfig&>(*made);
  c.client_auth_ = false;
  // Makes new_session install require_alpn_hook as well as the mandatory flag, so a client must
  // agree on `alpn` to get through.
  c.alpn_required_ = true;
  c.tickets_ = false;
  return made;
}

}  // namespace zorva::transport
