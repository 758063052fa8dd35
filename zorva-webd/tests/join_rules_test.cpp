// The pure rules of joined and fan-out sessions and the SAS prompt.
#include <zorva/agent/fanout_lobby.hpp>
#include <zorva/agent/transfer_progress.hpp>

#include <gtest/gtest.h>

#include <cmath>

#include "../../zorva-agent/tests/fake_peer_conn.hpp"
#include "events/session_registry.hpp"
#include "host/fanout_host_task.hpp"
#include "host/host_session_task.hpp"
#include "join/join_session_task.hpp"
#include "join/sas_prompt.hpp"
#include "main/handlers.hpp"

using namespace zorva;
using namespace zorva::webd;
using namespace std::chrono_literals;

TEST(SasPrompt, DecisionTable) {
  const tag::Pin verified{"KEY", true, 1, 2};
  const tag::Pin unverified{"KEY", false, 1, 0};
  const tag::Pin other{"OTHER", true, 1, 2};
  const std::optional<std::string> key("KEY"), none;
  const struct {
    bool tag;
    std::optional<std::string> peer_key;
    std::optional<tag::Pin> pin;
    bool must;
    SasOutcome want;
  } rows[] = {
      {false, key, verified, false, SasOutcome::Plain},
      {false, none, std::nullopt, true, SasOutcome::Plain},
      {true, none, std::nullopt, false, SasOutcome::Plain},
      {true, none, unverified, false, SasOutcome::Plain},
      {true, none, verified, false, SasOutcome::KeyMissing},
      {true, key, std::nullopt, false, SasOutcome::FirstTime},
      {true, key, other, false, SasOutcome::KeyChanged},
      {true, key, unverified, false, SasOutcome::FirstTime},
      {true, key, verified, true, SasOutcome::Plain},
      {true, key, verified, false, SasOutcome::Confirm},
  };
  for (const auto& r : rows)
    EXPECT_EQ(decide_sas(r.tag, r.peer_key, r.pin, r.must), r.want)
        << r.tag << " " << r.peer_key.value_or("-") << " " << (r.pin ? r.pin->pubkey : "-") << " " << r.must;

  using L = agent::SecurityLevel;
  const struct {
    bool enforce;
    L level;
    bool peer_wants;
    bool must;
  } prompts[] = {
      {true, L::Simple, false, true},       {false, L::Simple, true, false},    {false, L::Paranoid, false, true},
      {false, L::Standard, false, false},   {false, L::Standard, true, true},
  };
  for (const auto& p : prompts) EXPECT_EQ(sas_must_prompt(p.enforce, p.level, p.peer_wants), p.must);
}

namespace {

struct PromptBench {
  rt::Runtime rt{2};
  std::shared_ptr<SessionRegistry> hub = std::make_shared<SessionRegistry>();
  std::shared_ptr<PendingSas> pending = std::make_shared<PendingSas>();
  std::shared_ptr<TagSlot> slot = std::make_shared<TagSlot>();
  std::vector<std::pair<std::string, std::string>> pinned;
  std::mutex m;
  int ids = 0;

  SasPromptServices services(std::chrono::milliseconds deadline) {
    SasPromptServices s;
    s.registry = hub;
    s.pending = pending;
    s.tag_slot = slot;
    s.get_pin = [](std::string_view) { return std::optional<tag::Pin>(); };
    s.pin_verified = [this](std::string_view t, std::string_view k) {
      std::lock_guard lk(m);
      pinned.emplace_back(t, k);
    };
    s.enforce = [] { return false; };
    s.deadline = deadline;
    s.new_id = [this] { return "prompt-" + std::to_string(++ids); };
    return s;
  }
};

}  // namespace

