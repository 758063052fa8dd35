#include <zorva/agent/control_replies.hpp>
#include <zorva/agent/error_code.hpp>
#include <zorva/agent/farewell.hpp>
#include <zorva/agent/link_end.hpp>
#include <zorva/agent/peer_refusal.hpp>
#include <zorva/agent/receive_file.hpp>
#include <zorva/agent/reconnect.hpp>
#include <zorva/agent/sas_gate.hpp>
#include <zorva/agent/send_session.hpp>
#include <zorva/agent/session_env.hpp>
#include <zorva/agent/session_texts.hpp>
#include <zorva/agent/signal_session.hpp>
#include <zorva/agent/route_choice.hpp>
#include <zorva/agent/usage_session.hpp>
#include <zorva/core/console_lines.hpp>
#include <zorva/core/error_kind.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/core/terminal_text.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>

#include <fmt/format.h>

namespace zorva::agent {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t thread_random() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

void close_link(PeerLink& link, LinkEnd end) {
  if (link.transport) close_link_with(*link.transport, end);
}

// The end of an attempt whose session failed. A failure of this side that
// ends the run was told to the peer on the control stream; the link stays up
// until the peer has read that (it closes its side) or for a moment, so that
// the peer ends too instead of reconnecting. A refusal the peer sent needs
// no such wait.
rt::Awaitable<void> close_failed(PeerLink& link, const Error& error) {
  if (is_retryable(error) || peer_said(error)) {
    // Stuck datagrams are named in the close as well: the sender may be
    // waiting in a datagram send and never read the control stream's
    // ProtoError, and its next attempt must send over streams.
    if (link.transport && error.code == kDatagramsStalled) {
      close_link_with(*link.transport, LinkEnd::DatagramsStalled, error.text);
      co_return;
    }
    close_link(link, LinkEnd::Failed);
    co_return;
  }
  co_await close_after_peer(link, LinkEnd::Failed);
}

// The longest peer close reason a failure's text keeps.
constexpr std::size_t kPeerReasonChars = 256;

// The failure of a session whose peer may have ended the link on purpose:
// its end as this side goes on with it (peer_end_error), else `failed`.
rt::Awaitable<Error> session_failure(PeerLink& link, bool receiver, Error failed) {
  const auto end = co_await peer_link_end_after_failure(link.transport);
  if (!end) {
    // This side's connection ended itself, its window wedged by lost
    // datagrams: whatever failed on it, the next attempt goes over streams.
    if (link.transport && link_datagrams_wedged(*link.transport) && !marked_never_again(failed))
      failed.code = kDatagramsStalled;
    co_return failed;
  }
  const std::string said = sanitize_peer_text(link.transport->peer_close_reason().value_or(""), kPeerReasonChars);
  co_return peer_end_error(*end, receiver, said, failed);
}

// A run whose process closed its links for a stop (Ctrl-C, SIGTERM) is
// ending: nothing is tried again, and nothing says that it will be. The
// process ends by its signal once its links have told their peers; the
// bound is a guard that hands the failure back should it not.
rt::Awaitable<bool> stopping() {
  if (!stop_requested()) co_return false;
  co_await rt::sleep_for(std::chrono::seconds(30));
  co_return true;
}

// What a run knows for the peer's farewell: the key of the latest link and
// the latest attempt's transfer id, and what arrived.
struct FarewellState {
  std::mutex m;
  bool receiver = false;  // this side
  std::string code;
  std::optional<core::Blake3Key> key;
  std::string transfer_id;
  bool proven = false;  // the peer's, for this transfer: it ended it
  bool hinted = false;  // one this run cannot prove (the hint was printed)
};

// The state one run keeps across its attempts.
struct Attempts {
  std::shared_ptr<FarewellState> farewell = std::make_shared<FarewellState>();
  std::uint32_t attempt = 0;
  std::optional<Clock::time_point> outage_since;
  std::optional<std::string> confirmed_fingerprint;
  std::optional<PreviousPath> hint;        // with a relayed flag: asks for a first rung
  std::optional<PreviousPath> given_hint;  // the hint the current attempt was given
  ReconnectPolicy effective;
  // The sender's link went after every byte had gone out: the outage since
  // has a bound of its own (all_sent_bound), and the run's end says that
  // the receiver may hold everything.
  bool all_sent = false;
  bool all_sent_noted = false;  // the user was told so once
  // The last link was lost (its session failed), and no link stands since.
  bool link_lost = false;
  // For the arrival bound: when the run started, and whether its peer has
  // joined the room once (set on the hub's session).
  Clock::time_point started = Clock::now();
  std::shared_ptr<std::atomic<bool>> peer_came = std::make_shared<std::atomic<bool>>(false);
  // A link has stood once (for the first-link bound).
  bool linked_once = false;
};

// Whether the run's arrival bound has passed with no peer ever in the room.
bool arrival_bound_passed(const TransferJob& job, const Attempts& st) {
  return job.arrival_wait && !st.peer_came->load() && Clock::now() - st.started >= *job.arrival_wait;
}

// Whether the run's first-link bound has passed with no link ever made.
bool first_link_bound_passed(const TransferJob& job, const Attempts& st) {
  return job.first_link_wait && !st.linked_once && Clock::now() - st.started >= *job.first_link_wait;
}

// The end of a run whose peer never came within its first-link bound: a
// wait in the room that ran out says so alone; a hub that could not be
// reached or another failure is named first, with its class, as the peer
// may have come to the room meanwhile for all this side knows.
Error no_peer_came_error(const TransferJob& job, const Attempts& st, const Error& last) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*job.first_link_wait).count();
  bool receiver = false;
  {
    std::lock_guard lk(st.farewell->m);
    receiver = st.farewell->receiver;
  }
  const std::string_view peer = receiver ? "sender" : "receiver";
  if (st.peer_came->load())
    return core::error_as(ErrorCode::Timeout, fmt::format(fmt::runtime(texts::kNoLinkCame), last.text, peer, secs),
                          core::Retry::Never);
  std::string text = fmt::format(fmt::runtime(texts::kNoPeerCame), peer, secs);
  if (last.code == kPeerNeverCame || last.code == kPeerNeverCameAfterFarewell)
    return core::error_as(ErrorCode::Timeout, std::move(text), core::Retry::Never);
  return core::error_as(error_class(last), last.text + " \xe2\x80\x94 " + text, core::Retry::Never);
}

