// The certificate pin in real TLS handshakes over loopback TCP, against a
// self-signed certificate that is expired and issued for another name.
#include <zorva/core/pin_server.hpp>
#include <zorva/core/sigv4.hpp>

#include <gtest/gtest.h>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <thread>
#include <vector>

namespace zorva::core {
namespace {

// A newly generated self-signed P-256 certificate, with its DER bytes and their SHA-256, the value
// a pin is compared with. It owns both GnuTLS handles, so pass it by reference: a copy would free
// them a second time.
struct ServerCert {
  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_privkey_t key = nullptr;
  std::vector<std::uint8_t> der;
  std::vector<std::uint8_t> sha256;
  ServerCert() {
    EXPECT_EQ(gnutls_x509_privkey_init(&key), 0);
    EXPECT_EQ(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                           GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
              0);
    EXPECT_EQ(gnutls_x509_crt_init(&crt), 0);
    gnutls_x509_crt_set_version(crt, 3);
    unsigned char serial = 7;
    gnutls_x509_crt_set_serial(crt, &serial, 1);
    // Valid only in 2001, for a name nobody dials.
    gnutls_x509_crt_set_activation_time(crt, 978307200);
    // Both times are Unix seconds: 978307200 is the first second of 2001 in UTC, 1009843199 the
    // last.
    gnutls_x509_crt_set_expiration_time(crt, 1009843199);
    const char* cn = "other.example";
    // 13 is the length of "other.example" without its terminator.
    gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn, 13);
    gnutls_x509_crt_set_key(crt, key);
    // The certificate is its own issuer. Signing comes after the fields are set because the
    // signature covers them.
    EXPECT_EQ(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), 0);
    gnutls_datum_t out{};
    EXPECT_EQ(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &out), 0);
    der.assign(out.data, out.data + out.size);
    gnutls_free(out.data);
    // gnutls_hash_fast takes no output size, so the 32 bytes must be there before the call.
    sha256.resize(32);
    gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(), sha256.data());
  }
  ~ServerCert() {
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
  }
};

// pin_verdict is filled in only when the client's handshake failed; after a success it keeps its
// default.
struct Outcome {
  int client_rc = 0;
  Status pin_verdict;
};