TEST(SasPrompt, APromptIsAnsweredOnceAndLeavesTheTableHoweverItEnds) {
  PromptBench b;
  agent::set_security_level(agent::SecurityLevel::Paranoid);
  {
    std::lock_guard lk(b.slot->m);
    b.slot->slot = TagTransferSlot{std::string("t#room"), "alice", false};
  }
  auto sub = b.hub->events().subscribe();
  agent::SasConfirmRequest q;
  q.sas = "1234 5678";
  q.code = "t#room";
  q.peer_identity = "KEY";
  q.role = true;
  q.relayed = true;
  auto prompt = std::make_shared<std::optional<bool>>();
  auto ex = b.rt.executor();
  auto task = rt::spawn(ex, [](agent::SasConfirmRequest q, SasPromptServices s, std::shared_ptr<std::optional<bool>> out)
                                -> rt::Awaitable<void> { *out = co_await confirm_sas_in_browser(q, s); }(
                                q, b.services(60s), prompt));
  auto shown = b.rt.block_on([&]() -> rt::Awaitable<WsEvent> { co_return co_await sub.next(); }());
  const auto& e = std::get<ProgressEvent>(shown);
  EXPECT_EQ(e.state, "sasConfirm");
  EXPECT_EQ(e.role, "receiving");
  EXPECT_EQ(e.transfer_id, "prompt-1");
  EXPECT_EQ(e.confirm_id, "prompt-1");
  EXPECT_EQ(e.peer_tag, "alice");
  EXPECT_TRUE(e.relay_limited);
  EXPECT_TRUE(e.first_time);
  EXPECT_TRUE(b.pending->answer("prompt-1", true));
  EXPECT_FALSE(b.pending->answer("prompt-1", false));
  b.rt.block_on(task.join());
  EXPECT_EQ(*prompt, std::optional<bool>(true));
  EXPECT_EQ(b.pinned, (std::vector<std::pair<std::string, std::string>>{{"alice", "KEY"}}));

  // Past its deadline, and when its session goes away: unconfirmed, gone.
  q.code = "plain-code";
  auto late = std::make_shared<std::optional<bool>>();
  auto timed = rt::spawn(ex, [](agent::SasConfirmRequest q, SasPromptServices s, std::shared_ptr<std::optional<bool>> out)
                                 -> rt::Awaitable<void> { *out = co_await confirm_sas_in_browser(q, s); }(
                                 q, b.services(50ms), late));
  b.rt.block_on(timed.join());
  EXPECT_EQ(*late, std::optional<bool>(false));
  EXPECT_FALSE(b.pending->answer("prompt-2", true));
  {
    auto dropped = rt::spawn(ex, [](agent::SasConfirmRequest q, SasPromptServices s) -> rt::Awaitable<void> {
      (void)co_await confirm_sas_in_browser(q, s);
    }(q, b.services(60s)));
    for (int i = 0; i < 500 && b.pending->size() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(b.pending->size(), 1u);
  }
  for (int i = 0; i < 500 && b.pending->size() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(b.pending->size(), 0u);
  EXPECT_FALSE(b.pending->answer("prompt-3", true));
  agent::set_security_level(agent::SecurityLevel::Standard);
}

TEST(SasPrompt, APromptAboutAPeerThatWentAwayIsWithdrawnWithTheReason) {
  PromptBench b;
  agent::set_security_level(agent::SecurityLevel::Paranoid);
  auto sub = b.hub->events().subscribe();
  auto ask = [&](std::string fingerprint, std::shared_ptr<std::optional<bool>> out) {
    agent::SasConfirmRequest q;
    q.sas = "1234 5678";
    q.code = "plain-code";
    q.peer_fingerprint = std::move(fingerprint);
    return rt::spawn(b.rt.executor(),
                     [](agent::SasConfirmRequest q, SasPromptServices s, std::shared_ptr<std::optional<bool>> out)
                         -> rt::Awaitable<void> { *out = co_await confirm_sas_in_browser(q, s); }(q, b.services(60s),
                                                                                                    out));
  };
  auto next = [&] { return std::get<ProgressEvent>(b.rt.block_on([&]() -> rt::Awaitable<WsEvent> { co_return co_await sub.next(); }())); };
  auto gone = std::make_shared<std::optional<bool>>();
  auto other = std::make_shared<std::optional<bool>>();
  auto first = ask("aa", gone);
  EXPECT_EQ(next().confirm_id, "prompt-1");
  auto second = ask("bb", other);
  EXPECT_EQ(next().confirm_id, "prompt-2");

  // Only the prompt about the peer that left goes, unconfirmed, and the page
  // is told why; nothing about an unknown or empty fingerprint.
  withdraw_sas_prompts(*b.hub, *b.pending, "", false, "left");
  withdraw_sas_prompts(*b.hub, *b.pending, "cc", false, "left");
  EXPECT_EQ(b.pending->size(), 2u);
  withdraw_sas_prompts(*b.hub, *b.pending, "aa", false, "the receiver did not confirm the security code");
  b.rt.block_on(first.join());
  EXPECT_EQ(*gone, std::optional<bool>(false));
  const ProgressEvent w = next();
  EXPECT_EQ(w.state, "sasWithdrawn");
  EXPECT_EQ(w.role, "sending");
  EXPECT_EQ(w.transfer_id, "prompt-1");
  EXPECT_EQ(w.confirm_id, "prompt-1");
  EXPECT_EQ(w.error, "the receiver did not confirm the security code");
  EXPECT_FALSE(b.pending->answer("prompt-1", true));
  EXPECT_TRUE(b.pending->answer("prompt-2", true));
  b.rt.block_on(second.join());
  EXPECT_EQ(*other, std::optional<bool>(true));
  agent::set_security_level(agent::SecurityLevel::Standard);
}

TEST(SasPrompt, APromptWhoseSessionEndsWhileItWaitsIsTakenDownOnce) {
  PromptBench b;
  agent::set_security_level(agent::SecurityLevel::Paranoid);
  auto sub = b.hub->events().subscribe();
  auto next = [&] { return std::get<ProgressEvent>(b.rt.block_on([&]() -> rt::Awaitable<WsEvent> { co_return co_await sub.next(); }())); };
  const struct {
    bool receiving;
    bool withdrawn_first;  // the peer's going was told with its reason first
    const char* role;
  } rows[] = {
      {true, false, "receiving"},
      {false, false, "sending"},
      {false, true, "sending"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.role) + (r.withdrawn_first ? " withdrawn first" : ""));
    agent::SasConfirmRequest q;
    q.sas = "1234 5678";
    q.code = "plain-code";
    q.peer_fingerprint = "aa";
    q.role = r.receiving;
    auto asking = rt::spawn(b.rt.executor(), [](agent::SasConfirmRequest q, SasPromptServices s) -> rt::Awaitable<void> {
      (void)co_await confirm_sas_in_browser(q, s);
    }(q, b.services(60s)));
    const ProgressEvent shown = next();
    ASSERT_EQ(shown.state, "sasConfirm");
    const std::string id = shown.confirm_id;
    if (r.withdrawn_first) {
      withdraw_sas_prompts(*b.hub, *b.pending, "aa", false, "the receiver left before the security code was confirmed");
      const ProgressEvent w = next();
      EXPECT_EQ(w.state, "sasWithdrawn");
      EXPECT_EQ(w.error, "the receiver left before the security code was confirmed");
    }
    // The session's task goes (its peer left, or this side stopped).
    asking.cancel();
    b.rt.block_on(asking.join());
    // A marker after the case: nothing else was sent before it.
    b.hub->events().send(progress_event("marker", "receiver", "connecting"));
    if (!r.withdrawn_first) {
      const ProgressEvent w = next();
      EXPECT_EQ(w.state, "sasWithdrawn");
      EXPECT_EQ(w.role, r.role);
      EXPECT_EQ(w.transfer_id, id);
      EXPECT_EQ(w.confirm_id, id);
      EXPECT_EQ(w.error, "");
      if (w.transfer_id == "marker") continue;
    }
    EXPECT_EQ(next().transfer_id, "marker");
    EXPECT_EQ(b.pending->size(), 0u);
    EXPECT_FALSE(b.pending->answer(id, true));
  }
  agent::set_security_level(agent::SecurityLevel::Standard);
}

TEST(HostRules, WhyAReceiverLeftThePrompt) {
  EXPECT_EQ(receiver_gone_reason(std::string("connection closed by peer: 0 (SAS not confirmed)")),
            "the receiver did not confirm the security code (SAS not confirmed)");
  EXPECT_EQ(receiver_gone_reason(std::string("connection closed by peer: 0 (the receiver did not confirm the security "
                                             "code (SAS not confirmed))")),
            "the receiver did not confirm the security code (SAS not confirmed)");
  EXPECT_EQ(receiver_gone_reason(std::string("connection timed out")),
            "the receiver left before the security code was confirmed");
  EXPECT_EQ(receiver_gone_reason(std::nullopt), "the receiver left before the security code was confirmed");
}

// The refusal texts both sides end with, as the engine words them, and the
// catalogue key each page shows: who refused, seen from which side.
TEST(HostRules, WhoRefusedTheSecurityCode) {
  const struct {
    std::string text;
    bool receiving;
    std::string key;
  } cases[] = {
      {"peer error: sas_rejected the sender did not confirm the security code (SAS not confirmed)", true,
       "sas.refused_by_sender"},
      {"aborted receive: the security code (SAS) was not confirmed \xe2\x80\x94 if the two codes differ, a "
       "man-in-the-middle is relaying your transfer",
       true, "sas.refused_by_you"},
      {"peer error: sas_rejected the receiver did not confirm the security code (SAS not confirmed)", false,
       "sas.refused_by_receiver"},
      {"aborted send: the security code (SAS) was not confirmed \xe2\x80\x94 if the two codes differ, a "
       "man-in-the-middle is relaying your transfer",
       false, "sas.refused_by_you_hosting"},
      {"connect: timed out waiting for the peer", true, ""},
      {"the receiver left before the security code was confirmed", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sas_refusal_key(c.text, c.receiving), c.key) << c.text;
  ProgressEvent e = progress_event("t", "receiver", "error");
  session_error_code(e, Error(cases[0].text));
  EXPECT_EQ(e.error, cases[0].text);
  EXPECT_EQ(e.error_key, "sas.refused_by_sender");
}

TEST(JoinTicker, WhatEachTickPublishes) {
  const auto t0 = rt::SteadyClock::now();
  JoinTicker t(t0);
  JoinTickInput idle;
  // Before any file: nothing, and the rate is measured from this tick on.
  EXPECT_FALSE(t.tick("id", idle, "", "", t0 - 1s));
  EXPECT_FALSE(t.tick("id", idle, "", "", t0));
  JoinTickInput moving;
  moving.total_chunks = 4;
  moving.done_chunks = 1;
  moving.total_bytes = 4000;
  moving.done_bytes = 1000;
  moving.moved_bytes = 1000;
  moving.file_name = "f.bin";
  auto e = t.tick("id", moving, "1234 5678", "ice", t0 + 1s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->state, "downloading");
  EXPECT_EQ(e->role, "receiver");
  EXPECT_EQ(e->file_name, "f.bin");
  EXPECT_EQ(e->sas, "1234 5678");
  EXPECT_EQ(e->path, "ice");
  // One step says no rate yet (written as null), never a burst's.
  EXPECT_TRUE(std::isnan(e->bytes_per_sec));
  EXPECT_EQ(e->elapsed_ms, 1000);
  // The rate is that of the bytes that moved: 2000 a second over the steps,
  // whatever the bytes held already added to the done count at once.
  for (int i = 2; i <= 5; ++i) {
    moving.moved_bytes += 2000;
    moving.done_bytes += i == 2 ? 50000 : 2000;
    e = t.tick("id", moving, "1234 5678", "ice", t0 + i * 1s);
  }
  ASSERT_TRUE(e);
  EXPECT_NEAR(e->bytes_per_sec, 2000.0, 1e-6);
  // A speed test wins over the file counters.
  JoinTickInput probe = moving;
  probe.speed_test = true;
  e = t.tick("id", probe, "", "", t0 + 6s);
  EXPECT_EQ(e->state, "speedtest");
  EXPECT_EQ(e->elapsed_ms, 6000);
  // Idle again: the result, once per change, only when at least 1.
  JoinTickInput result;
  result.speed_test_bps = 5000;
  e = t.tick("id", result, "s", "p", t0 + 7s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->state, "speedtestResult");
  EXPECT_DOUBLE_EQ(e->bytes_per_sec, 5000.0);
  EXPECT_FALSE(t.tick("id", result, "s", "p", t0 + 8s));
  result.speed_test_bps = 0;
  EXPECT_FALSE(t.tick("id", result, "s", "p", t0 + 9s));
  result.speed_test_bps = 5000;
  EXPECT_TRUE(t.tick("id", result, "s", "p", t0 + 10s));
  // A new batch measures anew.
  e = t.tick("id", moving, "", "", t0 + 11s);
  ASSERT_TRUE(e);
  EXPECT_TRUE(std::isnan(e->bytes_per_sec));
}

// A receive of 4 MiB chunks at 10 MiB/s, ticked every 250 ms: its rate is
// known within 1.5 s of the first chunk (not 3 s), and is what arrives;
// bytes that stand still say how long once that is 5 s, with no rate, while
// bytes still arriving of a chunk on its way are no stall; the first bytes
// after a stall or a lost link start a new rate that never counts the wait.
TEST(JoinTicker, SaysARateSoonAWaitAfterFiveSecondsAndNoRateThatCountsAWait) {
  const auto t0 = rt::SteadyClock::now();
  JoinTicker t(t0);
  const double mib = 1048576, truth = 10 * mib;
  JoinTickInput in;
  in.total_chunks = 200;
  in.total_bytes = 800 * 1048576;
  in.file_name = "big.bin";
  auto now = t0;
  // Runs the ticks for `span`, a chunk every 400 ms while `moving` (the
  // first `first_after` after the start); what each tick published.
  const auto run = [&](std::chrono::milliseconds span, bool moving, std::chrono::milliseconds first_after = 400ms) {
    std::vector<std::pair<std::chrono::milliseconds, ProgressEvent>> out;
    const auto from = now;
    auto next = from + first_after;
    for (auto at = 250ms; at <= span; at += 250ms) {
      now = from + at;
      while (moving && next <= now) {
        in.arrived_bytes += 4 * 1048576;
        in.moved_bytes += 4 * 1048576;
        in.done_bytes += 4 * 1048576;
        in.done_chunks += 1;
        next += 400ms;
      }
      auto e = t.tick("id", in, "", "https", now);
      EXPECT_TRUE(e);
      if (e) out.emplace_back(at, *e);
    }
    return out;
  };
  const auto known = [](const ProgressEvent& e) { return !std::isnan(e.bytes_per_sec); };
  // The first chunk lands 400 ms in: a rate by 1.9 s at the latest, then
  // the true one.
  auto ticks = run(6s, true);
  for (const auto& [at, e] : ticks) {
    EXPECT_EQ(e.stalled_ms, 0) << at.count();
    if (at >= 1900ms) {
      EXPECT_TRUE(known(e)) << at.count();
      EXPECT_NEAR(e.bytes_per_sec, truth, truth * 0.15) << at.count();
    }
  }
  // The host stands still for 8 s: a rate that falls, then none, and the
  // wait from 5 s on.
  ticks = run(8s, false);
  for (const auto& [at, e] : ticks) {
    if (at < 5000ms) {
      EXPECT_EQ(e.stalled_ms, 0) << at.count();
    } else {
      EXPECT_GE(e.stalled_ms, 5000) << at.count();
      EXPECT_LE(e.stalled_ms, at.count() + 400) << at.count();
      EXPECT_FALSE(known(e)) << at.count();
      EXPECT_EQ(e.state, "downloading");
    }
  }
  // Bytes come again: no wait, and the rate, once known, is what arrives.
  ticks = run(4s, true, 100ms);
  for (const auto& [at, e] : ticks) {
    EXPECT_EQ(e.stalled_ms, 0) << at.count();
    if (known(e)) EXPECT_NEAR(e.bytes_per_sec, truth, truth * 0.15) << at.count();
    if (at >= 1600ms) EXPECT_TRUE(known(e)) << at.count();
  }
  // A chunk on its way over a slow path: its bytes arrive while no chunk
  // is whole for 8 s, which is no stall, and they show as they come.
  for (int i = 0; i < 32; ++i) {
    now += 250ms;
    in.arrived_bytes += 131072;
    const auto e = t.tick("id", in, "", "https", now);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->stalled_ms, 0) << i;
    EXPECT_EQ(e->transfer_bytes, in.done_bytes + (i + 1) * 131072) << i;
  }
  // A lost link: 20 s without ticks, then the next link's chunks; their
  // rate counts none of the time between.
  t.link_lost();
  now += 20s;
  ticks = run(4s, true, 600ms);
  for (const auto& [at, e] : ticks) {
    EXPECT_EQ(e.stalled_ms, 0) << at.count();
    if (known(e)) EXPECT_NEAR(e.bytes_per_sec, truth, truth * 0.15) << at.count();
  }
  EXPECT_TRUE(known(ticks.back().second));
  // Every byte came: nothing is awaited, however long it stays so.
  in.done_bytes = in.total_bytes;
  ticks = run(8s, false);
  for (const auto& [at, e] : ticks) EXPECT_EQ(e.stalled_ms, 0) << at.count();
}

TEST(JoinRules, TextsAndNames) {
  const struct {
    std::string in, want;
  } names[] = {{"a/b/c.bin", "c.bin"}, {"C:\\x\\y.txt", "y.txt"}, {"bare", "bare"}, {"dir/", ""}, {"", ""}};
  for (const auto& n : names) EXPECT_EQ(agent::last_component(n.in), n.want) << n.in;

  for (auto [room, tag] : {std::pair<std::string, std::string>{"ABC#3", "3"}, {"a#b#c", "c"}, {"plain", "plain"}})
    EXPECT_EQ(agent::fanout_room_tag(room), tag);
  EXPECT_EQ(join_route_word(agent::kPathHttps, true), "https-relay");
  EXPECT_EQ(join_route_word(agent::kPathHttps, false), "https");
  EXPECT_EQ(join_route_word(agent::kPathQuic, true), "relay");
  EXPECT_EQ(join_route_word(agent::kPathQuic, false), "ice");
}

TEST(JoinEvents, WhatTheEnginesNewsPublishes) {
  // A link's state: the event, its route word and the reason of a retry.
  agent::JoinConnected relayed_https;
  relayed_https.sas = "1234 5678";
  relayed_https.path_kind = agent::kPathHttps;
  relayed_https.relayed = true;
  relayed_https.ipv6 = true;
  agent::JoinConnected direct;
  direct.path_kind = agent::kPathQuic;
  const struct {
    agent::JoinStatus status;
    std::string state, path, reason, sas;
    bool reconnecting, ipv6;
  } links[] = {
      {agent::JoinAttempt{2}, "connecting", "", "", "", false, false},
      {agent::JoinReconnecting{"peer left", std::chrono::milliseconds(500), 3}, "connecting", "", "peer left", "", true,
       false},
      {relayed_https, "connected", "https-relay", "", "1234 5678", false, true},
      {direct, "connected", "ice", "", "", false, false},
  };
  for (const auto& c : links) {
    const ProgressEvent e = join_status_event("id", c.status);
    EXPECT_EQ(e.state, c.state);
    EXPECT_EQ(e.role, "receiver");
    EXPECT_EQ(e.path, c.path);
    EXPECT_EQ(e.reason, c.reason);
    EXPECT_EQ(e.error, c.reason);
    EXPECT_EQ(e.sas, c.sas);
    EXPECT_EQ(e.reconnecting, c.reconnecting);
    EXPECT_EQ(e.ipv6, c.ipv6);
  }

  // A finished file's average, of the bytes that came in its time (a file
  // resumed after a lost link held some already), however short that was;
  // none only for a file of which nothing came over the link.
  const struct {
    std::int64_t bytes, us, moved;
    double rate;
    std::int64_t ms;
  } files[] = {{4000, 2000000, 4000, 2000.0, 2000}, {4000, 2000000, 1000, 500.0, 2000},
               {1024, 400, 1024, 2560000.0, 0},  // a small file in under a millisecond
               {4000, 0, 4000, 4e9, 0},          // no measurable time: a microsecond
               {0, 10, 0, 0.0, 0},               // an empty file
               {4000, 3000, 0, 0.0, 3}};         // held whole from before
  for (const auto& f : files) {
    const ProgressEvent e = file_ready_event("id", agent::SavedFile{"dir/sub/f.bin", "/out/dir/sub/f.bin", {}}, f.bytes,
                                             f.us, f.moved);
    EXPECT_EQ(e.state, "fileReady");
    EXPECT_EQ(e.file_name, "dir/sub/f.bin");
    EXPECT_EQ(e.saved_as, "");
    EXPECT_EQ(e.total_bytes, f.bytes);
    EXPECT_EQ(e.elapsed_ms, f.ms);
    EXPECT_DOUBLE_EQ(e.bytes_per_sec, f.rate) << f.bytes << " in " << f.us << " us";
  }
  // A file saved under a numbered name names its row as offered, the name
  // it was saved under and why; one found at a numbered name by its bytes
  // has no why.
  using Why = agent::NameInTheWay;
  const struct {
    agent::SavedFile file;
    std::string saved_as, key, in_the_way;
  } named[] = {
      {{"set/g1.bin", "/out/set/g1 (1).bin", Why{Why::Kind::SideName, "g1.bin.zorva"}}, "g1 (1).bin",
       "client.side_name_not_ours", "g1.bin.zorva"},
      {{"share/doc", "/out/share/doc (1)", Why{Why::Kind::NameTaken, "doc"}}, "doc (1)", "client.name_exists", "doc"},
      {{"x.bin", "/out/x (2).bin", std::nullopt}, "x (2).bin", "", ""},
      {{"y.bin", "/out/y.bin", std::nullopt}, "", "", ""},
  };
  for (const auto& n : named) {
    const ProgressEvent e = file_ready_event("id", n.file, 10, 10, 10);
    EXPECT_EQ(e.file_name, n.file.offered);
    EXPECT_EQ(e.saved_as, n.saved_as) << n.file.path;
    EXPECT_EQ(e.in_the_way_key, n.key) << n.file.path;
    EXPECT_EQ(e.in_the_way, n.in_the_way) << n.file.path;
  }

  // The catalog: one row per file with its index, and the sizes summed.
  std::vector<signal::FileManifest> offered(2);
  offered[0].name = "a";
  offered[0].size = 10;
  offered[1].name = "b";
  offered[1].size = 5;
  offered[1].rel_path = "d/b";
  offered[1].pending = true;
  const ProgressEvent cat = catalog_event("id", "s", "relay", offered);
  EXPECT_EQ(cat.state, "catalog");
  EXPECT_EQ(cat.sas, "s");
  EXPECT_EQ(cat.path, "relay");
  EXPECT_EQ(cat.total_bytes, 15);
  ASSERT_EQ(cat.files.size(), 2u);
  EXPECT_EQ(cat.files[1].index, 1u);
  EXPECT_EQ(cat.files[1].rel_path, "d/b");
  EXPECT_TRUE(cat.files[1].hashing);
}

// The link's state through a session: once a link is lost, the page reads
// the reconnecting line (chosen from the failure's kind) until a link is
// up again, and no tick may tell progress meanwhile; the link that comes
// back says so. A link the host closed because a file changed there was
// not lost: its line says why, before and after the next link, and never
// that the link came back.
TEST(JoinLinkStates, ALostLinkIsSaidUntilTheNextLinkAndStopsTheProgressTicks) {
  using agent::ErrorCode;
  const auto lost = [](std::string text, ErrorCode kind, bool absent = false) {
    agent::JoinReconnecting r{std::move(text), std::chrono::milliseconds(800), 1};
    r.kind = kind;
    r.host_absent = absent;
    return agent::JoinStatus{r};
  };
  agent::JoinConnected link;
  link.sas = "1234 5678";
  agent::JoinReconnecting host_changed{"the sender closed the link: a file changed at the sender while it was sent",
                                       std::chrono::milliseconds(600), 4};
  host_changed.kind = ErrorCode::ConnectionLost;
  host_changed.host_end = agent::LinkEnd::SourceChanged;
  const agent::JoinStatus changed{host_changed};
  const struct {
    agent::JoinStatus status;
    std::string state, reason_key, reason;
    bool reconnecting, link_up;
  } steps[] = {
      {agent::JoinAttempt{1}, "connecting", "", "", false, false},
      {link, "connected", "", "", false, true},
      {lost("connection lost: link closed", ErrorCode::ConnectionLost), "connecting", "reconnect.lost",
       "connection lost: link closed", true, false},
      // The attempt after the loss says it again.
      {agent::JoinAttempt{2}, "connecting", "reconnect.lost", "connection lost: link closed", true, false},
      {lost("timed out waiting for peer", ErrorCode::Timeout, true), "connecting", "reconnect.host_absent",
       "timed out waiting for peer", true, false},
      {agent::JoinAttempt{3}, "connecting", "reconnect.host_absent", "timed out waiting for peer", true, false},
      {link, "connected", "reconnect.back", "", false, true},
      // A link that came back is no loss any more.
      {lost("control closed: The TLS connection was non-properly terminated.", ErrorCode::ControlStream),
       "connecting", "reconnect.lost", "control closed: The TLS connection was non-properly terminated.", true, false},
      {link, "connected", "reconnect.back", "", false, true},
      {changed, "connecting", "reconnect.host_changed", "", true, false},
      {agent::JoinAttempt{5}, "connecting", "reconnect.host_changed", "", true, false},
      {link, "connected", "reconnect.host_changed", "", false, true},
      {agent::JoinAttempt{6}, "connecting", "", "", false, false},
  };
  JoinLinkState state;
  EXPECT_FALSE(state.link_up());
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE("step " + std::to_string(n++));
    const ProgressEvent e = state.on_status("id", s.status);
    EXPECT_EQ(e.transfer_id, "id");
    EXPECT_EQ(e.state, s.state);
    EXPECT_EQ(e.reason_key, s.reason_key);
    EXPECT_EQ(e.reason, s.reason);
    EXPECT_EQ(e.reconnecting, s.reconnecting);
    EXPECT_EQ(state.link_up(), s.link_up);
  }
}