// Whether the run's return bound has passed since its last link was lost.
bool return_bound_passed(const TransferJob& job, const Attempts& st) {
  return job.return_wait && st.link_lost && st.outage_since && Clock::now() - *st.outage_since >= *job.return_wait;
}

// How long a sender whose link went after every byte had gone out keeps
// trying to reach its receiver: as long as a receiver that could not tell
// it of its end keeps trying to leave its farewell, and one room wait more.
std::chrono::milliseconds all_sent_bound(const TransferJob& job) {
  const auto wait = job.opts.wait_timeout.value_or(std::chrono::milliseconds(60000));
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(farewell_retry_secs())) + wait;
}

std::string all_sent_text(std::chrono::milliseconds bound) {
  return fmt::format(fmt::runtime(texts::kAllSentEnd), std::chrono::duration_cast<std::chrono::seconds>(bound).count());
}

// The policy with the attempt count of ZORVA_RECONNECT_MAX_ATTEMPTS, when
// that is set.
ReconnectPolicy with_attempt_setting(ReconnectPolicy p) {
  if (auto n = reconnect_attempts_setting()) p.max_attempts = *n;
  return p;
}

// Whether the peer went away: its link was lost, and a wait for it in the
// room then ran out without it. A peer whose program still runs dials again
// within seconds of losing the link; one whose program was stopped (Ctrl-C,
// kill) never comes back, over either transport. A peer that left a
// farewell this run cannot prove keeps the waits it had.
bool peer_went_away(const Attempts& st, const Error& error) {
  if (!st.link_lost || st.all_sent || error.code != kPeerNeverCame) return false;
  std::lock_guard lk(st.farewell->m);
  return !st.farewell->hinted;
}

