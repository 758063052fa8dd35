// The HTTPS transport on loopback: TLS pinning and keying material, the
// preamble checks of the listener, and whole connections (control plus
// lanes) direct and through a rendezvous relay.
#include <zorva/core/rt.hpp>
#include <zorva/transport/frame.hpp>
#include <zorva/transport/https.hpp>
#include <zorva/transport/sas.hpp>
#include <zorva/transport/tls_connect.hpp>

#include <gnutls/gnutls.h>

#include <gtest/gtest.h>

#include "tcp/https_internal.hpp"

#include <zorva/test/support.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cstring>
#include <map>

using namespace zorva;
using namespace zorva::transport;
using namespace boost::asio::experimental::awaitable_operators;
namespace tcp = zorva::transport::tcp;
using tcp_t = boost::asio::ip::tcp;

namespace {

// The bytes rise from 0x40 to 0x5F, so no two are equal and a token copied into a preamble at the
// wrong offset does not compare equal.
const TransportToken kToken = [] {
  TransportToken t{};
  for (int i = 0; i < 32; ++i) t[i] = std::uint8_t(0x40 + i);
  return t;
}();

// Each instance generates two fresh certificates, so both ends of a connection have to be set up
// from the same Ids. A second instance has other fingerprints, which DialErrorsCarryTheirPrefix
// uses to present a certificate that the dialer did not pin.
struct Ids {
  TlsIdentity dialer = *self_signed_cert();
  TlsIdentity listener = *self_signed_cert();
};

// A connected loopback TCP pair.
asio::awaitable<std::pair<tcp::Socket, tcp::Socket>> socket_pair() {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system choose a free port, and local_endpoint() below reads back which one it
  // was. The acceptor goes away when the coroutine returns, but the accepted socket does not
  // depend on it.
  tcp_t::acceptor acc(ex, tcp_t::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::Socket a(ex);
  // Accept and connect have to be awaited together: awaiting the accept alone would wait for a
  // connection that has not been started yet.
  auto b = co_await (acc.async_accept(asio::use_awaitable) &&
                     a.async_connect(acc.local_endpoint(), asio::use_awaitable));
  // Without this, Nagle's algorithm may hold a small write back until earlier data is
  // acknowledged, which slows the short request and answer exchanges.
  a.set_option(tcp_t::no_delay(true));
  b.set_option(tcp_t::no_delay(true));
  co_return std::make_pair(std::move(a), std::move(b));
}

// The handshake results are stored and not asserted here, because the pin tests expect them to be
// failures and read their texts.
struct TlsPair {
  std::shared_ptr<tcp::TlsStream> client, server;
  Status client_hs, server_hs;
};

// Client and server TLS over loopback with the given configurations.
asio::awaitable<TlsPair> tls_pair(std::shared_ptr<const TlsConfig> ccfg,
                                  std::shared_ptr<const TlsConfig> scfg) {
  auto [a, b] = co_await socket_pair();
  TlsPair p;
  p.client = std::make_shared<tcp::TlsStream>(std::move(a), *ccfg->new_session(TlsTransport::Stream));
  p.server = std::make_shared<tcp::TlsStream>(std::move(b), *scfg->new_session(TlsTransport::Stream));
  (void)p.client->set_server_name("zorva");
  // Each side waits for the other's handshake messages, so the two have to run concurrently. A
  // failed Status is an ordinary result and the && operator cancels its other operand on an
  // exception, so a refusal on one side still leaves a result from both.
  auto [c, s] = co_await (p.client->handshake() && p.server->handshake());
  p.client_hs = c;
  p.server_hs = s;
  co_return p;
}

// Reads until end of stream (or an error); returns the bytes.
asio::awaitable<Result<Bytes>> read_to_end(PeerRecv& in) {
  Bytes all;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = co_await in.read(buf);
    // An error replaces the result, so bytes collected before it are lost to the caller. A test
    // that needs both the bytes and the error has to run its own loop, as the cut-record test
    // does.
    if (!n) co_return unexpected(std::move(n).error());
    if (*n == 0) co_return all;
    all.insert(all.end(), buf, buf + *n);
  }
}

SocketAddress loopback(std::uint16_t port) { return *SocketAddress::parse("127.0.0.1", port); }

// A listening transfer: socket, inbox, accept loop (or parking tasks).
struct ListenerSide {
  // Stays 0 with a relay, since the listener then dials out and has no port of its own.
  std::uint16_t port = 0;
  // These own the accept loop or the parking tasks: clearing the vector closes the connections
  // parked at a relay, so the vector has to live, or be moved on, for as long as the listener is
  // to be reachable.
  std::vector<HttpsTask> tasks;
  // Moved out by whoever calls https_accept_control, so one ListenerSide serves one join. It is
  // optional because the struct is created before its receivers exist.
  std::optional<HttpsReceivers> rx;
};

// Without a relay address one accept loop listens on a port chosen by the system; with one, a set
// of tasks dials the relay and parks there. Either way the connections end up in one inbox, whose
// receiving ends are returned in rx.
ListenerSide start_listener(asio::any_io_executor ex, const Ids& ids,
                            std::optional<SocketAddress> relay = std::nullopt) {
  ListenerSide side;
  auto [inbox, rx] = https_new_inbox();
  HttpsListenerContext ctx{inbox, kToken, *tls_server_config(ids.listener, ids.dialer.fingerprint)};
  // The context has its own reference. The inbox should live no longer than the tasks that feed
  // it, because once it is gone the waiting side learns that no control connection can come, as
  // the last test shows.
  inbox.reset();
  if (relay) {
    // One parked connection is used up by each stream the dialer opens through the relay, so
    // several have to wait there at once: a transfer needs one for control and four for its lanes.
    for (std::size_t i = 0; i < HTTPS_PARK_TASKS; ++i)
      side.tasks.push_back(start_https_park_loop(ex, *relay, ctx));
  } else {
    auto l = https_bind_dual(ex, 0);
    EXPECT_TRUE(l) << l.error().text;
    side.port = l->port();
    side.tasks.push_back(start_https_accept_loop(ex, std::move(*l), ctx));
  }
  side.rx.emplace(std::move(rx));
  return side;
}

// A dialer and a listener joined directly over loopback, the listener past
// its control connection; nothing (and a failure) when either side failed.
asio::awaitable<std::optional<std::pair<std::shared_ptr<PeerConn>, std::shared_ptr<PeerConn>>>> join_directly(
    asio::any_io_executor ex, const Ids& ids) {
  auto side = start_listener(ex, ids);
  // Both halves run at once because neither finishes without the other. The receivers and tasks
  // move into the accepting side, so the accept loop outlives the local `side`.
  auto [d, l] = co_await (
      https_connect({}, loopback(side.port), false, ids.dialer, ids.listener.fingerprint, kToken) &&
      https_accept_control(std::move(*side.rx), ids.dialer.fingerprint, std::move(side.tasks), false));
  // EXPECT is used in these coroutines in place of ASSERT, because ASSERT_* expands to a plain
  // return statement, which a coroutine may not contain. After a failed check the code therefore
  // has to leave with its own co_return.
  EXPECT_TRUE(d && l);
  if (!d || !l) co_return std::nullopt;
  co_return std::pair{*d, *l};
}

// ---- A rendezvous relay as the server runs it: pairs a role-0 and a role-1
// connection that carry the same token and copies bytes both ways. Its state
// is shared with its tasks, which may outlive the object.
class TestRelay {
 public:
  // With `watch_parked`, listener connections are never paired: the relay
  // only counts them as they park and as their listener closes them.
  explicit TestRelay(asio::any_io_executor ex, bool watch_parked = false)
      : st_(std::make_shared<State>(ex)) {
    // Set before the accept task is spawned: handlers read the flag without a lock, possibly on
    // another thread, so it must not change once they can run.
    st_->watch_parked = watch_parked;
    task_ = rt::spawn(ex, run(st_));
  }
  std::uint16_t port() const { return st_->acc.local_endpoint().port(); }
  // Counts pairs, not connections: a transfer with its control connection and four lanes gives 5,
  // made of ten sockets.
  int paired() const { return st_->paired.load(); }
  // Channels and not counters, so that a test can wait for each event with a time limit.
  rt::Channel<int>& parked() { return st_->parked; }
  rt::Channel<int>& parked_closed() { return st_->parked_closed; }

