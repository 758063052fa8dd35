// The speed dial's scale, the cloud result cards, the peer speed-test
// window's reducer and texts, its address and place look-ups against a
// loopback stub, and what a benchmark hands to the engine.
#include "cloud/cloud_model.hpp"
#include "format/format.hpp"
#include "http_stub.hpp"
#include "i18n/i18n.hpp"
#include "main/app_logic.hpp"
#include "session/peer_speedtest.hpp"
#include "ui/speed_gauge.hpp"

#include <zorva/signal/geo.hpp>
#include <zorva/transport/tls_identity.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

namespace zorva::gui {
namespace {

using namespace std::chrono_literals;
using testing::HttpStub;

constexpr double kPi = 3.14159265358979323846;

class SpeedDial : public ::testing::Test {
 protected:
  void SetUp() override {
    set_language("en");
    speed_units_choice().store(0);
  }
  void TearDown() override { speed_units_choice().store(0); }
};

TEST_F(SpeedDial, ScalePositionsAndAngles) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double value, full, want;
  } cases[] = {
      {0, 1000, 0},
      {-5, 1000, 0},
      {nan, 1000, 0},
      {1000, 1000, 1},
      {5000, 1000, 1},  // beyond the scale: pinned at its end
      {1, 1000, std::log(2.0) / std::log(1001.0)},
      {125, 1000, std::log(126.0) / std::log(1001.0)},
      {10, 10000, std::log(2.0) / std::log(1001.0)},
  };
  for (const auto& c : cases) EXPECT_NEAR(dial_position(c.value, c.full), c.want, 1e-9) << c.value << " " << c.full;
  EXPECT_NEAR(dial_position(125, 1000), 0.70, 0.005);
  EXPECT_NEAR(dial_angle(0), 210 * kPi / 180, 1e-6);
  EXPECT_NEAR(dial_angle(0.5), kPi / 2, 1e-6);
  EXPECT_NEAR(dial_angle(1), -30 * kPi / 180, 1e-6);

  // 125 MB/s: 0.70 of the dial in bytes, the end of the 1 000 scale in bits.
  EXPECT_DOUBLE_EQ(dial_units(125'000'000, true), 125);
  EXPECT_DOUBLE_EQ(dial_units(125'000'000, false), 1000);
  EXPECT_DOUBLE_EQ(dial_position(dial_units(125'000'000, false), 1000), 1);
}

TEST_F(SpeedDial, TickLabelsOfTheThreeScales) {
  const struct {
    double full;
    std::array<const char*, 9> labels;
  } scales[] = {
      {1000, {"0", "1", "5", "10", "50", "100", "250", "500", "1k"}},
      {10000, {"0", "10", "50", "100", "500", "1k", "2.5k", "5k", "10k"}},
      {100000, {"0", "100", "500", "1k", "5k", "10k", "25k", "50k", "100k"}},
  };
  for (const auto& s : scales)
    for (std::size_t i = 0; i < kDialTicks.size(); ++i) EXPECT_EQ(dial_tick_label(kDialTicks[i], s.full), s.labels[i]);
}

TEST_F(SpeedDial, CallersScaleRule) {
  const struct {
    double value, full;
  } cases[] = {{0, 1000}, {980, 1000}, {980.5, 10000}, {9800, 10000}, {98000, 100000}, {98001, 1000000},
               {std::numeric_limits<double>::quiet_NaN(), 1000}};
  for (const auto& c : cases) EXPECT_EQ(dial_scale_for(c.value), c.full) << c.value;
}

TEST_F(SpeedDial, CloudResultCardsAndTheirScale) {
  cl::SpeedtestRecord r;
  r.parallel = 4;
  r.protocol = "HTTP/2";
  r.single_up_bps = 10e6;
  r.parallel_up_bps = 850e6 / 8;
  r.single_down_bps = 20e6;
  r.parallel_down_bps = 920e6 / 8;
  const auto cards = speed_result_cards(r);
  EXPECT_EQ(cards[0].title, "Upload");
  EXPECT_EQ(cards[0].subtitle, "HTTP/2");
  EXPECT_EQ(cards[0].speed, r.parallel_up_bps);
  EXPECT_EQ(cards[0].detail, "4 streams \u00B7 1 stream: " + format_speed(10e6));
  EXPECT_EQ(cards[1].title, "QUIC upload");
  EXPECT_EQ(cards[1].subtitle, "QUIC \u00B7 UDP");
  EXPECT_EQ(cards[1].speed, 0) << "a QUIC lane not measured shows 0";
  EXPECT_EQ(cards[1].no_rate, "not available") << "tried, but the server gave no QUIC rate";
  EXPECT_EQ(speed_result_cards(r, false)[1].no_rate, "not measured") << "QUIC uploads were off";
  EXPECT_EQ(cards[0].no_rate, std::nullopt);
  EXPECT_EQ(cards[1].detail, "1 connection");
  EXPECT_EQ(cards[2].title, "Download");
  EXPECT_EQ(cards[2].detail, "4 streams \u00B7 1 stream: " + format_speed(20e6));

  // In bits: 850 and 920 Mbit/s end at 1 000; 990 passes 980.
  EXPECT_EQ(speed_result_scale(r, false), 1000);
  r.parallel_down_bps = 990e6 / 8;
  EXPECT_EQ(speed_result_scale(r, false), 10000);
  r.parallel_down_bps = 100e6 / 8;
  r.quic_up_bps = 2000e6 / 8;
  EXPECT_EQ(speed_result_scale(r, false), 10000) << "a measured QUIC lane counts";
  EXPECT_EQ(speed_result_cards(r)[1].no_rate, std::nullopt);
  EXPECT_EQ(speed_result_scale(r, true), 1000);
  r.protocol.reset();
  EXPECT_EQ(speed_result_cards(r)[0].subtitle, "");
}

