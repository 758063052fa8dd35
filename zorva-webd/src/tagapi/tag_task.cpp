/*
 * Keeps the signed-in account's tag state in step with the signal server and hosts the files of
 * offers that get accepted. Each pass compares the account with the stored one, resets on a
 * change, then goes through key, tag state and inbox in that order. The inbox coroutine forwards
 * server events to the hub; an accepted offer also starts a host session and a watcher that
 * reports delivery. Flags behind `st.tag` are guarded by `m` and the inbox handle by `task_m`;
 * neither lock is held across a co_await. An inbox coroutine ends once `generation` differs from
 * the value it started with.
 */
#include "tagapi/tag_task.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/this_coro.hpp>

#include <zorva/agent/session_env.hpp>
#include <zorva/agent/transfer_progress.hpp>
#include <zorva/core/account.hpp>
#include <zorva/core/identity.hpp>
#include <zorva/core/profile_key.hpp>
#include <zorva/core/settings_file.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/signal/client.hpp>
#include <zorva/tag/api.hpp>
#include <zorva/webd/tag_texts.hpp>

#include "account/follow_up.hpp"
#include "events/session_registry.hpp"
#include "host/host_session_task.hpp"
#include "join/sas_prompt.hpp"
#include "main/handlers.hpp"
#include "storage/storage_api.hpp"
#include "storage/storage_state.hpp"
#include "tagapi/tag_replies.hpp"
#include "tagapi/tag_state.hpp"

