// Files sent with forward error correction by the command-line send and
// receive sessions over a real QUIC connection on loopback: they arrive whole
// with and without datagram loss, a relayed link carries them on streams,
// and the receiving side's failures (no datagrams, the test stop with its
// resume, a link without datagrams) end the file with their texts.
#include <zorva/agent/error_code.hpp>
#include <zorva/agent/fec.hpp>
#include <zorva/agent/fec_datagrams.hpp>
#include <zorva/agent/host_session.hpp>
#include <zorva/agent/hosted_files.hpp>
#include <zorva/agent/receive_session.hpp>
#include <zorva/agent/send_session.hpp>
#include <zorva/test/support.hpp>
#include <zorva/transport/quic_config.hpp>
#include <zorva/transport/quic_conn.hpp>
#include <zorva/transport/quic_endpoint.hpp>
#include <zorva/transport/udp_socket.hpp>

#include <gtest/gtest.h>

#include "quic_loopback.hpp"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>

namespace zorva::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorva::test::TempDir;

constexpr std::uint64_t kChunk = 262'144;  // K = 256 source symbols
constexpr std::uint64_t kFirstBatch = 256 + 5;  // K plus R at the default overhead

using zorva::test::EnvVar;

// The receiver's datagrams as the FEC path reads them: counted, and dropped
// where `drop` says so.
class TapLink final : public DatagramLink {
 public:
  using Rule = std::function<bool(const std::vector<std::uint8_t>&)>;
  TapLink(std::shared_ptr<DatagramLink> inner, Rule drop) : inner_(std::move(inner)), drop_(std::move(drop)) {}
  std::size_t max_datagram_size() const override { return inner_->max_datagram_size(); }
  rt::Awaitable<Status> send_datagram(transport::ByteSpan d) override { return inner_->send_datagram(d); }
  rt::Awaitable<Result<std::vector<std::uint8_t>>> recv_datagram() override {
    for (;;) {
      auto d = co_await inner_->recv_datagram();
      if (!d) co_return d;
      ++seen;
      if (drop_ && drop_(*d)) {
        ++dropped;
        continue;
      }
      co_return d;
    }
  }
  std::atomic<std::uint64_t> seen{0}, dropped{0};

 private:
  std::shared_ptr<DatagramLink> inner_;
  Rule drop_;
};

std::int64_t chunk_of(const std::vector<std::uint8_t>& d) {
  if (d.size() < FEC_HEADER_LEN) return -1;
  std::uint64_t v = 0;
  for (int i = 17; i < 25; ++i) v = v << 8 | d[i];
  return static_cast<std::int64_t>(v);
}

// Lets cancelled tasks and closing connections finish before the runtime goes.
struct TestRuntime : rt::Runtime {
  TestRuntime() : rt::Runtime(2) {}
  ~TestRuntime() { block_on(rt::sleep_for(300ms)); }
};

// One QUIC connection between two loopback endpoints, as the peer links of
// the sender (the dialer) and the receiver.
struct QuicLinks {
  PeerLink tx, rx;
  std::shared_ptr<TapLink> tap;
};

QuicLinks quic_links_on(loopback::LoopbackQuic& quic, TapLink::Rule drop) {
  EXPECT_TRUE(quic.ok());
  auto [tx_conn, rx_conn] = quic.ok() ? quic.connect() : loopback::QuicPair{};
  auto client = quic.client();
  auto server = quic.server();
  QuicLinks l;
  if (!tx_conn || !rx_conn) {
    ADD_FAILURE() << "no loopback QUIC connection";
    return l;
  }
  l.tx.transport = std::make_shared<transport::QuicConn>(tx_conn, client);
  l.tx.datagrams = quic_datagram_link(tx_conn);
  l.rx.transport = std::make_shared<transport::QuicConn>(rx_conn, server);
  l.tap = std::make_shared<TapLink>(quic_datagram_link(rx_conn), std::move(drop));
  l.rx.datagrams = l.tap;
  l.rx.role = true;
  return l;
}

QuicLinks quic_links(rt::Runtime& rt, TapLink::Rule drop) {
  loopback::LoopbackQuic quic(rt);
  return quic_links_on(quic, std::move(drop));
}

