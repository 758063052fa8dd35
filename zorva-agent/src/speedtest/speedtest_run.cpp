// The speed-test run: information step, plane probe, ping, and the timed
// phases with their stream workers and rate sampler.
//
// Reads that race a time limit run in a task of their own that owns the
// receive half (and gives it back on success); a read that times out leaves
// the half with its task, which is cancelled.
#include <zorva/agent/hw_bench.hpp>
#include <zorva/agent/speedtest.hpp>
#include <zorva/core/error_kind.hpp>
#include <zorva/core/http_client.hpp>
#include <zorva/core/service_url.hpp>
#include <zorva/transport/quic_config.hpp>
#include <zorva/transport/quic_endpoint.hpp>
#include <zorva/transport/tls_connect.hpp>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cmath>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

namespace zorva::agent {
namespace {

namespace asio = boost::asio;
namespace tr = transport;
using Lane = std::optional<tr::EgressPin>;  // nothing: the default route
using Conn = std::shared_ptr<tr::QuicConnection>;
using SendHalf = std::shared_ptr<tr::PeerSend>;
using RecvHalf = std::shared_ptr<tr::PeerRecv>;

constexpr std::size_t kChunk = 262'144;
constexpr std::string_view kBlocked = " \u2014 this network may be blocking the speedtest ports";
constexpr std::string_view kDone = "done";

double seconds(rt::Duration d) { return std::chrono::duration<double>(d).count(); }

// ---- time-limited operations

// Runs `op` as a task of its own and waits at most `limit`; nothing on
// expiry (the task is then cancelled).
template <class T>
rt::Awaitable<std::optional<T>> within(rt::Awaitable<T> op, rt::Duration limit) {
  // The slot holds a pointer: results may be move-only (sockets, streams).
  using Slot = rt::OneShot<std::shared_ptr<T>>;
  auto slot = std::make_shared<Slot>();
  // The lambda captures nothing and takes both as parameters, which the coroutine keeps in its own
  // frame. Captures would live in the lambda object, which can be gone before the task is.
  auto body = [](rt::Awaitable<T> op, std::shared_ptr<Slot> slot) -> rt::Awaitable<void> {
    slot->set(std::make_shared<T>(co_await std::move(op)));
  };
  auto ex = co_await asio::this_coro::executor;
  rt::Task task = rt::spawn(ex, body(std::move(op), slot));
  auto r = co_await slot->wait_for(limit);
  // Returning here drops the task handle, which is what cancels the operation.
  if (!r.ok()) co_return std::nullopt;
  co_return std::move(**r.value);
}

// Holds the receive half and the buffer in its own frame, so neither depends on a caller that has
// stopped waiting.
rt::Awaitable<Result<std::vector<std::uint8_t>>> read_exact_owned(RecvHalf in, std::size_t n) {
  std::vector<std::uint8_t> buf(n);
  auto s = co_await tr::read_exact(*in, buf);
  if (!s) co_return unexpected(s.error());
  co_return buf;
}

enum class ReadOutcome { Ok, Timeout, Failed };
struct TimedBytes {
  ReadOutcome kind = ReadOutcome::Ok;
  std::vector<std::uint8_t> bytes;
  std::string error;
};

rt::Awaitable<TimedBytes> read_exact_within(RecvHalf in, std::size_t n, rt::Duration limit) {
  auto r = co_await within(read_exact_owned(std::move(in), n), limit);
  // The outer optional is empty on expiry; the inner result holds the read's own success or error.
  if (!r) co_return TimedBytes{ReadOutcome::Timeout, {}, {}};
  if (!*r) co_return TimedBytes{ReadOutcome::Failed, {}, r->error().text};
  co_return TimedBytes{ReadOutcome::Ok, std::move(**r), {}};
}

// The TCP path asks for a flush, so that the start time it takes next falls after the header has
// been flushed; the QUIC path doesn't.
rt::Awaitable<Status> write_header(tr::PeerSend& out, std::string_view op, std::uint64_t secs, bool flush) {
  auto h = speedtest_request_header(op, secs);
  auto s = co_await tr::write_all(out, h);
  if (s && flush) s = co_await out.flush();
  if (!s) co_return fail("header: " + s.error().text);
  co_return Status{};
}

// ---- connections

std::string lane_label(const Lane& lane) { return lane ? lane->label() : "default"; }

rt::Awaitable<Result<tr::SocketAddress>> resolve_speedtest_host(std::string target, std::vector<Lane> lanes) {
  // The first pinned lane decides the preferred address family, IPv4 if no lane is pinned. It's a
  // preference only: when no address of that family comes back, the first one listed is used.
  int family = AF_INET;
  for (const auto& l : lanes)
    if (l) {
      family = l->address.family();
      break;
    }
  // (By-reference captures: GCC 12 destroys a capturing temporary twice in a co_await.)
  co_return co_await rt::run_blocking([&]() -> Result<tr::SocketAddress> {
    // Split as a dial reads it: "[::1]" is the host "::1" (never "[:" before
    // its last colon), "h:1:2" two ports, never a host "h:1"; and a plane
    // names its port: without one ("[::1]") the resolver would give port 0
    // to dial.
    if (auto refused = core::socket_host_refusal(target)) return fail(fmt::format("resolve {}: {}", target, *refused));
    const std::string host(core::socket_host_text(target));
    const std::string port(core::socket_port_text(target).value_or(""));
    if (port.empty() || port.find(':') != std::string::npos)
      return fail(fmt::format("resolve {}: {}", target, core::bad_port_text(port)));
    if (auto refused = core::resolver_port_refusal(port)) return fail(fmt::format("resolve {}: {}", target, *refused));
    // No family is set in the hints, so both kinds can come back and the fallback to `first` can
    // work. getaddrinfo may block for long, hence the run_blocking around all of this.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
      return fail(fmt::format("resolve {}: {}", target, ::gai_strerror(rc)));
    std::optional<tr::SocketAddress> first, preferred;
    for (auto* a = res; a; a = a->ai_next) {
      tr::SocketAddress s;
      // Copied out by value, because the list is freed before the chosen address is returned.
      std::memcpy(&s.storage, a->ai_addr, a->ai_addrlen);
      s.len = static_cast<socklen_t>(a->ai_addrlen);
      if (!first) first = s;
      if (!preferred && a->ai_family == family) preferred = s;
    }
    ::freeaddrinfo(res);
    if (!first) return fail(fmt::format("resolve {}: no addresses", target));
    return preferred ? *preferred : *first;
  });
}

struct TcpStream {
  SendHalf send;
  RecvHalf recv;
  // Taken once the request header is flushed, so a ping measured from it leaves out connect and
  // handshake.
  rt::TimePoint start;
};

// The limit applies to the connect and to the handshake separately: with 5 s each, a call can take
// up to about 10 s unless the caller wraps it in a limit of its own, as the plane probe does.
rt::Awaitable<Result<tr::BiStream>> tcp_tls(tr::SocketAddress addr, Lane pin, std::string sni, std::string fp,
                                            std::chrono::milliseconds limit) {
  auto sock = co_await within(tr::tcp_connect_pinned(addr, pin ? &*pin : nullptr), limit);
  if (!sock) co_return fail("connect: timeout");
  if (!*sock) co_return fail("connect: " + sock->error().text);
  (void)tr::tune_tcp_socket(**sock, false);
  auto tls = co_await within(tr::tls_connect(std::move(**sock), fp, "zorva-st/1", sni), limit);
  if (!tls) co_return fail("tls: timeout");
  if (!*tls) co_return unexpected(tls->error());
  co_return std::move(**tls);
}

rt::Awaitable<Result<TcpStream>> speedtest_tcp_connect(tr::SocketAddress addr, Lane pin, std::string sni,
                                                       std::string fp, std::string op, std::uint64_t secs,
                                                       const SpeedtestSettings& st) {
  auto bi = co_await tcp_tls(addr, std::move(pin), std::move(sni), std::move(fp), st.connect_limit);
  if (!bi) co_return unexpected(bi.error());
  TcpStream s{std::move(bi->send), std::move(bi->recv), {}};
  auto h = co_await write_header(*s.send, op, secs, true);
  if (!h) co_return unexpected(h.error());
  s.start = st.clock->now();
  co_return s;
}

struct QuicLane {
  Conn conn;
  // Index into the caller's lane list, not into conns: if lane 0 is skipped, conns[0] carries lane
  // 1.
  std::size_t lane = 0;
};
struct QuicDial {
  std::vector<QuicLane> conns;
  std::vector<std::shared_ptr<tr::QuicEndpoint>> endpoints;
  // Closes the connections with code 0 and the reason "done" before it lets go of the endpoints.
  // Both lists end up empty, so a second call does nothing.
  void close() {
    for (auto& c : conns) c.conn->close(0, tr::ByteSpan(reinterpret_cast<const std::uint8_t*>(kDone.data()), kDone.size()));
    conns.clear();
    endpoints.clear();
  }
};

rt::Awaitable<Result<Conn>> quic_connect(std::shared_ptr<tr::QuicEndpoint> ep, tr::SocketAddress to,
                                         std::shared_ptr<const tr::QuicClientConfig> cfg) {
  co_return co_await ep->connect(to, std::move(cfg));
}

// Tries the lanes one after another and succeeds if at least one connects. With three lanes of
// which the second times out, the result has two connections, for lanes 0 and 2. Unless the run is
// cancelled, an error comes back only if none connected, and it's the last one met.
rt::Awaitable<Result<QuicDial>> speedtest_quic_dial(tr::SocketAddress addr, std::vector<Lane> lanes,
                                                    std::shared_ptr<const tr::QuicClientConfig> cfg,
                                                    std::shared_ptr<SpeedtestShared> shared,
                                                    const SpeedtestSettings& st) {
  auto ex = co_await asio::this_coro::executor;
  // The cast holds only when the caller runs on an io_context executor.
  auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  QuicDial dial;
  std::optional<std::string> last;
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    if (shared->cancel.load()) {
      dial.close();
      co_return fail("cancelled");
    }
    const Lane& lane = lanes[i];
    // A lane can't reach an address of the other family. Skipping leaves `last` unset, so if every
    // lane is skipped the general message at the end is used.
    if (lane && lane->address.family() != addr.family()) continue;
    auto ep = tr::quic_endpoint(io, lane);
    if (!ep) {
      last = "udp bind: " + ep.error().text;
      continue;
    }
    auto conn = co_await within(quic_connect(*ep, addr, cfg), st.connect_limit);
    if (!conn) {
      (*ep)->close();
      last = "connect: timeout";
      continue;
    }
    if (!*conn) {
      last = "connect: " + conn->error().text;
      continue;
    }
    dial.conns.push_back({std::move(**conn), i});
    dial.endpoints.push_back(std::move(*ep));
  }
  if (!dial.conns.empty()) co_return dial;
  co_return fail(last.value_or("no usable interface for this server"));
}

struct QuicStream {
  SendHalf send;
  RecvHalf recv;
};

rt::Awaitable<Result<QuicStream>> speedtest_quic_open(Conn conn, std::string op, std::uint64_t secs) {
  auto s = co_await conn->open_bi();
  if (!s) co_return fail("open: " + s.error().text);
  QuicStream out{std::move(s->send), std::move(s->recv)};
  auto h = co_await write_header(*out.send, op, secs, false);
  if (!h) co_return unexpected(h.error());
  co_return out;
}

// ---- planes, counters, workers

struct QuicPlane {
  std::vector<Lane> lanes;
  tr::SocketAddress addr;
  std::shared_ptr<const tr::QuicClientConfig> cfg;
};
struct TcpPlane {
  std::string sni;
  std::string fp;
  std::vector<Lane> lanes;
  tr::SocketAddress addr;
  std::uint64_t streams = 1;
};
using Plane = std::variant<QuicPlane, TcpPlane>;

// Bytes moved in one phase. The sampler reads the total while the workers run; the per-lane counts
// are read once, at the end.
struct PhaseCounters {
  explicit PhaseCounters(std::size_t lanes) : lane(lanes) {}
  std::atomic<std::uint64_t> total{0};
  // Sized once in the constructor, because atomics can't be moved and the vector could not grow.
  // Each lane index passed to add must be below that size.
  std::vector<std::atomic<std::uint64_t>> lane;
  void add(std::size_t l, std::uint64_t n) {
    total.fetch_add(n, std::memory_order_relaxed);
    lane[l].fetch_add(n, std::memory_order_relaxed);
  }
};

struct WorkerArgs {
  bool up = false;
  std::uint64_t secs = 0;
  rt::TimePoint deadline;
  std::size_t lane = 0;
  std::shared_ptr<PhaseCounters> counters;
  std::shared_ptr<SpeedtestShared> shared;
  SpeedtestSettings st;
};

// Counts an upload by the numbers the server sends back, not by what was written, so bytes still
// sitting in local buffers don't raise the rate. Each report is 8 bytes long; a timeout, an error
// or the end of the stream ends the loop quietly.
rt::Awaitable<void> ack_reader(RecvHalf in, std::shared_ptr<PhaseCounters> counters, std::size_t lane,
                               std::chrono::milliseconds limit, std::shared_ptr<rt::OneShot<bool>> done) {
  struct Mark {
    std::shared_ptr<rt::OneShot<bool>> d;
    // Runs on any way out of the coroutine, including its destruction on cancel, so a waiter on
    // `done` is released.
    ~Mark() { d->set(true); }
  } mark{std::move(done)};
  AckCounter acks;
  for (;;) {
    auto r = co_await read_exact_within(in, 8, limit);
    if (r.kind != ReadOutcome::Ok) co_return;
    std::uint64_t v = 0;
    // Most significant byte first: 00 00 00 00 00 04 00 00 gives 262,144.
    for (auto b : r.bytes) v = (v << 8) | b;
    if (auto grew = acks.on_ack(v)) counters->add(lane, grew);
  }
}

// Reads and counts until the end of the stream or an error.
rt::Awaitable<void> download_reader(RecvHalf in, std::shared_ptr<PhaseCounters> counters, std::size_t lane,
                                    std::shared_ptr<rt::OneShot<bool>> done) {
  struct Mark {
    std::shared_ptr<rt::OneShot<bool>> d;
    ~Mark() { d->set(true); }
  } mark{std::move(done)};
  std::vector<std::uint8_t> buf(kChunk);
  for (;;) {
    auto n = co_await in->read(buf);
    if (!n || *n == 0) co_return;
    counters->add(lane, *n);
  }
}

// What follows the opened stream, on both planes.
rt::Awaitable<Status> run_stream(SendHalf send, RecvHalf recv, const WorkerArgs& a) {
  const auto& st = a.st;
  auto ex = co_await asio::this_coro::executor;
  // The server first sends one status byte. 1 starts the transfer; anything else is followed by a
  // reason, which goes into the returned error.
  auto status = co_await read_exact_within(recv, 1, st.status_limit);
  if (status.kind == ReadOutcome::Timeout) co_return fail("status: timeout");
  if (status.kind == ReadOutcome::Failed) co_return fail("status: " + status.error);
  if (status.bytes[0] != 1) {
    // One read of at most 512 bytes is taken as the whole reason. A failed read or an expired
    // limit leaves it empty, which speedtest_refusal_reason turns into "refused".
    auto reason = co_await within(
        [](RecvHalf in) -> rt::Awaitable<std::string> {
          std::vector<std::uint8_t> buf(512);
          auto n = co_await in->read(buf);
          const std::size_t got = n ? *n : 0;
          co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
        }(recv),
        st.status_limit);
    co_return fail("server refused: " + speedtest_refusal_reason(reason.value_or("")));
  }
  if (!a.up) {
    // The reader counts on its own; this loop only watches the cancel flag
    // and the drain limit (deadline + drain) at the read limit's pace.
    const auto drain = a.deadline + st.drain;
    auto done = std::make_shared<rt::OneShot<bool>>();
    rt::Task reader = rt::spawn(ex, download_reader(recv, a.counters, a.lane, done));
    while (!a.shared->cancel.load() && st.clock->now() < drain) {
      // Wakes early when the reader finishes; otherwise a cancel is noticed after at most one read
      // limit.
      auto r = co_await done->wait_for(st.read_limit);
      if (r.ok()) break;
    }
    // Success even if the time ran out first, since the bytes are already in the counters. Leaving
    // drops `reader`, which cancels it.
    co_return Status{};
  }
  auto acked = std::make_shared<rt::OneShot<bool>>();
  rt::Task reader = rt::spawn(ex, ack_reader(recv, a.counters, a.lane, st.ack_limit, acked));
  const auto payload = speedtest_payload();
  // Steps through the payload in chunks and wraps to the start: with 1 MiB the offsets are 0,
  // 262144, 524288, 786432, then 0 again. subspan needs a full chunk at each offset, so the
  // payload's size must be a multiple of kChunk.
  for (std::size_t off = 0;; off = (off + kChunk) % payload.size()) {
    if (st.clock->now() >= a.deadline || a.shared->cancel.load()) break;
    // A failed write only ends the sending; what the server has acknowledged so far still counts.
    if (!co_await tr::write_all(*send, payload.subspan(off, kChunk))) break;
  }
  (void)co_await send->finish();
  (void)co_await acked->wait_for(st.ack_wait);
  reader.detach();  // ends by itself at its next time limit or the end of the stream
  co_return Status{};
}

// Connects inside the timed phase, because each TCP stream has a connection of its own; QUIC
// connections are dialled before the clock starts.
rt::Awaitable<Status> tcp_worker(TcpPlane plane, Lane pin, WorkerArgs a) {
  auto s = co_await speedtest_tcp_connect(plane.addr, std::move(pin), plane.sni, plane.fp, a.up ? "up" : "down",
                                          a.secs, a.st);
  if (!s) co_return unexpected(s.error());
  co_return co_await run_stream(s->send, s->recv, a);
}

rt::Awaitable<Status> quic_worker(Conn conn, WorkerArgs a) {
  auto s = co_await speedtest_quic_open(std::move(conn), a.up ? "up" : "down", a.secs);
  if (!s) co_return unexpected(s.error());
  co_return co_await run_stream(s->send, s->recv, a);
}

// Samples the total once per period, publishes the current rate and, when told to stop, hands over
// the highest rate seen. The stop flag is tested after sampling, so a wake-up that finds it set
// has still taken a last sample.
rt::Awaitable<void> rate_sampler(std::shared_ptr<PhaseCounters> counters, std::shared_ptr<SpeedtestShared> shared,
                                 std::shared_ptr<std::atomic<bool>> stop, std::size_t window,
                                 SpeedtestSettings st, std::shared_ptr<rt::OneShot<double>> peak) {
  RateWindow w(window, st.sample_period);
  for (;;) {
    if (auto rate = w.on_sample(st.clock->now(), counters->total.load())) {
      std::lock_guard lk(shared->lock);
      shared->progress.live_bps = *rate;
    }
    if (stop->load()) break;
    co_await rt::sleep_for(st.sample_period);
  }
  peak->set(w.peak());
}

// Every worker must fill its slot, since the phase waits on it with no limit. An exception is
// therefore turned into an error status.
rt::Awaitable<void> report_to(rt::Awaitable<Status> work, std::shared_ptr<rt::OneShot<Status>> out) {
  try {
    out->set(co_await std::move(work));
  } catch (const std::exception& e) {
    out->set(fail(std::string("task: ") + e.what()));
  }
}

struct PhaseResult {
  double bps = 0;
  std::vector<double> lanes;
};

// Runs all streams of one direction at once and waits for every worker before it stops the sampler
// and closes the connections. Once the plane is dialled, one stream that works is enough for a
// result; an error means that all of them failed or the run was cancelled.
rt::Awaitable<Result<PhaseResult>> run_speedtest_phase(const Plane& plane, std::shared_ptr<SpeedtestShared> shared,
                                                       std::uint64_t secs, bool up, const SpeedtestSettings& st) {
  const auto& lanes_of = std::visit([](const auto& p) -> const std::vector<Lane>& { return p.lanes; }, plane);
  // At least one slot, so that lane index 0 and the modulo below are valid for an empty list too.
  const std::size_t lanes = std::max<std::size_t>(lanes_of.size(), 1);
  std::optional<QuicDial> dial;
  if (auto* q = std::get_if<QuicPlane>(&plane)) {
    auto d = co_await speedtest_quic_dial(q->addr, q->lanes, q->cfg, shared, st);
    if (!d) co_return unexpected(d.error());
    dial = std::move(*d);
  }
  auto ex = co_await asio::this_coro::executor;
  auto counters = std::make_shared<PhaseCounters>(lanes);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto peak = std::make_shared<rt::OneShot<double>>();
  // Uploads and runs over several lanes use a 16-sample window, a one-lane download 6. The longer
  // window smooths more but needs more time before its first rate.
  rt::Task sampler =
      rt::spawn(ex, rate_sampler(counters, shared, stop, up || lanes > 1 ? 16 : 6, st, peak));
  const auto start = st.clock->now();
  WorkerArgs base{up, secs, start + std::chrono::seconds(secs), 0, counters, shared, st};
  // Each worker reports through its own slot; a worker that throws reports
  // "task: <what>".
  std::vector<rt::Awaitable<Status>> work;
  if (dial) {
    for (const auto& c : dial->conns) {
      WorkerArgs a = base;
      a.lane = c.lane;
      work.push_back(quic_worker(c.conn, std::move(a)));
    }
  } else {
    const auto& t = std::get<TcpPlane>(plane);
    for (std::uint64_t i = 0; i < t.streams; ++i) {
      WorkerArgs a = base;
      // Deals the streams out in turn: five streams over two lanes go to 0, 1, 0, 1, 0.
      a.lane = i % lanes;
      Lane pin = t.lanes.empty() ? Lane{} : t.lanes[a.lane];
      work.push_back(tcp_worker(t, std::move(pin), std::move(a)));
    }
  }
  std::vector<rt::Task> tasks;
  std::vector<std::shared_ptr<rt::OneShot<Status>>> outs;
  for (auto& w : work) {
    outs.push_back(std::make_shared<rt::OneShot<Status>>());
    // All workers are spawned before the first wait below, so they run side by side.
    tasks.push_back(rt::spawn(ex, report_to(std::move(w), outs.back())));
  }
  std::size_t ok = 0;
  std::optional<std::string> first_error;
  for (auto& out : outs) {
    auto r = co_await out->wait();
    if (r && *r) {
      ++ok;
    } else if (!first_error) {
      first_error = r ? r->error().text : "task: ended without a result";
    }
  }
  const double elapsed = std::max(seconds(st.clock->now() - start), 0.001);
  // Must come before the wait for the peak: the sampler sets it only after it sees this flag. The
  // wait is capped at 20 sample periods, and 0 stands for no peak.
  stop->store(true);
  const double peak_rate = (co_await peak->wait_for(st.sample_period * 20)).value.value_or(0.0);
  // Closed ahead of the returns below, so that none of them leaves a dialled connection open.
  if (dial) dial->close();
  // Tested before the count of good streams, so a cancel that broke every stream is still reported
  // as "cancelled".
  if (shared->cancel.load()) co_return fail("cancelled");
  if (ok == 0) co_return fail(first_error.value_or("all streams failed"));
  PhaseResult r;
  // The headline figure is the best windowed rate. The plain average steps in when the window
  // never filled enough to give one, as in a very short phase.
  r.bps = peak_rate > 0 ? peak_rate : static_cast<double>(counters->total.load()) / elapsed;
  // Lane figures are averages over at most the requested time: with 10 s asked and 11.5 s elapsed,
  // the divisor is 10. They needn't add up to the peak above.
  const double lane_secs = std::max(std::min(elapsed, static_cast<double>(secs)), 0.001);
  for (auto& c : counters->lane) r.lanes.push_back(static_cast<double>(c.load()) / lane_secs);
  co_return r;
}

// ---- ping

void keep_lowest(std::optional<double>& figure, double sample) {
  // NaN is replaced explicitly, because a less-than test against it is false and it would stay for
  // good.
  if (!figure || std::isnan(*figure) || sample < *figure) figure = sample;
}

// Takes the lowest of up to three tries, in milliseconds, and skips tries that fail. An empty
// figure isn't an error: speedtest_run carries on and returns it as it is.
rt::Awaitable<std::optional<double>> ping(const Plane& plane, std::shared_ptr<SpeedtestShared> shared,
                                          const SpeedtestSettings& st) {
  std::optional<double> figure;
  if (auto* q = std::get_if<QuicPlane>(&plane)) {
    auto dial = co_await speedtest_quic_dial(q->addr, q->lanes, q->cfg, shared, st);
    if (!dial) co_return std::nullopt;
    Conn conn = dial->conns.front().conn;
    for (int i = 0; i < 3 && !shared->cancel.load(); ++i) {
      // The connection is already up, so the time covers opening a stream, sending the header and
      // getting one byte back.
      const auto t0 = st.clock->now();
      auto s = co_await speedtest_quic_open(conn, "ping", 0);
      if (!s) continue;
      auto b = co_await read_exact_within(s->recv, 1, st.ping_read_limit);
      if (b.kind == ReadOutcome::Ok) keep_lowest(figure, seconds(st.clock->now() - t0) * 1000);
    }
    // If no try got an answer, the connection's own smoothed round trip is used: 23,500,000 ns
    // gives 23.5 ms.
    if (!figure) figure = static_cast<double>(conn->stats().smoothed_rtt_ns) / 1e6;
    dial->close();
    co_return figure;
  }
  const auto& t = std::get<TcpPlane>(plane);
  for (int i = 0; i < 3 && !shared->cancel.load(); ++i) {
    Lane pin = t.lanes.empty() ? Lane{} : t.lanes.front();
    auto s = co_await speedtest_tcp_connect(t.addr, pin, t.sni, t.fp, "ping", 0, st);
    if (!s) continue;
    auto b = co_await read_exact_within(s->recv, 1, st.ping_read_limit);
    if (b.kind == ReadOutcome::Ok) keep_lowest(figure, seconds(st.clock->now() - s->start) * 1000);
  }
  co_return figure;
}

// ---- information step

struct InfoStep {
  // Shared, because the detached address lookup may still use the client after the run has ended.
  std::shared_ptr<const core::HttpClient> http;
  std::string base;
  SpeedtestInfo info;
  std::string pin;
  std::string display_name;
};

rt::Awaitable<Result<InfoStep>> information_step(const std::string& server, const SpeedtestSettings& st) {
  InfoStep step;
  step.base = speedtest_base_url(std::getenv("ZORVA_SPEEDTEST_URL"), server);
  core::HttpClientSettings hs;
  hs.connect_timeout = st.http_connect;
  hs.total_timeout = st.http_total;
  auto http = core::build_http_client(hs);
  if (!http) co_return unexpected(http.error());
  step.http = std::make_shared<const core::HttpClient>(std::move(*http));
  core::HttpRequest req;
  req.url = step.base + "/storage/speedtest-info";
  auto resp = co_await rt::run_blocking([&] { return step.http->send(req); });
  // A request that went nowhere keeps its network failure's kind; a reply
  // is classed by its status.
  if (!resp) co_return unexpected(resp.error().with_context("speedtest-info"));
  if (resp->status < 200 || resp->status > 299)
    co_return core::fail_as(core::http_status_kind(resp->status), fmt::format("speedtest-info: HTTP {}", resp->status));
  auto info = parse_speedtest_info(resp->body);
  if (!info) co_return fail("speedtest-info: " + info.error().text);
  if (!info->enabled) co_return fail("this server has no speedtest service");
  // Without a pin there is nothing to check the planes' certificate against, so the run stops
  // here.
  if (!info->cert_sha256) co_return fail("speedtest-info: no certificate pin");
  step.pin = *info->cert_sha256;
  // The name must be read before the move below empties info.
  step.display_name = info->name.value_or(step.base);
  step.info = std::move(*info);
  co_return step;
}

// Fills its slot after a failed request, a standard exception or an unusable body too, with an
// empty answer. Its share of the client keeps it independent of the run that started it.
rt::Awaitable<void> lookup_public_ip(std::shared_ptr<const core::HttpClient> http, std::string url,
                                     std::shared_ptr<rt::OneShot<std::optional<std::string>>> out) {
  core::HttpRequest req;
  req.url = std::move(url);
  std::optional<std::string> answer;
  try {
    auto resp = co_await rt::run_blocking([&] { return http->send(req); });
    if (resp) answer = public_ip_answer(resp->body);
  } catch (const std::exception&) {
  }
  out->set(std::move(answer));
}

// The list is never empty: without multiconnect, or when no interface address parses, it holds one
// unpinned lane. speedtest_run relies on this when it takes lanes.front().
std::vector<Lane> egress_lanes(const SpeedtestOptions& o) {
  std::vector<Lane> lanes;
  if (o.multiconnect)
    for (const auto& i : select_interfaces(o.interfaces)) {
      auto addr = tr::SocketAddress::parse(i.address.to_string(), 0);
      if (!addr) continue;
      lanes.emplace_back(tr::EgressPin{i.name.empty() ? std::nullopt : std::optional<std::string>(i.name), i.index, *addr});
    }
  if (lanes.empty()) lanes.emplace_back(std::nullopt);
  return lanes;
}

}  // namespace

