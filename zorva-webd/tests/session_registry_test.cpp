#include <gtest/gtest.h>

#include <zorva/agent/hosted_files.hpp>
#include <zorva/agent/transfer_progress.hpp>
#include <zorva/core/rt/cleanup_on_cancel.hpp>
#include <zorva/test/support.hpp>

#include <algorithm>
#include <cmath>

#include "../../zorva-agent/tests/fake_peer_conn.hpp"
#include "events/session_registry.hpp"
#include "host/host_session_task.hpp"

using namespace zorva;
using namespace zorva::webd;
using namespace std::chrono_literals;

namespace {

ProgressEvent event(const std::string& id, const std::string& state) {
  ProgressEvent e;
  e.transfer_id = id;
  e.role = "sender";
  e.state = state;
  return e;
}

std::string state_of(const WsEvent& e) { return std::get<ProgressEvent>(e).state; }

}  // namespace

TEST(SessionRegistry, LastEventsKeepTheNewestPerTransferAndAtMost256Transfers) {
  SessionRegistry r;
  r.emit_event(event("a", "connecting"));  // nobody listens: still recorded
  r.emit_event(event("a", "hosting"));
  auto snap = r.snapshot_last_events();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].state, "hosting");

  for (int i = 0; i < 300; ++i) r.emit_event(event("t" + std::to_string(i), "error"));
  r.emit_event(event("t50", "connecting"));  // refreshed: kept although old
  snap = r.snapshot_last_events();
  ASSERT_EQ(snap.size(), SessionRegistry::kLastEventsKept);
  EXPECT_EQ(snap.back().transfer_id, "t50");
  EXPECT_EQ(snap.front().transfer_id, "t44");  // a and t0..t43 gone
}

TEST(SessionRegistry, SubscribersGetEventsInOrderAndALaggingOneLosesTheOldest) {
  rt::Runtime rt(2);
  SessionRegistry r;
  r.emit_event(event("x", "before"));  // sent before anyone subscribed
  auto fast = r.events().subscribe();
  auto slow = r.events().subscribe();
  for (int i = 0; i < 600; ++i) r.emit_event(event("x", std::to_string(i)));
  rt.block_on([&]() -> rt::Awaitable<void> {
    // The slow one missed 88 of 600: it resumes with the oldest still held.
    EXPECT_EQ(state_of(co_await slow.next()), "88");
    EXPECT_EQ(state_of(co_await slow.next()), "89");
    co_return;
  }());
  // Notices go out on the channel without being recorded.
  r.events().send(event("x", "notices"));
  EXPECT_EQ(r.snapshot_last_events().at(0).state, "599");
  // The channel holds 512: the fast one, never read, now lost 88 as well.
  rt.block_on([&]() -> rt::Awaitable<void> {
    EXPECT_EQ(state_of(co_await fast.next()), "89");
    co_return;
  }());
  // A waiting subscriber wakes for the next event.
  auto late = r.events().subscribe();
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    r.emit_event(event("y", "later"));
  });
  rt.block_on([&]() -> rt::Awaitable<void> {
    EXPECT_EQ(state_of(co_await late.next()), "later");
    co_return;
  }());
  t.join();
}

// The session owns its link: one it has given up goes at once, even while
// the registry still lists the session (its endpoint holds this side's hub
// session, and with it the room slot a reconnect needs).
TEST(SessionRegistry, AListedLinkLivesOnlyAsLongAsItsSessionHoldsIt) {
  SessionRegistry r;
  r.session_table_update("a", std::make_shared<agent::TransferProgress>());
  auto conn = std::make_shared<zorva::test::CountingPeerConn>(1, transport::LinkCounts{});
  r.register_peer_link("a", PeerLinkEntry{conn, false});
  EXPECT_EQ(r.find_any_session("a").link->conn.lock(), conn);
  std::weak_ptr<transport::PeerConn> watch = conn;
  conn.reset();
  EXPECT_TRUE(watch.expired());
  auto found = r.find_any_session("a");
  ASSERT_TRUE(found.link);
  EXPECT_EQ(found.link->conn.lock(), nullptr);
}

