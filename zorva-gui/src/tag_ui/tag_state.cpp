/*
 * Folds task results and live inbox events into one TagUiState and answers from it what the frame
 * should do next. A TagMsg enters through apply_tag_msg, which refuses an old generation and then
 * picks the apply overload for its body; inbox events go on to sort_tag_event, which spreads them
 * over several lists. offer_step later drains the offer outcomes and lists in a fixed order and
 * may leave an OfferHandoff, which take_handoff_for gives out once to a matching page. The
 * remaining functions are mostly read-only rules and text helpers for the claim dialog, the
 * recipient entry and the offer cards.
 */
#include "tag_ui/tag_state.hpp"

#include "format/format.hpp"
#include "i18n/i18n.hpp"
#include "tag_ui/tag_texts.hpp"

#include <zorva/core/tag_name.hpp>
#include <zorva/core/utf8.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>

namespace zorva::gui::tag_ui {

namespace {

std::string at_tag(std::string_view tag) { return "@" + std::string(tag); }

LocalText with_tag(const texts::Text& t, std::string_view tag) { return LocalText::of(t.key, {{"tag", at_tag(tag)}}); }

// Compares the id alone, not the event kind, and works on both the vector and the deque lists. The
// number removed lets callers correct a counter.
template <class C>
std::size_t erase_id(C& c, std::string_view id) {
  const auto before = c.size();
  c.erase(std::remove_if(c.begin(), c.end(), [&](const signal::TagEvent& e) { return e.id == id; }), c.end());
  return before - c.size();
}

// Stops at zero instead of wrapping. The pending count covers live offers only while the inbox
// also holds replayed ones, so a canceled replayed offer can give count 0 and by 1, which must
// stay 0.
void lower(std::uint64_t& count, std::uint64_t by) { count = by > count ? 0 : count - by; }

// Emptying inbox_events also empties the record that duplicates are checked against, so offers
// replayed by a later connection are listed again.
void forget_inbox(TagUiState& t) {
  t.inbox_events.clear();
  t.offer_queue.clear();
  t.pending_offer_count = 0;
  t.inbox_online = false;
  t.inbox_error.clear();
}

void apply_profile(TagUiState& t, const tag::TagProfile& p) {
  t.profile_loaded = true;
  t.tag_unsupported = false;
  // A tag the profile names without marking it claimed counts as no tag.
  t.claimed_tag = p.claimed ? p.tag : std::nullopt;
  t.service_enabled = p.enabled;
  t.key_published = p.has_key;
  // The switch follows the service only once a tag exists: an unclaimed
  // profile reports "off", which must not hide the claim dialog.
  if (t.claimed_tag) {
    t.enabled_synced = p.enabled;
    t.enabled_update = p.enabled;
  }
}

void apply(TagUiState& t, msg::Me& m) {
  // Cleared for success and failure alike, because profile_fetch_due refuses to start another
  // fetch while it is set.
  t.profile_loading = false;
  if (m.profile) {
    apply_profile(t, *m.profile);
    return;
  }
  const auto kind = m.profile.error().kind;
  if (kind == tag::TagError::Kind::NotFound || kind == tag::TagError::Kind::Unsupported) {
    // The tag features stay hidden; the profile is still asked for now and
    // then, since a hub that refuses the service now may offer it once it
    // is set up.
    t.tag_unsupported = true;
    return;
  }
  // Other errors leave profile_loaded false, so the fetch falls due again once the retry wait has
  // passed.
  eprint(texts::kProfileFetchFailed, tag::tag_error_message(m.profile.error()));
}

// A taken name offers the service's alternatives; any other error is shown.
ClaimStatus claim_failure(const std::string& name, const tag::TagError& e) {
  // The braces fill ClaimStatus by position (kind, name, error, alternatives, net, server), so
  // reordering its fields changes what these lines store.
  if (e.kind == tag::TagError::Kind::TagTaken) return {ClaimStatus::Kind::Unavailable, name, {}, e.suggestions};
  return {ClaimStatus::Kind::Failed, name, tag::tag_error_message(e), {}, e.net, e.server};
}

void apply(TagUiState& t, msg::Suggest& m) { t.suggestions = std::move(m.names); }

// An edit sets the status back to idle, so an answer for "anna" that arrives after the field
// became "anna1" finds either no check or one for another name and is dropped.
void apply(TagUiState& t, msg::Check& m) {
  // Only the answer for the name still being checked counts.
  if (t.claim_status.kind != ClaimStatus::Kind::Checking || t.claim_status.name != m.name) return;
  if (!m.outcome) {
    t.claim_status = claim_failure(m.name, m.outcome.error());
    return;
  }
  if (m.outcome->available)
    t.claim_status = {ClaimStatus::Kind::Available, m.name, {}, {}};
  else
    t.claim_status = {ClaimStatus::Kind::Unavailable, m.name, {}, m.outcome->suggestions};
}

// Applied whatever the dialog shows by now, unlike the answer to a check, because a successful
// claim has changed the account itself.
void apply(TagUiState& t, msg::Claim& m) {
  if (!m.outcome) {
    t.claim_status = claim_failure(m.name, m.outcome.error());
    return;
  }
  tag::TagProfile p = *m.outcome;
  // The reply may leave the tag out. Filling in the requested name and forcing claimed to true
  // makes sure apply_profile sets claimed_tag, which the toast below dereferences.
  if (!p.tag) p.tag = m.name;
  p.claimed = true;
  apply_profile(t, p);
  t.claim_input.clear();
  t.claim_check_at.reset();
  t.claim_status = {};
  t.suggestions.clear();
  t.toast = with_tag(texts::kClaimedToast, *t.claimed_tag);
}

// A bool is the state the service now holds; a LocalText is a failure, which leaves
// service_enabled and enabled_synced as they were.
void apply(TagUiState& t, msg::Settings& m) {
  t.settings_sending = false;
  if (const bool* on = std::get_if<bool>(&m.outcome)) {
    t.service_enabled = *on;
    t.enabled_synced = *on;
    t.enabled_update = *on;
    return;
  }
  t.notices.push_back(std::get<LocalText>(m.outcome));
  // The switch shows what the service holds, so that it is not sent again
  // and again.
  t.enabled_update = t.service_enabled;
}

// std::visit needs an overload for each alternative of TagMsgBody, so this one must exist although
// the result changes nothing in the state.
void apply(TagUiState&, msg::KeyPublished&) {}

// The arrival of the capabilities is what marks the inbox as online and ends an earlier connection
// error.
void apply(TagUiState& t, msg::ServerCaps& m) {
  t.inbox_online = true;
  t.inbox_error.clear();
  t.server_caps = std::move(m.caps);
}

void apply(TagUiState& t, msg::Event& m) {
  // Recorded before sorting, so live_events also holds duplicates and unknown kinds that
  // sort_tag_event drops.
  t.live_events.push_back(m.event);
  sort_tag_event(t, m.event);
}

// Pending offers and requests stay listed while the connection is down; if they are replayed
// later, the duplicate checks in sort_tag_event skip them.
void apply(TagUiState& t, msg::InboxClosed& m) {
  t.inbox_online = false;
  t.inbox_error = std::move(m.reason);
}

void apply(TagUiState& t, msg::OfferCreated& m) { t.outgoing_offer = std::move(m.outcome); }

void apply(TagUiState& t, msg::OfferAccepted& m) { t.accepted_offer = std::move(m.accepted); }

void apply(TagUiState& t, msg::Lookup& m) {
  t.lookup_in_flight = false;
  t.tag_lookup = std::move(m.lookup);
}

}  // namespace

void eprint(std::string_view head, const std::string& text) {
  // A string_view need not end in a null character, so the head is printed with an explicit
  // length.
  std::fprintf(stderr, "%.*s%s\n", static_cast<int>(head.size()), head.data(), text.c_str());
}

TagUiState::TagUiState() = default;

// The channel, the generation cell and the ending flag are shared pointers, so a task holding a
// copy can still use them after this record is gone. Closing the channel makes its sends fail, and
// generation + 1 marks its work as old.
TagUiState::~TagUiState() {
  channel->close();
  live_generation->store(generation + 1);
  inbox_task.cancel();
  ending->store(true);
}

// The generation covers results of all tag tasks, not just the inbox's: a profile fetch or lookup
// started earlier is refused too once this has run. reset_tag_ui therefore clears the in-flight
// flags itself.
void stop_inbox(TagUiState& t) {
  ++t.generation;
  t.live_generation->store(t.generation);
  t.inbox_task.cancel();
  t.inbox_task = rt::Task{};
  forget_inbox(t);
}

void reset_tag_ui(TagUiState& t) {
  stop_inbox(t);
  t.claim_input.clear();
  t.claim_status = {};
  t.claim_check_at.reset();
  t.suggestions.clear();
  t.claim_requested = t.claim_dismissed = t.suggest_started = false;
  t.profile_loaded = t.tag_unsupported = false;
  // Results of the old generation never arrive, so nothing would clear
  // these: the next account's profile is fetched at once.
  t.profile_loading = false;
  t.profile_started_at.reset();
  t.claimed_tag.reset();
  t.service_enabled = t.key_published = t.settings_sending = false;
  t.enabled_synced.reset();
  t.enabled_update.reset();
  t.server_caps.reset();
  // A lookup of the old generation never answers.
  t.lookup_in_flight = false;
  t.tag_lookup.reset();
  t.target_edited_at.reset();
  t.target_input.clear();
  // Outcomes and choices of the old account's offers.
  t.outgoing_offer.reset();
  t.accepted_offer.reset();
  t.accepted_offers.clear();
  t.offer_trust_choice.reset();
  t.chat_offer_peer.reset();
  // The offers of the transfer pages are not cleared here; offer_step does that when it consumes
  // this flag.
  t.was_reset = true;
}

bool apply_tag_msg(TagUiState& t, TagMsg m) {
  // Checked before the body is touched, so a result queued for the previous account cannot reach
  // the new one.
  if (m.generation != t.generation) return false;
  // The body is passed as a mutable reference, which lets the overloads move strings and lists out
  // of it.
  std::visit([&](auto& body) { apply(t, body); }, m.body);
  return true;
}

// Replayed events still fill the lists but raise no dialog, notification or notice. Kinds not
// named here are ignored.
void sort_tag_event(TagUiState& t, const signal::TagEvent& ev) {
  const auto has_id = [&](const auto& list) {
    return std::any_of(list.begin(), list.end(), [&](const signal::TagEvent& e) { return e.id == ev.id; });
  };
  if (ev.kind == "offer") {
    // A second offer with the same id returns before the queue and the counter, so it is counted
    // once.
    if (std::any_of(t.inbox_events.begin(), t.inbox_events.end(),
                    [&](const signal::TagEvent& e) { return e.kind == "offer" && e.id == ev.id; }))
      return;
    if (!ev.replay) {
      t.offer_queue.push_back(ev);
      ++t.pending_offer_count;
      t.notify_events.push_back(ev);
    }
    t.inbox_events.push_back(ev);
  } else if (ev.kind == "contactRequest") {
    // Requests are matched by sender rather than id: a second one from the same tag is dropped
    // even under a new id.
    if (std::any_of(t.inbox_events.begin(), t.inbox_events.end(),
                    [&](const signal::TagEvent& e) { return e.kind == "contactRequest" && e.from == ev.from; }))
      return;
    if (!ev.replay) t.notify_events.push_back(ev);
    t.inbox_events.push_back(ev);
  } else if (ev.kind == "message" || ev.kind == "messageDeleted") {
    t.chat_events.push_back(ev);
  } else if (ev.kind == "offerAccepted") {
    if (!has_id(t.accepted_offers)) t.accepted_offers.push_back(ev);
  } else if (ev.kind == "offerDeclined" || ev.kind == "offerCanceled") {
    // An empty id would match every stored event that has none and remove unrelated entries.
    if (!ev.id.empty()) {
      t.ended_offers.push_back(ev.id);
      // An acceptance still waiting for offer_step is withdrawn, so an offer accepted and then
      // canceled before that step starts no transfer.
      erase_id(t.accepted_offers, ev.id);
      lower(t.pending_offer_count, erase_id(t.inbox_events, ev.id));
      erase_id(t.offer_queue, ev.id);
    }
    if (!ev.replay && !ev.from.empty())
      t.notices.push_back(with_tag(ev.kind == "offerDeclined" ? texts::kDeclinedBy : texts::kCanceledBy, ev.from));
  } else if (ev.kind == "contactAccepted") {
    if (!ev.replay) t.notify_events.push_back(ev);
  }
}

// The wait runs from the start of the last attempt, not from its failure: with a 15 s retry, a
// fetch started at 0 s that fails at 10 s is due again at 15 s.
bool profile_fetch_due(const TagUiState& t, SteadyTime now) {
  return t.account_key && !t.profile_loaded && !t.profile_loading &&
         (!t.profile_started_at || now - *t.profile_started_at >= t.timings.profile_retry);
}

bool inbox_wanted(const TagUiState& t) {
  return t.account_key && t.profile_loaded && !t.tag_unsupported && t.claimed_tag && t.service_enabled &&
         t.tag_enabled;
}

// An explicit request overrides the switch, an earlier dismissal and the lock, but still needs a
// loaded profile without a tag.
bool claim_dialog_due(const TagUiState& t) {
  return t.account_key && t.profile_loaded && !t.tag_unsupported && !t.claimed_tag &&
         (t.claim_requested || (t.tag_enabled && !t.claim_dismissed && !t.profile_locked));
}

// Changes nothing itself: once the pause is over, each call gives the same answer until the caller
// clears or renews the edit time.
ClaimCheck debounced_tag_step(const std::optional<SteadyTime>& edited_at, std::string_view input,
                              std::chrono::milliseconds debounce, SteadyTime now) {
  if (!edited_at) return {};
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - *edited_at);
  // With a debounce of 400 ms and 150 ms elapsed, the answer is to wait 250 ms more.
  if (since < debounce) return {ClaimCheck::Do::Wait, {}, debounce - since};
  const std::string_view typed = core::trim_unicode_whitespace(input);
  if (typed.empty()) return {ClaimCheck::Do::Idle, {}, {}};
  auto name = core::normalize_tag(typed);
  if (!name) return {ClaimCheck::Do::Invalid, {}, {}};
  return {ClaimCheck::Do::Check, std::move(*name), {}};
}

