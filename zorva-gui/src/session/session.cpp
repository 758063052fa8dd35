#include "session/session.hpp"

#include "tag_ui/tag_frame.hpp"

#include "i18n/i18n.hpp"
#include "i18n/net_failure_text.hpp"
#include "main/app_logic.hpp"
#include "session/add_files.hpp"
#include "session/peer_speedtest.hpp"
#include "session/session_logic.hpp"

#include <zorva/agent/error_code.hpp>
#include <zorva/agent/fanout_lobby.hpp>
#include <zorva/agent/farewell.hpp>
#include <zorva/agent/host_session.hpp>
#include <zorva/agent/hosted_files.hpp>
#include <zorva/agent/join_loop.hpp>
#include <zorva/agent/link_end.hpp>
#include <zorva/agent/peer_refusal.hpp>
#include <zorva/agent/public_ip.hpp>
#include <zorva/agent/reconnect.hpp>
#include <zorva/agent/resume_journal.hpp>
#include <zorva/agent/route_choice.hpp>
#include <zorva/agent/sas_gate.hpp>
#include <zorva/agent/session.hpp>
#include <zorva/agent/session_env.hpp>
#include <zorva/agent/session_texts.hpp>
#include <zorva/agent/session_utils.hpp>
#include <zorva/agent/transfer_progress.hpp>
#include <zorva/agent/usage_session.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/core/rt/cleanup_on_cancel.hpp>
#include <zorva/nat/ice_agent.hpp>
#include <zorva/core/rt/end_tasks.hpp>
#include <zorva/tag/api.hpp>
#include <zorva/tag/client.hpp>
#include <zorva/tag/pins.hpp>
#include <zorva/transport/peer_conn.hpp>
#include <zorva/transport/quic_conn.hpp>
#include <zorva/transport/quic_endpoint.hpp>
#include <zorva/transport/tls_identity.hpp>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

namespace zorva::gui {

using DownloadChannel = agent::FetchRequests;
using PauseChannel = agent::FileControls;

// The connection the session runs on now, for the speed test's address and
// round-trip time, with the peer's address on the selected path (a QUIC
// connection over the ICE agent's link sees only the packet socket's
// placeholder as its remote end); written by the session task, read by the
// frame.
struct LiveLink {
  std::mutex mutex;
  std::weak_ptr<transport::PeerConn> conn;
  std::optional<std::string> peer_ip;
  void set(const std::shared_ptr<transport::PeerConn>& c, std::optional<std::string> ip) {
    std::lock_guard lk(mutex);
    conn = c;
    peer_ip = std::move(ip);
  }
  std::pair<std::shared_ptr<transport::PeerConn>, std::optional<std::string>> get() {
    std::lock_guard lk(mutex);
    return {conn.lock(), peer_ip};
  }
};

class SessionControl {
 public:
  // Every task of the runtime is listed: its end finds them all, also those
  // that wait on records that outlive the session (the send list, a SAS
  // answer) and that nothing else would wake into a runtime that is gone.
  explicit SessionControl(SessionTimings t) : runtime(std::make_unique<rt::Runtime>(4)), timings(t) {
    rt::track_tasks(*runtime);
  }
  // The session's parts end while its runtime still runs them: the running
  // session is stopped and given a while to tell its peer (a host's farewell
  // goes as a clean-up), then whatever is left is cancelled and waited for,
  // and only then the runtime goes. Tasks that have not ended by then keep
  // it, stopped, until the process ends rather than have it torn down under
  // them.
  ~SessionControl() {
    wait_for_end(std::move(task));
    const bool ended = rt::end_tasks_until(*runtime, std::chrono::steady_clock::now() + kEndLimit);
    runtime->stop();
    if (!ended) {
      static auto* kept = new std::vector<std::unique_ptr<rt::Runtime>>();
      kept->push_back(std::move(runtime));
    }
  }
  // Cancels `t` (none: the session ended before) and waits, at most
  // kEndLimit, until it has ended and the clean-ups started by then (its
  // farewell, one of a stop before) have; those still running then are
  // cancelled.
  static void wait_for_end(rt::Task t) {
    const auto deadline = std::chrono::steady_clock::now() + kEndLimit;
    t.cancel();
    while (!t.done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)rt::wait_for_cleanups_blocking(deadline);
  }
  static constexpr std::chrono::seconds kEndLimit{4};
  std::unique_ptr<rt::Runtime> runtime;
  SessionTimings timings;
  rt::Task task;
  std::shared_ptr<DownloadChannel> downloads;
  std::shared_ptr<PauseChannel> pause;
  std::shared_ptr<agent::TransferProgress> progress;
  std::shared_ptr<LiveLink> link;
  // Set when the user ended the session: whatever the cancelled task still
  // reports on its way out is dropped.
  std::shared_ptr<std::atomic<bool>> stopped;
};

namespace {

using namespace std::chrono_literals;

std::string tr(std::string_view key) { return translate(key); }

// ---------------------------------------------------------------- SAS handler

class OneShotReply final : public SasReply {
 public:
  bool closed() const override { return closed_.load(); }
  void answer(bool accepted) override {
    if (!closed_.load()) shot->set(accepted);
  }
  void close() { closed_.store(true); }
  std::shared_ptr<rt::OneShot<bool>> shot = std::make_shared<rt::OneShot<bool>>();

