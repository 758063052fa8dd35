/*
 * Runs one client connection of the hub, from admission through its frames and periodic checks to
 * its teardown. start must come first, since it draws the session id and sets the clocks that the
 * budgets and the sign-in checks count from; finish undoes the registrations. Text frames pass a
 * rate limit and are parsed; a successful join then fixes the room and role under which later
 * frames are forwarded to the other side. Rooms, live records, farewells and online users belong
 * to the shared Hub, whereas budgets, join state and the chaos generator belong to the connection.
 * Handlers answer with a Step that tells the caller whether to go on or end.
 */
#include "session/hub_core.hpp"

#include <algorithm>
#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <zorva/core/turn_credentials.hpp>
#include <zorva/server/hub_texts.hpp>
#include <zorva/server/log.hpp>
#include <zorva/signal/offer.hpp>
#include <zorva/signal/payloads.hpp>
#include <zorva/signal/tag_event.hpp>

#include "session/frames.hpp"
#include "session/hub_util.hpp"

namespace zorva::server {

namespace asio = boost::asio;
using signal::EnvelopeKind;

namespace {

// Holds for joins and also for the room named in a bye from a connection that has not joined.
constexpr std::size_t kMaxCode = 128;
// Arrays and objects open at once in one inbound frame, the envelope's own
// included: a 128th level rejects the frame.
constexpr unsigned kFrameDepthLimit = 127;
// The budget for text frames, one token each: a burst of 32, then 16 a second, which is one frame
// every 62.5 ms.
constexpr double kControlCapacity = 32.0;
constexpr double kControlRefill = 16.0;

std::string role_text(SignalRole r) { return std::string(signal::role_name(r)); }
const char* role_debug(SignalRole r) { return r == SignalRole::Sender ? "Sender" : "Receiver"; }

// Gives 0 when `to` is not after `from`, so a refill can never take tokens away.
double seconds_between(rt::TimePoint from, rt::TimePoint to) {
  return to > from ? std::chrono::duration<double>(to - from).count() : 0.0;
}

std::string user_hash_or_dash(const std::optional<std::string>& sub) {
  return sub ? log_user_hash(*sub) : std::string("-");
}

}  // namespace

// Must mirror what admit_connection took. `counted_` remembers whether a place for the address was
// taken, so nothing is released that was not acquired.
ConnSlot::~ConnSlot() {
  app_->conn_count.fetch_sub(1);
  if (counted_) hub_->per_addr.release(ip_);
}

// A null result means refused, and a limit of 0 switches that limit off. The counter is raised
// before it is compared, so two simultaneous arrivals cannot both take the last place: with a
// limit of 100 the 101st sees n = 101 and steps back.
std::unique_ptr<ConnSlot> admit_connection(const std::shared_ptr<Hub>& hub,
                                           const std::shared_ptr<AppState>& app, const IpAddr& ip) {
  std::uint64_t n = app->conn_count.fetch_add(1) + 1;
  const std::uint64_t limit = app->config.max_conns;
  if (limit != 0 && n > limit) {
    app->conn_count.fetch_sub(1);
    return nullptr;
  }
  const std::uint64_t per_ip = app->config.max_conns_per_ip;
  if (per_ip != 0 && !hub->per_addr.acquire(ip, per_ip)) {
    // The total was already raised above and no ConnSlot exists yet to lower it, so a refusal by
    // address has to do so here.
    app->conn_count.fetch_sub(1);
    return nullptr;
  }
  return std::make_unique<ConnSlot>(hub, app, ip, per_ip != 0);
}

// The bucket holds at most one second's worth. At rate 1000 with 200 tokens left, half a second
// later there are 700: a frame of 800 is refused and the 700 stay, a frame of 600 passes and
// leaves 100. A frame larger than the rate never fits. A rate of 0 or less means no limit and
// leaves the bucket untouched.
bool RelayBucket::take(double& tokens, rt::TimePoint& refill_at, rt::TimePoint now, std::int64_t rate,
                       std::size_t size) {
  if (rate <= 0) return true;
  const double r = static_cast<double>(rate);
  tokens = std::min(tokens + seconds_between(refill_at, now) * r, r);
  refill_at = now;
  if (static_cast<double>(size) > tokens) return false;
  tokens -= static_cast<double>(size);
  return true;
}

// Zero copies means the frame is lost. Probabilities of 0 or less and 1 or more are decided
// without drawing from the generator.
ChaosVerdict chaos_decide(ChaosRng& rng, double loss, double dup, std::uint64_t delay_ms) {
  ChaosVerdict v;
  if (loss >= 1.0) return {0, 0};
  if (loss > 0.0 && rng.uniform() < loss) return {0, 0};
  if (dup >= 1.0) v.copies = 2;
  else if (dup > 0.0) v.copies = rng.uniform() < dup ? 2 : 1;
  std::uint64_t d = delay_ms;
  if (d >= 8) {
    // Adds up to an eighth of the delay, at most 5 ms: 16 becomes 16 to 18, 80 becomes 80 to 85.
    // Delays below 8 stay exact.
    std::uint64_t j = std::min<std::uint64_t>(d / 8, 5);
    d += rng.next() % (j + 1);
  }
  v.delay_ms = d;
  return v;
}

HubConnection::HubConnection(std::shared_ptr<Hub> hub, std::shared_ptr<AppState> app, ConnInfo info,
                             OutSender own)
    : hub_(std::move(hub)), app_(std::move(app)), info_(std::move(info)), own_(std::move(own)) {}

// A clock before 1970 reads as 0, so casting the result to an unsigned number is harmless.
std::int64_t HubConnection::unix_now() const {
  auto ms = hub_->clock->unix_ms();
  return ms < 0 ? 0 : ms / 1000;
}

void HubConnection::start() {
  session_ = hub_->next_session.fetch_add(1) + 1;
  const std::int64_t now = unix_now();
  if (info_.user) plan_text_ = info_.user->plan;

  LiveSession rec;
  rec.id = session_;
  rec.connected_at = now;
  rec.last_seen = now;
  rec.ip = info_.ip.to_string();
  rec.country = info_.country;
  rec.city = info_.city;
  if (info_.user) {
    rec.user_sub = info_.user->sub;
    rec.username = info_.user->username;
  }
  rec.plan = plan_text_;
  hub_->live.insert(std::move(rec));
  // A signed-in connection makes its user online for the tag service, in a
  // room as much as on the inbox.
  if (info_.user) hub_->users.attach(info_.user->sub, own_);

  log_event(Level::Info, kLogTarget,
            {{"event", "connect"},
             {"session", session_},
             {"ip", peer_ip_text(info_.ip)},
             {"country", info_.country.value_or("?")},
             {"city", info_.city.value_or("?")},
             {"user_id", info_.user ? log_user_hash(info_.user->sub) : std::string("-")},
             {"plan", plan_text_}});

  // The code is empty because no room is joined yet, and the version members stay empty because
  // the client's version and platform come with the join. handle_join sends a fuller limits frame
  // when a version policy exists.
  if (info_.user) {
    LimitsInfo l;
    l.plan = info_.user->plan;
    l.max_bytes = plan_max_bytes(l.plan);
    l.server_caps = server_caps(hub_->tags != nullptr);
    own_.enqueue(OutFrame::text(limits_frame("", l)));
    log_event(Level::Info, kLogTarget,
              {{"event", "limits"}, {"session", session_}, {"plan", l.plan}, {"max_bytes", l.max_bytes}});
  }

  // Both budgets, the session's age and the token check start from one reading of the clock.
  const auto now_mono = hub_->clock->now();
  control_refill_at_ = now_mono;
  relay_refill_at_ = now_mono;
  started_at_ = now_mono;
  auth_checked_at_ = now_mono;
  // fetch_add returns the old value, so the constant is added once more to get the new one. The
  // step is atomic, so connections starting together still draw different seeds.
  std::uint64_t s = hub_->chaos_seed.fetch_add(0x9e3779b97f4a7c15ull) + 0x9e3779b97f4a7c15ull;
  chaos_rng_.state = ChaosRng::seed_from(s);
}

// Only queues the error; it does not end the connection. Callers that want that return Step::End
// themselves, while the relay and tag_sub refusals leave the connection running.
void HubConnection::refuse(std::string_view code, std::string_view message) {
  own_.enqueue(OutFrame::text(error_frame(code, message)));
}

asio::awaitable<Step> HubConnection::on_text(std::string text) {
  const auto now = hub_->clock->now();
  control_tokens_ = std::min(kControlCapacity,
                             control_tokens_ + kControlRefill * seconds_between(control_refill_at_, now));
  control_refill_at_ = now;
  // A frame over budget is dropped without an answer and before parsing, whatever its type; the
  // connection stays open.
  if (control_tokens_ < 1.0) co_return Step::Continue;
  control_tokens_ -= 1.0;

  auto env = signal::parse_envelope(text, kFrameDepthLimit);
  if (!env) {
    // The token is already spent here, so unreadable frames use up the budget too. Frames dropped
    // for lack of a token are not counted.
    app_->unknown_drops.fetch_add(1);
    co_return Step::Continue;
  }
  const bool joined = joined_code_.has_value();
  switch (env->type) {
    case EnvelopeKind::Join:
    {
      auto op = handle_join(std::move(*env));
      co_return co_await std::move(op);
    }
    case EnvelopeKind::Offer:
    case EnvelopeKind::Answer:
      if (!joined) break;
      // Parsing serves only the live record: an offer that cannot be parsed is still forwarded.
      // Any transport other than "https" is noted as "quic-intent".
      if (auto info = signal::parse_offer(*env))
        hub_->live.note_transport_intent(session_, info->transport == "https" ? "https-intent" : "quic-intent",
                                         unix_now());
      // The received text is sent on as it came, not serialised again, so members the parser does
      // not know reach the peer.
      hub_->rooms.forward(*joined_code_, other_role(joined_role_), OutFrame::text(std::move(text)));
      break;
    case EnvelopeKind::Candidate:
    case EnvelopeKind::Fingerprint:
    case EnvelopeKind::SasCommit:
      if (joined) hub_->rooms.forward(*joined_code_, other_role(joined_role_), OutFrame::text(std::move(text)));
      break;
    case EnvelopeKind::Bye: {
      // A farewell (the side ended its transfer) is kept for the room's
      // other role, also from a connection that joined no room: the other
      // side may be away now and come back later. So is the word of a side
      // that gave the transfer up in the room, from its joined connection
      // only (nothing else stands behind it): a bye from elsewhere that
      // carries such a word, known or not, is kept and forwarded for
      // nobody, whatever else it holds, since the peer would read the word.
      std::optional<std::pair<std::string, SignalRole>> room;
      // A joined connection speaks for its own room and role, whatever the frame says. Otherwise
      // the frame must name a role and a code of 1 to 128 bytes, or there is no room to address.
      if (joined)
        room.emplace(*joined_code_, joined_role_);
      else if (env->role && !env->code.empty() && env->code.size() <= kMaxCode)
        room.emplace(env->code, *env->role);
      const bool says_gave_up = env->payload && env->payload->is_object() &&
                                env->payload->find("gaveUp") != env->payload->end();
      // A joined connection's plain bye is forwarded but not kept. An unjoined one without a
      // farewell is neither.
      bool farewell = room && env->payload &&
                      (joined ? signal::parse_farewell(*env->payload).has_value() ||
                                    signal::parse_gave_up(*env->payload).has_value()
                              : signal::parse_farewell(*env->payload).has_value() && !says_gave_up);
      // Unjoined, it counts as a join of the room for the join throttle.
      if (farewell && !joined) farewell = hub_->throttle.allow(info_.ip, room->first, hub_->clock->now());
      // Must come before the forward, which moves the text away.
      if (farewell) hub_->farewells.put(room->first, room->second, text, hub_->clock->now());
      if (joined || farewell)
        hub_->rooms.forward(room->first, other_role(room->second), OutFrame::text(std::move(text)));
      co_return Step::End;
    }
    case EnvelopeKind::RelayData:
      if (joined) {
        // Read before the text is moved into the frame. The `true` lets relay give back the
        // control token this frame has cost.
        std::size_t size = text.size();
        auto op = relay(OutFrame::text(std::move(text)), size, true);
        co_await std::move(op);
      }
      break;
    // Needs no joined room. Missing or unreadable figures are ignored without an answer.
    case EnvelopeKind::Stats: {
      if (!env->payload) break;
      auto st = signal::parse_stats(*env->payload);
      if (!st) break;
      std::vector<SessionRung> rungs;
      for (const auto& r : st->rungs) rungs.push_back({r.rung, r.ms, r.err});
      hub_->live.record_stats(session_, st->transport, st->bytes, std::move(rungs), unix_now());
      log_event(Level::Info, kLogTarget,
                {{"event", "stats"},
                 {"session", session_},
                 {"transport", st->transport},
                 {"bytes", st->bytes},
                 {"files", st->files},
                 {"rungs", st->rungs.size()}});
      break;
    }
    case EnvelopeKind::TagSub: {
      auto op = handle_tag_sub();
      co_await std::move(op);
      break;
    }
    default:
      break;
  }
  co_return Step::Continue;
}

// Binary frames cost no control token; the relay budget alone limits them. Before a join they are
// dropped silently.
asio::awaitable<Step> HubConnection::on_binary(std::string bytes) {
  if (!joined_code_) co_return Step::Continue;
  std::size_t size = bytes.size();
  auto op = relay(OutFrame::bytes(std::move(bytes)), size, false);
  co_await std::move(op);
  co_return Step::Continue;
}

// False means that nothing was done and `bytes` is intact, so the caller must take the awaiting
// path through on_binary. That is decided before relay_check, so no frame is charged twice. True
// means the frame is dealt with, even if it was dropped or refused.
bool HubConnection::relay_binary_now(std::string& bytes) {
  const auto& c = app_->config;
  if (c.chaos_loss > 0 || c.chaos_dup > 0 || c.chaos_delay_ms != 0) return false;
  if (!joined_code_) return true;
  if (relay_check(bytes.size()))
    hub_->rooms.forward(*joined_code_, other_role(joined_role_), OutFrame::bytes(std::move(bytes)));
  return true;
}

// The checks run from cheap to costly, and all of them before the room is entered, so a refused
// client never takes up a place. The throttle precedes the tag store query, sparing a throttled
// join that lookup. A join without a role is ignored and the connection goes on; the other
// refusals end it.
asio::awaitable<Step> HubConnection::handle_join(signal::Envelope env) {
  const std::string code = env.code;
  if (joined_code_) {
    refuse(code, hub_texts::kAlreadyJoined);
    co_return Step::End;
  }
  // A fan-out sub-room code is the parent code (itself within the limit)
  // plus 33 bytes; the client must be able to join it.
  if (code.size() > kMaxCode && !is_subroom_code(code, kMaxCode)) {
    // The error carries an empty code instead of echoing the overlong one.
    refuse("", hub_texts::kCodeTooLong);
    co_return Step::End;
  }
  if (!env.role) co_return Step::Continue;
  const SignalRole role = *env.role;

  if (!hub_->throttle.allow(info_.ip, code, hub_->clock->now())) {
    log_event(Level::Info, kLogTarget,
              {{"event", "join_throttled"}, {"session", session_}, {"ip", peer_ip_text(info_.ip)}});
    refuse(code, hub_texts::kThrottled);
    co_return Step::End;
  }

  if (code.size() >= 2 && code.compare(0, 2, "t#") == 0 && hub_->tags) {
    bool ok = false;
    // authorize_tag_room reads the signed-in user, so a guest must be turned down before it is
    // called.
    if (info_.user) {
      auto op = authorize_tag_room(code, role);
      ok = co_await std::move(op);
    }
    if (!ok) {
      refuse(code, hub_texts::kTagRoomNotAuthorized);
      co_return Step::End;
    }
  }

  // A missing payload and an unreadable one are treated alike: the join goes on with no fan-out
  // and with an empty version and platform, which the version check then judges.
  std::optional<signal::Join> details;
  if (env.payload)
    if (auto j = signal::parse_join(*env.payload)) details = std::move(*j);
  allow_fanout_ = details && details->allow_fanout;
  if (details)
    hub_->live.set_client_info(session_, details->app_version, details->platform, details->sig_rev,
                               details->wire_rev, unix_now());
  else
    hub_->live.set_client_info(session_, std::nullopt, std::nullopt, std::nullopt, std::nullopt, unix_now());

  const std::string app_version = details ? details->app_version : std::string();
  const std::string platform = details ? details->platform : std::string();
  if (!check_client_version(code, app_version, platform)) co_return Step::End;

  JoinOutcome out = hub_->rooms.join(code, role, allow_fanout_, own_);
  if (out.kind == JoinOutcome::Kind::InUse) {
    eprint_line(std::string("[hub] refused ") + role_debug(role) + " on session " + std::to_string(session_) +
                ": code already in use (1-to-many off)");
    refuse(code, hub_texts::kCodeInUse);
    co_return Step::End;
  }
  // The client is told its sub-room and this connection ends. `joined_code_` stays unset, so
  // finish will not try to leave a room.
  if (out.kind == JoinOutcome::Kind::Assigned) {
    own_.enqueue(OutFrame::text(assign_frame(code, out.subroom)));
    co_return Step::End;
  }

  // Set only now that the room has accepted the connection, because finish leaves whatever room is
  // recorded here.
  joined_code_ = code;
  joined_role_ = role;
  paired_ = out.paired;
  hub_->live.set_join_info(session_, code, role_text(role), unix_now());
  log_event(Level::Info, kLogTarget,
            {{"event", "join"},
             {"session", session_},
             {"code_id", log_user_hash(code)},
             {"role", role_text(role)},
             {"paired", out.paired}});

  // The settings are read at each join. The frame is queued before the pairing notice below, so
  // this client has its TURN servers before it hears of the peer.
  if (auto turn = turn_frame(TurnEnv::read(), code, static_cast<std::uint64_t>(unix_now())))
    own_.enqueue(OutFrame::text(std::move(*turn)));
  // The other side ended the transfer while this one was away: it hears so
  // first. A side that joins again drops its own old farewell.
  hub_->farewells.drop(code, role);
  if (auto note = hub_->farewells.for_joiner(code, role, hub_->clock->now())) own_.enqueue(OutFrame::text(std::move(*note)));

  // Sent to guests as well, with an empty plan and 0 bytes. A policy without a value for this
  // platform yields an empty text, which limits_payload leaves out.
  if (auto policy = effective_version_policy(*app_)) {
    LimitsInfo l;
    l.plan = info_.user ? info_.user->plan : std::string();
    l.max_bytes = info_.user ? plan_max_bytes(l.plan) : 0;
    if (policy->min_app) l.min_app = per_platform_get(*policy->min_app, platform).value_or("");
    l.latest_app = policy->latest_app;
    if (policy->grace_until) l.hard_after = per_platform_get(*policy->grace_until, platform).value_or("");
    l.update_url = policy->update_url.empty() ? hub_->settings.default_update_url : policy->update_url;
    l.notice = policy->notice;
    l.disabled_caps = policy->disabled_caps;
    l.server_caps = server_caps(hub_->tags != nullptr);
    own_.enqueue(OutFrame::text(limits_frame(code, l)));
    if (version_advice_)
      log_event(Level::Info, kLogTarget,
                {{"event", "version_advise"},
                 {"session", session_},
                 {"app_version", app_version},
                 {"platform", platform}});
  }

  // The first side to arrive stops here; the join that completes the pair does the notifying. A
  // sender that allows fan-out tries a handover first, and when that succeeds the ordinary notice
  // for this room is skipped.
  if (!out.paired) co_return Step::Continue;
  bool moved = false;
  if (role == SignalRole::Sender && allow_fanout_) moved = hub_->rooms.fanout_handover(code, own_);
  if (!moved) hub_->rooms.notify_paired(code, app_->config.enable_relay);
  co_return Step::Continue;
}

// Requires a signed-in user and a tag store. A failed query and a room with no accepted offer both
// give false. A receiver must be the offer's recipient, a sender its sender.
asio::awaitable<bool> HubConnection::authorize_tag_room(const std::string& code, SignalRole role) {
  auto op = hub_->tags->accepted_room(code);
  auto parties = co_await std::move(op);
  if (!parties || !*parties) co_return false;
  const std::string& expected =
      role == SignalRole::Receiver ? (*parties)->recipient_sub : (*parties)->sender_sub;
  co_return expected == info_.user->sub;
}

// False means that the error frame is already queued and the caller must end the connection.
// Without a policy each version passes; an "advise" verdict passes too, but leaves a flag that
// handle_join logs after the join.
bool HubConnection::check_client_version(const std::string& code, const std::string& app_version,
                                         const std::string& platform) {
  auto policy = effective_version_policy(*app_);
  if (!policy) return true;
  const VersionVerdict judged = judge_client_version(*policy, app_version, platform, std::max<std::int64_t>(0, unix_now()));
  if (judged.kind == VersionVerdict::Kind::Advise) version_advice_ = true;
  if (judged.kind != VersionVerdict::Kind::Refuse) return true;
  const std::string verdict = refusal_name(judged.refusal);
  const std::string& minimum = judged.floor;

  const std::string url = policy->update_url.empty() ? hub_->settings.default_update_url : policy->update_url;
  VersionRefusal r = version_refusal_message(url, verdict, app_version, minimum);
  {
    // The tally is shared by all connections, so the lock covers just this increment.
    std::lock_guard lk(app_->version_rejects_mutex);
    ++app_->version_rejects[verdict];
  }
  // This mark is also what makes finish keep the record of a connection that never joined a room.
  hub_->live.set_rejected(session_, verdict, unix_now());
  log_event(Level::Info, kLogTarget,
            {{"event", "version_reject"},
             {"session", session_},
             {"reason", verdict},
             {"app_version", app_version},
             {"platform", platform}});
  own_.enqueue(OutFrame::text(version_reject_frame(code, r.message, r.min_app, r.update_url)));
  return false;
}

// Replays in a fixed order what the user missed: contact requests, open offers, accepted offers,
// messages. A failure is logged but not reported to the client, and ends the replay.
asio::awaitable<void> HubConnection::handle_tag_sub() {
  if (!info_.user) {
    refuse("", hub_texts::kTagNeedsSignIn);
    co_return;
  }
  if (!hub_->tags) co_return;
  const std::string user = info_.user->sub;
  // Subscribing before the queries is meant to leave no gap: an event that arises while they run
  // can arrive live.
  hub_->users.subscribe(user, own_);
  log_event(Level::Info, kLogTarget, {{"event", "tag_sub"}, {"session", session_}, {"user_id", log_user_hash(user)}});

  // Every query runs before anything is queued, and only what was queued is
  // marked delivered: a failed query or a full queue loses nothing.
  auto fail = [&](const std::string& error) {
    log_event(Level::Warn, "zorva_signal_server::tag",
              {{"event", "tag_replay_failed"}, {"user_id", log_user_hash(user)}, {"error", error}});
  };
  TagStore& store = *hub_->tags;
  const std::int64_t now = unix_now();
  auto op1 = store.pending_contact_requests(user);
  auto contacts = co_await std::move(op1);
  if (!contacts) co_return fail(contacts.error().text);
  auto op2 = store.open_offers(user, now);
  auto offers = co_await std::move(op2);
  if (!offers) co_return fail(offers.error().text);
  auto op3 = store.accepted_offers(user);
  auto accepted = co_await std::move(op3);
  if (!accepted) co_return fail(accepted.error().text);
  // At most 200 messages per subscription; those beyond that stay undelivered in the store for a
  // later one.
  auto op4 = store.undelivered_messages(user, 200);
  auto messages = co_await std::move(op4);
  if (!messages) co_return fail(messages.error().text);

  auto queue_event = [&](const signal::TagEvent& ev) {
    std::string frame = signal::envelope_to_json(signal::tag_event_envelope(ev));
    return own_.enqueue(OutFrame::text(std::move(frame)));
  };
  // Contact requests and accepted offers are not marked delivered here, so the result of queueing
  // them is not needed.
  for (const auto& tag : *contacts) {
    signal::TagEvent ev;
    ev.kind = "contactRequest";
    ev.from = tag;
    ev.replay = true;
    queue_event(ev);
  }
  std::vector<std::string> offers_sent;
  for (const auto& o : *offers) {
    signal::TagEvent ev;
    ev.kind = "offer";
    ev.id = o.id;
    ev.from = o.sender_tag;
    ev.key = o.sender_pubkey.value_or("");
    // An unreadable file list leaves `files` empty; the offer is still sent.
    if (auto v = json::parse(o.files_json))
      if (auto files = signal::parse_tag_files(*v)) ev.files = std::move(*files);
    // A negative total would turn into a huge number in the unsigned field, so it becomes 0.
    ev.total_bytes = o.total_bytes < 0 ? 0 : static_cast<std::uint64_t>(o.total_bytes);
    ev.expires_at = o.expires_at;
    ev.replay = true;
    if (queue_event(ev)) offers_sent.push_back(o.id);
  }
  for (const auto& a : *accepted) {
    signal::TagEvent ev;
    ev.kind = "offerAccepted";
    ev.id = a.id;
    ev.from = a.recipient_tag;
    ev.room = a.room_token.value_or("");
    ev.replay = true;
    queue_event(ev);
  }
  std::vector<std::string> messages_sent;
  // Walked from back to front, so the client gets the reverse of the store's order: rows 3, 2, 1
  // are queued as 1, 2, 3.
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    signal::TagEvent ev;
    ev.kind = "message";
    ev.id = it->id;
    ev.from = it->sender_tag;
    ev.body = it->body;
    ev.ts = it->created_at;
    ev.replay = true;
    if (queue_event(ev)) messages_sent.push_back(it->id);
  }
  // If marking the offers fails, the messages are left unmarked as well, so both may be replayed
  // at the next subscription.
  if (!offers_sent.empty()) {
    auto op = store.mark_offers_delivered(user, std::move(offers_sent), now);
    auto st = co_await std::move(op);
    if (!st) co_return fail(st.error().text);
  }
  if (!messages_sent.empty()) {
    auto op = store.mark_messages_delivered(user, std::move(messages_sent), now);
    auto st = co_await std::move(op);
    if (!st) co_return fail(st.error().text);
  }
}