ClaimCheck claim_check_step(const TagUiState& t, SteadyTime now) {
  return debounced_tag_step(t.claim_check_at, t.claim_input, t.timings.claim_debounce, now);
}

// Resetting the status also drops the alternatives, so claim_proposals falls back to the general
// suggestions.
void claim_input_edited(TagUiState& t, SteadyTime now) {
  t.claim_check_at = now;
  t.claim_status = {};
}

std::optional<std::string> claimable_tag(const TagUiState& t) {
  if (t.claim_status.kind != ClaimStatus::Kind::Available || t.claim_status.name.empty()) return std::nullopt;
  const auto typed = core::normalize_tag(t.claim_input);
  if (!typed || *typed != t.claim_status.name) return std::nullopt;
  return t.claim_status.name;
}

// The result refers into the state. It must be copied before claim_status or suggestions changes,
// as happens when a proposal is put into the field.
const std::vector<std::string>& claim_proposals(const TagUiState& t) {
  return t.claim_status.kind == ClaimStatus::Kind::Unavailable ? t.claim_status.alternatives : t.suggestions;
}

// A lookup already running is not stopped. Its late answer does no harm to the new text because
// target_from_lookup and picker_lookup compare the tag it was made for.
void target_edited(TagUiState& t, SteadyTime now) {
  t.offer_target.reset();
  t.tag_lookup.reset();
  t.target_edited_at = now;
}

