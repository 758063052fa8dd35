#include "session/session.hpp"

#include "tag_ui/tag_frame.hpp"

#include "i18n/i18n.hpp"
#include "main/app_logic.hpp"
#include "session/peer_speedtest.hpp"
#include "session/session_logic.hpp"

#include <zorva/agent/error_code.hpp>
#include <zorva/agent/fetch_session.hpp>
#include <zorva/agent/host_session.hpp>
#include <zorva/agent/hosted_files.hpp>
#include <zorva/agent/local_sink.hpp>
#include <zorva/agent/peer_refusal.hpp>
#include <zorva/agent/public_ip.hpp>
#include <zorva/agent/reconnect.hpp>
#include <zorva/agent/sas_gate.hpp>
#include <zorva/agent/session.hpp>
#include <zorva/agent/session_env.hpp>
#include <zorva/agent/session_texts.hpp>
#include <zorva/agent/session_utils.hpp>
#include <zorva/agent/transfer_progress.hpp>
#include <zorva/agent/control_replies.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/transport/peer_conn.hpp>
#include <zorva/transport/quic_endpoint.hpp>
#include <zorva/transport/tls_identity.hpp>

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <random>

namespace zorva::gui {

using DownloadChannel = rt::Channel<std::vector<std::uint64_t>>;

// The connection the session runs on now, for the speed test's address and
// round-trip time; written by the session task, read by the frame.
struct LiveLink {
  std::mutex mutex;
  std::weak_ptr<transport::PeerConn> conn;
  void set(const std::shared_ptr<transport::PeerConn>& c) {
    std::lock_guard lk(mutex);
    conn = c;
  }
  std::shared_ptr<transport::PeerConn> get() {
    std::lock_guard lk(mutex);
    return conn.lock();
  }
};
using PauseChannel = rt::Channel<bool>;

class SessionControl {
 public:
  explicit SessionControl(SessionTimings t) : runtime(4), timings(t) {}
  ~SessionControl() {
    task.cancel();
    runtime.stop();
  }
  rt::Runtime runtime;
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

std::uint64_t thread_random() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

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
                                Shared<std::optional<SessionPeer>> peer, std::shared_ptr<Repainter> repainter,
                                std::chrono::milliseconds answer_wait) {
  std::optional<std::string> expected;
  {
    std::lock_guard lk(peer->mutex);
    if (peer->value) expected = peer->value->tag;
  }
  // No tag pins are kept by this program yet: an expected peer counts as a
  // first contact whenever it presents a key.
  const SasDecision d = classify_sas(expected, std::nullopt, q.peer_identity, true);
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
  co_return r.ok() && *r.value;
}

// ---------------------------------------------------------------- the job

struct SessionJob {
  Page role = Page::Send;
  std::string code;
  std::string signal;
  std::string out_dir;
  std::vector<std::string> send_list;
  agent::RouteOptions options;
  std::uint8_t codec = 0, level = 1;
  std::shared_ptr<agent::TransferProgress> progress;
  Shared<TransferState> state;
  Shared<EngineProgress> notices;
  std::shared_ptr<Repainter> repainter;
  std::shared_ptr<DownloadChannel> downloads;
  std::shared_ptr<PauseChannel> pause;
  std::shared_ptr<std::atomic<bool>> stopped;
  std::shared_ptr<LiveLink> link;
  std::optional<std::string> ip_service;
  SessionTimings timings;

  bool ended() const { return stopped->load(); }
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
    update([&](TransferState& s) { apply_connection_event(s, ev, options.lan, std::chrono::steady_clock::now(), tr); });
  }
  void fail(std::string text) const {
    update([&](TransferState& s) { apply_ended(s, Phase::Failed, std::move(text)); });
  }
  void notice(std::vector<std::string> texts) const {
    if (texts.empty()) return;
    std::lock_guard lk(notices->mutex);
    for (auto& t : texts) notices->value.notices.push_back(std::move(t));
  }
};