// The longest the run waits in the room for a peer that went away.
std::chrono::milliseconds went_away_wait(const TransferJob& job) {
  const auto room = job.opts.wait_timeout.value_or(std::chrono::milliseconds(0));
  return job.return_wait ? std::min(room, *job.return_wait) : room;
}

Error went_away_error(const TransferJob& job, bool receiver) {
  const auto wait = std::chrono::duration_cast<std::chrono::seconds>(went_away_wait(job));
  return Error(fmt::format(fmt::runtime(texts::kPeerWentAway), receiver ? "sender" : "receiver", wait.count()),
               kPeerDidNotComeBack);
}

// Whether the run may go on after `error`. A busy room counts as transient
// after the first attempt: this side's own earlier hub session may still
// hold the room until the hub notices that it is gone.
bool worth_retrying(const Attempts& st, const Error& error) {
  if (is_retryable(error)) return true;
  return st.attempt > 1 && !marked_never_again(error) && error_class(error) == ErrorCode::CodeInUse;
}

// The error a run ends with. A run that waited for its peer in vain after a
// farewell it could not prove says so: the peer may have ended this very
// transfer.
Error final_error(const TransferJob& job, const Attempts& st, Error error) {
  // Class PeerGone: the receiver did not come back (it may hold everything).
  if (st.all_sent && is_retryable(error)) return Error(all_sent_text(all_sent_bound(job)), kPeerDidNotComeBack);
  bool hinted = false, receiver = false;
  {
    std::lock_guard lk(st.farewell->m);
    hinted = st.farewell->hinted;
    receiver = st.farewell->receiver;
  }
  if (hinted && (error.code == kPeerNeverCame || error.code == kPeerNeverCameAfterFarewell))
    return Error(std::string(receiver ? texts::kSenderFinishedTimeout : texts::kReceiverFinishedTimeout),
                 kPeerEndedEarlier);
  // A peer that never came within the first-link bound (the farewell it
  // left, if any, said above).
  if (first_link_bound_passed(job, st) && worth_retrying(st, error)) return no_peer_came_error(job, st, error);
  if (peer_went_away(st, error)) return went_away_error(job, receiver);
  // The return bound ended a run that would have gone on: the peer did not
  // come back within it.
  if (return_bound_passed(job, st) && worth_retrying(st, error)) return went_away_error(job, receiver);
  return error;
}

// What happens after a failed attempt: nothing more (the run ends with the
// error), or a sleep before the next attempt.
rt::Awaitable<bool> back_off(const TransferJob& job, Attempts& st, const Error& error) {
  if (co_await stopping()) co_return false;
  if (!st.outage_since) st.outage_since = Clock::now();
  if (st.all_sent && Clock::now() - *st.outage_since >= all_sent_bound(job)) co_return false;
  if (arrival_bound_passed(job, st) || return_bound_passed(job, st) || first_link_bound_passed(job, st))
    co_return false;
  if (!worth_retrying(st, error) || peer_went_away(st, error)) co_return false;
  if (st.effective.max_attempts != 0 && st.attempt >= st.effective.max_attempts) co_return false;
  if (st.effective.time_budget.count() != 0 && Clock::now() - *st.outage_since >= st.effective.time_budget)
    co_return false;
  const auto delay = reconnect_delay(st.effective, st.attempt, thread_random());
  if (job.announce) job.announce(Retrying{error.text, delay, st.attempt, error.code == kClosedForSourceChange});
  if (st.all_sent && !std::exchange(st.all_sent_noted, true)) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(all_sent_bound(job)).count();
    core::console_write(stderr, fmt::format(fmt::runtime(texts::kAllSentWaiting), secs).c_str());
    std::fflush(stderr);
  }
  co_await rt::sleep_for(delay);
  co_return true;
}

// One connection: the route choice, the policy for the link, the
// announcement and (first connection only) the SAS confirmation. An error
// text goes to the back-off; `abort` ends the run at once.
struct Connection {
  std::optional<PeerLink> link;
  // The control stream, taken (a receiver) or opened (a sender) while this
  // side asked the SAS (after the link: it goes first).
  std::shared_ptr<EarlyControl> early;
  std::optional<Error> error;
  bool abort = false;
  bool peer_finished = false;  // its farewell, proven: it ended the transfer
};

