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

#include <zorva/cli/records.hpp>
#include <zorva/core/json.hpp>
#include <zorva/core/result.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/signal/tag_event.hpp>
#include <zorva/tag/client.hpp>
#include <zorva/tag/records.hpp>
#include <zorva/transport/tls_identity.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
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

// The listener's waits between subscription attempts.
struct TagListenTiming {
  std::array<std::chrono::milliseconds, 5> reconnect_delays{std::chrono::seconds(1), std::chrono::seconds(2),
                                                            std::chrono::seconds(5), std::chrono::seconds(15),
                                                            std::chrono::seconds(30)};
};
// The wait after a failed subscription or an ended feed, by the reconnect
// counter (0 after every successful subscription), and the counter after
// that wait: the fifth and every later wait is the last entry.
std::chrono::milliseconds listen_reconnect_delay(const TagListenTiming& timing, std::size_t counter);
std::size_t next_reconnect_counter(std::size_t counter);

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

// The receiving side of an accepted offer: the tag context for the prompt,
// the reconnecting receive into `out_dir`, then the offer completed, the
// notices, the "done" event and the summary. The saved paths, or the
// identity alarm the prompt raised, or the receive's error (nothing printed).
rt::Awaitable<Result<std::vector<std::string>>> receive_tag_offer(const TagTransferRun& run, std::string room,
                                                                  std::string sender, std::string offer_id,
                                                                  std::string out_dir);

// Prints one incoming offer (the JSON line, or the human lines).
void print_incoming_offer(const ztag::IncomingOffer& offer);

// The pin check of the sender's key, the identity, the acceptance (never
// asking the server to trust the sender) and the receive.
rt::Awaitable<Result<std::vector<std::string>>> accept_and_receive_offer(const TagTransferRun& run,
                                                                         const ztag::IncomingOffer& offer,
                                                                         std::string out_dir);

// The listener's decision on one offer; an error only for an identity alarm.
rt::Awaitable<Status> handle_inbox_offer(const ztag::IncomingOffer& offer, std::unordered_set<std::string>& seen,
                                         bool auto_accept, const TagTransferRun& run, const std::string& out_dir);

// The subcommands.
rt::Awaitable<Status> run_offers_list(ztag::TagClient client);
rt::Awaitable<Status> run_offers_accept(ztag::TagClient client, std::string signal_url, tag::offers::Accept cmd);
rt::Awaitable<Status> run_offers_decline(ztag::TagClient client, std::string id);
rt::Awaitable<Status> run_offers_cancel(ztag::TagClient client, std::string id);
rt::Awaitable<Status> run_tag_send(ztag::TagClient client, std::string signal_url, tag::Send cmd,
                                   TagSendTiming timing = {});
// Returns only with an error text.
rt::Awaitable<Status> run_tag_listen(ztag::TagClient client, std::string signal_url, tag::Listen cmd,
                                     TagListenTiming timing = {});

}  // namespace zorva::cli
