// Whole-program runs of `zorva send` and `zorva recv` in network namespaces
// the test makes (root only; skipped with the reason elsewhere): what the
// programs send with no STUN setting, a UDP path that dies mid-file, and a
// receiver with two addresses on two links.
#include "e2e_support.hpp"
#include "netns_lab.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

namespace zorva::cli::testing {
namespace {

constexpr std::size_t kNpos = std::string::npos;

class NetnsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = NetnsLab::unavailable()) GTEST_SKIP() << *why;
  }
  TempDir src_;
  TempDir out_;
};

// With ZORVA_STUN_URL empty (unset) both programs, on the default ladder,
// send nothing to any host but the signalling server's: the client namespace
// has a default route into a sink (a veth pair connected to nothing), and an
// nft counter catches every TCP or UDP packet that would leave by it. The STUN default is port 3478 on the hub's host.
TEST_F(NetnsE2e, WithoutAStunSettingNothingGoesToAnyHostButTheSignallingServer) {
  NetnsLab lab("s");
  const std::string hub_ns = lab.add("hub");
  const std::string cli_ns = lab.add("cli");
  lab.link(hub_ns, "zy_h0", "10.203.0.1", cli_ns, "zy_c0", "10.203.0.2");
  lab.sh(cli_ns,
         "ip link add zy_sink type veth peer name zy_sink1 && ip link set zy_sink up && ip link set zy_sink1 up && "
         "ip addr add 198.51.100.1/32 dev zy_sink && ip route add default dev zy_sink && "
         "ip -6 addr add 2001:db8::1/128 dev zy_sink nodad && ip -6 route add default dev zy_sink");
  lab.sh(cli_ns,
         "nft -f - <<'EOF'\n"
         "table inet zy_watch {\n"
         "  counter stun_at_hub {}\n"
         "  counter to_hub {}\n"
         "  counter elsewhere {}\n"
         "  chain out {\n"
         "    type filter hook output priority 0;\n"
         "    ip daddr 10.203.0.1 udp dport 3478 counter name stun_at_hub\n"
         "    oifname \"lo\" accept\n"
         "    ip daddr 10.203.0.1 counter name to_hub accept\n"
         "    meta l4proto { tcp, udp } counter name elsewhere drop\n"
         "    drop\n"
         "  }\n"
         "}\n"
         "EOF");
  ASSERT_EQ(lab.error(), "");
  SignalHub hub({}, NetnsLab::wrap(hub_ns), "10.203.0.1");
  ASSERT_TRUE(hub.ok()) << hub.error();
  const fs::path tree = make_sample_tree(src_.path(), 6'000'000);
  E2eRun run(hub, "e2e-netns-no-stun-0123456789", {{"ZORVA_STUN_URL", ""}});
  auto& sender = run.start_sender({tree}, {}, {.wrap = NetnsLab::wrap(cli_ns)});
  auto& receiver = run.start_receiver(out_.path(), {}, {.wrap = NetnsLab::wrap(cli_ns)});
  const auto e = finish_pair(sender, receiver, 90s);
  expect_delivered(e);
  EXPECT_EQ(tree_difference(tree, out_ / "tree"), "");
  EXPECT_NE(e.sender.output.find("connected via direct/ICE (QUIC)\n"), kNpos) << e.sender.output;
  EXPECT_EQ(lab.counter(cli_ns, "zy_watch", "elsewhere").packets, 0u)
      << lab.sh(cli_ns, "nft list ruleset") << "\nsender:\n" << e.sender.output;
  EXPECT_GT(lab.counter(cli_ns, "zy_watch", "stun_at_hub").packets, 0u) << "the STUN default is the hub's host";
  EXPECT_GT(lab.counter(cli_ns, "zy_watch", "to_hub").packets, 0u);
}

