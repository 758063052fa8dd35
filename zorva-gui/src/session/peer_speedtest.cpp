/*
 * Runs the window side of a speed test between two peers, from the button's state through the
 * request to the closing of the window. Opening stores a window record in the application and
 * hands its text cells to a background look-up; each frame then steps that record against the
 * engine's flags and copies out what to draw. The record is touched by the frame's functions
 * alone, while the look-up reaches only the shared cells. The result counter noted at opening is
 * what later tells a new result from an old one.
 */
#include "session/peer_speedtest.hpp"

#include "format/format.hpp"
#include "main/app_logic.hpp"
#include "platform/runtime.hpp"
#include "session/session.hpp"

#include <zorva/agent/public_ip.hpp>
#include <zorva/auth/sign_in.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/signal/geo.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zorva::gui {

namespace {

constexpr std::string_view kDash = "\u2014";

// The sign-in client's refresh, on a runtime of its own (the caller is a
// worker of the application's runtime).
std::optional<std::string> refreshed_token() {
  // Blocks the calling thread until the refresh has ended, so this belongs on a background thread,
  // not in a frame.
  rt::Runtime runtime(1);
  auto token = runtime.block_on(auth::refresh_access_token());
  if (!token) return std::nullopt;
  return std::move(*token);
}

}  // namespace

