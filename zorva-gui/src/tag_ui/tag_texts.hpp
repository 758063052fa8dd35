// The tag feature's fixed texts: each a catalogue key and the English text
// shown when no catalogue has the key (`t_or`); placeholders in braces are
// filled by plain replacement ({tag} with "@" and the tag). The lines for
// the standard error stream are not translated.
#pragma once

#include <string_view>

namespace zorva::gui::tag_ui::texts {

// Both members are views that own nothing, so they must refer to text that lives as long as the
// program, as literals do. The key comes first in each initializer; swapping the two would still
// compile.
struct Text {
  std::string_view key, text;
};

// clang-format off
inline constexpr Text kClaimTitle{"tag.claim_title", "Choose your zorvatag"};
// The dashes, ellipses and curly quotes in these texts are not ASCII, so the file has to stay
// UTF-8 to show them properly.
inline constexpr Text kClaimBody{"tag.claim_body", "A zorvatag is your @name on zorva — people who know it can send you files directly, no codes needed. You approve every offer."};
// Only describes the rule and enforces nothing, so it must change together with the check of
// names. By this wording "a_1" fits, while "ab" is too short and "1ab" starts with a digit.
inline constexpr Text kFormatHint{"tag.format_hint", "3–32 characters: a–z, 0–9 and _, starting with a letter."};
inline constexpr Text kChecking{"tag.checking", "Checking…"};
inline constexpr Text kAvailable{"tag.available", "Available"};
inline constexpr Text kTaken{"tag.taken", "Already taken"};
inline constexpr Text kClaimCta{"tag.claim_cta", "Claim"};
// Same English as `kOfferLater` but a different key, so a catalogue can translate the two buttons
// differently.
inline constexpr Text kLater{"tag.later", "Later"};
// The text has no "@" of its own because the inserted value brings it: the tag fox_7 gives "You
// are @fox_7 now".
inline constexpr Text kClaimedToast{"tag.claimed_toast", "You are {tag} now"};
inline constexpr Text kClaimError{"tag.claim_error", "Could not claim the tag: {error}"};
inline constexpr Text kSuggestionsLabel{"tag.suggestions_label", "Suggestions:"};
inline constexpr Text kInboxOffline{"tag.inbox_offline", "Inbox offline — reconnecting…"};
inline constexpr Text kChooseMenu{"tag.choose_menu", "Choose your @tag…"};
inline constexpr Text kSettingsCurrent{"tag.settings_current", "Your tag: {tag}"};

// A translation must keep `{tag}` exactly as spelled, since plain replacement leaves a misspelled
// placeholder standing in the sentence.
inline constexpr Text kDeclinedBy{"offer.declined_by", "{tag} declined your file offer."};
inline constexpr Text kCanceledBy{"offer.canceled_by", "{tag} canceled their file offer."};
inline constexpr Text kExpired{"offer.expired", "Your offer to {tag} expired without an answer."};
// Addresses the side that made the offer, which has to press Send; `kAcceptedReady` is the
// counterpart for the receiving side.
inline constexpr Text kAcceptedStart{"offer.accepted_start", "{tag} accepted your offer — press Send to start the transfer."};
inline constexpr Text kAcceptedReady{"offer.accepted_ready", "Ready to receive from {tag} — press Receive to start."};
inline constexpr Text kSendReadyFirst{"offer.send_ready_first", "Your offer to {tag} is ready to send — start or cancel it before accepting an incoming offer."};
inline constexpr Text kBusyLater{"offer.busy_later", "A transfer is already running — accept the offer once it finishes."};
inline constexpr Text kIncomingTitle{"offer.incoming_title", "Incoming file offer"};
inline constexpr Text kIncomingBody{"offer.incoming_body", "{tag} wants to send you “{file}” ({size})."};
// Has `{n}` where the single-file text has `{file}`, so the two are not interchangeable: the wrong
// one would leave a raw placeholder on screen.
inline constexpr Text kIncomingBodyMulti{"offer.incoming_body_multi", "{tag} wants to send you {n} files ({size})."};
inline constexpr Text kAccept{"offer.accept", "Accept"};
inline constexpr Text kDecline{"offer.decline", "Decline"};
inline constexpr Text kOfferLater{"offer.later", "Later"};
inline constexpr Text kWaitingFor{"offer.waiting_for", "Offer sent to {tag} — waiting for them to accept…"};
inline constexpr Text kCancelOffer{"offer.cancel", "Cancel offer"};
// One form serves every number, as plain replacement knows no plurals: 1 gives "1 pending file
// offer(s)".
inline constexpr Text kPendingNotice{"offer.pending_notice", "{n} pending file offer(s)"};
inline constexpr Text kUnknownSender{"offer.unknown_sender", "This sender is not a trusted contact. Accept only if you know who this is."};
// The key sits under "host.", not "offer.". Keys need not follow the constant's name or its
// neighbours, and renaming one cuts it off from the translations stored under it.
inline constexpr Text kFileCount{"host.file_count", "{n} file(s)"};
inline constexpr Text kAddTrusted{"contacts.add_trusted", "Add as trusted contact"};
inline constexpr Text kOfferPendingFirst{"chat.offer_pending_first", "A file offer is already waiting — cancel it or wait for the answer."};
inline constexpr Text kKeepOpenNote{"offer.keep_open_note", "Keep this window open; the transfer starts as soon as they accept."};
inline constexpr Text kTargetCode{"offer.target_code", "With a code"};
inline constexpr Text kTargetTag{"offer.target_tag", "To a @tag"};
// A generic button word under a "lan." key; a translation changed there also changes this button.
inline constexpr Text kSendButton{"lan.send", "Send"};
inline constexpr Text kSearchHint{"contacts.search_hint", "@name"};
inline constexpr Text kNotContactNote{"contacts.not_contact_note", "Not one of your contacts yet."};
inline constexpr Text kTrustedCaption{"contacts.trusted", "Trusted contacts"};
inline constexpr Text kRecentCaption{"contacts.recent", "Recent"};
inline constexpr Text kLoading{"contacts.loading", "Loading…"};
inline constexpr Text kNotFound{"contacts.not_found", "No such tag."};
inline constexpr Text kOfferNotif{"notif.offer", "Incoming files from {tag}"};
// clang-format on

// Standard-error lines (each followed by the error text and a line end).
inline constexpr std::string_view kProfileFetchFailed = "[tag] profile fetch failed: ";
// The space at the end is part of the text and keeps the error that follows apart from the colon.
inline constexpr std::string_view kDeclineFailed = "[tag] offer decline failed: ";
inline constexpr std::string_view kCancelFailed = "[tag] offer cancel failed: ";
// Used when publishing the key fails, whether the key could not be read or the call itself was
// refused.
inline constexpr std::string_view kKeyFailed = "[tag] identity key registration failed: ";
// The claim's key step: "identity key: " and the failure's text.
inline constexpr std::string_view kIdentityKey = "identity key: ";

}  // namespace zorva::gui::tag_ui::texts