namespace zorva::webd {

namespace {

// The notice that the server offers no profile key was printed for the
// current account.
std::atomic<bool> g_no_key_notice{false};
// The first pass of the process has run.
std::atomic<bool> g_first_pass_done{false};

// The signed-in account (made the active one), or nothing; a failed read
// counts as nothing.
rt::Awaitable<std::optional<std::string>> signed_in_account() {
  try {
    auto got = co_await rt::run_blocking([] { return core::restore_signed_in_account(); });
    // The outer test covers a read that failed, the inner one a read that found nobody signed in.
    if (got && *got) co_return (*got)->subject;
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

// Turns an exception thrown by `f` into the error of `f`'s own result type, so callers test one
// value for both kinds of failure. `f` must therefore return a type that `fail(...)` converts to.
template <class F>
auto blocking_result(F f) -> rt::Awaitable<decltype(f())> {
  try {
    co_return co_await rt::run_blocking(std::move(f));
  } catch (const std::exception& e) {
    co_return fail(std::string(e.what()));
  }
}

// True when this pass brought the key.
rt::Awaitable<bool> profile_key_step(const DaemonState& st) {
  if (core::profile_key()) co_return false;  // the copy goes at once
  // Once the notice is out, only a sealed profile keeps asking the server, since it cannot be
  // opened without the key. The marker is looked up on the blocking pool, and only after the
  // notice flag is found set.
  if (g_no_key_notice.load() && !co_await rt::run_blocking([] { return core::seal_marker_exists(); }))
    co_return false;
  const auto fetched = co_await fetch_profile_key(st.signal_url, nullptr);
  switch (fetched.outcome) {
    case ProfileKeyFetch::Outcome::Done:
      g_no_key_notice.store(false);
      send_profile_event(st);
      co_return true;
    case ProfileKeyFetch::Outcome::NotOffered:
      // `exchange` hands back the old value, so the notice prints once until a fetched key or an
      // account change clears the flag.
      if (!g_no_key_notice.exchange(true)) eprint(std::string(texts::kNoProfileKey));
      break;
    // The notice flag is left alone, so the next pass fetches again.
    case ProfileKeyFetch::Outcome::Failed:
      eprint(std::string(texts::kProfileStillLocked) + fetched.text + std::string(texts::kProfileStillLockedEnd));
      break;
  }
  co_return false;
}

// Publishes the identity key once per account when the service has none.
rt::Awaitable<void> register_key_step(const DaemonState& st) {
  auto& t = *st.tag;
  {
    std::lock_guard lk(t.m);
    if (t.key_registered) co_return;
    // Claimed before the first co_await: a second call that overlaps this one returns at the check
    // above instead of publishing too.
    t.key_registered = true;
  }
  auto key = co_await blocking_result([] { return core::identity_public_key(); });
  if (!key) {
    // `key_registered` stays set: no later pass tries again for this account.
    eprint(std::string(texts::kIdentityUnavailable) + key.error().text + std::string(texts::kIdentityNotRegistered));
    co_return;
  }
  auto done = co_await tag::publish_tag_key(tag::new_tag_client(st.signal_url), *key);
  std::lock_guard lk(t.m);
  if (done) {
    t.has_key = true;
  } else {
    eprint(std::string(texts::kRegisterKeyFailed) + tag::tag_error_message(done.error()) + "\n");
    // Gives the claim back, so a later call is not turned away at the check.
    t.key_registered = false;
  }
}

// A definite answer, be it a tag state or the news that the server has no tag service, sets
// `loaded`, and passes skip the fetch while it stays set. Other errors leave it false, so the next
// pass asks again.
rt::Awaitable<void> tag_state_step(const DaemonState& st) {
  auto& t = *st.tag;
  {
    std::lock_guard lk(t.m);
    if (t.loaded) co_return;
  }
  {
    // The page says whom it waits for while the fetch runs.
    std::lock_guard lk(t.m);
    t.fetching = true;
  }
  // Sent after `fetching` is set and the lock released, so a page that reads the state on this
  // event sees the fetch under way.
  send_profile_event(st);
  auto me = co_await tag::get_tag_me(tag::new_tag_client(st.signal_url));
  if (!me) {
    const auto kind = me.error().kind;
    if (kind == tag::TagError::Kind::NotFound || kind == tag::TagError::Kind::Unsupported) {
      std::lock_guard lk(t.m);
      t.fetching = false;
      t.loaded = true;
      t.unsupported = true;
      t.claimed = false;
      t.tag.reset();
      t.load_error.reset();
      // A 503 carries the server's words; a 404 (no tag API) none.
      t.unsupported_text = kind == tag::TagError::Kind::Unsupported ? tag::tag_error_message(me.error()) : "";
    } else {
      const std::string text = tag::tag_error_message(me.error());
      eprint(std::string(texts::kProfileFetchFailed) + text + "\n");
      std::lock_guard lk(t.m);
      t.fetching = false;
      // With `loaded` still false, inbox_step wants no inbox in this pass either.
      t.load_error = text;
      t.load_net = me.error().net;
      t.load_server = me.error().server;
    }
    send_profile_event(st);
    co_return;
  }
  {
    std::lock_guard lk(t.m);
    t.fetching = false;
    t.load_error.reset();
    t.unsupported_text.clear();
    t.loaded = true;
    t.unsupported = false;
    t.claimed = me->claimed;
    // A tag is kept only when claimed, so inbox_step can test `t.tag` alone.
    t.tag = me->claimed ? me->tag : std::nullopt;
    t.enabled = me->enabled;
    t.has_key = me->has_key;
    // The server holds a key already, which makes register_key_step return at its check. The flag
    // is only ever set here, not cleared.
    if (me->has_key) t.key_registered = true;
  }
  if (me->claimed) {
    // An account without a claimed tag gets neither a seed nor a published key here. A seed that
    // cannot be loaded does not stop the publishing step, which reads the key itself and reports
    // its own failure.
    co_await ensure_identity_ready(st);
    if (!me->has_key) co_await register_key_step(st);
  }
  send_profile_event(st);
}

// Brings the running inbox in line with what is wanted: wanted but not running starts one, present
// but unwanted stops it, and otherwise nothing happens. The two mutexes are taken one after the
// other, never nested.
rt::Awaitable<void> inbox_step(const DaemonState& st, const TagTaskSettings& settings) {
  auto& t = *st.tag;
  const auto s = co_await rt::run_blocking([] { return core::load_settings(); });
  // An unset setting counts as yes; the server's `enabled` must agree as well.
  const bool user_wants = s.tag_enabled.value_or(true);
  bool wanted = false;
  {
    std::lock_guard lk(t.m);
    wanted = t.loaded && !t.unsupported && t.tag && t.enabled && user_wants;
  }
  bool present = false, running = false;
  {
    std::lock_guard lk(t.task_m);
    present = t.task.has_value();
    // A task that has ended still occupies the slot, so it counts as present but not running and
    // is replaced below.
    running = present && !t.task->done();
  }
  if (wanted && !running) {
    auto ex = co_await boost::asio::this_coro::executor;
    // The generation is read at the spawn; a later change of it ends this task.
    rt::Task task = rt::spawn(ex, tag_inbox_task(st, st.signal_url, t.generation.load(), settings));
    std::optional<rt::Task> old;
    {
      std::lock_guard lk(t.task_m);
      old = std::exchange(t.task, std::move(task));
    }
    if (old) old->detach();  // released, not cancelled
  } else if (!wanted && present) {
    stop_tag_task(t);
  }
}

// The hosting of an accepted offer: the options are read once, here.
rt::Awaitable<void> offer_host_task(HostTaskArgs args) {
  // Goes to the blocking pool because tag_session_options reads the settings file.
  args.opts = co_await rt::run_blocking([] { return tag_session_options(); });
  const char* v = std::getenv("ZORVA_COMPRESS");
  // An unset variable is passed as nothing, a set but empty one as an empty string.
  std::tie(args.codec, args.level) = compress_from_env(v ? std::optional<std::string>(v) : std::nullopt);
  co_await host_session_task(std::move(args));
}

// Polls until one transfer of the session has finished. With the defaults it first looks after 2 s
// and gives up after 12 h, so it makes fewer than 21,600 looks. The arguments are held by value
// because the coroutine runs detached and outlives its caller.
rt::Awaitable<void> offer_completion_watcher(DaemonState st, std::string transfer_id, std::string offer_id,
                                             TagTaskSettings settings) {
  const auto deadline = rt::SteadyClock::now() + settings.watch_limit;
  for (;;) {
    co_await rt::sleep_for(settings.watch_period);
    if (rt::SteadyClock::now() >= deadline) co_return;
    auto found = st.hub->find_any_session(transfer_id);
    // A session that is not found, or has no progress yet, is looked up again after the next
    // period rather than ending the watch.
    if (!found.progress || found.progress->finished_transfers.load() == 0) continue;
    co_await offer_complete(st, offer_id);
    co_return;
  }
}

void handle_event(const DaemonState& st, const signal::TagEvent& ev, const TagTaskSettings& settings,
                  rt::Executor ex) {
  TagEvent out = forwarded_tag_event(ev);
  if (ev.kind == "offerDeclined" || ev.kind == "offerCanceled") {
    (void)st.tag->take_staged(ev.id);  // its files are released
  } else if (ev.kind == "offerAccepted") {
    // Hosting comes before the forwarding, so the event that pages receive already carries the id
    // of a registered transfer.
    if (auto id = host_accepted_offer(st, ev, settings, ex)) out.transfer_id = *id;
  }
  st.hub->events().send(std::move(out));
}

}  // namespace

// Carries nothing but its name, so the callers here change the state and let go of `m` before
// sending it.
void send_profile_event(const DaemonState& st) {
  TagEvent e;
  e.event = std::string(texts::kProfileEvent);
  st.hub->events().send(std::move(e));
}

// Reads the settings file on the calling thread. A switch that is unset counts as off, and without
// TURN servers in the environment none are added.
agent::RouteOptions tag_session_options() {
  const auto s = core::load_settings();
  agent::RouteOptions o;
  o.force_relay = s.relay.value_or(false);
  o.no_fallback = s.no_fallback.value_or(false);
  o.force_turn = s.force_turn.value_or(false);
  if (auto turn = agent::turn_config_from_env())
    for (const auto& t : *turn) o.ice_servers.push_back(agent::IceServer{t.url, t.username, t.credential});
  o.wait_timeout = std::chrono::seconds(600);
  return o;
}

rt::Awaitable<void> ensure_identity_ready(DaemonState st) {
  {
    std::lock_guard lk(st.tag->m);
    if (st.tag->identity_ready) co_return;
  }
  auto seed = co_await blocking_result([] { return core::load_or_create_identity_seed(); });
  if (!seed) {
    eprint(std::string(texts::kIdentityUnavailable) + seed.error().text + std::string(texts::kIdentitySasOnly));
    // `identity_ready` stays false, so the next call tries again.
    co_return;
  }
  // The seed enters the cache before the flag is set, so whoever sees `identity_ready` set by this
  // call finds the seed in place.
  core::set_identity_seed(*seed);
  std::lock_guard lk(st.tag->m);
  st.tag->identity_ready = true;
}

rt::Awaitable<void> tag_tick(DaemonState st, TagTaskSettings settings) {
  auto& t = *st.tag;
  const auto account = co_await signed_in_account();
  bool changed = false;
  {
    std::lock_guard lk(t.m);
    // Both sides are optionals, so signing in, signing out and switching accounts all count as a
    // change.
    changed = t.account != account;
  }
  if (changed) {
    // The old inbox is stopped before the state is reset, so that it does not write into the new
    // account's state.
    stop_tag_task(t);
    t.reset_for(account);
    clear_locked_slot(*st.tag_transfer_slot);
    // Drops the previous account's seed from the process-wide cache; ensure_identity_ready loads
    // the next one.
    core::set_identity_seed(std::nullopt);
    // An account that changed outside the daemon (another program signed
    // out or in) leaves no storage connection built from its profiles.
    if (st.storage) reset_storage_connection(*st.storage);
    g_no_key_notice.store(false);
    send_profile_event(st);
  }
  bool key_arrived = false;
  if (account) key_arrived = co_await profile_key_step(st);
  // The storage secrets that an earlier removal left behind: at the start,
  // on an account change and once a sealed profile opens.
  if (!g_first_pass_done.exchange(true) || changed || key_arrived) co_await retry_left_secrets();
  if (!account) co_return;
  co_await tag_state_step(st);
  co_await inbox_step(st, settings);
}

rt::Awaitable<void> tag_background_task(DaemonState st, TagTaskSettings settings) {
  for (;;) {
    // The wait begins when the pass is over, so `period` is the gap between passes and two passes
    // of this loop never overlap.
    co_await tag_tick(st, settings);
    (void)co_await st.tag->wake.wait_for(settings.period);
  }
}

rt::Awaitable<void> tag_inbox_task(DaemonState st, std::string signal_url, std::uint64_t start_generation,
                                   TagTaskSettings settings) {
  auto& t = *st.tag;
  // An empty list is caught here because `size() - 1` would wrap around to a huge index.
  const std::size_t last = settings.inbox_delays.empty() ? 0 : settings.inbox_delays.size() - 1;
  std::size_t failures = 0;
  for (;;) {
    if (t.generation.load() != start_generation) co_return;
    // Fresh in each round: a subscription that opened and later ended reports the inbox down with
    // an empty error.
    std::string dial_error;
    {
      auto sub = co_await signal::tag_subscribe(signal_url);
      if (!sub) {
        // Only the task's very first attempt is reported; the page shows
        // the last one's text.
        if (failures == 0) eprint(std::string(texts::kInboxFailed) + sub.error().text + "\n");
        dial_error = sub.error().text;
      } else {
        failures = 0;
        const auto caps = sub->limits().server_caps;
        // The task may have been stopped while it subscribed: a stopped
        // task's late subscription must not mark the inbox up again.
        {
          std::lock_guard lk(t.m);
          if (t.generation.load() != start_generation) co_return;
          t.inbox_up = true;
          t.inbox_error.clear();
          t.server_caps = caps;
        }
        st.hub->events().send(inbox_event(true, caps));
        // Ends when the subscription yields no further event; the code below then marks the inbox
        // down and dials again after a delay.
        while (auto ev = co_await signal::tag_next(*sub)) {
          // An event that arrives after the stop is dropped, neither forwarded nor hosted.
          if (t.generation.load() != start_generation) co_return;
          handle_event(st, *ev, settings, co_await boost::asio::this_coro::executor);
        }
      }
    }
    {
      // A newer task owns the flag once this one is stopped.
      std::lock_guard lk(t.m);
      if (t.generation.load() != start_generation) co_return;
      t.inbox_up = false;
      t.inbox_error = dial_error;
    }
    st.hub->events().send(inbox_event(false, {}, dial_error));
    const auto delay = settings.inbox_delays.empty() ? std::chrono::milliseconds(1000)
                                                     : settings.inbox_delays[std::min(failures, last)];
    // With the default delays, failed attempts wait 1, 2, 5, 15, 30 and again 30 s: the count
    // stops at 4, the last index. A successful subscription sets it back to 0, so the first redial
    // after a drop comes after 1 s.
    failures = std::min(failures + 1, last);
    co_await rt::sleep_for(delay);
  }
}

std::optional<std::string> host_accepted_offer(DaemonState st, const signal::TagEvent& event,
                                               const TagTaskSettings& settings, rt::Executor ex) {
  // Without a room there is nowhere to host; the staging stays.
  if (event.room.empty()) return std::nullopt;
  // Taking the offer out of the staging means a repeated event for it finds nothing and hosts no
  // second time.
  auto staged = st.tag->take_staged(event.id);
  if (!staged) return std::nullopt;
  const std::string id = new_transfer_id();
  // The expected recipient and the file list are in place before the host task is spawned.
  set_expected_peer(*st.tag_transfer_slot, event.room, staged->to, event.id, false);
  st.hub->register_host_session(id, staged->files);
  HostTaskArgs a;
  a.transfer_id = id;
  a.signal_url = st.signal_url;
  a.code = event.room;
  a.registry = st.hub;
  a.pending_sas = st.pending_sas;
  a.hosted = staged->files;
  st.hub->register_session(id, rt::spawn(ex, offer_host_task(std::move(a))));
  // The hub holds the host task's handle, but nobody holds the watcher's: it ends by itself on
  // delivery or at `watch_limit`.
  rt::spawn(ex, offer_completion_watcher(st, id, event.id, settings)).detach();
  return id;
}

// Makes a single attempt; the watcher ends after it, so a failure is printed and not repeated.
rt::Awaitable<void> offer_complete(DaemonState st, std::string offer_id) {
  auto done = co_await tag::mark_offer_done(tag::new_tag_client(st.signal_url), offer_id);
  if (!done) eprint(std::string(texts::kOfferCompleteFailed) + tag::tag_error_message(done.error()) + "\n");
}

}  // namespace zorva::webd