TEST(PeerSpeedTest, WhichPeerAddressIsShown) {
  const std::optional<std::string> reported = "203.0.113.7", quic = "192.0.2.1", none;
  const struct {
    std::optional<std::string> reported, quic;
    bool lan, relayed;
    std::optional<std::string> want;
  } cases[] = {
      {reported, quic, false, false, reported},
      {reported, quic, false, true, reported},
      // On the local network the reported address is ignored.
      {reported, quic, true, false, quic},
      {reported, quic, true, true, none},
      {none, quic, false, false, quic},
      {none, quic, false, true, none},
      {none, none, false, false, none},
  };
  for (const auto& c : cases)
    EXPECT_EQ(peer_address_choice(c.reported, c.quic, c.lan, c.relayed), c.want) << c.lan << c.relayed;
}

TEST(PeerSpeedTest, WindowFollowsTheEngineRun) {
  const SteadyTime t0 = std::chrono::steady_clock::now();
  PeerSpeedTestWindow w;
  w.started_at = t0;
  w.last_count = 500;
  // Not started yet: no figure; after 6 s the slow-start hint.
  auto f = peer_test_step(w, false, 500, 9e6, t0 + 1s, 6s);
  EXPECT_EQ(f.figure, 0);
  EXPECT_FALSE(f.slow_start);
  EXPECT_TRUE(peer_test_step(w, false, 500, 9e6, t0 + 7s, 6s).slow_start);
  // Running: the smoothed rate, and the hint never returns.
  f = peer_test_step(w, true, 500, 9e6, t0 + 8s, 6s);
  EXPECT_EQ(f.figure, 9e6);
  EXPECT_FALSE(f.slow_start);
  EXPECT_TRUE(w.seen_running);
  // Stopped with the old counter (cancelled): still running, figure 0.
  f = peer_test_step(w, false, 500, 9e6, t0 + 9s, 6s);
  EXPECT_EQ(w.state, PeerTestState::Running);
  EXPECT_EQ(f.figure, 0);
  EXPECT_FALSE(f.slow_start);
  // Stopped with a new result: finished, and the result stays.
  f = peer_test_step(w, false, 123456, 0, t0 + 10s, 6s);
  EXPECT_EQ(w.state, PeerTestState::Finished);
  EXPECT_EQ(f.figure, 123456);
  f = peer_test_step(w, true, 777, 5e6, t0 + 11s, 6s);
  EXPECT_EQ(f.figure, 123456) << "a finished window keeps its figure";

  // A new result without the engine seen running does not finish it.
  PeerSpeedTestWindow fresh;
  fresh.started_at = t0;
  peer_test_step(fresh, false, 42, 0, t0, 6s);
  EXPECT_EQ(fresh.state, PeerTestState::Running);
}

TEST(PeerSpeedTest, ResultTexts) {
  EXPECT_EQ(peer_pair_text(std::nullopt, std::nullopt), "\u2014");
  EXPECT_EQ(peer_pair_text(std::string("203.0.113.7"), std::nullopt), "203.0.113.7");
  EXPECT_EQ(peer_pair_text(std::string("203.0.113.7"), std::string("Lund, Sweden")),
            "203.0.113.7  \u00B7 Lund, Sweden");
  EXPECT_EQ(peer_pair_text(std::nullopt, std::string("Sweden")), "\u2014  \u00B7 Sweden");
  EXPECT_EQ(rtt_text(std::nullopt), "\u2014");
  EXPECT_EQ(rtt_text(12.4), "12 ms");
  EXPECT_EQ(rtt_text(12.5), "13 ms");
  EXPECT_EQ(rtt_text(std::numeric_limits<double>::infinity()), "\u2014");
}

class PeerLookups : public ::testing::Test {
 protected:
  PeerTestSettings settings(std::optional<std::string> token) {
    PeerTestSettings s;
    s.ip_service = stub.url("/ip");
    s.request_timeout = 5s;
    s.token = [this, token] {
      ++token_asks;
      return token;
    };
    return s;
  }
  std::string base() const { return stub.url(""); }
  HttpStub stub;
  int token_asks = 0;
};