 private:
  struct State {
    // The acceptor is open and listening when the constructor returns, so port() is valid and
    // clients can connect before the accept task has run at all.
    explicit State(asio::any_io_executor ex)
        : acc(ex, tcp_t::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    tcp_t::acceptor acc;
    std::atomic<int> paired{0};
    bool watch_parked = false;
    rt::Channel<int> parked{0}, parked_closed{0};
    // Guards `waiting`, which handlers on different runtime threads look up and change. `paired`
    // is atomic instead, because a test reads it without the lock.
    std::mutex m;
    // Keyed by token and role. Several connections may wait under one key, as the parked ones of a
    // listener do, and they are handed out in order of arrival.
    std::map<std::pair<std::string, int>, std::vector<std::shared_ptr<tcp_t::socket>>> waiting;
  };
  static asio::awaitable<void> run(std::shared_ptr<State> st) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      // as_tuple turns a failed accept into a value and not an exception, so that the loop can end
      // quietly.
      auto [ec, s] = co_await st->acc.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each connection gets its own task, so one that is slow to send its preamble does not hold
      // up the others. The task is detached and keeps the state alive through its own reference.
      rt::spawn(ex, handle(st, std::make_shared<tcp_t::socket>(std::move(s)))).detach();
    }
  }
  static asio::awaitable<void> handle(std::shared_ptr<State> st, std::shared_ptr<tcp_t::socket> s) {
    // The relay preamble is 38 bytes: four of magic, one of version, one of role and 32 of token.
    // Everything after it belongs to the two ends and is copied unread.
    std::array<std::uint8_t, 38> p{};
    auto [ec, n] = co_await asio::async_read(*s, asio::buffer(p), asio::as_tuple(asio::use_awaitable));
    // The read error is tested first, because after a short read the rest of the array is still
    // zero. Roles above 1 are refused, which keeps `1 - p[5]` below at 0 or 1. Returning drops the
    // last reference to the socket and so closes it.
    if (ec || std::memcmp(p.data(), "ZRVR", 4) != 0 || p[4] != 1 || p[5] > 1) co_return;
    std::string token(reinterpret_cast<char*>(p.data() + 6), 32);
    if (st->watch_parked && p[5] == 1) {
      st->parked.try_send(1);
      // The relay sends nothing to a watched connection, so this read stays pending until the
      // listener sends something or closes. An orderly close arrives as eof and is the one outcome
      // that is counted.
      std::uint8_t b;
      auto [rec, rn] = co_await s->async_read_some(asio::buffer(&b, 1), asio::as_tuple(asio::use_awaitable));
      (void)rn;
      if (rec == asio::error::eof) st->parked_closed.try_send(1);
      co_return;
    }
    std::shared_ptr<tcp_t::socket> partner;
    {
      // The lookup and the queueing have to happen under one lock: if the two partners arrived
      // together and looked separately, both could find nothing and both would wait. The block
      // ends before the co_await below, since a std::mutex must not be held over a suspension that
      // may resume on another thread.
      std::lock_guard lk(st->m);
      // A role-0 connection looks for role 1 and the other way round. Inserting under the second
      // key below does not invalidate `other`, as std::map keeps its references valid.
      auto& other = st->waiting[{token, 1 - p[5]}];
      if (other.empty()) {
        // The queued pointer keeps the socket open after this task has returned.
        st->waiting[{token, p[5]}].push_back(s);
        co_return;  // the partner's task splices it
      }
      partner = other.front();
      other.erase(other.begin());
    }
    ++st->paired;
    // The directions end independently, and the sockets are released when both have ended. A lane
    // needs this: the sender half-closes first and reads its Done frame afterwards.
    co_await (pump(s, partner) && pump(partner, s));
  }
  static asio::awaitable<void> pump(std::shared_ptr<tcp_t::socket> from,
                                    std::shared_ptr<tcp_t::socket> to) {
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      // Bytes are forwarded before the error is looked at, so data delivered together with the end
      // of the stream is not lost.
      if (n > 0) {
        auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf.data(), n),
                                                    asio::as_tuple(asio::use_awaitable));
        (void)wn;
        if (wec) break;
      }
      if (ec) break;
    }
    boost::system::error_code ig;
    // Passes a half-close on without touching the opposite direction. The error is ignored because
    // the peer may already have gone.
    to->shutdown(tcp_t::socket::shutdown_send, ig);
  }

  std::shared_ptr<State> st_;
  rt::Task task_;
};

// Deterministic payload.
const Bytes& pattern() {
  // Built once, on first use; initialisation of a function-local static is thread-safe, and lanes
  // on several threads call this.
  static const Bytes p = [] {
    Bytes b(1 << 20);
    std::uint32_t x = 12345;
    for (auto& c : b) {
      x = x * 1664525u + 1013904223u;
      // Takes the top byte of the generator's state, since the low bits of a generator modulo a
      // power of two repeat after very short periods.
      c = std::uint8_t(x >> 24);
    }
    return b;
  }();
  return p;
}

// Sends `chunks` chunk records of 1 MiB, finishes, then expects a Done frame back.
asio::awaitable<std::string> send_lane(BiStream lane, int chunks) {
  Hash32 h{};
  for (int i = 0; i < chunks; ++i) {
    // The cast comes before the shift, so offsets are computed in 64 bits; chunk 3 gets offset
    // 3145728. The payload is the same in every record, which leaves the offset as the one thing
    // that tells them apart.
    auto st = co_await write_chunk(*lane.send, std::uint64_t(i) << 20, h, pattern());
    if (!st) co_return "write: " + st.error().text;
  }
  // Has to come before the Done frame is awaited: recv_lane answers only after it has seen the end
  // of the stream, so reading first would leave both sides waiting for each other.
  auto st = co_await lane.send->finish();
  if (!st) co_return "finish: " + st.error().text;
  auto f = co_await read_frame(*lane.recv);  // reading goes on after our half-close
  if (!f) co_return "done frame: " + f.error().text;
  if (f->kind != std::uint8_t(FrameKind::Done)) co_return "unexpected frame kind";
  co_return "";
}

// Receives chunk records until the end of the stream, checks them, answers Done.
asio::awaitable<std::string> recv_lane(BiStream lane, int chunks, std::uint64_t* bytes) {
  for (int i = 0; i < chunks; ++i) {
    auto r = co_await read_chunk_record(*lane.recv, 1 << 20);
    if (!r) co_return "read: " + r.error().text;
    // With identical payloads, the offset is what reveals a lost, repeated or reordered record.
    if (r->offset != (std::uint64_t(i) << 20) || r->payload != pattern()) co_return "corrupt chunk";
    *bytes += r->payload.size();
  }
  std::uint8_t one;
  // Asks for one byte and expects none. A record too many, or a sender that never finished, is
  // caught here and not taken for success.
  auto end = co_await lane.recv->read(MutByteSpan(&one, 1));
  if (!end || *end != 0) co_return "no end of stream after the last chunk";
  const std::string done = R"({"ok":true,"rootHash":"00"})";
  auto st = co_await write_frame(*lane.send, FrameKind::Done, as_bytes(done));
  // Runs only if the write succeeded, so `st` keeps the first error.
  if (st) st = co_await lane.send->finish();
  if (!st) co_return "done: " + st.error().text;
  co_return "";
}

// Dials, accepts, checks control and keying material, moves 4 x 64 MiB over
// four lanes plus a control frame. Returns "" on success.
asio::awaitable<std::string> transfer(const Ids& ids, SocketAddress addr, bool relay,
                                      ListenerSide& side) {
  // Consumes the receivers and tasks of `side`, so it can be called once per listener. The address
  // is the listener's own for a direct connection and the relay's otherwise.
  auto [d, l] = co_await (
      https_connect({}, addr, relay, ids.dialer, ids.listener.fingerprint, kToken) &&
      https_accept_control(std::move(*side.rx), ids.dialer.fingerprint, std::move(side.tasks), true));
  if (!d) co_return "dial: " + d.error().text;
  if (!l) co_return "accept: " + l.error().text;
  auto dialer = *d;
  auto listener = *l;
  // Both ends of one TLS session export the same bytes. Equality therefore shows, through the
  // relay too, that the two ends share a session and that the relay merely copies what passes
  // between them.
  if (*dialer->export_keying_material() != *listener->export_keying_material())
    co_return "keying material differs";
  if (dialer->peer_fingerprint() != ids.listener.fingerprint) co_return "dialer fingerprint";
  if (listener->peer_fingerprint() != ids.dialer.fingerprint) co_return "listener fingerprint";

  // The first open_bi and accept_bi hand out the existing control connection; the calls in the
  // loop below open and accept the data lanes.
  auto [dc, lc] = co_await (dialer->open_bi() && listener->accept_bi());
  if (!dc || !lc) co_return "control stream";
  const std::string catalog = R"({"transferId":"t","files":[]})";
  if (!co_await write_frame(*dc->send, FrameKind::Catalog, as_bytes(catalog))) co_return "control write";
  auto f = co_await read_frame(*lc->recv);
  // Compared with the literal 6 and not with the enumerator, so that a changed number for the
  // Catalog frame shows up here even though both ends would still agree.
  if (!f || f->kind != 6 || f->body != Bytes(catalog.begin(), catalog.end())) co_return "control frame";

  auto ex = co_await asio::this_coro::executor;
  // 4 lanes of 64 records of 1 MiB make 256 MiB, that is 268435456 bytes, the total checked at the
  // end.
  constexpr int kLanes = 4, kChunks = 64;
  std::vector<rt::Task> tasks;
  // Sized in full before any task starts, because the tasks keep pointers to elements and growing
  // would move them. Lane i reports its sender at 2i and its receiver at 2i + 1, so lane 3 uses 6
  // and 7.
  std::vector<std::string> errors(2 * kLanes);
  std::vector<std::uint64_t> received(kLanes);
  for (int i = 0; i < kLanes; ++i) {
    // Opening and accepting one lane at a time lets each received lane be paired with the one just
    // opened.
    auto [out, in] = co_await (dialer->open_bi() && listener->accept_bi());
    if (!out) co_return "open lane: " + out.error().text;
    if (!in) co_return "accept lane: " + in.error().text;
    // The lambda takes everything as parameters and captures nothing: parameters are kept in the
    // coroutine frame, while captures would live in a temporary closure that is gone before the
    // task runs. kChunks is a constant and needs no capture.
    tasks.push_back(rt::spawn(ex, [](BiStream s, std::string* e) -> asio::awaitable<void> {
      *e = co_await send_lane(std::move(s), kChunks);
    }(std::move(*out), &errors[2 * i])));
    tasks.push_back(rt::spawn(ex, [](BiStream s, std::string* e, std::uint64_t* n) -> asio::awaitable<void> {
      *e = co_await recv_lane(std::move(s), kChunks, n);
    }(std::move(*in), &errors[2 * i + 1], &received[i])));
  }
  // The tasks write to the plain vectors without a lock, so nothing in them may be read before
  // every task has been joined.
  for (auto& t : tasks) co_await t.join();
  std::uint64_t total = 0;
  for (int i = 0; i < kLanes; ++i) total += received[i];
  // The lanes' own messages are looked at before the total, since a broken lane also makes the
  // total wrong and its message says more.
  for (auto& e : errors)
    if (!e.empty()) co_return e;
  if (total != 256ull << 20) co_return "received " + std::to_string(total) + " bytes";
  co_return "";
}

}  // namespace