// Both copies are made before the lookup is dropped, so the argument may refer to the tag inside
// that lookup.
void target_picked(TagUiState& t, const std::string& tag) {
  t.target_input = tag;
  t.offer_target = tag;
  t.target_edited_at.reset();
  t.tag_lookup.reset();
}

void target_from_lookup(TagUiState& t) {
  if (t.offer_target || !t.tag_lookup || t.tag_lookup->kind != TagLookup::Kind::Found) return;
  auto typed = core::normalize_tag(core::trim_unicode_whitespace(t.target_input));
  // The comparison uses the tag asked for, while the target takes the service's spelling, which
  // may differ.
  if (typed && *typed == t.tag_lookup->queried) t.offer_target = t.tag_lookup->tag;
}

TargetSuggestions target_suggestions(const std::vector<tag::Contact>& contacts, const std::vector<std::string>& pins,
                                     const std::optional<std::string>& own_tag, std::size_t max_pinned) {
  TargetSuggestions out;
  for (const auto& c : contacts)
    if (c.state == tag::ContactState::Trusted) out.trusted.push_back(c.tag);
  for (const auto& p : pins) {
    // The limit counts pins taken, not pins looked at, so a skipped tag uses up no place.
    if (out.pinned.size() >= max_pinned) break;
    if ((own_tag && p == *own_tag) || std::find(out.trusted.begin(), out.trusted.end(), p) != out.trusted.end())
      continue;
    out.pinned.push_back(p);
  }
  return out;
}