// Requires a joined room. False means that the frame must not be forwarded. `relay_touched_` makes
// the first attempt special: with the relay off it brings a single error and later frames vanish
// silently, with the relay on it records the relay's use once. Going over the byte rate, by
// contrast, is answered for each refused frame.
bool HubConnection::relay_check(std::size_t size) {
  const std::string& code = *joined_code_;
  if (!app_->config.enable_relay) {
    if (!relay_touched_) {
      relay_touched_ = true;
      refuse(code, hub_texts::kRelayDisabled);
    }
    return false;
  }
  if (!relay_touched_) {
    relay_touched_ = true;
    // Zero bytes, recorded just to name the transport, so the session shows the relay even if the
    // client never sends its own figures.
    hub_->live.record_stats(session_, "ws-relay", 0, {}, unix_now());
    log_event(Level::Info, kLogTarget, {{"event", "relay"}, {"session", session_}, {"code_id", log_user_hash(code)}});
  }
  if (!RelayBucket::take(relay_tokens_, relay_refill_at_, hub_->clock->now(), app_->config.relay_bytes_per_sec,
                         size)) {
    refuse(code, hub_texts::kRelayRateExceeded);
    return false;
  }
  return true;
}

asio::awaitable<void> HubConnection::relay(OutFrame frame, std::size_t size, bool envelope) {
  if (!relay_check(size)) co_return;
  // Gives back the token on_text took, so accepted relay envelopes are held to the byte rate and
  // not to 16 a second. A frame refused above does not get its token back.
  if (envelope) control_tokens_ = std::min(kControlCapacity, control_tokens_ + 1.0);
  const auto& c = app_->config;
  if (c.chaos_loss > 0 || c.chaos_dup > 0 || c.chaos_delay_ms != 0) {
    auto op = chaos_forward(std::move(frame));
    co_await std::move(op);
  } else
    hub_->rooms.forward(*joined_code_, other_role(joined_role_), std::move(frame));
}