TEST(SessionRegistry, EndedAndDisconnectedSessionsLeaveTheTables) {
  rt::Runtime rt(2);
  SessionRegistry r;
  auto progress = std::make_shared<agent::TransferProgress>();
  r.session_table_update("a", progress);
  r.register_peer_link("a", PeerLinkEntry{{}, true});
  r.register_host_session("a", agent::HostedFiles::create());
  auto found = r.find_any_session("a");
  EXPECT_EQ(found.progress, progress);
  ASSERT_TRUE(found.link);
  EXPECT_TRUE(found.link->relayed);
  r.session_ended("a");
  EXPECT_EQ(r.peer_link_count(), 0u);
  EXPECT_EQ(r.progress_record_count(), 0u);
  EXPECT_TRUE(r.find_host_session("a"));  // the session itself is still hosted

  // Disconnect cancels the task; the last event stays for later pages.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  r.emit_event(event("a", "hosting"));
  r.register_session("a", rt::spawn(rt.executor(), [](std::shared_ptr<std::atomic<bool>> ended) -> rt::Awaitable<void> {
                         struct Mark {
                           std::shared_ptr<std::atomic<bool>> e;
                           ~Mark() { *e = true; }
                         } mark{ended};
                         co_await rt::sleep_for(1h);
                       }(ended)));
  // A replaced handle lets its task run on.
  auto second = std::make_shared<std::atomic<bool>>(false);
  r.register_session("b", rt::spawn(rt.executor(), [](std::shared_ptr<std::atomic<bool>> ended) -> rt::Awaitable<void> {
                         struct Mark {
                           std::shared_ptr<std::atomic<bool>> e;
                           ~Mark() { *e = true; }
                         } mark{ended};
                         co_await rt::sleep_for(300ms);
                       }(second)));
  r.register_session("b", rt::Task());
  r.disconnect("a");
  for (int i = 0; i < 200 && !*ended; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(*ended);
  EXPECT_FALSE(r.find_host_session("a"));
  EXPECT_EQ(r.snapshot_last_events().size(), 1u);
  EXPECT_FALSE(*second);
  for (int i = 0; i < 200 && !*second; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(*second);
}

TEST(HostTicker, RatesLinksAndTheZeroedEventAfterATransfer) {
  const auto t0 = rt::SteadyClock::now();
  HostTicker ticker(t0);
  ProgressEvent e = event("id", "hosting");
  TickInput idle;
  EXPECT_FALSE(ticker.tick(e, idle, t0 + 250ms));  // nothing active: nothing sent

  // A cycle after a lost link: the receiver held 8 MiB already, which count
  // as done when the file starts, at once, but never moved.
  TickInput in;
  in.total_chunks = 10;
  in.done_chunks = 2;
  in.total_bytes = 40 * 1048576;
  in.transfer_bytes = 8 * 1048576;
  in.moved_bytes = 20 * 1048576;  // this record's count from the earlier link
  in.file_name = "f.bin";
  in.paths = {{"quic0", 500}};
  in.relay_limited = true;
  auto a = ticker.tick(e, in, t0 + 500ms);
  ASSERT_TRUE(a);
  EXPECT_TRUE(std::isnan(a->bytes_per_sec));  // not known yet: written as null, never a burst
  ASSERT_EQ(a->links.size(), 1u);
  EXPECT_DOUBLE_EQ(a->links[0].bytes_per_sec, 1000.0);  // a new path is measured from the cycle start
  EXPECT_EQ(a->elapsed_ms, 500);
  EXPECT_EQ(a->file_name, "f.bin");
  EXPECT_TRUE(a->relay_limited);
  EXPECT_TRUE(a->bottleneck.empty());

  // 4 MiB chunks every 800 ms (5 MiB/s): the rate is theirs, whatever the
  // resumed bytes added to the done count.
  in.paths = {{"quic0", 700}, {"quic1", 100}};
  auto b = ticker.tick(e, in, t0 + 750ms);
  ASSERT_TRUE(b);
  EXPECT_DOUBLE_EQ(b->links[0].bytes_per_sec, 800.0);
  EXPECT_NEAR(b->links[1].bytes_per_sec, 100.0 / 0.75, 1e-9);
  std::optional<ProgressEvent> last;
  for (int i = 1; i <= 8; ++i) {
    in.moved_bytes += 4 * 1048576;
    in.transfer_bytes += 4 * 1048576;
    last = ticker.tick(e, in, t0 + 750ms + i * 800ms);
  }
  ASSERT_TRUE(last);
  EXPECT_NEAR(last->bytes_per_sec, 5.0 * 1048576, 0.05 * 1048576);

  auto z = ticker.tick(e, idle, t0 + 8000ms);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->state, "hosting");
  EXPECT_EQ(z->total_chunks, 0);
  EXPECT_EQ(z->bytes_per_sec, 0.0);
  EXPECT_TRUE(z->file_name.empty());
  EXPECT_TRUE(z->links.empty());
  EXPECT_FALSE(ticker.tick(e, idle, t0 + 8250ms));  // exactly one zeroed event
  // The next batch measures anew.
  in.moved_bytes += 4 * 1048576;
  auto n = ticker.tick(e, in, t0 + 8500ms);
  ASSERT_TRUE(n);
  EXPECT_TRUE(std::isnan(n->bytes_per_sec));
}

// A receiver that came back is served by a new cycle, whose ticker starts
// with it: at 4 MiB chunks every 800 ms, ticking every 300 ms, the rate is
// known within two seconds of the first chunk (as a receiving page's is),
// never "—" for seconds while the bytes move; a rate of the link that
// stands still falls to 0.
TEST(HostTicker, ARateIsKnownWithinTwoSecondsOfTheFirstChunk) {
  const auto t0 = rt::SteadyClock::now();
  HostTicker ticker(t0);
  ProgressEvent e = event("id", "hosting");
  TickInput in;
  in.total_chunks = 10;
  in.total_bytes = 40 * 1048576;
  const auto chunks_at = [](std::chrono::milliseconds since) { return static_cast<std::uint64_t>(since / 800ms); };
  std::optional<std::chrono::milliseconds> known;
  for (auto at = 300ms; at <= 6000ms; at += 300ms) {
    // The first chunk is acknowledged 800 ms after the start.
    in.moved_bytes = chunks_at(at) * 4 * 1048576;
    in.transfer_bytes = static_cast<std::int64_t>(in.moved_bytes);
    auto ev = ticker.tick(e, in, t0 + at);
    ASSERT_TRUE(ev);
    if (!std::isnan(ev->bytes_per_sec) && !known) {
      known = at;
      // (The ticks see each chunk up to 300 ms late.)
      EXPECT_NEAR(ev->bytes_per_sec, 5.0 * 1048576, 0.75 * 1048576) << at.count();
    }
  }
  ASSERT_TRUE(known);
  EXPECT_LE(*known - 800ms, 2000ms) << known->count();
}

namespace {

// A host of nothing under `code` for `registry`, whose hub refuses every
// connection, trying again after `retry`.
HostTaskArgs unreachable_host(std::shared_ptr<SessionRegistry> registry, std::string id, std::string code,
                              agent::ReconnectPolicy retry) {
  HostTaskArgs a;
  a.transfer_id = std::move(id);
  a.signal_url = "ws://127.0.0.1:9/ws";
  a.code = std::move(code);
  a.registry = std::move(registry);
  a.hosted = agent::HostedFiles::create();
  a.retry = retry;
  return a;
}

}  // namespace

// A host whose route is refused for good (the TURN relay forced in LAN
// mode, or on the HTTPS transport: no path can keep this side's address
// from the peer): one "connecting", then "error" with the refusal's
// catalogue key, and hosting ends there instead of trying again.
TEST(HostSessionTask, ARouteRefusedForGoodEndsHostingSayingWhy) {
  const struct {
    bool lan;
    agent::TransportMode transport;
    const char* key;
    const char* said;
  } cases[] = {
      {true, agent::TransportMode::Auto, "status.turn_lan", "route policy 'TURN relay only' has no path in LAN mode"},
      {false, agent::TransportMode::Https, "status.turn_https",
       "route policy 'TURN relay only' has no path on the HTTPS (TCP) transport"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    rt::Runtime rt(2);
    auto registry = std::make_shared<SessionRegistry>();
    auto sub = registry->events().subscribe();
    HostTaskArgs a = unreachable_host(registry, "00000000000000000000000000000002", "REFUSEDTESTCODEABCDEFGH234567",
                                      agent::ReconnectPolicy{10ms, 20ms, std::chrono::seconds(0), 0});
    a.opts.lan = c.lan;
    a.opts.transport = c.transport;
    a.opts.force_turn = true;
    auto task = rt::spawn(rt.executor(), host_session_task(a));
    std::vector<ProgressEvent> seen;
    rt.block_on([&]() -> rt::Awaitable<void> {
      while (seen.size() < 2) seen.push_back(std::get<ProgressEvent>(co_await sub.next()));
    }());
    EXPECT_EQ(seen[0].state, "connecting");
    EXPECT_EQ(seen[1].state, "error");
    EXPECT_EQ(seen[1].error_key, c.key);
    EXPECT_TRUE(seen[1].error.starts_with(c.said)) << seen[1].error;
    for (int i = 0; i < 300 && !task.done(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(task.done()) << "hosting goes on after a refusal no attempt can mend";
    // The refusal stays the session's last event: a page that connects
    // later is told why, not that the host disconnected.
    const auto last = registry->snapshot_last_events();
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].state, "error");
    EXPECT_EQ(last[0].error_key, c.key);
    // The host's farewell to the hub runs on this runtime: it ends first.
    EXPECT_TRUE(rt::wait_for_cleanups_blocking(rt::SteadyClock::now() + 30s));
  }
}

// A host whose every route fails: each failed route gives
// "connecting" then "error" with the reason, and the waits between attempts
// grow (the join's back-off) instead of staying at the first one. Stopping
// the session takes its progress record out of the registry.
TEST(HostSessionTask, FailedRoutesBackOffAndAStoppedSessionLeavesNoRecord) {
  rt::Runtime rt(2);
  auto registry = std::make_shared<SessionRegistry>();
  auto sub = registry->events().subscribe();
  // The hub refuses the connection: a failure a later attempt may mend.
  HostTaskArgs a = unreachable_host(registry, "00000000000000000000000000000001", "BACKOFFTESTCODEABCDEFGH234567",
                                    agent::ReconnectPolicy{100ms, 400ms, std::chrono::seconds(0), 0});
  a.opts.transport = agent::TransportMode::Quic;
  registry->register_session(a.transfer_id, rt::spawn(rt.executor(), host_session_task(a)));
  std::vector<std::pair<std::string, rt::TimePoint>> seen;
  rt.block_on([&]() -> rt::Awaitable<void> {
    while (std::count_if(seen.begin(), seen.end(), [](const auto& s) { return s.first == "error"; }) < 4) {
      auto e = std::get<ProgressEvent>(co_await sub.next());
      if (e.state == "error") EXPECT_FALSE(e.error.empty());
      EXPECT_EQ(e.role, "sender");
      seen.emplace_back(e.state, rt::SteadyClock::now());
    }
  }());
  ASSERT_GE(seen.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(seen[i].first, i % 2 == 0 ? "connecting" : "error") << i;
  // After the third failure the wait is drawn from 200..400 ms.
  EXPECT_GE(seen[6].second - seen[5].second, 190ms);
  EXPECT_EQ(registry->progress_record_count(), 1u);
  registry->disconnect(a.transfer_id);
  for (int i = 0; i < 200 && registry->progress_record_count() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(registry->progress_record_count(), 0u);
  EXPECT_EQ(registry->snapshot_last_events().size(), 1u);
}
