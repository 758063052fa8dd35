// Two signalling clients meet on a real zorva_signal hub: pairing, offer and
// answer, candidates, relayed data both ways, and bye when one leaves.
#include <zorva/signal/client.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include <regex>

namespace zorva::signal {
namespace {

using namespace std::chrono_literals;

class Hub {
 public:
  Hub() {
    auto prog = zorva::test::program("zorva_signal");
    if (!std::filesystem::exists(prog)) return;
    zorva::test::Process::Options o;
    o.env["ZORVA_LOG"] = "info";
    // The relay's byte bucket starts empty (it is covered by the hub's own
    // tests); unlimited here, so that a 60 kB message relayed a few
    // milliseconds after the join is not refused.
    proc_.emplace(zorva::test::Process::spawn(
        {prog.string(), "-addr", "127.0.0.1:0", "-enable-relay", "-relay-bytes-per-sec", "0"}, o));
    auto line = proc_->wait_for_line("zorva-signal listening on ", 15s);
    std::smatch m;
    if (line && std::regex_search(*line, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)")))
      port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
  }
  bool ok() const { return port_ != 0; }
  bool built() const { return proc_.has_value(); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }
  std::string output() const { return proc_ ? proc_->output() : "no zorva_signal program"; }
  // Reads the hub's log until a line contains `needle`; false after 10 s.
  bool logged(const std::string& needle) { return proc_ && proc_->wait_for_line(needle, 10s).has_value(); }

 private:
  std::optional<zorva::test::Process> proc_;
  std::uint16_t port_ = 0;
};

// The next event, or nothing after 10 s.
rt::Awaitable<std::optional<SignalEvent>> next(SignalClient& c) {
  auto r = co_await signal_recv_until(c, std::chrono::steady_clock::now() + 10s);
  co_return std::move(r.value);
}

TEST(SignalHub, TwoClientsMeetExchangeRelayAndPart) {
  Hub hub;
  if (!hub.built()) GTEST_SKIP() << "zorva_signal is not part of this build";
  if (!hub.ok()) GTEST_FAIL() << hub.output();
  rt::Runtime rt(2);
  rt.block_on([&]() -> rt::Awaitable<void> {
    auto sender = co_await signal_join(hub.url(), "HUB-K7", SignalRole::Sender, false);
    auto receiver = co_await signal_join(hub.url(), "HUB-K7", SignalRole::Receiver, false);
    if (!sender || !receiver) {
      ADD_FAILURE() << (sender ? receiver.error().text : sender.error().text);
      co_return;
    }
    auto s1 = co_await next(*sender);
    auto r1 = co_await next(*receiver);
    EXPECT_TRUE(s1 && std::holds_alternative<ev::PeerJoined>(*s1));
    EXPECT_TRUE(r1 && std::holds_alternative<ev::PeerJoined>(*r1));

    Offer offer;
    offer.ufrag = "uf";
    offer.pwd = "pw";
    offer.fingerprint = "sha-256 00:11";
    EXPECT_TRUE(send_offer(sender->sender(), offer).has_value());
    auto r2 = co_await next(*receiver);
    auto* got = r2 ? std::get_if<ev::PeerInfo>(&*r2) : nullptr;
    EXPECT_TRUE(got && got->info.ufrag == "uf" && got->info.caps == build_offer_payload(offer).caps);
    EXPECT_TRUE(send_answer(receiver->sender(), offer).has_value());
    auto s2 = co_await next(*sender);
    EXPECT_TRUE(s2 && std::holds_alternative<ev::PeerInfo>(*s2));
    EXPECT_TRUE(signal_send(*receiver, EnvelopeKind::Candidate, candidate_to_value(Candidate{std::string("c1")})).has_value());
    auto s3 = co_await next(*sender);
    EXPECT_EQ(s3, std::optional<SignalEvent>(ev::Candidate{std::string("c1")}));

    // Relayed data: binary messages both ways, byte for byte.
    auto block = zorva::test::random_bytes(60'000, 3);
    std::vector<std::uint8_t> bytes(block.begin(), block.end());
    auto sent = co_await signal_send_data_paced(sender->sender(), bytes);
    EXPECT_TRUE(sent.has_value());
    auto r3 = co_await next(*receiver);
    EXPECT_EQ(r3, std::optional<SignalEvent>(ev::RelayData{bytes}));
    std::vector<std::uint8_t> small{7, 8, 9};
    EXPECT_TRUE(signal_send_data(receiver->sender(), small).has_value());
    auto s4 = co_await next(*sender);
    EXPECT_EQ(s4, std::optional<SignalEvent>(ev::RelayData{small}));

    // The sender leaves: the receiver is told.
    { auto gone = std::move(*sender); }
    auto r4 = co_await next(*receiver);
    EXPECT_TRUE(r4 && std::holds_alternative<ev::Bye>(*r4));
  }());
}

TEST(SignalHub, RefusalArrivesAsAnEvent) {
  Hub hub;
  if (!hub.built()) GTEST_SKIP() << "zorva_signal is not part of this build";
  if (!hub.ok()) GTEST_FAIL() << hub.output();
  rt::Runtime rt(2);
  rt.block_on([&]() -> rt::Awaitable<void> {
    auto first = co_await signal_join(hub.url(), "HUB-DUP", SignalRole::Sender, false);
    if (!first) {
      ADD_FAILURE() << "join failed: " << first.error().text;
      co_return;
    }
    // The join is only queued when signal_join returns, and the hub takes
    // joins in the order they reach it: the second connection is dialled
    // once the hub has logged the first one's join, so that it is the one
    // refused.
    const bool taken = co_await rt::run_blocking([&] { return hub.logged("\"event\":\"join\""); });
    if (!taken) {
      ADD_FAILURE() << "the hub did not take the first join\n" << hub.output();
      co_return;
    }
    auto second = co_await signal_join(hub.url(), "HUB-DUP", SignalRole::Sender, false);
    if (!second) {
      ADD_FAILURE() << "join failed: " << second.error().text;
      co_return;
    }
    // The join returned before the hub answered; its refusal comes next,
    // then the end of the connection.
    auto e = co_await next(*second);
    auto* err = e ? std::get_if<ev::Error>(&*e) : nullptr;
    EXPECT_EQ(err ? err->message : std::string("<none>"), std::string("this code is already in use"));
    auto end = co_await signal_recv_until(*second, std::chrono::steady_clock::now() + 10s);
    EXPECT_EQ(end.status, rt::RecvStatus::Closed);
  }());
}

}  // namespace
}  // namespace zorva::signal
