// File transfers between tags in the command-line program: the offer
// commands, the headless receiver, the acceptance with its pin check, the
// receive driver of an accepted offer and `tag send`.
//
// The transfer itself is the ordinary reconnecting one, run in the room the
// tag service mints for an accepted offer ("t#" and the offer's token); the
// SAS prompt reads the tag context these operations set around it. Human
// lines go to standard output (status and warnings to standard error); with
// `--json` standard output carries only JSON event lines. Text from other
// users or the server is escaped for the terminal; JSON lines carry it raw.
#pragma once

#include <zorva/agent/reconnect.hpp>
#include <zorva/cli/records.hpp>
#include <zorva/core/json.hpp>
#include <zorva/core/result.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/signal/peer_messages.hpp>
#include <zorva/signal/tag_event.hpp>
#include <zorva/tag/client.hpp>
#include <zorva/tag/records.hpp>
#include <zorva/transport/tls_identity.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorva::cli {

namespace ztag = ::zorva::tag;

// ---------------------------------------------------------------- settings

// Default of `--wait` for a tag transfer: the other side has just answered a
// prompt and its client still has to dial in.
inline constexpr std::uint64_t kTagRoomWaitSecs = 600;
// The sender's wait for an answer: the offer list is polled this often
// without a live inbox, and at least this often with one.
struct TagSendTiming {
  std::chrono::milliseconds poll{5000};
  std::chrono::milliseconds live_poll{15000};
};

// The connection options of a tag transfer: the tag-level signalling URL, no
// LAN discovery, the room wait of `--wait` (else kTagRoomWaitSecs), the rest
// copied.
ConnArgs tag_session_conn_args(const TagConnArgs& flags, const std::string& signal_url);

// Bytes of everything below a folder, links (and what they point at) not
// counted; what cannot be listed or read counts 0; the sum saturates at
// 2^64 - 1. Blocking.
std::uint64_t dir_tree_size(const std::filesystem::path& path);

// ---------------------------------------------------------------- pure texts

// {dir:"in", event:"offer", expiresAt, files:[{bytes,name}], from, id, isContact, totalBytes}
json::Value incoming_offer_event(const ztag::IncomingOffer& offer);
// "in   <id>  ← @<from>[  (STRANGER)]  <size> in <n> file(s): <first four>[, +k more]\n"
// and, for an expiry after 0, "     expires <relative time>\n".
std::string incoming_offer_text(const ztag::IncomingOffer& offer, std::int64_t now);
// {dir:"out", event:"offer", expiresAt, id, state, to, totalBytes}
json::Value outgoing_offer_event(const ztag::OutgoingOffer& offer);
// "out  <id>  → @<to>  <size>  [<state>]\n"
std::string outgoing_offer_row(const ztag::OutgoingOffer& offer);

// {event:"tagEvent", from, id, kind, replay, ts}
json::Value tag_event_json(const signal::TagEvent& event);
// The listener's line for an event of any kind but "offer"; empty for a kind
// it does not know.
std::string tag_event_line(const signal::TagEvent& event);

// The listener's waits: between subscription attempts, and for the sender
// of an offer it accepted by itself.
struct TagListenTiming {
  std::array<std::chrono::milliseconds, 5> reconnect_delays{std::chrono::seconds(1), std::chrono::seconds(2),
                                                            std::chrono::seconds(5), std::chrono::seconds(15),
                                                            std::chrono::seconds(30)};
  // How long an automatic acceptance waits for its sender to come into the
  // offer's room; an offer whose sender did not come then waits aside while
  // the listener goes on.
  std::chrono::milliseconds sender_wait{std::chrono::seconds(60)};
  // How long such an offer waits aside before it is tried again (at once
  // when its sender is heard from), and how long each later try waits: a
  // sender that came back waits in the room itself.
  std::chrono::milliseconds retry_period{std::chrono::seconds(120)};
  std::chrono::milliseconds retry_wait{std::chrono::seconds(10)};
  // How many later tries an offer set aside has before it is given up (its
  // sender has ended, or stays away): with the default period, about the
  // ten minutes a tag sender holds the offer's room (kTagRoomWaitSecs) for
  // a receiver that went away.
  unsigned later_tries = 5;
};
// The defaults above with the sender waits of ZORVA_TAG_SENDER_WAIT_SECS,
// ZORVA_TAG_RETRY_SECS and ZORVA_TAG_RETRY_WAIT_SECS (whole seconds, as
// `core::seconds_setting` reads them).
TagListenTiming listen_timing_from_settings();
// A line for each of those settings that is set but not taken, naming the
// wait used instead: "warning: ZORVA_TAG_SENDER_WAIT_SECS="<value>" is not
// taken (it must be a whole number of seconds from 1 to 86400) — waiting up
// to 60 s for a sender\n".
std::vector<std::string> listen_setting_warnings();

// The wait after a failed subscription or an ended feed, by the reconnect
// counter (0 after every successful subscription), and the counter after
// that wait: the fifth and every later wait is the last entry.
std::chrono::milliseconds listen_reconnect_delay(const TagListenTiming& timing, std::size_t counter);
std::size_t next_reconnect_counter(std::size_t counter);

