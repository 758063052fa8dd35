// The daemon's joined receive: one loop that connects, checks the peer,
// confirms the SAS once, runs the page-driven fetch session and, when a link
// fails with a transient error, waits a growing, jittered delay and connects
// again, resuming from the receiving engine's journal. The page steers the
// receive through two queues that outlive every link: selections (index
// lists, the speed-test marker) and pause requests.
#pragma once

#include <zorva/agent/error_code.hpp>
#include <zorva/agent/fetch_session.hpp>
#include <zorva/agent/link_end.hpp>
#include <zorva/agent/reconnect.hpp>
#include <zorva/agent/route_choice.hpp>
#include <zorva/agent/transfer_progress.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/transport/tls_identity.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorva::agent {

// What the loop tells its owner; the callback runs on the loop's task and
// must return at once.
struct JoinAttempt {
  std::uint32_t attempt = 0;
};
struct JoinConnected {
  std::string sas;
  std::shared_ptr<transport::PeerConn> conn;
  bool relayed = false;
  std::uint8_t path_kind = kPathQuic;
  bool ipv6 = false;
  std::optional<bool> ipv6_known;  // none while the path's family is unknown
  // Set while the signalling relay throttles this link to its byte cap.
  std::shared_ptr<std::atomic<bool>> relay_throttled;
  std::optional<std::string> peer_ip;  // PeerLink::peer_ip
};
struct JoinReconnecting {
  std::string error;
  std::chrono::milliseconds delay{0};
  std::uint32_t attempt = 0;
  // The failure's class (`error_class`), and whether it was a wait in the
  // room that ran out with nobody there (`kPeerNeverCame`): what the pages
  // say of it, in their language, comes from these, never from `error`.
  ErrorCode kind = ErrorCode::Unknown;
  bool host_absent = false;
  // The host closed the link on purpose and said why (a file changed
  // there, say); None when the link was lost otherwise.
  LinkEnd host_end = LinkEnd::None;
};
using JoinStatus = std::variant<JoinAttempt, JoinConnected, JoinReconnecting>;

// The loop's state that outlives links, apart from I/O: attempt counting,
// the room wait, the route hint and the retry decision. Pure.
class JoinPlan {
 public:
  JoinPlan(ReconnectPolicy policy, std::optional<std::chrono::milliseconds> room_wait);

  // Starts an attempt: its number, and the room wait it uses (the clamped
  // one from the second attempt on, until a flagged link raises it again).
  std::uint32_t begin_attempt();
  std::optional<std::chrono::milliseconds> room_wait() const { return room_wait_; }
  // The hint for this attempt; a hint serves one attempt unless a link
  // refreshes it.
  std::optional<PreviousPath> take_hint();
  // A good link: clears the outage, applies the long-window rule and
  // refreshes the hint from the link.
  void on_link(std::uint8_t path_kind, bool relayed, bool long_window);
  // After a failure at `now`: the delay before the next attempt, or nothing
  // when the loop must end (a failure that is not retried, the attempt
  // budget or the outage budget spent). A busy room is retried from the
  // second attempt on. `random` draws the jitter.
  std::optional<std::chrono::milliseconds> on_failure(const Error& error, rt::TimePoint now, std::uint64_t random);

  std::uint32_t attempts() const { return attempt_; }
  const ReconnectPolicy& policy() const { return policy_; }

 private:
  ReconnectPolicy policy_;
  std::uint32_t attempt_ = 0;
  std::optional<std::chrono::milliseconds> room_wait_;
  std::optional<std::chrono::milliseconds> clamped_;
  std::optional<rt::TimePoint> first_failure_;
  std::uint8_t hint_kind_ = kPathQuic;
  std::uint8_t hint_relayed_ = 2;  // 0 or 1; 2: no hint
  std::uint8_t given_kind_ = kPathQuic;
  std::uint8_t given_relayed_ = 2;
};

