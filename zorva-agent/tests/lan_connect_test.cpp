// LAN discovery and the LAN QUIC connection between two processes, each in a
// network namespace of its own joined by a veth pair. The namespaces are made
// by the test (unprivileged user namespaces); nothing reaches the machine's
// real interfaces. The two peers are this test binary run again in child
// mode (LanChild.Run, driven by environment variables).
#include <zorva/agent/fec_datagrams.hpp>
#include <zorva/agent/lan_connect.hpp>
#include <zorva/agent/session_texts.hpp>
#include <zorva/test/support.hpp>
#include <zorva/transport/peer_stream.hpp>
#include <zorva/transport/sas.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

namespace zorva::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kCode = "7-olive-harbor-quantum-violet-sunrise";

const char* env_or(const char* name, const char* dflt) {
  const char* v = std::getenv(name);
  return v ? v : dflt;
}

// One side of a LAN transfer; prints "OK <sas> <peer fingerprint> <own
// fingerprint> <role>" or "ERR <text>", then exchanges one line over the link.
rt::Awaitable<void> child_main(std::string role, std::string code, std::chrono::milliseconds timeout) {
  auto id = transport::self_signed_cert();
  if (!id) {
    std::printf("ERR %s\n", id.error().text.c_str());
    co_return;
  }
  auto identity = std::make_shared<const transport::TlsIdentity>(std::move(*id));
  auto link = co_await lan_connect(timeout, code, identity, role == "receiver");
  if (!link) {
    std::printf("ERR %s\n", link.error().text.c_str());
    co_return;
  }
  std::printf("OK %s %s %s %d\n", link->sas.c_str(), link->peer_fingerprint.c_str(), identity->fingerprint.c_str(),
              link->role ? 1 : 0);
  // The LAN path is never relayed: its datagrams are there for FEC.
  std::printf("DGRAM %d\n", link->datagrams && link->datagrams->max_datagram_size() >= FEC_DATAGRAM_LEN ? 1 : 0);
  std::fflush(stdout);
  // The link carries streams: the sender says hello, the receiver answers.
  const std::string hello = "hello over lan";
  if (role == "sender") {
    auto bi = co_await link->transport->open_bi();
    if (!bi) co_return;
    (void)co_await bi->send->write(transport::as_bytes(hello));
    (void)co_await bi->send->finish();
    std::array<std::uint8_t, 64> buf{};
    auto n = co_await bi->recv->read(buf);
    if (n) std::printf("GOT %.*s\n", static_cast<int>(*n), reinterpret_cast<const char*>(buf.data()));
  } else {
    auto bi = co_await link->transport->accept_bi();
    if (!bi) co_return;
    std::array<std::uint8_t, 64> buf{};
    auto n = co_await bi->recv->read(buf);
    if (n) std::printf("GOT %.*s\n", static_cast<int>(*n), reinterpret_cast<const char*>(buf.data()));
    const std::string back = "ack";
    (void)co_await bi->send->write(transport::as_bytes(back));
    (void)co_await bi->send->finish();
    co_await link->transport->closed();
  }
  std::fflush(stdout);
}

// A peer of a later version: correctly keyed sender answers that declare
// compatibility level 2, sent for `duration`.
void newer_peer(const std::string& code, std::chrono::milliseconds duration) {
  auto iface = choose_lan_interface(advertisable_addrs(), list_interfaces());
  if (!iface) return;
  auto fd = bind_lan_multicast(*iface);
  if (!fd) return;
  const auto key = derive_beacon_key(code);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kLanPort);
  inet_pton(AF_INET, "239.255.42.99", &group.sin_addr);
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    const LanBeacon b{kRoleSender, beacon_window(std::chrono::system_clock::now()), 2, 1, std::string(64, 'e'), ""};
    const auto d = encode_beacon(key, b);
    (void)::sendto(fd->get(), d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group);
    std::this_thread::sleep_for(200ms);
  }
}

TEST(LanChild, Run) {
  const char* role = std::getenv("ZORVA_LAN_CHILD_ROLE");
  if (!role) GTEST_SKIP() << "child mode of the LAN namespace test";
  if (std::string(role) == "newer") {
    newer_peer(env_or("ZORVA_LAN_CHILD_CODE", kCode),
               std::chrono::milliseconds(std::atoll(env_or("ZORVA_LAN_CHILD_TIMEOUT_MS", "3000"))));
    return;
  }
  const auto timeout = std::chrono::milliseconds(std::atoll(env_or("ZORVA_LAN_CHILD_TIMEOUT_MS", "15000")));
  rt::Runtime rt(2);
  rt.block_on(child_main(role, env_or("ZORVA_LAN_CHILD_CODE", kCode), timeout));
}

