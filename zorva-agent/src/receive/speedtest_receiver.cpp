#include <zorva/agent/speedtest_receiver.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <limits>
#include <utility>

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

// The host writes nothing but the byte 'Z' (0x5A) on the streams of its
// plan. Another stream can reach the link first: a data lane of a file
// that the host finished only after the file had ended here (it starts with
// the file's random tag, or a chunk record). Taken as one of the plan's, it
// would leave one of those untaken, and the host writing into it for ever.
// The first bytes of a stream tell which it is.
constexpr std::size_t kLook = 16;

// Reads the stream to its end and hands on the count of each read, once
// its first kLook bytes (or all of it, when shorter) are all 'Z'; tells
// `of_plan` which it is. A stream that is not of the plan is dropped unread
// and counts nothing.
rt::Awaitable<void> read_pump(std::unique_ptr<transport::PeerRecv> stream,
                              std::shared_ptr<rt::Channel<std::size_t>> out,
                              std::shared_ptr<rt::OneShot<bool>> of_plan) {
  std::vector<std::uint8_t> buf(262'144);
  std::size_t looked = 0;
  for (;;) {
    auto n = co_await stream->read(buf);
    if (!n || *n == 0) break;
    if (looked < kLook) {
      const std::size_t k = std::min(kLook - looked, *n);
      if (!std::all_of(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(k),
                       [](std::uint8_t b) { return b == 0x5A; })) {
        of_plan->set(false);
        out->close();
        co_return;
      }
      looked += k;
      if (looked == kLook) of_plan->set(true);
    }
    if (!co_await out->send(*n)) co_return;
  }
  of_plan->set(true);
  out->close();
}

// Drains the stream, counting what the plan's stream brings until the test
// is stopped; `out` gets that count then, or at the end of the stream. A
// stopped stream is still read to its end, its bytes dropped: stopping it
// instead would leave what the host has in flight on it to the transport,
// which over QUIC drops bytes that come for a stream this side stopped
// reading without handing back their room in the connection's receive
// window (unless the host resets the stream), until the host can send
// nothing more on that connection.
rt::Awaitable<void> drain_stream(std::unique_ptr<transport::PeerRecv> stream, std::shared_ptr<Shared> s,
                                 std::shared_ptr<TransferProgress> progress, std::chrono::milliseconds poll,
                                 std::shared_ptr<rt::OneShot<bool>> of_plan,
                                 std::shared_ptr<rt::OneShot<std::uint64_t>> out) {
  auto ex = co_await rt::asio::this_coro::executor;
  auto reads = std::make_shared<rt::Channel<std::size_t>>(1);
  rt::Task pump = rt::spawn(ex, read_pump(std::move(stream), reads, of_plan));
  // Bytes of a stream not known to be of the plan yet wait here.
  std::uint64_t total = 0, held = 0;
  struct Told {  // however the drain ends
    std::shared_ptr<rt::OneShot<bool>> of_plan;
    std::shared_ptr<rt::OneShot<std::uint64_t>> out;
    std::uint64_t& total;
    ~Told() {
      of_plan->set(true);  // stopped before its first bytes told: one of the plan
      out->set(total);
    }
  } told{of_plan, out, total};
  const auto count = [&](std::uint64_t n) {
    total += n;
    s->received += n;
    progress->done_bytes += n;
    progress->moved_bytes += n;
  };
  bool stopped = false;
  for (;;) {
    if (!stopped && progress->speed_test_cancel) {
      stopped = true;
      of_plan->set(true);
      out->set(total);
    }
    auto r = co_await reads->recv_for(poll);
    if (r.status == rt::RecvStatus::Timeout) continue;
    if (r.status == rt::RecvStatus::Closed) break;
    if (stopped) continue;
    if (of_plan->peek().value_or(false)) {
      count(std::exchange(held, 0) + *r.value);
    } else {
      held += *r.value;
    }
  }
  if (!stopped && held > 0 && of_plan->peek().value_or(false)) count(held);
}

rt::Awaitable<void> accept_one(std::shared_ptr<transport::PeerConn> link,
                               std::shared_ptr<rt::OneShot<std::shared_ptr<Result<transport::BiStream>>>> out) {
  auto r = co_await link->accept_bi();
  out->set(std::make_shared<Result<transport::BiStream>>(std::move(r)));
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
  // after a stop, it is read to its end and counts nothing (drain_stream).
  // Streams are taken as they come and drained at once; each that turns out
  // not to be of the plan makes room for one more.
  std::vector<std::shared_ptr<rt::OneShot<bool>>> unsure;  // streams not known to be of the plan yet
  bool accepting = true;
  for (std::uint64_t wanted = n; accepting && wanted > 0;) {
    for (; wanted > 0; --wanted) {
      auto shot = std::make_shared<rt::OneShot<std::shared_ptr<Result<transport::BiStream>>>>();
      rt::Task acceptor = rt::spawn(ex, accept_one(link, shot));
      auto got = co_await shot->wait_for(times.accept_limit);
      if (!got.ok() || !**got.value) {
        accepting = false;
        break;
      }
      auto& bi = **got.value;
      bi->send.reset();
      auto of_plan = std::make_shared<rt::OneShot<bool>>();
      auto total = std::make_shared<rt::OneShot<std::uint64_t>>();
      drains.emplace_back(
          rt::spawn(ex, drain_stream(std::move(bi->recv), shared, progress, times.read_poll, of_plan, total)), total);
      unsure.push_back(std::move(of_plan));
    }
    // The first bytes of a stream of the plan follow it at once: the same
    // limit bounds the wait for them.
    for (auto& of_plan : unsure) {
      auto told = co_await of_plan->wait_for(times.accept_limit);
      if (told.ok() && !*told.value) ++wanted;
    }
    unsure.clear();
  }
  std::uint64_t total = 0;
  // A stop ends the wait at once; the drains read on to the ends of their
  // streams by themselves.
  for (auto& [task, out] : drains) {
    total += (co_await out->wait()).value_or(0);
    task.detach();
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
