#include <zorva/agent/speedtest_receiver.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <limits>

namespace zorva::agent {

namespace {

using Clock = std::chrono::steady_clock;

struct Shared {
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> sampler_stop{false};
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

rt::Awaitable<void> sample_peak_rate(std::shared_ptr<Shared> s, std::chrono::milliseconds period,
                                     std::shared_ptr<rt::OneShot<double>> out) {
  std::deque<std::pair<Clock::time_point, std::uint64_t>> ring;
  double peak = 0;
  for (;;) {
    const auto now = Clock::now();
    const std::uint64_t got = s->received.load();
    ring.emplace_back(now, got);
    if (ring.size() > 6) ring.pop_front();
    const auto [t0, r0] = ring.front();
    const double span = seconds(now - t0);
    if (got > r0 && span >= 0.4) {
      const double candidate = static_cast<double>(got - r0) / span;
      peak = std::isnan(peak) ? candidate : std::max(peak, candidate);
    }
    if (s->sampler_stop) break;
    co_await rt::sleep_for(period);
  }
  out->set(peak);
}

rt::Awaitable<void> read_pump(std::unique_ptr<transport::PeerRecv> stream,
                              std::shared_ptr<rt::Channel<std::size_t>> out) {
  std::vector<std::uint8_t> buf(262'144);
  for (;;) {
    auto n = co_await stream->read(buf);
    if (!n || *n == 0) break;
    if (!co_await out->send(*n)) co_return;
  }
  out->close();
}

// `head`: the bytes read from the stream before the drain started.
rt::Awaitable<void> drain_stream(std::unique_ptr<transport::PeerRecv> stream, std::size_t head, std::shared_ptr<Shared> s,
                                 std::shared_ptr<TransferProgress> progress, std::chrono::milliseconds poll,
                                 std::shared_ptr<rt::OneShot<std::uint64_t>> out) {
  auto ex = co_await rt::asio::this_coro::executor;
  auto reads = std::make_shared<rt::Channel<std::size_t>>(1);
  rt::Task pump = rt::spawn(ex, read_pump(std::move(stream), reads));
  std::uint64_t total = head;
  s->received += head;
  progress->done_bytes += head;
  progress->moved_bytes += head;
  while (!progress->speed_test_cancel) {
    auto r = co_await reads->recv_for(poll);
    if (r.status == rt::RecvStatus::Timeout) continue;
    if (r.status == rt::RecvStatus::Closed) break;
    const std::uint64_t n = *r.value;
    total += n;
    s->received += n;
    progress->done_bytes += n;
    progress->moved_bytes += n;
  }
  reads->close();
  out->set(total);
}

rt::Awaitable<void> accept_one(std::shared_ptr<transport::PeerConn> link,
                               std::shared_ptr<rt::OneShot<std::shared_ptr<Result<transport::BiStream>>>> out) {
  auto r = co_await link->accept_bi();
  out->set(std::make_shared<Result<transport::BiStream>>(std::move(r)));
}

// The host writes nothing but the byte 'Z' (0x5A) on the streams of its
// plan. Another stream can reach the link first: a data lane of a file
// that the host finished only after the file had ended here (it starts with
// the file's random tag, or a chunk record). Taken as one of the plan's, it
// would leave one of those untaken, and the host writing into it for ever.
// The first bytes of a stream tell which it is.
constexpr std::size_t kLook = 16;

struct FirstLook {
  std::unique_ptr<transport::PeerRecv> stream;
  std::size_t bytes = 0;  // read, at most kLook
  bool of_plan = true;    // all of them 'Z' (also none: an empty share)
};

rt::Awaitable<void> look_one(std::unique_ptr<transport::PeerRecv> stream,
                             std::shared_ptr<rt::OneShot<std::shared_ptr<FirstLook>>> out) {
  auto look = std::make_shared<FirstLook>();
  std::array<std::uint8_t, kLook> buf{};
  while (look->bytes < kLook) {
    auto n = co_await stream->read(transport::MutByteSpan(buf.data() + look->bytes, kLook - look->bytes));
    if (!n || *n == 0) break;
    look->bytes += *n;
  }
  look->of_plan = std::all_of(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(look->bytes),
                              [](std::uint8_t b) { return b == 0x5A; });
  look->stream = std::move(stream);
  out->set(std::move(look));
}

}  // namespace

rt::Awaitable<void> receive_speedtest(std::int64_t size, std::uint64_t streams,
                                      std::shared_ptr<transport::PeerConn> link,
                                      std::shared_ptr<TransferProgress> progress, SpeedTestTimes times) {
  auto ex = co_await rt::asio::this_coro::executor;
  progress->reset_progress();
  progress->total_chunks = 0;
  progress->total_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0));
  progress->speed_test_cancel = false;
  progress->speed_test_active = true;
  const auto start = Clock::now();
  auto shared = std::make_shared<Shared>();
  auto peak_out = std::make_shared<rt::OneShot<double>>();
  rt::Task sampler = rt::spawn(ex, sample_peak_rate(shared, times.sample_period, peak_out));
  const std::uint64_t n = streams == 0 ? 1 : std::min<std::uint64_t>(streams, 16);
  std::vector<std::pair<rt::Task, std::shared_ptr<rt::OneShot<std::uint64_t>>>> drains;
  // Every stream of the host's plan is taken, also after a stop: one left
  // untaken would keep what the host sent on it unread, and with it the
  // link's receive credit, and the host would wait for it for ever. Taken
  // after a stop, it is dropped at once (the host is told to stop sending on
  // it). A stream that is not of the plan is dropped and does not count.
  for (std::uint64_t i = 0; i < n;) {
    auto shot = std::make_shared<rt::OneShot<std::shared_ptr<Result<transport::BiStream>>>>();
    rt::Task acceptor = rt::spawn(ex, accept_one(link, shot));
    const auto deadline = Clock::now() + times.accept_limit;
    auto got = co_await shot->wait_for(times.accept_limit);
    if (!got.ok() || !**got.value) break;
    auto& bi = **got.value;
    bi->send.reset();
    // Its first bytes are there as soon as the stream is (the host writes
    // at once): the same limit bounds both.
    auto seen = std::make_shared<rt::OneShot<std::shared_ptr<FirstLook>>>();
    rt::Task looker = rt::spawn(ex, look_one(std::move(bi->recv), seen));
    auto look = co_await seen->wait_for(std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero()));
    if (!look.ok()) break;
    auto first = std::move(*look.value);
    if (!first->of_plan) continue;  // dropped here
    ++i;
    if (progress->speed_test_cancel) continue;
    auto total = std::make_shared<rt::OneShot<std::uint64_t>>();
    drains.emplace_back(rt::spawn(ex, drain_stream(std::move(first->stream), first->bytes, shared, progress,
                                                   times.read_poll, total)),
                        total);
  }
  std::uint64_t total = 0;
  for (auto& [task, out] : drains) {
    co_await task.join();
    total += out->peek().value_or(0);
  }
  const double elapsed = seconds(Clock::now() - start);
  shared->sampler_stop = true;
  co_await sampler.join();
  const double peak = peak_out->peek().value_or(0);
  if (!progress->speed_test_cancel) {
    const double rate = peak > 0 ? peak : elapsed > 0 ? static_cast<double>(total) / elapsed : 0;
    std::int64_t stored = 0;
    if (std::isnan(rate)) stored = 0;
    else if (rate >= 9.223372036854775808e18) stored = std::numeric_limits<std::int64_t>::max();
    else stored = static_cast<std::int64_t>(rate);
    progress->speed_test_bps = static_cast<std::uint64_t>(stored);
  }
  progress->speed_test_active = false;
}

}  // namespace zorva::agent