EvConnected connected_event(const agent::PeerLink& link) {
  EvConnected c;
  c.sas = link.sas;
  c.relayed = link.relayed;
  c.transport = link.path_kind < agent::kPathHttps ? 1 : 2;
  const auto v6 = agent::link_ipv6(link);
  c.ipv6 = v6 ? (*v6 ? 1 : 0) : 2;
  return c;
}

bool transient(const std::string& text) { return agent::is_transient(agent::classify_error(text)); }

// A new connection: kept for the speed test's link values, and this side's
// public address looked up once per session (the engine hands it to a peer
// that runs speed tests).
void on_link(const SessionJob& job, const rt::Executor& ex, const std::shared_ptr<transport::PeerConn>& conn) {
  job.link->set(conn);
  rt::spawn(ex, agent::lookup_own_public_ip(job.progress, job.ip_service, job.timings.ip_lookup)).detach();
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

// Hosts the send list under the code until the user disconnects: after each
// receiver's session ends the room is joined again for the next one.
rt::Awaitable<void> sending_run(SessionJob job, std::shared_ptr<const transport::TlsIdentity> identity) {
  auto hosted = agent::HostedFiles::create();
  std::vector<agent::HashItem> items;
  // A path that cannot be added, and the items a folder leaves out, become
  // one notice each; the other paths are sent. Only when nothing at all
  // could be added does the session fail.
  std::optional<std::string> last_failure;
  std::size_t added = 0;
  for (const auto& path : job.send_list) {
    auto built = hosted->build_catalog(path);
    if (!built) {
      job.notice({add_failed_notice(path, built.error().text)});
      last_failure = built.error().text;
      continue;
    }
    ++added;
    items.insert(items.end(), built->to_hash.begin(), built->to_hash.end());
    if (!built->skipped.empty()) job.notice({skipped_notice(path, built->skipped)});
  }
  if (added == 0 && last_failure) {
    job.fail(*last_failure);
    co_return;
  }
  // Named, not a temporary of the co_await expression: GCC 12 destroys
  // such temporaries twice.
  auto hash = [items, hosted] { return agent::hash_pending_files(items, hosted); };
  auto unreadable = co_await rt::run_blocking(std::move(hash));
  job.notice(std::move(unreadable));

  auto ex = co_await boost::asio::this_coro::executor;
  bool hosted_before = false;
  std::uint32_t attempt = 0;
  while (!job.ended()) {
    job.hook(EvAttempt{++attempt});
    agent::RouteRequest req;
    req.signal_url = job.signal;
    req.code = job.code;
    req.identity = identity;
    req.opts = job.options;
    req.opts.rejoin = hosted_before;
    req.receiver = false;
    auto link = co_await agent::choose_route(std::move(req));
    if (!link) {
      const auto code = agent::classify_error(link.error().text);
      if (!agent::is_transient(code) && !(hosted_before && code == agent::ErrorCode::CodeInUse)) {
        job.fail(link.error().text);
        co_return;
      }
      job.hook(EvRetrying{link.error().text});
      co_await rt::sleep_for(job.timings.rehost_delay);
      continue;
    }
    hosted_before = true;
    job.hook(connected_event(*link));
    job.progress->reset_progress();
    on_link(job, ex, link->transport);
    rt::Task keeper;
    if (!link->relayed && job.code.rfind("t#", 0) != 0) keeper = rt::spawn(ex, agent::keep_room_open(job.signal, job.code));

    agent::HostSessionArgs h;
    h.conn = link->transport;
    h.datagrams = link->datagrams;
    h.hosted = hosted;
    h.progress = job.progress;
    h.codec_preference = job.codec;
    h.compress_level = job.level;
    h.relayed = link->relayed;
    h.confirm_sas = [q = agent::sas_request_for(*link, job.code, false)]() -> rt::Awaitable<bool> {
      co_return co_await agent::await_sas_confirmation(q);
    };
    h.is_transient = transient;
    // Per-path rates every 300 ms while the receiver is served.
    rt::Task paths = rt::spawn(ex, sample_path_rates(job, link->transport));
    Status st = co_await agent::host_session(std::move(h));
    paths.cancel();
    keeper.cancel();
    if (link->transport) link->transport->close(0, core::as_bytes(std::string_view("done")));
    job.notice(job.progress->take_notices());
    if (!st) {
      const auto code = agent::classify_error(st.error().text);
      if (code == agent::ErrorCode::SasRejected || code == agent::ErrorCode::AuthRequired) {
        const bool any = job.progress->finished_transfers.load() > 0;
        job.update([&](TransferState& s) {
          apply_ended(s, any ? Phase::Done : Phase::Failed, any ? std::string() : st.error().text);
        });
        co_return;
      }
    }
    job.update([](TransferState& s) {
      s.phase = Phase::Connecting;
      s.status = tr("status.reconnecting");
      s.sas.clear();
      s.links.clear();
      s.connected_at.reset();
    });
  }
}

// ---------------------------------------------------------------- receiving run

rt::Awaitable<void> forward_downloads(std::shared_ptr<DownloadChannel> from, std::shared_ptr<agent::FetchRequests> to) {
  for (;;) {
    auto v = co_await from->recv();
    if (!v) co_return;
    if (!co_await to->send(std::move(*v))) co_return;
  }
}

rt::Awaitable<void> forward_pauses(std::shared_ptr<PauseChannel> from, std::shared_ptr<agent::FileControls> to) {
  for (;;) {
    auto v = co_await from->recv();
    if (!v) co_return;
    if (!co_await to->send(agent::FileControl::Pause)) co_return;
  }
}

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

rt::Awaitable<void> receiving_run(SessionJob job, std::shared_ptr<const transport::TlsIdentity> identity) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto sink = std::make_shared<agent::LocalSink>(job.out_dir);
  agent::ReconnectPolicy policy = agent::kDefaultReconnectPolicy;
  std::optional<std::chrono::steady_clock::time_point> first_failure;
  std::optional<std::string> pinned;
  std::optional<agent::PreviousPath> hint;
  agent::RouteOptions opts = job.options;
  const auto limit = job.timings.later_wait;
  const auto later = std::min<std::chrono::milliseconds>(opts.wait_timeout.value_or(limit), limit);
  if (!opts.wait_timeout) opts.wait_timeout = limit;
  std::uint32_t attempt = 0;
  while (!job.ended()) {
    ++attempt;
    if (attempt == 2) opts.wait_timeout = later;
    job.hook(EvAttempt{attempt});
    const auto given = std::exchange(hint, std::nullopt);
    agent::RouteRequest req;
    req.signal_url = job.signal;
    req.code = job.code;
    req.identity = identity;
    req.opts = opts;
    req.opts.rejoin = attempt > 1;
    req.receiver = true;
    req.previous = given;
    req.confirmed_fingerprint = pinned;
    auto link = co_await agent::choose_route(std::move(req));
    std::string error;
    if (link) {
      first_failure.reset();
      if (link->peer_mobile) {
        if (policy == agent::kDefaultReconnectPolicy) policy = agent::kMobileReconnectPolicy;
        const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(policy.time_budget);
        if (window.count() != 0 && (!opts.wait_timeout || *opts.wait_timeout < window)) opts.wait_timeout = window;
      }
      job.hook(connected_event(*link));
      on_link(job, ex, link->transport);
      if (!pinned) {
        const bool installed = agent::sas_confirm_handler_installed();
        auto question = agent::sas_request_for(*link, job.code, true);
        const bool confirmed = co_await agent::await_sas_confirmation(std::move(question));
        if (!confirmed) {
          agent::Refusal refusal{std::string(agent::texts::kSasRejectedCode),
                                 std::string(agent::texts::kSasRejectedByReceiver)};
          co_await agent::refuse_link(*link, true, std::move(refusal));
          job.fail(agent::sas_abort_message(1, installed));
          co_return;
        }
      }
      pinned = link->peer_fingerprint;
      const agent::PreviousPath now{link->path_kind, link->relayed};
      if (!(given && given->path_kind == now.path_kind && given->relayed == now.relayed)) hint = now;
      job.progress->reset_progress();

      auto requests = std::make_shared<agent::FetchRequests>(16);
      auto controls = std::make_shared<agent::FileControls>(8);
      rt::Task downloads = rt::spawn(ex, forward_downloads(job.downloads, requests));
      rt::Task pauses = rt::spawn(ex, forward_pauses(job.pause, controls));
      agent::FetchSessionArgs f;
      f.link = link->transport;
      f.datagrams = link->datagrams;
      f.sink = sink;
      f.fetch_requests = requests;
      f.file_controls = controls;
      f.progress = job.progress;
      f.on_catalog = [state = job.state, repainter = job.repainter](std::vector<signal::FileManifest> files) {
        {
          std::lock_guard lk(state->mutex);
          apply_catalog_rows(state->value, rows_of(files));
        }
        if (repainter) repainter->request_repaint();
      };
      f.on_file_ready = [state = job.state, repainter = job.repainter,
                         progress = job.progress](const std::string& saved) {
        // The file's average: its bytes over its receive time.
        const auto ms = progress->last_file_ms.load();
        const double rate = ms >= 1 ? static_cast<double>(progress->last_file_bytes.load()) / (ms / 1000.0) : 0.0;
        {
          std::lock_guard lk(state->mutex);
          mark_saved(state->value, saved, rate);
        }
        if (repainter) repainter->request_repaint();
      };
      Status st = co_await agent::fetch_session(std::move(f));
      downloads.cancel();
      pauses.cancel();
      job.notice(job.progress->take_notices());
      if (st) {
        job.update([](TransferState& s) { apply_ended(s, Phase::Done, std::nullopt); });
        co_return;
      }
      if (link->transport) link->transport->close(0, core::as_bytes(std::string_view("transfer failed")));
      error = st.error().text;
    } else {
      error = link.error().text;
    }
    if (!first_failure) first_failure = std::chrono::steady_clock::now();
    const bool retry = transient(error) && (policy.max_attempts == 0 || attempt <= policy.max_attempts - 1) &&
                       (policy.time_budget.count() == 0 ||
                        std::chrono::steady_clock::now() - *first_failure < policy.time_budget);
    if (!retry) {
      job.fail(error);
      co_return;
    }
    const auto delay = agent::reconnect_delay(policy, attempt, thread_random());
    job.hook(EvRetrying{error});
    co_await rt::sleep_for(delay);
  }
}

