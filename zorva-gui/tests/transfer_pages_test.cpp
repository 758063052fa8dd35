// The pure parts of the transfer pages: the code's lines, the receive rows'
// states and ends, the fan-out rates, the status block's clocks, the
// bondable addresses, the drop zone's dashes and the start condition.
#include "format/format.hpp"
#include "frame/frame.hpp"
#include "i18n/i18n.hpp"
#include "pages/pages.hpp"
#include "session/add_files.hpp"
#include "session/session_logic.hpp"
#include "ui/widgets.hpp"

#include <zorva/agent/hosted_files.hpp>
#include <zorva/agent/transfer_hints.hpp>
#include <zorva/agent/transfer_progress.hpp>
#include <zorva/signal/limits.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace zorva::gui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class TransferPages : public ::testing::Test {
 protected:
  void SetUp() override { set_language("en"); }
};

// One point per byte: the widths are the lengths.
float bytes(std::string_view t) { return static_cast<float>(t.size()); }

TEST_F(TransferPages, ShownCodesWrapAfterTheirWordsOrInsideLongRuns) {
  struct Case {
    const char* what;
    std::string code;
    float width;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"fits", "ABCDEFGH", 20, {"ABCDEFGH"}},
      {"words break after the dash", "alpha-beta-gamma-delta", 12, {"alpha-beta-", "gamma-delta"}},
      {"a long run breaks anywhere", "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 10,
       {"ABCDEFGHIJ", "KLMNOPQRST", "UVWXYZ2345", "67"}},
      {"a word longer than the field", "a-bcdefghijklmn-o", 6, {"a-", "bcdefg", "hijklm", "n-o"}},
      {"empty", "", 10, {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap_code_lines(c.code, c.width, bytes), c.lines) << c.what;
  // Twelve words at 9 points a character in a 300-point field: no line
  // wider than the field, and every word whole.
  std::string twelve = "abandon-ability-able-about-above-absent-absorb-abstract-absurd-abuse-access-accident";
  const auto lines = wrap_code_lines(twelve, 300, [](std::string_view t) { return 9.0f * t.size(); });
  std::string joined;
  for (const auto& l : lines) {
    EXPECT_LE(9.0f * l.size(), 300.0f) << l;
    joined += l;
  }
  EXPECT_EQ(joined, twelve);
  EXPECT_GE(lines.size(), 3u);
}

TEST_F(TransferPages, ReceiveRowsAskPauseAndSayWhyTheyDidNotArrive) {
  TransferState s;
  s.files = {{"a", "", 10, 0, 0, false, RowState::Listed, {}},
             {"b", "", 20, 0, 0, true, RowState::Listed, {}},
             {"c", "", 30, 0, 0, false, RowState::Paused, {}},
             {"d", "", 40, 0, 0, false, RowState::Saved, {}}};
  EXPECT_TRUE(download_all_enabled(s.files));
  // Download all: the listed and paused rows, not the one being hashed.
  EXPECT_EQ(request_rows(s, std::nullopt), (std::vector<std::uint64_t>{0, 2}));
  EXPECT_FALSE(download_all_enabled(s.files)) << "b is still hashing";
  EXPECT_TRUE(pause_rows(s, 2));
  EXPECT_EQ(s.files[0].state, RowState::Requested);
  EXPECT_EQ(s.files[2].state, RowState::Paused);
  mark_not_received(s, "the host ended");
  EXPECT_EQ(s.files[0].not_received, std::optional<std::string>("the host ended"));
  EXPECT_EQ(s.files[2].not_received, std::optional<std::string>("the host ended"));
  EXPECT_EQ(s.files[0].state, RowState::Listed);
  EXPECT_FALSE(s.files[1].not_received) << "never asked for";
  EXPECT_FALSE(s.files[3].not_received) << "saved";
  // Asked for again, the reason goes.
  EXPECT_EQ(request_rows(s, 0), (std::vector<std::uint64_t>{0}));
  EXPECT_FALSE(s.files[0].not_received);
  EXPECT_FALSE(download_all_enabled({}));

  struct Pct {
    std::uint64_t done, total;
    int want;
  };
  for (const Pct& p : {Pct{0, 0, 0}, Pct{376, 1000, 37}, Pct{1004, 1000, 100}, Pct{5, 0, 0}})
    EXPECT_EQ(overall_percent(p.done, p.total), p.want) << p.done << "/" << p.total;
  EXPECT_EQ(saved_rate_bytes(1234.9), 1234u);
  EXPECT_EQ(saved_rate_bytes(std::nan("")), 0u);
  EXPECT_EQ(saved_rate_bytes(1e30), static_cast<std::uint64_t>(INT64_MAX));
}

TEST_F(TransferPages, FanOutRatesStatusClocksAndLabels) {
  const SteadyTime t0 = SteadyTime{} + 10s;
  // Two receivers of an 80 Mbit/s host, each acknowledged a 4 MiB chunk
  // every 0.8 s, sampled every 400 ms: once known, each rate stays within
  // 35 to 50 Mbit/s at every tick (before, each read 0 and 84 by turns).
  std::vector<ReceiverRow> rows(2);
  for (auto& r : rows) {
    r.counters = std::make_shared<agent::TransferProgress>();
    r.counters->total_bytes = 400u << 20;
  }
  int known_ticks = 0;
  for (auto at = 0ms; at <= 40000ms; at += 400ms) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto shifted = at.count() + static_cast<long long>(i) * 370;
      rows[i].counters->done_bytes = static_cast<std::uint64_t>(shifted / 800) * (4u << 20);
    }
    sample_receivers(rows, t0 + at);
    for (const auto& r : rows) {
      if (!r.rate_known) {
        EXPECT_LT(at, 5000ms);
        continue;
      }
      ++known_ticks;
      EXPECT_GE(r.rate * 8 / 1e6, 35) << at.count();
      EXPECT_LE(r.rate * 8 / 1e6, 50) << at.count();
    }
  }
  EXPECT_GT(known_ticks, 150);
  // Between batches (cleared counters) nothing is measured; a receiver that
  // took every file is done, one that only connected is not.
  rows[0].counters->reset_progress();
  rows[0].counters->finished_transfers = 1;
  rows[1].counters->reset_progress();
  sample_receivers(rows, t0 + 41s);
  EXPECT_FALSE(rows[0].rate_known);
  EXPECT_DOUBLE_EQ(rows[0].rate, 0);
  EXPECT_TRUE(receiver_finished(rows[0]));
  EXPECT_FALSE(receiver_finished(rows[1]));

  struct Clock {
    double secs;
    const char* text;
  };
  for (const Clock& c : {Clock{59, "0:59"}, Clock{3599, "59:59"}, Clock{3600, "1:00:00"}, Clock{36000, "10:00:00"},
                         Clock{-5, "0:00"}, Clock{61.9, "1:01"}})
    EXPECT_EQ(clock_text(c.secs), c.text) << c.secs;
  EXPECT_EQ(eta_text(0, 100, 1.0), "\u2014");
  EXPECT_EQ(eta_text(0, 100, 1.5), "1:06");
  EXPECT_EQ(eta_text(200, 100, 10), "0:00");

  EXPECT_EQ(receiver_label("ab12#host#x"), "#ab12");
  EXPECT_EQ(receiver_label("plain"), "#plain");
  EXPECT_EQ(bottleneck_key(static_cast<std::uint8_t>(agent::Bottleneck::SenderCpuCompress)), "bn.sender-cpu");
  EXPECT_EQ(bottleneck_key(static_cast<std::uint8_t>(agent::Bottleneck::SenderOrNetwork)), "bn.sender-or-network");
  EXPECT_EQ(bottleneck_key(static_cast<std::uint8_t>(agent::Bottleneck::Unknown)), "");
  for (const char* k : {"bn.sender-cpu", "bn.source-disk", "bn.network", "bn.receiver-cpu", "bn.dest-disk",
                        "bn.receiver-side", "bn.sender-or-network"})
    EXPECT_NE(translate(k), k) << k;

  struct State {
    Phase phase;
    Page side;
    const char* text;
    bool host_waits = false;
  };
  for (const State& c : {State{Phase::Idle, Page::Send, "Idle"}, State{Phase::Connecting, Page::Send, "Connecting"},
                         State{Phase::Transferring, Page::Send, "Hosting \u2014 share the code"},
                         State{Phase::Transferring, Page::Receive, "Connected"},
                         State{Phase::Done, Page::Receive, "Disconnected"},
                         State{Phase::Failed, Page::Send, "Error \u2716"},
                         // A host that waits for its receiver connects to nobody.
                         State{Phase::Connecting, Page::Send, "Hosting \u2014 share the code", true},
                         State{Phase::Connecting, Page::Receive, "Connecting", true}})
    EXPECT_EQ(translate(status_state_label(c.phase, c.side, c.host_waits).key), c.text) << c.text;
}