 private:
  std::atomic<bool> closed_{false};
};

rt::Awaitable<bool> confirm_sas(agent::SasConfirmRequest q, Shared<SessionShared> shared,
                                Shared<std::optional<SessionPeer>> peer, Shared<TransferState> state,
                                std::shared_ptr<Repainter> repainter, std::chrono::milliseconds answer_wait) {
  std::optional<std::string> expected;
  {
    std::lock_guard lk(peer->mutex);
    if (peer->value) expected = peer->value->tag;
  }
  // The key pinned for the expected tag decides: a verified contact that
  // presents it again passes unless the policy wants every code checked; a
  // key other than the pinned one is a warning. A pins file that cannot be
  // read counts as no pin.
  std::optional<SasPin> pin;
  if (expected) {
    if (auto p = tag::get_pin(*expected)) pin = SasPin{std::move(p->pubkey), p->verified};
  }
  const bool demanded = sas_wait_demanded(agent::verification_enforced(),
                                          static_cast<std::uint8_t>(agent::security_level()), q.peer_require_verify);
  const SasDecision d = classify_sas(expected, pin, q.peer_identity, demanded);
  if (d.confirm_at_once && expected && q.peer_identity) {
    (void)tag::pin_tag_key(*expected, *q.peer_identity, true);
    {
      std::lock_guard lk(peer->mutex);
      if (peer->value) peer->value->verified = true;
    }
    if (repainter) repainter->request_repaint();
    co_return true;
  }
  auto reply = std::make_shared<OneShotReply>();
  // However the wait ends (answer, time-out, the session cancelled), the
  // dialog drops the request if it is still queued.
  struct Leave {
    std::shared_ptr<OneShotReply> r;
    ~Leave() { r->close(); }
  } leave{reply};
  PendingSas p;
  p.code = q.sas;
  p.role = q.role ? "receiving" : "sending";
  p.peer_tag = expected;
  p.peer_key = q.peer_identity;
  p.reply = reply;
  p.relayed = q.relayed;
  p.first_contact = d.flag == SasFlag::FirstContact;
  p.key_changed = d.flag == SasFlag::KeyChanged;
  p.key_missing = d.flag == SasFlag::KeyMissing;
  {
    std::lock_guard lk(shared->mutex);
    shared->value.sas_queue.push_back(std::move(p));
  }
  if (repainter) repainter->request_repaint();
  auto r = co_await reply->shot->wait_for(answer_wait);
  // Whether the user's answer was No, told before the engine ends the
  // session with it; each answer says it anew (one that never came is none).
  {
    std::lock_guard lk(state->mutex);
    state->value.sas_refused_here = r.ok() && !*r.value;
  }
  co_return r.ok() && *r.value;
}

// ---------------------------------------------------------------- the job

struct SessionJob {
  Page role = Page::Send;
  std::string code;
  std::string signal;
  std::string out_dir;
  std::shared_ptr<agent::HostedFiles> send_list;
  agent::RouteOptions options;
  std::uint8_t codec = 0, level = 1;
  bool lan = false;
  std::uint64_t bandwidth = 0;  // bytes per second, 0: unlimited
  std::shared_ptr<agent::TransferProgress> progress;
  Shared<TransferState> state;
  Shared<EngineProgress> notices;
  Shared<std::optional<SessionPeer>> active_offer;
  std::shared_ptr<Repainter> repainter;
  std::shared_ptr<DownloadChannel> downloads;
  std::shared_ptr<PauseChannel> pause;
  std::shared_ptr<std::atomic<bool>> stopped;
  std::shared_ptr<LiveLink> link;
  std::optional<std::string> ip_service;
  SessionTimings timings;

