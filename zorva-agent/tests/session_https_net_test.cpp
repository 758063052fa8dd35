// Two peers meet on a real zorva_signal hub and connect by the HTTPS phase,
// directly and through the hub's TCP rendezvous relay; both show one SAS.
#include <zorva/agent/https_session.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include <regex>

namespace zorva::agent {
namespace {

using namespace std::chrono_literals;

// Runs one zorva_signal process for a test and holds the port it listens on. A constructor can't
// fail a test, so a missing program or a start line that never comes leaves `port_` at 0. Each
// test therefore checks `ok()` before using `url()`, and prints `output()` when the check fails.
class Hub {
 public:
  // A `relay_port` of 0 starts the hub without a `-relay-tcp-addr` argument; only the rendezvous
  // test passes a port.
  explicit Hub(std::uint16_t relay_port = 0) {
    auto prog = zorva::test::program("zorva_signal");
    if (!std::filesystem::exists(prog)) return;
    // Port 0 lets the system pick a free port, so the real one is known only from the line the hub
    // prints once it listens.
    std::vector<std::string> argv{prog.string(), "-addr", "127.0.0.1:0", "-enable-relay"};
    if (relay_port) {
      argv.push_back("-relay-tcp-addr");
      argv.push_back("127.0.0.1:" + std::to_string(relay_port));
    }
    proc_.emplace(zorva::test::Process::spawn(argv, {}));
    auto line = proc_->wait_for_line("zorva-signal listening on ", 15s);
    std::smatch m;
    if (line && std::regex_search(*line, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)")))
      port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
  }
  bool ok() const { return port_ != 0; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }
  std::string output() const { return proc_ ? proc_->output() : "no zorva_signal program"; }

 private:
  std::optional<zorva::test::Process> proc_;
  std::uint16_t port_ = 0;
};

using zorva::test::EnvVar;

// The link starts as a failure, so a side that never reached its end shows "not run" in
// `expect_linked` instead of looking connected.
struct Side {
  Result<PeerLink> link = fail("not run");
};

// Plays one peer from certificate to link. The strings are taken by value because the coroutine
// outlives the caller's temporaries, such as the result of `hub.url()`. `out` is a plain pointer,
// so the Side must live until the task is joined. Errors are stored in `out->link` because gtest's
// ASSERT macros use a plain `return`, which a coroutine can't contain.
rt::Awaitable<void> run_side(std::string url, std::string code, bool receiver, bool relay, Side* out) {
  auto id = transport::self_signed_cert();
  if (!id) {
    out->link = fail(id.error().text);
    co_return;
  }
  auto identity = std::make_shared<const transport::TlsIdentity>(std::move(id).value());
  RouteOptions opts;
  opts.wait_timeout = 15s;
  // Both sides must use the same code, as it names the room where they meet; each waits up to
  // `wait_timeout` for the other.
  auto joined = co_await join_and_await_peer(hub_joiner(url), code, opts, receiver);
  if (!joined) {
    out->link = fail(joined.error().text);
    co_return;
  }
  HttpsSessionArgs a;
  a.context = joined->room;
  a.identity = identity;
  a.signal_url = url;
  a.receiver = receiver;
  a.relay = relay;
  // The session stays owned by `joined` in this coroutine's frame, so it lives until
  // `https_session` is done with it.
  out->link = co_await https_session(*joined->session, std::move(a));
}

// The links hold sockets of `rt`: callers keep the runtime alive until the
// links are gone.
void connect_pair(rt::Runtime& rt, const Hub& hub, const std::string& code, bool relay, Side& sender,
                  Side& receiver) {
  // Both sides are spawned before either is joined, since each waits for the other to appear;
  // running them one after the other would only time out the first.
  auto rx = rt::spawn(rt.executor(), run_side(hub.url(), code, true, relay, &receiver));
  auto tx = rt::spawn(rt.executor(), run_side(hub.url(), code, false, relay, &sender));
  // The lambda captures nothing and takes the tasks as parameters, which stay valid because
  // `block_on` returns only after both joins.
  rt.block_on([](rt::Task& a, rt::Task& b) -> rt::Awaitable<void> {
    co_await a.join();
    co_await b.join();
  }(rx, tx));
}

// Checks the pair as a whole: an equal eight-character SAS on both ends, and a `role` that is set
// on the receiver only. `relay` is the expected route, and it also picks the expected label.
void expect_linked(Side& sender, Side& receiver, bool relay) {
  ASSERT_TRUE(sender.link) << sender.link.error().text;
  ASSERT_TRUE(receiver.link) << receiver.link.error().text;
  EXPECT_EQ(sender.link->sas.size(), 8u);
  EXPECT_EQ(sender.link->sas, receiver.link->sas);
  EXPECT_EQ(sender.link->path_kind, kPathHttps);
  EXPECT_EQ(sender.link->relayed, relay);
  EXPECT_FALSE(sender.link->role);
  EXPECT_TRUE(receiver.link->role);
  EXPECT_EQ(transport_label(*sender.link), relay ? "https-relay" : "https-direct");
  EXPECT_TRUE(sender.link->transport);
  EXPECT_TRUE(receiver.link->transport);
}

TEST(HttpsSessionNet, DirectOnLoopback) {
  set_nat64_discovery(false);
  Hub hub;
  if (!hub.ok()) GTEST_FAIL() << hub.output();
  EnvVar adv("ZORVA_ADVERTISE_IP", "127.0.0.1");
  // Declared before the two Sides, so that it is destroyed after them and their links.
  rt::Runtime rt(2);
  Side sender, receiver;
  connect_pair(rt, hub, "4-https-direct", false, sender, receiver);
  expect_linked(sender, receiver, false);
  EXPECT_EQ(sender.link->path_family, kFamilyV4);
}

TEST(HttpsSessionNet, ThroughTheRendezvousRelay) {
  set_nat64_discovery(false);
  // Picked ahead of the hub's start because the hub's argument and the environment variable must
  // name the same port.
  auto relay_port = zorva::test::free_tcp_port();
  Hub hub(relay_port);
  if (!hub.ok()) GTEST_FAIL() << hub.output();
  EnvVar relay("ZORVA_RELAY_TCP", "127.0.0.1:" + std::to_string(relay_port));
  rt::Runtime rt(2);
  Side sender, receiver;
  connect_pair(rt, hub, "4-https-relay", true, sender, receiver);
  expect_linked(sender, receiver, true);
  // Through the relay the address family is reported as unknown, where the direct test expects
  // IPv4.
  EXPECT_EQ(sender.link->path_family, kFamilyUnknown);
}

TEST(HttpsSessionNet, ADialMadeAheadShowsThisSideOnlyOnceItJoins) {
  set_nat64_discovery(false);
  Hub hub;
  if (!hub.ok()) GTEST_FAIL() << hub.output();
  rt::Runtime rt(2);
  // The closure captures by reference and must outlive its coroutine; as a temporary of this
  // statement it lives until `block_on` returns.
  rt.block_on([&]() -> rt::Awaitable<void> {
    const std::string code = "4-dial-ahead";
    auto peer = co_await signal::signal_join(hub.url(), code, signal::SignalRole::Receiver, false);
    if (!peer) {
      ADD_FAILURE() << peer.error().text;
      co_return;
    }
    auto ahead = start_hub_dial(co_await rt::asio::this_coro::executor, hub.url());
    // The dial is made and waits in no room: the peer hears nothing of it.
    auto quiet = co_await signal::signal_recv_until(*peer, rt::SteadyClock::now() + 500ms);
    // A timeout, not merely a missing event, is required: a closed connection would be quiet too.
    EXPECT_EQ(quiet.status, rt::RecvStatus::Timeout);
    const SignalJoiner join = hub_joiner(hub.url(), std::move(ahead));
    auto joined = co_await join(code, false, false);
    if (!joined) {
      ADD_FAILURE() << joined.error().text;
      co_return;
    }
    auto met = co_await signal::signal_recv_until(*peer, rt::SteadyClock::now() + 5s);
    // `ok()` is tested first, so the value is read only when an event came.
    EXPECT_TRUE(met.ok() && std::holds_alternative<signal::ev::PeerJoined>(*met.value));
    auto seen = co_await (*joined)->recv_until(rt::SteadyClock::now() + 5s);
    EXPECT_TRUE(seen.ok() && std::holds_alternative<signal::ev::PeerJoined>(*seen.value));
  }());
}

TEST(HttpsDialerTest, UnreachableTextsAndNat64) {
  set_nat64_discovery(false);
  rt::Runtime rt(1);
  auto id = std::make_shared<const transport::TlsIdentity>(*transport::self_signed_cert());
  auto dial = [&](std::string endpoints) {
    return rt.block_on(https_dial({}, endpoints, std::string(64, 'a'), id, {}));
  };
  // Only blanks and a comma: no candidate is left, and the message still quotes the list as it was
  // given.
  auto empty = dial(" , ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text,
            "https: could not reach the receiver at any advertised address [ , ] — make sure both machines are on "
            "the same LAN and the firewall allows zorva (last: no candidate addresses)");
  auto refused = dial("0.0.0.0:7000,169.254.1.1:7000");
  ASSERT_FALSE(refused);
  // Both addresses fail, and the text reports the last one tried.
  EXPECT_NE(refused.error().text.find("(last: https: refusing to dial non-routable peer address 169.254.1.1:7000)"),
            std::string::npos);
  auto closed_port = zorva::test::free_tcp_port();
  auto nobody = dial("127.0.0.1:" + std::to_string(closed_port));
  ASSERT_FALSE(nobody);
  // Only the start is compared, as the words after the port come from the system.
  EXPECT_NE(nobody.error().text.find("(last: https connect 127.0.0.1:" + std::to_string(closed_port) + ": "),
            std::string::npos);

  std::array<std::uint8_t, 12> prefix{0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  auto pub = nat64_synthesize(prefix, *transport::SocketAddress::parse("203.0.113.7", 7000));
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->to_string(), "[64:ff9b::cb00:7107]:7000");
  // Private 192.168.x.x and shared 100.64.x.x addresses get no synthesized form.
  EXPECT_FALSE(nat64_synthesize(prefix, *transport::SocketAddress::parse("192.168.1.5", 7000)));
  EXPECT_FALSE(nat64_synthesize(prefix, *transport::SocketAddress::parse("100.64.0.1", 7000)));

  // An unknown service name fails without asking any name server.
  auto bad = rt.block_on(resolve_first_addr("127.0.0.1:no-such-service"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text.rfind("https: cannot resolve 127.0.0.1:no-such-service: ", 0), 0u);
  // A number past 65535, which the system resolver would wrap, is refused before it.
  auto past = rt.block_on(resolve_first_addr("127.0.0.1:86537"));
  ASSERT_FALSE(past);
  // Wrapped to 16 bits, 86537 would become 21001, a port that looks valid.
  EXPECT_EQ(past.error().text, "https: cannot resolve 127.0.0.1:86537: port 86537 is not a number from 1 to 65535");
  // Two ports: no host "127.0.0.1:21001" goes to the resolver.
  for (const char* two : {"127.0.0.1:21001:21002", "[::1]:21001:21002"}) {
    auto both = rt.block_on(resolve_first_addr(two));
    ASSERT_FALSE(both) << two;
    // The port is everything after the host's first colon, or after the closing bracket, so the
    // error shows both numbers.
    EXPECT_EQ(both.error().text,
              std::string("https: cannot resolve ") + two + ": port 21001:21002 is not a number from 1 to 65535");
  }
  // An IPv6 host without its port, and brackets inside a host: nothing for
  // the resolver ("[:" of "[::1]" before its last colon, "127.0.0[x]1").
  for (const auto& [written, why] : std::vector<std::pair<std::string, std::string>>{
           {"[::1]", "the port is not a number from 1 to 65535"},
           {"127.0.0[x]1:30", "the host holds a \"[\" or \"]\" of its own (only a whole IPv6 address is written in "
                              "brackets, as in [::1]:443)"},
           {"[::1[]:30", "the host holds a \"[\" or \"]\" of its own (only a whole IPv6 address is written in "
                         "brackets, as in [::1]:443)"}}) {
    // In "[::1[]:30" the outer brackets pair up, but one remains inside the host, so it is refused
    // like "127.0.0[x]1:30".
    auto refused = rt.block_on(resolve_first_addr(written));
    ASSERT_FALSE(refused) << written;
    EXPECT_EQ(refused.error().text, "https: cannot resolve " + written + ": " + why);
  }
  // A bracketed host with its port is looked up without its brackets.
  auto v6 = rt.block_on(resolve_first_addr("[::1]:8443"));
  ASSERT_TRUE(v6) << v6.error().text;
  // `to_string` puts the brackets back around the IPv6 host.
  EXPECT_EQ(v6->to_string(), "[::1]:8443");
}

TEST(HttpsSessionRules, WhatTheSenderNeedsFromTheReceiversDescription) {
  const auto offer = [](std::string transport, std::string tcp, std::string relay_tcp) {
    signal::Offer o;
    o.transport = std::move(transport);
    o.tcp = std::move(tcp);
    o.relay_tcp = std::move(relay_tcp);
    return o;
  };
  const std::string no_endpoint =
      "the other peer did not offer a reachable HTTPS endpoint — select HTTPS on both sides and ensure the receiver "
      "is reachable (LAN, port-forward, or public IP), or turn on Force relay on both";
  // Which refusal is given depends on the sender's own `relay` setting, not on which field the
  // receiver left empty.
  const std::string no_relay =
      "the other peer is not using the HTTPS relay — turn on Force relay (and HTTPS) on BOTH sides";
  // An endpoint counts only for its own route: `tcp` doesn't help with the relay on, nor
  // `relay_tcp` with it off. A "quic" transport is refused even with the right endpoint present.
  // `nullopt` means the sender may go on.
  struct Case {
    signal::Offer receiver;
    bool relay;
    std::optional<std::string> refusal;
  } cases[] = {
      {offer("https", "127.0.0.1:4000", ""), false, std::nullopt},
      {offer("https", "", "127.0.0.1:5000"), false, no_endpoint},
      {offer("quic", "127.0.0.1:4000", ""), false, no_endpoint},
      {offer("https", "", "127.0.0.1:5000"), true, std::nullopt},
      {offer("https", "127.0.0.1:4000", ""), true, no_relay},
      {offer("quic", "", "127.0.0.1:5000"), true, no_relay},
  };
  for (const auto& c : cases)
    EXPECT_EQ(endpoint_refusal(c.receiver, c.relay), c.refusal) << c.receiver.transport << " relay=" << c.relay;
}

}  // namespace
}  // namespace zorva::agent