// A one-to-many send in the status bar: the rate is what its receivers move
// together, the path the one that needs the most attention (relay, then
// the TCP+TLS transport, then QUIC); an ended session says how it ended
// only where that is more than "Disconnected".
TEST_F(TransferPages, FanOutPathRateAndHowASessionEnded) {
  // A receiver's rate of nullopt: not known yet.
  struct Row {
    bool relayed;
    std::uint8_t transport;
    std::optional<double> rate;
  };
  const struct {
    const char* what;
    std::vector<Row> rows;
    std::optional<double> meter;
    bool relayed;
    std::uint8_t transport;
    std::optional<double> rate;
  } cases[] = {
      {"no receiver yet", {}, 7.0, false, 0, 7.0},
      {"no receiver, the meter knows no rate yet", {}, std::nullopt, false, 0, std::nullopt},
      {"two over QUIC", {{false, 1, 10.5e6}, {false, 1, 10.0e6}}, 7.0, false, 1, 20.5e6},
      {"one over HTTPS", {{false, 1, 1e6}, {false, 2, 2e6}}, 7.0, false, 2, 3e6},
      {"one relayed", {{true, 1, 1e6}, {false, 1, 1e6}}, 7.0, true, 1, 2e6},
      {"a rate below zero counts nothing", {{false, 1, -5.0}}, 7.0, false, 1, 0.0},
      {"one known, one not yet", {{false, 1, 1e6}, {false, 1, std::nullopt}}, 7.0, false, 1, 1e6},
      {"no receiver's rate known yet", {{false, 1, std::nullopt}}, 7.0, false, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    TransferState s;
    s.transport = 1;  // what a connection before left
    s.relayed = true;
    for (const auto& r : c.rows) {
      ReceiverRow row;
      row.relayed = r.relayed;
      row.transport = r.transport;
      row.rate = r.rate.value_or(0);
      row.rate_known = r.rate.has_value();
      s.receivers.push_back(row);
    }
    apply_receivers_path(s);
    EXPECT_EQ(s.relayed, c.relayed) << c.what;
    EXPECT_EQ(s.transport, c.transport) << c.what;
    EXPECT_EQ(session_rate(s, c.meter), c.rate) << c.what;
  }

  const struct {
    Phase phase;
    const char* status;
    std::optional<std::string> shown;
  } ends[] = {
      {Phase::Done, "Transfer complete", "Transfer complete"},
      {Phase::Done, "queue complete", "queue complete"},
      {Phase::Done, "disconnected", std::nullopt},  // the user's own disconnect: the state says it
      {Phase::Done, "", std::nullopt},
      {Phase::Failed, "refused", std::nullopt},  // a failure has its own red line
      {Phase::Transferring, "reconnecting\u2026", std::nullopt},
  };
  for (const auto& e : ends) {
    TransferState s;
    s.phase = e.phase;
    s.status = e.status;
    EXPECT_EQ(ended_status(s, "disconnected"), e.shown) << e.status;
  }
}

// The status bar's firewall shield: hidden unless the firewall is on and
// the probe found no rule; the first state that holds gives colour and tip.
TEST_F(TransferPages, FirewallShieldFollowsTheFirewallRecord) {
  constexpr Rgba amber{220, 170, 30, 255}, green{60, 180, 75, 255}, red{210, 70, 70, 255};
  const std::string ask = "\u26A0 The firewall is on \u2014 allow zorva to receive connections?\nAdd exception";
  struct Case {
    const char* what;
    bool enabled, needs_rule, rule_present, fixing;
    std::optional<std::string> message;
    std::optional<Rgba> colour;
    std::string tip;
  };
  const Case cases[] = {
      {"firewall off", false, true, false, false, {}, {}, ""},
      {"a rule was there at the probe", true, false, true, false, {}, {}, ""},
      {"the found rule was removed", true, false, false, false, {}, {}, ""},
      {"asked to allow", true, true, false, false, {}, red, ask},
      {"a failed add keeps asking", true, true, false, false, "Could not add firewall exception: no", red, ask},
      {"adding", true, true, false, true, {}, amber, "Adding firewall exception\u2026"},
      {"adding wins over added", true, true, true, true, "Firewall exception added.", amber,
       "Adding firewall exception\u2026"},
      {"added, with the outcome", true, true, true, false, "Firewall exception added (custom).", green,
       "Firewall exception added (custom)."},
      {"added, outcome gone", true, true, true, false, {}, green, "Firewall exception added."},
  };
  for (const Case& c : cases) {
    FirewallStatus fw;
    fw.probed = true;
    fw.enabled = c.enabled;
    fw.needs_rule = c.needs_rule;
    fw.rule_present = c.rule_present;
    fw.fixing = c.fixing;
    fw.status_text = c.message;
    const auto look = firewall_shield_look(fw);
    ASSERT_EQ(look.has_value(), c.colour.has_value()) << c.what;
    if (!look) continue;
    EXPECT_EQ(look->colour, *c.colour) << c.what;
    EXPECT_EQ(look->tip, c.tip) << c.what;
  }
}

TEST_F(TransferPages, BondableAddressesPreferIpv4) {
  auto addr = [](std::string name, std::string a, bool usable = true, bool virt = false) {
    return LocalAddr{std::move(name), std::move(a), usable, virt};
  };
  struct Case {
    const char* what;
    std::vector<LocalAddr> in;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"IPv4 first; an adapter's IPv6 only without its IPv4",
       {addr("eth0", "10.0.0.5"), addr("eth0", "2001:db8::5"), addr("wlan0", "2001:db8::9"),
        addr("lo", "127.0.0.1", false), addr("docker0", "172.17.0.1", true, true)},
       {"10.0.0.5", "2001:db8::9"}},
      {"no usable IPv4: the IPv6 addresses", {addr("eth0", "2001:db8::5"), addr("eth1", "2001:db8::6")},
       {"2001:db8::5", "2001:db8::6"}},
      {"link-local only", {addr("eth0", "169.254.3.4", false)}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& a : bondable_addrs(c.in)) got.push_back(a.addr);
    EXPECT_EQ(got, c.shown) << c.what;
  }
  std::vector<std::string> sel = {"10.0.0.5", "1.2.3.4", "10.0.0.5"};
  toggle_selected_addr(sel, "10.0.0.5", false);
  EXPECT_EQ(sel, (std::vector<std::string>{"1.2.3.4"}));
  toggle_selected_addr(sel, "10.0.0.5", true);
  EXPECT_EQ(sel, (std::vector<std::string>{"1.2.3.4", "10.0.0.5"}));
  EXPECT_EQ(translate("settings.no_bondable_ifaces"), "No bondable IPv4 interfaces found.");
}