bool namespaces_work() {
  auto r = zorva::test::run_command("unshare -rn sh -c 'ip link add t0 type veth peer name t1' 2>/dev/null");
  return r.status == 0;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The shell command that runs this binary as one LAN peer, its output in
// dir/out.out and dir/out.err.
std::string child_command(const std::string& exe, const std::string& dir, const std::string& role,
                          const std::string& out, const std::string& extra_env) {
  return "env " + extra_env + " ZORVA_LAN_CHILD_ROLE=" + role + " " + shell_quote(exe) +
         " --gtest_filter=LanChild.Run > " + shell_quote(dir + "/" + out + ".out") + " 2> " +
         shell_quote(dir + "/" + out + ".err");
}

// A peer that broke a sanitizer rule says so on its error output.
void expect_clean_run(const zorva::test::TempDir& dir, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const std::string err = zorva::test::read_file(dir / (std::string(n) + ".err"));
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << n << ":\n" << err;
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << n << ":\n" << err;
  }
}

TEST(LanConnect, TwoNamespacesFindEachOtherAndAgreeOnTheSas) {
  if (!namespaces_work()) GTEST_SKIP() << "unprivileged network namespaces are not available here";
  zorva::test::TempDir dir;
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  const std::string d = dir.path().string();
  auto child = [&](const std::string& role, const std::string& out, const std::string& extra) {
    return child_command(exe, d, role, out, extra);
  };
  // Namespace A holds the receiver (lan0, 10.99.0.1) and a sender with
  // another code, which must hear nothing it can use; namespace B the real
  // sender (lan1, 10.99.0.2). The receiver advertises an unreachable address
  // first, so the sender dials two addresses. A second pair with a code of
  // its own advertises only the unreachable address.
  const std::string dead_code = "ZORVA_LAN_CHILD_CODE=third-code-nobody-can-reach-9";
  const std::string b_script =
      "set -e\n"
      "ip link set lo up\n"
      "ip addr add 10.99.0.2/24 dev lan1\n"
      "ip link set lan1 up\n" +
      child("sender", "sender", "ZORVA_LAN_CHILD_TIMEOUT_MS=20000") + " &\n" +
      child("sender", "dead-sender", "ZORVA_LAN_CHILD_TIMEOUT_MS=20000 " + dead_code) + " &\n" + "wait\n";
  zorva::test::write_file(dir / "b.sh", b_script);
  const std::string script =
      "set -e\n"
      "D=" +
      shell_quote(d) +
      "\n"
      "ip link set lo up\n"
      "ip link add lan0 type veth peer name lan1\n"
      "ip addr add 10.99.0.1/24 dev lan0\n"
      "ip link set lan0 up\n"
      "unshare -n sh -c 'echo $$ > \"$0/b.pid\"; while [ ! -e \"$0/moved\" ]; do sleep 0.05; done; "
      "exec sh \"$0/b.sh\"' \"$D\" &\n"
      "while [ ! -s \"$D/b.pid\" ]; do sleep 0.05; done\n"
      "ip link set lan1 netns \"$(cat \"$D/b.pid\")\"\n"
      "touch \"$D/moved\"\n" +
      child("receiver", "receiver", "ZORVA_LAN_ADVERTISE=' 10.99.0.77 , bogus, 10.99.0.1 '") + " &\n" +
      child("sender", "stranger",
            "ZORVA_LAN_CHILD_TIMEOUT_MS=2000 ZORVA_LAN_CHILD_CODE=another-code-with-enough-entropy-42") +
      " &\n"
      // Its own accept limit would keep the test waiting: it ends earlier.
      "timeout 9 " +
      child("receiver", "dead-receiver", "ZORVA_LAN_ADVERTISE=10.99.0.77 " + dead_code) +
      " || true &\n"
      "wait\n";
  auto proc = zorva::test::Process::spawn({"timeout", "60", "unshare", "-rn", "sh", "-c", script});
  auto status = proc.wait(70s);
  ASSERT_TRUE(status.has_value());
  const std::string rx = zorva::test::read_file(dir / "receiver.out");
  const std::string tx = zorva::test::read_file(dir / "sender.out");
  const std::string rx_err = zorva::test::read_file(dir / "receiver.err");
  const std::string tx_err = zorva::test::read_file(dir / "sender.err");
  const std::string info = "receiver:\n" + rx + rx_err + "\nsender:\n" + tx + tx_err + "\nscript:\n" + proc.output();
  EXPECT_EQ(*status, 0) << info;

  std::smatch mr, ms;
  const std::regex ok("OK (\\d{8}) ([0-9a-f]{64}) ([0-9a-f]{64}) ([01])");
  ASSERT_TRUE(std::regex_search(rx, mr, ok)) << info;
  ASSERT_TRUE(std::regex_search(tx, ms, ok)) << info;
  EXPECT_EQ(mr[1], ms[1]) << "both sides show the same SAS";
  EXPECT_EQ(mr[2], ms[3]) << "the receiver pinned the sender's certificate";
  EXPECT_EQ(ms[2], mr[3]) << "the sender pinned the receiver's certificate";
  EXPECT_EQ(mr[4], "1");
  EXPECT_EQ(ms[4], "0");
  EXPECT_NE(rx.find("DGRAM 1\n"), std::string::npos) << info;
  EXPECT_NE(tx.find("DGRAM 1\n"), std::string::npos) << info;
  EXPECT_NE(rx.find("GOT hello over lan"), std::string::npos) << info;
  EXPECT_NE(tx.find("GOT ack"), std::string::npos) << info;

  std::smatch port;
  ASSERT_TRUE(std::regex_search(rx_err, port,
                                std::regex("\\[lan\\] receiver accepting on 0\\.0\\.0\\.0:(\\d+); advertising "
                                           "10\\.99\\.0\\.77:(\\d+),10\\.99\\.0\\.1:(\\d+)\n")))
      << info;
  EXPECT_EQ(port[1], port[2]);
  EXPECT_EQ(port[1], port[3]);
  EXPECT_NE(rx_err.find("[lan] peer found on 10.99.0.1; accepting a direct QUIC connection\n"), std::string::npos)
      << info;
  const std::string p = port[1];
  EXPECT_NE(tx_err.find("[lan] host found on 10.99.0.2; dialing 10.99.0.77:" + p +
                        " (direct QUIC)\n[lan] host found "
                        "on 10.99.0.2; dialing 10.99.0.1:" +
                        p + " (direct QUIC)\n"),
            std::string::npos)
      << info;

  expect_clean_run(dir, {"receiver", "sender", "stranger", "dead-sender"});

  // Every advertised address failed: the last failure is the one reported.
  std::smatch dead;
  const std::string dead_out = zorva::test::read_file(dir / "dead-sender.out");
  EXPECT_TRUE(std::regex_search(dead_out, dead,
                                std::regex("\nERR LAN QUIC: none of the host's advertised addresses connected "
                                           "\\(10\\.99\\.0\\.77:\\d+: handshake timed out\\)\n")))
      << dead_out << zorva::test::read_file(dir / "dead-sender.err");

  // Beacons keyed with another code are silence.
  EXPECT_NE(zorva::test::read_file(dir / "stranger.out")
                .find("\nERR LAN discovery timed out \xE2\x80\x94 no host found on this network\n"),
            std::string::npos);
}

