// The daemon's one registry of transfer sessions and its event broadcast.
//
// Producers (session tasks, endpoints) publish events; every open
// /api/events socket subscribes. Endpoints find a running session's task,
// hosted catalog, progress record and peer link by its transfer identifier.
//
// Shared by std::shared_ptr for the daemon's life; every operation may run on
// any thread. One mutex guards the tables and is held for one table operation
// only, never while an event is handed to subscribers' queues and never across
// a wait. A session's progress record and peer link leave the tables when its
// task ends or the session is disconnected; `last_events` keeps the newest
// 256 transfers.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <zorva/core/rt.hpp>

#include "events/ws_event.hpp"

namespace zorva::agent {
class HostedFiles;
class TransferProgress;
enum class FileControl;
}  // namespace zorva::agent

namespace zorva::transport {
class PeerConn;
}

namespace zorva::webd {

// A broadcast channel of events with room for `capacity` events. Every
// subscriber receives, in order, each event sent after it subscribed; one
// that falls more than `capacity` events behind silently loses the oldest.
// Sending never waits; with no subscriber the event is dropped.
class EventChannel {
 public:
  explicit EventChannel(std::size_t capacity = 512) : cap_(capacity) {}
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

  void send(WsEvent event);

  class Subscription {
   public:
    Subscription(Subscription&& o) noexcept : ch_(o.ch_), next_(o.next_) { o.ch_ = nullptr; }
    Subscription& operator=(Subscription&&) = delete;
    ~Subscription();
    // The next event; events overtaken while this subscriber lagged are
    // skipped. Runs on the caller's executor; cancellable.
    rt::Awaitable<WsEvent> next();

   private:
    friend class EventChannel;
    Subscription(EventChannel* ch, std::uint64_t next) : ch_(ch), next_(next) {}
    EventChannel* ch_;  // the channel outlives its subscriptions
    std::uint64_t next_;
  };
  Subscription subscribe();
  std::size_t subscribers() const;

 private:
  const std::size_t cap_;
  mutable std::mutex m_;
  std::deque<WsEvent> ring_;
  std::uint64_t first_seq_ = 0;  // sequence number of ring_.front()
  std::size_t subscribers_ = 0;
  rt::Watch<std::uint64_t> sent_{0};  // the sequence number after the newest event
};

// The link a session found, for the endpoints that probe it. Held weakly:
// the session owns its link, and a link it has given up must go at once (its
// endpoint holds the hub session that keeps this side's room slot busy).
struct PeerLinkEntry {
  std::weak_ptr<transport::PeerConn> conn;  // empty when the path is not QUIC
  bool relayed = false;
  // The peer's address on the selected path (direct QUIC paths), never the
  // placeholder the connection sees over the ICE agent's link.
  std::optional<std::string> peer_ip;
};

// A sending handle of a joined session's selection queue (index lists, the
// speed-test marker), shared by the registry and the requests that send on
// it. The queue closes, and the session learns that the page left, when the
// last copy goes.
struct SelectionQueue {
  std::shared_ptr<rt::Channel<std::vector<std::uint64_t>>> queue;
  std::shared_ptr<rt::OneShot<bool>> left;
  ~SelectionQueue();
};

// A sending handle of a joined session's pause queue; the same rule.
struct PauseQueue {
  std::shared_ptr<rt::Channel<agent::FileControl>> queue;
  ~PauseQueue();
  // Posts one pause without waiting; false when the queue is closed or full.
  bool post();
};

class SessionRegistry {
 public:
  // Most transfers whose last event is kept for pages that connect later.
  static constexpr std::size_t kLastEventsKept = 256;

  SessionRegistry() = default;
  SessionRegistry(const SessionRegistry&) = delete;
  SessionRegistry& operator=(const SessionRegistry&) = delete;

  EventChannel& events() { return events_; }

  // Records a copy of the event as its transfer's last one (dropping the
  // oldest transfer's beyond 256), then broadcasts it.
  void emit_event(ProgressEvent event);
  // Copies of the kept last events, oldest update first.
  std::vector<ProgressEvent> snapshot_last_events() const;

  // Inserts or replaces; a replaced task handle is let go (its task runs on).
  void register_session(const std::string& id, rt::Task task);
  void register_host_session(const std::string& id, std::shared_ptr<agent::HostedFiles> catalog);
  std::shared_ptr<agent::HostedFiles> find_host_session(const std::string& id) const;
  void session_table_update(const std::string& id, std::shared_ptr<agent::TransferProgress> progress);
  void register_peer_link(const std::string& id, PeerLinkEntry link);
  struct AnySession {
    std::shared_ptr<agent::TransferProgress> progress;
    std::optional<PeerLinkEntry> link;
  };
  AnySession find_any_session(const std::string& id) const;

  // A joined session's queue handles.
  void register_client_session(const std::string& id, std::shared_ptr<SelectionQueue> q);
  void register_client_watch(const std::string& id, std::shared_ptr<PauseQueue> q);
  std::shared_ptr<SelectionQueue> find_client_session(const std::string& id) const;
  std::shared_ptr<PauseQueue> find_client_pause(const std::string& id) const;

  // The end of a session's task: its progress record and peer link go.
  void session_ended(const std::string& id);
  // Stops a session. A joined one gets one pause and loses its queue
  // handles, and winds down by itself (its task is let go); any other is
  // cancelled, and every entry but its last event goes.
  void disconnect(const std::string& id);
  // Stops every session so (the daemon quits): their tasks, for the caller
  // to wait for.
  std::vector<rt::Task> disconnect_all();

  std::size_t peer_link_count() const;
  std::size_t progress_record_count() const;

 private:
  // What `disconnect` does; the task handle, cancelled unless joined.
  rt::Task stop_session(const std::string& id);

  EventChannel events_;
  mutable std::mutex m_;
  struct Kept {
    std::uint64_t seq = 0;
    ProgressEvent event;
  };
  std::uint64_t next_seq_ = 0;
  std::unordered_map<std::string, Kept> last_events_;
  std::unordered_map<std::string, rt::Task> session_tasks_;
  std::unordered_map<std::string, std::shared_ptr<agent::HostedFiles>> host_sessions_;
  std::unordered_map<std::string, std::shared_ptr<agent::TransferProgress>> progress_records_;
  std::unordered_map<std::string, PeerLinkEntry> peer_links_;
  std::unordered_map<std::string, std::shared_ptr<SelectionQueue>> client_selections_;
  std::unordered_map<std::string, std::shared_ptr<PauseQueue>> client_pauses_;
};

}  // namespace zorva::webd
