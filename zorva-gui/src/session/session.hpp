// The desktop program's one transfer session: starting it from the Send or
// Receive page, the user's download and pause requests while it receives,
// and ending it. The session task runs the engine's own route choice, host
// session (sending) and fetch session (receiving) on the session runtime; it
// writes `app.progress` (the shared session state) and wakes the frame. The
// SAS confirmation handler the engine asks is installed here and answered by
// the SAS dialog through `app.session_shared`.
//
// Every function here runs on the user-interface thread and returns at once.
#pragma once

#include "main/gui_app.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace zorva::gui {

// The session's fixed waits, each a setting with its default.
struct SessionTimings {
  std::chrono::milliseconds sas_answer{300'000};  // a SAS question waits this long for the user
  std::chrono::milliseconds room_wait{600'000};   // the first attempt waits this long for the peer
  std::chrono::milliseconds later_wait{30'000};   // later attempts of a receive (at most)
  std::chrono::milliseconds rehost_delay{1'000};  // before a sender joins the room again
  std::chrono::milliseconds rehost_wait{45'000};  // a sender's later waits for the next receiver
  std::chrono::milliseconds path_tick{300};       // per-path rates of a send are sampled this often
  std::chrono::milliseconds receiver_tick{400};   // fan-out receivers' rates are sampled this often
  std::chrono::milliseconds ip_lookup{6'000};     // the own public address look-up, in all
};

// Makes the session runtime of `app` and installs the process-wide SAS
// confirmation handler that queues requests for the dialog (no answer in
// `timings.sas_answer` is a rejection).
void install_session(GuiApp& app, SessionTimings timings = {});

// Starts a session for the current page (Send: the send list under a fresh
// code; Receive: the typed code into `prefs.out_dir`). Refused with the
// "already running" notice while one runs; a Send with an empty send list
// does nothing.
void start_session(GuiApp& app);

// Cuts the command channels, cancels the task, drops the waiting SAS
// requests unanswered and marks the session Done ("disconnected").
void disconnect_session(GuiApp& app);

// The window closes while a session runs: its links close saying that this
// side stopped, it ends as Disconnect ends it, and the call waits (at most
// 4 s) for its task and the clean-ups its stop started (a host's farewell to
// its receiver) and for the links' closing packets, so that the peer hears
// that this side stopped.
void end_session_on_exit(GuiApp& app);

// Receiving: asks for one row (or, with none, every row listed or paused
// that is not being hashed, in one request) and marks it requested; a
// paused row resumes from its partial file.
void request_download(GuiApp& app, std::optional<std::size_t> row);
// Receiving: pauses the file being received; the row (or, with none, every
// requested row) shows "paused". Nothing pauses while the host takes one
// selection (it could not resume).
void pause_download(GuiApp& app, std::optional<std::size_t> row = std::nullopt);
// Receiving: the host takes one selection and ends the transfer after it.
bool host_takes_one_selection(const GuiApp& app);
// Receiving: such a host has this link's one selection: a file asked for
// now cannot reach it in this transfer.
bool host_took_its_selection(const GuiApp& app);

// The engine's counters of the running session, copied.
struct ProgressView {
  std::uint64_t done_bytes = 0, total_bytes = 0, done_chunks = 0, total_chunks = 0;
  std::string file_name;
  // The name the current file arrives under, when not the one offered.
  std::string saved_as;
  std::uint64_t finished_transfers = 0;
  std::uint64_t resumed_bytes = 0;  // taken from partial files
};
std::optional<ProgressView> progress_view(const GuiApp& app);
// The engine's record of the running (or last) session; null before one.
std::shared_ptr<agent::TransferProgress> session_progress(const GuiApp& app);

// The peer speed test's side of the engine's record and of the live link.
struct PeerTestView {
  bool active = false;          // a run goes on
  bool peer_supports = false;   // the receiver runs tests the sender starts
  bool stop_requested = false;  // the engine's stop request of a run
  std::uint64_t result = 0;     // the last run's rate, bytes per second
  std::optional<std::string> public_ip, peer_public_ip;
  std::optional<std::string> quic_remote_ip;  // the peer on the QUIC link's selected path, when direct
  std::optional<double> rtt_ms;               // its smoothed round-trip time
};
std::optional<PeerTestView> peer_test_view(const GuiApp& app);
// Receiving: the test index on the download channel; sending: the
// invitation flag, when the peer supports it. False when nothing was asked.
bool request_peer_speedtest(GuiApp& app);
// Sets the engine's stop request of a run.
void stop_peer_speedtest(GuiApp& app);

}  // namespace zorva::gui