// The line of a reconnect and the reason under it come from the failure's
// kind, whatever its words say (a file or folder name among them); a kind
// that no text of the catalogue says keeps its words for the reason.
TEST(JoinLinkStates, TheReconnectLineComesFromTheFailuresKind) {
  using agent::ErrorCode;
  const struct {
    ErrorCode kind;
    bool absent;
    const char* key;
    const char* reason_key;
  } rows[] = {
      {ErrorCode::ConnectionLost, false, "reconnect.lost", "reason.link_closed"},
      {ErrorCode::ControlStream, false, "reconnect.lost", "reason.control_closed"},
      {ErrorCode::Eof, false, "reconnect.lost", "reason.ended_early"},
      {ErrorCode::Quic, false, "reconnect.lost", "reason.quic"},
      {ErrorCode::IncompleteTransfer, false, "reconnect.lost", "reason.incomplete"},
      {ErrorCode::CodeInUse, false, "reconnect.lost", "reason.code_in_use"},
      {ErrorCode::Timeout, false, "reconnect.silent", "reason.no_answer"},
      {ErrorCode::Timeout, true, "reconnect.host_absent", "reason.host_absent"},
      {ErrorCode::ConnectionLost, true, "reconnect.host_absent", "reason.host_absent"},
      {ErrorCode::PeerGone, false, "reconnect.host_gone", "reason.host_left"},
      {ErrorCode::PeerError, false, "reconnect.host_error", ""},
      {ErrorCode::Signal, false, "reconnect.no_hub", "reason.no_hub"},
      {ErrorCode::RateLimited, false, "reconnect.rate_limited", "reason.hub_busy"},
      {ErrorCode::Unknown, false, "reconnect.lost", ""},
  };
  for (const auto& r : rows) {
    for (const char* words : {"connection lost: link closed", "signal timeout peer gone", ""}) {
      agent::JoinReconnecting rec{words, std::chrono::milliseconds(0), 1};
      rec.kind = r.kind;
      rec.host_absent = r.absent;
      EXPECT_EQ(agent::link_loss_key(rec), r.key) << agent::error_code_name(r.kind) << " " << words;
      const ProgressEvent e = join_status_event("id", rec);
      EXPECT_EQ(e.reason_key, r.key);
      EXPECT_EQ(e.reason_text_key, r.reason_key) << agent::error_code_name(r.kind) << " " << words;
      EXPECT_EQ(e.reason, words);
    }
  }
  // An end after the budget names its reason from the failure's class and
  // the room wait's own code, never from its words.
  EXPECT_EQ(agent::link_loss_reason_key(Error("timed out waiting for peer", agent::kPeerNeverCame)), "reason.host_absent");
  EXPECT_EQ(agent::link_loss_reason_key(core::error_as(ErrorCode::Timeout, "quic handshake: connection lost")),
            "reason.no_answer");
  EXPECT_EQ(agent::link_loss_reason_key(Error("connection lost: link closed")), "reason.link_closed");
  // A link that timed out (nothing came for the chunk time-out) is said as
  // timed out, whatever its words.
  EXPECT_EQ(agent::link_loss_reason_key(core::error_as(ErrorCode::Timeout, "connection lost: no chunk record for 30s")),
            "reason.no_answer");
}

