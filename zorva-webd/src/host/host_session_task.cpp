#include "host/host_session_task.hpp"

#include "host/fanout_host_task.hpp"

#include <cstdio>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <zorva/agent/error_code.hpp>
#include <zorva/agent/farewell.hpp>
#include <zorva/agent/host_session.hpp>
#include <zorva/agent/hosted_files.hpp>
#include <zorva/agent/link_end.hpp>
#include <zorva/agent/route_choice.hpp>
#include <zorva/agent/sas_gate.hpp>
#include <zorva/agent/session.hpp>
#include <zorva/agent/session_texts.hpp>
#include <zorva/agent/session_utils.hpp>
#include <zorva/agent/transfer_progress.hpp>
#include <zorva/agent/usage_session.hpp>
#include <zorva/core/rt/cleanup_on_cancel.hpp>
#include <zorva/transport/quic_endpoint.hpp>
#include <zorva/transport/tls_identity.hpp>
#include <zorva/webd/texts.hpp>

namespace zorva::webd {

namespace {

using Clock = rt::SteadyClock;

std::uint64_t thread_random() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

TickInput read_tick_input(const agent::TransferProgress& p, const agent::PeerLink& link) {
  TickInput in;
  in.total_chunks = static_cast<std::int64_t>(p.total_chunks.load());
  in.done_chunks = static_cast<std::int64_t>(p.done_chunks.load());
  in.total_bytes = static_cast<std::int64_t>(p.total_bytes.load());
  in.transfer_bytes = static_cast<std::int64_t>(p.done_bytes.load());
  in.moved_bytes = p.moved_bytes.load();
  in.file_name = p.file_name();
  if (link.transport) in.paths = link.transport->link_counters();
  in.relay_limited = link.relay_throttled && link.relay_throttled->load();
  in.peer_can_speedtest = p.peer_speed_test.load();
  in.stages = stage_counters(p);
  return in;
}

// The host's line while it waits for a receiver that stopped: the page
// says so in its words, as a wait for that receiver to come back.
void receiver_stopped_line(ProgressEvent& e, bool stopped) {
  e.reconnecting = stopped;
  e.reason_key = stopped ? std::string(texts::kReceiverStoppedKey) : std::string();
}

ProgressEvent notices_event(const std::string& id, std::vector<agent::Notice> notices) {
  ProgressEvent e = progress_event(id, "sender", "notices");
  e.notices = std::move(notices);
  return e;
}

// While the page's prompt waits: when the receiver's link ends first (it
// refused the code, or left), the prompt is taken down with the reason.
rt::Awaitable<void> withdraw_when_gone(std::shared_ptr<transport::PeerConn> conn, std::shared_ptr<SessionRegistry> hub,
                                       std::shared_ptr<PendingSas> pending, std::string peer_fingerprint,
                                       std::shared_ptr<std::atomic<bool>> asking, std::shared_ptr<std::string> gone_key) {
  co_await conn->closed();
  if (!asking->load()) co_return;
  std::optional<std::string> reason;
  if (auto quic = conn->quic_connection()) reason = quic->close_reason();
  const std::string why = receiver_gone_reason(reason);
  const std::string key(why == texts::kSasRefusedByReceiver ? texts::kSasRefusedByReceiverKey : texts::kSasReceiverLeftKey);
  if (gone_key) *gone_key = key;
  withdraw_sas_prompts(*hub, *pending, peer_fingerprint, false, why, key);
}

// The engine asks here whether the user confirmed the SAS; the gate decides
// from the settings whether to ask the daemon's handler at all. A prompt
// taken down because the receiver's link ended leaves its key in `gone_key`.
// (The host session tells the receiver of a refusal.)
std::function<rt::Awaitable<bool>()> sas_step(const agent::PeerLink& link, const HostTaskArgs& a,
                                              std::shared_ptr<std::string> gone_key) {
  return [q = agent::sas_request_for(link, a.code, false), conn = link.transport, hub = a.registry,
          pending = a.pending_sas, gone_key]() -> rt::Awaitable<bool> {
    co_return co_await confirm_receiver_sas(q, conn, hub, pending, gone_key);
  };
}

// One receiver: the sender and the ticks, until the sender ends. The result
// is the catalogue key of a refused security code (by either side), which
// the page keeps showing while the host waits for the next receiver, or
// empty.
rt::Awaitable<std::string> serve_receiver(HostTaskArgs& a, agent::PeerLink& link, ProgressEvent& event,
                                          const std::shared_ptr<agent::TransferProgress>& progress,
                                          std::shared_ptr<agent::LinkFarewell> farewell) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto ex = co_await boost::asio::this_coro::executor;
  agent::HostSessionArgs h;
  h.conn = link.transport;
  h.datagrams = link.datagrams;
  h.hosted = a.hosted;
  h.progress = progress;
  h.codec_preference = a.codec;
  h.compress_level = a.level;
  h.relayed = link.relayed;
  h.stalled_paths = a.stalled_paths;
  farewell->link(link.transport ? agent::farewell_key(*link.transport) : std::nullopt);
  h.on_transfer_id = [farewell](const std::string& id) { farewell->transfer(id); };
  auto gone_key = std::make_shared<std::string>();
  auto ended_with = std::make_shared<std::string>();
  h.confirm_sas = sas_step(link, a, gone_key);
  auto done = std::make_shared<rt::OneShot<bool>>();
  // The sender's result is not reported: what it wants the user to see it
  // puts into the progress record's notices. Only a refused code is told.
  rt::Task sender = rt::spawn(ex, [](agent::HostSessionArgs h, std::shared_ptr<rt::OneShot<bool>> done,
                                     std::shared_ptr<std::string> ended_with) -> rt::Awaitable<void> {
    struct Signal {
      std::shared_ptr<rt::OneShot<bool>> d;
      ~Signal() { d->set(true); }
    } signal{done};
    if (auto st = co_await agent::host_session(std::move(h)); !st) *ended_with = st.error().text;
  }(std::move(h), done, ended_with));
  HostTicker ticker(Clock::now());
  for (;;) {
    auto r = co_await done->wait_for(a.tick);
    if (r.status != rt::RecvStatus::Timeout) break;
    if (auto notices = progress->take_notice_records(); !notices.empty())
      a.registry->events().send(notices_event(a.transfer_id, std::move(notices)));
    if (auto e = ticker.tick(event, read_tick_input(*progress, link), Clock::now())) a.registry->emit_event(std::move(*e));
  }
  if (auto notices = progress->take_notice_records(); !notices.empty())
    a.registry->events().send(notices_event(a.transfer_id, std::move(notices)));
  // A prompt withdrawn because the receiver refused ends this side unconfirmed
  // too: the receiver's refusal, not this side's, is what the page says.
  if (*gone_key == texts::kSasRefusedByReceiverKey) co_return *gone_key;
  if (!gone_key->empty()) co_return std::string();
  co_return sas_refusal_key(*ended_with, false);
}

}  // namespace