std::string picker_query(std::string_view typed) {
  std::string_view q = core::trim_unicode_whitespace(typed);
  while (!q.empty() && q.front() == '@') q.remove_prefix(1);
  std::string out(q);
  // Only the bytes of A to Z change, whatever the locale, so multi-byte UTF-8 characters stay
  // intact: "  @@Anna" becomes "anna".
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Bytes are compared exactly, so a lower-cased query from picker_query finds only tags that
// contain it in lower case.
std::vector<std::string> picker_matches(const std::vector<std::string>& tags, std::string_view query) {
  std::vector<std::string> out;
  for (const auto& t : tags)
    if (t.find(query) != std::string::npos) out.push_back(t);
  return out;
}

bool picker_open(bool focused, bool recipient_chosen, bool any_suggestion, std::string_view query) {
  const bool open = focused || !recipient_chosen;
  return open && (any_suggestion || !query.empty());
}

PickerLookup picker_lookup(std::string_view query, const TargetSuggestions& s, bool lookup_pending,
                           const std::optional<TagLookup>& lookup) {
  const auto has = [&](const std::vector<std::string>& v) { return std::find(v.begin(), v.end(), query) != v.end(); };
  // Known tags are tested before the pending flag, so picking or typing one never shows a loading
  // line.
  if (query.empty() || has(s.trusted) || has(s.pinned)) return PickerLookup::None;
  if (lookup_pending) return PickerLookup::Loading;
  // While the field already reads "anna", a result for "ann" stays hidden.
  if (!lookup || lookup->queried != query) return PickerLookup::None;
  switch (lookup->kind) {
    case TagLookup::Kind::NotFound: return PickerLookup::NotFound;
    case TagLookup::Kind::Failed: return PickerLookup::Failed;
    case TagLookup::Kind::Found: return PickerLookup::Found;
  }
  // Reached only if kind holds a value outside its enumerators.
  return PickerLookup::None;
}

TargetView target_view(const TagUiState& t) {
  // Once the offer is accepted this no longer applies, even if sent_offer is still held because
  // another transfer is running.
  if (t.sent_offer && !t.sent_offer_accepted) return {true, t.sent_offer->to, !t.offer_sending};
  if (t.offer_sending && t.offer_target) return {true, *t.offer_target, false};
  return {};
}

// pending_offer_count is left as it is, unlike when the peer ends an offer.
std::size_t remove_offer(TagUiState& t, std::string_view id) {
  erase_id(t.offer_queue, id);
  return erase_id(t.inbox_events, id);
}

bool sent_offer_expired(const SentOffer& o, std::int64_t now_unix, std::int64_t grace_secs) {
  // With expires_at 1000 and a grace of 60, the offer still stands at 1060 and has expired at
  // 1061.
  return o.expires_at >= 1 && now_unix > o.expires_at + grace_secs;
}

// The order of the steps matters. The send outcome comes before the acceptances, so an offer
// confirmed and accepted within one frame is matched; ended offers come after them, so a
// cancellation in the same frame removes the new hand-off. Inputs are taken with std::exchange, so
// each is handled once unless it is put back.
OfferStepOut offer_step(TagUiState& t, bool running, bool signed_in, std::int64_t now_unix) {
  OfferStepOut out;
  const auto clear_offers = [&] {
    t.sent_offer.reset();
    t.offer_sending = false;
    t.offer_handoff.reset();
    t.offer_target.reset();
  };
  // 1. Reset and sign-out.
  if (std::exchange(t.was_reset, false)) {
    clear_offers();
    // A running transfer keeps its peer.
    out.clear_session_peer = !running;
  }
  if (!signed_in) clear_offers();

  // 2. The outcome of sending an offer.
  if (auto sent = std::exchange(t.outgoing_offer, std::nullopt)) {
    t.offer_sending = false;
    if (auto* err = std::get_if<LocalText>(&*sent)) {
      out.notices.push_back(std::move(*err));
    } else {
      t.sent_offer = std::get<SentOffer>(std::move(*sent));
      // A new offer replaces the previous one and must be open to expiry and acceptance again.
      t.sent_offer_accepted = false;
    }
  }

  // 3. Expiry of an unanswered offer.
  if (t.sent_offer && !t.sent_offer_accepted && sent_offer_expired(*t.sent_offer, now_unix, t.timings.expiry_grace_secs)) {
    out.notices.push_back(with_tag(texts::kExpired, t.sent_offer->to));
    t.sent_offer.reset();
  }

  // 4. The peer accepted the sent offer: this side sends.
  for (auto& ev : std::exchange(t.accepted_offers, {})) {
    // An acceptance for another offer, or one without a room, is discarded rather than kept for a
    // later frame.
    if (!t.sent_offer || ev.id != t.sent_offer->id || ev.room.empty()) continue;
    if (t.offer_handoff && t.offer_handoff->role == 1) {
      // The loop walks the list that was taken out, so an event put back here waits for the next
      // call.
      t.accepted_offers.push_back(std::move(ev));  // after the receive waiting first
      continue;
    }
    const std::string peer = ev.from.empty() ? t.sent_offer->to : ev.from;
    t.offer_handoff = OfferHandoff{ev.room, peer, ev.id, 0};
    // Ends the expiry check and the waiting panel for this offer, which matters while sent_offer
    // is kept during a running transfer.
    t.sent_offer_accepted = true;
    t.offer_send_armed = true;
    if (running) {
      out.notices.push_back(with_tag(texts::kAcceptedStart, peer));
    } else {
      // With sent_offer gone, further acceptances in this loop match nothing, so one call starts
      // at most one send.
      t.sent_offer.reset();
      out.start = Page::Send;
    }
  }

  // 5. Declined or canceled offers.
  for (const auto& id : std::exchange(t.ended_offers, {})) {
    if (t.sent_offer && t.sent_offer->id == id) t.sent_offer.reset();
    // Affects a hand-off still waiting; one already taken by take_handoff_for is no longer held
    // here.
    if (t.offer_handoff && t.offer_handoff->offer_id == id) t.offer_handoff.reset();
  }

  // 6. The user accepted an incoming offer: this side receives.
  if (auto acc = std::exchange(t.accepted_offer, std::nullopt)) {
    auto* err = std::get_if<LocalText>(&acc->outcome);
    // A waiting send hand-off is not overwritten: the acceptance is consumed and the user gets a
    // notice instead. A waiting receive hand-off, by contrast, is replaced by the newer one.
    if (t.offer_handoff && t.offer_handoff->role == 0) {
      if (err) out.notices.push_back(std::move(*err));
      else out.notices.push_back(with_tag(texts::kSendReadyFirst, t.offer_handoff->peer));
    } else if (err) {
      out.notices.push_back(std::move(*err));
    } else {
      t.offer_handoff = OfferHandoff{std::get<tag::AcceptResult>(acc->outcome).room, acc->peer, acc->offer_id, 1};
      if (running) {
        out.notices.push_back(with_tag(texts::kAcceptedReady, acc->peer));
      } else {
        out.start = Page::Receive;
      }
    }
  }
  return out;
}

std::optional<OfferHandoff> take_handoff_for(TagUiState& t, Page page, std::string_view code) {
  if (!t.offer_handoff) return std::nullopt;
  const auto& h = *t.offer_handoff;
  const bool fits = (h.role == 0 && page == Page::Send && t.offer_send_armed) ||
                    (h.role == 1 && page == Page::Receive && (code.empty() || code.starts_with("t#")));
  // A hand-off that does not fit stays in place for a later call with the right page.
  if (!fits) return std::nullopt;
  return std::exchange(t.offer_handoff, std::nullopt);
}

std::vector<std::string> offer_file_lines(const signal::TagEvent& offer) {
  std::vector<std::string> out;
  if (offer.files.size() == 1) return out;
  // Sizes are unsigned but are passed on as signed 64-bit values, so they are capped at INT64_MAX;
  // a larger one would otherwise turn negative.
  for (const auto& f : offer.files)
    out.push_back("\u2022 " + f.n + "  (" +
                  format_size(static_cast<std::int64_t>(std::min<std::uint64_t>(f.s, INT64_MAX))) + ")");
  return out;
}

std::string offer_card_files(const signal::TagEvent& offer) {
  const auto& f = offer.files;
  if (f.empty()) return {};
  if (f.size() == 1) return f[0].n;
  std::string out = f[0].n + ", " + f[1].n;
  if (f.size() > 2) out += " +" + std::to_string(f.size() - 2);
  return out;
}

// The inbox also holds contact requests, which are filtered out. The result is a copy and does not
// follow later changes.
std::vector<signal::TagEvent> pending_incoming_offers(const TagUiState& t) {
  std::vector<signal::TagEvent> out;
  for (const auto& e : t.inbox_events)
    if (e.kind == "offer") out.push_back(e);
  return out;
}

OfferFiles offer_files_of(const std::vector<std::string>& paths) {
  namespace fs = std::filesystem;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Tests the room left before adding, since an unsigned sum would wrap: kMax - 5 plus 10 gives
  // kMax, not 4.
  const auto add = [&](std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; };
  OfferFiles out;
  for (const auto& p : paths) {
    std::error_code ec;
    fs::path path(p);
    std::string name = path.filename().string();
    // A trailing separator leaves no file name: "/home/docs/" has the parent path "/home/docs",
    // which yields "docs". A path such as "docs/." is handled the same way.
    if (name.empty() || name == ".") name = path.parent_path().filename().string();
    std::uint64_t size = 0;
    if (fs::is_directory(path, ec)) {
      // The error_code overloads keep an unreadable folder from throwing. Links to directories are
      // not entered, so a link back to a parent cannot make the walk endless.
      for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
           !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) size = add(size, it->file_size(ec));
    } else if (auto s = fs::file_size(path, ec); !ec) {
      size = s;
    }
    out.total = add(out.total, size);
    out.files.push_back({name, size});
  }
  return out;
}

}  // namespace zorva::gui::tag_ui
