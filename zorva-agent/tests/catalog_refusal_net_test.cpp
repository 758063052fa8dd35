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

#include <gtest/gtest.h>

#include "quic_loopback.hpp"

#include <chrono>

namespace zorva::agent {
namespace {

using namespace std::chrono_literals;
using zorva::test::TempDir;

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
  loopback::LoopbackQuic quic(rt);
  ASSERT_TRUE(quic.ok());
  TempDir out;

  constexpr int kRounds = 40;
  int refused = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto [tx_conn, rx_conn] = quic.connect();
    ASSERT_TRUE(tx_conn && rx_conn);
    struct {
      std::shared_ptr<transport::PeerConn> tx, rx;
    } p{std::make_shared<transport::QuicConn>(tx_conn, quic.client()),
        std::make_shared<transport::QuicConn>(rx_conn, quic.server())};
    auto heard = std::make_shared<rt::OneShot<std::string>>();
    rt::Task host = rt::spawn(rt.executor(), bad_host(p.tx, round % 2 == 1, heard));
    auto r = rt.block_on([](std::shared_ptr<transport::PeerConn> conn,
                            std::filesystem::path dir) -> rt::Awaitable<Result<std::vector<std::string>>> {
      PeerLink link;
      link.transport = conn;
      link.role = true;
      ReceiveSessionArgs a;
      a.link = &link;
      a.sink = std::make_shared<LocalSink>(dir, "catalog-refusal-net-test-code");
      a.progress = std::make_shared<TransferProgress>();
      a.completed = std::make_shared<CompletedFiles>();
      a.select = select_all_files(std::make_shared<SelectionMemory>(), a.completed);
      co_return co_await receive_session(std::move(a));
    }(p.rx, out.path()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "bad_catalog: file 0 (\"../outside/x.bin\"): its chunk size 1 is out of range (65536 to 67108864 bytes)");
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
