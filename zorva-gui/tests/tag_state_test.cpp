// The tag feature's pure rules: results of an older generation change
// nothing; live events sorted into the inbox, the dialog queue and the
// answers; the claim field's debounced check; the offer step that turns
// acceptances into sessions, expires unanswered offers and clears ended
// ones; the session start's hand-off.
#include "tag_ui/tag_state.hpp"

#include <gtest/gtest.h>

namespace zorva::gui::tag_ui {
namespace {

using namespace std::chrono_literals;
using Kind = ClaimStatus::Kind;

// The notices as they are drawn now.
std::vector<std::string> shown(const std::vector<LocalText>& notices) {
  std::vector<std::string> out;
  for (const auto& n : notices) out.push_back(n.shown());
  return out;
}

signal::TagEvent event(std::string kind, std::string id, std::string from = "ann", bool replay = false,
                       std::string room = {}) {
  signal::TagEvent e;
  e.kind = std::move(kind);
  e.id = std::move(id);
  e.from = std::move(from);
  e.replay = replay;
  e.room = std::move(room);
  return e;
}

tag::TagProfile profile(std::optional<std::string> tag, bool enabled, bool has_key = true) {
  return tag::TagProfile{tag.has_value(), tag, has_key, enabled};
}

// A signed-in state whose profile is being fetched.
void signed_in(TagUiState& t) {
  t.account_key = "u-ann";
  t.profile_loading = true;
}

TEST(TagState, ResultsOfAnOlderGenerationChangeNothing) {
  const std::vector<TagMsgBody> bodies = {
      msg::Me{profile("ann", true)},
      msg::Suggest{{"ann_2"}},
      msg::Check{"ann", tag::Availability{true, {}}},
      msg::Claim{"ann", profile("ann", true)},
      msg::Settings{false},
      msg::ServerCaps{{"tag"}},
      msg::Event{event("offer", "o1")},
      msg::Event{event("offerAccepted", "o1", "bob", false, "t#room")},
      msg::InboxClosed{},
      msg::OfferCreated{SentOffer{"o2", "bob", 5, 0}},
      msg::OfferAccepted{AcceptedOffer{"o1", "ann", tag::AcceptResult{"t#room", true}}},
  };
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    TagUiState t;
    signed_in(t);
    t.claim_status = {Kind::Checking, "ann", {}};
    const std::uint64_t started = t.generation;
    reset_tag_ui(t);  // another account: the task above is stale now
    signed_in(t);
    t.claim_status = {Kind::Checking, "ann", {}};
    EXPECT_FALSE(apply_tag_msg(t, TagMsg{started, bodies[i]})) << i;
    EXPECT_TRUE(t.profile_loading) << i;
    EXPECT_FALSE(t.profile_loaded) << i;
    EXPECT_FALSE(t.claimed_tag) << i;
    EXPECT_TRUE(t.suggestions.empty()) << i;
    EXPECT_EQ(t.claim_status, (ClaimStatus{Kind::Checking, "ann", {}})) << i;
    EXPECT_FALSE(t.inbox_online) << i;
    EXPECT_TRUE(t.inbox_events.empty() && t.offer_queue.empty() && t.accepted_offers.empty()) << i;
    EXPECT_FALSE(t.outgoing_offer || t.accepted_offer || t.enabled_update || t.toast) << i;
    // The same result under the current generation is applied.
    EXPECT_TRUE(apply_tag_msg(t, TagMsg{t.generation, bodies[i]})) << i;
  }
}

TEST(TagState, AResetForgetsTheAccountsTagStateAndFetchesAgainAtOnce) {
  TagUiState t;
  signed_in(t);
  t.profile_started_at = SteadyTime{} + 1s;
  ASSERT_TRUE(apply_tag_msg(t, TagMsg{t.generation, msg::Me{profile("ann", true)}}));
  ASSERT_EQ(t.claimed_tag, "ann");
  t.claim_dismissed = true;
  t.offer_queue.push_back(event("offer", "o1"));
  t.pending_offer_count = 1;
  const auto before = t.generation;
  reset_tag_ui(t);
  EXPECT_EQ(t.generation, before + 1);
  EXPECT_EQ(t.live_generation->load(), t.generation);
  EXPECT_TRUE(t.was_reset);
  EXPECT_FALSE(t.claimed_tag || t.profile_loaded || t.profile_loading || t.claim_dismissed);
  EXPECT_TRUE(t.offer_queue.empty());
  EXPECT_EQ(t.pending_offer_count, 0u);
  // Not waiting for the retry period: the next account's profile at once.
  t.account_key = "u-bob";
  EXPECT_TRUE(profile_fetch_due(t, SteadyTime{} + 2s));
}

TEST(TagState, TheProfileFetchIsRetriedEveryFifteenSecondsUntilItAnswers) {
  TagUiState t;
  EXPECT_FALSE(profile_fetch_due(t, SteadyTime{}));  // signed out
  t.account_key = "u-ann";
  EXPECT_TRUE(profile_fetch_due(t, SteadyTime{}));
  t.profile_started_at = SteadyTime{} + 100s;
  t.profile_loading = true;
  EXPECT_FALSE(profile_fetch_due(t, SteadyTime{} + 200s));  // one runs
  // A network failure: logged, the flag cleared, the profile still unknown.
  ASSERT_TRUE(apply_tag_msg(t, TagMsg{t.generation, msg::Me{unexpected(tag::TagError::other("network: down"))}}));
  EXPECT_FALSE(t.profile_loading);
  EXPECT_FALSE(t.profile_loaded);
  EXPECT_FALSE(profile_fetch_due(t, SteadyTime{} + 114999ms));
  EXPECT_TRUE(profile_fetch_due(t, SteadyTime{} + 115s));
  // A server without the tag service (or refusing it): the features stay
  // hidden, and the profile is asked for again after the same pause, so a
  // hub set up meanwhile is found without a restart.
  t.profile_loading = true;
  t.profile_started_at = SteadyTime{} + 115s;
  ASSERT_TRUE(apply_tag_msg(t, TagMsg{t.generation, msg::Me{unexpected(tag::TagError::of(tag::TagError::Kind::Unsupported))}}));
  EXPECT_TRUE(t.tag_unsupported);
  EXPECT_FALSE(claim_dialog_due(t));
  EXPECT_FALSE(inbox_wanted(t));
  EXPECT_FALSE(profile_fetch_due(t, SteadyTime{} + 129s));
  EXPECT_TRUE(profile_fetch_due(t, SteadyTime{} + 130s));
  // The hub answers now: the features come back.
  t.profile_loading = true;
  ASSERT_TRUE(apply_tag_msg(t, TagMsg{t.generation, msg::Me{profile(std::nullopt, false)}}));
  EXPECT_FALSE(t.tag_unsupported);
  EXPECT_TRUE(t.profile_loaded);
  EXPECT_FALSE(profile_fetch_due(t, SteadyTime{} + 500s));
  EXPECT_TRUE(claim_dialog_due(t));
  // A locked profile's switch is the default, not the account's: the dialog
  // waits for the user's own request.
  t.profile_locked = true;
  EXPECT_FALSE(claim_dialog_due(t));
  t.claim_requested = true;
  EXPECT_TRUE(claim_dialog_due(t));
}

// Why the inbox is offline stays until it is online again: a dial's
// failure text, none for a connection that ended, cleared by the server's
// capabilities and by a reset.
TEST(TagState, TheInboxKeepsWhyItIsOfflineUntilItConnects) {
  TagUiState t;
  signed_in(t);
  const std::string refused =
      "signal dial: the server answered 404 Not Found instead of a WebSocket upgrade \u2014 the address may be "
      "missing its /ws path";
  ASSERT_TRUE(apply_tag_msg(t, TagMsg{t.generation, msg::InboxClosed{refused}}));
  EXPECT_FALSE(t.inbox_online);
  EXPECT_EQ(t.inbox_error, refused);
  ASSERT_TRUE(apply_tag_msg(t, TagMsg{t.generation, msg::ServerCaps{{"tag", "chat"}}}));
  EXPECT_TRUE(t.inbox_online);
  EXPECT_EQ(t.inbox_error, "");
  ASSERT_TRUE(apply_tag_msg(t, TagMsg{t.generation, msg::InboxClosed{}}));
  EXPECT_EQ(t.inbox_error, "");
  ASSERT_TRUE(apply_tag_msg(t, TagMsg{t.generation, msg::InboxClosed{refused}}));
  reset_tag_ui(t);
  EXPECT_EQ(t.inbox_error, "");
}

TEST(TagState, TheServicesSwitchFollowsOnlyOnceATagIsClaimed) {
  TagUiState t;
  signed_in(t);
  // An unclaimed profile reports "off": the setting stays, the dialog shows.
  ASSERT_TRUE(apply_tag_msg(t, TagMsg{t.generation, msg::Me{profile(std::nullopt, false, false)}}));
  EXPECT_FALSE(t.enabled_update);
  EXPECT_TRUE(claim_dialog_due(t));
  EXPECT_FALSE(inbox_wanted(t));
  // Claimed and switched off on the service: the setting follows.
  ASSERT_TRUE(apply_tag_msg(t, TagMsg{t.generation, msg::Me{profile("ann", false)}}));
  EXPECT_EQ(t.enabled_update, false);
  EXPECT_FALSE(claim_dialog_due(t));
  EXPECT_FALSE(inbox_wanted(t));
  t.service_enabled = true;
  EXPECT_TRUE(inbox_wanted(t));
  t.tag_enabled = false;
  EXPECT_FALSE(inbox_wanted(t));
  // A refused switch is a notice, and the setting goes back to the service's.
  t.enabled_update.reset();
  t.settings_sending = true;
  ASSERT_TRUE(apply_tag_msg(t, TagMsg{t.generation, msg::Settings{std::string("rate limited — try again shortly")}}));
  EXPECT_FALSE(t.settings_sending);
  EXPECT_EQ(shown(t.notices), std::vector<std::string>{"rate limited — try again shortly"});
  EXPECT_EQ(t.enabled_update, true);
}

TEST(TagState, ClaimDialogChecksOnlyTheNameInFlightAndClaims) {
  TagUiState t;
  signed_in(t);
  ASSERT_TRUE(apply_tag_msg(t, TagMsg{t.generation, msg::Me{profile(std::nullopt, false, false)}}));
  ASSERT_TRUE(apply_tag_msg(t, TagMsg{t.generation, msg::Suggest{{"ann", "ann_1"}}}));
  t.claim_input = "bob";
  t.claim_status = {Kind::Checking, "bob", {}, {}};
  // The answer for an earlier name is late: ignored.
  ASSERT_TRUE(apply_tag_msg(t, TagMsg{t.generation, msg::Check{"bo", tag::Availability{true, {}}}}));
  EXPECT_EQ(t.claim_status.kind, Kind::Checking);
  // Taken: the alternatives come with it and are proposed in place of the
  // general suggestions, which stay for the next name.
  ASSERT_TRUE(apply_tag_msg(t, TagMsg{t.generation, msg::Check{"bob", tag::Availability{false, {"bob_2", "bob7"}}}}));
  EXPECT_EQ(t.claim_status, (ClaimStatus{Kind::Unavailable, "bob", {}, {"bob_2", "bob7"}}));
  EXPECT_EQ(claim_proposals(t), (std::vector<std::string>{"bob_2", "bob7"}));
  EXPECT_EQ(t.suggestions, (std::vector<std::string>{"ann", "ann_1"}));
  // The service's "taken" error to a check counts the same.
  tag::TagError taken = tag::TagError::of(tag::TagError::Kind::TagTaken);
  taken.suggestions = {"bob_3"};
  t.claim_status = {Kind::Checking, "bob", {}, {}};
  ASSERT_TRUE(apply_tag_msg(t, TagMsg{t.generation, msg::Check{"bob", unexpected(taken)}}));
  EXPECT_EQ(t.claim_status, (ClaimStatus{Kind::Unavailable, "bob", {}, {"bob_3"}}));
  // Taken by someone else between the check and the claim.
  t.claim_status = {Kind::Claiming, "bob_2", {}, {}};
  ASSERT_TRUE(apply_tag_msg(t, TagMsg{t.generation, msg::Claim{"bob_2", unexpected(taken)}}));
  EXPECT_EQ(t.claim_status, (ClaimStatus{Kind::Unavailable, "bob_2", {}, {"bob_3"}}));
  // A failed claim shows the client's text; the general proposals come back.
  ASSERT_TRUE(apply_tag_msg(t, TagMsg{t.generation, msg::Claim{"bob_3", unexpected(tag::TagError::other("identity key: no store"))}}));
  EXPECT_EQ(t.claim_status, (ClaimStatus{Kind::Failed, "bob_3", "identity key: no store", {}}));
  EXPECT_EQ(claim_proposals(t), (std::vector<std::string>{"ann", "ann_1"}));
  // One that failed in the network keeps its kind and server, for the
  // dialog to name it in the window's words.
  tag::TagError refused = tag::TagError::other("network: refused");
  refused.net = core::NetFailure::CannotConnect;
  refused.server = "hub.test:443";
  t.claim_status = {Kind::Claiming, "bob_3", {}, {}};
  ASSERT_TRUE(apply_tag_msg(t, TagMsg{t.generation, msg::Claim{"bob_3", unexpected(refused)}}));
  EXPECT_EQ(t.claim_status,
            (ClaimStatus{Kind::Failed, "bob_3", "network: refused", {}, core::NetFailure::CannotConnect, "hub.test:443"}));
  // Claimed: the dialog empties and closes, the toast names the tag.
  ASSERT_TRUE(apply_tag_msg(t, TagMsg{t.generation, msg::Claim{"bob_3", profile("bob_3", true)}}));
  EXPECT_EQ(t.claimed_tag, "bob_3");
  EXPECT_EQ(t.toast, "You are @bob_3 now");
  EXPECT_TRUE(t.claim_input.empty() && t.suggestions.empty());
  EXPECT_EQ(t.claim_status.kind, Kind::Idle);
  EXPECT_FALSE(claim_dialog_due(t));
  EXPECT_TRUE(t.key_published);
}

// The Claim button claims the name the field shows: an edit takes back what
// was found for the old text at once, and a name found free counts only
// while the field still normalises to it.
TEST(TagState, OnlyTheNameOnScreenCanBeClaimed) {
  TagUiState t;
  t.claim_input = "annq";
  t.claim_status = {Kind::Available, "annq", {}, {}};
  EXPECT_EQ(claimable_tag(t), "annq");
  for (const char* same : {"@annq", "ANNq", "@AnnQ"}) {
    t.claim_input = same;
    EXPECT_EQ(claimable_tag(t), "annq") << same;
  }
  for (const char* other : {"@ANNqz", "ann", "annq z", " annq", ""}) {
    t.claim_input = other;
    EXPECT_FALSE(claimable_tag(t)) << other;
  }
  t.claim_input = "@ANNqz";
  claim_input_edited(t, SteadyTime{} + 5s);
  EXPECT_EQ(t.claim_status.kind, Kind::Idle);
  EXPECT_EQ(t.claim_check_at, SteadyTime{} + 5s);
  t.claim_input = "annq";
  EXPECT_FALSE(claimable_tag(t));  // the check of the new text has not answered
  for (Kind k : {Kind::Checking, Kind::Unavailable, Kind::Claiming, Kind::Failed, Kind::Idle}) {
    t.claim_status = {k, "annq", {}, {}};
    EXPECT_FALSE(claimable_tag(t)) << static_cast<int>(k);
  }
}

TEST(TagState, TheClaimFieldIsCheckedFourHundredMillisecondsAfterTheLastEdit) {
  struct Case {
    std::string input;
    std::chrono::milliseconds since;
    ClaimCheck::Do what;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"bob", 390ms, ClaimCheck::Do::Wait, ""},
      {"bob", 400ms, ClaimCheck::Do::Check, "bob"},
      {" @Bob ", 500ms, ClaimCheck::Do::Check, "bob"},
      {"1bob", 400ms, ClaimCheck::Do::Invalid, ""},
      {"  ", 400ms, ClaimCheck::Do::Idle, ""},
      {"", 400ms, ClaimCheck::Do::Idle, ""},
  };
  for (const auto& c : cases) {
    TagUiState t;
    t.claim_input = c.input;
    t.claim_check_at = SteadyTime{} + 1s;
    const ClaimCheck got = claim_check_step(t, SteadyTime{} + 1s + c.since);
    EXPECT_EQ(got.what, c.what) << c.input << " " << c.since.count();
    EXPECT_EQ(got.name, c.name) << c.input;
    if (c.what == ClaimCheck::Do::Wait) EXPECT_EQ(got.wait, 10ms);
  }
  TagUiState idle;
  EXPECT_EQ(claim_check_step(idle, SteadyTime{}).what, ClaimCheck::Do::Nothing);
}

