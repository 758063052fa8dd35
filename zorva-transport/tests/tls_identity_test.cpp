/*
 * Checks self-signed identities, cipher selection and mutual fingerprint pinning, mostly by
 * running real GnuTLS handshakes inside one process. Each handshake test creates identities,
 * builds a client and a server configuration that pin each other's certificate, and passes both to
 * a helper that returns the finished sessions with their result codes. Cipher preference and
 * measured speeds are settings kept outside the configurations and read while one is being built,
 * so tests that change them must put the defaults back before other configurations are made.
 */
#include <zorva/transport/tls_identity.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <zorva/test/support.hpp>

namespace zt = zorva::transport;

namespace {

// Holds one end after the handshake: rc is 0 on success and a negative GnuTLS code on failure. The
// session is kept in both cases, so that tests can ask it for the error text or the pin result.
struct Side {
  std::unique_ptr<zt::TlsSession> session;
  int rc = 0;
};

// Runs a TLS handshake between two configurations over a socket pair.
struct Handshake {
  Side client, server;
};

// Gives each session one end of a socket pair, runs both handshakes to their end and closes the
// sockets. The returned sessions can therefore be queried for negotiated state but can no longer
// exchange data.
Handshake handshake(const std::shared_ptr<const zt::TlsConfig>& client_cfg,
                    const std::shared_ptr<const zt::TlsConfig>& server_cfg) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Handshake h;
  auto c = client_cfg->new_session(zt::TlsTransport::Stream);
  auto s = server_cfg->new_session(zt::TlsTransport::Stream);
  EXPECT_TRUE(c.has_value());
  EXPECT_TRUE(s.has_value());
  h.client.session = std::move(*c);
  h.server.session = std::move(*s);
  // The 5 is the length of "zorva", which is also the DNS name in the generated certificates.
  gnutls_server_name_set(h.client.session->get(), GNUTLS_NAME_DNS, "zorva", 5);
  gnutls_transport_set_int(h.client.session->get(), fds[0]);
  gnutls_transport_set_int(h.server.session->get(), fds[1]);
  // Limits each handshake to 10 seconds (the value is in milliseconds), so a stalled peer ends in
  // an error instead of hanging the test run.
  gnutls_handshake_set_timeout(h.client.session->get(), 10000);
  gnutls_handshake_set_timeout(h.server.session->get(), 10000);
  auto run = [](gnutls_session_t s, int fd) {
    int rc;
    // GnuTLS also returns negative codes for conditions that are not fatal, such as an interrupted
    // call; those require calling the handshake again. The loop ends on success or on a fatal
    // error.
    do rc = gnutls_handshake(s);
    while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    // Wake the other side if this one gave up.
    if (rc < 0) shutdown(fd, SHUT_RDWR);
    return rc;
  };
  // The server needs its own thread because both calls block while waiting for the other's
  // messages; run one after the other, the first would wait until its timeout.
  auto srv = std::async(std::launch::async, run, h.server.session->get(), fds[1]);
  h.client.rc = run(h.client.session->get(), fds[0]);
  // Waits for the server thread before the sockets are closed. Closing earlier would pull the
  // descriptor from under a handshake still using it.
  h.server.rc = srv.get();
  close(fds[0]);
  close(fds[1]);
  return h;
}

zt::TlsIdentity identity() {
  auto id = zt::self_signed_cert();
  EXPECT_TRUE(id.has_value());
  return *id;
}

}  // namespace