// The receiver's UDP dies mid-file (every UDP datagram in and out of its
// namespace dropped) while TCP goes on. Both sides notice within 20 s (the
// ICE pair fails at its consent timeout, not at QUIC's 60 s idle timeout),
// reconnect, and the file completes on the next rung (HTTPS over TCP).
TEST_F(NetnsE2e, UdpDroppedMidFileBothNoticeWithinTwentySecondsAndFinishOverTcp) {
  NetnsLab lab("u");
  const std::string a = lab.add("a");
  const std::string b = lab.add("b");
  lab.link(a, "zy_a0", "10.204.0.1", b, "zy_b0", "10.204.0.2");
  ASSERT_EQ(lab.error(), "");
  SignalHub hub({}, NetnsLab::wrap(a), "10.204.0.1");
  ASSERT_TRUE(hub.ok()) << hub.error();
  const fs::path tree = make_sample_tree(src_.path());
  E2eRun run(hub, "e2e-netns-udp-drop-0123456789");
  // Paced so that the file is still on its way when UDP goes (about 10 s).
  auto& sender = run.start_sender({tree}, {"--bandwidth", "24"}, {.wrap = NetnsLab::wrap(a)});
  auto& receiver = run.start_receiver(out_.path(), {}, {.wrap = NetnsLab::wrap(b)});
  ASSERT_TRUE(wait_for_file(receiver, big_partial(out_.path()), 40s))
      << "receiver:\n" << receiver.output() << "\nsender:\n" << sender.output();
  ASSERT_TRUE(sender.wait_for_line("connected via direct/ICE (QUIC)", 20s)) << sender.output();
  lab.sh(b,
         "nft -f - <<'EOF'\n"
         "table inet zy_cut {\n"
         "  chain in { type filter hook input priority 0; meta l4proto udp drop; }\n"
         "  chain out { type filter hook output priority 0; meta l4proto udp drop; }\n"
         "}\n"
         "EOF");
  ASSERT_EQ(lab.error(), "");
  const auto cut = std::chrono::steady_clock::now();
  // Both read in turns, so that neither blocks on a full output pipe.
  std::optional<std::chrono::steady_clock::duration> sender_lost, receiver_lost;
  while (std::chrono::steady_clock::now() - cut < 40s && (!sender_lost || !receiver_lost)) {
    if (!sender_lost && sender.wait_for_line("connection lost (attempt 1)", 100ms))
      sender_lost = std::chrono::steady_clock::now() - cut;
    if (!receiver_lost && receiver.wait_for_line("connection lost (attempt 1)", 100ms))
      receiver_lost = std::chrono::steady_clock::now() - cut;
  }
  ASSERT_TRUE(sender_lost) << sender.output();
  ASSERT_TRUE(receiver_lost) << receiver.output();
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf("[netns] UDP cut: sender reported the loss after %lld ms, receiver after %lld ms\n",
              static_cast<long long>(ms(*sender_lost)), static_cast<long long>(ms(*receiver_lost)));
  EXPECT_LT(*sender_lost, 20s) << sender.output();
  EXPECT_LT(*receiver_lost, 20s) << receiver.output();
  const auto e = finish_pair(sender, receiver, 120s);
  expect_delivered(e);
  EXPECT_EQ(tree_difference(tree, out_ / "tree"), "");
  EXPECT_NE(e.receiver.output.find("reconnected via HTTPS (TCP)"), kNpos) << e.receiver.output;
}

// No UDP passes between the two sides (every datagram in and out of the
// receiver's namespace is dropped) and the hub relays no data (no
// -enable-relay; it says so on pairing): on `--transport quic` ICE finds no
// path and nothing is left to fall back to. Neither side dials the hub's
// relay nor tries again: both end once their checks end, non-zero and not
// transient, saying why. When the sender forces its TURN relay (coturn
// beside the hub, which the receiver cannot reach either), the receiver
// hears its word of giving up at once, instead of after a dial of the relay
// that is not there and a reconnect.
struct Relayless {
  const char* name;
  bool sender_forces_turn;
};

void PrintTo(const Relayless& r, std::ostream* os) { *os << r.name; }

class RelaylessHubNetnsE2e : public NetnsE2e, public ::testing::WithParamInterface<Relayless> {};