// The room wait of `opts` ends with a bound `left` from now (a second at
// the least), when it would last longer.
void bound_room_wait(RouteOptions& opts, std::chrono::milliseconds left) {
  const auto wait = std::max(left, std::chrono::milliseconds(1000));
  if (!opts.wait_timeout || *opts.wait_timeout > wait) opts.wait_timeout = wait;
}

rt::Awaitable<Connection> connect_once(TransferJob& job, Attempts& st, bool receiver) {
  Connection c;
  st.attempt += 1;
  if (job.announce) job.announce(Connecting{st.attempt});
  st.given_hint = st.hint;
  if (st.hint) st.hint.reset();
  RouteRequest req;
  req.signal_url = job.signal_url;
  req.code = job.code;
  req.identity = job.identity;
  req.opts = job.opts;
  req.opts.rejoin = st.attempt > 1;
  if (st.all_sent && st.outage_since)  // the outage's bound
    bound_room_wait(req.opts, all_sent_bound(job) - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        Clock::now() - *st.outage_since));
  req.opts.on_peer_joined = [came = st.peer_came, then = std::move(req.opts.on_peer_joined)] {
    came->store(true);
    if (then) then();
  };
  if (job.arrival_wait && !st.peer_came->load())  // the arrival bound
    bound_room_wait(req.opts,
                    *job.arrival_wait - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - st.started));
  if (job.first_link_wait && !st.linked_once)  // the first-link bound
    bound_room_wait(req.opts, *job.first_link_wait -
                                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - st.started));
  if (job.return_wait && st.link_lost && st.outage_since)  // the return bound
    bound_room_wait(req.opts, *job.return_wait - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     Clock::now() - *st.outage_since));
  req.receiver = receiver;
  req.previous = st.given_hint;
  req.confirmed_fingerprint = st.confirmed_fingerprint;
  req.hub_dial = std::exchange(job.hub_dial, nullptr);
  auto link = co_await choose_route(std::move(req));
  if (!link) {
    c.error = link.error();
    c.abort = error_class(link.error()) == ErrorCode::FingerprintChanged;
    std::lock_guard lk(st.farewell->m);
    if (st.farewell->proven && link.error().code == kPeerHasFinished) c.peer_finished = true;
    // A farewell this run cannot prove (anyone who knows the code can post
    // one) leaves the waits as they are: only the run's last text tells of it.
    co_return c;
  }
  {
    std::lock_guard lk(st.farewell->m);
    st.farewell->key = link->transport ? farewell_key(*link->transport) : std::nullopt;
  }
  st.linked_once = true;
  st.outage_since.reset();
  st.all_sent = false;
  st.all_sent_noted = false;
  st.link_lost = false;
  st.effective = job.policy;
  if (link->peer_mobile) {
    if (job.policy == kDefaultReconnectPolicy) st.effective = kMobileReconnectPolicy;
    if (st.effective.time_budget.count() != 0) {
      const auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(st.effective.time_budget);
      if (!job.opts.wait_timeout || *job.opts.wait_timeout < budget) job.opts.wait_timeout = budget;
    }
  }
  st.effective = with_attempt_setting(st.effective);
  if (job.announce)
    job.announce(Connected{link->sas, link->relayed, st.confirmed_fingerprint.has_value(), link_transport_name(*link),
                           link_ipv6(*link), job.opts.lan});
  if (!st.confirmed_fingerprint) {
    SasConfirmRequest q = sas_request_for(*link, job.code, receiver);
    const bool installed = sas_confirm_handler_installed();
    bool ok = false;
    if (receiver) {
      // The sender may refuse, or go, while this side's user compares.
      auto ex = co_await boost::asio::this_coro::executor;
      if (link->transport) c.early = EarlyControl::start(ex, link->transport);
      auto answer = co_await ask_sas_hearing_peer(std::move(q), link->transport, c.early);
      if (answer.link_closed) {
        c.early.reset();
        c.error = co_await session_failure(*link, true, std::move(*answer.link_closed));
        co_return c;
      }
      ok = answer.confirmed;
    } else {
      // The receiver may refuse, or go, meanwhile: over HTTPS it says so on
      // the control stream, opened here so that it is read from now on.
      auto ex = co_await boost::asio::this_coro::executor;
      if (link->transport) c.early = EarlyControl::open(ex, link->transport);
      auto answer = co_await ask_sas_hearing_peer(std::move(q), link->transport, c.early);
      if (answer.link_closed) {
        c.early.reset();
        c.error = co_await question_failure(link->transport, false, std::move(answer));
        // It waits for this side's end before it goes.
        close_link(*link, LinkEnd::Failed);
        co_return c;
      }
      ok = answer.confirmed;
    }
    if (!ok) {
      // The peer hears why, so that it ends at once as well.
      Refusal refusal{std::string(texts::kSasRejectedCode),
                      std::string(receiver ? texts::kSasRejectedByReceiver : texts::kSasRejectedBySender)};
      // A receiver's control stream was taken while it asked: it tells there.
      if (c.early)
        co_await c.early->refuse(std::move(refusal));
      else
        co_await refuse_link(*link, receiver, std::move(refusal));
      c.error = sas_abort_error(receiver ? 1 : 0, installed);
      c.abort = true;
      co_return c;
    }
  }
  st.confirmed_fingerprint = link->peer_fingerprint;
  const PreviousPath now{link->path_kind, link->relayed};
  const bool same_as_given = st.given_hint && st.given_hint->path_kind == now.path_kind &&
                             st.given_hint->relayed == now.relayed;
  if (!same_as_given) st.hint = now;
  job.progress->reset_progress();
  c.link = std::move(*link);
  co_return c;
}