// The first four file names of an offer, escaped, joined with ", ", and
// ", +<k> more" for the rest.
std::string offer_names_text(const ztag::IncomingOffer& offer);

// The listener's status lines about a wait for a sender (standard error),
// each naming the offer it is about (several may wait at once).
// "@<from> is offline — the transfer of <names> (offer <id>) starts when
// they come back\n"
std::string sender_offline_text(const ztag::IncomingOffer& offer);
// "waiting up to <s> s for @<from> to send <names> (offer <id>)\n"
std::string sender_wait_text(const ztag::IncomingOffer& offer, std::chrono::milliseconds wait);
// "@<from> did not come within <s> s to send <names> (offer <id>) — going
// on; the offer is tried again when they are back\n"
std::string sender_gone_text(const ztag::IncomingOffer& offer, std::chrono::milliseconds wait);

// The same for a sender whose link was lost mid-transfer.
// "waiting up to <s> s for @<from> to come back and send <names> (offer <id>)\n"
std::string sender_back_wait_text(const ztag::IncomingOffer& offer, std::chrono::milliseconds wait);
// "@<from> did not come back within <s> s to send <names> (offer <id>) —
// going on; the offer is tried again when they are back\n"
std::string sender_not_back_text(const ztag::IncomingOffer& offer, std::chrono::milliseconds wait);
// The lines of an offer that an earlier run of the listener accepted and
// did not complete: "     accepted in an earlier run and not completed —
// taking it up\n", and when the server no longer has it open: "offer <id>
// from @<from> is no longer open (withdrawn, expired or completed) — not
// taken up\n".
std::string taken_up_text();
std::string not_taken_up_text(const ztag::IncomingOffer& offer);
// An offer set aside whose later tries all passed without its sender:
// "@<from> did not come to send <names> (offer <id>) at any of <n> later
// tries — giving the offer up; what arrived is kept, and a new offer
// of the same files from @<from> goes on from it\n".
std::string given_up_text(const ztag::IncomingOffer& offer, unsigned tries);
// An offer that a completed offer of the same sender made needless: "offer
// <id> from @<from> is done with: offer <by> brought the same files\n".
std::string superseded_text(const ztag::IncomingOffer& offer, const ztag::IncomingOffer& by);
// An offer whose sender was awaited back, when the sender offers the same
// files again: "offer <id> from @<from> waits aside: offer <by> brings the
// same files and goes on from what arrived\n".
std::string replaced_text(const ztag::IncomingOffer& offer, const ztag::IncomingOffer& by);

// Whether `other` may carry the files of `done`: another offer of the same
// sender whose files are the same names with the same sizes, in any order.
// What an offer lists says nothing of its bytes: only their catalogs can
// tell (`same_bytes`).
bool supersedes(const ztag::IncomingOffer& done, const ztag::IncomingOffer& other);

// Whether two catalogs' files are known to be the same bytes: the same
// paths with the same sizes and root hashes, in any order, none of them
// still being hashed (its root not known yet), and at least one file.
bool same_bytes(const std::vector<signal::FileManifest>& a, const std::vector<signal::FileManifest>& b);

// The sender's line when its receiver takes the files through another
// offer of the same files: "@<tag> takes these files through another
// offer of the same files, which goes on from what arrived — waiting for
// it to end…\n"; its summary when that offer brought them: "sent to
// @<tag> through another offer of the same files\n".
std::string taken_over_text(std::string_view tag);
std::string sent_through_other_text(std::string_view tag);

// The end of a tag transfer told in the words of an offer instead of a
// transfer code: a peer that went away (`agent::kPeerDidNotComeBack`,
// `waited` the wait it had to come back), one that had ended the transfer
// earlier (`agent::kPeerEndedEarlier`), one whose program was stopped and
// said so ("incomplete transfer: @<peer> stopped sharing|receiving before
// every file arrived (their program was stopped) — <what to do>"), and a
// peer started again (a changed
// certificate on reconnect: the text gains a line on what to do, and it is
// marked never to be tried again, so that no hint of a code follows it).
// Any other error passes unchanged.
struct TagRunEnd {
  bool receiver = false;  // this side
  std::string peer;       // the other side's tag
  std::chrono::seconds waited{0};
};
Error tag_run_error(Error error, const TagRunEnd& end);

// The offers the listener accepted whose sender did not come, in the order
// they were set aside, each with the moment it is tried again and the tries
// it has left.
struct AsideOffer {
  ztag::IncomingOffer offer;
  rt::TimePoint due;
  unsigned tries_left = 1;
};
// The sender was heard from (a live event of theirs): their offers are due.
void sender_heard(std::vector<AsideOffer>& aside, std::string_view sender, rt::TimePoint now);
// The first offer due at `now`, taken out of the list.
std::optional<AsideOffer> take_due(std::vector<AsideOffer>& aside, rt::TimePoint now);
// The offer `id` was withdrawn: it is taken out of the list.
void drop_aside(std::vector<AsideOffer>& aside, std::string_view id);
// The earliest moment an offer falls due (the largest time when none waits).
rt::TimePoint next_due(const std::vector<AsideOffer>& aside);

