// ICE connect and the relay link between two sessions in one process,
// through a started signalling hub, with coturn as STUN server.
#include <gtest/gtest.h>

#include "test_runtime.hpp"

#include <cstdlib>
#include <regex>

#include <zorva/core/identity.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/nat/ice_connect.hpp>
#include <zorva/nat/packet_socket.hpp>
#include <zorva/signal/offer.hpp>
#include <zorva/signal/payloads.hpp>
#include <zorva/test/support.hpp>
#include <zorva/transport/quic_config.hpp>
#include <zorva/transport/quic_endpoint.hpp>
#include <zorva/transport/sas.hpp>
#include <zorva/transport/tls_identity.hpp>

using namespace zorva::nat;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace rt = zorva::rt;
namespace sig = zorva::signal;
namespace zt = zorva::transport;
using zorva::test::Process;

using zorva::nat::test_support::read_to_end;
using zorva::nat::test_support::TestRuntime;

namespace {

// Starts a signalling hub process for the tests and holds it as long as the object lives. The hub
// picks its own port, so the constructor reads the address back from its output; `url()` is valid
// once the constructor has returned.
class Hub {
 public:
  Hub() {
    // The relay on, unthrottled; its TCP rendezvous port on a free loopback port.
    std::vector<std::string> argv = {zorva::test::program("zorva_signal").string(), "-addr",
                                     "127.0.0.1:0", "-enable-relay", "-relay-bytes-per-sec", "0",
                                     "-relay-tcp-addr",
                                     "127.0.0.1:" + std::to_string(zorva::test::free_tcp_port())};
    // `spawn` runs in the constructor body because the argument list has to be built first, which
    // is why `proc_` is an optional.
    proc_.emplace(Process::spawn(argv, Process::Options{{{"ZORVA_LOG", "info"}}, std::nullopt, std::nullopt}));
    auto line = proc_->wait_for_line("zorva-signal listening on ", 15s);
    if (!line) throw std::runtime_error("no listening line: " + proc_->output());
    std::smatch m;
    std::regex re("listening on 127\\.0\\.0\\.1:([0-9]+) ");
    if (!std::regex_search(*line, m, re)) throw std::runtime_error(*line);
    url_ = "ws://127.0.0.1:" + m[1].str() + "/ws";
    // A second line is awaited before the hub counts as started. Throwing with the collected
    // output shows why a start failed, and no test body runs against a half-started hub.
    if (!proc_->wait_for_line("zorva-signal: auth ", 15s)) throw std::runtime_error(proc_->output());
  }
  const std::string& url() const { return url_; }