TEST(HttpsPure, PreamblesAndChecks) {
  // A stream preamble is 40 bytes: magic, version at 4, kind at 5, id at 6 and 7, then the 32-byte
  // token from 8.
  const auto control = encode_stream_preamble(0, 0, kToken);
  // The length is given because the literal contains zero bytes, at the first of which an ordinary
  // C string would end.
  EXPECT_EQ(std::string(control.begin(), control.begin() + 8), std::string("ZRVT\x01\x00\x00\x00", 8));
  EXPECT_TRUE(std::equal(kToken.begin(), kToken.end(), control.begin() + 8));
  // 258 is 0x0102, so its two bytes differ and a swapped byte order would be seen.
  const auto lane = encode_stream_preamble(0, 258, kToken);
  EXPECT_EQ(lane[6], 0x01);
  EXPECT_EQ(lane[7], 0x02);
  const auto relay = encode_relay_preamble(0, kToken);
  EXPECT_EQ(std::string(relay.begin(), relay.begin() + 6), std::string("ZRVR\x01\x00", 6));

  struct Case {
    const char* name;
    std::function<void(StreamPreambleBytes&)> change;
    // Empty means that the preamble is accepted; the kind and id are compared in that case only.
    std::string error;
    std::uint8_t kind;
    std::uint16_t id;
  };
  // Each change is made to a valid preamble, at offsets of the 40-byte layout. Byte 39 is the last
  // of the token, which shows that the comparison runs to its end. The case with three faults
  // fixes the order of the checks: the magic is reported before the version or the token.
  const Case cases[] = {
      {"control", [](auto&) {}, "", 0, 0},
      {"uni kind 7", [](auto& p) { p[5] = 7; p[7] = 0; }, "", 7, 0},
      {"relay magic", [](auto& p) { p[3] = 'R'; }, "bad preamble magic", 0, 0},
      {"version 2", [](auto& p) { p[4] = 2; }, "unsupported preamble version", 0, 0},
      {"token", [](auto& p) { p[39] ^= 1; }, "preamble token mismatch", 0, 0},
      {"all three wrong", [](auto& p) { p[0] = 'X'; p[4] = 9; p[20] ^= 1; }, "bad preamble magic", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = encode_stream_preamble(0, 0, kToken);
    c.change(p);
    auto r = check_stream_preamble(p, kToken);
    if (c.error.empty()) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->kind, c.kind);
      EXPECT_EQ(r->id, c.id);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.error);
    }
  }
}

TEST(HttpsPure, LaneBoostAndInterfaceChoice) {
  // Accepted are the numbers from 0 to 8, with an optional plus sign. Anything else gives 0 and is
  // not brought into range: "9" does not become 8, and neither trailing text nor a number too
  // large to hold is cut down to something usable.
  const std::pair<const char*, std::uint32_t> boosts[] = {
      {"8", 8}, {"+3", 3}, {"0", 0}, {"9", 0}, {"-1", 0}, {"+", 0}, {"", 0}, {"3x", 0}, {"99999999999", 0}};
  for (auto [text, want] : boosts) EXPECT_EQ(parse_lane0_boost(text), want) << text;
  EXPECT_EQ(parse_lane0_boost(nullptr), 0u);

  // Lists the slots chosen for n consecutive values of the lane counter, beginning at `start`.
  auto slots = [](std::size_t pins, std::uint32_t boost, std::uint64_t start, int n) {
    std::vector<std::size_t> out;
    for (int i = 0; i < n; ++i) out.push_back(choose_lane(pins, false, boost, start + i).slot);
    return out;
  };
  // Without a boost the slot is the counter modulo the number of pins: 1, 2, 3, 4 with two pins
  // give 1, 0, 1, 0.
  EXPECT_EQ(slots(2, 0, 1, 4), (std::vector<std::size_t>{1, 0, 1, 0}));
  // A boost of 2 gives slot 0 two extra turns, so with two pins the cycle is four long. Counters 3
  // and 7 go to slot 1 and the other five of these seven to slot 0.
  EXPECT_EQ(slots(2, 2, 1, 7), (std::vector<std::size_t>{0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(slots(1, 0, 5, 3), (std::vector<std::size_t>{0, 0, 0}));
  // Through a relay no interface is chosen, although three are given. A direct lane with counter 4
  // would get slot 1, as 4 modulo 3 is 1.
  const auto relay = choose_lane(3, true, 0, 4);
  EXPECT_FALSE(relay.pin);
  EXPECT_EQ(relay.slot, 0u);
  EXPECT_FALSE(relay.small_send_buffer);
  const auto second = choose_lane(3, false, 0, 1);
  EXPECT_EQ(second.pin, std::optional<std::size_t>(1));
  EXPECT_TRUE(second.small_send_buffer);
}

TEST(HttpsTls, MutualPinsAndEqualKeyingMaterial) {
  Ids ids;
  rt::Runtime rt(2);
  // The coroutine refers to its captures through the closure object. That object is a temporary of
  // the whole block_on expression, which returns only when the coroutine is done, so the
  // references hold throughout.
  rt.block_on([&]() -> asio::awaitable<void> {
    auto p = co_await tls_pair(*tls_client_config(ids.dialer, ids.listener.fingerprint),
                               *tls_server_config(ids.listener, ids.dialer.fingerprint));
    EXPECT_TRUE(p.client_hs) << p.client_hs.error().text;
    EXPECT_TRUE(p.server_hs) << p.server_hs.error().text;
    auto a = p.client->export_keying_material();
    auto b = p.server->export_keying_material();
    EXPECT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    // The certificates and pins are the same as before, so a difference in the exported bytes can
    // only come from the session.
    auto q = co_await tls_pair(*tls_client_config(ids.dialer, ids.listener.fingerprint),
                               *tls_server_config(ids.listener, ids.dialer.fingerprint));
    EXPECT_NE(*q.client->export_keying_material(), *a);  // another session, other bytes
  }());
}

TEST(HttpsTls, OneChangedPinCharacterFailsInBothRoles) {
  Ids ids;
  // Replaces one character by another hex digit, '0' by '1' and any other by '0'. The result
  // always differs but stays a well-formed fingerprint of the same length, so the failure comes
  // from the comparison and not from parsing.
  auto changed = [](std::string fp) {
    fp[17] = fp[17] == '0' ? '1' : '0';
    return fp;
  };
  rt::Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    // The dialer expects another server certificate.
    auto p = co_await tls_pair(*tls_client_config(ids.dialer, changed(ids.listener.fingerprint)),
                               *tls_server_config(ids.listener, ids.dialer.fingerprint));
    EXPECT_FALSE(p.client_hs);
    if (!p.client_hs)
      EXPECT_EQ(p.client_hs.error().text, "zorva: peer certificate fingerprint mismatch (pin failed)");
    // The client gives up during the handshake, so the server cannot complete its own either.
    EXPECT_FALSE(p.server_hs);
    // The listener expects another client certificate.
    auto q = co_await tls_pair(*tls_client_config(ids.dialer, ids.listener.fingerprint),
                               *tls_server_config(ids.listener, changed(ids.dialer.fingerprint)));
    // The client's result is left unchecked here: in TLS 1.3 a client can finish its handshake
    // before the server has judged the client's certificate, so it may well report success.
    EXPECT_FALSE(q.server_hs);
    if (!q.server_hs)
      EXPECT_EQ(q.server_hs.error().text, "zorva: peer certificate fingerprint mismatch (pin failed)");
  }());
}

TEST(HttpsTls, FinishIsHalfCloseAndReadingGoesOn) {
  Ids ids;
  rt::Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto p = co_await tls_pair(*tls_client_config(ids.dialer, ids.listener.fingerprint),
                               *tls_server_config(ids.listener, ids.dialer.fingerprint));
    // A sending and a receiving half share each stream, and finishing one must leave the other
    // working.
    tcp::TlsSend cs(p.client);
    tcp::TlsRecv cr(p.client), sr(p.server);
    tcp::TlsSend ss(p.server);
    EXPECT_TRUE(co_await write_all(cs, as_bytes("request")));
    EXPECT_TRUE(co_await cs.finish());
    EXPECT_TRUE(co_await cs.finish());  // a second finish queues nothing more
    // Returns because finish() ended the client's sending; without that it would wait for more
    // data. The server's answer below is then written on a connection whose other direction is
    // already closed.
    auto got = co_await read_to_end(sr);
    EXPECT_TRUE(got);
    EXPECT_EQ(std::string(got->begin(), got->end()), "request");
    EXPECT_TRUE(co_await write_all(ss, as_bytes("answer")));
    EXPECT_TRUE(co_await ss.finish());
    auto back = co_await read_to_end(cr);
    EXPECT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), "answer");
  }());
}

