#include <zorva/agent/error_code.hpp>
#include <zorva/agent/quic_session.hpp>
#include <zorva/agent/session_texts.hpp>
#include <zorva/agent/signal_session.hpp>
#include <zorva/core/service_url.hpp>
#include <zorva/signal/texts.hpp>

#include <boost/url/parse.hpp>

namespace zorva::agent {
namespace {

class HubSignal final : public PeerSignal {
 public:
  explicit HubSignal(signal::SignalClient c) : c_(std::move(c)) {}
  rt::Awaitable<rt::Recv<signal::SignalEvent>> recv_until(rt::TimePoint deadline) override {
    return signal::signal_recv_until(c_, deadline);
  }
  std::deque<signal::SignalEvent>& held_back() override { return c_.pending(); }
  signal::SignalClient* client() override { return &c_; }

 private:
  signal::SignalClient c_;
};

}  // namespace

class HubDialAhead {
 public:
  // The dial's outcome; the first join moves it out.
  using Outcome = std::shared_ptr<Result<signal::SignalDial>>;
  std::string url;
  std::shared_ptr<rt::OneShot<Outcome>> done = std::make_shared<rt::OneShot<Outcome>>();
  rt::Task task;
};

std::shared_ptr<HubDialAhead> start_hub_dial(rt::Executor ex, std::string signal_url) {
  auto ahead = std::make_shared<HubDialAhead>();
  ahead->url = signal_url;
  // The task holds only the one-shot: dropping the HubDialAhead cancels the
  // dial, or closes the connection it made.
  auto work = [](std::string url, std::shared_ptr<rt::OneShot<HubDialAhead::Outcome>> slot) -> rt::Awaitable<void> {
    // A join waiting for this dial ends its wait also when the dial does not
    // get to its end.
    struct Ends {
      rt::OneShot<HubDialAhead::Outcome>* slot;
      ~Ends() { slot->close(); }
    } ends{slot.get()};
    auto dial = signal::signal_dial(std::move(url));
    auto r = co_await std::move(dial);
    slot->set(std::make_shared<Result<signal::SignalDial>>(std::move(r)));
  };
  ahead->task = rt::spawn(std::move(ex), work(std::move(signal_url), ahead->done));
  return ahead;
}

DialAheadUse dial_ahead_use(const DialAheadSeen& seen) {
  if (!seen.same_hub) return DialAheadUse::DialAgain;
  if (!seen.ended) return seen.waited ? DialAheadUse::DialAgain : DialAheadUse::Wait;
  if (!seen.connected) return seen.waited ? DialAheadUse::Fail : DialAheadUse::DialAgain;
  return seen.closed ? DialAheadUse::DialAgain : DialAheadUse::Join;
}

namespace {

// The dial made ahead for a join to `url`: its connection, its error, or
// nothing when the join dials itself.
rt::Awaitable<std::optional<Result<signal::SignalDial>>> take_dial_ahead(HubDialAhead& ahead, const std::string& url) {
  DialAheadSeen seen;
  seen.same_hub = ahead.url == url;
  for (;;) {
    auto outcome = ahead.done->peek();
    seen.ended = outcome.has_value() && *outcome;
    seen.connected = seen.ended && (*outcome)->has_value();
    seen.closed = seen.connected && (**outcome)->closed();
    switch (dial_ahead_use(seen)) {
      case DialAheadUse::Wait:
        (void)co_await ahead.done->wait();
        seen.waited = true;
        continue;
      case DialAheadUse::Join:
      case DialAheadUse::Fail:
        co_return std::move(**outcome);
      case DialAheadUse::DialAgain:
        co_return std::nullopt;
    }
  }
}

rt::Awaitable<Result<std::unique_ptr<PeerSignal>>> hub_join(std::string url, std::string code, bool receiver,
                                                            bool allow_fanout, std::shared_ptr<HubDialAhead> ahead) {
  auto role = receiver ? signal::SignalRole::Receiver : signal::SignalRole::Sender;
  if (ahead) {
    auto taken = co_await take_dial_ahead(*ahead, url);
    ahead.reset();
    if (taken) {
      if (!*taken) co_return unexpected(std::move(*taken).error());
      auto joined = signal::signal_join_dialled(std::move(**taken), std::move(code), role, allow_fanout);
      if (!joined) co_return unexpected(std::move(joined).error());
      co_return std::unique_ptr<PeerSignal>(std::make_unique<HubSignal>(std::move(joined).value()));
    }
  }
  auto r = co_await signal::signal_join(std::move(url), std::move(code), role, allow_fanout);
  if (!r) co_return unexpected(std::move(r).error());
  co_return std::unique_ptr<PeerSignal>(std::make_unique<HubSignal>(std::move(r).value()));
}

}  // namespace

SignalJoiner hub_joiner(std::string signal_url) { return hub_joiner(std::move(signal_url), nullptr); }

SignalJoiner hub_joiner(std::string signal_url, std::shared_ptr<HubDialAhead> ahead) {
  // Shared by the joiner's copies: only the first join takes the dial.
  auto held = std::make_shared<std::shared_ptr<HubDialAhead>>(std::move(ahead));
  return [url = std::move(signal_url), held](std::string code, bool receiver, bool allow_fanout) {
    return hub_join(url, std::move(code), receiver, allow_fanout, std::exchange(*held, nullptr));
  };
}

Status check_signal_url(std::string_view signal_url) {
  namespace texts = signal::texts;
  // An address no attempt can dial: a failure of the signalling, never
  // tried again.
  const auto refused = [](std::string text) {
    return core::fail_as(ErrorCode::Signal, std::move(text), core::Retry::Never);
  };
  // The port is read from its own text, as the dial reads it.
  if (auto why = core::url_port_refusal(signal_url)) return refused(std::string(texts::kDialBadUrl) + *why);
  auto parsed = boost::urls::parse_uri(signal_url);
  if (!parsed) return refused(std::string(texts::kDialBadUrl) + parsed.error().message());
  std::string_view host(parsed->encoded_host().data(), parsed->encoded_host().size());
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (!parsed->has_authority() || host.empty()) return refused(std::string(texts::kDialNoHost));
  const std::string scheme(parsed->scheme());
  if (scheme != "ws" && scheme != "wss")
    return refused(std::string(texts::kDialBadScheme) + scheme);
  if (parsed->has_port() && !parsed->port().empty() && !core::read_port(parsed->port()))
    return refused(std::string(texts::kDialBadUrl) + core::bad_port_text(parsed->port()));
  return {};
}

rt::Awaitable<Result<JoinedRoom>> join_and_await_peer(const SignalJoiner& join, std::string code,
                                                      RouteOptions opts, bool receiver) {
  using namespace std::chrono;
  const rt::Duration wait = opts.wait_timeout ? rt::Duration(*opts.wait_timeout) : rt::Duration(seconds(20));
  const rt::TimePoint start_deadline = rt::SteadyClock::now() + wait;
  std::string room = code;
  bool fanout = opts.allow_fanout;
  int reassignments = 0;
  for (;;) {
    auto joined = co_await join(room, receiver, fanout);
    if (!joined) co_return unexpected(std::move(joined).error());
    std::unique_ptr<PeerSignal> session = std::move(joined).value();
    std::string error;
    int error_code = 0;
    bool rejoin = false;
    bool farewell = false;  // the peer's farewell came, one this side cannot prove
    rt::TimePoint deadline = rt::SteadyClock::now() + wait;
    while (error.empty() && !rejoin) {
      auto ev = co_await session->recv_until(deadline);
      if (ev.status == rt::RecvStatus::Timeout) {
        error = farewell ? std::string(texts::kFarewellThenTimeout) : std::string(texts::kPeerWaitTimedOut);
        error_code = farewell ? kPeerNeverCameAfterFarewell : kPeerNeverCame;
      } else if (ev.status == rt::RecvStatus::Closed) {
        error = "signal closed before peer joined";
      } else if (std::holds_alternative<signal::ev::PeerJoined>(*ev.value)) {
        if (opts.on_peer_joined) opts.on_peer_joined();
        co_return JoinedRoom{std::move(session), room};
      } else if (auto* e = std::get_if<signal::ev::Error>(&*ev.value)) {
        error = "signal: " + e->message;
      } else if (auto why = signal::peer_gave_up(*ev.value)) {
        // The peer's word, kept by the hub, that it gave this transfer up:
        // the end when this run met that peer; an earlier run's otherwise.
        if (opts.on_peer_gave_up && opts.on_peer_gave_up(*why)) {
          session.reset();
          co_return unexpected(peer_gave_up_error(*why, opts.on_refusal, receiver));
        }
      } else if (auto* b = std::get_if<signal::ev::Bye>(&*ev.value); b && b->finished && opts.on_farewell) {
        if (opts.on_farewell(*b->finished)) {
          error = std::string(texts::kPeerFinished);
          error_code = kPeerHasFinished;
        } else {
          farewell = true;
        }
      } else if (auto* a = std::get_if<signal::ev::Assign>(&*ev.value); a && !a->room.empty()) {
        if (++reassignments > 2) {
          error = "signal: too many sub-room reassignments";
        } else {
          room = a->room;
          fanout = false;
          rejoin = true;
        }
      } else {
        // Limits, TURN credentials and the like: the full wait starts again.
        deadline = rt::SteadyClock::now() + wait;
      }
    }
    session.reset();
    if (rejoin) continue;
    if ((receiver || opts.rejoin) && error.find("already in use") != std::string::npos &&
        rt::SteadyClock::now() + milliseconds(250) < start_deadline) {
      co_await rt::sleep_for(milliseconds(250));
      continue;
    }
    co_return fail(error, error_code);
  }
}

rt::Awaitable<Result<signal::Offer>> wait_peer_description(PeerSignal& session, DescriptionWaitTimes times,
                                                           const DescriptionSettled* settled,
                                                           const std::function<Error(signal::GaveUp)>* gave_up) {
  const rt::TimePoint overall = rt::SteadyClock::now() + times.overall;
  std::optional<signal::Offer> held;
  for (;;) {
    rt::TimePoint deadline = held ? rt::SteadyClock::now() + times.grace : overall;
    auto ev = co_await session.recv_until(deadline);
    if (ev.status == rt::RecvStatus::Timeout) {
      if (held) co_return std::move(*held);
      co_return fail("https: timed out waiting for the peer's offer");
    }
    if (ev.status == rt::RecvStatus::Closed || signal::peer_left(*ev.value)) {
      if (held) co_return std::move(*held);
      if (ev.status == rt::RecvStatus::Closed) co_return fail("signal closed before peer offer");
      if (gave_up)
        if (auto why = signal::peer_gave_up(*ev.value)) co_return unexpected((*gave_up)(*why));
      // The hub is still there: the peer left the room (its side of this
      // path failed before it described itself, and it moves on), which
      // ends this attempt as a lost link does.
      co_return unexpected(Error("the peer left before its offer", core::kind_code(ErrorCode::ConnectionLost)));
    }
    if (auto* d = std::get_if<signal::ev::PeerInfo>(&*ev.value)) {
      if (auto m = wire_rev_mismatch_message(d->info.wire_rev, d->info.wire_min)) co_return fail(*m);
      held = std::move(d->info);
      // The grace is for a later description that replaces this one; none
      // can replace the one the peer's commitment names.
      if (settled && *settled && (*settled)(*held)) co_return std::move(*held);
    } else if (auto* e = std::get_if<signal::ev::Error>(&*ev.value)) {
      co_return fail("signal: " + e->message);
    }
  }
}

}  // namespace zorva::agent