rt::Awaitable<bool> confirm_receiver_sas(agent::SasConfirmRequest q, std::shared_ptr<transport::PeerConn> conn,
                                         std::shared_ptr<SessionRegistry> hub, std::shared_ptr<PendingSas> pending,
                                         std::shared_ptr<std::string> gone_key) {
  auto asking = std::make_shared<std::atomic<bool>>(true);
  rt::Task watch;
  if (conn && hub && pending)
    watch = rt::spawn(co_await boost::asio::this_coro::executor,
                      withdraw_when_gone(conn, hub, pending, q.peer_fingerprint, asking, std::move(gone_key)));
  const bool confirmed = co_await agent::await_sas_confirmation(q);
  asking->store(false);
  watch.cancel();
  co_return confirmed;
}

std::string receiver_gone_reason(const std::optional<std::string>& close_reason) {
  if (close_reason && close_reason->find("SAS not confirmed") != std::string::npos)
    return std::string(texts::kSasRefusedByReceiver);
  return std::string(texts::kSasReceiverLeft);
}

std::string route_word(const agent::PeerLink& link) {
  if (link.path_kind == agent::kPathHttps) return link.relayed ? "https-relay" : "https";
  return link.relayed ? "relay" : "ice";
}

std::optional<ProgressEvent> HostTicker::tick(ProgressEvent& e, const TickInput& in, rt::TimePoint now) {
  if (in.total_chunks >= 1) {
    active_ = true;
    const double rate = moved_.sample(now, in.moved_bytes);
    e.links.clear();
    for (const auto& [name, bytes] : in.paths) {
      auto it = per_path_.find(name);
      const auto prev = it == per_path_.end() ? std::make_pair(std::uint64_t{0}, start_) : it->second;
      const double pdt = seconds_between(prev.second, now);
      const double moved = bytes > prev.first ? static_cast<double>(bytes - prev.first) : 0.0;
      e.links.push_back(LinkRate{name, pdt > 0 ? moved / pdt : 0.0});
      per_path_[name] = {bytes, now};
    }
    e.state = "hosting";
    e.total_bytes = in.total_bytes;
    e.transfer_bytes = in.transfer_bytes;
    e.total_chunks = in.total_chunks;
    e.done_chunks = in.done_chunks;
    e.file_name = in.file_name;
    e.bytes_per_sec = rate;
    e.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
    e.relay_limited = in.relay_limited;
    e.peer_can_speedtest = in.peer_can_speedtest;
    e.bottleneck = std::string(bottleneck_label(classify_bottleneck(in.stages, rate, true)));
    return e;
  }
  if (!active_) return std::nullopt;
  active_ = false;
  moved_.reset();
  per_path_.clear();
  e.links.clear();
  e.bottleneck.clear();
  e.state = "hosting";
  e.file_name.clear();
  e.total_bytes = e.transfer_bytes = e.total_chunks = e.done_chunks = 0;
  e.bytes_per_sec = 0;
  e.peer_can_speedtest = in.peer_can_speedtest;
  return e;
}