TEST(LanConnect, TimeoutTextsForSilenceAndForAnotherVersion) {
  if (!namespaces_work()) GTEST_SKIP() << "unprivileged network namespaces are not available here";
  zorva::test::TempDir dir;
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  const std::string d = dir.path().string();
  auto child = [&](const std::string& role, const std::string& out, const std::string& extra) {
    return child_command(exe, d, role, out, extra) + " &\n";
  };
  // One namespace: every process takes 10.99.0.1 and hears the others
  // through multicast loopback.
  const std::string other = "ZORVA_LAN_CHILD_CODE=another-code-with-enough-entropy-42";
  const std::string script =
      "set -e\n"
      "ip link set lo up\n"
      "ip link add lan0 type veth peer name lan1\n"
      "ip addr add 10.99.0.1/24 dev lan0\n"
      "ip link set lan0 up\n"
      "ip link set lan1 up\n" +
      child("receiver", "alone", "ZORVA_LAN_CHILD_TIMEOUT_MS=1500") +
      child("sender", "lonely-sender", "ZORVA_LAN_CHILD_TIMEOUT_MS=0 " + other) +
      child("receiver", "versioned", "ZORVA_LAN_CHILD_TIMEOUT_MS=2500 " + other) +
      child("newer", "newer", "ZORVA_LAN_CHILD_TIMEOUT_MS=3500 " + other) + "wait\n";
  auto proc = zorva::test::Process::spawn({"timeout", "60", "unshare", "-rn", "sh", "-c", script});
  auto status = proc.wait(70s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << proc.output();
  expect_clean_run(dir, {"alone", "lonely-sender", "versioned", "newer"});
  auto out = [&](const char* name) { return zorva::test::read_file(dir / (std::string(name) + ".out")); };
  EXPECT_NE(out("alone").find("\nERR LAN discovery timed out \xE2\x80\x94 no peer answered on this network\n"),
            std::string::npos)
      << out("alone");
  EXPECT_NE(out("lonely-sender").find("\nERR LAN discovery timed out \xE2\x80\x94 no host found on this network\n"),
            std::string::npos)
      << out("lonely-sender");
  EXPECT_NE(out("versioned")
                .find("\nERR LAN discovery timed out \xE2\x80\x94 a peer is here but running a different "
                      "zorva version; both devices need a compatible version (update at " +
                      std::string(texts::kDownloadPage) + ")\n"),
            std::string::npos)
      << out("versioned");
}

}  // namespace
}  // namespace zorva::agent