// Whether every selected file has been saved or left out because it
// changed at the sender (false before any selection).
bool all_wanted_received(SelectionMemory& memory, CompletedFiles& completed) {
  std::vector<std::uint64_t> selected;
  {
    std::lock_guard lk(memory.m);
    if (!memory.selected) return false;
    selected = *memory.selected;
  }
  std::lock_guard lk(completed.m);
  for (auto f : selected) {
    if (completed.done.count(f)) continue;
    const bool changed = std::any_of(completed.changes.begin(), completed.changes.end(),
                                     [&](const SourceChange& c) { return c.first_index == f; });
    if (!changed) return false;
  }
  return true;
}

// The end of a receive whose wanted files are all accounted for: the saved
// paths (taken out: the run is over), or the files that changed at the sender.
Result<std::vector<std::string>> received_outcome(CompletedFiles& completed) {
  std::lock_guard lk(completed.m);
  if (!completed.changes.empty()) return unexpected(source_changed_error(completed.changes));
  // Files that arrived before a reconnect count as received too.
  return std::move(completed.saved);
}

// Once a receive has ended, what earlier runs of this code left at the
// destination (a partial file and its journal, as the journal proves) of
// files the sender no longer offers goes, each named once.
rt::Awaitable<void> clear_leftovers(std::shared_ptr<Sink> sink, CompletedFiles& completed) {
  std::vector<signal::FileManifest> offered;
  std::vector<std::string> dirs;
  {
    std::lock_guard lk(completed.m);
    offered = completed.offered;
    dirs = completed.empty_dirs;
  }
  if (offered.empty() && dirs.empty()) co_return;
  auto clear = [sink, offered = std::move(offered), dirs = std::move(dirs)] {
    return sink->clear_unoffered(offered, dirs);
  };
  const auto cleared = co_await rt::run_blocking(std::move(clear));
  std::string lines;
  for (const auto& name : cleared)
    lines += fmt::format(fmt::runtime(texts::kLeftoverRemoved), core::escape_for_terminal(name));
  if (lines.empty()) co_return;
  core::console_write(stderr, lines.c_str());
  std::fflush(stderr);
}

