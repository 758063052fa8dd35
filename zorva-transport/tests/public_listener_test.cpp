// Server configurations of public listeners (no client certificate, one
// required protocol name, no session tickets): TLS over a socket pair with a
// plain GnuTLS client, and QUIC on loopback with pinned clients.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <zorva/core/rt.hpp>
#include <zorva/transport/quic_config.hpp>
#include <zorva/transport/quic_endpoint.hpp>
#include <zorva/transport/quic_texts.hpp>
#include <zorva/transport/tls_identity.hpp>
#include <zorva/transport/udp_socket.hpp>

namespace zt = zorva::transport;
namespace asio = boost::asio;

namespace {

constexpr const char* kProto = "zorva-cloud/1";

// What a plain TLS 1.3 client saw of one handshake with a server session.
struct ClientView {
  int client_rc = 0;
  int server_rc = 0;
  std::string selected_alpn;
  bool got_ticket = false;
  bool server_saw_client_cert = false;
};

// A GnuTLS client that accepts any certificate and offers `offers` (none
// when empty), against a server session of `server_cfg` over a socket pair.
// After the handshake the server sends one byte, so tickets sent with the
// handshake have reached the client by the time it has read that byte.
int count_tickets(gnutls_session_t s, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  ++*static_cast<int*>(gnutls_session_get_ptr(s));
  return 0;
}

ClientView talk(const std::shared_ptr<const zt::TlsConfig>& server_cfg,
                const std::vector<std::string>& offers, const zt::TlsIdentity* client_cert = nullptr,
                bool force_tickets = false) {
  ::signal(SIGPIPE, SIG_IGN);  // a refusing side may write into a closed pair
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto server = server_cfg->new_session(zt::TlsTransport::Stream);
  EXPECT_TRUE(server.has_value());
  gnutls_session_t ss = (*server)->get();
  gnutls_transport_set_int(ss, fds[1]);
  gnutls_handshake_set_timeout(ss, 10000);
  gnutls_datum_t ticket_key{};
  if (force_tickets) {
    EXPECT_EQ(gnutls_session_ticket_key_generate(&ticket_key), 0);
    EXPECT_EQ(gnutls_session_ticket_enable_server(ss, &ticket_key), 0);
  }

  gnutls_certificate_credentials_t creds;
  EXPECT_EQ(gnutls_certificate_allocate_credentials(&creds), 0);
  if (client_cert) {
    gnutls_datum_t cert{const_cast<unsigned char*>(client_cert->certificate.data()),
                        static_cast<unsigned>(client_cert->certificate.size())};
    gnutls_datum_t key{const_cast<unsigned char*>(client_cert->private_key.data()),
                       static_cast<unsigned>(client_cert->private_key.size())};
    EXPECT_EQ(gnutls_certificate_set_x509_key_mem2(creds, &cert, &key, GNUTLS_X509_FMT_DER, nullptr,
                                                   GNUTLS_PKCS_PLAIN),
              0);
  }
  gnutls_session_t cs;
  EXPECT_EQ(gnutls_init(&cs, GNUTLS_CLIENT), 0);
  EXPECT_EQ(gnutls_priority_set_direct(cs, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr), 0);
  EXPECT_EQ(gnutls_credentials_set(cs, GNUTLS_CRD_CERTIFICATE, creds), 0);
  std::vector<gnutls_datum_t> protos;
  for (const auto& p : offers)
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                      static_cast<unsigned>(p.size())});
  if (!protos.empty()) {
    EXPECT_EQ(gnutls_alpn_set_protocols(cs, protos.data(), static_cast<unsigned>(protos.size()), 0), 0);
  }
  gnutls_transport_set_int(cs, fds[0]);
  gnutls_handshake_set_timeout(cs, 10000);
  int tickets = 0;
  gnutls_session_set_ptr(cs, &tickets);
  gnutls_handshake_set_hook_function(cs, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_POST,
                                     count_tickets);

  auto run = [](gnutls_session_t s, int fd) {
    int rc;
    do rc = gnutls_handshake(s);
    while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    if (rc < 0) shutdown(fd, SHUT_RDWR);  // wake the other side
    return rc;
  };
  auto srv = std::async(std::launch::async, [&] {
    int rc = run(ss, fds[1]);
    if (rc == 0) gnutls_record_send(ss, "x", 1);
    return rc;
  });
  ClientView v;
  v.client_rc = run(cs, fds[0]);
  if (v.client_rc == 0) {
    char b = 0;
    int n;
    do n = static_cast<int>(gnutls_record_recv(cs, &b, 1));
    while (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED);
    EXPECT_EQ(n, 1);
    gnutls_datum_t sel{};
    if (gnutls_alpn_get_selected_protocol(cs, &sel) == 0)
      v.selected_alpn.assign(reinterpret_cast<const char*>(sel.data), sel.size);
    v.got_ticket = tickets > 0;
  }
  v.server_rc = srv.get();
  v.server_saw_client_cert = (*server)->peer_fingerprint().has_value();
  gnutls_deinit(cs);
  gnutls_certificate_free_credentials(creds);
  gnutls_free(ticket_key.data);
  close(fds[0]);
  close(fds[1]);
  return v;
}

