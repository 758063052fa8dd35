// The usage session: its pure reporting rules, and the reports a real
// zorva_signal receives from it.
#include <gtest/gtest.h>

#include <zorva/agent/usage_session.hpp>
#include <zorva/test/support.hpp>

#include <boost/asio/this_coro.hpp>

#include <regex>

namespace zorva::agent {
namespace {

using namespace std::chrono_literals;
using signal::RungOutcome;

TEST(UsageRules, RungLimitsRoomCodesAndReports) {
  std::vector<RungOutcome> ten;
  for (int i = 0; i < 10; ++i) ten.push_back({"r" + std::to_string(i), 1, ""});
  EXPECT_EQ(clamp_rungs(ten).size(), 8u);
  EXPECT_EQ(clamp_rungs(ten).back().rung, "r7");
  struct Case {
    std::string in, out;
  } cases[] = {
      {std::string(30, 'a'), std::string(24, 'a')},
      {std::string(23, 'a') + "\xc3\xa9", std::string(23, 'a')},  // the 24th byte starts a two-byte character
      {std::string(22, 'a') + "\xc3\xa9", std::string(22, 'a') + "\xc3\xa9"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto r = clamp_rungs({{c.in, 5'000'000'000ull, c.in}});
    EXPECT_EQ(r[0].rung, c.out);
    EXPECT_EQ(r[0].err, c.out);
    EXPECT_EQ(r[0].ms, 4'294'967'295ull);
  }
  EXPECT_EQ(usage_room_code(31), "live-000000000000001f");
  EXPECT_EQ(usage_room_code(~0ull).size(), 21u);

  UsageReporter rep("quic-direct", {{"quic", 12, ""}}, 1000);
  auto first = rep.next(5000, false);
  EXPECT_EQ(first, (signal::Stats{"quic-direct", 4000, 0, {{"quic", 12, ""}}}));
  EXPECT_EQ(rep.next(5000, false), (signal::Stats{"quic-direct", 0, 0, {}}));
  EXPECT_EQ(rep.next(4000, true), (signal::Stats{"speedtest", 0, 0, {}}));
  EXPECT_EQ(rep.next(6000, false).bytes, 1000u);
}

TEST(UsageNet, ReportsReachTheServerAndTheSwitchStopsThem) {
  test::Process hub = test::Process::spawn({test::program("zorva_signal").string(), "-addr", "127.0.0.1:0"});
  std::smatch m;
  auto line = hub.wait_for_line("listening on ", 20s);
  ASSERT_TRUE(line && std::regex_search(*line, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"))) << hub.output();
  const std::string url = "ws://127.0.0.1:" + std::string(m[1]) + "/ws";

  rt::Runtime runtime(2);
  auto progress = std::make_shared<TransferProgress>();
  progress->moved_bytes = 100;
  set_diagnostics_sharing(false);
  runtime.block_on([](std::string url, std::shared_ptr<TransferProgress> p) -> rt::Awaitable<void> {
    UsageSettings fast;
    fast.period = 100ms;
    // The hub ends the connection once it has read the bye: the reporter
    // ends then, long before this pause, and the final report still arrives.
    fast.linger = 60s;
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<RungOutcome> rungs{{"quic", 5, "x"}};
    auto s = start_usage_session(ex, url, false, "https-relay", p, std::move(rungs), fast);
    EXPECT_TRUE(s.has_value());
    co_await rt::sleep_for(300ms);
    p->moved_bytes += 4096;
    auto ended = s->ended;
    co_await end_usage_session(std::move(s), 20s);
    EXPECT_TRUE(ended->peek().has_value());
  }(url, progress));
  set_diagnostics_sharing(true);
  auto stats = hub.wait_for_line("\"event\":\"stats\"", 10s);
  ASSERT_TRUE(stats) << hub.output();
  // Every report names the route, the reports add up to the growth, and no
  // rungs travel while diagnostics sharing is off.
  std::uint64_t bytes = 0;
  hub.drain(1s);  // the final report follows the first ones
  const std::string all = hub.output();
  std::regex stat_re("\"event\":\"stats\"[^\\n]*");
  for (auto it = std::sregex_iterator(all.begin(), all.end(), stat_re); it != std::sregex_iterator(); ++it) {
    const std::string s = it->str();
    EXPECT_NE(s.find("\"transport\":\"https-relay\""), std::string::npos) << s;
    EXPECT_NE(s.find("\"rungs\":0"), std::string::npos) << s;
    std::smatch b;
    if (std::regex_search(s, b, std::regex("\"bytes\":([0-9]+)"))) bytes += std::stoull(b[1]);
  }
  EXPECT_EQ(bytes, 4096u) << all;

  set_usage_sharing(false);
  runtime.block_on([](std::string url, std::shared_ptr<TransferProgress> p) -> rt::Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    EXPECT_FALSE(start_usage_session(ex, url, false, "x", p, {}).has_value());
  }(url, progress));
  set_usage_sharing(true);
}

}  // namespace
}  // namespace zorva::agent
