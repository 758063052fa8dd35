/*
 * Pins the JSON text a page receives for progress and tag events, the error members that failures
 * and route refusals add, the label chosen for a transfer's bottleneck, and the rate read from a
 * stepping byte count. The golden tables fill an event, pass it through ws_event_to_json and
 * compare strings, so member order, number form and omitted members all count. The bottleneck rows
 * build stage counters for one side and send them through classify_bottleneck and
 * bottleneck_label. Only the rate test depends on call order, because one MovedRate carries its
 * history from sample to sample.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "events/ws_event.hpp"

#include <zorva/agent/route_choice.hpp>

using namespace zorva::webd;
using zorva::Error;

namespace {

// Uses EXPECT because a gtest ASSERT cannot stand in a function that returns a value. On failure
// the empty string goes back, so the caller's comparison fails too instead of reading an empty
// result.
std::string json_of(const WsEvent& e) {
  auto r = ws_event_to_json(e);
  EXPECT_TRUE(r);
  return r ? *r : std::string();
}

ProgressEvent base() {
  ProgressEvent e;
  e.transfer_id = "0123456789abcdef0123456789abcdef";
  e.role = "sender";
  e.state = "hosting";
  return e;
}

}  // namespace

TEST(WsEventJson, ProgressGoldenTable) {
  struct Case {
    const char* what;
    ProgressEvent event;
    const char* json;
  };
  // The opening that base() produces, up to and including the comma; a row holds only what
  // follows. A change to the three members set in base() must be made here as well.
  const std::string head =
      R"({"kind":"Progress","transferId":"0123456789abcdef0123456789abcdef","role":"sender","state":"hosting",)";
  std::vector<Case> cases;
  // Names, counts, the rate and relayLimited are written even at their defaults, whereas the
  // optional members vanish when unset. A zero rate keeps its decimal point, as 0.0.
  cases.push_back({"every conditional member unset", base(),
                   R"("fileName":"","totalBytes":0,"transferBytes":0,"totalChunks":0,"doneChunks":0,"bytesPerSec":0.0,"relayLimited":false})"});
  {
    auto e = base();
    // JSON has no form for NaN or infinity, so such a rate goes out as null and the member itself
    // stays.
    e.bytes_per_sec = std::numeric_limits<double>::quiet_NaN();
    e.ipv6 = false;
    e.relay_limited = true;
    cases.push_back({"NaN rate, relayLimited true, ipv6 false left out", e,
                     R"("fileName":"","totalBytes":0,"transferBytes":0,"totalChunks":0,"doneChunks":0,"bytesPerSec":null,"relayLimited":true})"});
  }
  {
    auto e = base();
    e.bytes_per_sec = std::numeric_limits<double>::infinity();
    cases.push_back({"infinite rate", e,
                     R"("fileName":"","totalBytes":0,"transferBytes":0,"totalChunks":0,"doneChunks":0,"bytesPerSec":null,"relayLimited":false})"});
  }
  {
    auto e = base();
    e.file_name = "a \"b\".bin";
    e.total_bytes = -1;
    // This is 2^53 + 1, which a double cannot hold: a writer that went through one would print a
    // last digit of 2 instead of 3.
    e.transfer_bytes = 9007199254740993;
    e.total_chunks = 3;
    e.done_chunks = 2;
    e.bytes_per_sec = 1.5e-7;
    e.elapsed_ms = 250;
    e.sas = "12345678";
    e.confirm_id = "c";
    e.path = "ice";
    e.ipv6 = true;
    e.reconnecting = true;
    e.reason = "r";
    e.bottleneck = "network";
    e.error = "x";
    e.error_code = "upgradeRequired";
    e.error_reason_key = "client.refusal_cannot_read";
    e.files = {FileRow{0, "n", 5, "", false, 0}, FileRow{1, "m", 7, "d/m", true, 40}};
    e.links = {LinkRate{"quic0", 100.0}};
    // The trailing flags are done, stopped and connected. The first two are written only when true
    // and connected only when false, so the first row, which leaves the last two at their
    // defaults, shows none of the three.
    e.receivers = {ReceiverRow{"t", "s", false, 0.5, 2.0, false},
                   ReceiverRow{"u", "v", true, 1.0, std::numeric_limits<double>::quiet_NaN(), true},
                   ReceiverRow{"w", "x", false, 0.25, std::numeric_limits<double>::quiet_NaN(), false, true},
                   ReceiverRow{"y", "z", false, 0.75, std::numeric_limits<double>::quiet_NaN(), false, false, false}};
    // With plain notices alone there is no noticesKeys member at all; the next block shows that
    // one keyed notice is enough to bring it in.
    e.notices = {"one", "two"};
    e.lan = e.peer_can_speedtest = e.first_time = e.key_changed = e.key_missing = true;
    e.peer_tag = "pt";
    e.reason_key = "reconnect.lost";
    e.reason_text_key = "reason.link_closed";
    e.seq = 18446744073709551615u;
    e.ended = true;
    cases.push_back(
        {"every member set, in table order", e,
         R"("fileName":"a \"b\".bin","totalBytes":-1,"transferBytes":9007199254740993,"totalChunks":3,"doneChunks":2,"bytesPerSec":1.5e-7,"elapsedMs":250,"sas":"12345678","confirmId":"c","path":"ice","ipv6":true,"relayLimited":false,"reconnecting":true,"reason":"r","bottleneck":"network","error":"x","errorCode":"upgradeRequired","errorReasonKey":"client.refusal_cannot_read","files":[{"index":0,"name":"n","size":5},{"index":1,"name":"m","size":7,"relPath":"d/m","hashing":true,"hashEtaMs":40}],"links":[{"name":"quic0","bytesPerSec":100.0}],"receivers":[{"tag":"t","sas":"s","relayed":false,"frac":0.5,"bytesPerSec":2.0},{"tag":"u","sas":"v","relayed":true,"frac":1.0,"bytesPerSec":null,"done":true},{"tag":"w","sas":"x","relayed":false,"frac":0.25,"bytesPerSec":null,"stopped":true},{"tag":"y","sas":"z","relayed":false,"frac":0.75,"bytesPerSec":null,"connected":false}],"notices":["one","two"],"lan":true,"peerCanSpeedtest":true,"peerTag":"pt","firstTime":true,"keyChanged":true,"keyMissing":true,"reasonKey":"reconnect.lost","reasonTextKey":"reason.link_closed","seq":18446744073709551615,"ended":true})"});
  }
  {
    // Notices a page says in its own language carry their catalogue form,
    // the sizes in bytes for the page's units; a plain one is null there.
    auto e = base();
    zorva::agent::Notice changed("d/a.bin changed since the transfer started (38.1 MB, was 38.1 MB): ...");
    changed.kind = zorva::agent::Notice::Kind::SourceChanged;
    changed.name = "d/a.bin";
    // One byte apart, both sizes read 38.1 MB in the English text, so only the raw byte counts in
    // sizes tell them apart.
    changed.size = 40000000;
    changed.was = 39999999;
    zorva::agent::Notice gone("d/b \"q\".txt is gone since the transfer started: ...");
    gone.kind = zorva::agent::Notice::Kind::SourceGone;
    gone.name = "d/b \"q\".txt";
    // noticesKeys runs parallel to notices, so the plain string in second place needs its null:
    // without it, the key of the third notice would be matched with the second text.
    e.notices = {changed, "Web-seed: mirroring 1 file(s) to lab", gone,
                 zorva::agent::left_out_notice("box/p", zorva::agent::LeftOutReason::NamedPipe)};
    cases.push_back(
        {"notices with their catalogue form", e,
         R"j("fileName":"","totalBytes":0,"transferBytes":0,"totalChunks":0,"doneChunks":0,"bytesPerSec":0.0,"relayLimited":false,)j"
         R"j("notices":["d/a.bin changed since the transfer started (38.1 MB, was 38.1 MB): ...","Web-seed: mirroring 1 file(s) to lab","d/b \"q\".txt is gone since the transfer started: ...","box/p (named pipe)"],)j"
         R"j("noticesKeys":[{"key":"notices.source_changed","values":{"name":"d/a.bin"},"sizes":{"size":40000000,"was":39999999}},null,)j"
         R"j({"key":"notices.source_gone","values":{"name":"d/b \"q\".txt"}},{"key":"notices.left_out_named_pipe","values":{"name":"box/p"}}]})j"});
  }
  for (const auto& c : cases) EXPECT_EQ(json_of(c.event), head + c.json) << c.what;
}

// Every kind of notice has its key; a plain one has none.
TEST(WsEventJson, EachNoticeKindHasItsCatalogueKey) {
  using zorva::agent::LeftOutReason;
  using zorva::agent::Notice;
  const struct {
    Notice notice;
    const char* key;
  } cases[] = {
      {zorva::agent::left_out_notice("x", LeftOutReason::UnusableName), "notices.left_out_unusable_name"},
      {zorva::agent::left_out_notice("x", LeftOutReason::NotUtf8), "notices.left_out_not_utf8"},
      {zorva::agent::left_out_notice("x", LeftOutReason::Symlink), "notices.left_out_symlink"},
      {zorva::agent::left_out_notice("x", LeftOutReason::PathTooLong), "notices.left_out_path_too_long"},
      {zorva::agent::left_out_notice("x", LeftOutReason::NamedPipe), "notices.left_out_named_pipe"},
      {zorva::agent::left_out_notice("x", LeftOutReason::Socket), "notices.left_out_socket"},
      {zorva::agent::left_out_notice("x", LeftOutReason::DeviceFile), "notices.left_out_device_file"},
      {zorva::agent::left_out_notice("x", LeftOutReason::TooLarge), "notices.left_out_too_large"},
  };
  for (const auto& c : cases) {
    const auto k = notice_key(c.notice);
    ASSERT_TRUE(k) << c.key;
    EXPECT_EQ(k->key, c.key);
    EXPECT_EQ(k->values, (std::vector<std::pair<std::string, std::string>>{{"name", "x"}}));
    EXPECT_TRUE(k->sizes.empty());
  }
  Notice content("c");
  content.kind = Notice::Kind::ContentChanged;
  content.name = "c";
  ASSERT_TRUE(notice_key(content));
  EXPECT_EQ(notice_key(content)->key, "notices.source_content_changed");
  EXPECT_FALSE(notice_key(Notice("a plain notice")));
}

TEST(WsEventJson, TagGoldenTable) {
  struct Case {
    const char* what;
    TagEvent event;
    const char* json;
  };
  std::vector<Case> cases;
  {
    TagEvent e;
    e.event = "inbox";
    cases.push_back({"only the kind", e, R"({"kind":"Tag","event":"inbox"})"});
    // Here unset and false differ: an unset up is left out, while false is written, unlike ipv6 in
    // a progress event. The row pushed before holds its own copy, so changing e does not alter it.
    e.up = false;
    cases.push_back({"up false is written", e, R"({"kind":"Tag","event":"inbox","up":false})"});
    e.up = true;
    e.caps = {"a", "b"};
    cases.push_back({"up true with caps", e, R"({"kind":"Tag","event":"inbox","up":true,"caps":["a","b"]})"});
  }
  {
    TagEvent e;
    e.event = "offer";
    e.id = "i";
    e.from = "f";
    e.files = {TagFile{"x.bin", 18446744073709551615ull}};
    e.total_bytes = 3;
    e.key = "k";
    e.expires_at = -5;
    e.body = "b";
    e.ts = 7;
    e.replay = true;
    e.transfer_id = "t";
    e.error = "e";
    cases.push_back(
        {"every member", e,
         R"({"kind":"Tag","event":"offer","id":"i","from":"f","files":[{"n":"x.bin","s":18446744073709551615}],"totalBytes":3,"key":"k","expiresAt":-5,"body":"b","ts":7,"replay":true,"transferId":"t","error":"e"})"});
  }
  for (const auto& c : cases) EXPECT_EQ(json_of(c.event), c.json) << c.what;
}

// The update advice follows the failure's class: a peer's or the hub's
// words, or the class given where the failure was made, never a name a
// failure of this machine holds.
TEST(WsEventJson, SessionErrorCode) {
  using zorva::core::ErrorCode;
  using zorva::core::kind_code;
  using zorva::core::Retry;
  // The first three rows show that text without a code is matched regardless of case, and with a
  // space, an underscore or nothing between the words. A code given with the failure decides
  // instead: the Io row holds version_mismatch in a file name and gets no advice, while the last
  // row gets it from its code although its text says only "refused".
  const struct {
    Error failure;
    const char* code;
  } cases[] = {
      {Error("peer speaks another Version Mismatch"), "upgradeRequired"},
      {Error("signal: VERSION_MISMATCH"), "upgradeRequired"},
      {Error("server says UpgradeRequired"), "upgradeRequired"},
      {Error("connection lost"), ""},
      {Error(""), ""},
      {Error("create /picked/version_mismatch.txt/x: Not a directory", kind_code(ErrorCode::Io)), ""},
      {Error("no TURN server is usable for the forced TURN relay: turn:version_mismatch.test:92038 refused",
             kind_code(ErrorCode::Unknown, Retry::Never)),
       ""},
      {Error("refused", kind_code(ErrorCode::VersionMismatch)), "upgradeRequired"},
  };
  for (const auto& c : cases) {
    auto e = base();
    // Both members start with old values, so a row expecting "" also proves that an earlier
    // upgradeRequired is cleared, not merely left unset.
    e.error = "earlier";
    e.error_code = "upgradeRequired";
    session_error_code(e, c.failure);
    EXPECT_EQ(e.error, c.failure.text);
    EXPECT_EQ(e.error_code, c.code) << c.failure.text;
  }
}

// A route refused before any path: its catalogue key and the values of its
// text go to the page beside the English words.
TEST(WsEventJson, RouteRefusalHasItsCatalogueKeyAndValues) {
  using K = zorva::agent::RouteRefusal::Kind;
  const struct {
    zorva::agent::RouteRefusal refusal;
    // The tail includes the closing brace, so the error members must come last. In rows without
    // URLs it ends right after errorKey, which means the stale errorValues set below must have
    // been removed. Several URLs are joined with a comma and a space.
    const char* json_tail;
  } cases[] = {
      {{K::NoUsableTurn, {}}, R"("errorKey":"status.turn_none"})"},
      {{K::NoUsableTurn, {"turn:a:92038", "stun:b"}},
       R"("errorKey":"status.turn_refused","errorValues":{"urls":"turn:a:92038, stun:b"}})"},
      {{K::TurnOnlyInLan, {}}, R"("errorKey":"status.turn_lan"})"},
      {{K::TurnOnlyOnHttps, {}}, R"("errorKey":"status.turn_https"})"},
      {{K::TurnNoAnswer, {"turn:127.0.0.1:58912"}},
       R"("errorKey":"status.turn_no_answer","errorValues":{"urls":"turn:127.0.0.1:58912"}})"},
      {{K::TurnCredentials, {"turn:127.0.0.1:3478"}},
       R"("errorKey":"status.turn_credentials","errorValues":{"urls":"turn:127.0.0.1:3478"}})"},
      {{K::TurnNoPath, {}}, R"("errorKey":"status.turn_no_path"})"},
      {{K::PeerTurnUnusable, {}}, R"("errorKey":"status.peer_turn_none"})"},
      {{K::PeerTurnNoPath, {}}, R"("errorKey":"status.peer_turn_no_path"})"},
  };
  for (const auto& c : cases) {
    auto e = base();
    e.state = "error";
    e.error_values = {{"stale", "x"}};
    route_refusal_error(e, c.refusal);
    const std::string json = json_of(e);
    EXPECT_TRUE(json.ends_with(c.json_tail)) << json;
  }
}

TEST(Bottleneck, ClassifierTable) {
  constexpr std::int64_t MiB = 1048576;
  constexpr std::int64_t s = 1'000'000'000;  // one second in ns
  // 100 MiB carried at 100 MiB/s: a stage is "near" at <= 130 MiB/s and
  // "clear" above 200 MiB/s or when not measured.
  const double x = 100.0 * MiB;
  // Each stage handles the same 100 MiB, so its time alone sets its speed: 1 s means 100 MiB/s and
  // a quarter of a second means 400 MiB/s.
  auto sender = [&](std::int64_t read_ns, std::int64_t cpu_ns, std::int64_t net_ns) {
    StageCounters c;
    c.done_bytes = 100 * MiB;
    c.read_bytes = 100 * MiB;
    c.net_bytes = 100 * MiB;
    c.read_ns = read_ns;
    c.cpu_ns = cpu_ns;
    c.net_ns = net_ns;
    return c;
  };
  auto receiver = [&](std::int64_t verify_ns, std::int64_t write_ns) {
    StageCounters c;
    c.done_bytes = 100 * MiB;
    c.recv_bytes = 100 * MiB;
    c.verify_ns = verify_ns;
    c.write_ns = write_ns;
    return c;
  };
  const std::int64_t near = s;        // 100 MiB/s
  const std::int64_t middle = s / 2;  // 200 MiB/s: neither near nor clear
  const std::int64_t fast = s / 4;    // 400 MiB/s: clear
  struct Case {
    const char* what;
    StageCounters c;
    double rate;
    bool sending;
    const char* label;
  };
  // A stage is named only when it is near and the others are clear, so two near stages, or one
  // near and one between, give no label. With all stages clear a sender stays silent, but a
  // receiver points upstream with sender-or-network. That answer needs measurements, since zero
  // times give "", and so does a rate of 1.0.
  std::vector<Case> cases{
      {"read near", sender(near, fast, fast), x, true, "source-disk"},
      {"network near, no receiver rate", sender(fast, fast, near), x, true, "network"},
      {"all near", sender(near, near, near), x, true, ""},
      {"read near, cpu between", sender(near, middle, fast), x, true, ""},
      {"all clear on the sender", sender(fast, fast, fast), x, true, ""},
      {"write near", receiver(fast, near), x, false, "dest-disk"},
      {"verify near", receiver(near, fast), x, false, "receiver-cpu"},
      {"both clear", receiver(fast, fast), x, false, "sender-or-network"},
      {"nothing measured", receiver(0, 0), x, false, ""},
      {"rate exactly 1.0", receiver(fast, near), 1.0, false, ""},
  };
  {
    auto c = sender(fast, fast, near);
    // 1.3 times the rate is 130 MiB/s, the inclusive limit for near, so the blame moves from the
    // network to the receiver. At 1.4 times its writing is no longer near and the network is named
    // again.
    c.receiver_write_bps = static_cast<std::int64_t>(1.3 * x);
    cases.push_back({"network near, receiver writes at 1.3x", c, x, true, "receiver-side"});
    c.receiver_write_bps = static_cast<std::int64_t>(1.4 * x);
    cases.push_back({"network near, receiver writes faster", c, x, true, "network"});
  }
  {
    auto c = receiver(fast, near);
    // One byte short of 64 MiB is too little to judge, though the same times at 100 MiB give
    // dest-disk.
    c.done_bytes = 64 * MiB - 1;
    cases.push_back({"64 MiB - 1 carried", c, x, false, ""});
    c.done_bytes = 100 * MiB;
    // Only newly carried bytes count: 100 - 40 leaves 60 MiB, again below 64 MiB.
    c.resumed_bytes = 40 * MiB;
    cases.push_back({"resumed bytes do not count", c, x, false, ""});
  }
  for (const auto& c : cases)
    EXPECT_EQ(bottleneck_label(classify_bottleneck(c.c, c.rate, c.sending)), c.label) << c.what;

  // The CPU outcome names what dominates its time.
  auto cpu = sender(fast, near, fast);
  // 800 ms of the 1 s of CPU time is compression, enough to name it alone. Further down, 500 ms
  // each for hashing and compression leaves neither dominant and gives the combined outcome.
  cpu.compress_ns = near * 8 / 10;
  EXPECT_EQ(classify_bottleneck(cpu, x, true), Bottleneck::SenderCpuCompress);
  cpu.compress_ns = 0;
  cpu.hash_ns = near * 8 / 10;
  EXPECT_EQ(classify_bottleneck(cpu, x, true), Bottleneck::SenderCpuHash);
  cpu.hash_ns = near / 2;
  cpu.compress_ns = near / 2;
  EXPECT_EQ(classify_bottleneck(cpu, x, true), Bottleneck::SenderCpuBoth);
  EXPECT_EQ(bottleneck_label(Bottleneck::SenderCpuBoth), "sender-cpu");
}

// What a page reads of a count that steps (4 MiB every 400 ms, 10 MiB/s,
// sampled every 100 ms): nothing until its steps span 3 s (the moment
// counting began anchors none of them), their rate
// (never a burst) while they come, the same while the next one is not late,
// 0 once three of their gaps (2 s at least) pass without one, a rate again
// when they come back; a count that went down (a new record) starts over.
TEST(MovedRate, StepsStallsAndANewCount) {
  using namespace std::chrono_literals;
  // Sample times are computed from a fixed point, so the test neither sleeps nor depends on the
  // machine's speed.
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  const double mib = 1048576, rate = 10 * mib;
  MovedRate r;
  std::uint64_t moved = 8 * 1048576;  // bytes held from an earlier link are not in it
  const auto at = [&](int tick) { return t0 + tick * 100ms; };
  int tick = 0;
  for (; tick <= 60; ++tick) {
    if (tick > 0 && tick % 4 == 0) moved += 4 * 1048576;
    const double got = r.sample(at(tick), moved);
    // The first step comes at tick 4, and the span is measured from there. At tick 32 the steps
    // cover 2.8 s, still too short; at tick 36 they cover 3.2 s, with 8 steps of 4 MiB after the
    // first, so 32 MiB / 3.2 s gives 10 MiB/s.
    if (tick < 36)
      EXPECT_TRUE(std::isnan(got)) << tick << ": " << got;
    else
      EXPECT_NEAR(got, rate, rate * 0.05) << tick;
  }
  // The steps stop: the rate holds while the next one may still come, and
  // reads 0 two seconds (more than three gaps) after the last.
  const int last = 60;
  for (; tick <= 90; ++tick) {
    const double got = r.sample(at(tick), moved);
    // Three gaps of 400 ms are only 1.2 s, so the 2 s minimum decides. Tick 80, exactly 2 s after
    // the last step, still shows a rate; tick 81 is the first to read 0.
    if (tick - last <= 20)
      EXPECT_GT(got, 0) << tick;
    else
      EXPECT_EQ(got, 0) << tick;
  }
  moved += 4 * 1048576;
  // One step after the stall brings a rate back at once, without another 3 s of steps.
  EXPECT_GT(r.sample(at(91), moved), 0);
  // The count falls from 72 MiB to 1 MiB. Subtracting these unsigned values would wrap to a huge
  // number, so a lower count has to begin a new history, with no rate yet.
  EXPECT_TRUE(std::isnan(r.sample(at(92), 1048576))) << "a new count";
  r.reset();
  EXPECT_TRUE(std::isnan(r.sample(at(93), 100)));
}