// How a host ended a receive on purpose, in the page's words: by its code,
// whatever words came with it.
TEST(JoinLinkStates, TheHostsOwnEndHasItsKey) {
  using agent::LinkEnd;
  const struct {
    LinkEnd end;
    const char* key;
  } rows[] = {
      {LinkEnd::SenderStopped, "client.host_stopped"}, {LinkEnd::SasRejected, "sas.refused_by_sender"},
      {LinkEnd::Refused, "client.host_refused"},       {LinkEnd::FingerprintChanged, "client.host_refused"},
      {LinkEnd::SourceChanged, ""},                    {LinkEnd::Failed, ""},
      {LinkEnd::Done, ""},                             {LinkEnd::None, ""},
  };
  for (const auto& r : rows) EXPECT_EQ(host_end_key(r.end), r.key) << static_cast<int>(r.end);
}

TEST(FanoutReceivers, RowsAndNoticesOfOneCycle) {
  const auto t0 = rt::SteadyClock::now();
  FanoutReceivers list;
  EXPECT_TRUE(list.tick(t0).rows.empty());
  auto one = std::make_shared<agent::TransferProgress>();
  auto two = std::make_shared<agent::TransferProgress>();
  one->add_notices({"first a", "first b"});
  two->add_notices({"second"});
  list.add("3", "1111 2222", one, false);
  list.add("c", "3333 4444", two, true);
  one->total_bytes = 1000;
  one->done_bytes = 500;
  two->total_bytes = 0;
  two->done_bytes = 10;
  auto t = list.tick(t0 + 1s);
  EXPECT_EQ(agent::notice_texts(t.notices), (std::vector<std::string>{"first a", "first b", "second"}));
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(t.rows[0].tag, "3");
  EXPECT_DOUBLE_EQ(t.rows[0].frac, 0.5);
  // No rate before the count has moved for a while (the page shows "—",
  // not 0 while the share rises).
  EXPECT_TRUE(std::isnan(t.rows[0].bytes_per_sec)) << t.rows[0].bytes_per_sec;
  EXPECT_DOUBLE_EQ(t.rows[1].frac, 0.0);
  EXPECT_TRUE(std::isnan(t.rows[1].bytes_per_sec)) << "no batch";
  EXPECT_FALSE(t.rows[1].done);
  EXPECT_TRUE(t.rows[1].relayed);
  // A count that steps (chunks acknowledged) between the ticks reads as its
  // rate at every tick, not as naught and a burst by turns; what the
  // receiver held already (counted as done at once, never moved) is not
  // part of it.
  for (int i = 1; i <= 40; ++i) {
    const std::uint64_t moved = static_cast<std::uint64_t>((i * 300) / 800) * 4000;  // 4000 bytes every 0.8 s
    one->moved_bytes = moved;
    one->done_bytes = 500 + moved + (i >= 20 ? 400000 : 0);
    t = list.tick(t0 + 1s + i * 300ms);
    // Known within two seconds of the first step (seen at i = 3).
    if (i >= 9) EXPECT_FALSE(std::isnan(t.rows[0].bytes_per_sec)) << i;
    if (i * 300 >= 4000) {
      EXPECT_NEAR(t.rows[0].bytes_per_sec, 5000.0, 5000.0 * 0.15) << i;
    }
  }
  EXPECT_TRUE(t.notices.empty());
  // A batch that ended starts again; more than the total shows as done; a
  // receiver that took every file and has no batch shows done.
  one->total_bytes = 0;
  (void)list.tick(t0 + 13s);
  one->total_bytes = 1000;
  one->moved_bytes += 4000;
  two->total_bytes = 5;
  t = list.tick(t0 + 14s);
  EXPECT_TRUE(std::isnan(t.rows[0].bytes_per_sec)) << t.rows[0].bytes_per_sec;
  EXPECT_DOUBLE_EQ(t.rows[1].frac, 1.0);
  EXPECT_FALSE(t.rows[1].done) << "its batch runs";
  two->total_bytes = 0;
  two->done_bytes = 0;
  t = list.tick(t0 + 15s);
  EXPECT_DOUBLE_EQ(t.rows[1].frac, 0.0) << "between batches, nothing finished";
  EXPECT_FALSE(t.rows[1].done);
  two->finished_transfers = 1;
  t = list.tick(t0 + 16s);
  EXPECT_DOUBLE_EQ(t.rows[1].frac, 1.0);
  EXPECT_TRUE(t.rows[1].done);
  EXPECT_TRUE(std::isnan(t.rows[1].bytes_per_sec));
}