  bool ended() const { return stopped->load(); }
  // Whether this side's user answered No to the session's last security code.
  bool sas_refused_here() const {
    std::lock_guard lk(state->mutex);
    return state->value.sas_refused_here;
  }
  template <class F>
  void update(F&& change) const {
    {
      std::lock_guard lk(state->mutex);
      if (ended()) return;
      change(state->value);
    }
    if (repainter) repainter->request_repaint();
  }
  void hook(const ConnEvent& ev) const {
    update([&](TransferState& s) { apply_connection_event(s, ev, lan, std::chrono::steady_clock::now()); });
  }
  void fail(LocalText text) const {
    update([&](TransferState& s) { apply_ended(s, Phase::Failed, std::move(text)); });
  }
  void notice(const std::vector<agent::Notice>& records) const {
    if (records.empty()) return;
    std::lock_guard lk(notices->mutex);
    for (const auto& n : records) notices->value.notices.push_back(notice_text(n));
  }
};

std::uint8_t ipv6_byte(std::optional<bool> v6) { return v6 ? (*v6 ? 1 : 0) : 2; }

EvConnected connected_event(const agent::PeerLink& link) {
  EvConnected c;
  c.sas = link.sas;
  c.relayed = link.relayed;
  c.transport = link.path_kind < agent::kPathHttps ? 1 : 2;
  c.ipv6 = ipv6_byte(agent::link_ipv6(link));
  return c;
}

// The route the engine refused before trying any path, as the options'
// on_refusal tells it just before the route ends with the refusal.
using RefusalSlot = std::shared_ptr<std::optional<agent::RouteRefusal>>;
RefusalSlot watch_refusals(agent::RouteOptions& opts) {
  auto slot = std::make_shared<std::optional<agent::RouteRefusal>>();
  opts.on_refusal = [slot](const agent::RouteRefusal& r) { *slot = r; };
  return slot;
}

// How a session that ended with `error` says so: a refused route in the
// window's words, anything else in the engine's.
LocalText ending_text(const Error& error, const RefusalSlot& refusal) {
  if (!agent::marked_never_again(error) || !*refusal) return LocalText(error.text);
  std::vector<std::pair<std::string, LocalText>> values;
  if (!(*refusal)->refused_urls.empty()) values.emplace_back("urls", LocalText(agent::route_refusal_urls(**refusal)));
  return LocalText::of(agent::route_refusal_key(**refusal), std::move(values));
}

// A new connection: kept for the speed test's link values, and this side's
// public address looked up once per connection (the engine hands it to a
// peer that runs speed tests).
void on_link(const SessionJob& job, const rt::Executor& ex, const std::shared_ptr<transport::PeerConn>& conn,
             std::optional<std::string> peer_ip) {
  job.link->set(conn, std::move(peer_ip));
  rt::spawn(ex, agent::lookup_own_public_ip(job.progress, job.ip_service, job.timings.ip_lookup)).detach();
}

// ---------------------------------------------------------------- offer completion

rt::Awaitable<void> complete_offer_task(std::string signal, std::string offer_id) {
  auto done = co_await tag::mark_offer_done(tag::new_tag_client(signal), offer_id);
  if (!done) std::fprintf(stderr, "[tag] offer complete: %s\n", tag::tag_error_message(done.error()).c_str());
}

// Tells the tag service, at most once per offer, that the offer the session
// came from has been carried out: the id is taken out of the slot first.
void complete_offer_later(const SessionJob& job, const rt::Executor& ex) {
  std::optional<std::string> id;
  {
    std::lock_guard lk(job.active_offer->mutex);
    if (job.active_offer->value) id = std::exchange(job.active_offer->value->offer_id, std::nullopt);
  }
  if (!id) return;
  rt::spawn(ex, complete_offer_task(job.signal, std::move(*id))).detach();
}

// ---------------------------------------------------------------- sending run

rt::Awaitable<void> sample_path_rates(SessionJob job, std::shared_ptr<transport::PeerConn> conn) {
  PathSampler sampler;
  for (;;) {
    auto links = sample_paths(sampler, conn->link_counters(), std::chrono::steady_clock::now());
    job.update([&](TransferState& s) { s.links = std::move(links); });
    co_await rt::sleep_for(job.timings.path_tick);
  }
}

// Whether a hosted session's end stops hosting: the receiver refused this
// side for good (its SAS, the catalog) or the files cannot be served; a
// receiver that left or lost its link is followed by the next one.
bool ends_hosting(const Error& end) {
  if (end.text == agent::kPausedSentinel) return false;
  return !agent::is_transient(agent::error_class(end));
}

// Hosts the send list under the code until the user disconnects: after each
// receiver's session ends the room is joined again for the next one.
rt::Awaitable<void> single_sending_run(SessionJob job, std::shared_ptr<const transport::TlsIdentity> identity) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto farewell = std::make_shared<agent::LinkFarewell>();
  rt::CleanupOnCancel goodbye(ex, [signal = job.signal, code = job.code, farewell] {
    return agent::leave_host_farewell(signal, code, farewell);
  });
  if (job.lan) goodbye.disarm();
  bool hosted_before = false;
  // The last receiver stopped and said so as it closed the link: while the
  // host waits, it says that it waits for that receiver to come back.
  bool receiver_stopped = false;
  agent::RouteOptions opts = job.options;
  while (!job.ended()) {
    agent::RouteRequest req;
    req.signal_url = job.signal;
    req.code = job.code;
    req.identity = identity;
    req.opts = opts;
    req.opts.rejoin = hosted_before;
    req.receiver = false;
    auto joined = std::make_shared<std::atomic<bool>>(false);
    req.opts.on_peer_joined = [joined, told = std::move(req.opts.on_peer_joined)] {
      joined->store(true);
      if (told) told();
    };
    const RefusalSlot refusal = watch_refusals(req.opts);
    auto link = co_await agent::choose_route(std::move(req));
    if (!link) {
      const Error& failure = link.error();
      const std::string& text = failure.text;
      // Refused for good (the options can have no path): the end.
      if (agent::marked_never_again(failure)) {
        job.fail(ending_text(failure, refusal));
        co_return;
      }
      // By its class, given where it was made or else read from the hub's
      // or the transport's words, never from the names a text holds.
      const auto code = agent::error_class(failure);
      // Refused for lack of authorisation: the end, a quiet one when a
      // transfer has completed.
      if (code == agent::ErrorCode::AuthRequired) {
        const bool any = job.progress->finished_transfers.load() > 0;
        job.update([&](TransferState& s) {
          apply_ended(s, any ? Phase::Done : Phase::Failed, any ? LocalText() : LocalText(text));
        });
        co_return;
      }
      if (!agent::is_transient(code) && !(hosted_before && code == agent::ErrorCode::CodeInUse)) {
        job.fail(text);
        co_return;
      }
      // After a receiver, a wait that found nobody is no outage: the host
      // goes on waiting for the next one.
      if (hosted_before && host_wait_ran_out(joined->load(), failure)) {
        job.update([&](TransferState& s) { apply_host_waits(s, receiver_stopped); });
        continue;
      }
      // A receiver that stopped may still be in the room a moment: a route
      // that failed after a peer came in is part of the wait for it.
      if (receiver_stopped && joined->load()) {
        job.update([](TransferState& s) { apply_host_waits(s, true); });
        co_await rt::sleep_for(job.timings.rehost_delay);
        continue;
      }
      // Why, in the window's words where a text says it (those of a host
      // that left speak of the other side).
      const std::string_view why = code == agent::ErrorCode::PeerGone ? "" : agent::link_loss_reason_key(code, false);
      job.hook(EvRetrying{text, {}, std::string(why)});
      co_await rt::sleep_for(job.timings.rehost_delay);
      continue;
    }
    hosted_before = true;
    receiver_stopped = false;
    // A stop (the task cancelled) closes the link saying so: the receiver
    // ends instead of dialling again.
    struct CloseOnStop {
      std::shared_ptr<transport::PeerConn> conn;
      ~CloseOnStop() {
        if (conn) agent::close_link_with(*conn, agent::LinkEnd::SenderStopped);
      }
    } on_stop{link->transport};
    job.hook(connected_event(*link));
    job.update([&](TransferState& s) { s.relay_limited = link->relay_throttled; });
    job.progress->reset_progress();
    on_link(job, ex, link->transport, link->peer_ip);
    rt::Task keeper;
    if (!link->relayed && job.code.rfind("t#", 0) != 0) keeper = rt::spawn(ex, agent::keep_room_open(job.signal, job.code));
    auto usage = agent::start_usage_session(ex, job.signal, false, agent::transport_label(*link), job.progress,
                                            link->rungs);

    agent::HostSessionArgs h;
    h.conn = link->transport;
    h.datagrams = link->datagrams;
    h.hosted = job.send_list;
    h.progress = job.progress;
    h.codec_preference = job.codec;
    h.compress_level = job.level;
    h.relayed = link->relayed;
    farewell->link(link->transport ? agent::farewell_key(*link->transport) : std::nullopt);
    h.on_transfer_id = [farewell](const std::string& id) { farewell->transfer(id); };
    // The session's question goes when the receiver refuses or goes
    // meanwhile, and it tells the receiver of this side's refusal. Not
    // confirmed here: the user's No, or no answer in time.
    auto unconfirmed_here = std::make_shared<bool>(false);
    h.confirm_sas = [q = agent::sas_request_for(*link, job.code, false), unconfirmed_here]() -> rt::Awaitable<bool> {
      const bool confirmed = co_await agent::await_sas_confirmation(q);
      *unconfirmed_here = !confirmed;
      co_return confirmed;
    };
    // Per-path rates every 300 ms while the receiver is served.
    rt::Task paths = rt::spawn(ex, sample_path_rates(job, link->transport));
    const std::uint64_t finished_before = job.progress->finished_transfers.load();
    Status st = co_await agent::host_session(std::move(h));
    on_stop.conn = nullptr;
    paths.cancel();
    keeper.cancel();
    const bool took_files = st && job.progress->finished_transfers.load() > finished_before;
    // Its close may come a moment after its control stream ended.
    if (!took_files && link->transport)
      receiver_stopped =
          co_await agent::peer_link_end_after_failure(link->transport) == agent::LinkEnd::ReceiverStopped;
    co_await agent::end_usage_session(std::move(usage));
    if (link->transport) agent::close_link_with(*link->transport, agent::LinkEnd::Done);
    job.notice(job.progress->take_notice_records());
    if (job.progress->finished_transfers.load() > 0) complete_offer_later(job, ex);
    if (took_files) {
      // The receiver took its files and closed: the transfer is over, as
      // the command line's sender ends then.
      job.update([](TransferState& s) { apply_ended(s, Phase::Done, LocalText::of("mobile.transfer_complete")); });
      co_return;
    }
    if (!st && ends_hosting(st.error())) {
      // A refusal of the code is said in the window's words: the
      // receiver's (this side confirmed it) or this side's user's own No.
      // Any other refusal (a code that went unanswered here among them) is
      // said in the engine's or the receiver's own.
      const Error& end = st.error();
      const bool code_refused = agent::error_class(end) == agent::ErrorCode::SasRejected;
      if (code_refused && !*unconfirmed_here)
        job.fail(LocalText::of("sas.refused_by_receiver_ended"));
      else if (code_refused && job.sas_refused_here())
        job.fail(LocalText::of("sas.refused_by_you_ended"));
      else
        job.fail(agent::refusal_reason(end.text));
      co_return;
    }
    // A receiver has 45 s to join the room again; the host says it waits
    // for the next one, not that it reconnects.
    opts.wait_timeout = job.timings.rehost_wait;
    job.update([&](TransferState& s) { apply_host_waits(s, receiver_stopped); });
  }
}

// A fan-out receiver's link, which the host's list of its receivers holds
// until the receiver's row can say how its session ended.
struct HeldReceiverLink {
  std::shared_ptr<agent::TransferProgress> counters;  // the row's
  std::shared_ptr<transport::PeerConn> conn;
  bool alone = false;  // the list held it alone at the last look
};
using HeldReceiverLinks = Shared<std::vector<HeldReceiverLink>>;

// One look at each held link (receiver_link_look): the counters of the rows
// whose session's end is known now, with what was found; those links are
// let go (dropped here, once the list is no longer locked).
std::vector<std::pair<std::shared_ptr<agent::TransferProgress>, ReceiverLinkLook>> take_ended_links(
    const HeldReceiverLinks& links) {
  std::vector<std::pair<std::shared_ptr<agent::TransferProgress>, ReceiverLinkLook>> ended;
  std::vector<std::shared_ptr<transport::PeerConn>> let_go;
  std::lock_guard lk(links->mutex);
  auto& held = links->value;
  for (auto it = held.begin(); it != held.end();) {
    const bool alone = it->conn.use_count() == 1;
    const ReceiverLinkLook look =
        receiver_link_look(agent::peer_link_end(*it->conn), agent::link_went_silent(*it->conn), alone, it->alone);
    it->alone = alone;
    if (look == ReceiverLinkLook::Up) {
      ++it;
      continue;
    }
    ended.emplace_back(it->counters, look);
    let_go.push_back(std::move(it->conn));
    it = held.erase(it);
  }
  return ended;
}

// Fan-out: a lobby in the code's room; every receiver the hub assigns gets
// its own engine session, and the receivers are listed with their rates.
rt::Awaitable<void> fanout_sending_run(SessionJob job, std::shared_ptr<const transport::TlsIdentity> identity) {
  auto ex = co_await boost::asio::this_coro::executor;
  while (!job.ended()) {
    job.update([](TransferState& s) {
      s.phase = Phase::Transferring;
      s.sas.clear();
      s.status = LocalText::of("status.waiting_receivers");
      s.connected_at = std::chrono::steady_clock::now();
    });
    agent::FanoutLobbyArgs l;
    l.opts = job.options;
    const RefusalSlot refusal = watch_refusals(l.opts);
    l.code = job.code;
    l.signal_url = job.signal;
    l.identity = identity;
    l.bandwidth_limit = job.bandwidth;
    l.hosted = job.send_list;
    l.codec = job.codec;
    l.level = job.level;
    // Each receiver's link, looked at with the rates until its row says how
    // its session ended.
    auto links = std::make_shared<Locked<std::vector<HeldReceiverLink>>>();
    l.on_report = [job, links](agent::FanoutReceiverReport r) {
      ReceiverRow row;
      row.tag = agent::fanout_room_tag(r.room);
      row.sas = r.sas;
      row.counters = r.progress;
      row.relayed = r.relayed;
      row.transport = r.link && r.link->quic_connection() ? 1 : 2;
      job.update([&](TransferState& s) {
        s.status.clear();
        s.receivers.push_back(std::move(row));
        apply_receivers_path(s);
      });
      if (r.link && r.progress) {
        std::lock_guard lk(links->mutex);
        links->value.push_back({r.progress, r.link});
      }
    };
    // The receivers' rates, and how the sessions of those whose link is
    // known to have ended ended, every 400 ms while the lobby runs.
    rt::Task ticker = rt::spawn(ex, [](SessionJob job, HeldReceiverLinks links) -> rt::Awaitable<void> {
      for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const auto ended = take_ended_links(links);
        job.update([&](TransferState& s) {
          sample_receivers(s.receivers, now);
          for (const auto& [counters, look] : ended)
            for (auto& r : s.receivers)
              if (r.counters == counters) note_receiver_look(r, look);
        });
        co_await rt::sleep_for(job.timings.receiver_tick);
      }
    }(job, links));
    const Error end = co_await agent::run_fanout_lobby(std::move(l));
    ticker.cancel();
    std::vector<HeldReceiverLink> let_go;
    {
      std::lock_guard lk(links->mutex);
      let_go.swap(links->value);
    }
    let_go.clear();
    // Every receiver's route is refused for good (the options have no
    // path): hosting ends saying why, as a host of one receiver does.
    if (agent::marked_never_again(end)) {
      job.update([&](TransferState& s) {
        s.receivers.clear();
        apply_receivers_path(s);
      });
      job.fail(ending_text(end, refusal));
      co_return;
    }
    const std::string& reason = end.text;
    job.update([&](TransferState& s) {
      s.receivers.clear();
      apply_receivers_path(s);
      s.phase = Phase::Connecting;
      s.status = reason.empty() ? LocalText::of("status.reconnecting")
                                : LocalText::of("status.reconnecting_reason", {{"reason", reason}});
    });
    co_await rt::sleep_for(job.timings.rehost_delay);
  }
}

