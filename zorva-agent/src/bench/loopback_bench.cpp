// Loopback QUIC throughput: a server endpoint on 127.0.0.1, a client that
// opens eight streams and writes a shared 4 MiB payload on each, readers on
// the server that count what arrives. The rate is the count's growth over
// the measuring window.
#include <zorva/agent/loopback_bench.hpp>
#include <zorva/core/blake3.hpp>
#include <zorva/transport/quic_config.hpp>
#include <zorva/transport/quic_endpoint.hpp>
#include <zorva/transport/tls_identity.hpp>
#include <zorva/transport/udp_socket.hpp>

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <vector>

namespace zorva::agent {
namespace {

namespace tr = transport;
using Conn = std::shared_ptr<tr::QuicConnection>;
using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;
using Payload = std::shared_ptr<const std::vector<std::uint8_t>>;
using Done = std::shared_ptr<rt::OneShot<bool>>;

// Measures QUIC throughput inside one process by running both ends as coroutines on the caller's
// executor. The accept task and the connect task each hand over a connection through a one-shot;
// then one writer per stream sends without end while a reader per stream adds to a shared counter.
// The benchmark samples that counter twice and divides the growth by the time between. Nothing
// stops the writers but the closing of the connections, so every way out after the streams start
// closes first, then joins with a limit, then closes the endpoints.
constexpr std::size_t kStreams = 8;
constexpr std::size_t kPayloadBytes = 4 * 1024 * 1024;
constexpr std::size_t kReadBuffer = 256 * 1024;
constexpr auto kConnectLimit = std::chrono::seconds(10);
constexpr auto kAcceptLimit = std::chrono::seconds(10);
constexpr auto kJoinLimit = std::chrono::seconds(5);
constexpr std::string_view kDone = "done";

// Marks a task's end however it ends (normally, by an exception or cancelled).
struct SetOnExit {
  Done done;
  ~SetOnExit() {
    if (done) done->set(true);
  }
};

// A task with its end signal, joined with a time limit.
struct Joinable {
  rt::Task task;
  Done done = std::make_shared<rt::OneShot<bool>>();
};

// The wait's result is dropped: after kJoinLimit the caller goes on even if the task still runs.
rt::Awaitable<void> join_limited(Joinable& j) {
  auto done = j.done;
  (void)co_await done->wait_for(kJoinLimit);
}

Payload make_payload() {
  auto buf = std::make_shared<std::vector<std::uint8_t>>(kPayloadBytes);
  core::Blake3Hasher h;
  h.update(std::string_view("zorva-bench-garbage"));
  h.finalize(std::span<std::uint8_t>(*buf));
  return buf;
}

rt::Awaitable<void> accept_task(std::shared_ptr<tr::QuicEndpoint> server,
                                std::shared_ptr<rt::OneShot<Result<Conn>>> out, Done done) {
  // This guard marks only the end of the task; the connection or the error travels separately
  // through out.
  SetOnExit guard{std::move(done)};
  auto c = co_await server->accept();
  if (!c) {
    out->set(fail("closed"));
    co_return;
  }
  out->set(std::move(*c));
}

rt::Awaitable<void> connect_task(std::shared_ptr<tr::QuicEndpoint> client, tr::SocketAddress to,
                                 std::shared_ptr<const tr::QuicClientConfig> cfg,
                                 std::shared_ptr<rt::OneShot<Result<Conn>>> out) {
  auto c = co_await client->connect(to, std::move(cfg));
  out->set(std::move(c));
}

rt::Awaitable<void> reader_task(std::unique_ptr<tr::QuicRecvStream> recv, Conn conn, Counter received, Done done) {
  SetOnExit guard{std::move(done)};
  std::vector<std::uint8_t> buf(kReadBuffer, 0);
  for (;;) {
    auto n = co_await recv->read(tr::MutByteSpan(buf));
    // An error and the end of the stream both finish the reader quietly; bytes counted so far stay
    // in the total.
    if (!n || *n == 0) break;
    received->fetch_add(*n);
  }
  // Releases the stream and the connection before guard signals the end, so a joiner woken by it
  // does not find them still held here.
  recv.reset();
  conn.reset();
}

rt::Awaitable<void> stream_acceptor(Conn conn, Counter received, Done done) {
  SetOnExit guard{std::move(done)};
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<Joinable> readers;
  for (;;) {
    auto s = co_await conn->accept_bi();
    if (!s) break;
    // Traffic runs one way, so the server drops its sending half at once, as the client drops its
    // receiving half.
    s->send.reset();
    Joinable j;
    j.task = rt::spawn(ex, reader_task(std::move(s->recv), conn, received, j.done));
    readers.push_back(std::move(j));
  }
  // The acceptor lets go of its own reference before waiting; each reader holds one of its own.
  // The waits below have no limit, which is left to whoever joins this task.
  conn.reset();
  for (auto& r : readers) {
    auto d = r.done;
    (void)co_await d->wait();
  }
}

rt::Awaitable<void> writer_task(std::unique_ptr<tr::QuicSendStream> send, Payload payload, Done done) {
  SetOnExit guard{std::move(done)};
  // Sends the payload over and over until a write fails or takes nothing, which is how closing the
  // connection ends it.
  for (bool ok = true; ok;) {
    tr::ByteSpan rest(payload->data(), payload->size());
    while (!rest.empty()) {
      auto n = co_await send->write(rest);
      if (!n || *n == 0) {
        ok = false;
        break;
      }
      // A write may take only part: if 1 MiB of the 4 MiB is accepted, the next call offers the
      // remaining 3 MiB.
      rest = rest.subspan(std::min(*n, rest.size()));
    }
  }
  send.reset();
  payload.reset();
}

void close_both(const Conn& a, const Conn& b) {
  if (a) a->close(0, core::as_bytes(kDone));
  if (b) b->close(0, core::as_bytes(kDone));
}

// Meant for a task that has already ended; one without a stored exception is reported as
// cancelled.
std::string task_failure(const rt::Task& t) {
  if (auto e = t.exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      return x.what();
    } catch (...) {
      return "unknown exception";
    }
  }
  return "cancelled";
}

}  // namespace

