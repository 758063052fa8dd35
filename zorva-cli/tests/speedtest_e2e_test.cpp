// The real `zorva` program against a real zorva_signal: `speedtest` over both
// planes, `benchmark hardware` storing its baseline, and the usage reports
// a transfer sends to its hub (or, with --no-usage-stats, does not).
#include "e2e_support.hpp"

#include <zorva/test/fuse_folder.hpp>

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <sstream>

namespace zorva::cli::testing {
namespace {

constexpr std::size_t kNpos = std::string::npos;

std::string base_of(const SignalHub& hub) { return "http://127.0.0.1:" + std::to_string(hub.port()); }

Ended run_zorva(const std::vector<std::string>& args, const fs::path& root, std::chrono::milliseconds limit = 60s) {
  std::vector<std::string> argv{zorva::test::program("zorva").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  Process::Options o;
  o.env["ZORVA_CONFIG_ROOT"] = root.string();
  o.env["HOME"] = root.string();
  auto p = Process::spawn(argv, o);
  return finish(p, limit);
}

TEST(SpeedtestE2e, BothTransportsPrintServerPingAndRates) {
  SignalHub hub({}, {}, "127.0.0.1", {{"ZORVA_SPEEDTEST_TCP_ADDR", "127.0.0.1:0"}, {"ZORVA_CLOUD_QUIC_ADDR", "127.0.0.1:0"}});
  ASSERT_TRUE(hub.ok()) << hub.error();
  TempDir root;
  for (const char* t : {"https", "quic"}) {
    auto e = run_zorva({"speedtest", "--server", base_of(hub), "--transport", t, "--secs", "1"}, root.path());
    expect_clean(e.output);
    ASSERT_EQ(e.status, std::optional<int>(0)) << e.output;
    EXPECT_NE(e.output.find("Server:    zorva server\n"), kNpos) << e.output;
    EXPECT_NE(e.output.find(std::string("Transport: ") + (t[0] == 'h' ? "HTTPS" : "QUIC")), kNpos) << e.output;
    EXPECT_NE(e.output.find("Ping:      "), kNpos) << e.output;
    EXPECT_EQ(e.output.find("Download:  0 B/s"), kNpos) << e.output;
    EXPECT_EQ(e.output.find("Upload:    0 B/s"), kNpos) << e.output;
  }
  auto bad = run_zorva({"speedtest", "--server", base_of(hub), "--transport", "udp"}, root.path());
  EXPECT_EQ(bad.status, std::optional<int>(1));
  EXPECT_NE(bad.output.find("zorva: error: --transport must be quic or https (got 'udp')"), kNpos) << bad.output;

  SignalHub bare;
  ASSERT_TRUE(bare.ok()) << bare.error();
  auto none = run_zorva({"speedtest", "--server", base_of(bare)}, root.path());
  EXPECT_NE(none.output.find("zorva: error: this server has no speedtest service"), kNpos) << none.output;
}

// A hub that names its planes without a port (as a setting may be
// written): each is refused as written, never dialled at port 0, and the
// refusal blames the target, not the network.
TEST(SpeedtestE2e, PlanesNamedWithoutAPortAreRefused) {
  SignalHub hub({}, {}, "127.0.0.1",
                {{"ZORVA_SPEEDTEST_TCP_ADDR", "127.0.0.1:0"},
                 {"ZORVA_CLOUD_QUIC_ADDR", "127.0.0.1:0"},
                 {"ZORVA_SPEEDTEST_TCP_PUBLIC", "[::1]"},
                 {"ZORVA_CLOUD_QUIC_PUBLIC", "[::1]"}});
  ASSERT_TRUE(hub.ok()) << hub.error();
  TempDir root;
  for (const char* t : {"https", "quic"}) {
    auto e = run_zorva({"speedtest", "--server", base_of(hub), "--transport", t, "--secs", "1"}, root.path());
    expect_clean(e.output);
    EXPECT_EQ(e.status, std::optional<int>(1)) << e.output;
    EXPECT_NE(e.output.find("zorva: error: resolve [::1]: the port is not a number from 1 to 65535\n"), kNpos)
        << e.output;
    // The target itself is at fault: nothing is said of the network.
    EXPECT_EQ(e.output.find("blocking the speedtest ports"), kNpos) << e.output;
  }
}

// Planes that are named well and answer nothing (no listener at their
// ports, as a network that blocks them would leave it): the failure is the
// network's, and the hint says so.
TEST(SpeedtestE2e, PlanesThatDoNotAnswerKeepTheNetworkHint) {
  const std::string tcp = "127.0.0.1:" + std::to_string(zorva::test::free_tcp_port());
  const std::string udp = "127.0.0.1:" + std::to_string(zorva::test::free_udp_port());
  SignalHub hub({}, {}, "127.0.0.1",
                {{"ZORVA_SPEEDTEST_TCP_ADDR", "127.0.0.1:0"},
                 {"ZORVA_CLOUD_QUIC_ADDR", "127.0.0.1:0"},
                 {"ZORVA_SPEEDTEST_TCP_PUBLIC", tcp},
                 {"ZORVA_CLOUD_QUIC_PUBLIC", udp}});
  ASSERT_TRUE(hub.ok()) << hub.error();
  TempDir root;
  for (const char* t : {"https", "quic"}) {
    auto e = run_zorva({"speedtest", "--server", base_of(hub), "--transport", t, "--secs", "1"}, root.path(), 120s);
    expect_clean(e.output);
    EXPECT_EQ(e.status, std::optional<int>(1)) << e.output;
    EXPECT_NE(e.output.find("zorva: error: connect: "), kNpos) << e.output;
    EXPECT_NE(e.output.find(" \u2014 this network may be blocking the speedtest ports\n"), kNpos) << e.output;
  }
}

TEST(SpeedtestE2e, HardwareBenchmarkStoresItsBaseline) {
  TempDir root, disk;
  auto e = run_zorva({"--json", "benchmark", "hardware", "--mb", "64", "--path", disk.path().string()}, root.path(), 120s);
  expect_clean(e.output);
  ASSERT_EQ(e.status, std::optional<int>(0)) << e.output;
  EXPECT_NE(e.output.find("Hardware benchmark: 64 MiB per stage, unbuffered I/O in " + disk.path().string()), kNpos);
  EXPECT_NE(e.output.find("baseline saved for the GUI's Hardware card"), kNpos) << e.output;
  // The report is one JSON object on one line; the progress lines around it
  // are no JSON.
  std::vector<nlohmann::json> objects;
  std::istringstream lines(e.output);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line.front() == '{') objects.push_back(nlohmann::json::parse(line, nullptr, false));
  ASSERT_EQ(objects.size(), 1u) << e.output;
  ASSERT_TRUE(objects[0].is_object()) << e.output;
  EXPECT_TRUE(objects[0]["crypto_chacha_bps"].is_number()) << e.output;
  EXPECT_EQ(objects[0]["mib"], 64) << e.output;
  EXPECT_FALSE(objects[0].contains("loopback_bps")) << e.output;
  auto stored = run_zorva({"config", "get", "hw_bench"}, root.path());
  ASSERT_EQ(stored.status, std::optional<int>(0)) << stored.output;
  EXPECT_NE(stored.output.find("\"mib\":64"), kNpos) << stored.output;
  EXPECT_NE(stored.output.find("\"read_bps\":"), kNpos) << stored.output;
  EXPECT_TRUE(fs::is_empty(disk.path()));
}

// The benchmark measures in a folder that holds the user's own files, some
// named as its test file once was ("zorva-bench-<n>.tmp", written two hours
// ago): on an ext4 folder and on a FUSE (bindfs) one, where no unnamed file
// can be made, each stays byte for byte, the very file (its inode; and its
// time, on ext4: bindfs stamps a file it caches anew), and nothing of the
// benchmark's own is left.
TEST(SpeedtestE2e, TheHardwareBenchmarkLeavesTheUsersFilesInItsFolder) {
  TempDir root, disk;
  zorva::test::FuseFolder fuse;
  const std::map<std::string, std::string> users = {
      {"zorva-bench-1.tmp", "an old one of the user's"},
      {"zorva-bench-4242-0badf00d.tmp", "named as the benchmark names its own"},
      {"zorva-bench-.tmp", ""},
      {"notes.txt", "notes"},
  };
  for (const bool on_fuse : {false, true}) {
    SCOPED_TRACE(on_fuse ? "bindfs" : "ext4");
    if (on_fuse && !fuse.ready()) {
      std::cerr << "no FUSE run: " << fuse.why_not() << "\n";
      continue;
    }
    const fs::path dir = on_fuse ? fuse.path() : disk.path();
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
    std::map<std::string, ino_t> inodes;
    for (const auto& [name, bytes] : users) {
      zorva::test::write_file(dir / name, bytes);
      fs::last_write_time(dir / name, old);
      struct stat st {};
      ::stat((dir / name).c_str(), &st);
      inodes[name] = st.st_ino;
    }
    auto e = run_zorva({"benchmark", "hardware", "--mb", "64", "--path", dir.string()}, root.path(), 180s);
    expect_clean(e.output);
    ASSERT_EQ(e.status, std::optional<int>(0)) << e.output;
    std::map<std::string, std::string> left;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      left[name] = zorva::test::read_file(entry.path());
      struct stat st {};
      ::stat(entry.path().c_str(), &st);
      EXPECT_EQ(st.st_ino, inodes[name]) << entry.path();
      if (!on_fuse) EXPECT_EQ(fs::last_write_time(entry.path()), old) << entry.path();
    }
    EXPECT_EQ(left, users);
  }
}

TEST(UsageE2e, TransfersReportTheirRouteUnlessSwitchedOff) {
  TempDir src, out;
  zorva::test::write_file(src.path() / "a.bin", zorva::test::random_bytes(3'000'000, 7));
  for (bool usage : {true, false}) {
    SignalHub hub;
    ASSERT_TRUE(hub.ok()) << hub.error();
    E2eRun run(hub, std::string("e2e-usage-0123456789-abcd-") + (usage ? "on" : "off"),
               {{"ZORVA_ADVERTISE_IP", "127.0.0.1"}});
    Launch l;
    l.usage_stats = usage;
    auto& sender = run.start_sender({src.path() / "a.bin"}, {"--transport", "https"}, l);
    auto& receiver = run.start_receiver(out.path() / (usage ? "on" : "off"), {"--transport", "https"}, l);
    const auto e = finish_pair(sender, receiver, 90s);
    ASSERT_EQ(e.sender.status, std::optional<int>(0)) << e.sender.output;
    ASSERT_EQ(e.receiver.status, std::optional<int>(0)) << e.receiver.output;
    const std::string log = hub.log(1s);
    if (!usage) {
      EXPECT_EQ(log.find("\"event\":\"stats\""), kNpos) << log;
      continue;
    }
    // Both sides report the route label, and their bytes add up to the file.
    std::uint64_t bytes = 0;
    std::size_t reports = 0;
    std::regex stat_re("\"event\":\"stats\"[^\\n]*");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), stat_re); it != std::sregex_iterator(); ++it) {
      const std::string s = it->str();
      ++reports;
      EXPECT_NE(s.find("\"transport\":\"https-direct\""), kNpos) << s;
      std::smatch b;
      if (std::regex_search(s, b, std::regex("\"bytes\":([0-9]+)"))) bytes += std::stoull(b[1]);
    }
    EXPECT_GE(reports, 4u) << log;  // a first and a final report from each side
    EXPECT_GE(bytes, 3'000'000u) << log;
  }
}

}  // namespace
}  // namespace zorva::cli::testing