// Runs the steps in order: information, choice of a plane, ping, download, upload. It sets only
// the ping, down and up stages itself; connecting and the final states come from begin_speedtest
// and finish_speedtest.
rt::Awaitable<Result<SpeedtestResult>> speedtest_run(SpeedtestOptions o, std::shared_ptr<SpeedtestShared> shared,
                                                     SpeedtestSettings st) {
  const std::uint64_t streams = clamp_speedtest_streams(o.streams);
  const std::uint64_t secs = clamp_speedtest_secs(o.secs);
  auto ex = co_await asio::this_coro::executor;
  auto step = co_await information_step(o.server, st);
  if (!step) co_return unexpected(step.error());
  {
    std::lock_guard lk(shared->lock);
    shared->progress.server_name = step->display_name;
  }
  auto cancelled = [&] { return shared->cancel.load(); };
  if (cancelled()) co_return fail("cancelled");
  std::shared_ptr<rt::OneShot<std::optional<std::string>>> my_ip_lookup;
  rt::Task lookup;
  if (!step->info.client_ip && st.ip_echo_url) {
    my_ip_lookup = std::make_shared<rt::OneShot<std::optional<std::string>>>();
    lookup = rt::spawn(ex, lookup_public_ip(step->http, *st.ip_echo_url, my_ip_lookup));
    lookup.detach();  // never cancelled; its late answer is dropped
  }
  const std::vector<Lane> lanes = egress_lanes(o);
  // Raises the stream count to the number of lanes, up to 16: 4 streams with 6 lanes become 6.
  const std::uint64_t tcp_streams =
      o.multiconnect ? std::max<std::uint64_t>(streams, std::min<std::uint64_t>(lanes.size(), 16)) : streams;
  const bool force_alt = env_flag_is_one(std::getenv("ZORVA_SPEEDTEST_FORCE_ALT"));

  std::optional<Plane> plane;
  // Why the last endpoint gave no plane, said where it failed: its target
  // as written (no port, a host no dial reads, a name that does not
  // resolve), or the network between (a connect, handshake or bind that
  // failed), which alone may be ports this network blocks.
  enum class PlaneFault { Target, Network };
  std::string last_error;
  PlaneFault last_fault = PlaneFault::Target;
  auto failed_at = [&](PlaneFault fault, std::string text) {
    last_fault = fault;
    last_error = std::move(text);
  };
  if (o.transport == SpeedtestTransport::Https) {
    auto endpoints = speedtest_tcp_endpoints(step->info, force_alt);
    if (endpoints.empty()) co_return fail("server does not offer an HTTPS speedtest plane");
    for (const auto& e : endpoints) {
      if (cancelled()) co_return fail("cancelled");
      auto addr = co_await resolve_speedtest_host(e.target, lanes);
      if (!addr) {
        failed_at(PlaneFault::Target, addr.error().text);
        continue;
      }
      // One limit for connect and handshake together; the probe sends nothing.
      auto probe = co_await within(tcp_tls(*addr, lanes.front(), e.server_name, step->pin, st.connect_limit),
                                   st.connect_limit);
      if (!probe) {
        failed_at(PlaneFault::Network, "connect: timeout");
        continue;
      }
      if (!*probe) {
        failed_at(PlaneFault::Network, probe->error().text);
        continue;
      }
      // The first endpoint that answers wins. The probe's connection isn't reused; each stream
      // connects again.
      plane = TcpPlane{e.server_name, step->pin, lanes, *addr, tcp_streams};
      break;
    }
  } else {
    auto endpoints = speedtest_quic_endpoints(step->info, force_alt);
    if (endpoints.empty()) co_return fail("server does not offer a QUIC speedtest plane");
    auto base = tr::quic_client_config_no_auth(step->pin, "zorva-cloud/1");
    if (!base) co_return unexpected(base.error());
    // The planes' own name: a plane's host is often an address, which the
    // server name may not be (RFC 6066, 3), and the pin alone proves the
    // server.
    auto named = std::make_shared<tr::QuicClientConfig>(**base);
    named->server_name = "zorva-cloud";
    const std::shared_ptr<const tr::QuicClientConfig> cfg = std::move(named);
    for (const auto& e : endpoints) {
      if (cancelled()) co_return fail("cancelled");
      auto addr = co_await resolve_speedtest_host(e, lanes);
      if (!addr) {
        failed_at(PlaneFault::Target, addr.error().text);
        continue;
      }
      auto dial = co_await speedtest_quic_dial(*addr, lanes, cfg, shared, st);
      if (!dial) {
        // speedtest_quic_dial also fails on cancel. Caught here, that text doesn't become a
        // network failure with the blocked-ports hint added, which finish_speedtest wouldn't
        // recognise as a cancel.
        if (cancelled()) co_return fail("cancelled");
        failed_at(PlaneFault::Network, dial.error().text);
        continue;
      }
      // This dial only proves that the endpoint works; ping and each phase dial their own
      // connections.
      dial->close();
      plane = QuicPlane{lanes, *addr, cfg};
      break;
    }
  }
  if (!plane) co_return fail(last_fault == PlaneFault::Network ? last_error + std::string(kBlocked) : last_error);

  if (cancelled()) co_return fail("cancelled");
  set_speedtest_stage(*shared, kStagePing);
  auto ping_ms = co_await ping(*plane, shared, st);
  if (cancelled()) co_return fail("cancelled");
  set_speedtest_stage(*shared, kStageDown);
  auto down = co_await run_speedtest_phase(*plane, shared, secs, false, st);
  if (!down) co_return unexpected(down.error());
  if (cancelled()) co_return fail("cancelled");
  set_speedtest_stage(*shared, kStageUp);
  auto up = co_await run_speedtest_phase(*plane, shared, secs, true, st);
  if (!up) co_return unexpected(up.error());
  if (cancelled()) co_return fail("cancelled");

  SpeedtestResult r;
  // Per-link figures are given only for two or more lanes. A lane that couldn't be dialled keeps
  // its place with 0.
  if (lanes.size() >= 2)
    for (std::size_t i = 0; i < lanes.size(); ++i)
      r.links.push_back({lane_label(lanes[i]), i < down->lanes.size() ? down->lanes[i] : 0.0,
                         i < up->lanes.size() ? up->lanes[i] : 0.0});
  r.transport = o.transport;
  r.streams = o.transport == SpeedtestTransport::Https ? tcp_streams : std::max<std::uint64_t>(lanes.size(), 1);
  r.secs = secs;
  r.multiconnect = lanes.size() >= 2;
  r.ping_ms = ping_ms;
  r.down_bps = down->bps;
  r.up_bps = up->bps;
  // A clock before 1970 would give a negative number, so it's raised to 0 ahead of the unsigned
  // cast.
  r.when_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(st.clock->unix_ms(), 0));
  r.server_name = step->display_name;
  r.my_geo = speedtest_location(step->info.client_city, step->info.client_country);
  r.server_geo = step->info.server_location;
  if (step->info.client_ip) {
    r.my_ip = step->info.client_ip;
  } else if (my_ip_lookup) {
    // The lookup has had the whole test to finish; the wait only bounds a late one, and my_ip then
    // stays empty.
    auto got = co_await my_ip_lookup->wait_for(st.ip_wait);
    if (got.ok()) r.my_ip = *got.value;
  }
  co_return r;
}

}  // namespace zorva::agent