struct Attempt {
  Status sent = fail("not run");
  Result<std::vector<std::string>> received = fail("not run");
  std::shared_ptr<TransferProgress> rx_progress = std::make_shared<TransferProgress>();
};

// The receiving session on the links, every file selected, to its end.
void receive_all(TestRuntime& rt, QuicLinks& links, const fs::path& out, const std::string& code, Attempt& at) {
  rt.block_on([](PeerLink* link, fs::path dir, std::string code, std::shared_ptr<TransferProgress> progress,
                 Result<std::vector<std::string>>* result) -> rt::Awaitable<void> {
    ReceiveSessionArgs a;
    a.link = link;
    a.sink = std::make_shared<LocalSink>(dir, code);
    a.progress = std::move(progress);
    a.completed = std::make_shared<CompletedFiles>();
    a.select = select_all_files(std::make_shared<SelectionMemory>(), a.completed);
    *result = co_await receive_session(std::move(a));
  }(&links.rx, out, code, at.rx_progress, &at.received));
}

// Both sessions on the links, to their end.
Attempt run_attempt(TestRuntime& rt, QuicLinks& links, const fs::path& src, const fs::path& out) {
  Attempt at;
  auto tx = rt::spawn(rt.executor(), [](std::string p, PeerLink* link, Status* result) -> rt::Awaitable<void> {
    SendSessionArgs a;
    a.paths = {std::move(p)};
    a.link = link;
    a.progress = std::make_shared<TransferProgress>();
    *result = co_await send_session(std::move(a));
  }(src.string(), &links.tx, &at.sent));
  receive_all(rt, links, out, "fec-quic-test-code", at);
  if (!at.received) links.rx.transport->close(0, {});  // the sender may still wait for an answer
  rt.block_on(tx.join());
  links.tx.transport->close(0, {});
  links.rx.transport->close(0, {});
  return at;
}

rt::Awaitable<bool> confirmed() { co_return true; }

// A one-to-many host's session with the receiver on the links, to their end.
Attempt run_host_attempt(TestRuntime& rt, QuicLinks& links, std::shared_ptr<HostedFiles> hosted,
                         std::shared_ptr<StalledPaths> stalled, const fs::path& out) {
  Attempt at;
  HostSessionArgs h;
  h.conn = links.tx.transport;
  h.datagrams = links.tx.datagrams;
  h.hosted = std::move(hosted);
  h.progress = std::make_shared<TransferProgress>();
  h.confirm_sas = confirmed;
  h.stalled_paths = std::move(stalled);
  auto tx = rt::spawn(rt.executor(), [](HostSessionArgs h, Status* result) -> rt::Awaitable<void> {
    *result = co_await host_session(std::move(h));
  }(std::move(h), &at.sent));
  receive_all(rt, links, out, "fec-quic-host-code", at);
  links.rx.transport->close(0, {});
  rt.block_on(tx.join());
  links.tx.transport->close(0, {});
  return at;
}

class FecOverQuic : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = t_.path() / "src" / "d";
    out_ = t_.path() / "out";
    fs::create_directories(out_);
    big_ = zorva::test::random_bytes(10 * kChunk + 123, 3);
    zorva::test::write_file(src_ / "zeta.bin", big_);
    zorva::test::write_file(src_ / "note.txt", "one short chunk");
    zorva::test::write_file(src_ / "empty.bin", "");
  }
  void expect_delivered() const {
    EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(out_ / "d" / "zeta.bin"), big_), "");
    EXPECT_EQ(zorva::test::read_file(out_ / "d" / "note.txt"), "one short chunk");
    EXPECT_TRUE(fs::exists(out_ / "d" / "empty.bin"));
    EXPECT_FALSE(fs::exists(out_ / "d" / "zeta.bin.zorva-resume"));
  }

  TempDir t_;
  fs::path src_, out_;
  std::string big_;
  EnvVar fec_{"ZORVA_FEC", "1"};
  EnvVar chunk_{"ZORVA_MC_CHUNK", "262144"};
};

