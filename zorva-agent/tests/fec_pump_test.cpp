// The asynchronous FEC shells on the runtime: a file crosses an in-memory
// lossy link between fec_send_pump and fec_receive, and both end as the
// receiver's frames and failures say.
#include <zorva/agent/fec_pump.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include <zorva/core/blake3.hpp>

#include "fec_test_support.hpp"

namespace zorva::agent {
namespace {

using namespace std::chrono_literals;
using fec_test::MemoryChunkSource;
using fec_test::test_nonce;

// Both directions of one file's link: datagrams sender -> receiver, control
// frames receiver -> sender.
struct Link {
  explicit Link(std::uint32_t seed) : rng(seed) {}
  std::mutex mu;
  std::mt19937 rng;
  double loss = 0;
  bool drop_all = false;
  rt::Channel<std::vector<std::uint8_t>> datagrams;
  rt::Channel<FecControlFrame> control;
};

class SendSide final : public FecSendIo {
 public:
  explicit SendSide(Link& l) : link_(l) {}
  rt::Awaitable<Status> send_batch(std::uint64_t index, const FecPacketBatch& batch, std::uint64_t drop) override {
    for (auto& d : fec_batch_datagrams(test_nonce(), index, batch, drop)) {
      ++datagrams;
      std::lock_guard lock(link_.mu);
      if (link_.drop_all || std::uniform_real_distribution<double>(0, 1)(link_.rng) < link_.loss) continue;
      link_.datagrams.try_send(std::move(d));
    }
    co_return Status{};
  }
  rt::Awaitable<Result<FecControlFrame>> read_frame() override {
    auto f = co_await link_.control.recv();
    if (!f) co_return fail("stream closed");
    co_return std::move(*f);
  }
  void on_chunk_sent(std::uint64_t, std::uint64_t length) override { bytes_sent += length; }
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> datagrams{0};

 private:
  Link& link_;
};

class ReceiveSide final : public FecReceiveIo {
 public:
  explicit ReceiveSide(Link& l) : link_(l) {}
  rt::Awaitable<Result<std::vector<std::uint8_t>>> recv_datagram() override {
    auto d = co_await link_.datagrams.recv();
    if (!d) co_return fail("connection closed by peer");
    co_return std::move(*d);
  }
  rt::Awaitable<Status> send_frame(std::uint8_t kind, std::string body) override {
    link_.control.try_send(FecControlFrame{kind, std::move(body)});
    co_return Status{};
  }

 private:
  Link& link_;
};

class MemoryFile final : public FecChunkWriter, public FecChunkState {
 public:
  MemoryFile(const MemoryChunkSource& src) : geometry_(src.geometry()), data_(src.data().size(), 0) {
    for (std::uint64_t c = 0; c < geometry_.chunk_count; ++c) {
      const auto len = fec_chunk_length(geometry_, static_cast<std::int64_t>(c));
      cvs_.push_back(core::blake3_subtree_cv(std::span(src.data()).subspan(c * geometry_.chunk_size, len),
                                             c * geometry_.chunk_size / 1024));
    }
  }
  bool try_claim(std::uint64_t index) override {
    std::lock_guard lock(mu_);
    return !done_.count(index) && claimed_.insert(index).second;
  }
  void release(std::uint64_t index) override {
    std::lock_guard lock(mu_);
    claimed_.erase(index);
  }
  std::optional<FecFailure> write_chunk(std::uint64_t index, std::span<const std::uint8_t> data) override {
    if (auto st = fec_verify_chunk(index, geometry_.chunk_size, data, cvs_[index]); !st)
      return FecFailure{"hash_mismatch", st.error().text};
    std::copy(data.begin(), data.end(), data_.begin() + index * geometry_.chunk_size);
    std::lock_guard lock(mu_);
    done_.insert(index);
    return std::nullopt;
  }
  bool chunk_is_done(std::uint64_t index) const override {
    std::lock_guard lock(mu_);
    return done_.count(index) != 0;
  }
  std::uint64_t done_chunk_count() const override {
    std::lock_guard lock(mu_);
    return done_.size();
  }
  const std::vector<std::uint8_t>& data() const { return data_; }