rt::Awaitable<void> transfer_session_task(SessionJob job) {
  auto cert = transport::self_signed_cert();
  if (!cert) {
    std::string t = tr("status.identity_error");
    if (auto at = t.find("{error}"); at != std::string::npos) t.replace(at, 7, cert.error().text);
    job.fail(std::move(t));
    co_return;
  }
  auto identity = std::make_shared<const transport::TlsIdentity>(std::move(cert).value());
  if (job.role == Page::Send) {
    co_await sending_run(std::move(job), std::move(identity));
  } else if (job.role == Page::Receive) {
    co_await receiving_run(std::move(job), std::move(identity));
  }
}

agent::RouteOptions route_options(const Prefs& p, std::chrono::milliseconds room_wait) {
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
  o.allow_fanout = false;  // the fan-out lobby is not part of this program
  o.force_turn = p.force_turn;
  o.transport = static_cast<agent::TransportMode>(std::min<std::uint8_t>(p.transport, 2));
  return o;
}

std::uint64_t bandwidth_limit(double mbps) {
  if (!(mbps > 0)) return 0;
  const double bps = mbps * 125'000.0;
  return bps >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(bps);
}

}  // namespace

void install_session(GuiApp& app, SessionTimings timings) {
  app.session = std::make_shared<SessionControl>(timings);
  agent::set_sas_confirm_handler([shared = app.session_shared, peer = app.session_peer,
                                  repainter = app.platform.repainter,
                                  wait = timings.sas_answer](agent::SasConfirmRequest q) {
    return confirm_sas(std::move(q), shared, peer, repainter, wait);
  });
}