TEST(PublicListenerTls, AnyClientOfferingTheProtocolIsServedWithoutTickets) {
  auto id = *zt::self_signed_cert();
  auto cfg = zt::tls_server_config_no_auth(id, kProto);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text;
  EXPECT_EQ((*cfg)->role(), zt::TlsRole::Server);
  EXPECT_FALSE((*cfg)->requires_client_certificate());
  EXPECT_TRUE((*zt::tls_server_config(id, id.fingerprint))->requires_client_certificate());

  auto v = talk(*cfg, {"h2", kProto});
  EXPECT_EQ(v.client_rc, 0) << gnutls_strerror(v.client_rc);
  EXPECT_EQ(v.server_rc, 0) << gnutls_strerror(v.server_rc);
  EXPECT_EQ(v.selected_alpn, kProto);
  EXPECT_FALSE(v.got_ticket);
  EXPECT_FALSE(v.server_saw_client_cert);

  // A client that brings a certificate anyway is not asked for it.
  auto other = *zt::self_signed_cert();
  auto with_cert = talk(*cfg, {kProto}, &other);
  EXPECT_EQ(with_cert.server_rc, 0) << gnutls_strerror(with_cert.server_rc);
  EXPECT_FALSE(with_cert.server_saw_client_cert);

  // The same client against a server session with tickets switched on does
  // get one, so the check above can see them.
  auto pinned = talk(*zt::tls_server_config(id, other.fingerprint), {"zorva/1"}, &other, true);
  ASSERT_EQ(pinned.server_rc, 0) << gnutls_strerror(pinned.server_rc);
  EXPECT_TRUE(pinned.got_ticket);
}

TEST(PublicListenerTls, ClientsWithoutTheProtocolAreRefused) {
  auto id = *zt::self_signed_cert();
  auto cfg = *zt::tls_server_config_no_auth(id, kProto);
  const std::vector<std::vector<std::string>> refused = {{}, {"h2"}, {"zorva-cloud/2", "zorva/1"}};
  for (const auto& offers : refused) {
    SCOPED_TRACE(offers.empty() ? std::string("no protocol") : offers.front());
    auto v = talk(cfg, offers);
    EXPECT_EQ(v.server_rc, GNUTLS_E_NO_APPLICATION_PROTOCOL) << gnutls_strerror(v.server_rc);
    EXPECT_NE(v.client_rc, 0);
  }
}

// ---- QUIC ----------------------------------------------------------------------------

struct Server {
  std::shared_ptr<zt::QuicEndpoint> endpoint;
  zt::SocketAddress addr;
};