// The records this stream seals and opens itself, against GnuTLS's own on
// the other end and against themselves: both directions at once, reads that
// split records, writes of every size, and key updates (asked of the peer or
// not) in the middle of the data.
TEST(HttpsTls, OwnRecordsMatchGnuTlsBothWays) {
  // One combination of who seals the records, when keys change, how the reader slices the data and
  // which cipher is used. Both directions run in each case.
  struct Case {
    const char* name;
    bool client_gnutls, server_gnutls;  // that end keeps every record in GnuTLS
    std::uint64_t client_rekey, server_rekey;  // 0: none
    bool client_asks_peer;
    // Sizes below 16384, the most plaintext a TLS record carries, split a record over several
    // reads. 16390 is slightly more than one record, so reads and record borders drift apart.
    std::size_t read_size;
    CipherChoice cipher;  // the client's
  };
  const auto kAuto = CipherChoice::Auto;
  const Case cases[] = {
      {"own both ends", false, false, 0, 0, false, 65536, kAuto},
      {"own to gnutls", false, true, 0, 0, false, 100, kAuto},
      {"gnutls to own", true, false, 0, 0, false, 1 << 20, kAuto},
      {"own both, small reads", false, false, 0, 0, false, 7, kAuto},
      {"key updates asked of the peer", false, false, 40, 0, true, 65536, kAuto},
      {"key updates to gnutls", false, true, 40, 0, true, 3000, kAuto},
      {"key updates from both", false, false, 33, 50, false, 16390, kAuto},
      {"AES-128-GCM", false, true, 0, 0, false, 65536, CipherChoice::Aes128},
      {"ChaCha20-Poly1305", true, false, 40, 0, false, 1000, CipherChoice::ChaCha20},
      {"ChaCha20-Poly1305 own", false, false, 40, 0, true, 65536, CipherChoice::ChaCha20},
  };
  Ids ids;
  rt::Runtime rt(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt.block_on([&]() -> asio::awaitable<void> {
      auto [a, b] = co_await socket_pair();
      // The preference is set for just as long as the client's configuration is made, and put back
      // before the server's. In the other order it would affect both ends and the cases after this
      // one.
      set_cipher_preference(c.cipher);
      auto ccfg = *tls_client_config(ids.dialer, ids.listener.fingerprint);
      set_cipher_preference(CipherChoice::Auto);
      auto scfg = *tls_server_config(ids.listener, ids.dialer.fingerprint);
      auto client = std::make_shared<tcp::TlsStream>(std::move(a), *ccfg->new_session(TlsTransport::Stream));
      auto server = std::make_shared<tcp::TlsStream>(std::move(b), *scfg->new_session(TlsTransport::Stream));
      (void)client->set_server_name("zorva");
      // The choice of who makes the records and the key update intervals are set before the
      // handshake.
      if (c.client_gnutls) client->keep_records_in_gnutls();
      if (c.server_gnutls) server->keep_records_in_gnutls();
      if (c.client_rekey) client->set_rekey_interval(c.client_rekey, c.client_asks_peer);
      if (c.server_rekey) server->set_rekey_interval(c.server_rekey);
      auto [ch, sh] = co_await (client->handshake() && server->handshake());
      EXPECT_TRUE(ch && sh);
      // Makes sure that the intended code is at work. If an end quietly left its records to
      // GnuTLS, the data would still arrive intact and the case would prove nothing.
      EXPECT_EQ(client->records_made_here(), !c.client_gnutls);
      EXPECT_EQ(server->records_made_here(), !c.server_gnutls);

      // Hides the file's pattern() within this block. The value steps with each byte and is mixed
      // anew every 512 bytes, so records that were swapped or shifted do not compare equal. The
      // seed makes the two directions differ.
      auto pattern = [](std::size_t n, std::uint8_t seed) {
        Bytes v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 131 + seed) ^ (i >> 9));
        return v;
      };
      // Neither length is a multiple of the record size, so the data ends inside a record.
      const Bytes up = pattern(2 * 1024 * 1024 + 123, 1), down = pattern(1536 * 1024 + 5, 2);
      // Writes of many sizes: a byte, part of a record, a record and one more,
      // and more than one batch.
      auto send = [](std::shared_ptr<tcp::TlsStream> s, const Bytes& data) -> asio::awaitable<Status> {
        tcp::TlsSend out(s);
        const std::size_t sizes[] = {1, 700, 16385, 300000, 16384, 5};
        std::size_t at = 0;
        for (std::size_t k = 0; at < data.size(); ++k) {
          // The last write is cut to what is left. For `up`, 2097275 bytes, six rounds of 333475
          // leave 96425; after writes of 1, 700 and 16385 the turn of 300000 shrinks to 79339.
          const std::size_t n = std::min(sizes[k % std::size(sizes)], data.size() - at);
          auto st = co_await write_all(out, ByteSpan(data.data() + at, n));
          if (!st) co_return st;
          at += n;
        }
        co_return co_await out.finish();
      };
      // Takes its stream by shared pointer and its buffer size by value, and collects bytes until
      // a read returns 0, as read_to_end does with its fixed buffer.
      auto receive = [](std::shared_ptr<tcp::TlsStream> s, std::size_t size) -> asio::awaitable<Result<Bytes>> {
        tcp::TlsRecv in(s);
        Bytes all, buf(size);
        for (;;) {
          auto n = co_await in.read(buf);
          if (!n) co_return unexpected(std::move(n).error());
          if (*n == 0) co_return all;
          all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
      };
      // Four coroutines run together because each direction carries well over a megabyte: without
      // a reader at work, the socket buffers could fill and the writer would never finish.
      auto [s1, s2, got_up, got_down] =
          co_await (send(client, up) && send(server, down) && receive(server, c.read_size) &&
                    receive(client, c.read_size));
      EXPECT_TRUE(s1) << (s1 ? "" : s1.error().text);
      EXPECT_TRUE(s2) << (s2 ? "" : s2.error().text);
      EXPECT_TRUE(got_up) << (got_up ? "" : got_up.error().text);
      EXPECT_TRUE(got_down) << (got_down ? "" : got_down.error().text);
      // Compares with == inside EXPECT_TRUE and prints the two sizes, which for data this long
      // says more than a listing of bytes.
      if (got_up) EXPECT_TRUE(*got_up == up) << got_up->size() << " of " << up.size();
      if (got_down) EXPECT_TRUE(*got_down == down) << got_down->size() << " of " << down.size();
    }());
  }
}

// A stream cut without close_notify in the middle of a record ends reading
// after every byte that arrived whole, with the error GnuTLS gives when it
// opens every record itself.
TEST(HttpsTls, OwnRecordsCutShortFailAsGnuTlsDoes) {
  Ids ids;
  rt::Runtime rt(2);
  // What a reader saw: the bytes delivered before the end and, unless the end was clean, the kind
  // and text of the error.
  struct Outcome {
    std::string bytes;
    std::optional<std::pair<IoKind, std::string>> error;
  };
  // Plays the same scene with the server's records opened by GnuTLS or by the stream itself. The
  // client is set up alike in both runs, so a difference in outcome comes from the reading side.
  auto cut = [&](bool in_gnutls) {
    Outcome o;
    rt.block_on([&]() -> asio::awaitable<void> {
      auto [a, b] = co_await socket_pair();
      auto client = std::make_shared<tcp::TlsStream>(
          std::move(a), *(*tls_client_config(ids.dialer, ids.listener.fingerprint))->new_session(TlsTransport::Stream));
      auto server = std::make_shared<tcp::TlsStream>(
          std::move(b), *(*tls_server_config(ids.listener, ids.dialer.fingerprint))->new_session(TlsTransport::Stream));
      (void)client->set_server_name("zorva");
      if (in_gnutls) server->keep_records_in_gnutls();
      auto [ch, sh] = co_await (client->handshake() && server->handshake());
      EXPECT_TRUE(ch && sh);
      EXPECT_EQ(server->records_made_here(), !in_gnutls);
      tcp::TlsSend cs(client);
      tcp::TlsRecv sr(server);
      EXPECT_TRUE(co_await write_all(cs, as_bytes("whole record")));
      // Part of a record more, then the TCP connection ends.
      const std::uint8_t part[] = {23, 3, 3, 0x40, 0x00, 1, 2, 3};
      boost::system::error_code ec;
      // Goes past the TLS layer straight to the socket. The five header bytes announce application
      // data of 0x4000, or 16384, bytes, but just three follow, so the server is left waiting
      // inside a record.
      asio::write(client->socket(), asio::buffer(part), ec);
      // Ends the TCP stream with no close_notify before it, which a TLS reader must be able to
      // tell from an orderly finish.
      client->socket().shutdown(tcp::Socket::shutdown_send, ec);
      std::uint8_t buf[4096];
      for (;;) {
        auto n = co_await sr.read(buf);
        if (!n) o.error.emplace(io_kind(n.error()), n.error().text);
        if (!n || *n == 0) break;
        o.bytes.append(reinterpret_cast<const char*>(buf), *n);
      }
    }());
    return o;
  };
  const Outcome gnutls = cut(true), own = cut(false);
  EXPECT_EQ(own.bytes, "whole record");
  EXPECT_EQ(gnutls.bytes, own.bytes);
  // Needed besides the comparison below, which would also hold if both runs had ended cleanly and
  // had no error at all.
  EXPECT_TRUE(own.error.has_value());
  EXPECT_EQ(gnutls.error, own.error);
}