 private:
  std::optional<Process> proc_;
  std::string url_;
};

// One end of a connection: the certificate it presents and the outcome of its connect.
struct Side {
  zt::TlsIdentity id = *zt::self_signed_cert();
  // There are two layers to check before use. An empty optional means `run_side` has stored
  // nothing yet, a held error means the connect failed, and a held value is the link. Reading the
  // link therefore takes two dereferences, `**side.link`.
  std::optional<zorva::Result<IceLink>> link;
};

// Consumes the signalling client, so the caller cannot use it afterwards. The relay and TURN
// settings are left for `run_side` to fill in.
IceConnectParams params(sig::SignalClient c, const Side& s, LinkRole role, const std::string& stun) {
  IceConnectParams p{std::move(c)};
  p.time_limit = 10s;
  p.own_fingerprint = s.id.fingerprint;
  p.stun_url = stun;
  p.role = role;
  p.interface_ips = {"127.0.0.1"};
  // The two roles announce different ports, so a test can tell the peer's value from a side's own:
  // the dialer has to see 5000 and would see 4000 if it got its own back.
  p.mc_udp_port = role == LinkRole::Dialer ? 4000 : 5000;
  p.mc_paths = 3;
  return p;
}

// As the transfer session does before its phases: wait until the hub has
// paired this side with the peer (other events are kept for later).
rt::Awaitable<bool> wait_peer(sig::SignalClient& c) {
  // Events other than the peer's arrival, such as an early commitment, may come first. They are
  // parked here because dropping them would starve the connect that runs next.
  std::deque<sig::SignalEvent> held;
  bool joined = false;
  while (!joined) {
    // The deadline is computed anew on each pass, so 15 s limits the gap between events and not
    // the whole wait.
    auto e = co_await sig::signal_recv_until(c, rt::SteadyClock::now() + 15s);
    // A timeout or a closed session leaves the loop with `joined` still false; the parked events
    // are put back in that case too.
    if (!e.ok()) break;
    if (std::holds_alternative<sig::ev::PeerJoined>(*e.value))
      joined = true;
    else
      held.push_back(std::move(*e.value));
  }
  // Walking backwards while pushing to the front keeps the arrival order. With A, B held and C
  // pending, B goes in first and then A, giving A, B, C.
  for (auto it = held.rbegin(); it != held.rend(); ++it) c.pending().push_front(std::move(*it));
  co_return joined;
}

// Selects how a pair connects. With both flags false the sides run the ordinary ICE checks;
// `relay_link` uses the hub's relay from the start, and `force_turn` needs a server in `turn`.
struct Path {
  bool relay_link = false;
  bool force_turn = false;
  std::vector<IceServer> turn;
};

// Runs one side from joining the room to a finished link, and stores the outcome in `s.link` on
// each way out. The strings and the path are taken by value because the coroutine outlives the
// call expression that made them. `s` is a reference, so the caller must keep it alive until the
// task is joined.
rt::Awaitable<void> run_side(std::string url, std::string code, sig::SignalRole role, Side& s, Path path,
                             std::string stun) {
  auto c = co_await sig::signal_join(url, code, role, false);
  if (!c) {
    s.link = zorva::unexpected(c.error());
    co_return;
  }
  if (!co_await wait_peer(*c)) {
    s.link = zorva::fail("test: the peer never joined");
    co_return;
  }
  // The signalling role fixes the link role: the sender dials and the receiver listens. `c` is
  // moved from here on.
  auto p = params(std::move(*c), s, role == sig::SignalRole::Sender ? LinkRole::Dialer : LinkRole::Listener, stun);
  p.relay_link = path.relay_link;
  p.force_turn = path.force_turn;
  p.ice_servers = path.turn;
  s.link = co_await ice_connect(std::move(p));
}

// QUIC over both links: the dialer sends `payload` on one stream.
rt::Awaitable<std::vector<std::uint8_t>> quic_over(TestRuntime& rt, Side& dialer, Side& listener,
                                                   const std::vector<std::uint8_t>& payload) {
  // Checks that a link really carries data. Both endpoints run in this process, each over its own
  // side's link, and the certificates are pinned both ways. The result is empty if the connection
  // or the stream could not be opened.
  auto ex = co_await asio::this_coro::executor;
  auto server = zt::quic_endpoint_over(rt.context(), PacketSocket::create(ex, (*listener.link)->link),
                                       *zt::quic_server_config(listener.id, dialer.id.fingerprint));
  // The dialer passes no server configuration, since it makes the connection and does not accept
  // one.
  auto client = zt::quic_endpoint_over(rt.context(), PacketSocket::create(ex, (*dialer.link)->link), nullptr);
  auto got = std::make_shared<std::vector<std::uint8_t>>();
  auto done = std::make_shared<rt::OneShot<bool>>();
  // The lambda captures nothing and takes its state as parameters. The closure is a temporary that
  // is gone after this statement, while parameters are copied into the coroutine frame and live as
  // long as the task.
  auto t = rt::spawn(ex, [](std::shared_ptr<zt::QuicEndpoint> server, std::shared_ptr<std::vector<std::uint8_t>> got,
                            std::shared_ptr<rt::OneShot<bool>> done) -> rt::Awaitable<void> {
    auto c = co_await server->accept();
    if (c) {
      auto s = co_await (*c)->accept_uni();
      if (s) *got = co_await read_to_end(**s);
    }
    // Set on failure as well as success, so the dialer does not sit out its full 15 s when the
    // accept or the stream fails.
    done->set(true);
  }(server, got, done));
  auto c = co_await client->connect(dummy_peer_addr(), *zt::quic_client_config(dialer.id, listener.id.fingerprint));
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text);
  if (c) {
    auto s = co_await (*c)->open_uni();
    if (s) {
      (void)co_await zorva::transport::write_all(**s, payload);
      (void)co_await (*s)->finish();
    }
    (void)co_await done->wait_for(15s);
  }
  // Closing comes after the wait on `done`. Closing right after `finish` could cut off data that
  // the listener has not read yet.
  client->close();
  server->close();
  co_return *got;
}