rt::Awaitable<void> host_session_task(HostTaskArgs a) {
  auto identity = transport::self_signed_cert();
  if (!identity) {
    ProgressEvent e = progress_event(a.transfer_id, "sender", "error");
    e.error = "identity: " + identity.error().text;
    e.ended = true;
    a.registry->emit_event(std::move(e));
    co_return;
  }
  auto cert = std::make_shared<const transport::TlsIdentity>(std::move(identity).value());
  // However the session ends (a disconnect cancels it), its last event says
  // so: a page that connects later is not shown a host that is gone. One
  // that ended with its "error" (a route refused for good) keeps that as
  // its last: the page goes on saying why.
  struct Ended {
    std::shared_ptr<SessionRegistry> r;
    std::string id;
    bool said_why = false;
    ~Ended() {
      if (said_why) return;
      try {
        r->emit_event(progress_event(id, "sender", "disconnected"));
      } catch (...) {  // out of memory: the page then probes in vain
      }
    }
  } ended{a.registry, a.transfer_id};
  if (a.opts.allow_fanout) {
    ended.said_why = co_await fanout_host_task(std::move(a), std::move(cert));
    co_return;
  }
  auto progress = std::make_shared<agent::TransferProgress>();
  progress->set_bandwidth_limit(a.bandwidth_limit);
  a.registry->session_table_update(a.transfer_id, progress);
  // Whatever way the task ends, cancelled included, its record goes.
  struct Forget {
    std::shared_ptr<SessionRegistry> r;
    std::string id;
    ~Forget() { r->session_ended(id); }
  } forget{a.registry, a.transfer_id};

  auto ex = co_await boost::asio::this_coro::executor;
  auto farewell = std::make_shared<agent::LinkFarewell>();
  rt::CleanupOnCancel goodbye(ex, [url = a.signal_url, code = a.code, farewell] {
    return agent::leave_host_farewell(url, code, farewell);
  });
  if (a.opts.lan) goodbye.disarm();
  std::uint32_t failures = 0;
  bool joined_before = false;
  // Who refused the last receiver's security code: said while the host
  // waits for the next one.
  std::string refused;
  // The last receiver stopped (its user, its program told to end) and said
  // so as it closed the link: the host says that it waits for it to come
  // back, until a receiver does.
  bool receiver_stopped = false;
  // A route the engine refused before trying any path (told just before the
  // route ends with it).
  auto refusal = std::make_shared<std::optional<agent::RouteRefusal>>();
  for (;;) {
    ProgressEvent event;
    event.transfer_id = a.transfer_id;
    event.role = "sender";
    event.state = "connecting";
    event.lan = a.opts.lan;
    event.error_key = refused;
    receiver_stopped_line(event, receiver_stopped);
    a.registry->emit_event(event);

    agent::RouteRequest req;
    req.signal_url = a.signal_url;
    req.code = a.code;
    req.identity = cert;
    req.opts = a.opts;
    // The room keeper of the previous cycle may still hold the room.
    req.opts.rejoin = joined_before;
    req.receiver = false;
    req.opts.on_refusal = [refusal](const agent::RouteRefusal& r) { *refusal = r; };
    auto joined = std::make_shared<std::atomic<bool>>(false);
    req.opts.on_peer_joined = [joined, told = std::move(req.opts.on_peer_joined)] {
      joined->store(true);
      if (told) told();
    };
    auto link = co_await agent::choose_route(std::move(req));
    // Nobody came into the room while its wait ran: no failure, the host
    // goes on waiting and says what it said.
    if (!link && !joined->load() &&
        (link.error().code == agent::kPeerNeverCame || link.error().code == agent::kPeerNeverCameAfterFarewell))
      continue;
    if (!link) {
      event.state = "error";
      session_error_code(event, link.error());
      // Refused for good (the options can have no path, say): no later
      // cycle would do better, so hosting ends with it.
      if (agent::marked_never_again(link.error())) {
        if (*refusal) route_refusal_error(event, **refusal);
        event.ended = true;
        a.registry->emit_event(event);
        ended.said_why = true;
        co_return;
      }
      // While the host waits for a receiver that stopped, a route that
      // failed after a peer came into the room (that receiver, still
      // leaving it) is part of that wait: the page goes on saying so.
      if (!(receiver_stopped && joined->load())) a.registry->emit_event(event);
      ++failures;
      co_await rt::sleep_for(agent::reconnect_delay(a.retry, failures, thread_random()));
      continue;
    }
    failures = 0;
    joined_before = true;
    refused.clear();
    receiver_stopped = false;
    receiver_stopped_line(event, false);
    event.error_key.clear();
    event.sas = link->sas;
    event.path = route_word(*link);
    event.ipv6 = link->path_family == agent::kFamilyV6;
    event.state = "hosting";
    a.registry->emit_event(event);
    progress->reset_progress();
    // However the cycle ends, a stop (which cancels the task) included, the
    // link closes at once: a receiver that waits with no bytes moving (on
    // its SAS prompt, say) learns that the host has gone, and a stop says
    // so, so that the receiver ends instead of dialling again.
    struct CloseLink {
      std::shared_ptr<transport::PeerConn> conn;
      agent::LinkEnd end = agent::LinkEnd::SenderStopped;
      ~CloseLink() {
        if (conn) agent::close_link_with(*conn, end);
      }
    } close_link{link->transport};
    rt::Task keeper;
    if (!link->relayed && a.code.rfind("t#", 0) != 0)
      keeper = rt::spawn(ex, agent::keep_room_open(a.signal_url, a.code));

    auto usage = agent::start_usage_session(ex, a.signal_url, false, agent::transport_label(*link), progress, link->rungs);
    refused = co_await serve_receiver(a, *link, event, progress, farewell);
    // The receiver's close may come a moment after its control stream ended.
    if (refused.empty() && link->transport)
      receiver_stopped =
          co_await agent::peer_link_end_after_failure(link->transport) == agent::LinkEnd::ReceiverStopped;
    close_link.end = agent::LinkEnd::Done;
    co_await agent::end_usage_session(std::move(usage));

    event.state = "connecting";
    event.reason.clear();
    event.sas.clear();
    event.links.clear();
    event.error_key = refused;
    receiver_stopped_line(event, receiver_stopped);
    a.registry->emit_event(event);
    keeper.cancel();
  }
}

}  // namespace zorva::webd