TEST(HttpsListener, RefusalsPrintTheirLines) {
  Ids ids;
  rt::Runtime rt(2);
  auto ccfg = *tls_client_config(ids.dialer, ids.listener.fingerprint);
  auto scfg = *tls_server_config(ids.listener, ids.dialer.fingerprint);
  struct Case {
    const char* name;
    // Returns Bytes and not the fixed-size preamble type, because the first case sends one byte
    // less than a whole preamble.
    std::function<Bytes()> preamble;
    // Set for the short preamble: the listener would otherwise go on waiting for the 40th byte and
    // not notice that the client has nothing more to send.
    bool finish_early;
    std::string line;
  };
  // The inner lambda copies `f`, since it is stored in a case and called long after `with` has
  // returned.
  auto with = [](std::function<void(StreamPreambleBytes&)> f) {
    return [f] {
      auto p = encode_stream_preamble(0, 3, kToken);
      f(p);
      return Bytes(p.begin(), p.end());
    };
  };
  const Case cases[] = {
      {"39 bytes", [] { auto p = encode_stream_preamble(0, 3, kToken); return Bytes(p.begin(), p.end() - 1); },
       true, "[https] accepted connection closed before its preamble; dropping\n"},
      {"relay magic", with([](auto& p) { std::memcpy(p.data(), "ZRVR", 4); }), false,
       "[https] dropping an accepted connection: bad preamble magic (stale dial from an earlier pairing attempt?)\n"},
      {"version", with([](auto& p) { p[4] = 2; }), false,
       "[https] dropping an accepted connection: unsupported preamble version (stale dial from an earlier pairing attempt?)\n"},
      {"token", with([](auto& p) { p[8] ^= 0xff; }), false,
       "[https] dropping an accepted connection: preamble token mismatch (stale dial from an earlier pairing attempt?)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    rt.block_on([&]() -> asio::awaitable<void> {
      auto [inbox, rx] = https_new_inbox();
      auto p = co_await tls_pair(ccfg, scfg);
      const Bytes pre = c.preamble();
      tcp::TlsSend cs(p.client);
      EXPECT_TRUE(co_await write_all(cs, pre));
      if (c.finish_early) EXPECT_TRUE(co_await cs.finish());
      // Called directly with a stream whose handshake is done, in place of an accept loop. When it
      // returns, the decision about the connection has been made and its line printed.
      co_await tcp::https_handle_conn(p.server, inbox, kToken);
      // The listener closed the connection: the dialer reads its end.
      tcp::TlsRecv cr(p.client);
      // The test's own reference would keep the stream, and with it the socket, open, and the read
      // below would never see an end.
      p.server.reset();
      auto rest = co_await read_to_end(cr);
      // Either kind of end will do, but the listener must not have sent a single byte to a
      // connection it refuses.
      EXPECT_TRUE(!rest || rest->empty());
    }());
    // An exact comparison, so an additional line would fail the case as well as a missing one.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
  }
}

TEST(HttpsListener, LiveDataCapLateArrivalsAndUnidirectionalLanes) {
  Ids ids;
  rt::Runtime rt(4);
  auto ccfg = *tls_client_config(ids.dialer, ids.listener.fingerprint);
  auto scfg = *tls_server_config(ids.listener, ids.dialer.fingerprint);
  ::testing::internal::CaptureStderr();
  rt.block_on([&]() -> asio::awaitable<void> {
    auto [inbox, rx] = https_new_inbox();
    // Makes one connection, announces it with the given kind and id, and returns once the listener
    // has dealt with it. Each size checked afterwards is therefore settled.
    auto lane = [&](std::uint8_t kind, std::uint16_t id) -> asio::awaitable<std::shared_ptr<tcp::TlsStream>> {
      auto p = co_await tls_pair(ccfg, scfg);
      tcp::TlsSend cs(p.client);
      const auto pre = encode_stream_preamble(kind, id, kToken);
      (void)co_await write_all(cs, pre);
      co_await tcp::https_handle_conn(p.server, inbox, kToken);
      co_return p.client;
    };
    // Keeps the client ends open, so that no lane ends because its peer went away.
    std::vector<std::shared_ptr<tcp::TlsStream>> clients;
    // Ids start at 1 because kind 0 with id 0 announces the control connection, which does not
    // count as a data lane.
    for (int i = 1; i <= 64; ++i) clients.push_back(co_await lane(0, std::uint16_t(i)));
    EXPECT_EQ(rx.impl().bi->size(), 64u);
    // A unidirectional lane takes no permit, even at the cap (kind 7 counts too).
    clients.push_back(co_await lane(7, 0));
    EXPECT_EQ(rx.impl().uni->size(), 1u);
    // The 65th bidirectional lane is refused...
    clients.push_back(co_await lane(0, 65));
    EXPECT_EQ(rx.impl().bi->size(), 64u);
    // ...until one accepted lane has dropped both halves.
    {
      // Taking a lane from the queue does not free its permit; dropping both halves does. The
      // count stays 0 after the first reset and becomes 1 after the second. The queue now holds
      // 63, so the next lane brings it back to 64.
      auto first = rx.impl().bi->try_recv();
      EXPECT_TRUE(first.has_value());
      first->send.reset();
      EXPECT_EQ(inbox->live->available(), 0);
      first->recv.reset();
      EXPECT_EQ(inbox->live->available(), 1);
    }
    clients.push_back(co_await lane(0, 66));
    EXPECT_EQ(rx.impl().bi->size(), 64u);
    // Once the receiving ends are gone: the late data and control lines.
    rx.impl().bi->close();
    rx.impl().control->close();
    // Closing the queue leaves the lanes already in it, and these still hold permits. They have to
    // go first, so that the cap cannot be the reason for refusing lane 67.
    while (rx.impl().bi->try_recv()) {
    }  // drops the queued lanes and returns their permits
    clients.push_back(co_await lane(0, 67));
    clients.push_back(co_await lane(0, 0));
  }());
  // One line for each of the refused connections 65, 67 and 0. The lanes that were accepted print
  // nothing.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[https] at the live data-connection cap (64); dropping\n"
            "[https] a data connection arrived after its session ended; dropping\n"
            "[https] a control connection arrived after its pairing phase ended; dropping\n");
}

TEST(HttpsConnObject, RolesSlotsAndClosedSignal) {
  Ids ids;
  rt::Runtime rt(4);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto link = co_await join_directly(ex, ids);
    if (!link) co_return;
    auto [dialer, listener] = *link;
    // A connection without pinned interfaces still counts as one path, although it has no slot to
    // ask for by number: open_bi_on(0) fails below.
    EXPECT_EQ(dialer->subflow_count(), 1u);
    EXPECT_TRUE(dialer->link_counters().empty());
    EXPECT_EQ(dialer->quic_connection(), nullptr);
    auto e1 = co_await dialer->accept_uni();
    EXPECT_EQ(e1.error().text, "https: accept_uni is not supported on the dialer (sender) side");
    auto e2 = co_await listener->open_uni();
    EXPECT_EQ(e2.error().text, "https: open_uni is not supported on the listener (receiver) side");
    auto e3 = co_await dialer->open_bi_on(0);
    EXPECT_EQ(e3.error().text, "https: no bonded interface at slot 0");
    auto e4 = co_await listener->open_bi_on(0);
    EXPECT_EQ(e4.error().text, "https: open_bi_on is not supported on the listener (receiver) side");
    // On the listener, open_bi hands out the control connection once.
    auto c = co_await listener->open_bi();
    EXPECT_TRUE(c);
    // The control connection has been given away, so from here on the listener's role forbids the
    // call.
    auto e5 = co_await listener->open_bi();
    EXPECT_EQ(e5.error().text, "https: open_bi is not supported on the listener (receiver) side");
    // The dialer's first bidirectional stream is the control connection here too, so `dc` holds
    // the control halves that are dropped at the end.
    auto dc = co_await dialer->open_bi_with_slot();
    EXPECT_TRUE(dc);
    auto e6 = co_await dialer->accept_bi();
    EXPECT_EQ(e6.error().text, "https: accept_bi is not supported on the dialer (sender) side");
    // A unidirectional lane with kind 1 reaches accept_uni.
    auto [u, ur] = co_await (dialer->open_uni() && listener->accept_uni());
    EXPECT_TRUE(u && ur);
    if (u && ur) {
      EXPECT_TRUE(co_await write_all(**u, as_bytes("uni")));
      EXPECT_TRUE(co_await (*u)->finish());
      auto got = co_await read_to_end(**ur);
      EXPECT_TRUE(got && std::string(got->begin(), got->end()) == "uni");
    }
    // The peer going away completes closed() on the other side: the dialer's
    // control halves are dropped and no close follows (TCP closed without
    // close_notify, a second later) and the listener's next control read
    // fails.
    dc->send.reset();
    dc->recv.reset();
    // The bindings are copies of the pair in `link`, which still holds the connection object. What
    // ends the link is the loss of the control halves and not the destruction of the object.
    dialer.reset();
    auto rest = co_await read_to_end(*c->recv);
    // An error is expected and not a clean end: a peer that vanished must not look like one that
    // finished.
    EXPECT_FALSE(rest);
    co_await listener->closed();
  }());
}