Server listen(zorva::rt::Runtime& rt, const zt::TlsIdentity& id, std::size_t max_pending) {
  auto fd = zt::bind_udp_dual_stack(0);
  EXPECT_TRUE(fd.has_value());
  auto cfg = zt::quic_server_config_no_auth(id, kProto, zt::quic_transport_config(), max_pending);
  EXPECT_TRUE(cfg.has_value()) << cfg.error().text;
  auto ep = zt::quic_endpoint_on(rt.context(), std::move(*fd), *cfg);
  EXPECT_TRUE(ep.has_value());
  Server s{*ep, *zt::SocketAddress::parse("127.0.0.1", (*ep)->local_address().port())};
  return s;
}

zorva::Result<std::shared_ptr<zt::QuicConnection>> dial(zorva::rt::Runtime& rt, const zt::SocketAddress& to,
                                                        const std::string& pin, const std::string& alpn) {
  auto cfg = zt::quic_client_config_no_auth(pin, alpn);
  if (!cfg) return zorva::unexpected(cfg.error());
  auto ep = zt::quic_endpoint(rt.context(), std::nullopt);
  if (!ep) return zorva::unexpected(ep.error());
  return rt.block_on([](std::shared_ptr<zt::QuicEndpoint> e, zt::SocketAddress a,
                        std::shared_ptr<const zt::QuicClientConfig> c)
                         -> asio::awaitable<zorva::Result<std::shared_ptr<zt::QuicConnection>>> {
    co_return co_await e->connect(a, std::move(c));
  }(*ep, to, *cfg));
}

TEST(PublicListenerQuic, PinnedClientsWithTheProtocolGetIn) {
  zorva::rt::Runtime rt(2);
  auto id = *zt::self_signed_cert();
  auto srv = listen(rt, id, 0);

  auto conn = dial(rt, srv.addr, id.fingerprint, kProto);
  ASSERT_TRUE(conn.has_value()) << conn.error().text;
  EXPECT_EQ((*conn)->peer_fingerprint(), id.fingerprint);
  auto accepted = rt.block_on(srv.endpoint->accept());
  ASSERT_TRUE(accepted.has_value()) << accepted.error().text;
  EXPECT_FALSE((*accepted)->peer_fingerprint().has_value());  // no client certificate

  // The server's application close reaches the client with code and reason.
  const std::string why = "not here";
  (*accepted)->close(7, zt::ByteSpan(reinterpret_cast<const std::uint8_t*>(why.data()), why.size()));
  rt.block_on((*conn)->closed());
  EXPECT_EQ((*conn)->close_reason(), "closed by peer: 7 (not here)");

  struct Refusal {
    std::string pin, alpn, want;
  };
  const std::string other_fp = zt::self_signed_cert()->fingerprint;
  const Refusal cases[] = {
      {id.fingerprint, "h3", "aborted by peer: the cryptographic handshake failed: error 120"},
      {id.fingerprint, "zorva/1", "aborted by peer: the cryptographic handshake failed: error 120"},
      {other_fp, kProto, zt::texts::kPinFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alpn);
    auto r = dial(rt, srv.addr, c.pin, c.alpn);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text.find(c.want), std::string::npos) << r.error().text;
  }
  srv.endpoint->close();
}

TEST(PublicListenerQuic, AttemptsBeyondThePendingLimitAreRefused) {
  zorva::rt::Runtime rt(2);
  auto id = *zt::self_signed_cert();
  auto srv = listen(rt, id, 1);

  // The first connection waits, untaken; the next attempt is turned away.
  auto first = dial(rt, srv.addr, id.fingerprint, kProto);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  auto second = dial(rt, srv.addr, id.fingerprint, kProto);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text, "aborted by peer: transport error 0x2");

  // Once it is taken, there is room again: the listener's thread learns of
  // the accept a moment after it returns, so an attempt in between may
  // still be turned away.
  auto taken = rt.block_on(srv.endpoint->accept());
  ASSERT_TRUE(taken.has_value()) << taken.error().text;
  auto third = dial(rt, srv.addr, id.fingerprint, kProto);
  for (int i = 0; i < 50 && !third && third.error().text == second.error().text; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    third = dial(rt, srv.addr, id.fingerprint, kProto);
  }
  EXPECT_TRUE(third.has_value()) << third.error().text;
  srv.endpoint->close();
}

}  // namespace
