// Test support: QUIC connections between two endpoints on loopback, each
// side with a self-signed identity pinned by the other (as a peer link's
// dialer and listener have).
#pragma once

#include <zorva/core/rt.hpp>
#include <zorva/transport/quic_config.hpp>
#include <zorva/transport/quic_conn.hpp>
#include <zorva/transport/quic_endpoint.hpp>
#include <zorva/transport/udp_socket.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <utility>

namespace zorva::agent::loopback {

using QuicPair = std::pair<std::shared_ptr<transport::QuicConnection>, std::shared_ptr<transport::QuicConnection>>;

// The constructor stores the endpoints after the last step that can fail, so ok() tells a complete
// setup from one that stopped early, and connect() must not be called while ok() is false. The
// runtime is held by reference and has to outlive this object. connect() blocks its caller until
// the pair is ready or has failed.
class LoopbackQuic {
 public:
  // Both endpoints on `rt`; check ok() before connecting.
  explicit LoopbackQuic(rt::Runtime& rt) : rt_(rt) {
    // Both identities come first because each side's config needs its own identity and the other
    // side's fingerprint.
    auto client_id = transport::self_signed_cert();
    auto server_id = transport::self_signed_cert();
    if (!client_id || !server_id) return;
    // Port 0 lets the system choose a free port; connect_pair reads the chosen one back from
    // local_address().
    auto fd = transport::bind_udp_dual_stack(0);
    if (!fd) return;
    auto scfg = transport::quic_server_config(*server_id, client_id->fingerprint);
    auto ccfg = transport::quic_client_config(*client_id, server_id->fingerprint);
    if (!scfg || !ccfg) return;
    auto server = transport::quic_endpoint_on(rt.context(), std::move(*fd), *scfg);
    auto client = transport::quic_endpoint(rt.context(), std::nullopt);
    if (!server || !client) return;
    server_ = *server;
    client_ = *client;
    client_config_ = *ccfg;
    // Moved last, since the two configs above still read the identities and their fingerprints.
    client_id_ = std::make_shared<const transport::TlsIdentity>(std::move(*client_id));
    server_id_ = std::make_shared<const transport::TlsIdentity>(std::move(*server_id));
  }
  bool ok() const { return server_ && client_; }
  const std::shared_ptr<transport::QuicEndpoint>& server() const { return server_; }
  const std::shared_ptr<transport::QuicEndpoint>& client() const { return client_; }
  // The dialer's and the listener's identities.
  const std::shared_ptr<const transport::TlsIdentity>& client_identity() const { return client_id_; }
  const std::shared_ptr<const transport::TlsIdentity>& server_identity() const { return server_id_; }

  // One new connection: (the dialer's, the listener's); nulls on failure.
  QuicPair connect() { return rt_.block_on(connect_pair(server_, client_, client_config_)); }

 private:
  using ConnSlot = rt::OneShot<Result<std::shared_ptr<transport::QuicConnection>>>;

  // Hands over the whole Result, so an accept error reaches the waiter as well. The shared
  // pointers held by value keep the endpoint and the slot alive even when connect_pair has already
  // given up.
  static rt::Awaitable<void> accept_into(std::shared_ptr<transport::QuicEndpoint> ep, std::shared_ptr<ConnSlot> out) {
    out->set(co_await ep->accept());
  }
  static rt::Awaitable<QuicPair> connect_pair(std::shared_ptr<transport::QuicEndpoint> s,
                                              std::shared_ptr<transport::QuicEndpoint> c,
                                              std::shared_ptr<const transport::QuicClientConfig> cfg) {
    using namespace std::chrono_literals;
    // The listening socket is dual-stack, so the IPv4 loopback address reaches it.
    const auto to = *transport::SocketAddress::parse("127.0.0.1", s->local_address().port());
    auto slot = std::make_shared<ConnSlot>();
    const auto ex = co_await rt::asio::this_coro::executor;
    // Accepting runs as its own task because this coroutine is suspended in connect() until the
    // dial ends.
    rt::Task accepting = rt::spawn(ex, accept_into(s, slot));
    auto dialed = co_await c->connect(to, cfg);
    // The limit turns an accept that never completes into a null pair instead of a hung test.
    auto got = co_await slot->wait_for(10s);
    // The slot's value is itself a Result, so it is checked in two steps: did anything arrive in
    // time, and was it a connection. That is also why the return below dereferences it twice.
    if (!dialed || !got.ok() || !*got.value) co_return QuicPair{nullptr, nullptr};
    co_return QuicPair{*dialed, **got.value};
  }

  rt::Runtime& rt_;
  std::shared_ptr<transport::QuicEndpoint> server_, client_;
  std::shared_ptr<const transport::QuicClientConfig> client_config_;
  std::shared_ptr<const transport::TlsIdentity> client_id_, server_id_;
};

}  // namespace zorva::agent::loopback