// A link closed on purpose tells its peer why, on the control connection
// between two of the holder's frames: a frame half written when the close
// comes goes out whole first, then the ProtoError {"code": "closed",
// "message": <reason>, "endCode": <code>} and the end of the sending. The
// peer's closed() completes as it reads it and it knows the reason and the
// code; the link's data lanes
// end at once; later writes of the holder fail; closed() of the side that
// closed completes at once.
TEST(HttpsConnObject, CloseTellsThePeerWhyBetweenFramesAndEndsEveryLane) {
  Ids ids;
  rt::Runtime rt(4);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto link = co_await join_directly(ex, ids);
    if (!link) co_return;
    auto [dialer, listener] = *link;
    auto [dc, lc] = co_await (dialer->open_bi() && listener->accept_bi());  // the control connection
    auto [lane, accepted] = co_await (dialer->open_bi() && listener->accept_bi());
    EXPECT_TRUE(dc && lc && lane && accepted);
    if (!dc || !lc || !lane || !accepted) co_return;
    EXPECT_TRUE(co_await write_all(*lane->send, as_bytes("chunk")));
    // An Ack frame of 6 bytes, its header and 3 bytes of its body written.
    const Bytes ack = {3, 0, 0, 0, 6, 'a', 'b', 'c', 'd', 'e', 'f'};
    EXPECT_TRUE(co_await write_all(*dc->send, ByteSpan(ack.data(), 8)));
    const std::string why = "the sender stopped sharing";
    dialer->close(1, as_bytes(why));
    // Completes although the control frame is still unfinished: the side that closes does not wait
    // for its peer.
    co_await dialer->closed();
    // Gives a notice sent too early time to arrive. The listener must know nothing yet, because a
    // notice inside the half-written frame would be read as part of its body.
    asio::steady_timer t(ex, std::chrono::milliseconds(100));
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_EQ(listener->peer_close_reason(), std::nullopt);
    EXPECT_EQ(listener->peer_close_code(), std::nullopt);
    // The remaining 3 of the 11 bytes are still accepted after close(), and completing the frame
    // is what lets the notice go out. A write that begins a new frame fails, as checked further
    // down.
    EXPECT_TRUE(co_await write_all(*dc->send, ByteSpan(ack.data() + 8, 3)));
    auto f1 = co_await read_frame(*lc->recv);
    EXPECT_TRUE(f1 && f1->kind == 3 && std::string(f1->body.begin(), f1->body.end()) == "abcdef");
    auto f2 = co_await read_frame(*lc->recv);
    EXPECT_TRUE(f2 && f2->kind == 5);
    if (f2)
      EXPECT_EQ(std::string(f2->body.begin(), f2->body.end()),
                R"({"code":"closed","message":"the sender stopped sharing","endCode":1})");
    // The notice is the last thing sent on the control connection, so the next frame read finds
    // the end of the stream.
    auto f3 = co_await read_frame(*lc->recv);
    EXPECT_TRUE(!f3 && f3.error().text == "early eof");
    // Completes once the notice has been read; the reason and the code are looked at after that.
    co_await listener->closed();
    EXPECT_EQ(listener->peer_close_reason(), std::optional<std::string>(why));
    EXPECT_EQ(listener->peer_close_code(), std::optional<std::uint32_t>(1));
    // The data lane: its bytes, then no clean end.
    Bytes got(5);
    EXPECT_TRUE(co_await read_exact(*accepted->recv, got));
    auto rest = co_await read_to_end(*accepted->recv);
    // The lane was cut and not finished. The error keeps a receiver from taking the bytes so far
    // for the whole stream.
    EXPECT_FALSE(rest);
    EXPECT_FALSE(co_await write_all(*dc->send, ByteSpan(ack)));
    EXPECT_TRUE(https_ends_sent(std::chrono::seconds(2)));
  }());
}

// A holder that lets go of its control halves (tasks cancelled while they
// waited for the next frame) before the link is closed: between two frames,
// the close still tells the peer why; inside a frame, nothing more can reach
// the peer on that connection, and it reads the connection's abort.
TEST(HttpsConnObject, ACloseAfterTheHolderDroppedItsControlHalfTellsThePeerBetweenFramesOnly) {
  const Bytes ack = {3, 0, 0, 0, 6, 'a', 'b', 'c', 'd', 'e', 'f'};
  // Runs once with all 11 bytes written and once with 8, which stops three bytes into the body.
  // The second value is spelled as std::size_t because both elements of the list need one type.
  for (const std::size_t written : {ack.size(), std::size_t{8}}) {
    SCOPED_TRACE(written == ack.size() ? "between frames" : "inside a frame");
    Ids ids;
    rt::Runtime rt(4);
    rt.block_on([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto link = co_await join_directly(ex, ids);
      if (!link) co_return;
      auto [dialer, listener] = *link;
      auto [dc, lc] = co_await (dialer->open_bi() && listener->accept_bi());
      EXPECT_TRUE(dc && lc);
      if (!dc || !lc) co_return;
      EXPECT_TRUE(co_await write_all(*dc->send, ByteSpan(ack.data(), written)));
      // Dropping the halves before close() is the point: no holder is left that could complete a
      // frame or write the notice itself.
      dc->send.reset();
      dc->recv.reset();
      dialer->close(1, as_bytes(std::string_view("the sender stopped sharing")));
      if (written == ack.size()) {
        auto f1 = co_await read_frame(*lc->recv);
        EXPECT_TRUE(f1 && f1->kind == 3);
        auto f2 = co_await read_frame(*lc->recv);
        EXPECT_TRUE(f2 && f2->kind == 5);
      } else {
        // The peer has an incomplete frame and can read no notice after it, so its reading has to
        // end with an error.
        auto rest = co_await read_to_end(*lc->recv);
        EXPECT_FALSE(rest);
      }
      // Completes in both cases, with the notice or without it; whether the peer also learns a
      // code depends on where the frame stood.
      co_await listener->closed();
      if (written == ack.size()) {
        EXPECT_EQ(listener->peer_close_code(), std::optional<std::uint32_t>(1));
        EXPECT_EQ(listener->peer_close_reason(), std::optional<std::string>("the sender stopped sharing"));
      } else {
        EXPECT_EQ(listener->peer_close_code(), std::nullopt);
      }
      EXPECT_TRUE(https_ends_sent(std::chrono::seconds(3)));
    }());
  }
}

TEST(HttpsTransfer, DirectControlAndLanesMove256MiB) {
  Ids ids;
  rt::Runtime rt(4);
  // The first problem travels out of the coroutine as text, and an empty string means success, so
  // one comparison at the end reports it.
  auto err = rt.block_on([&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto side = start_listener(ex, ids);
    co_return co_await transfer(ids, loopback(side.port), false, side);
  }());
  EXPECT_EQ(err, "");
}

TEST(HttpsTransfer, ThroughTheRelayMove256MiB) {
  Ids ids;
  rt::Runtime rt(4);
  auto err = rt.block_on([&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    TestRelay relay(ex);
    auto side = start_listener(ex, ids, loopback(relay.port()));
    // Both sides dial the relay's port: the listener's tasks park there and the dialer's
    // connections are matched with them by token and role.
    auto e = co_await transfer(ids, loopback(relay.port()), true, side);
    // Five is the control connection and four lanes. More would be fine; fewer would mean that
    // some lane found another way.
    if (e.empty() && relay.paired() < 5) e = "the lanes did not go through the relay";
    co_return e;
  }());
  EXPECT_EQ(err, "");
}

TEST(HttpsTransfer, RelayWithoutPartnerTimesOut) {
  Ids ids;
  rt::Runtime rt(2);
  auto err = rt.block_on([&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    // No listener parks here, so the relay accepts the dialer's connection, keeps it waiting and
    // sends nothing. It is the dialer's own deadline that ends the attempt.
    TestRelay relay(ex);
    HttpsTimings t;
    // Shortened so that the test need not wait for the ordinary deadline.
    t.relay_deadline = std::chrono::milliseconds(300);
    auto d = co_await https_connect({}, loopback(relay.port()), true, ids.dialer,
                                    ids.listener.fingerprint, kToken, t);
    co_return d ? std::string("connected") : d.error().text;
  }());
  EXPECT_EQ(err, "https relay: no partner connection (peer not parked at the relay)");
}

TEST(HttpsTransfer, DialErrorsCarryTheirPrefix) {
  Ids ids;
  rt::Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Nothing listens on this port, so loopback refuses the connection at once and no timeout is
    // involved.
    const auto port = zorva::test::free_tcp_port();
    auto d = co_await https_connect({}, loopback(port), false, ids.dialer, ids.listener.fingerprint, kToken);
    EXPECT_FALSE(d);
    if (!d) EXPECT_EQ(d.error().text, "https connect 127.0.0.1:" + std::to_string(port) + ": Connection refused");
    auto r = co_await https_connect({}, loopback(port), true, ids.dialer, ids.listener.fingerprint, kToken);
    EXPECT_FALSE(r);
    if (!r) EXPECT_EQ(r.error().text, "https relay connect 127.0.0.1:" + std::to_string(port) + ": Connection refused");
    // A listener with another certificate than the pinned one.
    Ids other;
    // Presents a certificate from `other` while the dialer still pins the one from `ids`, so the
    // TCP connection succeeds and the TLS handshake fails.
    auto side = start_listener(ex, other);
    auto p = co_await https_connect({}, loopback(side.port), false, ids.dialer, ids.listener.fingerprint, kToken);
    EXPECT_FALSE(p);
    if (!p) EXPECT_EQ(p.error().text, "https tls: zorva: peer certificate fingerprint mismatch (pin failed)");
  }());
}