// ---------------------------------------------------------------- receiving run

std::vector<FileRow> rows_of(const std::vector<signal::FileManifest>& files) {
  std::vector<FileRow> rows;
  for (const auto& f : files) {
    FileRow r;
    r.name = f.name;
    r.rel_path = f.rel_path;
    r.size = static_cast<std::uint64_t>(std::max<std::int64_t>(f.size, 0));
    r.hashing = f.pending;
    r.hash_eta_ms = f.hash_eta_ms;
    rows.push_back(std::move(r));
  }
  return rows;
}

// The engine's reconnecting receive (the daemon's as well): connection
// events become the shared state, saved files mark their rows, and at the
// end every file asked for that did not arrive says why.
rt::Awaitable<void> receiving_run(SessionJob job, std::shared_ptr<const transport::TlsIdentity> identity) {
  auto ex = co_await boost::asio::this_coro::executor;
  agent::JoinLoopArgs j;
  j.signal_url = job.signal;
  j.code = job.code;
  j.opts = job.options;
  const RefusalSlot refusal = watch_refusals(j.opts);
  j.identity = identity;
  j.out_dir = job.out_dir;
  j.progress = job.progress;
  j.selections = job.downloads;
  j.pauses = job.pause;
  j.policy = agent::kDefaultReconnectPolicy;
  j.on_catalog = [state = job.state, repainter = job.repainter](std::vector<signal::FileManifest> files) {
    {
      std::lock_guard lk(state->mutex);
      apply_catalog_rows(state->value, rows_of(files));
    }
    if (repainter) repainter->request_repaint();
  };
  j.on_file_ready = [state = job.state, repainter = job.repainter,
                      progress = job.progress](const agent::SavedFile& saved) {
    {
      std::lock_guard lk(state->mutex);
      mark_saved_at(state->value, saved, progress->last_file_bytes.load(), std::chrono::steady_clock::now());
    }
    if (repainter) repainter->request_repaint();
  };
  j.on_source_change = [state = job.state, repainter = job.repainter](const agent::SourceChange& c) {
    {
      std::lock_guard lk(state->mutex);
      if (c.now) mark_changed(state->value, agent::source_change_name(c));
      else mark_gone(state->value, rows_of({c.was}).front());
    }
    if (repainter) repainter->request_repaint();
  };
  j.on_status = [job, ex](const agent::JoinStatus& st) {
    if (const auto* a = std::get_if<agent::JoinAttempt>(&st)) {
      job.hook(EvAttempt{a->attempt});
    } else if (const auto* r = std::get_if<agent::JoinReconnecting>(&st)) {
      job.hook(EvRetrying{r->error, std::string(agent::link_loss_key(*r)), std::string(agent::link_loss_reason_key(*r))});
    } else if (const auto* c = std::get_if<agent::JoinConnected>(&st)) {
      EvConnected e;
      e.sas = c->sas;
      e.relayed = c->relayed;
      e.transport = c->path_kind < agent::kPathHttps ? 1 : 2;
      e.ipv6 = ipv6_byte(c->ipv6_known);
      job.hook(e);
      if (c->relay_throttled) job.update([&](TransferState& s) { s.relay_limited = c->relay_throttled; });
      if (c->conn) on_link(job, ex, c->conn, c->peer_ip);
    }
  };
  const agent::JoinOutcome end = co_await agent::join_with_reconnect(std::move(j));
  const Status& st = end.status;
  job.notice(job.progress->take_notice_records());
  if (st) {
    // A host that stopped sharing said so: the end says it too.
    const bool stopped = end.host_end == agent::LinkEnd::SenderStopped;
    job.update([stopped](TransferState& s) {
      mark_not_received(s, LocalText::of("client.host_ended"));
      s.receive_end = stopped ? ReceiveEnd::HostStopped : ReceiveEnd::Ended;
      apply_ended(s, Phase::Done, stopped ? std::optional(LocalText::of("client.host_stopped")) : std::nullopt);
    });
    complete_offer_later(job, ex);
    co_return;
  }
  // A refusal of the host is said in the window's words (its kind, with its
  // own words after them), a refused route in the window's, and so is this
  // side's user's own No to the code and a host that came back as another
  // program; an end after the reconnect budget was spent says that the
  // host did not come back.
  const LocalText text = ending_text(Error(agent::refusal_reason(st.error().text), st.error().code), refusal);
  const std::string_view refusal_kind = agent::refusal_reason_key(st.error());
  const LocalText host_reason = refusal_kind.empty() ? text : failure_with_detail(LocalText::of(refusal_kind), text);
  // Given up: why, in the window's words where a text says it.
  const std::string_view reason = agent::link_loss_reason_key(st.error());
  const bool refused_here =
      agent::error_class(st.error()) == agent::ErrorCode::SasRejected && job.sas_refused_here();
  const LocalText why = end.host_end == agent::LinkEnd::SasRejected ? LocalText::of("sas.refused_by_sender")
                        : refused_here                              ? LocalText::of("sas.refused_by_you")
                        : end.host_end == agent::LinkEnd::Refused || end.host_end == agent::LinkEnd::FingerprintChanged
                            ? LocalText::of("client.host_refused", {{"reason", host_reason}})
                        : agent::is_reconnect_fingerprint_change(st.error()) ? LocalText::of("client.host_restarted")
                        : !agent::join_error_retried(st.error()) ? text
                        : reason.empty() ? failure_with_detail(LocalText::of("reconnect.gave_up"), text)
                                         : failure_with_detail(LocalText::of("reconnect.gave_up"), LocalText::of(reason));
  job.update([&](TransferState& s) {
    mark_not_received(s, why);
    s.receive_end = ReceiveEnd::Failed;
    s.link_lost = false;
    s.list_due = false;
    apply_ended(s, Phase::Failed, why);
  });
}