TEST_F(FecOverQuic, FilesArriveWholeWithAndWithoutLoss) {
  struct Case {
    const char* name;
    const char* drop_every;  // the sender leaves out every n-th datagram
    bool lose_chunk_batch;   // the receiver loses chunk 1's whole first batch
  } cases[] = {{"clean", nullptr, false}, {"every 7th lost", "7", false}, {"a whole batch lost", "5", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(out_);
    fs::create_directories(out_);
    EnvVar drop("ZORVA_TEST_FEC_DROP_EVERY", k.drop_every);
    auto lost = std::make_shared<std::atomic<std::uint64_t>>(0);
    TapLink::Rule rule;
    if (k.lose_chunk_batch)
      rule = [lost](const std::vector<std::uint8_t>& d) {
        return chunk_of(d) == 1 && lost->fetch_add(1) < kFirstBatch;
      };
    TestRuntime rt;
    auto links = quic_links(rt, rule);
    if (!links.tap) return;
    Attempt at = run_attempt(rt, links, src_, out_);
    ASSERT_TRUE(at.sent) << at.sent.error().text;
    ASSERT_TRUE(at.received) << at.received.error().text;
    EXPECT_EQ(at.received->size(), 3u);
    expect_delivered();
    // The chunks came as datagrams, none on a data stream.
    EXPECT_GE(links.tap->seen.load(), 10 * (kChunk / 1024));
    if (k.lose_chunk_batch) {
      EXPECT_GE(links.tap->dropped.load(), kFirstBatch);
    }
    // The last file received (catalog order) is the big one.
    EXPECT_EQ(at.rx_progress->last_file_bytes.load(), big_.size());
    EXPECT_GT(at.rx_progress->last_file_ms.load(), 0u);
    EXPECT_EQ(at.rx_progress->recv_bytes.load(), big_.size() + 15);
  }
}

// Chunks of the largest size the plane takes (4 MiB: eight source blocks,
// slow to encode), with every 7th datagram lost: repair requests that pile up
// while the sender prepares repairs must not starve the file.
TEST_F(FecOverQuic, LargestChunksArriveWhole) {
  EnvVar chunk("ZORVA_MC_CHUNK", "4194304");
  EnvVar drop("ZORVA_TEST_FEC_DROP_EVERY", "7");
  const std::string big = zorva::test::random_bytes(3 * 4'194'304 + 77, 5);
  zorva::test::write_file(src_ / "zeta.bin", big);
  TestRuntime rt;
  auto links = quic_links(rt, {});
  if (!links.tap) return;
  Attempt at = run_attempt(rt, links, src_, out_);
  ASSERT_TRUE(at.sent) << at.sent.error().text;
  ASSERT_TRUE(at.received) << at.received.error().text;
  EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(out_ / "d" / "zeta.bin"), big), "");
  EXPECT_GE(links.tap->seen.load(), 3u * 4096);
}

TEST_F(FecOverQuic, RelayedLinkCarriesTheFilesOnStreams) {
  TestRuntime rt;
  auto links = quic_links(rt, {});
  if (!links.tap) return;
  links.tx.relayed = links.rx.relayed = true;
  Attempt at = run_attempt(rt, links, src_, out_);
  ASSERT_TRUE(at.sent) << at.sent.error().text;
  ASSERT_TRUE(at.received) << at.received.error().text;
  expect_delivered();
  EXPECT_EQ(links.tap->seen.load(), 0u);
}