rt::Awaitable<Result<double>> loopback_bench(rt::asio::io_context& io, LoopbackBenchOptions opts) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto client_id = tr::self_signed_cert();
  if (!client_id) co_return unexpected(client_id.error());
  auto server_id = tr::self_signed_cert();
  if (!server_id) co_return unexpected(server_id.error());

  // Each side is configured with the fingerprint of the other's fresh certificate, which is why
  // both identities are made before either configuration.
  auto scfg = tr::quic_server_config(*server_id, client_id->fingerprint);
  if (!scfg) co_return unexpected(scfg.error());
  tr::EgressPin pin;
  // Port 0 lets the system pick a free port; the real one is read back from the endpoint below for
  // the client to dial.
  pin.address = *tr::SocketAddress::parse("127.0.0.1", 0);
  auto fd = tr::bind_udp(pin);
  if (!fd) co_return unexpected(fd.error());
  auto server_ep = tr::quic_endpoint_on(io, std::move(*fd), *scfg);
  if (!server_ep) co_return unexpected(server_ep.error());
  std::shared_ptr<tr::QuicEndpoint> server = *server_ep;
  std::shared_ptr<tr::QuicEndpoint> client;
  // Captures client by reference, so the same lambda serves the exits before the client endpoint
  // exists and those after.
  auto release = [&] {
    if (client) client->close();
    server->close();
  };
  const tr::SocketAddress addr = server->local_address();
  if (addr.port() == 0) {
    release();
    co_return fail("local addr: no port bound");
  }

  auto accepted = std::make_shared<rt::OneShot<Result<Conn>>>();
  Joinable acceptor_join;
  acceptor_join.task = rt::spawn(ex, accept_task(server, accepted, acceptor_join.done));

  auto ccfg = tr::quic_client_config(*client_id, server_id->fingerprint);
  if (!ccfg) {
    release();
    co_return unexpected(ccfg.error());
  }
  auto client_ep = tr::quic_endpoint(io, std::nullopt);
  if (!client_ep) {
    release();
    co_return unexpected(client_ep.error());
  }
  client = *client_ep;

  Conn client_conn;
  {
    auto connected = std::make_shared<rt::OneShot<Result<Conn>>>();
    rt::Task t = rt::spawn(ex, connect_task(client, addr, *ccfg, connected));
    auto got = co_await connected->wait_for(kConnectLimit);
    // No result within the limit: the connect task may still be running, so it is cancelled before
    // the endpoints close.
    if (got.status != rt::RecvStatus::Ok || !got.value) {
      t.cancel();
      release();
      co_return fail("connect: timeout");
    }
    if (!*got.value) {
      release();
      co_return fail("connect: " + got.value->error().text);
    }
    client_conn = std::move(**got.value);
  }

  Conn server_conn;
  {
    auto got = co_await accepted->wait_for(kAcceptLimit);
    if (got.status != rt::RecvStatus::Ok || !got.value) {
      // Tells an accept task that ended without delivering a result from one still waiting; only
      // the first has a failure to describe.
      std::string why = acceptor_join.task.done() ? "accept task: " + task_failure(acceptor_join.task)
                                                  : std::string("accept: timeout");
      acceptor_join.task.cancel();
      close_both(client_conn, nullptr);
      release();
      co_return fail(why);
    }
    if (!*got.value) {
      close_both(client_conn, nullptr);
      release();
      co_return unexpected(got.value->error());
    }
    server_conn = std::move(**got.value);
  }

  auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
  Joinable streams_join;
  streams_join.task = rt::spawn(ex, stream_acceptor(server_conn, received, streams_join.done));

  const Payload payload = make_payload();
  std::vector<Joinable> writers;
  for (std::size_t i = 0; i < kStreams; ++i) {
    auto s = co_await client_conn->open_bi();
    if (!s) {
      std::string why = "open_bi: " + s.error().text;
      // Closing comes before the joins: writers already started would otherwise keep sending and
      // each join would run to its limit.
      close_both(client_conn, server_conn);
      for (auto& w : writers) co_await join_limited(w);
      co_await join_limited(streams_join);
      release();
      co_return fail(why);
    }
    s->recv.reset();
    Joinable j;
    j.task = rt::spawn(ex, writer_task(std::move(s->send), payload, j.done));
    writers.push_back(std::move(j));
  }

  co_await rt::sleep_for(opts.warmup);
  // Bytes that arrived during the warm-up are left out by subtracting this count. Growth from
  // 2,000,000,000 to 7,000,000,000 over 5 seconds gives 1,000,000,000 bytes per second.
  const std::uint64_t start_count = received->load();
  const auto started = rt::SteadyClock::now();
  co_await rt::sleep_for(opts.window);
  const std::uint64_t end_count = received->load();
  // Uses the measured time rather than opts.window, since a sleep can end late and the counter
  // keeps growing meanwhile.
  double secs = std::chrono::duration<double>(rt::SteadyClock::now() - started).count();
  if (secs < 0.001) secs = 0.001;

  close_both(client_conn, server_conn);
  // The joins run one after another, so eight writers and the acceptor can take up to 9 × 5 = 45
  // seconds if none of them ends. The rate is unaffected, as both counts are already taken.
  for (auto& w : writers) co_await join_limited(w);
  co_await join_limited(streams_join);
  client_conn.reset();
  server_conn.reset();
  release();
  co_return static_cast<double>(end_count - start_count) / secs;
}

}  // namespace zorva::agent
