// The daemon's receiving side of a transfer joined from the page: the
// engine's reconnecting receive, the page's selection and pause queues fed
// into it, and the shared progress record turned into events every tick.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <zorva/agent/arriving_bytes.hpp>
#include <zorva/agent/join_loop.hpp>
#include <zorva/agent/stall_watch.hpp>
#include <zorva/core/rt.hpp>

#include "events/session_registry.hpp"
#include "events/ws_event.hpp"

namespace zorva::webd {

class PathSet;

struct JoinTaskArgs {
  std::string transfer_id;
  std::string signal_url;
  std::string code;  // as the page sent it
  agent::RouteOptions opts;
  std::string out_dir;  // trimmed; made and checked again before any file
  std::shared_ptr<const PathSet> picked_folders;
  std::shared_ptr<SessionRegistry> registry;
  std::shared_ptr<agent::FetchRequests> selections;
  std::shared_ptr<agent::FileControls> pauses;
  std::shared_ptr<rt::OneShot<bool>> left;
  agent::ReconnectPolicy policy{};
  std::chrono::milliseconds tick{250};
  // The address-echo service (an HTTPS URL answering with the caller's
  // address); nothing: no lookup.
  std::optional<std::string> ip_echo_url;
  std::chrono::milliseconds ip_echo_timeout{6000};
  // The session's progress record when the caller reads it after the end
  // (the registry forgets it then); a new one when empty.
  std::shared_ptr<agent::TransferProgress> progress;
};

// Gives `j` its selection and pause queues (room for `selections` and
// `pauses` entries) and registers their sending ends under its transfer id.
void register_join_queues(SessionRegistry& hub, JoinTaskArgs& j, std::size_t selections, std::size_t pauses);

// Runs until the receive ends (a "disconnected" or "error" event) or the
// task is cancelled. Publishes "connecting", "connected", "catalog",
// "fileReady", "downloading", "speedtest", "speedtestResult", "notices",
// "fileChanged", "fileGone", "disconnected" and "error" under the transfer
// id with role "receiver".
rt::Awaitable<void> join_session_task(JoinTaskArgs args);

// The events a joined session publishes for the engine's news. Pure.
// "catalog": one row per offered file (its index in the catalog) and the sum
// of their sizes.
ProgressEvent catalog_event(const std::string& transfer_id, const std::string& sas, const std::string& path,
                            const std::vector<signal::FileManifest>& files);
// "fileReady": the file as offered (its relative path, else its name: the
// row it is), the name it was saved under when that is another one, and why
// (the catalogue key and the name in the way), its bytes, the time it took
// (microseconds: the time its bytes moved, waits left out,
// agent::TransferProgress last_file_us) and its average: the bytes that came
// over the link in that time (`moved`: what was held already from an earlier
// link is not counted) over it, however short; 0 only for a file none of
// whose bytes came over the link.
ProgressEvent file_ready_event(const std::string& transfer_id, const agent::SavedFile& file, std::int64_t bytes,
                               std::int64_t elapsed_us, std::int64_t moved);
// "fileChanged" (the file's path or name, its size now) or "fileGone": a
// file still wanted after a lost link that the host offers changed, or no
// longer.
ProgressEvent source_change_event(const std::string& transfer_id, const agent::SourceChange& change);
// "connecting" for an attempt, "connecting" with the reason for a
// reconnection (its words, and the catalogue key of its kind), "connected"
// with the SAS, route word and family for a link.
ProgressEvent join_status_event(const std::string& transfer_id, const agent::JoinStatus& status);

// The catalogue key that says how the host ended a receive on purpose
// (agent::JoinOutcome::host_end), for the end event: "client.host_stopped"
// (it stopped sharing), "sas.refused_by_sender", "client.host_refused"
// ({reason}: the host's words); empty for any other end.
std::string_view host_end_key(agent::LinkEnd end);

// The session's link as the page is told of it. Once a link is lost, the
// page reads the reconnecting line until the next link is up: the attempts
// between say it again, and no tick tells progress, since the counters
// still hold the lost link's (the next link resets them). Pure.
class JoinLinkState {
 public:
  // The event that tells `status`; the state follows it.
  ProgressEvent on_status(const std::string& transfer_id, const agent::JoinStatus& status);
  // Whether a link carries the receive: only then may a tick tell progress.
  bool link_up() const { return up_; }

 private:
  bool up_ = false;
  std::optional<ProgressEvent> lost_;  // the reconnecting line since the last link went
};

// "https-relay" or "https" on the HTTPS transport, else "relay" or "ice".
std::string join_route_word(std::uint8_t path_kind, bool relayed);

// The counters one tick reads.
struct JoinTickInput {
  std::int64_t total_chunks = 0;
  std::int64_t done_chunks = 0;
  std::int64_t total_bytes = 0;
  std::int64_t done_bytes = 0;
  // Bytes that moved over the link (what this side held already counts as
  // done when its file starts, never as moved): the download's rate.
  std::uint64_t moved_bytes = 0;
  // Bytes read off the data streams as they arrive: whether bytes still
  // come while a chunk is on its way.
  std::uint64_t arrived_bytes = 0;
  // The files whose receive ended: which file the counts are of.
  std::uint64_t ended_files = 0;
  bool speed_test = false;
  std::uint64_t speed_test_bps = 0;
  std::string file_name;
  std::string saved_as;  // the name it arrives under, when not the one offered
  StageCounters stages;
};

// The tick steps of a joined session. Pure: fed with the counters and the time.
class JoinTicker {
 public:
  explicit JoinTicker(rt::TimePoint start) : start_(start), last_at_(start), moved_(kPageRateMinSpan) {}
  // The event to publish, or nothing. A download's bytes are its whole
  // chunks and those on their way (agent::ArrivingBytes); its rate is that
  // of the moved bytes (MovedRate), not a number (written as null) until it
  // is known. A download that still wants bytes and has had none for a while
  // (agent::StallWatch over the moved and the arrived bytes) says how long
  // (`stalled_ms`) with no rate; its rate starts anew once bytes move.
  std::optional<ProgressEvent> tick(const std::string& transfer_id, const JoinTickInput& in, const std::string& sas,
                                    const std::string& path, rt::TimePoint now);
  // The link went: the next link's rate and stall watch start anew, and
  // the time between the links is no part of them.
  void link_lost();

 private:
  void sample(std::int64_t done, rt::TimePoint now);
  rt::TimePoint start_;
  rt::TimePoint last_at_;
  std::int64_t last_bytes_ = 0;
  double rate_ = 0;  // a speed test's, smoothed
  MovedRate moved_;
  agent::StallWatch stall_;
  // The bytes told: whole chunks and those on their way.
  agent::ArrivingBytes arriving_;
  std::uint64_t last_result_ = 0;
};

// Records the link (with the peer's address on its selected path) for the
// peer speed-test endpoints, then, unless the progress record knows this
// side's public address already, asks the echo service for it. Never fails;
// nothing is printed.
rt::Awaitable<void> public_ip_lookup(std::string transfer_id, std::shared_ptr<SessionRegistry> registry,
                                     std::shared_ptr<agent::TransferProgress> progress,
                                     std::shared_ptr<transport::PeerConn> conn, bool relayed,
                                     std::optional<std::string> peer_ip, std::optional<std::string> echo_url,
                                     std::chrono::milliseconds timeout);

}  // namespace zorva::webd