namespace {

// A bare TLS listener that records the preamble of every lane and keeps the
// lanes open: what the dialer announces, byte for byte.
class PreambleRecorder {
 public:
  // The listening socket is opened with the state, so port() can be used as soon as the recorder
  // has been constructed.
  PreambleRecorder(asio::any_io_executor ex, const Ids& ids)
      : st_(std::make_shared<State>(ex, *tls_server_config(ids.listener, ids.dialer.fingerprint))) {
    task_ = rt::spawn(ex, run(st_));
  }
  std::uint16_t port() const { return st_->acc.local_endpoint().port(); }
  rt::Channel<std::pair<std::uint8_t, std::uint16_t>>& seen() { return st_->seen; }

 private:
  struct State {
    State(asio::any_io_executor ex, std::shared_ptr<const TlsConfig> c)
        : acc(ex, tcp_t::endpoint(asio::ip::make_address("127.0.0.1"), 0)), cfg(std::move(c)) {}
    tcp_t::acceptor acc;
    std::shared_ptr<const TlsConfig> cfg;
    // Holds the accepted streams. Without it each would be destroyed at the end of its turn in the
    // loop, and the dialer would see its lanes close.
    std::vector<std::shared_ptr<tcp::TlsStream>> lanes;
    rt::Channel<std::pair<std::uint8_t, std::uint16_t>> seen{0};
  };
  // Deals with one connection at a time, handshake included, so `seen` lists the lanes in the
  // order they were accepted. A connection that fails a step is dropped and the loop goes on.
  static asio::awaitable<void> run(std::shared_ptr<State> st) {
    for (;;) {
      auto [ec, sock] = co_await st->acc.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto s = std::make_shared<tcp::TlsStream>(std::move(sock), *st->cfg->new_session(TlsTransport::Stream));
      if (!co_await s->handshake()) continue;
      StreamPreambleBytes p{};
      tcp::TlsRecv r(s);
      if (!co_await read_exact(r, p)) continue;
      auto pre = check_stream_preamble(p, kToken);
      if (!pre) continue;
      // Stored before it is announced, so a lane the test has heard of is already being kept open.
      st->lanes.push_back(s);
      st->seen.try_send({pre->kind, pre->id});
    }
  }
  std::shared_ptr<State> st_;
  rt::Task task_;
};

// A null name leaves the pin unnamed, and its bytes are then counted under its address. Port 0
// leaves the source port to the system.
EgressPin loopback_pin(const char* name, const char* ip) {
  EgressPin p;
  if (name) p.name = name;
  p.address = *SocketAddress::parse(ip, 0);
  return p;
}

}  // namespace

TEST(HttpsConnObject, StreamIdsOfLanes) {
  Ids ids;
  rt::Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    PreambleRecorder rec(ex, ids);
    auto d = co_await https_connect({}, loopback(rec.port()), false, ids.dialer,
                                    ids.listener.fingerprint, kToken);
    EXPECT_TRUE(d);
    if (!d) co_return;
    auto first = co_await rec.seen().recv();
    EXPECT_EQ(first, std::make_pair(std::uint8_t(0), std::uint16_t(0)));  // the control connection
    auto control = co_await (*d)->open_bi();  // hands out the control connection, no new lane
    EXPECT_TRUE(control);
    auto lane = co_await (*d)->open_bi();
    EXPECT_TRUE(lane);
    EXPECT_EQ(co_await rec.seen().recv(), std::make_pair(std::uint8_t(0), std::uint16_t(1)));
    // Unidirectional ids count separately from bidirectional ones and start at 0. The control
    // connection has taken bidirectional id 0, so the lanes here get 1 and, after the two
    // unidirectional ones, 2.
    auto u1 = co_await (*d)->open_uni();
    auto u2 = co_await (*d)->open_uni();
    EXPECT_TRUE(u1 && u2);
    EXPECT_EQ(co_await rec.seen().recv(), std::make_pair(std::uint8_t(1), std::uint16_t(0)));
    EXPECT_EQ(co_await rec.seen().recv(), std::make_pair(std::uint8_t(1), std::uint16_t(1)));
    auto lane2 = co_await (*d)->open_bi_with_slot();
    EXPECT_TRUE(lane2);
    EXPECT_EQ(lane2->slot, 0u);
    EXPECT_EQ(co_await rec.seen().recv(), std::make_pair(std::uint8_t(0), std::uint16_t(2)));
  }());
}

TEST(HttpsConnObject, BondedInterfacesAndCounters) {
  Ids ids;
  rt::Runtime rt(4);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto side = start_listener(ex, ids);
    // The first and last pins share a name, so there are three slots but two counters. The middle
    // one has no name and appears as its address.
    std::vector<EgressPin> pins = {loopback_pin("a", "127.0.0.1"), loopback_pin(nullptr, "127.0.0.2"),
                                   loopback_pin("a", "127.0.0.1")};
    pins[0].index = 1;  // loopback's interface index
    auto [d, l] = co_await (
        https_connect(pins, loopback(side.port), false, ids.dialer, ids.listener.fingerprint, kToken) &&
        https_accept_control(std::move(*side.rx), ids.dialer.fingerprint, std::move(side.tasks), true));
    EXPECT_TRUE(d && l);
    if (!d || !l) co_return;
    auto dialer = *d;
    auto listener = *l;
    EXPECT_EQ(dialer->subflow_count(), 3u);
    EXPECT_EQ(dialer->link_counters(), (LinkCounts{{"a", 0}, {"127.0.0.2", 0}}));
    auto c = co_await dialer->open_bi();  // control: uncounted
    auto lc = co_await listener->accept_bi();
    EXPECT_TRUE(c && lc);
    // The cursor starts at 1: slots 1, 2, 0, then slot 2 on request.
    std::vector<SlotStream> lanes;
    for (int i = 0; i < 3; ++i) {
      // The counter modulo three pins: 1, 2 and 3 give slots 1, 2 and 0.
      auto s = co_await dialer->open_bi_with_slot();
      EXPECT_TRUE(s);
      if (s) lanes.push_back(std::move(*s));
    }
    auto on = co_await dialer->open_bi_on(2);
    EXPECT_TRUE(on);
    if (on) lanes.push_back(std::move(*on));
    EXPECT_EQ(lanes.size(), 4u);
    std::vector<std::size_t> slots;
    for (auto& s : lanes) slots.push_back(s.slot);
    EXPECT_EQ(slots, (std::vector<std::size_t>{1, 2, 0, 2}));
    auto bad = co_await dialer->open_bi_on(3);
    EXPECT_FALSE(bad);
    if (!bad) EXPECT_EQ(bad.error().text, "https: no bonded interface at slot 3");

    // A round size shows what is counted. Each lane must add exactly 1000, so neither its 40-byte
    // preamble nor the TLS framing may be included. Three lanes under "a" make 3000, and the 1000
    // written to the control connection appear nowhere.
    const Bytes kb(1000, 7);
    EXPECT_TRUE(co_await write_all(*c->send, kb));
    for (auto& s : lanes) EXPECT_TRUE(co_await write_all(*s.send, kb));
    for (std::size_t i = 0; i < lanes.size(); ++i) {  // lanes may arrive in any order
      auto in = co_await listener->accept_bi();
      EXPECT_TRUE(in);
      if (!in) co_return;
      // The payload is the same on each lane, so it does not matter which one arrives first.
      Bytes got(1000);
      EXPECT_TRUE(co_await read_exact(*in->recv, got));
      EXPECT_EQ(got, kb);
    }
    // Slots 1 ("127.0.0.2"), 2 and 0 ("a"), and 2 again ("a").
    EXPECT_EQ(dialer->link_counters(), (LinkCounts{{"a", 3000}, {"127.0.0.2", 1000}}));
  }());
}

TEST(HttpsConnObject, WarmLanesServeLaterStreams) {
  Ids ids;
  rt::Runtime rt(4);
  // Polls every 10 ms for up to 10 seconds, then asks once more and returns that answer. The
  // predicate is taken by value and so lives in the coroutine's own frame.
  auto wait_for = [](auto pred) -> asio::awaitable<bool> {
    for (int i = 0; i < 1000 && !pred(); ++i) co_await rt::sleep_for(std::chrono::milliseconds(10));
    co_return pred();
  };
  for (bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "stale lanes" : "fresh lanes");
    rt.block_on([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto side = start_listener(ex, ids);
      HttpsTimings t;
      // With an age limit of zero, any lane in the pool is too old by the time a stream asks for
      // one.
      if (stale) t.warm_max_age = std::chrono::milliseconds(0);
      auto [d, l] = co_await (
          https_connect({}, loopback(side.port), false, ids.dialer, ids.listener.fingerprint, kToken, t) &&
          https_accept_control(std::move(*side.rx), ids.dialer.fingerprint, std::move(side.tasks), true));
      EXPECT_TRUE(d && l);
      if (!d || !l) co_return;
      auto dialer = *d;
      auto listener = *l;
      (void)co_await dialer->open_bi();
      (void)co_await listener->accept_bi();
      // Called after both sides have taken the control connection, so the next open_bi needs a
      // real lane.
      dialer->warm_lanes(3);
      // Stale lanes stay in the pool until the next request prunes them.
      EXPECT_TRUE(co_await wait_for([&] { return tcp::warm_lane_count(*dialer) == 3; }));
      auto s = co_await dialer->open_bi();
      EXPECT_TRUE(s);
      if (!s) co_return;
      // A fresh lane serves the stream; stale ones are dropped and the
      // stream dials its own. Either way the pool is topped up again in the
      // background (so its count right after the open depends on how soon
      // those dials land).
      EXPECT_EQ(tcp::warm_lanes_served(*dialer), stale ? 0u : 1u);
      if (!stale) EXPECT_TRUE(co_await wait_for([&] { return tcp::warm_lane_count(*dialer) == 3; }));
      EXPECT_TRUE(co_await write_all(*s->send, as_bytes("warm")));
      // The pool may hold other, idle lanes to the same listener. accept_bi has to return the one
      // in use, since the four bytes would never arrive on another.
      auto in = co_await listener->accept_bi();
      EXPECT_TRUE(in);
      if (!in) co_return;
      Bytes got(4);
      EXPECT_TRUE(co_await read_exact(*in->recv, got));
      EXPECT_EQ(std::string(got.begin(), got.end()), "warm");
    }());
  }
}