rt::Awaitable<void> transfer_session_task(SessionJob job) {
  auto cert = transport::self_signed_cert();
  if (!cert) {
    job.fail(LocalText::of("status.identity_error", {{"error", cert.error().text}}));
    co_return;
  }
  auto identity = std::make_shared<const transport::TlsIdentity>(std::move(cert).value());
  if (job.role == Page::Send) {
    if (job.options.allow_fanout) co_await fanout_sending_run(std::move(job), std::move(identity));
    else co_await single_sending_run(std::move(job), std::move(identity));
  } else if (job.role == Page::Receive) {
    co_await receiving_run(std::move(job), std::move(identity));
  }
}

}  // namespace

agent::RouteOptions route_options(const Prefs& p, std::chrono::milliseconds room_wait, bool lan, bool allow_fanout) {
  agent::RouteOptions o;
  for (const auto& text : p.selected_ifaces) {
    boost::system::error_code ec;
    const auto a = boost::asio::ip::make_address(text, ec);
    if (ec) continue;
    if (a.is_v6()) {
      agent::IpAddress ip;
      ip.v6 = true;
      ip.bytes = a.to_v6().to_bytes();
      o.interfaces.push_back(ip);
    } else {
      o.interfaces.push_back(agent::IpAddress::v4_from(a.to_v4().to_bytes()));
    }
  }
  if (auto turn = agent::turn_config_from_env()) {
    for (const auto& t : *turn) o.ice_servers.push_back(agent::IceServer{t.url, t.username, t.credential});
  }
  o.wait_timeout = room_wait;
  o.force_relay = p.relay;
  o.no_fallback = p.no_fallback;
  o.multiconnect = p.multiconnect;
  o.allow_fanout = allow_fanout;
  o.force_turn = p.force_turn;
  o.lan = lan;
  o.transport = static_cast<agent::TransportMode>(std::min<std::uint8_t>(p.transport, 2));
  return o;
}