std::optional<std::string> public_ip_service() {
  const char* v = std::getenv("ZORVA_IP_ECHO_URL");
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

PeerTestSettings default_peer_test_settings() {
  PeerTestSettings s;
  s.ip_service = public_ip_service();
  s.token = refreshed_token;
  return s;
}

// A reported address wins even on a relayed session, since only `lan` rules it out. With both
// `lan` and `relayed` set, neither source qualifies and the result is empty.
std::optional<std::string> peer_address_choice(const std::optional<std::string>& reported,
                                               const std::optional<std::string>& quic_remote, bool lan, bool relayed) {
  if (reported && !lan) return reported;
  if (quic_remote && !relayed) return quic_remote;
  return std::nullopt;
}

PeerTestFrame peer_test_step(PeerSpeedTestWindow& w, bool engine_running, std::uint64_t result_counter,
                             double smoothed_rate, SteadyTime now, std::chrono::milliseconds slow_start) {
  // Stays set once the engine was seen active, so that an idle engine before the start is not
  // mistaken for one that has ended.
  if (engine_running) w.seen_running = true;
  PeerTestFrame f;
  // All four conditions are needed: opened with the counter at 5000, an idle engine still showing
  // 5000 changes nothing, but active in one frame and then idle with 7000 finishes the window with
  // 7000 as its result.
  if (w.state == PeerTestState::Running && !engine_running && w.seen_running && result_counter != w.last_count) {
    w.state = PeerTestState::Finished;
    w.result = static_cast<double>(result_counter);
  }
  if (w.state == PeerTestState::Finished) f.figure = w.result;
  else f.figure = engine_running ? smoothed_rate : 0.0;
  // The comparison is strict: with a limit of 6000 ms the hint is still off at exactly 6000 ms. It
  // goes away as soon as the engine is seen running.
  f.slow_start = w.state == PeerTestState::Running && !w.seen_running && now - w.started_at > slow_start;
  return f;
}

std::string peer_pair_text(const std::optional<std::string>& main, const std::optional<std::string>& detail) {
  std::string out = main ? *main : std::string(kDash);
  if (detail) out += "  \u00B7 " + *detail;
  return out;
}

std::string rtt_text(std::optional<double> ms) {
  // NaN and infinity are shown as unknown, like a missing value; 12.4 is rounded to 12 and 12.5 to
  // 13.
  if (!ms || !std::isfinite(*ms)) return std::string(kDash);
  return format_milliseconds(std::round(*ms));
}

std::optional<std::string> lookup_ip_location(const std::optional<std::string>& base, const std::string& ip,
                                              const PeerTestSettings& settings) {
  // An empty `token` function must be caught here, because calling it would throw. Checking the
  // base first also spares a token refresh that could not be used.
  if (!base || !settings.token) return std::nullopt;
  const auto token = settings.token();
  if (!token) return std::nullopt;
  return signal::fetch_signal_geo(*base, ip, *token, settings.request_timeout);
}

void network_info_task(std::optional<std::string> base, SharedText own_ip, SharedText own_location,
                       SharedText peer_location, std::optional<std::string> peer_ip, const PeerTestSettings& settings) {
  // Works on a copy, so no cell lock is held during the slow requests.
  std::optional<std::string> own = own_ip->get();
  if (!own && settings.ip_service) {
    own = agent::fetch_public_ip(*settings.ip_service, settings.request_timeout);
    if (own) own_ip->set(own);
  }
  if (own) {
    // The cell is written only on success, and a failed look-up does not keep the peer's place
    // from being asked for below. Each look-up calls the token source anew.
    if (auto place = lookup_ip_location(base, *own, settings)) own_location->set(std::move(place));
  }
  if (peer_ip) {
    if (auto place = lookup_ip_location(base, *peer_ip, settings)) peer_location->set(std::move(place));
  }
}

PeerTestButton peer_test_button(const GuiApp& app) {
  PeerTestButton b;
  const auto v = peer_test_view(app);
  if (!v) return b;
  Phase phase;
  bool requested = false;
  {
    // The lock covers only the copying of the phase and the scan for rows in the Requested state.
    std::lock_guard lk(app.progress->mutex);
    phase = app.progress->value.phase;
    for (const auto& f : app.progress->value.files) requested = requested || f.state == RowState::Requested;
  }
  // Phase 2 of the session record: connected to the peer.
  const bool connected = phase == Phase::Transferring;
  // Only a peer that offers the test is asked (its catalog or its
  // selection says so); otherwise the button says why it is off.
  if (app.transfer_page.value_or(app.page) == Page::Receive) {
    // On the receiving side a file still in the Requested state also blocks the test; the sending
    // side has no such condition.
    b.enabled = connected && !requested && !v->active && v->peer_supports;
  } else {
    b.enabled = connected && !v->active && v->peer_supports;
  }
  // Stays false until the peer is connected, as its support is not judged before then.
  b.peer_too_old = connected && !v->peer_supports;
  return b;
}

void open_peer_speedtest(GuiApp& app, const PeerTestSettings& settings) {
  bool relay = false, lan = false;
  {
    std::lock_guard lk(app.progress->mutex);
    relay = app.progress->value.relayed;
    lan = app.progress->value.lan;
  }
  const auto v = peer_test_view(app).value_or(PeerTestView{});
  auto w = std::make_shared<PeerSpeedTestWindow>();
  w->peer_ip = peer_address_choice(v.peer_public_ip, v.quic_remote_ip, lan, relay);
  // Seeding the cell with an address the engine already knows makes the look-up task skip the
  // address service.
  w->own_ip->set(v.public_ip);
  w->started_at = app.env.now == SteadyTime{} ? std::chrono::steady_clock::now() : app.env.now;
  // The counter may still hold an earlier run's result; noting it here keeps the step from taking
  // that for this window's own.
  w->last_count = v.result;
  std::optional<std::string> base = signal::trusted_signal_http_base(app.prefs.signal);
  if (app.runtime) {
    // The task holds shared ownership of the cells and copies of the rest, not the window, so
    // closing or replacing the window while requests are going leaves its writes valid.
    app.runtime->spawn([base = std::move(base), own = w->own_ip, own_loc = w->own_location,
                        peer_loc = w->peer_location, peer = w->peer_ip, settings] {
      network_info_task(base, own, own_loc, peer_loc, peer, settings);
    });
  }
  app.speedtest_window = std::move(w);
}

void start_peer_speedtest(GuiApp& app, const PeerTestSettings& settings) {
  // A request that was not accepted opens no window, which would otherwise wait for a run nobody
  // asked for.
  if (!request_peer_speedtest(app)) return;
  open_peer_speedtest(app, settings);
}

PeerTestShown peer_test_shown(GuiApp& app, std::chrono::milliseconds slow_start) {
  PeerTestShown s;
  if (!app.speedtest_window) return s;
  PeerSpeedTestWindow& w = *app.speedtest_window;
  const auto v = peer_test_view(app).value_or(PeerTestView{});
  // Must choose its clock as the opening did, because the step subtracts the start time from this
  // value.
  const SteadyTime now = app.env.now == SteadyTime{} ? std::chrono::steady_clock::now() : app.env.now;
  // Comes before the check for a lost session: a result that arrives in the same frame finishes
  // the window first and is not overwritten below.
  const PeerTestFrame f = peer_test_step(w, v.active, v.result, app.rate_smoothed, now, slow_start);
  s.figure = f.figure;
  s.slow_start = f.slow_start;
  // The session went while the run was asked for or going: the window
  // stops waiting (its last figure stands).
  if (w.state == PeerTestState::Running && !transfer_running(app.progress)) {
    if (w.seen_running) {
      w.state = PeerTestState::Finished;
      w.result = f.figure;
    } else {
      // No run was ever seen, so there is no figure to finish with; the hint is shown at once,
      // without waiting for the time limit.
      s.slow_start = true;
    }
  }
  s.finished = w.state == PeerTestState::Finished;
  s.sending_side = app.transfer_page.value_or(app.page) == Page::Send;
  s.own_ip = w.own_ip->get();
  s.own_location = w.own_location->get();
  s.peer_location = w.peer_location->get();
  s.peer_ip = w.peer_ip;
  s.rtt_ms = v.rtt_ms;
  return s;
}

void close_peer_speedtest(GuiApp& app) {
  if (!app.speedtest_window) return;
  // A finished window sends no stop, and a running one does so only while the engine reports an
  // active run.
  if (app.speedtest_window->state == PeerTestState::Running) {
    const auto v = peer_test_view(app);
    if (v && v->active) stop_peer_speedtest(app);
  }
  app.speedtest_window.reset();
}

}  // namespace zorva::gui