// A run's per-file state (the sink's reservations and names, the files done)
// holds a few allocations per file: for thousands of files freeing it takes
// milliseconds, which the session thread would spend before it hands the
// run's end to the command. It is dropped on the posted pool instead.
template <class... T>
void release_on_pool(T... held) {
  boost::asio::post(rt::blocking_pool(), [... held = std::move(held)] {});
}

// A signalling address that no dial could use ends the run before its
// first attempt (a LAN transfer uses none).
Status signal_url_in_use(const TransferJob& job) {
  if (job.opts.lan) return {};
  return check_signal_url(job.signal_url);
}

void start_run(TransferJob& job, Attempts& st, std::chrono::seconds default_wait, bool receiver) {
  job.progress->set_bandwidth_limit(job.bandwidth_limit);
  if (!job.opts.wait_timeout) job.opts.wait_timeout = default_wait;
  st.effective = with_attempt_setting(job.policy);
  st.farewell->receiver = receiver;
  st.farewell->code = job.code;
  // The peer's word that it gave the transfer up in the room ends the run
  // when this run met that peer; an earlier run's word leaves the wait on,
  // said once.
  job.opts.on_peer_gave_up = [came = st.peer_came, receiver, hinted = std::make_shared<std::atomic<bool>>(false)](
                                 signal::GaveUp) {
    if (came->load()) return true;
    if (!hinted->exchange(true)) {
      const std::string_view hint = receiver ? texts::kSenderGaveUpHint : texts::kReceiverGaveUpHint;
      core::console_write(stderr, hint);
      std::fflush(stderr);
    }
    return false;
  };
  job.opts.on_farewell = [state = st.farewell](const signal::Farewell& f) {
    std::lock_guard lk(state->m);
    if (state->key && !state->transfer_id.empty() &&
        farewell_proven(*state->key, !state->receiver, state->code, state->transfer_id, f)) {
      state->proven = true;
      return true;
    }
    if (!state->hinted) {
      state->hinted = true;
      const std::string_view hint = state->receiver ? texts::kSenderFinishedHint : texts::kReceiverFinishedHint;
      core::console_write(stderr, hint);
      std::fflush(stderr);
    }
    return false;
  };
}

void note_transfer_id(Attempts& st, std::string id) {
  std::lock_guard lk(st.farewell->m);
  if (!id.empty()) st.farewell->transfer_id = std::move(id);
}

// This side ended the transfer and the peer did not see the end: it hears
// of it from the hub when it comes back (a failure only costs the peer its
// wait).
rt::Awaitable<void> leave_farewell(const TransferJob& job, Attempts& st) {
  if (job.opts.lan) co_return;
  std::optional<signal::Farewell> f;
  bool receiver = false;
  {
    std::lock_guard lk(st.farewell->m);
    receiver = st.farewell->receiver;
    if (st.farewell->key && !st.farewell->transfer_id.empty())
      f = make_farewell(*st.farewell->key, receiver, job.code, st.farewell->transfer_id);
  }
  if (!f) co_return;
  const std::string_view peer = receiver ? "sender" : "receiver";
  // The network may be gone for a while (the link went with it): the
  // farewell goes once the hub can be reached again, within a bound.
  const auto bound = std::chrono::seconds(farewell_retry_secs());
  const auto until = Clock::now() + bound;
  auto pause = std::chrono::milliseconds(1000);
  for (bool first = true;; first = false) {
    auto posted = co_await post_farewell(job.signal_url, job.code, receiver, *f);
    if (posted) {
      if (!first) core::console_write(stderr, fmt::format(fmt::runtime(texts::kFarewellLate), peer).c_str());
      break;
    }
    if (Clock::now() + pause >= until) {
      core::console_write(stderr, fmt::format(fmt::runtime(texts::kFarewellGaveUp), peer).c_str());
      break;
    }
    if (first)
      core::console_write(
          stderr,
          fmt::format(fmt::runtime(texts::kFarewellRetrying), peer, posted.error().text, bound.count()).c_str());
    std::fflush(stderr);
    co_await rt::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(5000));
  }
  std::fflush(stderr);
}

}  // namespace