std::uint64_t bandwidth_limit(double mbps) {
  if (!(mbps > 0)) return 0;
  const double bps = mbps * 125'000.0;
  return bps >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(bps);
}

void install_session(GuiApp& app, SessionTimings timings) {
  app.session = std::make_shared<SessionControl>(timings);
  agent::set_sas_confirm_handler([shared = app.session_shared, peer = app.session_peer, state = app.progress,
                                  repainter = app.platform.repainter,
                                  wait = timings.sas_answer](agent::SasConfirmRequest q) {
    return confirm_sas(std::move(q), shared, peer, state, repainter, wait);
  });
}

void start_session(GuiApp& app) {
  if (!app.session) install_session(app);
  if (transfer_running(app.progress)) {
    append_notices(app, {LocalText::of("conflict.already_running")});
    return;
  }
  const Page role = app.page;
  if (role == Page::Send && send_list_count(app) == 0) return;
  // An accepted @tag offer meets its peer in the room the server named.
  const std::optional<std::string> room = tag_ui::take_session_handoff(app, role);
  const bool tag_offer = room.has_value();
  if (room) app.code = *room;
  else if (role == Page::Send) app.code = fresh_code(app.prefs.gen_words);
  app.transfer_page = role;
  app.session_lan = app.lan_mode && !tag_offer;
  const bool fanout = role == Page::Send && !tag_offer && !app.session_lan && app.prefs.allow_fanout;
  {
    std::lock_guard lk(app.progress->mutex);
    // A host waits for its first receiver from the start, as it waits for
    // the next one later (a fan-out host says so itself).
    app.progress->value = role == Page::Send && !fanout ? hosting_started_state() : started_state();
  }
  auto& c = *app.session;
  c.progress = std::make_shared<agent::TransferProgress>();
  const std::uint64_t cap = bandwidth_limit(app.prefs.bandwidth_mbps);
  c.progress->set_bandwidth_limit(cap);
  app.rate_smoothed = 0;
  app.rate_known = false;
  app.rate_meter = {};
  // A receive's bytes are its own: nothing of the last one's is shown.
  app.receive_arriving = {};
  app.receive_shown.reset();
  app.receive_stall.reset();
  app.receive_stalled.reset();
  c.downloads = std::make_shared<DownloadChannel>(64);
  c.pause = std::make_shared<PauseChannel>(8);
  c.stopped = std::make_shared<std::atomic<bool>>(false);
  c.link = std::make_shared<LiveLink>();

  SessionJob job;
  job.role = role;
  job.code = app.code;
  job.signal = app.prefs.signal;
  job.out_dir = app.prefs.out_dir;
  job.send_list = send_list_of(app);
  job.lan = app.session_lan;
  job.bandwidth = cap;
  job.options = route_options(app.prefs, c.timings.room_wait, app.session_lan, fanout);
  job.timings = c.timings;
  job.codec = app.prefs.compress_codec;
  job.level = app.prefs.compress_level;
  job.progress = c.progress;
  job.state = app.progress;
  job.notices = app.engine_progress;
  job.active_offer = app.session_peer;
  job.repainter = app.platform.repainter;
  job.downloads = c.downloads;
  job.pause = c.pause;
  job.stopped = c.stopped;
  job.link = c.link;
  job.ip_service = public_ip_service();
  c.task = rt::spawn(c.runtime->executor(), transfer_session_task(std::move(job)));
}