TEST_F(FecOverQuic, ReceiverFailuresEndTheFileWithTheirTexts) {
  {
    SCOPED_TRACE("receiver link without datagrams");
    TestRuntime rt;
    auto links = quic_links(rt, {});
    if (!links.tap) return;
    links.rx.datagrams = nullptr;
    Attempt at = run_attempt(rt, links, src_, out_);
    ASSERT_FALSE(at.received);
    EXPECT_EQ(at.received.error().text, "sender requested fec mode without its prerequisites");
    ASSERT_FALSE(at.sent);
    EXPECT_NE(at.sent.error().text.find("invalid fec mode"), std::string::npos) << at.sent.error().text;
  }
  {
    SCOPED_TRACE("no datagram arrives");
    EnvVar idle("ZORVA_CHUNK_TIMEOUT_SECS", "1");
    TestRuntime rt;
    auto links = quic_links(rt, [](const std::vector<std::uint8_t>&) { return true; });
    if (!links.tap) return;
    Attempt at = run_attempt(rt, links, src_, out_);
    ASSERT_FALSE(at.received);
    EXPECT_EQ(at.received.error().code, kDatagramsStalled);
    EXPECT_EQ(at.received.error().text, "fec_stalled: forward error correction made no progress on this path "
            "for 1s; the transfer goes on over streams");
    EXPECT_FALSE(at.sent);
    EXPECT_GT(links.tap->dropped.load(), 0u);
  }
  {
    SCOPED_TRACE("test stop, then resume");
    fs::remove_all(out_);
    fs::create_directories(out_);
    {
      EnvVar stop("ZORVA_TEST_STOP_AFTER_CHUNKS", "3");
      TestRuntime rt;
      auto links = quic_links(rt, {});
      if (!links.tap) return;
      Attempt at = run_attempt(rt, links, src_, out_);
      ASSERT_FALSE(at.received);
      EXPECT_EQ(at.received.error().text, "test_interrupt: simulated interruption");
      EXPECT_FALSE(at.sent);
      EXPECT_TRUE(fs::exists(out_ / "d" / "zeta.bin.zorva-resume"));
    }
    TestRuntime rt;
    auto links = quic_links(rt, {});
    if (!links.tap) return;
    Attempt at = run_attempt(rt, links, src_, out_);
    ASSERT_TRUE(at.sent) << at.sent.error().text;
    ASSERT_TRUE(at.received) << at.received.error().text;
    expect_delivered();
    // The chunks committed before the stop were kept and not sent again.
    EXPECT_GE(at.rx_progress->resumed_bytes.load(), 3 * kChunk);
    EXPECT_LE(at.rx_progress->recv_bytes.load(), big_.size() + 15 - 3 * kChunk);
  }
}

// A host whose receiver found the datagrams stuck remembers it: the same
// receiver's next link carries the files over streams, and they arrive whole
// on a path that drops every datagram.
TEST_F(FecOverQuic, AHostSendsAReceiverWhosePathStalledOverStreamsOnItsNextLink) {
  EnvVar idle("ZORVA_CHUNK_TIMEOUT_SECS", "1");
  auto hosted = HostedFiles::create();
  auto built = hosted->build_catalog(src_.string());
  ASSERT_TRUE(built) << built.error().text;
  ASSERT_TRUE(hash_pending_files(built->to_hash, hosted).empty());
  auto stalled = std::make_shared<StalledPaths>();
  TestRuntime rt;
  loopback::LoopbackQuic quic(rt);
  const auto drop_all = [](const std::vector<std::uint8_t>&) { return true; };
  {
    SCOPED_TRACE("the first link: every datagram lost");
    auto links = quic_links_on(quic, drop_all);
    if (!links.tap) return;
    Attempt at = run_host_attempt(rt, links, hosted, stalled, out_);
    ASSERT_FALSE(at.received);
    EXPECT_EQ(at.received.error().code, kDatagramsStalled) << at.received.error().text;
    ASSERT_FALSE(at.sent);
    EXPECT_EQ(at.sent.error().code, kDatagramsStalled) << at.sent.error().text;
    EXPECT_GT(links.tap->dropped.load(), 0u);
    const auto peer = links.tx.transport->peer_fingerprint();
    ASSERT_TRUE(peer);
    EXPECT_TRUE(stalled->marked(*peer));
  }
  {
    SCOPED_TRACE("the next link of the same receiver");
    auto links = quic_links_on(quic, drop_all);
    if (!links.tap) return;
    Attempt at = run_host_attempt(rt, links, hosted, stalled, out_);
    ASSERT_TRUE(at.received) << at.received.error().text;
    expect_delivered();
    EXPECT_EQ(links.tap->seen.load(), 0u);
  }
}

}  // namespace
}  // namespace zorva::agent