TEST_F(TransferPages, DropZoneDashesRestartAtEveryCorner) {
  EXPECT_EQ(dash_segments(0, 0, 20, 0, 6, 5), (std::vector<DashSegment>{{0, 0, 6, 0}, {11, 0, 17, 0}}));
  EXPECT_EQ(dash_segments(0, 0, 25, 0, 6, 5),
            (std::vector<DashSegment>{{0, 0, 6, 0}, {11, 0, 17, 0}, {22, 0, 25, 0}}));
  // Traced right to left: the pattern starts at the side's own corner.
  EXPECT_EQ(dash_segments(20, 5, 0, 5, 6, 5), (std::vector<DashSegment>{{20, 5, 14, 5}, {9, 5, 3, 5}}));
  EXPECT_TRUE(dash_segments(3, 3, 3, 3, 6, 5).empty());
}

TEST_F(TransferPages, StartNeedsALongCodeAndFilesOrAFolder) {
  zorva::test::TempDir t;
  std::ofstream(t.path() / "f.bin") << "x";
  GuiApp app;
  app.page = Page::Send;
  app.code = std::string(25, 'A');
  EXPECT_FALSE(header_can_start(app, false)) << "no files";
  spawn_add_files(app, {(t.path() / "f.bin").string()});
  EXPECT_FALSE(header_can_start(app, false)) << "25 bytes";
  app.code += "A";
  EXPECT_TRUE(header_can_start(app, false));
  EXPECT_FALSE(header_can_start(app, true)) << "the @tag target has its own button";
  app.page = Page::Receive;
  app.prefs.out_dir = t.path().string();
  EXPECT_TRUE(header_can_start(app, false));
  app.prefs.out_dir.clear();
  EXPECT_FALSE(header_can_start(app, false));
}