TEST(HttpsListener, SilentClientIsClosedAtTheDeadline) {
  Ids ids;
  rt::Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [inbox, rx] = https_new_inbox();
    HttpsListenerContext ctx{inbox, kToken, *tls_server_config(ids.listener, ids.dialer.fingerprint)};
    // Set before the context is handed to the accept loop, and short so that the test ends soon.
    ctx.timings.conn_deadline = std::chrono::milliseconds(200);
    auto l = https_bind_dual(ex, 0);
    EXPECT_TRUE(l);
    if (!l) co_return;
    const auto port = l->port();
    // Kept in a variable for the whole test, because the task object owns the accept loop.
    auto task = start_https_accept_loop(ex, std::move(*l), ctx);
    tcp_t::socket sock(ex);
    co_await sock.async_connect(tcp_t::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                asio::use_awaitable);
    std::uint8_t b;
    // The client sends nothing, not even a TLS hello, so this read can end only when the listener
    // gives up. An eof means that it closed the connection in an orderly way and sent no data.
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(&b, 1), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(ec, asio::error::eof);
  }());
}

TEST(HttpsTls, GeneralPinnedConnect) {
  Ids ids;
  rt::Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto scfg = *tls_server_config(ids.listener, ids.dialer.fingerprint);
    struct Case {
      std::string fp, name, error;
    };
    // The pinned fingerprint and the name are varied separately. An IP address will do as the name
    // and a malformed label is refused with its own message. The last case pins a real fingerprint
    // that belongs to the other identity.
    const Case cases[] = {
        {ids.listener.fingerprint, "zorva", ""},
        {ids.listener.fingerprint, "127.0.0.1", ""},
        {ids.listener.fingerprint, "bad_name!", "bad SNI label 'bad_name!'"},
        {ids.dialer.fingerprint, "zorva", "tls: zorva: peer certificate fingerprint mismatch (pin failed)"},
    };
    for (const auto& c : cases) {
      auto [a, b] = co_await socket_pair();
      // Taken before the stream is built, because the request for a client certificate has to be
      // changed on the session itself, ahead of the handshake.
      auto session = *scfg->new_session(TlsTransport::Stream);
      // This server asks for no client certificate, as the speed-test plane.
      gnutls_certificate_server_set_request(session->get(), GNUTLS_CERT_IGNORE);
      auto server = std::make_shared<tcp::TlsStream>(std::move(b), std::move(session));
      // The server runs in its own task since tls_connect needs a peer that answers while it is
      // being awaited. If the handshake fails, as in the cases that expect an error, the task
      // simply ends.
      auto serve = rt::spawn(co_await asio::this_coro::executor,
                             [](std::shared_ptr<tcp::TlsStream> s) -> asio::awaitable<void> {
                               if (!co_await s->handshake()) co_return;
                               tcp::TlsSend out(s);
                               (void)co_await write_all(out, as_bytes("hi"));
                               (void)co_await out.finish();
                             }(server));
      auto r = co_await tls_connect(std::move(a), c.fp, "zorva/1", c.name);
      if (c.error.empty()) {
        EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().text);
        if (r) {
          auto got = co_await read_to_end(*r->recv);
          EXPECT_TRUE(got && std::string(got->begin(), got->end()) == "hi");
        }
      } else {
        EXPECT_FALSE(r);
        if (!r) EXPECT_EQ(r.error().text, c.error);
      }
    }
  }());
}

TEST(HttpsListener, DroppingTheTasksClosesParkedConnections) {
  Ids ids;
  rt::Runtime rt(4);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestRelay relay(ex, true);
    auto side = start_listener(ex, ids, loopback(relay.port()));
    // The number of connections the loops below wait for.
    EXPECT_EQ(side.tasks.size(), 16u);
    // All of them have to be parked before the tasks are dropped. A connection not yet made would
    // never be seen closing, and the second loop would run into its time limit.
    for (int i = 0; i < 16; ++i) EXPECT_TRUE((co_await relay.parked().recv_for(std::chrono::seconds(10))).ok());
    // The receivers in `side` stay alive, so it is the loss of the tasks alone that closes the
    // connections.
    side.tasks.clear();
    for (int i = 0; i < 16; ++i)
      EXPECT_TRUE((co_await relay.parked_closed().recv_for(std::chrono::seconds(10))).ok());
  }());
}

TEST(HttpsListener, HandshakesInFlightAreCapped) {
  Ids ids;
  rt::Runtime rt(4);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto side = start_listener(ex, ids);
    const tcp_t::endpoint ep(asio::ip::make_address("127.0.0.1"), side.port);
    // 128 connections that never start their handshake hold every permit.
    std::vector<tcp_t::socket> silent;
    for (int i = 0; i < 128; ++i) {
      silent.emplace_back(ex);
      co_await silent.back().async_connect(ep, asio::use_awaitable);
    }
    // A connection over the cap is closed at once; one that got a permit would
    // wait for its client hello until the 20-second deadline.
    auto is_closed_soon = [&](tcp_t::socket& s) -> asio::awaitable<bool> {
      std::uint8_t b;
      // The limit has to stay below the listener's 20 seconds. Otherwise a connection that got a
      // permit and was closed at its deadline would pass for one that was refused.
      auto r = co_await tcp::with_deadline(
          s.async_read_some(asio::buffer(&b, 1), asio::as_tuple(asio::use_awaitable)),
          std::chrono::seconds(5));
      co_return r && std::get<0>(*r) == asio::error::eof;
    };
    bool refused = false;
    // Repeated because a TCP connect completes in the system's queue, before the accept loop has
    // got to the connection, so the first attempts may come before all permits are taken.
    for (int attempt = 0; attempt < 50 && !refused; ++attempt) {
      tcp_t::socket extra(ex);
      co_await extra.async_connect(ep, asio::use_awaitable);
      refused = co_await is_closed_soon(extra);
    }
    EXPECT_TRUE(refused);
    // One stalled client goes away; its permit returns and a dial succeeds.
    silent.front().close();
    bool served = false;
    // The listener notices the closed socket and returns its permit some time later, so a dial may
    // be refused at first and is tried again after 20 ms.
    for (int attempt = 0; attempt < 50 && !served; ++attempt) {
      auto s = co_await tcp::https_connect_lane(ep, nullptr, false,
                                                *tls_client_config(ids.dialer, ids.listener.fingerprint),
                                                "zorva", kToken, 0, 0);
      served = bool(s);
      if (!served) co_await rt::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(served);
  }());
}

TEST(HttpsConnObject, RefusedInterfaceOptionWarnsOnceAndStillConnects) {
  Ids ids;
  rt::Runtime rt(2);
  ::testing::internal::CaptureStderr();
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto side = start_listener(ex, ids);
    auto pin = loopback_pin("ghost0", "127.0.0.1");
    pin.index = 999999;  // no such interface: the option is refused
    const tcp_t::endpoint ep(asio::ip::make_address("127.0.0.1"), side.port);
    auto cfg = *tls_client_config(ids.dialer, ids.listener.fingerprint);
    // Two lanes with the same refused pin, so that a warning printed per lane would appear twice.
    // Each lane has to connect all the same.
    for (int i = 0; i < 2; ++i) {
      auto s = co_await tcp::https_connect_lane(ep, &pin, false, cfg, "zorva", kToken, 0, std::uint16_t(i + 1));
      EXPECT_TRUE(s) << (s ? "" : s.error().text);
    }
  }());
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string line = "[multiconnect] egress pin failed for ghost0 (";
  // Printed at most once per process (UDP sockets share the flag).
  const auto first = err.find(line);
  // Looks for a second occurrence after the first. None at all passes as well, since another test
  // in the same process may already have used up the one warning.
  EXPECT_EQ(err.find(line, first == std::string::npos ? 0 : first + 1), std::string::npos);
}

TEST(HttpsListener, ControlNeverArrivesWhenTheInboxIsGone) {
  rt::Runtime rt(1);
  auto err = rt.block_on([&]() -> asio::awaitable<std::string> {
    auto [inbox, rx] = https_new_inbox();
    inbox.reset();  // no handler can deliver anything any more
    // With no tasks and no inbox nothing can connect, so the fingerprint is never compared. The
    // call has to notice this and return an error and not wait for ever.
    auto c = co_await https_accept_control(std::move(rx), std::string(64, 'a'), {}, false);
    co_return c ? std::string("accepted") : c.error().text;
  }());
  EXPECT_EQ(err, "https: control connection never arrived");
}