void start_session(GuiApp& app) {
  if (!app.session) install_session(app);
  if (transfer_running(app.progress)) {
    append_notices(app, {translate("conflict.already_running")});
    return;
  }
  const Page role = app.page;
  if (role == Page::Send && app.send_list.empty()) return;
  // An accepted @tag offer meets its peer in the room the server named.
  const std::optional<std::string> room = tag_ui::take_session_handoff(app, role);
  if (room) app.code = *room;
  else if (role == Page::Send) app.code = fresh_code(app.prefs.gen_words);
  app.transfer_page = role;
  {
    std::lock_guard lk(app.progress->mutex);
    app.progress->value = started_state();
  }
  auto& c = *app.session;
  c.progress = std::make_shared<agent::TransferProgress>();
  c.progress->set_bandwidth_limit(bandwidth_limit(app.prefs.bandwidth_mbps));
  app.rate_smoothed = 0;
  c.downloads = std::make_shared<DownloadChannel>(64);
  c.pause = std::make_shared<PauseChannel>(8);
  c.stopped = std::make_shared<std::atomic<bool>>(false);
  c.link = std::make_shared<LiveLink>();

  SessionJob job;
  job.role = role;
  job.code = app.code;
  job.signal = app.prefs.signal;
  job.out_dir = app.prefs.out_dir;
  job.send_list = app.send_list;
  job.options = route_options(app.prefs, c.timings.room_wait);
  job.timings = c.timings;
  job.codec = app.prefs.compress_codec;
  job.level = app.prefs.compress_level;
  job.progress = c.progress;
  job.state = app.progress;
  job.notices = app.engine_progress;
  job.repainter = app.platform.repainter;
  job.downloads = c.downloads;
  job.pause = c.pause;
  job.stopped = c.stopped;
  job.link = c.link;
  job.ip_service = public_ip_service();
  c.task = rt::spawn(c.runtime.executor(), transfer_session_task(std::move(job)));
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
  std::lock_guard lk(app.progress->mutex);
  apply_disconnect(app.progress->value, translate("status.disconnected_msg"));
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

void pause_download(GuiApp& app) {
  bool any = false;
  {
    std::lock_guard lk(app.progress->mutex);
    any = pause_rows(app.progress->value);
  }
  if (any && app.session && app.session->pause) (void)app.session->pause->try_send(true);
}

std::optional<ProgressView> progress_view(const GuiApp& app) {
  if (!app.session || !app.session->progress) return std::nullopt;
  const auto& p = *app.session->progress;
  ProgressView v;
  v.done_bytes = p.done_bytes.load();
  v.total_bytes = p.total_bytes.load();
  v.done_chunks = p.done_chunks.load();
  v.total_chunks = p.total_chunks.load();
  v.file_name = p.file_name();
  v.finished_transfers = p.finished_transfers.load();
  v.resumed_bytes = p.resumed_bytes.load();
  return v;
}

std::optional<PeerTestView> peer_test_view(const GuiApp& app) {
  if (!app.session || !app.session->progress) return std::nullopt;
  const auto& p = *app.session->progress;
  PeerTestView v;
  v.active = p.speed_test_active.load();
  v.peer_supports = p.peer_speed_test.load();
  v.stop_requested = p.speed_test_cancel.load();
  v.result = p.speed_test_bps.load();
  v.public_ip = p.public_ip();
  v.peer_public_ip = p.peer_public_ip();
  if (auto conn = app.session->link ? app.session->link->get() : nullptr) {
    if (auto quic = conn->quic_connection()) {
      v.quic_remote_ip = quic->remote_address().ip_text();
      const double ms = static_cast<double>(quic->stats().smoothed_rtt_ns) / 1e6;
      if (std::isfinite(ms) && ms > 0) v.rtt_ms = ms;
    }
  }
  return v;
}

bool request_peer_speedtest(GuiApp& app) {
  if (!app.session || !app.session->progress) return false;
  auto& c = *app.session;
  if (app.transfer_page.value_or(app.page) == Page::Receive) {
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