// The send list: paths walked at once (pending entries), what could not be
// added as notices in the path order, files over the plan's limit removed.
TEST_F(TransferPages, AddingFilesReportsFailuresSkipsAndThePlanLimit) {
  zorva::test::TempDir t;
  fs::create_directories(t.path() / "Photos" / "2024");
  std::ofstream(t.path() / "Photos" / "2024" / "a.jpg") << std::string(100, 'a');
  std::ofstream(t.path() / "Photos" / "b.jpg") << std::string(3000, 'b');
  fs::create_symlink(t.path() / "Photos" / "b.jpg", t.path() / "Photos" / "link.jpg");
  std::ofstream(t.path() / "big.bin") << std::string(5000, 'c');
  GuiApp app;
  signal::set_signal_plan("free", 2000);
  spawn_add_files(app, {(t.path() / "missing").string(), (t.path() / "Photos").string(), (t.path() / "big.bin").string()});
  signal::clear_signal_plan();
  const auto entries = send_list_of(app)->snapshot();
  std::vector<std::string> rels;
  for (const auto& e : entries) rels.push_back(e.rel_path.empty() ? e.name : e.rel_path);
  EXPECT_EQ(rels, (std::vector<std::string>{"Photos/2024/a.jpg"}));
  ASSERT_EQ(app.notices.size(), 4u);
  EXPECT_EQ(app.notices[0].shown().rfind("Couldn't add " + (t.path() / "missing").string() + ": ", 0), 0u) << app.notices[0];
  EXPECT_EQ(app.notices[1], "Photos: 1 item(s) skipped (Photos/link.jpg (symlink))");
  const std::string limit = format_size(2000);
  EXPECT_EQ(app.notices[2].shown().rfind("b.jpg (" + format_size(3000) + ") exceeds your free plan limit (" + limit + ").", 0),
            0u)
      << app.notices[2];
  EXPECT_EQ(app.notices[3].shown().rfind("big.bin (" + format_size(5000) + ") exceeds your free plan limit (" + limit + ").", 0),
            0u)
      << app.notices[3];
  // Both regular files walked are recorded as sources, in order.
  ASSERT_EQ(app.added_sources.size(), 3u);
  EXPECT_EQ(app.added_sources[0].first, "a.jpg");

  EXPECT_EQ(skipped_notice("/x/Dir", {"Dir/1 (symlink)", "Dir/2 (symlink)", "Dir/3 (symlink)"}),
            "Dir: 3 item(s) skipped (Dir/1 (symlink), Dir/2 (symlink), …+1 more)");
  EXPECT_EQ(skipped_notice("C:\\x\\Dir", {"Dir/1 (symlink)", "Dir/2 (symlink)"}),
            "Dir: 2 item(s) skipped (Dir/1 (symlink), Dir/2 (symlink))");
  clear_send_list(app);
  EXPECT_EQ(send_list_count(app), 0u);
  EXPECT_TRUE(app.added_sources.empty());
}

std::size_t running_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The threads hashing added files end with the application record (the
// window's close): none outlives it, since they use the engine's
// process-wide state, which ends with the process.
TEST_F(TransferPages, HashingThreadsEndWithTheApplicationRecord) {
  zorva::test::TempDir t;
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) {
    const fs::path p = t.path() / ("big-" + std::to_string(i) + ".bin");
    std::ofstream(p).close();
    fs::resize_file(p, std::uintmax_t{2} << 30);  // sparse: no disk space
    paths.push_back(p.string());
  }
  const std::size_t before = running_threads();
  auto app = std::make_unique<GuiApp>();
  spawn_add_files(*app, paths);
  EXPECT_GT(running_threads(), before);
  app.reset();
  EXPECT_EQ(running_threads(), before);
  // Whatever the outcome, nothing is left hashing when the test ends.
  for (int i = 0; i < 1200 && running_threads() > before; ++i) std::this_thread::sleep_for(50ms);
}

}  // namespace
}  // namespace zorva::gui