TEST(TagState, LiveEventsAreSortedIntoTheInboxTheDialogAndTheAnswers) {
  TagUiState t;
  sort_tag_event(t, event("offer", "o1", "ann", true));  // stored: the inbox only
  sort_tag_event(t, event("offer", "o2"));
  sort_tag_event(t, event("offer", "o2"));  // again: dropped
  sort_tag_event(t, event("contactRequest", "", "cy"));
  sort_tag_event(t, event("contactRequest", "", "cy"));
  sort_tag_event(t, event("message", "m1"));
  sort_tag_event(t, event("offerAccepted", "s1", "bob", false, "t#r"));
  sort_tag_event(t, event("offerAccepted", "s1", "bob", false, "t#r"));
  sort_tag_event(t, event("somethingNew", "x"));
  ASSERT_EQ(t.inbox_events.size(), 3u);
  ASSERT_EQ(t.offer_queue.size(), 1u);
  EXPECT_EQ(t.offer_queue.front().id, "o2");
  EXPECT_EQ(t.pending_offer_count, 1u);
  EXPECT_EQ(t.notify_events.size(), 2u);  // the live offer and the contact request
  EXPECT_EQ(t.chat_events.size(), 1u);
  EXPECT_EQ(t.accepted_offers.size(), 1u);

  // The sender withdrew o2: gone everywhere, the badge lowered, a notice.
  sort_tag_event(t, event("offerCanceled", "o2"));
  EXPECT_EQ(t.inbox_events.size(), 2u);
  EXPECT_TRUE(t.offer_queue.empty());
  EXPECT_EQ(t.pending_offer_count, 0u);
  EXPECT_EQ(t.ended_offers, std::vector<std::string>{"o2"});
  EXPECT_EQ(shown(t.notices), std::vector<std::string>{"@ann canceled their file offer."});
  // A stored decline of the sent offer: no notice, the acceptance dropped.
  sort_tag_event(t, event("offerDeclined", "s1", "bob", true));
  EXPECT_TRUE(t.accepted_offers.empty());
  EXPECT_EQ(t.notices.size(), 1u);
  sort_tag_event(t, event("offerDeclined", "s2", "bob"));
  EXPECT_EQ(t.notices.back(), "@bob declined your file offer.");
  set_language("pl");  // put into words when drawn
  EXPECT_EQ(t.notices.back(), replace_placeholder(translate("offer.declined_by"), "tag", "@bob"));
  set_language("en");
  // An event without an id removes nothing (the contact request stays).
  sort_tag_event(t, event("offerDeclined", "", "bob", true));
  EXPECT_EQ(t.inbox_events.size(), 2u);

  // Answered here: the offer leaves the inbox and the queue.
  sort_tag_event(t, event("offer", "o3"));
  EXPECT_EQ(remove_offer(t, "o3"), 1u);
  EXPECT_TRUE(t.offer_queue.empty());
  EXPECT_EQ(remove_offer(t, "o3"), 0u);
}