std::vector<std::uint8_t> payload_of(std::size_t n) {
  auto t = zorva::test::random_bytes(n);
  return {t.begin(), t.end()};
}

}  // namespace

// Gives each test its own coturn and hub. Members are constructed in the order declared and before
// `SetUp`, so both servers are running when the STUN variable is set.
class IceConnectNet : public ::testing::Test {
 protected:
  void SetUp() override { setenv("ZORVA_STUN_URL", turn_.stun_url().c_str(), 1); }
  zorva::test::Coturn turn_;
  Hub hub_;
};

// Direct on loopback, through coturn with TURN forced, the relay link from
// the start, and the relay link as the fallback when the checks are skipped.
TEST_F(IceConnectNet, BothSidesGetOneSasAndADatagramLinkOnEachPath) {
  // Each row gives the path to force and what both links must then report. In the fallback row the
  // listener's port 5000 is still known although the link is relayed, whereas a relay link from
  // the start reports port 0.
  struct Case {
    const char* code;
    Path path;
    bool force_fallback;
    bool relayed, turn;
    std::uint16_t peer_mc_port;  // as the dialer sees the listener's
  } cases[] = {
      {"ICE-DIRECT", {}, false, false, false, 5000},
      {"ICE-TURN", {false, true, {{turn_.turn_url(), "zorva", "zorva-test-pass"}}}, false, true, true, 5000},
      {"ICE-RELAY", {true, false, {}}, false, true, false, 0},
      {"ICE-FALLBACK", {}, true, true, false, 5000},
  };
  // Each row uses its own room code and runtime, so sessions of one row cannot pair with those of
  // another.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.code);
    // Set before either side starts connecting. The fallback row expects a relayed link while the
    // variable is present with the value `0`.
    if (k.force_fallback) setenv("ZORVA_FORCE_RELAY_FALLBACK", "0", 1);
    TestRuntime rt;
    Side dialer, listener;
    // 300,000 bytes cannot fit in one datagram: even at 65,536 bytes each it takes five, so the
    // link has to carry a real sequence.
    const auto payload = payload_of(300'000);
    std::vector<std::uint8_t> got;
    // This lambda may capture by reference, unlike the accept task in `quic_over`: the closure
    // lives until `block_on` returns, and the coroutine has finished by then.
    rt.block_on([&]() -> rt::Awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto a = rt::spawn(ex, run_side(hub_.url(), k.code, sig::SignalRole::Sender, dialer, k.path, turn_.stun_url()));
      // Both sides are spawned before either is joined. Each one waits for the other to enter the
      // room, so running them one after the other would end in a timeout.
      auto b = rt::spawn(ex, run_side(hub_.url(), k.code, sig::SignalRole::Receiver, listener, k.path, turn_.stun_url()));
      co_await a.join();
      co_await b.join();
      if (!dialer.link || !listener.link || !*dialer.link || !*listener.link) {
        ADD_FAILURE() << (dialer.link && !*dialer.link ? (*dialer.link).error().text : "")
                      << (listener.link && !*listener.link ? (*listener.link).error().text : "");
        co_return;
      }
      got = co_await quic_over(rt, dialer, listener, payload);
    }());
    // Cleared before the `continue` below, so a failed row cannot force the fallback on the rows
    // and tests that follow.
    unsetenv("ZORVA_FORCE_RELAY_FALLBACK");
    // The failure was already recorded inside the coroutine, whose `co_return` leaves only the
    // coroutine. This check keeps the dereferences below from touching a missing link.
    if (!dialer.link || !*dialer.link || !listener.link || !*listener.link) continue;
    const auto& d = **dialer.link;
    const auto& l = **listener.link;
    EXPECT_EQ(d.sas.size(), 8u);
    // Equal strings on both sides show that they derived the code from the same keys and
    // fingerprints.
    EXPECT_EQ(d.sas, l.sas);
    EXPECT_EQ(d.peer_fingerprint, listener.id.fingerprint);
    EXPECT_EQ(l.peer_fingerprint, dialer.id.fingerprint);
    EXPECT_EQ(d.relayed, k.relayed);
    EXPECT_EQ(l.relayed, k.relayed);
    EXPECT_EQ(d.turn, k.turn);
    EXPECT_EQ(l.turn, k.turn);
    // Through coturn on loopback every hop is a loopback route (64 KiB).
    EXPECT_EQ(d.turn_route_mtu >= 16'384, k.turn);
    // The comparison works in both directions: a TURN row must report at least 16,384 bytes, and
    // any other row must report less.
    EXPECT_EQ(l.turn_route_mtu >= 16'384, k.turn);
    // A peer address is expected on the direct path and must be absent on each relayed one, TURN
    // included.
    EXPECT_EQ(d.peer_addr.has_value(), !k.relayed);
    if (d.peer_addr) EXPECT_EQ(d.peer_addr->ip_text(), "127.0.0.1");
    EXPECT_EQ(d.peer_mc_udp_port, k.peer_mc_port);
    // 3 is the `mc_paths` value set in `params`; like the port, it does not arrive when the relay
    // link is used from the start.
    EXPECT_EQ(l.peer_mc_paths, k.path.relay_link ? 0 : 3);
    EXPECT_TRUE(got == payload) << got.size() << " of " << payload.size() << " bytes";
  }
}

// The victim is an ordinary listener, while the test plays the sender by hand: it joins, sends a
// commitment to one key and then an offer holding another. The victim has to compare the two and
// give up, and the prefix of its error tells which path made the check.
TEST_F(IceConnectNet, TamperedKeyFailsTheCommitmentCheckOnBothPaths) {
  struct Case {
    bool relay_link;
    const char* error;
  } cases[] = {
      {true, "relay: SAS commitment mismatch \xE2\x80\x94 possible man-in-the-middle; aborting"},
      {false, "connect: SAS commitment mismatch \xE2\x80\x94 possible man-in-the-middle; aborting"},
  };
  int n = 0;
  for (const auto& k : cases) {
    TestRuntime rt;
    Side victim;
    const std::string code = "MITM" + std::to_string(n++);
    rt.block_on([&]() -> rt::Awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto a = rt::spawn(ex, run_side(hub_.url(), code, sig::SignalRole::Receiver, victim, Path{k.relay_link, false, {}}, turn_.stun_url()));
      // The other side commits to one key and then reveals another.
      auto c = co_await sig::signal_join(hub_.url(), code, sig::SignalRole::Sender, false);
      // gtest's `ASSERT_` macros contain a plain `return`, which a coroutine does not allow.
      // Inside coroutines these tests therefore pair `EXPECT_` with `co_return`.
      EXPECT_TRUE(c.has_value());
      if (!c) co_return;
      EXPECT_TRUE(co_await wait_peer(*c));
      auto fp = zt::self_signed_cert()->fingerprint;
      auto committed = *zt::sas_x25519_keypair();
      auto revealed = *zt::sas_x25519_keypair();
      // The commitment covers the fingerprint and the key together. The offer below repeats the
      // same fingerprint, so the key is the one thing that does not match.
      auto commit = zt::sas_commitment(zt::as_bytes(fp), committed.public_key());
      EXPECT_TRUE(sig::sas_commit_envelope(c->sender(), commit, std::nullopt).has_value());
      sig::Offer o;
      o.fingerprint = fp;
      o.ufrag = "abcd";
      // ICE requires at least 4 characters of ufrag and 22 of password. These meet the minimum, so
      // the offer is well formed and the key mismatch is what fails.
      o.pwd = "0123456789012345678901";
      set_b64_field(o, revealed.public_key());
      // Wait for the victim's commitment before revealing, as a peer would.
      for (;;) {
        auto e = co_await sig::signal_recv_until(*c, rt::SteadyClock::now() + 15s);
        if (!e.ok()) break;
        if (std::holds_alternative<sig::ev::SasCommit>(*e.value)) break;
      }
      EXPECT_TRUE(sig::send_offer(c->sender(), o).has_value());
      // Joining here keeps `c`, and with it the test's session, alive until the victim has its
      // result.
      co_await a.join();
    }());
    ASSERT_TRUE(victim.link.has_value());
    ASSERT_FALSE(victim.link->has_value());
    // The whole text is compared; the escaped bytes in the table are the UTF-8 form of a long
    // dash.
    EXPECT_EQ(victim.link->error().text, k.error);
  }
}

