// The speed test between the two peers of a session: the request to the
// engine, the window that watches the engine's run, and the look-ups of the
// own public address and of both ends' locations shown beside the result.
//
// Names. The engine's progress record (zorva/agent/transfer_progress.hpp)
// holds the run's flags; the window's names map onto them:
//   running flag        = speed_test_active
//   result counter      = speed_test_bps (the last result, bytes per second)
//   stop request        = speed_test_cancel
//   peer_test_host_requested = speed_test_requested
//   peer_supports_host_test  = peer_speed_test
//   own / peer public address = public_ip() / peer_public_ip()
//   speedtest_window state 2 "closed" = no window record (`GuiApp::speedtest_window` empty)
//
// The window record and its functions belong to the user-interface thread;
// the look-up task writes only the three text cells, each behind its own
// lock, and never asks for a repaint (the open window repaints itself).
#pragma once

#include "main/gui_app.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zorva::gui {

// One text filled by a background task and copied by the frame.
class TextCell {
 public:
  std::optional<std::string> get() const {
    std::lock_guard lk(m_);
    return value_;
  }
  void set(std::optional<std::string> v) {
    std::lock_guard lk(m_);
    value_ = std::move(v);
  }

 private:
  mutable std::mutex m_;
  std::optional<std::string> value_;
};
using SharedText = std::shared_ptr<TextCell>;

enum class PeerTestState : std::uint8_t { Running = 0, Finished = 1 };

struct PeerSpeedTestWindow {
  PeerTestState state = PeerTestState::Running;
  double result = 0;  // bytes per second, once finished
  std::optional<std::string> peer_ip;
  SteadyTime started_at{};
  SharedText own_ip = std::make_shared<TextCell>();
  SharedText own_location = std::make_shared<TextCell>();
  SharedText peer_location = std::make_shared<TextCell>();
  std::uint64_t last_count = 0;
  bool seen_running = false;
};

// ---------------------------------------------------------------- settings

// The signed-in account's access token, or nothing (signed out, a failed
// refresh). Called on a background thread; may block.
using TokenSource = std::function<std::optional<std::string>()>;

struct PeerTestSettings {
  // The what-is-my-IP service (a GET answered with the caller's address as
  // plain text); none: the own address is only what the engine learned.
  std::optional<std::string> ip_service;
  std::chrono::milliseconds request_timeout{6000};  // each look-up request
  std::chrono::milliseconds slow_start{6000};       // the hint of a run that does not start
  TokenSource token;
};
// ZORVA_IP_ECHO_URL as the service (unset or empty: none), the sign-in
// client's token refresh as the token source.
PeerTestSettings default_peer_test_settings();
// The service setting alone (also used by the server speed test).
std::optional<std::string> public_ip_service();

// ---------------------------------------------------------------- pure parts

// The address of the peer to show and locate: the one the peer reported,
// unless the session runs on the local network; else the QUIC remote
// address unless the session is relayed; else none.
std::optional<std::string> peer_address_choice(const std::optional<std::string>& reported,
                                               const std::optional<std::string>& quic_remote, bool lan, bool relayed);

struct PeerTestFrame {
  double figure = 0;  // bytes per second shown by the dial
  bool slow_start = false;
};
// One frame of the window: marks the engine seen running, turns the window
// finished when the engine stopped after running with a new result, and
// picks the figure (the result once finished, else the smoothed rate while
// the engine runs, else 0).
PeerTestFrame peer_test_step(PeerSpeedTestWindow& w, bool engine_running, std::uint64_t result_counter,
                             double smoothed_rate, SteadyTime now, std::chrono::milliseconds slow_start);

// A result cell: the main text or "—", then "  · " and the detail when known.
std::string peer_pair_text(const std::optional<std::string>& main, const std::optional<std::string>& detail);
// "12 ms" (rounded), or "—".
std::string rtt_text(std::optional<double> ms);

// ---------------------------------------------------------------- look-ups (blocking, any thread)

// The place of `ip` at the server `base` ("city, country" or "country"):
// nothing without a base or a token (then nothing is sent), or on any failure.
std::optional<std::string> lookup_ip_location(const std::optional<std::string>& base, const std::string& ip,
                                              const PeerTestSettings& settings);
// The own address (the cell's, else asked of the service), its place, then
// the peer's place, one after the other.
void network_info_task(std::optional<std::string> base, SharedText own_ip, SharedText own_location,
                       SharedText peer_location, std::optional<std::string> peer_ip, const PeerTestSettings& settings);

// ---------------------------------------------------------------- user-interface thread

// Whether the session's speed-test button may start a run now, and the
// update advice of a sending side whose peer cannot run one.
struct PeerTestButton {
  bool enabled = false;
  bool peer_too_old = false;
};
PeerTestButton peer_test_button(const GuiApp& app);
// Asks the engine for a run (receiving: the test index on the download
// channel; sending: the invitation flag), then opens the window.
void start_peer_speedtest(GuiApp& app, const PeerTestSettings& settings = default_peer_test_settings());
// Opens (or replaces) the window in its running state and starts the
// look-ups on the application's runtime.
void open_peer_speedtest(GuiApp& app, const PeerTestSettings& settings = default_peer_test_settings());

// What the window shows this frame, taken from the window record, the
// engine and the session (the window's step, before drawing).
struct PeerTestShown {
  double figure = 0;
  bool finished = false, slow_start = false, sending_side = false;
  std::optional<std::string> own_ip, own_location, peer_ip, peer_location;
  std::optional<double> rtt_ms;
};
PeerTestShown peer_test_shown(GuiApp& app, std::chrono::milliseconds slow_start);
// Closing the window: stops a run that still goes, then drops the window.
void close_peer_speedtest(GuiApp& app);
}  // namespace zorva::gui