TEST(TagState, AnUnansweredSentOfferExpiresAMinuteAfterItsTime) {
  struct Case {
    std::int64_t expires_at, now;
    bool accepted, kept;
  };
  const std::vector<Case> cases = {
      {1000, 1060, false, true}, {1000, 1061, false, false}, {0, 1'000'000, false, true}, {1000, 5000, true, true}};
  for (const auto& c : cases) {
    TagUiState t;
    t.sent_offer = SentOffer{"s1", "bob", 10, c.expires_at};
    t.sent_offer_accepted = c.accepted;
    const OfferStepOut out = offer_step(t, false, true, c.now);
    EXPECT_EQ(t.sent_offer.has_value(), c.kept) << c.expires_at << " " << c.now;
    EXPECT_EQ(out.notices.empty(), c.kept);
    if (!c.kept) EXPECT_EQ(out.notices.front(), "Your offer to @bob expired without an answer.");
  }
}

TEST(TagState, ThePeersAcceptanceStartsTheSendOrWaitsForTheSendButton) {
  // Idle: the first acceptance starts the session, the second finds no offer.
  TagUiState t;
  t.outgoing_offer = SentOffer{"s1", "bob", 10, 0};
  t.offer_sending = true;
  OfferStepOut out = offer_step(t, false, true, 100);
  EXPECT_FALSE(t.offer_sending);
  ASSERT_TRUE(t.sent_offer);
  t.accepted_offers = {event("offerAccepted", "s1", "", false, "t#room1"), event("offerAccepted", "s1", "", false, "t#room1"),
                       event("offerAccepted", "other", "", false, "t#x"), event("offerAccepted", "s1")};
  out = offer_step(t, false, true, 100);
  EXPECT_EQ(out.start, Page::Send);
  EXPECT_FALSE(t.sent_offer);
  EXPECT_EQ(t.offer_handoff, (OfferHandoff{"t#room1", "bob", "s1", 0}));  // the recipient's tag when `from` is empty
  EXPECT_TRUE(t.offer_send_armed);
  EXPECT_TRUE(out.notices.empty());
  EXPECT_TRUE(t.accepted_offers.empty());

  // Busy: both used, the hand-off waits, the notice twice.
  TagUiState busy;
  busy.sent_offer = SentOffer{"s1", "bob", 10, 0};
  busy.accepted_offers = {event("offerAccepted", "s1", "bob", false, "t#r"), event("offerAccepted", "s1", "bob", false, "t#r")};
  out = offer_step(busy, true, true, 100);
  EXPECT_FALSE(out.start);
  EXPECT_EQ(shown(out.notices), std::vector<std::string>(2, "@bob accepted your offer — press Send to start the transfer."));
  EXPECT_TRUE(busy.sent_offer_accepted);
  ASSERT_TRUE(busy.offer_handoff);
  // The hand-off is used by the Send button on the Send page only.
  EXPECT_FALSE(take_handoff_for(busy, Page::Receive, ""));
  EXPECT_EQ(take_handoff_for(busy, Page::Send, "ABC")->room, "t#r");
  EXPECT_FALSE(busy.offer_handoff);

  // A receive hand-off waits first: the acceptance is queued again.
  TagUiState recv;
  recv.sent_offer = SentOffer{"s1", "bob", 10, 0};
  recv.offer_handoff = OfferHandoff{"t#in", "cy", "i1", 1};
  recv.accepted_offers = {event("offerAccepted", "s1", "bob", false, "t#r")};
  out = offer_step(recv, true, true, 100);
  EXPECT_EQ(recv.accepted_offers.size(), 1u);
  EXPECT_EQ(recv.offer_handoff->role, 1);
}