// In a tag room each side signs its certificate fingerprint and key with its
// identity key; the peer's check passes on the ICE path and on the relay link
// and hands over the verified key.
TEST_F(IceConnectNet, TagRoomBindsThePeerIdentityOnBothPaths) {
  // The seed is fixed, from 1 and 8 up to 31 * 7 + 1 = 218, so the values fit a byte and the
  // identity is the same on each run.
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
  zorva::core::set_identity_seed(zorva::core::SecretKey32(seed));
  const std::string fp = zt::self_signed_cert()->fingerprint;
  // Made only to learn the public identity key. Its room name, certificate and key differ from
  // those of the sessions below, so the later comparison relies on `idk` following from the seed
  // alone.
  const auto binding = zorva::core::sign_tag_binding("t#any", fp, zt::sas_x25519_keypair()->public_key());
  ASSERT_TRUE(binding.has_value());
  struct Case {
    const char* code;
    bool relay_link;
  } cases[] = {{"t#zorva-tag-ice", false}, {"t#zorva-tag-relay", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.code);
    TestRuntime rt;
    Side dialer, listener;
    rt.block_on([&]() -> rt::Awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      const Path path{k.relay_link, false, {}};
      auto a = rt::spawn(ex, run_side(hub_.url(), k.code, sig::SignalRole::Sender, dialer, path, turn_.stun_url()));
      auto b = rt::spawn(ex, run_side(hub_.url(), k.code, sig::SignalRole::Receiver, listener, path, turn_.stun_url()));
      co_await a.join();
      co_await b.join();
    }());
    for (const Side* s : {&dialer, &listener}) {
      ASSERT_TRUE(s->link.has_value());
      ASSERT_TRUE(s->link->has_value()) << s->link->error().text;
      // Both sides live in one process and sign with the one seed set above, so each must report
      // the same peer key.
      EXPECT_EQ((*s->link)->peer_identity, std::optional<std::string>(binding->idk));
      EXPECT_EQ((*s->link)->relayed, k.relay_link);
    }
  }
  // The seed outlives the test object, so it is cleared to keep later tests in this process from
  // signing with it.
  zorva::core::set_identity_seed(std::nullopt);
}