namespace {
// Runs detached and may outlive the connection, so it holds the hub, the code and the frame by
// value. The room is addressed by code when the timer fires, not when the frame arrived.
asio::awaitable<void> delayed_forward(std::shared_ptr<Hub> hub, std::string code, OutFrame frame, SignalRole target,
                                      std::uint64_t delay_ms, int copies) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(std::chrono::milliseconds(delay_ms));
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  for (int i = 0; i < copies; ++i) hub->rooms.forward(code, target, frame);
}
}  // namespace

asio::awaitable<void> HubConnection::chaos_forward(OutFrame frame) {
  const auto& c = app_->config;
  ChaosVerdict v = chaos_decide(chaos_rng_, c.chaos_loss, c.chaos_dup, c.chaos_delay_ms);
  if (v.copies == 0) co_return;
  const SignalRole target = other_role(joined_role_);
  if (v.delay_ms == 0) {
    for (int i = 0; i < v.copies; ++i) hub_->rooms.forward(*joined_code_, target, frame);
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  // The connection does not wait for the delay. Delayed frames run independently, so with a
  // varying delay a later one can overtake an earlier one.
  asio::co_spawn(ex, delayed_forward(hub_, *joined_code_, std::move(frame), target, v.delay_ms, v.copies),
                 asio::detached);
}

// Does nothing when the server requires no sign-in. The session limit is tested first, so even a
// valid token does not carry a connection past it.
asio::awaitable<Step> HubConnection::on_tick() {
  if (!app_->auth.required) co_return Step::Continue;
  const auto now = hub_->clock->now();
  if (now - started_at_ >= hub_->settings.session_limit) {
    refuse("", hub_texts::kReconnect);
    co_return Step::End;
  }
  if (now - auth_checked_at_ < hub_->settings.revalidate_after) co_return Step::Continue;
  // Stays false without a token, without a validator, when validation fails and when the claims
  // name no subject; each of these ends the connection.
  bool ok = false;
  if (info_.token && app_->auth.validator) {
    auto op = app_->auth.validator->validate(*info_.token);
    auto claims = co_await std::move(op);
    ok = claims && !claims->sub.empty();
  }
  if (ok) {
    // Uses the time read before the validation, so the next interval counts from the start of this
    // check.
    auth_checked_at_ = now;
    co_return Step::Continue;
  }
  log_event(Level::Info, kLogTarget, {{"event", "auth_revalidate_fail"}, {"session", session_}});
  refuse("", hub_texts::kReauthenticate);
  co_return Step::End;
}

// Leaves the room and the online list first, since both identify this connection by `own_`, which
// is therefore released last. The live record is taken out as it is read, and without one nothing
// is logged or stored.
void HubConnection::finish() {
  if (joined_code_) hub_->rooms.leave(*joined_code_, joined_role_, own_);
  if (info_.user) hub_->users.remove(info_.user->sub, own_);
  if (auto rec = hub_->live.remove(session_)) {
    const std::int64_t end = unix_now();
    auto ip = IpAddr::parse(rec->ip);
    log_event(Level::Info, kLogTarget,
              {{"event", "disconnect"},
               {"session", session_},
               {"user_id", user_hash_or_dash(rec->user_sub)},
               {"ip", ip ? peer_ip_text(*ip) : std::string()},
               {"bytes", rec->bytes},
               {"transport", rec->transport.value_or("-")},
               {"secs", end - rec->connected_at}});
    // A connection that took no role, moved no bytes, showed no transport and was not rejected is
    // logged but not stored.
    const bool worth_keeping = rec->role || rec->bytes > 0 || rec->transport || rec->rejected;
    if (worth_keeping && hub_->history) {
      // The insert runs on its own; the connection does not wait for it.
      auto history = hub_->history;
      // Everything comes in as parameters, which a coroutine copies into its own frame. Captures
      // would live in this lambda object, which is gone before the detached insert finishes.
      auto task = [](std::shared_ptr<SessionHistory> h, LiveSession r, std::int64_t at) -> asio::awaitable<void> {
        co_await h->insert(std::move(r), at);
      };
      // A failure to start the insert costs the history entry alone; the teardown still reaches
      // its end.
      try {
        asio::co_spawn(rt::blocking_pool().get_executor(), task(history, std::move(*rec), end), asio::detached);
      } catch (const std::exception&) {
        eprint_line(hub_texts::kDbInsertSkipped);
      }
    }
  }
  own_.reset();
}

}  // namespace zorva::server