void disconnect_session(GuiApp& app) {
  if (app.session) {
    auto& c = *app.session;
    if (c.stopped) c.stopped->store(true);
    if (c.downloads) std::exchange(c.downloads, nullptr)->close();
    if (c.pause) std::exchange(c.pause, nullptr)->close();
    c.task.cancel();
    c.task = rt::Task{};
  }
  {
    std::lock_guard lk(app.session_shared->mutex);
    app.session_shared->value.sas_queue.clear();
  }
  {
    std::lock_guard lk(app.session_peer->mutex);
    app.session_peer->value.reset();
  }
  const bool receiving = app.transfer_page == Page::Receive;
  std::lock_guard lk(app.progress->mutex);
  apply_disconnect(app.progress->value, LocalText::of("status.disconnected_msg"), receiving,
                   LocalText::of("client.stopped_file"));
}

void end_session_on_exit(GuiApp& app) {
  if (!app.session) return;
  rt::Task task = std::move(app.session->task);
  if (!task.valid() || task.done()) return;
  // A receive's files end unwritten when it is cancelled: what they had
  // verified goes to their journals first, for the next run to go on from.
  (void)agent::write_open_journals();
  // Its links close first, saying that this side stopped, as the command
  // line's do when it is told to end: the peer ends at once instead of
  // waiting for this side to come back.
  agent::close_links_for_stop(app.transfer_page == Page::Receive);
  task.cancel();
  disconnect_session(app);
  SessionControl::wait_for_end(std::move(task));
  (void)agent::link_ends_sent(std::chrono::milliseconds(500));
  // Its TURN allocations back to their servers before the runtime goes.
  nat::release_turn_allocations();
  (void)nat::wait_turn_allocations_released(std::chrono::seconds(2));
}

