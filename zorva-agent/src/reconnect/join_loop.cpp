#include <zorva/agent/control_replies.hpp>
#include <zorva/agent/error_code.hpp>
#include <zorva/agent/farewell.hpp>
#include <zorva/agent/join_loop.hpp>
#include <zorva/agent/local_sink.hpp>
#include <zorva/agent/peer_refusal.hpp>
#include <zorva/agent/receive_file.hpp>
#include <zorva/agent/session_texts.hpp>
#include <zorva/agent/route_choice.hpp>
#include <zorva/agent/sas_gate.hpp>
#include <zorva/agent/session.hpp>
#include <zorva/agent/session_env.hpp>
#include <zorva/agent/usage_session.hpp>
#include <zorva/transport/frame.hpp>
#include <zorva/transport/quic_endpoint.hpp>

#include <random>

namespace zorva::agent {

namespace {

constexpr std::chrono::milliseconds kClampedRoomWait{30000};
constexpr std::chrono::seconds kLongWindow{900};

std::uint64_t thread_random() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

// How long a receive that ended well gives its link's end to arrive, for
// the host's reason (the control stream can end a moment before the close).
constexpr std::chrono::milliseconds kHostEndRead{200};

void close_conn(const std::shared_ptr<transport::PeerConn>& conn, LinkEnd end) {
  if (conn) close_link_with(*conn, end);
}

// What a failure on a link whose host may have closed it on purpose
// becomes: its end as the receive goes on with it (peer_end_error).
Error host_ended_failure(const transport::PeerConn& conn, LinkEnd end, Error failed) {
  return peer_end_error(end, true, sanitize_peer_text(conn.peer_close_reason().value_or(""), 256), failed);
}

// Runs `work` unless the page leaves first; nothing when it left (the work
// is then cancelled where it stands).
template <class T>
rt::Awaitable<std::optional<T>> unless_left(rt::Awaitable<T> work, std::shared_ptr<rt::OneShot<bool>> left) {
  if (!left) co_return co_await std::move(work);
  if (left->peek()) co_return std::nullopt;
  auto ex = co_await boost::asio::this_coro::executor;
  auto out = std::make_shared<rt::Channel<std::optional<T>>>(0);
  rt::Task worker = rt::spawn(ex, [](rt::Awaitable<T> w, std::shared_ptr<rt::Channel<std::optional<T>>> o)
                                      -> rt::Awaitable<void> { o->try_send(co_await std::move(w)); }(std::move(work), out));
  rt::Task watcher = rt::spawn(ex, [](std::shared_ptr<rt::OneShot<bool>> l, std::shared_ptr<rt::Channel<std::optional<T>>> o)
                                       -> rt::Awaitable<void> {
    (void)co_await l->wait();
    o->try_send(std::nullopt);
  }(left, out));
  auto got = co_await out->recv();
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

// Once the receive has ended, what earlier receives of this code left at
// the destination (a partial file and its journal, as the journal proves)
// of files the host no longer offers goes.
rt::Awaitable<void> clear_leftovers(std::shared_ptr<Sink> sink, FetchMemory& memory) {
  std::vector<signal::FileManifest> offered;
  std::vector<std::string> dirs;
  {
    std::lock_guard lk(memory.m);
    offered = memory.offered;
    dirs = memory.empty_dirs;
  }
  if (offered.empty() && dirs.empty()) co_return;
  auto clear = [sink = std::move(sink), offered = std::move(offered), dirs = std::move(dirs)] {
    (void)sink->clear_unoffered(offered, dirs);
  };
  co_await rt::run_blocking(std::move(clear));
}

rt::Awaitable<bool> sleep_then_true(std::chrono::milliseconds d) {
  co_await rt::sleep_for(d);
  co_return true;
}

// The page's selections into the engine; their end is the page leaving.
rt::Awaitable<void> forward_selections(std::shared_ptr<FetchRequests> from, std::shared_ptr<FetchRequests> to,
                                       std::shared_ptr<FileControls> pause) {
  for (;;) {
    auto v = co_await from->recv();
    if (!v) break;
    if (!co_await to->send(std::move(*v))) co_return;
  }
  (void)co_await pause->send(FileControl::Pause);
  to->close();
}

rt::Awaitable<void> forward_pauses(std::shared_ptr<FileControls> from, std::shared_ptr<FileControls> to) {
  for (;;) {
    auto v = co_await from->recv();
    if (!v) co_return;
    if (!co_await to->send(*v)) co_return;
  }
}

// One link's receive, fed from the page's queues.
rt::Awaitable<Status> receive_on(JoinLoopArgs& a, PeerLink& link, const std::shared_ptr<Sink>& sink,
                                 const std::shared_ptr<FetchMemory>& memory, std::shared_ptr<EarlyControl> early) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto engine_sel = std::make_shared<FetchRequests>(a.engine_selections);
  auto engine_pause = std::make_shared<FileControls>(a.engine_pauses);
  std::vector<rt::Task> forwarders;
  if (a.selections) forwarders.push_back(rt::spawn(ex, forward_selections(a.selections, engine_sel, engine_pause)));
  if (a.pauses) forwarders.push_back(rt::spawn(ex, forward_pauses(a.pauses, engine_pause)));
  FetchSessionArgs f;
  f.link = link.transport;
  f.early_control = std::move(early);
  f.datagrams = link.datagrams;
  f.sink = sink;
  f.on_catalog = a.on_catalog;
  f.on_file_ready = a.on_file_ready;
  f.fetch_requests = engine_sel;
  f.file_controls = engine_pause;
  f.progress = a.progress;
  f.webseed = a.webseed;
  f.memory = memory;
  f.on_source_change = a.on_source_change;
  co_return co_await fetch_session(std::move(f));
}

}  // namespace

JoinPlan::JoinPlan(ReconnectPolicy policy, std::optional<std::chrono::milliseconds> room_wait)
    : policy_(policy), room_wait_(room_wait) {
  clamped_ = room_wait ? std::min(*room_wait, kClampedRoomWait) : kClampedRoomWait;
}

std::uint32_t JoinPlan::begin_attempt() {
  if (attempt_ == 1) room_wait_ = clamped_;
  return ++attempt_;
}

std::optional<PreviousPath> JoinPlan::take_hint() {
  given_kind_ = hint_kind_;
  given_relayed_ = hint_relayed_;
  hint_relayed_ = 2;
  if (given_relayed_ == 2) return std::nullopt;
  return PreviousPath{given_kind_, given_relayed_ == 1};
}

void JoinPlan::on_link(std::uint8_t path_kind, bool relayed, bool long_window) {
  first_failure_.reset();
  if (long_window) {
    if (policy_ == kDefaultReconnectPolicy) policy_.time_budget = kLongWindow;
    if (policy_.time_budget.count() != 0) {
      const auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(policy_.time_budget);
      if (!room_wait_ || *room_wait_ < budget) room_wait_ = budget;
    }
  }
  const std::uint8_t flag = relayed ? 1 : 0;
  const bool same = given_relayed_ != 2 && given_relayed_ == flag && given_kind_ == path_kind;
  hint_kind_ = path_kind;
  hint_relayed_ = same ? 2 : flag;
}

std::optional<std::chrono::milliseconds> JoinPlan::on_failure(const Error& error, rt::TimePoint now,
                                                              std::uint64_t random) {
  if (!first_failure_) first_failure_ = now;
  // After the first attempt a busy room is this side's own earlier hub
  // session, which the hub has not yet seen go.
  const bool own_room = attempt_ > 1 && !marked_never_again(error) && error_class(error) == ErrorCode::CodeInUse;
  if (!join_error_retried(error) && !own_room) return std::nullopt;
  // Unsigned: a budget of 0 wraps to "no limit".
  if (attempt_ > policy_.max_attempts - 1u) return std::nullopt;
  if (policy_.time_budget.count() != 0 && now - *first_failure_ >= policy_.time_budget) return std::nullopt;
  return reconnect_delay(policy_, attempt_, random);
}

bool join_error_retried(const Error& error) { return is_retryable(error); }

std::string_view link_loss_key(const JoinReconnecting& r) {
  if (r.host_end == LinkEnd::SourceChanged) return "reconnect.host_changed";
  if (r.host_absent) return "reconnect.host_absent";
  switch (r.kind) {
    case ErrorCode::PeerGone: return "reconnect.host_gone";
    case ErrorCode::Timeout: return "reconnect.silent";
    case ErrorCode::PeerError: return "reconnect.host_error";
    case ErrorCode::Signal: return "reconnect.no_hub";
    case ErrorCode::RateLimited: return "reconnect.rate_limited";
    default: return "reconnect.lost";
  }
}

std::string_view link_loss_reason_key(ErrorCode kind, bool host_absent) {
  if (host_absent) return "reason.host_absent";
  switch (kind) {
    case ErrorCode::ConnectionLost: return "reason.link_closed";
    case ErrorCode::Timeout: return "reason.no_answer";
    case ErrorCode::Quic: return "reason.quic";
    case ErrorCode::PeerGone: return "reason.host_left";
    case ErrorCode::IncompleteTransfer: return "reason.incomplete";
    case ErrorCode::ControlStream: return "reason.control_closed";
    case ErrorCode::Eof: return "reason.ended_early";
    case ErrorCode::Signal: return "reason.no_hub";
    case ErrorCode::RateLimited: return "reason.hub_busy";
    case ErrorCode::CodeInUse: return "reason.code_in_use";
    default: return {};
  }
}

std::string_view link_loss_reason_key(const JoinReconnecting& r) {
  if (r.host_end == LinkEnd::SourceChanged) return {};
  return link_loss_reason_key(r.kind, r.host_absent);
}

std::string_view link_loss_reason_key(const Error& e) {
  return link_loss_reason_key(error_class(e), e.code == kPeerNeverCame);
}

rt::Awaitable<JoinOutcome> join_with_reconnect(JoinLoopArgs a) {
  if (auto n = reconnect_attempts_setting()) a.policy.max_attempts = *n;
  JoinPlan plan(a.policy, a.opts.wait_timeout);
  std::optional<std::string> pinned;
  auto sink = std::make_shared<LocalSink>(a.out_dir, a.code);
  auto memory = std::make_shared<FetchMemory>();
  // The host's farewell (it stopped sharing while this side was away) ends
  // the loop once proven for the latest link's transfer.
  auto farewell = std::make_shared<LinkFarewell>();
  auto host_left = std::make_shared<std::atomic<bool>>(false);
  a.opts.on_farewell = [farewell, host_left, code = a.code](const signal::Farewell& f) {
    if (!farewell->proves(true, code, f)) return false;
    host_left->store(true);
    return true;
  };
  // The host's word that it gave the transfer up in the room (its forced
  // TURN relay has no path) ends the loop once this loop has met it.
  auto met = std::make_shared<std::atomic<bool>>(false);
  a.opts.on_peer_gave_up = [met](signal::GaveUp) { return met->load(); };
  a.opts.on_peer_joined = [met, then = std::move(a.opts.on_peer_joined)] {
    met->store(true);
    if (then) then();
  };
  auto status = [&](JoinStatus s) {
    if (a.on_status) a.on_status(s);
  };
  for (;;) {
    Error error;
    LinkEnd host_end = LinkEnd::None;
    const std::uint32_t n = plan.begin_attempt();
    status(JoinAttempt{n});
    RouteRequest req;
    req.signal_url = a.signal_url;
    req.code = a.code;
    req.identity = a.identity;
    req.opts = a.opts;
    req.opts.wait_timeout = plan.room_wait();
    req.opts.rejoin = n > 1;
    req.receiver = true;
    req.previous = plan.take_hint();
    req.confirmed_fingerprint = pinned;
    // Named first: a temporary handed to a coroutine in a co_await is not
    // safe with this compiler.
    auto route = choose_route(std::move(req));
    auto routed = co_await unless_left(std::move(route), a.left);
    if (!routed) co_return JoinOutcome{};
    std::optional<PeerLink> held;
    // After the link: it goes first.
    std::shared_ptr<EarlyControl> early;
    if (!*routed) {
      error = routed->error();
      if (host_left->load() && error.code == kPeerHasFinished) co_return JoinOutcome{Status{}, LinkEnd::SenderStopped};
    } else {
      held.emplace(std::move(routed->value()));
      PeerLink& link = *held;
      // A daemon told to end closes it in the receiver's words at once.
      const ReceivingLinkMark receiving(link.transport);
      if (auto same = check_reconnect_fingerprint(pinned, link.peer_fingerprint); !same) {
        close_conn(link.transport, LinkEnd::FingerprintChanged);
        error = std::move(same).error();
      } else {
        plan.on_link(link.path_kind, link.relayed, link.peer_mobile);
        {
          JoinConnected c{link.sas, link.transport, link.relayed, link.path_kind, link_ipv6(link).value_or(false),
                          link_ipv6(link), link.relay_throttled, link.peer_ip};
          status(c);
        }
        farewell->link(link.transport ? farewell_key(*link.transport) : std::nullopt);
        if (!pinned) {
          const bool installed = sas_confirm_handler_installed();
          auto question = sas_request_for(link, a.code, true);
          auto ex = co_await boost::asio::this_coro::executor;
          if (link.transport) early = EarlyControl::start(ex, link.transport);
          auto asking = ask_sas_hearing_peer(std::move(question), link.transport, early);
          auto answer = co_await unless_left(std::move(asking), a.left);
          if (!answer) {
            close_conn(link.transport, LinkEnd::ReceiverStopped);
            co_return JoinOutcome{};
          }
          if (answer->link_closed) {
            // The sender went (or refused) while the question was open: its
            // end decides like any failure.
            error = *answer->link_closed;
            host_end = answer->refused;
            if (const auto end = peer_link_end(*link.transport)) {
              host_end = *end;
              if (host_end == LinkEnd::SenderStopped) co_return JoinOutcome{Status{}, host_end};
              error = host_ended_failure(*link.transport, host_end, std::move(error));
            }
          } else if (!answer->confirmed) {
            // The sender is told why, so that it ends instead of hosting on.
            Refusal refusal{std::string(texts::kSasRejectedCode), std::string(texts::kSasRejectedByReceiver)};
            if (early)
              co_await early->refuse(std::move(refusal));
            else
              co_await refuse_link(link, true, std::move(refusal));
            co_return JoinOutcome{unexpected(sas_abort_error(1, installed))};
          }
        }
        if (error.text.empty()) {
          pinned = link.peer_fingerprint;
          a.progress->reset_progress();
          auto ex = co_await boost::asio::this_coro::executor;
          auto usage = start_usage_session(ex, a.signal_url, true, transport_label(link), a.progress, link.rungs);
          {
            std::lock_guard lk(memory->m);
            memory->transfer_id.clear();
          }
          auto received = co_await receive_on(a, link, sink, memory, std::move(early));
          co_await end_usage_session(std::move(usage));
          // A receive that ended as its host's control stream did: a host
          // that stopped sharing said so, and the end says it too.
          if (received) {
            co_await clear_leftovers(sink, *memory);
            const auto end = co_await peer_link_end_after_failure(link.transport, kHostEndRead);
            co_return JoinOutcome{std::move(received), end == LinkEnd::SenderStopped ? *end : LinkEnd::None};
          }
          error = std::move(received).error();
          // A host that closed the link on purpose said why: a host that
          // stopped sharing ends the receive, any other end decides as the
          // failure it makes.
          if (const auto end = co_await peer_link_end_after_failure(link.transport)) {
            host_end = *end;
            if (host_end == LinkEnd::SenderStopped) co_return JoinOutcome{Status{}, host_end};
            error = host_ended_failure(*link.transport, host_end, std::move(error));
          }
          {
            std::lock_guard lk(memory->m);
            farewell->transfer(memory->transfer_id);
          }
          close_conn(link.transport, LinkEnd::Failed);
        }
      }
    }
    auto delay = plan.on_failure(error, rt::SteadyClock::now(), thread_random());
    if (!delay) co_return JoinOutcome{unexpected(std::move(error)), host_end};
    // Nothing moves until the next link: its counters start from naught, so
    // that no reader takes the lost link's for a download that runs.
    a.progress->reset_progress();
    status(JoinReconnecting{error.text, *delay, plan.attempts(), error_class(error), error.code == kPeerNeverCame,
                            host_end});
    auto pause = sleep_then_true(*delay);
    if (!co_await unless_left(std::move(pause), a.left)) co_return JoinOutcome{};
  }
}

}  // namespace zorva::agent