// A receiver whose link ended, by the code of its receiver's close or by the
// engine's word that it went silent: one that said it stopped before it took
// every file is `stopped` for as long as the cycle runs, with the share it
// had reached and no rate; one that took every file is done whatever it
// said; one whose link ended otherwise before that (another end, or silent,
// its session still holding the link) is no longer connected, with the share
// and no rate as well. A link that stands is connected.
TEST(FanoutReceivers, AReceiverThatStoppedSaysSo) {
  using agent::LinkEnd;
  const struct {
    const char* what;
    LinkEnd end;
    bool silent;
    bool finished;
    bool stopped;
    bool connected;
  } cases[] = {
      {"stopped mid-file", LinkEnd::ReceiverStopped, false, false, true, false},
      {"stopped after taking every file", LinkEnd::ReceiverStopped, false, true, false, false},
      {"done", LinkEnd::Done, false, true, false, false},
      {"refused the code", LinkEnd::SasRejected, false, false, false, false},
      {"went silent mid-file", LinkEnd::None, true, false, false, false},
      {"went silent after taking every file", LinkEnd::None, true, true, false, false},
      {"the link stands", LinkEnd::None, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto t0 = rt::SteadyClock::now();
    FanoutReceivers list;
    auto progress = std::make_shared<agent::TransferProgress>();
    auto link = std::make_shared<zorva::test::CountingPeerConn>(1, transport::LinkCounts{});
    auto other = std::make_shared<agent::TransferProgress>();
    list.add("a", "1111 2222", progress, false, link);
    // The other receiver's session holds its link all along.
    auto other_link = std::make_shared<zorva::test::CountingPeerConn>(1, transport::LinkCounts{});
    list.add("b", "3333 4444", other, false, other_link);
    progress->total_bytes = 1000;
    other->total_bytes = 1000;
    for (int i = 1; i <= 20; ++i) {
      progress->done_bytes = progress->moved_bytes = static_cast<std::uint64_t>(i) * 20;
      other->done_bytes = other->moved_bytes = static_cast<std::uint64_t>(i) * 20;
      (void)list.tick(t0 + i * 300ms);
    }
    // Its session ends with the link: the batch's counts go. A link that
    // went silent is said so by the engine while its session still holds
    // it.
    if (c.end != LinkEnd::None) link->peer_closed_with(agent::link_end_code(c.end));
    if (c.silent) link->went_silent();
    progress->total_bytes = 0;
    progress->done_bytes = 0;
    if (c.finished) progress->finished_transfers = 1;
    const bool gone = !c.connected && !c.stopped && !c.finished;
    for (int i = 21; i <= 30; ++i) {
      other->done_bytes = other->moved_bytes = static_cast<std::uint64_t>(i) * 20;
      const auto t = list.tick(t0 + i * 300ms);
      ASSERT_EQ(t.rows.size(), 2u);
      EXPECT_EQ(t.rows[0].stopped, c.stopped) << i;
      EXPECT_EQ(t.rows[0].done, c.finished) << i;
      EXPECT_EQ(t.rows[0].connected, c.connected) << i;
      EXPECT_DOUBLE_EQ(t.rows[0].frac, c.stopped || gone ? 0.4 : c.finished ? 1.0 : 0.0) << i;
      EXPECT_TRUE(std::isnan(t.rows[0].bytes_per_sec)) << i;
      EXPECT_FALSE(t.rows[1].stopped);
      EXPECT_TRUE(t.rows[1].connected);
      EXPECT_FALSE(std::isnan(t.rows[1].bytes_per_sec)) << "the other receiver's rate goes on";
    }
  }
}

// A link that only the list holds (its session let it go) is let go at the
// second tick that finds it so, and its row is no longer connected (but not
// stopped), with the share it had reached; a stop its receiver tells
// between those ticks is still said.
TEST(FanoutReceivers, ALinkItsSessionLetGoIsLetGo) {
  for (const bool stop_told : {false, true}) {
    SCOPED_TRACE(stop_told ? "a stop told after the session let the link go" : "no end told");
    const auto t0 = rt::SteadyClock::now();
    FanoutReceivers list;
    auto progress = std::make_shared<agent::TransferProgress>();
    auto link = std::make_shared<zorva::test::CountingPeerConn>(1, transport::LinkCounts{});
    const std::weak_ptr<zorva::test::CountingPeerConn> held = link;
    list.add("a", "1111 2222", progress, false, link);
    progress->total_bytes = 1000;
    progress->done_bytes = progress->moved_bytes = 400;
    (void)list.tick(t0);
    (void)list.tick(t0 + 300ms);
    EXPECT_FALSE(held.expired()) << "while its session holds it";
    // Its session ends and lets the link go.
    progress->total_bytes = 0;
    progress->done_bytes = 0;
    zorva::test::CountingPeerConn* const conn = link.get();
    link.reset();
    auto t = list.tick(t0 + 600ms);
    ASSERT_FALSE(held.expired()) << "its receiver's close may still come";
    EXPECT_FALSE(t.rows[0].stopped);
    if (stop_told) conn->peer_closed_with(agent::link_end_code(agent::LinkEnd::ReceiverStopped));
    t = list.tick(t0 + 900ms);
    EXPECT_TRUE(held.expired());
    EXPECT_EQ(t.rows[0].stopped, stop_told);
    EXPECT_FALSE(t.rows[0].connected);
    t = list.tick(t0 + 1200ms);
    EXPECT_EQ(t.rows[0].stopped, stop_told);
    EXPECT_FALSE(t.rows[0].connected);
    EXPECT_DOUBLE_EQ(t.rows[0].frac, 0.4);
    EXPECT_TRUE(std::isnan(t.rows[0].bytes_per_sec));
  }
}