TEST_P(RelaylessHubNetnsE2e, QuicWithoutAUdpPathEndsAtOnce) {
  const Relayless& c = GetParam();
  if (c.sender_forces_turn && !zorva::test::have_program("turnserver"))
    GTEST_SKIP() << "coturn (turnserver) is not installed";
  NetnsLab lab("r");
  const std::string a = lab.add("a");
  const std::string b = lab.add("b");
  lab.link(a, "zy_a0", "10.206.0.1", b, "zy_b0", "10.206.0.2");
  lab.sh(b,
         "nft -f - <<'EOF'\n"
         "table inet zy_cut {\n"
         "  chain in { type filter hook input priority 0; meta l4proto udp drop; }\n"
         "  chain out { type filter hook output priority 0; meta l4proto udp drop; }\n"
         "}\n"
         "EOF");
  ASSERT_EQ(lab.error(), "");
  TempDir turn_dir;
  std::optional<Process> coturn;
  Launch forcing{.wait = "60", .wrap = NetnsLab::wrap(a)};
  if (c.sender_forces_turn) {
    std::vector<std::string> argv = NetnsLab::wrap(a);
    argv.insert(argv.end(), {"turnserver", "-n", "--listening-ip=10.206.0.1", "--relay-ip=10.206.0.1",
                             "--listening-port=3478", "--min-port=40000", "--max-port=40100", "--realm=zorva.test",
                             "--fingerprint", "--no-cli", "--no-tls", "--no-dtls", "--no-tcp-relay", "--lt-cred-mech",
                             "--user=zorva:zorva-test-pass", "--log-file=stdout", "--simple-log",
                             "--pidfile=" + (turn_dir / "turn.pid").string(),
                             "--userdb=" + (turn_dir / "turn.db").string()});
    coturn.emplace(Process::spawn(argv));
    ASSERT_TRUE(coturn->wait_for_line("Total General servers", 15s)) << coturn->output();
    forcing.env = {{"ZORVA_TURN_URL", "turn:10.206.0.1:3478"},
                   {"ZORVA_TURN_USER", "zorva"},
                   {"ZORVA_TURN_PASS", "zorva-test-pass"}};
  }
  SignalHub hub(SignalHub::NoRelay{}, "10.206.0.1", NetnsLab::wrap(a));
  ASSERT_TRUE(hub.ok()) << hub.error();
  const fs::path tree = make_sample_tree(src_.path(), 64 * 1024);
  E2eRun run(hub, std::string("e2e-netns-relayless-hub-0123456789-") + c.name);
  std::vector<std::string> sender_flags{"--transport", "quic"};
  if (c.sender_forces_turn) sender_flags.push_back("--force-turn");
  auto& sender = run.start_sender({tree}, sender_flags, forcing);
  auto& receiver = run.start_receiver(out_.path(), {"--transport", "quic", "--json"},
                                      {.wait = "60", .wrap = NetnsLab::wrap(b)});
  const auto started = std::chrono::steady_clock::now();
  const auto sender_status = sender.wait(120s);
  const auto sender_ended = std::chrono::steady_clock::now();
  const auto e = finish_pair(sender, receiver, 120s);
  const auto receiver_ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(sender_status) << e.sender.output;
  // ICE's own limit, and the time a loaded machine takes.
  EXPECT_LT(sender_ended - started, 60s) << e.sender.output;
  EXPECT_LT(receiver_ended - sender_ended, 8s) << e.receiver.output;
  const std::string no_path =
      "ICE found no path to the peer, and the signalling server relays no data (it runs without its relay), so no "
      "relay is left to fall back to \xe2\x80\x94 check that UDP passes between the two sides, or use a signalling "
      "server that relays";
  const std::string sender_said =
      c.sender_forces_turn
          ? "the forced TURN relay found no path to the peer: no connectivity check through the TURN server succeeded "
            "\xe2\x80\x94 check that the TURN server can reach the peer, or pick another connection policy"
          : no_path;
  const std::string receiver_said =
      c.sender_forces_turn
          ? "the sender's forced TURN relay found no path to this side, and it gave the transfer up (it said so "
            "through the signalling server) \xe2\x80\x94 the sender needs another connection policy"
          : no_path;
  for (const Ended* side : {&e.sender, &e.receiver}) {
    expect_clean(side->output);
    EXPECT_EQ(side->status, std::optional<int>(1)) << side->output;
    EXPECT_EQ(side->output.find("reconnecting"), kNpos) << side->output;
    EXPECT_EQ(side->output.find("quic dial"), kNpos) << side->output;
    EXPECT_EQ(side->output.find("connected via"), kNpos) << side->output;
  }
  EXPECT_NE(e.sender.output.find("zorva: error: " + sender_said + "\n"), kNpos) << e.sender.output;
  EXPECT_NE(e.receiver.output.find("zorva: error: " + receiver_said + "\n"), kNpos) << e.receiver.output;
  const auto ev = error_event(e.receiver.output);
  ASSERT_TRUE(ev) << e.receiver.output;
  EXPECT_EQ((*ev)["message"], receiver_said);
  EXPECT_EQ((*ev)["kind"], "NoPath");
  EXPECT_EQ((*ev)["transient"], false);
}

INSTANTIATE_TEST_SUITE_P(Cases, RelaylessHubNetnsE2e,
                         ::testing::Values(Relayless{"plain", false}, Relayless{"sender_forces_turn", true}),
                         [](const ::testing::TestParamInfo<Relayless>& info) { return std::string(info.param.name); });

