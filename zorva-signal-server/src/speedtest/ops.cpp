/*
 * Runs one speed-test operation over a pair of peer stream halves. Every reply starts with one
 * byte, accepted or refused; after it, ping ends, down sends payload until its time or budget runs
 * out, and up sends running totals of what it has received. The daily budget is tested before the
 * accepted byte and charged as data moves. Where a read needs a time limit, a spawned task owns
 * the receive half and hands its result back, so the waiting side can give up without touching a
 * read in progress.
 */
#include "speedtest/ops.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include <zorva/core/json.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/server/speedtest_texts.hpp>

namespace zorva::server::speedtest {

namespace asio = boost::asio;
namespace zt = zorva::transport;
using Clock = rt::SteadyClock;

namespace {

constexpr std::size_t kSlice = 262144;       // down: one write; up: one read
constexpr std::uint64_t kUpGraceSecs = 5;    // up reads this much longer than the test
constexpr std::uint8_t kAccepted = 0x01;
constexpr std::uint8_t kRefused = 0x00;

// The byte is a by-value parameter, so it lives in the coroutine frame and the span to it stays
// valid while the write is suspended.
asio::awaitable<Status> write_byte(zt::PeerSend& out, std::uint8_t b) {
  co_return co_await zt::write_all(out, zt::ByteSpan(&b, 1));
}

asio::awaitable<Status> write_total(zt::PeerSend& out, std::uint64_t total) {
  std::uint8_t be[8];
  // Most significant byte first: a total of 258 goes out as six zero bytes, then 1 and 2.
  for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(total >> (56 - 8 * i));
  co_return co_await zt::write_all(out, zt::ByteSpan(be, 8));
}

asio::awaitable<Status> run_ping(zt::PeerSend& out) {
  if (auto st = co_await write_byte(out, kAccepted); !st) co_return st;
  co_return co_await out.finish();
}

asio::awaitable<Status> run_down(std::uint64_t secs, zt::PeerSend& out, SpeedtestLimits& limits, IpAddr client) {
  if (auto st = co_await write_byte(out, kAccepted); !st) co_return st;
  // The time starts after the accepted byte is written. With the default timings, 0 seconds runs
  // for 1 second and 60 runs for 20.
  const auto deadline = Clock::now() + clamp_secs(secs) * limits.timings.second;
  const auto payload = speedtest_payload();
  bool write_ok = true;
  // One pass sends the 1 MiB payload as four slices and is charged afterwards. With a budget of 3
  // MiB and nothing used, the third pass lands exactly on the budget and goes on; the fourth
  // exceeds it and ends the test.
  while (write_ok && Clock::now() < deadline) {
    for (std::size_t off = 0; off < payload.size(); off += kSlice) {
      auto slice = payload.subspan(off, std::min(kSlice, payload.size() - off));
      if (!co_await zt::write_all(out, slice)) {
        write_ok = false;
        break;
      }
      // Checked after each slice too, so a slow peer overruns the deadline by about one write, not
      // a whole pass.
      if (Clock::now() >= deadline) break;
    }
    // Every pass counts whole, also one cut short by the deadline or a failed write.
    if (!limits.charge_daily_bytes(client, payload.size())) break;
  }
  (void)co_await out.finish();
  // A write that fails after the accepted byte just ends the test; only a failure of that first
  // byte reaches the caller as an error.
  co_return Status{};
}

// Reads and discards until the end or an error, telling each count (0 at
// the end) to the operation; a read error closes the channel.
asio::awaitable<void> count_reader(std::unique_ptr<zt::PeerRecv> in,
                                   std::shared_ptr<rt::Channel<std::uint64_t>> counts) {
  std::vector<std::uint8_t> buf(kSlice);
  for (;;) {
    auto n = co_await in->read(buf);
    if (!n) break;
    // The 0 is sent before the loop stops, so the receiver can tell a finished stream from a read
    // error, which only closes the channel.
    if (!counts->try_send(*n) || *n == 0) break;
  }
  counts->close();
}

asio::awaitable<Status> run_up(std::uint64_t secs, zt::PeerSend& out, std::unique_ptr<zt::PeerRecv> in,
                               SpeedtestLimits& limits, IpAddr client) {
  if (auto st = co_await write_byte(out, kAccepted); !st) co_return st;
  const Timings& t = limits.timings;
  // A request for 10 seconds listens for up to 15, which leaves time for data still on its way.
  const auto deadline = Clock::now() + (clamp_secs(secs) + kUpGraceSecs) * t.second;
  // Reads are never raced by the report timer: one reader task owns the
  // receive half and hands its counts over a channel.
  auto counts = std::make_shared<rt::Channel<std::uint64_t>>();
  // The handle has to stay in scope for the whole loop, because dropping it cancels the reader.
  rt::Task reader = rt::spawn(co_await asio::this_coro::executor, count_reader(std::move(in), counts));
  std::uint64_t total = 0, pending = 0;
  auto last_report = Clock::now();
  while (Clock::now() < deadline) {
    auto r = co_await counts->recv_for(t.up_read_wait);
    // Both a read error and a clean end stop the loop, and the final total is still sent below.
    const bool ended = r.status == rt::RecvStatus::Closed || (r.status == rt::RecvStatus::Ok && *r.value == 0);
    if (r.status == rt::RecvStatus::Ok) {
      total += *r.value;
      pending += *r.value;
    }
    if (ended) break;
    // A wait that timed out comes here as well, so reports go on, with an unchanged total, while
    // the peer sends nothing.
    if (Clock::now() - last_report < t.up_report_interval) continue;
    last_report = Clock::now();
    if (!co_await write_total(out, total)) break;
    if (pending > 0) {
      // Only bytes since the last charge are added; charging the running total would count earlier
      // bytes again at each report.
      const bool within = limits.charge_daily_bytes(client, pending);
      pending = 0;
      if (!within) break;
    }
  }
  // Bytes after the last report are in the final total but not charged.
  (void)co_await write_total(out, total);
  (void)co_await out.finish();
  counts->close();
  co_return Status{};
}

// Shared by the waiter and the reader task, so the buffer and the receive half outlive a waiter
// that has timed out.
struct ReadBack {
  std::unique_ptr<zt::PeerRecv> in;
  TimedRead result;
};

asio::awaitable<void> exact_reader(std::shared_ptr<ReadBack> rb, std::size_t count,
                                   std::shared_ptr<rt::OneShot<std::shared_ptr<ReadBack>>> done) {
  rb->result.bytes.resize(count);
  auto st = co_await zt::read_exact(*rb->in, rb->result.bytes);
  if (!st) {
    rb->result.kind = TimedRead::Kind::Failed;
    rb->result.error = st.error().text;
    // A failed read may have filled part of the buffer; clearing it keeps those bytes from passing
    // as a result.
    rb->result.bytes.clear();
  }
  done->set(rb);
}

}  // namespace

std::optional<Op> parse_op(std::string_view op) {
  if (op == "ping") return Op::Ping;
  if (op == "down") return Op::Down;
  if (op == "up") return Op::Up;
  return std::nullopt;
}

std::string unknown_op_text(std::string_view op) {
  return std::string(texts::kUnknownOpPrefix) + std::string(op) + texts::kUnknownOpSuffix;
}

std::uint64_t clamp_secs(std::uint64_t secs) { return std::clamp<std::uint64_t>(secs, 1, 20); }

std::string error_object(std::uint16_t status, std::string_view text) {
  std::string out = "{\"error\":";
  json::append_string(out, text);
  out += ",\"ok\":false,\"status\":" + std::to_string(status) + "}";
  return out;
}

// The refused byte and the JSON go out in one write. The stream is finished even if that write
// failed, and the write's error is the one returned.
asio::awaitable<Status> send_speedtest_error(zt::PeerSend& out, std::uint16_t status, std::string_view text) {
  std::string reply(1, static_cast<char>(kRefused));
  reply += error_object(status, text);
  auto st = co_await zt::write_all(out, zt::ByteSpan(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
  auto fin = co_await out.finish();
  co_return st ? fin : st;
}

asio::awaitable<Status> run_speedtest_op(Op op, std::uint64_t secs, zt::PeerSend& out,
                                         std::unique_ptr<zt::PeerRecv> in, std::shared_ptr<SpeedtestLimits> limits,
                                         IpAddr client) {
  if (op == Op::Ping) co_return co_await run_ping(out);
  // A charge of 0 tests the budget without using it. It must come before the accepted byte, since
  // the refusal has to be the first byte of the reply. Ping has already returned and is never
  // refused here.
  if (!limits->charge_daily_bytes(client, 0)) {
    (void)co_await send_speedtest_error(out, 429, texts::kBudgetSpent);
    co_return Status{};
  }
  if (op == Op::Down) co_return co_await run_down(secs, out, *limits, client);
  co_return co_await run_up(secs, out, std::move(in), *limits, client);
}

asio::awaitable<TimedRead> read_exact_within(std::unique_ptr<zt::PeerRecv>& in, std::size_t count,
                                             std::chrono::milliseconds limit) {
  auto rb = std::make_shared<ReadBack>();
  rb->in = std::move(in);
  auto done = std::make_shared<rt::OneShot<std::shared_ptr<ReadBack>>>();
  rt::Task reader = rt::spawn(co_await asio::this_coro::executor, exact_reader(rb, count, done));
  auto got = co_await done->wait_for(limit);
  // On this path the caller's `in` stays null, since the half was moved to the reader, so it must
  // not be read from again. After a failed read, by contrast, the half is handed back.
  if (got.status != rt::RecvStatus::Ok) {
    TimedRead timeout;
    timeout.kind = TimedRead::Kind::Timeout;
    co_return timeout;  // the reader is cancelled with its handle and drops the half
  }
  // The reader has already delivered its result, so there is nothing left to cancel.
  reader.detach();
  in = std::move(rb->in);
  co_return std::move(rb->result);
}

}  // namespace zorva::server::speedtest
