#include "host/fanout_host_task.hpp"

#include <zorva/agent/error_code.hpp>
#include <zorva/agent/fanout_lobby.hpp>
#include <zorva/agent/link_end.hpp>
#include <zorva/agent/transfer_progress.hpp>

#include <algorithm>
#include <limits>

namespace zorva::webd {

void FanoutReceivers::add(std::string tag, std::string sas, std::shared_ptr<agent::TransferProgress> progress,
                          bool relayed, std::shared_ptr<transport::PeerConn> link) {
  Entry e;
  e.tag = std::move(tag);
  e.sas = std::move(sas);
  e.progress = std::move(progress);
  e.relayed = relayed;
  e.link = std::move(link);
  std::lock_guard lk(m_);
  entries_.push_back(std::move(e));
}

FanoutReceivers::Tick FanoutReceivers::tick(rt::TimePoint now) {
  Tick out;
  std::vector<std::shared_ptr<transport::PeerConn>> let_go;  // dropped once unlocked
  std::lock_guard lk(m_);
  for (auto& e : entries_) {
    auto notices = e.progress->take_notice_records();
    out.notices.insert(out.notices.end(), notices.begin(), notices.end());
    const auto done = static_cast<std::int64_t>(e.progress->done_bytes.load());
    const auto total = static_cast<std::int64_t>(e.progress->total_bytes.load());
    // The counters move a chunk at a time: the rate is taken over the window
    // of their steps while a batch runs, of the bytes that moved (what the
    // receiver held already counts as done, never as moved).
    if (total < 1) {
      e.window.reset();
      e.rate.reset();
    } else {
      e.window.sample(now, e.progress->moved_bytes.load());
      e.rate = e.window.rate(now);
    }
    // A receiver that took every file and runs no batch now is done.
    const bool finished = total < 1 && e.progress->finished_transfers.load() > 0;
    if (total >= 1) e.reached = std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0);
    // Its session has ended with the link; the row stays, saying so. The
    // link is let go once its end is known (the receiver closed it, or it
    // went silent: the engine ended it when its peer stopped answering), or
    // once the list held it alone (its session had let it go) at two ticks
    // in a row without one: the receiver's close may come a moment after
    // its session ended.
    if (e.link) {
      const auto end = agent::peer_link_end(*e.link);
      const bool alone = e.link.use_count() == 1;
      if (end || agent::link_went_silent(*e.link) || (alone && e.alone)) {
        e.receiver_stopped = end == agent::LinkEnd::ReceiverStopped;
        e.gone = true;
        let_go.push_back(std::move(e.link));
      }
      e.alone = alone;
    }
    const bool stopped = !finished && e.receiver_stopped;
    // Gone before it took every file, saying nothing of why.
    const bool gone = !finished && !stopped && e.gone;
    const double frac = stopped || gone || total >= 1 ? e.reached : finished ? 1.0 : 0.0;
    const double rate = stopped || gone ? std::numeric_limits<double>::quiet_NaN()
                                        : e.rate.value_or(std::numeric_limits<double>::quiet_NaN());
    out.rows.push_back(ReceiverRow{e.tag, e.sas, e.relayed, frac, rate, finished, stopped, !e.gone});
  }
  return out;
}

namespace {

ProgressEvent sender_event(const std::string& id, std::string state) {
  return progress_event(id, "sender", std::move(state));
}

}  // namespace

rt::Awaitable<bool> fanout_host_task(HostTaskArgs a, std::shared_ptr<const transport::TlsIdentity> identity,
                                     FanoutTimings timings) {
  auto hub = a.registry;
  const std::string id = a.transfer_id;
  auto ex = co_await boost::asio::this_coro::executor;
  // A receiver's route the engine refused before trying any path (told just
  // before the lobby ends with it).
  auto refusal = std::make_shared<std::optional<agent::RouteRefusal>>();
  for (;;) {
    hub->emit_event(sender_event(id, "hostingFanout"));
    auto receivers = std::make_shared<FanoutReceivers>();
    agent::FanoutLobbyArgs l;
    l.opts = a.opts;
    l.opts.on_refusal = [refusal](const agent::RouteRefusal& r) { *refusal = r; };
    l.code = a.code;
    l.signal_url = a.signal_url;
    l.identity = identity;
    l.bandwidth_limit = a.bandwidth_limit;
    l.hosted = a.hosted;
    l.codec = a.codec;
    l.level = a.level;
    l.on_report = [hub, id, receivers](agent::FanoutReceiverReport r) {
      // A fan-out host keeps one receiver's record at a time: the latest.
      hub->session_table_update(id, r.progress);
      receivers->add(agent::fanout_room_tag(r.room), r.sas, r.progress, r.relayed, r.link);
    };
    l.confirm_sas = [hub, pending = a.pending_sas](agent::SasConfirmRequest q,
                                                   std::shared_ptr<transport::PeerConn> conn) {
      return confirm_receiver_sas(std::move(q), std::move(conn), hub, pending);
    };
    auto done = std::make_shared<rt::OneShot<Error>>();
    rt::Task lobby = rt::spawn(ex, [](agent::FanoutLobbyArgs l, std::shared_ptr<rt::OneShot<Error>> d)
                                       -> rt::Awaitable<void> { d->set(co_await agent::run_fanout_lobby(std::move(l))); }(
                                       std::move(l), done));
    Error error;
    for (;;) {
      auto r = co_await done->wait_for(timings.tick);
      if (r.status != rt::RecvStatus::Timeout) {
        error = r.value.value_or(Error());
        break;
      }
      auto t = receivers->tick(rt::SteadyClock::now());
      if (!t.notices.empty()) {
        ProgressEvent n = sender_event(id, "notices");
        n.notices = std::move(t.notices);
        hub->events().send(std::move(n));
      }
      ProgressEvent e = sender_event(id, "hostingFanout");
      e.receivers = std::move(t.rows);
      hub->emit_event(std::move(e));
    }
    // Every receiver's route is refused for good (the options have no
    // path): hosting ends saying why, as a host of one receiver does.
    if (agent::marked_never_again(error)) {
      ProgressEvent e = sender_event(id, "error");
      session_error_code(e, error);
      if (*refusal) route_refusal_error(e, **refusal);
      e.ended = true;
      hub->emit_event(std::move(e));
      co_return true;
    }
    ProgressEvent c = sender_event(id, "connecting");
    c.error = error.text;
    hub->emit_event(std::move(c));
    co_await rt::sleep_for(timings.restart);
  }
}

}  // namespace zorva::webd