// The receiver has two addresses on two links and listens for the extra
// subflows on the wildcard address; the sender bonds one subflow per link,
// all sent to the one receiver address that ICE chose. Each link carries
// file data: the receiver answers every subflow from the address it was
// sent to, so no subflow's handshake dies on a reply from the wrong address.
// Forward error correction over a path that drops a share of the UDP
// packets arriving at each end, as the hosts see them: a sender's offloaded
// burst (up to 64 packets in one) goes or is lost whole. A window of
// datagrams lost whole once stopped the sender's datagrams for good (the
// receiver gave the file up after 90 s of silence); the file and the small
// files beside it now arrive whole, each small file with the repair of its
// own few symbols. Where the loss may stop the datagrams all the same (15 %
// of the bursts: some runs carry the tree over datagrams, others not), both
// ends say so after a few seconds of silence, not 90, and the rest of the
// tree goes over streams on the next attempt, resumed from what the
// datagrams brought.
TEST_F(NetnsE2e, FecTreeCrossesAPathThatDropsWholeBursts) {
  struct Case {
    const char* name;
    int per_mille;      // of the packets (bursts) arriving at each end
    bool may_fall_back;  // the datagram plane may be given up on the way
  };
  const Case cases[] = {{"15 %", 150, true}, {"3 %", 30, false}, {"1 %", 10, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetnsLab lab("f");
    const std::string a = lab.add("a");
    const std::string b = lab.add("b");
    lab.link(a, "zy_fa0", "10.207.0.1", b, "zy_fb0", "10.207.0.2");
    for (const auto& ns : {a, b})
      lab.sh(ns,
             "nft -f - <<'EOF'\n"
             "table inet zy_loss {\n"
             "  counter dropped {}\n"
             "  chain in {\n"
             "    type filter hook input priority 0; policy accept;\n"
             "    meta l4proto udp numgen random mod 1000 < " + std::to_string(c.per_mille) + " counter name dropped drop\n"
             "  }\n"
             "}\n"
             "EOF");
    ASSERT_EQ(lab.error(), "");
    SignalHub hub({}, NetnsLab::wrap(a), "10.207.0.1");
    ASSERT_TRUE(hub.ok()) << hub.error();
    TempDir src, out;
    const fs::path tree = make_sample_tree(src.path(), 16 * 1048576 + 12345);
    E2eRun run(hub, std::string("e2e-netns-fec-bursts-0123456789-") + std::to_string(c.per_mille));
    auto& sender = run.start_sender({tree}, {"--transport", "quic", "--no-relay-fallback"},
                                    {.env = {{"ZORVA_FEC", "1"}}, .wrap = NetnsLab::wrap(a)});
    auto& receiver = run.start_receiver(out.path(), {"--transport", "quic", "--no-relay-fallback"},
                                        {.wrap = NetnsLab::wrap(b)});
    const auto t0 = std::chrono::steady_clock::now();
    const auto e = finish_pair(sender, receiver, 60s);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    std::printf("[netns] FEC, %s of the bursts lost: %lld ms\n", c.name, static_cast<long long>(ms.count()));
    expect_delivered(e);
    EXPECT_EQ(tree_difference(tree, out.path() / "tree"), "");
    EXPECT_NE(e.sender.output.find("connected via direct/ICE (QUIC)\n"), kNpos) << e.sender.output;
    const std::string word = "forward error correction made no progress on this path";
    const bool fell_back = e.sender.output.find(word) != kNpos || e.receiver.output.find(word) != kNpos;
    std::printf("[netns] FEC, %s: %s\n", c.name, fell_back ? "went on over streams" : "carried by the datagrams");
    if (c.may_fall_back) {
      EXPECT_LT(ms, 50s);
      if (fell_back) {
        EXPECT_NE(e.sender.output.find("zorva: " + word + "; the transfer goes on over streams\n"), kNpos)
            << e.sender.output;
        EXPECT_NE(e.receiver.output.find("zorva: " + word + " for 5s; the transfer goes on over streams\n"), kNpos)
            << e.receiver.output;
        EXPECT_NE(e.receiver.output.find("reconnecting"), kNpos) << e.receiver.output;
      }
    } else {
      EXPECT_EQ(e.receiver.output.find(word), kNpos) << e.receiver.output;
    }
    EXPECT_GT(lab.counter(b, "zy_loss", "dropped").packets, 0u);
  }
}

TEST_F(NetnsE2e, MultiHomedReceiverCarriesASubflowOnEachLink) {
  NetnsLab lab("m");
  const std::string s = lab.add("snd");
  const std::string r = lab.add("rcv");
  lab.link(s, "zy_s1", "10.205.1.1", r, "zy_r1", "10.205.1.2");
  lab.link(s, "zy_s2", "10.205.2.1", r, "zy_r2", "10.205.2.2");
  lab.sh(r,
         "nft -f - <<'EOF'\n"
         "table inet zy_links {\n"
         "  counter in1 {}\n  counter in2 {}\n  counter out1 {}\n  counter out2 {}\n"
         "  chain in { type filter hook input priority 0;\n"
         "    iifname \"zy_r1\" meta l4proto udp counter name in1\n"
         "    iifname \"zy_r2\" meta l4proto udp counter name in2\n  }\n"
         "  chain out { type filter hook output priority 0;\n"
         "    oifname \"zy_r1\" meta l4proto udp counter name out1\n"
         "    oifname \"zy_r2\" meta l4proto udp counter name out2\n  }\n"
         "}\n"
         "EOF");
  ASSERT_EQ(lab.error(), "");
  SignalHub hub({}, NetnsLab::wrap(r), "10.205.1.2");
  ASSERT_TRUE(hub.ok()) << hub.error();
  const fs::path tree = make_sample_tree(src_.path());
  E2eRun run(hub, "e2e-netns-multihomed-0123456789");
  const std::vector<std::string> quic{"--transport", "quic", "--no-relay-fallback", "--multiconnect"};
  auto sender_flags = quic;
  sender_flags.insert(sender_flags.end(), {"--interface", "10.205.1.1", "--interface", "10.205.2.1"});
  auto& sender = run.start_sender({tree}, sender_flags, {.wrap = NetnsLab::wrap(s)});
  auto& receiver = run.start_receiver(out_.path(), quic, {.wrap = NetnsLab::wrap(r)});
  const auto e = finish_pair(sender, receiver, 90s);
  expect_delivered(e);
  EXPECT_EQ(tree_difference(tree, out_ / "tree"), "");
  EXPECT_NE(e.sender.output.find("[multiconnect] QUIC bonded 2 extra subflow(s) (dialer)"), kNpos) << e.sender.output;
  const auto in1 = lab.counter(r, "zy_links", "in1"), in2 = lab.counter(r, "zy_links", "in2");
  const auto out1 = lab.counter(r, "zy_links", "out1"), out2 = lab.counter(r, "zy_links", "out2");
  const std::string counts = "in " + std::to_string(in1.bytes) + "/" + std::to_string(in2.bytes) + " bytes, out " +
                             std::to_string(out1.packets) + "/" + std::to_string(out2.packets) + " packets";
  std::printf("[netns] two links at the receiver: %s\n", counts.c_str());
  // 30 MB in all: each link carries a good share of it, and answers go back
  // on each (a subflow answered from the wrong address dies in its
  // handshake, after a handful of packets; a busy receiver reads larger
  // batches and acknowledges each with fewer packets, 90-260 here).
  EXPECT_GT(in1.bytes, 3'000'000u) << counts;
  EXPECT_GT(in2.bytes, 3'000'000u) << counts;
  EXPECT_GT(out1.packets, 30u) << counts;
  EXPECT_GT(out2.packets, 30u) << counts;
}

// Received bytes a progress event of `recv --json` reports, or nothing.
std::optional<std::uint64_t> progress_bytes(const std::string& line) {
  static const std::regex kBytes("\"bytes\":([0-9]+)");
  std::smatch m;
  if (line.find("\"event\":\"progress\"") == kNpos || !std::regex_search(line, m, kBytes)) return std::nullopt;
  return std::stoull(m[1]);
}

// A QUIC folder transfer over a path of 100 ms round trip (vde_switch and
// wirefilter in a wire namespace between the two hosts) whose UDP is cut for
// 10 s in the middle: once the path is back, file data arrives again within
// a few seconds (about 2 s; it stayed unused about 7 s before, until the
// sender's probes of the silent path, backed off to 8 s apart, found it
// again), and the tree arrives whole. The stall is measured from the
// receiver's progress events.
TEST_F(NetnsE2e, QuicTransferFlowsAgainSoonAfterATenSecondCut) {
  for (const char* p : {"vde_switch", "wirefilter"})
    if (!zorva::test::have_program(p)) GTEST_SKIP() << "needs " << p << " (Debian package vde2)";
  NetnsLab lab("q");
  const std::string a = lab.add("a");
  const std::string b = lab.add("b");
  const std::string w = lab.add("w");
  const TempDir vde;
  const std::string d = vde.path().string();
  lab.sh(a, "ip link add zy_qa0 type veth peer name zy_qa1 netns " + w +
                " && ip addr add 10.206.0.1/24 dev zy_qa0 && ip link set zy_qa0 up");
  lab.sh(b, "ip link add zy_qb0 type veth peer name zy_qb1 netns " + w +
                " && ip addr add 10.206.0.2/24 dev zy_qb0 && ip link set zy_qb0 up");
  // In the wire: host A's link and tap A on one bridge, host B's link and
  // tap B on another; the vde hub on tap A and wirefilter between it and
  // tap B carry every frame, 50 ms late each way.
  lab.sh(w,
         "ip tuntap add dev zy_qtA mode tap && ip tuntap add dev zy_qtB mode tap && "
         "for s in A B; do l=$(echo $s | tr AB ab); ip link add zy_qbr$s type bridge && "
         "ip link set zy_q${l}1 master zy_qbr$s && ip link set zy_qt$s master zy_qbr$s && "
         "ip link set zy_qbr$s up && ip link set zy_q${l}1 up && ip link set zy_qt$s up; done && "
         "vde_switch --daemon --hub --tap zy_qtA --sock " + d + "/sw </dev/null >" + d + "/vde.log 2>&1 && "
         "for i in $(seq 1 100); do [ -S " + d + "/sw/ctl ] && break; sleep 0.05; done && "
         "setsid -f sh -c 'sleep infinity | wirefilter -v " + d + "/sw:tap://zy_qtB -d 50' </dev/null >" + d +
             "/wf.log 2>&1");
  ASSERT_EQ(lab.error(), "");
  SignalHub hub({}, NetnsLab::wrap(a), "10.206.0.1");
  ASSERT_TRUE(hub.ok()) << hub.error();
  const std::string port = std::regex_replace(hub.url(), std::regex("^.*:([0-9]+)/.*$"), "$1");
  lab.sh(b, "for i in $(seq 1 50); do timeout 1 bash -c 'exec 3<>/dev/tcp/10.206.0.1/" + port +
                "' 2>/dev/null && exit 0; sleep 0.2; done; exit 1");
  ASSERT_EQ(lab.error(), "") << "host B does not reach host A through the wire";
  const fs::path tree = make_sample_tree(src_.path(), 256u << 20);
  // One QUIC connection (no direct-upgrade subflows): the bonded link's
  // subflows back off each from its own last acknowledgement, and one of
  // them may happen to probe soon after the path is back.
  E2eRun run(hub, "e2e-netns-quic-cut-0123456789", {{"ZORVA_QUIC_DIRECT_UPGRADE", "0"}});
  auto& sender = run.start_sender({tree}, {"--transport", "quic"}, {.wrap = NetnsLab::wrap(a)});
  auto& receiver = run.start_receiver(out_.path(), {"--transport", "quic", "--json"}, {.wrap = NetnsLab::wrap(b)});
  std::uint64_t got = 0;
  // Reads the receiver's events for `d` (or until `until` holds).
  const auto follow = [&](std::chrono::milliseconds d, const std::function<bool()>& until) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end && !until()) {
      auto line = receiver.read_line(100ms);
      if (!line) {
        if (receiver.wait(1ms)) return;
        continue;
      }
      if (auto n = progress_bytes(*line)) got = std::max(got, *n);
    }
  };
  follow(90s, [&] { return got >= (40u << 20); });
  ASSERT_GE(got, 40u << 20) << "receiver:\n" << receiver.output() << "\nsender:\n" << sender.output();
  lab.sh(b,
         "nft -f - <<'EOF'\n"
         "table inet zy_cut {\n"
         "  chain in { type filter hook input priority 0; meta l4proto udp drop; }\n"
         "  chain out { type filter hook output priority 0; meta l4proto udp drop; }\n"
         "}\n"
         "EOF");
  ASSERT_EQ(lab.error(), "");
  follow(10s, [] { return false; });
  lab.sh(b, "nft delete table inet zy_cut");
  ASSERT_EQ(lab.error(), "");
  const auto restored = std::chrono::steady_clock::now();
  const std::uint64_t at_restore = got;
  ASSERT_LT(at_restore, 256u << 20) << "the file was complete before the cut ended";
  follow(60s, [&] { return got > at_restore; });
  const auto stall = std::chrono::steady_clock::now() - restored;
  std::printf("[netns] 10 s cut at %.1f MB: file data again %lld ms after the path came back\n", at_restore / 1e6,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(stall).count()));
  EXPECT_GT(got, at_restore) << receiver.output();
  EXPECT_LT(stall, 5s) << "receiver:\n" << receiver.output();
  const auto e = finish_pair(sender, receiver, 240s);
  expect_clean(e.sender.output);
  expect_clean(e.receiver.output);
  EXPECT_EQ(e.sender.status, std::optional<int>(0)) << "sender:\n" << e.sender.output;
  EXPECT_EQ(e.receiver.status, std::optional<int>(0)) << "receiver:\n" << e.receiver.output;
  EXPECT_EQ(tree_difference(tree, out_ / "tree"), "");
}