std::chrono::milliseconds reconnect_delay(const ReconnectPolicy& policy, std::uint32_t attempt,
                                          std::uint64_t random) {
  const auto base = static_cast<std::uint64_t>(std::max<std::int64_t>(policy.base_delay.count(), 0));
  const auto max = static_cast<std::uint64_t>(std::max<std::int64_t>(policy.max_delay.count(), 0));
  const std::uint32_t e = attempt == 0 ? 0 : std::min<std::uint32_t>(attempt - 1, 20);
  std::uint64_t scaled = base;
  for (std::uint32_t i = 0; i < e; ++i) scaled = scaled > UINT64_MAX / 2 ? UINT64_MAX : scaled * 2;
  const std::uint64_t d = std::min(max, scaled);
  if (d == 0) return std::chrono::milliseconds(0);
  const std::uint64_t half = d / 2;
  return std::chrono::milliseconds(static_cast<std::int64_t>(half + random % (half + 1)));
}

void LiveLink::set(std::shared_ptr<transport::PeerConn> conn) {
  std::lock_guard lk(m_);
  conn_ = std::move(conn);
  if (conn_ && ended_) close_link_with(*conn_, *ended_);
}

void LiveLink::clear() {
  std::lock_guard lk(m_);
  conn_.reset();
}

void LiveLink::end(LinkEnd why) {
  std::lock_guard lk(m_);
  ended_ = why;
  if (conn_) close_link_with(*conn_, why);
}

std::string link_transport_name(const PeerLink& link) { return link.path_kind < kPathHttps ? "quic" : "https"; }

std::optional<bool> link_ipv6(const PeerLink& link) {
  if (link.path_family == kFamilyV6) return true;
  if (link.path_family == kFamilyV4) return false;
  return std::nullopt;
}

rt::Awaitable<Status> run_transfer_with_reconnect(SendJob job) {
  if (job.paths.empty()) co_return fail("no files to send");
  if (auto url = signal_url_in_use(job); !url) co_return url;
  Attempts st;
  start_run(job, st, std::chrono::seconds(60), false);
  auto ex = co_await boost::asio::this_coro::executor;
  // The first link most likely asks for the plan of the options: the offer
  // is hashed while the peers meet. Sessions after the one that takes it
  // hash the offer again, so that they see the files as they are then.
  auto ahead = start_offer_ahead(ex, job.paths, chunk_plan_from_env(job.opts.multiconnect), std::move(job.checked));
  // The walk that finds what changed since the hashing runs beside the first
  // link's set-up (a session that takes the hashes no longer waits for it).
  job.opts.on_peer_joined = [held = std::weak_ptr<OfferAhead>(ahead)] {
    if (auto a = held.lock()) offer_peer_came(*a);
  };
  auto memory = std::make_shared<OfferMemory>();
  for (;;) {
    auto c = co_await connect_once(job, st, false);
    if (c.link) {
      auto usage = start_usage_session(ex, job.signal_url, false, transport_label(*c.link), job.progress, c.link->rungs);
      SendSessionArgs s;
      s.ahead = std::exchange(ahead, nullptr);
      s.paths = job.paths;
      s.memory = memory;
      s.link = &*c.link;
      s.early_control = std::move(c.early);
      s.progress = job.progress;
      s.codec = job.codec;
      s.level = job.level;
      auto r = co_await send_session(std::move(s));
      co_await end_usage_session(std::move(usage));
      bool told = false;
      {
        std::lock_guard lk(memory->m);
        note_transfer_id(st, memory->transfer_id);
        told = memory->receiver_ended;
        // A link this side closed itself (a file changed here) was not lost.
        st.all_sent = !r && memory->all_out && is_retryable(r.error()) && r.error().code != kClosedForSourceChange;
      }
      if (r) {
        if (!told) co_await leave_farewell(job, st);
        std::lock_guard lk(memory->m);
        if (!memory->changes.empty()) co_return unexpected(source_changed_error(memory->changes));
        co_return r;
      }
      // Nothing moves until the next link: no meter shows the lost link's
      // file as still being sent.
      job.progress->link_down();
      // A receiver that ended the link on purpose says why as it ends (one
      // that was stopped does not come back to the room).
      auto failure = co_await session_failure(*c.link, false, r.error());
      if (failure.code == kPeerStopped || failure.code == kTakenOver) co_return unexpected(std::move(failure));
      co_await close_failed(*c.link, failure);
      c.error = std::move(failure);
      st.link_lost = true;
    }
    if (c.peer_finished) {
      // The receiver ended the transfer while the link was down: every file
      // it asked for arrived.
      core::console_write(stderr, texts::kReceiverFinishedNotice);
      std::lock_guard lk(memory->m);
      if (!memory->changes.empty()) co_return unexpected(source_changed_error(memory->changes));
      co_return Status{};
    }
    if (c.abort || !co_await back_off(job, st, *c.error)) co_return unexpected(final_error(job, st, std::move(*c.error)));
  }
}

