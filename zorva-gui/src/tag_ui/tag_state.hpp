// The tag feature's state of the desktop application (`TagUiState`): the
// result channel of the tag tasks and its generation, the cached tag client,
// the account's tag profile, the claim dialog, the live inbox and the offers
// in both directions; and the pure rules that apply task results and live
// events to it, decide when the profile is fetched and the inbox runs, and
// turn offer outcomes into a transfer session.
//
// Names. Where two descriptions of the program call one field differently,
// the record keeps the name of the one that defines it:
//   TagUiState                       = TagUi (GuiApp.tag_ui)
//   account_key                      = account
//   profile_loaded                   = profile_known
//   profile_started_at               = profile_checked_at
//   tag_unsupported                  = unsupported
//   service_enabled                  = live_wanted
//   enabled_update                   = enabled_learned
//   toast                            = status
//   inbox_task / live_generation     = listener / generation_cell
//   inbox_events                     = pending_offers, incoming_offers
//   offer_queue                      = offer_prompts
//   pending_offer_count              = unseen_offers
//   accepted_offers / ended_offers   = accepted_events / ended_offer_ids
//   outgoing_offer (outcome)         = send_outcome
//   accepted_offer (outcome)         = accept_outcome
//   claim_status                     = claim_state
//   sent_offer, sent_offer_accepted, offer_handoff, offer_target,
//   offer_sending, offer_send_armed  = the GuiApp fields of the same names
//   offer_target                     = target_tag (the Send page's @tag entry)
//   offer_sending                    = offer_sent, offer_in_flight
//   sent_offer                       = outgoing_offer (the waiting panel's record)
//
// User-interface thread only, except the channel and `live_generation`.
#pragma once

#include "contacts_tab/chat_model.hpp"
#include "main/gui_app.hpp"

#include <zorva/core/rt.hpp>
#include <zorva/signal/tag_event.hpp>
#include <zorva/tag/client.hpp>
#include <zorva/tag/records.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zorva::gui::tag_ui {

// The claim dialog's check and claim.
struct ClaimStatus {
  enum class Kind : std::uint8_t { Idle, Invalid, Checking, Available, Unavailable, Claiming, Failed };
  Kind kind = Kind::Idle;
  std::string name;   // Checking, Available, Unavailable, Claiming: the tag checked or claimed
  std::string error;  // Failed: the display text
  std::vector<std::string> alternatives;  // Unavailable: the service's free names for it
  // Failed in the network: its kind and the server, for the window's words.
  core::NetFailure net = core::NetFailure::None;
  std::string server{};
  friend bool operator==(const ClaimStatus&, const ClaimStatus&) = default;
};

// The user's offer as the server confirmed it.
struct SentOffer {
  std::string id;
  std::string to;  // the recipient's tag, without "@"
  std::uint64_t total_bytes = 0;
  std::int64_t expires_at = 0;  // UNIX seconds; 0 or less: none
  friend bool operator==(const SentOffer&, const SentOffer&) = default;
};

// An accepted offer waiting to become a session.
struct OfferHandoff {
  std::string room;
  std::string peer;  // the other user's tag, without "@"
  std::optional<std::string> offer_id;
  std::uint8_t role = 0;  // 0 this side sends, 1 this side receives
  friend bool operator==(const OfferHandoff&, const OfferHandoff&) = default;
};

// The outcome of accepting an incoming offer.
struct AcceptedOffer {
  std::string offer_id;
  std::string peer;
  std::variant<tag::AcceptResult, LocalText> outcome;  // the room, or the error text
};

// The last lookup of the Send page's target tag.
struct TagLookup {
  enum class Kind : std::uint8_t { Found, NotFound, Failed };
  std::string queried;  // the normalised tag asked for
  Kind kind = Kind::NotFound;
  std::string tag;                 // Found: the service's spelling
  std::optional<std::string> key;  // Found: the tag's published key
  std::string error;               // Failed: the display text
  friend bool operator==(const TagLookup&, const TagLookup&) = default;
};

// ---------------------------------------------------------------- task results

namespace msg {
struct Me { tag::TagResult<tag::TagProfile> profile; };
struct Suggest { std::vector<std::string> names; };
struct Check { std::string name; tag::TagResult<tag::Availability> outcome; };
struct Claim { std::string name; tag::TagResult<tag::TagProfile> outcome; };
// The tag switch sent to the service: the state it holds now, or the error text.
struct Settings { std::variant<bool, LocalText> outcome; };
// The identity key publication; false: it failed (logged by the task).
struct KeyPublished { bool ok = false; };
struct ServerCaps { std::vector<std::string> caps; };
struct Event { signal::TagEvent event; };
// The inbox's connection ended or could not be made; `reason`: the dial's
// failure text (empty when a connection that was up ended).
struct InboxClosed { std::string reason; };
struct OfferCreated { std::variant<SentOffer, LocalText> outcome; };
struct OfferAccepted { AcceptedOffer accepted; };
struct Lookup { TagLookup lookup; };
}  // namespace msg