// ---------------------------------------------------------------- tag send

// One path of an offer: its last component and its size (a folder's by
// `dir_tree_size`; links followed). Errors: "<path>: <system error>",
// "cannot offer '<path>': it has no file name". Blocking.
Result<ztag::OfferFile> offer_entry(const std::string& path);

// Where the sender's wait stands.
struct StillPending {};
struct OfferAccepted {
  std::string room;
};
struct OfferEnded {
  std::string text;
};
using SendWaitState = std::variant<StillPending, OfferAccepted, OfferEnded>;
// From the offer list: the outgoing offer `id` to the resolved `tag`.
SendWaitState wait_state_from_list(const ztag::OfferLists& lists, const std::string& id, const std::string& tag);
// From a live event: nothing when the event does not settle the wait (the
// list is then polled again).
std::optional<SendWaitState> wait_state_from_event(const signal::TagEvent& event, const std::string& id,
                                                   const std::string& tag);

// ---------------------------------------------------------------- operations

// Loads (or creates) the identity seed into the process-wide cache, so that
// a tag transfer can bind this side to it. Errors: "identity key: <task
// failure>", "identity key unavailable: <reason>\n  zorvatag needs your OS
// keychain ...".
rt::Awaitable<Status> ensure_identity_loaded();

// What one tag transfer runs with, shared by every transfer of a run.
struct TagTransferRun {
  ztag::TagClient client;
  ConnArgs conn;  // from tag_session_conn_args
  std::shared_ptr<const transport::TlsIdentity> identity;
};
// The run's certificate and the signalling token (and, for every later dial
// of the hub, the current one), then the client and options. Errors: the
// certificate's.
rt::Awaitable<Result<TagTransferRun>> prepare_tag_transfer(ztag::TagClient client, ConnArgs conn);

// How the listener bounds a receive: `came` is set once the sender has come
// into the offer's room; until then no wait goes past `arrival_wait` (see
// `agent::TransferJob::arrival_wait`), and a `quiet` receive says nothing of
// its connection attempts. Once a link is lost, the sender has
// `return_wait` to come back (`agent::TransferJob::return_wait`), and
// `on_lost` is called after the driver's own line about the loss.
// `on_linked` is called at each link that comes up (from the driver's
// announcement: it must not block).
struct SenderWatch {
  std::shared_ptr<std::atomic<bool>> came;
  std::optional<std::chrono::milliseconds> arrival_wait;
  bool quiet = false;
  std::optional<std::chrono::milliseconds> return_wait;
  std::function<void()> on_lost;
  std::function<void()> on_linked;
  // Called with each catalog the sender sends, before any file is named
  // (`agent::ReceiveJob::on_catalog`), and the slot of the receive's links
  // (`agent::ReceiveJob::live_link`).
  agent::CatalogHook on_catalog;
  std::shared_ptr<agent::LiveLink> live_link;
};

// The receiving side of an accepted offer: the tag context for the prompt,
// the reconnecting receive into `out_dir`, then the offer completed, the
// notices, the "done" event and the summary. The saved paths, or the
// identity alarm the prompt raised, or the receive's error in the words of
// an offer (`tag_run_error`; nothing printed).
rt::Awaitable<Result<std::vector<std::string>>> receive_tag_offer(const TagTransferRun& run, std::string room,
                                                                  std::string sender, std::string offer_id,
                                                                  std::string out_dir, SenderWatch watch = {});

// Prints one incoming offer (the JSON line, or the human lines).
void print_incoming_offer(const ztag::IncomingOffer& offer);

// The pin check of the sender's key, the identity and the acceptance (never
// asking the server to trust the sender). Errors: the identity alarm, the
// identity's, or the acceptance's terminal text (`conflict` tells that the
// server no longer has the offer open for this caller).
struct AcceptFailure {
  Error error;
  bool conflict = false;
};
rt::Awaitable<Expected<ztag::AcceptResult, AcceptFailure>> accept_checked_offer(const TagTransferRun& run,
                                                                               const ztag::IncomingOffer& offer);

// The acceptance above, the offline line when the sender has no live
// connection, and the receive.
rt::Awaitable<Result<std::vector<std::string>>> accept_and_receive_offer(const TagTransferRun& run,
                                                                         const ztag::IncomingOffer& offer,
                                                                         std::string out_dir);

// The subcommands.
rt::Awaitable<Status> run_offers_list(ztag::TagClient client);
rt::Awaitable<Status> run_offers_accept(ztag::TagClient client, std::string signal_url, tag::offers::Accept cmd);
rt::Awaitable<Status> run_offers_decline(ztag::TagClient client, std::string id);
rt::Awaitable<Status> run_offers_cancel(ztag::TagClient client, std::string id);
rt::Awaitable<Status> run_tag_send(ztag::TagClient client, std::string signal_url, tag::Send cmd,
                                   TagSendTiming timing = {});
// Returns only with an error text.
rt::Awaitable<Status> run_tag_listen(ztag::TagClient client, std::string signal_url, tag::Listen cmd,
                                     TagListenTiming timing = listen_timing_from_settings());

}  // namespace zorva::cli