TEST(TagState, TheUsersAcceptanceReceivesUnlessASendWaits) {
  const auto accepted = [](std::variant<tag::AcceptResult, LocalText> o) {
    return AcceptedOffer{"i1", "ann", std::move(o)};
  };
  TagUiState t;
  t.accepted_offer = accepted(tag::AcceptResult{"t#in", false});
  OfferStepOut out = offer_step(t, false, true, 100);
  EXPECT_EQ(out.start, Page::Receive);
  EXPECT_EQ(t.offer_handoff, (OfferHandoff{"t#in", "ann", "i1", 1}));
  // The Receive page takes it while its code field is empty or a room.
  EXPECT_FALSE(take_handoff_for(t, Page::Receive, "ABCDEF"));
  EXPECT_FALSE(take_handoff_for(t, Page::Send, ""));
  EXPECT_TRUE(take_handoff_for(t, Page::Receive, "t#old"));

  t.accepted_offer = accepted(tag::AcceptResult{"t#in", true});
  out = offer_step(t, true, true, 100);
  EXPECT_FALSE(out.start);
  EXPECT_EQ(shown(out.notices), std::vector<std::string>{"Ready to receive from @ann — press Receive to start."});

  TagUiState sending;
  sending.offer_handoff = OfferHandoff{"t#out", "bob", "s1", 0};
  sending.accepted_offer = accepted(tag::AcceptResult{"t#in", true});
  out = offer_step(sending, false, true, 100);
  EXPECT_FALSE(out.start);
  EXPECT_EQ(sending.offer_handoff->room, "t#out");
  EXPECT_EQ(shown(out.notices), std::vector<std::string>{
                             "Your offer to @bob is ready to send — start or cancel it before accepting an incoming offer."});

  TagUiState refused;
  refused.accepted_offer = accepted(std::string("not found"));
  out = offer_step(refused, false, true, 100);
  EXPECT_FALSE(out.start || refused.offer_handoff);
  EXPECT_EQ(shown(out.notices), std::vector<std::string>{"not found"});
}

