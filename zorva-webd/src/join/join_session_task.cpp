#include "join/join_session_task.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include <zorva/agent/error_code.hpp>
#include <zorva/agent/peer_refusal.hpp>
#include <zorva/agent/peer_link.hpp>
#include <zorva/agent/route_choice.hpp>
#include <zorva/agent/session.hpp>
#include <zorva/agent/transfer_progress.hpp>
#include <zorva/agent/public_ip.hpp>
#include <zorva/core/utf8.hpp>
#include <zorva/transport/tls_identity.hpp>
#include <zorva/webd/texts.hpp>

#include "main/state.hpp"

namespace zorva::webd {

namespace {

ProgressEvent receiver_event(const std::string& id, std::string state) {
  return progress_event(id, "receiver", std::move(state));
}

// Every event of one session is numbered and handed to the hub under one
// lock, so that they reach the broadcast in the order they were made: a tick
// that read the counters of a link just lost cannot follow the news of the
// loss. The hub's lock is held for one table operation and never across a
// wait, so the engine's callers are not held up.
struct JoinEvents {
  std::mutex m;
  std::uint64_t seq = 0;
  JoinLinkState link;
  void publish_locked(SessionRegistry& hub, ProgressEvent e) {
    e.seq = ++seq;
    hub.emit_event(std::move(e));
  }
};

// The current link's SAS and route word, for the events built between links.
struct LinkSummary {
  std::mutex m;
  std::string sas;
  std::string path;
  // A route the engine refused before trying any path, told just before the
  // loop ends with it.
  std::optional<agent::RouteRefusal> refusal;
  std::pair<std::string, std::string> get() {
    std::lock_guard lk(m);
    return {sas, path};
  }
};

JoinTickInput read_tick_input(const agent::TransferProgress& p) {
  JoinTickInput in;
  in.total_chunks = static_cast<std::int64_t>(p.total_chunks.load());
  in.done_chunks = static_cast<std::int64_t>(p.done_chunks.load());
  in.total_bytes = static_cast<std::int64_t>(p.total_bytes.load());
  in.done_bytes = static_cast<std::int64_t>(p.done_bytes.load());
  in.moved_bytes = p.moved_bytes.load();
  in.arrived_bytes = p.arrived_bytes.load();
  in.ended_files = p.ended_files.load();
  in.speed_test = p.speed_test_active.load();
  in.speed_test_bps = p.speed_test_bps.load();
  auto current = p.current_file();
  in.file_name = std::move(current.name);
  in.saved_as = std::move(current.saved_as);
  in.stages = stage_counters(p);
  return in;
}

}  // namespace

std::string join_route_word(std::uint8_t path_kind, bool relayed) {
  if (path_kind >= agent::kPathHttps) return relayed ? "https-relay" : "https";
  return relayed ? "relay" : "ice";
}

void JoinTicker::sample(std::int64_t done, rt::TimePoint now) {
  const double dt = seconds_between(last_at_, now);
  if (dt <= 0) return;
  const std::int64_t delta = done - last_bytes_;
  const double inst = static_cast<double>(delta < 1 ? 0 : delta) / dt;
  rate_ = rate_ > 0 ? 0.7 * rate_ + 0.3 * inst : inst;
  last_bytes_ = done;
  last_at_ = now;
}

std::optional<ProgressEvent> JoinTicker::tick(const std::string& id, const JoinTickInput& in, const std::string& sas,
                                              const std::string& path, rt::TimePoint now) {
  const std::int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
  if (in.speed_test) {
    // The test's bytes are no chunks on their way.
    arriving_.link_lost();
    sample(in.done_bytes, now);
    ProgressEvent e = receiver_event(id, "speedtest");
    e.sas = sas;
    e.path = path;
    e.total_bytes = in.total_bytes;
    e.transfer_bytes = in.done_bytes;
    e.bytes_per_sec = rate_;
    e.elapsed_ms = elapsed;
    return e;
  }
  if (in.total_chunks >= 1) {
    stall_.sample(now, in.moved_bytes + in.arrived_bytes, in.done_bytes < in.total_bytes);
    const auto stalled = stall_.stalled_for(now);
    // While nothing comes there is no rate; the first bytes after the wait
    // start a new one.
    if (stalled) moved_.reset();
    const double moved_rate = moved_.sample(now, in.moved_bytes);
    const double rate = stalled ? std::numeric_limits<double>::quiet_NaN() : moved_rate;
    ProgressEvent e = receiver_event(id, "downloading");
    e.stalled_ms = stalled ? stalled->count() : 0;
    e.file_name = in.file_name;
    e.saved_as = in.saved_as;
    e.sas = sas;
    e.path = path;
    e.total_bytes = in.total_bytes;
    e.transfer_bytes = static_cast<std::int64_t>(
        arriving_.sample(in.ended_files, static_cast<std::uint64_t>(std::max<std::int64_t>(in.done_bytes, 0)),
                         static_cast<std::uint64_t>(std::max<std::int64_t>(in.total_bytes, 0)), in.arrived_bytes,
                         in.moved_bytes));
    e.total_chunks = in.total_chunks;
    e.done_chunks = in.done_chunks;
    e.bytes_per_sec = rate;
    e.elapsed_ms = elapsed;
    e.bottleneck = std::string(bottleneck_label(classify_bottleneck(in.stages, rate, false)));
    return e;
  }
  last_bytes_ = 0;
  rate_ = 0;
  last_at_ = now;
  moved_.reset();
  stall_.reset();
  arriving_.link_lost();
  if (in.speed_test_bps == last_result_) return std::nullopt;
  last_result_ = in.speed_test_bps;
  if (last_result_ < 1) return std::nullopt;
  ProgressEvent e = receiver_event(id, "speedtestResult");
  e.sas = sas;
  e.path = path;
  e.bytes_per_sec = static_cast<double>(last_result_);
  return e;
}

void JoinTicker::link_lost() {
  moved_.reset();
  stall_.reset();
  arriving_.link_lost();
}

rt::Awaitable<void> public_ip_lookup(std::string id, std::shared_ptr<SessionRegistry> registry,
                                     std::shared_ptr<agent::TransferProgress> progress,
                                     std::shared_ptr<transport::PeerConn> conn, bool relayed,
                                     std::optional<std::string> peer_ip, std::optional<std::string> echo_url,
                                     std::chrono::milliseconds timeout) {
  registry->register_peer_link(id, PeerLinkEntry{std::move(conn), relayed, std::move(peer_ip)});
  // Named, not a temporary of the co_await expression: GCC 12 destroys the
  // call's argument objects there twice.
  auto lookup = agent::lookup_own_public_ip(std::move(progress), std::move(echo_url), timeout);
  co_await std::move(lookup);
}

void register_join_queues(SessionRegistry& hub, JoinTaskArgs& j, std::size_t selections, std::size_t pauses) {
  j.selections = std::make_shared<agent::FetchRequests>(selections);
  j.pauses = std::make_shared<agent::FileControls>(pauses);
  j.left = std::make_shared<rt::OneShot<bool>>();
  auto s = std::make_shared<SelectionQueue>();
  s->queue = j.selections;
  s->left = j.left;
  auto p = std::make_shared<PauseQueue>();
  p->queue = j.pauses;
  hub.register_client_session(j.transfer_id, std::move(s));
  hub.register_client_watch(j.transfer_id, std::move(p));
}

ProgressEvent catalog_event(const std::string& id, const std::string& sas, const std::string& path,
                            const std::vector<signal::FileManifest>& files) {
  ProgressEvent e = receiver_event(id, "catalog");
  e.sas = sas;
  e.path = path;
  std::uint64_t index = 0;
  for (const auto& f : files) {
    FileRow row;
    row.index = index++;
    row.name = f.name;
    row.size = f.size;
    row.rel_path = f.rel_path;
    row.hashing = f.pending;
    row.hash_eta_ms = f.hash_eta_ms;
    e.total_bytes += f.size;
    e.files.push_back(std::move(row));
  }
  return e;
}

ProgressEvent file_ready_event(const std::string& id, const agent::SavedFile& file, std::int64_t bytes,
                               std::int64_t elapsed_us, std::int64_t moved) {
  ProgressEvent e = receiver_event(id, "fileReady");
  e.file_name = file.offered;
  e.saved_as = agent::saved_as_name(file);
  if (file.why && !e.saved_as.empty()) {
    e.in_the_way_key = std::string(agent::name_in_the_way_key(*file.why));
    e.in_the_way = file.why->name;
  }
  e.total_bytes = bytes;
  e.elapsed_ms = std::max<std::int64_t>(elapsed_us, 0) / 1000;
  // A file that came in less than a millisecond still came.
  const double secs = static_cast<double>(std::max<std::int64_t>(elapsed_us, 1)) / 1e6;
  e.bytes_per_sec = moved > 0 ? static_cast<double>(moved) / secs : 0.0;
  return e;
}

ProgressEvent source_change_event(const std::string& id, const agent::SourceChange& change) {
  ProgressEvent e = receiver_event(id, change.now ? "fileChanged" : "fileGone");
  e.file_name = agent::source_change_name(change);
  if (change.now) e.total_bytes = change.now->size;
  return e;
}

ProgressEvent join_status_event(const std::string& id, const agent::JoinStatus& status) {
  if (auto* r = std::get_if<agent::JoinReconnecting>(&status)) {
    ProgressEvent e = receiver_event(id, "connecting");
    e.reconnecting = true;
    // The host's own end is said by the line alone: its words are no
    // detail of a loss.
    if (r->host_end != agent::LinkEnd::SourceChanged) e.reason = r->error;
    e.error = r->error;
    e.reason_key = std::string(agent::link_loss_key(*r));
    e.reason_text_key = std::string(agent::link_loss_reason_key(*r));
    return e;
  }
  if (auto* c = std::get_if<agent::JoinConnected>(&status)) {
    ProgressEvent e = receiver_event(id, "connected");
    e.sas = c->sas;
    e.path = join_route_word(c->path_kind, c->relayed);
    e.ipv6 = c->ipv6;
    return e;
  }
  return receiver_event(id, "connecting");
}

std::string_view host_end_key(agent::LinkEnd end) {
  switch (end) {
    case agent::LinkEnd::SenderStopped: return texts::kHostStoppedKey;
    case agent::LinkEnd::SasRejected: return texts::kSasRefusedBySenderKey;
    case agent::LinkEnd::FingerprintChanged:
    case agent::LinkEnd::Refused: return texts::kHostRefusedKey;
    default: return {};
  }
}

ProgressEvent JoinLinkState::on_status(const std::string& id, const agent::JoinStatus& status) {
  if (std::holds_alternative<agent::JoinReconnecting>(status)) {
    up_ = false;
    lost_ = join_status_event(id, status);
    return *lost_;
  }
  if (std::holds_alternative<agent::JoinConnected>(status)) {
    up_ = true;
    ProgressEvent e = join_status_event(id, status);
    // A link the host closed on purpose was not lost: the line that says
    // why stays until the receive goes on.
    if (lost_) e.reason_key = lost_->reason_key == texts::kHostChangedKey ? lost_->reason_key
                                                                          : std::string(texts::kReconnectedKey);
    lost_.reset();
    return e;
  }
  up_ = false;
  return lost_ ? *lost_ : join_status_event(id, status);
}

namespace {

// What the engine's callbacks of one joined session share.
struct JoinWatch {
  std::shared_ptr<SessionRegistry> hub;
  std::string id;
  std::shared_ptr<agent::TransferProgress> progress;
  std::shared_ptr<LinkSummary> summary = std::make_shared<LinkSummary>();
  std::shared_ptr<JoinEvents> events = std::make_shared<JoinEvents>();
  void publish(ProgressEvent e) const {
    std::lock_guard lk(events->m);
    events->publish_locked(*hub, std::move(e));
  }
};

// The session's last event: "disconnected" after a clean end (with the
// key of its headline when the host stopped sharing), else "error" with its
// code; an end after the reconnect budget was spent (the failure would have
// been tried again) says that the host did not come back, and a host's
// refusal is said in the page's words (`host_end_key`).
void publish_end(const JoinWatch& w, const agent::JoinOutcome& outcome) {
  const Status& end = outcome.status;
  if (end) {
    ProgressEvent e = receiver_event(w.id, "disconnected");
    e.reason_key = std::string(host_end_key(outcome.host_end));
    w.publish(std::move(e));
    return;
  }
  ProgressEvent e = receiver_event(w.id, "error");
  session_error_code(e, end.error());
  if (agent::marked_never_again(end.error())) {
    std::lock_guard lk(w.summary->m);
    if (w.summary->refusal) route_refusal_error(e, *w.summary->refusal);
  }
  if (const auto key = host_end_key(outcome.host_end); !key.empty()) {
    e.error_key = std::string(key);
    e.error_values = {{"reason", agent::refusal_reason(end.error().text)}};
    e.error_reason_key = std::string(agent::refusal_reason_key(end.error()));
  } else if (agent::is_reconnect_fingerprint_change(end.error())) {
    // The host came back as another program: this side took nothing from
    // it, and a new receive starts the transfer anew.
    e.error_key = std::string(texts::kHostRestartedKey);
  }
  if (agent::join_error_retried(end.error())) {
    e.reason_key = std::string(texts::kHostNeverBackKey);
    e.reason = end.error().text;
    e.reason_text_key = std::string(agent::link_loss_reason_key(end.error()));
  }
  w.publish(std::move(e));
}

// The engine's callbacks: the catalog and every finished file as events, and
// each link's state; a new link also records its SAS and route word for the
// ticks and starts the public-address lookup.
void watch_join_loop(agent::JoinLoopArgs& j, const JoinWatch& w, rt::Executor ex, const JoinTaskArgs& a) {
  auto catalog_mutex = std::make_shared<std::mutex>();
  j.on_catalog = [w, catalog_mutex](std::vector<signal::FileManifest> files) {
    std::lock_guard lk(*catalog_mutex);
    auto [sas, path] = w.summary->get();
    w.publish(catalog_event(w.id, sas, path, files));
  };
  j.opts.on_refusal = [summary = w.summary](const agent::RouteRefusal& r) {
    std::lock_guard lk(summary->m);
    summary->refusal = r;
  };
  auto ready_mutex = std::make_shared<std::mutex>();
  j.on_file_ready = [w, ready_mutex](const agent::SavedFile& file) {
    std::lock_guard lk(*ready_mutex);
    const auto& p = *w.progress;
    w.publish(file_ready_event(w.id, file, static_cast<std::int64_t>(p.last_file_bytes.load()),
                               static_cast<std::int64_t>(p.last_file_us.load()),
                               static_cast<std::int64_t>(p.last_file_moved.load())));
  };
  // Told as it happens, never replayed: the rows of the list say it.
  j.on_source_change = [w](const agent::SourceChange& c) { w.hub->events().send(source_change_event(w.id, c)); };
  j.on_status = [w, ex, echo = a.ip_echo_url, echo_timeout = a.ip_echo_timeout](const agent::JoinStatus& s) {
    auto* c = std::get_if<agent::JoinConnected>(&s);
    {
      std::lock_guard lk(w.events->m);
      ProgressEvent e = w.events->link.on_status(w.id, s);
      if (c) {
        std::lock_guard lk2(w.summary->m);
        w.summary->sas = e.sas;
        w.summary->path = e.path;
      }
      w.events->publish_locked(*w.hub, std::move(e));
    }
    if (!c) return;
    auto quic = c->path_kind < agent::kPathHttps ? c->conn : nullptr;
    rt::spawn(ex, public_ip_lookup(w.id, w.hub, w.progress, std::move(quic), c->relayed, c->peer_ip, echo,
                                   echo_timeout))
        .detach();
  };
}

agent::JoinLoopArgs join_loop_args(const JoinTaskArgs& a, transport::TlsIdentity identity, std::string out_dir,
                                   std::shared_ptr<agent::TransferProgress> progress) {
  agent::JoinLoopArgs j;
  j.signal_url = a.signal_url;
  j.code = a.code;
  j.opts = a.opts;
  j.identity = std::make_shared<const transport::TlsIdentity>(std::move(identity));
  j.out_dir = std::move(out_dir);
  j.progress = std::move(progress);
  j.selections = a.selections;
  j.pauses = a.pauses;
  j.left = a.left;
  j.policy = a.policy;
  return j;
}

// Every tick until the engine's loop ends: notices and the progress event;
// then the end event.
rt::Awaitable<void> tick_until_done(const JoinWatch& w, std::shared_ptr<rt::OneShot<agent::JoinOutcome>> done,
                                    std::chrono::milliseconds tick) {
  JoinTicker ticker(rt::SteadyClock::now());
  for (;;) {
    auto r = co_await done->wait_for(tick);
    if (r.status != rt::RecvStatus::Timeout) {
      publish_end(w, r.value ? *r.value : agent::JoinOutcome{fail(std::string(texts::kReceiveEndedEarly))});
      co_return;
    }
    if (auto notices = w.progress->take_notice_records(); !notices.empty()) {
      ProgressEvent e = receiver_event(w.id, "notices");
      e.notices = std::move(notices);
      w.hub->events().send(std::move(e));
    }
    auto [sas, path] = w.summary->get();
    // Read and told under the session's lock: no report of the link can
    // come between.
    std::lock_guard lk(w.events->m);
    if (!w.events->link.link_up()) {
      ticker.link_lost();
      continue;
    }
    if (auto e = ticker.tick(w.id, read_tick_input(*w.progress), sas, path, rt::SteadyClock::now()))
      w.events->publish_locked(*w.hub, std::move(*e));
  }
}

}  // namespace

rt::Awaitable<void> join_session_task(JoinTaskArgs a) {
  JoinWatch w{a.registry, a.transfer_id, a.progress ? a.progress : std::make_shared<agent::TransferProgress>()};
  w.publish(receiver_event(w.id, "connecting"));
  auto identity = transport::self_signed_cert();
  if (!identity) {
    ProgressEvent e = receiver_event(w.id, "error");
    e.error = "identity: " + identity.error().text;
    w.publish(std::move(e));
    co_return;
  }
  w.hub->session_table_update(w.id, w.progress);
  // Whatever way the task ends, its record and link go.
  struct Forget {
    std::shared_ptr<SessionRegistry> r;
    std::string id;
    ~Forget() { r->session_ended(id); }
  } forget{w.hub, w.id};

  // The destination is made only now, and checked again as it is on disk.
  auto folder = co_await rt::run_blocking([&] { return make_destination_folder(*a.picked_folders, a.out_dir); });
  if (!folder) {
    const DestinationRefusal& refused = folder.error();
    ProgressEvent e = receiver_event(w.id, "error");
    session_error_code(e, refused.error);
    // A folder that is no folder any more (a file took its place) is told
    // in the page's words, with the folder it names.
    if (refused.not_a_folder) {
      e.error_key = std::string(texts::kNotAFolderKey);
      e.error_values = {{"folder", std::string(core::trim_unicode_whitespace(a.out_dir))}};
    }
    w.publish(std::move(e));
    co_return;
  }

  auto ex = co_await boost::asio::this_coro::executor;
  agent::JoinLoopArgs j = join_loop_args(a, std::move(identity).value(), folder->string(), w.progress);
  watch_join_loop(j, w, ex, a);
  auto done = std::make_shared<rt::OneShot<agent::JoinOutcome>>();
  rt::Task loop = rt::spawn(ex, [](agent::JoinLoopArgs j, std::shared_ptr<rt::OneShot<agent::JoinOutcome>> done)
                                    -> rt::Awaitable<void> {
    auto r = co_await agent::join_with_reconnect(std::move(j));
    done->set(std::move(r));
  }(std::move(j), done));
  co_await tick_until_done(w, done, a.tick);
}

}  // namespace zorva::webd