// ---------------------------------------------------------------------------
// The receiver's whole network goes at the very end of an HTTPS transfer:
// it holds every byte and ends, but the sender never hears of the end. The
// way back from the receiver carries nothing but TCP acknowledgements from
// 90 % of the file on (so no acknowledgement of a chunk and no Done reaches
// the sender, while every byte still arrives), and once the file is saved
// every packet in or out of the receiver's namespace is dropped. The
// receiver leaves its farewell at the hub as soon as it reaches it again,
// within its bound; a sender that never hears ends within its own bound,
// saying that the receiver may already hold everything.

struct EndCut {
  const char* name;
  std::optional<std::chrono::seconds> lifted_after;  // from the full cut; never lifted when absent
};

void PrintTo(const EndCut& c, std::ostream* os) { *os << c.name; }

class EndOfTransferCutE2e : public NetnsE2e, public ::testing::WithParamInterface<EndCut> {};

TEST_P(EndOfTransferCutE2e, SenderEndsWithinItsBound) {
  const EndCut& c = GetParam();
  NetnsLab lab(std::string("e") + c.name[0]);
  const std::string s = lab.add("s");
  const std::string r = lab.add("r");
  lab.link(s, "zy_es0", "10.207.0.1", r, "zy_er0", "10.207.0.2");
  ASSERT_EQ(lab.error(), "");
  SignalHub hub({}, NetnsLab::wrap(s), "10.207.0.1");
  ASSERT_TRUE(hub.ok()) << hub.error();
  const std::uint64_t size = 40'000'000;
  const fs::path file = src_ / "end.bin";
  zorva::test::write_file(file, zorva::test::random_bytes(size, 125));
  // The receiver's lanes arrive at this port; from 90 % of the file's bytes
  // on, what it writes back on them beyond a bare acknowledgement is dropped.
  const std::string port = "47125";
  lab.sh(r,
         "nft -f - <<'EOF'\n"
         "table inet zy_end {\n"
         "  set late { type ipv4_addr; flags dynamic; }\n"
         "  chain in { type filter hook input priority 0; tcp dport " + port + " quota over " +
             std::to_string(size * 9 / 10) + " bytes add @late { ip saddr }; }\n"
         "  chain out { type filter hook output priority 0; ip daddr @late tcp sport " + port +
             " ip length > 100 drop; }\n"
         "}\n"
         "EOF");
  ASSERT_EQ(lab.error(), "");
  // Short bounds: the farewell is tried for 20 s, the sender's room waits
  // are 4 s, its lanes give up 3 s after the path goes silent.
  E2eRun run(hub, std::string("e2e-netns-end-cut-0123456789-") + c.name,
             {{"ZORVA_FAREWELL_RETRY_SECS", "20"}, {"ZORVA_TCP_USER_TIMEOUT_SECS", "3"}});
  auto& sender = run.start_sender({file}, {"--transport", "https"}, {.wait = "4", .wrap = NetnsLab::wrap(s)});
  auto& receiver = run.start_receiver(
      out_.path(), {"--transport", "https"},
      {.wait = "4", .env = {{"ZORVA_ADVERTISE_IP", "10.207.0.2"}, {"ZORVA_HTTPS_PORT", port}},
       .wrap = NetnsLab::wrap(r)});
  ASSERT_TRUE(wait_for_file(receiver, out_ / "end.bin", 60s)) << "receiver:\n"
                                                               << receiver.output() << "\nsender:\n"
                                                               << sender.output();
  lab.sh(r,
         "nft -f - <<'EOF'\n"
         "table inet zy_cut {\n"
         "  chain in { type filter hook input priority -10; drop; }\n"
         "  chain out { type filter hook output priority -10; drop; }\n"
         "}\n"
         "EOF");
  ASSERT_EQ(lab.error(), "");
  const auto cut = std::chrono::steady_clock::now();
  if (c.lifted_after) {
    std::this_thread::sleep_for(*c.lifted_after);
    lab.sh(r, "nft delete table inet zy_cut");
    ASSERT_EQ(lab.error(), "");
  }
  const auto e = finish_pair(sender, receiver, 90s);
  const auto took = std::chrono::steady_clock::now() - cut;
  expect_clean(e.sender.output);
  expect_clean(e.receiver.output);
  EXPECT_EQ(zorva::test::read_file(out_ / "end.bin"), zorva::test::read_file(file));
  EXPECT_EQ(e.receiver.status, std::optional<int>(0)) << "receiver:\n" << e.receiver.output;
  EXPECT_NE(e.receiver.output.find("[signal] cannot reach the signalling server to tell the sender that the "
                                   "transfer is complete"),
            kNpos)
      << e.receiver.output;
  EXPECT_NE(e.sender.output.find("connection lost (attempt 1)"), kNpos) << e.sender.output;
  EXPECT_NE(e.sender.output.find("[send] every byte had been sent when the connection was lost; waiting up to 24 s "
                                 "for the receiver to come back or to say that it has everything\n"),
            kNpos)
      << e.sender.output;
  if (c.lifted_after) {
    EXPECT_NE(e.receiver.output.find("[signal] the sender has now been told through the signalling server that the "
                                     "transfer is complete\n"),
              kNpos)
        << e.receiver.output;
    EXPECT_EQ(e.sender.status, std::optional<int>(0)) << "sender:\n" << e.sender.output;
    EXPECT_NE(e.sender.output.find("the receiver has already received everything and ended the transfer (it said "
                                   "so through the signalling server)\n"),
              kNpos)
        << e.sender.output;
  } else {
    EXPECT_NE(e.receiver.output.find("[signal] the signalling server stayed out of reach: the sender was not told "
                                     "that the transfer is complete (it stops on its own)\n"),
              kNpos)
        << e.receiver.output;
    EXPECT_EQ(e.sender.status, std::optional<int>(1)) << "sender:\n" << e.sender.output;
    EXPECT_NE(e.sender.output.find("zorva: error: the connection was lost after every byte had been sent, and the "
                                   "receiver did not come back within 24 s \xe2\x80\x94 it may already hold "
                                   "everything: check at the receiver\n"),
              kNpos)
        << e.sender.output;
    // The bound from the loss (the lanes notice within a few seconds),
    // with the end of a room wait and the run's own end.
    EXPECT_LT(took, 45s) << e.sender.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Cuts, EndOfTransferCutE2e,
                         ::testing::Values(EndCut{"lifted", std::chrono::seconds(10)}, EndCut{"kept", std::nullopt}),
                         [](const ::testing::TestParamInfo<EndCut>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The sender's network goes silent for 30 s in the middle of a file (its
// link down: no reset, no close, nothing at all), on either transport: the
// receiver says that the sender stopped answering (the link timed out),
// never that it closed; each file's bytes in its --json progress events
// never go back, across the reconnect and the chunk that was on its way;
// once the network is back every file arrives.

struct SilentCut {
  const char* name;
  const char* transport;
};

void PrintTo(const SilentCut& c, std::ostream* os) { *os << c.name; }

class SilentSenderNetnsE2e : public NetnsE2e, public ::testing::WithParamInterface<SilentCut> {};

TEST_P(SilentSenderNetnsE2e, TheReceiverSaysItTimedOutAndItsProgressNeverGoesBack) {
  const SilentCut& c = GetParam();
  NetnsLab lab(std::string("c") + c.name[0]);
  const std::string a = lab.add("a");
  const std::string b = lab.add("b");
  lab.link(a, "zy_ca0", "10.209.0.1", b, "zy_cb0", "10.209.0.2");
  ASSERT_EQ(lab.error(), "");
  SignalHub hub({}, NetnsLab::wrap(b), "10.209.0.2");
  ASSERT_TRUE(hub.ok()) << hub.error();
  // Two files, the first a few seconds long at 40 Mbit/s.
  const fs::path set = src_.path() / "set";
  zorva::test::write_file(set / "a.bin", zorva::test::random_bytes(48'000'000, 91));
  zorva::test::write_file(set / "b.txt", zorva::test::random_bytes(3000, 92));
  E2eRun run(hub, std::string("e2e-netns-silent-sender-0123456789-") + c.name);
  auto& sender = run.start_sender({set}, {"--transport", c.transport, "--bandwidth", "40"},
                                  {.wait = "120", .env = {{"ZORVA_ADVERTISE_IP", "10.209.0.1"}},
                                   .wrap = NetnsLab::wrap(a)});
  auto& receiver = run.start_receiver(out_.path(), {"--transport", c.transport, "--json"},
                                      {.wait = "120", .env = {{"ZORVA_ADVERTISE_IP", "10.209.0.2"}},
                                       .wrap = NetnsLab::wrap(b)});
  // The receiver's progress events, in the order it wrote them.
  std::vector<std::string> lines;
  std::uint64_t got = 0;
  const auto follow = [&](std::chrono::milliseconds d, const std::function<bool()>& until) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end && !until()) {
      auto line = receiver.read_line(100ms);
      if (!line) {
        if (receiver.wait(1ms)) return;
        continue;
      }
      lines.push_back(*line);
      if (auto n = progress_bytes(*line)) got = std::max(got, *n);
    }
  };
  // Two chunks of the first file are in, most of it is not.
  follow(90s, [&] { return got >= (8u << 20); });
  ASSERT_GE(got, 8u << 20) << "receiver:\n" << receiver.output() << "\nsender:\n" << sender.output();
  lab.sh(a, "ip link set zy_ca0 down");
  ASSERT_EQ(lab.error(), "");
  follow(30s, [] { return false; });
  lab.sh(a, "ip link set zy_ca0 up");
  ASSERT_EQ(lab.error(), "");
  follow(180s, [] { return false; });
  const auto e = finish_pair(sender, receiver, 60s);
  expect_clean(e.sender.output);
  expect_clean(e.receiver.output);
  EXPECT_EQ(e.sender.status, std::optional<int>(0)) << "sender:\n" << e.sender.output;
  EXPECT_EQ(e.receiver.status, std::optional<int>(0)) << "receiver:\n" << e.receiver.output;
  EXPECT_NE(e.receiver.output.find("\"event\":\"done\""), kNpos) << e.receiver.output;
  EXPECT_EQ(tree_difference(set, out_ / "set"), "");
  EXPECT_NE(e.receiver.output.find("connection lost (attempt 1): timed out: the peer stopped answering on the link\n"),
            kNpos)
      << e.receiver.output;
  EXPECT_EQ(e.receiver.output.find("link closed"), kNpos) << e.receiver.output;
  EXPECT_NE(e.receiver.output.find("reconnected via"), kNpos) << e.receiver.output;
  // Each file's bytes, event after event.
  static const std::regex kFile("\"file\":\"([^\"]*)\"");
  std::string file;
  std::uint64_t last = 0;
  std::size_t events = 0;
  for (const auto& line : lines) {
    const auto n = progress_bytes(line);
    std::smatch m;
    if (!n || !std::regex_search(line, m, kFile)) continue;
    ++events;
    if (m[1] != file) {
      file = m[1];
      last = 0;
    }
    EXPECT_GE(*n, last) << file << ": " << line;
    last = *n;
  }
  EXPECT_GT(events, 10u);
}

INSTANTIATE_TEST_SUITE_P(Cuts, SilentSenderNetnsE2e,
                         ::testing::Values(SilentCut{"https", "https"}, SilentCut{"quic", "quic"}),
                         [](const ::testing::TestParamInfo<SilentCut>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Offline LAN mode: the two programs find each other by multicast on the
// link between their namespaces, and both name the path for what it is.
TEST_F(NetnsE2e, LanModeIsAnnouncedAsTheLanPath) {
  NetnsLab lab("l");
  const std::string a = lab.add("a");
  const std::string b = lab.add("b");
  lab.link(a, "zy_la0", "10.208.0.1", b, "zy_lb0", "10.208.0.2");
  ASSERT_EQ(lab.error(), "");
  SignalHub hub;  // its address is given, and never used in LAN mode
  ASSERT_TRUE(hub.ok()) << hub.error();
  const fs::path tree = make_sample_tree(src_.path(), 3'000'000);
  E2eRun run(hub, "KQ3M7ZT4XWP2RJ6NVB5HCYLDGF4SAE2M");
  auto& sender = run.start_sender({tree}, {"--lan"}, {.wrap = NetnsLab::wrap(a)});
  auto& receiver = run.start_receiver(out_.path(), {"--lan"}, {.wrap = NetnsLab::wrap(b)});
  const auto e = finish_pair(sender, receiver, 90s);
  expect_delivered(e);
  EXPECT_EQ(tree_difference(tree, out_ / "tree"), "");
  for (const auto* side : {&e.sender, &e.receiver}) {
    EXPECT_NE(side->output.find("connected via LAN \xc2\xb7 QUIC\n"), kNpos) << side->output;
    EXPECT_EQ(side->output.find("direct/ICE"), kNpos) << side->output;
  }
}

}  // namespace
}  // namespace zorva::cli::testing
