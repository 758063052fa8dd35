#include <zorva/agent/error_code.hpp>
#include <zorva/agent/fanout_lobby.hpp>
#include <zorva/agent/sas_gate.hpp>
#include <zorva/agent/session.hpp>
#include <zorva/signal/client.hpp>

#include <variant>

namespace zorva::agent {

namespace {

struct LobbyClosed {};
// A receiver's route refused for good (its settings have no path): every
// other receiver's would be refused the same way.
struct RouteRefused {
  Error error;
};
using LobbyEvent = std::variant<signal::SignalEvent, FanoutAnnouncement, LobbyClosed, RouteRefused>;
using LobbyEvents = rt::Channel<LobbyEvent>;

// The lobby connection's only reader; its end is the connection's.
rt::Awaitable<void> read_lobby(signal::SignalClient client, std::shared_ptr<LobbyEvents> out) {
  for (;;) {
    auto ev = co_await signal::signal_recv(client);
    if (!ev) break;
    if (!out->try_send(LobbyEvent(std::move(*ev)))) co_return;
  }
  out->try_send(LobbyEvent(LobbyClosed{}));
}

rt::Awaitable<void> read_reports(std::shared_ptr<FanoutAnnouncements> in, std::shared_ptr<LobbyEvents> out) {
  for (;;) {
    auto a = co_await in->recv();
    if (!a || !out->try_send(LobbyEvent(std::move(*a)))) co_return;
  }
}

// The route of one receiver's room, as the sending side of that room; a
// route refused for good is told to the lobby as well.
ChooseRoute route_for(const FanoutLobbyArgs& a, RouteOptions opts, std::shared_ptr<LobbyEvents> lobby) {
  return [url = a.signal_url, identity = a.identity, opts, ask = a.confirm_sas,
          lobby](std::string room) -> rt::Awaitable<Result<FanoutPeerSession>> {
    RouteRequest req;
    req.signal_url = url;
    req.code = room;
    req.identity = identity;
    req.opts = opts;
    req.receiver = false;
    auto link = co_await choose_route(std::move(req));
    if (!link) {
      if (marked_never_again(link.error())) lobby->try_send(LobbyEvent(RouteRefused{link.error()}));
      co_return unexpected(std::move(link).error());
    }
    FanoutPeerSession s;
    s.link = link->transport;
    s.datagrams = link->datagrams;
    s.relayed = link->relayed;
    s.sas = link->sas;
    const SasConfirmRequest q = sas_request_for(*link, room, false);
    // The host session tells the receiver of a refusal.
    s.confirm_sas = [q, conn = link->transport, ask]() -> rt::Awaitable<bool> {
      if (ask) co_return co_await ask(q, conn);
      co_return co_await await_sas_confirmation(q);
    };
    co_return s;
  };
}

// Receiver sessions outlive the lobby unless it lost its connection.
struct Sessions {
  std::vector<rt::Task> tasks;
  bool abort = false;
  ~Sessions() {
    for (auto& t : tasks) {
      if (abort) t.cancel();
      else t.detach();
    }
  }
};

}  // namespace

std::string fanout_room_tag(std::string_view room) {
  const auto cut = room.rfind('#');
  return std::string(cut == std::string_view::npos ? room : room.substr(cut + 1));
}

rt::Awaitable<Error> run_fanout_lobby(FanoutLobbyArgs a) {
  RouteOptions opts = a.opts;
  opts.allow_fanout = false;
  auto joined = co_await signal::signal_join(a.signal_url, a.code, signal::SignalRole::Sender, true);
  if (!joined) co_return std::move(joined).error();
  auto ex = co_await boost::asio::this_coro::executor;
  auto events = std::make_shared<LobbyEvents>(0);
  auto reports = std::make_shared<FanoutAnnouncements>(0);
  rt::Task reader = rt::spawn(ex, read_lobby(std::move(joined).value(), events));
  rt::Task report_reader = rt::spawn(ex, read_reports(reports, events));
  Sessions sessions;
  const ChooseRoute route = route_for(a, opts, events);
  // One bucket for every receiver: the limit is what the host sends in all.
  auto bandwidth = std::make_shared<BandwidthBucket>();
  bandwidth->set_limit(a.bandwidth_limit);
  auto stalled_paths = std::make_shared<StalledPaths>();
  for (;;) {
    auto ev = co_await events->recv();
    if (!ev || std::holds_alternative<LobbyClosed>(*ev)) {
      sessions.abort = true;
      co_return Error("signal closed: fanout lobby connection lost");
    }
    if (auto* refused = std::get_if<RouteRefused>(&*ev)) {
      sessions.abort = true;
      co_return std::move(refused->error);
    }
    if (auto* ann = std::get_if<FanoutAnnouncement>(&*ev)) {
      if (a.on_report) a.on_report(FanoutReceiverReport{ann->code, ann->sas, ann->progress, ann->link, ann->relayed});
      continue;
    }
    const auto& sev = std::get<signal::SignalEvent>(*ev);
    if (auto* e = std::get_if<signal::ev::Error>(&sev)) co_return Error("signal: " + e->message);
    auto* assign = std::get_if<signal::ev::Assign>(&sev);
    if (!assign || assign->room.empty()) continue;
    std::erase_if(sessions.tasks, [](const rt::Task& t) { return t.done(); });
    FanoutReceiverArgs r;
    r.code = assign->room;
    r.choose_route = route;
    r.announcements = reports;
    r.hosted = a.hosted;
    r.bandwidth_limit = a.bandwidth_limit;
    r.bandwidth = bandwidth;
    r.stalled_paths = stalled_paths;
    r.codec_preference = a.codec;
    r.compress_level = a.level;
    sessions.tasks.push_back(rt::spawn(ex, fanout_receiver_session(std::move(r))));
  }
}

}  // namespace zorva::agent