void request_download(GuiApp& app, std::optional<std::size_t> row) {
  std::vector<std::uint64_t> wanted;
  {
    std::lock_guard lk(app.progress->mutex);
    wanted = request_rows(app.progress->value, row);
  }
  if (wanted.empty() || !app.session || !app.session->downloads) return;
  (void)app.session->downloads->try_send(std::move(wanted));
}

void pause_download(GuiApp& app, std::optional<std::size_t> row) {
  // A host that takes one selection cannot resume a file: nothing pauses.
  if (app.session && app.session->progress && app.session->progress->peer_one_selection.load()) return;
  if (app.session && app.session->pause) (void)app.session->pause->try_send(agent::FileControl::Pause);
  std::lock_guard lk(app.progress->mutex);
  pause_rows(app.progress->value, row);
}

bool host_takes_one_selection(const GuiApp& app) {
  return app.session && app.session->progress && app.session->progress->peer_one_selection.load();
}

bool host_took_its_selection(const GuiApp& app) {
  return host_takes_one_selection(app) && app.session->progress->peer_selection_taken.load();
}

std::optional<ProgressView> progress_view(const GuiApp& app) {
  if (!app.session || !app.session->progress) return std::nullopt;
  const auto& p = *app.session->progress;
  ProgressView v;
  v.done_bytes = p.done_bytes.load();
  // A receive's chunks on their way count as their bytes come (the frame's
  // sample).
  if (app.receive_shown) v.done_bytes = std::max<std::uint64_t>(v.done_bytes, *app.receive_shown);
  v.total_bytes = p.total_bytes.load();
  v.done_chunks = p.done_chunks.load();
  v.total_chunks = p.total_chunks.load();
  auto current = p.current_file();
  v.file_name = std::move(current.name);
  v.saved_as = std::move(current.saved_as);
  v.finished_transfers = p.finished_transfers.load();
  v.resumed_bytes = p.resumed_bytes.load();
  return v;
}

std::shared_ptr<agent::TransferProgress> session_progress(const GuiApp& app) {
  return app.session ? app.session->progress : nullptr;
}

std::optional<PeerTestView> peer_test_view(const GuiApp& app) {
  if (!app.session || !app.session->progress) return std::nullopt;
  const auto& p = *app.session->progress;
  PeerTestView v;
  v.active = p.speed_test_active.load();
  const bool receiving = app.transfer_page.value_or(app.page) == Page::Receive;
  v.peer_supports = receiving ? p.host_offers_speed_test.load() : p.peer_speed_test.load();
  v.stop_requested = p.speed_test_cancel.load();
  v.result = p.speed_test_bps.load();
  v.public_ip = p.public_ip();
  v.peer_public_ip = p.peer_public_ip();
  const auto [conn, peer_ip] =
      app.session->link ? app.session->link->get()
                        : std::pair<std::shared_ptr<transport::PeerConn>, std::optional<std::string>>{};
  if (conn) {
    if (auto quic = conn->quic_connection()) {
      v.quic_remote_ip = peer_ip;
      const double ms = static_cast<double>(quic->stats().smoothed_rtt_ns) / 1e6;
      if (std::isfinite(ms) && ms > 0) v.rtt_ms = ms;
    }
  }
  return v;
}

bool request_peer_speedtest(GuiApp& app) {
  if (!app.session || !app.session->progress) return false;
  auto& c = *app.session;
  // Only a peer that offers the test is asked: the receiving side's host
  // lists it in its catalog, the sending side's receiver in its selection.
  if (app.transfer_page.value_or(app.page) == Page::Receive) {
    if (!c.progress->host_offers_speed_test.load()) return false;
    return c.downloads && c.downloads->try_send(std::vector<std::uint64_t>{agent::kSpeedTestRequest});
  }
  if (!c.progress->peer_speed_test.load()) return false;
  c.progress->speed_test_requested = true;
  return true;
}

void stop_peer_speedtest(GuiApp& app) {
  if (app.session && app.session->progress) app.session->progress->speed_test_cancel = true;
}

}  // namespace zorva::gui