TEST(TagState, EndedOffersResetsAndSignOutClearTheOffers) {
  TagUiState t;
  t.sent_offer = SentOffer{"s1", "bob", 10, 0};
  t.offer_handoff = OfferHandoff{"t#r", "bob", "s1", 0};
  t.ended_offers = {"s1"};
  offer_step(t, false, true, 100);
  EXPECT_FALSE(t.sent_offer || t.offer_handoff);

  for (const bool running : {false, true}) {
    TagUiState r;
    r.sent_offer = SentOffer{"s1", "bob", 10, 0};
    r.offer_target = "bob";
    r.offer_sending = true;
    r.was_reset = true;
    const OfferStepOut out = offer_step(r, running, true, 100);
    EXPECT_FALSE(r.sent_offer || r.offer_target || r.offer_sending || r.was_reset);
    EXPECT_EQ(out.clear_session_peer, !running);
  }
  TagUiState out_of;
  out_of.offer_handoff = OfferHandoff{"t#r", "bob", "s1", 1};
  out_of.offer_target = "bob";
  offer_step(out_of, true, false, 100);
  EXPECT_FALSE(out_of.offer_handoff || out_of.offer_target);
}

TEST(TagState, OfferSummaries) {
  const auto offer = [](std::vector<std::string> names, std::uint64_t total) {
    signal::TagEvent e = event("offer", "o");
    for (auto& n : names) e.files.push_back({n, 1});
    e.total_bytes = total;
    return e;
  };
  struct Case {
    signal::TagEvent ev;
    std::string want;
  };
  const std::vector<Case> cases = {
      {offer({"a", "b", "c", "d", "e"}, 1'500'000), "a, b, c, \u2026  (1.5 MB)"},
      {offer({"report.bin"}, 999), "report.bin  (999 B)"},
      {offer({"x", "y"}, 0), "x, y"},
      {offer({"a", "b", "c"}, 1000), "a, b, c  (1.0 KB)"},
      {offer({"big"}, 2'500'000'000'000'000ull), "big  (2500.0 TB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(offer_summary(c.ev), c.want);

  // The Receive page's cards: one name, two joined, more as the first two
  // and the number of the others.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cards = {
      {{}, ""},
      {{"report.bin"}, "report.bin"},
      {{"a", "b"}, "a, b"},
      {{"a", "b", "c"}, "a, b +1"},
      {{"a", "b", "c", "d", "e"}, "a, b +3"},
  };
  for (const auto& [names, want] : cards) EXPECT_EQ(offer_card_files(offer(names, 0)), want) << want;
}

// The Receive page lists every offer still pending, whether it came live or
// replayed after a restart, and also after "Later" took it off the dialog's
// queue; an answered offer leaves the list.
TEST(TagState, PendingOffersAreThoseTheInboxHolds) {
  TagUiState t;
  sort_tag_event(t, event("offer", "o1", "ann", true));
  sort_tag_event(t, event("contactRequest", "", "cy"));
  sort_tag_event(t, event("offer", "o2", "bob"));
  t.offer_queue.pop_front();  // "Later"
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& e : pending_incoming_offers(t)) out.push_back(e.id);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"o1", "o2"}));
  remove_offer(t, "o1");
  EXPECT_EQ(ids(), (std::vector<std::string>{"o2"}));
}

}  // namespace
}  // namespace zorva::gui::tag_ui