using TagMsgBody = std::variant<msg::Me, msg::Suggest, msg::Check, msg::Claim, msg::Settings, msg::KeyPublished,
                                msg::ServerCaps, msg::Event, msg::InboxClosed, msg::OfferCreated, msg::OfferAccepted,
                                msg::Lookup>;

// One result, stamped with the generation its task was started under.
struct TagMsg {
  std::uint64_t generation = 0;
  TagMsgBody body;
};

// The result channel: unbounded, many senders, one receiver (the frame).
// `close` (the state going away) makes later sends fail.
class TagChannel {
 public:
  bool send(TagMsg m) {
    std::lock_guard lk(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(m));
    return true;
  }
  std::deque<TagMsg> take_all() {
    std::lock_guard lk(mutex_);
    return std::exchange(queue_, {});
  }
  void close() {
    std::lock_guard lk(mutex_);
    closed_ = true;
  }

 private:
  std::mutex mutex_;
  std::deque<TagMsg> queue_;
  bool closed_ = false;
};

// Fixed waits of the tag feature, each a setting with its default.
struct TagTimings {
  std::chrono::milliseconds profile_retry{15'000};  // a profile fetch that did not answer is retried this often
  std::chrono::milliseconds claim_debounce{400};    // a check waits this long after the last edit
  std::chrono::milliseconds target_debounce{400};   // the target lookup waits this long after the last edit
  std::chrono::milliseconds target_repaint{60};     // while it waits, a frame comes this often
  std::chrono::seconds target_contacts_age{60};     // the entry lists the contacts again when older
  // Waits before the inbox connects again, by consecutive failures (the last repeats).
  std::vector<std::chrono::milliseconds> inbox_retry{std::chrono::milliseconds(1'000), std::chrono::milliseconds(2'000),
                                                     std::chrono::milliseconds(5'000), std::chrono::milliseconds(15'000),
                                                     std::chrono::milliseconds(30'000)};
  std::int64_t expiry_grace_secs = 60;  // an unanswered offer is dropped this long after it expired
};

// ---------------------------------------------------------------- the record

struct TagUiState {
  TagUiState();
  ~TagUiState();  // closes the channel, stops the inbox, ends the requests in flight
  TagUiState(const TagUiState&) = delete;
  TagUiState& operator=(const TagUiState&) = delete;

  TagTimings timings;
  // Runs the tag tasks (coroutines of the tag client); made on first use.
  std::shared_ptr<rt::Runtime> runtime;
  std::shared_ptr<TagChannel> channel = std::make_shared<TagChannel>();
  std::uint64_t generation = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> live_generation = std::make_shared<std::atomic<std::uint64_t>>(0);

  // The cached client and the signalling URL it was built for.
  std::string base_url;
  std::optional<tag::TagClient> client;
  // Set when the record goes: the client's requests in flight end at once,
  // so that the runtime's end does not wait for a server that keeps silent.
  std::shared_ptr<std::atomic<bool>> ending = std::make_shared<std::atomic<bool>>(false);

  // The account's tag profile.
  std::optional<std::string> account_key;
  bool profile_loaded = false;
  bool profile_loading = false;
  std::optional<SteadyTime> profile_started_at;
  bool tag_unsupported = false;
  std::optional<std::string> claimed_tag;
  bool service_enabled = false;
  std::optional<bool> enabled_update;
  bool key_published = false;
  bool tag_enabled = true;  // the setting, copied each frame
  // The profile is sealed and its key not held, copied each frame: its
  // settings (the switch above among them) are the defaults, not the
  // account's, and the claim dialog waits until the user asks for it.
  bool profile_locked = false;
  // The switch value last sent to the service (or learned from it).
  std::optional<bool> enabled_synced;
  bool settings_sending = false;

  // The claim dialog.
  bool claim_requested = false;
  bool claim_dismissed = false;
  bool suggest_started = false;
  std::string claim_input;
  std::optional<SteadyTime> claim_check_at;
  ClaimStatus claim_status;
  std::vector<std::string> suggestions;

  // The live inbox.
  rt::Task inbox_task;
  bool inbox_online = false;
  // Why the last attempt to connect the inbox failed, until one succeeds
  // (the hub's answer to a dial, such as a missing /ws path).
  std::string inbox_error;
  std::optional<std::vector<std::string>> server_caps;
  std::vector<signal::TagEvent> inbox_events;  // pending "offer" and "contactRequest" events
  std::deque<signal::TagEvent> offer_queue;    // live offers waiting for the offer dialog
  std::uint64_t pending_offer_count = 0;
  // The offer dialog's "add as trusted contact" choice for the offer shown
  // (its id and the box's value); present only for an untrusted sender.
  std::optional<std::pair<std::string, bool>> offer_trust_choice;

  // Outputs of this frame's drain, taken by the frame update (lists) or
  // left for the steps after it.
  std::vector<signal::TagEvent> accepted_offers;
  std::vector<std::string> ended_offers;
  std::vector<signal::TagEvent> chat_events;    // "message" and "messageDeleted", for the chat
  std::vector<signal::TagEvent> live_events;    // every event of this frame, in order, for the contacts page
  std::vector<signal::TagEvent> notify_events;  // live offers and contact events, for notifications
  std::vector<LocalText> notices;   // put into words when drawn
  std::optional<LocalText> toast;
  std::optional<std::variant<SentOffer, LocalText>> outgoing_offer;
  std::optional<AcceptedOffer> accepted_offer;
  bool was_reset = false;

  // Offers of the transfer pages.
  std::optional<SentOffer> sent_offer;
  bool sent_offer_accepted = false;
  std::optional<OfferHandoff> offer_handoff;
  std::optional<std::string> offer_target;
  bool offer_sending = false;
  bool offer_send_armed = false;

  // The Send page's target: with a code (false) or to a @tag (true), and
  // the @tag entry (the chosen tag is `offer_target`).
  bool send_to_tag = false;
  std::string target_input;
  std::optional<SteadyTime> target_edited_at;  // present while a lookup is due
  std::optional<TagLookup> tag_lookup;
  bool lookup_in_flight = false;
  // The contact whose chat asked for files to offer; the file picker's
  // result goes to them.
  std::optional<std::string> chat_offer_peer;
};

// ---------------------------------------------------------------- pure rules

// Another account signed in (or the server changed): a new generation, the
// inbox stopped, the claim dialog and the profile forgotten, `was_reset`.
void reset_tag_ui(TagUiState& t);
// The inbox stops: a new generation published to the task, the task
// cancelled, the inbox's offers forgotten.
void stop_inbox(TagUiState& t);

// Applies one result; false when it belongs to an older generation (then
// nothing changes). `now` stamps nothing but is kept for the profile retry.
bool apply_tag_msg(TagUiState& t, TagMsg m);
// Sorts one live event into the lists (offers, answers, chat, notices).
void sort_tag_event(TagUiState& t, const signal::TagEvent& ev);

// A profile fetch is due: an account, no profile yet (a server without the
// tag service included), none running, and the last start at least
// `profile_retry` ago (or never).
bool profile_fetch_due(const TagUiState& t, SteadyTime now);
// Prints `head` and `text` as one line on standard error.
void eprint(std::string_view head, const std::string& text);
// The live inbox is wanted: an account, its profile, a claimed tag, the
// service switched on and the setting on.
bool inbox_wanted(const TagUiState& t);
// The claim dialog is shown: asked for, or (an unlocked profile with the
// switch on) until dismissed.
bool claim_dialog_due(const TagUiState& t);

// The debounced check of the claim field: what the frame does now.
struct ClaimCheck {
  enum class Do : std::uint8_t { Nothing, Wait, Idle, Invalid, Check } what = Do::Nothing;
  std::string name;  // Check: the normalised name
  std::chrono::milliseconds wait{0};  // Wait: repaint after this
};
ClaimCheck claim_check_step(const TagUiState& t, SteadyTime now);
// The claim field changed: what was found for the old text no longer
// stands (the status goes back to idle) and the pause starts again.
void claim_input_edited(TagUiState& t, SteadyTime now);
// The tag the Claim button claims: the one found free, while the field
// still holds exactly it (normalised); none otherwise.
std::optional<std::string> claimable_tag(const TagUiState& t);
// The names the dialog proposes: the alternatives to a taken tag while that
// is shown, else the service's general suggestions.
const std::vector<std::string>& claim_proposals(const TagUiState& t);

// The debounced step of a tag field edited at `edited_at` (none: nothing
// due) holding `input`: wait (`wait` left), idle (blank), invalid, or
// check the normalised name.
ClaimCheck debounced_tag_step(const std::optional<SteadyTime>& edited_at, std::string_view input,
                              std::chrono::milliseconds debounce, SteadyTime now);

// The Send page's @tag entry. An edit of the field: the chosen target and
// the last lookup are dropped and the lookup delay starts again.
void target_edited(TagUiState& t, SteadyTime now);
// A suggestion picked: field and target both become `tag`; no lookup is
// due and the last one is dropped.
void target_picked(TagUiState& t, const std::string& tag);
// A `Found` lookup of exactly the tag the field holds (normalised) becomes
// the target when none is chosen; anything else changes nothing.
void target_from_lookup(TagUiState& t);

// The suggestions of the @tag entry: the trusted contacts in list order,
// then at most `max_pinned` pinned tags in list order that are neither a
// trusted suggestion nor the user's own tag. Contacts with a request
// pending in either direction are left out.
struct TargetSuggestions {
  std::vector<std::string> trusted;
  std::vector<std::string> pinned;
  friend bool operator==(const TargetSuggestions&, const TargetSuggestions&) = default;
};
TargetSuggestions target_suggestions(const std::vector<tag::Contact>& contacts, const std::vector<std::string>& pins,
                                     const std::optional<std::string>& own_tag, std::size_t max_pinned = 5);

// The recipient picker under the @tag field.
// The query of the typed text: trimmed of Unicode white space, every
// leading "@" removed, ASCII letters lower-cased (other bytes kept).
std::string picker_query(std::string_view typed);
// The tags of `tags` containing `query` (all of them for an empty query),
// in order.
std::vector<std::string> picker_matches(const std::vector<std::string>& tags, std::string_view query);
// The panel shows while the field has the focus or no recipient is chosen;
// without any trusted or recent tag only for a non-empty query.
bool picker_open(bool focused, bool recipient_chosen, bool any_suggestion, std::string_view query);
// The lookup section of the panel for `query`: none for an empty query or
// one equal to a trusted or recent tag; loading while a lookup is pending;
// otherwise the lookup's outcome when it was made for exactly `query`.
enum class PickerLookup : std::uint8_t { None, Loading, NotFound, Failed, Found };
PickerLookup picker_lookup(std::string_view query, const TargetSuggestions& s, bool lookup_pending,
                           const std::optional<TagLookup>& lookup);

// Which of the Send page's target shows: the waiting panel (with the tag
// it names and whether Cancel offer is drawn) or the entry.
struct TargetView {
  bool waiting = false;
  std::string tag;          // waiting: the offer's target
  bool can_cancel = false;  // waiting: an offer exists to withdraw
  friend bool operator==(const TargetView&, const TargetView&) = default;
};
TargetView target_view(const TagUiState& t);

// Removes every event with the offer `id` from the inbox and the dialog
// queue; answers the count removed from the inbox.
std::size_t remove_offer(TagUiState& t, std::string_view id);

// An unanswered sent offer has expired: `expires_at` at least 1 and the
// clock past it by more than the grace.
bool sent_offer_expired(const SentOffer& o, std::int64_t now_unix, std::int64_t grace_secs);

// What the offer step asks of the frame.
struct OfferStepOut {
  std::vector<LocalText> notices;
  std::optional<Page> start;  // start a session on this page now
  bool clear_session_peer = false;
};
// The offer step of one frame over `t`: the reset, the send outcome, the
// expiry of the sent offer, the peer's acceptances, ended offers and the
// user's own acceptance. `running`: a transfer runs; `signed_in`: an
// account is signed in; `now_unix`: the wall clock.
OfferStepOut offer_step(TagUiState& t, bool running, bool signed_in, std::int64_t now_unix);

// The hand-off the session start uses for `page` (taken), or none: a send
// hand-off on the Send page while armed, a receive hand-off on the Receive
// page while the code field is empty or holds a "t#" room.
std::optional<OfferHandoff> take_handoff_for(TagUiState& t, Page page, std::string_view code);

// The one-line summary of an "offer" event is the chat's.
using gui::offer_summary;

// The file lines of the incoming-offer dialog: none for exactly one file,
// else "• " + name + two blanks + the size in parentheses, one per file.
std::vector<std::string> offer_file_lines(const signal::TagEvent& offer);

// The files of an offer's card on the Receive page: none, the one name, the
// two names joined by ", ", or the first two and " +" with the number of
// the others ("a, b +3" for five files).
std::string offer_card_files(const signal::TagEvent& offer);
// The offers still pending for this user, as the inbox holds them (live and
// replayed ones, also those put off with "Later"), in arrival order.
std::vector<signal::TagEvent> pending_incoming_offers(const TagUiState& t);

// The files of the send list as offered: each path's last component and its
// size (a missing path counts 0); the total saturates.
struct OfferFiles {
  std::vector<tag::OfferFile> files;
  std::uint64_t total = 0;
};
OfferFiles offer_files_of(const std::vector<std::string>& paths);

}  // namespace zorva::gui::tag_ui
