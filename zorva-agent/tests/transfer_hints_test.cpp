/*
 * Checks two kinds of advice left as notices in a TransferProgress: which stage probably limited
 * the transfer, and that several network adapters could be bonded. The bottleneck tests fill byte
 * and nanosecond counters by hand, so stage speeds are exact multiples of the average rate and
 * nothing depends on real time. The adapter tests pass in the link, the interface list, the switch
 * text and the shown flag, so the machine's own network plays no part. Results are read through
 * take_notices(), which empties the record, so each later check sees only what was added since.
 */
#include <zorva/agent/transfer_hints.hpp>
#include <zorva/agent/transfer_progress.hpp>

#include <gtest/gtest.h>

#include "fake_peer_conn.hpp"

#include <thread>

namespace zorva::agent {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// The parse result is dereferenced without a check, so `ip` must be a valid address literal.
InterfaceAddress iface(std::string name, const char* ip) { return {std::move(name), std::nullopt, *IpAddress::parse(ip)}; }

// A receiver record whose writes clearly limited the transfer.
void disk_bound_receiver(TransferProgress& p, std::uint64_t bytes) {
  // Over a 10 s transfer the writes run at bytes / 9 s, about 1.11 times the average, while
  // verification at bytes / 0.1 s is 100 times it. Only the write stage is near the average, so a
  // verdict of Unknown must come from the gates.
  p.done_bytes = bytes;
  p.recv_bytes = bytes;
  p.write_ns = 9'000'000'000;  // bytes / 9 s
  p.verify_ns = 100'000'000;
}

TEST(BottleneckNoticeTest, GatesOnBytesAndEffectiveSeconds) {
  // `bytes` includes the resumed ones: 100 MiB done with 50 MiB resumed leaves 50 MiB, under the
  // 64 MiB gate. Effective time is `elapsed` less `excluded_ns`: 10.0 s less 5.1 s is 4.9 s and
  // fails, 6.0 s less 1.0 s is exactly 5 s and passes.
  struct Case {
    const char* what;
    std::uint64_t bytes, resumed, excluded_ns;
    double elapsed;
    Bottleneck want;
  } cases[] = {
      {"64 MiB minus one byte", 64 * kMiB - 1, 0, 0, 10.0, Bottleneck::Unknown},
      {"64 MiB exactly", 64 * kMiB, 0, 0, 10.0, Bottleneck::DestDisk},
      {"resumed bytes do not count", 100 * kMiB, 50 * kMiB, 0, 10.0, Bottleneck::Unknown},
      {"4.9 effective seconds", 100 * kMiB, 0, 0, 4.9, Bottleneck::Unknown},
      {"paused time is subtracted", 100 * kMiB, 0, 5'100'000'000, 10.0, Bottleneck::Unknown},
      {"5.0 effective seconds", 100 * kMiB, 0, 1'000'000'000, 6.0, Bottleneck::DestDisk},
  };
  for (const auto& c : cases) {
    // A new record for each row, so no counter or pending notice carries over.
    TransferProgress p;
    disk_bound_receiver(p, c.bytes);
    p.resumed_bytes = c.resumed;
    EXPECT_EQ(note_bottleneck(p, c.elapsed, /*sender=*/false, c.excluded_ns), c.want) << c.what;
    EXPECT_EQ(p.take_notices().size(), c.want == Bottleneck::Unknown ? 0u : 1u) << c.what;
  }
}

TEST(BottleneckNoticeTest, NoticeNamesTheStageAndTheAverageRate) {
  TransferProgress p;
  disk_bound_receiver(p, 1000 * kMiB);
  EXPECT_EQ(note_bottleneck(p, 10.0, false), Bottleneck::DestDisk);
  // 1000 MiB in 10 s = 104.8576 MB/s
  EXPECT_EQ(p.take_notices(),
            std::vector<std::string>{"likely bottleneck: destination disk (write) — this transfer averaged 105 MB/s"});
  // The same notice is not added twice.
  disk_bound_receiver(p, 1000 * kMiB);
  // The earlier notice was already taken, so the same text may be added again; the second call
  // finds it still pending and adds nothing.
  note_bottleneck(p, 10.0, false);
  note_bottleneck(p, 10.0, false);
  EXPECT_EQ(p.take_notices().size(), 1u);
}

TEST(BottleneckNoticeTest, ClassificationTable) {
  const double rate = 100e6;  // the transfer's average
  // At this rate `b` bytes take 10.48576 s, so a stage at 1.0 times the rate gets that long and
  // one at 5 times about 2.1 s. Both are far above the 50 ms below which a stage is not measured.
  const std::uint64_t b = 1000 * kMiB;
  // Nanoseconds that make a stage over `b` bytes run at `x` times the rate.
  auto ns_at = [&](double x) { return static_cast<std::uint64_t>(static_cast<double>(b) / (x * rate) * 1e9); };
  // The rows place the limits: a stage at up to 1.2 times the rate counts as near, one at 5 times
  // as clear, and one at 1.5 times as neither, which leaves the verdict Unknown. A single near
  // stage is named only when the others are clear.
  struct Case {
    const char* what;
    StageCounters c;
    bool sender;
    bool has_ceiling;
    double ceiling;
    Bottleneck want;
  };
  // A speed of 0 means no time recorded for that stage. The shares split the CPU time between
  // hashing and compression and decide only which CPU verdict is given: 0.9 to 0.1 names one, 0.5
  // to 0.5 names both.
  auto sender = [&](double read, double cpu, double hash_share, double compress_share, double net) {
    StageCounters c;
    c.read_bytes = b;
    c.net_bytes = b;
    c.read_ns = read ? ns_at(read) : 0;
    c.sender_cpu_ns = cpu ? ns_at(cpu) : 0;
    c.hash_ns = static_cast<std::uint64_t>(static_cast<double>(c.sender_cpu_ns) * hash_share);
    c.compress_ns = static_cast<std::uint64_t>(static_cast<double>(c.sender_cpu_ns) * compress_share);
    c.net_ns = net ? ns_at(net) : 0;
    return c;
  };
  auto receiver = [&](double write, double verify) {
    StageCounters c;
    c.recv_bytes = b;
    c.write_ns = write ? ns_at(write) : 0;
    c.verify_ns = verify ? ns_at(verify) : 0;
    return c;
  };
  const Case cases[] = {
      {"slow source disk", sender(1.0, 5, 0.5, 0.5, 5), true, false, 0, Bottleneck::SourceDisk},
      {"hashing dominates", sender(5, 1.2, 0.9, 0.1, 5), true, false, 0, Bottleneck::SenderCpuHash},
      {"compression dominates", sender(5, 1.2, 0.1, 0.9, 5), true, false, 0, Bottleneck::SenderCpuCompress},
      {"both CPU stages", sender(5, 1.2, 0.5, 0.5, 5), true, false, 0, Bottleneck::SenderCpuBoth},
      {"network", sender(5, 5, 0.5, 0.5, 1.1), true, false, 0, Bottleneck::Network},
      {"network with a far ceiling", sender(5, 5, 0.5, 0.5, 1.1), true, true, 10 * rate, Bottleneck::Network},
      {"receiver's ceiling near", sender(5, 5, 0.5, 0.5, 1.1), true, true, 1.2 * rate, Bottleneck::ReceiverSide},
      {"two stages near", sender(1.1, 1.1, 0.5, 0.5, 5), true, false, 0, Bottleneck::Unknown},
      {"a stage between near and clear", sender(1.1, 1.5, 0.5, 0.5, 5), true, false, 0, Bottleneck::Unknown},
      {"sender all clear", sender(5, 5, 0.5, 0.5, 5), true, false, 0, Bottleneck::Unknown},
      {"slow destination disk", receiver(1.0, 5), false, false, 0, Bottleneck::DestDisk},
      {"slow verification", receiver(5, 1.0), false, false, 0, Bottleneck::ReceiverCpu},
      {"receiver all clear", receiver(5, 5), false, false, 0, Bottleneck::SenderOrNetwork},
      {"receiver nothing measured", receiver(0, 0), false, false, 0, Bottleneck::Unknown},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_bottleneck_cli(c.c, rate, c.has_ceiling, c.ceiling, c.sender), c.want) << c.what;
  // The same counters give DestDisk at 100 MB/s. At 1 byte/s both stages are far faster than the
  // average, yet the answer is not SenderOrNetwork: an average this low decides nothing.
  EXPECT_EQ(classify_bottleneck_cli(receiver(1.0, 5), 1.0, false, 0, false), Bottleneck::Unknown);
  // A stage of exactly 8 MiB or 50 ms is not measured.
  StageCounters small;
  // The write time of 1 s is well over 50 ms, so it is the byte count that leaves this stage out.
  small.recv_bytes = 8 * kMiB;
  small.write_ns = 1'000'000'000;
  EXPECT_EQ(classify_bottleneck_cli(small, 1e6, false, 0, false), Bottleneck::Unknown);
}

TEST(AdapterHintTest, LinkTests) {
  auto link = [](bool receiver, bool multi, std::uint8_t kind, std::size_t subflows) {
    PeerLink l;
    l.role = receiver;
    l.multiconnect = multi;
    l.path_kind = kind;
    l.transport = std::make_shared<test::CountingPeerConn>(subflows, transport::LinkCounts{});
    return l;
  };
  // For a receiver the multiconnect flag decides, and five subflows over HTTPS do not matter. For
  // a sender without it, the path must be QUIC with at most two subflows.
  EXPECT_FALSE(adapter_hint_wanted(link(true, true, kPathQuic, 1)));
  EXPECT_TRUE(adapter_hint_wanted(link(true, false, kPathHttps, 5)));
  EXPECT_FALSE(adapter_hint_wanted(link(false, false, kPathHttps, 1)));
  EXPECT_TRUE(adapter_hint_wanted(link(false, false, kPathQuic, 2)));
  EXPECT_FALSE(adapter_hint_wanted(link(false, false, kPathQuic, 3)));
}

TEST(AdapterHintTest, NoticeFromTheInterfaces) {
  // `want` is empty when fewer than two distinct names remain. In the last row only eth0 survives
  // the filters, so there is no notice.
  struct Case {
    const char* what;
    std::vector<InterfaceAddress> ifs;
    std::optional<std::string> want;
  } cases[] = {
      {"VPN dropped, two left",
       {iface("Ethernet", "192.168.1.5"), iface("Wi-Fi", "10.0.0.7"), iface("Tailscale 1", "100.100.1.2")},
       "Two network interfaces detected (Ethernet, Wi-Fi) — Multiconnect can bond them for more bandwidth "
       "(Settings › Multiconnect)."},
      {"three names as a digit",
       {iface("eth0", "192.168.1.5"), iface("wlan0", "10.0.0.7"), iface("eth1", "172.16.0.2")},
       "3 network interfaces detected (eth0, wlan0, eth1) — Multiconnect can bond them for more bandwidth "
       "(Settings › Multiconnect)."},
      {"one interface with two addresses is named once",
       {iface("eth0", "192.168.1.5"), iface("eth0", "2001:db8::5"), iface("wlan0", "10.0.0.7")},
       "Two network interfaces detected (eth0, wlan0) — Multiconnect can bond them for more bandwidth "
       "(Settings › Multiconnect)."},
      {"loopback, link-local, virtual and tunnels never count",
       {iface("lo", "127.0.0.1"), iface("eth0", "192.168.1.5"), iface("eth1", "169.254.3.3"),
        iface("eth2", "fe80::1"), iface("docker0", "172.17.0.1"), iface("wg0", "10.8.0.1"), iface("utun3", "10.9.0.1"),
        iface("OpenVPN TAP", "10.10.0.1"), iface("bridge100", "192.168.64.1")},
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(adapter_hint_notice(c.ifs), c.want) << c.what;
  for (const char* name : {"tun0", "TAP-Windows", "ZeroTier One", "ppp0", "ipsec0", "Cloudflare WARP", "NordLynx"})
    EXPECT_TRUE(is_tunnel_adapter(name)) << name;
  // A real adapter taken for a tunnel would drop out of the count and could suppress the notice.
  for (const char* name : {"Ethernet", "Wi-Fi", "en0", "wlp2s0"}) EXPECT_FALSE(is_tunnel_adapter(name)) << name;
}

TEST(AdapterHintTest, SwitchAndFlagAndGates) {
  // Only a zero, with blanks around it ignored, switches the hint off; "00", words, empty text and
  // an unset value leave it on.
  for (const char* off : {"0", " 0 "}) EXPECT_TRUE(nic_hint_off(std::string(off))) << off;
  for (const char* on : {"false", "off", "", "00"}) EXPECT_FALSE(nic_hint_off(std::string(on))) << on;
  EXPECT_FALSE(nic_hint_off(std::nullopt));

  const std::vector<InterfaceAddress> two = {iface("eth0", "192.168.1.5"), iface("wlan0", "10.0.0.7")};
  int listed = 0;
  // Counts its calls, to show that the gates below refuse before the interfaces are listed.
  auto list = [&] {
    ++listed;
    return two;
  };
  std::atomic<bool> shown{false};
  TransferProgress p;
  // Exactly the smallest amount that qualifies, so the three refusals below are not due to size.
  p.done_bytes = 64 * kMiB;

  note_adapter_hint_with(p, true, /*direct=*/false, std::nullopt, list, shown);  // relayed
  note_adapter_hint_with(p, false, true, std::nullopt, list, shown);             // link test failed
  note_adapter_hint_with(p, true, true, std::string("0"), list, shown);          // switched off
  EXPECT_EQ(listed, 0);
  EXPECT_TRUE(p.take_notices().empty());

  TransferProgress small;
  small.done_bytes = 64 * kMiB - 1;
  note_adapter_hint_with(small, true, true, std::nullopt, list, shown);
  EXPECT_TRUE(small.take_notices().empty());

  // Fewer than two names leaves the flag clear for a later transfer.
  note_adapter_hint_with(p, true, true, std::nullopt, [] { return std::vector<InterfaceAddress>{}; }, shown);
  EXPECT_FALSE(shown.load());

  note_adapter_hint_with(p, true, true, std::nullopt, list, shown);
  EXPECT_EQ(p.take_notices().size(), 1u);
  EXPECT_TRUE(shown.load());

  // Only the first qualifying transfer of a process adds it, also when two finish at once.
  TransferProgress a, b;
  a.done_bytes = b.done_bytes = 100 * kMiB;
  // `shown` is already set by now and would keep both threads from adding anything.
  std::atomic<bool> fresh{false};
  // The threads do not use `list`, because its plain int counter would be a data race.
  std::thread t1([&] { note_adapter_hint_with(a, true, true, std::nullopt, [&] { return two; }, fresh); });
  std::thread t2([&] { note_adapter_hint_with(b, true, true, std::nullopt, [&] { return two; }, fresh); });
  t1.join();
  t2.join();
  // Either thread may win, so only the sum is fixed.
  EXPECT_EQ(a.take_notices().size() + b.take_notices().size(), 1u);
  note_adapter_hint_with(p, true, true, std::nullopt, list, shown);
  EXPECT_TRUE(p.take_notices().empty());
}

}  // namespace
}  // namespace zorva::agent