// One handshake with `version` ("TLS1.2" or "TLS1.3") between a server using
// `cert` and a client pinned to `pin`; the server runs on its own thread.
Outcome handshake(const ServerCert& cert, const PinServer& pin, const char* version) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the kernel picks a free one; getsockname stores it in `a` for the
  // client's connect.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Listening before the thread starts lets the client connect even if accept has not been reached
  // yet.
  EXPECT_EQ(::listen(lfd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  // Removes every protocol version and adds one back, so the two ends cannot settle on another.
  std::string prio = std::string("NORMAL:-VERS-ALL:+VERS-") + version;

  std::thread server([&] {
    int fd = ::accept(lfd, nullptr, nullptr);
    gnutls_certificate_credentials_t creds;
    gnutls_certificate_allocate_credentials(&creds);
    gnutls_x509_crt_t chain[1] = {cert.crt};
    gnutls_certificate_set_x509_key(creds, chain, 1, cert.key);
    gnutls_session_t s;
    gnutls_init(&s, GNUTLS_SERVER);
    gnutls_priority_set_direct(s, prio.c_str(), nullptr);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds);
    gnutls_transport_set_int(s, fd);
    // Ten seconds on either side keep a stuck peer from hanging the test.
    gnutls_handshake_set_timeout(s, 10000);
    int rc;
    // Non-fatal codes, such as an interrupted call, mean the handshake can go on, so it is called
    // again.
    do rc = gnutls_handshake(s);
    while (rc < 0 && !gnutls_error_is_fatal(rc));
    if (rc == 0) gnutls_bye(s, GNUTLS_SHUT_WR);
    gnutls_deinit(s);
    gnutls_certificate_free_credentials(creds);
    ::close(fd);
  });

  int cfd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(::connect(cfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  gnutls_certificate_credentials_t creds;
  gnutls_certificate_allocate_credentials(&creds);  // no trust anchors at all
  gnutls_session_t s;
  gnutls_init(&s, GNUTLS_CLIENT);
  gnutls_priority_set_direct(s, prio.c_str(), nullptr);
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds);
  // The client asks for "zorva.test" while the certificate names "other.example": a matching pin
  // must be accepted despite the name and the dates.
  gnutls_server_name_set(s, GNUTLS_NAME_DNS, "zorva.test", 10);
  gnutls_transport_set_int(s, cfd);
  gnutls_handshake_set_timeout(s, 10000);
  // Attached before the handshake, so that a refusal shows in the handshake's own return code.
  pin.attach(s);
  Outcome out;
  do out.client_rc = gnutls_handshake(s);
  while (out.client_rc < 0 && !gnutls_error_is_fatal(out.client_rc));
  // The return code says only that the certificate was refused; the pin's reason is asked for
  // while the session still exists.
  if (out.client_rc < 0) out.pin_verdict = pin.check_session(s);
  ::shutdown(cfd, SHUT_RDWR);
  // The shutdown ends a read the server thread may still be blocked in. The join must come before
  // the listening socket is closed and before the locals the thread uses by reference go away.
  server.join();
  gnutls_deinit(s);
  gnutls_certificate_free_credentials(creds);
  ::close(cfd);
  ::close(lfd);
  return out;
}

TEST(PinServerNet, AcceptsExactlyThePinnedCertificate) {
  ServerCert cert;
  std::vector<std::uint8_t> off_by_one = cert.sha256;
  // Flips one bit and keeps the length, so only comparing the bytes can tell the two apart.
  off_by_one[17] ^= 0x01;
  // An empty pin refuses the certificate rather than switching the check off, and 31 correct bytes
  // are not enough either.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> fp;
    bool accepted;
  } cases[] = {
      {"matching", cert.sha256, true},
      {"one byte off", off_by_one, false},
      {"empty", {}, false},
      {"truncated", {cert.sha256.begin(), cert.sha256.begin() + 31}, false},
  };
  for (const char* version : {"TLS1.3", "TLS1.2"}) {
    for (const auto& c : cases) {
      PinServer pin{c.fp};
      Outcome o = handshake(cert, pin, version);
      if (c.accepted) {
        EXPECT_EQ(o.client_rc, 0) << version << " " << c.name << ": " << gnutls_strerror(o.client_rc);
      } else {
        EXPECT_EQ(o.client_rc, GNUTLS_E_CERTIFICATE_ERROR) << version << " " << c.name;
        ASSERT_FALSE(o.pin_verdict) << version << " " << c.name;
        EXPECT_EQ(o.pin_verdict.error().text, "cloud QUIC: cert pin mismatch");
      }
    }
  }
  // The check itself, without a handshake.
  EXPECT_TRUE(PinServer{cert.sha256}.verify_server_cert(cert.der));
  // The last DER byte lies in the signature, so this shows that the pin covers the whole encoding,
  // not just the key or the name.
  auto changed = cert.der;
  changed.back() ^= 0x80;
  EXPECT_EQ(PinServer{cert.sha256}.verify_server_cert(changed).error().text, "cloud QUIC: cert pin mismatch");
}

TEST(SigV4, UriEncoding) {
  // Bytes are encoded one by one with uppercase hex, so the two UTF-8 bytes C3 A9 become %C3%A9.
  // The flag affects only "/". The string starting with a zero byte needs its length of 3, or it
  // would be built empty.
  struct Case {
    std::string in;
    bool keep_slashes;
    std::string out;
  } cases[] = {
      {"a b/c~d.txt", true, "a%20b/c~d.txt"},
      {"a b/c~d.txt", false, "a%20b%2Fc~d.txt"},
      {"\xc3\xa9", true, "%C3%A9"},
      {"A-Z_a.z~09", false, "A-Z_a.z~09"},
      {"+=%&?#*!'()", true, "%2B%3D%25%26%3F%23%2A%21%27%28%29"},
      {std::string("\x00\x7f\xff", 3), false, "%00%7F%FF"},
      {"", true, ""},
      {"//", true, "//"},
  };
  for (const auto& c : cases) EXPECT_EQ(sigv4_uri_encode(c.in, c.keep_slashes), c.out) << c.in;
}

}  // namespace
}  // namespace zorva::core