TEST(TlsIdentity, CertificateFieldsAndFreshKeys) {
  auto a = identity();
  auto b = identity();
  EXPECT_NE(a.fingerprint, b.fingerprint);
  EXPECT_NE(a.private_key, b.private_key);
  ASSERT_EQ(a.fingerprint.size(), 64u);
  // Lowercase matters here, because pins are compared with regard to case.
  EXPECT_EQ(a.fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The stored fingerprint must be the one computed from the DER bytes, as a peer sees just the
  // certificate.
  EXPECT_EQ(a.fingerprint, zt::certificate_fingerprint(a.certificate.data(), a.certificate.size()));

  // Check the certificate with an independent tool.
  zorva::test::TempDir dir;
  // Builds the string from iterators because DER is binary and may contain zero bytes.
  zorva::test::write_file(dir / "c.der",
                          std::string(a.certificate.begin(), a.certificate.end()));
  auto r = zorva::test::run_command("openssl x509 -inform DER -noout -text -in " +
                                    (dir / "c.der").string());
  ASSERT_EQ(r.status, 0);
  // The needles follow the printed layout of openssl exactly, down to the two spaces in "Jan  1".
  // A tool that formats its output differently fails here even when the certificate is unchanged.
  for (const char* needle :
       {"Subject: CN = zorva", "Issuer: CN = zorva", "DNS:zorva, IP Address:127.0.0.1",
        "Digital Signature, Key Encipherment", "TLS Web Server Authentication, TLS Web Client Authentication",
        "Not Before: Jan  1 00:00:00 1975 GMT", "Not After : Jan  1 00:00:00 4096 GMT",
        "ecdsa-with-SHA256", "NIST CURVE: P-256"})
    EXPECT_NE(r.out.find(needle), std::string::npos) << needle << "\n" << r.out;
  // The certificate must not be marked as an authority that could sign others.
  EXPECT_EQ(r.out.find("CA:TRUE"), std::string::npos);
  zorva::test::write_file(dir / "k.der", std::string(a.private_key.begin(), a.private_key.end()));
  auto k = zorva::test::run_command("openssl pkey -inform DER -noout -text -in " +
                                    (dir / "k.der").string());
  EXPECT_EQ(k.status, 0) << k.out;
}

TEST(TlsIdentity, ParseCipherTable) {
  struct Case {
    const char* text;
    zt::CipherChoice want;
  };
  using C = zt::CipherChoice;
  // Surrounding blanks and case are ignored, but hyphens count: "chacha20-poly1305" is known while
  // "chacha20poly1305" is not, so stripping hyphens before the comparison would break the table.
  // Blank text means Auto, whereas unknown text is reported as Unrecognised.
  const Case cases[] = {
      {"", C::Auto},           {"  ", C::Auto},         {"auto", C::Auto},
      {"AUTO", C::Auto},       {"aes128", C::Aes128},   {"aes-128", C::Aes128},
      {"aes128gcm", C::Aes128}, {"aes-128-gcm", C::Aes128}, {"aes256", C::Aes256},
      {"aes-256", C::Aes256},  {"aes256gcm", C::Aes256}, {" AES-256-GCM \t", C::Aes256},
      {"chacha", C::ChaCha20}, {"chacha20", C::ChaCha20}, {"chachapoly", C::ChaCha20},
      {"CHACHA20-POLY1305", C::ChaCha20}, {"aes_128", C::Unrecognised},
      {"chacha20poly1305", C::Unrecognised}, {"aes", C::Unrecognised},
  };
  for (const auto& c : cases) EXPECT_EQ(zt::parse_cipher(c.text), c.want) << c.text;
}

TEST(TlsIdentity, AutomaticSuiteOrderTable) {
  struct Case {
    bool auto_hw, hw_aes;
    double aes, chacha;
    bool chacha_first;
  };
  // With AES hardware, ChaCha20 must be more than 15 percent faster to go first: 1151 against 1000
  // is enough, 1150 is not. A rate of 0 means no measurement and leaves AES first. Without AES
  // hardware ChaCha20 leads, and with the automatic choice off AES leads whatever the rates say.
  const Case cases[] = {
      {true, true, 1000, 1151, true},  {true, true, 1000, 1150, false},
      {true, true, 0, 5000, false},    {true, true, 1000, 0, false},
      {true, false, 0, 0, true},       {false, false, 0, 0, false},
      {false, true, 1000, 9000, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zt::auto_prefers_chacha(c.auto_hw, c.hw_aes, c.aes, c.chacha), c.chacha_first)
        << c.aes << " " << c.chacha << " hw=" << c.hw_aes << " auto=" << c.auto_hw;

  // Among these inputs just a zero, with or without blanks around it, switches the automatic
  // choice off. A null pointer, empty text and even "false" leave it on.
  EXPECT_TRUE(zt::parse_auto_hw(nullptr));
  EXPECT_TRUE(zt::parse_auto_hw(""));
  EXPECT_TRUE(zt::parse_auto_hw("false"));
  EXPECT_TRUE(zt::parse_auto_hw("1"));
  EXPECT_FALSE(zt::parse_auto_hw(" 0 "));
  EXPECT_FALSE(zt::parse_auto_hw("0"));
}

TEST(TlsIdentity, ProvidersAndPreference) {
  using S = zt::CipherSuite;
  // A forced choice offers exactly one suite, so there is no fallback if the peer lacks it.
  EXPECT_EQ(zt::build_crypto_provider(zt::CipherChoice::Aes128)->suites,
            std::vector<S>{S::Aes128GcmSha256});
  EXPECT_EQ(zt::build_crypto_provider(zt::CipherChoice::Aes256)->suites,
            std::vector<S>{S::Aes256GcmSha384});
  EXPECT_EQ(zt::build_crypto_provider(zt::CipherChoice::ChaCha20)->suites,
            std::vector<S>{S::ChaCha20Poly1305Sha256});
  // An unrecognised choice is stored as Auto, so reading the preference back does not return
  // Unrecognised.
  zt::set_cipher_preference(zt::CipherChoice::Unrecognised);
  EXPECT_EQ(zt::cipher_preference(), zt::CipherChoice::Auto);
  zt::set_cipher_preference(zt::CipherChoice::ChaCha20);
  EXPECT_EQ(zt::cipher_preference(), zt::CipherChoice::ChaCha20);
  // Restores the default, since configurations built later would otherwise offer ChaCha20 alone.
  zt::set_cipher_preference(zt::CipherChoice::Auto);

  zt::PinnedVerifier v{std::string(64, 'a'), zt::build_crypto_provider(zt::CipherChoice::Aes128)};
  EXPECT_EQ(v.debug_text(),
            "PinnedVerifier { peer_fp: \"" + std::string(64, 'a') +
                "\", provider: CryptoProvider { cipher_suites: [TLS13_AES_128_GCM_SHA256] } }");
}

TEST(TlsIdentity, PinnedHandshakeBothWays) {
  auto a = identity();  // client
  auto b = identity();  // server
  auto cc = zt::tls_client_config(a, b.fingerprint);
  auto sc = zt::tls_server_config(b, a.fingerprint);
  ASSERT_TRUE(cc.has_value());
  ASSERT_TRUE(sc.has_value());
  auto h = handshake(*cc, *sc);
  ASSERT_EQ(h.client.rc, 0) << h.client.session->error_text(h.client.rc);
  ASSERT_EQ(h.server.rc, 0) << h.server.session->error_text(h.server.rc);
  EXPECT_EQ(h.client.session->peer_fingerprint(), b.fingerprint);
  EXPECT_EQ(h.server.session->peer_fingerprint(), a.fingerprint);
  // Both ends must derive equal bytes from the same label, without sending them to each other.
  auto ka = h.client.session->export_keying_material("EXPORTER-test-label");
  auto kb = h.server.session->export_keying_material("EXPORTER-test-label");
  ASSERT_TRUE(ka.has_value());
  ASSERT_TRUE(kb.has_value());
  EXPECT_EQ(*ka, *kb);
  gnutls_datum_t proto{};
  ASSERT_EQ(gnutls_alpn_get_selected_protocol(h.client.session->get(), &proto), 0);
  // The protocol name is not guaranteed to end in a zero byte, so its size has to be passed along.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(proto.data), proto.size), "zorva/1");
  EXPECT_EQ(gnutls_protocol_get_version(h.client.session->get()), GNUTLS_TLS1_3);

  // A second session gives other keying material.
  auto h2 = handshake(*cc, *sc);
  ASSERT_EQ(h2.client.rc, 0);
  EXPECT_NE(*h2.client.session->export_keying_material("EXPORTER-test-label"), *ka);
}

TEST(TlsIdentity, PinMismatchRefusedInBothRoles) {
  auto a = identity();
  auto b = identity();
  std::string wrong_b = b.fingerprint;
  // Picks a replacement that is sure to differ and is still a hex digit, so the pin stays well
  // formed. The server case below alters the last character instead, which a comparison of just a
  // prefix would miss.
  wrong_b[10] = wrong_b[10] == '0' ? '1' : '0';
  {
    // Client expects another server fingerprint.
    auto h = handshake(*zt::tls_client_config(a, wrong_b), *zt::tls_server_config(b, a.fingerprint));
    EXPECT_NE(h.client.rc, 0);
    EXPECT_TRUE(h.client.session->pin_mismatch());
    EXPECT_EQ(h.client.session->error_text(h.client.rc),
              "zorva: peer certificate fingerprint mismatch (pin failed)");
  }
  {
    // Server expects another client fingerprint.
    std::string wrong_a = a.fingerprint;
    wrong_a[63] = wrong_a[63] == 'f' ? 'e' : 'f';
    auto h = handshake(*zt::tls_client_config(a, b.fingerprint), *zt::tls_server_config(b, wrong_a));
    // The client's result is left unchecked: in TLS 1.3 its certificate goes out in its last
    // flight, so it may already have succeeded when the server refuses.
    EXPECT_NE(h.server.rc, 0);
    EXPECT_EQ(h.server.session->error_text(h.server.rc),
              "zorva: peer certificate fingerprint mismatch (pin failed)");
  }
  {
    // Upper-case fingerprints never match.
    std::string upper = b.fingerprint;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    // A fingerprint made of digits alone is unchanged by upper-casing and would rightly match, so
    // that case is left out.
    if (upper != b.fingerprint) {
      auto h = handshake(*zt::tls_client_config(a, upper), *zt::tls_server_config(b, a.fingerprint));
      EXPECT_NE(h.client.rc, 0);
      EXPECT_TRUE(h.client.session->pin_mismatch());
    }
  }
  {
    // A client without a certificate is refused by the server.
    auto h = handshake(*zt::tls_client_config_no_auth(b.fingerprint, "zorva/1"),
                       *zt::tls_server_config(b, a.fingerprint));
    // (a TLS 1.3 client may finish before the server's refusal arrives)
    EXPECT_NE(h.server.rc, 0);
    // No certificate arrived, so there was nothing to compare with the pin; the failure must not
    // be reported as a mismatch.
    EXPECT_FALSE(h.server.session->pin_mismatch());
  }
}

TEST(TlsIdentity, ForcedSuitesNegotiate) {
  auto a = identity();
  auto b = identity();
  // Sets the preference just while the configuration is built, and the result keeps the suites
  // chosen then. Because each helper restores Auto before returning, the two calls can be
  // evaluated in either order as arguments of handshake.
  auto build = [&](zt::CipherChoice c) {
    zt::set_cipher_preference(c);
    auto cc = zt::tls_client_config(a, b.fingerprint);
    zt::set_cipher_preference(zt::CipherChoice::Auto);
    return *cc;
  };
  auto sc = [&](zt::CipherChoice c) {
    zt::set_cipher_preference(c);
    auto s = zt::tls_server_config(b, a.fingerprint);
    zt::set_cipher_preference(zt::CipherChoice::Auto);
    return *s;
  };
  {
    auto h = handshake(build(zt::CipherChoice::ChaCha20), sc(zt::CipherChoice::Auto));
    ASSERT_EQ(h.client.rc, 0);
    EXPECT_EQ(gnutls_cipher_get(h.client.session->get()), GNUTLS_CIPHER_CHACHA20_POLY1305);
  }
  {
    // The two sides have no suite in common, so both must fail rather than settle on one that
    // neither was told to use.
    auto h = handshake(build(zt::CipherChoice::Aes128), sc(zt::CipherChoice::Aes256));
    EXPECT_NE(h.client.rc, 0);
    EXPECT_NE(h.server.rc, 0);
  }
}

// The measured rates of one side are enough: a server that measured ChaCha20
// as faster chooses it first, and a server without a measurement follows the
// order of a client that did.
TEST(TlsIdentity, MeasuredRatesOfEitherSideChooseChaCha) {
  if (!zt::hardware_aes()) GTEST_SKIP() << "without AES instructions both sides put ChaCha20 first anyway";
  auto a = identity();
  auto b = identity();
  // Takes a callable rather than a finished configuration, because the configuration has to be
  // built between setting the rates and clearing them. The rates 4e9 and 1e9 give a ratio of 4,
  // well past the 15 percent margin; zeros stand for no measurement.
  const auto with_rates = [](bool chacha_faster, auto make) {
    zt::set_cipher_speeds(chacha_faster ? 1e9 : 0, chacha_faster ? 4e9 : 0);
    auto cfg = make();
    zt::set_cipher_speeds(0, 0);
    return cfg;
  };
  const struct {
    bool client_measured, server_measured;
    gnutls_cipher_algorithm_t chosen;
  } cases[] = {
      {false, false, GNUTLS_CIPHER_AES_256_GCM},
      {true, false, GNUTLS_CIPHER_CHACHA20_POLY1305},
      {false, true, GNUTLS_CIPHER_CHACHA20_POLY1305},
      {true, true, GNUTLS_CIPHER_CHACHA20_POLY1305},
  };
  // Both configurations are complete before the handshake starts, so the rates set for one side do
  // not leak into the other. With no measurement on either side, the expected result is
  // AES-256-GCM.
  for (const auto& c : cases) {
    auto client = with_rates(c.client_measured, [&] { return *zt::tls_client_config(a, b.fingerprint); });
    auto server = with_rates(c.server_measured, [&] { return *zt::tls_server_config(b, a.fingerprint); });
    auto h = handshake(client, server);
    ASSERT_EQ(h.client.rc, 0);
    EXPECT_EQ(gnutls_cipher_get(h.client.session->get()), c.chosen)
        << "client measured " << c.client_measured << ", server measured " << c.server_measured;
  }
}