 private:
  FecGeometry geometry_;
  std::vector<std::uint8_t> data_;
  std::vector<core::Hash> cvs_;
  mutable std::mutex mu_;
  std::set<std::uint64_t> done_, claimed_;
};

struct Outcome {
  Status sent;
  FecReceiveResult received;
  std::uint64_t datagrams = 0;  // the sender sent
};

rt::Awaitable<void> receive_and_finish(ReceiveSide& io, MemoryFile& file, FecReceiverConfig config,
                                       rt::Channel<bool>& pause, FecReceiveResult& out) {
  out = co_await fec_receive(io, file, file, config, pause);
  // What the receiver's file loop does next.
  if (out.paused) {
    co_await io.send_frame(FEC_FRAME_PROTO_ERROR, "{\"code\":\"paused\",\"message\":\"paused by client\"}");
  } else if (out.failure) {
    co_await io.send_frame(FEC_FRAME_PROTO_ERROR,
                           "{\"code\":\"" + out.failure->code + "\",\"message\":\"" + out.failure->message + "\"}");
  } else {
    co_await io.send_frame(FEC_FRAME_DONE, "{\"ok\":true,\"rootHash\":\"00\",\"message\":null}");
  }
}

rt::Awaitable<Outcome> transfer(Link& link, MemoryChunkSource& src, MemoryFile& file, FecReceiverConfig config,
                                rt::Channel<bool>& pause, unsigned workers) {
  SendSide send_io(link);
  ReceiveSide recv_io(link);
  Outcome out;
  rt::Task receiver = rt::spawn(co_await boost::asio::this_coro::executor,
                                receive_and_finish(recv_io, file, config, pause, out.received));
  FecSendPumpArgs args;
  args.source = std::shared_ptr<const FecChunkSource>(&src, [](const FecChunkSource*) {});
  for (std::uint64_t c = 0; c < src.geometry().chunk_count; ++c) args.queue.push_back(c);
  args.workers = workers;
  args.overhead_pct = FEC_DEFAULT_OVERHEAD_PCT;
  out.sent = co_await fec_send_pump(send_io, std::move(args));
  out.datagrams = send_io.datagrams;
  // A sender that gave up closes the connection's datagrams.
  if (!out.sent) link.datagrams.close();
  co_await receiver.join();
  co_return out;
}

FecReceiverConfig config_for(const MemoryChunkSource& src, FecClock::duration idle = 20s) {
  return {src.geometry(), test_nonce(), idle, 0};
}

TEST(FecPump, FileCrossesALossyLinkWithSeveralWorkers) {
  rt::Runtime runtime(2, 4);
  Link link(5);
  link.loss = 0.01;
  MemoryChunkSource src(fec_test::random_bytes(9 * 1048576 + 4321, 3), 1048576);
  MemoryFile file(src);
  rt::Channel<bool> pause;
  const Outcome out = runtime.block_on(transfer(link, src, file, config_for(src), pause, 4));
  ASSERT_TRUE(out.sent) << out.sent.error().text;
  EXPECT_FALSE(out.received.paused);
  EXPECT_FALSE(out.received.failure);
  EXPECT_TRUE(file.data() == src.data());
}

// A queue of one datagram: the reader waits for room before almost every
// datagram, and the file still crosses; a pause asked for meanwhile still
// reaches the receiver.
TEST(FecPump, ShortDatagramQueueStillCarriesTheFileAndThePause) {
  for (const bool pausing : {false, true}) {
    rt::Runtime runtime(2, 4);
    Link link(pausing ? 11 : 10);
    link.loss = 0.01;
    MemoryChunkSource src(fec_test::random_bytes(6 * 262144 + 77, 12), 262144);
    MemoryFile file(src);
    rt::Channel<bool> pause;
    if (pausing) pause.close();
    FecReceiverConfig config = config_for(src);
    config.queued_datagrams = 1;
    const Outcome out = runtime.block_on(transfer(link, src, file, config, pause, 4));
    EXPECT_FALSE(out.received.failure) << pausing;
    if (pausing) {
      EXPECT_TRUE(out.received.paused);
      ASSERT_FALSE(out.sent);
      EXPECT_EQ(out.sent.error().text, "__zorva_paused__");
    } else {
      ASSERT_TRUE(out.sent) << out.sent.error().text;
      EXPECT_FALSE(out.received.paused);
      EXPECT_TRUE(file.data() == src.data());
    }
  }
}

// On a link that loses nothing each chunk goes out once, with the repair of
// its own length: a small file in 4 MiB chunks sends a few datagrams, not
// the 81 repair symbols of a whole chunk.
TEST(FecPump, FirstBatchesCarryTheRepairOfTheirOwnLength) {
  struct Case {
    std::uint64_t size, chunk_size;
    std::uint64_t datagrams;  // sum of K + R over the chunks
  };
  const Case cases[] = {
      {4096, 4194304, 4 + 2},
      {100, 4194304, 1 + 2},
      {2 * 262144 + 51200, 262144, 2 * (256 + 5) + 50 + 2},  // a short last chunk
  };
  for (const Case& c : cases) {
    rt::Runtime runtime(2, 2);
    Link link(12);
    MemoryChunkSource src(fec_test::random_bytes(c.size, 13), c.chunk_size);
    MemoryFile file(src);
    rt::Channel<bool> pause;
    const Outcome out = runtime.block_on(transfer(link, src, file, config_for(src), pause, 2));
    ASSERT_TRUE(out.sent) << out.sent.error().text;
    EXPECT_TRUE(file.data() == src.data()) << c.size;
    EXPECT_EQ(out.datagrams, c.datagrams) << c.size;
  }
}

TEST(FecPump, PauseEndsBothSides) {
  rt::Runtime runtime(2, 2);
  Link link(6);
  link.drop_all = true;  // nothing arrives; the receiver waits
  MemoryChunkSource src(fec_test::random_bytes(4 * 65536, 4), 65536);
  MemoryFile file(src);
  rt::Channel<bool> pause;
  pause.close();
  const Outcome out = runtime.block_on(transfer(link, src, file, config_for(src), pause, 1));
  EXPECT_TRUE(out.received.paused);
  ASSERT_FALSE(out.sent);
  EXPECT_EQ(out.sent.error().text, "__zorva_paused__");
}

TEST(FecPump, ReceiverFailureReachesTheSender) {
  rt::Runtime runtime(2, 2);
  Link link(7);
  link.drop_all = true;
  MemoryChunkSource src(fec_test::random_bytes(2 * 65536, 5), 65536);
  MemoryFile file(src);
  rt::Channel<bool> pause;
  const Outcome out = runtime.block_on(transfer(link, src, file, config_for(src, 1s), pause, 2));
  ASSERT_TRUE(out.received.failure);
  EXPECT_EQ(*out.received.failure, (FecFailure{"fec_stalled", "forward error correction made no progress on this path "
            "for 1s; the transfer goes on over streams", true}));
  ASSERT_FALSE(out.sent);
  EXPECT_EQ(out.sent.error().code, kFecStalled);
  EXPECT_EQ(out.sent.error().text, "peer error: fec_stalled forward error correction made no progress on this path "
            "for 1s; the transfer goes on over streams");
}

TEST(FecPump, ChunkReadFailureEndsThePump) {
  rt::Runtime runtime(2, 2);
  Link link(8);
  MemoryChunkSource src(fec_test::random_bytes(3 * 65536, 6), 65536);
  src.truncate_view(65536 + 10);
  MemoryFile file(src);
  rt::Channel<bool> pause;
  const Outcome out = runtime.block_on(transfer(link, src, file, config_for(src), pause, 1));
  ASSERT_FALSE(out.sent);
  EXPECT_EQ(out.sent.error().text, "fec read chunk 1: short chunk read");
  ASSERT_TRUE(out.received.failure);
  EXPECT_EQ(*out.received.failure, (FecFailure{"io_error", "fec datagram plane closed: connection closed by peer"}));
}

}  // namespace
}  // namespace zorva::agent