// After a reconnect the hub can pair a side with the peer's previous session,
// which takes the side's commitment with it when it leaves. The peer's new
// session must still get one and both sides connect.
TEST_F(IceConnectNet, ACommitmentLostWithTheLeavingSessionOfThePeerIsSentAgain) {
  for (const bool relay_link : {false, true}) {
    SCOPED_TRACE(relay_link ? "relay link" : "ice");
    TestRuntime rt;
    Side dialer, listener;
    const std::string code = relay_link ? "LOST-COMMIT-RELAY" : "LOST-COMMIT-ICE";
    rt.block_on([&]() -> rt::Awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // The old session joins first and alone, so the sender started below is paired with it and
      // not with the later listener.
      auto joined = co_await sig::signal_join(hub_.url(), code, sig::SignalRole::Receiver, false);
      EXPECT_TRUE(joined.has_value());
      if (!joined) co_return;
      // Held in an optional so that the session can be ended at a chosen moment with `reset`,
      // before the scope closes.
      std::optional<sig::SignalClient> stale(std::move(*joined));
      const Path path{relay_link, false, {}};
      auto a = rt::spawn(ex, run_side(hub_.url(), code, sig::SignalRole::Sender, dialer, path, turn_.stun_url()));
      // The old session takes the first commitment and goes at once; the
      // new one joins right after.
      bool took = false;
      // Other events are discarded until the commitment turns up. A timeout or closed session
      // leaves `took` false, which the check after the loop reports.
      while (!took) {
        auto e = co_await sig::signal_recv_until(*stale, rt::SteadyClock::now() + 15s);
        if (!e.ok()) break;
        took = std::holds_alternative<sig::ev::SasCommit>(*e.value);
      }
      EXPECT_TRUE(took);
      stale.reset();
      // Same code and same role as the session just dropped, so it takes the free place opposite
      // the dialer, whose connect is already under way.
      auto b = rt::spawn(ex, run_side(hub_.url(), code, sig::SignalRole::Receiver, listener, path, turn_.stun_url()));
      co_await a.join();
      co_await b.join();
    }());
    for (const Side* s : {&dialer, &listener}) {
      ASSERT_TRUE(s->link.has_value());
      ASSERT_TRUE(s->link->has_value()) << s->link->error().text;
    }
    // Matching codes show that the repeated commitment belongs to the key the dialer went on to
    // use.
    EXPECT_EQ((*dialer.link)->sas, (*listener.link)->sas);
  }
}