// The catalogue key of the line a page shows while a receive reconnects:
// "reconnect.host_changed" (the host closed the link because a file changed
// or went there), "reconnect.host_absent" (the host has not come back to
// the room), "reconnect.host_gone", "reconnect.silent" (a time-out),
// "reconnect.host_error", "reconnect.no_hub" (the signalling server),
// "reconnect.rate_limited", else "reconnect.lost".
std::string_view link_loss_key(const JoinReconnecting& r);

// The catalogue key of the reason a page shows with that line (and with the
// end of a receive whose host did not come back), from the same class and
// wait: "reason.host_absent" (the room wait ran out with nobody there),
// "reason.link_closed" (connection lost), "reason.no_answer" (a time-out),
// "reason.quic", "reason.host_left", "reason.incomplete",
// "reason.control_closed", "reason.ended_early" (end of stream),
// "reason.no_hub" (the signalling server), "reason.hub_busy" (rate
// limited), "reason.code_in_use"; empty for a class no key says (the host's
// own error, any other class), whose words are shown as they came.
std::string_view link_loss_reason_key(ErrorCode kind, bool host_absent);
// A reconnect after the host's own end (`host_end`) has no reason line:
// its line says why.
std::string_view link_loss_reason_key(const JoinReconnecting& r);
// The same of a failure: its class (`error_class`), and a wait that ran out
// with nobody in the room (`kPeerNeverCame`).
std::string_view link_loss_reason_key(const Error& e);

// Only the classes from connection lost to rate limited are tried again,
// and never a failure marked permanent or local (`is_retryable`).
bool join_error_retried(const Error& error);

struct JoinLoopArgs {
  std::string signal_url;
  std::string code;
  RouteOptions opts;  // opts.wait_timeout: the room wait
  std::shared_ptr<const transport::TlsIdentity> identity;
  std::string out_dir;
  std::function<void(std::vector<signal::FileManifest>)> on_catalog;
  // Each file saved (or found at the destination with the bytes offered), as
  // it is.
  std::function<void(const SavedFile&)> on_file_ready;
  std::function<void(const JoinStatus&)> on_status;
  // A file still wanted when a link went that the host offers changed (or no
  // longer) on the next link: told before it is asked for again as it is now.
  std::function<void(const SourceChange&)> on_source_change;
  std::shared_ptr<TransferProgress> progress;
  // The page's queues. Closing `selections` is the page leaving: the running
  // receive gets one pause and then its end ("bye"); before a link, or while
  // the SAS is asked or a retry waits, the loop ends with success at once.
  std::shared_ptr<FetchRequests> selections;
  std::shared_ptr<FileControls> pauses;
  // Set (to anything) when the page has left; see `selections`.
  std::shared_ptr<rt::OneShot<bool>> left;
  ReconnectPolicy policy{};
  // Engine queues of one link.
  std::size_t engine_selections = 16;
  std::size_t engine_pauses = 8;
  WebSeedServices webseed;
};

// How the loop ended: `status`, and the end the host closed its last link
// with on purpose when that decided it (LinkEnd::SenderStopped with a
// successful status: the host stopped sharing; a refusal with the failure
// it caused).
struct JoinOutcome {
  Status status;
  LinkEnd host_end = LinkEnd::None;
};

// Every link's receive asks for the files wanted and not yet saved when the
// link before it went. A host that stops sharing ends the loop (success,
// host_end SenderStopped): its link closes with LinkEnd::SenderStopped, or
// its farewell, proven for the latest link's transfer, meets the next
// attempt at the hub.
//
// Success when a receive ended well (the host finished or stopped, or the
// page left);
// otherwise the text that ended the loop, among them "peer fingerprint
// changed on reconnect (expected {pinned}, got {new}) — aborting for safety",
// the receive-side SAS refusal text of `sas_abort_message` (the sender is told
// of the refusal before the link closes), the host's refusal
// (peer_end_error), and every error
// of a class that is not retried or that came after the budget was spent.
rt::Awaitable<JoinOutcome> join_with_reconnect(JoinLoopArgs args);

}  // namespace zorva::agent