namespace zorva::agent {
namespace {

// A sender whose repair batches are slow to go out, facing a receiver that
// asked again and again for one chunk, then acknowledged it and said Done.
class SlowRepairs final : public FecSendIo {
 public:
  explicit SlowRepairs(std::vector<FecControlFrame> script) {
    for (auto& f : script) frames_.try_send(std::move(f));
  }
  rt::Awaitable<Status> send_batch(std::uint64_t, const FecPacketBatch& batch, std::uint64_t) override {
    if (!batch.ids.empty() && batch.ids.front().esi >= 64) {
      ++repair_batches;
      co_await rt::sleep_for(100ms);
    }
    co_return Status{};
  }
  rt::Awaitable<Result<FecControlFrame>> read_frame() override {
    auto f = co_await frames_.recv();
    if (!f) co_return fail("stream closed");
    co_return std::move(*f);
  }
  void on_chunk_sent(std::uint64_t, std::uint64_t) override {}
  void push(FecControlFrame f) { frames_.try_send(std::move(f)); }
  // Frames of the script nobody read.
  std::size_t frames_left() {
    std::size_t n = 0;
    while (frames_.try_recv()) ++n;
    return n;
  }
  std::atomic<int> repair_batches{0};

 private:
  rt::Channel<FecControlFrame> frames_;
};

TEST(FecPump, QueuedRepairRequestsAreServedOnceAndDoneEndsTheServing) {
  rt::Runtime runtime(2, 2);
  auto src = std::make_shared<MemoryChunkSource>(fec_test::random_bytes(65536, 9), 65536);  // K = 64
  std::vector<FecControlFrame> script;
  for (int i = 0; i < 8; ++i) script.push_back({FEC_FRAME_FEC_NACK, fec_nack_body(std::vector<FecNackEntry>{{0, 70}})});
  script.push_back({FEC_FRAME_ACK, fec_ack_body(0, 1, std::nullopt)});
  script.push_back({FEC_FRAME_FEC_NACK, fec_nack_body(std::vector<FecNackEntry>{{0, 70}})});
  script.push_back({FEC_FRAME_DONE, R"({"ok":true,"rootHash":")" + std::string(64, '0') + R"(","message":""})"});
  SlowRepairs io(std::move(script));
  FecSendPumpArgs args;
  args.source = src;
  args.queue = {0};
  const Status st = runtime.block_on(fec_send_pump(io, std::move(args)));
  ASSERT_TRUE(st) << st.error().text;
  // At most the first request goes out before the rest are seen; those are
  // merged into one more batch at most, and nothing follows the Ack.
  EXPECT_LE(io.repair_batches.load(), 2);
}

// The receiver's Done and the end of its control stream come together: the
// pump reads up to the Done, and leaves what follows to the session, which
// waits for the receiver's end (a pump that read on took it, and the session
// waited its full time for an end that had come).
TEST(FecPump, FramesAfterTheReceiversEndAreLeftToTheSession) {
  rt::Runtime runtime(2, 2);
  const std::string done = R"({"ok":true,"rootHash":")" + std::string(64, '0') + R"(","message":""})";
  const std::string refused = R"({"code":"io_error","message":"disk full"})";
  for (const auto& [kind, body] : {std::pair{FEC_FRAME_DONE, done}, std::pair{FEC_FRAME_PROTO_ERROR, refused}}) {
    auto src = std::make_shared<MemoryChunkSource>(fec_test::random_bytes(65536, 9), 65536);
    std::vector<FecControlFrame> script;
    script.push_back({FEC_FRAME_ACK, fec_ack_body(0, 1, std::nullopt)});
    script.push_back({kind, body});
    script.push_back({FEC_FRAME_ACK, fec_ack_body(0, 1, std::nullopt)});  // the next file's
    script.push_back({FEC_FRAME_DONE, done});
    SlowRepairs io(std::move(script));
    FecSendPumpArgs args;
    args.source = src;
    args.queue = {0};
    const Status st = runtime.block_on(fec_send_pump(io, std::move(args)));
    EXPECT_EQ(static_cast<bool>(st), kind == FEC_FRAME_DONE);
    EXPECT_EQ(io.frames_left(), 2u);
  }
}

rt::Awaitable<void> push_later(SlowRepairs& io, FecControlFrame f) {
  co_await rt::sleep_for(3s);
  io.push(std::move(f));
}

// Once every chunk is acknowledged the next file may be announced, before
// the receiver's Done (which waits for the file's check and commit): the
// pump says so once, and not when the file ends before that.
TEST(FecPump, TheNextFileIsToldOnceEveryChunkIsAcknowledged) {
  rt::Runtime runtime(2, 2);
  const std::string done = R"({"ok":true,"rootHash":")" + std::string(64, '0') + R"(","message":""})";
  const std::string refused = R"({"code":"io_error","message":"disk full"})";
  struct Case {
    const char* name;
    std::vector<FecControlFrame> script;  // the receiver's frames before any Done
    int told;
    bool ok;
  };
  const Case cases[] = {
      {"both chunks acknowledged: told, then the Done",
       {{FEC_FRAME_ACK, fec_ack_body(0, 1, std::nullopt)},
        {FEC_FRAME_ACK, fec_ack_body(9, 1, std::nullopt)},
        {FEC_FRAME_ACK, fec_ack_body(1, 2, std::nullopt)}},
       1,
       true},
      {"one chunk acknowledged, then the receiver failed",
       {{FEC_FRAME_ACK, fec_ack_body(0, 1, std::nullopt)}, {FEC_FRAME_PROTO_ERROR, refused}},
       0,
       false},
  };
  for (const Case& c : cases) {
    auto src = std::make_shared<MemoryChunkSource>(fec_test::random_bytes(2 * 65536, 3), 65536);
    SlowRepairs io(c.script);
    FecSendPumpArgs args;
    args.source = src;
    args.queue = {0, 1};
    int told = 0;
    // The Done comes only after the pump said so; a pump that never says so
    // gets it a while later.
    args.on_all_acknowledged = [&]() -> rt::Awaitable<void> {
      ++told;
      io.push({FEC_FRAME_DONE, done});
      co_return;
    };
    const Status st = runtime.block_on([&]() -> rt::Awaitable<Status> {
      auto ex = co_await rt::asio::this_coro::executor;
      rt::Task late = rt::spawn(ex, push_later(io, {FEC_FRAME_DONE, done}));
      auto r = co_await fec_send_pump(io, std::move(args));
      late.cancel();
      co_await late.join();
      co_return r;
    }());
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.name;
    EXPECT_EQ(told, c.told) << c.name;
  }
}

}  // namespace
}  // namespace zorva::agent