rt::Awaitable<Result<std::vector<std::string>>> receive_with_reconnect(ReceiveJob job) {
  if (auto url = signal_url_in_use(job); !url) co_return unexpected(std::move(url).error());
  // The listener's port setting is read before the first attempt: one that
  // is no port ends the run at once instead of each HTTPS attempt.
  if (!job.opts.lan)
    if (auto port = https_port_from_env(); !port) co_return unexpected(std::move(port).error());
  Attempts st;
  start_run(job, st, std::chrono::seconds(30), true);
  auto memory = std::make_shared<SelectionMemory>();
  auto completed = std::make_shared<CompletedFiles>();
  auto select = select_files(memory, completed, job.selection, job.read_line);
  auto sink = std::make_shared<LocalSink>(job.out_dir, job.code);
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto c = co_await connect_once(job, st, true);
    if (c.link) {
      if (job.live_link) job.live_link->set(c.link->transport);
      auto usage = start_usage_session(ex, job.signal_url, true, transport_label(*c.link), job.progress, c.link->rungs);
      ReceiveSessionArgs s;
      s.link = &*c.link;
      s.early_control = std::move(c.early);
      s.sink = sink;
      s.progress = job.progress;
      s.select = select;
      s.completed = completed;
      s.webseed = job.webseed;
      s.on_catalog = job.on_catalog;
      s.on_saved = job.on_file_saved;
      auto r = co_await receive_session(std::move(s));
      if (job.live_link) job.live_link->clear();
      co_await end_usage_session(std::move(usage));
      bool told = false;
      {
        std::lock_guard lk(completed->m);
        note_transfer_id(st, completed->transfer_id);
        told = r && completed->sender_ended;
      }
      // A failed attempt after the last wanted file was saved (its Done or
      // the end of the control stream was lost with the link) ends the run
      // as well: every verified byte is here.
      const bool all_here = r || all_wanted_received(*memory, *completed);
      if (all_here) {
        if (!r) close_link(*c.link, LinkEnd::Done);
        if (!told) co_await leave_farewell(job, st);
        co_await clear_leftovers(sink, *completed);
        auto outcome = received_outcome(*completed);
        release_on_pool(std::move(sink), std::move(completed), std::move(memory), std::move(select));
        co_return outcome;
      }
      // Nothing moves until the next link: no meter shows the file the lost
      // link carried (one the sender no longer offers, say) as still coming.
      job.progress->link_down();
      // A sender that ended the link on purpose says why as it ends (one
      // that was stopped does not come back to the room).
      auto failure = co_await session_failure(*c.link, true, r.error());
      if (failure.code == kPeerStopped) co_return unexpected(std::move(failure));
      co_await close_failed(*c.link, failure);
      c.error = std::move(failure);
      st.link_lost = true;
    }
    if (c.peer_finished) {
      core::console_write(stderr, texts::kSenderFinishedNotice);
      if (all_wanted_received(*memory, *completed)) {
        co_await clear_leftovers(sink, *completed);
        co_return received_outcome(*completed);
      }
      co_return unexpected(Error("incomplete transfer: the sender ended the transfer before every file arrived",
                                 kPermanentFailure));
    }
    if (c.abort || !co_await back_off(job, st, *c.error)) co_return unexpected(final_error(job, st, std::move(*c.error)));
  }
}

}  // namespace zorva::agent