TEST_F(PeerLookups, OwnAddressThenBothPlacesWithTheBearerToken) {
  stub.set("/ip", {200, " 203.0.113.7\n"});
  stub.set("/geo?ip=203.0.113.7", {200, R"({"city":"Lund","country":"Sweden"})"});
  stub.set("/geo?ip=2001:db8::1", {200, R"({"country":"Norway"})"});
  auto own = std::make_shared<TextCell>(), own_loc = std::make_shared<TextCell>(),
       peer_loc = std::make_shared<TextCell>();
  network_info_task(base(), own, own_loc, peer_loc, std::string("2001:db8::1"), settings(std::string("tok-1")));
  EXPECT_EQ(own->get(), std::optional<std::string>("203.0.113.7"));
  EXPECT_EQ(own_loc->get(), std::optional<std::string>("Lund, Sweden"));
  EXPECT_EQ(peer_loc->get(), std::optional<std::string>("Norway"));
  EXPECT_EQ(stub.requests(), 3);
  const std::string head = stub.last_head();
  EXPECT_EQ(head.rfind("GET /geo?ip=2001:db8::1 HTTP/1.1", 0), 0u) << head;
  EXPECT_NE(head.find("Authorization: Bearer tok-1"), std::string::npos) << head;
}

TEST_F(PeerLookups, AKnownAddressIsNotAskedAndBadRepliesLeaveCellsEmpty) {
  stub.set("/ip", {200, "<html>203.0.113.7</html>"});
  stub.set("/geo?ip=198.51.100.2", {200, R"({"city":"Lund"})"});
  auto own = std::make_shared<TextCell>(), own_loc = std::make_shared<TextCell>(),
       peer_loc = std::make_shared<TextCell>();
  own->set("198.51.100.2");
  network_info_task(base(), own, own_loc, peer_loc, std::nullopt, settings(std::string("tok")));
  EXPECT_EQ(stub.requests(), 1) << "only the own place; no echo request, no peer";
  EXPECT_EQ(own_loc->get(), std::nullopt) << "a city without a country is no place";

  auto fresh = std::make_shared<TextCell>();
  network_info_task(base(), fresh, own_loc, peer_loc, std::nullopt, settings(std::string("tok")));
  EXPECT_EQ(fresh->get(), std::nullopt) << "an HTML page is no address";
}

TEST_F(PeerLookups, SignedOutOrUntrustedServerSendsNoGeoRequest) {
  stub.set("/geo?ip=203.0.113.7", {200, R"({"country":"Sweden"})"});
  EXPECT_EQ(lookup_ip_location(base(), "203.0.113.7", settings(std::nullopt)), std::nullopt);
  EXPECT_EQ(token_asks, 1);
  EXPECT_EQ(lookup_ip_location(std::nullopt, "203.0.113.7", settings(std::string("tok"))), std::nullopt);
  EXPECT_EQ(token_asks, 1) << "no base: not even the token is asked for";
  // Text that is no address never reaches the query.
  EXPECT_EQ(lookup_ip_location(base(), "203.0.113.7&x=1", settings(std::string("tok"))), std::nullopt);
  EXPECT_EQ(stub.requests(), 0);
  EXPECT_EQ(lookup_ip_location(base(), "203.0.113.7", settings(std::string("tok"))), std::optional<std::string>("Sweden"));
  // A secure server that is neither built in nor listed gets no base at all.
  EXPECT_EQ(signal::trusted_signal_http_base("wss://elsewhere.example/ws"), std::nullopt);
}

TEST(HardwareBench, CipherRatesReachTheAutomaticCipherChoice) {
  transport::set_cipher_preference(transport::CipherChoice::Auto);
  const auto chacha_first = [] { return transport::build_crypto_provider(transport::CipherChoice::Auto)->chacha_first; };
  HardwareBench b;
  b.crypto_bps = 1e9;
  b.crypto_chacha_bps = 3e9;  // ChaCha20 well ahead
  publish_hardware_bench(b);
  EXPECT_TRUE(chacha_first());
  // Without the ChaCha20 figure the rates stay as they were.
  HardwareBench old;
  old.crypto_bps = 9e9;
  publish_hardware_bench(old);
  EXPECT_TRUE(chacha_first());
  // A zero or infinite AES figure makes both unknown: the processor decides.
  b.crypto_bps = std::numeric_limits<double>::infinity();
  publish_hardware_bench(b);
  EXPECT_EQ(chacha_first(), !transport::hardware_aes());
  b.crypto_bps = 4e9;
  b.crypto_chacha_bps = 1e9;
  publish_hardware_bench(b);
  EXPECT_EQ(chacha_first(), !transport::hardware_aes());
  transport::set_cipher_speeds(0, 0);
}

}  // namespace
}  // namespace zorva::gui
