// The receive session refusing a catalog, many times over, on real QUIC
// connections on loopback: the receiver answers with its ProtoError and ends
// while its control reader, the link's pumps and the sender's own waits are
// still running, so cancellations race completions on several strands at
// once. Under AddressSanitizer a cancellation forwarded into an operation
// that has just completed on another strand shows up here as a fault.
#include <zorva/agent/receive_session.hpp>
#include <zorva/agent/send_session.hpp>
#include <zorva/signal/peer_messages.hpp>
#include <zorva/test/support.hpp>
#include <zorva/transport/frame.hpp>
#include <zorva/transport/quic_config.hpp>
#include <zorva/transport/quic_conn.hpp>
#include <zorva/transport/quic_endpoint.hpp>
#include <zorva/transport/udp_socket.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace zorva::agent {
namespace {

using namespace std::chrono_literals;
using zorva::test::TempDir;

using ConnSlot = rt::OneShot<Result<std::shared_ptr<transport::QuicConnection>>>;

rt::Awaitable<void> accept_into(std::shared_ptr<transport::QuicEndpoint> ep, std::shared_ptr<ConnSlot> out) {
  out->set(co_await ep->accept());
}

struct Pair {
  std::shared_ptr<transport::PeerConn> tx, rx;
};

// One loopback QUIC connection; the endpoints live as long as the links.
rt::Awaitable<Pair> connect_pair(std::shared_ptr<transport::QuicEndpoint> server,
                                 std::shared_ptr<transport::QuicEndpoint> client,
                                 std::shared_ptr<const transport::QuicClientConfig> cfg) {
  const auto to = *transport::SocketAddress::parse("127.0.0.1", server->local_address().port());
  auto slot = std::make_shared<ConnSlot>();
  const auto ex = co_await rt::asio::this_coro::executor;
  rt::Task accepting = rt::spawn(ex, accept_into(server, slot));
  auto dialed = co_await client->connect(to, cfg);
  auto got = co_await slot->wait_for(10s);
  if (!dialed || !got.ok() || !*got.value) co_return Pair{};
  co_return Pair{std::make_shared<transport::QuicConn>(*dialed, client),
                 std::make_shared<transport::QuicConn>(**got.value, server)};
}

// A host whose catalog names a file outside the receiver's folder; it reads
// the refusal, then (on odd rounds) drops the link at once.
rt::Awaitable<void> bad_host(std::shared_ptr<transport::PeerConn> conn, bool drop_at_once,
                             std::shared_ptr<rt::OneShot<std::string>> heard) {
  auto bi = co_await conn->open_bi();
  if (!bi) {
    heard->set("open: " + bi.error().text);
    co_return;
  }
  signal::Catalog cat;
  cat.transfer_id = "refusal-stress";
  signal::FileManifest m;
  m.name = "x.bin";
  m.rel_path = "../outside/x.bin";
  m.size = 1;
  m.chunk_size = 1;
  m.chunk_count = 1;
  cat.files.push_back(m);
  const std::string body = signal::catalog_to_json(cat);
  (void)co_await transport::write_frame(*bi->send, transport::FrameKind::Catalog, core::as_bytes(body));
  auto fr = co_await transport::read_frame(*bi->recv);
  heard->set(fr ? std::string(reinterpret_cast<const char*>(fr->body.data()), fr->body.size())
                : "read: " + fr.error().text);
  if (drop_at_once) conn->close(0, core::as_bytes(std::string_view("gone")));
}

TEST(CatalogRefusalNet, RefusedManyTimesOverQuic) {
  rt::Runtime rt(4);
  auto client_id = transport::self_signed_cert();
  auto server_id = transport::self_signed_cert();
  ASSERT_TRUE(client_id && server_id);
  auto fd = transport::bind_udp_dual_stack(0);
  ASSERT_TRUE(fd);
  auto scfg = transport::quic_server_config(*server_id, client_id->fingerprint);
  auto ccfg = transport::quic_client_config(*client_id, server_id->fingerprint);
  ASSERT_TRUE(scfg && ccfg);
  auto server = transport::quic_endpoint_on(rt.context(), std::move(*fd), *scfg);
  auto client = transport::quic_endpoint(rt.context(), std::nullopt);
  ASSERT_TRUE(server && client);
  TempDir out;

  constexpr int kRounds = 40;
  int refused = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Pair p = rt.block_on(connect_pair(*server, *client, *ccfg));
    ASSERT_TRUE(p.tx && p.rx);
    auto heard = std::make_shared<rt::OneShot<std::string>>();
    rt::Task host = rt::spawn(rt.executor(), bad_host(p.tx, round % 2 == 1, heard));
    auto r = rt.block_on([](std::shared_ptr<transport::PeerConn> conn,
                            std::filesystem::path dir) -> rt::Awaitable<Result<std::vector<std::string>>> {
      PeerLink link;
      link.transport = conn;
      link.role = true;
      ReceiveSessionArgs a;
      a.link = &link;
      a.sink = std::make_shared<LocalSink>(dir);
      a.progress = std::make_shared<TransferProgress>();
      a.completed = std::make_shared<CompletedFiles>();
      a.select = select_all_files(std::make_shared<SelectionMemory>(), a.completed);
      co_return co_await receive_session(std::move(a));
    }(p.rx, out.path()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "bad catalog");
    // On odd rounds the receiver's link goes at once, while the host may
    // still be reading and is about to drop its own; on even rounds once
    // the host has read the refusal.
    const bool at_once = round % 2 == 1;
    if (at_once) p.rx->close(0, core::as_bytes(std::string_view("transfer failed")));
    auto said = rt.block_on(heard->wait_for(10s));
    ASSERT_TRUE(said.ok());
    if (!at_once) {
      EXPECT_NE(said.value->find("bad_catalog"), std::string::npos) << *said.value;
      ++refused;
      p.rx->close(0, core::as_bytes(std::string_view("transfer failed")));
    }
    if (round % 4 == 0) host.cancel();
    p.tx->close(0, {});
  }
  EXPECT_EQ(refused, kRounds / 2);
  EXPECT_TRUE(std::filesystem::is_empty(out.path()));
  // Lets the cancellations and pump ends that closing started finish.
  rt.block_on(rt::sleep_for(300ms));
}

}  // namespace
}  // namespace zorva::agent
