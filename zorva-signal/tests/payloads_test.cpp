/*
 * Feeds JSON literals to the readers of the signalling payloads and compares the compact text that
 * the writers give back. Refusals are mostly pinned by their exact error text, so a change of
 * wording fails here too. Payloads that travel in an envelope go through a link whose queue is
 * read back in the test, with no network. Limits, plan and upgrade advice live in process-wide
 * slots that change what later calls return, so the tests that touch them clear them around their
 * checks.
 */
#include <zorva/core/json.hpp>
#include <zorva/signal/limits.hpp>
#include <zorva/signal/offer.hpp>
#include <zorva/signal/payloads.hpp>
#include <zorva/signal/tag_event.hpp>

#include <gtest/gtest.h>

namespace zorva::signal {
namespace {

// The result is unwrapped unchecked, so the literal has to be valid JSON; text meant to be refused
// must be refused by the payload reader, not here.
json::Value V(std::string_view text) { return json::parse(text).value(); }

// Each call makes a new queue, so nothing left over from one test can be read in another. The code
// and role given here reappear in the envelope text expected below.
SignalLink test_link() {
  return SignalLink{"ROOM", SignalRole::Receiver, std::make_shared<OutQueue>()};
}

std::string sent(const SignalLink& l) {
  auto m = l.out->try_recv();
  return m ? m->data : std::string("<none>");
}

TEST(Payloads, JoinDefaultsAndRanges) {
  auto j = parse_join(V(R"({"code":"c","role":"sender"})")).value();
  EXPECT_FALSE(j.allow_fanout);
  EXPECT_EQ(j.app_version, "");
  EXPECT_EQ(j.sig_rev, 0u);
  // 4294967296 is 2^32, one past the largest u32. The number is refused with an error, not wrapped
  // round to 0.
  EXPECT_EQ(parse_join(V(R"({"code":"c","role":"sender","sigRev":4294967296})")).error().text,
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(parse_join(V(R"({"code":"c","role":"sender","wireRev":-1})")).error().text,
            "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(parse_join(V(R"({"role":"sender"})")).error().text, "missing field `code`");
  // The fields hold values other than the defaults checked above, so one that is lost in writing
  // or reading makes the comparison fail.
  Join full{"c", SignalRole::Receiver, true, "0.1.0", "linux", 1, 1};
  EXPECT_EQ(parse_join(join_to_value(full)).value(), full);
}

TEST(Payloads, SmallRecordsAndTheirRefusals) {
  // A record may also come as an array, read by position. That is why an empty array is refused
  // for its length and not for a missing field.
  EXPECT_EQ(parse_candidate(V(R"(["abc"])")).value().candidate, "abc");
  EXPECT_EQ(parse_candidate(V("[]")).error().text,
            "invalid length 0, expected struct Candidate with 1 elements");
  EXPECT_EQ(parse_candidate(V("5")).error().text, "invalid type: integer `5`, expected struct Candidate");
  // Null does not count as left out: an absent code is allowed, as the last check of this test
  // shows, but a null one is a type error.
  EXPECT_EQ(parse_signal_error(V(R"({"message":"x","code":null})")).error().text,
            "invalid type: null, expected a string");
  auto e = parse_signal_error(V(R"({"message":"old","code":"upgradeRequired","minApp":"0.2"})")).value();
  EXPECT_EQ(e.update_url, "");
  EXPECT_TRUE(parse_turn_config(V(R"({"urls":[],"username":"u","credential":"p"})")));
  EXPECT_EQ(parse_turn_config(V(R"({"urls":[],"username":"u"})")).error().text,
            "missing field `credential`");
  // Only the message is written; the three empty strings are dropped and read back as empty.
  EXPECT_EQ(json::to_compact(signal_error_to_value({"m", "", "", ""})), R"({"message":"m"})");
}

// A side's word that it gave the transfer up: the bye payload with one of
// two words, read back; anything else is no such word.
TEST(Payloads, GaveUpWords) {
  // The message is written although it is empty, unlike the empty fields of other records, and the
  // keys come out in sorted order.
  EXPECT_EQ(json::to_compact(gave_up_payload(GaveUp::TurnUnusable)), R"({"gaveUp":"turnUnusable","message":""})");
  EXPECT_EQ(json::to_compact(gave_up_payload(GaveUp::TurnNoPath)), R"({"gaveUp":"turnNoPath","message":""})");
  EXPECT_EQ(json::to_compact(gave_up_payload(GaveUp::TransportMismatch)),
            R"({"gaveUp":"transportMismatch","message":""})");
  for (auto why : {GaveUp::TurnUnusable, GaveUp::TurnNoPath, GaveUp::TransportMismatch})
    EXPECT_EQ(parse_gave_up(gave_up_payload(why)), why);
  // The word is matched with its case and must be a string inside an object. A bye that carries
  // only a message is thus no giving up.
  for (const char* other : {R"({"message":""})", R"({"gaveUp":"TURNUNUSABLE"})", R"({"gaveUp":1})", R"("gaveUp")",
                            R"({"gaveUp":null})"})
    EXPECT_FALSE(parse_gave_up(V(other))) << other;
}

// The hub's word on pairing that it relays no data: only {"relay": false};
// no payload (an older hub) or any other reads as relaying.
TEST(Payloads, HubRelaysUnlessItSaysNot) {
  // The value has to be the boolean false; the string "false" and the number 0 below still read as
  // relaying.
  EXPECT_FALSE(hub_relays(V(R"({"relay":false})")));
  EXPECT_TRUE(hub_relays(std::nullopt));
  for (const char* other : {R"({"relay":true})", R"({})", R"({"relay":"false"})", R"({"relay":0})", "5", "null"})
    EXPECT_TRUE(hub_relays(V(other))) << other;
}

TEST(Payloads, StatsAndRungsLeaveOutEmptyFields) {
  // The byte count is written even at 0, while the other empty fields vanish.
  EXPECT_EQ(json::to_compact(stats_to_value({})), R"({"bytes":0})");
  // An empty rung still keeps its place as {}, so positions in the list survive. In the first rung
  // the 0 ms and the empty error are left out, yet the whole record reads back equal.
  Stats s{"quic-direct", 10, 2, {{"ice", 0, ""}, {}, {"https", 12, "timeout"}}};
  EXPECT_EQ(json::to_compact(stats_to_value(s)),
            R"({"bytes":10,"files":2,"rungs":[{"rung":"ice"},{},{"err":"timeout","ms":12,"rung":"https"}],"transport":"quic-direct"})");
  EXPECT_EQ(parse_stats(stats_to_value(s)).value(), s);
}

TEST(Payloads, SasCommitEnvelope) {
  auto link = test_link();
  std::array<std::uint8_t, 32> commit{};
  // One byte that is not zero shows the encoding at work: ff 00 00 becomes "/wAA" in base64, and
  // the 32 bytes fill 44 characters with one "=" at the end.
  commit[0] = 0xff;
  ASSERT_TRUE(sas_commit_envelope(link, commit, std::nullopt));
  std::string plain = sent(link);
  EXPECT_EQ(plain,
            R"({"type":"sasCommit","code":"ROOM","role":"receiver","payload":{"commit":"/wAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}})");
  // Epoch 0 is left out of the text, so a commitment for the first epoch carries the phase alone.
  ASSERT_TRUE(sas_commit_envelope(link, commit, SasPhase{"ice", 0}));
  EXPECT_NE(sent(link).find(R"("payload":{"commit":"/wAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","phase":"ice"})"),
            std::string::npos);
  // The leader's walk: written as "plan", read back as it went.
  ASSERT_TRUE(sas_commit_envelope(link, commit, SasPhase{"https", 2, {"ice", "https", "relay"}}));
  // Kept in a variable because reading the queue removes the message, and the text is needed for
  // both the search and the parse.
  const std::string with_plan = sent(link);
  EXPECT_NE(with_plan.find(R"("epoch":2,"phase":"https","plan":["ice","https","relay"])"), std::string::npos)
      << with_plan;
  const auto read = parse_sas_commit(*parse_envelope(with_plan)->payload);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->plan, (std::vector<std::string>{"ice", "https", "relay"}));
  // A plan in any other form reads as none; the rest of the commitment stays.
  for (const char* plan : {R"("ice")", "null", "7", R"({"ice":1})", R"(["ice",2])", R"(["ice",["https"]])", "[]"}) {
    // Each plan is spliced in as raw JSON, so wrong types reach the reader unchanged. One bad
    // element, as in ["ice",2], drops the whole list, not just that element.
    const auto other = parse_sas_commit(V(std::string(R"({"commit":"AA==","phase":"https","epoch":2,"plan":)") + plan + "}"));
    ASSERT_TRUE(other) << plan << ": " << other.error().text;
    EXPECT_EQ(*other, (SasCommit{"AA==", "https", 2, {}})) << plan;
  }
  // With no phase name only the epoch is written. The closing brace in the searched text proves
  // that neither a phase nor a plan follows.
  ASSERT_TRUE(sas_commit_envelope(link, commit, SasPhase{"", 3}));
  EXPECT_NE(sent(link).find(R"({"commit":"/wAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","epoch":3})"),
            std::string::npos);
  // On a closed queue the send reports an error to its caller, so a lost connection does not pass
  // for a sent message.
  link.out->close();
  auto st = stats_envelope(link, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "signal: connection closed");
}

TEST(TagEvents, ReadingRules) {
  // Builds the envelope directly, so the checks below concern the payload reader alone and not the
  // parsing of envelope text.
  auto ev = [](std::string_view payload) {
    Envelope e;
    e.type = EnvelopeKind::TagEvent;
    e.payload = V(payload);
    return parse_tag_event(e);
  };
  auto r = ev(R"({"kind":"contactRequest","from":"alice","replay":true})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->replay);
  EXPECT_EQ(r->from, "alice");
  EXPECT_FALSE(ev(R"({"from":"alice"})"));
  // The second file has no size, and that refuses the whole event; the good first file is not
  // kept.
  EXPECT_FALSE(ev(R"({"kind":"offer","files":[{"n":"a.txt","s":3},{"n":"b"}]})"));
  auto arr = ev(R"({"kind":"offer","files":[["a.txt",3]]})");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->files, (std::vector<TagFile>{{"a.txt", 3}}));
  // The time stamp is signed and may be negative, whereas the total size in the next check may
  // not.
  EXPECT_EQ(ev(R"({"kind":"message","ts":-5})")->ts, -5);
  EXPECT_FALSE(ev(R"({"kind":"offer","totalBytes":-5})"));
  EXPECT_FALSE(ev(R"({"kind":"message","body":null})"));
  // An unknown kind is passed through as it stands, so the caller has to cope with kinds it does
  // not know.
  EXPECT_EQ(ev(R"({"kind":"somethingNew"})")->kind, "somethingNew");
  // Array form again: the positions are kind, id, from.
  auto pos = ev(R"(["offerDeclined","o1","bob"])");
  EXPECT_EQ(pos->id, "o1");
  EXPECT_EQ(pos->from, "bob");
  Envelope none;
  none.type = EnvelopeKind::TagEvent;
  EXPECT_FALSE(parse_tag_event(none));
}

TEST(TagEvents, HubPayloadIsSortedAndCapped) {
  TagEvent e;
  e.kind = "offer";
  e.id = "o1";
  e.files = {{"a", 1}};
  // UINT64_MAX does not fit a signed 64-bit integer, so the writer caps it at 9223372036854775807,
  // which is 2^63 - 1, instead of letting it turn negative.
  e.total_bytes = UINT64_MAX;
  e.expires_at = 9;
  EXPECT_EQ(envelope_to_json(tag_event_envelope(e)),
            R"({"type":"tagEvent","code":"","payload":{"expiresAt":9,"files":[{"n":"a","s":1}],"id":"o1","kind":"offer","totalBytes":9223372036854775807}})");
}

TEST(Offers, ReadingRules) {
  auto off = [](std::string_view payload) { return parse_offer_value(V(payload)); };
  // The three fields must be present but may be empty strings. Names match with their case, so
  // "Pwd" further down leaves pwd missing.
  auto min = off(R"({"ufrag":"","pwd":"","fingerprint":"x"})");
  ASSERT_TRUE(min);
  EXPECT_EQ(min->fingerprint, "x");
  EXPECT_FALSE(off(R"({"ufrag":"","fingerprint":"x"})"));
  EXPECT_FALSE(off(R"({"ufrag":"","Pwd":"","fingerprint":"x"})"));
  // 65535 is the largest 16-bit port and is accepted; 65536 in the list below is refused, not cut
  // down to 0.
  EXPECT_EQ(off(R"({"ufrag":"","pwd":"","fingerprint":"x","mc_udp_port":65535})")->mc_udp_port, 65535);
  for (const char* bad : {"65536", "-1", "1.5", "\"80\""})
    EXPECT_FALSE(off(std::string(R"({"ufrag":"","pwd":"","fingerprint":"x","mc_udp_port":)") + bad + "}"))
        << bad;
  EXPECT_FALSE(off(R"({"ufrag":"","pwd":"","fingerprint":"x","mc_paths":256})"));
  EXPECT_FALSE(off(R"({"ufrag":"","pwd":"","fingerprint":"x","direct":null})"));
  EXPECT_FALSE(off(R"({"ufrag":"","pwd":"","fingerprint":"x","caps":null})"));
  EXPECT_FALSE(off(R"({"ufrag":"","pwd":"","fingerprint":"x","mobile":"true"})"));
  auto arr = off(R"(["a","b","c"])");
  EXPECT_EQ(arr->pwd, "b");
  EXPECT_FALSE(off(R"(["a","b"])"));
  EXPECT_FALSE(off(R"(["a","b","c","","","","","",0,0,"",false,false,0,0,[],"","",1])"));
}

TEST(Offers, WrittenPayloadAndCapabilities) {
  // The disabled capabilities come from the stored limits, so a leftover from an earlier test
  // would change the lists expected here.
  set_limits_slot(std::nullopt);
  Offer o;
  o.fingerprint = "f";
  o.wire_rev = 1;
  o.wire_min = 1;
  EXPECT_EQ(json::to_compact(offer_to_value(o)),
            R"({"fingerprint":"f","pwd":"","ufrag":"","wire_min":1,"wire_rev":1})");
  Offer plain;
  // An offer without capabilities gets the default list filled in; the offer written just above
  // shows that offer_to_value alone adds none.
  EXPECT_EQ(build_offer_payload(plain).caps,
            (std::vector<std::string>{"redial", "fec", "cv", "cvlayer", "st-invite", "subflow-grow", "relay-lanes"}));
  Limits l;
  l.disabled_caps = {"fec", "st-invite"};
  store_limits(l);
  // Disabled names are taken out and the rest keep their order.
  EXPECT_EQ(build_offer_payload(plain).caps, (std::vector<std::string>{"redial", "cv", "cvlayer", "subflow-grow", "relay-lanes"}));
  Offer own;
  own.wire_rev = 3;
  own.caps = {"x"};
  // An offer that already brings its own revision and capabilities comes back unchanged, even
  // while some capabilities are disabled.
  EXPECT_EQ(build_offer_payload(own), own);
  auto link = test_link();
  ASSERT_TRUE(send_answer(link, plain));
  auto e = parse_envelope(sent(link)).value();
  EXPECT_EQ(e.type, EnvelopeKind::Answer);
  // The answer was sent from the bare offer, so the list found here shows that sending fills it in
  // under the same limits.
  EXPECT_EQ(parse_offer(e)->caps, (std::vector<std::string>{"redial", "cv", "cvlayer", "subflow-grow", "relay-lanes"}));
  reset_signal_caches();
  EXPECT_TRUE(disabled_capabilities().empty());
}

TEST(Limits, ReadingAndSlots) {
  clear_signal_plan();
  // Limits with an empty plan name are stored as limits but leave the plan slot empty; only the
  // named plan further down fills it.
  auto empty = parse_limits(V(R"({"plan":""})")).value();
  store_limits(empty);
  EXPECT_FALSE(plan_slot());
  EXPECT_TRUE(limits_slot());
  auto free_plan = parse_limits(V(R"({"plan":"free","maxBytes":524288000,"extra":{"x":1}})")).value();
  store_limits(free_plan);
  ASSERT_TRUE(plan_slot());
  EXPECT_EQ(plan_slot()->max_bytes, 524288000u);
  EXPECT_EQ(parse_limits(V(R"({"maxBytes":1})")).error().text, "missing field `plan`");
  EXPECT_EQ(parse_limits(V(R"({"plan":"x","maxBytes":-1})")).error().text,
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(parse_limits(V(R"({"plan":"x","maxBytes":1.5})")).error().text,
            "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(parse_limits(V(R"({"plan":"x","notice":null})")).error().text,
            "invalid type: null, expected a string");
  EXPECT_EQ(parse_limits(V("null")).error().text, "invalid type: null, expected struct Limits");
  Limits l;
  l.plan = "basic";
  l.disabled_caps = {"st-invite"};
  l.update_url = "u";
  EXPECT_EQ(json::to_compact(limits_to_value(l)),
            R"({"disabledCaps":["st-invite"],"maxBytes":0,"plan":"basic","updateUrl":"u"})");
  set_upgrade_advice(SignalError{"old", "upgradeRequired", "", ""});
  reset_signal_caches();
  EXPECT_FALSE(limits_slot());
  EXPECT_FALSE(upgrade_advice());
  // The reset drops limits and advice but keeps the plan, which is why the plan needs its own
  // clearing at the end.
  EXPECT_TRUE(plan_slot());
  clear_signal_plan();
}

}  // namespace
}  // namespace zorva::signal
